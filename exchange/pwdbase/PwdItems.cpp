// The object tree of sister databases: items, folders, records with their packed values, stored
// web forms, permission lists and the access check.
#include "exchange/pwdbase/PwdBase.h"

#include "platform/rtl/CharCase.h"
#include "platform/rtl/CodePage.h"

#include <algorithm>
#include <cstring>

namespace kastelo
{

// Compares decoded code points in lower case, so texts whose characters take a different number of
// bytes can still match. Both texts must end together; two empty ones are equal.
bool PwdSameText(std::string_view A, std::string_view B)
{
    std::size_t i = 0, j = 0;
    while (i < A.size() && j < B.size()) {
        const int32_t a = DecodeUtf8(A, i), b = DecodeUtf8(B, j);
        if (a < 0 || b < 0) {
            // A byte that starts no character only matches the same byte.
            if (a >= 0 || b >= 0 || A[i] != B[j]) return false;
            // The step past an undecodable byte is made here, which counts on DecodeUtf8 leaving
            // the index in place when it fails.
            ++i;
            ++j;
        } else if (LowerCodePoint(uint32_t(a)) != LowerCodePoint(uint32_t(b))) {
            return false;
        }
    }
    return i == A.size() && j == B.size();
}

// Keeps the first text as it stands and appends the letters of the second that it lacks. An empty
// text stands for "A", so "-" with "VI" gives "-VI", while "-" with "" gives "-A".
std::string UniteRights(std::string_view A, std::string_view B)
{
    std::string r = A.empty() ? std::string("A") : std::string(A);
    const std::string_view second = B.empty() ? std::string_view("A") : B;
    for (char c : second)
        if (r.find(c) == std::string::npos) r.push_back(c);
    return r;
}

// ---- permissions -----------------------------------------------------------------------------

void TPwdPermissionsList::LoadFromStream(TCryptStream& S, const TPwdBase& Base)
{
    fItems.clear();
    const int32_t count = S.ReadInt(false);
    // The smallest entry is a 16-byte id and two strings with 4-byte lengths, 24 bytes in all, so
    // a larger count than the remaining bytes can hold is found before the loop.
    CheckCount(count, 24, S.Remaining(false));
    for (int32_t i = 0; i < count; ++i) {
        TPwdPermission p;
        p.AccountId = S.ReadGuid(false);
        p.Allowed = S.ReadRawString(false);
        p.Denied = S.ReadRawString(false);
        // These blocks come after each entry and once more after the list. Both have to be read to
        // keep the stream in step.
        if (Base.Version() >= 40001) {
            S.BeginBlock();
            S.EndBlock(p.ExtensionRef);
        }
        fItems.push_back(std::move(p));
    }
    if (Base.Version() >= 40001) {
        S.BeginBlock();
        S.EndBlock(fExtRef);
    }
}

// ---- stored web forms ------------------------------------------------------------------------

void TAutoFillDataList::LoadFromStream(TCryptStream& S, const TPwdBase& Base)
{
    fForms.clear();
    const int32_t count = S.ReadInt(true);
    // A form takes at least 8 bytes: the length of its key and its mapping count. A mapping below
    // also needs 8, a name length and a field number.
    CheckCount(count, 8, S.Remaining(true));
    for (int32_t i = 0; i < count; ++i) {
        TAutoFillFieldsList form;
        form.FormKey = S.ReadString(true);
        const int32_t n = S.ReadInt(true);
        CheckCount(n, 8, S.Remaining(true));
        for (int32_t k = 0; k < n; ++k) {
            TAutoFillField m;
            m.ElementName = S.ReadString(true);
            m.FieldId = S.ReadInt(true);
            form.Mappings.push_back(std::move(m));
        }
        if (Base.Version() >= 22002) form.FormHash = S.ReadString(true);
        fForms.push_back(std::move(form));
    }
}

// ---- TPwdItem --------------------------------------------------------------------------------

TPwdItem::TPwdItem(uint8_t Kind, TPwdItemsList* Owner) : fKind(Kind), fOwner(Owner) {}

TPwdItem::~TPwdItem() = default;

// Null for an item in no list, which CheckAccess takes as unrestricted; the load methods
// dereference the result and so need an owner.
TPwdBase* TPwdItem::GetBase() const
{
    return fOwner ? fOwner->Base() : nullptr;
}

// The folder holding the list this item is in. Null ends the upward walks in GetPermissions,
// GetFields and GetPath.
TPwdFolder* TPwdItem::GetParent() const
{
    return fOwner ? fOwner->Folder() : nullptr;
}

int32_t TPwdItem::GetIcon() const
{
    return CheckAccess("") ? fIcon : 0;
}

// The nearest list on the way up replaces those above it; nothing is merged. An item's own list
// counts even when it has no entries, as the test is on the pointer.
const TPwdPermissionsList* TPwdItem::GetPermissions() const
{
    for (const TPwdItem* item = this; item; item = item->GetParent())
        if (item->fPermissions) return item->fPermissions.get();
    return nullptr;
}

// Collects the entries of the nearest permission list that name one of the current user's ids and
// tests the letters against their union. Entries allowing "VI" and "VU" give "-VIU", so "VI"
// passes and "D" is refused. With All each letter must be granted, without it one is enough. No
// matching entry means no access.
bool TPwdItem::CheckAccess(std::string_view Letters, bool All) const
{
    const TPwdBase* base = GetBase();
    // While the base loads, permission lists may not be read yet, so checks pass; a base without a
    // password has no limits.
    if (!base || base->Loading() || !base->HasPassword()) return true;
    std::string allowed = "-", denied;
    const auto& ids = base->CurrentUserIds();
    std::size_t matches = 0;
    if (const TPwdPermissionsList* perms = GetPermissions()) {
        // The scan stops after as many matches as there are ids, which relies on an account having
        // no more than one entry in a list.
        for (int i = 0; i < perms->Count() && matches < ids.size(); ++i) {
            const TPwdPermission& entry = (*perms)[i];
            for (const TPwdGuid& id : ids) {
                if (id != entry.AccountId) continue;
                // No letters ask just whether the user has an entry here at all; GetIcon and
                // HasAttachments use this form.
                if (Letters.empty()) return true;
                allowed = UniteRights(allowed, entry.Allowed);
                // An empty Denied must be skipped, because UniteRights would read it as "A".
                if (!entry.Denied.empty()) denied = UniteRights(denied, entry.Denied);
                ++matches;
            }
        }
    }
    if (matches == 0) return false;
    const std::string& rights = base->CurrentUserRights();
    // Empty account rights, or an 'A' among them, lift the limit of the allowed letters. Denied
    // letters and the read-only state still apply, and so does the need for a matching entry
    // above.
    if (rights.empty() || rights.find('A') != std::string::npos) allowed.clear();
    for (char letter : Letters) {
        const bool refused =
            (!allowed.empty() && allowed.find(letter) == std::string::npos) ||
            (!denied.empty() && denied.find(letter) != std::string::npos) ||
            (base->ReadOnly() && std::string_view("ADIU").find(letter) != std::string_view::npos);
        if (All && refused) return false;
        if (!All && !refused) return true;
    }
    // Reached with All when nothing was refused, and without it when nothing was granted.
    return All;
}

void TPwdItem::RequireAccess(std::string_view Letters) const
{
    if (!CheckAccess(Letters, true)) throw EPwdAccessDenied();
}

// Reads the part shared by folders and records, which must come before their own data. Values an
// older layout lacks get defaults without touching the stream.
void TPwdItem::LoadItemPart(TCryptStream& S)
{
    const TPwdBase& base = *GetBase();
    const int major = base.MajorVersion();
    // Layouts up to 150 store no id, so such an item gets a different one at each load.
    fId = major > 150 ? S.ReadGuid(false) : NewPwdGuid();
    if (major >= 196)
        fIcon = S.ReadInt(false);
    else
        fIcon = fKind == kItemRecord ? 1 : 0;
    // A zero byte announces an own permission list; with another value the item takes the one of
    // its nearest folder. The byte is read only from 197 on, thanks to the order of the two
    // conditions.
    if (major >= 197 && S.ReadByte(false) == 0) {
        fPermissions = std::make_unique<TPwdPermissionsList>();
        fPermissions->LoadFromStream(S, base);
    }
    if (base.Version() > 23000) {
        S.BeginBlock();
        S.EndBlock(fItemExtRef);
    }
}

// ---- TPwdItemsList ---------------------------------------------------------------------------

void TPwdItemsList::LoadFromStream(TCryptStream& S, int Depth)
{
    fItems.clear();
    const int32_t count = S.ReadInt(true);
    // One byte, the kind, is the least an item can take.
    CheckCount(count, 1, S.Remaining(true));
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t kind = S.ReadByte(true);
        std::unique_ptr<TPwdItem> item;
        if (kind == kItemFolder)
            item = std::make_unique<TPwdFolder>(this, fBase);
        else if (kind == kItemRecord)
            item = std::make_unique<TPwdPassword>(this);
        else
            throw EPwdBaseError(std::string(kUnknownItemType));
        TPwdItem* raw = item.get();
        // The list takes ownership before the item is loaded. The raw pointer, also handed to the
        // base, stays good when the vector grows, since only the unique_ptr moves.
        fItems.push_back(std::move(item));
        if (kind == kItemRecord) fBase->AddRecord(static_cast<TPwdPassword*>(raw));
        // Depth grows here alone; LoadFolderPart passes it on unchanged and checks it against the
        // limit.
        raw->LoadFromStream(S, Depth + 1);
    }
    if (fBase->Version() >= 40001) {
        S.BeginBlock();
        S.EndBlock(fExtRef);
    }
}

// ---- TPwdFolder ------------------------------------------------------------------------------

TPwdFolder::TPwdFolder(TPwdItemsList* Owner, TPwdBase* Base)
    : TPwdItem(kItemFolder, Owner), fItems(Base, this)
{
}

TPwdFolder::~TPwdFolder() = default;

// A folder without fields of its own uses those of the nearest folder above, so one list can serve
// a whole subtree. Null when there is none up to the top.
TPwdFieldsList* TPwdFolder::GetFields() const
{
    for (const TPwdFolder* f = this; f; f = f->GetParent())
        if (f->fFields) return f->fFields.get();
    return nullptr;
}

// Replaces an own list, so pointers got earlier from GetFields for that list are no longer valid.
void TPwdFolder::CreatePredefinedFields()
{
    fFields = std::make_unique<TPwdFieldsList>(this);
    fFields->CreatePredefined();
}

// Names are gathered from the inside out and joined in reverse. The top folder has no parent and
// is left out: "Work" holding "Mail" gives "Work\Mail", and the top folder itself an empty path.
std::string TPwdFolder::GetPath() const
{
    std::vector<std::string> names;
    for (const TPwdFolder* f = this; f && f->GetParent(); f = f->GetParent())
        names.push_back(f->GetName());
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty()) path += '\\';
        path += *it;
    }
    return path;
}

void TPwdFolder::LoadFromStream(TCryptStream& S, int Depth)
{
    LoadFolderPart(S, false, Depth);
}

void TPwdFolder::LoadFolderPart(TCryptStream& S, bool IsRoot, int Depth)
{
    // Tested before anything is read, so a damaged file cannot drive the recursion without end.
    if (Depth > kMaxFolderDepth) RaiseCorruptData();
    const TPwdBase& base = *GetBase();
    if (!IsRoot) {
        LoadItemPart(S);
        fName = S.ReadString(false);
        // An own field list has to be in place before the items below are loaded, because records
        // find the layout of their packed values through GetFields.
        if (base.MajorVersion() >= 200 && S.ReadByte(true) != 0) {
            fFields = std::make_unique<TPwdFieldsList>(this);
            fFields->LoadFromStream(S, base);
        }
    }
    if (base.Version() >= 22000) {
        fSettingValue = S.ReadInt(false);
        fSettingFlag = S.ReadByte(false);
        // The two settings are read in either case to keep the stream in step, but count only when
        // the lowest option bit is set.
        if ((base.Options() & 1) == 0) {
            fSettingValue = -1;
            fSettingFlag = 0;
        }
    }
    if (base.Version() > 23000) {
        S.BeginBlock();
        S.EndBlock(fFolderExtRef);
    }
    fItems.LoadFromStream(S, Depth);
}

// ---- TPwdPassword ----------------------------------------------------------------------------

TPwdPassword::TPwdPassword(TPwdItemsList* Owner) : TPwdItem(kItemRecord, Owner) {}

TPwdPassword::~TPwdPassword() = default;

// Returns the folder's field list, bound to this record. The list is shared by the records that
// use it, so the binding holds only until another record asks for it.
TPwdFieldsList* TPwdPassword::GetFields()
{
    TPwdFolder* parent = GetParent();
    TPwdFieldsList* fields = parent ? parent->GetFields() : nullptr;
    if (!fields) return nullptr;
    // Sizes are looked at only when the number of values differs from the number of fields.
    if (int(fValues.size()) != fields->Count()) {
        // A changed list: missing values are zero bytes of their fixed size, or empty.
        fValues.resize(std::size_t(fields->Count()));
        for (int i = 0; i < fields->Count(); ++i) {
            const int fixed = TPwdField::FixedSize((*fields)[i].DataType);
            if (fixed && fValues[std::size_t(i)].size() != std::size_t(fixed))
                SetValue(i, std::string(std::size_t(fixed), '\0'));
        }
    }
    fields->SetCurrentRecord(this);
    return fields;
}

// Creates the list on first use; HasAttachments tests the pointer instead, so that asking creates
// nothing.
TPwdFilesList& TPwdPassword::GetAttachments()
{
    if (!fFiles) fFiles = std::make_unique<TPwdFilesList>(GetBase(), this);
    return *fFiles;
}

bool TPwdPassword::HasAttachments() const
{
    return fFiles && fFiles->Count() > 0 && CheckAccess("");
}

// The value is still masked and needs UnmaskedCopy to be read. An index out of range gives a
// shared empty value; otherwise the reference lasts until fValues changes.
const SecureString& TPwdPassword::MaskedValue(int Index) const
{
    static const SecureString empty;
    if (Index < 0 || std::size_t(Index) >= fValues.size()) return empty;
    return fValues[std::size_t(Index)];
}

// Takes clear text and stores it masked. A negative index is ignored, and one past the end extends
// the values with empty ones.
void TPwdPassword::SetValue(int Index, std::string_view Clear)
{
    if (Index < 0) return;
    if (std::size_t(Index) >= fValues.size()) fValues.resize(std::size_t(Index) + 1);
    fValues[std::size_t(Index)] = MaskedCopy(Clear);
}

// Cuts the packed text into one value per field, in field order. Fixed-size types are stored bare,
// others after a 4-byte length, lowest byte first: 03 00 00 00 and "abc" give "abc" and move on by
// 7 bytes. The order must be that of the field list the record was written with.
void TPwdPassword::ParsePacked(std::string_view Packed, bool ConvertAnsi)
{
    TPwdFieldsList* fields = GetParent()->GetFields();
    const int n = fields ? fields->Count() : 0;
    fValues.assign(std::size_t(n), SecureString());
    std::size_t pos = 0;
    for (int i = 0; i < n; ++i) {
        const TPwdField& f = (*fields)[i];
        const std::size_t left = Packed.size() - pos;
        const int fixed = TPwdField::FixedSize(f.DataType);
        SecureString value;
        if (fixed > 0) {
            // A fixed value cut short by the end of the data is filled up with zero bytes.
            const std::size_t take = std::min<std::size_t>(std::size_t(fixed), left);
            value.assign(Packed.data() + pos, take);
            value.resize(std::size_t(fixed), '\0');
            pos += take;
        } else if (left >= 4) {
            const auto* p = reinterpret_cast<const uint8_t*>(Packed.data() + pos);
            const uint32_t len =
                uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
            // A stored length beyond the packed values is a damaged record.
            if (len > left - 4) RaiseCorruptData();
            value.assign(Packed.data() + pos + 4, len);
            pos += 4 + len;
            // Only text fields are converted; other types may hold bytes that are not characters.
            if (ConvertAnsi && f.DataType == pdtString) value = AnsiToUtf8Secure(value.View());
        } else {
            // Fewer than four bytes cannot hold a length, so the rest is dropped and the remaining
            // fields become empty or zero.
            pos = Packed.size();
        }
        fValues[std::size_t(i)] = MaskedCopy(value.View());
    }
}

void TPwdPassword::LoadFromStream(TCryptStream& S, int /*Depth*/)
{
    TPwdBase& base = *GetBase();
    const int major = base.MajorVersion();
    LoadItemPart(S);
    TPwdFieldsList* fields = GetParent()->GetFields();
    if (major <= 150) {
        // Parsing nothing gives each field its empty or zero value first, for the fields this old
        // layout does not store.
        ParsePacked({}, false);
        // The bytes are read before the field is looked up, so a field missing from the list loses
        // its value but not the position in the stream.
        auto setRaw = [&](int32_t id, std::string_view raw) {
            if (TPwdField* f = fields ? fields->FindById(id) : nullptr) SetValue(f->Index(), raw);
        };
        char d[8];
        S.ReadRaw(d, 8, true);
        setRaw(7, std::string_view(d, 8));
        S.ReadRaw(d, 8, false);
        setRaw(5, std::string_view(d, 8));
        S.ReadRaw(d, 8, false);
        setRaw(6, std::string_view(d, 8));
        // The texts lie in the stream in just this order of field numbers.
        for (int32_t id : {0, 1, 8, 3, 4, 2}) {
            std::string text = S.ReadString(false);
            if (TPwdField* f = fields ? fields->FindById(id) : nullptr) f->SetAsText(*this, text);
            WipeString(text);
        }
    } else {
        SecureString packed = S.ReadRawSecure(false);
        ParsePacked(packed.View(), major <= 230 && base.HasPassword());
        char d[8];
        S.ReadRaw(d, 8, true);
        // The eight bytes are present in either case but are used only for a base without a
        // password; otherwise the packed value stands.
        if (!base.HasPassword() && fields)
            if (TPwdField* f = fields->FindByKind(pfkExpires)) SetValue(f->Index(), std::string_view(d, 8));
        // ParsePacked converts only pdtString values, so this pdtGuid one is brought to UTF-8
        // here.
        if (major >= 180 && major <= 197 && base.HasPassword() && fields)
            if (TPwdField* f = fields->FindByKind(pfkModifiedBy); f && f->DataType == pdtGuid) {
                SecureString raw = UnmaskedCopy(MaskedValue(f->Index()).View());
                SetValue(f->Index(), AnsiToUtf8Secure(raw.View()).View());
            }
        if (major >= 201) fAutoFill.LoadFromStream(S, base);
        if (major >= 212) {
            const int32_t count = S.ReadInt(false);
            // Each description takes at least 32 bytes.
            CheckCount(count, 32, S.Remaining(false));
            // With no files the list is not created at all.
            if (count != 0) GetAttachments().LoadFromStream(S, count);
        }
    }
    if (base.Version() > 23000) {
        S.BeginBlock();
        S.EndBlock(fRecExtRef);
    }
}

} // namespace kastelo
