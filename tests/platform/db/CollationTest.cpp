#include "platform/db/Collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/platform/db/DbTestUtil.h"

namespace kastelo
{
namespace
{

TEST(Collation, FixedOrder)
{
    struct Case {
        const char* A;
        const char* B;
        int Sensitive;
        int Insensitive;
    };
    const Case cases[] = {
        {"a", "B", -1, -1},
        {"B", "b", -1, 0},
        {"b", "B", 1, 0},
        {"abc", "abd", -1, -1},
        {"ab", "abc", -1, -1},
        {"", "a", -1, -1},
        {"same", "same", 0, 0},
        {"\xC3\x84pfel", "\xC3\xA4pfel", -1, 0}, // Äpfel, äpfel
        {"\xC3\xA4", "b", 1, 1},                 // ä after every ASCII letter (code point order)
        {"\xD0\x91", "\xD0\xB0", 1, 1},          // Б after а
        {"\xD0\x90", "\xD0\xB0", -1, 0},         // А, а
        {"x\xFFy", "x\xFFz", -1, -1},            // invalid UTF-8 compares by byte
        {"Zeta12345678", "zeta12345678", -1, 0},
        {"longprefix_A", "longprefix_b", -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CollateText(c.A, c.B, false), c.Sensitive) << c.A << " / " << c.B;
        EXPECT_EQ(CollateText(c.B, c.A, false), -c.Sensitive) << c.B << " / " << c.A;
        EXPECT_EQ(CollateText(c.A, c.B, true), c.Insensitive) << c.A << " / " << c.B;
    }
    EXPECT_EQ(UpperText("ab\xC3\xA4\xD0\xB0"), "AB\xC3\x84\xD0\x90");
    EXPECT_EQ(FoldText("AB\xC3\x84"), "ab\xC3\xA4");
    EXPECT_TRUE(StartsWithFolded("Oslo", "os", true));
    EXPECT_FALSE(StartsWithFolded("Oslo", "os", false));
}

TEST(Collation, MalformedSequencesStayBytes)
{
    // Overlong forms, surrogates and sequences above U+10FFFF are bytes, not characters: the
    // mapping functions keep them as they are and they never equal the character they spell.
    const std::string malformed[] = {
        std::string("\xC0\x80", 2), "\xC1\x81",         "\xE0\x80\x80",     "\xED\xA0\x80",
        "\xF4\x90\x80\x80",         "\xF7\xBF\xBF\xBF", "\xF0\x80\x80\x80",
    };
    for (const std::string& m : malformed) {
        EXPECT_EQ(FoldText(m), m);
        EXPECT_EQ(UpperText(m), m);
        EXPECT_EQ(LowerText(m), m);
    }
    EXPECT_NE(CollateText(std::string("\xC0\x80", 2), std::string(1, '\0'), true), 0);
    EXPECT_NE(CollateText("\xC1\x81", "A", true), 0);
    EXPECT_NE(CollateText("\xC1\x81", "a", true), 0);
    EXPECT_FALSE(StartsWithFolded("\xC1\x81x", "a", true));
    // A malformed byte sorts after every character.
    EXPECT_GT(CollateText("\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF", false), 0);
}

// The dataset's sort (with its integer prefixes) agrees with the collation on random text.
TEST(Collation, DataSetSortMatchesTheCollation)
{
    std::mt19937 rng(7);
    const std::vector<std::string> alphabet = {"a", "A", "b", "B",        "z",        "Z",
                                               "0", " ", "_", "\xC3\xA4", "\xC3\x84", "\xD0\xB0"};
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) {
        std::string s;
        const int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k)
            s += alphabet[rng() % (i % 3 ? 6 : alphabet.size())];
        texts.push_back(s);
    }
    for (bool ci : {false, true})
        for (bool desc : {false, true}) {
            TClientDataSet ds;
            ds.FieldDefs().Add("id", TFieldType::ftInteger);
            ds.FieldDefs().Add("s", TFieldType::ftWideString, 40); // holds every character of the alphabet
            ds.CreateDataSet();
            for (size_t i = 0; i < texts.size(); ++i)
                test::AddRow(ds, {test::I(static_cast<int64_t>(i)), test::S(texts[i])});
            ds.AddIndex("ix", "s", (ci ? ixCaseInsensitive : 0u) | (desc ? ixDescending : 0u));
            ds.SetIndexName("ix");
            std::vector<int> expect(texts.size());
            for (size_t i = 0; i < expect.size(); ++i)
                expect[i] = static_cast<int>(i);
            std::stable_sort(expect.begin(), expect.end(), [&](int a, int b) {
                const int c = CollateText(texts[static_cast<size_t>(a)], texts[static_cast<size_t>(b)], ci);
                return desc ? c > 0 : c < 0;
            });
            EXPECT_EQ(test::Ids(ds), expect) << "ci " << ci << " desc " << desc;
        }
}

} // namespace
} // namespace kastelo
