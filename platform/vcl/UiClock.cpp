/*
 * Supplies the current time and repeating timers through a replaceable clock. Code asks
 * TUiClock::Current for the clock and gets its timers from it, so an installed manual clock
 * governs both. Real timers tick from Qt's event loop; manual ones tick only inside Advance, on
 * the caller's stack. A manual clock and its timers point at each other, and whichever goes first
 * clears the link.
 */
#include "platform/vcl/UiClock.h"

#include "platform/rtl/SysUtils.h"

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

namespace kastelo::vcl
{
namespace
{

TUiClock* g_current = nullptr;

class TQtTimer : public TUiTimer
{
public:
    TQtTimer()
    {
        timer_.setSingleShot(false);
        timer_.setInterval(1000);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this]() {
            if (OnTimer) OnTimer();
        });
    }
    void SetInterval(int ms) override { timer_.setInterval(std::max(0, ms)); }
    int Interval() const override { return timer_.interval(); }
    void Start() override { timer_.start(); }
    void Stop() override { timer_.stop(); }
    bool Active() const override { return timer_.isActive(); }

private:
    QTimer timer_;
};

} // namespace

TUiClock& TUiClock::Current()
{
    static TQtUiClock real;
    return g_current ? *g_current : real;
}

void TUiClock::SetCurrent(TUiClock* clock)
{
    g_current = clock;
}

int64_t TQtUiClock::NowMs()
{
    // Starts at the first call, which therefore answers about 0; only differences between two
    // answers carry meaning.
    static QElapsedTimer started = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return started.elapsed();
}

double TQtUiClock::Now()
{
    return kastelo::Now();
}

std::unique_ptr<TUiTimer> TQtUiClock::CreateTimer()
{
    return std::make_unique<TQtTimer>();
}

class TManualUiClock::TManualTimer : public TUiTimer
{
public:
    // The clock lists the timer but doesn't own it; the caller of CreateTimer does.
    explicit TManualTimer(TManualUiClock* clock) : clock_(clock) { clock_->timers_.push_back(this); }
    ~TManualTimer() override
    {
        if (clock_) {
            auto& list = clock_->timers_;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
        }
    }
    void SetInterval(int ms) override
    {
        interval_ = std::max(0, ms);
        // Changing the interval of a running timer starts its period afresh, as QTimer does.
        if (active_ && clock_) due_ = clock_->now_ + interval_;
    }
    int Interval() const override { return interval_; }
    void Start() override
    {
        active_ = true;
        if (clock_) due_ = clock_->now_ + interval_;
    }
    void Stop() override { active_ = false; }
    bool Active() const override { return active_; }

    TManualUiClock* clock_;
    int interval_ = 1000;
    bool active_ = false;
    int64_t due_ = 0;
};

TManualUiClock::TManualUiClock() = default;

TManualUiClock::~TManualUiClock()
{
    // Timers may outlive the clock. Without this their destructors would reach into a destroyed
    // list.
    for (auto* t : timers_)
        t->clock_ = nullptr;
}

std::unique_ptr<TUiTimer> TManualUiClock::CreateTimer()
{
    return std::make_unique<TManualTimer>(this);
}

int TManualUiClock::ActiveTimers() const
{
    return static_cast<int>(
        std::count_if(timers_.begin(), timers_.end(), [](auto* t) { return t->active_; }));
}

// Jumps from one due time to the next instead of stepping through each millisecond. A 1000 ms
// timer started at 1000000 and advanced by 2500 ticks at 1001000 and 1002000; its next due time,
// 1003000, lies past the target, so the clock stops at 1002500.
void TManualUiClock::Advance(int64_t ms)
{
    const int64_t target = now_ + std::max<int64_t>(0, ms);
    for (;;) {
        TManualTimer* next = nullptr;
        // Searched anew after each tick, since a handler may create, stop or destroy timers. On
        // equal due times the timer created first wins.
        for (auto* t : timers_)
            if (t->active_ && t->due_ <= target && (!next || t->due_ < next->due_)) next = t;
        if (!next) break;
        now_ = std::max(now_, next->due_);
        // The next period counts from this tick; a handler may stop or restart the timer.
        next->due_ = now_ + std::max(1, next->interval_);
        if (next->OnTimer) next->OnTimer();
    }
    now_ = target;
}

} // namespace kastelo::vcl
