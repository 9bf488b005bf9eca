// INI file bytes of any kind: parsing never fails, and the written text reads back as the same
// lines.
#include "platform/win/IniFile.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    kastelo::TIniFile::Document doc = kastelo::ParseIniText(bytes);
    if (doc.Enc == kastelo::TIniFile::Encoding::Ansi) doc.Enc = kastelo::TIniFile::Encoding::Utf8;
    const kastelo::TIniFile::Document back = kastelo::ParseIniText(kastelo::SerializeIniText(doc));
    // Lines holding a lone CR cannot survive a line-based file; all others must.
    bool plain = true;
    for (const std::string& l : doc.Lines)
        plain = plain && l.find('\r') == std::string::npos;
    if (plain && doc.Enc != kastelo::TIniFile::Encoding::Utf16Le && back.Lines != doc.Lines) std::abort();
    return 0;
}
