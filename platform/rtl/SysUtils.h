#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/rtl/Exception.h"

namespace kastelo
{

// A text that is not a valid number, date or value of the wanted type, or out of its range.
class EConvertError : public Exception
{
public:
    using Exception::Exception;
};

// ---------------------------------------------------------------------------------------------
// Locale settings used by the conversions below. The global FormatSettings is the program's; it
// is set up at start (on the main thread) and then only read.
struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ',';
    char DateSeparator = '-';
    char TimeSeparator = ':';
    char ListSeparator = ',';
    // Date and time formats in the FormatDateTime syntax ("/" and ":" stand for the separators).
    std::string ShortDateFormat = "yyyy/mm/dd";
    std::string LongDateFormat = "dddd, mmmm d, yyyy";
    std::string ShortTimeFormat = "hh:nn";
    std::string LongTimeFormat = "hh:nn:ss";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    std::string CurrencyString = "$";
    int CurrencyDecimals = 2;
    std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::array<std::string, 12> LongMonthNames{"January",   "February", "March",    "April",
                                               "May",       "June",     "July",     "August",
                                               "September", "October",  "November", "December"};
    std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
};

extern TFormatSettings FormatSettings;

// ---------------------------------------------------------------------------------------------
// Integers.
std::string IntToStr(int64_t Value);
std::string UIntToStr(uint64_t Value);
// Upper-case hexadecimal, at least Digits digits (zero-padded). Negative values are shown as
// their two's complement in 64 bits.
std::string IntToHex(uint64_t Value, int Digits);

// Decimal (optional sign, leading blanks allowed) or hexadecimal with "$" or "0x". A text that
// is no integer or does not fit fails with EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(std::string_view S);
int64_t StrToInt64(std::string_view S);
uint64_t StrToUInt64(std::string_view S);
int32_t StrToIntDef(std::string_view S, int32_t Default);
int64_t StrToInt64Def(std::string_view S, int64_t Default);
bool TryStrToInt(std::string_view S, int32_t& Value);
bool TryStrToInt64(std::string_view S, int64_t& Value);
bool TryStrToUInt64(std::string_view S, uint64_t& Value);

// ---------------------------------------------------------------------------------------------
// Floating point.
enum TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

// Shortest general form with 15 significant digits: fixed notation unless the decimal exponent
// is above 15 or the value is below 1E-4 in magnitude (then "1.5E20", "1E-5"); "NAN", "INF",
// "-INF" for the special values.
std::string FloatToStr(double Value, const TFormatSettings& Settings = FormatSettings);
// ffGeneral: Precision significant digits (Digits: minimum exponent digits); ffExponent:
// d.ddddE+xx; ffFixed / ffNumber (with thousand separators): Digits decimals; ffCurrency.
std::string FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits,
                        const TFormatSettings& Settings = FormatSettings);
// Format strings of the "#,##0.00" kind: sections separated by ";" (positive;negative;zero), "0"
// and "#" digit places, "." decimal point, "," thousand separators, "E+00" / "E-00" exponents,
// quoted literals and any other character copied.
std::string FormatFloat(std::string_view Format, double Value,
                        const TFormatSettings& Settings = FormatSettings);

// Decimal number with the settings' decimal separator, optional exponent; blanks around are
// allowed. Failure: EConvertError "'%s' is not a valid floating point value".
double StrToFloat(std::string_view S, const TFormatSettings& Settings = FormatSettings);
double StrToFloatDef(std::string_view S, double Default, const TFormatSettings& Settings = FormatSettings);
bool TryStrToFloat(std::string_view S, double& Value, const TFormatSettings& Settings = FormatSettings);

// ---------------------------------------------------------------------------------------------
// Currency: a 64-bit integer scaled by 10000.
struct Currency {
    int64_t Scaled = 0;

    static constexpr int64_t kScale = 10000;
    static Currency FromScaled(int64_t Scaled) { return Currency{Scaled}; }
    // Rounds to the nearest 1/10000 (halves to even); out of range fails with EConvertError.
    static Currency FromDouble(double Value);
    double ToDouble() const { return static_cast<double>(Scaled) / kScale; }
    friend bool operator==(const Currency&, const Currency&) = default;
};
// The value with up to 4 decimals, trailing zeros dropped ("12.5", "-0.0001", "3").
std::string CurrToStr(Currency Value, const TFormatSettings& Settings = FormatSettings);
Currency StrToCurr(std::string_view S, const TFormatSettings& Settings = FormatSettings);

// ---------------------------------------------------------------------------------------------
// Text helpers. Case handling is ASCII only (other characters are left as they are).
std::string Trim(std::string_view S); // drops characters <= ' ' at both ends
std::string TrimLeft(std::string_view S);
std::string TrimRight(std::string_view S);
std::string_view TrimSpaces(std::string_view S); // drops only ' ' at both ends; a view into S
std::string UpperCase(std::string_view S);
std::string LowerCase(std::string_view S);
int CompareStr(std::string_view A, std::string_view B);  // <0, 0, >0 by bytes
int CompareText(std::string_view A, std::string_view B); // as CompareStr after ASCII upper-casing
bool SameText(std::string_view A, std::string_view B);
bool StartsText(std::string_view Prefix, std::string_view S);
std::string StringReplace(std::string_view S, std::string_view Old, std::string_view New, bool All = true,
                          bool IgnoreCase = false);
std::string QuotedStr(std::string_view S, char Quote = '\'');
std::string BoolToStr(bool Value, bool UseBoolStrs = false); // "True"/"False" or "-1"/"0"

// ---------------------------------------------------------------------------------------------
// Format: a printf-like formatter. "%[index:][-][width][.prec]type" with
// type d (signed), u (unsigned), x (hex, upper case), e, f, g, n (thousands), m (currency), s,
// and "%%". A missing or wrongly typed argument fails with EConvertError "Format '%s' invalid or
// incompatible with argument".
class TFormatArg
{
public:
    enum Kind { kInt, kUInt, kFloat, kText };
    TFormatArg(int V) : kind_(kInt), i_(V) {}
    TFormatArg(long V) : kind_(kInt), i_(V) {}
    TFormatArg(long long V) : kind_(kInt), i_(V) {}
    TFormatArg(unsigned V) : kind_(kUInt), u_(V) {}
    TFormatArg(unsigned long V) : kind_(kUInt), u_(V) {}
    TFormatArg(unsigned long long V) : kind_(kUInt), u_(V) {}
    TFormatArg(double V) : kind_(kFloat), d_(V) {}
    TFormatArg(const char* V) : kind_(kText), s_(V) {}
    TFormatArg(std::string_view V) : kind_(kText), s_(V) {}
    TFormatArg(const std::string& V) : kind_(kText), s_(V) {}

    Kind kind() const { return kind_; }
    int64_t asInt() const { return i_; }
    uint64_t asUInt() const { return u_; }
    double asFloat() const { return d_; }
    std::string_view asText() const { return s_; }

private:
    Kind kind_;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double d_ = 0;
    std::string_view s_;
};
std::string Format(std::string_view Fmt, std::initializer_list<TFormatArg> Args,
                   const TFormatSettings& Settings = FormatSettings);

// ---------------------------------------------------------------------------------------------
// Date and time: days since 1899-12-30 00:00, the fraction being the time of day (for days
// before that date the fraction still counts forward: -1.25 is 1899-12-29 06:00).
using TDateTime = double;

inline constexpr double kMSecsPerDay = 86400000.0;
inline constexpr int64_t kUnixDateDelta = 25569; // 1970-01-01 as a TDateTime

bool IsLeapYear(int Year);
int DaysInMonth(int Year, int Month);
// Year 1..9999; failure: EConvertError "Invalid argument to date encode".
TDateTime EncodeDate(int Year, int Month, int Day);
// Failure: EConvertError "Invalid argument to time encode".
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result);
bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result);
void DecodeDate(TDateTime Value, int& Year, int& Month, int& Day);
void DecodeTime(TDateTime Value, int& Hour, int& Min, int& Sec, int& MSec);
int DayOfWeek(TDateTime Value); // 1 = Sunday .. 7 = Saturday

TDateTime Now();  // local time
TDateTime Date(); // today, local
TDateTime NowUTC();
TDateTime LocalToUTC(TDateTime Local);
TDateTime UTCToLocal(TDateTime Utc);
TDateTime UnixToDateTime(int64_t Seconds); // UTC seconds -> UTC TDateTime
int64_t DateTimeToUnix(TDateTime Value);   // UTC TDateTime -> seconds (rounded down)

// Format letters: d dd ddd dddd (day, names), m mm mmm mmmm (month; after h/hh it is minutes),
// yy yyyy, h hh, n nn, s ss, z zzz, am/pm, a/p, ampm, "/" date separator, ":" time separator,
// c (short date + long time), quoted literals.
std::string FormatDateTime(std::string_view Format, TDateTime Value,
                           const TFormatSettings& Settings = FormatSettings);
// Date only when the time is 0, else date and long time.
std::string DateTimeToStr(TDateTime Value, const TFormatSettings& Settings = FormatSettings);
std::string DateToStr(TDateTime Value, const TFormatSettings& Settings = FormatSettings);
std::string TimeToStr(TDateTime Value, const TFormatSettings& Settings = FormatSettings);
// Reads "yyyy-mm-dd[ hh:nn[:ss[.zzz]]]" and the short date order of the settings. Failure:
// EConvertError "'%s' is not a valid date and time".
TDateTime StrToDateTime(std::string_view S, const TFormatSettings& Settings = FormatSettings);
bool TryStrToDateTime(std::string_view S, TDateTime& Value, const TFormatSettings& Settings = FormatSettings);

} // namespace kastelo
