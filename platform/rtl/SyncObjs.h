#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/rtl/Clock.h"

namespace kastelo
{

// Recursive lock: the owning thread may enter again; it must leave as often as it entered.
// Usable with std::lock_guard / std::unique_lock (lock, unlock, try_lock).
class TCriticalSection
{
public:
    TCriticalSection() = default;
    TCriticalSection(const TCriticalSection&) = delete;
    TCriticalSection& operator=(const TCriticalSection&) = delete;

    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }
    bool TryEnter() { return mutex_.try_lock(); }
    void Acquire() { Enter(); }
    void Release() { Leave(); }

    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::recursive_mutex mutex_;
};

enum TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Wakes a thread that waits for several things at once (an event or new input). Whatever
// changes a watched condition calls Notify after the change is visible.
class TWaitSignal
{
public:
    void Notify();
    // Waits until Pred() (true) or the deadline of the current clock (Pred()).
    bool WaitUntil(uint64_t Deadline, const std::function<bool()>& Pred);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// In-process event. Manual reset (default): stays signalled until ResetEvent, and every waiter
// wakes. Auto reset: one successful wait resets it. Timeouts run on the current TClock.
class TEvent
{
public:
    explicit TEvent(bool ManualReset = true, bool InitialState = false)
        : manualReset_(ManualReset), signaled_(InitialState)
    {
    }
    ~TEvent();
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

    void SetEvent();
    void ResetEvent();
    // INFINITE waits without limit; 0 only tests the state.
    TWaitResult WaitFor(uint32_t TimeoutMs = INFINITE);
    bool IsSet() const;

    // A signal to notify on SetEvent as well (for waits on an event or something else; manual
    // reset events only). Remove it before the signal goes away.
    void AddWatcher(TWaitSignal* Signal);
    void RemoveWatcher(TWaitSignal* Signal);

private:
    // Watchers are notified under mutex_, so RemoveWatcher returns only when no notification of
    // that watcher is under way. IsSet reads the flag without the lock: a watcher's wait may
    // test it while holding its own signal's lock.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool manualReset_;
    std::atomic<bool> signaled_;
    std::vector<TWaitSignal*> watchers_;
    // SetEvent calls under way (the destructor waits for them).
    std::atomic<int> setters_{0};
};

} // namespace kastelo
