/*
 * Wraps a TeaEngine as a 64-bit block cipher of the framework. InitKey loads the engine's key
 * words, EncryptECB and DecryptECB each transform one block after CheckInitialized, and Burn wipes
 * the engine before the base class clears its own state.
 */
#pragma once
// TEA: 64-bit blocks, 128-bit key, 32 cycles, big-endian words.
#include "core/crypto/DCPblockciphers.h"
#include "exchange/dcpcrypt/DCPcore_p.h"

#include <string_view>

namespace kastelo
{

class TDCP_tea final : public TDCP_blockcipher64
{
public:
    static constexpr int ClassId = 25;
    static constexpr std::string_view ClassAlgorithm = "Tea";
    static constexpr int ClassMaxKeySize = 128;
    static bool ClassSelfTest();

    TDCP_tea() = default;
    ~TDCP_tea() override;

    const TDCP_cipherclass& ClassType() const override { return CipherClassOf<TDCP_tea>(); }
    void InitKey(const void* Key, uint32_t SizeInBits) override;
    void EncryptECB(const void* In, void* Out) override;
    void DecryptECB(const void* In, void* Out) override;
    void Burn() override;

private:
    dcpcore::TeaEngine fEngine;
};

} // namespace kastelo
