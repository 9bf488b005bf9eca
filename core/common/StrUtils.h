#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kastelo
{

// S when it has at most MaxLen characters (UTF-8 code points), else its first MaxLen characters
// followed by "...".
std::string TruncateWithEllipsis(std::string_view S, int MaxLen);

// Looks for a command-line switch: a parameter starting with "-" or "/" whose following characters
// start with Name (ASCII case-insensitively) and continue with nothing or, after optional spaces,
// with ":" and the value. The first match gives true and its value; otherwise Value is emptied.
// The first form reads the program's own parameters (without the program name).
bool GetSwitchValue(std::string_view Name, std::string& Value);
bool GetSwitchValue(const std::vector<std::string>& Params, std::string_view Name, std::string& Value);

// The parts of S between any of the Separators, empty ones included: "a\\\\b" split at "\\" gives
// "a", "" and "b"; an empty S gives one empty part.
std::vector<std::string> SplitKeepingEmpty(std::string_view S, std::string_view Separators);

// The program's parameters, without the program name.
std::vector<std::string> GetCommandLineParams();

// First day of the week of the user's locale: 1 (Sunday) to 7 (Saturday); cached for the process.
int FirstDayOfWeek();
// The same computed from glibc's locale values: first_weekday (1-based) counted from the day of
// week_1stday (a date yyyymmdd). Exposed for tests.
int FirstDayOfWeekFrom(int FirstWeekday, unsigned Week1stDay);

// A growable text buffer: Len characters of Str are used, Str may be longer.
struct TBufString {
    std::int32_t Len = 0;
    std::string Str;
};

void BufStrClear(TBufString& B);
void BufStrAppend(TBufString& B, std::string_view S);
void BufStrAppendChar(TBufString& B, char C);
// Cuts Str to the used length and returns it.
std::string& BufStrFinish(TBufString& B);

} // namespace kastelo
