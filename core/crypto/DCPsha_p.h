#pragma once
// Buffering shared by the SHA-1 and SHA-256 classes (64-byte blocks, big-endian bit length).
#include "core/crypto/DCPbase.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kastelo::dcp_sha
{

using CompressFn = void (*)(uint32_t* State, const uint8_t* Data, std::size_t Blocks);

inline void StoreBE32(uint8_t* P, uint32_t V)
{
    P[0] = uint8_t(V >> 24);
    P[1] = uint8_t(V >> 16);
    P[2] = uint8_t(V >> 8);
    P[3] = uint8_t(V);
}

inline uint32_t LoadBE32(const uint8_t* P)
{
    return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | uint32_t(P[3]);
}

inline void Update(uint32_t& LenHi, uint32_t& LenLo, uint8_t* Buffer, uint32_t& Index, uint32_t* State,
                   CompressFn Compress, const void* Data, uint32_t Size)
{
    if (Size == 0) return;
    uint64_t len = (uint64_t(LenHi) << 32 | LenLo) + uint64_t(Size) * 8;
    LenHi = uint32_t(len >> 32);
    LenLo = uint32_t(len);
    const auto* p = static_cast<const uint8_t*>(Data);
    std::size_t n = Size;
    if (Index > 0) {
        std::size_t take = std::min<std::size_t>(64 - Index, n);
        std::memcpy(Buffer + Index, p, take);
        Index += uint32_t(take);
        p += take;
        n -= take;
        if (Index == 64) {
            Compress(State, Buffer, 1);
            DCPFillSecure(Buffer, 64, 0);
            Index = 0;
        }
    }
    if (n >= 64) {
        std::size_t blocks = n / 64;
        Compress(State, p, blocks);
        p += blocks * 64;
        n -= blocks * 64;
    }
    if (n > 0) {
        std::memcpy(Buffer, p, n);
        Index = uint32_t(n);
    }
}

// Pads, compresses the last block(s) and writes Words state words big-endian.
inline void Final(uint32_t LenHi, uint32_t LenLo, uint8_t* Buffer, uint32_t Index, uint32_t* State,
                  CompressFn Compress, int Words, uint8_t* Digest)
{
    Buffer[Index] = 0x80;
    std::memset(Buffer + Index + 1, 0, 63 - Index);
    if (Index >= 56) {
        Compress(State, Buffer, 1);
        std::memset(Buffer, 0, 64);
    }
    StoreBE32(Buffer + 56, LenHi);
    StoreBE32(Buffer + 60, LenLo);
    Compress(State, Buffer, 1);
    for (int i = 0; i < Words; ++i)
        StoreBE32(Digest + 4 * i, State[i]);
}

} // namespace kastelo::dcp_sha
