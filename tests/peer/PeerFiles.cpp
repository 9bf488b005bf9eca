/*
 * Keeps the files attached to records and the images of databases in two model tables, and serves
 * the calls that read and change them. A change arrives as a delta without the contents: the
 * server asks the client for these piece by piece, tries the delta on a scratch view and then
 * writes the table row by row. The earlier states of the rows go into one undo entry that is
 * handed to the model. Scans and lookups move the cursor of the shared tables, so work on them
 * needs the model's lock.
 */
#include "tests/peer/PeerFiles.h"

#include <map>
#include <set>

#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "platform/db/ApplyDelta.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerRecords.h"
#include "tests/peer/PeerSession.h"

namespace kastelo::peer
{

namespace
{
constexpr uint16_t kAccessRecords = urAccess | urApplyRecord; // 0x264

// The columns as the client sees them. In an answer file_size is worked out and file_data stays
// null; in a delta file_data holds the value with which the client is asked for the contents, not
// the contents themselves.
const std::vector<TPeerColumn> kFileColumns = {
    {"file_id", TFieldType::ftString, 26},          {"record_id", TFieldType::ftString, 26},
    {"file_name", TFieldType::ftString, 250},       {"file_size", TFieldType::ftLargeint},
    {"file_descr", TFieldType::ftString, 250},      {"file_time_created", TFieldType::ftDateTime},
    {"file_time_modified", TFieldType::ftDateTime}, {"file_data", TFieldType::ftBlob},
};
// Searches by both keys, because an image id alone can match a row of another database. On true
// the cursor stays on the row, ready for Edit or Delete; on false it is at the end of the table.
bool LocateImage(TClientDataSet& t, const std::string& db, const std::string& id)
{
    for (t.First(); !t.Eof(); t.Next())
        if (Str(t, "image_id") == id && Str(t, "db_id") == db) return true;
    return false;
}
} // namespace

TPeerFiles::TPeerFiles(TPeerModel& model) : model_(model)
{
    // One table holds the files of all databases, told apart by db_id. There is no size column, as
    // the size follows from "data".
    files_ = model_.Table("files", {{"file_id", TFieldType::ftString, 26},
                                    {"db_id", TFieldType::ftString, 26},
                                    {"record_id", TFieldType::ftString, 26},
                                    {"file_name", TFieldType::ftString, 250},
                                    {"file_descr", TFieldType::ftString, 250},
                                    {"file_time_created", TFieldType::ftDateTime},
                                    {"file_time_modified", TFieldType::ftDateTime},
                                    {"data", TFieldType::ftBlob}});
    images_ = model_.Table("images", {{"image_id", TFieldType::ftString, 26},
                                      {"db_id", TFieldType::ftString, 26},
                                      {"image", TFieldType::ftBlob},
                                      {"image32", TFieldType::ftBlob},
                                      {"deleted", TFieldType::ftInteger},
                                      {"image_position", TFieldType::ftInteger}});
    AddMethods();
}

TPeerFiles::~TPeerFiles() = default;

// Stores a file directly, with no rights check and no undo entry. The one time given serves as
// both the created and the modified time.
void TPeerFiles::AddFile(const std::string& db, const std::string& record, const std::string& id,
                         const std::string& name, const std::string& description, const std::string& data,
                         double time)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    TClientDataSet& t = *files_;
    t.Append();
    t.FieldByName("file_id").SetAsString(id);
    t.FieldByName("db_id").SetAsString(db);
    t.FieldByName("record_id").SetAsString(record);
    t.FieldByName("file_name").SetAsString(name);
    t.FieldByName("file_descr").SetAsString(description);
    t.FieldByName("file_time_created").SetAsDateTime(time);
    t.FieldByName("file_time_modified").SetAsDateTime(time);
    t.FieldByName("data").SetValue(TDbValue::FromText(data));
    t.Post();
    // SetHasFiles reports the rows it changes for undo; the list is dropped here, so marking the
    // record cannot be undone either.
    std::vector<TPeerRowImage> ignored;
    model_.Records().SetHasFiles(db, record, true, ignored);
}

void TPeerFiles::AddImage(const std::string& db, const std::string& id, const std::string& image,
                          int position)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    TClientDataSet& t = *images_;
    t.Append();
    t.FieldByName("image_id").SetAsString(id);
    t.FieldByName("db_id").SetAsString(db);
    // Both variants get the same bytes. An empty image leaves both columns null, which gives a row
    // with a position but no picture.
    if (!image.empty()) {
        t.FieldByName("image").SetValue(TDbValue::FromText(image));
        t.FieldByName("image32").SetValue(TDbValue::FromText(image));
    }
    t.FieldByName("deleted").SetAsInteger(0);
    t.FieldByName("image_position").SetAsInteger(position);
    t.Post();
}

// Looks at the record id alone, whatever the database. It takes no lock and leaves the cursor
// elsewhere, so the caller must hold the lock and locate its row again afterwards.
bool TPeerFiles::HasFiles(const std::string& record) const
{
    TClientDataSet& t = *files_;
    for (t.First(); !t.Eof(); t.Next())
        if (Str(t, "record_id") == record) return true;
    return false;
}

// Deletes the files of a record and adds their earlier states to the caller's undo rows. The
// caller holds the lock and sees to the record's mark for having files, which is not touched here.
void TPeerFiles::DeleteFilesOf(const std::string& record, std::vector<TPeerRowImage>& rows)
{
    // The ids are collected first, since deleting during the scan would move the cursor and could
    // skip rows.
    std::vector<std::string> ids;
    TClientDataSet& t = *files_;
    for (t.First(); !t.Eof(); t.Next())
        if (Str(t, "record_id") == record) ids.push_back(Str(t, "file_id"));
    for (const auto& id : ids) {
        // The row must be captured while it still exists. The lookup after that puts the cursor on
        // the row to delete, wherever the capture left it.
        rows.push_back(TPeerModel::Capture(t, "file_id", id));
        if (t.Locate("file_id", Variant(id))) t.Delete();
    }
}

// Copies the files of a record, contents included, to another record, which may be in another
// database. The result says whether there was anything to copy; the target record's mark for
// having files is left to the caller.
bool TPeerFiles::CopyFilesOf(const std::string& record, const std::string& dstDb,
                             const std::string& dstRecord, std::vector<TPeerRowImage>& rows)
{
    TClientDataSet& t = *files_;
    // The rows are read out completely before the first append. Otherwise the scan could meet its
    // own copies when source and target are the same record, and would not end.
    std::vector<std::vector<TDbValue>> copies;
    for (t.First(); !t.Eof(); t.Next()) {
        if (Str(t, "record_id") != record) continue;
        std::vector<TDbValue> row;
        for (int i = 0; i < t.FieldCount(); ++i)
            row.push_back(t.Fields(i).Value());
        copies.push_back(std::move(row));
    }
    for (auto& row : copies) {
        const std::string id = TPeerModel::NewId();
        // No row has this id yet, so what is captured is the state before the copy was there.
        rows.push_back(TPeerModel::Capture(t, "file_id", id));
        t.Append();
        for (int i = 0; i < t.FieldCount(); ++i)
            t.Fields(i).SetValue(row[static_cast<size_t>(i)]);
        // These three must come after the loop above, which has just filled them with the ids of
        // the source row.
        t.FieldByName("file_id").SetAsString(id);
        t.FieldByName("db_id").SetAsString(dstDb);
        t.FieldByName("record_id").SetAsString(dstRecord);
        t.Post();
    }
    return !copies.empty();
}

// Gets the contents of one upload from the client by asking with the same id until a null or empty
// answer marks the end. Pieces of 100, 100 and 50 bytes thus take four calls and give 250 bytes.
// No answer, an error from the client or too much data ends the upload with an exception, and the
// pieces so far are lost.
std::string TPeerFiles::Fetch(TPeerConnection& c, const Variant& fileId)
{
    std::string all;
    for (;;) {
        const TPeerClientReply r = c.CallClient("GetFileContents", fileId);
        if (!r.Answered) throw EPeerError("The client did not answer.");
        // The client's own message and code are passed on, so the caller sees the cause of the
        // failure.
        if (r.IsError) throw EPeerError(r.ErrorMessage, r.ErrorCode);
        if (r.Result.IsNull() || r.Result.IsEmpty()) return all;
        const auto bytes = VarArrayBytes(r.Result);
        // Checked before the piece is added, so the text never grows beyond MaxUpload; a total of
        // exactly MaxUpload is still accepted.
        if (all.size() + bytes.size() > MaxUpload) throw EPeerError(UploadTooLargeMessage);
        all.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
}

// Lists the files of one record or of an array of records, without their contents.
Variant TPeerFiles::GetFiles(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 2, "GetFiles");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Require(user, db, urAccess, "");
    std::vector<std::string> ids;
    if (ngIsArray(p[1]))
        for (const auto& v : ngArrayItems(p[1]))
            ids.push_back(ngVarToStr(v));
    else
        ids.push_back(ParamStr(p, 1));
    // "-" stands for no record (a new one): the columns only.
    std::erase(ids, std::string("-"));
    // Rights are checked for each record before a row is read, so one refused record fails the
    // whole call instead of shortening the list.
    for (const auto& id : ids)
        model_.Require(user, db, kAccessRecords, model_.Records().PermObject(db, id));
    // As a set, a record id that was sent twice still gives its files once.
    const std::set<std::string> wanted(ids.begin(), ids.end());
    auto view = TPeerModel::MakeView(kFileColumns);
    TClientDataSet& t = *files_;
    for (t.First(); !t.Eof(); t.Next()) {
        if (Str(t, "db_id") != db || !wanted.count(Str(t, "record_id"))) continue;
        view->Append();
        for (const char* f :
             {"file_id", "record_id", "file_name", "file_descr", "file_time_created", "file_time_modified"})
            view->FieldByName(f).SetValue(t.FieldByName(f).Value());
        // The size is counted from the stored bytes, so a file without contents shows 0.
        view->FieldByName("file_size")
            .SetAsLargeInt(static_cast<int64_t>(t.FieldByName("data").Value().Text().size()));
        view->Post();
    }
    return view->RowsData();
}

// Applies the client's changes to files in stages: rights and uploads, a trial on a view, the
// table itself, the records' marks, and last the undo entry. A refused right, a failed upload or
// an error in the trial ends the call before the table is changed.
Variant TPeerFiles::ApplyFiles(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 2, "ApplyFiles");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Require(user, db, urAccess, "");
    const TDataPacket delta = DeltaOf(p[1]);
    const TDeltaReader reader(delta);
    auto text = [](const TDbValue& v) { return std::string(v.Text()); };
    // Rights per record, and the uploads, before anything changes.
    std::set<std::string> records;
    std::map<int, std::string> uploads;
    for (int i = 0; i < reader.Count(); ++i) {
        const bool del = reader.UpdateKind(i) == TUpdateKind::ukDelete;
        // A deleted row has its values on the old side of the delta, so the record id must be read
        // from there.
        const std::string record =
            text(del ? reader.OldValue(i, "record_id") : reader.NewValue(i, "record_id"));
        model_.Require(user, db, urManageAttachments, model_.Records().PermObject(db, record));
        records.insert(record);
        // Contents are fetched for new files and for files whose file_data was changed; renaming a
        // file asks the client for nothing. Uploads are kept by the row number in the delta, which
        // the writing loop below uses again.
        if (!del && reader.FieldIndex("file_data") >= 0 && !reader.NewValue(i, "file_data").IsNull() &&
            (reader.UpdateKind(i) == TUpdateKind::ukInsert || reader.FieldChanged(i, "file_data")))
            uploads[i] = Fetch(c, Variant(text(reader.NewValue(i, "file_data"))));
    }
    auto view = TPeerModel::MakeView(kFileColumns);
    TClientDataSet& t = *files_;
    for (t.First(); !t.Eof(); t.Next()) {
        if (Str(t, "db_id") != db || !records.count(Str(t, "record_id"))) continue;
        view->Append();
        for (const char* f :
             {"file_id", "record_id", "file_name", "file_descr", "file_time_created", "file_time_modified"})
            view->FieldByName(f).SetValue(t.FieldByName(f).Value());
        view->FieldByName("file_size")
            .SetAsLargeInt(static_cast<int64_t>(t.FieldByName("data").Value().Text().size()));
        view->Post();
    }
    // A trial run: the view is thrown away afterwards, and an exception here leaves the stored
    // files as they were.
    ApplyDelta(*view, delta, "file_id");

    std::vector<TPeerRowImage> rows;
    std::string lastRecord;
    for (int i = 0; i < reader.Count(); ++i) {
        const TUpdateKind kind = reader.UpdateKind(i);
        if (kind == TUpdateKind::ukDelete) {
            const std::string id = text(reader.OldValue(i, "file_id"));
            rows.push_back(TPeerModel::Capture(t, "file_id", id));
            if (t.Locate("file_id", Variant(id))) t.Delete();
            lastRecord = text(reader.OldValue(i, "record_id"));
            continue;
        }
        std::string id = text(reader.NewValue(i, "file_id"));
        if (kind == TUpdateKind::ukInsert) {
            // An empty id or "-" means that the client left the choice to the server; another id
            // is kept as sent.
            id = (id.empty() || id == "-") ? TPeerModel::NewId() : id;
            rows.push_back(TPeerModel::Capture(t, "file_id", id));
            t.Append();
            t.FieldByName("file_id").SetAsString(id);
            t.FieldByName("db_id").SetAsString(db);
        } else {
            // Captured before the lookup, because Edit works on the row under the cursor and
            // nothing may move it in between.
            rows.push_back(TPeerModel::Capture(t, "file_id", id));
            if (!t.Locate("file_id", Variant(id))) throw EPeerError(std::string(kRecordChangedMessage));
            t.Edit();
        }
        // A new row takes each of these columns that the delta has; an existing row takes the
        // changed ones alone, so the others keep their stored values.
        for (const char* f :
             {"record_id", "file_name", "file_descr", "file_time_created", "file_time_modified"})
            if (reader.FieldIndex(f) >= 0 && (kind == TUpdateKind::ukInsert || reader.FieldChanged(i, f)))
                t.FieldByName(f).SetValue(reader.NewValue(i, f));
        // Without an upload the stored contents stay, and a new file has none.
        if (uploads.count(i)) t.FieldByName("data").SetValue(TDbValue::FromText(uploads[i]));
        t.Post();
        lastRecord = Str(t, "record_id");
    }
    std::string folder;
    for (const auto& record : records) {
        // Done after all rows are written, so that the mark follows the final state: a record that
        // lost its last file and got a new one in the same delta stays marked. The record rows
        // changed here join the same undo entry as the files.
        model_.Records().SetHasFiles(db, record, HasFiles(record), rows);
        folder = model_.Records().FolderOf(db, record);
    }
    // An empty delta leaves no rows and so makes no undo entry and sends no change.
    if (!rows.empty()) {
        TPeerUndoEntry e;
        e.Action = 2;
        e.Kind = 10;
        e.DbId = db;
        e.FolderId = folder;
        e.RecordId = lastRecord;
        e.Flags = TPeerModel::ChangedRecords;
        e.Rows = std::move(rows);
        model_.Changed(&c, user, std::move(e));
    }
    return Variant();
}

// Lists the images of a database, including those whose deleted value is set, as the client gets
// that state in its own column. The mode decides how much picture data goes along: 1 fills
// "image", 2 and 3 fill both variants, and 4 leaves both null.
Variant TPeerFiles::GetImages(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 2, "GetImages");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    const int mode = ngVarToInt(p[1]);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Require(user, db, urAccess, "");
    auto view = TPeerModel::MakeView({{"image_id", TFieldType::ftString, 26},
                                      {"image", TFieldType::ftBlob},
                                      {"image32", TFieldType::ftBlob},
                                      {"deleted", TFieldType::ftInteger},
                                      {"image_position", TFieldType::ftInteger}});
    TClientDataSet& t = *images_;
    for (t.First(); !t.Eof(); t.Next()) {
        if (Str(t, "db_id") != db) continue;
        view->Append();
        view->FieldByName("image_id").SetAsString(Str(t, "image_id"));
        // 1: without the 32-bit variant; 4 (customising): positions and states only.
        if (mode != 4) view->FieldByName("image").SetValue(t.FieldByName("image").Value());
        if (mode == 2 || mode == 3) view->FieldByName("image32").SetValue(t.FieldByName("image32").Value());
        view->FieldByName("deleted").SetAsInteger(t.FieldByName("deleted").AsInteger());
        view->FieldByName("image_position").SetAsInteger(t.FieldByName("image_position").AsInteger());
        view->Post();
    }
    return view->RowsData();
}

// Applies changes to images in the same stages as ApplyFiles, but with one right for the whole
// database instead of one per record.
Variant TPeerFiles::ApplyImages(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 2, "ApplyImages");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Require(user, db, urManageImages, "");
    const TDataPacket delta = DeltaOf(p[1]);
    const TDeltaReader reader(delta);
    auto text = [](const TDbValue& v) { return std::string(v.Text()); };
    // Kept by row number and column name, since one row can bring two uploads, one for each
    // variant.
    std::map<std::pair<int, std::string>, std::string> uploads;
    for (int i = 0; i < reader.Count(); ++i) {
        if (reader.UpdateKind(i) == TUpdateKind::ukDelete) continue;
        for (const char* f : {"image", "image32"})
            if (reader.FieldIndex(f) >= 0 && !reader.NewValue(i, f).IsNull() &&
                (reader.UpdateKind(i) == TUpdateKind::ukInsert || reader.FieldChanged(i, f)))
                uploads[{i, f}] = Fetch(c, Variant(text(reader.NewValue(i, f))));
    }
    auto view = TPeerModel::MakeView({{"image_id", TFieldType::ftString, 26},
                                      {"deleted", TFieldType::ftInteger},
                                      {"image_position", TFieldType::ftInteger}});
    TClientDataSet& t = *images_;
    for (t.First(); !t.Eof(); t.Next()) {
        if (Str(t, "db_id") != db) continue;
        view->Append();
        view->FieldByName("image_id").SetAsString(Str(t, "image_id"));
        view->FieldByName("deleted").SetAsInteger(t.FieldByName("deleted").AsInteger());
        view->FieldByName("image_position").SetAsInteger(t.FieldByName("image_position").AsInteger());
        view->Post();
    }
    ApplyDelta(*view, delta, "image_id");
    std::vector<TPeerRowImage> rows;
    for (int i = 0; i < reader.Count(); ++i) {
        const TUpdateKind kind = reader.UpdateKind(i);
        // Except for a new image, the row is looked up by the id it had before the change.
        std::string id = text(kind == TUpdateKind::ukInsert ? reader.NewValue(i, "image_id")
                                                            : reader.OldValue(i, "image_id"));
        if (kind == TUpdateKind::ukInsert && (id.empty() || id == "-")) id = TPeerModel::NewId();
        // The same image id may be in several databases (a copy keeps the id); undo keeps the
        // images of ids that are this database's alone.
        const bool elsewhere = t.Locate("image_id", Variant(id)) && Str(t, "db_id") != db;
        const bool found = LocateImage(t, db, id);
        if (found || !elsewhere) rows.push_back(TPeerModel::Capture(t, "image_id", id));
        // Puts the cursor back on this database's row after the capture, because Delete and Edit
        // below work on the current row.
        if (found) LocateImage(t, db, id);
        if (kind == TUpdateKind::ukDelete) {
            // Deleting an image that is no longer there is passed over without an error.
            if (found) t.Delete();
            continue;
        }
        // A new image whose id this database already has becomes a change of the existing row, so
        // the id stays single within the database. A change to an image that is not there is
        // refused.
        if (kind == TUpdateKind::ukInsert && !found) {
            t.Append();
            t.FieldByName("image_id").SetAsString(id);
            t.FieldByName("db_id").SetAsString(db);
            t.FieldByName("deleted").SetAsInteger(0);
        } else {
            if (!found) throw EPeerError(std::string(kRecordChangedMessage));
            t.Edit();
        }
        // A null in the delta is skipped, so it cannot clear the state or the position; a new row
        // without a deleted value keeps the 0 set above.
        for (const char* f : {"deleted", "image_position"})
            if (reader.FieldIndex(f) >= 0 && (kind == TUpdateKind::ukInsert || reader.FieldChanged(i, f)) &&
                !reader.NewValue(i, f).IsNull())
                t.FieldByName(f).SetValue(reader.NewValue(i, f));
        for (const char* f : {"image", "image32"})
            if (uploads.count({i, f})) t.FieldByName(f).SetValue(TDbValue::FromText(uploads[{i, f}]));
        t.Post();
    }
    if (!rows.empty()) {
        TPeerUndoEntry e;
        e.Action = 2;
        e.Kind = 9;
        e.DbId = db;
        e.Flags = TPeerModel::ChangedImages;
        e.Rows = std::move(rows);
        model_.Changed(&c, user, std::move(e));
    }
    return Variant();
}

// Hands out one file for a download. An unknown id, or a file of another database, gives false
// with the output values untouched, while a missing right raises an exception. The audit entry is
// written after the rights check, so it records granted downloads.
bool TPeerFiles::Extract(TPeerConnection& c, const std::string& db, const std::string& id, std::string& name,
                         std::vector<uint8_t>& data, Variant& time)
{
    const std::string user = model_.UserOf(c);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    TClientDataSet& t = *files_;
    // The file is found by its id alone and then compared with the database asked for, so knowing
    // an id from elsewhere is not enough.
    if (!t.Locate("file_id", Variant(id)) || Str(t, "db_id") != db) return false;
    const std::string record = Str(t, "record_id");
    name = Str(t, "file_name");
    const std::string_view bytes = t.FieldByName("data").Value().Text();
    data.assign(bytes.begin(), bytes.end());
    time = Variant::FromDate(t.FieldByName("file_time_modified").AsFloat());
    model_.Require(user, db, urExtractAttachments, model_.Records().PermObject(db, record));
    model_.Audit(user, 7, 10, db, id, name);
    return true;
}

void TPeerFiles::AddMethods()
{
    // The functions registered here keep a pointer to this object, so it must live as long as the
    // server and the session may call them.
    TPeerServer& s = model_.Server();
    s.AddMethod("GetFiles",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return GetFiles(c, p); });
    s.AddMethod("ApplyFiles",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return ApplyFiles(c, p); });
    s.AddMethod("GetImages",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return GetImages(c, p); });
    // A download does not come in as a server method of this class: the session calls this
    // function, which leads to Extract.
    model_.Session().FileSource = [this](TPeerConnection& c, const std::string& db, const std::string& id,
                                         std::string& name, std::vector<uint8_t>& data,
                                         Variant& time) { return Extract(c, db, id, name, data, time); };
    s.AddMethod("ApplyImages",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return ApplyImages(c, p); });
}

} // namespace kastelo::peer
