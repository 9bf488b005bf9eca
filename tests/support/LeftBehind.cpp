/*
 * Replaces the global operator new and delete with malloc and free, and searches a block for the
 * needles just before it is freed. The array, sized and nothrow deletes all end in the plain one,
 * so Scan is called in one place. A TLeftBehindScan only fills the global needle list and switches
 * the scanning flag; the count lives beside them and stays readable after Stop.
 */
#include "tests/support/LeftBehind.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace
{

constexpr std::size_t kMaxNeedles = 8;
std::string_view gNeedles[kMaxNeedles];
std::size_t gNeedleCount = 0;
std::atomic<bool> gScanning{false};
std::atomic<int> gFound{0};

void Scan(void* P) noexcept
{
    if (P == nullptr || !gScanning.load(std::memory_order_acquire)) return;
    const std::size_t n = malloc_usable_size(P);
    for (std::size_t i = 0; i < gNeedleCount; ++i) {
        const std::string_view s = gNeedles[i];
        if (!s.empty() && n >= s.size() && memmem(P, n, s.data(), s.size()) != nullptr) {
            // A block counts once, however many needles it holds.
            gFound.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

} // namespace

// Every unaligned form, so that no block crosses between this allocator and another one.
void* operator new(std::size_t Size)
{
    // malloc(0) may return null, which would be taken for a failed allocation here.
    void* p = std::malloc(Size ? Size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t Size)
{
    return ::operator new(Size);
}
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept
{
    return std::malloc(Size ? Size : 1);
}
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept
{
    return std::malloc(Size ? Size : 1);
}
void operator delete(void* P) noexcept
{
    Scan(P);
    std::free(P);
}
void operator delete[](void* P) noexcept
{
    ::operator delete(P);
}
void operator delete(void* P, std::size_t) noexcept
{
    ::operator delete(P);
}
void operator delete[](void* P, std::size_t) noexcept
{
    ::operator delete(P);
}
void operator delete(void* P, const std::nothrow_t&) noexcept
{
    ::operator delete(P);
}
void operator delete[](void* P, const std::nothrow_t&) noexcept
{
    ::operator delete(P);
}

namespace kastelo::test
{

TLeftBehindScan::TLeftBehindScan(std::vector<std::string_view> Needles)
{
    gNeedleCount = 0;
    for (std::string_view n : Needles)
        if (gNeedleCount < kMaxNeedles) gNeedles[gNeedleCount++] = n;
    gFound = 0;
    // Set last: the release pairs with the acquire in Scan, so a thread that sees the flag also
    // sees the needles and the zeroed count.
    gScanning.store(true, std::memory_order_release);
}

TLeftBehindScan::~TLeftBehindScan()
{
    Stop();
}

void TLeftBehindScan::Stop()
{
    gScanning.store(false, std::memory_order_release);
}

int TLeftBehindScan::Count() const
{
    return gFound.load();
}

} // namespace kastelo::test
