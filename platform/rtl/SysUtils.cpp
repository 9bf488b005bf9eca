/*
 * Converts integers, floating point numbers, fixed-point currency and date-times to text and back;
 * separators, names and patterns come from the settings passed in, not from the C library's
 * locale. For integers, floats and date-times a Try function does the parsing and reports failure
 * by its result, and the raising and defaulting variants wrap it. Floating point output starts
 * from the digits of to_chars, which the text builders then round, group and place. A date-time is
 * a day count with the time as its fraction, split into whole days and milliseconds before fields
 * are taken. Format and FormatDateTime interpret a pattern and hand the pieces to these helpers.
 */
#include "platform/rtl/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

namespace kastelo
{

TFormatSettings FormatSettings;

namespace
{

// printf's "%.*f" and "%.*e" of a finite value, with a point whatever the C library's locale is
// (a toolkit may have switched it to the user's, where the point can be a comma).
std::string PrintFixed(double Value, int Decimals)
{
    // The integer part of a double has at most 309 digits, so 330 leaves room for the sign and the
    // point besides the decimals, and to_chars cannot run out of space.
    std::string buf(static_cast<size_t>(330 + std::max(Decimals, 0)), '\0');
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), Value, std::chars_format::fixed,
                                 std::max(Decimals, 0));
    buf.resize(static_cast<size_t>(r.ptr - buf.data()));
    return buf;
}

std::string PrintExponent(double Value, int Decimals)
{
    // The callers ask for at most 17 decimals: sign, digit, point, 17 decimals and an exponent
    // such as e-308 take 25 characters, so 64 suffice. A new caller with a larger precision needs
    // a larger buffer.
    char buf[64];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::scientific, std::max(Decimals, 0));
    return std::string(buf, r.ptr);
}

// A decimal number of digits, one point, an optional exponent and an optional leading sign, read
// with a point whatever the C library's locale is. Underflow gives a zero.
bool ParseDecimal(const std::string& Text, double& Value)
{
    const char* p = Text.data();
    const char* end = p + Text.size();
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a plus.
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // from_chars would accept a minus of its own, so without this test "+-5" would read as -5.
    if (p == end || *p == '+' || *p == '-') return false;
    double v = 0;
    const auto r = std::from_chars(p, end, v, std::chars_format::general);
    // The number must reach the end of the text; "1.5.2" stops at the second point and fails.
    if (r.ptr != end) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // Out of range: too small (a negative exponent) reads as zero, too large fails.
        const char* e = std::find_if(p, end, [](char c) { return c == 'e' || c == 'E'; });
        // from_chars reports overflow and underflow with the same code and leaves v alone, so the
        // exponent's sign decides: 1e-400 goes on as zero, 1e400 returns false.
        if (e == end || e + 1 == end || e[1] != '-') return false;
        v = 0;
    } else if (r.ec != std::errc()) {
        return false;
    }
    // Value is written only on success. FloatToStrF ignores the result and depends on its variable
    // keeping the old number after a failure.
    Value = negative ? -v : v;
    return true;
}

// Control characters count as blanks too. The cast matters where char is signed: the bytes of
// UTF-8 characters above 127 would be negative there and pass as blanks.
bool IsBlank(char c)
{
    return static_cast<unsigned char>(c) <= ' ';
}
// Only ASCII letters change, whose two cases lie 32 apart. The bytes of multi-byte UTF-8
// characters pass through untouched, so a text keeps its length and stays valid.
char Upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

[[noreturn]] void RaiseInvalidInt(std::string_view S)
{
    throw EConvertError("'" + std::string(S) + "' is not a valid integer value");
}
[[noreturn]] void RaiseInvalidFloat(std::string_view S)
{
    throw EConvertError("'" + std::string(S) + "' is not a valid floating point value");
}

// Parses sign, digits (decimal or "$"/"0x" hex) into magnitude; false when malformed or the
// magnitude exceeds Max.
bool ParseInteger(std::string_view S, bool& Negative, uint64_t& Magnitude, uint64_t MaxPositive,
                  uint64_t MaxNegative)
{
    size_t i = 0;
    // Blanks are skipped in front only; one behind the digits ends in the false branch of the
    // digit loop.
    while (i < S.size() && IsBlank(S[i]))
        ++i;
    Negative = false;
    if (i < S.size() && (S[i] == '+' || S[i] == '-')) {
        Negative = S[i] == '-';
        ++i;
    }
    int base = 10;
    // The prefix comes after the sign, so "-$10" reads as -16, as does "-0x10".
    if (i < S.size() && S[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < S.size() && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Refuses an empty text, a lone sign and a bare "$" or "0x", which would otherwise read as
    // zero.
    if (i >= S.size()) return false;
    // Two's complement reaches one further below zero than above it: with the 32-bit limits
    // -2147483648 parses and 2147483648 does not.
    uint64_t limit = Negative ? MaxNegative : MaxPositive;
    uint64_t v = 0;
    for (; i < S.size(); ++i) {
        char c = S[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // With the limit 2147483647 and v at 214748364, the digit 7 passes because (2147483647 -
        // 7) / 10 is 214748364, while the digit 8 gives 214748363 and fails before anything is
        // multiplied.
        if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    Magnitude = v;
    return true;
}

// Decimal digits and exponent of a finite non-zero |Value| rounded to Precision significant
// digits: Value = 0.d1d2d3... * 10^Exponent. Trailing zeros are removed.
void DecimalDigits(double Value, int Precision, std::string& Digits, int& Exponent)
{
    // One digit stands before the point, so Precision - 1 decimals make Precision significant
    // digits: 1234.5 with 5 gives 1.2345e+03.
    const std::string buf = PrintExponent(std::fabs(Value), Precision - 1);
    Digits.clear();
    const char* p = buf.c_str();
    for (; *p && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') Digits.push_back(*p);
    // The + 1 turns d.ddd into 0.dddd: 1.2345e+03 becomes the digits 12345 with exponent 4. The
    // exponent is thus the number of digits before the point.
    Exponent = (*p == 'e') ? std::atoi(p + 1) + 1 : 1;
    // One digit stays in any case, because GeneralText reads digits[0] without a test.
    while (Digits.size() > 1 && Digits.back() == '0')
        Digits.pop_back();
    if (Digits == "0") Exponent = 0;
}

// "%.*f" of a non-negative finite value taken to 17 significant digits and then rounded half
// away from zero, as display formats round (2.25 with one decimal gives 2.3).
std::string RoundedFixed(double Value, int Decimals)
{
    Decimals = std::max(Decimals, 0);
    std::string digits; // Value = 0.digits * 10^exp10
    long exp10 = 1;
    if (Value == 0) {
        digits = "0";
    } else {
        // Here 16 decimals make the 17 significant digits. Rounding these decimal digits instead
        // of the binary value lets a number typed as a tie round up although its double lies
        // slightly beside it.
        const std::string e = PrintExponent(Value, 16);
        const size_t ePos = e.find('e');
        for (size_t i = 0; i < ePos; ++i)
            if (e[i] != '.') digits.push_back(e[i]);
        exp10 = std::atol(e.c_str() + ePos + 1) + 1;
    }
    // 9.96 with one decimal has exp10 1, so keep is 2: the digits 99 stay and the following 6
    // decides the rounding.
    const long keep = exp10 + Decimals; // the digits that stay
    // Even the first digit lies beyond the rounding position: 0.004 with one decimal has exp10 -2
    // and keep -1, so the result is zero.
    if (keep < 0) {
        digits = "0";
        exp10 = 1;
    } else if (keep < static_cast<long>(digits.size())) {
        const bool up = digits[static_cast<size_t>(keep)] >= '5';
        digits.resize(static_cast<size_t>(keep));
        if (up) {
            // The carry runs left through the nines. For 9.96 with one decimal 99 turns into 00, i
            // falls below 0 and a leading 1 is inserted; exp10 grows to 2 and the text becomes
            // 10.0.
            long i = keep - 1;
            while (i >= 0 && digits[static_cast<size_t>(i)] == '9')
                digits[static_cast<size_t>(i--)] = '0';
            if (i >= 0) {
                ++digits[static_cast<size_t>(i)];
            } else {
                digits.insert(digits.begin(), '1');
                ++exp10;
            }
        }
        // With keep at 0 and no rounding up nothing is left: 0.04 with one decimal becomes a plain
        // zero. 0.06 does round up, has 1 inserted above and gives 0.1.
        if (digits.empty()) {
            digits = "0";
            exp10 = 1;
        }
    }
    // Positions outside the stored digits read as 0. This fills the zeros behind the point, as in
    // 0.05, where exp10 is -1 and position -1 is asked for first, and those behind the last digit.
    const auto digitAt = [&](long i) {
        return i >= 0 && i < static_cast<long>(digits.size()) ? digits[static_cast<size_t>(i)] : '0';
    };
    std::string out;
    if (exp10 <= 0) out = "0";
    for (long i = 0; i < exp10; ++i)
        out.push_back(digitAt(i));
    if (Decimals > 0) {
        out.push_back('.');
        for (long i = exp10; i < exp10 + Decimals; ++i)
            out.push_back(digitAt(i));
    }
    return out;
}

std::string SpecialFloat(double Value)
{
    // NaN has to be tested first: each comparison with it is false, so it would come out as INF
    // below.
    if (std::isnan(Value)) return "NAN";
    return Value < 0 ? "-INF" : "INF";
}

std::string GroupThousands(const std::string& IntDigits, char Sep)
{
    std::string out;
    int n = static_cast<int>(IntDigits.size());
    for (int i = 0; i < n; ++i) {
        out.push_back(IntDigits[static_cast<size_t>(i)]);
        // The distance to the right end decides: 1234567 gets a separator after the 1 with 6
        // digits left and after the 4 with 3 left, but none after the 7. A zero Sep switches
        // grouping off.
        int left = n - i - 1;
        if (left > 0 && left % 3 == 0 && Sep != 0) out.push_back(Sep);
    }
    return out;
}

// "%.*f" with the decimal separator of the settings and optional grouping.
std::string FixedText(double Value, int Decimals, bool Group, const TFormatSettings& Settings)
{
    if (!std::isfinite(Value)) return SpecialFloat(Value);
    if (Decimals < 0) Decimals = 0;
    if (Decimals > 18) Decimals = 18;
    // This rounds the exact binary value, unlike RoundedFixed: 2.675 is stored slightly below
    // itself and gives 2.67 with two decimals. The sign is left out here and added later.
    const std::string s = PrintFixed(std::fabs(Value), Decimals);
    std::string intPart = s, frac;
    auto dot = s.find('.');
    if (dot != std::string::npos) {
        intPart = s.substr(0, dot);
        frac = s.substr(dot + 1);
    }
    // A negative number that rounds to zero loses its minus: -0.004 with two decimals prints 0.00,
    // not -0.00.
    bool zero = s.find_first_not_of("0.") == std::string::npos;
    std::string out = (Value < 0 && !zero) ? "-" : "";
    out += Group ? GroupThousands(intPart, Settings.ThousandSeparator) : intPart;
    if (!frac.empty()) {
        out.push_back(Settings.DecimalSeparator);
        out += frac;
    }
    return out;
}

std::string ExponentText(double Value, int Precision, int ExpDigits, bool PlusSign,
                         const TFormatSettings& Settings)
{
    if (!std::isfinite(Value)) return SpecialFloat(Value);
    // The clamp also keeps the text within PrintExponent's fixed buffer.
    if (Precision < 1) Precision = 1;
    if (Precision > 18) Precision = 18;
    // Trailing zeros stay, unlike in GeneralText: 1234.5 with Precision 6 and three exponent
    // digits gives 1.23450E+003.
    const std::string s = PrintExponent(std::fabs(Value), Precision - 1);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    // atoi reads the signed exponent behind the e and drops its leading zeros; the loop below pads
    // it anew to at least ExpDigits digits and never cuts it.
    int exp = std::atoi(s.c_str() + e + 1);
    auto dot = mant.find('.');
    if (dot != std::string::npos) mant[dot] = Settings.DecimalSeparator;
    std::string out = Value < 0 ? "-" : "";
    out += mant;
    out.push_back('E');
    if (exp < 0)
        out.push_back('-');
    else if (PlusSign)
        out.push_back('+');
    std::string ed = std::to_string(std::abs(exp));
    while (static_cast<int>(ed.size()) < ExpDigits)
        ed.insert(ed.begin(), '0');
    return out + ed;
}

std::string GeneralText(double Value, int Precision, int ExpDigits, const TFormatSettings& Settings)
{
    if (!std::isfinite(Value)) return SpecialFloat(Value);
    // Zero is answered here because DecimalDigits is meant for non-zero values; a negative zero
    // also prints as 0.
    if (Value == 0) return "0";
    if (Precision < 1) Precision = 1;
    if (Precision > 18) Precision = 18;
    std::string digits;
    int exponent;
    DecimalDigits(Value, Precision, digits, exponent);
    std::string out = Value < 0 ? "-" : "";
    // The exponent counts the digits before the point. 0.0001 has -3 and stays fixed, 0.00001 has
    // -4 and prints as 1E-5; with Precision 15, 1E14 prints in full and 1E15 in this form.
    if (exponent > Precision || exponent < -3) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back(Settings.DecimalSeparator);
            out.append(digits, 1);
        }
        out.push_back('E');
        // The digits were counted as 0.d1d2..., but one digit is printed before the separator
        // here, so the exponent drops by one.
        int e = exponent - 1;
        if (e < 0) out.push_back('-');
        std::string ed = std::to_string(std::abs(e));
        while (static_cast<int>(ed.size()) < ExpDigits)
            ed.insert(ed.begin(), '0');
        return out + ed;
    }
    // A value below one: 0.0012 has the digits 12 and exponent -2, so two zeros go between the
    // separator and the digits.
    if (exponent <= 0) {
        out += "0";
        out.push_back(Settings.DecimalSeparator);
        out.append(static_cast<size_t>(-exponent), '0');
        out += digits;
        return out;
    }
    size_t e = static_cast<size_t>(exponent);
    // An integer whose trailing zeros were removed gets them back: 1200 comes as the digits 12
    // with exponent 4, so two zeros are appended. 12.5 has more digits than its exponent 2 and is
    // split after the 12.
    if (digits.size() <= e) {
        out += digits;
        out.append(e - digits.size(), '0');
    } else {
        out.append(digits, 0, e);
        out.push_back(Settings.DecimalSeparator);
        out.append(digits, e);
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
std::string IntToStr(int64_t Value)
{
    return std::to_string(Value);
}
std::string UIntToStr(uint64_t Value)
{
    return std::to_string(Value);
}

std::string IntToHex(uint64_t Value, int Digits)
{
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    // The digits come from the low end, hence the inserts at the front. The loop runs at least
    // once, so zero gives "0". Digits is a minimum: 255 with 4 gives 00FF, and longer numbers are
    // not cut.
    do {
        s.insert(s.begin(), hex[Value & 15]);
        Value >>= 4;
    } while (Value != 0);
    while (static_cast<int>(s.size()) < Digits)
        s.insert(s.begin(), '0');
    return s;
}

bool TryStrToInt64(std::string_view S, int64_t& Value)
{
    bool neg;
    uint64_t mag;
    if (!ParseInteger(S, neg, mag, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
                      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1))
        return false;
    // The negation is done unsigned because the magnitude 2^63 has no positive int64_t; 0 - mag
    // gives the bit pattern of the smallest value.
    Value = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    return true;
}

bool TryStrToInt(std::string_view S, int32_t& Value)
{
    bool neg;
    uint64_t mag;
    if (!ParseInteger(S, neg, mag, 0x7FFFFFFFu, 0x80000000u)) return false;
    // Widening to 64 bits first makes room for the magnitude 2147483648, which an int32_t cannot
    // hold before it is negated.
    Value = neg ? static_cast<int32_t>(-static_cast<int64_t>(mag)) : static_cast<int32_t>(mag);
    return true;
}

bool TryStrToUInt64(std::string_view S, uint64_t& Value)
{
    bool neg;
    uint64_t mag;
    if (!ParseInteger(S, neg, mag, std::numeric_limits<uint64_t>::max(), 0)) return false;
    Value = mag;
    return true;
}

int32_t StrToInt(std::string_view S)
{
    int32_t v;
    // The message quotes S as it came in, with its blanks.
    if (!TryStrToInt(S, v)) RaiseInvalidInt(S);
    return v;
}
int64_t StrToInt64(std::string_view S)
{
    int64_t v;
    if (!TryStrToInt64(S, v)) RaiseInvalidInt(S);
    return v;
}
uint64_t StrToUInt64(std::string_view S)
{
    uint64_t v;
    if (!TryStrToUInt64(S, v)) RaiseInvalidInt(S);
    return v;
}
int32_t StrToIntDef(std::string_view S, int32_t Default)
{
    int32_t v;
    // A number out of range gives Default just as malformed text does.
    return TryStrToInt(S, v) ? v : Default;
}
int64_t StrToInt64Def(std::string_view S, int64_t Default)
{
    int64_t v;
    return TryStrToInt64(S, v) ? v : Default;
}

// ---------------------------------------------------------------------------------------------
std::string FloatToStr(double Value, const TFormatSettings& Settings)
{
    // Fifteen significant digits hide the noise of binary fractions: 0.1 + 0.2 prints as 0.3. The
    // exponent gets no padding.
    return GeneralText(Value, 15, 0, Settings);
}

std::string FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits,
                        const TFormatSettings& Settings)
{
    if (Precision < 1) Precision = 1;
    if (Precision > 18) Precision = 18;
    switch (Format) {
    case ffGeneral:
        return GeneralText(Value, Precision, Digits, Settings);
    case ffExponent:
        return ExponentText(Value, Precision, Digits, true, Settings);
    case ffFixed:
    case ffNumber:
    case ffCurrency: {
        if (!std::isfinite(Value)) return SpecialFloat(Value);
        // With more integer digits than Precision the fixed layout would show digits that were
        // never asked for, so the exponent form is used: 123456 with Precision 5 gives 1.2346E+05.
        if (Value != 0 && std::fabs(Value) >= std::pow(10.0, Precision))
            return ExponentText(Value, Precision, 2, true, Settings);
        // Round to Precision significant digits first, then lay out with Digits decimals.
        double rounded = Value;
        // 1234.567 with Precision 5 becomes 1234.6 and then prints as 1234.60 with two decimals.
        // If the text did not parse, rounded would keep Value.
        ParseDecimal(PrintExponent(Value, Precision - 1), rounded);
        std::string s = FixedText(rounded, Digits, Format != ffFixed, Settings);
        if (Format == ffCurrency) {
            // The minus moves in front of the currency string: -5 with "$" and two decimals gives
            // -$5.00.
            if (!s.empty() && s[0] == '-') return "-" + Settings.CurrencyString + s.substr(1);
            return Settings.CurrencyString + s;
        }
        return s;
    }
    }
    return GeneralText(Value, Precision, Digits, Settings);
}

namespace
{

// One section of a FormatFloat pattern after parsing. "#,##0.0#" gives group, one intZeros, one
// fracZeros and one fracHashes, with empty prefix and suffix.
struct FloatSection {
    std::string prefix, suffix;
    int intZeros = 0;   // minimum integer digits
    int fracZeros = 0;  // forced decimals
    int fracHashes = 0; // optional decimals after the forced ones
    bool hasDot = false;
    bool group = false;
    bool exponent = false;
    bool expPlus = false;
    int expDigits = 0;
    // False when the section is literal text only; ApplySection then prints the prefix and no
    // number.
    bool anyPlaceholder = false;
};

// Works in two passes. The first finds the span from the first to the last placeholder while
// stepping over quoted text; what lies outside becomes prefix and suffix. The second counts the
// placeholders inside that span.
FloatSection ParseSection(std::string_view F)
{
    FloatSection s;
    // Find placeholder region.
    size_t first = std::string_view::npos, last = 0;
    for (size_t i = 0; i < F.size(); ++i) {
        char c = F[i];
        if (c == '"' || c == '\'') {
            size_t j = F.find(c, i + 1);
            // An unclosed quote runs to the end of the section, so nothing behind it counts as a
            // placeholder.
            i = (j == std::string_view::npos) ? F.size() : j;
            continue;
        }
        if (c == '0' || c == '#' || c == '.' || c == ',') {
            if (first == std::string_view::npos) first = i;
            last = i;
        } else if ((c == 'E' || c == 'e') && first != std::string_view::npos && i + 1 < F.size() &&
                   (F[i + 1] == '+' || F[i + 1] == '-')) {
            // The zeros behind E+ or E- belong to the exponent. They extend the span and are
            // stepped over together, so the suffix starts behind them.
            size_t j = i + 2;
            while (j < F.size() && F[j] == '0')
                ++j;
            last = j - 1;
            i = j - 1;
        }
    }
    // Drops the quotes and keeps what they enclose: 0" pcs" has the suffix " pcs". Different
    // quotes protect each other, as each is closed only by its own kind.
    auto literal = [](std::string_view part) {
        std::string out;
        for (size_t i = 0; i < part.size(); ++i) {
            char c = part[i];
            if (c == '"' || c == '\'') {
                size_t j = part.find(c, i + 1);
                if (j == std::string_view::npos) j = part.size();
                out.append(part.substr(i + 1, j - i - 1));
                i = j;
            } else {
                out.push_back(c);
            }
        }
        return out;
    };
    if (first == std::string_view::npos) {
        s.prefix = literal(F);
        return s;
    }
    s.anyPlaceholder = true;
    s.prefix = literal(F.substr(0, first));
    s.suffix = literal(F.substr(last + 1));
    std::string_view body = F.substr(first, last - first + 1);
    bool afterDot = false;
    bool seenZero = false;
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if ((c == 'E' || c == 'e') && i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) {
            s.exponent = true;
            s.expPlus = body[i + 1] == '+';
            // Counts the exponent's minimum digits: E+00 gives 2, so an exponent of 5 prints as
            // E+05.
            for (size_t j = i + 2; j < body.size() && body[j] == '0'; ++j)
                ++s.expDigits;
            break;
        }
        if (c == '.') {
            if (!afterDot) s.hasDot = true;
            afterDot = true;
        } else if (c == ',') {
            if (!afterDot) s.group = true;
        } else if (c == '0') {
            if (afterDot) {
                // A zero behind optional places makes these forced as well, since they lie left of
                // it: "0.0##0" ends with four forced decimals and no optional ones.
                s.fracZeros += 1 + s.fracHashes;
                s.fracHashes = 0;
            } else {
                seenZero = true;
                ++s.intZeros;
            }
        } else if (c == '#') {
            // Behind the point a # is an optional decimal. Before it, a # that follows a zero
            // counts as a zero, so "0#" prints 5 as 05; a # ahead of the first zero asks for
            // nothing.
            if (afterDot)
                ++s.fracHashes;
            else if (seenZero)
                ++s.intZeros;
        }
    }
    return s;
}

std::string ApplySection(const FloatSection& s, double Value, bool ShowSign, const TFormatSettings& Settings)
{
    if (!s.anyPlaceholder) return s.prefix;
    double a = std::fabs(Value);
    // The value is rounded to the forced and optional decimals together; the optional ones that
    // end in zeros are removed afterwards.
    int decimals = s.fracZeros + s.fracHashes;
    std::string number;
    if (s.exponent) {
        int intDigits = s.intZeros > 0 ? s.intZeros : 1;
        int exp = 0;
        if (a != 0) {
            // Picks the exponent that leaves intDigits digits before the point: 12345 with
            // "00.0E+0" has a logarithm of 4.09, so exp is 4 - 1 = 3, m is 12.345 and the text
            // becomes 12.3E+3.
            exp = static_cast<int>(std::floor(std::log10(a))) - (intDigits - 1);
            double m = a / std::pow(10.0, exp);
            const std::string t = RoundedFixed(m, decimals);
            // Rounding can carry into one more integer digit: 9.99 with "0.0E+0" would print as
            // 10.0E+0. The trial text shows this, the exponent goes up by one and the result is
            // 1.0E+1.
            if (static_cast<int>(t.find('.') == std::string::npos ? t.size() : t.find('.')) > intDigits) {
                ++exp;
                m = a / std::pow(10.0, exp);
            }
            a = m;
        }
        number = RoundedFixed(a, decimals);
        std::string e = std::to_string(std::abs(exp));
        while (static_cast<int>(e.size()) < s.expDigits)
            e.insert(e.begin(), '0');
        std::string frac, ip = number;
        auto dot = number.find('.');
        if (dot != std::string::npos) {
            ip = number.substr(0, dot);
            frac = number.substr(dot + 1);
        }
        // Only zeros beyond the forced decimals go: 1.5 with "0.0#" is rounded to 1.50 and then
        // loses the last zero.
        while (static_cast<int>(frac.size()) > s.fracZeros && !frac.empty() && frac.back() == '0')
            frac.pop_back();
        number = ip;
        if (!frac.empty()) number += std::string(1, Settings.DecimalSeparator) + frac;
        number += "E";
        number += exp < 0 ? "-" : (s.expPlus ? "+" : "");
        number += e;
    } else {
        const std::string t = RoundedFixed(a, decimals);
        std::string ip = t, frac;
        auto dot = t.find('.');
        if (dot != std::string::npos) {
            ip = t.substr(0, dot);
            frac = t.substr(dot + 1);
        }
        while (static_cast<int>(frac.size()) > s.fracZeros && !frac.empty() && frac.back() == '0')
            frac.pop_back();
        // Minimum integer digits; no leading "0" when the format has none.
        size_t nz = ip.find_first_not_of('0');
        // RoundedFixed writes a zero before the point for values below one. It is removed and
        // refilled only as the pattern asks: 0.5 prints as .5 with "#.0" and as 0.5 with "0.0".
        ip = nz == std::string::npos ? std::string() : ip.substr(nz);
        while (static_cast<int>(ip.size()) < s.intZeros)
            ip.insert(ip.begin(), '0');
        // Grouping follows the padding, so filled zeros are grouped as well: 12 with "0,000" and a
        // comma as separator gives 0,012.
        if (s.group) ip = GroupThousands(ip, Settings.ThousandSeparator);
        number = ip;
        if (!frac.empty()) number += std::string(1, Settings.DecimalSeparator) + frac;
        // The rounded text decides about the sign, not the value: -0.001 with "0.00" prints as
        // 0.00.
        bool allZero = t.find_first_not_of("0.") == std::string::npos;
        if (allZero) ShowSign = false;
    }
    // The minus precedes the prefix: -5 with "$0" gives -$5.
    return (ShowSign && Value < 0 ? "-" : "") + s.prefix + number + s.suffix;
}

} // namespace

std::string FormatFloat(std::string_view Fmt, double Value, const TFormatSettings& Settings)
{
    if (!std::isfinite(Value)) return SpecialFloat(Value);
    if (Fmt.empty()) return FloatToStr(Value, Settings);
    std::vector<std::string_view> sections;
    size_t start = 0;
    for (size_t i = 0; i < Fmt.size(); ++i) {
        char c = Fmt[i];
        if (c == '"' || c == '\'') {
            size_t j = Fmt.find(c, i + 1);
            // A semicolon between quotes does not split the pattern. An unclosed quote takes in
            // the rest, so the current section becomes the last one.
            i = (j == std::string_view::npos) ? Fmt.size() - 1 : j;
        } else if (c == ';') {
            sections.push_back(Fmt.substr(start, i - start));
            start = i + 1;
        }
    }
    sections.push_back(Fmt.substr(start));
    // A section for negative values shows the sign in its own way, so none is added: -5 with
    // "0;(0)" gives (5). When that section is empty the first one serves, with a minus.
    if (Value < 0 && sections.size() >= 2 && !sections[1].empty())
        return ApplySection(ParseSection(sections[1]), Value, false, Settings);
    if (Value == 0 && sections.size() >= 3 && !sections[2].empty())
        return ApplySection(ParseSection(sections[2]), Value, false, Settings);
    // A zero without a section of its own lands here too, as does a positive value whatever the
    // number of sections.
    return ApplySection(ParseSection(sections[0]), Value, true, Settings);
}

bool TryStrToFloat(std::string_view S, double& Value, const TFormatSettings& Settings)
{
    std::string t = Trim(S);
    if (t.empty()) return false;
    std::string c;
    c.reserve(t.size());
    for (char ch : t) {
        // The separator is compared first, so a point or a comma passes only in that role: with a
        // comma as separator "1,5" reads as 1.5 and "1.5" is refused. Thousand separators are
        // therefore refused as well.
        if (ch == Settings.DecimalSeparator)
            c.push_back('.');
        else if (ch == '.' || ch == ',' || ch == ' ')
            return false;
        else if ((ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == 'e' || ch == 'E')
            c.push_back(ch);
        else
            return false;
    }
    double v = 0;
    // The characters were only filtered so far; ParseDecimal judges their order and refuses texts
    // such as "1e" or "--1".
    if (!ParseDecimal(c, v) || !std::isfinite(v)) return false;
    Value = v;
    return true;
}

double StrToFloat(std::string_view S, const TFormatSettings& Settings)
{
    double v;
    if (!TryStrToFloat(S, v, Settings)) RaiseInvalidFloat(S);
    return v;
}
double StrToFloatDef(std::string_view S, double Default, const TFormatSettings& Settings)
{
    double v;
    return TryStrToFloat(S, v, Settings) ? v : Default;
}

// ---------------------------------------------------------------------------------------------
Currency Currency::FromDouble(double Value)
{
    double scaled = std::nearbyint(Value * kScale); // round half to even in the default mode
    // The range is tested on the double, because casting one that does not fit has no defined
    // result. The bound is 2^63: as the first value too large it is refused above, while its
    // negative still fits and passes.
    if (!std::isfinite(scaled) || scaled >= 9.2233720368547758e18 || scaled < -9.2233720368547758e18)
        throw EConvertError("Currency value out of range");
    return Currency{static_cast<int64_t>(scaled)};
}

std::string CurrToStr(Currency Value, const TFormatSettings& Settings)
{
    bool neg = Value.Scaled < 0;
    // Negating as unsigned also works for the smallest int64_t, which has no positive counterpart.
    uint64_t mag = neg ? 0 - static_cast<uint64_t>(Value.Scaled) : static_cast<uint64_t>(Value.Scaled);
    std::string out = neg ? "-" : "";
    out += std::to_string(mag / 10000);
    std::string frac = std::to_string(mag % 10000);
    // The remainder needs its leading zeros back before the trailing ones are cut: 10500 leaves
    // 500, which becomes 0500, then 05, and the text is 1.05.
    while (frac.size() < 4)
        frac.insert(frac.begin(), '0');
    while (!frac.empty() && frac.back() == '0')
        frac.pop_back();
    if (!frac.empty()) {
        out.push_back(Settings.DecimalSeparator);
        out += frac;
    }
    return out;
}

Currency StrToCurr(std::string_view S, const TFormatSettings& Settings)
{
    // Exact decimal parse: up to 4 decimals are kept, the next digit rounds half away from zero.
    std::string t = Trim(S);
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // A negative amount may be one unit larger in magnitude, as the stored 64-bit integer allows.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
    uint64_t v = 0;
    // -1 means that no separator was seen yet; from 0 on it counts the decimals taken. A second
    // separator finds it at 0 or more and is refused as a foreign character.
    int decimals = -1;
    bool any = false;
    int roundDigit = -1;
    auto push = [&](unsigned d) {
        // The test comes before the multiplication, so v cannot exceed limit. The appended zeros
        // pass through it too, so an amount too large as a whole number of units is refused.
        if (v > (limit - d) / 10) RaiseInvalidFloat(S);
        v = v * 10 + d;
    };
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c == Settings.DecimalSeparator && decimals < 0) {
            decimals = 0;
        } else if (c >= '0' && c <= '9') {
            any = true;
            if (decimals >= 4) {
                // Only the first digit beyond the fourth decimal counts: 1.23456 collects 12345,
                // keeps 6 as the rounding digit and ends as 12346, which is 1.2346. Later digits
                // are still checked to be digits.
                if (roundDigit < 0) roundDigit = c - '0';
                continue;
            }
            push(static_cast<unsigned>(c - '0'));
            if (decimals >= 0) ++decimals;
        } else {
            RaiseInvalidFloat(S);
        }
    }
    // Refuses an empty text, a lone sign and a lone separator.
    if (!any) RaiseInvalidFloat(S);
    if (decimals < 0) decimals = 0;
    // Missing decimals are filled up to four: "5" becomes 50000.
    for (; decimals < 4; ++decimals)
        push(0);
    if (roundDigit >= 5) {
        // Rounding up could step over the limit, which push has not tested for this last unit.
        if (v == limit) RaiseInvalidFloat(S);
        ++v;
    }
    int64_t r = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return Currency{r};
}

// ---------------------------------------------------------------------------------------------
std::string TrimLeft(std::string_view S)
{
    size_t i = 0;
    while (i < S.size() && IsBlank(S[i]))
        ++i;
    return std::string(S.substr(i));
}
std::string TrimRight(std::string_view S)
{
    size_t n = S.size();
    while (n > 0 && IsBlank(S[n - 1]))
        --n;
    return std::string(S.substr(0, n));
}
std::string Trim(std::string_view S)
{
    size_t i = 0, n = S.size();
    while (i < n && IsBlank(S[i]))
        ++i;
    // The bound n > i stops at the left end, so a text of blanks gives an empty string.
    while (n > i && IsBlank(S[n - 1]))
        --n;
    return std::string(S.substr(i, n - i));
}
// Removes spaces only, not tabs or line ends as Trim does. The result points into S, so the
// characters behind S must outlive it.
std::string_view TrimSpaces(std::string_view S)
{
    while (!S.empty() && S.front() == ' ')
        S.remove_prefix(1);
    while (!S.empty() && S.back() == ' ')
        S.remove_suffix(1);
    return S;
}
std::string UpperCase(std::string_view S)
{
    std::string r(S);
    for (char& c : r)
        c = Upper(c);
    return r;
}
std::string LowerCase(std::string_view S)
{
    std::string r(S);
    for (char& c : r)
        c = Lower(c);
    return r;
}
int CompareStr(std::string_view A, std::string_view B)
{
    int c = A.compare(B);
    // compare promises only the sign of its result; callers get exactly -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
int CompareText(std::string_view A, std::string_view B)
{
    size_t n = std::min(A.size(), B.size());
    for (size_t i = 0; i < n; ++i) {
        // Folding to upper case fixes the order of the characters between the two cases: an
        // underscore sorts behind the letters. The unsigned casts put bytes above 127 last.
        unsigned char a = static_cast<unsigned char>(Upper(A[i])),
                      b = static_cast<unsigned char>(Upper(B[i]));
        if (a != b) return a < b ? -1 : 1;
    }
    // With one text being the start of the other, the shorter comes first.
    return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
}
bool SameText(std::string_view A, std::string_view B)
{
    // Different lengths can never be the same text, so the comparison is skipped for them.
    return A.size() == B.size() && CompareText(A, B) == 0;
}
bool StartsText(std::string_view Prefix, std::string_view S)
{
    return S.size() >= Prefix.size() && SameText(Prefix, S.substr(0, Prefix.size()));
}

std::string StringReplace(std::string_view S, std::string_view Old, std::string_view New, bool All,
                          bool IgnoreCase)
{
    // An empty Old would match everywhere without moving i forward, and the loop would not end.
    if (Old.empty()) return std::string(S);
    std::string out;
    size_t i = 0;
    while (i < S.size()) {
        bool match = i + Old.size() <= S.size() &&
                     (IgnoreCase ? SameText(S.substr(i, Old.size()), Old) : S.substr(i, Old.size()) == Old);
        if (match) {
            out += New;
            // The search goes on behind the match and does not look at the replacement again:
            // replacing "aa" by "b" in "aaa" gives "ba", and a New that contains Old does no harm.
            i += Old.size();
            if (!All) {
                out += S.substr(i);
                return out;
            }
        } else {
            out.push_back(S[i++]);
        }
    }
    return out;
}

std::string QuotedStr(std::string_view S, char Quote)
{
    std::string out(1, Quote);
    for (char c : S) {
        out.push_back(c);
        // A quote inside the text is doubled: it's with an apostrophe as Quote gives 'it''s'.
        if (c == Quote) out.push_back(c);
    }
    out.push_back(Quote);
    return out;
}

std::string BoolToStr(bool Value, bool UseBoolStrs)
{
    if (UseBoolStrs) return Value ? "True" : "False";
    return Value ? "-1" : "0";
}

// ---------------------------------------------------------------------------------------------
std::string Format(std::string_view Fmt, std::initializer_list<TFormatArg> Args,
                   const TFormatSettings& Settings)
{
    auto fail = [&]() -> void {
        throw EConvertError("Format '" + std::string(Fmt) + "' invalid or incompatible with argument");
    };
    std::string out;
    size_t argIndex = 0;
    const TFormatArg* args = Args.begin();
    auto nextArg = [&]() -> const TFormatArg& {
        // The check sits where an argument is fetched, so it also covers an index that the pattern
        // set itself.
        if (argIndex >= Args.size()) fail();
        return args[argIndex++];
    };
    for (size_t i = 0; i < Fmt.size(); ++i) {
        char c = Fmt[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (++i >= Fmt.size()) fail();
        // Doubled percent signs print one and use up no argument.
        if (Fmt[i] == '%') {
            out.push_back('%');
            continue;
        }
        auto readNumber = [&](int& v) -> bool {
            if (i < Fmt.size() && Fmt[i] == '*') {
                const TFormatArg& a = nextArg();
                if (a.kind() != TFormatArg::kInt) fail();
                v = static_cast<int>(a.asInt());
                ++i;
                return true;
            }
            bool any = false;
            v = 0;
            while (i < Fmt.size() && Fmt[i] >= '0' && Fmt[i] <= '9') {
                v = v * 10 + (Fmt[i] - '0');
                // The cap stops the number long before an int could overflow.
                if (v > 100000) fail();
                ++i;
                any = true;
            }
            return any;
        };
        int n = 0;
        size_t save = i;
        // Digits may be an argument index or a width, and only the colon behind them tells. "%1:d"
        // sets the index, from which later specifiers count on; in "%8d" i goes back and the 8 is
        // read again as the width.
        if (readNumber(n) && i < Fmt.size() && Fmt[i] == ':') {
            argIndex = static_cast<size_t>(n);
            ++i;
        } else {
            i = save;
        }
        bool left = false;
        if (i < Fmt.size() && Fmt[i] == '-') {
            left = true;
            ++i;
        }
        int width = -1, prec = -1;
        if (!readNumber(width)) width = -1;
        if (i < Fmt.size() && Fmt[i] == '.') {
            ++i;
            // A point with no number behind it means precision 0, which differs from no precision
            // at all (-1).
            if (!readNumber(prec)) prec = 0;
        }
        if (i >= Fmt.size()) fail();
        char type = Lower(Fmt[i]);
        const TFormatArg& a = nextArg();
        std::string piece;
        switch (type) {
        case 'd':
        case 'u': {
            bool neg = false;
            uint64_t mag;
            if (a.kind() == TFormatArg::kInt) {
                int64_t v = a.asInt();
                // The integer -1 prints as 4294967295 with %u, as only its low 32 bits are taken;
                // with %d it keeps its sign.
                if (type == 'u')
                    mag = static_cast<uint32_t>(v);
                else {
                    neg = v < 0;
                    mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                }
            } else if (a.kind() == TFormatArg::kUInt) {
                mag = a.asUInt();
            } else {
                fail();
                mag = 0;
            }
            std::string digits = std::to_string(mag);
            // For integers the precision is a minimum number of digits, and the sign is put on
            // afterwards: %.4d of -7 gives -0007.
            while (prec > 0 && static_cast<int>(digits.size()) < prec)
                digits.insert(digits.begin(), '0');
            piece = (neg ? "-" : "") + digits;
            break;
        }
        case 'x': {
            uint64_t v;
            if (a.kind() == TFormatArg::kInt) {
                int64_t s = a.asInt();
                // Values in the 32-bit range print as 32-bit numbers: -1 gives FFFFFFFF and not
                // sixteen digits. Others use all 64 bits.
                v = (s >= INT32_MIN && s <= INT32_MAX) ? static_cast<uint32_t>(s) : static_cast<uint64_t>(s);
            } else if (a.kind() == TFormatArg::kUInt) {
                v = a.asUInt();
            } else {
                fail();
                v = 0;
            }
            piece = IntToHex(v, prec > 0 ? prec : 0);
            break;
        }
        case 'e':
        case 'f':
        case 'g':
        case 'n':
        case 'm': {
            double v;
            if (a.kind() == TFormatArg::kFloat)
                v = a.asFloat();
            else
                fail(), v = 0;
            // Without a precision, e and g use 15 significant digits, f and n two decimals, and m
            // the decimals of the settings. The 18 passed for m is the most FloatToStrF allows, so
            // amounts keep their digits.
            if (type == 'e')
                piece = ExponentText(v, prec < 0 ? 15 : prec, 3, true, Settings);
            else if (type == 'f')
                piece = FixedText(v, prec < 0 ? 2 : prec, false, Settings);
            else if (type == 'g')
                piece = GeneralText(v, prec < 0 ? 15 : (prec == 0 ? 1 : prec), 0, Settings);
            else if (type == 'n')
                piece = FixedText(v, prec < 0 ? 2 : prec, true, Settings);
            else
                piece = FloatToStrF(v, ffCurrency, 18, prec < 0 ? Settings.CurrencyDecimals : prec, Settings);
            break;
        }
        case 's': {
            if (a.kind() != TFormatArg::kText) fail();
            std::string_view t = a.asText();
            // For text the precision is a maximum, counted in bytes: %.3s of abcdef gives abc.
            if (prec >= 0 && static_cast<size_t>(prec) < t.size()) t = t.substr(0, static_cast<size_t>(prec));
            piece = std::string(t);
            break;
        }
        default:
            fail();
        }
        // The width is a minimum in bytes; a longer piece is not cut. Padding goes to the left
        // unless the pattern has a minus.
        if (width > 0 && static_cast<int>(piece.size()) < width) {
            std::string pad(static_cast<size_t>(width) - piece.size(), ' ');
            piece = left ? piece + pad : pad + piece;
        }
        out += piece;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
namespace
{

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // The year is taken to start in March, so January and February belong to the year before and a
    // leap day comes last, where it shifts no other month.
    y -= m <= 2;
    // An era is 400 years, after which the calendar repeats. The - 399 makes the division round
    // down for negative years, so yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * months + 2) / 5 gives the days before each month counted from March: 0, 31, 61, 92
    // and so on.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in an era, and 719468 moves the origin from 0000-03-01 to
    // 1970-01-01. For 2000-03-01 era is 5 and doe is 0, so the result is 730485 - 719468 = 11017.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d)
{
    // Reverses DaysFromCivil: 11017 becomes 730485, which is era 5 with doe 0, and so March 1 of
    // the year 2000.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365; without this the last days of an era would
    // fall into a later year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so 0 to 9 are March to December, and 10 and 11 are January and
    // February, which belong to the next calendar year.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

// Splits into whole days and milliseconds of the day, rounding to the millisecond.
void SplitDateTime(TDateTime Value, int64_t& Day, int64_t& MSec)
{
    // The bound of 3 million days, a little over 8200 years each way, also keeps the later
    // conversions to integers in range.
    if (!std::isfinite(Value) || std::fabs(Value) > 3.0e6) throw EConvertError("Invalid date and time value");
    double day = std::trunc(Value);
    // The fraction counts forward within the day even for negative values: -1.25 is day -1 at
    // 06:00, not a quarter of a day before it.
    double frac = std::fabs(Value - day);
    Day = static_cast<int64_t>(day);
    MSec = static_cast<int64_t>(std::llround(frac * kMSecsPerDay));
    // Rounding may reach the full day: 0.9999999999 gives 86400000 milliseconds, which becomes
    // midnight of the next day. Without this DecodeTime would return hour 24.
    if (MSec >= 86400000) {
        MSec -= 86400000;
        Day += 1;
    }
}

TDateTime ComposeDateTime(TDateTime DatePart, TDateTime TimePart)
{
    // Mirrors SplitDateTime for days before day zero: day -1 and 0.25 give -1.25.
    return DatePart >= 0 ? DatePart + TimePart : DatePart - TimePart;
}

TDateTime FromTimespec(const struct timespec& ts, bool Local)
{
    // The broken-down time of the last second asked for, per thread: a clock read many times a
    // second converts each second once (the zone's rules change only at whole seconds).
    struct TSecond {
        time_t Sec = 0;
        bool Valid = false;
        struct tm Tm {
        };
        TDateTime Day = 0;
    };
    thread_local TSecond local, utc;
    // Local time and UTC have an entry each, so calls that alternate between them do not push each
    // other out.
    TSecond& last = Local ? local : utc;
    time_t t = ts.tv_sec;
    if (!last.Valid || last.Sec != t) {
        // The entry stays invalid until it is complete. If EncodeDate raises, the next call does
        // not find new fields under an old second.
        last.Valid = false;
        if (Local)
            localtime_r(&t, &last.Tm);
        else
            gmtime_r(&t, &last.Tm);
        last.Day = EncodeDate(last.Tm.tm_year + 1900, last.Tm.tm_mon + 1, last.Tm.tm_mday);
        last.Sec = t;
        last.Valid = true;
    }
    const struct tm& tm = last.Tm;
    const TDateTime d = last.Day;
    // A leap second arrives as 60, which EncodeTime would refuse, so it is shown as 59. The
    // milliseconds come from ts and are not part of the remembered second.
    TDateTime tt = EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec,
                              static_cast<int>(ts.tv_nsec / 1000000));
    return d + tt;
}

} // namespace

bool IsLeapYear(int Year)
{
    return (Year % 4 == 0) && (Year % 100 != 0 || Year % 400 == 0);
}

int DaysInMonth(int Year, int Month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The 0 for an unknown month makes a test of the day against this result fail.
    if (Month < 1 || Month > 12) return 0;
    return (Month == 2 && IsLeapYear(Year)) ? 29 : days[Month - 1];
}

bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result)
{
    // DaysInMonth depends on the year, so 29 February passes for 2024 and is refused for 2023.
    if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > DaysInMonth(Year, Month))
        return false;
    Result = static_cast<double>(
        DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day)) + kUnixDateDelta);
    return true;
}

bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result)
{
    if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 || MSec > 999)
        return false;
    // The time is a fraction of a day: 06:00 is 21600000 milliseconds, or 0.25.
    Result = (((Hour * 60.0 + Min) * 60.0 + Sec) * 1000.0 + MSec) / kMSecsPerDay;
    return true;
}

TDateTime EncodeDate(int Year, int Month, int Day)
{
    TDateTime r;
    if (!TryEncodeDate(Year, Month, Day, r)) throw EConvertError("Invalid argument to date encode");
    return r;
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec)
{
    TDateTime r;
    if (!TryEncodeTime(Hour, Min, Sec, MSec, r)) throw EConvertError("Invalid argument to time encode");
    return r;
}

void DecodeDate(TDateTime Value, int& Year, int& Month, int& Day)
{
    int64_t day, ms;
    SplitDateTime(Value, day, ms);
    CivilFromDays(day - kUnixDateDelta, Year, Month, Day);
}

void DecodeTime(TDateTime Value, int& Hour, int& Min, int& Sec, int& MSec)
{
    int64_t day, ms;
    SplitDateTime(Value, day, ms);
    // The milliseconds are peeled off unit by unit: 0.75 is 64800000, which leaves 0 milliseconds,
    // 0 seconds, 0 minutes and 18 hours.
    MSec = static_cast<int>(ms % 1000);
    ms /= 1000;
    Sec = static_cast<int>(ms % 60);
    ms /= 60;
    Min = static_cast<int>(ms % 60);
    Hour = static_cast<int>(ms / 60);
}

int DayOfWeek(TDateTime Value)
{
    int64_t day, ms;
    SplitDateTime(Value, day, ms);
    // 1899-12-30 was a Saturday.
    int64_t w = ((day + 6) % 7 + 7) % 7; // 0 = Sunday
    // Day 0 gives 7 and day 1 gives 1, for Sunday. The + 7 above keeps the remainder from going
    // negative for days before day 0. FormatDateTime uses the result minus one as index, so the
    // day names must start with Sunday.
    return static_cast<int>(w) + 1;
}

TDateTime Now()
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_REALTIME, &ts);
    return FromTimespec(ts, true);
}

TDateTime Date()
{
    return std::trunc(Now());
}

TDateTime NowUTC()
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_REALTIME, &ts);
    return FromTimespec(ts, false);
}

TDateTime UnixToDateTime(int64_t Seconds)
{
    return static_cast<double>(Seconds) / 86400.0 + static_cast<double>(kUnixDateDelta);
}

int64_t DateTimeToUnix(TDateTime Value)
{
    int64_t day, ms;
    SplitDateTime(Value, day, ms);
    // Milliseconds are dropped, not rounded up to the next second, apart from the rounding to
    // whole milliseconds in SplitDateTime.
    return (day - kUnixDateDelta) * 86400 + ms / 1000;
}

TDateTime LocalToUTC(TDateTime Local)
{
    int y, mo, d, h, mi, s, ms;
    DecodeDate(Local, y, mo, d);
    DecodeTime(Local, h, mi, s, ms);
    struct tm tm {
    };
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 leaves it to mktime to find out from the zone's rules whether summer time applies on that
    // date.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // mktime knows only whole seconds, so the milliseconds taken apart above are added again.
    return UnixToDateTime(static_cast<int64_t>(t)) + ms / kMSecsPerDay;
}

TDateTime UTCToLocal(TDateTime Utc)
{
    int64_t day, ms;
    SplitDateTime(Utc, day, ms);
    struct timespec ts {
    };
    // SplitDateTime returns milliseconds from 0 to 86399999, so the nanoseconds below stay within
    // one second, as a timespec needs.
    ts.tv_sec = static_cast<time_t>((day - kUnixDateDelta) * 86400 + ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return FromTimespec(ts, true);
}

std::string FormatDateTime(std::string_view Fmt, TDateTime Value, const TFormatSettings& Settings)
{
    int y, mo, d, h, mi, s, ms;
    DecodeDate(Value, y, mo, d);
    DecodeTime(Value, h, mi, s, ms);
    int dow = DayOfWeek(Value);
    // An am/pm specifier anywhere switches hours to the 12-hour clock.
    bool twelve = false;
    {
        // The hours may stand before the am/pm mark, so the whole pattern is searched before the
        // first one is printed.
        std::string low = LowerCase(Fmt);
        twelve = low.find("am/pm") != std::string::npos || low.find("a/p") != std::string::npos ||
                 low.find("ampm") != std::string::npos;
    }
    auto pad = [](int v, int w) {
        std::string t = std::to_string(v);
        while (static_cast<int>(t.size()) < w)
            t.insert(t.begin(), '0');
        return t;
    };
    std::string out;
    bool afterHour = false;
    size_t i = 0;
    // Measures the run of one letter at i, in either case, so Y and y mean the same. Each case
    // below may lower n to the part of the run it used.
    auto count = [&](char c) {
        size_t n = 0;
        while (i + n < Fmt.size() && Lower(Fmt[i + n]) == c)
            ++n;
        return n;
    };
    while (i < Fmt.size()) {
        char c = Fmt[i];
        char lc = Lower(c);
        if (c == '"' || c == '\'') {
            size_t j = Fmt.find(c, i + 1);
            // An unclosed quote copies the rest of the pattern as text.
            if (j == std::string_view::npos) j = Fmt.size();
            out.append(Fmt.substr(i + 1, j - i - 1));
            i = j + 1;
            continue;
        }
        if (c == '/') {
            out.push_back(Settings.DateSeparator);
            ++i;
            continue;
        }
        if (c == ':') {
            out.push_back(Settings.TimeSeparator);
            ++i;
            continue;
        }
        if (lc == 'a') {
            std::string_view rest = Fmt.substr(i);
            if (rest.size() >= 5 && SameText(rest.substr(0, 5), "am/pm")) {
                // The case of the first letter in the pattern decides the case printed, while ampm
                // below takes its texts from the settings.
                bool upper = rest[0] == 'A';
                out += h < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
                i += 5;
                continue;
            }
            if (rest.size() >= 3 && SameText(rest.substr(0, 3), "a/p")) {
                bool upper = rest[0] == 'A';
                out += h < 12 ? (upper ? "A" : "a") : (upper ? "P" : "p");
                i += 3;
                continue;
            }
            if (rest.size() >= 4 && SameText(rest.substr(0, 4), "ampm")) {
                out += h < 12 ? Settings.TimeAMString : Settings.TimePMString;
                i += 4;
                continue;
            }
            // An a that starts none of these marks is ordinary text.
            out.push_back(c);
            ++i;
            continue;
        }
        size_t n = (lc == 'd' || lc == 'm' || lc == 'y' || lc == 'h' || lc == 'n' || lc == 's' || lc == 'z' ||
                    lc == 't' || lc == 'c')
                       ? count(lc)
                       : 0;
        if (n == 0) {
            out.push_back(c);
            ++i;
            continue;
        }
        // On the 12-hour clock 0 and 12 both show as 12, and 13 shows as 1.
        int hour = twelve ? (h % 12 == 0 ? 12 : h % 12) : h;
        switch (lc) {
        case 'c':
            // The nested calls use the patterns of the settings. These must not contain the
            // specifier that leads to them, such as c in ShortDateFormat, or the calls would never
            // end.
            out += FormatDateTime(Settings.ShortDateFormat, Value, Settings);
            // At midnight exactly, only the date is printed, as in DateTimeToStr.
            if (ms != 0 || h != 0 || mi != 0 || s != 0) {
                out.push_back(' ');
                out += FormatDateTime(Settings.LongTimeFormat, Value, Settings);
            }
            n = 1;
            break;
        case 'd':
            // One or two letters print the number, three or four the day's name, five the short
            // and six the long date. A longer run uses six letters, and the rest is read as a new
            // run.
            if (n == 1)
                out += std::to_string(d);
            else if (n == 2)
                out += pad(d, 2);
            else if (n == 3)
                out += Settings.ShortDayNames[static_cast<size_t>(dow - 1)];
            else if (n == 4)
                out += Settings.LongDayNames[static_cast<size_t>(dow - 1)];
            else if (n == 5)
                out += FormatDateTime(Settings.ShortDateFormat, Value, Settings);
            else
                out += FormatDateTime(Settings.LongDateFormat, Value, Settings), n = 6;
            break;
        case 'm':
            // After an hour one or two m mean minutes, otherwise the month: in "hh:mm" the m are
            // minutes, in "mm:ss" they are the month. n gives minutes in either place.
            if (afterHour && n <= 2)
                out += n == 1 ? std::to_string(mi) : pad(mi, 2);
            else if (n == 1)
                out += std::to_string(mo);
            else if (n == 2)
                out += pad(mo, 2);
            else if (n == 3)
                out += Settings.ShortMonthNames[static_cast<size_t>(mo - 1)];
            else
                out += Settings.LongMonthNames[static_cast<size_t>(mo - 1)], n = 4;
            break;
        case 'y':
            // Up to two letters print the last two digits, so 2024 gives 24; three or more print
            // at least four digits.
            if (n <= 2)
                out += pad(y % 100, 2);
            else
                out += pad(y, 4);
            break;
        case 'h':
            out += n == 1 ? std::to_string(hour) : pad(hour, 2);
            // Letters beyond the second are left for the next round, which prints the hour again.
            n = std::min<size_t>(n, 2);
            break;
        case 'n':
            out += n == 1 ? std::to_string(mi) : pad(mi, 2);
            n = std::min<size_t>(n, 2);
            break;
        case 's':
            out += n == 1 ? std::to_string(s) : pad(s, 2);
            n = std::min<size_t>(n, 2);
            break;
        case 'z':
            // Three letters pad to three digits: 5 milliseconds give 005, while a single z gives
            // 5.
            out += n < 3 ? std::to_string(ms) : pad(ms, 3);
            n = n < 3 ? 1 : 3;
            break;
        case 't':
            out +=
                FormatDateTime(n == 1 ? Settings.ShortTimeFormat : Settings.LongTimeFormat, Value, Settings);
            n = std::min<size_t>(n, 2);
            break;
        }
        // Separators and quoted text leave the loop early with continue and so do not clear the
        // flag; that is how it survives the colon in "h:mm". Another specifier clears it.
        afterHour = lc == 'h';
        i += n;
    }
    return out;
}

std::string DateToStr(TDateTime Value, const TFormatSettings& Settings)
{
    return FormatDateTime(Settings.ShortDateFormat, Value, Settings);
}
std::string TimeToStr(TDateTime Value, const TFormatSettings& Settings)
{
    return FormatDateTime(Settings.LongTimeFormat, Value, Settings);
}
std::string DateTimeToStr(TDateTime Value, const TFormatSettings& Settings)
{
    int64_t day, ms;
    SplitDateTime(Value, day, ms);
    // A value at midnight prints without its time, so text alone cannot tell it from a date.
    if (ms == 0) return DateToStr(Value, Settings);
    return DateToStr(Value, Settings) + " " + TimeToStr(Value, Settings);
}

bool TryStrToDateTime(std::string_view S, TDateTime& Value, const TFormatSettings& Settings)
{
    std::string t = Trim(S);
    size_t i = 0;
    // Reads at most maxDigits digits at i and moves i behind them; false when there are none. The
    // cap also keeps v far from overflow.
    auto readNum = [&](int& v, int maxDigits) {
        size_t start = i;
        v = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9' && static_cast<int>(i - start) < maxDigits)
            v = v * 10 + (t[i++] - '0');
        return i > start;
    };
    auto isDateSep = [&](char c) { return c == Settings.DateSeparator || c == '-' || c == '/' || c == '.'; };
    int a, b, c;
    if (!readNum(a, 4) || i >= t.size() || !isDateSep(t[i])) return false;
    // The text was trimmed and reading began at 0, so i is the number of digits in the first
    // field.
    size_t firstLen = i;
    ++i;
    if (!readNum(b, 2) || i >= t.size() || !isDateSep(t[i])) return false;
    ++i;
    if (!readNum(c, 4)) return false;
    int y, m, d;
    // Four digits in front can only be a year, so 2024-03-05 is read as year, month, day whatever
    // the settings say.
    if (firstLen == 4) {
        y = a, m = b, d = c;
    } else {
        // Order of the short date format: which of d, m, y comes first.
        std::string f = LowerCase(Settings.ShortDateFormat);
        // The letters' positions give the order: with dd.mm.yyyy the text 5.3.2024 is 5 March,
        // with m/d/yyyy the text 5/3/2024 is 3 May.
        size_t pd = f.find('d'), pm = f.find('m'), py = f.find('y');
        if (py < pm && py < pd)
            y = a, m = b, d = c;
        else if (pd < pm)
            d = a, m = b, y = c;
        else
            m = a, d = b, y = c;
        // Two-digit years fall between 1950 and 2049: 49 becomes 2049 and 50 becomes 1950.
        if (y < 100) y += y < 50 ? 2000 : 1900;
    }
    TDateTime date;
    if (!TryEncodeDate(y, m, d, date)) return false;
    TDateTime time = 0;
    if (i < t.size()) {
        // Takes a space or the T of ISO 8601 between date and time; other text behind the date is
        // refused.
        if (t[i] != ' ' && t[i] != 'T') return false;
        while (i < t.size() && (t[i] == ' ' || t[i] == 'T'))
            ++i;
        int h, mi, s = 0, ms = 0;
        auto isTimeSep = [&](char ch) { return ch == Settings.TimeSeparator || ch == ':'; };
        if (!readNum(h, 2) || i >= t.size() || !isTimeSep(t[i])) return false;
        ++i;
        if (!readNum(mi, 2)) return false;
        if (i < t.size() && isTimeSep(t[i])) {
            ++i;
            if (!readNum(s, 2)) return false;
            if (i < t.size() && (t[i] == '.' || t[i] == Settings.DecimalSeparator)) {
                ++i;
                size_t st = i;
                if (!readNum(ms, 3)) return false;
                // The digits are a fraction of a second, so missing places are filled: .5 reads
                // one digit and becomes 500. A fourth digit is left over and refused below.
                for (size_t k = i - st; k < 3; ++k)
                    ms *= 10;
            }
        }
        while (i < t.size() && t[i] == ' ')
            ++i;
        if (i < t.size()) {
            std::string rest = t.substr(i);
            bool pm = SameText(rest, Settings.TimePMString) || SameText(rest, "PM");
            bool am = SameText(rest, Settings.TimeAMString) || SameText(rest, "AM");
            if (!pm && !am) return false;
            // With an am/pm mark the hour must be one of a 12-hour clock, so "13:00 PM" is
            // refused.
            if (h < 1 || h > 12) return false;
            // The remainder turns 12 into 0 first: 12 AM becomes 0, 12 PM becomes 12 and 3 PM
            // becomes 15.
            h = (h % 12) + (pm ? 12 : 0);
        }
        if (!TryEncodeTime(h, mi, s, ms, time)) return false;
    }
    // Value is set only here, after date and time have both passed, so it keeps its old content on
    // failure.
    Value = ComposeDateTime(date, time);
    return true;
}

TDateTime StrToDateTime(std::string_view S, const TFormatSettings& Settings)
{
    TDateTime v;
    if (!TryStrToDateTime(S, v, Settings))
        throw EConvertError("'" + std::string(S) + "' is not a valid date and time");
    return v;
}

} // namespace kastelo
