/*
 * Computes SHA-1 digests over data that arrives in pieces. Init loads the start state and chooses
 * between the portable and the hardware compression; Update and Final pass that choice, with the
 * length counters, the block buffer and the state, to the shared dcp_sha helpers. Final ends in
 * Burn, so each message needs its own Init.
 */
#include "core/crypto/DCPsha1.h"

#include "core/crypto/DCPcpu.h"
#include "core/crypto/DCPhardware_p.h"
#include "core/crypto/DCPsha_p.h"

#include <cstring>
#include <string_view>

namespace kastelo
{
namespace
{

constexpr uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

inline uint32_t Rol(uint32_t X, int N)
{
    return (X << N) | (X >> (32 - N));
}

// Both compression functions have this same signature so that either can be handed to the dcp_sha
// helpers. With Blocks at 0 the state stays as it is.
void CompressPortable(uint32_t* State, const uint8_t* Data, std::size_t Blocks)
{
    uint32_t w[80];
    for (; Blocks > 0; --Blocks, Data += 64) {
        for (int i = 0; i < 16; ++i)
            w[i] = dcp_sha::LoadBE32(Data + 4 * i);
#pragma GCC unroll 64
        // Stretches the 16 message words to 80. The rotation by one bit is what sets SHA-1 apart
        // from the older SHA-0.
        for (int i = 16; i < 80; ++i)
            w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = State[0], b = State[1], c = State[2], d = State[3], e = State[4];
#define DCP_SHA1_STEP(F, K)                                                                                  \
    {                                                                                                        \
        uint32_t t = Rol(a, 5) + (F) + e + (K) + w[i];                                                       \
        e = d;                                                                                               \
        d = c;                                                                                               \
        c = Rol(b, 30);                                                                                      \
        b = a;                                                                                               \
        a = t;                                                                                               \
    }
#pragma GCC unroll 20
        // Four groups of 20 steps follow, each with its own function and constant. The step macro
        // relies on the names i, w and a to e around it, and computes t before it overwrites the
        // words t depends on.
        for (int i = 0; i < 20; ++i)
            DCP_SHA1_STEP((b & c) | (~b & d), 0x5A827999u)
#pragma GCC unroll 20
        for (int i = 20; i < 40; ++i)
            DCP_SHA1_STEP(b ^ c ^ d, 0x6ED9EBA1u)
#pragma GCC unroll 20
        for (int i = 40; i < 60; ++i)
            DCP_SHA1_STEP((b & c) | (b & d) | (c & d), 0x8F1BBCDCu)
#pragma GCC unroll 20
        for (int i = 60; i < 80; ++i)
            DCP_SHA1_STEP(b ^ c ^ d, 0xCA62C1D6u)
#undef DCP_SHA1_STEP
        State[0] += a;
        // The working words are added to the old state rather than replacing it, which chains the
        // blocks.
        State[1] += b;
        State[2] += c;
        State[3] += d;
        State[4] += e;
    }
    // The schedule contains the message itself, so it is wiped once after the last block.
    SecureFill(w, sizeof w, 0);
}

void CompressHardware(uint32_t* State, const uint8_t* Data, std::size_t Blocks)
{
    dcp_hw::Sha1Compress(State, Data, Blocks);
}

// Hashes through the public methods, so buffering and padding are tested along with the
// compression.
bool Digests(const char* Message, const uint8_t (&Expected)[20])
{
    TDCP_sha1 h;
    uint8_t d[20];
    h.Init();
    h.UpdateStr(Message);
    h.Final(d);
    return std::memcmp(d, Expected, 20) == 0;
}

} // namespace

bool TDCP_sha1::ClassSelfTest()
{
    static const uint8_t abc[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                    0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    static const uint8_t long448[20] = {0x84, 0x98, 0x3e, 0x44, 0x1c, 0x3b, 0xd2, 0x6e, 0xba, 0xae,
                                        0x4a, 0xa1, 0xf9, 0x51, 0x29, 0xe5, 0xe5, 0x46, 0x70, 0xf1};
    bool a = Digests("abc", abc);
    // This message has 56 bytes. With the 0x80 byte and the 8-byte length it needs 65, so the
    // padding spills into a second block.
    bool b = Digests("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", long448);
    return a && b;
}

TDCP_sha1::~TDCP_sha1()
{
    Burn();
}

const TDCP_hashclass& TDCP_sha1::ClassType() const
{
    return HashClassOf<TDCP_sha1>();
}

void TDCP_sha1::Init()
{
    // Burn drops an unfinished message. It also clears fInitialized, so the flag has to be set
    // after it.
    Burn();
    std::memcpy(fCurrentHash, kInit, sizeof kInit);
    fHardware = UseShaHardware();
    fInitialized = true;
}

// fHardware is left alone, so UsesHardware() still answers after Final.
void TDCP_sha1::Burn()
{
    fLenHi = fLenLo = 0;
    fIndex = 0;
    SecureFill(fHashBuffer, sizeof fHashBuffer, 0);
    SecureFill(fCurrentHash, sizeof fCurrentHash, 0);
    fInitialized = false;
}

void TDCP_sha1::Update(const void* Buffer, uint32_t Size)
{
    CheckInitialized();
    dcp_sha::Update(fLenHi, fLenLo, fHashBuffer, fIndex, fCurrentHash,
                    fHardware ? CompressHardware : CompressPortable, Buffer, Size);
}

void TDCP_sha1::Final(void* Digest)
{
    CheckInitialized();
    // The 5 is the number of state words in the digest, so Digest needs room for 20 bytes.
    dcp_sha::Final(fLenHi, fLenLo, fHashBuffer, fIndex, fCurrentHash,
                   fHardware ? CompressHardware : CompressPortable, 5, static_cast<uint8_t*>(Digest));
    Burn();
}

} // namespace kastelo
