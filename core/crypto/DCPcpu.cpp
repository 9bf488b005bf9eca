#include "core/crypto/DCPcpu.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kastelo
{
namespace
{
std::atomic<bool> gHardwareAllowed{true};

#if defined(__x86_64__) || defined(__i386__)
struct TCpuFeatures {
    bool Aes = false, Sse41 = false, Sha = false;
    TCpuFeatures()
    {
        unsigned a, b, c, d;
        if (__get_cpuid(1, &a, &b, &c, &d)) {
            Sse41 = (c & bit_SSE4_1) != 0;
            Aes = (c & bit_AES) != 0;
        }
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) Sha = (b & bit_SHA) != 0;
    }
};

const TCpuFeatures& Features()
{
    static const TCpuFeatures f;
    return f;
}
#endif
} // namespace

bool CpuHasAesNi() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    return Features().Aes && Features().Sse41;
#else
    return false;
#endif
}

bool CpuHasShaNi() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    return Features().Sha && Features().Sse41;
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
