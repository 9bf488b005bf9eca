/*
 * Checks the case mapping of single code points: chosen pairs in both directions, code points that
 * must stay unchanged, and a sweep in which the two mappings must undo each other.
 */
#include "platform/rtl/CharCase.h"

#include <gtest/gtest.h>

using namespace kastelo;

namespace
{

TEST(CharCase, KnownPairs)
{
    // The distance within a pair varies, 0x20 for most letters, 1 or 0x50 for others, and 0x178
    // lies above its lower case 0xFF.
    const struct {
        uint32_t Upper, Lower;
    } pairs[] = {
        {'A', 'a'},     {'Z', 'z'},     {0xC0, 0xE0},   {0xDE, 0xFE},   {0x178, 0xFF},  {0x100, 0x101},
        {0x139, 0x13A}, {0x147, 0x148}, {0x14A, 0x14B}, {0x176, 0x177}, {0x179, 0x17A}, {0x17D, 0x17E},
        {0x391, 0x3B1}, {0x3A9, 0x3C9}, {0x400, 0x450}, {0x40F, 0x45F}, {0x410, 0x430}, {0x42F, 0x44F},
    };
    for (const auto& p : pairs) {
        EXPECT_EQ(LowerCodePoint(p.Upper), p.Lower) << std::hex << p.Upper;
        EXPECT_EQ(UpperCodePoint(p.Lower), p.Upper) << std::hex << p.Lower;
        EXPECT_EQ(LowerCodePoint(p.Lower), p.Lower) << std::hex << p.Lower;
        EXPECT_EQ(UpperCodePoint(p.Upper), p.Upper) << std::hex << p.Upper;
    }
}

TEST(CharCase, UncasedAndUnpairedMapToThemselves)
{
    // Unicode gives some of these a one-way mapping, such as 0x17F to 'S'. They stay unchanged
    // here, since 'S' goes back to 's'.
    for (uint32_t c : {uint32_t('0'), uint32_t('@'), uint32_t('['), 0xD7u, 0xF7u, 0xDFu, 0x130u, 0x131u,
                       0x138u, 0x149u, 0x17Fu, 0x3A2u, 0x3C2u, 0x4E00u, 0x1F600u, 0x10FFFFu}) {
        EXPECT_EQ(LowerCodePoint(c), c) << std::hex << c;
        EXPECT_EQ(UpperCodePoint(c), c) << std::hex << c;
    }
}

TEST(CharCase, MappingsInvertEachOther)
{
    // Whatever lower-casing changes, upper-casing brings back, and the reverse.
    for (uint32_t c = 0; c < 0x800; ++c) {
        const uint32_t l = LowerCodePoint(c), u = UpperCodePoint(c);
        if (l != c) {
            EXPECT_EQ(UpperCodePoint(l), c) << std::hex << c;
        }
        if (u != c) {
            EXPECT_EQ(LowerCodePoint(u), c) << std::hex << c;
        }
    }
}

} // namespace
