#pragma once
#include "core/crypto/DCPbase.h"

#include <cstdint>

namespace kastelo
{

// SHA-1 (FIPS 180). Uses the processor's SHA instructions when they are there and allowed.
class TDCP_sha1 : public TDCP_hash
{
public:
    static constexpr int ClassId = 2;
    static constexpr const char* ClassAlgorithm = "SHA1";
    static constexpr int ClassHashSize = 160;
    static bool ClassSelfTest();

    TDCP_sha1() = default;
    ~TDCP_sha1() override;

    const TDCP_hashclass& ClassType() const override;
    void Init() override;
    void Final(void* Digest) override;
    void Burn() override;
    void Update(const void* Buffer, uint32_t Size) override;

    // True when the instance was initialised on the instruction path.
    bool UsesHardware() const noexcept { return fHardware; }

private:
    uint32_t fLenHi = 0, fLenLo = 0;
    uint32_t fIndex = 0;
    uint8_t fHashBuffer[64] = {};
    uint32_t fCurrentHash[5] = {};
    bool fHardware = false;
};

} // namespace kastelo
