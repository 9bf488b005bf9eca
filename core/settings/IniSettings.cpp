/*
 * Stores settings sections in an INI file, turning values into text that survives INI reading and
 * back. ReadSection unescapes the keys into the working section and records them as its base;
 * WriteSection compares against that base, so it touches just the keys that differ. The two must
 * stay in step: a base is set only after a read or a finished write. Operations on whole trees
 * adjust the cached copies and then raise, as this back-end does not support them.
 */
#include "core/settings/IniSettings.h"

#include "platform/rtl/CodePage.h"
#include "platform/win/CaseFold.h"

namespace kastelo
{
namespace
{

// One UTF-8 character at Text[Pos] (a byte that starts no well-formed sequence counts as one
// character of its own value).
char32_t NextChar(std::string_view Text, size_t& Pos)
{
    const int32_t c = DecodeUtf8(Text, Pos);
    if (c >= 0) return static_cast<char32_t>(c);
    return static_cast<unsigned char>(Text[Pos++]);
}

void AppendEscaped(std::string& Out, unsigned char C)
{
    // A tab (9) becomes 127 and "J" (74). The character 127 itself becomes 127 and 192, and since
    // 192 is appended as UTF-8 it takes two bytes.
    AppendUtf8(Out, TIniSettings::kEscape);
    AppendUtf8(Out, (C + TIniSettings::kEscapeShift) % 256);
}

} // namespace

std::string TIniSettings::EscapeValue(std::string_view Text)
{
    // Spaces and tabs at the ends are lost to trimming, and a quote pair to unquoting.
    size_t lead = 0, trail = 0;
    while (lead < Text.size() && Text[lead] == ' ')
        ++lead;
    // The bound leaves out the leading spaces, so a text of nothing but spaces is counted once, as
    // leading.
    while (trail < Text.size() - lead && Text[Text.size() - 1 - trail] == ' ')
        ++trail;
    const bool quoted =
        Text.size() >= 2 && (Text.front() == '"' || Text.front() == '\'') && Text.back() == Text.front();
    std::string out;
    out.reserve(Text.size() + 8);
    for (size_t i = 0; i < Text.size(); ++i) {
        const auto c = static_cast<unsigned char>(Text[i]);
        // Escaping the opening quote is enough to break a pair; the closing one is stored as it
        // is.
        if (c < 32 || c == 127 || i < lead || i >= Text.size() - trail || (quoted && i == 0))
            AppendEscaped(out, c);
        else
            out += Text[i];
    }
    return out;
}

std::string TIniSettings::UnescapeValue(std::string_view Text)
{
    std::string out;
    out.reserve(Text.size());
    size_t pos = 0;
    while (pos < Text.size()) {
        // Comparing single bytes is enough, because 127 never occurs inside a multi-byte UTF-8
        // sequence.
        if (static_cast<unsigned char>(Text[pos]) != kEscape) {
            out += Text[pos++];
            continue;
        }
        ++pos;
        // An escape at the very end has no character to restore and is dropped.
        if (pos >= Text.size()) break;
        const char32_t c = NextChar(Text, pos);
        // For "J" this is (74 + 256 - 65) % 256 = 9, the tab again.
        const char32_t plain = (c + 256 - kEscapeShift) % 256;
        AppendUtf8(out, plain);
    }
    return out;
}

TIniSettings::TIniSettings(const std::string& FileName)
    : ini_(std::make_unique<TIniFile>(FileName)), fileName_(FileName)
{
}

TIniSettings::~TIniSettings()
{
    // An exception leaving a destructor would end the program, so a failed last write goes
    // unreported.
    try {
        ini_->UpdateFile();
    } catch (...) {
    }
}

void TIniSettings::WriteSection(const std::string& Path)
{
    TSettingsSection& s = Section();
    // Knowing what the file held, only what changed here is written: items deleted here go,
    // changed and new items are written, and keys another process stored meanwhile stay.
    const bool merge = s.HasBaseFor(Path);
    // With base A=1, B=2 and working items A=1, B=3, only B is written, and a key C added by
    // another process stays. Without a base for this path, keys in the file that the working
    // section lacks are deleted.
    if (merge) {
        for (const auto& item : s.BaseItems())
            if (!s.ValueExists(item.first)) ini_->DeleteKey(Path, item.first);
    } else {
        for (const std::string& key : ini_->ReadSection(Path))
            if (!s.ValueExists(key)) ini_->DeleteKey(Path, key);
    }
    s.State = kSectionExists;
    std::string before;
    for (int i = 0; i < s.Count(); ++i) {
        const std::string& item = s[i];
        const size_t eq = item.find('=');
        // Items without a name before "=" cannot become an INI key.
        if (eq == std::string::npos || eq == 0) continue;
        const std::string name = item.substr(0, eq);
        const std::string_view typed = std::string_view(item).substr(eq + 1);
        if (merge && s.BaseTypedText(name, before) && before == typed) continue;
        ini_->WriteString(Path, name, EscapeValue(typed));
    }
    ini_->UpdateFile();
    // Set after UpdateFile, so a failed write keeps the old base and the next save still sees the
    // differences.
    s.SetBase(Path);
}

bool TIniSettings::ReadSection(const std::string& Path)
{
    TSettingsSection& s = Section();
    const auto values = ini_->ReadSectionValues(Path);
    // A section header without keys counts as missing too.
    if (values.empty()) {
        s.SetTextStr("");
        s.State = kSectionMissing;
        s.SetBaseEmpty(Path);
        return false;
    }
    s.BeginUpdate();
    s.Clear();
    for (const auto& [key, value] : values)
        s.Add(key + "=" + UnescapeValue(value));
    s.EndUpdate();
    s.State = kSectionExists;
    s.SetBase(Path);
    return true;
}

void TIniSettings::DeleteSection(const std::string& Path)
{
    // The copies in memory are emptied first, and stay empty even if erasing in the file fails.
    TCustomSettings::DeleteSection(Path);
    try {
        ini_->EraseSection(Path);
        ini_->UpdateFile();
    } catch (...) {
        RaiseWrapped(kErrDeleteSection, Path);
    }
}

void TIniSettings::GetTree(const std::string& Path, TStringList& Strings, bool OneLevel)
{
    const std::string prefix = Path + "\\";
    const std::string folded = FoldCase(prefix);
    Strings.BeginUpdate();
    Strings.Clear();
    for (const std::string& name : ini_->ReadSections()) {
        // The prefix ends in a backslash, so "A" finds "A\B" but neither "AB" nor "A" itself.
        if (name.size() <= prefix.size() ||
            FoldCase(std::string_view(name).substr(0, prefix.size())) != folded)
            continue;
        // "A\B\C" is left out here even when the file has no section "A\B" to stand for it.
        if (OneLevel && name.find('\\', prefix.size()) != std::string::npos) continue;
        Strings.Add(name);
    }
    Strings.EndUpdate();
}

void TIniSettings::DeleteLevel(const std::string& Path)
{
    TCustomSettings::DeleteLevel(Path);
    RaiseNotImplemented("DeleteLevel");
}

void TIniSettings::CopyTree(const std::string& Source, const std::string& DestFolder,
                            const std::string& NewName)
{
    TCustomSettings::CopyTree(Source, DestFolder, NewName);
    RaiseNotImplemented("CopyTree");
}

// RenameSection ends in this error as well, since it works through MoveTree.
void TIniSettings::MoveTree(const std::string& Source, const std::string& DestFolder,
                            const std::string& NewName)
{
    TCustomSettings::MoveTree(Source, DestFolder, NewName);
    RaiseNotImplemented("MoveTree");
}

} // namespace kastelo
