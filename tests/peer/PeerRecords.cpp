/*
 * Keeps sections, field definitions, records and field values in four tables of the model and
 * answers the remote methods that read and change them. AddMethods registers the handlers; a
 * handler finds its user, takes the model's lock, checks rights and then works on the tables. The
 * tables have one cursor each, shared by the methods here, so a lookup in one method moves the row
 * another is reading, and the code locates again before it edits. Changes to records and values
 * first push an image of the row as it was, and these images feed the undo entry or a rollback.
 * Record views are built from the fixed columns plus one "f_" column per field that is not
 * predefined.
 */
#include "tests/peer/PeerRecords.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "platform/db/ApplyDelta.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerFiles.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerPermissions.h"

namespace kastelo::peer
{

namespace
{
// A right on records is the plain right combined with urApplyRecord. GetRecords asks for the first
// of these on records that hold their own permission rows; ApplyRecords asks for the others, by
// the kind of change.
constexpr uint16_t kAccessRecords = urAccess | urApplyRecord;     // 0x264
constexpr uint16_t kInsertRecords = urInsertData | urApplyRecord; // 0x26F
constexpr uint16_t kModifyRecords = urModifyData | urApplyRecord; // 0x270
constexpr uint16_t kDeleteRecords = urDeleteData | urApplyRecord; // 0x271

// Record columns that predefined fields (options & 0xF) are stored in.
const char* PredefinedColumn(int options)
{
    // Only the low four bits choose the column, so options 0x102 gives 2 and "time_created"
    // although 0x100 is set too. A null result, as for 0 or 5, means that the value lives in the
    // field_values table; many loops here use it as that test.
    switch (options & 0xF) {
    case 1:
        return "record_title";
    case 2:
        return "time_created";
    case 3:
        return "time_modified";
    case 4:
        return "user_name";
    default:
        return nullptr;
    }
}

// 17 significant digits are enough for any double to come back unchanged from its text, so 0.1 is
// stored as "0.10000000000000001" and reads back as the same number. The longest result has 24
// characters, which fits the buffer.
std::string NumberText(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// A stored value (text) as the cell of its field type.
TDbValue CellOf(int dataType, const std::string& text)
{
    // No text means no value: the cell stays empty instead of becoming 0 or an empty string. This
    // matches SetValue, which keeps no row for an empty text.
    if (text.empty()) return {};
    // Types 1 and 6 are whole numbers, 2 is a plain float, and 4 and 5 are date-times kept as
    // floating numbers. The conversions do not report bad text: "12x" reads as 12 and "x" as 0.
    switch (dataType) {
    case 1:
    case 6:
        return TDbValue::FromInt(std::strtoll(text.c_str(), nullptr, 10));
    case 2:
    case 4:
    case 5:
        return TDbValue::FromFloat(std::strtod(text.c_str(), nullptr));
    default:
        return TDbValue::FromText(text);
    }
}

// A cell as stored text.
std::string TextOf(const TDbValue& v)
{
    // Null and NotChanged both give an empty text, which SetValue takes as an order to delete. A
    // caller therefore has to find out whether the cell changed before it converts it, as
    // ApplyRecords does.
    switch (v.GetKind()) {
    case TDbValue::Kind::Null:
    case TDbValue::Kind::NotChanged:
        return {};
    case TDbValue::Kind::Bool:
        return v.Bool() ? "1" : "0";
    case TDbValue::Kind::Int:
        return std::to_string(v.Int());
    case TDbValue::Kind::Float:
        return NumberText(v.Float());
    case TDbValue::Kind::Text:
        return std::string(v.Text());
    }
    return {};
}

// Gives the column type and, through Size, the width that goes with it. Text is a memo without a
// width, except for a predefined text field, which gets 150 characters like the record_title and
// user_name columns it stands for. A type outside 1 to 6 throws, so no view is built with a column
// of unknown type.
TFieldType ColumnType(const TPeerFieldInfo& f, int& size)
{
    size = 0;
    switch (f.DataType) {
    case 1:
    case 6:
        return TFieldType::ftInteger;
    case 2:
        return TFieldType::ftFloat;
    case 3:
        if (f.Options & 0xF) {
            size = 150;
            return TFieldType::ftString;
        }
        return TFieldType::ftMemo;
    case 4:
    case 5:
        return TFieldType::ftDateTime;
    default:
        throw EPeerError(TPeerRecords::UnknownFieldTypeMessage);
    }
}

// The columns that start every record view. perm_parent_id and modified_by have no counterpart in
// the records table: FillRow works out the first and sets the second to 0.
const std::vector<TPeerColumn> kRecordColumns = {
    {"record_id", TFieldType::ftString, 26},      {"folder_id", TFieldType::ftString, 26},
    {"options", TFieldType::ftInteger},           {"image_id", TFieldType::ftString, 26},
    {"perm_parent_id", TFieldType::ftString, 26}, {"modified_by", TFieldType::ftInteger},
    {"record_title", TFieldType::ftString, 150},  {"time_created", TFieldType::ftDateTime},
    {"time_modified", TFieldType::ftDateTime},    {"user_name", TFieldType::ftString, 150},
};

// Empty parts are kept and blanks are not trimmed: "a,, b" gives "a", "" and " b", and an empty
// string gives one empty part. GetRecords trims the names itself.
std::vector<std::string> SplitList(const std::string& s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t e = s.find(',', start);
        out.push_back(s.substr(start, e == std::string::npos ? std::string::npos : e - start));
        if (e == std::string::npos) return out;
        start = e + 1;
    }
}

} // namespace

TPeerRecords::TPeerRecords(TPeerModel& model) : model_(model)
{
    // There is no position column here or in the fields table. The order of the rows is the
    // position, so appending puts an entry last and Reorder has to rewrite rows to move one.
    sections_ = model_.Table("sections", {{"section_id", TFieldType::ftString, 26},
                                          {"db_id", TFieldType::ftString, 26},
                                          {"folder_id", TFieldType::ftString, 26},
                                          {"section_name", TFieldType::ftString, 150}});
    fields_ = model_.Table("fields", {{"field_id", TFieldType::ftString, 26},
                                      {"db_id", TFieldType::ftString, 26},
                                      {"folder_id", TFieldType::ftString, 26},
                                      {"section_id", TFieldType::ftString, 26},
                                      {"field_name", TFieldType::ftString, 150},
                                      {"data_type", TFieldType::ftInteger},
                                      {"options", TFieldType::ftInteger},
                                      {"default_value", TFieldType::ftString, 250},
                                      {"dict", TFieldType::ftMemo}});
    records_ = model_.Table("records", {{"record_id", TFieldType::ftString, 26},
                                        {"db_id", TFieldType::ftString, 26},
                                        {"folder_id", TFieldType::ftString, 26},
                                        {"options", TFieldType::ftInteger},
                                        {"image_id", TFieldType::ftString, 26},
                                        {"record_title", TFieldType::ftString, 150},
                                        {"time_created", TFieldType::ftDateTime},
                                        {"time_modified", TFieldType::ftDateTime},
                                        {"user_name", TFieldType::ftString, 150}});
    // value_id is the record id, "/" and the field id: 26 + 1 + 26 = 53 characters at most, within
    // the 60 given. One key per pair lets a single Locate find a value. Rows carry no database id;
    // it follows from the record.
    values_ = model_.Table("field_values", {{"value_id", TFieldType::ftString, 60},
                                            {"record_id", TFieldType::ftString, 26},
                                            {"field_id", TFieldType::ftString, 26},
                                            {"value", TFieldType::ftMemo}});
    // Comes last because the handlers use the four tables created above.
    AddMethods();
}

TPeerRecords::~TPeerRecords() = default;

// Appends the section as the last one of its folder, without looking for an existing id, so the
// caller has to supply a new one. The lock is recursive, so a caller that already holds it can
// come in here.
void TPeerRecords::AddSection(const std::string& db, const std::string& folder, const std::string& id,
                              const std::string& name)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    sections_->Append();
    sections_->FieldByName("section_id").SetAsString(id);
    sections_->FieldByName("db_id").SetAsString(db);
    sections_->FieldByName("folder_id").SetAsString(folder);
    sections_->FieldByName("section_name").SetAsString(name);
    sections_->Post();
}

void TPeerRecords::AddField(const std::string& db, const std::string& folder, const TPeerFieldInfo& f)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    // Checked before Append, so a refused type leaves no half-filled row open in the table.
    if (f.DataType < 1 || f.DataType > 6) throw EPeerError(UnknownFieldTypeMessage);
    TClientDataSet& t = *fields_;
    t.Append();
    t.FieldByName("field_id").SetAsString(f.Id);
    t.FieldByName("db_id").SetAsString(db);
    t.FieldByName("folder_id").SetAsString(folder);
    t.FieldByName("section_id").SetAsString(f.SectionId);
    t.FieldByName("field_name").SetAsString(f.Name);
    t.FieldByName("data_type").SetAsInteger(f.DataType);
    t.FieldByName("options").SetAsInteger(f.Options);
    // An empty default or dictionary is left unset in the new row, and FieldsOf reads it back as
    // an empty string.
    if (!f.DefaultValue.empty()) t.FieldByName("default_value").SetAsString(f.DefaultValue);
    if (!f.Dict.empty()) t.FieldByName("dict").SetAsString(f.Dict);
    t.Post();
}

// Adds a record with its values, given as pairs of field id and text. Neither the record id nor
// the value keys are checked for duplicates, so the id has to be new and a field may occur only
// once in Values. No row images are taken, so this addition cannot be undone through them.
void TPeerRecords::AddRecord(const std::string& db, const std::string& folder, const std::string& id,
                             const std::string& title, const std::string& image, int options,
                             const std::vector<std::pair<std::string, std::string>>& values, double created,
                             const std::string& author)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    TClientDataSet& t = *records_;
    t.Append();
    t.FieldByName("record_id").SetAsString(id);
    t.FieldByName("db_id").SetAsString(db);
    t.FieldByName("folder_id").SetAsString(folder);
    t.FieldByName("options").SetAsInteger(options);
    t.FieldByName("image_id").SetAsString(image);
    t.FieldByName("record_title").SetAsString(title);
    t.FieldByName("time_created").SetAsDateTime(created);
    // The modification time starts equal to the creation time. ApplyRecords later compares it with
    // the time the client read, to notice a change by someone else.
    t.FieldByName("time_modified").SetAsDateTime(created);
    t.FieldByName("user_name").SetAsString(author);
    t.Post();
    // A new record has no values yet: they are appended without a search.
    TClientDataSet& v = *values_;
    for (const auto& [field, text] : values) {
        // An empty value is represented by having no row at all, the same rule that SetValue
        // keeps.
        if (text.empty()) continue;
        v.Append();
        v.FieldByName("value_id").SetAsString(id + "/" + field);
        v.FieldByName("record_id").SetAsString(id);
        v.FieldByName("field_id").SetAsString(field);
        v.FieldByName("value").SetAsString(text);
        v.Post();
    }
}

// Returns the definitions in table order, which is their display order. The folder asked for is
// the one that holds the definitions (FieldsFolderId), which may differ from the folder of the
// records; "" stands for the database's own fields. The walk leaves the cursor of the fields table
// at its end.
std::vector<TPeerFieldInfo> TPeerRecords::FieldsOf(const std::string& db,
                                                   const std::string& fieldsFolder) const
{
    std::vector<TPeerFieldInfo> out;
    TClientDataSet& t = *fields_;
    for (t.First(); !t.Eof(); t.Next())
        if (Str(t, "db_id") == db && Str(t, "folder_id") == fieldsFolder)
            out.push_back({Str(t, "field_id"), Str(t, "section_id"), Str(t, "field_name"),
                           Str(t, "default_value"), Str(t, "dict"), t.FieldByName("data_type").AsInteger(),
                           t.FieldByName("options").AsInteger()});
    return out;
}

std::vector<TPeerRecordInfo> TPeerRecords::RecordsOf(const std::string& db, const std::string& folder) const
{
    std::vector<TPeerRecordInfo> out;
    TClientDataSet& t = *records_;
    for (t.First(); !t.Eof(); t.Next())
        if (Str(t, "db_id") == db && Str(t, "folder_id") == folder)
            out.push_back({Str(t, "record_id"), folder, t.FieldByName("options").AsInteger()});
    return out;
}

// Bit 1 of a record's options marks it as holding permission rows of its own. Options 3 and 0x11
// are both listed, while 2, the attachment bit alone, is not.
std::vector<TPeerRecordInfo> TPeerRecords::OwnPermissionRecords(const std::string& db) const
{
    std::vector<TPeerRecordInfo> out;
    TClientDataSet& t = *records_;
    for (t.First(); !t.Eof(); t.Next())
        if (Str(t, "db_id") == db && (t.FieldByName("options").AsInteger() & 1))
            out.push_back({Str(t, "record_id"), Str(t, "folder_id"), t.FieldByName("options").AsInteger()});
    return out;
}

// On success the cursor of the records table stands on the record, and several methods read its
// columns right after this call without locating again. An empty id, or an id that belongs to
// another database, counts as missing.
bool TPeerRecords::RecordExists(const std::string& db, const std::string& id) const
{
    return !id.empty() && records_->Locate("record_id", Variant(id)) && Str(*records_, "db_id") == db;
}

std::string TPeerRecords::FolderOf(const std::string& db, const std::string& record) const
{
    if (!RecordExists(db, record)) throw EPeerError(UnknownRecordMessage);
    return Str(*records_, "folder_id");
}

// The object to check a record's rights on: the record when bit 1 is set, otherwise its folder.
// With options 3 the result is the record, with options 2 the folder. The folder is returned even
// when it inherits its own rows from further up. The cursor stays on the record, which
// GetProtectedField uses.
std::string TPeerRecords::PermObject(const std::string& db, const std::string& record) const
{
    if (!RecordExists(db, record)) throw EPeerError(UnknownRecordMessage);
    return (records_->FieldByName("options").AsInteger() & 1) ? record : Str(*records_, "folder_id");
}

// A missing row reads as an empty text, so a value that was never set and one that was cleared
// look the same.
std::string TPeerRecords::StoredValue(const std::string& record, const std::string& field) const
{
    if (!values_->Locate("value_id", Variant(record + "/" + field))) return {};
    return Str(*values_, "value");
}

// Collects all records of a database with their values in one pass over each table. Index maps a
// record id to its place in the result, so each value row goes straight to its record instead of
// every record searching for its values. Value rows of other databases are not in the index and
// are skipped.
std::vector<TPeerRecordRow> TPeerRecords::RecordRows(const std::string& db) const
{
    std::vector<TPeerRecordRow> out;
    std::map<std::string, size_t> index;
    TClientDataSet& r = *records_;
    for (r.First(); !r.Eof(); r.Next()) {
        if (Str(r, "db_id") != db) continue;
        index[Str(r, "record_id")] = out.size();
        out.push_back({Str(r, "record_id"),
                       Str(r, "folder_id"),
                       Str(r, "record_title"),
                       Str(r, "image_id"),
                       r.FieldByName("options").AsInteger(),
                       {},
                       r.FieldByName("time_created").AsFloat(),
                       r.FieldByName("time_modified").AsFloat(),
                       Str(r, "user_name")});
    }
    TClientDataSet& v = *values_;
    for (v.First(); !v.Eof(); v.Next()) {
        auto it = index.find(Str(v, "record_id"));
        if (it != index.end()) out[it->second].Values[Str(v, "field_id")] = Str(v, "value");
    }
    return out;
}

bool TPeerRecords::IsPredefined(const TPeerFieldInfo& field)
{
    return PredefinedColumn(field.Options) != nullptr;
}

// The column name is "f_" followed by the field id, the same naming that RecordColumns, FillRow
// and the deltas in ApplyRecords use. A change of it has to be made in all of them.
TPeerColumn TPeerRecords::ValueColumn(const TPeerFieldInfo& field)
{
    int size = 0;
    const TFieldType type = ColumnType(field, size);
    return {"f_" + field.Id, type, size};
}

TDbValue TPeerRecords::ValueCell(const TPeerFieldInfo& field, const std::string& text)
{
    return CellOf(field.DataType, text);
}

// Sets, replaces or removes one value. An empty text deletes an existing row and otherwise does
// nothing; any other text edits the row or appends one under the combined key. With Rows null no
// image is kept, and the change cannot be taken back from the caller's list.
void TPeerRecords::SetValue(const std::string& record, const std::string& field, const std::string& text,
                            std::vector<TPeerRowImage>* rows)
{
    const std::string key = record + "/" + field;
    // The image is taken before the lookup, so it shows the state before the change, and Locate
    // then puts the cursor where the edit needs it.
    if (rows) rows->push_back(TPeerModel::Capture(*values_, "value_id", key));
    TClientDataSet& t = *values_;
    if (t.Locate("value_id", Variant(key))) {
        if (text.empty()) {
            t.Delete();
            return;
        }
        t.Edit();
    } else {
        if (text.empty()) return;
        t.Append();
        t.FieldByName("value_id").SetAsString(key);
        t.FieldByName("record_id").SetAsString(record);
        t.FieldByName("field_id").SetAsString(field);
    }
    t.FieldByName("value").SetAsString(text);
    t.Post();
}

// Keeps bit 2 of the options in step with whether the record has attachments. Options 1 becomes 3
// when files arrive and 1 again when the last one goes. time_modified is left alone, so a client
// that read the record earlier can still save it without being refused as stale.
void TPeerRecords::SetHasFiles(const std::string& db, const std::string& record, bool has,
                               std::vector<TPeerRowImage>& rows)
{
    if (!RecordExists(db, record)) return;
    const int options = records_->FieldByName("options").AsInteger();
    const int wanted = has ? (options | 2) : (options & ~2);
    // Without a difference no image is pushed, so the call adds nothing to the undo rows.
    if (wanted == options) return;
    rows.push_back(TPeerModel::Capture(*records_, "record_id", record));
    // Located again because Capture was handed the same table and may have moved its cursor.
    records_->Locate("record_id", Variant(record));
    records_->Edit();
    records_->FieldByName("options").SetAsInteger(wanted);
    records_->Post();
}

// Removes a record with its values and files. The images are pushed in the order of deletion:
// values, files, then the record. A rollback that runs through them backwards therefore brings the
// record back before what belongs to it.
void TPeerRecords::DeleteRecord(const std::string& id, std::vector<TPeerRowImage>& rows)
{
    // The keys are gathered first because deleting while walking would move the cursor under the
    // loop.
    std::vector<std::string> keys;
    TClientDataSet& v = *values_;
    for (v.First(); !v.Eof(); v.Next())
        if (Str(v, "record_id") == id) keys.push_back(Str(v, "value_id"));
    for (const auto& k : keys) {
        rows.push_back(TPeerModel::Capture(v, "value_id", k));
        if (v.Locate("value_id", Variant(k))) v.Delete();
    }
    model_.Files().DeleteFilesOf(id, rows);
    rows.push_back(TPeerModel::Capture(*records_, "record_id", id));
    if (records_->Locate("record_id", Variant(id))) records_->Delete();
}

void TPeerRecords::DeleteRecordsOfFolder(const std::string& db, const std::string& folder,
                                         std::vector<TPeerRowImage>& rows)
{
    // RecordsOf returns a copy, so DeleteRecord can remove rows and move the cursor without
    // upsetting this loop.
    for (const auto& r : RecordsOf(db, folder))
        DeleteRecord(r.Id, rows);
}

std::string TPeerRecords::TitleOf(const std::string& db, const std::string& record) const
{
    if (!RecordExists(db, record)) throw EPeerError(UnknownRecordMessage);
    return Str(*records_, "record_title");
}

// Finds the records of a folder whose title matches without regard to case. The record named by
// Except is left out, so a record is not reported as a clash with itself.
std::vector<std::string> TPeerRecords::RecordsTitled(const std::string& db, const std::string& folder,
                                                     const std::string& title,
                                                     const std::string& except) const
{
    std::vector<std::string> out;
    const std::string wanted = UpperCase(title);
    TClientDataSet& r = *records_;
    for (r.First(); !r.Eof(); r.Next())
        if (Str(r, "db_id") == db && Str(r, "folder_id") == folder && Str(r, "record_id") != except &&
            UpperCase(Str(r, "record_title")) == wanted)
            out.push_back(Str(r, "record_id"));
    return out;
}

// Copies or moves a record and returns the id it has afterwards. A move inside one database edits
// the row in place and keeps the id. Every other case builds a new record under a fresh id, and a
// move to another database then deletes the source. Values are first collected by destination
// field, so both ways share the same mapping.
std::string TPeerRecords::CopyRecord(const std::string& srcDb, const std::string& id,
                                     const std::string& dstDb, const std::string& dstFolder,
                                     const std::string& title, bool move, std::vector<TPeerRowImage>& rows)
{
    if (!RecordExists(srcDb, id)) throw EPeerError(UnknownRecordMessage);
    TClientDataSet& r = *records_;
    // The columns needed later are read now, while RecordExists still has the cursor on the
    // record; the calls below may move it.
    const std::string srcFolder = Str(r, "folder_id");
    const int options = r.FieldByName("options").AsInteger();
    const std::string image = Str(r, "image_id");
    const auto from = model_.Folders().Folder(srcDb, srcFolder);
    const auto to = model_.Folders().Folder(dstDb, dstFolder);
    if (!to) throw EPeerError(TPeerFolders::UnknownFolderMessage);
    // A record outside any folder has no source folder entry, and the database's own fields, under
    // "", are used for it.
    const std::string fromFields = from ? from->FieldsFolderId : std::string();
    // Only with the same database and the same fields folder do source and destination share field
    // ids. Otherwise the fields are matched by name.
    const bool sameFields = srcDb == dstDb && fromFields == to->FieldsFolderId;
    // The values by destination field id.
    std::map<std::string, std::string> values;
    const auto srcFields = FieldsOf(srcDb, fromFields);
    const auto dstFields = sameFields ? srcFields : FieldsOf(dstDb, to->FieldsFolderId);
    for (const auto& f : srcFields) {
        if (PredefinedColumn(f.Options)) continue;
        const std::string text = StoredValue(id, f.Id);
        if (text.empty()) continue;
        // The first destination field that matches takes the value, so "Phone" goes to "PHONE" in
        // another fields folder. A value without a matching field is left behind. Types are not
        // compared: the text is carried over as it is and read by the destination field's type.
        for (const auto& d : dstFields)
            if (!PredefinedColumn(d.Options) &&
                (sameFields ? d.Id == f.Id : UpperCase(d.Name) == UpperCase(f.Name))) {
                values[d.Id] = text;
                break;
            }
    }
    const double now = TPeerModel::Now();
    // Only the folder, title and modification time change here. Options, image, creation time and
    // id stay, so the record's files and own permission rows, which hang on the id, remain
    // attached to it.
    if (move && srcDb == dstDb) {
        rows.push_back(TPeerModel::Capture(r, "record_id", id));
        r.Locate("record_id", Variant(id));
        r.Edit();
        r.FieldByName("folder_id").SetAsString(dstFolder);
        r.FieldByName("record_title").SetAsString(title);
        r.FieldByName("time_modified").SetAsDateTime(now);
        r.Post();
        // With other field definitions the old values are cleared first and the mapped ones
        // written afterwards, so the clearing cannot wipe out a value just written. With the same
        // definitions the value rows already fit and are not touched.
        if (!sameFields) {
            for (const auto& f : srcFields)
                SetValue(id, f.Id, {}, &rows);
            for (const auto& [field, text] : values)
                SetValue(id, field, text, &rows);
        }
        return id;
    }
    const std::string fresh = TPeerModel::NewId();
    rows.push_back(TPeerModel::Capture(r, "record_id", fresh));
    r.Locate("record_id", Variant(id));
    // Creation time and author are taken as cells before Append moves the cursor to the new row.
    // Passing them on as cells also keeps an unset one unset.
    std::vector<std::pair<const char*, TDbValue>> keep;
    for (const char* c : {"time_created", "user_name"})
        keep.emplace_back(c, r.FieldByName(c).Value());
    r.Append();
    r.FieldByName("record_id").SetAsString(fresh);
    r.FieldByName("db_id").SetAsString(dstDb);
    r.FieldByName("folder_id").SetAsString(dstFolder);
    // A copy has no permissions of its own; custom images belong to their database.
    r.FieldByName("options").SetAsInteger(0);
    if (srcDb == dstDb && !image.empty()) r.FieldByName("image_id").SetAsString(image);
    r.FieldByName("record_title").SetAsString(title);
    for (auto& [c, v] : keep)
        r.FieldByName(c).SetValue(v);
    r.FieldByName("time_modified").SetAsDateTime(now);
    r.Post();
    for (const auto& [field, text] : values)
        SetValue(fresh, field, text, &rows);
    // Bit 2 is set only after CopyFilesOf reports success, so the new record does not claim
    // attachments it did not get. The row is located again because that call may have moved the
    // cursor.
    if ((options & 2) && model_.Files().CopyFilesOf(id, dstDb, fresh, rows)) {
        r.Locate("record_id", Variant(fresh));
        r.Edit();
        r.FieldByName("options").SetAsInteger(2);
        r.Post();
    }
    // The source goes last, because the values and files above are copied from it.
    if (move) DeleteRecord(id, rows);
    return fresh;
}

// Copies the sections and fields of one folder to another under new ids. Both are appended in
// source order, and since row order is position, the copy shows them in the same sequence. The
// images let the caller undo the rows added.
void TPeerRecords::CopyDefinitions(const std::string& srcDb, const std::string& srcFolder,
                                   const std::string& dstDb, const std::string& dstFolder,
                                   std::vector<TPeerRowImage>& rows)
{
    std::map<std::string, std::string> sectionIds{{"", ""}};
    // Collected before anything is added, because AddSection appends to the very table this loop
    // walks.
    std::vector<std::pair<std::string, std::string>> sections;
    TClientDataSet& s = *sections_;
    for (s.First(); !s.Eof(); s.Next())
        if (Str(s, "db_id") == srcDb && Str(s, "folder_id") == srcFolder)
            sections.emplace_back(Str(s, "section_id"), Str(s, "section_name"));
    for (const auto& [id, name] : sections) {
        const std::string fresh = TPeerModel::NewId();
        sectionIds[id] = fresh;
        rows.push_back(TPeerModel::Capture(s, "section_id", fresh));
        AddSection(dstDb, dstFolder, fresh, name);
    }
    for (auto f : FieldsOf(srcDb, srcFolder)) {
        // The field is pointed at the copy of its section. A section id that is not among the
        // sections of the source folder becomes empty instead of linking the copy to a foreign
        // section.
        f.SectionId = sectionIds.count(f.SectionId) ? sectionIds[f.SectionId] : std::string();
        f.Id = TPeerModel::NewId();
        rows.push_back(TPeerModel::Capture(*fields_, "field_id", f.Id));
        AddField(dstDb, dstFolder, f);
    }
}

std::vector<TPeerColumn> TPeerRecords::RecordColumns(const std::vector<TPeerFieldInfo>& fields) const
{
    std::vector<TPeerColumn> cols = kRecordColumns;
    for (const auto& f : fields) {
        // A predefined field already has its place among the fixed columns, such as record_title,
        // so it gets no "f_" column.
        if (PredefinedColumn(f.Options)) continue;
        int size = 0;
        const TFieldType type = ColumnType(f, size);
        cols.push_back({"f_" + f.Id, type, size});
    }
    return cols;
}

// Appends the record under the cursor of the records table to a view. Real shows protected values
// as stored, which ApplyRecords needs; without it they are masked. Known holds values already
// read, and a field absent from it is empty; with null each value is looked up, which costs one
// search per field.
void TPeerRecords::FillRow(TClientDataSet& view, const std::vector<TPeerFieldInfo>& fields, bool real,
                           const std::map<std::string, std::string>* known) const
{
    TClientDataSet& r = *records_;
    const std::string id = Str(r, "record_id");
    view.Append();
    view.FieldByName("record_id").SetAsString(id);
    view.FieldByName("folder_id").SetAsString(Str(r, "folder_id"));
    view.FieldByName("options").SetAsInteger(r.FieldByName("options").AsInteger());
    if (!Str(r, "image_id").empty()) view.FieldByName("image_id").SetAsString(Str(r, "image_id"));
    // The row's own options say whether it holds rows of its own; asking for the record's holder
    // would scan every record once per row.
    const std::string holder = (r.FieldByName("options").AsInteger() & 1)
                                   ? id
                                   : model_.Permissions().FolderHolder(Str(r, "db_id"), Str(r, "folder_id"));
    // An empty holder means that the database's own rows apply, and the column then stays unset.
    // The cells copied below still come from the current record, so the search for the holder must
    // not move this table's cursor.
    if (!holder.empty()) view.FieldByName("perm_parent_id").SetAsString(holder);
    view.FieldByName("modified_by").SetAsInteger(0);
    for (const char* c : {"record_title", "time_created", "time_modified", "user_name"})
        view.FieldByName(c).SetValue(r.FieldByName(c).Value());
    for (const auto& f : fields) {
        if (PredefinedColumn(f.Options)) continue;
        TField* target = view.FindField("f_" + f.Id);
        if (!target) continue;
        std::string text;
        if (known) {
            auto it = known->find(f.Id);
            if (it != known->end()) text = it->second;
        } else {
            text = StoredValue(id, f.Id);
        }
        // Bit 0x100 marks a protected field. Only a value that exists is masked, so a list still
        // shows whether there is one; an empty value stays empty. The real text is fetched through
        // GetProtectedField.
        if ((f.Options & 0x100) && !real && !text.empty())
            target->SetAsString(ProtectedMask);
        else
            target->SetValue(CellOf(f.DataType, text));
    }
    view.Post();
}

// Returns record rows for a folder or, when the fourth parameter is an array, for the listed ids
// anywhere in the database. Chosen ids are collected first, then their values in one pass, then
// each row is checked for rights and written. The columns come from the given folder's fields even
// for records of other folders, whose differing fields do not appear.
Variant TPeerRecords::GetRecords(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 5, "GetRecords");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    const std::string folder = ParamStr(p, 1);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    std::string fieldsFolder;
    // Without a folder the right to the database is enough, and the database's own fields make up
    // the columns.
    if (folder.empty()) {
        model_.Require(user, db, urAccess, "");
    } else {
        const auto f = model_.Folders().Folder(db, folder);
        if (!f) throw EPeerError(TPeerFolders::UnknownFolderMessage);
        model_.Require(user, db, urObjectAccess, folder);
        fieldsFolder = f->FieldsFolderId;
    }
    std::vector<TPeerFieldInfo> fields = FieldsOf(db, fieldsFolder);
    // A field list limits the "f_" columns to those named.
    const std::string list = ParamStr(p, 4);
    if (!list.empty()) {
        std::set<std::string> wanted;
        for (const auto& name : SplitList(list))
            wanted.insert(UpperCase(Trim(name)));
        // Names are compared trimmed and without regard to case, so " F_x" and "f_X" name the same
        // column. Predefined fields pass the filter, because their values are in the fixed columns
        // that are sent in any case.
        std::erase_if(fields, [&](const TPeerFieldInfo& f) {
            return !PredefinedColumn(f.Options) && !wanted.count(UpperCase("f_" + f.Id));
        });
    }
    std::set<std::string> ids;
    const bool byIds = ngIsArray(p[3]);
    // An empty array still selects by id and gives no rows; it does not fall back to the whole
    // folder.
    if (byIds)
        for (const auto& v : ngArrayItems(p[3]))
            ids.insert(ngVarToStr(v));
    auto view = TPeerModel::MakeView(RecordColumns(fields));
    TClientDataSet& r = *records_;
    std::set<std::string> chosen;
    for (r.First(); !r.Eof(); r.Next())
        if (Str(r, "db_id") == db &&
            (byIds ? ids.count(Str(r, "record_id")) > 0 : Str(r, "folder_id") == folder))
            chosen.insert(Str(r, "record_id"));
    // The values of the chosen records, read in one pass.
    std::map<std::string, std::map<std::string, std::string>> values;
    TClientDataSet& v = *values_;
    for (v.First(); !v.Eof(); v.Next()) {
        const std::string record = Str(v, "record_id");
        if (chosen.count(record)) values[record][Str(v, "field_id")] = Str(v, "value");
    }
    // Remembers the folders where access was granted, so the right is asked for once per folder
    // and not once per record. A refused folder is not remembered and is asked about again.
    std::set<std::string> folderAccess;
    for (r.First(); !r.Eof(); r.Next()) {
        const std::string id = Str(r, "record_id");
        if (!chosen.count(id)) continue;
        const std::string recordFolder = Str(r, "folder_id");
        // Starts as true because access to the requested folder was required above. Only records
        // with own permission rows, or records of other folders named by id, need a further check.
        // A refused record is left out of the result without an error.
        bool allowed = true;
        // The rights routines move this table's cursor.
        const TBookmark here = r.GetBookmark();
        if (r.FieldByName("options").AsInteger() & 1)
            allowed = model_.HasRight(user, db, kAccessRecords, id);
        else if (byIds && recordFolder != folder && !folderAccess.count(recordFolder)) {
            allowed = model_.HasRight(user, db, urObjectAccess, recordFolder);
            if (allowed) folderAccess.insert(recordFolder);
        }
        r.GotoBookmark(here);
        // For a record without values, values[id] creates an empty map. FillRow then takes the
        // fields as known to be empty and does not search for each of them.
        if (allowed) FillRow(*view, fields, false, &values[id]);
    }
    return view->RowsData();
}

// Returns the stored text of one field, which lists show only as a mask, and records the reading
// in the audit. The audit comes after the check of the right and also covers a field without a
// value, for which the reply is Null.
Variant TPeerRecords::GetProtectedField(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 3, "GetProtectedField");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0), record = ParamStr(p, 1), field = ParamStr(p, 2);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Folders().RequireDatabase(db);
    const std::string perm = PermObject(db, record);
    // Read straight after PermObject, which left the cursor on the record. The check of rights
    // that follows may move it.
    const std::string title = Str(*records_, "record_title");
    model_.Require(user, db, urViewProtected, perm);
    const std::string text = StoredValue(record, field);
    model_.Audit(user, 4, 6, db, record, title, field);
    return text.empty() ? Variant::Null() : Variant(text);
}

// Finds the first free title in a folder, ignoring case. With "Mail" and "mail (2)" present,
// "Mail" is taken, "Mail (2)" is taken, and "Mail (3)" is returned. The loop ends because the set
// of used titles is finite.
std::string TPeerRecords::FreeTitle(const std::string& db, const std::string& folder,
                                    const std::string& wanted) const
{
    std::set<std::string> used;
    TClientDataSet& r = *records_;
    for (r.First(); !r.Eof(); r.Next())
        if (Str(r, "db_id") == db && Str(r, "folder_id") == folder)
            used.insert(UpperCase(Str(r, "record_title")));
    std::string title = wanted;
    for (int n = 2; used.count(UpperCase(title)); ++n)
        title = wanted + " (" + std::to_string(n) + ")";
    return title;
}

// Suggests a title and reserves nothing, so another client may store a record with the same title
// before this one does.
Variant TPeerRecords::GetAvailableRecordTitle(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 3, "GetAvailableRecordTitle");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0), folder = ParamStr(p, 1);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Require(user, db, urAccess, "");
    return Variant(FreeTitle(db, folder, ParamStr(p, 2)));
}

// Applies a records delta, and optionally permission rows in the third parameter. All rows are
// checked before anything is stored. The delta is then applied to a view of the affected records,
// and the changed cells are copied from there to the tables. Permission rows follow, then the
// reply for the first row inserted or modified, then the undo entry.
Variant TPeerRecords::ApplyRecords(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 2, "ApplyRecords");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Require(user, db, urAccess, "");
    const TDataPacket delta = DeltaOf(p[1]);
    const TDeltaReader reader(delta);
    if (reader.FieldIndex("record_id") < 0) throw EPeerError("The delta has no record_id column.");
    auto text = [](const TDbValue& v) { return std::string(v.Text()); };
    const bool hasFolder = reader.FieldIndex("folder_id") >= 0;
    const bool hasTime = reader.FieldIndex("time_modified") >= 0;

    // Rights and staleness first, so that a refused or stale change stores nothing.
    std::string folder;
    std::vector<std::string> existing;
    for (int i = 0; i < reader.Count(); ++i) {
        const TUpdateKind kind = reader.UpdateKind(i);
        if (kind == TUpdateKind::ukInsert) {
            const std::string own = text(reader.NewValue(i, "record_id"));
            // "-" asks the server for an id. An id chosen by the client has to be non-empty and
            // not yet used by a record of this database.
            if (own != "-" && (own.empty() || RecordExists(db, own)))
                throw EPeerError("A new record needs a new id.");
            const std::string f = hasFolder ? text(reader.NewValue(i, "folder_id")) : "";
            if (!f.empty() && !model_.Folders().Folder(db, f))
                throw EPeerError(TPeerFolders::UnknownFolderMessage);
            // The right to insert is asked for on the target folder, or on the database itself
            // when the row names no folder.
            model_.Require(user, db, f.empty() ? uint16_t(urInsertData | urApplyObject) : kInsertRecords, f);
            if (folder.empty()) folder = f;
            continue;
        }
        // The key comes from the old values, since it has to name the row as the client read it.
        const std::string id = text(reader.OldValue(i, "record_id"));
        if (!RecordExists(db, id)) throw EPeerError(std::string(kRecordChangedMessage));
        if (hasTime) {
            // A row that another user changed since the client read it.
            const double stored = records_->FieldByName("time_modified").AsFloat();
            const TDbValue& old = reader.OldValue(i, "time_modified");
            // Times are in days, so the factor turns the difference into milliseconds. A
            // difference of up to one is taken as rounding; two seconds give 2000, and the change
            // is refused. An old time that is missing counts as stale too.
            if (old.GetKind() != TDbValue::Kind::Float || std::fabs(old.Float() - stored) * 86400000.0 > 1.0)
                throw EPeerError(std::string(kRecordChangedMessage));
        }
        if (folder.empty()) folder = Str(*records_, "folder_id");
        // A change of the permission state alone is the permission manager's, not an edit.
        bool edit = kind == TUpdateKind::ukDelete;
        for (int f = 0; f < reader.FieldCount() && !edit; ++f) {
            const std::string& name = reader.Field(f).Name;
            // These three columns do not count as an edit of the record: two describe its
            // permission state, and the time is only there for the staleness check.
            if (name != "options" && name != "perm_parent_id" && name != "time_modified" &&
                reader.FieldChanged(i, name))
                edit = true;
        }
        const bool permissionState = kind == TUpdateKind::ukModify && reader.FieldIndex("options") >= 0 &&
                                     reader.FieldChanged(i, "options");
        // A change of the options alone skips the right to modify and needs MayManage below. An
        // options change together with a title change needs both. A row in which nothing counts as
        // changed is still held to the right to modify.
        if (edit || !permissionState)
            model_.Require(user, db, kind == TUpdateKind::ukDelete ? kDeleteRecords : kModifyRecords,
                           PermObject(db, id));
        if (permissionState && !model_.Permissions().MayManage(user, db, id))
            throw EPeerError(TPeerModel::NoPermissionMessage, TPeerModel::NoPermissionCode);
        records_->Locate("record_id", Variant(id));
        // Moving a record needs the right to insert in the target folder on top of the right to
        // modify it where it is.
        if (kind == TUpdateKind::ukModify && hasFolder && reader.FieldChanged(i, "folder_id")) {
            const std::string to = text(reader.NewValue(i, "folder_id"));
            if (!model_.Folders().Folder(db, to)) throw EPeerError(TPeerFolders::UnknownFolderMessage);
            model_.Require(user, db, kInsertRecords, to);
        }
        existing.push_back(id);
    }
    // The field definitions for the whole delta come from one folder, the first non-empty one met
    // above. Rows sent together therefore need to share a fields folder. If none was found, the
    // database's own fields are used.
    const auto f = model_.Folders().Folder(db, folder);
    const std::vector<TPeerFieldInfo> fields = FieldsOf(db, f ? f->FieldsFolderId : std::string());

    // The rows as the client saw them, with their real values; the delta applies all or nothing.
    auto view = TPeerModel::MakeView(RecordColumns(fields));
    for (const auto& id : existing) {
        // A record may occur in several rows of the delta, but the view must hold it once.
        if (view->Locate("record_id", Variant(id))) continue;
        records_->Locate("record_id", Variant(id));
        FillRow(*view, fields, true);
    }
    view->SetLogChanges(true);
    // So far only the view is touched. If the delta does not fit, the exception leaves the stored
    // tables as they were.
    ApplyDelta(*view, delta, "record_id");
    view->SetLogChanges(false);

    // One time is used for all rows and also goes into the reply, so the client knows the value
    // its next change will be compared with.
    const double now = TPeerModel::Now();
    const std::string author = model_.DisplayName(user);
    std::vector<TPeerRowImage> rows;
    Variant reply = Variant::Null();
    std::string title, replyFolder = folder, replyId;
    double replyCreated = 0;
    int replyOptions = 0;
    // 2 stands for a modification, and an insert sets 1 and a deletion 3. Later modifications do
    // not reset it, so the last insert or deletion in the delta decides what the undo entry is
    // called.
    int action = 2;
    // The inserted rows carry "-" in the view, in the order of the delta.
    std::vector<TBookmark> inserted;
    // Bookmarks are needed because several new rows can share the id "-", where Locate could not
    // tell them apart. The first "-" row of the delta belongs to the first bookmark, the second to
    // the second, and so on.
    for (view->First(); !view->Eof(); view->Next())
        if (Str(*view, "record_id") == "-") inserted.push_back(view->GetBookmark());
    size_t nextInsert = 0;
    for (int i = 0; i < reader.Count(); ++i) {
        const TUpdateKind kind = reader.UpdateKind(i);
        if (kind == TUpdateKind::ukDelete) {
            const std::string id = text(reader.OldValue(i, "record_id"));
            records_->Locate("record_id", Variant(id));
            // Title and folder are needed for the undo entry and have to be read before the record
            // is gone.
            title = Str(*records_, "record_title");
            replyFolder = Str(*records_, "folder_id");
            DeleteRecord(id, rows);
            action = 3;
            continue;
        }
        std::string id;
        if (kind == TUpdateKind::ukInsert) {
            // A new row carries "-" (the server gives the id) or an id of the client's own.
            const std::string own = text(reader.NewValue(i, "record_id"));
            if (own != "-") {
                view->Locate("record_id", Variant(own));
                id = own;
            } else {
                if (nextInsert >= inserted.size()) throw EPeerError("An inserted record needs the id \"-\".");
                view->GotoBookmark(inserted[nextInsert++]);
                id = TPeerModel::NewId();
            }
            rows.push_back(TPeerModel::Capture(*records_, "record_id", id));
            records_->Append();
            records_->FieldByName("record_id").SetAsString(id);
            records_->FieldByName("db_id").SetAsString(db);
            // The creation time of a new record is the server's; one sent in the delta is not
            // used.
            records_->FieldByName("time_created").SetAsDateTime(now);
            action = 1;
        } else {
            id = text(reader.OldValue(i, "record_id"));
            view->Locate("record_id", Variant(id));
            rows.push_back(TPeerModel::Capture(*records_, "record_id", id));
            records_->Locate("record_id", Variant(id));
            records_->Edit();
        }
        // For a new row a cell counts as changed when it is not Null; for an existing row the
        // delta has to say so. Columns missing from the delta count as unchanged, so a client may
        // send only part of the columns.
        auto changed = [&](const std::string& col) {
            return reader.FieldIndex(col) >= 0 &&
                   (kind == TUpdateKind::ukInsert ? !reader.NewValue(i, col).IsNull()
                                                  : reader.FieldChanged(i, col));
        };
        if (kind == TUpdateKind::ukInsert || changed("folder_id"))
            records_->FieldByName("folder_id").SetAsString(Str(*view, "folder_id"));
        if (changed("image_id")) records_->FieldByName("image_id").SetAsString(Str(*view, "image_id"));
        if (changed("record_title"))
            records_->FieldByName("record_title").SetAsString(Str(*view, "record_title"));
        // Own-permission bits come from the client; the attachment bit is the server's.
        int options = kind == TUpdateKind::ukInsert ? 0 : records_->FieldByName("options").AsInteger();
        // Stored options 2 with 1 from the client give (1 & ~2) | 2 = 3, so the attachment bit
        // survives. If a new record sends 2, the result is 0, because it has no files yet.
        if (changed("options")) options = (view->FieldByName("options").AsInteger() & ~2) | (options & 2);
        records_->FieldByName("options").SetAsInteger(options);
        records_->FieldByName("time_modified").SetAsDateTime(now);
        // user_name is overwritten with whoever made this change, so after an edit it names the
        // last editor.
        records_->FieldByName("user_name").SetAsString(author);
        records_->Post();
        for (const auto& fd : fields) {
            if (PredefinedColumn(fd.Options)) continue;
            const std::string col = "f_" + fd.Id;
            if (!changed(col)) continue;
            // A cleared cell turns into an empty text, and SetValue then deletes the stored row.
            const std::string value = TextOf(view->FieldByName(col).Value());
            // The mask that lists show stands for the stored value, never for a new one.
            if ((fd.Options & 0x100) && value == ProtectedMask) continue;
            SetValue(id, fd.Id, value, &rows);
        }
        records_->Locate("record_id", Variant(id));
        title = Str(*records_, "record_title");
        replyFolder = Str(*records_, "folder_id");
        // The reply describes only the first record inserted or modified. A delta made up of
        // deletions leaves the id empty, and the reply is Null.
        if (replyId.empty()) {
            replyId = id;
            replyCreated = records_->FieldByName("time_created").AsFloat();
            replyOptions = records_->FieldByName("options").AsInteger();
        }
    }
    // Then the permission rows sent with the records, undone with them when refused.
    std::string details;
    if (p.size() > 2 && !p[2].IsNull() && !p[2].IsEmpty()) {
        try {
            if (model_.Permissions().ApplyDelta(user, db, p[2], rows, details))
                details = "Permissions changed\r\n" + details;
        } catch (...) {
            // Images are restored last to first. If a row was changed twice, the image from before
            // the first change is put back last, so its oldest state stays.
            for (auto it = rows.rbegin(); it != rows.rend(); ++it)
                TPeerModel::Restore(*it);
            throw;
        }
        model_.Permissions().Announce(&c, db);
    }
    // The reply names the holder in force after the rows were stored (Null: the database).
    if (!replyId.empty()) {
        const std::string holder = model_.Permissions().RecordHolder(db, replyId);
        reply = ngVarArray({Variant(replyId), Variant::FromDate(replyCreated), Variant::FromDate(now),
                            holder.empty() ? Variant::Null() : Variant(holder), Variant(author),
                            Variant(int32_t(replyOptions))});
    }
    // No images means that nothing was stored, and then no undo entry is made. The images move
    // into the entry, so Rows must not be used after this.
    if (!rows.empty()) {
        TPeerUndoEntry e;
        e.Action = action;
        e.Kind = 6;
        e.Title = title;
        e.DbId = db;
        e.FolderId = replyFolder;
        e.Flags = TPeerModel::ChangedRecords;
        e.Rows = std::move(rows);
        model_.Changed(&c, user, std::move(e), details);
    }
    return reply;
}

// Replaces only bits 1 (own rows) and 0x10 (inherits) of the options. Stored 3 with 0x10 given
// becomes 2 | 0x10 = 0x12, so the attachment bit stays whatever the caller passes. time_modified
// does not change, and clients holding the record are not refused as stale because of it.
void TPeerRecords::SetPermissionState(const std::string& db, const std::string& id, int options,
                                      std::vector<TPeerRowImage>& rows)
{
    if (!RecordExists(db, id)) throw EPeerError(UnknownRecordMessage);
    rows.push_back(TPeerModel::Capture(*records_, "record_id", id));
    records_->Locate("record_id", Variant(id));
    records_->Edit();
    records_->FieldByName("options").SetAsInteger((records_->FieldByName("options").AsInteger() & ~0x11) |
                                                  (options & 0x11));
    records_->Post();
}

// Makes the row order of a folder's sections and fields match the given positions. The rows are
// deleted and appended again, so they end up behind those of other folders, whose relative order
// does not change.
void TPeerRecords::Reorder(const std::string& db, const std::string& folder,
                           const std::map<std::string, int>& sectionPos,
                           const std::map<std::string, int>& fieldPos)
{
    // Rows leave the table and come back sorted: sections by position, fields by their
    // section's position and then their own.
    auto take = [&](TClientDataSet& t, const char* key, auto order) {
        std::vector<std::pair<std::pair<int, int>, std::vector<TDbValue>>> rows;
        std::vector<std::string> ids;
        for (t.First(); !t.Eof(); t.Next())
            if (Str(t, "db_id") == db && Str(t, "folder_id") == folder) ids.push_back(Str(t, key));
        for (const auto& id : ids) {
            if (!t.Locate(key, Variant(id))) continue;
            std::vector<TDbValue> values;
            for (int i = 0; i < t.FieldCount(); ++i)
                values.push_back(t.Fields(i).Value());
            // The sort key is computed from the row under the cursor, so it has to come before
            // Delete. The copied cells cover every column by index, so a column added to the table
            // is carried along without a change here.
            rows.emplace_back(order(t), std::move(values));
            t.Delete();
        }
        // With sections at 1 and 2, a field keyed (1,2) comes after (1,1) and before (2,1). The
        // sort is stable, so rows with equal keys keep their present order.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& r : rows) {
            t.Append();
            for (int i = 0; i < t.FieldCount(); ++i)
                t.Fields(i).SetValue(r.second[static_cast<size_t>(i)]);
            t.Post();
        }
    };
    auto pos = [](const std::map<std::string, int>& m, const std::string& id) {
        const auto it = m.find(id);
        // An entry without a position goes to the end, behind all that have one.
        return it == m.end() ? 0x7FFFFFFF : it->second;
    };
    take(*sections_, "section_id", [&](TClientDataSet& t) {
        return std::pair{pos(sectionPos, Str(t, "section_id")), 0};
    });
    take(*fields_, "field_id", [&](TClientDataSet& t) {
        return std::pair{pos(sectionPos, Str(t, "section_id")), pos(fieldPos, Str(t, "field_id"))};
    });
}

// Applies the fields delta (second parameter) and the sections delta (third) to one folder's
// structure. The order matters: new and changed sections come first so that fields can refer to
// them, then the fields, then deleted sections once their fields have moved away. Positions are
// only gathered on the way and put into effect by Reorder at the end.
Variant TPeerRecords::ApplyFields(TPeerConnection& c, const std::vector<Variant>& p)
{
    NeedParams(p, 3, "ApplyFields");
    const std::string user = model_.UserOf(c);
    const std::string db = ParamStr(p, 0);
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    model_.Require(user, db, urAccess, "");
    const TDeltaReader fields(p[1]);
    const TDeltaReader sections(p[2]);
    auto text = [](const TDbValue& v) { return std::string(v.Text()); };
    // The folder whose structure changes: from the rows (empty: the database's own).
    std::string folder;
    bool haveFolder = false;
    // The first row whose delta has a folder_id column decides for the whole call, sections before
    // fields. For a deleted row the old value is used, since the folder it belonged to is the one
    // that changes.
    auto noteFolder = [&](const TDeltaReader& r, int i) {
        if (haveFolder || r.FieldIndex("folder_id") < 0) return;
        const bool del = r.UpdateKind(i) == TUpdateKind::ukDelete;
        folder = text(del ? r.OldValue(i, "folder_id") : r.NewValue(i, "folder_id"));
        haveFolder = true;
    };
    for (int i = 0; i < sections.Count(); ++i)
        noteFolder(sections, i);
    for (int i = 0; i < fields.Count(); ++i)
        noteFolder(fields, i);
    // A folder's own structure needs the right to modify that folder; the database's, its owner.
    if (folder.empty())
        model_.Require(user, db, urObjectOwner, "");
    else
        model_.Require(user, db, urModifyData | urApplyObject | urApplyFolder, folder);
    // The present positions: the order of the rows.
    std::map<std::string, int> sectionPos, fieldPos;
    {
        // Counted from 1 as GetSections and GetFields count, so positions sent by a client can be
        // mixed with those of rows it did not send.
        int n = 1;
        for (sections_->First(); !sections_->Eof(); sections_->Next())
            if (Str(*sections_, "db_id") == db && Str(*sections_, "folder_id") == folder)
                sectionPos[Str(*sections_, "section_id")] = n++;
        n = 1;
        for (fields_->First(); !fields_->Eof(); fields_->Next())
            if (Str(*fields_, "db_id") == db && Str(*fields_, "folder_id") == folder)
                fieldPos[Str(*fields_, "field_id")] = n++;
    }
    std::map<std::string, std::string> newSectionIds; // "-" or client ids -> stored ids
    for (int i = 0; i < sections.Count(); ++i) {
        const TUpdateKind kind = sections.UpdateKind(i);
        TClientDataSet& t = *sections_;
        if (kind == TUpdateKind::ukDelete) continue; // after the fields moved away
        std::string id = text(kind == TUpdateKind::ukInsert ? sections.NewValue(i, "section_id")
                                                            : sections.OldValue(i, "section_id"));
        if (kind == TUpdateKind::ukInsert) {
            const std::string given = id;
            if (id.empty() || id == "-") id = TPeerModel::NewId();
            // Keyed by the id as the client gave it, so that field rows in the same call can name
            // a section before they know its stored id. There is one entry per given id, so new
            // sections that fields refer to need ids that differ.
            newSectionIds[given] = id;
            t.Append();
            t.FieldByName("section_id").SetAsString(id);
            t.FieldByName("db_id").SetAsString(db);
            t.FieldByName("folder_id").SetAsString(folder);
        } else {
            if (!t.Locate("section_id", Variant(id))) throw EPeerError(std::string(kRecordChangedMessage));
            t.Edit();
        }
        if (sections.FieldIndex("section_name") >= 0 &&
            (kind == TUpdateKind::ukInsert || sections.FieldChanged(i, "section_name"))) {
            const std::string name = Trim(text(sections.NewValue(i, "section_name")));
            if (name.empty()) {
                // The row opened by Append or Edit is given up before the exception, so the table
                // is not left in the middle of an edit.
                t.Cancel();
                throw EPeerError("No name specified.");
            }
            t.FieldByName("section_name").SetAsString(name);
        }
        t.Post();
        if (sections.FieldIndex("section_position") >= 0 &&
            (kind == TUpdateKind::ukInsert || sections.FieldChanged(i, "section_position")))
            sectionPos[id] = static_cast<int>(sections.NewValue(i, "section_position").Int());
    }
    for (int i = 0; i < fields.Count(); ++i) {
        const TUpdateKind kind = fields.UpdateKind(i);
        TClientDataSet& t = *fields_;
        if (kind == TUpdateKind::ukDelete) {
            const std::string id = text(fields.OldValue(i, "field_id"));
            // A field that is already gone is no error, since the wanted state is reached. Whether
            // it is predefined is read from the stored options, not from what the client sent.
            if (t.Locate("field_id", Variant(id))) {
                if (PredefinedColumn(t.FieldByName("options").AsInteger()))
                    throw EPeerError("A predefined field cannot be deleted.");
                t.Delete();
            }
            fieldPos.erase(id);
            continue;
        }
        std::string id = text(kind == TUpdateKind::ukInsert ? fields.NewValue(i, "field_id")
                                                            : fields.OldValue(i, "field_id"));
        // Unlike in ApplyRecords, a column of a new row counts as changed even when its cell is
        // Null, as long as the delta has the column.
        auto changed = [&](const char* f) {
            return fields.FieldIndex(f) >= 0 && (kind == TUpdateKind::ukInsert || fields.FieldChanged(i, f));
        };
        if (kind == TUpdateKind::ukInsert) {
            if (id.empty() || id == "-") id = TPeerModel::NewId();
            t.Append();
            t.FieldByName("field_id").SetAsString(id);
            t.FieldByName("db_id").SetAsString(db);
            t.FieldByName("folder_id").SetAsString(folder);
        } else {
            if (!t.Locate("field_id", Variant(id))) throw EPeerError(std::string(kRecordChangedMessage));
            t.Edit();
        }
        if (changed("section_id")) {
            std::string sid = text(fields.NewValue(i, "section_id"));
            // A section created in this call is translated to its stored id; any other id is taken
            // as it stands.
            if (newSectionIds.count(sid)) sid = newSectionIds[sid];
            t.FieldByName("section_id").SetAsString(sid);
        }
        if (changed("data_type")) {
            const int type = static_cast<int>(fields.NewValue(i, "data_type").Int());
            if (type < 1 || type > 6) {
                t.Cancel();
                throw EPeerError(UnknownFieldTypeMessage);
            }
            t.FieldByName("data_type").SetAsInteger(type);
        }
        for (const char* f : {"field_name", "default_value", "dict"})
            if (changed(f)) t.FieldByName(f).SetValue(fields.NewValue(i, f));
        if (changed("options"))
            t.FieldByName("options").SetAsInteger(static_cast<int>(fields.NewValue(i, "options").Int()));
        // Tested on the merged row, so a modification that leaves out name and section passes on
        // the stored ones, while a new field has to bring both.
        if (t.FieldByName("field_name").AsString().empty() ||
            t.FieldByName("section_id").AsString().empty()) {
            t.Cancel();
            throw EPeerError("No field name specified.");
        }
        t.Post();
        if (changed("field_position"))
            fieldPos[id] = static_cast<int>(fields.NewValue(i, "field_position").Int());
    }
    for (int i = 0; i < sections.Count(); ++i) {
        if (sections.UpdateKind(i) != TUpdateKind::ukDelete) continue;
        const std::string id = text(sections.OldValue(i, "section_id"));
        // Looks through the whole table after the field changes were made, so a section can go in
        // the same call that moves or deletes its last field.
        for (fields_->First(); !fields_->Eof(); fields_->Next())
            if (Str(*fields_, "section_id") == id) throw EPeerError("The section still holds fields.");
        if (sections_->Locate("section_id", Variant(id))) sections_->Delete();
        sectionPos.erase(id);
    }
    Reorder(db, folder, sectionPos, fieldPos);
    TPeerUndoEntry e;
    e.Action = 2;
    e.Kind = 5;
    e.DbId = db;
    e.FolderId = folder;
    // Both flags are set because the columns of the record views are built from these fields.
    e.Flags = TPeerModel::ChangedTree | TPeerModel::ChangedRecords;
    model_.Changed(&c, user, std::move(e));
    return Variant::Null();
}

void TPeerRecords::AddMethods()
{
    TPeerServer& s = model_.Server();
    // Builds the handler for GetSections or GetFields, which share parameters and rights. The flag
    // is captured by value because the handler outlives this function. It also keeps the pointer
    // to this object, which therefore has to exist as long as the server may call it.
    auto definitions = [this](bool sections) {
        return [this, sections](TPeerConnection& c, const std::vector<Variant>& p) {
            NeedParams(p, 2, sections ? "GetSections" : "GetFields");
            const std::string user = model_.UserOf(c);
            const std::string db = ParamStr(p, 0), folder = ParamStr(p, 1);
            std::lock_guard<std::recursive_mutex> guard(model_.Lock());
            model_.Require(user, db, urAccess, "");
            if (sections) {
                auto view = TPeerModel::MakeView({{"section_id", TFieldType::ftString, 26},
                                                  {"section_name", TFieldType::ftString, 150},
                                                  {"section_position", TFieldType::ftInteger},
                                                  {"folder_id", TFieldType::ftString, 26}});
                TClientDataSet& t = *sections_;
                // Positions are numbered from the row order on each call, so they have no gaps
                // even after a deletion.
                int position = 1;
                for (t.First(); !t.Eof(); t.Next()) {
                    if (Str(t, "db_id") != db || Str(t, "folder_id") != folder) continue;
                    view->Append();
                    view->FieldByName("section_id").SetAsString(Str(t, "section_id"));
                    view->FieldByName("section_name").SetAsString(Str(t, "section_name"));
                    view->FieldByName("section_position").SetAsInteger(position++);
                    // Left unset for the database's own sections, which are stored with an empty
                    // folder id.
                    if (!folder.empty()) view->FieldByName("folder_id").SetAsString(folder);
                    view->Post();
                }
                return view->RowsData();
            }
            // field_descr has no stored counterpart and stays unset in each row.
            auto view = TPeerModel::MakeView({{"section_id", TFieldType::ftString, 26},
                                              {"field_id", TFieldType::ftString, 26},
                                              {"field_name", TFieldType::ftString, 150},
                                              {"field_position", TFieldType::ftInteger},
                                              {"data_type", TFieldType::ftInteger},
                                              {"options", TFieldType::ftInteger},
                                              {"default_value", TFieldType::ftString, 250},
                                              {"dict", TFieldType::ftMemo},
                                              {"field_descr", TFieldType::ftString, 250},
                                              {"folder_id", TFieldType::ftString, 26}});
            int position = 1;
            for (const auto& f : FieldsOf(db, folder)) {
                view->Append();
                view->FieldByName("section_id").SetAsString(f.SectionId);
                view->FieldByName("field_id").SetAsString(f.Id);
                view->FieldByName("field_name").SetAsString(f.Name);
                view->FieldByName("field_position").SetAsInteger(position++);
                view->FieldByName("data_type").SetAsInteger(f.DataType);
                view->FieldByName("options").SetAsInteger(f.Options);
                if (!f.DefaultValue.empty()) view->FieldByName("default_value").SetAsString(f.DefaultValue);
                if (!f.Dict.empty()) view->FieldByName("dict").SetAsString(f.Dict);
                if (!folder.empty()) view->FieldByName("folder_id").SetAsString(folder);
                view->Post();
            }
            return view->RowsData();
        };
    };
    s.AddMethod("ApplyFields",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return ApplyFields(c, p); });
    s.AddMethod("GetSections", definitions(true));
    s.AddMethod("GetFields", definitions(false));
    s.AddMethod("GetRecords",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return GetRecords(c, p); });
    s.AddMethod("GetProtectedField", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        return GetProtectedField(c, p);
    });
    s.AddMethod("ApplyRecords",
                [this](TPeerConnection& c, const std::vector<Variant>& p) { return ApplyRecords(c, p); });
    // Control method for tests: [db, folder, count, title prefix] adds records with a value in
    // every field of the folder's fields folder; returns the count added.
    s.AddMethod("Peer.Model.AddRecords", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 4, "Peer.Model.AddRecords");
        const std::string db = ParamStr(p, 0), folder = ParamStr(p, 1), prefix = ParamStr(p, 3);
        const int count = ngVarToInt(p[2]);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const auto f = model_.Folders().Folder(db, folder);
        if (!f) throw EPeerError(TPeerFolders::UnknownFolderMessage);
        const auto fields = FieldsOf(db, f->FieldsFolderId);
        const double now = TPeerModel::Now();
        // In bulk: one packet of rows per table.
        TDataPacket records = records_->RowsPacket(0, 0), values = values_->RowsPacket(0, 0);
        // Puts the cells in the column order of the packet. A column not named in Cells, such as
        // image_id, gets a default cell, because the lookup in the map creates one; that is also
        // why the map is passed by value.
        auto row = [](const TDataPacket& p, std::map<std::string, TDbValue> cells) {
            TPacketRow r;
            for (const auto& field : p.Fields)
                r.Values.push_back(cells[field.Name]);
            return r;
        };
        for (int i = 0; i < count; ++i) {
            const std::string id = TPeerModel::NewId();
            records.Rows.push_back(
                row(records, {{"record_id", TDbValue::FromText(id)},
                              {"db_id", TDbValue::FromText(db)},
                              {"folder_id", TDbValue::FromText(folder)},
                              {"options", TDbValue::FromInt(0)},
                              {"record_title", TDbValue::FromText(prefix + " " + std::to_string(i + 1))},
                              {"time_created", TDbValue::FromFloat(now)},
                              {"time_modified", TDbValue::FromFloat(now)},
                              {"user_name", TDbValue::FromText("Peer")}}));
            for (const auto& fd : fields) {
                if (PredefinedColumn(fd.Options)) continue;
                // With the prefix "R", the first record is titled "R 1", a text field "Note" holds
                // "R Note 0", a type 6 field 0 and the other types 1. The next record has 1 for
                // type 6 and 2 for the others, so values are predictable from the index.
                const std::string text = fd.DataType == 3   ? prefix + " " + fd.Name + " " + std::to_string(i)
                                         : fd.DataType == 6 ? std::to_string(i % 2)
                                                            : std::to_string(i + 1);
                values.Rows.push_back(row(values, {{"value_id", TDbValue::FromText(id + "/" + fd.Id)},
                                                   {"record_id", TDbValue::FromText(id)},
                                                   {"field_id", TDbValue::FromText(fd.Id)},
                                                   {"value", TDbValue::FromText(text)}}));
            }
        }
        // The rows go in directly, past SetValue and the row images, so this addition leaves no
        // undo entry. Its values use the same combined key as SetValue, and later edits find them.
        records_->AppendPacket(records);
        values_->AppendPacket(values);
        return Variant(int32_t(count));
    });
    s.AddMethod("GetAvailableRecordTitle", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        return GetAvailableRecordTitle(c, p);
    });
}

} // namespace kastelo::peer
