/*
 * Turns Variant values into SQL literals and fills SQL templates with them. FormatVar runs a
 * one-pass formatter over the template: plain characters and formatted arguments go to the
 * innermost open buffer (alternative, group, section or main text), and closing a group or section
 * moves its text outwards. Conditions met on the way raise one shared flag, which decides what a
 * closing group or section keeps. VarToSQLText supplies the literals for most specifiers, and the
 * comparison helpers at the end also serve the conditions.
 */
#include "core/common/SqlText.h"

#include "core/common/StrUtils.h"
#include "platform/rtl/SysUtils.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace kastelo
{

namespace
{

const TFormatSettings& SqlSettings()
{
    // Fixed separators keep the number text independent of the user's regional settings; a decimal
    // comma would split one SQL value into two.
    static const TFormatSettings s = [] {
        TFormatSettings f;
        f.DecimalSeparator = '.';
        f.ThousandSeparator = ',';
        return f;
    }();
    return s;
}

std::string DatePart(TDateTime d)
{
    int y = 0, m = 0, day = 0;
    DecodeDate(d, y, m, day);
    char buf[32];
    // Year, month and day without separators, so 5 March 2024 is 20240305 and the order of day and
    // month cannot be mistaken.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, day);
    return buf;
}

std::string TimePart(TDateTime d)
{
    int h = 0, n = 0, s = 0, ms = 0;
    DecodeTime(d, h, n, s, ms);
    char buf[32];
    // Parts are not padded and milliseconds are dropped: 09:05:07.250 becomes 9:5:7.
    std::snprintf(buf, sizeof buf, "%d:%d:%d", h, n, s);
    return buf;
}

std::string SqlDateTime(TDateTime d)
{
    return "'" + DatePart(d) + " " + TimePart(d) + "'";
}

bool IsByteArray(const Variant& V)
{
    return V.VarType() == (varArray | varByte) && V.DimCount() == 1;
}

// Variant equality as the conditions and NullIf use it: values of different types are compared
// after conversion (numbers as numbers, texts as texts).
bool LooseEquals(const Variant& A, const Variant& B)
{
    // Null equals only Null, so it matches neither Empty nor an empty text.
    if (A.IsNull() || B.IsNull()) return A.IsNull() && B.IsNull();
    if (A.IsEmpty() && B.IsEmpty()) return true;
    if (A.IsArray() || B.IsArray()) return VarEquals(A, B);
    const bool as = VarIsStr(A), bs = VarIsStr(B);
    if (as && bs) return VarToStr(A) == VarToStr(B);
    // Empty counts as equal to an empty text and to the number zero.
    if (A.IsEmpty()) return bs ? VarToStr(B).empty() : VarToDouble(B) == 0;
    if (B.IsEmpty()) return as ? VarToStr(A).empty() : VarToDouble(A) == 0;
    try {
        // Whole numbers are compared as 64-bit integers because a double cannot tell neighbours
        // above 2^53 apart. varUInt64 is left out, since its upper half does not fit a signed
        // 64-bit integer, and is compared as a double.
        if (VarIsOrdinal(A) && VarIsOrdinal(B) && A.BaseType() != varUInt64 && B.BaseType() != varUInt64)
            return VarToInt64(A) == VarToInt64(B);
        return VarToDouble(A) == VarToDouble(B);
    } catch (const EVariantError&) {
        // When one side has no numeric form, both are compared as text instead of letting the
        // error out.
        return VarToStr(A) == VarToStr(B);
    }
}

class TFormatter
{
public:
    TFormatter(std::string_view Template, const Variant& Args, const TFormatCondition& OnCondition)
        : t_(Template), args_(Args), onCondition_(OnCondition)
    {
        // An array is walked from its own lower bound, which need not be 0. For a single value
        // cur_ stays above high_, so it is never indexed.
        isArray_ = Args.IsArray() && Args.DimCount() >= 1;
        if (isArray_) {
            cur_ = Args.LowBound(1);
            high_ = Args.HighBound(1);
        }
        main_.Str.resize(Template.size() * 2);
    }

    std::string Run()
    {
        while (pos_ < t_.size()) {
            char c = t_[pos_];
            // Tested before the quotation state, so specifiers also work inside quotation marks.
            if (c == '%') {
                ++pos_;
                if (!Specifier()) return std::move(BufStrFinish(main_)); // ended inside a specifier
                continue;
            }
            ++pos_;
            // Up to the matching quotation mark everything else is copied as it is. A doubled mark
            // closes and reopens the quotation, which gives the same text.
            if (quote_) {
                if (c == quote_) quote_ = 0;
                Append(c);
                continue;
            }
            switch (c) {
            case '"':
            case '\'':
                quote_ = c;
                Append(c);
                break;
            case '{':
                // The first brace opens a group, the second its alternative, and a further one
                // inside the alternative is plain text. Opening a group clears the flag, so a
                // condition counts for a group only when it stands inside the braces.
                if (!inGroup_) {
                    inGroup_ = true;
                    inAlt_ = hasAlt_ = false;
                    BufStrClear(group_);
                    BufStrClear(alt_);
                    flag_ = false;
                } else if (!inAlt_) {
                    inAlt_ = hasAlt_ = true;
                } else {
                    Append(c);
                }
                break;
            case '}':
                if (inAlt_)
                    inAlt_ = false;
                else if (inGroup_)
                    CloseGroup();
                else
                    Append(c);
                break;
            case '|':
                // The pair is looked for first, so "||" is a literal bar even inside a section and
                // does not end it. A single bar inside a group is dropped.
                if (pos_ < t_.size() && t_[pos_] == '|') {
                    ++pos_;
                    Append('|');
                } else if (!inGroup_) {
                    if (!inSection_) {
                        inSection_ = true;
                        BufStrClear(section_);
                        spanStart_ = spanEnd_ = -1;
                        flag_ = false;
                    } else {
                        CloseSection();
                    }
                }
                break;
            case '\\':
                // The first two marks record offsets into section_ and further ones are ignored.
                // The mark itself is not written, even outside a section.
                if (inSection_ && !inGroup_) {
                    if (spanStart_ < 0)
                        spanStart_ = section_.Len;
                    else if (spanEnd_ < 0)
                        spanEnd_ = section_.Len;
                }
                break;
            default:
                Append(c);
                break;
            }
        }
        // A group or section still open at the end is closed as if its end mark were there, the
        // group first because its text may belong to the section.
        if (inGroup_) {
            inAlt_ = false;
            CloseGroup();
        }
        if (inSection_) CloseSection();
        return std::move(BufStrFinish(main_));
    }

private:
    TBufString& Target()
    {
        if (inAlt_) return alt_;
        if (inGroup_) return group_;
        if (inSection_) return section_;
        return main_;
    }
    void Append(char c) { BufStrAppendChar(Target(), c); }
    void Append(std::string_view s) { BufStrAppend(Target(), s); }

    // With the flag clear the group's own text is kept, otherwise the alternative, or nothing.
    // Using an alternative clears the flag; without one it stays set, so an enclosing section can
    // drop its marked part as well.
    void CloseGroup()
    {
        inGroup_ = false;
        std::string_view text;
        if (!flag_)
            text = std::string_view(group_.Str.data(), std::size_t(group_.Len));
        else if (hasAlt_) {
            text = std::string_view(alt_.Str.data(), std::size_t(alt_.Len));
            flag_ = false;
        }
        BufStrAppend(inSection_ ? section_ : main_, text);
    }

    void CloseSection()
    {
        inSection_ = false;
        std::string s(section_.Str.data(), std::size_t(section_.Len));
        // With the flag set, "|a\b\c|" has the offsets 1 and 2 and becomes "ac". If the second
        // mark is absent, everything from the first mark on is removed.
        if (flag_ && spanStart_ >= 0) {
            std::size_t end = spanEnd_ >= 0 ? std::size_t(spanEnd_) : s.size();
            s.erase(std::size_t(spanStart_), end - std::size_t(spanStart_));
        }
        flag_ = false;
        BufStrAppend(main_, s);
    }

    // Reads one specifier after "%"; false when the template ends inside it.
    bool Specifier()
    {
        Variant arg;
        bool haveArg = false, explicitIndex = false, movable = false;
        // Loops because a condition is only a prefix: "{a=%~a,0~d{a is null}}" gives "a=5" for 5
        // and "a is null" for 0.
        for (;;) {
            if (pos_ >= t_.size()) return false;
            char c = t_[pos_];
            // A single digit, used directly as the array's own index rather than counted from its
            // lower bound. For a value that is not an array the number has no effect.
            if (c >= '0' && c <= '9' && pos_ + 1 < t_.size() && t_[pos_ + 1] == ':') {
                int n = c - '0';
                pos_ += 2;
                arg = isArray_ ? args_.GetElement({int32_t(n)}) : args_;
                haveArg = explicitIndex = true;
                movable = false;
                if (pos_ >= t_.size()) return false;
                c = t_[pos_];
            }
            if (!haveArg) {
                // Once the elements are used up, the whole array becomes the argument. The escapes
                // below return without reading it and without moving the index.
                if (isArray_ && cur_ <= high_) {
                    arg = args_.GetElement({cur_});
                    movable = true;
                } else {
                    arg = args_;
                }
                haveArg = true;
            }
            ++pos_;
            auto moveIndex = [&] {
                if (movable && !explicitIndex) ++cur_;
            };
            switch (c) {
            case '%':
            case '\\':
            case '{':
            case '|':
            case '}':
                Append(c);
                return true;
            case 'd':
            case 'f':
            case 'v':
                Append(VarToSQLText(arg));
                moveIndex();
                return true;
            case 'q': {
                // Decided by type, not by the text's first character: only Null stays unquoted.
                std::string text = VarToSQLText(arg);
                // Texts and dates already come quoted from VarToSQLText, so quoting them again
                // would double their quotes. The number 5 becomes '5'.
                const bool quoted = !arg.IsArray() && (VarIsStr(arg) || arg.BaseType() == varDate);
                if (!arg.IsNull() && !quoted) text = QuoteSQLStr(text, '\'');
                Append(text);
                moveIndex();
                return true;
            }
            case 's':
                // Dates come out quoted here, but a text gets no quotes and those inside it are
                // not doubled, unlike with %d and %q.
                if (arg.BaseType() == varDate && !arg.IsArray())
                    Append(SqlDateTime(VarToDateTime(arg)));
                else if (arg.IsNull())
                    Append("NULL");
                else
                    Append(ReplaceControlChars(VarToStr(arg), ""));
                moveIndex();
                return true;
            case 't': {
                char part = 0;
                // A colon directly after %t is taken together with the character behind it: "d"
                // selects the date, any other character the time.
                if (pos_ < t_.size() && t_[pos_] == ':') {
                    if (pos_ + 1 >= t_.size()) return false;
                    part = t_[pos_ + 1];
                    pos_ += 2;
                }
                if (arg.IsNull())
                    Append("NULL");
                else if (part == 'd')
                    Append("'" + DatePart(VarToDateTime(arg)) + "'");
                else if (part)
                    Append("'" + TimePart(VarToDateTime(arg)) + "'");
                else
                    Append(SqlDateTime(VarToDateTime(arg)));
                moveIndex();
                return true;
            }
            case '~': {
                std::size_t end = t_.find('~', pos_);
                if (end == std::string_view::npos) return false;
                // The flag is only ever raised here, so several value conditions in one group act
                // as an "or".
                Condition(t_.substr(pos_, end - pos_), arg);
                pos_ = end + 1;
                continue; // the specifier goes on for the same argument
            }
            default:
                throw Exception(std::string("Invalid format specifier: ") + c);
            }
        }
    }

    void Condition(std::string_view text, const Variant& arg)
    {
        std::size_t comma = text.find(',');
        if (comma == std::string_view::npos) {
            // Without a value the handler decides; if there is none, the condition means "is
            // Null". Where a value is given, the name before the comma is not used.
            if (onCondition_)
                onCondition_(text, arg, flag_);
            else if (arg.IsNull())
                flag_ = true;
            return;
        }
        std::string_view value = text.substr(comma + 1);
        Variant cmp;
        // An empty value matches an empty text when the argument is a text, and Null otherwise.
        if (value.empty())
            cmp = VarIsStr(arg) ? Variant(std::string_view()) : Variant::Null();
        else if (SameText(value, "@null"))
            cmp = Variant::Null();
        else if (SameText(value, "@empty"))
            cmp = Variant::Unassigned();
        else if (value == "0" && arg.BaseType() == varDate && !arg.IsArray())
            cmp = Variant(int32_t(0));
        else if (arg.IsNull() || arg.IsEmpty() || arg.IsArray())
            cmp = Variant(value);
        else
            cmp = VarAsType(Variant(value), arg.VarType());
        if (LooseEquals(cmp, arg)) flag_ = true;
    }

    std::string_view t_;
    std::size_t pos_ = 0;
    // Both are references to the caller's objects, which must live until Run returns.
    const Variant& args_;
    const TFormatCondition& onCondition_;
    bool isArray_ = false;
    int32_t cur_ = 0, high_ = -1;
    // Shared by groups and sections; opening either one resets it.
    bool flag_ = false;
    char quote_ = 0;
    TBufString main_, group_, alt_, section_;
    bool inGroup_ = false, inAlt_ = false, hasAlt_ = false, inSection_ = false;
    int32_t spanStart_ = -1, spanEnd_ = -1;
};

} // namespace

std::string ReplaceControlChars(std::string_view S, std::string_view Extra)
{
    std::string r(S);
    for (char& c : r) {
        // Without the cast, bytes from 128 up, as in UTF-8 text, could be negative and be taken
        // for control characters.
        auto u = static_cast<unsigned char>(c);
        if ((u < 32 && u != 9 && u != 10 && u != 13) || Extra.find(c) != std::string_view::npos) c = '_';
    }
    return r;
}

std::string QuoteSQLStr(std::string_view S, char Quote)
{
    std::string clean = ReplaceControlChars(S, {});
    std::string r;
    r.reserve(clean.size() + 2);
    r += Quote;
    for (char c : clean) {
        r += c;
        // O'Neil becomes 'O''Neil', so the text cannot end the literal early.
        if (c == Quote) r += c;
    }
    r += Quote;
    return r;
}

std::string VarToSQLText(const Variant& Value)
{
    const TVarType vt = Value.VarType();
    // Tested before the switch, whose cases cover single values only; other arrays end in the
    // exception. An empty byte array gives "0x".
    if (IsByteArray(Value)) {
        static const char hex[] = "0123456789ABCDEF";
        std::span<const uint8_t> bytes = VarArrayBytes(Value);
        std::string r = "0x";
        r.reserve(2 + bytes.size() * 2);
        for (uint8_t b : bytes) {
            r += hex[b >> 4];
            r += hex[b & 15];
        }
        return r;
    }
    switch (vt) {
    case varEmpty:
        // Empty yields no text at all, not even quotes, whereas Null yields the word null.
        return {};
    case varNull:
        return "null";
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
        return IntToStr(VarToInt64(Value));
    case varUInt64:
        // Taken from the raw bits, as values above the signed 64-bit range would not pass through
        // VarToInt64.
        return UIntToStr(Value.RawBits());
    case varSingle:
    case varDouble:
    case varCurrency:
        return FloatToStr(VarToDouble(Value), SqlSettings());
    case varDate:
        return SqlDateTime(VarToDateTime(Value));
    case varOleStr:
    case varString:
        return QuoteSQLStr(VarToStr(Value), '\'');
    case varBoolean:
        return VarToBool(Value) ? "1" : "0";
    default:
        break;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "VarToSQLText: Unknown data type %d.", int(vt));
    throw Exception(buf);
}

void FormatVar(std::string_view Template, const Variant& Args, const TFormatCondition& OnCondition,
               std::string& Result)
{
    try {
        // Result is assigned only after the whole run succeeded, so it keeps its old content when
        // an error is raised.
        Result = TFormatter(Template, Args, OnCondition).Run();
    } catch (const Exception& e) {
        throw Exception("FormatVar: " + e.Message());
    } catch (const std::exception& e) {
        throw Exception(std::string("FormatVar: ") + e.what());
    }
}

std::string FormatVar(std::string_view Template, const Variant& Args, const TFormatCondition& OnCondition)
{
    std::string r;
    FormatVar(Template, Args, OnCondition, r);
    return r;
}

std::string FormatVarArgs(std::string_view Template, std::initializer_list<Variant> Args,
                          const TFormatCondition& OnCondition)
{
    // A single argument is not wrapped, so a caller can hand over a ready-made array and have its
    // elements used one by one.
    if (Args.size() == 1) return FormatVar(Template, *Args.begin(), OnCondition);
    if (Args.size() == 0) return FormatVar(Template, Variant(), OnCondition);
    return FormatVar(Template, VarArrayOf(Args), OnCondition);
}

std::string FormatVarDateTime(const Variant& Value, std::string_view Format)
{
    if (Value.IsNull()) return "NULL";
    return FormatDateTime(Format, VarToDateTime(Value));
}

bool VarEquals(const Variant& A, const Variant& B)
{
    // Types must match exactly: an Integer 1 and an Int64 1 are different here, while LooseEquals
    // treats them as equal.
    if (A.VarType() != B.VarType()) return false;
    if (IsByteArray(A)) {
        std::span<const uint8_t> a = VarArrayBytes(A), b = VarArrayBytes(B);
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    switch (A.VarType()) {
    case varCurrency:
        return VarToCurrency(A).Scaled == VarToCurrency(B).Scaled;
    case varSingle:
    case varDouble:
    case varDate: {
        double a = VarToDouble(A) * 1000000.0, b = VarToDouble(B) * 1000000.0;
        // Beyond about 9.2e18 the rounded value would not fit 64 bits, so such numbers, infinities
        // and NaN are compared directly. Below that, 0.1 + 0.2 and 0.3 both round to 300000 and
        // are equal.
        if (std::isfinite(a) && std::isfinite(b) && std::fabs(a) < 9.2e18 && std::fabs(b) < 9.2e18)
            return std::llround(a) == std::llround(b);
        return a == b;
    }
    default:
        return A == B;
    }
}

Variant Nvl(const Variant& Value, const Variant& Default)
{
    // Only Null is replaced; Empty is passed through.
    return Value.IsNull() ? Default : Value;
}

Variant NullIf(const Variant& NullValue, const Variant& Value)
{
    // The comparison is the loose one, so Empty also becomes Null when NullValue is 0 or an empty
    // text.
    return LooseEquals(Value, NullValue) ? Variant::Null() : Value;
}

} // namespace kastelo
