#pragma once
#include <functional>

#include "platform/rtl/SyncObjs.h"

namespace kastelo
{

// Manual-reset event of a waiting request.
class TngEvent
{
public:
    void Set() { event_.SetEvent(); }
    void Reset() { event_.ResetEvent(); }
    bool IsSet() const { return event_.IsSet(); }
    // Waits up to `timeout` ms (negative: no limit); true when set.
    bool WaitFor(int timeout);
    TEvent& Raw() { return event_; }

private:
    TEvent event_{true, false};
};

// How the remote-call code reaches the program's main thread (over TMainThread).
namespace ngMain
{

bool IsMainThread();
// The main thread of a program whose event loop runs it (windows, timers, queued work).
bool IsEventLoopThread();
// Queues work for the main loop and returns.
void Post(std::function<void()> work);
// Runs work on the main thread and returns when it ran; on the main thread it runs at once.
void Synchronize(std::function<void()> work);
// On the main thread: runs the queued work that the mode allows (1: synchronised work only,
// 2: all queued work); false when the main loop was told to quit. Elsewhere: nothing, true.
bool ProcessMessages(int mode);
// On the main thread: how many remote-call waits the running code is inside. Their pumps run
// posted work, so work that closes a connection checks this first.
int WaitDepth();
// Waits up to `timeout` ms (negative: no limit) for the event; on the main thread it also returns
// early when new work was queued for it. True when the event is set.
bool WaitEventOrWork(TngEvent& event, int timeout, int mode);

} // namespace ngMain

} // namespace kastelo
