/*
 * Adapts the single-block BlowfishEngine to the framework's 64-bit block cipher interface, holding
 * the engine by value so that the key tables live inside the cipher object.
 */
#pragma once
// Blowfish (Schneier 1993): 64-bit blocks, keys of up to 448 bits.
#include "core/crypto/DCPblockciphers.h"
#include "exchange/dcpcrypt/DCPcore_p.h"

#include <string_view>

namespace kastelo
{

class TDCP_blowfish final : public TDCP_blockcipher64
{
public:
    static constexpr int ClassId = 5;
    static constexpr std::string_view ClassAlgorithm = "Blowfish";
    // In bits; equals 56 bytes, the longest key BlowfishEngine takes.
    static constexpr int ClassMaxKeySize = 448;
    static bool ClassSelfTest();

    TDCP_blowfish() = default;
    ~TDCP_blowfish() override;

    const TDCP_cipherclass& ClassType() const override { return CipherClassOf<TDCP_blowfish>(); }
    void InitKey(const void* Key, uint32_t SizeInBits) override;
    void EncryptECB(const void* In, void* Out) override;
    void DecryptECB(const void* In, void* Out) override;
    void Burn() override;

private:
    dcpcore::BlowfishEngine fEngine;
};

} // namespace kastelo
