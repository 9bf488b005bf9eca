/*
 * Keeps a fake time in an atomic counter that Advance and Set change, each then waking the
 * condition variables that WaitUntil has registered in cvs_. A waiter checks its predicate and the
 * fake time in a loop, counted in waiters_ meanwhile, so that WaitForWaiters can tell a test when
 * to move the clock.
 */
#include "tests/support/FakeClock.h"

#include <chrono>
#include <thread>

namespace kastelo::test
{

void TFakeClock::Sleep(uint32_t Ms)
{
    if (AutoAdvanceOnSleep) {
        Advance(Ms);
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    uint64_t deadline = now_.load() + Ms;
    WaitUntil(lock, cv, deadline, [] { return false; });
}

bool TFakeClock::WaitUntil(std::unique_lock<std::mutex>& Lock, std::condition_variable& Cv, uint64_t Deadline,
                           const std::function<bool()>& Pred)
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        cvs_.insert(&Cv);
    }
    ++waiters_;
    bool result;
    while (true) {
        if (Pred()) {
            result = true;
            break;
        }
        // UINT64_MAX means no deadline. At a deadline the predicate is asked once more, since it
        // may have turned true after the check above.
        if (Deadline != UINT64_MAX && now_.load() >= Deadline) {
            result = Pred();
            break;
        }
        // NotifyAll does not hold the caller's Lock, so a wake-up can fall between the checks and
        // this wait; the short slice bounds the delay.
        Cv.wait_for(Lock, std::chrono::milliseconds(1));
    }
    --waiters_;
    std::lock_guard<std::mutex> g(mutex_);
    cvs_.erase(&Cv);
    return result;
}

void TFakeClock::NotifyAll()
{
    std::lock_guard<std::mutex> g(mutex_);
    for (std::condition_variable* cv : cvs_)
        cv->notify_all();
}

void TFakeClock::Advance(uint64_t Ms)
{
    now_ += Ms;
    NotifyAll();
}

void TFakeClock::Set(uint64_t Tick)
{
    now_.store(Tick);
    NotifyAll();
}

bool TFakeClock::WaitForWaiters(int N, int RealTimeoutMs) const
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(RealTimeoutMs);
    while (waiters_.load() < N) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace kastelo::test
