/*
 * Checks conversions between code pages, UTF-8 and UTF-16 against fixed byte sequences and by
 * round trips. Input that is malformed or cannot be represented has to raise ECodePageError in the
 * converting calls, while DecodeUtf8 returns -1 and SanitizeUtf8 puts in replacement characters.
 * The Secure variants are held to the results of the plain ones. The current code page is shared
 * state, so the test that changes it sets it back.
 */
#include "platform/rtl/CodePage.h"

#include <gtest/gtest.h>

using namespace kastelo;

namespace
{

TEST(CodePage, Cp1252AllBytesRoundTrip)
{
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<char>(i);
    // Each byte becomes exactly one UTF-16 unit, so the index into wide below is also the byte
    // value.
    std::u16string wide = AnsiToWide(all, 1252);
    ASSERT_EQ(wide.size(), 256u);
    EXPECT_EQ(WideToAnsi(wide, 1252), all);
    EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all, 1252), 1252), all);
    // The 0x80-0x9F block.
    EXPECT_EQ(wide[0x80], u'\u20AC');
    EXPECT_EQ(wide[0x8A], u'\u0160');
    EXPECT_EQ(wide[0x99], u'\u2122');
    EXPECT_EQ(wide[0x9F], u'\u0178');
    EXPECT_EQ(wide[0x81], u'\u0081'); // unassigned bytes keep their value
    EXPECT_EQ(wide[0xE9], u'\u00E9');
}

TEST(CodePage, UnmappableCharacterRaises)
{
    try {
        WideToAnsi(u"pass\u4E2Dword", 1252);
        FAIL();
    } catch (const ECodePageError& e) {
        // The message does not quote the text (it may be a password); the details are fields.
        EXPECT_STREQ(e.what(), "The text contains a character that code page 1252 cannot represent.");
        EXPECT_EQ(e.Character(), 0x4E2Du);
        EXPECT_EQ(e.Offset(), 4u);
    }
    try {
        // In UTF-16 this character is a surrogate pair; the error has to report the joined code
        // point, not its first half.
        WideToAnsi(u"ab\U0001F600", 1252);
        FAIL();
    } catch (const ECodePageError& e) {
        EXPECT_EQ(e.Character(), 0x1F600u);
    }
    EXPECT_THROW(Utf8ToAnsi("\xF0\x9F\x98\x80", 1252), ECodePageError); // U+1F600
    EXPECT_THROW(AnsiLength(u"\u0100", 1252), ECodePageError);
    // The length counts code-page bytes: the euro sign takes one and the digit one, where UTF-8
    // would need four in all.
    EXPECT_EQ(AnsiLength(u"\u20AC1", 1252), 2u);
}

TEST(CodePage, OtherCodePagesThroughIconv)
{
    ASSERT_TRUE(IsCodePageSupported(1251));
    EXPECT_EQ(WideToAnsi(u"\u0416", 1251), "\xC6");
    EXPECT_EQ(AnsiToWide("\xC6", 1251), u"\u0416");
    EXPECT_THROW(WideToAnsi(u"\u00E9\u4E2D", 1251), ECodePageError);
    EXPECT_EQ(WideToAnsi(u"\u00E9", 28591), "\xE9");
    EXPECT_THROW(AnsiToWide("\x81", 932), ECodePageError); // incomplete double-byte sequence
    EXPECT_FALSE(IsCodePageSupported(99999));
    // A refused code page must leave the current one as it was, which the next line checks.
    EXPECT_THROW(SetCodePage(99999), ECodePageError);
    EXPECT_EQ(CodePage(), 1252);
    SetCodePage(1251);
    EXPECT_EQ(WideToAnsi(u"\u0416"), "\xC6");
    // Later tests in the same process expect the default, since calls without a code page argument
    // use the current one.
    SetCodePage(kDefaultCodePage);
}

TEST(CodePage, AppendUtf8EncodesEveryLength)
{
    // The values sit on both sides of each change in length: 0x7F takes one byte and 0x80 two,
    // 0x7FF two and 0x800 three, 0xFFFF three and 0x10000 four.
    const struct {
        uint32_t CodePoint;
        std::string Bytes;
    } cases[] = {
        {0x00, std::string(1, '\0')},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // Starting with text in the string shows that the call appends and does not overwrite.
        std::string out = "x";
        AppendUtf8(out, c.CodePoint);
        EXPECT_EQ(out, "x" + c.Bytes) << std::hex << c.CodePoint;
    }
}

TEST(CodePage, DecodeUtf8MovesPastOneCharacterOrStays)
{
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    size_t pos = 0;
    EXPECT_EQ(DecodeUtf8(s, pos), 'a');
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(DecodeUtf8(s, pos), 0xE9);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(DecodeUtf8(s, pos), 0x20AC);
    EXPECT_EQ(pos, 6u);
    EXPECT_EQ(DecodeUtf8(s, pos), 0x1F600);
    EXPECT_EQ(pos, 10u);
    // Overlong form, surrogate, value above U+10FFFF, cut sequence, stray continuation byte, wrong
    // second byte and impossible lead byte. As pos does not move on failure, a caller that loops
    // has to stop or step on by itself.
    for (const std::string& bad :
         {std::string("\xC0\x80", 2), std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"),
          std::string("\xE2\x82"), std::string("\x80"), std::string("\xC3("), std::string("\xFF")}) {
        pos = 0;
        EXPECT_EQ(DecodeUtf8(bad, pos), -1);
        EXPECT_EQ(pos, 0u);
    }
}

TEST(CodePage, Utf8Utf16Strict)
{
    EXPECT_EQ(Utf8ToUtf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(Utf16ToUtf8(u"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    const char* bad[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x82"};
    for (const char* b : bad) {
        EXPECT_THROW(Utf8ToUtf16(b), ECodePageError) << b;
        EXPECT_FALSE(IsValidUtf8(b));
    }
    EXPECT_THROW(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), ECodePageError);
    EXPECT_THROW(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), ECodePageError);
}

} // namespace

namespace
{

TEST(CodePage, SanitizeUtf8ReplacesEachIllFormedRunOnce)
{
    // A lead byte with the valid continuation bytes after it counts as one run, so E2 82 before
    // "Z" gives one U+FFFD and keeps the "Z". Where the second byte is already out of range, as in
    // ED A0 80, no run forms and each byte is replaced alone, giving three.
    const struct {
        std::string In, Out;
    } cases[] = {
        {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"", ""},
        {"Zo\xEB", "Zo\xEF\xBF\xBD"},                             // a code-page byte
        {"\xE2\x82Z", "\xEF\xBF\xBDZ"},                           // a cut sequence is one character
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                         // cut at the end
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong: no lead byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // above U+10FFFF
        {"a\x80\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {std::string("\0\xFF", 2), std::string("\0\xEF\xBF\xBD", 4)},
    };
    for (const auto& c : cases) {
        const std::string got = SanitizeUtf8(c.In);
        EXPECT_EQ(got, c.Out) << c.In;
        EXPECT_TRUE(IsValidUtf8(got));
    }
}

TEST(CodePage, SecureConversionsMatchThePlainOnes)
{
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<char>(i);
    // The 256 raw bytes are not valid UTF-8, so that code page gets a text of its own. Other pages
    // may have unassigned bytes that make the plain conversion raise; the secure one must then
    // raise too, and there is no result to compare.
    for (int cp : {1252, 1251, 1250, 28591, kCodePageUtf8}) {
        const std::string bytes = cp == kCodePageUtf8 ? std::string("Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC") : all;
        SCOPED_TRACE(cp);
        std::string utf8;
        try {
            utf8 = AnsiToUtf8(bytes, cp);
        } catch (const ECodePageError&) {
            EXPECT_THROW(AnsiToUtf8Secure(bytes, cp), ECodePageError);
            continue;
        }
        EXPECT_EQ(AnsiToUtf8Secure(bytes, cp).View(), utf8);
        EXPECT_EQ(Utf8ToAnsiSecure(utf8, cp).View(), Utf8ToAnsi(utf8, cp));
    }
    // These three letters lie in the 0x80-0x9F block, where code page 1252 differs from Latin-1.
    EXPECT_EQ(Utf8ToAnsiSecure("\xC5\xA0\xC5\x92\xC5\xBD", 1252).View(), "\x8A\x8C\x8E");
    EXPECT_THROW(Utf8ToAnsiSecure("\xE4\xB8\xAD", 1252), ECodePageError);
    EXPECT_THROW(Utf8ToAnsiSecure("\xC3", 1252), ECodePageError);
    EXPECT_THROW(AnsiToUtf8Secure("\x81", 932), ECodePageError);
}

} // namespace
