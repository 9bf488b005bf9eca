/*
 * Keeps the permission rows of the test peer in one table and turns them into the binary rights
 * packets that user-rights objects load. Rows come in through grants and general-right changes.
 * Packets are built on demand from the current rows: a general one without a database, or one per
 * database that also walks its folders and records. Right checks decode these same packets instead
 * of reading the table. The methods share the table's single cursor, so a loop over the table must
 * not call another method that walks it.
 */
#include "tests/peer/PeerRights.h"

#include <map>
#include <set>

#include "core/session/UserRights.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerRecords.h"

namespace kastelo::peer
{

namespace
{

// Writes a version-2 rights packet.
class TPacketWriter
{
public:
    // Numbers ids from 1 in order of first use: the first id gets 1, a repeated one gets its
    // earlier number again. An empty id gives 0 and is not listed, so index i stands for ids_[i -
    // 1].
    uint16_t Index(const std::string& id)
    {
        if (id.empty()) return 0;
        auto it = index_.find(id);
        if (it != index_.end()) return it->second;
        ids_.push_back(id);
        const auto i = static_cast<uint16_t>(ids_.size());
        index_[id] = i;
        return i;
    }
    // Id and Parent are numbers from Index. Each entry holds four words: the right, the action
    // shifted left by 11, the trustee's index and 0.
    struct TObject {
        uint16_t Id, Parent;
        std::vector<std::array<uint16_t, 4>> Entries;
    };
    std::vector<TObject> Objects;

    // Lays out the version byte, the id list, then the objects with their entries, each list
    // preceded by its 16-bit count. The ids go out before the objects that refer to them, so every
    // Index call must be made before this one.
    Variant Bytes() const
    {
        std::vector<uint8_t> out;
        // Low byte first: 0x0102 is written as 02 01.
        auto u16 = [&out](uint16_t v) {
            out.push_back(static_cast<uint8_t>(v & 0xFF));
            out.push_back(static_cast<uint8_t>(v >> 8));
        };
        out.push_back(2);
        u16(static_cast<uint16_t>(ids_.size()));
        for (const auto& id : ids_) {
            // Ids carry no length of their own, so each is padded with spaces, or cut, to exactly
            // IdLength characters.
            std::string fixed = id;
            fixed.resize(TUserRights::IdLength, ' ');
            out.insert(out.end(), fixed.begin(), fixed.end());
        }
        u16(static_cast<uint16_t>(Objects.size()));
        for (const auto& o : Objects) {
            u16(o.Id);
            u16(o.Parent);
            u16(static_cast<uint16_t>(o.Entries.size()));
            for (const auto& e : o.Entries)
                for (uint16_t v : e)
                    u16(v);
        }
        return VarByteArrayOf(std::span<const uint8_t>(out.data(), out.size()));
    }

private:
    std::vector<std::string> ids_;
    std::map<std::string, uint16_t> index_;
};

} // namespace

TPeerRights::TPeerRights(TPeerModel& model) : model_(model)
{
    // The two id columns together give a row's scope: both empty for general rights, db_id alone
    // for a whole database, object_id equal to db_id for access to the database, otherwise a
    // folder or record. user_id can also hold a group's id.
    table_ = model_.Table("permissions", {{"rec_id", TFieldType::ftString, 26},
                                          {"db_id", TFieldType::ftString, 26},
                                          {"object_id", TFieldType::ftString, 26},
                                          {"user_id", TFieldType::ftString, 26},
                                          {"permission_id", TFieldType::ftInteger},
                                          {"action", TFieldType::ftInteger}});
}

TPeerRights::~TPeerRights() = default;

// Takes a user name, not an id, and throws before touching the table if the name is unknown. Rows
// are added without looking for an existing one, so granting the same right twice leaves two rows.
void TPeerRights::Grant(const std::string& db, const std::string& object, const std::string& user,
                        int permission, int action)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    const std::string userId = model_.UserId(user);
    if (userId.empty()) throw EPeerError("Unknown user \"" + user + "\".");
    TClientDataSet& t = *table_;
    t.Append();
    t.FieldByName("rec_id").SetAsString(TPeerModel::NewId());
    t.FieldByName("db_id").SetAsString(db);
    t.FieldByName("object_id").SetAsString(object);
    t.FieldByName("user_id").SetAsString(userId);
    t.FieldByName("permission_id").SetAsInteger(permission);
    t.FieldByName("action").SetAsInteger(action);
    t.Post();
}

void TPeerRights::RemoveObject(const std::string& db, const std::string& object)
{
    TClientDataSet& t = *table_;
    // Delete leaves the cursor on the following row, so Next is called only when the row stays;
    // calling it after both would skip a row.
    for (t.First(); !t.Eof();) {
        if (t.FieldByName("db_id").AsString() == db && t.FieldByName("object_id").AsString() == object)
            t.Delete();
        else
            t.Next();
    }
}

int TPeerRights::DatabaseUsers(const std::string& db) const
{
    return static_cast<int>(DatabaseUserIds(db).size());
}

// Counts only rows that allow urAccess on the database itself. The set keeps a holder with several
// such rows once, and group ids are returned as they are, not expanded to members.
std::set<std::string> TPeerRights::DatabaseUserIds(const std::string& db) const
{
    std::set<std::string> users;
    TClientDataSet& t = *table_;
    for (t.First(); !t.Eof(); t.Next())
        if (t.FieldByName("db_id").AsString() == db && t.FieldByName("object_id").AsString() == db &&
            t.FieldByName("permission_id").AsInteger() == urAccess &&
            t.FieldByName("action").AsInteger() == paAllow)
            users.insert(t.FieldByName("user_id").AsString());
    return users;
}

// Matches all three ids exactly: neither groups nor parent objects are considered here, the packet
// builders add those. Entries keep the table's row order.
std::vector<TPeerRights::TEntry> TPeerRights::Own(const std::string& db, const std::string& object,
                                                  const std::string& userId) const
{
    std::vector<TEntry> out;
    TClientDataSet& t = *table_;
    for (t.First(); !t.Eof(); t.Next())
        if (t.FieldByName("db_id").AsString() == db && t.FieldByName("object_id").AsString() == object &&
            t.FieldByName("user_id").AsString() == userId)
            out.push_back({static_cast<uint16_t>(t.FieldByName("permission_id").AsInteger()),
                           static_cast<uint8_t>(t.FieldByName("action").AsInteger()), userId});
    return out;
}

Variant TPeerRights::GeneralPacket(const std::string& userId) const
{
    TPacketWriter w;
    w.Index(userId);
    TPacketWriter::TObject general{0, urNoId, {}};
    for (const auto& e : Own("", "", userId))
        general.Entries.push_back({e.Right, static_cast<uint16_t>(e.Action << 11), w.Index(e.Trustee), 0});
    // Group rows join the user's in the same object but keep the group as trustee. Without a
    // GroupsOf callback only the user's own rows count.
    if (GroupsOf)
        for (const auto& group : GroupsOf(userId))
            for (const auto& e : Own("", "", group))
                general.Entries.push_back(
                    {e.Right, static_cast<uint16_t>(e.Action << 11), w.Index(e.Trustee), 0});
    w.Objects.push_back(general);
    // The databases the user may open: their access rows.
    for (const auto& db : model_.Folders().DatabaseIds()) {
        // Only rows held by the user directly list a database here; group rows are not looked up.
        const auto rows = Own(db, db, userId);
        if (rows.empty()) continue;
        TPacketWriter::TObject o{w.Index(db), urNoId, {}};
        for (const auto& e : rows)
            o.Entries.push_back({e.Right, static_cast<uint16_t>(e.Action << 11), w.Index(e.Trustee), 0});
        w.Objects.push_back(o);
    }
    return w.Bytes();
}

Variant TPeerRights::DatabasePacket(const std::string& userId, const std::string& db) const
{
    TPacketWriter w;
    w.Index(userId);
    // Entries that apply to each object: its own, followed by what it inherits (permission state
    // bits 0x11 of its options: 0 inherits only, 1 own only, 17 own and inherited).
    std::map<std::string, std::vector<TEntry>> effective;
    // Database-wide rows have an empty object id, while access rows are stored under the
    // database's own id and so are fetched separately. Other rights stored under that id are left
    // out.
    std::vector<TEntry> dbEntries = Own(db, "", userId);
    for (const auto& e : Own(db, db, userId))
        if (e.Right == urAccess) dbEntries.push_back(e);
    effective[""] = dbEntries;
    // Own entries come first, inherited ones after: with options 17, one own entry and a parent
    // with two give three. The parent must be combined before its children, since
    // effective[parent] would otherwise create an empty list and nothing would be inherited.
    auto combine = [&](const std::string& id, const std::string& parent, int options) {
        std::vector<TEntry> entries;
        if (options & 0x01) entries = Own(db, id, userId);
        if (!(options & 0x01) || (options & 0x10)) {
            const auto& inherited = effective[parent];
            entries.insert(entries.end(), inherited.begin(), inherited.end());
        }
        effective[id] = entries;
    };
    auto addObject = [&](const std::string& id, const std::string& parent, int options = 0) {
        // Parent 0 refers to the database object, which is itself written with id index 0.
        TPacketWriter::TObject o{w.Index(id), parent.empty() ? uint16_t(0) : w.Index(parent), {}};
        // The database, and an object with rows of its own only, inherit nothing.
        if (id.empty() || (options & 0x11) == 0x01) o.Parent = urNoId;
        // The list is already flattened by combine, so inherited entries are repeated in each
        // object that receives them.
        for (const auto& e : effective[id])
            o.Entries.push_back({e.Right, static_cast<uint16_t>(e.Action << 11), w.Index(e.Trustee), 0});
        w.Objects.push_back(std::move(o));
    };
    addObject("", "");
    for (const auto& f : model_.Folders().FoldersOf(db)) {
        combine(f.Id, f.ParentId, f.Options);
        addObject(f.Id, f.ParentId, f.Options);
    }
    // Records come after the folders because they inherit from the folder's finished list. Records
    // without permissions of their own get no object.
    for (const auto& r : model_.Records().OwnPermissionRecords(db)) {
        combine(r.Id, r.FolderId, r.Options);
        addObject(r.Id, r.FolderId, r.Options);
    }
    return w.Bytes();
}

// Null means an unknown user or database; an empty database asks for the general packet.
Variant TPeerRights::Packet(const std::string& user, const std::string& db) const
{
    const std::string userId = model_.UserId(user);
    if (userId.empty()) return Variant::Null();
    if (db.empty()) return GeneralPacket(userId);
    if (!model_.Folders().DatabaseExists(db)) return Variant::Null();
    return DatabasePacket(userId, db);
}

bool TPeerRights::HasRight(const std::string& user, const std::string& db, uint16_t right,
                           const std::string& object) const
{
    TUserRights general;
    general.LoadFromPacket(Packet(user, ""));
    // A system administrator holds every general right. The second test excludes urSysAdmin
    // because the first has already answered for it.
    if (db.empty()) {
        if (general.HasRight({}, urSysAdmin)) return true;
        return right != urSysAdmin && general.HasRight({}, right);
    }
    TUserRights rights;
    rights.LoadFromPacket(Packet(user, db));
    return TObjectRule::HasRight(&rights, &general, db, right, object, object);
}

std::vector<std::pair<uint16_t, uint8_t>> TPeerRights::General(const std::string& holderId) const
{
    std::vector<std::pair<uint16_t, uint8_t>> out;
    for (const auto& e : Own("", "", holderId))
        out.emplace_back(e.Right, e.Action);
    return out;
}

// Clears existing rows for this holder and right before adding one, so at most one general row per
// pair remains. Action 0 just removes the right.
void TPeerRights::SetGeneral(const std::string& holderId, uint16_t permission, int action)
{
    TClientDataSet& t = *table_;
    for (t.First(); !t.Eof();) {
        if (t.FieldByName("db_id").AsString().empty() && t.FieldByName("object_id").AsString().empty() &&
            t.FieldByName("user_id").AsString() == holderId &&
            t.FieldByName("permission_id").AsInteger() == permission)
            t.Delete();
        else
            t.Next();
    }
    if (action == 0) return;
    t.Append();
    t.FieldByName("rec_id").SetAsString(TPeerModel::NewId());
    t.FieldByName("db_id").SetAsString("");
    t.FieldByName("object_id").SetAsString("");
    t.FieldByName("user_id").SetAsString(holderId);
    t.FieldByName("permission_id").SetAsInteger(permission);
    t.FieldByName("action").SetAsInteger(action);
    t.Post();
}

// Drops the holder's rows in every scope, general and per database.
void TPeerRights::RemoveHolder(const std::string& holderId)
{
    TClientDataSet& t = *table_;
    for (t.First(); !t.Eof();) {
        if (t.FieldByName("user_id").AsString() == holderId)
            t.Delete();
        else
            t.Next();
    }
}

TDataPacket TPeerRights::Snapshot() const
{
    return table_->RowsPacket();
}

void TPeerRights::Restore(TDataPacket packet)
{
    table_->LoadPacket(std::move(packet));
    // With change logging off, later edits alter the rows directly instead of being collected as
    // pending changes.
    table_->SetLogChanges(false);
}

} // namespace kastelo::peer
