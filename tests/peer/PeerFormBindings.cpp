/*
 * Keeps bindings between web form fields and record fields in two joined tables, and answers
 * remote calls that match a form against them, read out a record's values or edit the bindings. A
 * header row ties a record to a form path; its field rows point back to it through ff_data_id.
 * Calls enter through lambdas that find the user, take the model's lock and then work on the
 * shared tables, whose cursors move with every scan or lookup. Records, folders and rights come
 * from the model, so a binding is usable only as far as its record exists and the user has rights
 * to it.
 */
#include "tests/peer/PeerFormBindings.h"

#include <fstream>
#include <map>
#include <set>

#include "core/crypto/DCPbase64.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "integration/IntegrationFormData.h"
#include "platform/db/ApplyDelta.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerRecords.h"

namespace kastelo::peer
{

namespace
{

// Reads from the row the table's cursor stands on, so a scan step or a successful Locate must come
// first.
std::string S(TClientDataSet& t, const char* f)
{
    return t.FieldByName(f).AsString();
}

// Keeps empty columns, so positions stay fixed: "a\t\tb" gives "a", "", "b", a trailing tab adds a
// last empty column, and an empty line gives one empty string.
std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t e = line.find('\t', start);
        out.push_back(line.substr(start, e == std::string::npos ? std::string::npos : e - start));
        if (e == std::string::npos) break;
        start = e + 1;
    }
    return out;
}

TDataPacket PacketOf(const Variant& v)
{
    // The bytes stay in a named local because Read gets a bare pointer and length into them.
    const auto b = VarArrayBytes(v);
    return TDataPacket::Read(b.data(), b.size());
}

// Score of two paths scaled so that a path against itself gives 100.
int PathPercent(const std::string& formPath, const std::string& stored)
{
    // Lower-casing both sides makes the score independent of letter case. The stored path measured
    // against itself then gives the full mark to scale by.
    const std::string a = LowerCase(formPath), b = LowerCase(stored);
    const int self = CompareUrls(b, b, false);
    // Guards the division below; a stored path that scores nothing against itself matches no form.
    if (self <= 0) return 0;
    // Integer division rounds down: a self score of 30 and a score of 20 give 2000 / 30 = 66. The
    // cap holds the result at 100 if the form's path scores higher than the stored path does
    // against itself.
    return std::min(100, CompareUrls(a, b, false) * 100 / self);
}

// Both rights go to Require as one mask, used alike for changes to header rows and to field rows.
constexpr uint16_t kModify = urModifyData | urApplyRecord;

} // namespace

// Opens the two tables before registering the methods, since the handlers use them. The handlers
// also capture this object's address, so it must stay alive and in place for as long as the server
// can call them.
TPeerFormBindings::TPeerFormBindings(TPeerModel& Model) : model_(Model)
{
    data_ = model_.Table("ff_data", {{"ff_data_id", TFieldType::ftString, 26},
                                     {"db_id", TFieldType::ftString, 26},
                                     {"record_id", TFieldType::ftString, 26},
                                     {"form_path", TFieldType::ftString, 2000}});
    fields_ = model_.Table("ff_fields", {{"ff_field_id", TFieldType::ftString, 26},
                                         {"ff_data_id", TFieldType::ftString, 26},
                                         {"field_id", TFieldType::ftString, 26},
                                         {"form_field_id", TFieldType::ftString, 250}});
    AddMethods();
}

TPeerFormBindings::~TPeerFormBindings() = default;

// Adds a new header with its field rows on every call; an existing binding of the same record and
// path is neither looked up nor replaced. Ids are stored as given, without checking that the
// database, record or fields exist.
void TPeerFormBindings::AddBinding(const std::string& Db, const std::string& Record,
                                   const std::string& FormPath,
                                   const std::vector<std::pair<std::string, std::string>>& FormFieldToField)
{
    std::lock_guard<std::recursive_mutex> guard(model_.Lock());
    // Generated up front because the header and its field rows below must carry the same id.
    const std::string id = TPeerModel::NewId();
    data_->Append();
    data_->FieldByName("ff_data_id").SetAsString(id);
    data_->FieldByName("db_id").SetAsString(Db);
    data_->FieldByName("record_id").SetAsString(Record);
    data_->FieldByName("form_path").SetAsString(FormPath);
    data_->Post();
    for (const auto& [formField, field] : FormFieldToField) {
        fields_->Append();
        fields_->FieldByName("ff_field_id").SetAsString(TPeerModel::NewId());
        fields_->FieldByName("ff_data_id").SetAsString(id);
        fields_->FieldByName("field_id").SetAsString(field);
        fields_->FieldByName("form_field_id").SetAsString(formField);
        fields_->Post();
    }
}

// Turns the labels of databases, records and fields into ids through SampleId, while the form path
// and form field names are stored literally. A file that can't be opened yields no lines, so
// nothing is loaded and no error is raised.
void TPeerFormBindings::LoadSample(const std::string& Folder)
{
    std::ifstream in(Folder + "/formfill.txt");
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto cols = SplitTabs(line);
        // Three fixed columns plus at least one pair, so the loop below, which starts at index 3,
        // never leaves a binding without fields.
        if (cols.size() < 4)
            throw EPeerError("formfill.txt: a line needs a database, a record, a path and a field.");
        std::vector<std::pair<std::string, std::string>> pairs;
        for (size_t i = 3; i < cols.size(); ++i) {
            // Splits at the first equals sign: "login=user" binds form field "login" to the id of
            // label "user". Any later equals sign belongs to the label.
            const size_t eq = cols[i].find('=');
            if (eq == std::string::npos)
                throw EPeerError("formfill.txt: \"" + cols[i] + "\" is no form field=field.");
            pairs.emplace_back(cols[i].substr(0, eq), TPeerModel::SampleId(cols[i].substr(eq + 1)));
        }
        // Runs after the whole line has been parsed, so a malformed pair stores nothing from its
        // own line, though earlier lines are already in.
        AddBinding(TPeerModel::SampleId(cols[0]), TPeerModel::SampleId(cols[1]), cols[2], pairs);
    }
}

// Scores each stored binding against the submitted form in three steps: database and access, then
// path, then field contents. The cheap tests come first because the last one scans the whole field
// table for every header that is left.
Variant TPeerFormBindings::GetFormFillRecords(const std::string& User, const std::vector<Variant>& p)
{
    NeedParams(p, 5, "GetFormFillRecords");
    TBasicFormData form;
    form.LoadFromString(Base64DecodeStr(ParamStr(p, 0)), CodePage());
    const int threshold = static_cast<int>(ngVarToInt(p[1]));
    // A null or empty parameter leaves the filter blank, which searches across databases.
    const std::string onlyDb = p[3].IsEmpty() || p[3].IsNull() ? std::string() : ParamStr(p, 3);
    TPeerRecords& records = model_.Records();
    auto matches = TPeerModel::MakeView({{"record_id", TFieldType::ftString, 26},
                                         {"ff_data_id", TFieldType::ftString, 26},
                                         {"db_id", TFieldType::ftString, 26},
                                         {"path_match_perc", TFieldType::ftInteger},
                                         {"data_match_perc", TFieldType::ftInteger},
                                         {"fields_match_perc", TFieldType::ftInteger}});
    std::map<std::string, std::vector<std::string>> found; // db -> records
    for (data_->First(); !data_->Eof(); data_->Next()) {
        const std::string db = S(*data_, "db_id"), rec = S(*data_, "record_id"), ff = S(*data_, "ff_data_id");
        if (!onlyDb.empty() && db != onlyDb) continue;
        // Bindings of missing or inaccessible records are skipped silently, unlike in the calls
        // for a single record, so one of them can't spoil the whole search. Existence is tested
        // first, before the record's permission object is asked for.
        if (!records.RecordExists(db, rec) ||
            !model_.HasRight(User, db, urObjectAccess, records.PermObject(db, rec)))
            continue;
        const int path = PathPercent(form.Path, S(*data_, "form_path"));
        if (path < threshold) continue;
        // Counts for this header: its field rows, those whose form field occurs in the submitted
        // form, and those whose text also equals the record's stored value.
        int bound = 0, present = 0, same = 0;
        for (fields_->First(); !fields_->Eof(); fields_->Next()) {
            if (S(*fields_, "ff_data_id") != ff) continue;
            ++bound;
            const TFormFieldInfo* f = form.FindField(S(*fields_, "form_field_id"));
            if (!f) continue;
            ++present;
            if (f->Text == records.StoredValue(rec, S(*fields_, "field_id"))) ++same;
        }
        // Drops bindings that share no field with the form, however well the path matches, and
        // keeps the divisor below from being zero.
        if (bound == 0 || present == 0) continue;
        // One row per matching binding, so a record bound to several forms can appear more than
        // once, told apart by ff_data_id.
        matches->Append();
        matches->FieldByName("record_id").SetAsString(rec);
        matches->FieldByName("ff_data_id").SetAsString(ff);
        matches->FieldByName("db_id").SetAsString(db);
        matches->FieldByName("path_match_perc").SetAsInteger(path);
        // Both percentages are taken over the bound fields, not over those present. With 4 bound,
        // 3 present and 2 equal, the data match is 50 and the fields match 75.
        matches->FieldByName("data_match_perc").SetAsInteger(same * 100 / bound);
        matches->FieldByName("fields_match_perc").SetAsInteger(present * 100 / bound);
        matches->Post();
        found[db].push_back(rec);
    }
    // The shape of the answer depends on this exact value: any other threshold returns an array
    // with the matches alone, while 80 adds a second element, itself an array holding the groups
    // table.
    if (threshold != 80) return VarArrayOf({matches->RowsData()});
    // The first query also answers the search results of the matched records, one group per database.
    auto groups = TPeerModel::MakeView({{"db_id", TFieldType::ftString, 26},
                                        {"db_name", TFieldType::ftString, 150},
                                        {"fields_folder_id", TFieldType::ftString, 26},
                                        {"records", TFieldType::ftBlob}});
    for (const auto& [db, recs] : found) {
        // Splits a database's records further by fields folder, so one database can yield several
        // group rows. Records whose folder isn't found gather under the empty key.
        std::map<std::string, std::vector<std::string>> byFieldsFolder;
        for (const auto& r : recs) {
            const auto folder = model_.Folders().Folder(db, records.FolderOf(db, r));
            byFieldsFolder[folder ? folder->FieldsFolderId : std::string()].push_back(r);
        }
        for (const auto& [ffolder, list] : byFieldsFolder) {
            auto rs = TPeerModel::MakeView({{"record_id", TFieldType::ftString, 26},
                                            {"folder_id", TFieldType::ftString, 26},
                                            {"record_title", TFieldType::ftString, 150}});
            for (const auto& r : list) {
                rs->Append();
                rs->FieldByName("record_id").SetAsString(r);
                rs->FieldByName("folder_id").SetAsString(records.FolderOf(db, r));
                rs->FieldByName("record_title").SetAsString(records.TitleOf(db, r));
                rs->Post();
            }
            // Each group carries its records as a complete serialized table inside one blob field.
            // The string is built from the byte range, so zero bytes inside the packet don't cut
            // it short.
            const std::vector<uint8_t> bytes = rs->RowsPacket().Write();
            groups->Append();
            groups->FieldByName("db_id").SetAsString(db);
            groups->FieldByName("db_name").SetAsString(model_.Folders().DatabaseName(db));
            // Left unset for the group whose records had no folder, rather than written as an
            // empty id.
            if (!ffolder.empty()) groups->FieldByName("fields_folder_id").SetAsString(ffolder);
            groups->FieldByName("records").SetValue(
                TDbValue::FromText(std::string(bytes.begin(), bytes.end())));
            groups->Post();
        }
    }
    return VarArrayOf({matches->RowsData(), VarArrayOf({groups->RowsData()})});
}

// Returns a single row that always has the record's id and title, plus the requested field values.
// Columns are named "f_" followed by a field id; names of another form, or ids with no definition
// in the record's fields folder, are left out without an error.
Variant TPeerFormBindings::FormFill(const std::string& User, const std::vector<Variant>& p)
{
    NeedParams(p, 4, "FormFill");
    const std::string db = ParamStr(p, 0), rec = ParamStr(p, 1), list = ParamStr(p, 2);
    TPeerRecords& records = model_.Records();
    if (!records.RecordExists(db, rec)) throw EPeerError(TPeerRecords::UnknownRecordMessage);
    const std::string perm = records.PermObject(db, rec);
    model_.Require(User, db, urObjectAccess, perm);
    const auto folder = model_.Folders().Folder(db, records.FolderOf(db, rec));
    // The definitions belong to the fields folder, which may differ from the folder the record
    // lies in, hence the detour through the folder row.
    const auto defs = records.FieldsOf(db, folder ? folder->FieldsFolderId : std::string());
    std::vector<std::string> columns;
    size_t start = 0;
    // A lone "-" asks for no columns. Otherwise pieces are trimmed and blank ones dropped, so
    // "f_A, f_B," gives "f_A" and "f_B".
    while (list != "-" && start <= list.size()) {
        const size_t e = list.find(',', start);
        const std::string c =
            Trim(list.substr(start, e == std::string::npos ? std::string::npos : e - start));
        if (!c.empty()) columns.push_back(c);
        if (e == std::string::npos) break;
        start = e + 1;
    }
    std::vector<TPeerColumn> cols{{"record_id", TFieldType::ftString, 26},
                                  {"record_title", TFieldType::ftString, 150}};
    std::vector<std::pair<std::string, std::string>> values; // column -> field id
    for (const auto& c : columns) {
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix test.
        if (c.rfind("f_", 0) != 0) continue;
        const std::string id = c.substr(2);
        // The right is required before the column is added, so a protected field the user may not
        // see refuses the whole call instead of returning a row without it.
        for (const auto& d : defs)
            if (d.Id == id) {
                // A protected value is handed out only with the right to see it.
                if (d.Options & 0x100) model_.Require(User, db, urViewProtected, perm);
                cols.push_back({c, TFieldType::ftString, 4000});
                values.emplace_back(c, id);
            }
    }
    // The columns must be complete before the view is made, which is why values are filled in a
    // second pass over the collected pairs.
    auto view = TPeerModel::MakeView(cols);
    view->Append();
    view->FieldByName("record_id").SetAsString(rec);
    view->FieldByName("record_title").SetAsString(records.TitleOf(db, rec));
    for (const auto& [c, id] : values)
        view->FieldByName(c).SetAsString(records.StoredValue(rec, id));
    view->Post();
    // Written once the row is filled, so a call that was refused above leaves no form fill entry.
    // The fourth parameter serves only as text for this entry.
    model_.Audit(User, 7, 6, db, rec, records.TitleOf(db, rec), "Form fill: " + ParamStr(p, 3));
    return view->RowsData();
}

// Applies two optional deltas, headers first, because field rows in the second may belong to a
// header inserted by the first. A null or empty parameter skips its part.
Variant TPeerFormBindings::ApplyFormFillData(const std::string& User, const std::vector<Variant>& p)
{
    NeedParams(p, 3, "ApplyFormFillData");
    const std::string db = ParamStr(p, 0);
    TPeerRecords& records = model_.Records();
    std::string newData; // the id given to a form-data row sent with "-"
    if (!p[1].IsNull() && !p[1].IsEmpty()) {
        const TDeltaReader r(PacketOf(p[1]));
        for (int i = 0; i < r.Count(); ++i) {
            const bool insert = r.UpdateKind(i) == TUpdateKind::ukInsert;
            // An inserted row has no old values, so its record comes from the new ones; updates
            // and deletes name theirs by the old.
            const std::string rec(insert ? r.NewValue(i, "record_id").Text()
                                         : r.OldValue(i, "record_id").Text());
            if (!records.RecordExists(db, rec)) throw EPeerError(TPeerRecords::UnknownRecordMessage);
            model_.Require(User, db, kModify, records.PermObject(db, rec));
            if (insert) {
                const std::string id = TPeerModel::NewId();
                // The client can't know the final id, so it sends "-" and the generated one is
                // remembered for the field rows. There is one slot: with several such headers in a
                // call, the last would be the one referred to.
                if (std::string(r.NewValue(i, "ff_data_id").Text()) == "-") newData = id;
                data_->Append();
                data_->FieldByName("ff_data_id").SetAsString(id);
                data_->FieldByName("db_id").SetAsString(db);
                data_->FieldByName("record_id").SetAsString(rec);
                data_->FieldByName("form_path").SetAsString(std::string(r.NewValue(i, "form_path").Text()));
                data_->Post();
                continue;
            }
            // A header no longer in the table is reported as a changed record instead of being
            // inserted again.
            if (!data_->Locate("ff_data_id", Variant(std::string(r.OldValue(i, "ff_data_id").Text()))))
                throw EPeerError(std::string(kRecordChangedMessage));
            if (r.UpdateKind(i) == TUpdateKind::ukDelete) {
                data_->Delete();
            } else {
                data_->Edit();
                // An update changes the path alone; the header stays with its database and record.
                data_->FieldByName("form_path").SetAsString(std::string(r.NewValue(i, "form_path").Text()));
                data_->Post();
            }
        }
    }
    if (!p[2].IsNull() && !p[2].IsEmpty()) {
        const TDeltaReader r(PacketOf(p[2]));
        for (int i = 0; i < r.Count(); ++i) {
            const bool insert = r.UpdateKind(i) == TUpdateKind::ukInsert;
            std::string ff(insert ? r.NewValue(i, "ff_data_id").Text() : r.OldValue(i, "ff_data_id").Text());
            // Stands for the header inserted in this same call: if that got id X, the field row is
            // stored under X. Without such a header the id stays empty and the next test refuses
            // the row.
            if (ff == "-") ff = newData;
            // Besides checking that the header exists, Locate puts the cursor on it, and the
            // rights check below reads the record id from that row.
            if (ff.empty() || !data_->Locate("ff_data_id", Variant(ff)))
                throw EPeerError(std::string(kRecordChangedMessage));
            model_.Require(User, db, kModify, records.PermObject(db, S(*data_, "record_id")));
            if (insert) {
                fields_->Append();
                fields_->FieldByName("ff_field_id").SetAsString(TPeerModel::NewId());
                fields_->FieldByName("ff_data_id").SetAsString(ff);
                fields_->FieldByName("field_id").SetAsString(std::string(r.NewValue(i, "field_id").Text()));
                fields_->FieldByName("form_field_id")
                    .SetAsString(std::string(r.NewValue(i, "form_field_id").Text()));
                fields_->Post();
                continue;
            }
            if (!fields_->Locate("ff_field_id", Variant(std::string(r.OldValue(i, "ff_field_id").Text()))))
                throw EPeerError(std::string(kRecordChangedMessage));
            if (r.UpdateKind(i) == TUpdateKind::ukDelete) {
                fields_->Delete();
            } else {
                fields_->Edit();
                // The link to the header isn't rewritten, so an update can't move a field row to
                // another binding.
                fields_->FieldByName("field_id").SetAsString(std::string(r.NewValue(i, "field_id").Text()));
                fields_->FieldByName("form_field_id")
                    .SetAsString(std::string(r.NewValue(i, "form_field_id").Text()));
                fields_->Post();
            }
        }
    }
    // Called once, after both deltas have gone through.
    model_.KeepData();
    return Variant();
}

// Each handler takes the lock before touching the tables, since scans and lookups share one cursor
// per table and concurrent calls would move it under each other. The lock is held until the answer
// has been built.
void TPeerFormBindings::AddMethods()
{
    TPeerServer& s = model_.Server();
    s.AddMethod("GetFormFillRecords", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        const std::string user = model_.UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        return GetFormFillRecords(user, p);
    });
    s.AddMethod("GetFormFillData", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 2, "GetFormFillData");
        const std::string user = model_.UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const std::string db = ParamStr(p, 0), rec = ParamStr(p, 1);
        auto view = TPeerModel::MakeView({{"ff_data_id", TFieldType::ftString, 26},
                                          {"record_id", TFieldType::ftString, 26},
                                          {"form_path", TFieldType::ftString, 2000}});
        // A record of "-" returns the empty table with its columns, skipping the record and rights
        // checks because no stored row is read.
        if (rec != "-") {
            if (!model_.Records().RecordExists(db, rec)) throw EPeerError(TPeerRecords::UnknownRecordMessage);
            model_.Require(user, db, urObjectAccess, model_.Records().PermObject(db, rec));
            for (data_->First(); !data_->Eof(); data_->Next()) {
                if (S(*data_, "db_id") != db || S(*data_, "record_id") != rec) continue;
                view->Append();
                for (const char* f : {"ff_data_id", "record_id", "form_path"})
                    view->FieldByName(f).SetAsString(S(*data_, f));
                view->Post();
            }
        }
        return view->RowsData();
    });
    s.AddMethod("GetFormFillFields", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 2, "GetFormFillFields");
        const std::string user = model_.UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const std::string db = ParamStr(p, 0), ff = ParamStr(p, 1);
        auto view = TPeerModel::MakeView({{"ff_field_id", TFieldType::ftString, 26},
                                          {"ff_data_id", TFieldType::ftString, 26},
                                          {"field_id", TFieldType::ftString, 26},
                                          {"form_field_id", TFieldType::ftString, 250}});
        if (ff != "-") {
            // The database is compared on the row just located, so a binding id paired with the
            // wrong database gets the same answer as an unknown one. The same row then supplies
            // the record for the rights check.
            if (!data_->Locate("ff_data_id", Variant(ff)) || S(*data_, "db_id") != db)
                throw EPeerError(std::string(kRecordChangedMessage));
            model_.Require(user, db, urObjectAccess, model_.Records().PermObject(db, S(*data_, "record_id")));
            for (fields_->First(); !fields_->Eof(); fields_->Next()) {
                if (S(*fields_, "ff_data_id") != ff) continue;
                view->Append();
                for (const char* f : {"ff_field_id", "ff_data_id", "field_id", "form_field_id"})
                    view->FieldByName(f).SetAsString(S(*fields_, f));
                view->Post();
            }
        }
        return view->RowsData();
    });
    s.AddMethod("FormFill", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        const std::string user = model_.UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        return FormFill(user, p);
    });
    s.AddMethod("ApplyFormFillData", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        const std::string user = model_.UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        return ApplyFormFillData(user, p);
    });
}

} // namespace kastelo::peer
