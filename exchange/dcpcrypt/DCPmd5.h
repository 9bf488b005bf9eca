/*
 * Puts Md5Engine behind the framework's hash interface: Init starts a message, Update feeds it,
 * and Final writes 16 bytes to Digest and wipes the state, so a further message needs a new Init.
 */
#pragma once
// MD5 (RFC 1321), 128-bit digest.
#include "core/crypto/DCPbase.h"
#include "exchange/dcpcrypt/DCPcore_p.h"

#include <string_view>

namespace kastelo
{

class TDCP_md5 final : public TDCP_hash
{
public:
    static constexpr int ClassId = 16;
    static constexpr std::string_view ClassAlgorithm = "MD5";
    static constexpr int ClassHashSize = 128;
    static bool ClassSelfTest();

    TDCP_md5() = default;
    ~TDCP_md5() override;

    const TDCP_hashclass& ClassType() const override { return HashClassOf<TDCP_md5>(); }
    void Init() override;
    void Final(void* Digest) override;
    void Burn() override;
    void Update(const void* Buffer, uint32_t Size) override;

private:
    dcpcore::Md5Engine fEngine;
};

} // namespace kastelo
