// TEA (Wheeler and Needham 1994): 32 cycles, delta 0x9E3779B9, big-endian words.
#include "exchange/dcpcrypt/DCPtea.h"

#include "exchange/dcpcrypt/DCPselftest_p.h"

#include <cstring>

namespace kastelo::dcpcore
{
namespace
{
// Added to sum once per cycle, so that each cycle mixes in a different value.
constexpr std::uint32_t kDelta = 0x9E3779B9;
constexpr int kCycles = 32;
} // namespace

// Takes at most 16 bytes and fills a shorter key with zeros: after a 5-byte key, bytes 5 to 15 are
// zero.
void TeaEngine::SetKey(const std::uint8_t* key, std::size_t len)
{
    std::uint8_t k[16]{};
    std::memcpy(k, key, len > 16 ? 16 : len);
    for (int i = 0; i < 4; ++i)
        k_[i] = LoadBE32(k + 4 * i);
    SecureZero(k, sizeof k);
}

// Both words are loaded before anything is stored, so in and out may be the same buffer.
void TeaEngine::Encrypt(const std::uint8_t* in, std::uint8_t* out) const
{
    std::uint32_t y = LoadBE32(in), z = LoadBE32(in + 4), sum = 0;
    for (int i = 0; i < kCycles; ++i) {
        sum += kDelta;
        y += ((z << 4) + k_[0]) ^ (z + sum) ^ ((z >> 5) + k_[1]);
        // Uses the y just updated above; Decrypt relies on this order to undo z first.
        z += ((y << 4) + k_[2]) ^ (y + sum) ^ ((y >> 5) + k_[3]);
    }
    StoreBE32(out, y);
    StoreBE32(out + 4, z);
}

void TeaEngine::Decrypt(const std::uint8_t* in, std::uint8_t* out) const
{
    // Starts from the sum at which Encrypt ends, 32 times kDelta modulo 2^32, or 0xC6EF3720.
    std::uint32_t y = LoadBE32(in), z = LoadBE32(in + 4), sum = kDelta * std::uint32_t(kCycles);
    for (int i = 0; i < kCycles; ++i) {
        z -= ((y << 4) + k_[2]) ^ (y + sum) ^ ((y >> 5) + k_[3]);
        y -= ((z << 4) + k_[0]) ^ (z + sum) ^ ((z >> 5) + k_[1]);
        // Lowered after both words, mirroring Encrypt, which raises it before them.
        sum -= kDelta;
    }
    StoreBE32(out, y);
    StoreBE32(out + 4, z);
}

void TeaEngine::Burn()
{
    SecureZero(k_, sizeof k_);
}

} // namespace kastelo::dcpcore

namespace kastelo
{

TDCP_tea::~TDCP_tea()
{
    TDCP_tea::Burn();
}

void TDCP_tea::InitKey(const void* Key, uint32_t SizeInBits)
{
    // Rounds bits up to whole bytes: 128 bits give 16 bytes, 9 bits give 2.
    fEngine.SetKey(static_cast<const std::uint8_t*>(Key), (std::size_t(SizeInBits) + 7) / 8);
}

void TDCP_tea::EncryptECB(const void* In, void* Out)
{
    CheckInitialized();
    fEngine.Encrypt(static_cast<const std::uint8_t*>(In), static_cast<std::uint8_t*>(Out));
}

void TDCP_tea::DecryptECB(const void* In, void* Out)
{
    CheckInitialized();
    fEngine.Decrypt(static_cast<const std::uint8_t*>(In), static_cast<std::uint8_t*>(Out));
}

void TDCP_tea::Burn()
{
    fEngine.Burn();
    TDCP_blockcipher64::Burn();
}

// Round trip on one block: the ciphertext must differ from the plaintext and decrypt back to it.
bool TDCP_tea::ClassSelfTest()
{
    const auto key = dcpcore::Hex("2bd6459f82c5b300952c49104881ff48");
    const std::uint8_t plain[8] = {0xea, 0x02, 0x47, 0x14, 0xad, 0x5c, 0x4d, 0x84};
    std::uint8_t out[8], back[8];
    TDCP_tea c;
    c.Init(key.data(), 128, nullptr);
    c.EncryptECB(plain, out);
    c.DecryptECB(out, back);
    return std::memcmp(out, plain, 8) != 0 && std::memcmp(back, plain, 8) == 0;
}

} // namespace kastelo
