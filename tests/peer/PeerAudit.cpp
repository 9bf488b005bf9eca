#include "tests/peer/PeerAudit.h"

#include <cmath>
#include <set>

#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerRecords.h"

namespace kastelo::peer
{

namespace
{

constexpr int KindDatabase = 1, KindFolder = 5, KindRecord = 6;

bool Given(const Variant& v)
{
    return !v.IsNull() && !v.IsEmpty();
}

// The integers of a Null or an integer array parameter (none: every value).
std::set<int> IntSet(const Variant& v)
{
    std::set<int> out;
    if (v.IsArray())
        for (const auto& item : ngArrayItems(v))
            out.insert(ngVarToInt(item));
    return out;
}

} // namespace

TPeerAudit::TPeerAudit(TPeerModel& model) : model_(model)
{
    AddMethods();
}

Variant TPeerAudit::GetActions(const std::string& user, const std::vector<Variant>& p)
{
    NeedParams(p, 11, "GetActions");
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    const bool system = !Given(p[0]);
    const std::string db = system ? std::string() : ParamStr(p, 0);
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
    const int64_t from = fromSet ? VarToInt64(p[3]) : 0, to = toSet ? VarToInt64(p[4]) : 0;
    const std::set<int> actions = IntSet(p[5]), types = IntSet(p[8]);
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
    const auto log = model_.AuditLog();
    for (size_t i = 0; i < log.size(); ++i) {
        const TPeerAuditEntry& e = log[i];
        if (!system) {
            if (e.DbId != db) continue;
            if (dbItself && !(e.Kind == KindDatabase && (e.ObjectId == db || e.ObjectId.empty()))) continue;
            if (!wholeDb && !dbItself && e.ObjectId != objectId && !below.count(e.ObjectId)) continue;
        }
        const int64_t day = static_cast<int64_t>(std::floor(e.Time));
        if ((fromSet && day < from) || (toSet && day >= to)) continue;
        if (!actions.empty() && !actions.count(e.Action)) continue;
        if (!types.empty() && !types.count(e.Kind)) continue;
        const std::string name = model_.DisplayName(e.User);
        if (!search.empty() && UpperCase(e.Title).find(search) == std::string::npos &&
            UpperCase(name).find(search) == std::string::npos)
            continue;
        view->Append();
        view->FieldByName("action_time").SetAsDateTime(e.Time);
        view->FieldByName("action").SetAsInteger(e.Action);
        view->FieldByName("object_type").SetAsInteger(e.Kind);
        if (!e.Title.empty()) view->FieldByName("title").SetAsString(e.Title);
        if (!name.empty()) view->FieldByName("user_name").SetAsString(name);
        view->FieldByName("ip").SetAsString("127.0.0.1");
        view->FieldByName("host").SetAsString("localhost");
        view->FieldByName("action_id").SetAsInteger(static_cast<int32_t>(i + 1));
        if (!e.ObjectId.empty()) view->FieldByName("object_id").SetAsString(e.ObjectId);
        view->Post();
    }
    return view->RowsData();
}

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

void TPeerAudit::AddMethods()
{
    TPeerServer& s = model_.Server();
    s.AddMethod("GetActions", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        return GetActions(model_.UserOf(c), p);
    });
    s.AddMethod("GetRecordFolder", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        return GetRecordFolder(model_.UserOf(c), p);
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
                if (items.size() == 2) values.emplace_back(ngVarToStr(items[0]), ngVarToStr(items[1]));
            }
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        if (!folder.empty() && !model_.Folders().Folder(db, folder))
            throw EPeerError(TPeerFolders::UnknownFolderMessage);
        const std::string id = TPeerModel::NewId();
        model_.Records().AddRecord(db, folder, id, title, "", 0, values, TPeerModel::Now(),
                                   model_.DisplayName(user));
        model_.Audit(user, 1, KindRecord, db, id, title);
        model_.KeepData();
        return Variant(id);
    });
}

} // namespace kastelo::peer
