/*
 * Checks helpers that split text at a set of delimiter characters, plus a few for suffixes and
 * replacement. Positions and indexes count from 1, which leaves 0 free to mean not found. Fields
 * lie between single delimiters and may be empty, while words are runs of other characters. The
 * tokenizer keeps its place in a position variable that the caller owns and passes back on the
 * next call.
 */
#include "core/ui/WordUtils.h"

#include <gtest/gtest.h>

namespace kastelo
{
namespace
{

const TCharSet kComma = MakeCharSet(",");
const TCharSet kBlanks = MakeCharSet(" ,;");

TEST(Words, FieldsCountEmptiesWordsDoNot)
{
    EXPECT_EQ(GetField(2, "a,,c", kComma), "");
    EXPECT_EQ(GetWord(2, "a,,c", kComma), "c");
    EXPECT_EQ(GetField(1, "a,,c", kComma), "a");
    EXPECT_EQ(GetField(3, "a,,c", kComma), "c");
    EXPECT_EQ(GetField(4, "a,,c", kComma), "");
    EXPECT_EQ(GetField(1, ",x", kComma), "");
    EXPECT_EQ(GetField(2, "a,", kComma), "");
    EXPECT_EQ(CountWords(" ,one  two;three, ", kBlanks), 3);
    EXPECT_EQ(CountWords("", kBlanks), 0);
    // The leading delimiters take 1 and 2, "one" takes 3 to 5 and two spaces take 6 and 7, so the
    // second word starts at 8.
    EXPECT_EQ(WordStartPos(2, " ,one  two", kBlanks), 8);
    EXPECT_EQ(WordStartPos(3, " ,one  two", kBlanks), 0);
    EXPECT_EQ(GetWord(3, "one two", kBlanks), "");
    EXPECT_TRUE(ContainsWord("two", "one two;three", kBlanks));
    EXPECT_FALSE(ContainsWord("Two", "one two;three", kBlanks));
    EXPECT_FALSE(ContainsWord("tw", "one two;three", kBlanks));
}

TEST(Words, NextTokenYieldsTheEmptyLastTokenAndEnds)
{
    const std::string s = "a,,b,";
    std::vector<std::string> tokens;
    int pos = 1;
    // Caps the loop at ten tokens, so a position that stops advancing fails the comparison instead
    // of hanging.
    int guard = 0;
    while (pos <= static_cast<int>(s.size()) + 1 && guard++ < 10)
        tokens.push_back(NextToken(s, pos, kComma));
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_GT(pos, static_cast<int>(s.size()) + 1);

    // A loop on Pos <= Length sees the tokens up to the last delimiter.
    tokens.clear();
    pos = 1;
    while (pos <= static_cast<int>(s.size()))
        tokens.push_back(NextToken(s, pos, kComma));
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "", "b"}));

    pos = 1;
    EXPECT_EQ(NextToken("abc", pos, kComma), "abc");
    // Without a delimiter the position still ends two past the length, 3 + 2 = 5, which stops both
    // loop forms above.
    EXPECT_EQ(pos, 5);
    pos = 2;
    EXPECT_EQ(NextToken("x,yz", pos, kComma), "");
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(NextToken("x,yz", pos, kComma), "yz");
}

TEST(Words, SuffixesAndReplace)
{
    EXPECT_EQ(RightChars("abcdef", 2), "ef");
    EXPECT_EQ(RightChars("ab", 5), "ab");
    EXPECT_EQ(RightChars("ab", 0), "");
    EXPECT_EQ(AddSuffix("Software\\Kastelo", "\\"), "Software\\Kastelo\\");
    EXPECT_EQ(AddSuffix("Software\\", "\\"), "Software\\");
    EXPECT_EQ(RemoveSuffix("Software\\", "\\"), "Software");
    EXPECT_EQ(RemoveSuffix("Software", "\\"), "Software");
    // Inserted text is not searched again, otherwise this call would never end.
    EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(ReplaceAll("abab", "ab", "b"), "bb");
    EXPECT_EQ(ReplaceAll("x", "", "y"), "x");
    EXPECT_EQ(ReplaceAll("Hello", "l", ""), "Heo");
    EXPECT_EQ(IntMax(-3, 2), 2);
}

} // namespace
} // namespace kastelo
