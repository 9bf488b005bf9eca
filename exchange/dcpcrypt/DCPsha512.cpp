// SHA-384 and SHA-512 (FIPS 180-2): one compression function, two initial states.
#include "exchange/dcpcrypt/DCPsha512.h"

#include "exchange/dcpcrypt/DCPselftest_p.h"

#include <cstring>

namespace kastelo::dcpcore
{
namespace
{
// One constant per round, added to t1 in Compress by round number, so the order of the entries
// matters.
const uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};
const uint64_t kSha512Init[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};
// SHA-384 starts from its own eight words, so its digest is not simply a shortened SHA-512 digest
// of the same message.
const uint64_t kSha384Init[8] = {
    0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
    0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4,
};
// Rotates right. n must lie in 1..63, because n = 0 would shift by 64, which is undefined in C++.
inline std::uint64_t Ror64(std::uint64_t x, unsigned n)
{
    return (x >> n) | (x << (64 - n));
}
// Reads a big-endian word as two halves. The high half is widened first so that the shift by 32
// happens in 64 bits.
inline std::uint64_t LoadBE64(const std::uint8_t* p)
{
    return (std::uint64_t(LoadBE32(p)) << 32) | LoadBE32(p + 4);
}
} // namespace

// Must run before the first Update and again after Final or Burn, since both leave the state words
// zeroed.
void Sha512Engine::Init(bool sha384)
{
    std::memcpy(h_, sha384 ? kSha384Init : kSha512Init, sizeof h_);
    lenLo_ = lenHi_ = 0;
    fill_ = 0;
}

// Mixes one 128-byte block into h_. The block is expanded to 80 words, 80 rounds run on a copy of
// the state, and the result is added to the old state.
void Sha512Engine::Compress(const std::uint8_t* block)
{
    std::uint64_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = LoadBE64(block + 8 * i);
    // Each further word depends on four earlier ones; w[16], for example, is built from w[0],
    // w[1], w[9] and w[14].
    for (int i = 16; i < 80; ++i) {
        std::uint64_t s0 = Ror64(w[i - 15], 1) ^ Ror64(w[i - 15], 8) ^ (w[i - 15] >> 7);
        std::uint64_t s1 = Ror64(w[i - 2], 19) ^ Ror64(w[i - 2], 61) ^ (w[i - 2] >> 6);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint64_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 80; ++i) {
        // The term (e & f) ^ (~e & g) picks, bit by bit, f where e is 1 and g where e is 0.
        std::uint64_t t1 =
            h + (Ror64(e, 14) ^ Ror64(e, 18) ^ Ror64(e, 41)) + ((e & f) ^ (~e & g)) + kSha512K[i] + w[i];
        // The last term is the bitwise majority of a, b and c.
        std::uint64_t t2 = (Ror64(a, 28) ^ Ror64(a, 34) ^ Ror64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
        // The variables move down one place, starting from the end. In another order a value would
        // be overwritten before it was passed on.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, rather than replacing it, is what keeps a block's transformation
    // from being run backwards.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
    // The schedule starts with the message block itself, so it is wiped from the stack.
    SecureZero(w, sizeof w);
}

// Adds to the 128-bit message length and feeds the bytes through buf_. A full block is compressed
// at once, so fill_ is back in 0..127 when the call returns.
void Sha512Engine::Update(const std::uint8_t* p, std::size_t n)
{
    const std::uint64_t bits = std::uint64_t(n) << 3;
    // Counts the bits that n << 3 pushes out of 64 bits: n = 2^61 bytes adds 0 to lenLo_ and 1 to
    // lenHi_.
    lenHi_ += std::uint64_t(n) >> 61;
    lenLo_ += bits;
    // An unsigned sum smaller than one of its addends has wrapped, so the carry goes to the high
    // word.
    if (lenLo_ < bits) ++lenHi_;
    while (n > 0) {
        std::size_t take = 128 - fill_;
        if (take > n) take = n;
        std::memcpy(buf_ + fill_, p, take);
        fill_ += take;
        p += take;
        n -= take;
        if (fill_ == 128) {
            Compress(buf_);
            fill_ = 0;
        }
    }
}

// Pads the message, compresses the last one or two blocks and writes at most 64 digest bytes. For
// "abc", the 0x80 goes to byte 3, bytes 4 to 111 become zero and byte 127 gets the bit length 24.
void Sha512Engine::Final(std::uint8_t* digest, std::size_t digestLen)
{
    const std::uint64_t lo = lenLo_, hi = lenHi_;
    // There is room for this byte because Update leaves fill_ at 127 or less.
    buf_[fill_++] = 0x80;
    // The length needs the last 16 bytes. With 120 bytes buffered, fill_ is now 121, so this block
    // is closed with zeros and the length goes into another one.
    if (fill_ > 112) {
        std::memset(buf_ + fill_, 0, 128 - fill_);
        Compress(buf_);
        fill_ = 0;
    }
    std::memset(buf_ + fill_, 0, 112 - fill_);
    for (int i = 0; i < 8; ++i) {
        buf_[112 + i] = std::uint8_t(hi >> (56 - 8 * i));
        buf_[120 + i] = std::uint8_t(lo >> (56 - 8 * i));
    }
    Compress(buf_);
    std::uint8_t full[64];
    for (int i = 0; i < 8; ++i) {
        StoreBE32(full + 8 * i, std::uint32_t(h_[i] >> 32));
        StoreBE32(full + 8 * i + 4, std::uint32_t(h_[i]));
    }
    // A digestLen of 48 keeps the first six state words, which is the SHA-384 digest.
    std::memcpy(digest, full, digestLen > 64 ? 64 : digestLen);
    SecureZero(full, sizeof full);
    Burn();
}

void Sha512Engine::Burn()
{
    SecureZero(h_, sizeof h_);
    SecureZero(buf_, sizeof buf_);
    lenLo_ = lenHi_ = 0;
    fill_ = 0;
}

} // namespace kastelo::dcpcore

namespace kastelo
{

namespace
{
// 112 bytes long: with the 0x80 byte, fill_ reaches 113, so this message takes the two-block path
// in Final.
constexpr std::string_view kLongMessage =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
    "nopqrstu";
} // namespace

// The call is qualified because virtual dispatch no longer reaches a derived class during
// destruction.
TDCP_sha512base::~TDCP_sha512base()
{
    TDCP_sha512base::Burn();
}

// Burn comes first to drop a message left unfinished; it also clears fInitialized, which is why
// the flag is set last.
void TDCP_sha512base::InitState(bool Sha384)
{
    Burn();
    fEngine.Init(Sha384);
    fInitialized = true;
}

void TDCP_sha512base::Update(const void* Buffer, uint32_t Size)
{
    CheckInitialized();
    fEngine.Update(static_cast<const std::uint8_t*>(Buffer), Size);
}

// Digest must have room for HashSize() / 8 bytes: 48 for SHA-384 and 64 for SHA-512. Another
// message needs a new Init.
void TDCP_sha512base::Final(void* Digest)
{
    CheckInitialized();
    fEngine.Final(static_cast<std::uint8_t*>(Digest), std::size_t(HashSize() / 8));
    Burn();
}

void TDCP_sha512base::Burn()
{
    fEngine.Burn();
    fInitialized = false;
}

// Checks a message that pads into one block and one that needs two, so both branches of the
// padding are covered.
bool TDCP_sha384::ClassSelfTest()
{
    return dcpcore::CheckDigest<TDCP_sha384>("abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a"
                                                    "43ff5bed8086072ba1e7cc2358baeca134c825a7") &&
           dcpcore::CheckDigest<TDCP_sha384>(kLongMessage, "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22"
                                                           "fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039");
}

bool TDCP_sha512::ClassSelfTest()
{
    return dcpcore::CheckDigest<TDCP_sha512>(
               "abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                      "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f") &&
           dcpcore::CheckDigest<TDCP_sha512>(
               kLongMessage, "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
                             "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
}

} // namespace kastelo
