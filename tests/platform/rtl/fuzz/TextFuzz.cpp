// Text that comes from files, the wire and other programs goes through these parsers and
// converters; none of them may crash or loop, and the round trips must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/rtl/Classes.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

using namespace kastelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);

    // UTF-8 <-> UTF-16 is strict and loss-free for valid input.
    try {
        std::u16string w = Utf8ToUtf16(text);
        if (Utf16ToUtf8(w) != text) std::abort();
    } catch (const ECodePageError&) {
        if (IsValidUtf8(text)) std::abort();
    }
    // Replacement keeps valid text as it is and makes any other text valid.
    const std::string sane = SanitizeUtf8(text);
    if (!IsValidUtf8(sane) || (IsValidUtf8(text) && sane != text) || SanitizeUtf8(sane) != sane) std::abort();
    // The wiping conversions agree with the plain ones.
    std::string ansi;
    bool refused = false;
    try {
        ansi = Utf8ToAnsi(text, 1252);
    } catch (const ECodePageError&) {
        refused = true;
    }
    try {
        const SecureString secure = Utf8ToAnsiSecure(text, 1252);
        if (refused || secure.View() != ansi) std::abort();
    } catch (const ECodePageError&) {
        if (!refused) std::abort();
    }
    if (AnsiToUtf8Secure(text, 1252).View() != AnsiToUtf8(text, 1252)) std::abort();
    // Every byte string is valid 1252 and comes back unchanged.
    if (WideToAnsi(AnsiToWide(text, 1252), 1252) != text) std::abort();
    try {
        AnsiToWide(text, 932);
    } catch (const ECodePageError&) {
    }
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    try {
        std::string a = WideToAnsi(units, 1252);
        if (AnsiToWide(a, 1252) != units) std::abort();
    } catch (const ECodePageError&) {
    }
    try {
        Utf16ToUtf8(units);
    } catch (const ECodePageError&) {
    }

    // Number and date parsers: either a value or a clean "no".
    int32_t i32;
    int64_t i64;
    uint64_t u64;
    double d;
    TDateTime dt;
    if (TryStrToInt(text, i32) && StrToInt(IntToStr(i32)) != i32) std::abort();
    (void)TryStrToInt64(text, i64);
    (void)TryStrToUInt64(text, u64);
    if (TryStrToFloat(text, d)) (void)FloatToStr(d);
    if (TryStrToDateTime(text, dt)) (void)FormatDateTime("c", dt);
    try {
        (void)CurrToStr(StrToCurr(text));
    } catch (const EConvertError&) {
    }

    // String lists: lines and delimited text.
    TStringList l;
    l.SetText(text);
    (void)l.Text();
    l.SetDelimitedText(text);
    TStringList back;
    back.SetDelimitedText(l.DelimitedText());
    if (back.Count() != l.Count()) std::abort();
    for (int k = 0; k < l.Count(); ++k)
        if (back[k] != l[k]) std::abort();
    return 0;
}
