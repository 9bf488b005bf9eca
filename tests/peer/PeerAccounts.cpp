/*
 * Keeps users, groups and organizational units as rows of two model tables, one for accounts and
 * one for user and group pairs, and answers the remote calls that read and change them. The
 * constructor opens the tables, hooks this object into the model's rights and session, and
 * registers the calls. Handlers work under the model's lock, and those that need current accounts
 * run Sync first, so that the table and the model's user list agree. Changes arrive as deltas in
 * Apply, which edits the tables in one try block and restores them on failure. Units are expressed
 * by an account's path, a chain of ids joined by backslashes.
 */
#include "tests/peer/PeerAccounts.h"

#include <algorithm>
#include <map>

#include "core/common/StrCipher.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "platform/db/ApplyDelta.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerPermissions.h"
#include "tests/peer/PeerRights.h"
#include "tests/peer/PeerSession.h"

namespace kastelo::peer
{

namespace
{

// Serves both the stored table and the GetAllUsers reply. A column added here must also be handled
// in All, Store and AccountsPacket, which name their fields one by one.
const std::vector<TPeerColumn> kAccountColumns = {
    {"user_id", TFieldType::ftString, 26},    {"user_name", TFieldType::ftString, 255},
    {"full_name", TFieldType::ftString, 255}, {"notes", TFieldType::ftString, 255},
    {"options", TFieldType::ftInteger},       {"path", TFieldType::ftString, 1024},
    {"sid", TFieldType::ftString, 255},       {"home_db_id", TFieldType::ftString, 26},
    {"deleted", TFieldType::ftInteger},
};

// Columns of the GetUserGroups reply. The stored table has the two ids alone; names and options
// are looked up for each reply, so a rename needs no change to membership rows.
const std::vector<TPeerColumn> kMemberColumns = {
    {"user_id", TFieldType::ftString, 26},    {"group_id", TFieldType::ftString, 26},
    {"user_name", TFieldType::ftString, 255}, {"full_name", TFieldType::ftString, 255},
    {"options", TFieldType::ftInteger},
};

const std::vector<TPeerColumn> kRightColumns = {
    {"rec_id", TFieldType::ftString, 26},     {"user_id", TFieldType::ftString, 26},
    {"permission_id", TFieldType::ftInteger}, {"object_id", TFieldType::ftString, 26},
    {"action", TFieldType::ftInteger},        {"inh_action", TFieldType::ftInteger},
    {"inh_perm_id", TFieldType::ftInteger},
};

// Sent by a caller in place of an id it cannot know yet, that of the account inserted by the same
// call. Apply swaps it for the real id; after several inserts it means the last one.
constexpr const char* kNewId = "-";

TDataPacket DeltaPacket(const Variant& v)
{
    const auto b = VarArrayBytes(v);
    return TDataPacket::Read(b.data(), b.size());
}

// A part that is missing, null or empty means no changes of that kind, so a caller can send only
// the deltas it has.
bool HasDelta(const std::vector<Variant>& p, size_t i)
{
    return i < p.size() && !p[i].IsNull() && !p[i].IsEmpty();
}

// Anything that is not text, null included, reads as an empty string. Apply relies on this to
// treat a null object_id as no object.
std::string Text(const TDbValue& v)
{
    return v.GetKind() == TDbValue::Kind::Text ? std::string(v.Text()) : std::string();
}

// Text that is not a number reads as 0, and so does null, so callers cannot tell those cases from
// a real 0.
int Int(const TDbValue& v)
{
    switch (v.GetKind()) {
    case TDbValue::Kind::Int:
    case TDbValue::Kind::Bool:
        return static_cast<int>(v.Int());
    case TDbValue::Kind::Text:
        return StrToIntDef(std::string(v.Text()), 0);
    default:
        return 0;
    }
}

} // namespace

// The tables are opened before the hooks and methods are set up, because those read them. The
// hooks and handlers keep a plain pointer to this object, so it must stay alive as long as the
// model may call them.
TPeerAccounts::TPeerAccounts(TPeerModel& model) : model_(model)
{
    accounts_ = model_.Table("accounts", kAccountColumns);
    members_ = model_.Table("members",
                            {{"user_id", TFieldType::ftString, 26}, {"group_id", TFieldType::ftString, 26}});
    // Lets the rights code take inherited group rights into account without knowing about the
    // membership table.
    model_.Rights().GroupsOf = [this](const std::string& id) { return GroupsOf(id); };
    model_.Session().AccountDisabled = [this](const std::string& name) { return Disabled(name); };
    model_.Session().SetOtherPassword = [this](TPeerConnection& c, const std::string& id,
                                               const SecureString& password) {
        SetPassword(c, id, std::string(password.begin(), password.end()));
    };
    AddMethods();
}

TPeerAccounts::~TPeerAccounts() = default;

// Callers hold the model's lock. The first pass matches by id and leaves existing rows as they
// are; the second matches by name and skips groups, which are not users of the model.
void TPeerAccounts::Sync()
{
    // The model's users (the sample's, or users of other units) are accounts too; accounts kept
    // in a data folder are users of the model again.
    for (const auto& name : model_.UserNames()) {
        const std::string id = model_.UserId(name);
        if (accounts_->Locate("user_id", Variant(id))) continue;
        accounts_->Append();
        accounts_->FieldByName("user_id").SetAsString(id);
        accounts_->FieldByName("user_name").SetAsString(name);
        accounts_->FieldByName("full_name").SetAsString(model_.DisplayName(name));
        accounts_->FieldByName("options").SetAsInteger(0);
        // A path of just the account's own id means the top level, outside any unit.
        accounts_->FieldByName("path").SetAsString(id);
        accounts_->FieldByName("deleted").SetAsInteger(0);
        accounts_->Post();
    }
    for (const auto& a : All())
        if (!(a.Options & optGroup) && model_.UserId(a.Name).empty())
            model_.AddUser(a.Name, a.FullName, a.Id);
}

// Returns a copy of the rows, so callers can Store, Place or Remove inside a loop over it without
// disturbing the iteration. It moves the cursor of the shared table, so a position found earlier
// with Locate is lost.
std::vector<TPeerAccounts::TAccount> TPeerAccounts::All()
{
    std::vector<TAccount> out;
    TClientDataSet& t = *accounts_;
    // The values are positional and must keep the order that TAccount expects.
    for (t.First(); !t.Eof(); t.Next())
        out.push_back({t.FieldByName("user_id").AsString(), t.FieldByName("user_name").AsString(),
                       t.FieldByName("full_name").AsString(), t.FieldByName("notes").AsString(),
                       t.FieldByName("path").AsString(), t.FieldByName("sid").AsString(),
                       t.FieldByName("home_db_id").AsString(), t.FieldByName("options").AsInteger()});
    return out;
}

// Leaves out untouched when the id is unknown, so the result must be tested before out is used.
bool TPeerAccounts::Find(const std::string& id, TAccount& out)
{
    for (const auto& a : All())
        if (a.Id == id) {
            out = a;
            return true;
        }
    return false;
}

// Updates the row with this id or adds one. Every field held in the record is written, so an edit
// has to start from a record filled by Find; otherwise the fields left blank would overwrite the
// stored ones.
void TPeerAccounts::Store(const TAccount& a)
{
    TClientDataSet& t = *accounts_;
    if (t.Locate("user_id", Variant(a.Id))) {
        t.Edit();
    } else {
        t.Append();
        t.FieldByName("user_id").SetAsString(a.Id);
        t.FieldByName("deleted").SetAsInteger(0);
    }
    t.FieldByName("user_name").SetAsString(a.Name);
    t.FieldByName("full_name").SetAsString(a.FullName);
    t.FieldByName("notes").SetAsString(a.Notes);
    t.FieldByName("options").SetAsInteger(a.Options);
    t.FieldByName("path").SetAsString(a.Path.empty() ? a.Id : a.Path);
    t.FieldByName("sid").SetAsString(a.Sid);
    t.FieldByName("home_db_id").SetAsString(a.HomeDb);
    t.Post();
}

// Clears the account's row, its memberships and its rights, so that no row is left pointing at a
// missing id. Accounts placed under a unit are not moved here; Apply does that before it calls
// this.
void TPeerAccounts::Remove(const std::string& id)
{
    if (accounts_->Locate("user_id", Variant(id))) accounts_->Delete();
    TClientDataSet& m = *members_;
    // The loop steps on only when nothing was deleted, relying on Delete to leave the cursor on
    // the following row. Stepping after a deletion too would skip a row.
    for (m.First(); !m.Eof();) {
        if (m.FieldByName("user_id").AsString() == id || m.FieldByName("group_id").AsString() == id)
            m.Delete();
        else
            m.Next();
    }
    model_.Rights().RemoveHolder(id);
}

// Upper and lower case are treated alike, and an unknown name gives an empty string.
std::string TPeerAccounts::IdOf(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    Sync();
    for (const auto& a : All())
        if (SameText(a.Name, name)) return a.Id;
    return {};
}

// Works on the table as it stands, without a Sync, and gives an empty string for an unknown id.
std::string TPeerAccounts::NameOf(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    TAccount a;
    return Find(id, a) ? a.Name : std::string();
}

// Collects direct and indirect groups by walking the membership rows with a stack. If u is in A, A
// in B and B in A, the walk takes u, then A, then B, finds A already known and stops with A and B.
// The starting id is not part of the result unless a cycle leads back to it.
std::set<std::string> TPeerAccounts::GroupsOf(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    std::set<std::string> out;
    std::vector<std::string> todo{id};
    while (!todo.empty()) {
        const std::string next = todo.back();
        todo.pop_back();
        TClientDataSet& m = *members_;
        for (m.First(); !m.Eof(); m.Next())
            if (m.FieldByName("user_id").AsString() == next) {
                const std::string g = m.FieldByName("group_id").AsString();
                // Only a group seen for the first time is followed further, which is what ends the
                // walk when groups contain each other.
                if (out.insert(g).second) todo.push_back(g);
            }
    }
    return out;
}

// Called by the session through the hook set in the constructor. A name without an account counts
// as not disabled.
bool TPeerAccounts::Disabled(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    Sync();
    for (const auto& a : All())
        if (a.Name == name) return (a.Options & optDisabled) != 0;
    return false;
}

// Counts the enabled users who really hold the system administrator right, on their own or through
// groups. One deny outweighs any number of allows: a user allowed by a group but denied directly
// is not counted. Apply compares the count before and after its changes.
size_t TPeerAccounts::Administrators()
{
    size_t n = 0;
    for (const auto& a : All()) {
        if (a.Options & (optGroup | optDisabled)) continue;
        // GroupsOf leaves the account itself out, so its id is added for its own rights to count.
        std::set<std::string> holders = GroupsOf(a.Id);
        holders.insert(a.Id);
        bool allow = false, deny = false;
        for (const auto& h : holders)
            for (const auto& [right, action] : model_.Rights().General(h))
                if (right == urSysAdmin) (action == paAllow ? allow : deny) = true;
        if (allow && !deny) ++n;
    }
    return n;
}

// An empty or unknown unit gives the bare id, the top level. With a unit at A\B, account C gets
// A\B\C.
std::string TPeerAccounts::PathUnder(const std::string& unitId, const std::string& id)
{
    TAccount unit;
    if (unitId.empty() || !Find(unitId, unit)) return id;
    return unit.Path + "\\" + id;
}

// Moves an account, with everything below it, under a unit or, for an empty unit id, to the top
// level. It throws before the first Store when the account is unknown or the move would form a
// loop, so a refused move changes nothing.
void TPeerAccounts::Place(const std::string& id, const std::string& unitId)
{
    TAccount a;
    if (!Find(id, a)) throw EPeerError(UnknownAccountMessage);
    const std::string oldPath = a.Path;
    const std::string newPath = PathUnder(unitId, id);
    // A unit never goes below itself.
    if (!unitId.empty() &&
        ("\\" + newPath.substr(0, newPath.size() - id.size())).find("\\" + id + "\\") != std::string::npos)
        throw EPeerError("An organizational unit cannot be placed inside itself.");
    // Everything below the account moves with it.
    for (auto b : All())
        if (b.Path.size() > oldPath.size() && b.Path.compare(0, oldPath.size() + 1, oldPath + "\\") == 0) {
            // Only the leading part is replaced: when A\B moves to C\B, the child A\B\D keeps \D
            // and becomes C\B\D. The separator in the test above keeps A\BX from being taken for a
            // child of A\B.
            b.Path = newPath + b.Path.substr(oldPath.size());
            Store(b);
        }
    // The loop has skipped the account itself, as its path is not longer than the old one, so it
    // is stored here.
    a.Path = newPath;
    Store(a);
}

Variant TPeerAccounts::AccountsPacket()
{
    auto view = TPeerModel::MakeView(kAccountColumns);
    for (const auto& a : All()) {
        view->Append();
        view->FieldByName("user_id").SetAsString(a.Id);
        view->FieldByName("user_name").SetAsString(a.Name);
        view->FieldByName("full_name").SetAsString(a.FullName);
        view->FieldByName("notes").SetAsString(a.Notes);
        view->FieldByName("options").SetAsInteger(a.Options);
        view->FieldByName("path").SetAsString(a.Path);
        view->FieldByName("sid").SetAsString(a.Sid);
        view->FieldByName("home_db_id").SetAsString(a.HomeDb);
        view->FieldByName("deleted").SetAsInteger(0);
        view->Post();
    }
    return view->RowsData();
}

// Parameters are the deltas of accounts, rights and memberships, then the encrypted password, then
// for ApplyUsersEx the placement. The parts run in that order because later ones may refer to the
// account inserted by the first. Returns the id of the last account changed or, when no account
// row was sent, of the one placed; otherwise an empty string.
Variant TPeerAccounts::Apply(TPeerConnection& c, const std::vector<Variant>& p, bool withPlacement)
{
    const char* method = withPlacement ? "ApplyUsersEx" : "ApplyUsers";
    NeedParams(p, withPlacement ? 5 : 4, method);
    const std::string caller = model_.UserOf(c);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    // Runs before the copies below are taken, so accounts it brings in from the model are still
    // there after a rollback.
    Sync();
    model_.Require(caller, "", urUserManagement, "");
    // Settled before any change, so rows applied earlier in this call do not alter the answer.
    const bool callerAdmin = model_.HasRight(caller, "", urSysAdmin, "");

    // Everything is put back when any part is refused.
    const TDataPacket accountsBefore = accounts_->RowsPacket();
    const TDataPacket membersBefore = members_->RowsPacket();
    const TDataPacket rightsBefore = model_.Rights().Snapshot();
    // Compared with the count after all parts are applied, since a deletion, a disabled account, a
    // right or a membership can each take the last administrator away.
    const size_t adminsBefore = Administrators();
    struct TAuditLine {
        int Action, Kind;
        std::string Object, Title, Details;
    };
    // Gathered here and written only once the call is accepted, so a refused call leaves none of
    // these lines. Action 1 is an insert, 2 a change and 3 a deletion.
    std::vector<TAuditLine> audit;
    std::vector<std::pair<std::string, std::string>> renamed; // old, new user names
    std::vector<std::string> removedUsers, notify;
    std::string result, newId;
    try {
        // 1. The accounts.
        if (HasDelta(p, 0)) {
            const TDeltaReader reader(DeltaPacket(p[0]));
            for (int i = 0; i < reader.Count(); ++i) {
                const TUpdateKind kind = reader.UpdateKind(i);
                if (kind == TUpdateKind::ukDelete) {
                    const std::string id = Text(reader.OldValue(i, "user_id"));
                    TAccount a;
                    // The row was there when the caller read it, so a missing one means that
                    // somebody else has removed it since.
                    if (!Find(id, a)) throw EPeerError(std::string(kRecordChangedMessage));
                    if (a.Options & optBuiltIn) throw EPeerError(BuiltInMessage);
                    // Members of a deleted unit stay, at the top level.
                    if ((a.Options & OrgUnitOptions) == OrgUnitOptions)
                        for (const auto& b : All())
                            if (b.Id != id && b.Path.compare(0, a.Path.size() + 1, a.Path + "\\") == 0)
                                Place(b.Id, "");
                    // By now the accounts below a unit have left it, at every depth. When A is
                    // deleted, A\B becomes B, and A\B\C first follows to B\C and then becomes C,
                    // because the loop runs over the paths as they were at its start.
                    Remove(id);
                    if (!(a.Options & optGroup)) removedUsers.push_back(a.Name);
                    audit.push_back({3, auditAccount, id, a.Name, {}});
                    result = id;
                    continue;
                }
                TAccount a;
                // An insert keeps the placeholder as its id until the name has been checked, so no
                // existing account is mistaken for the account itself in the duplicate test.
                std::string id =
                    kind == TUpdateKind::ukInsert ? std::string(kNewId) : Text(reader.OldValue(i, "user_id"));
                if (kind == TUpdateKind::ukModify && !Find(id, a))
                    throw EPeerError(std::string(kRecordChangedMessage));
                const TAccount before = a;
                // A built-in account keeps its name and options; its other fields, such as notes,
                // may still be edited.
                if (kind == TUpdateKind::ukModify && (a.Options & optBuiltIn) &&
                    (reader.FieldChanged(i, "user_name") || reader.FieldChanged(i, "options")))
                    throw EPeerError(BuiltInMessage);
                // An insert takes the fields present in the delta, a modification only those
                // marked as changed. The rest keep the values read by Find, so an edit of one
                // field does not overwrite another user's change to a different one.
                auto take = [&](const char* field, std::string& to) {
                    if (reader.FieldIndex(field) >= 0 &&
                        (kind == TUpdateKind::ukInsert || reader.FieldChanged(i, field)))
                        to = Text(reader.NewValue(i, field));
                };
                take("user_name", a.Name);
                take("full_name", a.FullName);
                take("notes", a.Notes);
                take("sid", a.Sid);
                take("home_db_id", a.HomeDb);
                if (reader.FieldIndex("options") >= 0 &&
                    (kind == TUpdateKind::ukInsert || reader.FieldChanged(i, "options"))) {
                    a.Options = Int(reader.NewValue(i, "options"));
                }
                // The kind of an account and its built-in mark are the server's: an edit keeps them.
                constexpr int kept = optGroup | optOrgUnit | optBuiltIn;
                // The kept bits come from the stored account and the others from the edit: a group
                // edited with options of just optDisabled ends up with optDisabled and optGroup.
                if (kind == TUpdateKind::ukModify) a.Options = (a.Options & ~kept) | (before.Options & kept);
                // Trimmed before the checks, so a name of blanks counts as empty and blanks around
                // a name do not make it a different one.
                a.Name = Trim(a.Name);
                if (a.Name.empty()) throw EPeerError(EmptyNameMessage);
                // Case does not make a name different. The account's own row is left out, so
                // changing only the case of its name is allowed.
                for (const auto& other : All())
                    if (other.Id != id && SameText(other.Name, a.Name))
                        throw EPeerError(Format(DuplicateNameMessage, {a.Name}));
                if (kind == TUpdateKind::ukInsert) {
                    // From here on the placeholder in later parts resolves to this id. The account
                    // starts at the top level; a unit membership or the placement may move it
                    // afterwards.
                    id = newId = TPeerModel::NewId();
                    a.Id = id;
                    a.Path = id;
                    a.Options &= ~optBuiltIn; // built-in accounts come with the server only
                }
                Store(a);
                // Groups are left out because the model and the session know users only.
                if (kind == TUpdateKind::ukModify && before.Name != a.Name && !(a.Options & optGroup))
                    renamed.emplace_back(before.Name, a.Name);
                audit.push_back({kind == TUpdateKind::ukInsert ? 1 : 2, auditAccount, id, a.Name, {}});
                result = id;
            }
        }
        // Turns an id from a delta into one that exists, or throws. The placeholder is refused
        // when this call inserted nothing. An account deleted in the first part no longer
        // resolves, so its rights and memberships must not be listed in the same call.
        auto resolve = [&](std::string id) {
            if (id == kNewId) {
                if (newId.empty()) throw EPeerError(UnknownAccountMessage);
                return newId;
            }
            TAccount a;
            if (!Find(id, a)) throw EPeerError(UnknownAccountMessage);
            return id;
        };
        // 2. The system rights.
        // A delta with database access rows (object = a database) is the permissions' unit's,
        // which checks the database owner and the last administrator itself.
        bool accessRows = false;
        // One row with an object id sends the whole delta to the permissions, general rights rows
        // included. A delta without that column holds general rights only.
        if (HasDelta(p, 1)) {
            const TDeltaReader reader(DeltaPacket(p[1]));
            if (reader.FieldIndex("object_id") >= 0)
                for (int i = 0; i < reader.Count() && !accessRows; ++i) {
                    const bool gone = reader.UpdateKind(i) == TUpdateKind::ukDelete;
                    accessRows =
                        !Text(gone ? reader.OldValue(i, "object_id") : reader.NewValue(i, "object_id"))
                             .empty();
                }
        }
        if (accessRows) {
            // The account created by this call is known to the session before its rows apply.
            if (!newId.empty()) Sync();
            model_.Permissions().ApplyRights(c, caller, p[1], newId);
        }
        if (HasDelta(p, 1) && !accessRows) {
            const TDeltaReader reader(DeltaPacket(p[1]));
            for (int i = 0; i < reader.Count(); ++i) {
                const TUpdateKind kind = reader.UpdateKind(i);
                const bool gone = kind == TUpdateKind::ukDelete;
                const std::string holder =
                    resolve(Text((gone ? reader.OldValue(i, "user_id") : reader.NewValue(i, "user_id"))));
                const int right =
                    Int(gone ? reader.OldValue(i, "permission_id") : reader.NewValue(i, "permission_id"));
                // A deletion is applied as action 0, the same value that clears the old right when
                // a row is changed to another one.
                const int action = gone ? 0 : Int(reader.NewValue(i, "action"));
                // Tested before the narrowing casts below, so a negative or too large number is
                // refused and cannot wrap round into a valid right.
                if (right < urSysAdmin || right > urApiAccess)
                    throw EPeerError("Not a system right: " + std::to_string(right) + ".");
                if (right == urSysAdmin && !callerAdmin)
                    throw EPeerError(TPeerModel::NoPermissionMessage, TPeerModel::NoPermissionCode);
                // A changed row may name a different right than before. The old one is cleared
                // first, or the holder would keep both.
                if (kind == TUpdateKind::ukModify) {
                    const int old = Int(reader.OldValue(i, "permission_id"));
                    if (old != right) model_.Rights().SetGeneral(holder, static_cast<uint16_t>(old), 0);
                }
                model_.Rights().SetGeneral(holder, static_cast<uint16_t>(right), action);
                audit.push_back(
                    {gone                            ? 3
                     : kind == TUpdateKind::ukInsert ? 1
                                                     : 2,
                     auditPermission, holder, NameOf(holder),
                     "permission_id=" + std::to_string(right) + "\raction=" + std::to_string(action)});
                notify.push_back(holder);
            }
        }
        // 3. Membership; a unit membership places the account in that unit.
        if (HasDelta(p, 2)) {
            const TDeltaReader reader(DeltaPacket(p[2]));
            for (int i = 0; i < reader.Count(); ++i) {
                const bool gone = reader.UpdateKind(i) == TUpdateKind::ukDelete;
                const std::string user =
                    resolve(Text(gone ? reader.OldValue(i, "user_id") : reader.NewValue(i, "user_id")));
                const std::string group =
                    resolve(Text(gone ? reader.OldValue(i, "group_id") : reader.NewValue(i, "group_id")));
                // The group must exist for a removal as well. Only direct membership in itself is
                // refused; longer cycles are left to GroupsOf, which copes with them.
                TAccount g;
                if (!Find(group, g) || !(g.Options & optGroup) || user == group)
                    throw EPeerError("Not a group: " + group + ".");
                TClientDataSet& m = *members_;
                // Makes the change repeatable: adding a pair that exists or removing one that does
                // not leaves the table as it is.
                const bool present =
                    m.Locate("user_id;group_id", {TDbValue::FromText(user), TDbValue::FromText(group)});
                if (gone && present) m.Delete();
                if (!gone && !present) {
                    m.Append();
                    m.FieldByName("user_id").SetAsString(user);
                    m.FieldByName("group_id").SetAsString(group);
                    m.Post();
                }
                // Rows apply in order, so a move between units needs the removal first and the new
                // membership second. The other way round, the removal would put the account back
                // at the top level.
                if ((g.Options & OrgUnitOptions) == OrgUnitOptions) Place(user, gone ? std::string() : group);
                audit.push_back({gone ? 3 : 1, auditMember, user, NameOf(user), "group=" + g.Name});
                notify.push_back(user);
            }
        }
        // 5. The placement among the units.
        if (withPlacement && ngIsArray(p[4])) {
            // The pair is the account and its unit, and a null or empty unit means the top level.
            // Both ids go through resolve, so an account inserted by this call can be placed at
            // once.
            const auto items = ngArrayItems(p[4]);
            if (items.size() != 2) throw EPeerError("ApplyUsersEx: the placement holds two values.");
            const std::string id = resolve(ngVarToStr(items[0]));
            const std::string unit =
                items[1].IsNull() || items[1].IsEmpty() ? std::string() : resolve(ngVarToStr(items[1]));
            if (!unit.empty()) {
                TAccount u;
                if (!Find(unit, u) || (u.Options & OrgUnitOptions) != OrgUnitOptions)
                    throw EPeerError("Not an organizational unit: " + unit + ".");
            }
            Place(id, unit);
            // Place has just stored this same path, which is computed again here for the audit
            // line.
            audit.push_back({2, auditAccount, id, NameOf(id), "path=" + PathUnder(unit, id)});
            // With no account row in the call, the placed account becomes the result and also the
            // one that receives the password.
            if (result.empty()) result = id;
        }
        // Tested once, after all parts, so one call may hand the right from one account to
        // another. A model that had no administrator to begin with can still be edited.
        if (adminsBefore > 0 && Administrators() == 0) throw EPeerError(LastAdministratorMessage);
    } catch (...) {
        // Accounts, memberships and rights are put back together, since a single deletion touches
        // all three.
        accounts_->LoadPacket(accountsBefore);
        accounts_->SetLogChanges(false);
        members_->LoadPacket(membersBefore);
        members_->SetLogChanges(false);
        model_.Rights().Restore(rightsBefore);
        throw;
    }
    // Accepted: the session's side of the accounts.
    for (const auto& name : removedUsers) {
        model_.RemoveUser(name);
        model_.Session().RemoveAccount(name);
    }
    for (const auto& [from, to] : renamed) {
        // Read before the old name is removed, as both lookups go by name. The user is added again
        // under the same id, so rows that refer to the id stay valid.
        const std::string id = model_.UserId(from);
        const std::string display = model_.DisplayName(from);
        model_.RemoveUser(from);
        if (!id.empty()) model_.AddUser(to, display, id);
        model_.Session().RenameAccount(from, to);
    }
    // Brings users inserted by this call into the model's list before the password and the
    // notifications are handled.
    Sync();
    std::string password;
    // A value that is not text means that the password stays as it is.
    if (p.size() > 3 && ngIsText(p[3])) {
        const SecureString plain = DecryptStr(ngVarToStr(p[3]), TPassphraseKind::Credentials);
        password.assign(plain.begin(), plain.end());
    }
    // The password goes to the result account. It is ignored when the call changed only rights or
    // memberships, as there is no result then, and when the result is a group.
    if (!password.empty() && !result.empty()) {
        TAccount a;
        if (Find(result, a) && !(a.Options & optGroup)) {
            model_.Session().AddAccount(a.Name, password);
            audit.push_back({2, auditAccount, a.Id, a.Name, "password"});
        }
        WipeString(password);
    }
    for (const auto& line : audit)
        model_.Audit(caller, line.Action, line.Kind, "", line.Object, line.Title, line.Details);
    model_.KeepData();
    // An account is listed once for each of its changed rows, so it may be notified several times
    // in one call.
    for (const auto& id : notify) {
        const std::string name = NameOf(id);
        if (!name.empty())
            model_.NotifyUser(name, "PermissionsChanged",
                              ngVarArray({Variant(std::string()), Variant(false)}));
    }
    return Variant(result);
}

// Reached from the session through the hook set in the constructor. Checks and audit run under the
// model's lock; the name is copied out because the session is called after the lock is released.
void TPeerAccounts::SetPassword(TPeerConnection& c, const std::string& accountId, const std::string& password)
{
    const std::string caller = model_.UserOf(c);
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        Sync();
        model_.Require(caller, "", urUserManagement, "");
        TAccount a;
        // A group has no logon, so it is reported like an unknown account.
        if (!Find(accountId, a) || (a.Options & optGroup)) throw EPeerError(UnknownAccountMessage);
        if (password.empty()) throw EPeerError("The password must not be empty.");
        name = a.Name;
        model_.Audit(caller, 2, auditAccount, "", a.Id, a.Name, "password");
    }
    model_.Session().AddAccount(name, password);
}

// Registers the handlers by name. They capture this object, and those that touch the tables take
// the model's lock themselves or through a method they call.
void TPeerAccounts::AddMethods()
{
    TPeerServer& s = model_.Server();
    s.AddMethod("GetAllUsers", [this](TPeerConnection& c, const std::vector<Variant>&) {
        model_.UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        Sync();
        return AccountsPacket();
    });
    // Given a user, lists the groups it is in; given a group, lists its members. With both, the
    // single pair is returned if it exists, and with neither there are no rows. Only direct
    // memberships are listed, unlike GroupsOf.
    s.AddMethod("GetUserGroups", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 2, "GetUserGroups");
        const std::string caller = model_.UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        Sync();
        model_.Require(caller, "", urUserManagement, "");
        const std::string user = ParamStr(p, 0), group = ParamStr(p, 1);
        auto view = TPeerModel::MakeView(kMemberColumns);
        TClientDataSet& m = *members_;
        std::vector<std::pair<std::string, std::string>> rows;
        for (m.First(); !m.Eof(); m.Next())
            rows.emplace_back(m.FieldByName("user_id").AsString(), m.FieldByName("group_id").AsString());
        for (const auto& [u, g] : rows) {
            if ((!user.empty() && u != user) || (!group.empty() && g != group) ||
                (user.empty() && group.empty()))
                continue;
            TAccount other;
            // Name and options describe the side that was not asked for: the group when a user was
            // given, otherwise the member. A pair whose account is missing is left out.
            if (!Find(user.empty() ? u : g, other)) continue;
            view->Append();
            view->FieldByName("user_id").SetAsString(u);
            view->FieldByName("group_id").SetAsString(g);
            view->FieldByName("user_name").SetAsString(other.Name);
            view->FieldByName("full_name").SetAsString(other.FullName);
            view->FieldByName("options").SetAsInteger(other.Options);
            view->Post();
        }
        return view->RowsData();
    });
    // An account's general rights and its database access rows (object = the database).
    s.AddMethod("GetUserRights", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 1, "GetUserRights");
        const std::string caller = model_.UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        Sync();
        const std::string id = ParamStr(p, 0);
        model_.Require(caller, "", urUserManagement, "");
        auto view = TPeerModel::MakeView(kRightColumns);
        auto add = [&](const std::string& object, int right, int action) {
            view->Append();
            // Made anew for every reply, so it identifies a row within this packet only and cannot
            // be used to find it later.
            view->FieldByName("rec_id").SetAsString(TPeerModel::NewId());
            view->FieldByName("user_id").SetAsString(id);
            // General rights leave object_id null. Apply tells the two kinds of row apart by this
            // when the packet comes back as a delta.
            if (!object.empty()) view->FieldByName("object_id").SetAsString(object);
            view->FieldByName("permission_id").SetAsInteger(right);
            view->FieldByName("action").SetAsInteger(action);
            view->Post();
        };
        for (const auto& [right, action] : model_.Rights().General(id))
            add("", right, action);
        TClientDataSet& t = model_.Rights().Table();
        for (t.First(); !t.Eof(); t.Next()) {
            // Only rows set on the database itself are listed, those where the object is the
            // database; rows for objects inside it are passed over.
            const std::string db = t.FieldByName("db_id").AsString();
            if (t.FieldByName("user_id").AsString() != id || db.empty() ||
                t.FieldByName("object_id").AsString() != db)
                continue;
            add(db, t.FieldByName("permission_id").AsInteger(), t.FieldByName("action").AsInteger());
        }
        return view->RowsData();
    });
    s.AddMethod("ApplyUsers",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return Apply(c, p, false); });
    s.AddMethod("ApplyUsersEx",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return Apply(c, p, true); });
    s.AddMethod("UserUseKey", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 3, "UserUseKey");
        const std::string caller = model_.UserOf(c);
        std::string name, digest = ParamStr(p, 1);
        {
            std::lock_guard<std::recursive_mutex> guard(model_.Lock());
            Sync();
            model_.Require(caller, "", urUserManagement, "");
            TAccount a;
            if (!Find(ParamStr(p, 0), a) || (a.Options & optGroup)) throw EPeerError(UnknownAccountMessage);
            // Base64 turns 3 bytes into 4 characters, so a 32-byte digest takes 11 groups, the
            // last one padded, which makes 44.
            if (digest.size() != 44) throw EPeerError("A key digest is 44 characters of Base64.");
            // Clears bits 0x020 and 0x004, then sets 0x020, and leaves the other bits alone: 0x005
            // becomes 0x021.
            a.Options = (a.Options & ~0x024) | 0x020;
            Store(a);
            model_.Audit(caller, 2, auditAccount, "", a.Id, a.Name, "key file");
            model_.KeepData();
            // Copied out because the session is called after the lock is released.
            name = a.Name;
        }
        // The logon's credential is the digest of the file.
        model_.Session().AddAccount(name, digest);
        return Variant();
    });
    s.AddMethod("CheckExternalAccounts", [this](TPeerConnection& c, const std::vector<Variant>&) {
        const std::string caller = model_.UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        Sync();
        model_.Require(caller, "", urUserManagement, "");
        // Lists the ids of accounts that have at least one of the bits 0x100 and 0x008 and whose
        // name is in invalid_. A line break follows each id, the last included, and no match gives
        // an empty text.
        std::string text;
        for (const auto& a : All())
            if ((a.Options & 0x108) && invalid_.count(a.Name)) text += a.Id + "\r\n";
        return Variant(text);
    });
    // Replaces the names that CheckExternalAccounts reports and does not add to them, so a call
    // without parameters clears the list.
    s.AddMethod("Peer.Accounts.SetInvalid", [this](TPeerConnection&, const std::vector<Variant>& p) {
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        invalid_.clear();
        for (size_t i = 0; i < p.size(); ++i)
            invalid_.insert(ParamStr(p, i));
        return Variant();
    });
    s.AddMethod("Peer.Accounts.List", [this](TPeerConnection&, const std::vector<Variant>&) {
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        Sync();
        std::vector<Variant> out;
        for (const auto& a : All())
            out.push_back(
                ngVarArray({Variant(a.Id), Variant(a.Name), Variant(int32_t(a.Options)), Variant(a.Path)}));
        return ngVarArray(out);
    });
    // Returns the ids of the groups that the given account belongs to, directly or through other
    // groups, not the members of a group.
    s.AddMethod("Peer.Accounts.Members", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 1, "Peer.Accounts.Members");
        std::vector<Variant> out;
        for (const auto& g : GroupsOf(ParamStr(p, 0)))
            out.push_back(Variant(g));
        return ngVarArray(out);
    });
}

} // namespace kastelo::peer
