#pragma once
// Run-time choice between the portable code and the processor's AES and SHA instructions.
// An object picks its path when it is keyed (ciphers) or initialised (hashes).
#include <cstdint>

namespace kastelo
{

// The ways AES can run, narrowest first: table-driven code, AES-NI on one 128-bit register per
// block group, VAES on 512-bit registers (four blocks per instruction).
enum class TDCPAesPath : uint8_t { Portable = 0, AesNi = 1, Vaes512 = 2 };

// "portable", "aes-ni" or "vaes-512".
const char* DCPAesPathName(TDCPAesPath Path) noexcept;

// What the processor offers. CpuHasVaes512 also needs the operating system to save the
// AVX-512 register state (XCR0), and AES-NI for single blocks.
bool CpuHasAesNi() noexcept;
bool CpuHasShaNi() noexcept;
bool CpuHasVaes512() noexcept;
bool CpuHasAesPath(TDCPAesPath Path) noexcept;

// Process-wide permission to use the instructions (default on). Tests and benchmarks switch it off
// to run the portable code.
void SetDCPHardwareAllowed(bool Allowed) noexcept;
bool DCPHardwareAllowed() noexcept;

// Process-wide widest AES path that may be chosen (default Vaes512). Tests and benchmarks lower it
// to run the narrower paths on a machine that has the wider ones.
void SetDCPAesPathLimit(TDCPAesPath Limit) noexcept;
TDCPAesPath DCPAesPathLimit() noexcept;

// The instructions are there and allowed.
bool UseAesHardware() noexcept;
bool UseShaHardware() noexcept;
// The widest AES path that is there and allowed (by the permission and the limit).
TDCPAesPath ChosenAesPath() noexcept;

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

// Selects exactly one AES path for its lifetime (permission and limit), then restores both.
// A path the machine lacks falls back to the widest narrower one, as ChosenAesPath says.
class TDCPAesPathScope
{
public:
    explicit TDCPAesPathScope(TDCPAesPath Path) noexcept
        : fHardware(Path != TDCPAesPath::Portable), fPreviousLimit(DCPAesPathLimit())
    {
        SetDCPAesPathLimit(Path);
    }
    ~TDCPAesPathScope() { SetDCPAesPathLimit(fPreviousLimit); }
    TDCPAesPathScope(const TDCPAesPathScope&) = delete;
    TDCPAesPathScope& operator=(const TDCPAesPathScope&) = delete;

private:
    TDCPHardwareScope fHardware;
    TDCPAesPath fPreviousLimit;
};

} // namespace kastelo
