/*
 * Declares an incremental SHA-256 hash object that keeps the running state, the message length and
 * the bytes of an unfinished block between calls.
 */
#pragma once
#include "core/crypto/DCPbase.h"

#include <cstdint>

namespace kastelo
{

// SHA-256 (FIPS 180). Uses the processor's SHA instructions when they are there and allowed.
class TDCP_sha256 : public TDCP_hash
{
public:
    static constexpr int ClassId = 28;
    static constexpr const char* ClassAlgorithm = "SHA256";
    static constexpr int ClassHashSize = 256;
    static bool ClassSelfTest();

    TDCP_sha256() = default;
    ~TDCP_sha256() override;

    const TDCP_hashclass& ClassType() const override;
    void Init() override;
    void Final(void* Digest) override;
    void Burn() override;
    void Update(const void* Buffer, uint32_t Size) override;

    bool UsesHardware() const noexcept { return fHardware; }

private:
    // High and low halves of the message length, counted in bits.
    uint32_t fLenHi = 0, fLenLo = 0;
    // Bytes waiting in fHashBuffer, 0 to 63 between updates.
    uint32_t fIndex = 0;
    uint8_t fHashBuffer[64] = {};
    uint32_t fCurrentHash[8] = {};
    bool fHardware = false;
};

} // namespace kastelo
