#pragma once
// Wiping allocator: a header in front of every block, the block overwritten with 0x55 when it is
// released, the tail zeroed when it shrinks and the preserved part scrambled while a reallocation
// moves it. It works over a replaceable set of underlying functions; the process-wide instance over
// malloc, realloc and free is OpenSSL's allocator.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kastelo
{

// Header: u64 (Size xor kWipeHeaderCheck), u64 Size. Sixteen bytes, so the data keeps the 16-byte
// alignment that malloc gives.
inline constexpr uint32_t kWipeHeaderCheck = 0x55AA55AA;
inline constexpr std::size_t kWipeHeaderSize = 16;
inline constexpr uint8_t kWipeFillByte = 0x55;

// The functions a wiping allocator allocates through.
class TWipeUnderlying
{
public:
    virtual ~TWipeUnderlying() = default;
    virtual void* GetMem(std::size_t Size) = 0;
    virtual void* ReallocMem(void* P, std::size_t Size) = 0; // P may be null
    virtual void FreeMem(void* P) = 0;
};

// malloc, realloc and free.
TWipeUnderlying& BasicHeap();

class TWipeAllocator
{
public:
    explicit TWipeAllocator(TWipeUnderlying& Underlying) noexcept : fUnderlying(Underlying) {}

    // Null when the underlying allocation fails or Size is too large for a header.
    void* WipeGetMem(std::size_t Size) noexcept;
    // Null is ignored. A block of this allocator is overwritten with 0x55, header included, and
    // released from its start; any other pointer is released unchanged.
    void WipeFreeMem(void* P) noexcept;
    // P is null or a block of this allocator. Shrinking zeroes the dropped tail first; the kept
    // part is scrambled while the underlying function may move it. Null on failure, when P is kept
    // with its contents (a foreign P is refused the same way).
    void* WipeReallocMem(void* P, std::size_t NewSize) noexcept;

    // True when the header in front of P is valid. P must have kWipeHeaderSize readable bytes
    // before it.
    static bool IsWipeBlock(const void* P) noexcept;
    // The requested size of a block of this allocator.
    static std::size_t BlockSize(const void* P) noexcept;

private:
    TWipeUnderlying& fUnderlying;
};

// The instance over the basic heap.
TWipeAllocator& BasicWipeAllocator();

// OpenSSL's allocator functions (CRYPTO_set_mem_functions): allocate through WipeGetMem, reallocate
// through WipeGetMem for a null pointer and WipeReallocMem otherwise, free through WipeFreeMem.
void* WipeOpenSSLMalloc(std::size_t Size, const char* File, int Line);
void* WipeOpenSSLRealloc(void* P, std::size_t Size, const char* File, int Line);
void WipeOpenSSLFree(void* P, const char* File, int Line);

// Calls of the three functions above so far (releases of null not counted).
struct TWipeOpenSSLCounts {
    uint64_t Allocations = 0, Reallocations = 0, Releases = 0;
};
TWipeOpenSSLCounts WipeOpenSSLCounts() noexcept;

// Makes the functions above OpenSSL's allocator. It must come before any other OpenSSL call of the
// process; true when they are installed (now or earlier), false when OpenSSL already allocated.
bool InstallOpenSSLWipingAllocator() noexcept;
bool OpenSSLUsesWipingAllocator() noexcept;

inline constexpr std::string_view kWipeHooksFailed =
    "Unable to install the wiping allocator: OpenSSL was used before it.";
inline constexpr std::string_view kWipeHooksErrorTitle = "Error";

// Program start, before anything else: installs the wiping allocator into OpenSSL. On failure the
// failure handler is shown the message and the process ends with exit code 1.
void InstallWipeHooks();

// Shows the start-up failure (title kWipeHooksErrorTitle, an error icon where there is a screen).
// The default writes the title and the message to standard error. Null restores the default.
using TWipeHooksFailureHandler = void (*)(const std::string& Message);
void SetWipeHooksFailureHandler(TWipeHooksFailureHandler Handler) noexcept;

} // namespace kastelo
