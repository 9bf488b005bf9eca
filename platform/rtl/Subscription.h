#pragma once
// Events whose handlers unhook themselves when their subscriber dies.
//
// A handler that captures an object is installed with Subscribe, which returns a token; the
// subscriber keeps the token as a member, so the handler goes when the subscriber goes, and
// nobody clears it by hand. A plain function (capturing nothing that can die) may be assigned.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kastelo
{

// Unhooks its handler when it is destroyed or reset. Harmless when the event died first or a
// later subscription replaced the handler. Move-only.
class TSubscription
{
public:
    TSubscription() = default;
    explicit TSubscription(std::function<void()> Release) : release_(std::move(Release)) {}
    TSubscription(TSubscription&& Other) noexcept : release_(std::exchange(Other.release_, nullptr)) {}
    TSubscription& operator=(TSubscription&& Other) noexcept
    {
        if (this != &Other) {
            Reset();
            release_ = std::exchange(Other.release_, nullptr);
        }
        return *this;
    }
    TSubscription(const TSubscription&) = delete;
    TSubscription& operator=(const TSubscription&) = delete;
    ~TSubscription() { Reset(); }

    void Reset() noexcept
    {
        if (auto release = std::exchange(release_, nullptr)) release();
    }
    explicit operator bool() const { return static_cast<bool>(release_); }

private:
    std::function<void()> release_;
};

// The tokens of one subscriber, released together when it dies (newest first).
class TSubscriptions
{
public:
    TSubscriptions() = default;
    TSubscriptions(const TSubscriptions&) = delete;
    TSubscriptions& operator=(const TSubscriptions&) = delete;
    ~TSubscriptions() { Clear(); }
    TSubscriptions& operator+=(TSubscription S)
    {
        items_.push_back(std::move(S));
        return *this;
    }
    void Clear() noexcept
    {
        while (!items_.empty()) {
            TSubscription last = std::move(items_.back());
            items_.pop_back();
        }
    }

private:
    std::vector<TSubscription> items_;
};

template <class Signature> class THook;

// An event with one handler at a time: a newer handler replaces the older one (whose token then
// unhooks nothing). It may fire on another thread than the one that subscribes: the call runs on
// a reference taken under the lock, so a token released meanwhile stops the calls that start
// afterwards; handlers that fire off the main thread hand their work over with a context object.
// Without a handler the call returns R().
template <class R, class... Args> class THook<R(Args...)>
{
public:
    using THandler = std::function<R(Args...)>;

    THook() = default;
    THook(const THook&) = delete;
    THook& operator=(const THook&) = delete;
    // Takes the other's handler (the tokens of this event's handler then unhook nothing).
    THook(THook&& Other) noexcept { Install(Other.Current()); }
    THook& operator=(THook&& Other) noexcept
    {
        if (this != &Other) Install(Other.Current());
        return *this;
    }

    // Installs Handler for as long as the returned token lives.
    [[nodiscard]] TSubscription Subscribe(THandler Handler)
    {
        if (!Handler) {
            Install(nullptr);
            return TSubscription();
        }
        const uint64_t id = Install(std::make_shared<const THandler>(std::move(Handler)));
        return TSubscription([weak = std::weak_ptr<TState>(state_), id] {
            const std::shared_ptr<TState> state = weak.lock();
            if (!state) return;
            std::shared_ptr<const THandler> gone; // destroyed outside the lock
            std::lock_guard<std::mutex> guard(state->Lock);
            if (state->Id != id) return;
            gone = std::move(state->Handler);
            ++state->Id;
        });
    }
    // A plain function, which captures nothing that could die before the event.
    THook& operator=(R (*Function)(Args...))
    {
        Install(Function ? std::make_shared<const THandler>(Function) : nullptr);
        return *this;
    }
    // Drops the handler, whoever installed it.
    THook& operator=(std::nullptr_t)
    {
        Install(nullptr);
        return *this;
    }

    explicit operator bool() const { return static_cast<bool>(Current()); }
    R operator()(Args... A) const
    {
        const std::shared_ptr<const THandler> h = Current();
        if (!h) return R();
        return (*h)(std::forward<Args>(A)...);
    }

private:
    struct TState {
        std::mutex Lock;
        std::shared_ptr<const THandler> Handler;
        uint64_t Id = 0;
    };
    std::shared_ptr<const THandler> Current() const
    {
        std::lock_guard<std::mutex> guard(state_->Lock);
        return state_->Handler;
    }
    uint64_t Install(std::shared_ptr<const THandler> Handler)
    {
        // The replaced handler goes with Handler, after the lock is released.
        std::lock_guard<std::mutex> guard(state_->Lock);
        std::swap(state_->Handler, Handler);
        return ++state_->Id;
    }

    std::shared_ptr<TState> state_ = std::make_shared<TState>();
};

} // namespace kastelo
