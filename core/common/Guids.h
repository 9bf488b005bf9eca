#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kastelo
{

// A GUID in its in-memory layout: a 32-bit field, two 16-bit fields (all three little-endian) and
// eight bytes. Bytes holds the 16 bytes in memory order.
struct TGUID {
    std::array<std::uint8_t, 16> Bytes{};

    std::uint32_t D1() const;
    std::uint16_t D2() const;
    std::uint16_t D3() const;
    bool IsNull() const;
    friend bool operator==(const TGUID&, const TGUID&) = default;
};

// Alphabet of the 26-character object-id code: upper-case letters without I and O, then 2 to 9.
inline constexpr std::string_view kGuidCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kGuidCodeLength = 26;

// A new random GUID (RFC 4122 version 4) from the system's random source. Raises
// kastelo::Exception with the system's message on failure.
void NewGuid(TGUID& Guid);
TGUID NewGuid();

// The 26-character code of 16 bytes: the bytes in memory order read as one bit stream, most
// significant bit first, cut into 5-bit groups over kGuidCodeAlphabet (the last group padded
// with two zero bits).
std::string GuidToCode(const TGUID& Guid);
std::string GuidToCode(std::span<const std::uint8_t, 16> Bytes);

// The GUID of a code. A code whose length is not 26 gives the all-zero GUID; a character outside
// the alphabet raises "Invalid char: " followed by the character. The last two bits are ignored.
TGUID CodeToGuid(std::string_view Code);

// The 5-bit value of one code character; raises "Invalid char: " for any other character.
int CodeCharToValue(char Ch);

} // namespace kastelo
