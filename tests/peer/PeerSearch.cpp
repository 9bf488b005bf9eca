/*
 * Answers a search in two passes under the model's lock. The first goes through the databases,
 * narrows folders and records by scope, text, reminder and rights, and sorts the hits into groups
 * by database and fields folder, because the records of one group share their value columns. The
 * second writes each group as a nested data set into one row of the answer. The constructor
 * registers the remote method, which parses the request lines and passes them on with the
 * connection's user.
 */
#include "tests/peer/PeerSearch.h"

#include <cstdlib>
#include <map>
#include <set>

#include "core/session/UserRights.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerRecords.h"

namespace kastelo::peer
{

namespace
{

constexpr uint16_t kAccessRecords = urAccess | urApplyRecord;
// The kind is one value in bits 4 to 7, so it is compared after masking, not tested as a single
// bit: 0x140 & 0xF0 is 0x40, a reminder that is also protected.
constexpr int KindMask = 0xF0, KindReminder = 0x40, Protected = 0x100;

bool Flag(const TStringList& lines, const char* name)
{
    return Trim(lines.Values(name)) == "1";
}

// One group of the answer: the found objects of one database and fields folder.
struct TGroup {
    std::string DbId, FieldsFolderId;
    std::vector<TPeerFolderInfo> Folders;
    std::vector<const TPeerRecordRow*> Records;
};

} // namespace

TPeerSearchRequest TPeerSearchRequest::Parse(const std::string& Text)
{
    TStringList lines;
    lines.SetText(Text);
    TPeerSearchRequest r;
    r.Text = lines.Values("Text");
    r.IgnoreCase = Flag(lines, "IgnoreCase");
    r.ExactMatch = Flag(lines, "ExactMatch");
    r.DbId = Trim(lines.Values("DbId"));
    r.FolderId = Trim(lines.Values("FolderId"));
    if (SameText(r.FolderId, "null")) r.FolderId.clear();
    r.Recursive = Flag(lines, "Recursive");
    r.Alarmed = Flag(lines, "Alarmed");
    const std::string type = Trim(lines.Values("ObjectType"));
    if (!type.empty()) {
        r.Records = r.Folders = false;
        size_t start = 0;
        // For "record,folder" the comma at 6 ends the first word and the next starts at 7. The
        // last word has no comma after it and ends the loop; an empty word, as after "record,", is
        // refused as unknown.
        for (;;) {
            const size_t comma = type.find(',', start);
            const std::string word =
                Trim(type.substr(start, comma == std::string::npos ? comma : comma - start));
            if (SameText(word, "record"))
                r.Records = true;
            else if (SameText(word, "folder"))
                r.Folders = true;
            else
                throw EPeerError(TPeerSearch::UnknownObjectTypeMessage);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return r;
}

TPeerSearch::TPeerSearch(TPeerModel& model) : model_(model)
{
    AddMethods();
}

Variant TPeerSearch::Find(const std::string& user, const TPeerSearchRequest& q)
{
    // Held to the end, since the second pass asks for fields and database names again and has to
    // see the data the groups were built from.
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    TPeerFolders& folders = model_.Folders();
    TPeerRecords& records = model_.Records();
    std::vector<std::string> dbs;
    // Without a named database, those the user may not open are passed over silently; a named one
    // raises instead.
    if (q.DbId.empty()) {
        for (const auto& db : folders.DatabaseIds())
            if (model_.HasRight(user, db, urAccess, "")) dbs.push_back(db);
    } else {
        model_.Require(user, q.DbId, urAccess, "");
        dbs.push_back(q.DbId);
    }
    // Upper-casing both sides makes the comparison ignore case. An empty text matches everything,
    // even with ExactMatch.
    const std::string wanted = q.IgnoreCase ? UpperCase(q.Text) : q.Text;
    auto matches = [&](const std::string& value) {
        if (wanted.empty()) return true;
        const std::string v = q.IgnoreCase ? UpperCase(value) : value;
        return q.ExactMatch ? v == wanted : v.find(wanted) != std::string::npos;
    };
    const double now = TPeerModel::Now();

    std::vector<TGroup> groups;
    std::map<std::pair<std::string, std::string>, size_t> groupOf;
    auto group = [&](const std::string& db, const std::string& fieldsFolder) -> TGroup& {
        // The map holds an index, not a pointer, as the vector may move its groups when it grows.
        // For the same reason the returned reference is good only until the next new group.
        auto [it, fresh] = groupOf.try_emplace({db, fieldsFolder}, groups.size());
        if (fresh) groups.push_back({db, fieldsFolder, {}, {}});
        return groups[it->second];
    };
    // Kept alive for the groups, which point into it.
    std::map<std::string, std::vector<TPeerRecordRow>> rowsOf;
    std::map<std::string, std::map<std::string, TPeerFolderInfo>> folderInfo;

    for (const auto& db : dbs) {
        auto& info = folderInfo[db];
        std::map<std::string, std::vector<std::string>> children;
        for (const auto& f : folders.FoldersOf(db)) {
            info[f.Id] = f;
            children[f.ParentId].push_back(f.Id);
        }
        if (!q.FolderId.empty() && !info.count(q.FolderId))
            throw EPeerError(TPeerFolders::UnknownFolderMessage);
        // The containers searched: the start ("" = the database's own level) and, recursively, all
        // below it.
        // Without a database (all databases, reminders) every level of each is searched.
        std::set<std::string> scope = {q.FolderId};
        if (q.Recursive || q.DbId.empty()) {
            std::vector<std::string> todo = {q.FolderId};
            while (!todo.empty()) {
                const std::string id = todo.back();
                todo.pop_back();
                // insert reports whether the folder is new to the scope, so each is visited once
                // and a loop of parents would still end.
                for (const auto& c : children[id])
                    if (scope.insert(c).second) todo.push_back(c);
            }
        }
        // Rights are asked once per folder and remembered. The database's own level needs no
        // question, as access to the database was settled before.
        std::map<std::string, bool> access;
        auto mayOpen = [&](const std::string& folder) {
            auto it = access.find(folder);
            if (it != access.end()) return it->second;
            const bool ok = folder.empty() ? true : model_.HasRight(user, db, urObjectAccess, folder);
            return access[folder] = ok;
        };
        auto fieldsFolderOf = [&](const std::string& folder) {
            return folder.empty() ? std::string() : info[folder].FieldsFolderId;
        };

        // A folder is found through its parent, so the start folder is not among its own results.
        // With records wanted it joins the group of its fields folder; otherwise a database's
        // folders share the group with the empty key. A reminder search skips folders.
        if (q.Folders && !q.Alarmed)
            for (const auto& [id, f] : info)
                if (scope.count(f.ParentId) && mayOpen(f.Id) && matches(f.Name))
                    group(db, q.Records ? f.FieldsFolderId : std::string()).Folders.push_back(f);
        if (!q.Records) continue;

        // The groups take pointers into these rows, so the vector must stay unchanged from here
        // on.
        auto& rows = rowsOf[db] = records.RecordRows(db);
        std::map<std::string, std::vector<TPeerFieldInfo>> fieldsOf;
        for (const auto& r : rows) {
            if (!scope.count(r.FolderId)) continue;
            const std::string fieldsFolder = fieldsFolderOf(r.FolderId);
            auto fit = fieldsOf.find(fieldsFolder);
            if (fit == fieldsOf.end())
                fit = fieldsOf.emplace(fieldsFolder, records.FieldsOf(db, fieldsFolder)).first;
            // A title match settles the text, but the fields are still gone through because one
            // may hold a due reminder.
            bool hit = wanted.empty() || matches(r.Title);
            bool due = false;
            for (const auto& f : fit->second) {
                auto v = r.Values.find(f.Id);
                if (v == r.Values.end() || v->second.empty()) continue;
                // Only fields of type 3 are compared; skipping the protected ones keeps a search
                // from revealing a hidden value by its hits.
                if (!hit && f.DataType == 3 && !(f.Options & Protected) && !TPeerRecords::IsPredefined(f))
                    hit = matches(v->second);
                // The value is a day number in text, compared with the current time; one due
                // reminder is enough.
                if ((f.DataType == 4 || f.DataType == 5) && (f.Options & KindMask) == KindReminder)
                    due = due || std::strtod(v->second.c_str(), nullptr) <= now;
            }
            if (!hit || (q.Alarmed && !due)) continue;
            // Option bit 1 marks a record with rights of its own: these alone decide, so it may be
            // found in a folder the user cannot open, or stay hidden in one he can.
            const bool allowed =
                (r.Options & 1) ? model_.HasRight(user, db, kAccessRecords, r.Id) : mayOpen(r.FolderId);
            if (allowed) group(db, fieldsFolder).Records.push_back(&r);
        }
    }

    auto answer = TPeerModel::MakeView({{"db_id", TFieldType::ftString, 26},
                                        {"db_name", TFieldType::ftString, 150},
                                        {"fields_folder_id", TFieldType::ftString, 26},
                                        {"records", TFieldType::ftBlob}});
    for (const auto& g : groups) {
        const auto fields = records.FieldsOf(g.DbId, g.FieldsFolderId);
        std::vector<TPeerColumn> columns;
        // Folder-only answers leave the column out altogether; in mixed ones a folder row has it
        // null, which tells it from a record.
        if (q.Records) columns.push_back({"record_id", TFieldType::ftString, 26});
        // The folder's name and image, and the record columns of "GetRecords" (scripts read found
        // records as full records).
        for (TPeerColumn c : std::vector<TPeerColumn>{{"folder_id", TFieldType::ftString, 26},
                                                      {"folder_name", TFieldType::ftString, 150},
                                                      {"folder_image_id", TFieldType::ftString, 26},
                                                      {"record_title", TFieldType::ftString, 150},
                                                      {"image_id", TFieldType::ftString, 26},
                                                      {"options", TFieldType::ftInteger},
                                                      {"perm_parent_id", TFieldType::ftString, 26},
                                                      {"modified_by", TFieldType::ftInteger},
                                                      {"time_created", TFieldType::ftDateTime},
                                                      {"time_modified", TFieldType::ftDateTime},
                                                      {"user_name", TFieldType::ftString, 150}})
            columns.push_back(c);
        // Predefined fields get no value column here; the title, for one, goes into record_title.
        for (const auto& f : fields)
            if (!TPeerRecords::IsPredefined(f)) columns.push_back(TPeerRecords::ValueColumn(f));
        auto found = TPeerModel::MakeView(columns);
        auto& info = folderInfo[g.DbId];
        // Empty text is not written, so the cell stays null.
        auto setText = [&found](const char* name, const std::string& text) {
            if (!text.empty()) found->FieldByName(name).SetAsString(text);
        };
        auto setFolder = [&](const std::string& id) {
            setText("folder_id", id);
            auto it = info.find(id);
            if (id.empty() || it == info.end()) return;
            setText("folder_name", it->second.Name);
            setText("folder_image_id", it->second.ImageId);
        };
        for (const auto& f : g.Folders) {
            found->Append();
            setFolder(f.Id);
            found->Post();
        }
        for (const TPeerRecordRow* r : g.Records) {
            found->Append();
            setText("record_id", r->Id);
            setFolder(r->FolderId);
            setText("record_title", r->Title);
            setText("image_id", r->ImageId);
            found->FieldByName("options").SetAsInteger(r->Options);
            setText("perm_parent_id", r->FolderId);
            found->FieldByName("modified_by").SetAsInteger(0);
            if (r->Created != 0) found->FieldByName("time_created").SetAsDateTime(r->Created);
            if (r->Modified != 0) found->FieldByName("time_modified").SetAsDateTime(r->Modified);
            setText("user_name", r->UserName);
            for (const auto& f : fields) {
                if (TPeerRecords::IsPredefined(f)) continue;
                auto v = r->Values.find(f.Id);
                if (v == r->Values.end() || v->second.empty()) continue;
                TField& cell = found->FieldByName("f_" + f.Id);
                // The mask takes the value's place in the answer. An empty protected value was
                // skipped above, so it shows as null.
                if (f.Options & Protected)
                    cell.SetAsString(TPeerRecords::ProtectedMask);
                else
                    cell.SetValue(TPeerRecords::ValueCell(f, v->second));
            }
            found->Post();
        }
        const std::vector<uint8_t> bytes = found->RowsPacket().Write();
        answer->Append();
        answer->FieldByName("db_id").SetAsString(g.DbId);
        answer->FieldByName("db_name").SetAsString(folders.DatabaseName(g.DbId));
        if (!g.FieldsFolderId.empty()) answer->FieldByName("fields_folder_id").SetAsString(g.FieldsFolderId);
        answer->FieldByName("records").SetValue(TDbValue::FromText(std::string(bytes.begin(), bytes.end())));
        answer->Post();
    }
    return VarArrayOf({answer->RowsData()});
}

void TPeerSearch::AddMethods()
{
    // The user comes from the connection, not from the request. The handler keeps this object's
    // address, so the object has to outlive its calls.
    model_.Server().AddMethod("FindRecords", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 1, "FindRecords");
        const std::string user = model_.UserOf(c);
        return Find(user, TPeerSearchRequest::Parse(ParamStr(p, 0)));
    });
}

} // namespace kastelo::peer
