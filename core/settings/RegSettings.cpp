/*
 * Keeps settings sections as registry subkeys and translates each item between its typed text (a
 * type letter plus text) and a registry value. WriteSection passes items through RegValueOf and
 * ReadSection brings values back through TypedTextOfRegValue, so the two conversions have to be
 * changed together. Both methods work on the object from Section() and leave a base in it, the
 * picture of what the key held, which the next WriteSection for the same path compares against.
 * Tree listing and deletion work on the keys directly.
 */
#include "core/settings/RegSettings.h"

#include "platform/rtl/SysUtils.h"

namespace kastelo
{
namespace
{

bool StartsWith(std::string_view S, std::string_view Prefix)
{
    return S.substr(0, Prefix.size()) == Prefix;
}

std::string ReplaceChar(std::string s, char from, char to)
{
    if (from == to) return s;
    for (char& c : s)
        if (c == from) c = to;
    return s;
}

TFormatSettings DotSettings()
{
    TFormatSettings f = FormatSettings;
    f.DecimalSeparator = '.';
    return f;
}

// An "S" text that the reader would turn into something else goes as REG_BINARY.
bool StringNeedsBinary(std::string_view Text)
{
    // Must mirror the tests in TypedTextOfRegValue: a string "True" stored as REG_SZ would come
    // back as the boolean "B1", and " a" would come back as "a". Both are kept as binary, which
    // the reader returns byte for byte.
    const std::string t = Trim(Text);
    return t.size() != Text.size() || SameText(t, "True") || SameText(t, "False") ||
           StartsWith(t, TRegSettings::kFloatPrefix) || StartsWith(t, TRegSettings::kDatePrefix);
}

} // namespace

TRegSettings::TRegSettings(const std::string& KeyPath, HKEY RootKey) : rootKey_(RootKey), baseKey_(KeyPath)
{
    while (!baseKey_.empty() && baseKey_.back() == '\\')
        baseKey_.pop_back();
}

TRegSettings::~TRegSettings() = default;

std::string TRegSettings::KeyPath(const std::string& Path) const
{
    std::string_view p(Path);
    while (!p.empty() && p.front() == '\\')
        p.remove_prefix(1);
    return baseKey_ + "\\" + std::string(p);
}

bool TRegSettings::RegValueOf(std::string_view Typed, uint32_t& Type, std::string& Data)
{
    if (Typed.empty()) return false;
    const std::string text(Typed.substr(1));
    auto binary = [&]() {
        Type = REG_BINARY;
        Data = std::string(Typed);
        return true;
    };
    switch (Typed.front()) {
    case 'S':
        if (StringNeedsBinary(text)) return binary();
        Type = REG_SZ;
        Data = text;
        return true;
    case 'B':
        Type = REG_SZ;
        Data = text == "1" ? "True" : "False";
        return true;
    case 'I': {
        int64_t v = 0;
        if (!TryStrToInt64(text, v)) v = 0;
        if (v < INT32_MIN || v > INT32_MAX) return binary(); // a DWORD cannot hold it
        // The cast keeps the bit pattern and the loop emits the low byte first, the layout of a
        // REG_DWORD: -2 becomes 0xFFFFFFFE and then the bytes FE FF FF FF. The reader's signed
        // cast turns it back into -2.
        const auto u = static_cast<uint32_t>(static_cast<int32_t>(v));
        Type = REG_DWORD;
        Data.clear();
        for (int i = 0; i < 4; ++i)
            Data += static_cast<char>((u >> (8 * i)) & 0xFF);
        return true;
    }
    case 'F':
        Type = REG_SZ;
        Data = kFloatPrefix + text;
        return true;
    case 'D': {
        double d = 0;
        if (!TryStrToFloat(ReplaceChar(text, '.', FormatSettings.DecimalSeparator), d)) return binary();
        Type = REG_SZ;
        Data = kDatePrefix + FormatDateTime(kDateFormat, d);
        return true;
    }
    default:
        return binary();
    }
}

bool TRegSettings::TypedTextOfRegValue(const RegValue& Value, std::string& Typed)
{
    switch (Value.Type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        std::string data = Value.Data;
        while (!data.empty() && data.back() == '\0')
            data.pop_back();
        const std::string t = Trim(data);
        // The order of the tests decides the type: boolean words first, then the two prefixes, and
        // whatever is left is a string. A REG_SZ "false" from any source therefore reads as "B0".
        if (SameText(t, "True")) {
            Typed = "B1";
        } else if (SameText(t, "False")) {
            Typed = "B0";
        } else if (StartsWith(t, kFloatPrefix)) {
            // Both prefixes are four characters long, hence substr(4). On a system with a decimal
            // comma, "{f}:1,5" and "{f}:1.5" both give "F1.5".
            Typed =
                "F" + ReplaceChar(Trim(std::string_view(t).substr(4)), FormatSettings.DecimalSeparator, '.');
        } else if (StartsWith(t, kDatePrefix)) {
            const std::string rest = Trim(std::string_view(t).substr(4));
            TFormatSettings f = FormatSettings;
            f.DateSeparator = '-';
            f.TimeSeparator = ':';
            f.ShortDateFormat = "yyyy/mm/dd";
            TDateTime d = 0;
            // A plain day number is accepted as well, first with the locale's decimal separator
            // and then with a dot. Only when all three attempts fail is the value left out.
            if (!TryStrToDateTime(rest, d, f) && !TryStrToFloat(rest, d) &&
                !TryStrToFloat(rest, d, DotSettings()))
                return false;
            Typed = "D" + FloatToStr(d, DotSettings());
        } else {
            Typed = "S" + t;
        }
        break;
    }
    case REG_DWORD:
        if (Value.Data.size() != 4) return false;
        {
            uint32_t u = 0;
            for (int i = 3; i >= 0; --i)
                u = (u << 8) | static_cast<unsigned char>(Value.Data[static_cast<size_t>(i)]);
            Typed = "I" + IntToStr(static_cast<int32_t>(u));
        }
        break;
    case REG_BINARY:
        Typed = Value.Data;
        break;
    default:
        return false;
    }
    // Empty binary data arrives here as an empty typed text, so such a value is left out. An empty
    // REG_SZ still yields "S" and is kept.
    return !Typed.empty();
}

void TRegSettings::WriteSection(const std::string& Path)
{
    TSettingsSection& s = Section();
    const std::string key = KeyPath(Path);
    TRegistry reg(KEY_ALL_ACCESS);
    reg.SetRootKey(rootKey_);
    reg.BeginUpdate();
    if (!reg.OpenKey(key, true)) {
        reg.EndUpdate();
        throw ESettingsError("Cannot open registry key '" + key + "' for writing (error " +
                             std::to_string(reg.LastError()) + ")");
    }
    // Knowing what the key held, only what changed here is written (see TIniSettings).
    const bool merge = s.HasBaseFor(Path);
    if (merge) {
        // With a base of A and B and a section now holding A and C, only B is deleted. A value D
        // that appeared in the key meanwhile is in neither list and stays.
        for (const auto& item : s.BaseItems())
            if (!s.ValueExists(item.first)) reg.DeleteValue(item.first);
    } else {
        // Without a base for this path, values the section lacks are removed from the key,
        // including ones it never knew about.
        for (const std::string& name : reg.GetValueNames())
            if (!s.ValueExists(name)) reg.DeleteValue(name);
    }
    s.State = kSectionExists;
    std::string before;
    for (int i = 0; i < s.Count(); ++i) {
        const std::string& item = s[i];
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string name = item.substr(0, eq);
        const std::string_view typed = std::string_view(item).substr(eq + 1);
        // An item equal to its base is not written, so a newer value stored under that name by
        // someone else survives the save.
        if (merge && s.BaseTypedText(name, before) && before == typed) continue;
        uint32_t type = REG_NONE;
        std::string data;
        if (RegValueOf(typed, type, data)) reg.WriteRaw(name, type, data);
    }
    reg.EndUpdate();
    s.SetBase(Path);
}

bool TRegSettings::ReadSection(const std::string& Path)
{
    TSettingsSection& s = Section();
    TRegistry reg(KEY_READ);
    reg.SetRootKey(rootKey_);
    if (!reg.OpenKeyReadOnly(KeyPath(Path))) {
        s.SetTextStr("");
        s.State = kSectionMissing;
        // Recorded as a known but empty base: a following WriteSection for this path merges,
        // deletes nothing and writes the section's named items.
        s.SetBaseEmpty(Path);
        return false;
    }
    s.BeginUpdate();
    s.Clear();
    for (const RegValue& v : reg.GetValues()) {
        std::string typed;
        if (v.Name.empty() || !TypedTextOfRegValue(v, typed)) continue;
        s.Add(v.Name + "=" + typed);
    }
    s.EndUpdate();
    s.State = kSectionExists;
    s.SetBase(Path);
    return true;
}

void TRegSettings::DeleteSection(const std::string& Path)
{
    TCustomSettings::DeleteSection(Path);
    const std::string key = KeyPath(Path);
    TRegistry reg(KEY_ALL_ACCESS);
    reg.SetRootKey(rootKey_);
    try {
        if (!reg.OpenKey(baseKey_, false)) {
            if (reg.LastError() == ERROR_FILE_NOT_FOUND) return; // nothing there to delete
            throw ESettingsError(FormatPath(kErrDeleteSection, key));
        }
        std::string_view rel(Path);
        while (!rel.empty() && rel.front() == '\\')
            rel.remove_prefix(1);
        // An empty relative path would mean the base key itself, which is not deleted here.
        if (rel.empty() || !reg.KeyExists(std::string(rel))) return;
        if (!reg.DeleteKey(std::string(rel))) throw ESettingsError(FormatPath(kErrDeleteSection, key));
    } catch (const ESettingsError&) {
        throw;
    } catch (...) {
        RaiseWrapped(kErrDeleteSection, key);
    }
}

void TRegSettings::AddTree(TRegistry& Reg, const std::string& Key, const std::string& Path,
                           TStringList& Strings, bool OneLevel)
{
    if (!Reg.OpenKeyReadOnly(Key)) return;
    // The names are fetched once, before the recursion points the shared Reg at other keys. A
    // parent is added ahead of its children.
    for (const std::string& name : Reg.GetKeyNames()) {
        const std::string sub = Path + "\\" + name;
        Strings.Add(sub);
        if (!OneLevel) AddTree(Reg, Key + "\\" + name, sub, Strings, false);
    }
}

void TRegSettings::GetTree(const std::string& Path, TStringList& Strings, bool OneLevel)
{
    TRegistry reg(KEY_READ);
    reg.SetRootKey(rootKey_);
    Strings.BeginUpdate();
    Strings.Clear();
    // The leading backslash makes the key absolute for TRegistry. AddTree reopens Reg while
    // another key is still open, and a relative name would be looked up below that one.
    AddTree(reg, "\\" + KeyPath(Path), Path, Strings, OneLevel);
    Strings.EndUpdate();
}

void TRegSettings::DeleteLevel(const std::string& Path)
{
    TCustomSettings::DeleteLevel(Path);
    RaiseNotImplemented("DeleteLevel");
}

void TRegSettings::CopyTree(const std::string& Source, const std::string& DestFolder,
                            const std::string& NewName)
{
    TCustomSettings::CopyTree(Source, DestFolder, NewName);
    RaiseNotImplemented("CopyTree");
}

void TRegSettings::MoveTree(const std::string& Source, const std::string& DestFolder,
                            const std::string& NewName)
{
    TCustomSettings::MoveTree(Source, DestFolder, NewName);
    RaiseNotImplemented("MoveTree");
}

} // namespace kastelo
