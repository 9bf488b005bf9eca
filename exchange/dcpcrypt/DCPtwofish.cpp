// Twofish (AES finalist). Keys of 128, 192 or 256 bits; shorter keys are zero-padded to the next
// of these sizes.
#include "exchange/dcpcrypt/DCPtwofish.h"

#include "exchange/dcpcrypt/DCPselftest_p.h"

#include <cstring>

namespace kastelo::dcpcore
{
namespace
{

// Nibble permutations from which QTables builds q0 and q1, indexed by q-box, step and input
// nibble.
const std::uint8_t kQt[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}}};

// Reduction polynomials, including the x^8 bit, of the two fields in use. Products with kMds need
// the first and products with kRs the second; they are not interchangeable.
constexpr unsigned kMdsPoly = 0x169;
constexpr unsigned kRsPoly = 0x14D;
const std::uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};
const std::uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                                {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                                {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                                {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// Multiplies in GF(2^8) by shift and add. With poly 0x169, 0x80 times 2 shifts x to 0x100, which
// is reduced to 0x69.
std::uint8_t GfMul(std::uint8_t a, std::uint8_t b, unsigned poly)
{
    unsigned r = 0, x = a;
    for (; b; b >>= 1) {
        if (b & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= poly;
    }
    return std::uint8_t(r);
}

// Expands the nibble permutations into two 256-byte tables, so that a q-box costs one lookup.
struct QTables {
    std::uint8_t q[2][256];
    QTables()
    {
        for (int n = 0; n < 2; ++n)
            for (int x = 0; x < 256; ++x) {
                const auto& t = kQt[n];
                unsigned a0 = x >> 4, b0 = x & 15;
                // (b0 >> 1) | (b0 << 3) is a 4-bit rotation right by one; the final & 15 removes
                // the bits above the nibble.
                unsigned a1 = a0 ^ b0, b1 = (a0 ^ ((b0 >> 1) | (b0 << 3)) ^ (8 * a0)) & 15;
                unsigned a2 = t[0][a1], b2 = t[1][b1];
                unsigned a3 = a2 ^ b2, b3 = (a2 ^ ((b2 >> 1) | (b2 << 3)) ^ (8 * a2)) & 15;
                unsigned a4 = t[2][a3], b4 = t[3][b3];
                // The halves are swapped on output. For n = 0 and x = 0, a2 = 8 and b2 = 14 give
                // a3 = 6 and b3 = 15, then a4 = 9 and b4 = 10, so q[0][0] is 0xA9.
                q[n][x] = std::uint8_t(16 * b4 + a4);
            }
    }
};
// Built on the first call; C++ guarantees that concurrent first calls still construct it once.
const QTables& Q()
{
    static const QTables tables;
    return tables;
}

inline std::uint8_t Byte(std::uint32_t w, int i)
{
    return std::uint8_t(w >> (8 * i));
}

// The byte path of h for byte position i (before the MDS multiply), with k key words L.
std::uint8_t HByte(int i, std::uint8_t y, const std::uint32_t* L, int k)
{
    const auto& q = Q().q;
    // q-box order per byte position and stage (stage 4, 3, 2, 1 then the final one).
    static const int order[4][5] = {{1, 1, 0, 0, 1}, {0, 1, 1, 0, 0}, {0, 0, 0, 1, 1}, {1, 0, 1, 1, 0}};
    // A longer key only adds stages in front: k = 4 runs all of them, k = 3 starts at the next
    // line, and k = 2 starts with L[1].
    if (k == 4) y = q[order[i][0]][y] ^ Byte(L[3], i);
    if (k >= 3) y = q[order[i][1]][y] ^ Byte(L[2], i);
    y = q[order[i][2]][y] ^ Byte(L[1], i);
    y = q[order[i][3]][y] ^ Byte(L[0], i);
    return q[order[i][4]][y];
}

// Multiplies column i of the MDS matrix by v, with row 0 in the low byte. The XOR of the four
// columns, in H or G0, completes the matrix product.
std::uint32_t MdsColumn(int i, std::uint8_t v)
{
    std::uint32_t r = 0;
    for (int row = 0; row < 4; ++row)
        r |= std::uint32_t(GfMul(kMds[row][i], v, kMdsPoly)) << (8 * row);
    return r;
}

// Sends each byte of x through its own q-box path, keyed by the k words of L, and combines the
// results through the MDS matrix.
std::uint32_t H(std::uint32_t x, const std::uint32_t* L, int k)
{
    std::uint32_t r = 0;
    for (int i = 0; i < 4; ++i)
        r ^= MdsColumn(i, HByte(i, Byte(x, i), L, k));
    return r;
}
} // namespace

// Derives the 40 subkeys and the four key-dependent S-boxes. Bytes beyond 32 are ignored.
void TwofishEngine::SetKey(const std::uint8_t* key, std::size_t len)
{
    std::uint8_t kb[32]{};
    if (len > 32) len = 32;
    std::memcpy(kb, key, len);
    // Number of 64-bit key parts. A 5-byte key gives 2, and a 20-byte key gives 3 with four zero
    // bytes at the end.
    int k = len <= 16 ? 2 : len <= 24 ? 3 : 4;
    std::uint32_t me[4]{}, mo[4]{}, s[4]{};
    // Each 8-byte part supplies one even word, one odd word and, through the RS matrix, one S-box
    // word.
    for (int i = 0; i < k; ++i) {
        me[i] = LoadLE32(kb + 8 * i);
        mo[i] = LoadLE32(kb + 8 * i + 4);
        std::uint32_t si = 0;
        for (int row = 0; row < 4; ++row) {
            std::uint8_t v = 0;
            for (int c = 0; c < 8; ++c)
                v ^= GfMul(kRs[row][c], kb[8 * i + c], kRsPoly);
            si |= std::uint32_t(v) << (8 * row);
        }
        s[k - 1 - i] = si; // h takes the words S(k-1) .. S(0)
    }
    // Copies a small number into all four bytes: for i = 3, 2 * i * rho is 0x06060606.
    constexpr std::uint32_t rho = 0x01010101;
    // Subkeys 0 to 3 whiten the input, 4 to 7 the output, and 8 to 39 serve the sixteen rounds,
    // two each.
    for (int i = 0; i < 20; ++i) {
        std::uint32_t a = H(2 * i * rho, me, k);
        std::uint32_t b = Rol(H((2 * i + 1) * rho, mo, k), 8);
        k_[2 * i] = a + b;
        k_[2 * i + 1] = Rol(a + 2 * b, 9);
    }
    // Does the q-box and MDS work once per key, so that G0 needs only four lookups and three XORs.
    for (int i = 0; i < 4; ++i)
        for (int x = 0; x < 256; ++x)
            sbox_[i][x] = MdsColumn(i, HByte(i, std::uint8_t(x), s, k));
    SecureZero(kb, sizeof kb);
    SecureZero(me, sizeof me);
    SecureZero(mo, sizeof mo);
    SecureZero(s, sizeof s);
}

std::uint32_t TwofishEngine::G0(std::uint32_t x) const
{
    return sbox_[0][Byte(x, 0)] ^ sbox_[1][Byte(x, 1)] ^ sbox_[2][Byte(x, 2)] ^ sbox_[3][Byte(x, 3)];
}
// Same function as G0 on x rotated by one byte, which lets both share sbox_.
std::uint32_t TwofishEngine::G1(std::uint32_t x) const
{
    return G0(Rol(x, 8));
}

// The input is fully loaded before the output is written, so both may be the same buffer.
void TwofishEngine::Encrypt(const std::uint8_t* in, std::uint8_t* out) const
{
    std::uint32_t r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = LoadLE32(in + 4 * i) ^ k_[i];
    // Each pass does two rounds with the roles of the halves exchanged, which saves the swap
    // between rounds. The last pass, round = 14, uses subkeys 36 to 39.
    for (int round = 0; round < 16; round += 2) {
        std::uint32_t t0 = G0(r[0]), t1 = G1(r[1]);
        r[2] = Ror(r[2] ^ (t0 + t1 + k_[2 * round + 8]), 1);
        r[3] = Rol(r[3], 1) ^ (t0 + 2 * t1 + k_[2 * round + 9]);
        t0 = G0(r[2]);
        t1 = G1(r[3]);
        r[0] = Ror(r[0] ^ (t0 + t1 + k_[2 * round + 10]), 1);
        r[1] = Rol(r[1], 1) ^ (t0 + 2 * t1 + k_[2 * round + 11]);
    }
    // The halves are written in exchanged order because the cipher has no swap after its last
    // round; Decrypt loads them the same way.
    StoreLE32(out, r[2] ^ k_[4]);
    StoreLE32(out + 4, r[3] ^ k_[5]);
    StoreLE32(out + 8, r[0] ^ k_[6]);
    StoreLE32(out + 12, r[1] ^ k_[7]);
}

void TwofishEngine::Decrypt(const std::uint8_t* in, std::uint8_t* out) const
{
    std::uint32_t r[4];
    r[2] = LoadLE32(in) ^ k_[4];
    r[3] = LoadLE32(in + 4) ^ k_[5];
    r[0] = LoadLE32(in + 8) ^ k_[6];
    r[1] = LoadLE32(in + 12) ^ k_[7];
    // Undoes the passes from last to first, and within each pass the second round before the
    // first.
    for (int round = 14; round >= 0; round -= 2) {
        std::uint32_t t0 = G0(r[2]), t1 = G1(r[3]);
        // Inverse of Ror(r[0] ^ f, 1) in Encrypt: rotate left first, then XOR the same f. It works
        // because r[2] and r[3] still hold the values that f was computed from.
        r[0] = Rol(r[0], 1) ^ (t0 + t1 + k_[2 * round + 10]);
        r[1] = Ror(r[1] ^ (t0 + 2 * t1 + k_[2 * round + 11]), 1);
        t0 = G0(r[0]);
        t1 = G1(r[1]);
        r[2] = Rol(r[2], 1) ^ (t0 + t1 + k_[2 * round + 8]);
        r[3] = Ror(r[3] ^ (t0 + 2 * t1 + k_[2 * round + 9]), 1);
    }
    for (int i = 0; i < 4; ++i)
        StoreLE32(out + 4 * i, r[i] ^ k_[i]);
}

// The S-boxes depend on the key as much as the subkeys do, so both are wiped.
void TwofishEngine::Burn()
{
    SecureZero(k_, sizeof k_);
    SecureZero(sbox_, sizeof sbox_);
}

} // namespace kastelo::dcpcore

namespace kastelo
{

TDCP_twofish::~TDCP_twofish()
{
    TDCP_twofish::Burn();
}

void TDCP_twofish::InitKey(const void* Key, uint32_t SizeInBits)
{
    // Rounds the bit count up to whole bytes; SetKey then pads to the next key size.
    fEngine.SetKey(static_cast<const std::uint8_t*>(Key), (std::size_t(SizeInBits) + 7) / 8);
}

void TDCP_twofish::EncryptECB(const void* In, void* Out)
{
    CheckInitialized();
    fEngine.Encrypt(static_cast<const std::uint8_t*>(In), static_cast<std::uint8_t*>(Out));
}

void TDCP_twofish::DecryptECB(const void* In, void* Out)
{
    CheckInitialized();
    fEngine.Decrypt(static_cast<const std::uint8_t*>(In), static_cast<std::uint8_t*>(Out));
}

void TDCP_twofish::Burn()
{
    fEngine.Burn();
    TDCP_blockcipher128::Burn();
}

namespace
{
// The iterated test of the Twofish submission: 49 rounds in which each ciphertext becomes the next
// plaintext and each plaintext the head of the next key.
bool IteratedTest(std::size_t keyBytes, std::string_view expected)
{
    std::uint8_t key[32]{}, plain[16]{}, cipher[16]{};
    for (int i = 0; i < 49; ++i) {
        TDCP_twofish c;
        c.Init(key, std::uint32_t(keyBytes * 8), nullptr);
        c.EncryptECB(plain, cipher);
        // The old key has to move up before its head is overwritten. This moves 0, 8 or 16 bytes
        // for keys of 16, 24 or 32 bytes.
        std::memmove(key + 16, key, keyBytes - 16);
        std::memcpy(key, plain, 16);
        std::memcpy(plain, cipher, 16);
    }
    const auto e = dcpcore::Hex(expected);
    return std::memcmp(cipher, e.data(), 16) == 0;
}
} // namespace

// The three key lengths give k = 2, 3 and 4, so every entry point into the stages of HByte is
// tested.
bool TDCP_twofish::ClassSelfTest()
{
    return IteratedTest(16, "5d9d4eeffa9151575524f115815a12e0") &&
           IteratedTest(24, "e75449212beef9f4a390bd860a640941") &&
           IteratedTest(32, "37fe26ff1cf66175f5ddf4c33b97a205");
}

} // namespace kastelo
