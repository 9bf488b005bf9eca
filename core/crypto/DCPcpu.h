#pragma once
// Run-time choice between the portable code and the processor's AES and SHA instructions.
// An object picks its path when it is keyed (ciphers) or initialised (hashes).

namespace kastelo
{

// What the processor offers.
bool CpuHasAesNi() noexcept;
bool CpuHasShaNi() noexcept;

// Process-wide permission to use the instructions (default on). Tests and benchmarks switch it off
// to run the portable code.
void SetDCPHardwareAllowed(bool Allowed) noexcept;
bool DCPHardwareAllowed() noexcept;

// The instructions are there and allowed.
bool UseAesHardware() noexcept;
bool UseShaHardware() noexcept;

// Sets the permission for its lifetime and restores the previous one.
class TDCPHardwareScope
{
public:
    explicit TDCPHardwareScope(bool Allowed) noexcept : fPrevious(DCPHardwareAllowed())
    {
        SetDCPHardwareAllowed(Allowed);
    }
    ~TDCPHardwareScope() { SetDCPHardwareAllowed(fPrevious); }
    TDCPHardwareScope(const TDCPHardwareScope&) = delete;
    TDCPHardwareScope& operator=(const TDCPHardwareScope&) = delete;

private:
    bool fPrevious;
};

} // namespace kastelo
