/*
 * Keeps one process-wide clock pointer, which the free functions read afresh on each call. Null
 * stands for the built-in steady clock. Deadlines are absolute ticks: DeadlineAfter makes one and
 * WaitUntil compares it with its own clock's tick, so both must use the same clock.
 */
#include "platform/rtl/Clock.h"

#include <atomic>
#include <thread>

namespace kastelo
{

namespace
{
TSystemClock g_systemClock;
std::atomic<TClock*> g_clock{nullptr};
} // namespace

TClock& TClock::Current()
{
    TClock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : g_systemClock;
}

void TClock::SetCurrent(TClock* Clock)
{
    g_clock.store(Clock, std::memory_order_release);
}

uint64_t TSystemClock::TickCount64()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void TSystemClock::Sleep(uint32_t Ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

bool TSystemClock::WaitUntil(std::unique_lock<std::mutex>& Lock, std::condition_variable& Cv,
                             uint64_t Deadline, const std::function<bool()>& Pred)
{
    // Waits without a timeout, because UINT64_MAX minus the tick would not fit the signed
    // millisecond count.
    if (Deadline == UINT64_MAX) {
        Cv.wait(Lock, Pred);
        return true;
    }
    while (!Pred()) {
        uint64_t now = TickCount64();
        if (now >= Deadline) return Pred();
        // Each pass waits only for the rest: deadline 1000, woken at 400, waits 600 more.
        Cv.wait_for(Lock, std::chrono::milliseconds(Deadline - now));
    }
    return true;
}

uint32_t GetTickCount()
{
    return static_cast<uint32_t>(TClock::Current().TickCount64());
}
uint64_t GetTickCount64()
{
    return TClock::Current().TickCount64();
}

uint64_t DeadlineAfter(uint32_t TimeoutMs)
{
    if (TimeoutMs == INFINITE) return UINT64_MAX;
    return TClock::Current().TickCount64() + TimeoutMs;
}

void Sleep(uint32_t Ms)
{
    TClock::Current().Sleep(Ms);
}

} // namespace kastelo
