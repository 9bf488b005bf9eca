/*
 * Checks how Variant values become SQL text, mostly through tables of inputs and exact expected
 * strings. Single values come first, then quoting and control characters, then the templates of
 * FormatVar, whose specifiers write their arguments through the same conversion. Comparing and
 * replacing Variants comes last. Calls that should fail run through a helper that turns the
 * exception into its message, so errors are compared as text too.
 */
#include "core/common/SqlText.h"

#include "platform/rtl/SysUtils.h"

#include <gtest/gtest.h>

namespace kastelo::test
{
namespace
{

Variant Date(int y, int m, int d, int h = 0, int n = 0, int s = 0)
{
    // A date counts whole days and holds the time as a fraction of a day, so the two parts can
    // simply be added.
    return Variant::FromDate(EncodeDate(y, m, d) + EncodeTime(h, n, s, 0));
}

// Gives the message of the Exception that f throws. When nothing is thrown the fixed text comes
// back, so a missing error shows up as a readable mismatch.
std::string Message(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "no exception";
}

// Strings and dates come out quoted, numbers and byte arrays bare. A Currency counts
// ten-thousandths, so 125000 is 12.5. Hours, minutes and seconds get no leading zeros. The literal
// with \x01 is split because the hex escape would otherwise swallow the b after it.
TEST(VarToSQLText, ByType)
{
    const uint8_t bytes[] = {0x01, 0xAB};
    struct Case {
        Variant v;
        std::string text;
    } cases[] = {
        {Variant(), ""},
        {Variant::Null(), "null"},
        {Variant(int16_t(-5)), "-5"},
        {Variant(int32_t(123456)), "123456"},
        {Variant(int8_t(-128)), "-128"},
        {Variant(uint8_t(255)), "255"},
        {Variant(uint16_t(65535)), "65535"},
        {Variant(uint32_t(4294967295u)), "4294967295"},
        {Variant(int64_t(-9000000000000000000)), "-9000000000000000000"},
        {Variant(uint64_t(18446744073709551615u)), "18446744073709551615"},
        {Variant(1.5f), "1.5"},
        {Variant(1.0 / 3), "0.333333333333333"},
        {Variant(Currency{125000}), "12.5"},
        {Date(2024, 3, 5, 7, 8, 9), "'20240305 7:8:9'"},
        {Date(1999, 12, 31, 23, 59, 59), "'19991231 23:59:59'"},
        {Variant("it's"), "'it''s'"},
        {Variant("a\x01"
                 "b\tc"),
         "'a_b\tc'"},
        {Variant::FromAnsi("ansi"), "'ansi'"},
        {Variant(true), "1"},
        {Variant(false), "0"},
        {VarByteArrayOf(std::span<const uint8_t>(bytes)), "0x01AB"},
        {VarByteArrayOf(std::span<const uint8_t>()), "0x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VarToSQLText(c.v), c.text) << c.text;
}

TEST(VarToSQLText, DecimalPointWhateverTheLocale)
{
    // FormatSettings is global and has to be put back for later tests. EXPECT_EQ carries on after
    // a mismatch, so the restoring line still runs when a check fails.
    TFormatSettings saved = FormatSettings;
    FormatSettings.DecimalSeparator = ',';
    FormatSettings.ThousandSeparator = '.';
    EXPECT_EQ(VarToSQLText(Variant(1.5)), "1.5");
    EXPECT_EQ(VarToSQLText(Variant(1234567.25)), "1234567.25");
    FormatSettings = saved;
}

// The message gives the type code in decimal: 8204 is 0x200C, the array flag 0x2000 plus 12 for
// Variant elements. Byte arrays, in contrast, do have a SQL text.
TEST(VarToSQLText, UnknownTypesRaise)
{
    EXPECT_EQ(Message([] { VarToSQLText(Variant::FromError(5)); }), "VarToSQLText: Unknown data type 10.");
    EXPECT_EQ(Message([] {
                  VarToSQLText(VarArrayOf({Variant(1), Variant(2)}));
              }),
              "VarToSQLText: Unknown data type 8204.");
}

TEST(QuoteSQLStr, QuotesAndControlCharacters)
{
    EXPECT_EQ(QuoteSQLStr("a\"b", '"'), "\"a\"\"b\"");
    // The three inner quotes become six, and the closing quote follows them.
    EXPECT_EQ(QuoteSQLStr("a'b''", '\''), "'a''b'''''");
    EXPECT_EQ(QuoteSQLStr("", '\''), "''");
    // Tab, line feed, carriage return and 0x7F stay, while 0x01 and 0x1F become underscores. The
    // second argument names further characters to replace.
    EXPECT_EQ(ReplaceControlChars("a\tb\nc\rd\x01"
                                  "e\x1f"
                                  "f\x7f",
                                  ""),
              "a\tb\nc\rd_e_f\x7f");
    EXPECT_EQ(ReplaceControlChars("x;y'z", ";'"), "x_y_z");
    EXPECT_EQ(ReplaceControlChars("äö", ""), "äö");
}

struct FormatCase {
    std::string tmpl;
    Variant args;
    std::string result;
};

// A specifier without an index takes the element at the current position, counted from 0, and
// moves on. In object_id{=%~,@null~q{ is null}} the value is tested against Null: Null drops the =
// part and writes the inner braces instead, while ID1 keeps it and gives object_id='ID1'. %q
// quotes numbers too, but writes Null as a bare null.
TEST(FormatVar, Templates)
{
    const Variant ab = VarArrayOf({Variant("a"), Variant("b")});
    const FormatCase cases[] = {
        {"%1:q %q", ab, "'b' 'a'"}, // an explicit index does not move the current one
        {"%q %q", ab, "'a' 'b'"},
        {"%0:q%0:q%q", ab, "'a''a''a'"},
        {"%q and %q", Variant(5), "'5' and '5'"}, // one non-array value serves every specifier
        {"user_id=%q", Variant("ABC"), "user_id='ABC'"},
        {"user_id=%q", Variant("x' or '1'='1"), "user_id='x'' or ''1''=''1'"},
        {"section_id<>%q and upper(section_name)=%q", VarArrayOf({Variant("S1"), Variant("NAME")}),
         "section_id<>'S1' and upper(section_name)='NAME'"},
        {"object_id{=%~,@null~q{ is null}}", Variant::Null(), "object_id is null"},
        {"object_id{=%~,@null~q{ is null}}", Variant("ID1"), "object_id='ID1'"},
        {"user_id=%q and object_id{=%~,@null~q{ is null}}", VarArrayOf({Variant("U"), Variant::Null()}),
         "user_id='U' and object_id is null"},
        {"%d|%q|%s", Variant::Null(), "nullnullNULL"}, // a section "|...|" without markers is written whole
        {"%d %q %s %t", Variant::Null(), "null null NULL NULL"},
        {"%d %f %v", Variant(2.5), "2.5 2.5 2.5"},
        {"%q", Variant(7), "'7'"},
        {"%q", Variant(true), "'1'"},
        {"%q", Variant(), "''"},
        {"%q", Variant("'already quoted'"), "'''already quoted'''"}, // a leading quote is data
        {"%q", Variant::FromAnsi("'x"), "'''x'"},
        {"%q", Date(2024, 3, 5, 7, 8, 9), "'20240305 7:8:9'"}, // already quoted: not quoted again
        {"%s",
         Variant("a\x02"
                 "b'c"),
         "a_b'c"},
        {"%s", Date(2024, 3, 5, 7, 8, 9), "'20240305 7:8:9'"},
        {"%t:d %t:t %t", Date(2024, 3, 5, 17, 0, 5), "'20240305' '17:0:5' '20240305 17:0:5'"},
        {"%%%{%}%|%\\", Variant(), "%{}|\\"},
        {"a||b", Variant(), "a|b"},
        {"'a||b{c}'", Variant(), "'a||b{c}'"},     // inside quotes braces and bars are ordinary
        {"\"it's\" {x}", Variant(), "\"it's\" x"}, // the other quote kind is ordinary inside
        {"'%q'", Variant("v"), "''v''"},           // specifiers still work inside quotes
        {"abc%", Variant(1), "abc"},               // ends inside a specifier
        {"abc%1:", ab, "abc"},
        {"ab%~x", Variant(1), "ab"},
        {"ab%t:", Date(2024, 1, 1), "ab"},
        {"The Audit log has been cleaned up.\rOld entries deleted: %d.", Variant(42),
         "The Audit log has been cleaned up.\rOld entries deleted: 42."},
        {"a\\b", Variant(), "ab"}, // a backslash outside quotes is never copied
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatVar(c.tmpl, c.args), c.result) << c.tmpl;
}

// Between the tildes, text after a comma is compared with the value, and a bare name goes to the
// callback. A match sets a flag that drops the group's own text, literals included, in favour of
// the inner braces: {v%~,5~d{five}} gives five for 5 and v6 for 6. In the rows with bars, Null
// sets the flag and the text between the backslashes is left out, while 5 keeps it.
TEST(FormatVar, Conditions)
{
    const FormatCase cases[] = {
        {"{v%~,5~d{five}}", Variant(int32_t(5)), "five"},
        {"{v%~,5~d{five}}", Variant(int32_t(6)), "v6"},
        {"{=%~,~q{ empty}}", Variant(""), " empty"}, // empty value text against a string: ""
        {"{=%~,~q{ empty}}", Variant("x"), "='x'"},
        {"{=%~,~d{ null}}", Variant::Null(), " null"}, // empty value text otherwise: Null
        {"{=%~,~d{ null}}", Variant(3), "=3"},
        {"{=%~,@EMPTY~q{ unassigned}}", Variant(), " unassigned"},
        {"{=%~,@Null~q{ null}}", Variant(0), "='0'"},
        {"{=%~,0~t:d{ no date}}", Variant::FromDate(0), " no date"},
        {"{=%~,0~t:d{ no date}}", Date(2024, 1, 2), "='20240102'"},
        {"{=%~,abc~q{ same}}", Variant("abc"), " same"},
        {"{=%~,abc~q{ same}}", Variant("ABC"), "='ABC'"}, // texts compare exactly
        {"{x=%~n~q}", Variant::Null(), ""}, // no comma, no callback: set by Null, no alternative
        {"{x=%~n~q}", Variant(3), "x='3'"},
        {"{a}{b%~,1~d}{c}", Variant(1), "ac"}, // each group starts with a clear flag
        {"|id=%~~q\\ or id is null\\|", Variant::Null(), "id=null"},
        {"|id=%~~q\\ or id is null\\|", Variant(5), "id='5' or id is null"},
        {"{unclosed %q", Variant("v"), "unclosed 'v'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatVar(c.tmpl, c.args), c.result) << c.tmpl;

    std::vector<std::string> asked;
    // Setting the flag selects the alternative text, so 20 gives " n is big". For 5 the flag is
    // left as it came, and the group is written normally.
    auto big = [&](std::string_view name, const Variant& v, bool& flag) {
        asked.emplace_back(name);
        if (VarToInt(v) > 10) flag = true;
    };
    EXPECT_EQ(FormatVar("{n=%~big~d{ n is big}}", Variant(20), big), " n is big");
    EXPECT_EQ(FormatVar("{n=%~big~d{ n is big}}", Variant(5), big), "n=5");
    EXPECT_EQ(asked, (std::vector<std::string>{"big", "big"}));
}

TEST(FormatVar, Errors)
{
    const Variant ab = VarArrayOf({Variant(1), Variant(2)});
    EXPECT_EQ(Message([] { FormatVar("%x", Variant(1)); }), "FormatVar: Invalid format specifier: x");
    // Digits count as an index only with a colon after them; without it the digit is reported as
    // the specifier.
    EXPECT_EQ(Message([] { FormatVar("%5", Variant(1)); }), "FormatVar: Invalid format specifier: 5");
    // Past the upper bound the whole array is the argument, which has no SQL text.
    EXPECT_EQ(Message([&] { FormatVar("%q %q %q", ab); }),
              "FormatVar: VarToSQLText: Unknown data type 8204.");
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_NE(Message([&] { FormatVar("%5:q", ab); }).rfind("FormatVar: ", 0), std::string::npos);
    EXPECT_EQ(Message([] { FormatVar("{%~,abc~d}", Variant(1)); }).rfind("FormatVar: ", 0), 0u);
}

TEST(FormatVarArgs, PacksTwoOrMore)
{
    // Two arguments are packed into an array and used in turn; the single one below stays a plain
    // value and serves both specifiers.
    EXPECT_EQ(FormatVarArgs("%q-%q", {Variant("a"), Variant("b")}), "'a'-'b'");
    EXPECT_EQ(FormatVarArgs("%q-%q", {Variant("a")}), "'a'-'a'");
    // A single argument is passed on unchanged, an array included.
    EXPECT_EQ(FormatVarArgs("%q-%q", {VarArrayOf({Variant("x"), Variant("y")})}), "'x'-'y'");
    EXPECT_EQ(FormatVarArgs("none", {}), "none");
}

// Type and value both have to agree. In millionths, 1.0000004 is 1000000 just like 1.0, but
// 1.000001 is 1000001. Currency has no such tolerance: one ten-thousandth makes a difference.
TEST(VarEquals, Table)
{
    // b1 and b2 are separate arrays, so equality has to come from their contents. b4 begins with
    // all of b1, so the length must count too.
    const uint8_t b1[] = {1, 2}, b2[] = {1, 2}, b3[] = {1, 3}, b4[] = {1, 2, 0};
    struct Case {
        Variant a, b;
        bool eq;
    } cases[] = {
        {Variant(int32_t(5)), Variant(int32_t(5)), true},
        {Variant(int32_t(5)), Variant(int16_t(5)), false}, // types differ
        {Variant(0.1 + 0.2), Variant(0.3), true},          // compared in millionths
        {Variant(1.0), Variant(1.000001), false},
        {Variant(1.0), Variant(1.0000004), true},
        {Variant::FromDate(45000.5), Variant::FromDate(45000.5000000001), true},
        {Variant(Currency{10000}), Variant(Currency{10000}), true},
        {Variant(Currency{10000}), Variant(Currency{10001}), false},
        {Variant("abc"), Variant("abc"), true},
        {Variant("abc"), Variant("ABC"), false},
        {Variant::Null(), Variant::Null(), true},
        {Variant(), Variant(), true},
        {Variant(), Variant::Null(), false},
        {VarByteArrayOf(std::span<const uint8_t>(b1)), VarByteArrayOf(std::span<const uint8_t>(b2)), true},
        {VarByteArrayOf(std::span<const uint8_t>(b1)), VarByteArrayOf(std::span<const uint8_t>(b3)), false},
        {VarByteArrayOf(std::span<const uint8_t>(b1)), VarByteArrayOf(std::span<const uint8_t>(b4)), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VarEquals(c.a, c.b), c.eq) << VarToSQLText(c.a) << " " << VarToSQLText(c.b);
}

TEST(VariantHelpers, NvlNullIfIfThenVar)
{
    EXPECT_EQ(Nvl(Variant::Null(), Variant(3)), Variant(3));
    EXPECT_EQ(Nvl(Variant(1), Variant(3)), Variant(1));
    EXPECT_TRUE(NullIf(Variant(""), Variant("")).IsNull()); // an empty edit becomes Null
    EXPECT_EQ(NullIf(Variant(""), Variant("x")), Variant("x"));
    // NullIf accepts equal numbers of different integer types, where VarEquals says no, so the two
    // are not interchangeable.
    EXPECT_TRUE(NullIf(Variant(int32_t(0)), Variant(int16_t(0))).IsNull());
    EXPECT_EQ(IfThenVar(true, Variant(1), Variant(2)), Variant(1));
    EXPECT_EQ(IfThenVar(false, Variant(1), Variant(2)), Variant(2));
    EXPECT_EQ(FormatVarDateTime(Variant::Null(), "yyyy-mm-dd"), "NULL");
    EXPECT_EQ(FormatVarDateTime(Date(2024, 3, 5), "yyyy-mm-dd"), "2024-03-05");
}

} // namespace
} // namespace kastelo::test
