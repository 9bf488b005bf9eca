/*
 * Small text helpers: cutting and splitting strings, finding command-line switches, working out
 * the locale's first weekday and appending to a reusable buffer. The functions are independent
 * except for short forwarding pairs. A TBufString must go through BufStrFinish before Str is read,
 * because Str is usually longer than the text in it.
 */
#include "core/common/StrUtils.h"

#include "platform/rtl/SysPaths.h"
#include "platform/rtl/SysUtils.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <langinfo.h>
#include <locale.h>

namespace kastelo
{

std::string TruncateWithEllipsis(std::string_view S, int MaxLen)
{
    if (MaxLen < 0) MaxLen = 0;
    std::size_t chars = 0, cut = S.size();
    for (std::size_t i = 0; i < S.size(); ++i) {
        if ((static_cast<unsigned char>(S[i]) & 0xC0) == 0x80) continue; // continuation byte
        // The cut falls where the first surplus character starts, so no UTF-8 sequence is split.
        // In "añb" with MaxLen 2 that is byte 3, giving "añ..."; with MaxLen 3 cut stays at the
        // end and S returns unchanged.
        if (chars == std::size_t(MaxLen)) {
            cut = i;
            break;
        }
        ++chars;
    }
    if (cut == S.size()) return std::string(S);
    return std::string(S.substr(0, cut)) + "...";
}

std::vector<std::string> GetCommandLineParams()
{
    std::vector<std::string> params = ProcessArguments();
    if (!params.empty()) params.erase(params.begin());
    return params;
}

bool GetSwitchValue(const std::vector<std::string>& Params, std::string_view Name, std::string& Value)
{
    for (const auto& p : Params) {
        if (p.empty() || (p[0] != '-' && p[0] != '/')) continue;
        std::string_view rest(p);
        rest.remove_prefix(1);
        if (!StartsText(Name, rest)) continue;
        rest = TrimSpaces(rest.substr(Name.size()));
        if (rest.empty()) {
            Value.clear();
            return true;
        }
        // Any other continuation means a longer switch with the same beginning, so the search goes
        // on: for Name "log", "-logfile:x" leaves "file:x" and is passed over.
        if (rest[0] == ':') {
            Value.assign(rest.substr(1));
            return true;
        }
    }
    Value.clear();
    return false;
}

bool GetSwitchValue(std::string_view Name, std::string& Value)
{
    return GetSwitchValue(GetCommandLineParams(), Name, Value);
}

int FirstDayOfWeekFrom(int FirstWeekday, unsigned Week1stDay)
{
    int y = int(Week1stDay / 10000), m = int(Week1stDay / 100 % 100), d = int(Week1stDay % 100);
    if (FirstWeekday < 1 || FirstWeekday > 7 || m < 1 || m > 12 || d < 1 || d > 31) return 1;
    // Day of week of the date (0 = Sunday), Sakamoto's method.
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as months of the previous year, which puts the leap day at the
    // end of the counted year.
    if (m < 3) y -= 1;
    int dow = (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
    // Both numberings start at 1, hence the -1 and +1. For 19971130 dow is 2513 % 7 = 0, so
    // FirstWeekday 2 gives 2, Monday; for 19971201 dow is 1 and FirstWeekday 1 gives 2 as well.
    return (dow + FirstWeekday - 1) % 7 + 1;
}

int FirstDayOfWeek()
{
    static std::atomic<int> cached{-1};
    int v = cached.load();
    if (v != -1) return v;
    v = 1;
    locale_t loc = newlocale(LC_TIME_MASK, "", nullptr);
    if (!loc) loc = newlocale(LC_TIME_MASK, "C", nullptr);
    if (loc) {
        int first = static_cast<unsigned char>(nl_langinfo_l(_NL_TIME_FIRST_WEEKDAY, loc)[0]);
        // glibc keeps this value as a word in the place of the string pointer.
        const char* p = nl_langinfo_l(_NL_TIME_WEEK_1STDAY, loc);
        unsigned word = 0;
        // The bytes of p itself are copied; p does not point to text here and must not be
        // dereferenced.
        std::memcpy(&word, &p, sizeof word);
        v = FirstDayOfWeekFrom(first, word);
        freelocale(loc);
    }
    cached.store(v);
    return v;
}

void BufStrClear(TBufString& B)
{
    B.Len = 0;
    B.Str.clear();
}

void BufStrAppend(TBufString& B, std::string_view S)
{
    if (S.empty()) return;
    std::size_t need = std::size_t(B.Len) + S.size();
    // The spare fifth keeps a run of small appends from resizing each time: 10 characters in an
    // empty buffer make Str 13 long. The replace below then overwrites in place without changing
    // that length.
    if (B.Str.size() < need) B.Str.resize(need * 120 / 100 + 1);
    B.Str.replace(std::size_t(B.Len), S.size(), S);
    B.Len = std::int32_t(need);
}

void BufStrAppendChar(TBufString& B, char C)
{
    BufStrAppend(B, std::string_view(&C, 1));
}

std::string& BufStrFinish(TBufString& B)
{
    B.Str.resize(std::size_t(B.Len));
    return B.Str;
}

std::vector<std::string> SplitKeepingEmpty(std::string_view S, std::string_view Separators)
{
    // Starting with one part makes n separators give n + 1 parts, also when S begins or ends with
    // one.
    std::vector<std::string> parts(1);
    for (char c : S) {
        if (Separators.find(c) != std::string_view::npos)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

} // namespace kastelo
