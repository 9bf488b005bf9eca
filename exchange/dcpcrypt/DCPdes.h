#pragma once
// Triple DES (FIPS 46-3), encrypt-decrypt-encrypt: the key is padded with zero bytes to 24 bytes;
// key 1 = bytes 0-7, key 2 = bytes 8-15, key 3 = bytes 16-23, or key 1 again for keys of 128 bits
// or fewer. Parity bits are ignored.
#include "core/crypto/DCPblockciphers.h"
#include "exchange/dcpcrypt/DCPcore_p.h"

#include <string_view>

namespace kastelo
{

// The DES family's common base.
class TDCP_customdes : public TDCP_blockcipher64
{
};

class TDCP_3des final : public TDCP_customdes
{
public:
    static constexpr int ClassId = 24;
    static constexpr std::string_view ClassAlgorithm = "3DES";
    static constexpr int ClassMaxKeySize = 192;
    static bool ClassSelfTest();

    TDCP_3des() = default;
    ~TDCP_3des() override;

    const TDCP_cipherclass& ClassType() const override { return CipherClassOf<TDCP_3des>(); }
    void InitKey(const void* Key, uint32_t SizeInBits) override;
    void EncryptECB(const void* In, void* Out) override;
    void DecryptECB(const void* In, void* Out) override;
    void Burn() override;

private:
    dcpcore::TripleDesEngine fEngine;
};

} // namespace kastelo
