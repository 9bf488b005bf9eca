/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time. The raw-buffer
 * functions do the conversion and trust the caller for the output size; the string versions
 * allocate that size and, when decoding, trim the result to what was written.
 */
#include "core/crypto/DCPbase64.h"

#include <array>

namespace kastelo
{
namespace
{

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> MakeDecodeTable()
{
    // Since "=" is outside the alphabet it decodes to 0 too, so Base64Decode can build a padded
    // group like any other and look at the padding afterwards.
    std::array<uint8_t, 256> t{}; // everything else decodes to 0
    for (int i = 0; i < 64; ++i)
        t[uint8_t(kAlphabet[i])] = uint8_t(i);
    return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

} // namespace

uint32_t Base64Encode(const void* Input, void* Output, uint32_t Size)
{
    const auto* in = static_cast<const uint8_t*>(Input);
    auto* out = static_cast<char*>(Output);
    uint32_t i = 0;
    char* o = out;
    // Comparing the remainder, instead of i + 3 with Size, cannot wrap around near the 32-bit
    // limit.
    for (; Size - i >= 3; i += 3) {
        // "Man" is 0x4D616E, whose sextets 19, 22, 5 and 46 give "TWFu".
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    uint32_t rest = Size - i;
    if (rest == 1) {
        // The missing bytes count as zero bits: "M" becomes 0x4D0000, sextets 19 and 16, and so
        // "TQ==".
        uint32_t v = uint32_t(in[i]) << 16;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kPad;
        *o++ = kPad;
    } else if (rest == 2) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kPad;
    }
    return uint32_t(o - out);
}

std::string Base64EncodeStr(std::string_view S)
{
    // Rounds up to whole groups, so 4 bytes take 8 characters.
    std::string r(((S.size() + 2) / 3) * 4, '\0');
    if (!S.empty()) Base64Encode(S.data(), r.data(), uint32_t(S.size()));
    return r;
}

uint32_t Base64Decode(const void* Input, void* Output, uint32_t Size)
{
    const auto* in = static_cast<const uint8_t*>(Input);
    auto* out = static_cast<uint8_t*>(Output);
    uint8_t* o = out;
    for (uint32_t i = 0; Size - i >= 4; i += 4) {
        const uint8_t* g = in + i;
        uint32_t v = uint32_t(kDecode[g[0]]) << 18 | uint32_t(kDecode[g[1]]) << 12 |
                     uint32_t(kDecode[g[2]]) << 6 | kDecode[g[3]];
        *o++ = uint8_t(v >> 16);
        // Moves on to the next group instead of stopping, so padding inside the text shortens just
        // its own group. "TQ==" writes 0x4D and ends here.
        if (g[2] == kPad) continue;
        *o++ = uint8_t(v >> 8);
        if (g[3] == kPad) continue;
        *o++ = uint8_t(v);
    }
    return uint32_t(o - out);
}

std::string Base64DecodeStr(std::string_view S)
{
    std::string r((S.size() / 4) * 3, '\0');
    if (r.empty()) return r;
    // The buffer was sized for unpadded groups; padding leaves one or two bytes of a group
    // unwritten, and those are cut off here.
    r.resize(Base64Decode(S.data(), r.data(), uint32_t(S.size())));
    return r;
}

} // namespace kastelo
