/*
 * Cuts a message that arrives in pieces into 64-byte blocks for a compression function given by
 * the caller, then pads and closes it. The helpers keep nothing themselves: length, buffer, index
 * and state belong to the caller, who must set the initial state before the first Update and call
 * Final once after the last.
 */
#pragma once
// Buffering shared by the SHA-1 and SHA-256 classes (64-byte blocks, big-endian bit length).
#include "core/crypto/DCPbase.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kastelo::dcp_sha
{

// SHA-256 round constants; aligned for the 16-byte loads of the hardware path.
alignas(16) inline constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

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

// With Index 60 and Size 200, 4 bytes complete the buffered block, 192 go to Compress straight
// from Data as 3 blocks, and the last 4 are stored, leaving Index at 4.
inline void Update(uint32_t& LenHi, uint32_t& LenLo, uint8_t* Buffer, uint32_t& Index, uint32_t* State,
                   CompressFn Compress, const void* Data, uint32_t Size)
{
    if (Size == 0) return;
    uint64_t len = (uint64_t(LenHi) << 32 | LenLo) + uint64_t(Size) * 8;
    LenHi = uint32_t(len >> 32);
    LenLo = uint32_t(len);
    const auto* p = static_cast<const uint8_t*>(Data);
    std::size_t n = Size;
    // If the new bytes don't fill the block, n is now 0 and both later branches are skipped, so
    // Index keeps its sum.
    if (Index > 0) {
        std::size_t take = std::min<std::size_t>(64 - Index, n);
        std::memcpy(Buffer + Index, p, take);
        Index += uint32_t(take);
        p += take;
        n -= take;
        if (Index == 64) {
            Compress(State, Buffer, 1);
            SecureFill(Buffer, 64, 0);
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
    // Index is at most 63 here, so the marker byte has room.
    Buffer[Index] = 0x80;
    std::memset(Buffer + Index + 1, 0, 63 - Index);
    // The length takes bytes 56 to 63. At Index 55 the marker is byte 55 and one block is enough;
    // at 56 it would overlap the length, so a second block is needed.
    if (Index >= 56) {
        Compress(State, Buffer, 1);
        std::memset(Buffer, 0, 64);
    }
    StoreBE32(Buffer + 56, LenHi);
    StoreBE32(Buffer + 60, LenLo);
    Compress(State, Buffer, 1);
    // Digest must have room for 4 * Words bytes.
    for (int i = 0; i < Words; ++i)
        StoreBE32(Digest + 4 * i, State[i]);
}

} // namespace kastelo::dcp_sha
