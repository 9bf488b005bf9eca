#pragma once
// A copy of a few bytes without a call: for sizes up to 64, in overlapping word moves. Where the
// same sizes come back (a row's fixed pieces) or sizes are small, this is much cheaper than
// memcpy's call and size dispatch.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kastelo
{

inline void CopyShort(void* Dest, const void* Source, std::size_t N) noexcept
{
    auto* d = static_cast<unsigned char*>(Dest);
    const auto* s = static_cast<const unsigned char*>(Source);
    if (N >= 8 && N <= 16) {
        uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + N - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + N - 8, &b, 8);
    } else if (N > 16 && N <= 32) {
        uint64_t a[2], b[2];
        std::memcpy(a, s, 16);
        std::memcpy(b, s + N - 16, 16);
        std::memcpy(d, a, 16);
        std::memcpy(d + N - 16, b, 16);
    } else if (N > 32 && N <= 64) {
        uint64_t a[4], b[4];
        std::memcpy(a, s, 32);
        std::memcpy(b, s + N - 32, 32);
        std::memcpy(d, a, 32);
        std::memcpy(d + N - 32, b, 32);
    } else if (N >= 4 && N < 8) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + N - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + N - 4, &b, 4);
    } else if (N && N < 4) {
        d[0] = s[0];
        d[N / 2] = s[N / 2];
        d[N - 1] = s[N - 1];
    } else if (N) {
        std::memcpy(d, s, N);
    }
}

} // namespace kastelo
