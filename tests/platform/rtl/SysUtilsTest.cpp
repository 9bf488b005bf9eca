/*
 * Pins down the conversions between text and integers, floats, currency and dates, plus some
 * string helpers, by comparing literal inputs with exact results, often from tables. The default
 * settings use a point for decimals; tests that need other separators pass their own
 * TFormatSettings and leave the defaults alone. The C library's numeric locale is changed in one
 * test, by a scoped object. Unusable input raises EConvertError, while the Try and Def variants
 * return false or the given default.
 */
#include "platform/rtl/SysUtils.h"

#include "tests/support/NumericLocale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

using namespace kastelo;

namespace
{

TEST(SysUtils, IntegerText)
{
    // Written as a subtraction because the minus sign would apply to 9223372036854775808, which
    // doesn't fit in a long long.
    EXPECT_EQ(IntToStr(-9223372036854775807LL - 1), "-9223372036854775808");
    // The second argument is a minimum width: 255 is padded to 00FF, while 0xABCDEF keeps its six
    // digits at width 2.
    EXPECT_EQ(IntToHex(255, 4), "00FF");
    EXPECT_EQ(IntToHex(0xABCDEF, 2), "ABCDEF");
    EXPECT_EQ(StrToInt(" 42"), 42);
    EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
    EXPECT_EQ(StrToInt("$FF"), 255);
    EXPECT_EQ(StrToInt("0x10"), 16);
    EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
    // The first two lie one past the ends of the 32-bit range, and the last exceeds 64 bits as
    // well. A leading space is accepted above, a trailing one is not.
    const char* bad[] = {"2147483648", "-2147483649", "", "12 ", "1e3", "+", "0x", "99999999999999999999"};
    for (const char* b : bad)
        EXPECT_THROW(StrToInt(b), EConvertError) << b;
    try {
        StrToInt("abc");
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
    }
    EXPECT_EQ(StrToIntDef("x", 7), 7);
    EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
}

TEST(SysUtils, FloatToStrFifteenDigits)
{
    struct Case {
        double v;
        const char* text;
    };
    // Fifteen significant digits are kept. 123456789012345 has exactly fifteen and stays plain;
    // 1234567890123456 has sixteen, so it is rounded and gets an exponent. Exponents start at 1E15
    // upwards, and downwards between 0.0001 and 0.00001.
    const Case cases[] = {
        {0, "0"},
        {1, "1"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {123456789012345.0, "123456789012345"},
        {1234567890123456.0, "1.23456789012346E15"},
        {1e15, "1E15"},
        {1e20, "1E20"},
        {0.0001, "0.0001"},
        {0.00001, "1E-5"},
        {1.25e-7, "1.25E-7"},
        {100, "100"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
        {std::nan(""), "NAN"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FloatToStr(c.v), c.text) << c.text;
    TFormatSettings comma;
    comma.DecimalSeparator = ',';
    EXPECT_EQ(FloatToStr(2.5, comma), "2,5");
    EXPECT_DOUBLE_EQ(StrToFloat("2,5", comma), 2.5);
    // With a comma as separator the point is an error, not a second accepted form.
    EXPECT_THROW(StrToFloat("2.5", comma), EConvertError);
    EXPECT_DOUBLE_EQ(StrToFloat(" -1.5E3 "), -1500);
    EXPECT_THROW(StrToFloat("1e999"), EConvertError);
    EXPECT_THROW(StrToFloat(""), EConvertError);
}

TEST(SysUtils, FormatFloatAndFormat)
{
    struct Case {
        const char* fmt;
        double v;
        const char* text;
    };
    // A 0 forces a digit and a # allows one, so "0.###" gives 2.5 for 2.5 and drops the point for
    // 2. Sections after a semicolon serve negative values and zero; the negative one gets the
    // value without its sign, hence (1.50). A value that rounds to zero loses its minus: -0.4
    // becomes 0.
    const Case cases[] = {
        {"0.00", 3.14159, "3.14"},
        {"#,##0.00", 1234567.891, "1,234,567.89"},
        {"0.###", 2.5, "2.5"},
        {"0.###", 2, "2"},
        {"#", 0, ""},
        {"0", -0.4, "0"},
        {"000", 7, "007"},
        {"0.00;(0.00)", -1.5, "(1.50)"},
        {"0.00;(0.00);zero", 0, "zero"},
        {"0.00E+00", 12345, "1.23E+04"},
        {"\"$\"0.00", 5, "$5.00"},
        {"0 KB", 12.7, "13 KB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatFloat(c.fmt, c.v), c.text) << c.fmt;
    EXPECT_EQ(Format("Method %s requires %d parameters (%d were passed).", {"Foo", 2, 3}),
              "Method Foo requires 2 parameters (3 were passed).");
    // The double nearest to 1.005 lies slightly below it, so two decimals give 1.00 and not 1.01.
    EXPECT_EQ(Format("%5d|%-5s|%.3d|%x|%.2f|%%", {42, "ab", 7, 255, 1.005}), "   42|ab   |007|FF|1.00|%");
    // The number before the colon picks an argument by position, counted from zero.
    EXPECT_EQ(Format("%1:s %0:s", {"a", "b"}), "b a");
    EXPECT_EQ(Format("%n", {1234.5}), "1,234.50");
    // The three failures are an argument of the wrong type, too few arguments and an unknown
    // conversion letter.
    EXPECT_THROW(Format("%d", {"text"}), EConvertError);
    EXPECT_THROW(Format("%s %s", {"one"}), EConvertError);
    EXPECT_THROW(Format("%q", {1}), EConvertError);
}

TEST(SysUtils, FormatFloatRoundsHalvesAwayFromZero)
{
    struct Case {
        const char* fmt;
        double v;
        const char* text;
    };
    // 2.25 and 0.125 are exact in binary and so are true ties; rounding to even would give 2.2 and
    // 0.12. 1.005 is stored below the tie and goes down. A carry may add a digit: 9.96 becomes
    // 10.0, or 1.0E+01 with an exponent, where the mantissa has to be scaled again.
    const Case cases[] = {
        {"0.0", 2.25, "2.3"},
        {"0.0", -2.25, "-2.3"},
        {"0.00", 0.125, "0.13"},
        {"0.0", 9.96, "10.0"},
        {"0.0", 0.04, "0.0"},
        {"0.0", -0.04, "0.0"},
        {"#.#", 0.06, ".1"},
        {"0", 0.5, "1"},
        {"0", 2.5, "3"},
        {"0.00", 1.005, "1.00"},
        {"0.0E+00", 2.25, "2.3E+00"},
        {"0.0E+00", 9.96, "1.0E+01"},
        {"#,##0.0", 999999.96, "1,000,000.0"},
        {"0.000", 1e-9, "0.000"},
        {"0", 1e20, "100000000000000000000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatFloat(c.fmt, c.v), c.text) << c.fmt << " " << c.v;
}

// A toolkit switches the C library to the user's locale at start; the conversions keep to the
// program's format settings all the same.
TEST(SysUtils, FloatTextIgnoresTheCLibrarysLocale)
{
    // The object must outlive the checks below. A machine without this locale skips the test
    // instead of failing it.
    test::TScopedNumericLocale german("de_DE");
    if (!german.Active()) GTEST_SKIP() << german.Error();
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    // Proves that the switch took effect; without it the checks below would pass and show nothing.
    ASSERT_STREQ(probe, "2,5") << "the C library formats with a comma now";

    EXPECT_EQ(FloatToStr(2.5), "2.5");
    EXPECT_EQ(FloatToStr(1.5e20), "1.5E20");
    EXPECT_EQ(FormatFloat("0.00", 3.14159), "3.14");
    EXPECT_EQ(FormatFloat("0.00E+00", 12345), "1.23E+04");
    EXPECT_EQ(FloatToStrF(1234.5, ffFixed, 15, 2), "1234.50");
    // The 4 counts significant digits, so 1.23456 becomes 1.235; the exponent is written with two
    // digits.
    EXPECT_EQ(FloatToStrF(1234.56, ffExponent, 4, 2), "1.235E+03");
    EXPECT_EQ(Format("%.2f", {1.5}), "1.50");
    EXPECT_DOUBLE_EQ(StrToFloat("2.5"), 2.5);
    EXPECT_DOUBLE_EQ(StrToFloat("-1.25e2"), -125);

    TFormatSettings de;
    de.DecimalSeparator = ',';
    de.ThousandSeparator = '.';
    EXPECT_EQ(FormatFloat("#,##0.0", 1234.5, de), "1.234,5");
    EXPECT_DOUBLE_EQ(StrToFloat("2,5", de), 2.5);
    double v = 0;
    // The point is the thousands separator here, but reading doesn't skip it, so the text fails
    // instead of turning into 25.
    EXPECT_FALSE(TryStrToFloat("2.5", v, de));
}

TEST(SysUtils, FloatTextEdges)
{
    double v = 7;
    // strtod would read "0x10" as 16 and stop quietly after the 1 in "1 2"; here both are refused,
    // since the whole text must be a decimal number.
    for (const char* bad : {"", ".", "+", "-", "+-1", "--1", "1e", "e5", "1e999", "-1e999", "0x10", "1 2"})
        EXPECT_FALSE(TryStrToFloat(bad, v)) << bad;
    EXPECT_EQ(v, 7) << "a failed read leaves the value";
    EXPECT_TRUE(TryStrToFloat("+1.5", v));
    EXPECT_EQ(v, 1.5);
    // Digits may be missing on one side of the point but not on both: "5." and ".5" are read, "."
    // is not.
    EXPECT_TRUE(TryStrToFloat(" 5. ", v));
    EXPECT_EQ(v, 5);
    EXPECT_TRUE(TryStrToFloat(".5", v));
    EXPECT_EQ(v, 0.5);
    EXPECT_TRUE(TryStrToFloat("1e-400", v)) << "underflow reads as zero";
    EXPECT_EQ(v, 0);
    // This is the negative double closest to zero, and it has to survive instead of being flushed
    // to zero.
    EXPECT_TRUE(TryStrToFloat("-4.9e-324", v));
    EXPECT_EQ(v, -4.9e-324);
}

TEST(SysUtils, CurrencyText)
{
    // The scaled value counts ten-thousandths, so 30000 is 3. This expression builds the lowest
    // 64-bit value without a literal that overflows.
    EXPECT_EQ(CurrToStr(Currency::FromScaled(-922337203685477580LL * 10 - 8)), "-922337203685477.5808");
    EXPECT_EQ(CurrToStr(Currency::FromScaled(30000)), "3");
    // A fifth decimal is rounded: -12345.5 ten-thousandths become -12346.
    EXPECT_EQ(StrToCurr("-1.23455").Scaled, -12346);
    EXPECT_EQ(StrToCurr("922337203685477.5807").Scaled, INT64_MAX);
    // One ten-thousandth above the largest value that fits.
    EXPECT_THROW(StrToCurr("922337203685477.5808"), EConvertError);
    EXPECT_THROW(StrToCurr("1.2.3"), EConvertError);
    EXPECT_EQ(Currency::FromDouble(0.5).Scaled, 5000);
    EXPECT_THROW(Currency::FromDouble(1e300), EConvertError);
}

TEST(SysUtils, TextHelpers)
{
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    // Only spaces are removed, so trimming stops at the first tab from either side, whereas Trim
    // takes tabs and line ends too.
    EXPECT_EQ(TrimSpaces("  \ta b\t  "), "\ta b\t");
    EXPECT_EQ(TrimSpaces("   "), "");
    EXPECT_TRUE(StartsText("USER=", "user=x"));
    // A text shorter than the prefix can't match.
    EXPECT_FALSE(StartsText("user=", "user"));
    // Only ASCII letters change; the é passes through untouched.
    EXPECT_EQ(UpperCase("abcé"), "ABCé");
    EXPECT_TRUE(SameText("KastelO", "kastelo"));
    EXPECT_FALSE(SameText("a", "ab"));
    // Without case, a sorts before b. CompareStr looks at the characters themselves, and 'a' (97)
    // comes after 'B' (66).
    EXPECT_LT(CompareText("apple", "Banana"), 0);
    EXPECT_GT(CompareStr("apple", "Banana"), 0);
    // The first flag replaces all matches instead of the first one, the second ignores case.
    EXPECT_EQ(StringReplace("aXbxc", "x", "-", true, true), "a-b-c");
    EXPECT_EQ(StringReplace("aaa", "a", "b", false), "baa");
    EXPECT_EQ(QuotedStr("it's"), "'it''s'");
}

TEST(SysUtils, DatesEncodeDecode)
{
    // Dates count days from 30 December 1899, which makes 1 January 1900 day 2 and the Unix epoch
    // day 25569.
    EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0);
    EXPECT_DOUBLE_EQ(EncodeDate(1900, 1, 1), 2);
    EXPECT_DOUBLE_EQ(EncodeDate(1970, 1, 1), 25569);
    EXPECT_DOUBLE_EQ(EncodeDate(2000, 3, 1), 36586);
    EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
    EXPECT_THROW(EncodeDate(0, 1, 1), EConvertError);
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
    int y, m, d, h, n, s, ms;
    // Below zero the fraction still runs forward within the day: -1.25 is day -1, 29 December, at
    // 0.25 of a day, 06:00. Rounding down to -2 would give 28 December at 18:00.
    DecodeDate(-1.25, y, m, d);
    DecodeTime(-1.25, h, n, s, ms);
    EXPECT_EQ(y * 10000 + m * 100 + d, 18991229);
    EXPECT_EQ(h, 6);
    // The last millisecond of a leap day: a small error in the floating-point sum must not tip it
    // into 1 March.
    TDateTime t = EncodeDate(2024, 2, 29) + EncodeTime(23, 59, 59, 999);
    DecodeDate(t, y, m, d);
    DecodeTime(t, h, n, s, ms);
    EXPECT_EQ(y * 10000 + m * 100 + d, 20240229);
    EXPECT_EQ(h * 10000000 + n * 100000 + s * 1000 + ms, 235959999);
    // Sunday counts as 1.
    EXPECT_EQ(DayOfWeek(EncodeDate(2024, 2, 29)), 5); // Thursday
    EXPECT_EQ(DateTimeToUnix(EncodeDate(2001, 9, 9) + EncodeTime(1, 46, 40, 0)), 1000000000);
    EXPECT_DOUBLE_EQ(UnixToDateTime(0), 25569);
    EXPECT_THROW(DecodeDate(std::nan(""), y, m, d), EConvertError);
}

TEST(SysUtils, FormatAndParseDateTime)
{
    TDateTime t = EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 45);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t), "2024-03-05 14:07:09.045");
    // m means the month, except right after the hour, where mm gives the minutes, 07. The slash
    // stands for the date separator, a hyphen by default.
    EXPECT_EQ(FormatDateTime("d/m/yy h:mm", t), "5-3-24 14:07");
    EXPECT_EQ(FormatDateTime("dddd, mmmm d", t), "Tuesday, March 5");
    EXPECT_EQ(FormatDateTime("h:nn am/pm", t), "2:07 pm");
    // On the 12-hour clock hour 0 is written as 12. The marker follows the case used in the
    // format.
    EXPECT_EQ(FormatDateTime("hh:nn AMPM", EncodeTime(0, 5, 0, 0)), "12:05 AM");
    EXPECT_EQ(FormatDateTime("'at' hh", t), "at 14");
    // A time of exactly midnight is left out of the text.
    EXPECT_EQ(DateTimeToStr(EncodeDate(2024, 3, 5)), "2024-03-05");
    EXPECT_DOUBLE_EQ(StrToDateTime("2024-03-05 14:07:09.045"), t);
    EXPECT_DOUBLE_EQ(StrToDateTime("2024-03-05"), EncodeDate(2024, 3, 5));
    TFormatSettings de;
    de.ShortDateFormat = "dd.mm.yyyy";
    de.DateSeparator = '.';
    EXPECT_DOUBLE_EQ(StrToDateTime("05.03.2024 2:07 PM", de),
                     EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 0, 0));
    // A day that doesn't exist, plain words, an hour out of range and trailing text.
    const char* bad[] = {"2024-02-30", "yesterday", "2024-03-05 25:00", "2024-03-05x"};
    for (const char* b : bad)
        EXPECT_THROW(StrToDateTime(b), EConvertError) << b;
}

TEST(SysUtils, LocalUtcRoundTrip)
{
    TDateTime utc = EncodeDate(2024, 7, 1) + EncodeTime(12, 0, 0, 0);
    TDateTime local = UTCToLocal(utc);
    EXPECT_NEAR(LocalToUTC(local), utc, 1.0 / kMSecsPerDay);
    // The clock is read twice, so five seconds of difference, written as a fraction of a day, are
    // allowed.
    EXPECT_NEAR(UTCToLocal(NowUTC()), Now(), 5.0 / 86400);
}

} // namespace
