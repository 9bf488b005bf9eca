/*
 * Holds one settings section as a string list of "name=" plus typed text and converts between that
 * text and variants or nested lists. Reads and writes by name go through ReadTypedText and
 * WriteTypedText, with TypedTextOf and ValueOfTypedText as the two halves of the conversion. A
 * section keeps one nested list: ReadList fills it and binds it to an item, after which its change
 * event leads through ListChanged to WriteList, with loading_ and listName_ deciding whether a
 * change is written. Separately, a base copy of the items records what the back-end last held.
 */
#include "core/settings/SettingsSection.h"

#include "platform/rtl/SysUtils.h"
#include "platform/win/CaseFold.h"

namespace kastelo
{
namespace
{

std::string ReplaceChar(std::string s, char from, char to)
{
    if (from == to) return s;
    for (char& c : s)
        if (c == from) c = to;
    return s;
}

// Index just past the character 5 that balances the character 4 at Text[Open], or Text.size().
size_t BalancedEnd(std::string_view Text, size_t Open)
{
    int depth = 0;
    for (size_t i = Open; i < Text.size(); ++i) {
        if (Text[i] == kListBegin)
            ++depth;
        else if (Text[i] == kListEnd && --depth == 0)
            return i + 1;
    }
    return Text.size();
}

} // namespace

// The nested list is built with the tag constructor, which creates none of its own; otherwise each
// section would create another without end.
TSettingsSection::TSettingsSection() : list_(new TSettingsSection(NestedTag{}))
{
    list_->OnChange = [this]() { ListChanged(); };
}

TSettingsSection::TSettingsSection(NestedTag) {}

TSettingsSection::~TSettingsSection()
{
    // The callback captures this, so it is cut before the members go. A change event from the
    // nested list during destruction would otherwise reach a section that is being torn down.
    if (list_) list_->OnChange = nullptr;
}

void TSettingsSection::Assign(const TStringList& Source)
{
    if (&Source == this) return;
    const auto* other = dynamic_cast<const TSettingsSection*>(&Source);
    TStringListEx::Assign(Source);
    if (other) {
        Modified = other->Modified;
        Pending = other->Pending;
        State = other->State;
        CopyBase(*other);
    } else {
        Modified = true;
        Pending = false;
        State = kSectionNew;
        baseKnown_ = false;
        basePath_.clear();
        base_.clear();
    }
    listName_.clear();
    if (list_) {
        loading_ = true;
        list_->Clear();
        loading_ = false;
    }
}

void TSettingsSection::SetTextStr(std::string_view Text)
{
    // The base call may run the Clear override, which sets Modified even if the same text comes
    // back. The flag is therefore worked out from the texts before and after, and an earlier true
    // is kept.
    const std::string before = this->Text();
    const bool wasModified = Modified;
    TStringListEx::SetTextStr(Text);
    Modified = wasModified || this->Text() != before;
}

void TSettingsSection::Clear()
{
    if (Count() > 0) Modified = true;
    TStringListEx::Clear();
    listName_.clear();
    if (list_) {
        loading_ = true;
        list_->Clear();
        loading_ = false;
    }
}

void TSettingsSection::SetBase(const std::string& Path)
{
    baseKnown_ = true;
    basePath_ = Path;
    base_.clear();
    for (int i = 0; i < Count(); ++i) {
        const std::string& item = Get(i);
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        base_.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
}

void TSettingsSection::SetBaseEmpty(const std::string& Path)
{
    baseKnown_ = true;
    basePath_ = Path;
    base_.clear();
}

void TSettingsSection::CopyBase(const TSettingsSection& From)
{
    if (&From == this) return;
    baseKnown_ = From.baseKnown_;
    basePath_ = From.basePath_;
    base_ = From.base_;
}

bool TSettingsSection::HasBaseFor(std::string_view Path) const
{
    return baseKnown_ && SameTextFolded(basePath_, Path);
}

bool TSettingsSection::BaseTypedText(std::string_view Name, std::string& Typed) const
{
    for (const auto& [name, typed] : base_) {
        if (SameTextFolded(name, Name)) {
            Typed = typed;
            return true;
        }
    }
    return false;
}

bool TSettingsSection::ReadTypedText(std::string_view Name, std::string& Typed) const
{
    const int i = IndexOfNameEx(Name);
    if (i < 0) return false;
    Typed = Get(i).substr(Name.size() + 1);
    return true;
}

void TSettingsSection::TypedTextOf(const Variant& Value, char& Letter, std::string& Text)
{
    switch (Value.VarType()) {
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
        Letter = kTypeInteger;
        Text = IntToStr(VarToInt64(Value));
        return;
    case varUInt64:
        Letter = kTypeInteger;
        Text = UIntToStr(Value.RawBits());
        return;
    case varSingle:
    case varDouble:
    case varCurrency:
        Letter = kTypeFloat;
        // Stored with a dot whatever the locale: 1,5 on a system with a decimal comma becomes
        // "1.5", and ValueOfTypedText puts the local separator back.
        Text = ReplaceChar(VarToStr(Value), FormatSettings.DecimalSeparator, '.');
        return;
    case varDate: {
        Letter = kTypeDate;
        TFormatSettings dot = FormatSettings;
        dot.DecimalSeparator = '.';
        Text = FloatToStr(VarToDateTime(Value), dot);
        return;
    }
    case varBoolean:
        Letter = kTypeBoolean;
        Text = VarToBool(Value) ? "1" : "0";
        return;
    default:
        Letter = kTypeString;
        // An item must stay on one line of the list's text, so line breaks are swapped for control
        // characters: CR LF is stored as the characters 6 and 7.
        Text = ReplaceChar(ReplaceChar(VarToStr(Value), '\r', kStoredCR), '\n', kStoredLF);
        return;
    }
}

Variant TSettingsSection::ValueOfTypedText(std::string_view Typed)
{
    if (Typed.empty()) return Variant(std::string());
    const std::string_view text = Typed.substr(1);
    switch (Typed.front()) {
    case kTypeInteger: {
        const int64_t v = StrToInt64(text);
        if (v >= INT32_MIN && v <= INT32_MAX) return Variant(static_cast<int32_t>(v));
        return Variant(v);
    }
    case kTypeFloat:
        return Variant(StrToFloat(ReplaceChar(std::string(text), '.', FormatSettings.DecimalSeparator)));
    case kTypeDate:
        return Variant::FromDate(
            StrToFloat(ReplaceChar(std::string(text), '.', FormatSettings.DecimalSeparator)));
    case kTypeBoolean:
        return Variant(text != "0");
    case kTypeString:
        return Variant(ReplaceChar(ReplaceChar(std::string(text), kStoredCR, '\r'), kStoredLF, '\n'));
    default:
        // List texts, letter 'L', come through here unchanged, which is how ReadList gets them to
        // ParseListText.
        return Variant(std::string(text));
    }
}

Variant TSettingsSection::ReadValue(std::string_view Name) const
{
    std::string typed;
    if (!ReadTypedText(Name, typed)) return Variant::Null();
    return ValueOfTypedText(typed);
}

Variant TSettingsSection::ReadValueDef(std::string_view Name, const Variant& Default) const
{
    Variant v = ReadValue(Name);
    return v.IsNull() ? Default : v;
}

void TSettingsSection::WriteValue(std::string_view Name, const Variant& Value)
{
    char letter = kTypeString;
    std::string text;
    TypedTextOf(Value, letter, text);
    WriteTypedText(Name, text, letter);
}

void TSettingsSection::WriteTypedText(std::string_view Name, std::string_view Text, char Letter)
{
    std::string item(Name);
    item += '=';
    item += Letter;
    item += Text;
    const int i = IndexOfNameEx(Name);
    if (i < 0) {
        Add(std::move(item));
        Modified = true;
        return;
    }
    const std::string& old = Get(i);
    // Only the part after "=" is compared: writing the same value as "port" over "Port=I80" keeps
    // the old spelling and leaves Modified alone.
    if (std::string_view(old).substr(Name.size() + 1) == std::string_view(item).substr(Name.size() + 1))
        return;
    Put(i, std::move(item));
    Modified = true;
}

bool TSettingsSection::EnsureValue(std::string_view Name, const Variant& Value)
{
    if (ValueExists(Name)) return true;
    WriteValue(Name, Value);
    return false;
}

void TSettingsSection::DeleteValue(std::string_view Name)
{
    const int i = IndexOfNameEx(Name);
    if (i < 0) return;
    Delete(i);
    Modified = true;
}

int TSettingsSection::RenameValue(std::string_view OldName, std::string_view NewName)
{
    int i = IndexOfNameEx(OldName);
    if (i < 0) return 1;
    const std::string typed = Get(i).substr(OldName.size() + 1);
    const int existing = IndexOfNameEx(NewName);
    // An index equal to i means that only the letter case of the name changes; deleting it would
    // lose the item itself.
    if (existing >= 0 && existing != i) {
        Delete(existing);
        // Deleting an earlier item shifts the renamed one down: with NewName at 1 and OldName at
        // 3, the item is at 2 when Put runs.
        if (existing < i) --i;
    }
    Put(i, std::string(NewName) + "=" + typed);
    Modified = true;
    return 0;
}

bool TSettingsSection::ValueExists(std::string_view Name) const
{
    return IndexOfNameEx(Name) >= 0;
}

std::string TSettingsSection::ListText(const TStringList& List)
{
    // One entry "a" with the number 5 gives character 4, "a", character 1, "5", character 1,
    // character 5. An empty list gives just the characters 4 and 5.
    std::string text(1, kListBegin);
    for (int i = 0; i < List.Count(); ++i) {
        text += List[i];
        text += kListEntryEnd;
        text += IntToStr(List.Objects(i));
        text += kListEntryEnd;
    }
    text += kListEnd;
    return text;
}

// Appends to List without clearing it, and ignores a text that does not start with the character
// 4. A number that is missing or no integer makes StrToInt64 raise, with the entries read so far
// left in List.
void TSettingsSection::ParseListText(std::string_view Text, TStringList& List)
{
    if (Text.empty() || Text.front() != kListBegin) return;
    Text.remove_prefix(1);
    size_t pos = 0;
    while (pos < Text.size() && Text[pos] != kListEnd) {
        // The character 1 ends a plain entry, while 4 opens a list nested in it. The inner list
        // has 1s of its own that must not end the entry, so BalancedEnd skips to just behind the
        // matching 5.
        size_t delim = Text.find_first_of(std::string_view("\x01\x04", 2), pos);
        if (delim == std::string_view::npos) delim = Text.size();
        std::string entry(Text.substr(pos, delim - pos));
        pos = delim;
        if (pos < Text.size() && Text[pos] == kListBegin) {
            // The entry's text ends with a nested list value: it stays part of the text.
            const size_t end = BalancedEnd(Text, pos);
            entry.append(Text.substr(pos, end - pos));
            pos = end + 1; // the character 1 behind it
        } else {
            pos += 1; // the character 1
        }
        std::string number;
        if (pos < Text.size()) {
            size_t numEnd = Text.find(kListEntryEnd, pos);
            if (numEnd == std::string_view::npos) numEnd = Text.size();
            number = Text.substr(pos, numEnd - pos);
            pos = numEnd + 1;
        }
        List.AddObject(std::move(entry), static_cast<intptr_t>(StrToInt64(number)));
    }
}

TStringList& TSettingsSection::ReadList(std::string_view Name)
{
    TSettingsSection& list = *list_;
    loading_ = true;
    try {
        list.BeginUpdate();
        list.Clear();
        listName_ = std::string(Name);
        std::string typed;
        // An absent item leaves the nested list empty but bound, so the first entry added to it
        // creates the item.
        if (ReadTypedText(Name, typed)) {
            const Variant v = ValueOfTypedText(typed);
            ParseListText(VarToStr(v), list);
        }
        // EndUpdate may fire the change event, so it has to come while loading_ is still true;
        // otherwise reading a list would write it straight back.
        list.EndUpdate();
    } catch (...) {
        list.EndUpdate();
        loading_ = false;
        throw;
    }
    loading_ = false;
    return list;
}

void TSettingsSection::WriteList(std::string_view Name, const TStringList& List)
{
    WriteTypedText(Name, ListText(List), kTypeList);
}

void TSettingsSection::ListChanged()
{
    // Changes made while loading, or with no item bound, are not edits to keep. Any other change
    // rewrites the whole item, not just the entry concerned.
    if (loading_ || listName_.empty()) return;
    WriteList(listName_, *list_);
}

} // namespace kastelo
