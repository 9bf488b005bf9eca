#include "core/common/Guids.h"

#include "platform/rtl/Exception.h"

#include <gtest/gtest.h>

#include <set>

namespace kastelo::test
{
namespace
{

TGUID Bytes(std::initializer_list<std::uint8_t> b)
{
    TGUID g;
    std::copy(b.begin(), b.end(), g.Bytes.begin());
    return g;
}

TEST(GuidToCode, KnownCodes)
{
    struct Case {
        TGUID guid;
        const char* code;
    } cases[] = {
        {TGUID{}, "AAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {Bytes({4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16}), "ASBSEAJGAWEAQCJLBNGA4DSRCA"},
        // All ones: 25 groups of 31 and a last group of three ones and two zero bits.
        {Bytes({255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}),
         "99999999999999999999999996"},
        // Most significant bit of the first byte is the top bit of the first character.
        {Bytes({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "SAAAAAAAAAAAAAAAAAAAAAAAAA"},
        // Lowest bit of the last byte lands in the third bit of the last character.
        {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "AAAAAAAAAAAAAAAAAAAAAAAAAE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GuidToCode(c.guid), c.code);
        EXPECT_EQ(CodeToGuid(c.code), c.guid) << c.code;
    }
}

TEST(GuidToCode, FieldsAreLittleEndianInMemory)
{
    TGUID g = Bytes({4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16});
    EXPECT_EQ(g.D1(), 0x01020304u);
    EXPECT_EQ(g.D2(), 0x0506u);
    EXPECT_EQ(g.D3(), 0x0708u);
}

TEST(CodeToGuid, RoundTripOfRandomGuids)
{
    std::set<std::string> codes;
    for (int i = 0; i < 200; ++i) {
        TGUID g = NewGuid();
        std::string code = GuidToCode(g);
        ASSERT_EQ(code.size(), kGuidCodeLength);
        for (char ch : code)
            ASSERT_NE(kGuidCodeAlphabet.find(ch), std::string_view::npos) << code;
        EXPECT_EQ(CodeToGuid(code), g);
        codes.insert(code);
    }
    EXPECT_EQ(codes.size(), 200u);
}

TEST(CodeToGuid, LastTwoBitsAreIgnored)
{
    // "A" to "D" differ only in the two low bits of the last character.
    EXPECT_EQ(CodeToGuid("AAAAAAAAAAAAAAAAAAAAAAAAAE"), CodeToGuid("AAAAAAAAAAAAAAAAAAAAAAAAAH"));
    EXPECT_TRUE(CodeToGuid("AAAAAAAAAAAAAAAAAAAAAAAAAD").IsNull());
}

TEST(CodeToGuid, WrongLengthGivesZeroGuid)
{
    for (const char* code : {"", "AAAAAAAAAAAAAAAAAAAAAAAAS", "ASBSEAJGAWEAQCJLBNGA4DSRCAA", "I"})
        EXPECT_TRUE(CodeToGuid(code).IsNull()) << code;
}

TEST(CodeToGuid, BadCharactersRaise)
{
    for (char bad : {'I', 'O', '0', '1', 'a', 'z', '-', ' '}) {
        std::string code(26, 'A');
        code[13] = bad;
        try {
            CodeToGuid(code);
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), std::string("Invalid char: ") + bad);
        }
    }
}

TEST(CodeCharToValue, Alphabet)
{
    for (std::size_t i = 0; i < kGuidCodeAlphabet.size(); ++i)
        EXPECT_EQ(CodeCharToValue(kGuidCodeAlphabet[i]), int(i));
}

TEST(NewGuid, IsVersion4)
{
    for (int i = 0; i < 50; ++i) {
        TGUID g = NewGuid();
        EXPECT_EQ(g.D3() >> 12, 4);
        EXPECT_EQ(g.Bytes[8] & 0xC0, 0x80);
    }
}

} // namespace
} // namespace kastelo::test
