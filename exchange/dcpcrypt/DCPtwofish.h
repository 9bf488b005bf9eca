/*
 * Wraps a TwofishEngine as a 128-bit block cipher of the framework. InitKey does the costly work
 * by computing subkeys and S-boxes; EncryptECB and DecryptECB then transform single blocks after
 * CheckInitialized, and Burn wipes the engine before the base class clears its state.
 */
#pragma once
// Twofish: 128-bit blocks, keys of 128, 192 or 256 bits (shorter keys zero-padded).
#include "core/crypto/DCPblockciphers.h"
#include "exchange/dcpcrypt/DCPcore_p.h"

#include <string_view>

namespace kastelo
{

class TDCP_twofish final : public TDCP_blockcipher128
{
public:
    static constexpr int ClassId = 6;
    static constexpr std::string_view ClassAlgorithm = "Twofish";
    static constexpr int ClassMaxKeySize = 256;
    static bool ClassSelfTest();

    TDCP_twofish() = default;
    ~TDCP_twofish() override;

    const TDCP_cipherclass& ClassType() const override { return CipherClassOf<TDCP_twofish>(); }
    void InitKey(const void* Key, uint32_t SizeInBits) override;
    void EncryptECB(const void* In, void* Out) override;
    void DecryptECB(const void* In, void* Out) override;
    void Burn() override;

private:
    dcpcore::TwofishEngine fEngine;
};

} // namespace kastelo
