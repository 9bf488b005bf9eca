#pragma once
#include "core/settings/StringListEx.h"
#include "platform/ole/Variant.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kastelo
{

// Control characters of the typed item text.
inline constexpr char kListEntryEnd = '\x01'; // ends an entry's text and its number
inline constexpr char kListBegin = '\x04';
inline constexpr char kListEnd = '\x05';
inline constexpr char kStoredCR = '\x06';
inline constexpr char kStoredLF = '\x07';

// Type letters of the items.
inline constexpr char kTypeInteger = 'I';
inline constexpr char kTypeFloat = 'F';
inline constexpr char kTypeDate = 'D';
inline constexpr char kTypeBoolean = 'B';
inline constexpr char kTypeString = 'S';
inline constexpr char kTypeList = 'L';

// Section states.
inline constexpr uint8_t kSectionExists = 0;
inline constexpr uint8_t kSectionMissing = 1;
inline constexpr uint8_t kSectionNew = 2;
inline constexpr uint8_t kSectionReadFailed = 3;

// One section of a settings store: items "name=" + type letter + text, with the flags the store
// uses. Names are matched without regard to case.
class TSettingsSection : public TStringListEx
{
public:
    TSettingsSection();
    ~TSettingsSection() override;
    TSettingsSection(const TSettingsSection&) = delete;
    TSettingsSection& operator=(const TSettingsSection&) = delete;

    bool Modified = false;       // an item changed since the section was read or written
    bool Pending = false;        // saved since the last flush of the cache
    uint8_t State = kSectionNew; // kSectionExists .. kSectionReadFailed

    // From another section: items, Modified, Pending and State; the nested list is emptied.
    // From any other list: the items, Modified on, Pending off, State new.
    void Assign(const TStringList& Source) override;
    void SetTextStr(std::string_view Text) override; // Modified when the text differs
    void Clear() override;                           // Modified when there were items

    // The typed value; Null when the item is absent. "I" items read as a 32-bit integer when
    // the number fits, else as a 64-bit one; a text that is no integer raises EConvertError.
    Variant ReadValue(std::string_view Name) const;
    Variant ReadValueDef(std::string_view Name, const Variant& Default) const;
    void WriteValue(std::string_view Name, const Variant& Value);
    // Adds or replaces "Name=" + Letter + Text; Modified only when something changed.
    void WriteTypedText(std::string_view Name, std::string_view Text, char Letter);
    // True when the item exists (nothing written); otherwise writes Value and returns false.
    bool EnsureValue(std::string_view Name, const Variant& Value);
    void DeleteValue(std::string_view Name);
    // 0 when done, 1 when OldName is absent.
    int RenameValue(std::string_view OldName, std::string_view NewName);
    bool ValueExists(std::string_view Name) const;
    // The text after "=" (type letter first) of an item; false when absent.
    bool ReadTypedText(std::string_view Name, std::string& Typed) const;

    // The nested list filled from the list item Name (entry texts with their numbers as
    // objects). Later changes of the nested list are written back at once as item Name, until
    // another list item is read.
    TStringList& ReadList(std::string_view Name);
    TStringList& GetList(std::string_view Name) { return ReadList(Name); }
    void WriteList(std::string_view Name, const TStringList& List);
    const std::string& ListItemName() const { return listName_; }
    void ForgetListItem() { listName_.clear(); }

    // What the back-end held for this section when it was last read or written there: the
    // items (name and typed text) and the section path. A back-end that knows it changes only
    // what changed here since, so that a save never drops what another process stored meanwhile.
    void SetBase(const std::string& Path);      // the current items
    void SetBaseEmpty(const std::string& Path); // the back-end had nothing
    void CopyBase(const TSettingsSection& From);
    bool HasBaseFor(std::string_view Path) const;
    // The typed text the back-end held for Name; false when it had no such item.
    bool BaseTypedText(std::string_view Name, std::string& Typed) const;
    const std::vector<std::pair<std::string, std::string>>& BaseItems() const { return base_; }

    // Typed text of a value (the letter and text WriteValue stores).
    static void TypedTextOf(const Variant& Value, char& Letter, std::string& Text);
    // The value of a typed text (Letter first), as ReadValue gives it.
    static Variant ValueOfTypedText(std::string_view Typed);
    // List text of a string list with integer objects, and the entries of a list text.
    static std::string ListText(const TStringList& List);
    static void ParseListText(std::string_view Text, TStringList& List);

private:
    struct NestedTag {
    };
    explicit TSettingsSection(NestedTag);
    void ListChanged();

    bool baseKnown_ = false;
    std::string basePath_;
    std::vector<std::pair<std::string, std::string>> base_;
    std::unique_ptr<TSettingsSection> list_; // none for a nested list itself
    std::string listName_;
    bool loading_ = false;
};

} // namespace kastelo
