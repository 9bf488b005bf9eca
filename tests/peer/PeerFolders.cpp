/*
 * Keeps the databases and their folder trees in two tables of the model and answers the client
 * calls that list, create, change and delete them. An apply call checks the rights for the whole
 * delta first, applies the delta to a copy of the rows, and then writes the differences back.
 * There a row's image is captured before the row changes, so the collected images can restore it
 * and form one undo entry. The lookups move the cursors of the shared tables and take no lock, so
 * callers hold the model's lock, which is recursive because locked methods call one another.
 */
#include "tests/peer/PeerFolders.h"

#include <functional>
#include <map>
#include <set>

#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "platform/db/ApplyDelta.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerPermissions.h"
#include "tests/peer/PeerRecords.h"
#include "tests/peer/PeerRights.h"

namespace kastelo::peer
{

namespace
{
// Rights of the folder commands: insert child folders, modify and delete the folder itself.
constexpr uint16_t kInsertFolders = urInsertData | urApplyFolder;                // 0x16F
constexpr uint16_t kModifyFolder = urModifyData | urApplyObject | urApplyFolder; // 0x570
constexpr uint16_t kDeleteFolder = urDeleteData | urApplyObject | urApplyFolder; // 0x571
constexpr uint16_t kOwnDatabase = urObjectOwner;

// One layout serves the GetFolders listing, the copy that ApplyFolders edits and its reply, so a
// delta made from a listing meets the same columns. perm_parent_id and child_cnt are worked out
// for each row by AddFolderRow and have no column in the folders table.
const std::vector<TPeerColumn> kFolderColumns = {
    {"folder_id", TFieldType::ftString, 26},        {"parent_id", TFieldType::ftString, 26},
    {"fields_folder_id", TFieldType::ftString, 26}, {"perm_parent_id", TFieldType::ftString, 26},
    {"folder_name", TFieldType::ftString, 150},     {"image_id", TFieldType::ftString, 26},
    {"child_cnt", TFieldType::ftInteger},           {"options", TFieldType::ftInteger},
};

constexpr int DescriptionSize = 500;

// A database's description; tables kept before it existed have none.
std::string Descr(TClientDataSet& t)
{
    // FindField returns null for a missing column, where FieldByName would raise an error.
    TField* f = t.FindField("db_descr");
    return f && !f->IsNull() ? f->AsString() : std::string();
}

} // namespace

TPeerFolders::TPeerFolders(TPeerModel& model) : model_(model)
{
    databases_ = model_.Table("databases", {{"db_id", TFieldType::ftString, 26},
                                            {"db_name", TFieldType::ftString, 150},
                                            {"options", TFieldType::ftInteger},
                                            {"db_descr", TFieldType::ftString, DescriptionSize}});
    folders_ = model_.Table("folders", {{"folder_id", TFieldType::ftString, 26},
                                        {"db_id", TFieldType::ftString, 26},
                                        {"parent_id", TFieldType::ftString, 26},
                                        {"fields_folder_id", TFieldType::ftString, 26},
                                        {"folder_name", TFieldType::ftString, 150},
                                        {"image_id", TFieldType::ftString, 26},
                                        {"options", TFieldType::ftInteger}});
    // The handlers use both tables, so they are registered after the tables are set.
    AddMethods();
}

TPeerFolders::~TPeerFolders() = default;

// Writes the row directly: no rights are checked and no undo image is captured here.
void TPeerFolders::AddDatabase(const std::string& id, const std::string& name, int options)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    databases_->Append();
    databases_->FieldByName("db_id").SetAsString(id);
    databases_->FieldByName("db_name").SetAsString(name);
    databases_->FieldByName("options").SetAsInteger(options);
    databases_->Post();
}

// Stores one folder row without checking rights or capturing an undo image. Callers that need
// undo, such as ApplyFolders and CopyFolderTree, capture the still absent id first. The lock is
// taken again here, which works under their own lock because the mutex is recursive.
void TPeerFolders::AddFolder(const std::string& db, const std::string& id, const std::string& parent,
                             const std::string& name, const std::string& fieldsFolder,
                             const std::string& image, int options)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    RequireDatabase(db);
    std::string fields = fieldsFolder;
    // Without a given fields folder, the new folder takes its parent's, and a top folder becomes
    // its own. For example, top folder A gets A, B under A also gets A, and C under B gets A
    // through B. An unknown parent is refused in this branch, as there is nothing to inherit from.
    if (fields.empty()) {
        const auto p = parent.empty() ? std::nullopt : Folder(db, parent);
        if (!parent.empty() && !p) throw EPeerError(UnknownFolderMessage);
        fields = p ? p->FieldsFolderId : id;
    }
    TClientDataSet& t = *folders_;
    t.Append();
    t.FieldByName("folder_id").SetAsString(id);
    t.FieldByName("db_id").SetAsString(db);
    t.FieldByName("parent_id").SetAsString(parent);
    t.FieldByName("fields_folder_id").SetAsString(fields);
    t.FieldByName("folder_name").SetAsString(name);
    t.FieldByName("image_id").SetAsString(image);
    t.FieldByName("options").SetAsInteger(options);
    t.Post();
}

// Besides answering, a hit leaves the cursor on the database's row; DatabaseName relies on this to
// read the name right after the check.
bool TPeerFolders::DatabaseExists(const std::string& db) const
{
    return databases_->Locate("db_id", Variant(db));
}

void TPeerFolders::RequireDatabase(const std::string& db) const
{
    if (!DatabaseExists(db)) throw EPeerError(TPeerModel::UnknownDatabaseMessage);
}

std::string TPeerFolders::DatabaseName(const std::string& db) const
{
    RequireDatabase(db);
    return Str(*databases_, "db_name");
}

std::vector<std::string> TPeerFolders::DatabaseIds() const
{
    std::vector<std::string> out;
    for (databases_->First(); !databases_->Eof(); databases_->Next())
        out.push_back(Str(*databases_, "db_id"));
    return out;
}

// Lists the rows in table order and includes orphans. The result is a copy, so callers may move
// the cursor or change the table while they go through it.
std::vector<TPeerFolderInfo> TPeerFolders::AllFoldersOf(const std::string& db) const
{
    std::vector<TPeerFolderInfo> all;
    TClientDataSet& t = *folders_;
    for (t.First(); !t.Eof(); t.Next())
        if (Str(t, "db_id") == db)
            all.push_back({Str(t, "folder_id"), Str(t, "parent_id"), Str(t, "fields_folder_id"),
                           Str(t, "folder_name"), Str(t, "image_id"), t.FieldByName("options").AsInteger()});
    return all;
}

// Orders the folders of a database by repeated passes, each placing the folders whose parent is
// already placed. With stored order C (under B), B (under A), A (top), the first pass places A,
// the second B and the third C; stored as A, B, C, one pass is enough.
std::vector<TPeerFolderInfo> TPeerFolders::FoldersOf(const std::string& db) const
{
    const std::vector<TPeerFolderInfo> all = AllFoldersOf(db);
    // Parents before children.
    std::vector<TPeerFolderInfo> out;
    // The empty id counts as placed from the start, which lets top folders in on the first pass.
    std::set<std::string> placed{""};
    while (out.size() < all.size()) {
        const size_t before = out.size();
        for (const auto& f : all)
            if (!placed.count(f.Id) && placed.count(f.ParentId)) {
                out.push_back(f);
                placed.insert(f.Id);
            }
        // A pass that places nothing means the rest can't be reached from the top, either because
        // a parent is missing or because the parent links form a loop. Without this break the
        // outer loop would not end.
        if (out.size() == before) break; // orphans are left out
    }
    return out;
}

std::optional<TPeerFolderInfo> TPeerFolders::Folder(const std::string& db, const std::string& id) const
{
    TClientDataSet& t = *folders_;
    // A folder of another database counts as not found, so an id can't be used across databases.
    // On success the cursor stays on the folder's row.
    if (id.empty() || !t.Locate("folder_id", Variant(id)) || Str(t, "db_id") != db) return std::nullopt;
    return TPeerFolderInfo{Str(t, "folder_id"),   Str(t, "parent_id"), Str(t, "fields_folder_id"),
                           Str(t, "folder_name"), Str(t, "image_id"),  t.FieldByName("options").AsInteger()};
}

// Builds the path from ids, not names: for B under A in database D the result is D\A\B. An empty
// folder id gives the database id alone, and an unknown folder anywhere on the way up raises an
// error.
std::string TPeerFolders::Path(const std::string& db, const std::string& folder) const
{
    std::vector<std::string> ids;
    std::string id = folder;
    // The step limit ends the walk if parent links form a loop.
    for (size_t guard = 0; !id.empty() && guard < 10000; ++guard) {
        const auto f = Folder(db, id);
        if (!f) throw EPeerError(UnknownFolderMessage);
        ids.insert(ids.begin(), f->Id);
        id = f->ParentId;
    }
    std::string path = db;
    for (const auto& i : ids)
        path += "\\" + i;
    return path;
}

// Compares names without regard to case and returns every match, since several siblings may share
// a name.
std::vector<std::string> TPeerFolders::ChildrenNamed(const std::string& db, const std::string& parent,
                                                     const std::string& name) const
{
    std::vector<std::string> out;
    for (const auto& f : FoldersOf(db))
        if (f.ParentId == parent && UpperCase(f.Name) == UpperCase(name)) out.push_back(f.Id);
    return out;
}

// Finds a name that no direct child of the parent has, ignoring case. If "New" and "New (2)" are
// taken, the loop tries "New", then "New (2)", and returns "New (3)". The number is always added
// to base, so suffixes don't pile up.
std::string TPeerFolders::FreeFolderName(const std::string& db, const std::string& parent,
                                         const std::string& base) const
{
    std::set<std::string> used;
    for (const auto& f : FoldersOf(db))
        if (f.ParentId == parent) used.insert(UpperCase(f.Name));
    std::string name = base;
    for (int n = 2; used.count(UpperCase(name)); ++n)
        name = base + " (" + std::to_string(n) + ")";
    return name;
}

// Climbs from folder towards the top until it meets ancestor. A folder counts as within itself,
// which is how CopyFolderTree gets the top folder into its list. An unknown id on the way gives
// false, and so does an empty ancestor, because the walk stops before comparing an empty id.
bool TPeerFolders::IsWithin(const std::string& db, const std::string& folder,
                            const std::string& ancestor) const
{
    std::string id = folder;
    for (size_t guard = 0; !id.empty() && guard < 10000; ++guard) {
        if (id == ancestor) return true;
        const auto f = Folder(db, id);
        if (!f) return false;
        id = f->ParentId;
    }
    return false;
}

// Changes only this row's parent and name. Subfolders and records refer to the folder by id and so
// move with it, and its fields folder stays as it was.
void TPeerFolders::MoveFolder(const std::string& db, const std::string& id, const std::string& parent,
                              const std::string& name, std::vector<TPeerRowImage>& rows)
{
    if (!Folder(db, id)) throw EPeerError(UnknownFolderMessage);
    rows.push_back(TPeerModel::Capture(*folders_, "folder_id", id));
    // Edit works on the current row, so the folder is located again after Capture has been given
    // the same table.
    folders_->Locate("folder_id", Variant(id));
    folders_->Edit();
    folders_->FieldByName("parent_id").SetAsString(parent);
    folders_->FieldByName("folder_name").SetAsString(name);
    folders_->Post();
}

// Copies a folder with its subfolders, field definitions and records, and returns the id of the
// new top folder. All new ids are drawn before the first row is written, so parent and fields
// links can be translated whatever folder they point to inside the subtree.
std::string TPeerFolders::CopyFolderTree(const std::string& srcDb, const std::string& id,
                                         const std::string& dstDb, const std::string& parent,
                                         const std::string& name, std::vector<TPeerRowImage>& rows)
{
    const auto top = Folder(srcDb, id);
    if (!top) throw EPeerError(UnknownFolderMessage);
    // The subtree, parents first, with new ids.
    std::vector<TPeerFolderInfo> tree;
    // The list is complete before anything is added, so copying a folder into its own subtree
    // doesn't pick up the new copies.
    for (const auto& f : FoldersOf(srcDb))
        if (IsWithin(srcDb, f.Id, id)) tree.push_back(f);
    std::map<std::string, std::string> ids;
    for (const auto& f : tree)
        ids[f.Id] = TPeerModel::NewId();
    for (const auto& f : tree) {
        const std::string fresh = ids[f.Id];
        // The top folder goes under the requested parent; the parent of any other folder in the
        // list is in the list too, so its new id is known.
        const std::string newParent = f.Id == id ? parent : ids[f.ParentId];
        // A fields folder inside the subtree is copied with it; one outside stays shared within a
        // database, and is copied onto the top folder in another.
        std::string fields;
        bool copyDefinitions = false;
        if (ids.count(f.FieldsFolderId)) {
            fields = ids[f.FieldsFolderId];
            copyDefinitions = f.FieldsFolderId == f.Id;
        } else if (srcDb == dstDb) {
            // Take B with child C, both using the fields folder A outside the subtree. Within one
            // database both copies keep A. In another database the copy of B becomes the fields
            // folder of both, and A's definitions are copied onto it once, when the loop handles
            // B.
            fields = f.FieldsFolderId;
        } else {
            fields = ids[id];
            copyDefinitions = f.Id == id;
        }
        // The new id has no row yet, so this image records its absence, and restoring it takes the
        // copy away again.
        rows.push_back(TPeerModel::Capture(*folders_, "folder_id", fresh));
        // Image ids are kept only within the same database. The copies start with options 0
        // instead of the source's options.
        AddFolder(dstDb, fresh, newParent, f.Id == id ? name : f.Name, fields,
                  srcDb == dstDb ? f.ImageId : std::string(), 0);
        if (copyDefinitions) model_.Records().CopyDefinitions(srcDb, f.FieldsFolderId, dstDb, fresh, rows);
    }
    // Records follow in a second pass, when all the new folders and their definitions exist.
    for (const auto& f : tree)
        for (const auto& r : model_.Records().RecordsOf(srcDb, f.Id))
            model_.Records().CopyRecord(srcDb, r.Id, dstDb, ids[f.Id], model_.Records().TitleOf(srcDb, r.Id),
                                        false, rows);
    return ids[id];
}

// Counts direct children only. Each call goes through all folders of the database, which matters
// because AddFolderRow makes one call per row.
int TPeerFolders::ChildCount(const std::string& db, const std::string& id) const
{
    int n = 0;
    for (const auto& f : FoldersOf(db))
        if (f.ParentId == id) ++n;
    return n;
}

std::unique_ptr<TClientDataSet> TPeerFolders::FolderView() const
{
    return TPeerModel::MakeView(kFolderColumns);
}

// Adds one folder to a view made by FolderView. An empty parent, holder or image is left unset, so
// it reaches the client as Null and not as an empty string. The permission holder and child count
// are looked up now, so the row shows the state at the time of the call.
void TPeerFolders::AddFolderRow(TClientDataSet& view, const TPeerFolderInfo& f, const std::string& db) const
{
    view.Append();
    view.FieldByName("folder_id").SetAsString(f.Id);
    if (!f.ParentId.empty()) view.FieldByName("parent_id").SetAsString(f.ParentId);
    view.FieldByName("fields_folder_id").SetAsString(f.FieldsFolderId);
    // The object whose rows apply: the folder itself only with rows of its own (Null: the database).
    const std::string holder = model_.Permissions().FolderHolder(db, f.Id);
    if (!holder.empty()) view.FieldByName("perm_parent_id").SetAsString(holder);
    view.FieldByName("folder_name").SetAsString(f.Name);
    if (!f.ImageId.empty()) view.FieldByName("image_id").SetAsString(f.ImageId);
    view.FieldByName("child_cnt").SetAsInteger(ChildCount(db, f.Id));
    view.FieldByName("options").SetAsInteger(f.Options);
    view.Post();
}

Variant TPeerFolders::GetDatabases(TPeerConnection& c)
{
    const std::string user = model_.UserOf(c);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    auto view = TPeerModel::MakeView({{"db_id", TFieldType::ftString, 26},
                                      {"db_name", TFieldType::ftString, 150},
                                      {"options", TFieldType::ftInteger},
                                      {"u_cnt", TFieldType::ftInteger},
                                      {"db_descr", TFieldType::ftString, DescriptionSize}});
    // The empty database id asks for the right on the server as a whole, not on one database.
    const bool admin = model_.HasRight(user, "", urSysAdmin, "");
    struct TRow {
        std::string Id, Name;
        int Options;
        std::string Descr;
    };
    // The rows are copied out first, because the rights and user lookups below go through the
    // model and could move the cursor of this table in the middle of the scan.
    std::vector<TRow> all;
    TClientDataSet& t = *databases_;
    for (t.First(); !t.Eof(); t.Next())
        all.push_back({Str(t, "db_id"), Str(t, "db_name"), t.FieldByName("options").AsInteger(), Descr(t)});
    for (const auto& db : all) {
        // Private databases are listed to everyone (the client groups those it cannot open);
        // others only to their users and to administrators.
        if (!admin && !(db.Options & 3) && !model_.HasRight(user, db.Id, urAccess, "")) continue;
        view->Append();
        view->FieldByName("db_id").SetAsString(db.Id);
        view->FieldByName("db_name").SetAsString(db.Name);
        view->FieldByName("options").SetAsInteger(db.Options);
        view->FieldByName("u_cnt").SetAsInteger(model_.Rights().DatabaseUsers(db.Id));
        if (!db.Descr.empty()) view->FieldByName("db_descr").SetAsString(db.Descr);
        view->Post();
    }
    return view->RowsData();
}

// Parameters are the database, the parent and a single folder id. A folder id takes precedence
// over the parent; without one, an Empty parent lists the whole tree and an empty string lists the
// top folders.
Variant TPeerFolders::GetFolders(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 3, "GetFolders");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Require(user, db, urAccess, "");
    auto view = FolderView();
    const std::string only = ParamStr(p, 2);
    // Access to the database is still required for the bare column layout.
    if (only == "-") return view->RowsData(); // columns only
    const bool anyParent = p[1].IsEmpty();
    const std::string parent = ParamStr(p, 1);
    for (const auto& f : FoldersOf(db)) {
        if (!only.empty() ? f.Id != only : (!anyParent && f.ParentId != parent)) continue;
        // Each folder is checked by itself, so one the user can't access is left out without
        // failing the call.
        if (!model_.HasRight(user, db, urObjectAccess, f.Id)) continue;
        AddFolderRow(*view, f, db);
    }
    return view->RowsData();
}

// Handles new, changed and deleted databases in one delta. It returns the id given to a new
// database, or Null when none was given.
Variant TPeerFolders::ApplyDatabases(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 1, "ApplyDatabases");
    const std::string user = model_.UserOf(c);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    const TDataPacket delta = DeltaOf(p[0]);
    const TDeltaReader reader(delta);
    // All changes are checked before any is stored, so one refusal leaves the tables untouched.
    // Creating needs a server-wide right, while changing or deleting needs ownership of that
    // database, named by its old id.
    for (int i = 0; i < reader.Count(); ++i) {
        if (reader.UpdateKind(i) == TUpdateKind::ukInsert) {
            if (!model_.HasRight(user, "", urCreateDatabases, ""))
                throw EPeerError(TPeerModel::NoPermissionMessage, TPeerModel::NoPermissionCode);
        } else {
            model_.Require(user, std::string(reader.OldValue(i, "db_id").Text()), kOwnDatabase, "");
        }
        // A delta without a db_name column leaves names alone and is accepted; a name of spaces
        // only counts as empty.
        if (reader.UpdateKind(i) != TUpdateKind::ukDelete && reader.FieldIndex("db_name") >= 0 &&
            Trim(std::string(reader.NewValue(i, "db_name").Text())).empty())
            throw EPeerError(NoDatabaseNameMessage);
    }
    auto view = TPeerModel::MakeView({{"db_id", TFieldType::ftString, 26},
                                      {"db_name", TFieldType::ftString, 150},
                                      {"options", TFieldType::ftInteger},
                                      {"db_descr", TFieldType::ftString, DescriptionSize}});
    // The delta is applied to a copy, so an error while applying it doesn't leave the stored table
    // half changed.
    view->LoadPacket(databases_->RowsPacket());
    view->SetLogChanges(false);
    ApplyDelta(*view, delta, "db_id");
    std::vector<TPeerRowImage> rows;
    std::string newId, lastDb, title;
    int action = 2;
    for (view->First(); !view->Eof(); view->Next()) {
        // A new row arrives with "-" in place of an id and gets its real id here, before the
        // comparison with the stored rows.
        if (Str(*view, "db_id") != "-") continue;
        newId = TPeerModel::NewId();
        view->Edit();
        view->FieldByName("db_id").SetAsString(newId);
        view->Post();
    }
    // Write back: every database row of the view replaces the stored one.
    std::set<std::string> seen;
    for (view->First(); !view->Eof(); view->Next()) {
        const std::string id = Str(*view, "db_id");
        seen.insert(id);
        // Unchanged rows are skipped, so they add no undo image, and a delta that changes nothing
        // creates no undo entry. Locate comes first because the comparisons read the row it finds.
        if (databases_->Locate("db_id", Variant(id)) &&
            Str(*databases_, "db_name") == Str(*view, "db_name") && Descr(*databases_) == Descr(*view) &&
            databases_->FieldByName("options").AsInteger() == view->FieldByName("options").AsInteger())
            continue;
        // The image is taken before the write; for a new database it records that there was no
        // row.
        rows.push_back(TPeerModel::Capture(*databases_, "db_id", id));
        if (!databases_->Locate("db_id", Variant(id))) {
            databases_->Append();
            databases_->FieldByName("db_id").SetAsString(id);
        } else {
            databases_->Edit();
        }
        databases_->FieldByName("db_name").SetAsString(Str(*view, "db_name"));
        databases_->FieldByName("options").SetAsInteger(view->FieldByName("options").AsInteger());
        if (TField* d = databases_->FindField("db_descr")) d->SetAsString(Descr(*view));
        databases_->Post();
        lastDb = id;
        title = Str(*view, "db_name");
    }
    // Stored databases that are no longer in the view were deleted by the delta. DatabaseIds
    // returns a copy of the ids, so rows can be deleted inside this loop.
    for (const auto& db : DatabaseIds())
        if (!seen.count(db)) {
            // The database goes with its folders and their records.
            for (const auto& f : FoldersOf(db))
                if (f.ParentId.empty()) DeleteFolderTree(db, f.Id, rows);
            // The empty folder id stands for records that lie directly in the database.
            model_.Records().DeleteRecordsOfFolder(db, "", rows);
            rows.push_back(TPeerModel::Capture(*databases_, "db_id", db));
            if (databases_->Locate("db_id", Variant(db))) {
                // The title is read while the row still exists.
                title = Str(*databases_, "db_name");
                databases_->Delete();
            }
            lastDb = db;
            action = 3;
        }
    if (!newId.empty()) {
        // The creator owns the new database.
        model_.Rights().Grant(newId, newId, user, urAccess, paAllow);
        model_.Rights().Grant(newId, "", user, urOwner, paAllow);
    }
    if (!rows.empty()) {
        TPeerUndoEntry e;
        // One entry covers the whole delta: 1 when a database got a new id, otherwise 3 when one
        // was deleted, otherwise 2. Title and database are those of the last row handled.
        e.Action = !newId.empty() ? 1 : action;
        e.Kind = 1;
        e.Title = title;
        e.DbId = lastDb;
        e.Flags = TPeerModel::ChangedTree;
        e.Rows = std::move(rows);
        model_.Changed(&c, user, std::move(e));
    }
    return newId.empty() ? Variant::Null() : Variant(newId);
}

// Deletes the subfolders first, then the folder's records, then its row. For A with child B, the
// images come in the order B's records, B, A's records, A; restoring them from the end brings A
// back before B.
void TPeerFolders::DeleteFolderTree(const std::string& db, const std::string& id,
                                    std::vector<TPeerRowImage>& rows)
{
    for (const auto& f : FoldersOf(db))
        if (f.ParentId == id) DeleteFolderTree(db, f.Id, rows);
    model_.Records().DeleteRecordsOfFolder(db, id, rows);
    rows.push_back(TPeerModel::Capture(*folders_, "folder_id", id));
    if (folders_->Locate("folder_id", Variant(id))) folders_->Delete();
}

// Takes the database, the folder delta, and optionally a flag to reset the children's permissions
// and a permission delta. It checks everything in the folder delta, writes the changes, then
// handles the permissions, and returns the rows that were added or changed.
Variant TPeerFolders::ApplyFolders(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 2, "ApplyFolders");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Require(user, db, urAccess, "");
    const TDataPacket delta = DeltaOf(p[1]);
    const TDeltaReader reader(delta);
    auto text = [](const TDbValue& v) { return std::string(v.Text()); };
    // Rights and names first: nothing is stored when one change is refused.
    std::set<std::string> inserted; // new rows that carry an id of their own instead of "-"
    std::string edited;             // the first folder changed, whose children a reset concerns
    for (int i = 0; i < reader.Count(); ++i) {
        switch (reader.UpdateKind(i)) {
        case TUpdateKind::ukInsert: {
            const std::string own = text(reader.NewValue(i, "folder_id"));
            // With "-" the server chooses the id. An id chosen by the client must not be empty or
            // belong to a folder of this database already.
            if (own != "-") {
                if (own.empty() || Folder(db, own)) throw EPeerError("A new folder needs a new id.");
                inserted.insert(own);
            }
            const std::string parent =
                reader.FieldIndex("parent_id") >= 0 ? text(reader.NewValue(i, "parent_id")) : "";
            // The parent must already be stored, so a folder can't be added beneath another one
            // that is new in the same delta.
            if (!parent.empty() && !Folder(db, parent)) throw EPeerError(UnknownFolderMessage);
            // The right to insert is asked for on the parent; an empty parent means the database
            // itself.
            model_.Require(user, db, kInsertFolders, parent);
            break;
        }
        case TUpdateKind::ukModify: {
            // A change of the permission state alone is the permission manager's, not an edit.
            bool edit = false;
            for (int f = 0; f < reader.FieldCount(); ++f) {
                const std::string& name = reader.Field(f).Name;
                if (name != "options" && name != "perm_parent_id" && reader.FieldChanged(i, name))
                    edit = true;
            }
            const std::string id = text(reader.OldValue(i, "folder_id"));
            if (edited.empty()) edited = id;
            const bool permissionState =
                reader.FieldIndex("options") >= 0 && reader.FieldChanged(i, "options");
            // A change of options alone needs only the right to manage permissions. Name and
            // options together need both rights, and a change row with neither still needs the
            // right to modify.
            if (edit || !permissionState) model_.Require(user, db, kModifyFolder, id);
            if (permissionState && !model_.Permissions().MayManage(user, db, id))
                throw EPeerError(TPeerModel::NoPermissionMessage, TPeerModel::NoPermissionCode);
            break;
        }
        case TUpdateKind::ukDelete:
            model_.Require(user, db, kDeleteFolder, text(reader.OldValue(i, "folder_id")));
            break;
        }
        if (reader.UpdateKind(i) != TUpdateKind::ukDelete && reader.FieldIndex("folder_name") >= 0 &&
            Trim(text(reader.NewValue(i, "folder_name"))).empty())
            throw EPeerError(NoFolderNameMessage);
    }
    // The database's folders as the client sees them, changed all or nothing.
    auto view = FolderView();
    // The view holds all folders of the database, including those the user has no access to; the
    // rights were settled above.
    for (const auto& f : FoldersOf(db))
        AddFolderRow(*view, f, db);
    ApplyDelta(*view, delta, "folder_id");

    std::vector<TPeerRowImage> rows;
    auto reply = FolderView();
    std::string lastFolder, title;
    int action = 2;
    for (view->First(); !view->Eof(); view->Next()) {
        std::string id = Str(*view, "folder_id");
        const std::string parent = Str(*view, "parent_id");
        const auto stored = Folder(db, id);
        TPeerFolderInfo f{id,
                          parent,
                          Str(*view, "fields_folder_id"),
                          Trim(Str(*view, "folder_name")),
                          Str(*view, "image_id"),
                          view->FieldByName("options").AsInteger()};
        // A row is new if it has the placeholder, or if it isn't stored and its id was noted
        // during the checks.
        if (id == "-" || (!stored && inserted.count(id))) {
            f.Id = id == "-" ? TPeerModel::NewId() : id;
            // Without a fields folder of its own, the new folder uses its parent's; a top folder
            // uses its own id, which is known only now when the client sent "-".
            if (f.FieldsFolderId.empty() || f.FieldsFolderId == "-") {
                const auto pf = parent.empty() ? std::nullopt : Folder(db, parent);
                f.FieldsFolderId = pf ? pf->FieldsFolderId : f.Id;
            }
            rows.push_back(TPeerModel::Capture(*folders_, "folder_id", f.Id));
            AddFolder(db, f.Id, f.ParentId, f.Name, f.FieldsFolderId, f.ImageId, f.Options);
            // Rows that match the stored folder fall through to continue, so they add neither an
            // undo image nor a reply row.
            action = 1;
        } else if (stored && (stored->Name != f.Name || stored->ImageId != f.ImageId ||
                              stored->Options != f.Options || stored->ParentId != f.ParentId)) {
            rows.push_back(TPeerModel::Capture(*folders_, "folder_id", id));
            folders_->Locate("folder_id", Variant(id));
            folders_->Edit();
            folders_->FieldByName("folder_name").SetAsString(f.Name);
            folders_->FieldByName("image_id").SetAsString(f.ImageId);
            folders_->FieldByName("options").SetAsInteger(f.Options);
            folders_->FieldByName("parent_id").SetAsString(f.ParentId);
            folders_->Post();
        } else {
            continue;
        }
        // A new folder is news for its parent's node (the others' trees do not hold it yet).
        lastFolder = action == 1 ? f.ParentId : f.Id;
        title = f.Name;
        // The row is read back from the table, so the reply carries the final id, the child count
        // and the permission holder. The folder was stored just above, so the lookup finds it.
        AddFolderRow(*reply, *Folder(db, f.Id), db);
    }
    // Deletions are taken from the delta, because ApplyDelta has already removed those rows from
    // the view.
    for (int i = 0; i < reader.Count(); ++i) {
        if (reader.UpdateKind(i) != TUpdateKind::ukDelete) continue;
        const std::string id = text(reader.OldValue(i, "folder_id"));
        // A folder may already be gone with a parent deleted earlier in the same delta; title and
        // lastFolder then keep their values.
        if (const auto f = Folder(db, id)) {
            title = f->Name;
            lastFolder = f->ParentId;
        }
        DeleteFolderTree(db, id, rows);
        action = 3;
    }
    // Then the folder's permission rows and the reset of its children, undone with the folders
    // when refused.
    std::string details;
    // Both extra parameters are optional, and Null or Empty counts as not given.
    const bool reset = p.size() > 2 && !p[2].IsNull() && !p[2].IsEmpty() && VarToBool(p[2]);
    const bool permissions = p.size() > 3 && !p[3].IsNull() && !p[3].IsEmpty();
    if (reset || permissions) {
        try {
            if (permissions && model_.Permissions().ApplyDelta(user, db, p[3], rows, details))
                details = "Permissions changed\r\n" + details;
            if (reset) {
                // The reset applies to the first changed folder, so a delta without a changed
                // folder is refused here.
                if (edited.empty() || !model_.Permissions().MayManage(user, db, edited))
                    throw EPeerError(TPeerModel::NoPermissionMessage, TPeerModel::NoPermissionCode);
                model_.Permissions().ResetChildren(db, edited, rows);
                details += "Permissions of child objects reset\r\n";
            }
        } catch (...) {
            // Images are restored from the last to the first. When a row was captured twice, its
            // oldest image is written last, which brings back the state before the call.
            for (auto it = rows.rbegin(); it != rows.rend(); ++it)
                TPeerModel::Restore(*it);
            throw;
        }
        // Other clients hear of the permission change only after both steps have succeeded.
        model_.Permissions().Announce(&c, db);
    }
    if (!rows.empty()) {
        TPeerUndoEntry e;
        e.Action = action;
        e.Kind = 5;
        e.Title = title;
        e.DbId = db;
        // After a deletion this is the parent, since the folder itself no longer exists.
        e.FolderId = lastFolder;
        e.Flags = TPeerModel::ChangedTree;
        e.Rows = std::move(rows);
        model_.Changed(&c, user, std::move(e), details);
    }
    // A delta with deletions only gets a reply with the columns and no rows.
    return reply->RowsData();
}

// The handlers capture this, so the object must live as long as the server can call them. Those
// written out here take the lock and check access themselves; the others leave that to the method
// they call.
void TPeerFolders::AddMethods()
{
    TPeerServer& s = model_.Server();
    s.AddMethod("GetDatabases",
                [this](TPeerConnection& c, const std::vector<Variant>&) { return GetDatabases(c); });
    s.AddMethod("GetFolders",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return GetFolders(c, p); });
    s.AddMethod("GetFolderPath", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 2, "GetFolderPath");
        const std::string user = model_.UserOf(c);
        const std::string db = ParamStr(p, 0);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        model_.Require(user, db, urAccess, "");
        return Variant(Path(db, ParamStr(p, 1)));
    });
    s.AddMethod("GetNewFolderName", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 3, "GetNewFolderName");
        const std::string user = model_.UserOf(c);
        const std::string db = ParamStr(p, 0);
        const std::string parent = ParamStr(p, 1);
        const std::string base = ParamStr(p, 2);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        model_.Require(user, db, urAccess, "");
        // Uses the same numbering as FreeFolderName: with "New" taken, the answer is "New (2)".
        // The name is only proposed, not reserved, so a second call before the folder is stored
        // gives the same answer.
        std::set<std::string> used;
        for (const auto& f : FoldersOf(db))
            if (f.ParentId == parent) used.insert(UpperCase(f.Name));
        std::string name = base;
        for (int n = 2; used.count(UpperCase(name)); ++n)
            name = base + " (" + std::to_string(n) + ")";
        return Variant(name);
    });
    s.AddMethod("ApplyDatabases",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return ApplyDatabases(c, p); });
    s.AddMethod("ApplyFolders",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return ApplyFolders(c, p); });
}

// Sets parent and fields folder together and adds the old row to rows for undo. The folder is
// found by id alone, whatever its database.
void TPeerFolders::SetFolderLinks(const std::string& id, const std::string& parent,
                                  const std::string& fieldsFolder, std::vector<TPeerRowImage>& rows)
{
    if (!folders_->Locate("folder_id", Variant(id))) throw EPeerError(UnknownFolderMessage);
    rows.push_back(TPeerModel::Capture(*folders_, "folder_id", id));
    folders_->Locate("folder_id", Variant(id));
    folders_->Edit();
    folders_->FieldByName("parent_id").SetAsString(parent);
    folders_->FieldByName("fields_folder_id").SetAsString(fieldsFolder);
    folders_->Post();
}

// Replaces the whole options value, so a caller that means to change one bit has to pass the
// others along. The folder must belong to db.
void TPeerFolders::SetPermissionState(const std::string& db, const std::string& id, int options,
                                      std::vector<TPeerRowImage>& rows)
{
    if (!Folder(db, id)) throw EPeerError(UnknownFolderMessage);
    rows.push_back(TPeerModel::Capture(*folders_, "folder_id", id));
    folders_->Locate("folder_id", Variant(id));
    folders_->Edit();
    folders_->FieldByName("options").SetAsInteger(options);
    folders_->Post();
}

// An unknown database gives 0, the same as one with no options set, and raises no error.
int TPeerFolders::DatabaseOptions(const std::string& db) const
{
    return databases_->Locate("db_id", Variant(db)) ? databases_->FieldByName("options").AsInteger() : 0;
}

} // namespace kastelo::peer
