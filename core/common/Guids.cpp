/*
 * Makes random 16-byte GUIDs and converts them to and from a 26-character text code. Both
 * directions treat the bytes as one stream of 128 bits, highest bit first, so a GUID survives the
 * round trip. The 32 characters of the alphabet stand for five bits each.
 */
#include "core/common/Guids.h"

#include "platform/rtl/Exception.h"
#include "platform/rtl/SysRandom.h"

#include <cerrno>
#include <cstring>

namespace kastelo
{

std::uint32_t TGUID::D1() const
{
    return std::uint32_t(Bytes[0]) | std::uint32_t(Bytes[1]) << 8 | std::uint32_t(Bytes[2]) << 16 |
           std::uint32_t(Bytes[3]) << 24;
}

std::uint16_t TGUID::D2() const
{
    return std::uint16_t(Bytes[4] | Bytes[5] << 8);
}

std::uint16_t TGUID::D3() const
{
    return std::uint16_t(Bytes[6] | Bytes[7] << 8);
}

bool TGUID::IsNull() const
{
    for (auto b : Bytes)
        if (b) return false;
    return true;
}

void NewGuid(TGUID& Guid)
{
    SysRandomBytes(Guid.Bytes.data(), Guid.Bytes.size());
    // Version 4 in the high nibble of the third field (little-endian: byte 7), variant 10xx.
    Guid.Bytes[7] = std::uint8_t((Guid.Bytes[7] & 0x0F) | 0x40);
    Guid.Bytes[8] = std::uint8_t((Guid.Bytes[8] & 0x3F) | 0x80);
}

TGUID NewGuid()
{
    TGUID g;
    NewGuid(g);
    return g;
}

std::string GuidToCode(std::span<const std::uint8_t, 16> Bytes)
{
    std::string code;
    code.reserve(kGuidCodeLength);
    unsigned acc = 0;
    int bits = 0;
    for (std::uint8_t b : Bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            code += kGuidCodeAlphabet[(acc >> bits) & 0x1F];
        }
        // Only the bits not yet written stay in acc, so it cannot overflow. Bytes FF 00 give 11111
        // = 31, "9", then 11100 = 28, "6".
        acc &= (1u << bits) - 1;
    }
    // 128 bits make 25 full groups and leave three bits, which move up by two.
    if (bits > 0) code += kGuidCodeAlphabet[(acc << (5 - bits)) & 0x1F];
    return code;
}

std::string GuidToCode(const TGUID& Guid)
{
    return GuidToCode(std::span<const std::uint8_t, 16>(Guid.Bytes));
}

int CodeCharToValue(char Ch)
{
    if (Ch >= 'A' && Ch <= 'H') return Ch - 'A';
    if (Ch >= 'J' && Ch <= 'N') return Ch - 'J' + 8;
    if (Ch >= 'P' && Ch <= 'Z') return Ch - 'P' + 13;
    if (Ch >= '2' && Ch <= '9') return Ch - '2' + 24;
    throw Exception(std::string("Invalid char: ") + Ch);
}

TGUID CodeToGuid(std::string_view Code)
{
    TGUID g;
    // Tested before the characters are looked at, so a wrong length gives the null GUID and does
    // not raise.
    if (Code.size() != kGuidCodeLength) return g;
    unsigned acc = 0;
    int bits = 0;
    std::size_t out = 0;
    for (char ch : Code) {
        acc = (acc << 5) | unsigned(CodeCharToValue(ch));
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            g.Bytes[out++] = std::uint8_t(acc >> bits);
            acc &= (1u << bits) - 1;
            // The 26th character completes the 16th byte; its two spare bits are dropped.
            if (out == g.Bytes.size()) break;
        }
    }
    return g;
}

} // namespace kastelo
