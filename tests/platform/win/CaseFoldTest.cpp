/*
 * Checks case folding on UTF-8 text and the two comparisons built on the same rule. Folding keeps
 * the byte length in each case here, and bytes that form no valid sequence pass through unchanged,
 * so the comparisons can be checked against FoldCase itself.
 */
#include "platform/win/CaseFold.h"

#include <gtest/gtest.h>

namespace kastelo::test
{
namespace
{

TEST(CaseFoldTest, FoldsCapitalsOfTheCommonScripts)
{
    struct Case {
        const char* in;
        const char* folded;
    } cases[] = {
        {"Options", "options"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"}, // ÉTÉ -> été
        {"\xC3\x97", "\xC3\x97"},                   // × has no small form
        {"\xC5\xB8", "\xC3\xBF"},                   // Ÿ -> ÿ
        {"\xC4\x8C", "\xC4\x8D"},                   // Č -> č
        {"\xCE\xA3", "\xCF\x83"},                   // Σ -> σ
        {"\xD0\x96\xD0\x81", "\xD0\xB6\xD1\x91"},   // ЖЁ -> жё
        {"bad \xC3 \xFF", "bad \xC3 \xFF"},         // invalid UTF-8 stays
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},           // €
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FoldCase(c.in), c.folded) << c.in;
        EXPECT_EQ(FoldCase(c.in).size(), std::string(c.in).size());
        EXPECT_TRUE(SameTextFolded(c.in, c.folded)) << c.in;
        EXPECT_EQ(CompareFolded(c.in, c.folded), 0) << c.in;
    }
}

TEST(CaseFoldTest, CompareOrdersByFoldedBytes)
{
    const char* words[] = {"", "A", "ab", "AC", "b", "\xC3\x89", "\xC3\xA9z"};
    for (const char* a : words)
        for (const char* b : words) {
            // The expected sign comes from the folded strings, for each pair in both orders. "AC"
            // must follow "ab", although the raw byte 'C' is smaller than 'b'.
            const int expected = FoldCase(a) < FoldCase(b) ? -1 : (FoldCase(a) == FoldCase(b) ? 0 : 1);
            EXPECT_EQ(CompareFolded(a, b), expected) << "'" << a << "' vs '" << b << "'";
        }
    EXPECT_FALSE(SameTextFolded("abc", "abd"));
    EXPECT_FALSE(SameTextFolded("abc", "ab"));
}

} // namespace
} // namespace kastelo::test
