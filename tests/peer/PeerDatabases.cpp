/*
 * Repairs the folder tree of a database, lists the users who may open it and lets tests store a
 * folder row directly. The repair makes two passes, parent links first and fields folders second,
 * because the second follows the parents that the first has put right. Both passes collect the
 * changed rows in one list, which becomes a single undo entry. The server calls take the model's
 * lock and check rights before they call the public methods, which do neither themselves.
 */
#include "tests/peer/PeerDatabases.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/session/UserRights.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerRights.h"

namespace kastelo::peer
{

TPeerDatabases::TPeerDatabases(TPeerModel& model) : model_(model)
{
    TPeerServer& s = model_.Server();
    s.AddMethod("RepairDB", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 1, "RepairDB");
        const std::string user = model_.UserOf(c);
        const std::string db = ParamStr(p, 0);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        model_.Require(user, db, urObjectOwner, "");
        return Variant(Repair(&c, user, db));
    });
    s.AddMethod("GetDatabaseAccessList", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 1, "GetDatabaseAccessList");
        const std::string user = model_.UserOf(c);
        const std::string db = ParamStr(p, 0);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        model_.Folders().RequireDatabase(db);
        model_.Require(user, "", urSysAdmin, "");
        return AccessList(db);
    });
    s.AddMethod("Peer.Model.AddFolder", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 5, "Peer.Model.AddFolder");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        // An empty fifth parameter makes the folder its own fields folder: id "A" with "" is
        // stored with the fields folder "A".
        const std::string fields = ParamStr(p, 4).empty() ? ParamStr(p, 1) : ParamStr(p, 4);
        model_.Folders().AddFolder(ParamStr(p, 0), ParamStr(p, 1), ParamStr(p, 2), ParamStr(p, 3), fields, "",
                                   0);
        model_.KeepData();
        return Variant();
    });
}

std::string TPeerDatabases::Repair(TPeerConnection* origin, const std::string& user, const std::string& db)
{
    TPeerFolders& folders = model_.Folders();
    std::vector<TPeerRowImage> rows;
    std::string text;
    // Lines are joined by "\r" with none at the end, so the text stays empty when nothing was
    // found.
    auto report = [&text](const char* pattern, const std::string& name) {
        text += (text.empty() ? "" : "\r") + Format(pattern, {name});
    };
    // Folders below a missing parent go to the top level.
    std::set<std::string> ids;
    // The ids are gathered before the check, since a parent may come after its child in the list.
    for (const auto& f : folders.AllFoldersOf(db))
        ids.insert(f.Id);
    for (const auto& f : folders.AllFoldersOf(db))
        if (!f.ParentId.empty() && !ids.count(f.ParentId)) {
            report(MissingParentText, f.Name);
            folders.SetFolderLinks(f.Id, "", f.FieldsFolderId, rows);
        }
    // A fields folder that is gone: the folder takes its parent's structure (its own at the top).
    std::map<std::string, std::string> fieldsOf;
    // Needs parents before their children: fieldsOf gives an empty string for a parent not yet
    // visited. Example: top folder A and its child B both name a missing folder X; A gets itself,
    // then B gets fieldsOf[A], which is A.
    for (const auto& f : folders.FoldersOf(db)) {
        std::string fields = f.FieldsFolderId;
        if (fields.empty() || (fields != f.Id && !ids.count(fields))) {
            report(MissingFieldsText, f.Name);
            fields = f.ParentId.empty() ? f.Id : fieldsOf[f.ParentId];
            folders.SetFolderLinks(f.Id, f.ParentId, fields, rows);
        }
        // Recorded for sound folders too, as a child further down may have to take over this
        // value.
        fieldsOf[f.Id] = fields;
    }
    // A repair that changed no row makes no undo entry and sends no change.
    if (!rows.empty()) {
        TPeerUndoEntry e;
        e.Action = 2;
        e.Kind = 5;
        e.Title = "Repair";
        e.DbId = db;
        e.Flags = TPeerModel::ChangedTree | TPeerModel::ChangedRecords;
        e.Rows = std::move(rows);
        model_.Changed(origin, user, std::move(e), text);
    }
    return text;
}

Variant TPeerDatabases::AccessList(const std::string& db) const
{
    auto view = TPeerModel::MakeView({{"user_id", TFieldType::ftString, 26},
                                      {"user_name", TFieldType::ftString, 150},
                                      {"full_name", TFieldType::ftString, 150}});
    const std::set<std::string> ids = model_.Rights().DatabaseUserIds(db);
    std::vector<std::string> names = model_.UserNames();
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string id = model_.UserId(name);
        // The names come from the whole server; this keeps the users whose id has access to the
        // database.
        if (!ids.count(id)) continue;
        view->Append();
        view->FieldByName("user_id").SetAsString(id);
        view->FieldByName("user_name").SetAsString(name);
        const std::string full = model_.DisplayName(name);
        // The full name stays null when it would just repeat the user name.
        if (full != name) view->FieldByName("full_name").SetAsString(full);
        view->Post();
    }
    return view->RowsData();
}

} // namespace kastelo::peer
