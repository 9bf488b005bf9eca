/*
 * Answers the calls that copy or move records and folders within and between the databases of a
 * TPeerModel. Both handlers take the same path: read the parameters, lock the model, check rights
 * and existence, report or settle taken names, then write. What the writes return as row images is
 * gathered in one undo entry and handed to the model's Changed, and a move may also notify others
 * about its source. Refusals are raised as EPeerError. Two control methods let tests attach a file
 * and read back received calls.
 */
#include "tests/peer/PeerTransfer.h"

#include <algorithm>
#include <set>

#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "tests/peer/PeerFiles.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerRecords.h"

namespace kastelo::peer
{

namespace
{
// Asked of the destination folder by copies and moves alike, since both add records there.
constexpr uint16_t kInsertRecords = urInsertData | urApplyRecord; // 0x26F
// Asked for a moved source record and for a destination record about to be overwritten.
constexpr uint16_t kDeleteRecords = urDeleteData | urApplyRecord; // 0x271
constexpr uint16_t kInsertFolders = urInsertData | urApplyFolder; // 0x16F
// Asked for a moved source folder and for each folder of the same name that an overwrite removes.
constexpr uint16_t kDeleteFolder = urDeleteData | urApplyObject | urApplyFolder;

// Takes the ids in three shapes: Null or Empty gives no ids, a single value "a" gives [a], and an
// array gives its items in order with duplicates kept.
std::vector<std::string> IdList(const Variant& v)
{
    std::vector<std::string> out;
    if (v.IsNull() || v.IsEmpty()) return out;
    if (!ngIsArray(v)) {
        out.push_back(ngVarToStr(v));
        return out;
    }
    for (const auto& item : ngArrayItems(v))
        out.push_back(ngVarToStr(item));
    return out;
}

Variant IdArray(const std::vector<std::string>& ids)
{
    std::vector<Variant> items;
    for (const auto& id : ids)
        items.push_back(Variant(id));
    return ngVarArray(items);
}
} // namespace

TPeerTransfer::TPeerTransfer(TPeerModel& model) : model_(model)
{
    // The registered lambdas capture this, so the object must stay alive and in place for as long
    // as the server can call them.
    AddMethods();
}

// [source db, destination db, ids, ids to overwrite or Null, destination folder, move, report
// conflicts] -> [text, new ids]. Conflicts are "@id=title" lines (a title already used in the
// destination folder); without the report a taken title gets a free one unless overwritten.
Variant TPeerTransfer::CopyRecords(TPeerConnection& c, const std::vector<Variant>& p)
{
    // Comes before the direct indexing of p[2], p[3], p[5] and p[6], which a vector does not
    // bounds-check.
    NeedParams(p, 7, "CopyRecords");
    const std::string user = model_.UserOf(c);
    const std::string srcDb = ParamStr(p, 0), dstDb = ParamStr(p, 1), dstFolder = ParamStr(p, 4);
    // The ids to overwrite are copied too: the client takes them out of the first list.
    std::vector<std::string> ids = IdList(p[2]);
    const std::vector<std::string> overwrite = IdList(p[3]);
    // With ids [a, b] and overwrite [b, c] this leaves [a, b, c]: an id in both lists is not added
    // twice.
    for (const auto& id : overwrite)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    const bool move = ngVarToBool(p[5]), report = ngVarToBool(p[6]);
    // Held from the first check to the return, so that what the checks saw still holds when the
    // rows change. The mutex is recursive, so the same thread may lock it again in a nested call.
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    TPeerRecords& records = model_.Records();
    model_.Require(user, srcDb, urAccess, "");
    model_.Require(user, dstDb, urAccess, "");
    // An empty folder id is looked up like any other here, whereas CopyFolder accepts it as the
    // top level.
    if (!model_.Folders().Folder(dstDb, dstFolder)) throw EPeerError(TPeerFolders::UnknownFolderMessage);
    model_.Require(user, dstDb, kInsertRecords, dstFolder);
    // Rights and existence first: a refused call changes nothing.
    std::set<std::string> sourceFolders;
    for (const auto& id : ids) {
        if (!records.RecordExists(srcDb, id)) throw EPeerError(TPeerRecords::UnknownRecordMessage);
        // Noted before the copying, because a move changes where the record lies. The set keeps a
        // folder once, however many of its records move.
        sourceFolders.insert(records.FolderOf(srcDb, id));
        if (move) model_.Require(user, srcDb, kDeleteRecords, records.PermObject(srcDb, id));
    }
    const std::set<std::string> overwritten(overwrite.begin(), overwrite.end());
    // This pass only reads, so a call that finds a conflict returns before a row is touched. If
    // records a "Mail" and b "Bank" both meet a taken title, the text is "@a=Mail", a line break
    // and "@b=Bank". Ids in the overwrite list are reported as well.
    if (report) {
        std::string text;
        for (const auto& id : ids) {
            const std::string title = records.TitleOf(srcDb, id);
            if (records.RecordsTitled(dstDb, dstFolder, title, move ? id : std::string()).empty()) continue;
            if (!text.empty()) text += "\r\n";
            text += "@" + id + "=" + title;
        }
        if (!text.empty()) return ngVarArray({Variant(text), ngVarArray({})});
    }

    std::vector<TPeerRowImage> rows;
    // Gets one entry per element of ids in the same order, so the reply pairs with the merged
    // list, including the overwrite ids appended to it.
    std::vector<std::string> fresh;
    // Declared outside the loop because the undo entry of a single record uses its final title,
    // which may be the free one.
    std::string title;
    // The destination is searched again for each id, so a record copied earlier in the loop counts
    // as taken for a later one with the same title.
    for (const auto& id : ids) {
        title = records.TitleOf(srcDb, id);
        // A moved record does not conflict with itself; a copy does.
        const auto taken = records.RecordsTitled(dstDb, dstFolder, title, move ? id : std::string());
        if (!taken.empty()) {
            if (overwritten.count(id)) {
                for (const auto& old : taken) {
                    // Happens when a record is copied into its own folder: removing it here would
                    // take away the source before CopyRecord reads it.
                    if (old == id) continue;
                    model_.Require(user, dstDb, kDeleteRecords, records.PermObject(dstDb, old));
                    records.RemoveRecord(old, rows);
                }
            } else {
                title = records.FreeRecordTitle(dstDb, dstFolder, title);
            }
        }
        fresh.push_back(records.CopyRecord(srcDb, id, dstDb, dstFolder, title, move, rows));
    }
    // An empty id list writes no rows and so makes neither an undo entry nor a notification.
    if (!rows.empty()) {
        TPeerUndoEntry e;
        // CopyFolder uses the same two action numbers; Kind tells the entries apart, 6 here and 5
        // there.
        e.Action = move ? 254 : 255;
        e.Kind = 6;
        e.Title = ids.size() == 1 ? title : std::to_string(ids.size()) + " records";
        e.DbId = dstDb;
        e.FolderId = dstFolder;
        e.Flags = TPeerModel::ChangedRecords;
        e.Rows = std::move(rows);
        model_.Changed(&c, user, std::move(e));
        // The undo entry names only the destination, so each distinct source folder of a move is
        // announced separately.
        if (move)
            for (const auto& f : sourceFolders)
                model_.NotifyOthers(
                    &c, "DbDataChanged",
                    ngVarArray({Variant(srcDb), Variant(f), Variant(int32_t(TPeerModel::ChangedRecords))}));
    }
    return ngVarArray({Variant(std::string()), IdArray(fresh)});
}

// [source db, destination db, source folder, destination folder ("" the top level), move,
// overwrite, report conflicts] -> [text, new folder id]. A conflict is "@id=name" of the folder
// with that name in the destination.
Variant TPeerTransfer::CopyFolder(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 7, "CopyFolder");
    const std::string user = model_.UserOf(c);
    const std::string srcDb = ParamStr(p, 0), dstDb = ParamStr(p, 1);
    const std::string folder = ParamStr(p, 2), dstFolder = ParamStr(p, 3);
    const bool move = ngVarToBool(p[4]), overwrite = ngVarToBool(p[5]), report = ngVarToBool(p[6]);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    TPeerFolders& folders = model_.Folders();
    model_.Require(user, srcDb, urAccess, "");
    model_.Require(user, dstDb, urAccess, "");
    const auto source = folders.Folder(srcDb, folder);
    if (!source) throw EPeerError(TPeerFolders::UnknownFolderMessage);
    if (!dstFolder.empty() && !folders.Folder(dstDb, dstFolder))
        throw EPeerError(TPeerFolders::UnknownFolderMessage);
    model_.Require(user, dstDb, kInsertFolders, dstFolder);
    if (move) model_.Require(user, srcDb, kDeleteFolder, folder);
    // If A holds B, moving A into B would make each the parent of the other and cut both off from
    // the top level. Ids are compared only within one database, and the top level lies inside no
    // folder.
    if (srcDb == dstDb && !dstFolder.empty() && folders.IsWithin(srcDb, dstFolder, folder))
        throw EPeerError("A folder cannot be moved or copied into itself.");
    // The folder is already in place, so its own id is answered with no change and no undo entry.
    // The rights above are still required for such a call.
    if (move && srcDb == dstDb && source->ParentId == dstFolder)
        return ngVarArray({Variant(std::string()), Variant(folder)});
    std::vector<std::string> taken = folders.ChildrenNamed(dstDb, dstFolder, source->Name);
    // A moved folder does not conflict with itself; a copy beside it does.
    if (move) taken.erase(std::remove(taken.begin(), taken.end(), folder), taken.end());
    // One entry is enough for the single folder being copied, so only the first match is named: a
    // folder f called "Mail" gives "@f=Mail" and an empty new id.
    if (report && !taken.empty())
        return ngVarArray({Variant("@" + taken.front() + "=" + source->Name), Variant(std::string())});

    std::vector<TPeerRowImage> rows;
    std::string name = source->Name;
    if (!taken.empty()) {
        // A folder is never overwritten by its own copy.
        if (overwrite && std::find(taken.begin(), taken.end(), folder) == taken.end()) {
            for (const auto& old : taken) {
                model_.Require(user, dstDb, kDeleteFolder, old);
                folders.RemoveFolder(dstDb, old, rows);
            }
        } else {
            // Reached without the overwrite flag, but also with it when a copy lands beside its
            // own source, which must survive.
            name = folders.FreeFolderName(dstDb, dstFolder, name);
        }
    }
    std::string result;
    // Within one database the folder keeps its id. Between databases the tree is copied first and
    // the source removed afterwards, since the copy reads from it, and the reply carries the id of
    // the new tree.
    if (move && srcDb == dstDb) {
        folders.MoveFolder(srcDb, folder, dstFolder, name, rows);
        result = folder;
    } else {
        result = folders.CopyFolderTree(srcDb, folder, dstDb, dstFolder, name, rows);
        // Adds to the same rows as the copy, so that one undo entry covers both halves of the
        // move.
        if (move) folders.RemoveFolder(srcDb, folder, rows);
    }
    // Needs no test for empty rows as in CopyRecords: a call that gets this far has moved or
    // copied a folder.
    TPeerUndoEntry e;
    e.Action = move ? 254 : 255;
    e.Kind = 5;
    e.Title = name;
    e.DbId = dstDb;
    e.FolderId = dstFolder;
    e.Flags = TPeerModel::ChangedTree;
    e.Rows = std::move(rows);
    model_.Changed(&c, user, std::move(e));
    // Within one database the undo entry already names the database that changed; a move across
    // two leaves the source to be announced. Null stands where CopyRecords sends a folder id.
    if (move && srcDb != dstDb)
        model_.NotifyOthers(
            &c, "DbDataChanged",
            ngVarArray({Variant(srcDb), Variant::Null(), Variant(int32_t(TPeerModel::ChangedTree))}));
    return ngVarArray({Variant(std::string()), Variant(result)});
}

void TPeerTransfer::AddMethods()
{
    // The "Peer.Model.CallsOf" lambda captures this reference and outlives the function, which
    // works because the capture binds to the server object and not to the local name.
    TPeerServer& s = model_.Server();
    s.AddMethod("CopyRecords",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return CopyRecords(c, p); });
    s.AddMethod("CopyFolder",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return CopyFolder(c, p); });
    // Control method for tests: [db, record, file name, content] attaches a file to a record.
    s.AddMethod("Peer.Model.AddFile", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 4, "Peer.Model.AddFile");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const std::string db = ParamStr(p, 0), record = ParamStr(p, 1);
        // Checked before an id is made, so a call for an unknown record adds nothing.
        if (!model_.Records().RecordExists(db, record)) throw EPeerError(TPeerRecords::UnknownRecordMessage);
        const std::string id = TPeerModel::NewId();
        model_.Files().AddFile(db, record, id, ParamStr(p, 2), {}, ParamStr(p, 3), TPeerModel::Now());
        return Variant(id);
    });
    // Control method for tests: [method] -> the parameters of every call of it received so far.
    s.AddMethod("Peer.Model.CallsOf", [&s](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 1, "Peer.Model.CallsOf");
        const std::string method = ParamStr(p, 0);
        std::vector<Variant> out;
        // Names are compared exactly and the order of Received is kept; a method without calls
        // gives an empty array.
        for (const auto& r : s.Received())
            if (r.Method == method) out.push_back(r.Params);
        return ngVarArray(out);
    });
}

} // namespace kastelo::peer
