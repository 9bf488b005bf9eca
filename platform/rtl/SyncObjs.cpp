#include "platform/rtl/SyncObjs.h"

#include <algorithm>
#include <thread>

namespace kastelo
{

void TWaitSignal::Notify()
{
    // Passing through the lock orders this after a waiter's check of its condition: the waiter
    // either sees the change or already sleeps and gets the notification. Notified after the
    // lock, it does not sleep on the lock again at once.
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    cv_.notify_all();
}

bool TWaitSignal::WaitUntil(uint64_t Deadline, const std::function<bool()>& Pred)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return TClock::Current().WaitUntil(lock, cv_, Deadline, Pred);
}

TEvent::~TEvent()
{
    // A thread that saw the event set may free it while the setter is still waking the others.
    while (setters_.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

void TEvent::SetEvent()
{
    setters_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signaled_.store(true);
        for (TWaitSignal* w : watchers_)
            w->Notify();
    }
    // Woken after the lock is released, a waiter takes it at once instead of sleeping on it again.
    cv_.notify_all();
    setters_.fetch_sub(1, std::memory_order_acq_rel);
}

void TEvent::ResetEvent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = false;
}

bool TEvent::IsSet() const
{
    return signaled_.load();
}

TWaitResult TEvent::WaitFor(uint32_t TimeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t deadline = DeadlineAfter(TimeoutMs);
    bool ok = TClock::Current().WaitUntil(lock, cv_, deadline, [this] { return signaled_.load(); });
    if (!ok) return wrTimeout;
    if (!manualReset_) signaled_.store(false);
    return wrSignaled;
}

void TEvent::AddWatcher(TWaitSignal* Signal)
{
    std::lock_guard<std::mutex> lock(mutex_);
    watchers_.push_back(Signal);
}

void TEvent::RemoveWatcher(TWaitSignal* Signal)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(watchers_.begin(), watchers_.end(), Signal);
    if (it != watchers_.end()) watchers_.erase(it);
}

} // namespace kastelo
