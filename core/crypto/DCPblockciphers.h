#pragma once
// Block-cipher layer: the chaining modes, written once for each block size. An algorithm class
// derives from TDCP_blockcipher64 or TDCP_blockcipher128 and adds only its class-level values,
// InitKey, EncryptECB, DecryptECB and its own Burn (which ends by calling the base's Burn).
// It may also override EncryptECBBlocks / DecryptECBBlocks to encipher several independent blocks
// at once; CBC decryption and CTR use them.
#include "core/crypto/DCPbase.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kastelo
{

enum TDCP_ciphermode : uint8_t { cmCBC = 0, cmCFB8bit = 1, cmCFBblock = 2, cmOFB = 3, cmCTR = 4 };

class TDCP_blockcipher : public TDCP_cipher
{
public:
    TDCP_ciphermode CipherMode() const noexcept { return fCipherMode; }
    void SetCipherMode(TDCP_ciphermode Mode) noexcept { fCipherMode = Mode; }

    // Block size in bits.
    virtual int BlockSize() const { return ClassType().BlockSize(); }

    // Dispatch on CipherMode.
    void Encrypt(const void* In, void* Out, uint32_t Size) override;
    void Decrypt(const void* In, void* Out, uint32_t Size) override;
    // Always CFB8bit, whatever CipherMode says; the result is Base64 text.
    std::string EncryptString(std::string_view S) override;
    std::string DecryptString(std::string_view S) override;

    virtual void InitKey(const void* Key, uint32_t SizeInBits) = 0;
    virtual void SetIV(const void* Value) = 0;
    // The current chaining value (not the initial vector).
    virtual void GetIV(void* Value) = 0;
    // Exactly one block. In and Out may be the same buffer.
    virtual void EncryptECB(const void* In, void* Out) = 0;
    virtual void DecryptECB(const void* In, void* Out) = 0;
    virtual void EncryptCBC(const void* In, void* Out, uint32_t Size) = 0;
    virtual void DecryptCBC(const void* In, void* Out, uint32_t Size) = 0;
    virtual void EncryptCFB8bit(const void* In, void* Out, uint32_t Size) = 0;
    virtual void DecryptCFB8bit(const void* In, void* Out, uint32_t Size) = 0;
    virtual void EncryptCFBblock(const void* In, void* Out, uint32_t Size) = 0;
    virtual void DecryptCFBblock(const void* In, void* Out, uint32_t Size) = 0;
    virtual void EncryptOFB(const void* In, void* Out, uint32_t Size) = 0;
    virtual void DecryptOFB(const void* In, void* Out, uint32_t Size) = 0;
    virtual void EncryptCTR(const void* In, void* Out, uint32_t Size) = 0;
    virtual void DecryptCTR(const void* In, void* Out, uint32_t Size) = 0;

protected:
    // Count independent blocks; In and Out are the same buffer or do not overlap. The default runs
    // EncryptECB / DecryptECB on each block.
    virtual void EncryptECBBlocks(const uint8_t* In, uint8_t* Out, std::size_t Count);
    virtual void DecryptECBBlocks(const uint8_t* In, uint8_t* Out, std::size_t Count);
    // Raises EDCP_blockcipher "Cipher not initialized" unless initialised.
    void CheckInitialized() const;

private:
    TDCP_ciphermode fCipherMode = cmCBC;
};

// Chaining state and modes for blocks of N bytes.
template <std::size_t N> class TDCP_sizedblockcipher : public TDCP_blockcipher
{
public:
    static constexpr int ClassBlockSize = int(N * 8);

    // Not initialised; IV and CV hold 0xFF bytes.
    TDCP_sizedblockcipher() noexcept;
    ~TDCP_sizedblockcipher() override;

    int BlockSize() const override { return ClassBlockSize; }

    // Burn if needed, check the size, InitKey, then IV := InitVector, or E_K(0...0) when null; Reset.
    void Init(const void* Key, uint32_t SizeInBits, const void* InitVector) override;
    // Fills IV and CV with 0xFF and clears the initialised flag.
    void Burn() override;
    void Reset() override;
    void SetIV(const void* Value) override;
    void GetIV(void* Value) override;

    void EncryptCBC(const void* In, void* Out, uint32_t Size) override;
    void DecryptCBC(const void* In, void* Out, uint32_t Size) override;
    void EncryptCFB8bit(const void* In, void* Out, uint32_t Size) override;
    void DecryptCFB8bit(const void* In, void* Out, uint32_t Size) override;
    void EncryptCFBblock(const void* In, void* Out, uint32_t Size) override;
    void DecryptCFBblock(const void* In, void* Out, uint32_t Size) override;
    void EncryptOFB(const void* In, void* Out, uint32_t Size) override;
    void DecryptOFB(const void* In, void* Out, uint32_t Size) override;
    void EncryptCTR(const void* In, void* Out, uint32_t Size) override;
    void DecryptCTR(const void* In, void* Out, uint32_t Size) override;

protected:
    uint8_t IV[N];
    uint8_t CV[N];

private:
    void CFB8(const uint8_t* In, uint8_t* Out, std::size_t Size, bool Encrypting);
    void XorKeyStream(const uint8_t* In, uint8_t* Out, std::size_t Size); // OFB
};

extern template class TDCP_sizedblockcipher<8>;
extern template class TDCP_sizedblockcipher<16>;

class TDCP_blockcipher64 : public TDCP_sizedblockcipher<8>
{
};
class TDCP_blockcipher128 : public TDCP_sizedblockcipher<16>
{
};

} // namespace kastelo
