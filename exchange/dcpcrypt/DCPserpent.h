/*
 * Wraps a SerpentEngine as a 128-bit block cipher of the framework, adding key set-up,
 * single-block encryption and decryption, and Burn. ClassType returns the CipherClassOf descriptor
 * for this class, the same one that RegisterSisterAlgorithms and RegisterSisterCiphers put in
 * their registries.
 */
#pragma once
// Serpent: 128-bit blocks, 32 rounds, keys of up to 256 bits, little-endian words.
#include "core/crypto/DCPblockciphers.h"
#include "exchange/dcpcrypt/DCPcore_p.h"

#include <string_view>

namespace kastelo
{

class TDCP_serpent final : public TDCP_blockcipher128
{
public:
    static constexpr int ClassId = 26;
    static constexpr std::string_view ClassAlgorithm = "Serpent";
    static constexpr int ClassMaxKeySize = 256;
    static bool ClassSelfTest();

    TDCP_serpent() = default;
    ~TDCP_serpent() override;

    const TDCP_cipherclass& ClassType() const override { return CipherClassOf<TDCP_serpent>(); }
    void InitKey(const void* Key, uint32_t SizeInBits) override;
    void EncryptECB(const void* In, void* Out) override;
    void DecryptECB(const void* In, void* Out) override;
    void Burn() override;

private:
    dcpcore::SerpentEngine fEngine;
};

} // namespace kastelo
