#include "platform/rtl/SyncObjs.h"

#include <algorithm>

namespace kastelo
{

void TWaitSignal::Notify()
{
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
}

bool TWaitSignal::WaitUntil(uint64_t Deadline, const std::function<bool()>& Pred)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return TClock::Current().WaitUntil(lock, cv_, Deadline, Pred);
}

void TEvent::SetEvent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_.store(true);
    cv_.notify_all();
    for (TWaitSignal* w : watchers_)
        w->Notify();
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
