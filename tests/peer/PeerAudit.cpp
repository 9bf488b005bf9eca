/*
 * Serves the audit log of the peer: listing entries, showing what each changed, reverting,
 * clearing, and finding the folder of a record. AddMethods registers the calls with the server; a
 * handler resolves its connection to a user, and the method then checks parameters, takes the
 * model lock, checks that user's rights and walks the model's entry list. A Null or Empty database
 * selects the system log, which has its own right. Entries can carry row images from before and
 * after a change: the details compare the two, while a revert restores the earlier ones and logs a
 * new entry with images of its own. GetADic hands out the integer keys for users, hosts and
 * addresses by which GetActions filters, so both must number them alike.
 */
#include "tests/peer/PeerAudit.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "platform/db/Field.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerRecords.h"

namespace kastelo::peer
{

namespace
{

constexpr int KindDatabase = 1, KindFolder = 5, KindRecord = 6, KindAuditLog = 14;
constexpr int ActInsert = 1, ActUpdate = 2, ActDelete = 3, ActCleanUp = 15;
// Dictionary numbers a client passes to GetADic; Null or Empty there asks for the users instead.
constexpr int DicHosts = 4, DicIps = 3;
// The peer knows one host and one address, and each has key 1 in its dictionary, which is the key
// GetActions looks for in its host and address filters.
constexpr const char* PeerHost = "localhost";
constexpr const char* PeerIp = "127.0.0.1";
constexpr const char* CannotRevertMessage = "This change cannot be reverted: %s.";

// The text of a stored cell (Null: empty).
std::string CellText(const TDbValue& v, const TField& f)
{
    // Null and an empty string give the same text, so a change from one to the other counts as no
    // change in GetActionDetails.
    return v.IsNull() ? std::string() : VarToStr(DbValueToVariant(v, f.DataType()));
}

// How a refused entry is named in the reply.
std::string AuditIdText(int action, const std::string& title)
{
    // A title is quoted, as in 'Mail'; an entry without one is named by its number, so a deletion
    // (3) becomes "action 3".
    return title.empty() ? "action " + std::to_string(action) : "'" + title + "'";
}

// Columns of these types have no readable text and are left out of the details. Memo columns are
// not among them and are shown.
bool Binary(TFieldType t)
{
    return t == TFieldType::ftBlob || t == TFieldType::ftGraphic || t == TFieldType::ftBytes ||
           t == TFieldType::ftVarBytes;
}

// Null and Empty both count as not given. GetActions tells them apart for its object parameter, so
// it tests that one directly.
bool Given(const Variant& v)
{
    return !v.IsNull() && !v.IsEmpty();
}

// The integers of a Null or an integer array parameter (none: every value).
std::set<int> IntSet(const Variant& v)
{
    // Null and an empty array both end as an empty set, although the first means no filter and the
    // second means nothing matches. Callers therefore keep a separate IsArray flag beside the set.
    std::set<int> out;
    if (v.IsArray())
        for (const auto& item : ngArrayItems(v))
            out.insert(ngVarToInt(item));
    return out;
}

} // namespace

TPeerAudit::TPeerAudit(TPeerModel& model) : model_(model)
{
    // The model's server must already exist here, since the methods are registered with it at
    // once.
    AddMethods();
}

// Parameters by position: database, users, object, first day, end day, actions, hosts, addresses,
// object types, search text, with child actions. Rights are checked first, then the set of wanted
// objects is built, and then each entry has to pass all the filters to become a row.
Variant TPeerAudit::GetActions(const std::string& user, const std::vector<Variant>& p)
{
    NeedParams(p, 11, "GetActions");
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    const bool system = !Given(p[0]);
    const std::string db = system ? std::string() : ParamStr(p, 0);
    // The object has three forms: Empty shows the whole database, Null shows the database object
    // itself, and a value shows that folder or record.
    const Variant& object = p[2];
    const bool wholeDb = object.IsEmpty();
    const bool dbItself = object.IsNull();
    const std::string objectId = Given(object) ? ParamStr(p, 2) : std::string();
    const bool children = VarToBool(p[10]);
    TPeerFolders& folders = model_.Folders();
    TPeerRecords& records = model_.Records();

    // The objects whose entries are shown, besides the object itself: with child actions, the
    // folders below a folder and the records in them.
    std::set<std::string> below;
    // Stays false for a record, for a deleted object and for the whole-database views, so child
    // actions are expanded for an existing folder alone.
    bool isFolder = false;
    if (system) {
        if (!model_.HasRight(user, "", urSystemAudit, ""))
            throw EPeerError(TPeerModel::NoPermissionMessage, TPeerModel::NoPermissionCode);
    } else if (wholeDb || dbItself) {
        model_.Require(user, db, urAudit, "");
    } else {
        isFolder = folders.Folder(db, objectId).has_value();
        if (!isFolder && !records.RecordExists(db, objectId)) {
            // A deleted object keeps its log; its rights are the database's.
            model_.Require(user, db, urAudit, "");
        } else {
            // On the folder, or on the object whose permissions the record follows (the audit
            // right takes no scope).
            model_.Require(user, db, urAudit, isFolder ? objectId : records.PermObject(db, objectId));
        }
        if (isFolder && children) {
            // Walks the folder tree with a work list instead of recursion. The starting folder's
            // own records are collected in the first round. A folder is queued only when its
            // insertion into the set is new, so the loop ends even if parent links form a ring.
            std::vector<std::string> todo = {objectId};
            const auto all = folders.FoldersOf(db);
            while (!todo.empty()) {
                const std::string id = todo.back();
                todo.pop_back();
                for (const auto& r : records.RecordsOf(db, id))
                    below.insert(r.Id);
                for (const auto& f : all)
                    if (f.ParentId == id && below.insert(f.Id).second) todo.push_back(f.Id);
            }
        }
    }
    const bool fromSet = Given(p[3]), toSet = Given(p[4]);
    // Both limits are whole days: the first day is included, the end day is not. With 45000 and
    // 45001, an entry at 45000.75 falls on day 45000 and is shown; one at 45001.0 is left out.
    const int64_t from = fromSet ? VarToInt64(p[3]) : 0, to = toSet ? VarToInt64(p[4]) : 0;
    const std::set<int> actions = IntSet(p[5]), types = IntSet(p[8]);
    // A choice sent as an array limits the entries to it, an empty array to none.
    const bool byUser = p[1].IsArray(), byHost = p[6].IsArray(), byIp = p[7].IsArray(),
               byAction = p[5].IsArray(), byType = p[8].IsArray();
    const std::set<int> userKeys = IntSet(p[1]);
    // Host and address are decided once for the whole list, because all entries count as key 1. A
    // filter array without 1 in it matches nothing.
    const bool hostOk = !byHost || IntSet(p[6]).count(1), ipOk = !byIp || IntSet(p[7]).count(1);
    // Upper-cased here and again on the texts it is compared with, so the search ignores case. An
    // empty text turns the search off.
    const std::string search = UpperCase(ParamStr(p, 9));

    auto view = TPeerModel::MakeView({{"action_time", TFieldType::ftDateTime},
                                      {"action", TFieldType::ftInteger},
                                      {"object_type", TFieldType::ftInteger},
                                      {"title", TFieldType::ftString, 250},
                                      {"user_name", TFieldType::ftString, 150},
                                      {"ip", TFieldType::ftString, 50},
                                      {"host", TFieldType::ftString, 100},
                                      {"action_id", TFieldType::ftInteger},
                                      {"parent_action", TFieldType::ftInteger},
                                      {"object_id", TFieldType::ftString, 26}});
    // The reply still has its columns, so the client gets a valid data set with no rows.
    if (!hostOk || !ipOk) return view->RowsData();
    std::map<std::string, std::pair<int, std::string>> users; // name -> key, display name
    const auto names = model_.UserNames();
    // Keys are positions in UserNames counted from 1, the same numbering as in GetADic and
    // UserKey.
    for (size_t i = 0; i < names.size(); ++i)
        users[names[i]] = {static_cast<int>(i + 1), model_.DisplayName(names[i])};
    for (const TPeerAuditEntry& e : model_.AuditEntries()) {
        // The system log skips these tests, so it lists the entries of all databases.
        if (!system) {
            if (e.DbId != db) continue;
            // The database's own entries carry either its id or no object id at all; both are
            // accepted.
            if (dbItself && !(e.Kind == KindDatabase && (e.ObjectId == db || e.ObjectId.empty()))) continue;
            if (!wholeDb && !dbItself && e.ObjectId != objectId && !below.count(e.ObjectId)) continue;
        }
        const int64_t day = static_cast<int64_t>(std::floor(e.Time));
        if ((fromSet && day < from) || (toSet && day >= to)) continue;
        if (byAction && !actions.count(e.Action)) continue;
        if (byType && !types.count(e.Kind)) continue;
        auto u = users.find(e.User);
        // A name the model no longer lists has no key, so any user filter drops its entries.
        // Without a filter they appear under the name stored in the entry.
        if (byUser && (u == users.end() || !userKeys.count(u->second.first))) continue;
        const std::string name = u == users.end() ? e.User : u->second.second;
        if (!search.empty() && UpperCase(e.Title).find(search) == std::string::npos &&
            UpperCase(name).find(search) == std::string::npos)
            continue;
        view->Append();
        view->FieldByName("action_time").SetAsDateTime(e.Time);
        view->FieldByName("action").SetAsInteger(e.Action);
        view->FieldByName("object_type").SetAsInteger(e.Kind);
        if (!e.Title.empty()) view->FieldByName("title").SetAsString(e.Title);
        if (!name.empty()) view->FieldByName("user_name").SetAsString(name);
        view->FieldByName("ip").SetAsString(PeerIp);
        view->FieldByName("host").SetAsString(e.Host.empty() ? PeerHost : e.Host);
        view->FieldByName("action_id").SetAsInteger(e.Id);
        // Left unset when there is no parent, so a top-level entry has Null rather than 0.
        if (e.Parent != 0) view->FieldByName("parent_action").SetAsInteger(e.Parent);
        if (!e.ObjectId.empty()) view->FieldByName("object_id").SetAsString(e.ObjectId);
        view->Post();
    }
    return view->RowsData();
}

// Throws unless the user may read the log as a whole. GetActions does not use it, because there
// the right may come from a single folder or record.
void TPeerAudit::RequireLog(const std::string& user, const std::string& db)
{
    if (db.empty()) {
        if (!model_.HasRight(user, "", urSystemAudit, ""))
            throw EPeerError(TPeerModel::NoPermissionMessage, TPeerModel::NoPermissionCode);
    } else {
        model_.Require(user, db, urAudit, "");
    }
}

// The position in UserNames counted from 1, so 0 is free to mean an unknown name. A key holds good
// only as long as the list of names keeps its order.
int TPeerAudit::UserKey(const std::string& name) const
{
    const auto names = model_.UserNames();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i + 1);
    return 0;
}

// Turns the row images of the chosen entries into lines of field, old value and new value. An
// inserted row has no old image and a deleted one no new image, so their fields are listed with
// one side unset.
Variant TPeerAudit::GetActionDetails(const std::string& user, const std::vector<Variant>& p)
{
    NeedParams(p, 3, "GetActionDetails");
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    const std::string db = Given(p[0]) ? ParamStr(p, 0) : std::string();
    RequireLog(user, db);
    std::vector<int> ids;
    // A single id is accepted as well as an array of them.
    if (p[1].IsArray()) {
        for (const auto& item : ngArrayItems(p[1]))
            ids.push_back(ngVarToInt(item));
    } else {
        ids.push_back(VarToInt(p[1]));
    }
    auto view = TPeerModel::MakeView({{"field_name", TFieldType::ftString, 100},
                                      {"field_name_orig", TFieldType::ftString, 100},
                                      {"old_value", TFieldType::ftMemo},
                                      {"new_value", TFieldType::ftMemo},
                                      {"old_value_orig", TFieldType::ftMemo},
                                      {"new_value_orig", TFieldType::ftMemo},
                                      {"object_type", TFieldType::ftInteger},
                                      {"sort_order", TFieldType::ftInteger},
                                      {"action_id", TFieldType::ftInteger}});
    // Runs on across all chosen entries, so sorting by it keeps the fields of one entry together.
    int order = 0;
    auto add = [&](const TPeerAuditEntry& e, const std::string& name, const std::string& oldValue,
                   const std::string& newValue) {
        view->Append();
        view->FieldByName("field_name").SetAsString(name);
        view->FieldByName("field_name_orig").SetAsString(name);
        // An empty text is not written and the cell stays Null, which covers both an empty value
        // and a row missing on that side.
        if (!oldValue.empty()) {
            view->FieldByName("old_value").SetAsString(oldValue);
            view->FieldByName("old_value_orig").SetAsString(oldValue);
        }
        if (!newValue.empty()) {
            view->FieldByName("new_value").SetAsString(newValue);
            view->FieldByName("new_value_orig").SetAsString(newValue);
        }
        view->FieldByName("object_type").SetAsInteger(e.Kind);
        view->FieldByName("sort_order").SetAsInteger(++order);
        view->FieldByName("action_id").SetAsInteger(e.Id);
        view->Post();
    };
    const std::set<int> wanted(ids.begin(), ids.end());
    for (const TPeerAuditEntry& e : model_.AuditEntries()) {
        // The right was checked for this database alone, so ids belonging to another log are
        // passed over silently.
        if (!wanted.count(e.Id) || e.DbId != db) continue;
        // The two lists run in parallel: index k is the same row before and after the change. The
        // loop stops at the shorter list.
        for (size_t k = 0; k < e.Before.size() && k < e.After.size(); ++k) {
            TClientDataSet& t = *e.Before[k].Table;
            const auto& before = e.Before[k].Before;
            // The member is called Before in both lists because they share one image type; here it
            // holds the row as it was after the change. It is unset when the row did not exist at
            // that moment.
            const auto& after = e.After[k].Before;
            for (int f = 0; f < t.FieldCount(); ++f) {
                const TField& field = t.Fields(f);
                if (Binary(field.DataType())) continue;
                const auto i = static_cast<size_t>(f);
                const std::string o = before ? CellText((*before)[i], field) : std::string();
                const std::string n = after ? CellText((*after)[i], field) : std::string();
                // An update lists what changed and the row's key and place.
                const bool key = field.FieldName() == e.Before[k].KeyField ||
                                 field.FieldName() == "folder_id" || field.FieldName() == "parent_id";
                // Equal values are dropped only when the row exists on both sides. Renaming a
                // record thus lists the title, its key and its folder_id, while an insert or a
                // deletion lists all non-binary fields.
                if (o == n && !key && before && after) continue;
                add(e, field.FieldName(), o, n);
            }
        }
        // Entries without row images, such as a log clean-up, show their free text as a single new
        // value.
        if (e.Before.empty() && !e.Details.empty()) add(e, "Details", "", e.Details);
    }
    return ngVarArray({view->RowsData(), Variant(false)});
}

// Supplies the choices for the filters of GetActions. The ids sent here come back there as the
// user, host and address keys.
Variant TPeerAudit::GetADic(const std::string& user, const std::vector<Variant>& p)
{
    NeedParams(p, 3, "GetADic");
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    RequireLog(user, Given(p[0]) ? ParamStr(p, 0) : std::string());
    auto view = TPeerModel::MakeView({{"id", TFieldType::ftInteger}, {"name", TFieldType::ftString, 150}});
    auto row = [&view](int key, const std::string& text) {
        view->Append();
        view->FieldByName("id").SetAsInteger(key);
        view->FieldByName("name").SetAsString(text);
        view->Post();
    };
    if (p[1].IsNull() || p[1].IsEmpty()) {
        const auto names = model_.UserNames();
        for (size_t i = 0; i < names.size(); ++i)
            row(static_cast<int>(i + 1), model_.DisplayName(names[i]));
    } else if (VarToInt(p[1]) == DicHosts) {
        row(1, PeerHost);
    } else if (VarToInt(p[1]) == DicIps) {
        row(1, PeerIp);
    } else {
        throw EPeerError("Unknown dictionary.");
    }
    return view->RowsData();
}

// Puts the rows of the given entries back to their state before each change, in the order the ids
// arrive. An entry that cannot be reverted adds a line to the error text and does not stop the
// others.
Variant TPeerAudit::RevertActions(TPeerConnection& conn, const std::string& user,
                                  const std::vector<Variant>& p)
{
    NeedParams(p, 2, "RevertActions");
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    const std::string db = Given(p[0]) ? ParamStr(p, 0) : std::string();
    RequireLog(user, db);
    if (!db.empty()) model_.Require(user, db, urModifyObject, "");
    if (!p[1].IsArray()) throw EPeerError("No actions to revert.");
    int count = 0;
    // A dash means no folder or no record to go to. Later entries overwrite earlier ones, so the
    // reply names the last reverted object.
    std::string errors, folder = "-", record = "-";
    for (const auto& item : ngArrayItems(p[1])) {
        const int id = ngVarToInt(item);
        auto& log = model_.AuditEntries();
        // Searched afresh for each id, because every revert adds an entry to the log and may
        // invalidate iterators into it.
        auto it = std::find_if(log.begin(), log.end(),
                               [&](const TPeerAuditEntry& e) { return e.Id == id && e.DbId == db; });
        if (it == log.end()) continue; // cleaned up, or another log's
        // A child entry without rows is skipped without a message; only a top-level one is
        // reported.
        if (it->Before.empty()) {
            // Reads, log-ons and entries without rows change nothing that could be restored.
            if (it->Parent == 0)
                errors += (errors.empty() ? "" : "\r\n") +
                          Format(CannotRevertMessage, {AuditIdText(it->Action, it->Title)});
            continue;
        }
        // A copy, since the Audit call below adds to the log and could leave a reference to this
        // entry dangling.
        const TPeerAuditEntry e = *it;
        // The present state has to be captured before anything is restored. It becomes the before
        // image of the new entry, which lets the revert itself be reverted.
        std::vector<TPeerRowImage> current;
        for (const auto& r : e.Before)
            current.push_back(TPeerModel::Capture(*r.Table, r.KeyField, r.Key));
        // Restored last to first, undoing the steps in reverse. If one row appears twice, its
        // earliest image is written last and wins.
        for (auto r = e.Before.rbegin(); r != e.Before.rend(); ++r)
            TPeerModel::Restore(*r);
        // The revert is logged as what it does to the data: undoing an insert (1) is a deletion
        // (3), undoing a deletion is an insert, and anything else is an update (2).
        const int action = e.Action == ActInsert ? ActDelete : e.Action == ActDelete ? ActInsert : ActUpdate;
        model_.Audit(user, action, e.Kind, db, e.ObjectId, e.Title, "Reverted action " + std::to_string(id));
        // Refers to the entry just added and is valid only until the next one is added; the lock
        // keeps other callers from adding one in between.
        TPeerAuditEntry& own = model_.AuditEntries().back();
        own.Before = current;
        // Captured after the restore and in the same order as the before images, because
        // GetActionDetails pairs the two lists by index.
        for (const auto& r : e.Before)
            own.After.push_back(TPeerModel::Capture(*r.Table, r.KeyField, r.Key));
        ++count;
        if (e.Kind == KindFolder) folder = e.ObjectId;
        if (e.Kind == KindRecord) {
            record = e.ObjectId;
            const std::string f = model_.Records().FolderOf(db, e.ObjectId);
            folder = f.empty() ? "-" : f;
        }
    }
    // Sent and saved once for the whole batch, and not at all when nothing was reverted. The
    // caller's connection is passed so that the others are told; the caller learns the outcome
    // from the reply.
    if (count > 0) {
        model_.NotifyOthers(&conn, "DbDataChanged",
                            ngVarArray({Variant(db), Variant::Null(),
                                        Variant(TPeerModel::WireChangeFlags(TPeerModel::ChangedTree |
                                                                            TPeerModel::ChangedRecords))}));
        model_.KeepData();
    }
    return ngVarArray({Variant(db), Variant(int32_t(count)), Variant::Null(), Variant(folder),
                       Variant(record), Variant(errors)});
}

// Needs the right to the log and, on top of it, the system administrator right. With no database
// it clears just the entries that belong to none, although GetActions lists those of all databases
// there.
Variant TPeerAudit::ClearAuditLog(const std::string& user, const std::vector<Variant>& p)
{
    NeedParams(p, 2, "ClearAuditLog");
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    const std::string db = Given(p[0]) ? ParamStr(p, 0) : std::string();
    RequireLog(user, db);
    if (!model_.HasRight(user, "", urSysAdmin, ""))
        throw EPeerError(TPeerModel::NoPermissionMessage, TPeerModel::NoPermissionCode);
    const double keep = VarToDouble(p[1]);
    auto& log = model_.AuditEntries();
    const auto before = log.size();
    // Entries from exactly the given time stay, as do those of other logs; the order of the
    // remaining ones is kept.
    log.erase(std::remove_if(log.begin(), log.end(),
                             [&](const TPeerAuditEntry& e) { return e.DbId == db && e.Time < keep; }),
              log.end());
    const auto deleted = static_cast<int32_t>(before - log.size());
    // Logged after the removal, so this entry survives even when the given time lies in the
    // future.
    model_.Audit(user, ActCleanUp, KindAuditLog, db, "", "Audit log",
                 "Entries deleted: " + std::to_string(deleted));
    model_.KeepData();
    return Variant(deleted);
}

// Has three answers: Empty when the record does not exist or the user may not see it, Null when it
// lies in no folder, otherwise the folder id. The first two cases share one answer, so a caller
// cannot learn that a hidden record exists.
Variant TPeerAudit::GetRecordFolder(const std::string& user, const std::vector<Variant>& p)
{
    NeedParams(p, 2, "GetRecordFolder");
    const std::string db = ParamStr(p, 0), record = ParamStr(p, 1);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Require(user, db, urAccess, "");
    TPeerRecords& records = model_.Records();
    if (!records.RecordExists(db, record)) return Variant();
    if (!model_.HasRight(user, db, urAccess | urApplyRecord, records.PermObject(db, record)))
        return Variant();
    const std::string folder = records.FolderOf(db, record);
    return folder.empty() ? Variant::Null() : Variant(folder);
}

// The handlers capture this object, so it must live as long as the server may call them.
void TPeerAudit::AddMethods()
{
    TPeerServer& s = model_.Server();
    s.AddMethod("GetActions", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        return GetActions(model_.UserOf(c), p);
    });
    s.AddMethod("GetRecordFolder", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        return GetRecordFolder(model_.UserOf(c), p);
    });
    s.AddMethod("GetActionDetails", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        return GetActionDetails(model_.UserOf(c), p);
    });
    s.AddMethod("GetADic", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        return GetADic(model_.UserOf(c), p);
    });
    s.AddMethod("RevertActions", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        return RevertActions(c, model_.UserOf(c), p);
    });
    s.AddMethod("ClearAuditLog", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        return ClearAuditLog(model_.UserOf(c), p);
    });
    // "PrintActions" [db, object id, action (6 print, 5 save to file), entries]: audited.
    s.AddMethod("PrintActions", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 4, "PrintActions");
        const std::string user = model_.UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const std::string db = Given(p[0]) ? ParamStr(p, 0) : std::string();
        RequireLog(user, db);
        // Printing happens at the client; here it is merely recorded, under the action number the
        // client sends.
        model_.Audit(user, VarToInt(p[2]), KindAuditLog, db, Given(p[1]) ? ParamStr(p, 1) : std::string(),
                     "Audit log", "Entries: " + std::to_string(VarToInt(p[3])));
        model_.KeepData();
        return Variant();
    });
    // Control method for tests: [user, action, kind, db, object, title, time, parent action id
    // (0: none), count] adds that many entries (titles numbered from 1 when count > 1) and answers
    // the id of the first.
    s.AddMethod("Peer.Model.AddAuditEntries", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 9, "Peer.Model.AddAuditEntries");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const int count = VarToInt(p[8]);
        int first = 0;
        for (int i = 0; i < count; ++i) {
            // With the title "T" and a count of 3 the entries are "T 1", "T 2" and "T 3"; with a
            // count of 1 the title stays "T".
            const std::string title =
                count > 1 ? ParamStr(p, 5) + " " + std::to_string(i + 1) : ParamStr(p, 5);
            model_.Audit(ParamStr(p, 0), VarToInt(p[1]), VarToInt(p[2]), ParamStr(p, 3), ParamStr(p, 4),
                         title, "");
            // Audit takes neither a time nor a parent, so both are set on the new entry
            // afterwards. The lock held throughout ensures the last entry is the one just added.
            TPeerAuditEntry& e = model_.AuditEntries().back();
            e.Time = VarToDouble(p[6]);
            e.Parent = VarToInt(p[7]);
            if (i == 0) first = e.Id;
        }
        return Variant(int32_t(first));
    });
    // Control method for tests: [db, folder, title, user, values as [field, text] pairs] adds a
    // record as that user's insert (audited) and answers its id.
    s.AddMethod("Peer.Model.AddRecord", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 5, "Peer.Model.AddRecord");
        const std::string db = ParamStr(p, 0), folder = ParamStr(p, 1), title = ParamStr(p, 2),
                          user = ParamStr(p, 3);
        std::vector<std::pair<std::string, std::string>> values;
        if (p[4].IsArray())
            for (const auto& pair : ngArrayItems(p[4])) {
                const auto items = ngArrayItems(pair);
                // A pair without exactly two items is ignored.
                if (items.size() == 2) values.emplace_back(ngVarToStr(items[0]), ngVarToStr(items[1]));
            }
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        // Checked before anything is written, so a refused call leaves no record and no entry
        // behind. An empty folder is allowed and skips the check.
        if (!folder.empty() && !model_.Folders().Folder(db, folder))
            throw EPeerError(TPeerFolders::UnknownFolderMessage);
        const std::string id = TPeerModel::NewId();
        model_.Records().AddRecord(db, folder, id, title, "", 0, values, TPeerModel::Now(),
                                   model_.DisplayName(user));
        // The entry gets the plain user name, by which GetActions finds the key and display name,
        // while the record above is given the display name itself.
        model_.Audit(user, 1, KindRecord, db, id, title);
        model_.KeepData();
        return Variant(id);
    });
}

} // namespace kastelo::peer
