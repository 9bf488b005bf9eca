// MD5 (RFC 1321).
#include "exchange/dcpcrypt/DCPmd5.h"

#include "exchange/dcpcrypt/DCPselftest_p.h"

#include <cstring>

namespace kastelo::dcpcore
{
namespace
{
// Additive constants, one for each of the 64 steps of Compress.
const uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Rotation counts by round (row) and by step modulo 4 (column).
const std::uint8_t kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
} // namespace

void Md5Engine::Init()
{
    h_[0] = 0x67452301;
    h_[1] = 0xefcdab89;
    h_[2] = 0x98badcfe;
    h_[3] = 0x10325476;
    len_ = 0;
    fill_ = 0;
}

// Mixes one 64-byte block into h_. Four rounds of 16 steps work on a copy of the state, each round
// with its own bit function and its own order of reading the message words.
void Md5Engine::Compress(const std::uint8_t* block)
{
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = LoadLE32(block + 4 * i);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            // The mask takes the index modulo 16: step 16 reads word 81 & 15 = 1 and step 17 reads
            // word 86 & 15 = 6.
            g = (5 * i + 1) & 15;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
            break;
        }
        std::uint32_t t = d;
        d = c;
        c = b;
        // b and a still hold their old values here; the old d waits in t to become the new a.
        b = b + Rol(a + f + kMd5T[i] + m[g], kMd5Shift[i / 16][i & 3]);
        a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    SecureZero(m, sizeof m);
}

// Collects input in buf_ and compresses whenever 64 bytes are there, so fill_ stays below 64
// between calls and a message may arrive in pieces of any size.
void Md5Engine::Update(const std::uint8_t* p, std::size_t n)
{
    len_ += std::uint64_t(n) * 8;
    while (n > 0) {
        std::size_t take = 64 - fill_;
        if (take > n) take = n;
        std::memcpy(buf_ + fill_, p, take);
        fill_ += take;
        p += take;
        n -= take;
        if (fill_ == 64) {
            Compress(buf_);
            fill_ = 0;
        }
    }
}

void Md5Engine::Final(std::uint8_t* digest16)
{
    // Saved first, because the padding below also goes through Update and adds to len_.
    const std::uint64_t bits = len_;
    const std::uint8_t pad = 0x80;
    Update(&pad, 1);
    const std::uint8_t zero[64] = {};
    // Zeros run up to byte 56 of a block, leaving 8 for the length. With fill_ at 60 that takes 60
    // zeros: 4 finish this block and 56 start the next.
    Update(zero, (fill_ <= 56 ? 56 - fill_ : 120 - fill_));
    std::uint8_t lenBytes[8];
    for (int i = 0; i < 8; ++i)
        lenBytes[i] = std::uint8_t(bits >> (8 * i));
    Update(lenBytes, 8);
    for (int i = 0; i < 4; ++i)
        StoreLE32(digest16 + 4 * i, h_[i]);
    Burn();
}

void Md5Engine::Burn()
{
    SecureZero(h_, sizeof h_);
    SecureZero(buf_, sizeof buf_);
    len_ = 0;
    fill_ = 0;
}

} // namespace kastelo::dcpcore

namespace kastelo
{

TDCP_md5::~TDCP_md5()
{
    TDCP_md5::Burn();
}

void TDCP_md5::Init()
{
    Burn();
    fEngine.Init();
    // Must follow Burn, which clears the flag.
    fInitialized = true;
}

void TDCP_md5::Update(const void* Buffer, uint32_t Size)
{
    CheckInitialized();
    fEngine.Update(static_cast<const std::uint8_t*>(Buffer), Size);
}

void TDCP_md5::Final(void* Digest)
{
    CheckInitialized();
    fEngine.Final(static_cast<std::uint8_t*>(Digest));
    // Also clears fInitialized, so the next message has to start with Init.
    Burn();
}

void TDCP_md5::Burn()
{
    fEngine.Burn();
    fInitialized = false;
}

bool TDCP_md5::ClassSelfTest()
{
    return dcpcore::CheckDigest<TDCP_md5>("abc", "900150983cd24fb0d6963f7d28e17f72") &&
           dcpcore::CheckDigest<TDCP_md5>("abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b");
}

} // namespace kastelo
