#pragma once
// SHA-384 and SHA-512 (FIPS 180-2): one compression function in TDCP_sha512base; they differ in
// their initial values and in how much of the final state forms the digest.
#include "core/crypto/DCPbase.h"
#include "exchange/dcpcrypt/DCPcore_p.h"

#include <string_view>

namespace kastelo
{

class TDCP_sha512base : public TDCP_hash
{
public:
    ~TDCP_sha512base() override;
    void Final(void* Digest) override;
    void Burn() override;
    void Update(const void* Buffer, uint32_t Size) override;

protected:
    void InitState(bool Sha384);
    dcpcore::Sha512Engine fEngine;
};

class TDCP_sha384 final : public TDCP_sha512base
{
public:
    static constexpr int ClassId = 29;
    static constexpr std::string_view ClassAlgorithm = "SHA384";
    static constexpr int ClassHashSize = 384;
    static bool ClassSelfTest();

    const TDCP_hashclass& ClassType() const override { return HashClassOf<TDCP_sha384>(); }
    void Init() override { InitState(true); }
};

class TDCP_sha512 final : public TDCP_sha512base
{
public:
    static constexpr int ClassId = 30;
    static constexpr std::string_view ClassAlgorithm = "SHA512";
    static constexpr int ClassHashSize = 512;
    static bool ClassSelfTest();

    const TDCP_hashclass& ClassType() const override { return HashClassOf<TDCP_sha512>(); }
    void Init() override { InitState(false); }
};

} // namespace kastelo
