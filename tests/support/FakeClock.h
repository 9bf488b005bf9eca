#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "platform/rtl/Clock.h"

namespace kastelo::test
{

// A clock that moves only when told (Advance, Set) or, when AutoAdvanceOnSleep, by Sleep.
// Timed waits on it end when the fake time passes their deadline, so a test can make any
// timeout expire without waiting for it. Waits poll in 1 ms real-time slices besides being
// woken by Advance.
class TFakeClock : public TClock
{
public:
    explicit TFakeClock(uint64_t Start = 1000000) : now_(Start) {}

    uint64_t TickCount64() override { return now_.load(); }
    void Sleep(uint32_t Ms) override;
    bool WaitUntil(std::unique_lock<std::mutex>& Lock, std::condition_variable& Cv, uint64_t Deadline,
                   const std::function<bool()>& Pred) override;

    void Advance(uint64_t Ms);
    void Set(uint64_t Tick);
    // Threads currently blocked in a timed wait or Sleep on this clock.
    int Waiters() const { return waiters_.load(); }
    // Waits (in real time, up to RealTimeoutMs) until at least N threads wait on this clock.
    bool WaitForWaiters(int N, int RealTimeoutMs = 10000) const;

    // Sleep advances the clock by its argument (default) instead of waiting for others to.
    bool AutoAdvanceOnSleep = true;

private:
    void NotifyAll();
    std::atomic<uint64_t> now_;
    std::atomic<int> waiters_{0};
    mutable std::mutex mutex_;
    std::set<std::condition_variable*> cvs_;
    std::condition_variable sleepCv_;
};

// Installs a clock for the lifetime of this object.
class TScopedClock
{
public:
    explicit TScopedClock(TClock& Clock) { TClock::SetCurrent(&Clock); }
    ~TScopedClock() { TClock::SetCurrent(nullptr); }
    TScopedClock(const TScopedClock&) = delete;
    TScopedClock& operator=(const TScopedClock&) = delete;
};

} // namespace kastelo::test
