// DES and Triple DES (FIPS 46-3), encrypt-decrypt-encrypt.
#include "exchange/dcpcrypt/DCPdes.h"

#include "exchange/dcpcrypt/DCPselftest_p.h"

#include <cstring>

namespace kastelo::dcpcore
{
namespace
{

// The permutation tables here number bits from 1 at the most significant end, and entry i names
// the input bit that becomes output bit i + 1. The first entry, 58, therefore moves input bit 58
// to the top of the result.
const std::uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                              62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                              57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                              61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Inverse of kIP: kIP puts bit 58 first, and entry 58 of this table is 1, which sends it back.
const std::uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                              38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                              36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                              34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Widens a 32-bit half to eight groups of six bits. Neighbouring groups share two bits, and the
// row wraps around: bit 32 opens the first group and bit 1 closes the last.
const std::uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                             12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                             22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                             2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// The multiples of 8 are absent, which is how the parity bits drop out. The first 28 entries fill
// half C, the rest half D.
const std::uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                               35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                               46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const std::uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                               26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                               51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotations per round, applied cumulatively. They add up to 28, so both 28-bit halves are
// back at their start after round 16.
const std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const std::uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bit n (1-based, 1 = most significant of a width-bit value) of v.
inline std::uint64_t Bit(std::uint64_t v, unsigned n, unsigned width)
{
    return (v >> (width - n)) & 1;
}

// The first table entry ends up as the most significant of N result bits. inWidth must be the
// width the table's numbering assumes (56 for kPC2, for instance), otherwise the wrong bits are
// picked.
template <std::size_t N>
std::uint64_t Permute(std::uint64_t v, const std::uint8_t (&table)[N], unsigned inWidth)
{
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < N; ++i)
        r = (r << 1) | Bit(v, table[i], inWidth);
    return r;
}

// S-boxes combined with the permutation P, per S-box and 6-bit input.
struct SpTable {
    std::uint32_t sp[8][64];
    SpTable()
    {
        for (int s = 0; s < 8; ++s)
            for (int x = 0; x < 64; ++x) {
                // The outer two of the six bits select the row and the inner four the column. For
                // x = 37 (100101) that is row 3, column 2, so the first S-box gives 8, placed as
                // 0x80000000 and moved by kP to 0x00800000.
                int row = ((x >> 4) & 2) | (x & 1);
                int col = (x >> 1) & 15;
                std::uint32_t out = std::uint32_t(kS[s][row * 16 + col]) << (28 - 4 * s);
                sp[s][x] = std::uint32_t(Permute(out, kP, 32));
            }
    }
};
// Built on the first call and shared by every engine afterwards; C++ guarantees that concurrent
// first calls construct it once.
const SpTable& Sp()
{
    static const SpTable table;
    return table;
}

std::uint32_t Feistel(std::uint32_t r, std::uint64_t k)
{
    std::uint64_t e = Permute(r, kE, 32) ^ k;
    const auto& sp = Sp().sp;
    std::uint32_t out = 0;
    // S-box 0 takes the top six bits of the 48 and S-box 7 the lowest six. OR is enough to merge
    // the results, since each S-box owns four output bits that no other one sets.
    for (int s = 0; s < 8; ++s)
        out |= sp[s][(e >> (42 - 6 * s)) & 63];
    return out;
}

std::uint64_t Load64(const std::uint8_t* p)
{
    return (std::uint64_t(LoadBE32(p)) << 32) | LoadBE32(p + 4);
}
} // namespace

// Derives the 16 round keys in encryption order; Crypt reads them backwards to decrypt, so one
// schedule serves both directions. Exactly 8 bytes are read from key8.
void DesEngine::SetKey(const std::uint8_t* key8)
{
    std::uint64_t cd = Permute(Load64(key8), kPC1, 64);
    std::uint32_t c = std::uint32_t(cd >> 28) & 0x0fffffff, d = std::uint32_t(cd) & 0x0fffffff;
    for (int i = 0; i < 16; ++i) {
        for (int s = 0; s < kShifts[i]; ++s) {
            // Rotates within 28 bits: the mask discards what the shift pushes above bit 27, while
            // the right shift brings that bit back in at the bottom.
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        sub_[i] = Permute((std::uint64_t(c) << 28) | d, kPC2, 56);
    }
    cd = 0;
}

// The whole block is read before anything is written, so in and out may be the same buffer.
// TripleDesEngine depends on this for its second and third passes.
void DesEngine::Crypt(const std::uint8_t* in, std::uint8_t* out, bool decrypt) const
{
    std::uint64_t v = Permute(Load64(in), kIP, 64);
    std::uint32_t l = std::uint32_t(v >> 32), r = std::uint32_t(v);
    for (int i = 0; i < 16; ++i) {
        std::uint32_t t = r;
        r = l ^ Feistel(r, sub_[decrypt ? 15 - i : i]);
        l = t;
    }
    // The halves are joined with r first, undoing the swap of the last round. Without this,
    // running the same loop with reversed keys would not decrypt.
    v = Permute((std::uint64_t(r) << 32) | l, kFP, 64);
    StoreBE32(out, std::uint32_t(v >> 32));
    StoreBE32(out + 4, std::uint32_t(v));
}

void DesEngine::Burn()
{
    SecureZero(sub_, sizeof sub_);
}

// Bytes past the 24th are ignored. A 20-byte key gives k3_ its last four bytes followed by four
// zeros, whereas a 16-byte key reuses the first eight.
void TripleDesEngine::SetKey(const std::uint8_t* key, std::size_t len)
{
    std::uint8_t k[24]{};
    std::memcpy(k, key, len > 24 ? 24 : len);
    k1_.SetKey(k);
    k2_.SetKey(k + 8);
    k3_.SetKey(len <= 16 ? k : k + 16);
    // The padded copy holds the raw key, so it is wiped once the three schedules exist.
    SecureZero(k, sizeof k);
}

void TripleDesEngine::Encrypt(const std::uint8_t* in, std::uint8_t* out) const
{
    // Only the first pass reads in; the other two work in place on out. With three equal keys the
    // first two passes cancel, leaving single DES.
    k1_.Crypt(in, out, false);
    k2_.Crypt(out, out, true);
    k3_.Crypt(out, out, false);
}

void TripleDesEngine::Decrypt(const std::uint8_t* in, std::uint8_t* out) const
{
    // Undoes Encrypt from the last pass to the first, each in the opposite direction.
    k3_.Crypt(in, out, true);
    k2_.Crypt(out, out, false);
    k1_.Crypt(out, out, true);
}

void TripleDesEngine::Burn()
{
    k1_.Burn();
    k2_.Burn();
    k3_.Burn();
}

} // namespace kastelo::dcpcore

namespace kastelo
{

TDCP_3des::~TDCP_3des()
{
    // The wipe has to start here, because the engine is already gone when the base destructors
    // run.
    TDCP_3des::Burn();
}

void TDCP_3des::InitKey(const void* Key, uint32_t SizeInBits)
{
    // Rounds a bit count up to whole bytes, so 161 bits read 21 bytes from Key.
    fEngine.SetKey(static_cast<const std::uint8_t*>(Key), (std::size_t(SizeInBits) + 7) / 8);
}

void TDCP_3des::EncryptECB(const void* In, void* Out)
{
    CheckInitialized();
    fEngine.Encrypt(static_cast<const std::uint8_t*>(In), static_cast<std::uint8_t*>(Out));
}

void TDCP_3des::DecryptECB(const void* In, void* Out)
{
    CheckInitialized();
    fEngine.Decrypt(static_cast<const std::uint8_t*>(In), static_cast<std::uint8_t*>(Out));
}

void TDCP_3des::Burn()
{
    fEngine.Burn();
    TDCP_customdes::Burn();
}

bool TDCP_3des::ClassSelfTest()
{
    // The 48 hex digits form a 24-byte key, so this vector runs with a separate third key.
    return dcpcore::CheckBlockVector<TDCP_3des>("0123456789abcdef23456789abcdef01456789abcdef0123",
                                                "5468652071756663", "a826fd8ce53b855f");
}

} // namespace kastelo
