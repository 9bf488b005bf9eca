/*
 * Runs AES on one of three paths: table-driven portable code, AES-NI, or VAES on 512-bit
 * registers. The tables are built at compile time. InitKey expands the key into an encryption and
 * a decryption schedule, stores both as words and as bytes, and picks the path, which the block
 * and chaining methods then follow. A key must therefore be set before data is processed. The
 * chaining methods share the register CV, and without hardware they hand over to the base class.
 * Burn wipes the schedules and falls back to the portable path.
 */
#include "core/crypto/DCPrijndael.h"

#include "core/crypto/DCPcpu.h"
#include "core/crypto/DCPhardware_p.h"

#include <array>
#include <cstring>

namespace kastelo
{
namespace
{

// ---- Tables, computed at compile time from the field arithmetic --------------------------------

constexpr uint8_t XTime(uint8_t X)
{
    // Multiplies by 2 in the AES field: a bit shifted out at the top is folded back in as 0x1B, so
    // 0x57 gives 0xAE and 0x80 gives 0x1B.
    return uint8_t((X << 1) ^ ((X & 0x80) ? 0x1B : 0));
}

// Field product by shift and add: A is doubled for each bit of B and added (XOR) where the bit is
// set. Mul(0x57, 3) is 0x57 ^ 0xAE = 0xF9.
constexpr uint8_t Mul(uint8_t A, uint8_t B)
{
    uint8_t r = 0;
    while (B) {
        if (B & 1) r ^= A;
        A = XTime(A);
        B >>= 1;
    }
    return r;
}

constexpr uint8_t Rotl8(uint8_t X, int N)
{
    return uint8_t((X << N) | (X >> (8 - N)));
}

// S and Si are the S-box and its inverse. An entry of Te0 or Td0 joins the S-box lookup with the
// column multiplication for the top byte of a word; tables 1 to 3 hold the same values rotated for
// the lower bytes.
struct Tables {
    std::array<uint8_t, 256> S{}, Si{};
    std::array<uint32_t, 256> Te0{}, Te1{}, Te2{}, Te3{}, Td0{}, Td1{}, Td2{}, Td3{};
};

constexpr uint32_t Ror32(uint32_t X, int N)
{
    return (X >> N) | (X << (32 - N));
}

constexpr Tables MakeTables()
{
    Tables t;
    // p runs through the multiplicative group (times 3 each step), q through the inverses.
    uint8_t p = 1, q = 1;
    // The loop keeps p * q = 1, so q is the inverse that the S-box of p needs. The first pass
    // gives p = 3 and q = 0xF6. After 255 passes p is back at 1, with each nonzero index filled
    // once.
    do {
        p = uint8_t(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
        q = uint8_t(q ^ (q << 1));
        q = uint8_t(q ^ (q << 2));
        q = uint8_t(q ^ (q << 4));
        if (q & 0x80) q ^= 0x09;
        t.S[p] = uint8_t(q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    // Zero has no inverse and the loop never reaches it. Its entry is the additive constant alone.
    t.S[0] = 0x63;
    // S must be complete before it can be inverted, and the next loop reads both tables.
    for (int x = 0; x < 256; ++x)
        t.Si[t.S[x]] = uint8_t(x);
    for (int x = 0; x < 256; ++x) {
        uint8_t s = t.S[x];
        // The bytes from the top are 2s, s, s, 3s, one column of the MixColumns matrix. For x = 0,
        // s is 0x63 and the entry is 0xC66363A5.
        uint32_t e = uint32_t(Mul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | Mul(s, 3);
        t.Te0[x] = e;
        t.Te1[x] = Ror32(e, 8);
        t.Te2[x] = Ror32(e, 16);
        t.Te3[x] = Ror32(e, 24);
        uint8_t si = t.Si[x];
        // The same for decryption, with the inverse matrix column 14, 9, 13, 11. For x = 0, si is
        // 0x52 and the entry is 0x51F4A750.
        uint32_t d = uint32_t(Mul(si, 14)) << 24 | uint32_t(Mul(si, 9)) << 16 | uint32_t(Mul(si, 13)) << 8 |
                     Mul(si, 11);
        t.Td0[x] = d;
        t.Td1[x] = Ror32(d, 8);
        t.Td2[x] = Ror32(d, 16);
        t.Td3[x] = Ror32(d, 24);
    }
    return t;
}

constexpr Tables kT = MakeTables();
// Spot checks that stop the build if the table arithmetic is changed wrongly.
static_assert(kT.S[0x00] == 0x63 && kT.S[0x01] == 0x7C && kT.S[0x53] == 0xED && kT.Si[0x63] == 0x00);

inline uint32_t LoadBE(const uint8_t* P)
{
    return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | uint32_t(P[3]);
}

inline void StoreBE(uint8_t* P, uint32_t V)
{
    P[0] = uint8_t(V >> 24);
    P[1] = uint8_t(V >> 16);
    P[2] = uint8_t(V >> 8);
    P[3] = uint8_t(V);
}

inline uint32_t SubWord(uint32_t W)
{
    return uint32_t(kT.S[W >> 24]) << 24 | uint32_t(kT.S[(W >> 16) & 0xFF]) << 16 |
           uint32_t(kT.S[(W >> 8) & 0xFF]) << 8 | kT.S[W & 0xFF];
}

// The Td tables apply the inverse S-box first, so each byte goes through S beforehand. The two
// cancel, and only the inverse column multiplication is left.
inline uint32_t InvMixColumn(uint32_t W)
{
    return kT.Td0[kT.S[W >> 24]] ^ kT.Td1[kT.S[(W >> 16) & 0xFF]] ^ kT.Td2[kT.S[(W >> 8) & 0xFF]] ^
           kT.Td3[kT.S[W & 0xFF]];
}

// Encrypts one block held as four big-endian column words. The input is loaded in full before the
// first store, so In may equal Out.
void EncryptPortable(const uint32_t* rk, int Nr, const uint8_t* In, uint8_t* Out)
{
    uint32_t s0 = LoadBE(In) ^ rk[0], s1 = LoadBE(In + 4) ^ rk[1];
    uint32_t s2 = LoadBE(In + 8) ^ rk[2], s3 = LoadBE(In + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;
    for (int r = 1; r < Nr; ++r) {
        rk += 4;
        // ShiftRows lies in the choice of words: column 0 takes its bytes from s0, s1, s2, s3,
        // column 1 from s1, s2, s3, s0, and so on. The results go to t0 to t3 because each old
        // word is still needed by all four columns.
        t0 = kT.Te0[s0 >> 24] ^ kT.Te1[(s1 >> 16) & 0xFF] ^ kT.Te2[(s2 >> 8) & 0xFF] ^ kT.Te3[s3 & 0xFF] ^
             rk[0];
        t1 = kT.Te0[s1 >> 24] ^ kT.Te1[(s2 >> 16) & 0xFF] ^ kT.Te2[(s3 >> 8) & 0xFF] ^ kT.Te3[s0 & 0xFF] ^
             rk[1];
        t2 = kT.Te0[s2 >> 24] ^ kT.Te1[(s3 >> 16) & 0xFF] ^ kT.Te2[(s0 >> 8) & 0xFF] ^ kT.Te3[s1 & 0xFF] ^
             rk[2];
        t3 = kT.Te0[s3 >> 24] ^ kT.Te1[(s0 >> 16) & 0xFF] ^ kT.Te2[(s1 >> 8) & 0xFF] ^ kT.Te3[s2 & 0xFF] ^
             rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // The last round has no MixColumns, so it uses the plain S-box instead of the Te tables.
    rk += 4;
    const auto& S = kT.S;
    StoreBE(Out, (uint32_t(S[s0 >> 24]) << 24 | uint32_t(S[(s1 >> 16) & 0xFF]) << 16 |
                  uint32_t(S[(s2 >> 8) & 0xFF]) << 8 | S[s3 & 0xFF]) ^
                     rk[0]);
    StoreBE(Out + 4, (uint32_t(S[s1 >> 24]) << 24 | uint32_t(S[(s2 >> 16) & 0xFF]) << 16 |
                      uint32_t(S[(s3 >> 8) & 0xFF]) << 8 | S[s0 & 0xFF]) ^
                         rk[1]);
    StoreBE(Out + 8, (uint32_t(S[s2 >> 24]) << 24 | uint32_t(S[(s3 >> 16) & 0xFF]) << 16 |
                      uint32_t(S[(s0 >> 8) & 0xFF]) << 8 | S[s1 & 0xFF]) ^
                         rk[2]);
    StoreBE(Out + 12, (uint32_t(S[s3 >> 24]) << 24 | uint32_t(S[(s0 >> 16) & 0xFF]) << 16 |
                       uint32_t(S[(s1 >> 8) & 0xFF]) << 8 | S[s2 & 0xFF]) ^
                          rk[3]);
}

// Has the same shape as EncryptPortable, but needs the decryption schedule. The Td tables mix the
// columns before the round key is added, so the inner keys must already have gone through
// InvMixColumn.
void DecryptPortable(const uint32_t* rk, int Nr, const uint8_t* In, uint8_t* Out)
{
    uint32_t s0 = LoadBE(In) ^ rk[0], s1 = LoadBE(In + 4) ^ rk[1];
    uint32_t s2 = LoadBE(In + 8) ^ rk[2], s3 = LoadBE(In + 12) ^ rk[3];
    uint32_t t0, t1, t2, t3;
    for (int r = 1; r < Nr; ++r) {
        rk += 4;
        // The rows shift the other way here: column 0 reads s0, s3, s2, s1.
        t0 = kT.Td0[s0 >> 24] ^ kT.Td1[(s3 >> 16) & 0xFF] ^ kT.Td2[(s2 >> 8) & 0xFF] ^ kT.Td3[s1 & 0xFF] ^
             rk[0];
        t1 = kT.Td0[s1 >> 24] ^ kT.Td1[(s0 >> 16) & 0xFF] ^ kT.Td2[(s3 >> 8) & 0xFF] ^ kT.Td3[s2 & 0xFF] ^
             rk[1];
        t2 = kT.Td0[s2 >> 24] ^ kT.Td1[(s1 >> 16) & 0xFF] ^ kT.Td2[(s0 >> 8) & 0xFF] ^ kT.Td3[s3 & 0xFF] ^
             rk[2];
        t3 = kT.Td0[s3 >> 24] ^ kT.Td1[(s2 >> 16) & 0xFF] ^ kT.Td2[(s1 >> 8) & 0xFF] ^ kT.Td3[s0 & 0xFF] ^
             rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const auto& Si = kT.Si;
    StoreBE(Out, (uint32_t(Si[s0 >> 24]) << 24 | uint32_t(Si[(s3 >> 16) & 0xFF]) << 16 |
                  uint32_t(Si[(s2 >> 8) & 0xFF]) << 8 | Si[s1 & 0xFF]) ^
                     rk[0]);
    StoreBE(Out + 4, (uint32_t(Si[s1 >> 24]) << 24 | uint32_t(Si[(s0 >> 16) & 0xFF]) << 16 |
                      uint32_t(Si[(s3 >> 8) & 0xFF]) << 8 | Si[s2 & 0xFF]) ^
                         rk[1]);
    StoreBE(Out + 8, (uint32_t(Si[s2 >> 24]) << 24 | uint32_t(Si[(s1 >> 16) & 0xFF]) << 16 |
                      uint32_t(Si[(s0 >> 8) & 0xFF]) << 8 | Si[s3 & 0xFF]) ^
                         rk[2]);
    StoreBE(Out + 12, (uint32_t(Si[s3 >> 24]) << 24 | uint32_t(Si[(s2 >> 16) & 0xFF]) << 16 |
                       uint32_t(Si[(s1 >> 8) & 0xFF]) << 8 | Si[s0 & 0xFF]) ^
                          rk[3]);
}

// Key has room for 256 bits; for shorter keys the rest is zero and KeyBits tells how much counts.
struct SelfTestVector {
    uint8_t Key[32];
    uint32_t KeyBits;
    uint8_t Plain[16];
    uint8_t Cipher[16];
};

const SelfTestVector kSelfTest[3] = {
    {{0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08, 0x0a, 0x0b, 0x0c, 0x0d, 0x0f, 0x10, 0x11, 0x12},
     128,
     {0x50, 0x68, 0x12, 0xa4, 0x5f, 0x08, 0xc8, 0x89, 0xb9, 0x7f, 0x59, 0x80, 0x03, 0x8b, 0x83, 0x59},
     {0xd8, 0xf5, 0x32, 0x53, 0x82, 0x89, 0xef, 0x7d, 0x06, 0xb5, 0x06, 0xa4, 0xfd, 0x5b, 0xe9, 0xc9}},
    {{0xa0, 0xa1, 0xa2, 0xa3, 0xa5, 0xa6, 0xa7, 0xa8, 0xaa, 0xab, 0xac, 0xad,
      0xaf, 0xb0, 0xb1, 0xb2, 0xb4, 0xb5, 0xb6, 0xb7, 0xb9, 0xba, 0xbb, 0xbc},
     192,
     {0x4f, 0x1c, 0x76, 0x9d, 0x1e, 0x5b, 0x05, 0x52, 0xc7, 0xec, 0xa8, 0x4d, 0xea, 0x26, 0xa5, 0x49},
     {0xf3, 0x84, 0x72, 0x10, 0xd5, 0x39, 0x1e, 0x23, 0x60, 0x60, 0x8e, 0x5a, 0xcb, 0x56, 0x05, 0x81}},
    {{0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x07, 0x08, 0x0a, 0x0b, 0x0c, 0x0d, 0x0f, 0x10, 0x11, 0x12,
      0x14, 0x15, 0x16, 0x17, 0x19, 0x1a, 0x1b, 0x1c, 0x1e, 0x1f, 0x20, 0x21, 0x23, 0x24, 0x25, 0x26},
     256,
     {0x5e, 0x25, 0xca, 0x78, 0xf0, 0xde, 0x55, 0x80, 0x25, 0x24, 0xd3, 0x8d, 0xa3, 0xfe, 0x44, 0x56},
     {0xe8, 0xb7, 0x2b, 0x4e, 0x8b, 0xe2, 0x43, 0x43, 0x8c, 0x9f, 0xff, 0x1f, 0x0e, 0x20, 0x58, 0x72}},
};

} // namespace

// Encrypts each vector and decrypts the result in place, for all three key sizes. It tests the
// single-block code of the path that ChosenAesPath gives at that moment.
bool TDCP_rijndael::ClassSelfTest()
{
    bool ok = true;
    for (const auto& v : kSelfTest) {
        TDCP_rijndael c;
        uint8_t block[16];
        c.Init(v.Key, v.KeyBits, nullptr);
        c.EncryptECB(v.Plain, block);
        ok = ok && std::memcmp(block, v.Cipher, 16) == 0;
        c.DecryptECB(block, block);
        ok = ok && std::memcmp(block, v.Plain, 16) == 0;
    }
    return ok;
}

TDCP_rijndael::TDCP_rijndael() noexcept
{
    std::memset(fEncKey, 0, sizeof fEncKey);
    std::memset(fDecKey, 0, sizeof fDecKey);
    std::memset(fEncKeyBytes, 0, sizeof fEncKeyBytes);
    std::memset(fDecKeyBytes, 0, sizeof fDecKeyBytes);
}

// Inside a destructor the virtual call resolves to this class's Burn, so the key schedules are
// wiped before the memory is released.
TDCP_rijndael::~TDCP_rijndael()
{
    Burn();
}

const TDCP_cipherclass& TDCP_rijndael::ClassType() const
{
    return CipherClassOf<TDCP_rijndael>();
}

void TDCP_rijndael::InitKey(const void* Key, uint32_t SizeInBits)
{
    uint8_t key[32] = {};
    // Bits beyond a whole byte are dropped and keys over 32 bytes are cut. A 160-bit key gives 20
    // bytes, which becomes an AES-192 key with four zero bytes at the end. With size 0, Key is not
    // read.
    std::size_t bytes = std::min<std::size_t>(SizeInBits / 8, sizeof key);
    if (bytes > 0) std::memcpy(key, Key, bytes);
    int nk;
    if (bytes <= 16) {
        nk = 4;
        fNumRounds = 10;
    } else if (bytes <= 24) {
        nk = 6;
        fNumRounds = 12;
    } else {
        nk = 8;
        fNumRounds = 14;
    }
    // One round key of four words per round plus the initial one: 44, 52 or 60 words.
    const int words = 4 * (fNumRounds + 1);
    uint32_t* w = fEncKey;
    for (int i = 0; i < nk; ++i)
        w[i] = LoadBE(key + 4 * i);
    // The round constant doubles in the field on each use. AES-128 uses it ten times, running from
    // 0x01 to 0x80 and then 0x1B and 0x36.
    uint8_t rcon = 1;
    for (int i = nk; i < words; ++i) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // The word is rotated left by one byte before the S-box, and the constant goes into
            // its top byte.
            t = SubWord((t << 8) | (t >> 24)) ^ (uint32_t(rcon) << 24);
            rcon = XTime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Only 256-bit keys have this extra substitution, halfway through each group of eight
            // words.
            t = SubWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    // The local copy of the key must not stay on the stack.
    SecureFill(key, sizeof key, 0);
    // Equivalent inverse cipher: the round keys in reverse order, InvMixColumns on the inner ones.
    for (int r = 0; r <= fNumRounds; ++r)
        for (int j = 0; j < 4; ++j) {
            // The first and last round keys are used without column mixing in decryption, so they
            // are copied unchanged.
            uint32_t v = fEncKey[4 * (fNumRounds - r) + j];
            fDecKey[4 * r + j] = (r == 0 || r == fNumRounds) ? v : InvMixColumn(v);
        }
    // The instruction path takes the round keys in byte order, so both schedules are also stored
    // big-endian.
    for (int i = 0; i < words; ++i) {
        StoreBE(fEncKeyBytes + 4 * i, fEncKey[i]);
        StoreBE(fDecKeyBytes + 4 * i, fDecKey[i]);
    }
    // The path is fixed per key; a changed choice takes effect at the next InitKey.
    fPath = ChosenAesPath();
}

void TDCP_rijndael::Burn()
{
    fNumRounds = 0;
    // With the path back at Portable, UsesHardware() is false until a key is set again, and the
    // chaining methods go to the base class.
    fPath = TDCPAesPath::Portable;
    SecureFill(fEncKey, sizeof fEncKey, 0);
    SecureFill(fDecKey, sizeof fDecKey, 0);
    SecureFill(fEncKeyBytes, sizeof fEncKeyBytes, 0);
    SecureFill(fDecKeyBytes, sizeof fDecKeyBytes, 0);
    TDCP_blockcipher128::Burn();
}

void TDCP_rijndael::EncryptECB(const void* In, void* Out)
{
    CheckInitialized();
    auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    if (UsesHardware())
        dcp_hw::AesEncryptBlocks(fEncKeyBytes, fNumRounds, in, out, 1);
    else
        EncryptPortable(fEncKey, fNumRounds, in, out);
}

void TDCP_rijndael::DecryptECB(const void* In, void* Out)
{
    CheckInitialized();
    auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    if (UsesHardware())
        dcp_hw::AesDecryptBlocks(fDecKeyBytes, fNumRounds, in, out, 1);
    else
        DecryptPortable(fDecKey, fNumRounds, in, out);
}

// Does not check for a key itself, so callers must have done that. Count is in blocks of 16 bytes,
// and 0 does nothing on the portable path.
void TDCP_rijndael::EncryptECBBlocks(const uint8_t* In, uint8_t* Out, std::size_t Count)
{
    if (fPath == TDCPAesPath::Vaes512) {
        dcp_hw::AesEncryptBlocksWide(fEncKeyBytes, fNumRounds, In, Out, Count);
        return;
    }
    if (fPath == TDCPAesPath::AesNi) {
        dcp_hw::AesEncryptBlocks(fEncKeyBytes, fNumRounds, In, Out, Count);
        return;
    }
    for (std::size_t i = 0; i < Count; ++i)
        EncryptPortable(fEncKey, fNumRounds, In + 16 * i, Out + 16 * i);
}

void TDCP_rijndael::DecryptECBBlocks(const uint8_t* In, uint8_t* Out, std::size_t Count)
{
    if (fPath == TDCPAesPath::Vaes512) {
        dcp_hw::AesDecryptBlocksWide(fDecKeyBytes, fNumRounds, In, Out, Count);
        return;
    }
    if (fPath == TDCPAesPath::AesNi) {
        dcp_hw::AesDecryptBlocks(fDecKeyBytes, fNumRounds, In, Out, Count);
        return;
    }
    for (std::size_t i = 0; i < Count; ++i)
        DecryptPortable(fDecKey, fNumRounds, In + 16 * i, Out + 16 * i);
}

// Whole blocks go through the hardware routine, which leaves CV ready for what follows. Size 37
// gives two blocks and a rest of 5 bytes.
void TDCP_rijndael::DecryptCBC(const void* In, void* Out, uint32_t Size)
{
    if (!UsesHardware()) {
        TDCP_blockcipher128::DecryptCBC(In, Out, Size);
        return;
    }
    CheckInitialized();
    auto* in = static_cast<const uint8_t*>(In);
    auto* out = static_cast<uint8_t*>(Out);
    std::size_t blocks = Size / 16;
    if (fPath == TDCPAesPath::Vaes512)
        dcp_hw::AesDecryptCBCWide(fDecKeyBytes, fNumRounds, CV, in, out, blocks);
    else
        dcp_hw::AesDecryptCBC(fDecKeyBytes, fNumRounds, CV, in, out, blocks);
    std::size_t rest = Size % 16;
    if (rest > 0) {
        in += blocks * 16;
        out += blocks * 16;
        // The tail is not CBC: CV is encrypted and its first bytes are XORed onto the data, so the
        // encryption schedule is used even when decrypting. This must come after the whole blocks,
        // since they update CV.
        EncryptECB(CV, CV);
        for (std::size_t i = 0; i < rest; ++i)
            out[i] = uint8_t(in[i] ^ CV[i]);
    }
}

void TDCP_rijndael::EncryptCFB8bit(const void* In, void* Out, uint32_t Size)
{
    if (!UsesHardware()) {
        TDCP_blockcipher128::EncryptCFB8bit(In, Out, Size);
        return;
    }
    CheckInitialized();
    // CFB runs the cipher forwards in both directions, so DecryptCFB8bit passes the encryption
    // keys too and differs only in the last argument.
    dcp_hw::AesCFB8(fEncKeyBytes, fNumRounds, CV, static_cast<const uint8_t*>(In), static_cast<uint8_t*>(Out),
                    Size, true);
}

void TDCP_rijndael::DecryptCFB8bit(const void* In, void* Out, uint32_t Size)
{
    if (!UsesHardware()) {
        TDCP_blockcipher128::DecryptCFB8bit(In, Out, Size);
        return;
    }
    CheckInitialized();
    dcp_hw::AesCFB8(fEncKeyBytes, fNumRounds, CV, static_cast<const uint8_t*>(In), static_cast<uint8_t*>(Out),
                    Size, false);
}

} // namespace kastelo
