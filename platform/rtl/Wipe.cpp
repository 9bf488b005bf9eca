/*
 * Overwrites memory before it goes back to the heap, and lets one process-wide hook see a block
 * between its wipe and its free. The wiping functions all end in SecureFill, whose barrier keeps
 * the store alive.
 */
#include "platform/rtl/Wipe.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kastelo
{

namespace
{
std::atomic<TWipeReleaseHook> g_releaseHook{nullptr};
}

void SecureFill(void* P, std::size_t Size, uint8_t Value) noexcept
{
    if (P == nullptr || Size == 0) return;
    std::memset(P, Value, Size);
    // Keeps the compiler from dropping the store before a release.
    asm volatile("" : : "r"(P) : "memory");
}

void WipeMemory(void* P, std::size_t Size) noexcept
{
    SecureFill(P, Size, kWipeByte);
}

void SetWipeReleaseHook(TWipeReleaseHook Hook) noexcept
{
    g_releaseHook.store(Hook);
}

void NotifyWipeRelease(const void* P, std::size_t Size) noexcept
{
    if (TWipeReleaseHook hook = g_releaseHook.load(std::memory_order_acquire)) hook(P, Size);
}

void WipeAndFree(void* P, std::size_t Size) noexcept
{
    if (P == nullptr) return;
    WipeMemory(P, Size);
    NotifyWipeRelease(P, Size);
    ::operator delete(P);
}

void GrowWiped(std::unique_ptr<char[]>& Buffer, std::size_t& Capacity, std::size_t Used, std::size_t Need)
{
    // With Capacity 64, a Need of 100 gives 128 and a Need of 200 gives 200.
    const std::size_t grown = std::max(Capacity * 2, Need);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (Used) std::memcpy(bigger.get(), Buffer.get(), Used);
    WipeMemory(Buffer.get(), Capacity);
    Buffer = std::move(bigger);
    Capacity = grown;
}

void SecureResize(SecureBytes& B, std::size_t NewSize)
{
    // Must run before resize, while the dropped bytes are still inside size(): going from 10 to 4
    // wipes 6 bytes.
    if (NewSize < B.size()) WipeMemory(B.data() + NewSize, B.size() - NewSize);
    B.resize(NewSize);
}

} // namespace kastelo
