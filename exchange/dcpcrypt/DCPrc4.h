#pragma once
// RC4 stream cipher: the standard key schedule over the whole key (up to 2048 bits), no key-stream
// bytes dropped, no initialisation vector. Reset restarts the key stream.
#include "core/crypto/DCPbase.h"
#include "exchange/dcpcrypt/DCPcore_p.h"

#include <string_view>

namespace kastelo
{

class TDCP_rc4 final : public TDCP_cipher
{
public:
    static constexpr int ClassId = 19;
    static constexpr std::string_view ClassAlgorithm = "RC4";
    static constexpr int ClassMaxKeySize = 2048;
    static bool ClassSelfTest();

    TDCP_rc4() = default;
    ~TDCP_rc4() override;

    const TDCP_cipherclass& ClassType() const override { return CipherClassOf<TDCP_rc4>(); }
    void Init(const void* Key, uint32_t SizeInBits, const void* InitVector) override;
    void Burn() override;
    void Reset() override;
    void Encrypt(const void* In, void* Out, uint32_t Size) override;
    void Decrypt(const void* In, void* Out, uint32_t Size) override;

private:
    void CheckInitialized() const;
    dcpcore::Rc4Engine fEngine;
};

} // namespace kastelo
