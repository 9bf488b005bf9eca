#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kastelo::vcl
{

// A repeating timer as the program's windows use it (the interval runs again after every tick
// until Stop). Created by the current clock, so tests drive it with a manual clock.
class TUiTimer
{
public:
    virtual ~TUiTimer() = default;
    virtual void SetInterval(int ms) = 0;
    virtual int Interval() const = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual bool Active() const = 0;

    std::function<void()> OnTimer;
};

// Time for the user interface: a millisecond tick count and timers.
class TUiClock
{
public:
    virtual ~TUiClock() = default;
    virtual int64_t NowMs() = 0;
    // Local date and time in days since 1899-12-30, the fraction being the time of day.
    virtual double Now() = 0;
    virtual std::unique_ptr<TUiTimer> CreateTimer() = 0;

    // The clock in use: the real one unless a test installed another.
    static TUiClock& Current();
    // Installs a clock (nullptr restores the real one); the caller keeps ownership.
    static void SetCurrent(TUiClock* clock);
};

// The real clock: a monotonic tick count and Qt timers of the main thread's event loop.
class TQtUiClock : public TUiClock
{
public:
    int64_t NowMs() override;
    double Now() override;
    std::unique_ptr<TUiTimer> CreateTimer() override;
};

// A clock that moves only when told. Advance fires every timer that falls due, in time order.
class TManualUiClock : public TUiClock
{
public:
    TManualUiClock();
    ~TManualUiClock() override;

    int64_t NowMs() override { return now_; }
    // The date and time at the start plus the time moved since.
    double Now() override { return wallStart_ + static_cast<double>(now_ - wallBase_) / 86400000.0; }
    // Sets the date and time that Now answers from here on.
    void SetNow(double DateTime)
    {
        wallStart_ = DateTime;
        wallBase_ = now_;
    }
    std::unique_ptr<TUiTimer> CreateTimer() override;
    void Advance(int64_t ms);
    // Number of timers currently running.
    int ActiveTimers() const;

private:
    class TManualTimer;
    friend class TManualTimer;
    int64_t now_ = 1000000;
    double wallStart_ = 46000.5; // a fixed noon, so days change only when a test moves them
    int64_t wallBase_ = 1000000;
    std::vector<TManualTimer*> timers_;
};

// Installs a clock for the lifetime of this object (tests).
class TScopedUiClock
{
public:
    explicit TScopedUiClock(TUiClock& clock) { TUiClock::SetCurrent(&clock); }
    ~TScopedUiClock() { TUiClock::SetCurrent(nullptr); }
    TScopedUiClock(const TScopedUiClock&) = delete;
    TScopedUiClock& operator=(const TScopedUiClock&) = delete;
};

} // namespace kastelo::vcl
