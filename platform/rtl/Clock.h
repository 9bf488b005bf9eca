#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kastelo
{

// Source of the millisecond tick and of timed waits. Every timeout in the system (events, the
// reply wait, Sleep) goes through the current clock, so that tests can install a fake one and
// drive time without sleeping.
class TClock
{
public:
    virtual ~TClock() = default;

    // Milliseconds since an arbitrary start; monotonic.
    virtual uint64_t TickCount64() = 0;
    // Waits about Ms milliseconds of this clock's time.
    virtual void Sleep(uint32_t Ms) = 0;
    // With Lock held: waits on Cv until Pred() is true (returns true) or the tick reaches
    // Deadline (returns Pred()). Spurious wake-ups are handled here.
    virtual bool WaitUntil(std::unique_lock<std::mutex>& Lock, std::condition_variable& Cv, uint64_t Deadline,
                           const std::function<bool()>& Pred) = 0;

    // The clock in use (the system clock unless a test installed another).
    static TClock& Current();
    // Installs a clock (nullptr restores the system clock); the caller keeps ownership and keeps
    // it alive while it is installed.
    static void SetCurrent(TClock* Clock);
};

// The steady system clock.
class TSystemClock : public TClock
{
public:
    uint64_t TickCount64() override;
    void Sleep(uint32_t Ms) override;
    bool WaitUntil(std::unique_lock<std::mutex>& Lock, std::condition_variable& Cv, uint64_t Deadline,
                   const std::function<bool()>& Pred) override;
};

inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// The current clock's tick: 32-bit (wraps after 49.7 days) and 64-bit.
uint32_t GetTickCount();
uint64_t GetTickCount64();
// Milliseconds from Start to Now of 32-bit ticks, correct across one wrap.
inline uint32_t TicksSince(uint32_t Start, uint32_t Now)
{
    return Now - Start;
}
// Deadline for a timeout in ms from now (INFINITE: never).
uint64_t DeadlineAfter(uint32_t TimeoutMs);
void Sleep(uint32_t Ms);

} // namespace kastelo
