/*
 * Keeps and serves the permission rows of databases, folders and records, including what an object
 * inherits from those above it. The rows lie in one table of the model's rights, and scans and
 * lookups move its shared cursor, so the served methods take the model's lock before touching it
 * and the helpers rely on that. Changes arrive as deltas: a first pass checks them without
 * storing, a second captures the old rows and writes. The captured rows then go to the model in an
 * undo entry.
 */
#include "tests/peer/PeerPermissions.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "platform/db/ApplyDelta.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerAccounts.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerRecords.h"
#include "tests/peer/PeerRights.h"

namespace kastelo::peer
{

namespace
{

// The field's text, empty for a null or a missing field.
std::string NullableStr(TClientDataSet& t, const char* f)
{
    TField* field = t.FindField(f);
    return field && !field->IsNull() ? field->AsString() : std::string();
}

// A value that is not text, null included, reads as empty; an insert without an id thus looks like
// one with an empty id.
std::string Text(const TDbValue& v)
{
    return v.GetKind() == TDbValue::Kind::Text ? std::string(v.Text()) : std::string();
}

// Null reads as 0, which the callers then refuse as an action because actions start at 1. Values
// beyond one million either way leave the switch and throw, so the cast to int cannot lose bits.
int Int(const TDbValue& v)
{
    switch (v.GetKind()) {
    case TDbValue::Kind::Int:
    case TDbValue::Kind::Bool:
        if (v.Int() < -1000000 || v.Int() > 1000000) break;
        return static_cast<int>(v.Int());
    case TDbValue::Kind::Null:
        return 0;
    default:
        break;
    }
    throw EPeerError(TPeerPermissions::InvalidRowMessage);
}

// Base rights that rows may carry, and the bases with scoped variants.
bool ValidPermission(int id)
{
    // An id is a base code plus optional scope bits. Base 114 passes alone but not with a scope,
    // base 110 passes with one of the three listed scopes, and 107 or 118 fail in any form.
    const int base = id & urCodeMask, scope = id & urApplyMask;
    const bool known =
        (base >= 1 && base <= 5) || (base >= 100 && base <= 106) || (base >= 110 && base <= 117);
    // Bits outside both masks are refused, since the base and scope tests below would otherwise
    // ignore them.
    if (!known || (id & ~(urCodeMask | urApplyMask))) return false;
    if (scope == 0) return true;
    const bool scoped = base == 100 || base == 101 || (base >= 110 && base <= 113);
    return scoped && (scope == 0x500 || scope == urApplyFolder || scope == urApplyRecord);
}

// Words for the change details only. ApplyDelta lets action 3 through, ApplyRights does not.
const char* ActionText(int a)
{
    return a == paAllow ? "allow" : a == paDeny ? "deny" : a == 3 ? "none" : "?";
}

} // namespace

// The registered methods keep a pointer to this object, so it must live as long as the server can
// call them. AddMethods also looks at what is already registered, so the accounts' methods have to
// be added before this runs if they are to win.
TPeerPermissions::TPeerPermissions(TPeerModel& model) : model_(model)
{
    AddMethods();
}

// Walks from the folder upwards to the nearest one whose option bit 0x01 is set, the mark of an
// object with permissions of its own. An empty result means the database itself; an unknown folder
// ends there too.
std::string TPeerPermissions::FolderHolder(const std::string& db, const std::string& folder) const
{
    std::string id = folder;
    // Bounded by the number of folders: a damaged parent chain cannot loop.
    for (size_t guard = model_.Folders().AllFoldersOf(db).size() + 1; !id.empty() && guard > 0; --guard) {
        const auto f = model_.Folders().Folder(db, id);
        if (!f) return {};
        if (f->Options & 0x01) return id;
        id = f->ParentId;
    }
    return {};
}

// A record with permissions of its own is its own holder; otherwise its folder decides, by the
// same walk upwards.
std::string TPeerPermissions::RecordHolder(const std::string& db, const std::string& record) const
{
    for (const auto& r : model_.Records().OwnPermissionRecords(db))
        if (r.Id == record) return record;
    return FolderHolder(db, model_.Records().FolderOf(db, record));
}

// An empty object stands for the database (1), then come folder (5), record (6) and unknown (0).
// The database's own id is not translated here, which is why ResetChildPermissions turns it into
// an empty text first.
int TPeerPermissions::ObjectKind(const std::string& db, const std::string& object) const
{
    if (object.empty()) return 1;
    if (model_.Folders().Folder(db, object)) return 5;
    if (model_.Records().RecordExists(db, object)) return 6;
    return 0;
}

std::string TPeerPermissions::ObjectTitle(const std::string& db, const std::string& object) const
{
    switch (ObjectKind(db, object)) {
    case 1:
        return model_.Folders().DatabaseName(db);
    case 5:
        return model_.Folders().Folder(db, object)->Name;
    case 6:
        return model_.Records().TitleOf(db, object);
    default:
        return object;
    }
}

// Searches the accounts for the id. An empty result means that no such account exists, and callers
// use it as that test.
std::string TPeerPermissions::UserName(const std::string& id) const
{
    for (const auto& name : model_.UserNames())
        if (model_.UserId(name) == id) return name;
    return {};
}

// An empty parent is a valid answer, the database, so the return value is what tells that there is
// nothing above: it is false only for the database itself.
bool TPeerPermissions::ParentHolder(const std::string& db, const std::string& holder,
                                    std::string& parent) const
{
    if (holder.empty()) return false;
    if (const auto f = model_.Folders().Folder(db, holder)) {
        // Starts at the parent folder, because a walk from the holder itself would stop at once on
        // its own 0x01 bit.
        parent = FolderHolder(db, f->ParentId);
        return true;
    }
    parent = FolderHolder(db, model_.Records().FolderOf(db, holder));
    return true;
}

// Scans the whole table and returns copies, so callers may move the cursor or delete rows while
// they go through the result. With both arguments empty it finds the general rights. Access rows
// carry the database id as their object, so an empty object with a database does not find them.
std::vector<TPeerPermissions::TRow> TPeerPermissions::OwnRows(const std::string& db,
                                                              const std::string& object) const
{
    std::vector<TRow> out;
    TClientDataSet& t = model_.Rights().Table();
    for (t.First(); !t.Eof(); t.Next())
        if (NullableStr(t, "db_id") == db && NullableStr(t, "object_id") == object)
            out.push_back({NullableStr(t, "rec_id"), NullableStr(t, "user_id"), object,
                           t.FieldByName("permission_id").AsInteger(), t.FieldByName("action").AsInteger()});
    return out;
}

// Lists the holder's own rows first, then those of the holder above as long as bit 0x10 says that
// it inherits. Duplicates stay in: if a folder denies 110 and its parent allows it, both rows come
// back with the folder's first. Callers that take the first match thus get the nearest one.
std::vector<TPeerPermissions::TRow> TPeerPermissions::EffectiveRows(const std::string& db,
                                                                    const std::string& holder) const
{
    std::vector<TRow> rows = OwnRows(db, holder);
    int options = 0;
    if (const auto f = model_.Folders().Folder(db, holder))
        options = f->Options;
    else
        for (const auto& r : model_.Records().OwnPermissionRecords(db))
            if (r.Id == holder) options = r.Options;
    std::string parent;
    if ((options & 0x10) && ParentHolder(db, holder, parent)) {
        const auto inherited = EffectiveRows(db, parent);
        rows.insert(rows.end(), inherited.begin(), inherited.end());
    }
    return rows;
}

// A system administrator may manage anything, even an unknown object, so callers have to check
// separately that the object exists. For others the rule depends on the kind of object, and an
// unknown one is refused.
bool TPeerPermissions::MayManage(const std::string& user, const std::string& db, const std::string& object)
{
    if (model_.HasRight(user, "", urSysAdmin, "")) return true;
    switch (ObjectKind(db, object)) {
    case 1:
        // Bit 1 of the database options shuts out user managers who are not owners of the
        // database.
        return model_.HasRight(user, db, urObjectOwner, "") ||
               (!(model_.Folders().DatabaseOptions(db) & 1) &&
                model_.HasRight(user, "", urUserManagement, ""));
    case 5: {
        // Owning the folder directly above is enough as well; an empty parent id here means the
        // database level.
        if (model_.HasRight(user, db, urObjectOwner, object)) return true;
        const std::string parent = model_.Folders().Folder(db, object)->ParentId;
        return model_.HasRight(user, db, urObjectOwner, parent);
    }
    case 6: {
        // Records ask for the owner right with the record scope instead of urObjectOwner, first on
        // the folder and then on the record itself.
        const uint16_t recordsOwner = urApplyRecord | urOwner;
        return model_.HasRight(user, db, recordsOwner, model_.Records().FolderOf(db, object)) ||
               model_.HasRight(user, db, recordsOwner, object);
    }
    default:
        return false;
    }
}

void TPeerPermissions::Announce(TPeerConnection* origin, const std::string& db)
{
    model_.NotifyOthers(origin, "PermissionsChanged", ngVarArray({Variant(db), Variant(true)}));
}

// Checks the whole delta and then stores it, so one bad change throws before the table is touched.
// Adds the old row images to rows and a line per change to details. Returns false when nothing was
// stored, and the caller then announces nothing and makes no undo entry.
bool TPeerPermissions::ApplyDelta(const std::string& user, const std::string& db, const Variant& delta,
                                  std::vector<TPeerRowImage>& rows, std::string& details)
{
    if (delta.IsNull() || delta.IsEmpty()) return false;
    const TDeltaReader reader(delta);
    for (const char* f : {"rec_id", "user_id", "permission_id", "action"})
        if (reader.FieldIndex(f) < 0) throw EPeerError(InvalidRowMessage);
    // The object column is optional; without it, inserted rows belong to the database level.
    const bool hasObject = reader.FieldIndex("object_id") >= 0;
    TClientDataSet& t = model_.Rights().Table();
    struct TChange {
        TUpdateKind Kind;
        std::string RecId, Object, UserId;
        int Permission, Action;
    };
    std::vector<TChange> changes;
    // Every change is checked before any is stored.
    for (int i = 0; i < reader.Count(); ++i) {
        const TUpdateKind kind = reader.UpdateKind(i);
        // Modified and deleted rows are named by their old id, inserted ones by the new id that
        // the client proposes.
        TChange ch{kind, Text(reader.OldValue(i, "rec_id")), {}, {}, 0, 0};
        if (kind == TUpdateKind::ukInsert) ch.RecId = Text(reader.NewValue(i, "rec_id"));
        if (ch.RecId == "*") continue; // an inherited entry is never a stored row
        if (kind != TUpdateKind::ukInsert) {
            // Locate puts the cursor on the row that the lines below read. A row of another
            // database is treated as missing, because the caller checked access only to db.
            if (!t.Locate("rec_id", Variant(ch.RecId)) || NullableStr(t, "db_id") != db)
                throw EPeerError("Record not found or changed by another user.");
            // Object and account come from the stored row and not from the delta, so the right to
            // manage is tested on the object that really holds the row.
            ch.Object = NullableStr(t, "object_id");
            if (!MayManage(user, db, ch.Object)) throw EPeerError(TPeerModel::NoPermissionMessage);
            ch.UserId = NullableStr(t, "user_id");
            ch.Permission = t.FieldByName("permission_id").AsInteger();
        }
        if (kind != TUpdateKind::ukDelete) {
            if (kind == TUpdateKind::ukInsert) {
                ch.Object = hasObject ? Text(reader.NewValue(i, "object_id")) : std::string();
                ch.UserId = Text(reader.NewValue(i, "user_id"));
                // Has to be tested on its own, since MayManage lets a system administrator pass
                // for an unknown object.
                if (ObjectKind(db, ch.Object) == 0) throw EPeerError(UnknownObjectMessage);
                if (!MayManage(user, db, ch.Object)) throw EPeerError(TPeerModel::NoPermissionMessage);
                if (UserName(ch.UserId).empty()) throw EPeerError(UnknownAccountMessage);
            }
            ch.Permission = Int(reader.NewValue(i, "permission_id"));
            ch.Action = Int(reader.NewValue(i, "action"));
            // Rights of the database level only on the database, none of the system's on objects.
            const int base = ch.Permission & urCodeMask;
            // ValidPermission also accepts bases 1 to 5, which are refused here as below 100. Base
            // 103 passes only with an empty object, while 110 passes on a folder too.
            if (!ValidPermission(ch.Permission) || ch.Action < 1 || ch.Action > 3 || base < 100 ||
                (base >= 102 && base <= 106 && ObjectKind(db, ch.Object) != 1))
                throw EPeerError(InvalidRowMessage);
        }
        changes.push_back(ch);
    }
    for (const auto& ch : changes) {
        const std::string who = UserName(ch.UserId);
        if (ch.Kind == TUpdateKind::ukInsert) {
            // The proposed id is kept only when it is usable and free. If two inserts of one delta
            // propose the same id, the second finds the first already stored and gets a new one.
            const std::string id =
                ch.RecId.empty() || ch.RecId == "-" || t.Locate("rec_id", Variant(ch.RecId))
                    ? TPeerModel::NewId()
                    : ch.RecId;
            // Captured under the final id before the row is added, so the image shows the state
            // before the change.
            rows.push_back(TPeerModel::Capture(t, "rec_id", id));
            t.Append();
            t.FieldByName("rec_id").SetAsString(id);
            t.FieldByName("db_id").SetAsString(db);
            t.FieldByName("object_id").SetAsString(ch.Object);
            t.FieldByName("user_id").SetAsString(ch.UserId);
            t.FieldByName("permission_id").SetAsInteger(ch.Permission);
            t.FieldByName("action").SetAsInteger(ch.Action);
            t.Post();
        } else {
            rows.push_back(TPeerModel::Capture(t, "rec_id", ch.RecId));
            // The cursor is set again after the capture, so that the delete or edit surely hits
            // this row.
            t.Locate("rec_id", Variant(ch.RecId));
            if (ch.Kind == TUpdateKind::ukDelete) {
                t.Delete();
            } else {
                // Only permission and action are rewritten; a row stays with its object and
                // account whatever else the delta holds.
                t.Edit();
                t.FieldByName("permission_id").SetAsInteger(ch.Permission);
                t.FieldByName("action").SetAsInteger(ch.Action);
                t.Post();
            }
        }
        details += ObjectTitle(db, ch.Object) + ": " + who + " " + std::to_string(ch.Permission) + " " +
                   (ch.Kind == TUpdateKind::ukDelete ? "removed" : ActionText(ch.Action)) + "\r\n";
    }
    // A delta made up of inherited "*" entries alone leaves no changes and so counts as nothing
    // done.
    return !changes.empty();
}

// Removes the permissions of what lies below the folder, while the folder's own rows and options
// stay. An empty folder means the whole database. Old states are added to rows so that the reset
// can be undone.
void TPeerPermissions::ResetChildren(const std::string& db, const std::string& folder,
                                     std::vector<TPeerRowImage>& rows)
{
    TClientDataSet& t = model_.Rights().Table();
    std::vector<std::string> objects;
    for (const auto& f : model_.Folders().FoldersOf(db))
        if (f.Id != folder && (folder.empty() || model_.Folders().IsWithin(db, f.Id, folder))) {
            objects.push_back(f.Id);
            // Clears both the own-permissions and the inherit bit and keeps the others: 0x13
            // becomes 0x02. Folders with neither bit are not written.
            if (f.Options & 0x11) model_.Folders().SetPermissionState(db, f.Id, f.Options & ~0x11, rows);
        }
    std::vector<std::string> folders = objects;
    // The folder itself joins the list for the records only: those lying directly in it are reset
    // although it is not. For a whole database this entry is empty and matches records outside any
    // folder.
    folders.push_back(folder);
    for (const auto& r : model_.Records().OwnPermissionRecords(db))
        if (std::find(folders.begin(), folders.end(), r.FolderId) != folders.end()) {
            objects.push_back(r.Id);
            model_.Records().SetPermissionState(db, r.Id, r.Options & ~0x11, rows);
        }
    for (const auto& o : objects)
        for (const auto& row : OwnRows(db, o)) {
            // The old row has to be captured before it is deleted. The loop runs over copies from
            // OwnRows, so the deletion does not disturb it.
            rows.push_back(TPeerModel::Capture(t, "rec_id", row.RecId));
            if (t.Locate("rec_id", Variant(row.RecId))) t.Delete();
        }
}

// Lists accounts with their access row for a database. Without a database the accounts' own list
// is returned, before the lock is taken here.
Variant TPeerPermissions::GetUsers(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 2, "GetUsers");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    // A null or empty flag counts as false, which narrows the list to accounts with allowed
    // access.
    const bool dbLevel = !p[1].IsNull() && !p[1].IsEmpty() && VarToBool(p[1]);
    if (db.empty()) return model_.Accounts().ServerAccounts(c);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    if (!db.empty()) model_.Require(user, db, urAccess, "");
    auto view = TPeerModel::MakeView({{"user_id", TFieldType::ftString, 26},
                                      {"user_name", TFieldType::ftString, 100},
                                      {"full_name", TFieldType::ftString, 150},
                                      {"options", TFieldType::ftInteger},
                                      {"rec_id", TFieldType::ftString, 26},
                                      {"object_id", TFieldType::ftString, 26},
                                      {"permission_id", TFieldType::ftInteger},
                                      {"action", TFieldType::ftInteger}});
    TClientDataSet& t = model_.Rights().Table();
    for (const auto& name : model_.UserNames()) {
        const std::string id = model_.UserId(name);
        std::string rec;
        int action = 0;
        if (!db.empty())
            for (t.First(); !t.Eof(); t.Next())
                if (NullableStr(t, "db_id") == db && NullableStr(t, "object_id") == db &&
                    NullableStr(t, "user_id") == id &&
                    t.FieldByName("permission_id").AsInteger() == urAccess) {
                    rec = NullableStr(t, "rec_id");
                    action = t.FieldByName("action").AsInteger();
                }
        // Below the database level only accounts that may open it can be given rights.
        if (!db.empty() && !dbLevel && action != paAllow) continue;
        view->Append();
        view->FieldByName("user_id").SetAsString(id);
        view->FieldByName("user_name").SetAsString(name);
        view->FieldByName("full_name").SetAsString(model_.DisplayName(name));
        view->FieldByName("options").SetAsInteger(0);
        // Without an access row these columns stay null, which can happen only in the
        // database-level list.
        if (!rec.empty()) {
            view->FieldByName("rec_id").SetAsString(rec);
            view->FieldByName("object_id").SetAsString(db);
            view->FieldByName("permission_id").SetAsInteger(urAccess);
            view->FieldByName("action").SetAsInteger(action);
        }
        view->Post();
    }
    return view->RowsData();
}

// Returns the holder's own rows, with the inherited value beside them where there is one, then the
// inherited rows that it does not override. A non-empty third parameter limits both groups to that
// account.
Variant TPeerPermissions::GetPermissions(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 3, "GetPermissions");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0), holder = ParamStr(p, 1), only = ParamStr(p, 2);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Require(user, db, urAccess, "");
    if (ObjectKind(db, holder) == 0) throw EPeerError(UnknownObjectMessage);
    auto view = TPeerModel::MakeView({{"rec_id", TFieldType::ftString, 26},
                                      {"user_id", TFieldType::ftString, 26},
                                      {"object_id", TFieldType::ftString, 26},
                                      {"permission_id", TFieldType::ftInteger},
                                      {"action", TFieldType::ftInteger},
                                      {"inh_action", TFieldType::ftInteger},
                                      {"inh_perm_id", TFieldType::ftInteger}});
    std::vector<TRow> inherited;
    int options = 0;
    if (const auto f = model_.Folders().Folder(db, holder))
        options = f->Options;
    else
        for (const auto& r : model_.Records().OwnPermissionRecords(db))
            if (r.Id == holder) options = r.Options;
    std::string parent;
    // The collection starts at the parent, so the holder's own rows are not mistaken for inherited
    // ones. Without bit 0x10 the list stays empty.
    if ((options & 0x10) && ParentHolder(db, holder, parent)) inherited = EffectiveRows(db, parent);
    auto add = [&](const TRow& r, const std::string& rec, const TRow* from) {
        view->Append();
        view->FieldByName("rec_id").SetAsString(rec);
        view->FieldByName("user_id").SetAsString(r.UserId);
        if (!r.Object.empty()) view->FieldByName("object_id").SetAsString(r.Object);
        view->FieldByName("permission_id").SetAsInteger(r.Permission);
        view->FieldByName("action").SetAsInteger(r.Action);
        if (from) {
            view->FieldByName("inh_action").SetAsInteger(from->Action);
            view->FieldByName("inh_perm_id").SetAsInteger(from->Permission);
        }
        view->Post();
    };
    // Takes the first match, which is the nearest holder's because of the order in EffectiveRows.
    // The pointer stays valid since inherited is not changed any more.
    auto inheritedFor = [&](const TRow& r) -> const TRow* {
        for (const auto& i : inherited)
            if (i.UserId == r.UserId && i.Permission == r.Permission) return &i;
        return nullptr;
    };
    // Filled by the first loop and read by the second, so their order matters. If the holder
    // denies 110 to an account and its parent allows it, one row comes out, with the deny as
    // action and the allow as inh_action.
    std::set<std::pair<std::string, int>> own;
    for (const auto& r : OwnRows(db, holder)) {
        if (!only.empty() && r.UserId != only) continue;
        own.insert({r.UserId, r.Permission});
        add(r, r.RecId, inheritedFor(r));
    }
    // What the holder inherits without a row of its own: marked "*", under the object it comes from.
    std::set<std::pair<std::string, int>> seen;
    // The insert into seen comes last in the test, so skipped rows do not enter it. Of several
    // inherited rows for the same account and permission the nearest is kept. ApplyDelta skips the
    // "*" id when such a row comes back.
    for (const auto& r : inherited) {
        if ((!only.empty() && r.UserId != only) || own.count({r.UserId, r.Permission}) ||
            !seen.insert({r.UserId, r.Permission}).second)
            continue;
        add(r, "*", &r);
    }
    return view->RowsData();
}

// Access to the database only opens the call; the right to manage is tested per change in
// ApplyDelta.
Variant TPeerPermissions::ApplyPermissions(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 2, "ApplyPermissions");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Require(user, db, urAccess, "");
    std::vector<TPeerRowImage> rows;
    std::string details;
    if (ApplyDelta(user, db, p[1], rows, details)) {
        Announce(&c, db);
        TPeerUndoEntry e;
        e.Action = 2;
        e.Kind = 1;
        e.Title = model_.Folders().DatabaseName(db);
        e.DbId = db;
        e.Flags = TPeerModel::ChangedTree | TPeerModel::ChangedRecords;
        e.Rows = std::move(rows);
        model_.Changed(&c, user, std::move(e), "Permissions changed\r\n" + details);
    }
    return Variant::Null();
}

// Both the kind of object and the right to manage are checked before anything is reset; a record
// is refused, having nothing below it. The undo entry is made even when there was nothing to
// reset.
Variant TPeerPermissions::ResetChildPermissions(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 2, "ResetChildPermissions");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    // The database's own id resets everything below the database.
    const std::string folder = ParamStr(p, 1) == db ? std::string() : ParamStr(p, 1);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Require(user, db, urAccess, "");
    if (!folder.empty() && ObjectKind(db, folder) != 5) throw EPeerError(TPeerFolders::UnknownFolderMessage);
    if (!MayManage(user, db, folder)) throw EPeerError(TPeerModel::NoPermissionMessage);
    std::vector<TPeerRowImage> rows;
    ResetChildren(db, folder, rows);
    Announce(&c, db);
    TPeerUndoEntry e;
    e.Action = 2;
    e.Kind = 5;
    e.Title = ObjectTitle(db, folder);
    e.DbId = db;
    e.FolderId = folder;
    e.Flags = TPeerModel::ChangedTree | TPeerModel::ChangedRecords;
    e.Rows = std::move(rows);
    model_.Changed(&c, user, std::move(e), "Permissions of child objects reset");
    return Variant::Null();
}

// An account may read its own rights; those of others need user management. The parameter is an
// account id while the session gives a name, hence the conversion before the comparison.
Variant TPeerPermissions::GetUserRights(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 1, "GetUserRights");
    const std::string user = model_.UserOf(c);
    const std::string account = ParamStr(p, 0);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    if (account != model_.UserId(user) && !model_.HasRight(user, "", urUserManagement, ""))
        throw EPeerError(TPeerModel::NoPermissionMessage);
    auto view = TPeerModel::MakeView({{"rec_id", TFieldType::ftString, 26},
                                      {"object_id", TFieldType::ftString, 26},
                                      {"user_id", TFieldType::ftString, 26},
                                      {"permission_id", TFieldType::ftInteger},
                                      {"action", TFieldType::ftInteger}});
    TClientDataSet& t = model_.Rights().Table();
    for (t.First(); !t.Eof(); t.Next()) {
        const std::string db = NullableStr(t, "db_id"), object = NullableStr(t, "object_id");
        // Two forms of row belong to the answer: both ids empty, or the object equal to the
        // database. A row with a database and an empty object is a permission on the database
        // level and is left out.
        const bool general = db.empty() && object.empty();
        const bool access = !db.empty() && object == db;
        if (NullableStr(t, "user_id") != account || (!general && !access)) continue;
        view->Append();
        view->FieldByName("rec_id").SetAsString(NullableStr(t, "rec_id"));
        // General rights keep a null object, and access rows carry the database id, the same form
        // in which ApplyRights reads them back.
        if (access) view->FieldByName("object_id").SetAsString(db);
        view->FieldByName("user_id").SetAsString(account);
        view->FieldByName("permission_id").SetAsInteger(t.FieldByName("permission_id").AsInteger());
        view->FieldByName("action").SetAsInteger(t.FieldByName("action").AsInteger());
        view->Post();
    }
    return view->RowsData();
}

// Only a row that allows the right counts, and only if its account still exists. An account that
// is not yet among the model's user names does not count.
bool TPeerPermissions::SystemAdministratorLeft(const std::vector<TRow>& generalAfter) const
{
    return std::any_of(generalAfter.begin(), generalAfter.end(), [this](const TRow& r) {
        return r.Permission == urSysAdmin && r.Action == paAllow && !UserName(r.UserId).empty();
    });
}

// The rights part of "ApplyUsers" [accounts delta, rights delta, memberships delta, password]:
// the account's general rights (object Null) and its database access rows (object = database).
Variant TPeerPermissions::ApplyUsers(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 2, "ApplyUsers");
    const std::string user = model_.UserOf(c);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    if (!p[0].IsNull() && !p[0].IsEmpty())
        throw EPeerError("Account changes are not served by this stand-in.");
    ApplyRights(c, user, p[1]);
    return Variant::Null();
}

// Applies general rights and database access from one delta, checking it fully before storing.
// Takes the lock itself for callers that do not hold it; the mutex is recursive, so ApplyUsers may
// hold it already. NewAccount stands in for the user id "-", and AccessOnly leaves general rights
// untouched.
void TPeerPermissions::ApplyRights(TPeerConnection& c, const std::string& user, const Variant& delta,
                                   const std::string& NewAccount, bool AccessOnly)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    if (delta.IsNull() || delta.IsEmpty()) return;
    const TDeltaReader reader(delta);
    for (const char* f : {"rec_id", "user_id", "permission_id", "action"})
        if (reader.FieldIndex(f) < 0) throw EPeerError(InvalidRowMessage);
    const bool hasObject = reader.FieldIndex("object_id") >= 0;
    TClientDataSet& t = model_.Rights().Table();
    const bool admin = model_.HasRight(user, "", urSysAdmin, "");
    const bool userManager = admin || model_.HasRight(user, "", urUserManagement, "");
    // The general rows as they would be after the change, for the last-administrator guard.
    std::vector<TRow> general = OwnRows("", "");
    struct TChange {
        TUpdateKind Kind;
        std::string RecId, Db, UserId;
        int Permission, Action;
    };
    std::vector<TChange> changes;
    for (int i = 0; i < reader.Count(); ++i) {
        const TUpdateKind kind = reader.UpdateKind(i);
        TChange ch{kind, Text(reader.OldValue(i, "rec_id")), {}, {}, 0, 0};
        if (kind == TUpdateKind::ukInsert) {
            ch.RecId = Text(reader.NewValue(i, "rec_id"));
            ch.Db = hasObject ? Text(reader.NewValue(i, "object_id")) : std::string();
            ch.UserId = Text(reader.NewValue(i, "user_id"));
            // The account created by the same call is known to the accounts only until it ends.
            if (ch.UserId == "-" && !NewAccount.empty()) ch.UserId = NewAccount;
            // The new account is exempt, as UserName may not find it yet; other unknown ids are
            // refused.
            if (ch.UserId != NewAccount && UserName(ch.UserId).empty())
                throw EPeerError(UnknownAccountMessage);
            if (!ch.Db.empty()) model_.Folders().RequireDatabase(ch.Db);
        } else {
            if (!t.Locate("rec_id", Variant(ch.RecId)))
                throw EPeerError("Record not found or changed by another user.");
            ch.Db = NullableStr(t, "db_id");
            // Only general and access rows have equal ids here. Rows on folders, records or the
            // database level are refused, as they go through ApplyPermissions.
            if (NullableStr(t, "object_id") != ch.Db) throw EPeerError(InvalidRowMessage);
            ch.UserId = NullableStr(t, "user_id");
            ch.Permission = t.FieldByName("permission_id").AsInteger();
        }
        // Comes before the checks of values and rights, so a skipped general change neither fails
        // the call nor alters the simulated rows.
        if (AccessOnly && ch.Db.empty()) continue;
        if (kind != TUpdateKind::ukDelete) {
            ch.Permission = Int(reader.NewValue(i, "permission_id"));
            ch.Action = Int(reader.NewValue(i, "action"));
            const bool generalRight = ch.Permission >= 1 && ch.Permission <= 5;
            // Without a database only permissions 1 to 5 fit, with one only urAccess. Action 3 is
            // not accepted for these rows.
            if ((ch.Db.empty() ? !generalRight : ch.Permission != urAccess) || ch.Action < 1 || ch.Action > 2)
                throw EPeerError(InvalidRowMessage);
        }
        // Who may: system rights need user management (the administrator right its holder),
        // database access the database's owner.
        const bool allowed =
            ch.Db.empty() ? (ch.Permission == urSysAdmin ? admin : userManager) : MayManage(user, ch.Db, "");
        if (!allowed) throw EPeerError(TPeerModel::NoPermissionMessage);
        if (ch.Db.empty()) {
            // Replays the change on the copied general rows, so the table itself stays untouched
            // until the check after the loop.
            auto it = std::find_if(general.begin(), general.end(),
                                   [&](const TRow& r) { return r.RecId == ch.RecId; });
            if (kind == TUpdateKind::ukDelete && it != general.end()) general.erase(it);
            if (kind == TUpdateKind::ukModify && it != general.end()) {
                it->Permission = ch.Permission;
                it->Action = ch.Action;
            }
            if (kind == TUpdateKind::ukInsert)
                general.push_back({"-", ch.UserId, {}, ch.Permission, ch.Action});
        }
        changes.push_back(ch);
    }
    // Tested once the whole delta has been replayed: removing one administrator and adding another
    // existing account in the same call passes in either order.
    if (!SystemAdministratorLeft(general)) throw EPeerError(LastAdministratorMessage);
    std::vector<TPeerRowImage> rows;
    std::string details;
    std::set<std::string> dbs;
    for (const auto& ch : changes) {
        std::string id = ch.RecId;
        if (ch.Kind == TUpdateKind::ukInsert) {
            // As in ApplyDelta, a proposed id that is empty, "-" or taken is replaced by a new
            // one.
            if (id.empty() || id == "-" || t.Locate("rec_id", Variant(id))) id = TPeerModel::NewId();
            rows.push_back(TPeerModel::Capture(t, "rec_id", id));
            t.Append();
            t.FieldByName("rec_id").SetAsString(id);
            // Both columns get the same value: empty for a general right, the database id for an
            // access row. GetUserRights finds the rows by this.
            t.FieldByName("db_id").SetAsString(ch.Db);
            t.FieldByName("object_id").SetAsString(ch.Db);
            t.FieldByName("user_id").SetAsString(ch.UserId);
        } else {
            rows.push_back(TPeerModel::Capture(t, "rec_id", id));
            t.Locate("rec_id", Variant(id));
            if (ch.Kind == TUpdateKind::ukDelete) {
                t.Delete();
            } else {
                t.Edit();
            }
        }
        // Finishes the Append or Edit begun above; a deleted row has nothing left to write.
        if (ch.Kind != TUpdateKind::ukDelete) {
            t.FieldByName("permission_id").SetAsInteger(ch.Permission);
            t.FieldByName("action").SetAsInteger(ch.Action);
            t.Post();
        }
        // General rights enter the set as an empty text, so they count as a place of their own
        // below.
        dbs.insert(ch.Db);
        details += UserName(ch.UserId) + " " + std::to_string(ch.Permission) + " " +
                   (ch.Kind == TUpdateKind::ukDelete ? "removed" : ActionText(ch.Action)) + "\r\n";
    }
    if (!changes.empty()) {
        for (const auto& db : dbs)
            Announce(&c, db);
        TPeerUndoEntry e;
        e.Action = 2;
        // The entry names a database only when the changes touch exactly one. General rights
        // together with database A make a set of two, which gives kind 0, an empty id and the
        // title "Rights".
        e.Kind = dbs.size() == 1 && !dbs.begin()->empty() ? 1 : 0;
        e.DbId = dbs.size() == 1 ? *dbs.begin() : std::string();
        e.Title = e.DbId.empty() ? std::string("Rights") : model_.Folders().DatabaseName(e.DbId);
        e.Flags = TPeerModel::ChangedTree;
        e.Rows = std::move(rows);
        model_.Changed(&c, user, std::move(e), "Rights changed\r\n" + details);
    }
}

// An account may ask for its own packet, a user manager for anyone's, and the owner of the
// database for packets when a database is named. The account comes as an id and is turned into the
// name that Packet takes.
Variant TPeerPermissions::GetUserRightsPacketEx(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 3, "GetUserRightsPacketEx");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0), object = ParamStr(p, 1), account = ParamStr(p, 2);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    const std::string name = UserName(account);
    if (name.empty()) throw EPeerError(UnknownAccountMessage);
    if (name != user && !model_.HasRight(user, "", urUserManagement, "") &&
        !(db.empty() ? false : model_.HasRight(user, db, urObjectOwner, "")))
        throw EPeerError(TPeerModel::NoPermissionMessage);
    // The packet holds every object of the database; the object only names the one asked about.
    return model_.Rights().Packet(name, object.empty() ? std::string() : db);
}

void TPeerPermissions::AddMethods()
{
    TPeerServer& s = model_.Server();
    auto add = [&](const char* name,
                   Variant (TPeerPermissions::*m)(TPeerConnection&, const std::vector<Variant>&)) {
        // The lambda copies the member pointer and this, so it does not depend on the local add
        // after AddMethods returns.
        s.AddMethod(
            name, [this, m](TPeerConnection& c, const std::vector<Variant>& p) { return (this->*m)(c, p); });
    };
    add("GetPermissions", &TPeerPermissions::GetPermissions);
    add("ApplyPermissions", &TPeerPermissions::ApplyPermissions);
    add("ResetChildPermissions", &TPeerPermissions::ResetChildPermissions);
    add("GetUserRightsPacketEx", &TPeerPermissions::GetUserRightsPacketEx);
    // Methods of the accounts as well: served here unless the accounts' unit serves them (its
    // "ApplyUsers" applies the rights delta through ApplyRights).
    for (auto [name, m] : {std::pair{"GetUsers", &TPeerPermissions::GetUsers},
                           std::pair{"GetUserRights", &TPeerPermissions::GetUserRights},
                           std::pair{"ApplyUsers", &TPeerPermissions::ApplyUsers}})
        if (!s.HasMethod(name)) add(name, m);
}

} // namespace kastelo::peer
