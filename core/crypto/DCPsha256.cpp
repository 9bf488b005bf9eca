/*
 * Computes SHA-256 digests over data that arrives in pieces. Init sets the start state and picks
 * the portable or the hardware compression for the whole message. Update and Final then run the
 * shared dcp_sha helpers with that function on the instance's counters, buffer and state. Final
 * wipes the instance through Burn, so Init must come before the next message.
 */
#include "core/crypto/DCPsha256.h"

#include "core/crypto/DCPcpu.h"
#include "core/crypto/DCPhardware_p.h"
#include "core/crypto/DCPsha_p.h"

#include <cstring>

namespace kastelo
{
namespace
{

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t Ror(uint32_t X, int N)
{
    return (X >> N) | (X << (32 - N));
}

// Folds each 64-byte block into the eight state words, with all sums taken modulo 2^32. The state
// is written only at the end of a block.
void CompressPortable(uint32_t* State, const uint8_t* Data, std::size_t Blocks)
{
    uint32_t w[64];
    for (; Blocks > 0; --Blocks, Data += 64) {
        for (int i = 0; i < 16; ++i)
            w[i] = dcp_sha::LoadBE32(Data + 4 * i);
#pragma GCC unroll 48
        for (int i = 16; i < 64; ++i) {
            // The last term in s0 and s1 is a plain shift, not a rotation, so its low bits are
            // lost. Using Ror there would change the digest.
            uint32_t s0 = Ror(w[i - 15], 7) ^ Ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = Ror(w[i - 2], 17) ^ Ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = State[0], b = State[1], c = State[2], d = State[3];
        uint32_t e = State[4], f = State[5], g = State[6], h = State[7];
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            // The term in e, f and g picks bits of f where e is 1 and of g where it is 0.
            uint32_t t1 = h + (Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25)) + ((e & f) ^ (~e & g)) +
                          dcp_sha::kSha256K[i] + w[i];
            // The term in a, b and c is a bitwise majority.
            uint32_t t2 = (Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The words move down from h to a, and this order matters: e must take the old d
            // before d is overwritten.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        State[0] += a;
        State[1] += b;
        State[2] += c;
        State[3] += d;
        State[4] += e;
        State[5] += f;
        State[6] += g;
        State[7] += h;
    }
    // The schedule holds message words, so it is wiped before returning.
    SecureFill(w, sizeof w, 0);
}

void CompressHardware(uint32_t* State, const uint8_t* Data, std::size_t Blocks)
{
    dcp_hw::Sha256Compress(State, Data, Blocks);
}

// Runs a full Init, UpdateStr and Final, on whichever path UseShaHardware() selects.
bool Digests(const char* Message, const uint8_t (&Expected)[32])
{
    TDCP_sha256 h;
    uint8_t d[32];
    h.Init();
    h.UpdateStr(Message);
    h.Final(d);
    return std::memcmp(d, Expected, 32) == 0;
}

} // namespace

bool TDCP_sha256::ClassSelfTest()
{
    static const uint8_t abc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                    0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                    0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    static const uint8_t long448[32] = {0x24, 0x8d, 0x6a, 0x61, 0xd2, 0x06, 0x38, 0xb8, 0xe5, 0xc0, 0x26,
                                        0x93, 0x0c, 0x3e, 0x60, 0x39, 0xa3, 0x3c, 0xe4, 0x59, 0x64, 0xff,
                                        0x21, 0x67, 0xf6, 0xec, 0xed, 0xd4, 0x19, 0xdb, 0x06, 0xc1};
    // The short message fits one block with its padding, while the 56-byte one needs two. Both are
    // hashed even if the first fails.
    bool a = Digests("abc", abc);
    bool b = Digests("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", long448);
    return a && b;
}

TDCP_sha256::~TDCP_sha256()
{
    Burn();
}

const TDCP_hashclass& TDCP_sha256::ClassType() const
{
    return HashClassOf<TDCP_sha256>();
}

void TDCP_sha256::Init()
{
    // Burn goes first because it zeroes the state and clears fInitialized, both set below.
    Burn();
    std::memcpy(fCurrentHash, kInit, sizeof kInit);
    fHardware = UseShaHardware();
    fInitialized = true;
}

// Leaves fHardware as it was; the next Init chooses again.
void TDCP_sha256::Burn()
{
    fLenHi = fLenLo = 0;
    fIndex = 0;
    SecureFill(fHashBuffer, sizeof fHashBuffer, 0);
    SecureFill(fCurrentHash, sizeof fCurrentHash, 0);
    fInitialized = false;
}

void TDCP_sha256::Update(const void* Buffer, uint32_t Size)
{
    CheckInitialized();
    dcp_sha::Update(fLenHi, fLenLo, fHashBuffer, fIndex, fCurrentHash,
                    fHardware ? CompressHardware : CompressPortable, Buffer, Size);
}

void TDCP_sha256::Final(void* Digest)
{
    CheckInitialized();
    // The 8 asks for all eight state words, so Digest needs room for 32 bytes.
    dcp_sha::Final(fLenHi, fLenLo, fHashBuffer, fIndex, fCurrentHash,
                   fHardware ? CompressHardware : CompressPortable, 8, static_cast<uint8_t*>(Digest));
    Burn();
}

} // namespace kastelo
