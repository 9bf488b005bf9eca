/*
 * Detects AES, SHA and AVX-512 support from CPUID once, then answers path queries by combining
 * that fixed result with two atomics that may change at run time. UseAesHardware goes through
 * ChosenAesPath, which checks the permission first, then the limit and the detected features for
 * each path. UseShaHardware looks at the permission but not at the limit, so lowering the AES
 * limit leaves SHA as it was. On other architectures the instruction queries are constant false
 * and the choice ends at Portable.
 */
#include "core/crypto/DCPcpu.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kastelo
{
namespace
{
// Relaxed order suits each flag on its own. The two are not updated together, so a choice made
// while another thread changes both can see one new and one old value.
std::atomic<bool> gHardwareAllowed{true};
std::atomic<TDCPAesPath> gAesPathLimit{TDCPAesPath::Vaes512};

#if defined(__x86_64__) || defined(__i386__)
// CPUID bits, named here so that the test does not depend on the compiler's cpuid.h version.
constexpr unsigned kLeaf1EcxSse41 = 1u << 19;
constexpr unsigned kLeaf1EcxOsxsave = 1u << 27;
constexpr unsigned kLeaf1EcxAes = 1u << 25;
constexpr unsigned kLeaf7EbxAvx512F = 1u << 16;
constexpr unsigned kLeaf7EbxSha = 1u << 29;
constexpr unsigned kLeaf7EcxVaes = 1u << 9;
// XCR0: SSE, AVX, opmask, upper halves of ZMM0-15, ZMM16-31.
constexpr uint64_t kXcr0Zmm = 0x02 | 0x04 | 0x20 | 0x40 | 0x80;

uint64_t ReadXcr0()
{
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return uint64_t(hi) << 32 | lo;
}

struct TCpuFeatures {
    bool Aes = false, Sse41 = false, Sha = false, Vaes512 = false;
    TCpuFeatures()
    {
        unsigned a, b, c, d;
        bool zmmState = false;
        // A leaf the processor lacks makes this call return 0, and the flags keep their false
        // defaults.
        if (__get_cpuid(1, &a, &b, &c, &d)) {
            Sse41 = (c & kLeaf1EcxSse41) != 0;
            Aes = (c & kLeaf1EcxAes) != 0;
            // XGETBV exists only when the OS has enabled XSAVE.
            if (c & kLeaf1EcxOsxsave) zmmState = (ReadXcr0() & kXcr0Zmm) == kXcr0Zmm;
        }
        // Overwrites c, so the leaf 1 tests must come first; zmmState carries the XCR0 result
        // across.
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
            Sha = (b & kLeaf7EbxSha) != 0;
            Vaes512 = zmmState && (b & kLeaf7EbxAvx512F) != 0 && (c & kLeaf7EcxVaes) != 0;
        }
    }
};

const TCpuFeatures& Features()
{
    // Built on first use; C++ runs the constructor once even when threads race here.
    static const TCpuFeatures f;
    return f;
}
#endif
} // namespace

const char* DCPAesPathName(TDCPAesPath Path) noexcept
{
    switch (Path) {
    case TDCPAesPath::AesNi:
        return "aes-ni";
    case TDCPAesPath::Vaes512:
        return "vaes-512";
    default:
        return "portable";
    }
}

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

bool CpuHasVaes512() noexcept
{
#if defined(__x86_64__)
    return CpuHasAesNi() && Features().Vaes512;
#else
    return false;
#endif
}

bool CpuHasAesPath(TDCPAesPath Path) noexcept
{
    switch (Path) {
    case TDCPAesPath::Portable:
        return true;
    case TDCPAesPath::AesNi:
        return CpuHasAesNi();
    case TDCPAesPath::Vaes512:
        return CpuHasVaes512();
    }
    return false;
}

void SetDCPHardwareAllowed(bool Allowed) noexcept
{
    gHardwareAllowed.store(Allowed, std::memory_order_relaxed);
}

bool DCPHardwareAllowed() noexcept
{
    return gHardwareAllowed.load(std::memory_order_relaxed);
}

void SetDCPAesPathLimit(TDCPAesPath Limit) noexcept
{
    gAesPathLimit.store(Limit, std::memory_order_relaxed);
}

TDCPAesPath DCPAesPathLimit() noexcept
{
    return gAesPathLimit.load(std::memory_order_relaxed);
}

bool UseAesHardware() noexcept
{
    return ChosenAesPath() != TDCPAesPath::Portable;
}

bool UseShaHardware() noexcept
{
    return DCPHardwareAllowed() && CpuHasShaNi();
}

TDCPAesPath ChosenAesPath() noexcept
{
    if (!DCPHardwareAllowed()) return TDCPAesPath::Portable;
    const TDCPAesPath limit = DCPAesPathLimit();
    // Widest first, so the first match wins: with limit AesNi, Vaes512 fails 2 <= 1 and AesNi is
    // tried next.
    for (TDCPAesPath p : {TDCPAesPath::Vaes512, TDCPAesPath::AesNi})
        if (uint8_t(p) <= uint8_t(limit) && CpuHasAesPath(p)) return p;
    return TDCPAesPath::Portable;
}

} // namespace kastelo
