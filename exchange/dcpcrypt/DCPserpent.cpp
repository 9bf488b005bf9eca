// Serpent (AES finalist), 32 rounds, in the bitslice form of its published description: bit j of the four
// little-endian block words forms the 4-bit input of the j-th S-box application (word 0 gives the
// least significant bit).
#include "exchange/dcpcrypt/DCPserpent.h"

#include "exchange/dcpcrypt/DCPselftest_p.h"

#include <cstring>

namespace kastelo::dcpcore
{
namespace
{

// Row s is S-box s, indexed by its 4-bit input. Each row must stay a permutation of 0 to 15, or
// ComputeAnf could not invert it.
constexpr std::uint8_t kSbox[8][16] = {{3, 8, 15, 1, 10, 6, 5, 11, 14, 13, 4, 2, 7, 0, 9, 12},
                                       {15, 12, 2, 7, 9, 0, 5, 10, 1, 11, 14, 8, 6, 13, 3, 4},
                                       {8, 6, 7, 9, 3, 12, 10, 15, 13, 1, 14, 4, 0, 11, 5, 2},
                                       {0, 15, 11, 8, 12, 9, 6, 3, 13, 1, 2, 4, 10, 7, 5, 14},
                                       {1, 15, 8, 3, 12, 0, 11, 6, 2, 5, 4, 10, 9, 14, 7, 13},
                                       {15, 5, 2, 11, 4, 10, 9, 12, 0, 3, 14, 8, 13, 6, 7, 1},
                                       {7, 2, 12, 5, 8, 4, 6, 11, 14, 9, 1, 15, 13, 3, 10, 0},
                                       {1, 13, 15, 0, 14, 8, 2, 11, 7, 4, 12, 10, 9, 3, 5, 6}};

constexpr std::uint32_t kPhi = 0x9E3779B9;

// Holds one S-box as four XOR sums of AND terms. Bit 5 (binary 0101), for example, stands for
// input 0 AND input 2, and bit 0 for the constant 1.
struct TAnf {
    std::uint16_t Bit[4]; // per output bit, the monomials (bit i: the product of the inputs set in i)
};

// Algebraic normal form of each output bit (Moebius transform of its truth table).
constexpr TAnf ComputeAnf(int s, bool inverse)
{
    std::uint8_t box[16] = {};
    for (int x = 0; x < 16; ++x) {
        if (inverse)
            box[kSbox[s][x]] = std::uint8_t(x);
        else
            box[x] = kSbox[s][x];
    }
    TAnf anf{};
    for (int k = 0; k < 4; ++k) {
        std::uint8_t f[16] = {};
        for (int x = 0; x < 16; ++x)
            f[x] = (box[x] >> k) & 1;
        // Works in place, one input variable per pass: entries with that bit set take in the entry
        // without it. Afterwards f[x] tells whether monomial x is in the sum.
        for (int step = 1; step < 16; step <<= 1)
            for (int x = 0; x < 16; ++x)
                if (x & step) f[x] ^= f[x ^ step];
        std::uint16_t m = 0;
        for (int x = 0; x < 16; ++x)
            m |= std::uint16_t(f[x] << x);
        anf.Bit[k] = m;
    }
    return anf;
}

// Applies S-box S (or its inverse) to the 32 bit columns of x at once through its normal form.
template <int S, bool Inverse> inline void ApplyBox(std::uint32_t x[4])
{
    // Computed at compile time, so the loop below tests constants and only the XORs of the terms
    // present need to remain.
    constexpr TAnf anf = ComputeAnf(S, Inverse);
    const std::uint32_t a = x[0], b = x[1], c = x[2], d = x[3];
    const std::uint32_t ab = a & b, cd = c & d;
    // Entry i is the AND of the words chosen by the bits of i, in the order TAnf uses: m[13]
    // (binary 1101) is a & c & d. Entry 0 is the empty product, all ones.
    const std::uint32_t m[16] = {~0u, a,     b,     ab,     c,  a & c,  b & c,  ab & c,
                                 d,   a & d, b & d, ab & d, cd, a & cd, b & cd, ab & cd};
    std::uint32_t y[4] = {0, 0, 0, 0};
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        if (anf.Bit[0] >> i & 1) y[0] ^= m[i];
        if (anf.Bit[1] >> i & 1) y[1] ^= m[i];
        if (anf.Bit[2] >> i & 1) y[2] ^= m[i];
        if (anf.Bit[3] >> i & 1) y[3] ^= m[i];
    }
    x[0] = y[0];
    x[1] = y[1];
    x[2] = y[2];
    x[3] = y[3];
}

// Turns the run-time S-box number into a template argument. The mask repeats the eight boxes, so
// round 8 uses S-box 0 and round 31 uses S-box 7.
template <bool Inverse> void Box(int s, std::uint32_t x[4])
{
    switch (s & 7) {
    case 0:
        ApplyBox<0, Inverse>(x);
        break;
    case 1:
        ApplyBox<1, Inverse>(x);
        break;
    case 2:
        ApplyBox<2, Inverse>(x);
        break;
    case 3:
        ApplyBox<3, Inverse>(x);
        break;
    case 4:
        ApplyBox<4, Inverse>(x);
        break;
    case 5:
        ApplyBox<5, Inverse>(x);
        break;
    case 6:
        ApplyBox<6, Inverse>(x);
        break;
    default:
        ApplyBox<7, Inverse>(x);
        break;
    }
}

// Spreads bits across the four words. Each step either rotates one word or XORs into it values
// taken from other words, which is what makes it reversible.
void Linear(std::uint32_t x[4])
{
    x[0] = Rol(x[0], 13);
    x[2] = Rol(x[2], 3);
    x[1] ^= x[0] ^ x[2];
    x[3] ^= x[2] ^ (x[0] << 3);
    x[1] = Rol(x[1], 1);
    x[3] = Rol(x[3], 7);
    x[0] ^= x[1] ^ x[3];
    x[2] ^= x[3] ^ (x[1] << 7);
    x[0] = Rol(x[0], 5);
    x[2] = Rol(x[2], 22);
}

// Undoes Linear by taking its steps in reverse order with right rotations. Each XOR cancels
// because the words it reads are already back at the values they had then, so a change to either
// function must be mirrored in the other.
void InverseLinear(std::uint32_t x[4])
{
    x[2] = Ror(x[2], 22);
    x[0] = Ror(x[0], 5);
    x[2] ^= x[3] ^ (x[1] << 7);
    x[0] ^= x[1] ^ x[3];
    x[3] = Ror(x[3], 7);
    x[1] = Ror(x[1], 1);
    x[3] ^= x[2] ^ (x[0] << 3);
    x[1] ^= x[0] ^ x[2];
    x[2] = Ror(x[2], 3);
    x[0] = Ror(x[0], 13);
}
} // namespace

// Expands the key into 33 round keys of four words: the padded 32 bytes seed w[0] to w[7], the
// recurrence yields 132 more words, and each group of four passes through an S-box. Key bytes past
// 32 are ignored.
void SerpentEngine::SetKey(const std::uint8_t* key, std::size_t len)
{
    std::uint8_t kb[32]{};
    if (len > 32) len = 32;
    std::memcpy(kb, key, len);
    // Marks the end of a short key, so that it differs from the same key followed by zero bytes; a
    // full 32-byte key has no room for the mark.
    if (len < 32) kb[len] = 1;
    std::uint32_t w[140];
    for (int i = 0; i < 8; ++i)
        w[i] = LoadLE32(kb + 4 * i);
    for (int i = 8; i < 140; ++i)
        w[i] = Rol(w[i - 8] ^ w[i - 5] ^ w[i - 3] ^ w[i - 1] ^ kPhi ^ std::uint32_t(i - 8), 11);
    for (int i = 0; i < 33; ++i) {
        std::uint32_t x[4] = {w[8 + 4 * i], w[9 + 4 * i], w[10 + 4 * i], w[11 + 4 * i]};
        // The S-boxes run backwards from 3: round key 0 takes S-box 3, key 3 takes S-box 0 and key
        // 4 takes S-box 7, as -1 & 7 is 7.
        Box<false>((3 - i) & 7, x);
        std::memcpy(k_[i], x, sizeof x);
    }
    SecureZero(w, sizeof w);
    SecureZero(kb, sizeof kb);
}

// The whole block is loaded before any output is written, so in and out may overlap.
void SerpentEngine::Encrypt(const std::uint8_t* in, std::uint8_t* out) const
{
    std::uint32_t x[4];
    for (int i = 0; i < 4; ++i)
        x[i] = LoadLE32(in + 4 * i);
    for (int r = 0; r < 32; ++r) {
        for (int i = 0; i < 4; ++i)
            x[i] ^= k_[r][i];
        Box<false>(r, x);
        // The last round has no Linear; the 33rd round key takes its place.
        if (r < 31)
            Linear(x);
        else
            for (int i = 0; i < 4; ++i)
                x[i] ^= k_[32][i];
    }
    for (int i = 0; i < 4; ++i)
        StoreLE32(out + 4 * i, x[i]);
}

// Runs the rounds of Encrypt from 31 down to 0 and undoes the steps of each from last to first:
// Linear or the final key, then the S-box, then the round key.
void SerpentEngine::Decrypt(const std::uint8_t* in, std::uint8_t* out) const
{
    std::uint32_t x[4];
    for (int i = 0; i < 4; ++i)
        x[i] = LoadLE32(in + 4 * i);
    for (int r = 31; r >= 0; --r) {
        if (r < 31)
            InverseLinear(x);
        else
            for (int i = 0; i < 4; ++i)
                x[i] ^= k_[32][i];
        Box<true>(r, x);
        for (int i = 0; i < 4; ++i)
            x[i] ^= k_[r][i];
    }
    for (int i = 0; i < 4; ++i)
        StoreLE32(out + 4 * i, x[i]);
}

void SerpentEngine::Burn()
{
    SecureZero(k_, sizeof k_);
}

} // namespace kastelo::dcpcore

namespace kastelo
{

TDCP_serpent::~TDCP_serpent()
{
    TDCP_serpent::Burn();
}

void TDCP_serpent::InitKey(const void* Key, uint32_t SizeInBits)
{
    fEngine.SetKey(static_cast<const std::uint8_t*>(Key), (std::size_t(SizeInBits) + 7) / 8);
}

void TDCP_serpent::EncryptECB(const void* In, void* Out)
{
    CheckInitialized();
    fEngine.Encrypt(static_cast<const std::uint8_t*>(In), static_cast<std::uint8_t*>(Out));
}

void TDCP_serpent::DecryptECB(const void* In, void* Out)
{
    CheckInitialized();
    fEngine.Decrypt(static_cast<const std::uint8_t*>(In), static_cast<std::uint8_t*>(Out));
}

void TDCP_serpent::Burn()
{
    fEngine.Burn();
    TDCP_blockcipher128::Burn();
}

// The vectors use keys of 16, 24 and 32 bytes, so SetKey runs both with and without padding.
bool TDCP_serpent::ClassSelfTest()
{
    // Vectors computed with an independent Serpent implementation (same little-endian convention).
    return dcpcore::CheckBlockVector<TDCP_serpent>("000102030405060708090a0b0c0d0e0f",
                                                   "00112233445566778899aabbccddeeff",
                                                   "563e2cf8740a27c164804560391e9b27") &&
           dcpcore::CheckBlockVector<TDCP_serpent>("000102030405060708090a0b0c0d0e0f1011121314151617",
                                                   "00112233445566778899aabbccddeeff",
                                                   "6ab816c82de53b93005008afa2246a02") &&
           dcpcore::CheckBlockVector<TDCP_serpent>(
               "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
               "00112233445566778899aabbccddeeff", "2868b7a2d28ecd5e4fdefac3c4330074");
}

} // namespace kastelo
