/*
 * Parses a binary rights packet into a table of ids and a map of objects, then answers whether a
 * right is granted, denied or not set. A load clears the old state, reads the version byte and
 * hands the reader to the matching layout, which fills the id table before any object is stored,
 * since objects and entries hold only indexes into it. Questions go from the object rule, which
 * normalises the scope bits, to the state lookup on one object and, where needed, its parent. A
 * failed load leaves both tables empty.
 */
#include "core/session/UserRights.h"

#include "core/rpc/ngErrors.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

// Bounds-checked little-endian reader over the packet bytes.
class TRightsReader
{
public:
    TRightsReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    void Need(size_t n) const
    {
        // Each read calls this before moving pos_, so pos_ stays within size_ and the subtraction
        // cannot wrap; pos_ + n could overflow for a huge n.
        if (n > size_ - pos_) throw ERightsError(TUserRights::TruncatedMessage);
    }
    uint8_t U8()
    {
        Need(1);
        return data_[pos_++];
    }
    uint16_t U16()
    {
        Need(2);
        const uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    uint32_t U32()
    {
        Need(4);
        uint32_t v = 0;
        // Goes from the highest byte down: 01 02 00 00 gives 0x0201, which is 513.
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | data_[pos_ + static_cast<size_t>(i)];
        pos_ += 4;
        return v;
    }
    std::string Bytes(size_t n)
    {
        Need(n);
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }
    // A length-prefixed text in a field of `width` bytes.
    std::string ShortString(size_t width)
    {
        Need(width);
        const size_t len = data_[pos_];
        // One byte of the field holds the length, so a 27-byte field carries at most 26
        // characters.
        if (len > width - 1) {
            pos_ += width;
            throw ERightsError(TUserRights::InvalidIdMessage);
        }
        std::string s(reinterpret_cast<const char*>(data_ + pos_ + 1), len);
        // The whole field is skipped, not just the text, so the next read starts at a fixed offset
        // however short the id is.
        pos_ += width;
        return s;
    }
    size_t Remaining() const { return size_ - pos_; }

private:
    // Borrowed, not copied: the caller's buffer must outlive the reader.
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// TObjectPermissions

void TObjectPermissions::AddEntry(uint16_t right, uint8_t action)
{
    TPermissionEntry e;
    e.Right = right;
    // Stores the action where Action() reads it: paDeny (2) becomes 0x1000. Bits 0-2 stay clear,
    // and the trustee stays 0, which resolves to an empty id.
    e.Flags = static_cast<uint16_t>((action & 3) << 11);
    Entries.push_back(e);
}

std::string TObjectPermissions::GetObjectId() const
{
    return Owner->GetIdText(ObjectId);
}

std::string TObjectPermissions::GetRightEntryId(size_t entry) const
{
    if (entry >= Entries.size()) return {};
    return Owner->GetIdText(Entries[entry].Trustee);
}

bool TObjectPermissions::HasNoExplicitRights() const
{
    // An object with no entries also gives true.
    for (const auto& e : Entries)
        if (e.Flags & 0x7) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// TUserRights

void TUserRights::Clear()
{
    objects_.clear();
    ids_.clear();
}

std::string TUserRights::GetIdText(uint16_t index) const
{
    // Indexes are one-based: 1 is the first id. Both 0 and urNoId stand for "no id" and give an
    // empty string, as does an index past the table.
    if (index == 0 || index == urNoId || index > ids_.size()) return {};
    return ids_[index - 1u];
}

TObjectPermissions* TUserRights::FindObject(const std::string& objectId) const
{
    // Keys are stored in upper case, so the lookup ignores case. The map owns the result, which is
    // valid only until the next Clear or load.
    auto it = objects_.find(UpperCase(objectId));
    return it == objects_.end() ? nullptr : it->second.get();
}

void TUserRights::AddObject(std::unique_ptr<TObjectPermissions> obj)
{
    // The key is resolved through the owner's id table, so the ids must be read by now, and it is
    // taken before obj is moved away. An object without an id gets the empty key, which is how a
    // lookup with an empty folder id finds it.
    const std::string key = UpperCase(obj->GetObjectId());
    objects_.emplace(key, std::move(obj)); // the first of repeated objects stays
}

void TUserRights::LoadFromPacket(const Variant& packet)
{
    Clear();
    if (packet.IsNull() || packet.IsEmpty()) return;
    const auto bytes = VarArrayBytes(packet);
    LoadFromBytes(bytes.data(), bytes.size());
}

void TUserRights::LoadFromBytes(const uint8_t* data, size_t size)
{
    Clear();
    TRightsReader r(data, size);
    try {
        // The version byte is read on every load, whatever version was read before.
        const uint8_t version = r.U8();
        if (version > 2) throw ERightsError(FormatMessage(InvalidVersionPattern, {std::to_string(version)}));
        Version = version;
        // Versions 0 and 1 share the older layout.
        if (version == 2)
            ReadV2(r);
        else
            ReadV1(r);
    } catch (...) {
        // Drops objects and ids read before the error, so no half-loaded rights can answer a
        // question.
        Clear();
        throw;
    }
}

void TUserRights::ReadV2(TRightsReader& r)
{
    const uint16_t n = r.U16();
    // Checking the whole id block first keeps a short packet from causing a large reserve; the
    // object and entry counts below are handled the same way.
    r.Need(static_cast<size_t>(n) * IdLength);
    ids_.reserve(n);
    for (uint16_t i = 0; i < n; ++i)
        ids_.push_back(r.Bytes(IdLength));
    auto checkIndex = [n](uint16_t index) {
        // Zero passes as well as urNoId, because GetIdText turns both into an empty id.
        if (index != urNoId && index > n) throw ERightsError(InvalidIdMessage);
        return index;
    };
    const uint16_t m = r.U16();
    r.Need(static_cast<size_t>(m) * 6);
    for (uint16_t i = 0; i < m; ++i) {
        auto obj = std::make_unique<TObjectPermissions>(*this);
        obj->ObjectId = checkIndex(r.U16());
        obj->ParentId = checkIndex(r.U16());
        const uint16_t k = r.U16();
        r.Need(static_cast<size_t>(k) * 8);
        obj->Entries.reserve(k);
        for (uint16_t j = 0; j < k; ++j) {
            TPermissionEntry e;
            e.Right = r.U16();
            e.Flags = r.U16();
            e.Trustee = checkIndex(r.U16());
            e.SecondId = checkIndex(r.U16());
            obj->Entries.push_back(e);
        }
        AddObject(std::move(obj));
    }
}

void TUserRights::ReadV1(TRightsReader& r)
{
    // Version 1 writes ids inline, as a length byte plus 26 bytes, so the id table is built here
    // and each distinct text is stored once.
    constexpr size_t idField = IdLength + 1;
    std::map<std::string, uint16_t> index; // exists only while reading
    auto indexOf = [&](const std::string& id) -> uint16_t {
        if (id.empty()) return 0;
        auto it = index.find(id);
        if (it != index.end()) return it->second;
        // The cap keeps positions at 65533 or below, so none can collide with urNoId (65535).
        if (ids_.size() >= MaxV1Ids) throw ERightsError(IdsOverflowMessage);
        ids_.push_back(id);
        const auto pos = static_cast<uint16_t>(ids_.size());
        index.emplace(id, pos);
        return pos;
    };
    const uint32_t count = r.U32();
    // Each object takes at least its id field and its entry count.
    if (count > r.Remaining() / (idField + 4)) throw ERightsError(TruncatedMessage);
    for (uint32_t i = 0; i < count; ++i) {
        auto obj = std::make_unique<TObjectPermissions>(*this);
        obj->ObjectId = indexOf(r.ShortString(idField));
        // This layout carries no parent, so StateOf never climbs from these objects.
        obj->ParentId = urNoId;
        const uint32_t k = r.U32();
        // An entry takes 30 bytes: right, action and a 27-byte id field. Dividing what remains
        // avoids the overflow that multiplying k could cause.
        if (k > r.Remaining() / (3 + idField)) throw ERightsError(TruncatedMessage);
        obj->Entries.reserve(k);
        for (uint32_t j = 0; j < k; ++j) {
            TPermissionEntry e;
            e.Right = r.U16();
            const uint8_t action = r.U8();
            if (action > 3) throw ERightsError(InvalidActionMessage);
            e.Flags = static_cast<uint16_t>(action << 11);
            e.Trustee = indexOf(r.ShortString(idField));
            e.SecondId = 0;
            obj->Entries.push_back(e);
        }
        AddObject(std::move(obj));
    }
}

int TUserRights::GetRightState(const std::string& objectId, uint16_t right, std::string* trustee) const
{
    const TObjectPermissions* obj = FindObject(objectId);
    if (!obj) return rsNoObject;
    return StateOf(*obj, right, trustee, 0);
}

int TUserRights::StateOf(const TObjectPermissions& obj, uint16_t right, std::string* trustee, int depth) const
{
    const uint16_t scope = right & urApplyMask;
    const uint16_t code = right & urCodeMask;
    bool blocked = false;
    const TPermissionEntry* candidate = nullptr;
    if (scope != 0) {
        // For 0x570 the scope is 0x500, so the access entry looked for is 0x564.
        const uint16_t accessScoped = static_cast<uint16_t>(urAccess | scope);
        for (const auto& e : obj.Entries) {
            // With a scope, an access entry with any action but allow blocks; the unscoped branch
            // below blocks only on deny.
            if ((e.Right == urAccess || e.Right == accessScoped) && e.Action() != paAllow) blocked = true;
            if (e.Right == right || e.Right == code) {
                // The first match is kept unless a later one denies. Scopes must match exactly, or
                // the entry must have none: 0x570 is met by 0x570 or 0x70, not by 0x470.
                if (!candidate || (e.Action() == paDeny && candidate->Action() != paDeny)) candidate = &e;
            }
        }
        if (!blocked && !candidate && (right & urApplyObject) && obj.ParentId != urNoId) {
            // A parent chain longer than the object count can only be a loop.
            if (depth > static_cast<int>(objects_.size())) return rsNotSet;
            const TObjectPermissions* parent = FindObject(GetIdText(obj.ParentId));
            if (!parent || parent == &obj) return parent ? rsNotSet : rsNoObject;
            // The parent is asked without the object bit, 0x570 becoming 0x170, so that call
            // cannot climb again. A bare 0x400 scope turns into an unscoped question.
            return StateOf(*parent, static_cast<uint16_t>(right & ~urApplyObject), trustee, depth + 1);
        }
    } else {
        for (const auto& e : obj.Entries) {
            if ((e.Right & urCodeMask) == urAccess && e.Action() == paDeny) blocked = true;
            if (!candidate && e.Right == right) candidate = &e;
        }
    }
    auto decide = [&](const TPermissionEntry& e, int state) {
        if (trustee) *trustee = GetIdText(e.Trustee);
        return state;
    };
    // A block overrides a matching allow: entries "100 deny" and "0x570 allow" answer 0x570 with
    // rsDenied. Without a match the result is rsNotSet and trustee is left untouched.
    if (blocked) return candidate ? decide(*candidate, rsDenied) : rsNotSet;
    if (candidate) return decide(*candidate, candidate->Action() == paAllow ? rsGranted : rsDenied);
    // Having any entry at all implies access when nothing blocked it; the first entry's trustee is
    // reported.
    if (code == urAccess && !obj.Entries.empty()) return decide(obj.Entries.front(), rsGranted);
    return rsNotSet;
}

// ---------------------------------------------------------------------------------------------
// TObjectRule

bool TObjectRule::HasRight(const TUserRights* databaseRights, const TUserRights* generalRights,
                           const std::string& databaseId, uint16_t right, const std::string& folderId,
                           const std::string& objectId)
{
    uint16_t r = right;
    // The object bit only makes sense when the folder itself is the object; otherwise 0x564
    // becomes 0x164. This precedes the scope checks, so a right whose only scope was that bit can
    // then fail them.
    if (!SameText(folderId, objectId)) r = static_cast<uint16_t>(r & ~urApplyObject);
    if (folderId.empty() && (r == urAccess || r == urObjectAccess))
        return generalRights && generalRights->HasRight(databaseId, urAccess);
    const uint16_t code = r & urCodeMask;
    // Record rights get their scope filled in, so callers may pass the plain code; any other scope
    // bit beside it raises the error below.
    if (code >= urViewProtected && code <= urExtractAttachments) r |= urApplyRecord;
    const uint16_t scope = r & urApplyMask;
    if (code >= urViewProtected && code <= urExtractAttachments) {
        if (scope != urApplyRecord) throw ERightsError(RecordScopeMessage);
    } else if (code == urAccess || code == urOwner || (code >= urPrintExport && code <= urDeleteData)) {
        if (scope == 0) throw ERightsError(NoScopeMessage);
    } else if (scope != 0) {
        throw ERightsError(ScopeNotAllowedMessage);
    }
    if (!databaseRights) return false;
    const int state = databaseRights->GetRightState(folderId, r);
    if (state == rsGranted) return true;
    // An explicit denial is final. Only rsNotSet and rsNoObject go on to the ownership fallback.
    if (state == rsDenied) return false;
    if (code != urOwner) {
        const uint16_t ownerScope =
            (code >= 102 && code <= 109) ? uint16_t(urApplyObject | urApplyFolder) : scope;
        return databaseRights->HasRight(folderId, static_cast<uint16_t>(urOwner | ownerScope));
    }
    // Ownership not settled on the folder falls back to the object with the empty id.
    if (!folderId.empty()) return databaseRights->HasRight(std::string(), urObjectOwner);
    return false;
}

} // namespace kastelo
