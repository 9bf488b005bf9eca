#include "core/crypto/DCPcpu.h"

#include <atomic>

namespace kastelo {
namespace {
std::atomic<bool> gHardwareAllowed{true};
}

bool CpuHasAesNi() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
    return has;
#else
    return false;
#endif
}

bool CpuHasShaNi() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
    return has;
#else
    return false;
#endif
}

void SetDCPHardwareAllowed(bool Allowed) noexcept
{
    gHardwareAllowed.store(Allowed, std::memory_order_relaxed);
}

bool DCPHardwareAllowed() noexcept
{
    return gHardwareAllowed.load(std::memory_order_relaxed);
}

bool UseAesHardware() noexcept
{
    return DCPHardwareAllowed() && CpuHasAesNi();
}

bool UseShaHardware() noexcept
{
    return DCPHardwareAllowed() && CpuHasShaNi();
}

} // namespace kastelo
