#pragma once
#include "platform/ole/Variant.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kastelo
{

// Decides a named condition of a FormatVar template (a "~name~" without a value): may set Flag.
using TFormatCondition = std::function<void(std::string_view Name, const Variant& Value, bool& Flag)>;

// Formats an SQL or filter template against one value or a Variant array of values:
//   %d %f %v   the value as an SQL literal (VarToSQLText)
//   %q         the same, always quoted unless Null ("null")
//   %s         plain text without control characters (dates as %t, Null as "NULL")
//   %t %t:d %t:x  date and time, date only, time only
//   %N:        argument N of the array (the current argument index is not moved)
//   %~name,value~ or %~name~  a condition for the groups below, then the specifier goes on
//   {text{alternative}}  text, or the alternative (or nothing) when the condition flag is set
//   ||  a literal "|"; %% %{ %} %| %\ the character itself
// Inside quotation marks braces, "|" and "\" are ordinary. A section "|...|" outside quotation
// marks is written whole, or without the part between two "\" when the condition flag is set at
// its end. Errors raise "FormatVar: " followed by the cause.
std::string FormatVar(std::string_view Template, const Variant& Args,
                      const TFormatCondition& OnCondition = {});
void FormatVar(std::string_view Template, const Variant& Args, const TFormatCondition& OnCondition,
               std::string& Result);
// Two or more arguments become a Variant array with lower bound 0; a single one is passed as it is.
std::string FormatVarArgs(std::string_view Template, std::initializer_list<Variant> Args,
                          const TFormatCondition& OnCondition = {});

// The value as an SQL literal; raises "VarToSQLText: Unknown data type %d." for other types.
std::string VarToSQLText(const Variant& Value);
// ReplaceControlChars(S, "") in quotes, quote characters inside doubled.
std::string QuoteSQLStr(std::string_view S, char Quote);
// S with every character below 32 other than TAB, LF and CR, and every character of Extra,
// replaced by "_".
std::string ReplaceControlChars(std::string_view S, std::string_view Extra);
// The date formatted with Format, or "NULL" for Null.
std::string FormatVarDateTime(const Variant& Value, std::string_view Format);

// Same type and equal values; byte arrays by length and bytes; single, double, currency and date
// after scaling by 1000000 and rounding to a 64-bit integer.
bool VarEquals(const Variant& A, const Variant& B);
// Default when Value is Null, else Value.
Variant Nvl(const Variant& Value, const Variant& Default);
// Null when Value equals NullValue (variant equality), else Value.
Variant NullIf(const Variant& NullValue, const Variant& Value);
inline Variant IfThenVar(bool Condition, const Variant& A, const Variant& B)
{
    return Condition ? A : B;
}

} // namespace kastelo
