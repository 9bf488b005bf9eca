#pragma once
// CAST-128 (RFC 2144): 64-bit blocks; 12 rounds for keys of 80 bits or less, else 16.
#include "core/crypto/DCPblockciphers.h"
#include "exchange/dcpcrypt/DCPcore_p.h"

#include <string_view>

namespace kastelo
{

class TDCP_cast128 final : public TDCP_blockcipher64
{
public:
    static constexpr int ClassId = 7;
    static constexpr std::string_view ClassAlgorithm = "Cast128";
    static constexpr int ClassMaxKeySize = 128;
    static bool ClassSelfTest();

    TDCP_cast128() = default;
    ~TDCP_cast128() override;

    const TDCP_cipherclass& ClassType() const override { return CipherClassOf<TDCP_cast128>(); }
    void InitKey(const void* Key, uint32_t SizeInBits) override;
    void EncryptECB(const void* In, void* Out) override;
    void DecryptECB(const void* In, void* Out) override;
    void Burn() override;
    // Rounds of the current key (12 or 16).
    int Rounds() const noexcept { return fEngine.Rounds(); }

private:
    dcpcore::Cast128Engine fEngine;
};

} // namespace kastelo
