// Field definitions of sister databases and the value reads through them.
#include "exchange/pwdbase/PwdBase.h"

#include "platform/rtl/CodePage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

namespace kastelo
{

namespace
{

// Turns stored field definitions into a list of typed columns and converts record values between
// raw bytes and text, numbers or dates. The list owns its fields and is filled from the predefined
// table or from a stream; both routes end by rebuilding the position index. A field's index in the
// list is also the slot of its value in a record. Typed reads take the owner's current record
// through one access-checked unmasking step, GetRaw, before they convert. The sorted order and the
// title field are cached and have to be dropped when the fields change.
struct TDbFieldDescRec {
    int32_t Id;
    std::string_view Name;
    uint8_t DataType;
    uint8_t Kind;
    uint8_t Group;
    // Rank inside the group, independent of the place in the table: "Modified" is listed before
    // "Created" but has 6 against 5, so it sorts after it.
    int32_t Order;
    int32_t Width;
};
// The ten predefined fields, in list order.
constexpr TDbFieldDescRec kPredefinedFields[10] = {
    {0, "Title", 1, 0, 0, 0, 150},       {1, "User name", 1, 0, 0, 1, 100},
    {2, "Account", 1, 0, 0, 2, 70},      {3, "URL", 1, 3, 0, 3, 150},
    {8, "Password", 1, 1, 0, 4, 100},    {6, "Modified", 2, 241, 1, 6, 70},
    {5, "Created", 2, 240, 1, 5, 70},    {7, "Expire on", 2, 242, 1, 8, 70},
    {4, "Description", 1, 2, 1, 9, 200}, {9, "Modified by", 1, 243, 1, 7, 70}};

std::string_view KindDescription(uint8_t Kind)
{
    switch (Kind) {
    case pfkCreated:
        return kDescCreated;
    case pfkModified:
        return kDescModified;
    case pfkExpires:
        return kDescExpires;
    case pfkModifiedBy:
        return kDescModifiedBy;
    default:
        return {};
    }
}

// A plain range test, which works only while these kinds stay contiguous. It also covers "Modified
// by", a text field in the table, so a true result does not prove that the value is a date.
bool IsDateKind(uint8_t Kind)
{
    return Kind >= pfkCreated && Kind <= pfkModifiedBy;
}

std::string ReplaceDot(std::string_view S, char Separator)
{
    std::string r(S);
    std::replace(r.begin(), r.end(), '.', Separator);
    return r;
}

} // namespace

// Zero means that the type has no fixed length, as with text, or that the code is unknown.
int TPwdField::FixedSize(uint8_t DataType)
{
    switch (DataType) {
    case pdtDateTime:
        return 8;
    case pdtInteger:
        return 4;
    case pdtFloat:
        return 8;
    case pdtGuid:
        return 16;
    case pdtBoolean:
        return 1;
    default:
        return 0;
    }
}

int TPwdField::Index() const
{
    return fIndex;
}

// The reads must keep the stored order, since one value skipped or read twice shifts those after
// it. The flag true selects the plain part of the stream. The version decides which values are
// present at all.
void TPwdField::LoadFromStream(TCryptStream& S, const TPwdBase& Base, int IndexInList)
{
    const int major = Base.MajorVersion(), version = Base.Version();
    DataType = S.ReadByte(true);
    Kind = S.ReadByte(true);
    FieldId = S.ReadInt(true);
    Name = S.ReadString(false);
    if (major >= 180) {
        Position = S.ReadInt(true);
        Visible = S.ReadByte(true);
        Width = S.ReadInt(true);
    } else {
        // Without a stored layout the list order serves as the position, which gives each field a
        // place of its own.
        Position = IndexInList;
        Visible = 1;
        Width = 70;
    }
    if (IsDateKind(Kind)) Description = KindDescription(Kind);
    if (major >= 200) {
        Group = S.ReadByte(false);
        // Kinds from pfkCreated upwards have no stored description. Reading one for them would
        // swallow the bytes of Order.
        if (Kind < pfkCreated) Description = S.ReadString(false);
        Order = S.ReadInt(false);
        Reserved = S.ReadInt(false);
    } else {
        Group = 0;
        Order = 0;
        // Only predefined ids get a group and rank here: id 4 yields group 1, order 9. Other
        // fields stay at 0 and 0, level with "Title", and the stable sort then keeps them in list
        // order.
        for (const auto& p : kPredefinedFields)
            if (p.Id == FieldId) {
                Group = p.Group;
                Order = p.Order;
            }
    }
    if (version >= 22001) {
        DefaultValue = S.ReadString(false);
        ListValues = S.ReadString(false);
    }
    if (version >= 22004) {
        Uid = S.ReadGuid(false);
        // A blank Uid is replaced only if the stream has a password; otherwise it stays as read.
        if (S.HasPassword() && Uid == TPwdGuid{}) Uid = NewPwdGuid();
    } else {
        Uid = NewPwdGuid();
    }
    if (version >= 40001) {
        S.BeginBlock();
        S.EndBlock(ExtensionRef);
    }
}

// The clamp is written back: with two group names a stored 7 becomes 1 and stays so. With no names
// the result is 0 and Group keeps its value.
int TPwdField::GetGroup()
{
    const int names = fOwner ? int(fOwner->GroupNames().size()) : 0;
    if (names == 0) return 0;
    if (Group >= names) Group = uint8_t(names - 1);
    return Group;
}

// Defaults are kept as text with a dot as decimal sign. A date default is a day number, so the dot
// is swapped first and StrToFloat parses with the same Settings: "45000.5" becomes "45000,5" under
// a decimal comma. An empty float default shows as "0", an empty date as nothing.
std::string TPwdField::GetDefaultText(const TFormatSettings& Settings) const
{
    if (DataType == pdtDateTime) {
        if (DefaultValue.empty()) return {};
        return DateTimeToStr(StrToFloat(ReplaceDot(DefaultValue, Settings.DecimalSeparator), Settings),
                             Settings);
    }
    if (DataType == pdtFloat) {
        if (DefaultValue.empty()) return "0";
        return ReplaceDot(DefaultValue, Settings.DecimalSeparator);
    }
    return DefaultValue;
}

void TPwdField::SetName(std::string_view Text)
{
    TPwdFolder* folder = fOwner ? fOwner->Folder() : nullptr;
    // The right is demanded before the name changes. A field without owner or folder has no base
    // to ask and is renamed directly.
    if (folder) folder->GetBase()->RequireAccess("A");
    Name = Text;
}

// Encodes the text in the byte layout that the typed getters read back. Numbers and dates that do
// not parse are stored as zero, not rejected: "abc" in an integer field becomes four zero bytes. A
// caller that wants an error has to test the text beforehand.
void TPwdField::SetAsText(TPwdPassword& Record, std::string_view Text) const
{
    std::string raw;
    auto put = [&](const void* p, std::size_t n) { raw = std::string(static_cast<const char*>(p), n); };
    switch (DataType) {
    case pdtDateTime: {
        TDateTime d = 0;
        if (Text.empty() || !TryStrToDateTime(Text, d)) d = 0;
        put(&d, 8);
        break;
    }
    case pdtInteger: {
        int32_t v = 0;
        if (!TryStrToInt(Text, v)) v = 0;
        put(&v, 4);
        break;
    }
    case pdtFloat: {
        double v = 0;
        if (!TryStrToFloat(Text, v)) v = 0;
        put(&v, 8);
        break;
    }
    case pdtBoolean: {
        int32_t v = 0;
        // Any non-zero whole number counts as true: "5" gives 1, while "0" and unparsable text
        // give 0.
        const uint8_t b = TryStrToInt(Text, v) && v != 0 ? 1 : 0;
        put(&b, 1);
        break;
    }
    case pdtGuid: {
        raw.assign(16, '\0');
        break;
    }
    default:
        raw.assign(Text);
        break;
    }
    Record.SetValue(fIndex, raw);
    // The buffer can hold a password in clear, so it is wiped once SetValue has received it.
    WipeString(raw);
}

// True with an empty Out means that the value itself is empty; false means no current record or no
// access. On refusal Out is filled with zero bytes of the value's length, so the numeric getters,
// which ignore the result, return 0, and GetAsText shows the not-available text.
bool TPwdField::GetRaw(SecureString& Out) const
{
    Out.WipeBuffer();
    TPwdPassword* record = fOwner ? fOwner->CurrentRecord() : nullptr;
    if (!record) return false;
    const SecureString& masked = record->MaskedValue(fIndex);
    if (masked.empty()) return true;
    // A password needs the right "VM" on top of the general check; other kinds need the general
    // check alone.
    const bool allowed = record->CheckAccess("") && (Kind != pfkPassword || record->CheckAccess("VM"));
    if (!allowed) {
        Out.assign(masked.size(), '\0');
        return false;
    }
    Out = UnmaskedCopy(masked.View());
    return true;
}

namespace
{
// Copying the bytes avoids any demand on the alignment of the buffer. A value shorter than T reads
// as zero, so three bytes give the integer 0; surplus bytes are ignored.
template <class T> T FixedValue(const SecureString& raw)
{
    T v{};
    if (raw.size() >= sizeof(T)) std::memcpy(&v, raw.data(), sizeof(T));
    return v;
}
} // namespace

bool TPwdField::GetAsBoolean() const
{
    SecureString raw;
    GetRaw(raw);
    return !raw.empty() && raw[0] != 0;
}

TDateTime TPwdField::GetAsDateTime() const
{
    SecureString raw;
    GetRaw(raw);
    return FixedValue<double>(raw);
}

double TPwdField::GetAsFloat() const
{
    SecureString raw;
    GetRaw(raw);
    return FixedValue<double>(raw);
}

int32_t TPwdField::GetAsInteger() const
{
    SecureString raw;
    GetRaw(raw);
    return FixedValue<int32_t>(raw);
}

std::string TPwdField::GetAsText() const
{
    TPwdPassword* record = fOwner ? fOwner->CurrentRecord() : nullptr;
    // With at most one user the column is left blank, whatever value is stored.
    if (Kind == pfkModifiedBy && record && record->GetBase()->Users().Count() <= 1) return {};
    SecureString raw;
    if (!GetRaw(raw)) return std::string(kNotAvailableText);
    switch (DataType) {
    case pdtDateTime: {
        const double d = FixedValue<double>(raw);
        // Zero is what SetAsText stores for an empty date, so it is shown as empty and not as a
        // calendar day.
        if (d == 0) return {};
        try {
            // The representable range of dates: years 1 to 9999.
            if (!std::isfinite(d) || d < -693593.0 || d >= 2958466.0)
                throw Exception("Invalid argument to date encode");
            return DateTimeToStr(d);
        } catch (const std::exception& e) {
            // The bit pattern is logged as an integer, which identifies a NaN or damaged value
            // exactly where printed decimals would not.
            int64_t bits;
            std::memcpy(&bits, &d, 8);
            std::cerr << kDateConversionError << e.what() << ". d=" << bits << '\n';
            return {};
        }
    }
    case pdtInteger:
        return IntToStr(FixedValue<int32_t>(raw));
    case pdtFloat:
        return FloatToStr(FixedValue<double>(raw));
    case pdtBoolean:
        return !raw.empty() && raw[0] ? "+" : "";
    default:
        // Stored UTF-8; damaged bytes read as replacement characters.
        return IsValidUtf8(raw.View()) ? raw.Plain() : SanitizeUtf8(raw.View());
    }
}

// ---- TPwdFieldsList --------------------------------------------------------------------------

TPwdField& TPwdFieldsList::Add()
{
    fFields.push_back(std::make_unique<TPwdField>(this));
    // The index selects the value slot in a record, so fields have to be added in the order in
    // which records keep their values.
    fFields.back()->fIndex = int(fFields.size()) - 1;
    Changed();
    return *fFields.back();
}

// Call this after changing Group, Order, Kind or DataType too: GetSorted by itself notices only a
// different number of fields.
void TPwdFieldsList::Changed()
{
    fSorted.clear();
    fTitleValid = false;
}

void TPwdFieldsList::CreatePredefined()
{
    fFields.clear();
    fGroups = {std::string(kGroupGeneral), std::string(kGroupAdvanced)};
    for (const auto& p : kPredefinedFields) {
        TPwdField& f = Add();
        f.FieldId = p.Id;
        f.Name = p.Name;
        f.DataType = p.DataType;
        f.Kind = p.Kind;
        f.Width = p.Width;
        f.Group = p.Group;
        f.Order = p.Order;
        // The position follows the table row and not Order, so "Modified" gets 5 and "Created" 6.
        f.Position = f.Index();
        f.Description = KindDescription(p.Kind);
    }
    RebuildPositionIndex();
}

void TPwdFieldsList::LoadFromStream(TCryptStream& S, const TPwdBase& Base)
{
    fFields.clear();
    // Needed although Add does the same: with a count of zero no Add follows, and the caches would
    // still point to destroyed fields.
    Changed();
    // The count is tested before any field is created: 100 plain bytes allow 16 definitions, so 17
    // is corrupt. The 64-bit product cannot overflow.
    const int32_t count = S.ReadInt(true);
    // Every definition takes at least six bytes of the plain part.
    if (count < 0 || int64_t(count) * 6 > S.Remaining(true)) RaiseCorruptData();
    for (int32_t i = 0; i < count; ++i)
        Add().LoadFromStream(S, Base, i);
    fGroups.clear();
    if (Base.MajorVersion() >= 200) {
        const int32_t n = S.ReadInt(false);
        if (n < 0 || int64_t(n) * 4 > S.Remaining(false)) RaiseCorruptData();
        for (int32_t i = 0; i < n; ++i)
            fGroups.push_back(S.ReadString(false));
    } else {
        fGroups = {std::string(kGroupGeneral), std::string(kGroupAdvanced)};
    }
    if (Base.Version() >= 40001) {
        S.BeginBlock();
        S.EndBlock(fExtRef);
    }
    RebuildPositionIndex();
}

// Makes the positions a permutation of 0 to n-1. Example with positions 0, 0, 5: the second field
// clashes, so the repair moves the first to 1, finds the second now unique at 0, and moves the
// third to 2. The next pass then builds the index 1, 0, 2. Of two equal fields the earlier one
// moves.
void TPwdFieldsList::RebuildPositionIndex()
{
    const int n = Count();
    // Positions outside 0 .. n-1 count as taken twice; every repair pass gives at least one such
    // field a free position, so this ends within n + 1 passes.
    for (int pass = 0; pass <= n + 1; ++pass) {
        fPosIndex.assign(std::size_t(n), -1);
        fVisIndex.assign(std::size_t(n), -1);
        bool clash = false;
        for (int i = 0; i < n && !clash; ++i) {
            const int32_t p = fFields[std::size_t(i)]->Position;
            if (p < 0 || p >= n || fPosIndex[std::size_t(p)] != -1) {
                clash = true;
                break;
            }
            fPosIndex[std::size_t(p)] = i;
            fVisIndex[std::size_t(p)] = fFields[std::size_t(i)]->Visible ? i : -1;
        }
        if (!clash) {
            // Hidden fields leave gaps of -1 that are closed here, with the padding moved to the
            // end: 1, -1, 2 becomes 1, 2, -1.
            std::vector<int> compact;
            for (int v : fVisIndex)
                if (v >= 0) compact.push_back(v);
            compact.resize(std::size_t(n), -1);
            fVisIndex = std::move(compact);
            return;
        }
        for (int i = 0; i < n; ++i) {
            TPwdField& f = *fFields[std::size_t(i)];
            bool dup = f.Position < 0 || f.Position >= n;
            for (int j = 0; j < n && !dup; ++j)
                if (j != i && fFields[std::size_t(j)]->Position == f.Position) dup = true;
            if (!dup) continue;
            for (int free = 0; free < n; ++free) {
                bool taken = false;
                for (int j = 0; j < n && !taken; ++j)
                    taken = fFields[std::size_t(j)]->Position == free;
                if (!taken) {
                    f.Position = free;
                    break;
                }
            }
        }
    }
}

// With duplicate ids the first in list order wins; null means none was found.
TPwdField* TPwdFieldsList::FindById(int32_t Id) const
{
    for (const auto& f : fFields)
        if (f->FieldId == Id) return f.get();
    return nullptr;
}

TPwdField* TPwdFieldsList::FindByKind(uint8_t Kind) const
{
    for (const auto& f : fFields)
        if (f->Kind == Kind) return f.get();
    return nullptr;
}

TPwdField* TPwdFieldsList::FindByName(std::string_view Name) const
{
    for (const auto& f : fFields)
        if (PwdSameText(f->Name, Name)) return f.get();
    return nullptr;
}

// Sorts by group, then by order, on first use after a change. The pointers stay valid while the
// list grows because each field is allocated separately. An index out of range throws.
TPwdField& TPwdFieldsList::GetSorted(int Index)
{
    if (fSorted.size() != fFields.size()) {
        fSorted.clear();
        for (const auto& f : fFields)
            fSorted.push_back(f.get());
        std::stable_sort(fSorted.begin(), fSorted.end(), [](const TPwdField* a, const TPwdField* b) {
            return a->Group != b->Group ? a->Group < b->Group : a->Order < b->Order;
        });
    }
    return *fSorted.at(std::size_t(Index));
}

// Tries three choices in sorted order: ordinary text, then a URL, then a non-text or built-in
// kind. A text field of password kind is never picked, so a list holding only such fields gives
// null, and that result is cached as well.
TPwdField* TPwdFieldsList::GetTitleField()
{
    if (fTitleValid) return fTitle;
    fTitle = nullptr;
    const int n = Count();
    for (int i = 0; i < n && !fTitle; ++i) {
        TPwdField& f = GetSorted(i);
        if (f.DataType == pdtString && f.Kind != pfkPassword && f.Kind != pfkUrl && !IsDateKind(f.Kind))
            fTitle = &f;
    }
    for (int i = 0; i < n && !fTitle; ++i) {
        TPwdField& f = GetSorted(i);
        if (f.DataType == pdtString && f.Kind == pfkUrl) fTitle = &f;
    }
    for (int i = 0; i < n && !fTitle; ++i) {
        TPwdField& f = GetSorted(i);
        if (f.DataType != pdtString || IsDateKind(f.Kind)) fTitle = &f;
    }
    fTitleValid = true;
    return fTitle;
}

} // namespace kastelo
