#pragma once
#include "core/crypto/DCPblockciphers.h"
#include "core/crypto/DCPcpu.h"

#include <cstdint>

namespace kastelo
{

// Rijndael (AES, FIPS 197) on 128-bit blocks. Keys of up to 16 bytes give AES-128, up to 24 bytes
// AES-192, longer ones AES-256; a shorter key is padded with zero bytes. Uses the widest path of
// the processor's AES instructions that is there and allowed at the time the key is set
// (ChosenAesPath).
class TDCP_rijndael : public TDCP_blockcipher128
{
public:
    static constexpr int ClassId = 9;
    static constexpr const char* ClassAlgorithm = "AES";
    static constexpr int ClassMaxKeySize = 256;
    static bool ClassSelfTest();

    TDCP_rijndael() noexcept;
    ~TDCP_rijndael() override;

    const TDCP_cipherclass& ClassType() const override;
    void InitKey(const void* Key, uint32_t SizeInBits) override;
    // Zeroes the round count and both key schedules, then burns the chaining state.
    void Burn() override;
    void EncryptECB(const void* In, void* Out) override;
    void DecryptECB(const void* In, void* Out) override;

    void DecryptCBC(const void* In, void* Out, uint32_t Size) override;
    void EncryptCFB8bit(const void* In, void* Out, uint32_t Size) override;
    void DecryptCFB8bit(const void* In, void* Out, uint32_t Size) override;

    int Rounds() const noexcept { return fNumRounds; }
    // The path the current key runs on; single blocks and CFB8 take AES-NI on the wide path too.
    TDCPAesPath AesPath() const noexcept { return fPath; }
    // True when the current key runs on an instruction path.
    bool UsesHardware() const noexcept { return fPath != TDCPAesPath::Portable; }

protected:
    void EncryptECBBlocks(const uint8_t* In, uint8_t* Out, std::size_t Count) override;
    void DecryptECBBlocks(const uint8_t* In, uint8_t* Out, std::size_t Count) override;

private:
    static constexpr int kMaxRounds = 14;
    int fNumRounds = 0;
    TDCPAesPath fPath = TDCPAesPath::Portable;
    // Round keys as big-endian words (table-driven code) and as bytes (instruction path); the
    // decryption schedule is that of the equivalent inverse cipher.
    uint32_t fEncKey[4 * (kMaxRounds + 1)];
    uint32_t fDecKey[4 * (kMaxRounds + 1)];
    alignas(16) uint8_t fEncKeyBytes[16 * (kMaxRounds + 1)];
    alignas(16) uint8_t fDecKeyBytes[16 * (kMaxRounds + 1)];
};

} // namespace kastelo
