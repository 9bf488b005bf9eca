/*
 * Puts a 16-byte header with the size in front of each block, so that free and realloc know how
 * much to overwrite without being told. Callers hold a pointer 16 bytes past the one the
 * underlying functions know, and each method converts between the two. OpenSSL reaches the
 * allocator through three plain functions that also count their calls. Installing them has to come
 * before OpenSSL's first allocation, because OpenSSL refuses a change after that.
 */
#include "core/memory/WipeMem.h"

#include "platform/rtl/Wipe.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace kastelo
{
namespace
{

static_assert(kWipeHeaderSize >= alignof(std::max_align_t));
static_assert(kWipeHeaderSize >= 2 * sizeof(uint64_t));

class TBasicHeap final : public TWipeUnderlying
{
public:
    void* GetMem(std::size_t Size) override { return std::malloc(Size); }
    void* ReallocMem(void* P, std::size_t Size) override { return std::realloc(P, Size); }
    void FreeMem(void* P) override { std::free(P); }
};

// Scramble table for reallocation; filled once from the system's random source.
struct TScrambleTable {
    uint8_t Bytes[256];
    TScrambleTable()
    {
        std::random_device rd;
        for (std::size_t i = 0; i < sizeof Bytes; i += 4) {
            uint32_t v = rd();
            std::memcpy(Bytes + i, &v, 4);
        }
    }
};

const TScrambleTable& ScrambleTable()
{
    // Built on the first call, and the language makes that safe between threads; the bytes then
    // stay fixed, which undoing a scramble depends on.
    static const TScrambleTable t;
    return t;
}

inline uint8_t* Base(void* P)
{
    return static_cast<uint8_t*>(P) - kWipeHeaderSize;
}

// For Size 32 (0x20) the check word is 0x55AA558A, and xor with the constant gives 0x20 back.
inline void WriteHeader(void* Base, std::size_t Size)
{
    uint64_t size = Size, check = size ^ kWipeHeaderCheck;
    std::memcpy(static_cast<uint8_t*>(Base), &check, 8);
    std::memcpy(static_cast<uint8_t*>(Base) + 8, &size, 8);
}

// Folds address xor NewSize into one byte. The key depends on the old address, so it has to be
// computed before the block moves and kept for the unscrambling.
uint8_t ScrambleKey(const void* P, std::size_t NewSize)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(P);
    if (NewSize == 0 || p == NewSize) return 0;
    uintptr_t x = p ^ NewSize;
    uint8_t k = 0;
    for (std::size_t i = 0; i < sizeof x; ++i)
        k ^= uint8_t(x >> (8 * i));
    return k;
}

// Xor undoes itself, so a second call with the same Size and Key restores the bytes. The table is
// indexed from the end: with Size 3, byte 0 uses entry 3 and byte 2 uses entry 1, so a different
// Size would not restore them.
void Scramble(uint8_t* P, std::size_t Size, uint8_t Key)
{
    const uint8_t* t = ScrambleTable().Bytes;
    for (std::size_t j = 0; j < Size; ++j)
        P[j] ^= uint8_t(Key ^ t[(Size - j) & 255]);
}

std::atomic<TWipeHooksFailureHandler> gFailureHandler{nullptr};
std::atomic<uint64_t> gAllocations{0}, gReallocations{0}, gReleases{0};

void DefaultFailure(const std::string& Message)
{
    std::fprintf(stderr, "%.*s: %s\n", int(kWipeHooksErrorTitle.size()), kWipeHooksErrorTitle.data(),
                 Message.c_str());
}

} // namespace

TWipeUnderlying& BasicHeap()
{
    // Never destroyed: OpenSSL releases memory from exit handlers.
    static TBasicHeap* heap = new TBasicHeap;
    return *heap;
}

bool TWipeAllocator::IsWipeBlock(const void* P) noexcept
{
    uint64_t check, size;
    const uint8_t* b = static_cast<const uint8_t*>(P) - kWipeHeaderSize;
    std::memcpy(&check, b, 8);
    std::memcpy(&size, b + 8, 8);
    // A header overwritten with the fill byte fails this test, since its two words are then equal.
    return (check ^ kWipeHeaderCheck) == size;
}

std::size_t TWipeAllocator::BlockSize(const void* P) noexcept
{
    uint64_t size;
    std::memcpy(&size, static_cast<const uint8_t*>(P) - kWipeHeaderSize + 8, 8);
    return std::size_t(size);
}

void* TWipeAllocator::WipeGetMem(std::size_t Size) noexcept
{
    // Without this test the sum could wrap, and a huge request would get a tiny block.
    if (Size > SIZE_MAX - kWipeHeaderSize) return nullptr;
    void* b = fUnderlying.GetMem(Size + kWipeHeaderSize);
    if (b == nullptr) return nullptr;
    WriteHeader(b, Size);
    // A Size of 0 still gives a usable non-null pointer, to a block that is header alone.
    return static_cast<uint8_t*>(b) + kWipeHeaderSize;
}

void TWipeAllocator::WipeFreeMem(void* P) noexcept
{
    if (P == nullptr) return;
    if (!IsWipeBlock(P)) {
        fUnderlying.FreeMem(P);
        return;
    }
    uint8_t* b = Base(P);
    // The size is read before the fill starts, as the fill destroys the header too.
    SecureFill(b, BlockSize(P) + kWipeHeaderSize, kWipeFillByte);
    fUnderlying.FreeMem(b);
}

void* TWipeAllocator::WipeReallocMem(void* P, std::size_t NewSize) noexcept
{
    if (NewSize > SIZE_MAX - kWipeHeaderSize) return nullptr;
    if (P == nullptr) return WipeGetMem(NewSize);
    if (!IsWipeBlock(P)) {
        assert(!"WipeReallocMem: not a block of this allocator");
        return nullptr;
    }
    auto* data = static_cast<uint8_t*>(P);
    std::size_t oldSize = BlockSize(P);
    // From here oldSize is the number of bytes to keep. Going from 100 to 40 zeroes 60 bytes and
    // scrambles 40; going from 40 to 100 scrambles 40 and leaves the 60 new ones unset.
    if (NewSize < oldSize) {
        SecureFill(data + NewSize, oldSize - NewSize, 0);
        oldSize = NewSize;
    }
    const uint8_t key = ScrambleKey(P, NewSize);
    Scramble(data, oldSize, key);
    void* nb = fUnderlying.ReallocMem(Base(P), NewSize + kWipeHeaderSize);
    if (nb == nullptr) {
        // The old block is still the caller's: give it its contents back.
        Scramble(data, oldSize, key);
        return nullptr;
    }
    // The header that moved with the data still holds the previous size. A NewSize of 0 leaves a
    // header-only block and does not free it.
    WriteHeader(nb, NewSize);
    uint8_t* nd = static_cast<uint8_t*>(nb) + kWipeHeaderSize;
    Scramble(nd, oldSize, key);
    return nd;
}

TWipeAllocator& BasicWipeAllocator()
{
    static TWipeAllocator a(BasicHeap()); // trivially destructible
    return a;
}

void* WipeOpenSSLMalloc(std::size_t Size, const char*, int)
{
    // Counted before the attempt, so a failed allocation counts as well.
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return BasicWipeAllocator().WipeGetMem(Size);
}

void* WipeOpenSSLRealloc(void* P, std::size_t Size, const char*, int)
{
    gReallocations.fetch_add(1, std::memory_order_relaxed);
    if (P == nullptr) return BasicWipeAllocator().WipeGetMem(Size);
    return BasicWipeAllocator().WipeReallocMem(P, Size);
}

void WipeOpenSSLFree(void* P, const char*, int)
{
    if (P != nullptr) gReleases.fetch_add(1, std::memory_order_relaxed);
    BasicWipeAllocator().WipeFreeMem(P);
}

TWipeOpenSSLCounts WipeOpenSSLCounts() noexcept
{
    return {gAllocations.load(std::memory_order_relaxed), gReallocations.load(std::memory_order_relaxed),
            gReleases.load(std::memory_order_relaxed)};
}

bool OpenSSLUsesWipingAllocator() noexcept
{
    CRYPTO_malloc_fn m = nullptr;
    CRYPTO_realloc_fn r = nullptr;
    CRYPTO_free_fn f = nullptr;
    CRYPTO_get_mem_functions(&m, &r, &f);
    return m == &WipeOpenSSLMalloc && r == &WipeOpenSSLRealloc && f == &WipeOpenSSLFree;
}

bool InstallOpenSSLWipingAllocator() noexcept
{
    // The scramble table is made before OpenSSL can reallocate anything.
    ScrambleTable();
    BasicWipeAllocator();
    // OpenSSL also refuses a repeated installation once it has allocated, so a refusal counts as
    // success if these three functions are already in place.
    if (CRYPTO_set_mem_functions(&WipeOpenSSLMalloc, &WipeOpenSSLRealloc, &WipeOpenSSLFree) == 1) return true;
    return OpenSSLUsesWipingAllocator();
}

void SetWipeHooksFailureHandler(TWipeHooksFailureHandler Handler) noexcept
{
    gFailureHandler.store(Handler);
}

void InstallWipeHooks()
{
    if (InstallOpenSSLWipingAllocator()) return;
    // Loaded once, so the pointer that is tested is the one that is called even if another thread
    // changes the handler.
    TWipeHooksFailureHandler h = gFailureHandler.load();
    (h != nullptr ? h : &DefaultFailure)(std::string(kWipeHooksFailed));
    std::exit(1);
}

} // namespace kastelo
