/*
 * Passes main-thread queries, queued work and event waits on to the platform layer, turning
 * negative timeouts into endless waits and counting nested message pumps.
 */
#include "core/rpc/ngMainThread.h"

#include "platform/rtl/MainThread.h"

namespace kastelo
{

namespace
{

uint32_t Ms(int timeout)
{
    return timeout < 0 ? INFINITE : static_cast<uint32_t>(timeout);
}

} // namespace

bool TngEvent::WaitFor(int timeout)
{
    return event_.WaitFor(Ms(timeout)) == wrSignaled;
}

namespace ngMain
{

bool IsMainThread()
{
    return TMainThread::IsMainThread();
}

bool IsEventLoopThread()
{
    return TMainThread::Installed() && TMainThread::IsMainThread();
}

void Post(std::function<void()> work)
{
    TMainThread::Post(std::move(work));
}

void Synchronize(std::function<void()> work)
{
    TMainThread::Synchronize(std::move(work));
}

namespace
{
int waitDepth = 0; // main thread only
} // namespace

bool ProcessMessages(int mode)
{
    if (mode == pmNone || !TMainThread::IsMainThread()) return true;
    ++waitDepth;
    // The destructor lowers the depth even when queued work throws; a pump started by that work
    // raises it to 2.
    struct TDepth {
        ~TDepth() { --waitDepth; }
    } depth;
    return TMainThread::ProcessMessages(static_cast<TPumpMode>(mode));
}

int WaitDepth()
{
    return waitDepth;
}

bool WaitEventOrWork(TngEvent& event, int timeout, int mode)
{
    if (mode == pmNone || !TMainThread::IsMainThread()) return event.WaitFor(timeout);
    // Newly queued work can end this wait early with false, so callers pump and wait again for the
    // remaining time; IsSet catches an event set meanwhile.
    return TMainThread::MsgWaitForEvent(event.Raw(), Ms(timeout)) == TMsgWaitResult::Signaled ||
           event.IsSet();
}

} // namespace ngMain

} // namespace kastelo
