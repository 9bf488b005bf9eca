/*
 * Copies an opened password base into a newly created server database, using a caller-supplied
 * function that performs named server calls. Data travels as client datasets: a call fetches rows
 * or just their columns, the code appends or edits, and the delta goes back in a matching Apply
 * call. The order matters: the database comes first, then accounts, images, folders with their
 * records, form bindings, attached files and finally permissions, since later steps refer to ids
 * and maps that earlier ones left behind. Folders and records keep ids derived from the source,
 * while accounts and field definitions are mapped to the ids the server reports. If a step fails,
 * the error is raised again with the stage reached and the counts stored so far.
 */
#include "exchange/transfer/PwdBaseImport.h"

#include "core/common/FileUtils.h"
#include "core/common/Guids.h"
#include "core/common/StrCipher.h"
#include "core/crypto/DCPbase64.h"
#include "core/session/ClientUtils.h"
#include "exchange/pwdbase/PwdBase.h"
#include "platform/db/ClientDataSet.h"
#include "platform/db/FieldValues.h"
#include "platform/rtl/SysUtils.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace kastelo
{

namespace
{

using fields::Str;

int ServerType(uint8_t t)
{
    // Used for ordinary fields; the predefined ones get their type in Fields. A source date
    // therefore becomes fdtDate here, while the predefined creation and modification times become
    // fdtDateTime.
    switch (t) {
    case pdtDateTime:
        return fdtDate;
    case pdtInteger:
        return fdtInteger;
    case pdtFloat:
        return fdtFloat;
    case pdtBoolean:
        return fdtCheckBox;
    default:
        return fdtString;
    }
}

// The options of a source field's definition; Predefined receives the kind of a predefined one.
int ServerOptions(const TPwdField& f, bool Title, int& Predefined)
{
    // The title mark is set first and a kind below may overwrite it: a title field of kind
    // pfkPassword yields foProtected with rcTitle, but one of kind pfkCreated ends up as
    // rcTimeCreated.
    Predefined = Title ? rcTitle : 0;
    switch (f.Kind) {
    case pfkPassword:
        return foProtected;
    case pfkMemo:
        return foKindMultiline;
    case pfkUrl:
        return foKindUrl;
    case pfkList:
        return foKindDictionary;
    case pfkExpires:
        return foKindReminder;
    case pfkCreated:
        Predefined = rcTimeCreated;
        return 0;
    case pfkModified:
        Predefined = rcTimeModified;
        return 0;
    case pfkModifiedBy:
        Predefined = rcUserName;
        return 0;
    default:
        return 0;
    }
}

// The server permission a source permission letter grants (0: none).
int PermissionOfLetter(char L)
{
    // 'M' and 'V' share one permission, so an item that lists both addresses the same server row
    // twice; the lookup in ItemPermissions then updates that row instead of adding another.
    switch (L) {
    case 'A':
        return 101;
    case 'P':
        return 110;
    case 'I':
        return 111;
    case 'U':
        return 112;
    case 'D':
        return 113;
    case 'M':
    case 'V':
        return 114;
    case 'F':
        return 115;
    case 'L':
        return 116;
    case 'S':
        return 117;
    default:
        return 0;
    }
}

// A SID as bytes: revision 1, at most 15 sub-authorities, and the length they need.
bool WellFormedSid(std::string_view S)
{
    // The size test comes first because the next line reads the second byte. The casts matter
    // where char is signed, as a count byte above 127 would otherwise turn negative. With 5
    // sub-authorities the length must be 8 + 4 * 5 = 28 bytes.
    if (S.size() < 8 || static_cast<unsigned char>(S[0]) != 1) return false;
    const unsigned count = static_cast<unsigned char>(S[1]);
    return count <= 15 && S.size() == 8 + 4 * std::size_t(count);
}

// Where a source field's values go: the record column, the server's data type and field id.
struct TTarget {
    // Column is looked up in the records dataset, while FieldId is what the form filling bindings
    // refer to.
    std::string Column;
    int DataType = fdtString;
    std::string FieldId;
};

// State of one import. It keeps references to the caller's arguments and pointers into the source
// base, so these must outlive it, and its lists accumulate during Run, so an object serves for a
// single run.
class TCopy
{
public:
    TCopy(const TTransferCall& Call, const TPwdImportFiles& Files, const TPwdImportOptions& Options)
        : call_(Call), files_(Files), options_(Options)
    {
    }
    // Read by ImportPwdBase after a failure too, so the counters are raised after the server call
    // they count has returned.
    TPwdImportResult Result;
    // The stage in words for the error message. It has to be set before a stage makes its first
    // call, or a failure would be blamed on the previous stage.
    std::string Where;

    // Accounts must precede Permissions, which looks up the server ids it leaves in serverUser_.
    // Folder must precede the form bindings and attachments because it fills their lists and
    // stores the records they name.
    void Run(TPwdBase& Base)
    {
        TClientDataSet dbs;
        dbs.SetData(call_("GetDatabases", {Variant(std::string())}));
        // The fetched rows are wanted for their columns; emptying them leaves the new database as
        // the one row.
        dbs.EmptyDataSet();
        dbs.Append();
        dbs.FieldByName("db_id").SetAsString("-");
        dbs.FieldByName("db_name").SetAsString(
            VarToStr(call_("GetAvailableDbName", {Variant(Base.GetName())})));
        dbs.FieldByName("options").SetAsInteger(0);
        dbs.Post();
        // The "-" given as db_id is a placeholder: the id used from here on is the one this call
        // returns.
        db_ = VarToStr(call_("ApplyDatabases", {dbs.Delta(), Variant(std::string())}));
        // Recorded at once, because a non-empty DbId tells ImportPwdBase that a database exists
        // and that a later error should report what was stored.
        Result.DbId = db_;
        // The first account is the default one and is not copied, so a base with a single account
        // has neither accounts nor permissions to transfer.
        if (options_.Users && Base.Users().Count() > 1) Accounts(Base);
        Images(Base);
        // Folder reads base_ to turn icon numbers into image ids, so it must be set before the
        // call below.
        base_ = &Base;
        Folder(Base, std::string(), std::string(), true);
        for (const auto& f : withForms_)
            FormFill(f);
        if (files_.Offer && options_.Files) {
            Where = "the attached files";
            std::error_code ec;
            // The error code keeps a failure here from throwing; if the folder is unusable, the
            // trouble shows when a file is saved into it.
            std::filesystem::create_directories(files_.TempFolder, ec);
            for (auto& [id, rec] : withFiles_)
                Attachments(id, *rec);
        }
        // Comes last because it reads folders and records back from the server and raises an error
        // when one is not there.
        if (options_.Users && Base.Users().Count() > 1) Permissions(Base, Base, std::string(), true);
    }

private:
    // Field definitions of the server folder F for the source list; returns the column of each
    // source field id.
    std::map<int32_t, TTarget> Fields(TPwdFieldsList& List, const std::string& F)
    {
        TClientDataSet sections, defs;
        sections.SetData(call_("GetSections", {Variant(db_), Variant(F)}));
        defs.SetData(call_("GetFields", {Variant(db_), Variant(F)}));
        // Ordinary definitions already on the server are deleted, and the delta carries those
        // deletions; predefined ones stay to be reused below. Delete moves to the following row by
        // itself, so Next is called just for the rows kept.
        for (defs.First(); !defs.Eof();)
            if (!(defs.FieldByName("options").AsInteger() & foPredefinedMask))
                defs.Delete();
            else
                defs.Next();
        TPwdField* title = List.GetTitleField();
        const auto& groups = List.GroupNames();
        std::map<int, std::string> sectionOf;     // source group -> section id
        std::map<std::string, std::string> names; // upper name -> source field name (uniqueness)
        int next = 0;
        for (int i = 0; i < List.Count(); ++i) {
            TPwdField& f = List[i];
            int predefined = 0;
            const int options = ServerOptions(f, &f == title, predefined);
            // Brings the group into the range of the list: with three groups, -1 becomes 0 and 5
            // becomes 2. Without groups it is 0 and all fields share a section called "Data".
            int g = f.Group;
            if (g < 0 || groups.empty()) g = 0;
            if (!groups.empty() && g >= int(groups.size())) g = int(groups.size()) - 1;
            if (!sectionOf.count(g)) {
                const std::string name = groups.empty() ? std::string("Data") : groups[std::size_t(g)];
                std::string id;
                // Sections are matched by name regardless of case, rows appended in this loop
                // included, so two source groups with the same name share one section.
                for (sections.First(); !sections.Eof(); sections.Next())
                    if (SameText(Str(sections, "section_name"), name)) id = Str(sections, "section_id");
                if (id.empty()) {
                    // A temporary id, "-s2" for group 2. The definitions put the same text in
                    // their section_id, which ties the two deltas together within one ApplyFields
                    // call.
                    id = "-s" + std::to_string(g);
                    sections.Append();
                    sections.FieldByName("section_id").SetAsString(id);
                    sections.FieldByName("section_name").SetAsString(name);
                    sections.FieldByName("section_position").SetAsInteger(g + 1);
                    if (TField* fo = sections.FindField("folder_id"); fo && !F.empty()) fo->SetAsString(F);
                    sections.Post();
                }
                sectionOf[g] = id;
            }
            bool found = false;
            if (predefined)
                for (defs.First(); !defs.Eof(); defs.Next())
                    if ((defs.FieldByName("options").AsInteger() & foPredefinedMask) == predefined) {
                        // The loop stops with the cursor on the matching row in edit mode, and the
                        // assignments after the search go to that row. Its own data type and
                        // options stay as the server had them.
                        found = true;
                        defs.Edit();
                        break;
                    }
            // Departure: a server without the predefined definitions (a database it made empty)
            // gets them appended.
            if (!found) {
                defs.Append();
                // Another temporary id, needed so that several new definitions in one delta stay
                // distinct: "-f0", "-f1" and so on.
                defs.FieldByName("field_id").SetAsString("-f" + std::to_string(next++));
                // The title and user name are text and the two predefined times carry a time of
                // day; a field that is not predefined follows its source type.
                defs.FieldByName("data_type")
                    .SetAsInteger(predefined == rcTitle || predefined == rcUserName ? fdtString
                                  : predefined                                      ? fdtDateTime
                                                                                    : ServerType(f.DataType));
                defs.FieldByName("options").SetAsInteger(options | predefined);
            }
            std::string name = f.Name.empty() ? std::string("Field") : f.Name;
            // Names are compared in upper case because the stored definitions are later joined to
            // the source fields by that key. If "Login" is taken, the next one becomes "Login (2)"
            // and a third "Login (3)".
            if (!predefined)
                for (int n = 2; names.count(UpperCase(name)); ++n)
                    name = f.Name + " (" + std::to_string(n) + ")";
            names[UpperCase(name)] = f.Name;
            defs.FieldByName("field_name").SetAsString(name);
            defs.FieldByName("section_id").SetAsString(sectionOf[g]);
            if (TField* fo = defs.FindField("folder_id"); fo && !F.empty()) fo->SetAsString(F);
            defs.FieldByName("field_position").SetAsInteger(f.Position + 1);
            // A longer default is cut to its first 100 bytes.
            if (!f.DefaultValue.empty())
                defs.FieldByName("default_value").SetAsString(f.DefaultValue.substr(0, 100));
            if (!f.ListValues.empty()) defs.FieldByName("dict").SetAsString(f.ListValues);
            defs.Post();
            // The name as sent, after any numbering, leads back to the source field id once the
            // definitions are read again.
            byName_[UpperCase(name)] = f.FieldId;
        }
        // Null stands for the sections when none was added, so an empty delta is not sent.
        call_("ApplyFields",
              {Variant(db_), defs.Delta(), sections.ChangeCount() ? sections.Delta() : Variant::Null()});
        // The server's ids, by the names given.
        std::map<int32_t, TTarget> columns;
        TClientDataSet stored;
        // Read again because the temporary ids cannot name record columns; the stored id and the
        // predefined kind together give the column.
        stored.SetData(call_("GetFields", {Variant(db_), Variant(F)}));
        for (stored.First(); !stored.Eof(); stored.Next()) {
            auto it = byName_.find(UpperCase(Str(stored, "field_name")));
            // Definitions not sent from this list, such as predefined ones without a source
            // counterpart, have no entry and are passed over.
            if (it == byName_.end()) continue;
            const int options = stored.FieldByName("options").AsInteger();
            columns[it->second] = {GetRecordColumnName(Str(stored, "field_id"), options & foPredefinedMask),
                                   stored.FieldByName("data_type").AsInteger(), Str(stored, "field_id")};
        }
        // The map is a member, so it is emptied here; otherwise names from this list could match
        // definitions of the next folder that has its own fields.
        byName_.clear();
        return columns;
    }

    // Stores the records of one folder, then creates each subfolder and descends into it. The
    // folder itself must already be on the server, since definitions and records name ServerId; it
    // is empty at the database level.
    void Folder(TPwdFolder& Source, const std::string& ServerId, const std::string& Path, bool Root)
    {
        Where = Root ? std::string("the database level") : "folder '" + Path + "'";
        if (Source.HasOwnFields() || Root) {
            TPwdFieldsList* list = Source.GetFields();
            if (list) columnsOf_[&Source] = Fields(*list, ServerId);
        }
        // The folder whose definitions the records use.
        TPwdFolder* owner = &Source;
        // Climbs to the nearest folder whose definitions were copied. If in A\B\C just A has
        // fields of its own, the records of B and C use A's columns. Parents are handled before
        // their children, so the entry is there by the time it is needed.
        while (owner && !columnsOf_.count(owner))
            owner = owner->GetParent();
        // This pointer is kept in withForms_ beyond this call. It stays valid because a std::map
        // does not move its elements when further folders are added.
        const auto* columns = owner ? &columnsOf_[owner] : nullptr;
        TClientDataSet records;
        bool loaded = false;
        auto& items = Source.GetItems();
        for (int i = 0; i < items.Count(); ++i) {
            // Subfolders wait for the second loop; the test also makes the cast below valid.
            if (items[i].Kind() == kItemFolder) continue;
            auto& rec = static_cast<TPwdPassword&>(items[i]);
            // Fetched on the first record, so a folder without records costs no call. It comes
            // after Fields so that the layout can include the columns of the definitions just
            // stored.
            if (!loaded) {
                records.SetData(call_(
                    "GetRecords", {Variant(db_), Variant(ServerId), Variant(0), Variant(), Variant::Null()}));
                records.EmptyDataSet();
                loaded = true;
            }
            TPwdFieldsList* fields = rec.GetFields();
            records.Append();
            // The record keeps the source's identity (its attached files refer to it).
            const std::string recordId = GuidToCode(std::span<const std::uint8_t, 16>(rec.Id().data(), 16));
            records.FieldByName("record_id").SetAsString(recordId);
            // Only noted here: files and form bindings refer to a record by id, and this one is
            // not sent until a later Send.
            if (rec.HasAttachments()) withFiles_.emplace_back(recordId, &rec);
            if (options_.FormFill && rec.AutoFill().Count() > 0 && columns)
                withForms_.push_back({recordId, &rec, columns});
            if (!ServerId.empty()) records.FieldByName("folder_id").SetAsString(ServerId);
            records.FieldByName("options").SetAsInteger(0);
            // The column is optional: without it, or without an image for the icon number, the
            // record is stored with no image.
            if (TField* image = records.FindField("image_id"))
                if (const std::string id = ImageIdOf(*base_, rec.GetIcon()); !id.empty())
                    image->SetAsString(id);
            records.FieldByName("modified_by").SetAsInteger(0);
            if (fields && columns) {
                // The field list serves many records, and its fields return the values of the
                // record set here. It is set back to null after the loop so that the list does not
                // go on pointing at this one.
                fields->SetCurrentRecord(&rec);
                for (int f = 0; f < fields->Count(); ++f) {
                    TPwdField& field = (*fields)[f];
                    auto c = columns->find(field.FieldId);
                    // The record's fields should all be in the definitions copied for the owning
                    // folder; a missing one stops the import instead of silently losing a value.
                    if (c == columns->end()) throw Exception("Destination field not found.");
                    TField* target = records.FindField(c->second.Column);
                    if (!target) continue;
                    // A zero date, a false boolean and an empty text leave the column null,
                    // whereas integers and floats are written even when they are zero.
                    switch (field.DataType) {
                    case pdtDateTime:
                        if (const TDateTime d = field.GetAsDateTime(); d != 0) target->SetAsDateTime(d);
                        break;
                    case pdtInteger:
                        target->SetAsInteger(field.GetAsInteger());
                        break;
                    case pdtFloat:
                        target->SetAsFloat(field.GetAsFloat());
                        break;
                    case pdtBoolean:
                        if (field.GetAsBoolean()) target->SetAsInteger(1);
                        break;
                    default:
                        if (const std::string t = field.GetAsText(); !t.empty()) target->SetAsString(t);
                    }
                }
                fields->SetCurrentRecord(nullptr);
            }
            // Catches both an empty title and a record without fields or columns.
            if (records.FieldByName("record_title").IsNull())
                records.FieldByName("record_title").SetAsString("-");
            records.Post();
            // Limits the size of one call: 250 records go out as 100, 100 and 50. Send empties the
            // dataset, so the count starts again.
            if (records.ChangeCount() >= 100) Send(records);
        }
        // Sends the remainder before the subfolder loop changes Where, so that an error still
        // names the right folder.
        if (loaded) Send(records);
        for (int i = 0; i < items.Count(); ++i) {
            if (items[i].Kind() != kItemFolder) continue;
            auto& sub = static_cast<TPwdFolder&>(items[i]);
            // The folder keeps the source's identity; one with fields of its own is its own fields
            // folder, the others take their parent's.
            const std::string subPath = Path.empty() ? sub.GetName() : Path + "\\" + sub.GetName();
            Where = "folder '" + subPath + "'";
            const std::string id = GuidToCode(std::span<const std::uint8_t, 16>(sub.Id().data(), 16));
            TClientDataSet folders;
            // Fetched for its columns. Rows that come with it would do no harm, as the delta holds
            // just the one appended below.
            folders.SetData(call_("GetFolders", {Variant(db_), Variant(), Variant(std::string("-"))}));
            folders.Append();
            folders.FieldByName("folder_id").SetAsString(id);
            folders.FieldByName("options").SetAsInteger(0);
            if (TField* image = folders.FindField("image_id"))
                if (const std::string id = ImageIdOf(*base_, sub.GetIcon()); !id.empty())
                    image->SetAsString(id);
            if (!ServerId.empty()) folders.FieldByName("parent_id").SetAsString(ServerId);
            if (sub.HasOwnFields()) folders.FieldByName("fields_folder_id").SetAsString(id);
            // The server proposes the name to use under this parent, so the stored name may differ
            // from the source's; error messages go on using the source path.
            folders.FieldByName("folder_name")
                .SetAsString(VarToStr(call_(
                    "GetNewFolderName", {Variant(db_), ServerId.empty() ? Variant::Null() : Variant(ServerId),
                                         Variant(sub.GetName())})));
            folders.Post();
            call_("ApplyFolders", {Variant(db_), folders.Delta(), Variant(false), Variant::Null()});
            ++Result.Folders;
            // Must follow ApplyFolders, because the nested call stores definitions and records
            // under this id.
            Folder(sub, id, subPath, false);
        }
    }

    // Handles one file at a time: save to a temporary file, offer it, apply the row that refers to
    // it, then wipe it. At most one attachment of the record is thus on disk at any moment.
    void Attachments(const std::string& RecordId, TPwdPassword& Rec)
    {
        auto& list = Rec.GetAttachments();
        TClientDataSet files;
        for (int i = 0; i < list.Count(); ++i) {
            TPwdFileAttach& a = list[i];
            const std::string temp =
                (std::filesystem::path(files_.TempFolder) / (GuidToCode(NewGuid()) + ".tmp")).string();
            // The destructor covers every way out of this pass, be it normal, through continue or
            // by an exception, and runs after ApplyFiles, so the file exists while the server
            // applies.
            struct TWipe {
                std::string Name;
                ~TWipe() { WipeAndDeleteFile(Name, false); }
            } wipe{temp};
            try {
                a.SaveToFile(temp);
            } catch (const Exception&) {
                // An attachment that cannot be saved does not stop the import; its name is
                // reported and the next one is tried.
                Result.Skipped.push_back(a.FileName);
                continue;
            }
            // Fetched once per record, for the first attachment that could be saved; later passes
            // reuse the layout.
            if (!files.Active()) files.SetData(call_("GetFiles", {Variant(db_), Variant(RecordId)}));
            files.EmptyDataSet();
            files.Append();
            files.FieldByName("file_id").SetAsString(GuidToCode(NewGuid()));
            files.FieldByName("record_id").SetAsString(RecordId);
            // The row carries what Offer returns for the file, not the file's bytes.
            files.FieldByName("file_data").SetAsString(files_.Offer(temp));
            files.FieldByName("file_name").SetAsString(a.FileName);
            std::error_code ec;
            files.FieldByName("file_size").SetAsLargeInt(int64_t(std::filesystem::file_size(temp, ec)));
            // FILETIME: 100-ns ticks since 1601.
            auto local = [](uint64_t ft) {
                // Converts ticks to seconds, moves the origin to 1970 and divides into days. For
                // 116444736000000000 ticks this gives 11644473600 - 11644473600 = 0, that is
                // midnight on 1 January 1970 UTC, which is then turned into local time.
                return UTCToLocal(UnixToDateTime(0) + (double(ft) / 1e7 - 11644473600.0) / 86400.0);
            };
            // Zero means that no time is known; the column then stays null instead of showing a
            // date in 1601.
            if (const uint64_t c = a.GetCreationTime())
                files.FieldByName("file_time_created").SetAsDateTime(local(c));
            if (const uint64_t w = a.GetLastWriteTime())
                files.FieldByName("file_time_modified").SetAsDateTime(local(w));
            if (!a.Comment.empty()) files.FieldByName("file_descr").SetAsString(a.Comment);
            files.Post();
            try {
                call_("ApplyFiles", {Variant(db_), files.Delta()});
            } catch (...) {
                // Reset is called on both paths, after the server call has ended and before the
                // temporary file is wiped. Catching everything makes sure that this also happens
                // for errors not derived from Exception.
                if (files_.Reset) files_.Reset();
                throw;
            }
            if (files_.Reset) files_.Reset();
            // Marks the row as stored, so the next delta describes the next file alone.
            files.MergeChangeLog();
            ++Result.Files;
        }
    }

    // A record waiting for its form bindings. Both pointers are borrowed, from the source base and
    // from columnsOf_, and are used after the whole folder tree has been copied.
    struct TWithForms {
        std::string RecordId;
        TPwdPassword* Record;
        const std::map<int32_t, TTarget>* Columns;
    };

    // The record's bindings: one form per call, with its field bindings to the server's fields.
    void FormFill(const TWithForms& W)
    {
        Where = "the form filling bindings of record '" + W.RecordId + "'";
        TPwdFieldsList* fields = W.Record->GetFields();
        TClientDataSet data, bindings;
        const auto& forms = W.Record->AutoFill();
        for (int i = 0; i < forms.Count(); ++i) {
            const TAutoFillFieldsList& form = forms[i];
            // A form without a key could not be recognised by its path, so it is left out.
            if (Trim(form.FormKey).empty()) continue;
            // Collected before any row is made, so that a form with no usable mapping creates
            // nothing on the server.
            std::vector<std::pair<std::string, std::string>> bound; // server field id, form field
            for (const TAutoFillField& m : form.Mappings) {
                // A mapping counts when its field is still in the record's list and also has a
                // server definition.
                if (!fields || !fields->FindById(m.FieldId)) continue;
                auto c = W.Columns->find(m.FieldId);
                if (c == W.Columns->end() || c->second.FieldId.empty()) continue;
                bound.emplace_back(c->second.FieldId, m.ElementName);
            }
            if (bound.empty()) continue;
            // Both layouts are fetched for the first usable form and reused for the others of this
            // record.
            if (!data.Active()) {
                data.SetData(call_("GetFormFillData", {Variant(db_), Variant(W.RecordId)}));
                // The bindings' columns: the server lists a form's bindings by its form-data id,
                // and none for "-".
                bindings.SetData(call_("GetFormFillFields", {Variant(db_), Variant(std::string("-"))}));
            }
            data.EmptyDataSet();
            bindings.EmptyDataSet();
            data.Append();
            // The form row and its bindings share the placeholder "-" as ff_data_id. This is why a
            // call carries one form: with two, the bindings could not tell which of them they
            // belong to.
            data.FieldByName("ff_data_id").SetAsString("-");
            data.FieldByName("record_id").SetAsString(W.RecordId);
            data.FieldByName("form_path").SetAsString(form.FormKey);
            data.Post();
            for (const auto& [field, element] : bound) {
                bindings.Append();
                bindings.FieldByName("ff_field_id").SetAsString("-");
                bindings.FieldByName("ff_data_id").SetAsString("-");
                bindings.FieldByName("field_id").SetAsString(field);
                bindings.FieldByName("form_field_id").SetAsString(element);
                bindings.Post();
            }
            call_("ApplyFormFillData", {Variant(db_), data.Delta(), bindings.Delta()});
            // Without these merges the next call would send this form's changes a second time.
            data.MergeChangeLog();
            bindings.MergeChangeLog();
            ++Result.Forms;
        }
    }

    // The server's image id of a source icon number: none below 2, a built-in image (an id of zero
    // bytes but the last, n - 1) up to 22, else the source's custom icon n - 23 (none when the
    // source has no such icon).
    static std::string ImageIdOf(TPwdBase& Base, int32_t N)
    {
        // Number 5 gives an id ending in byte 4 and number 22 one ending in 21, while 23 is the
        // first custom icon, index 0.
        if (N < 2) return {};
        if (N <= 22) {
            std::array<std::uint8_t, 16> g{};
            g[15] = std::uint8_t(N - 1);
            return GuidToCode(std::span<const std::uint8_t, 16>(g.data(), 16));
        }
        const int i = N - 23;
        if (i >= Base.Icons().Count()) return {};
        return GuidToCode(std::span<const std::uint8_t, 16>(Base.Icons().Id(i).data(), 16));
    }

    // The source's custom icons, first among the database's images, each as an icon file the
    // server fetches while it applies.
    void Images(TPwdBase& Base)
    {
        TIconList& icons = Base.Icons();
        if (icons.Count() == 0 || !files_.Offer) return;
        Where = "the images";
        std::error_code ec;
        std::filesystem::create_directories(files_.TempFolder, ec);
        if (files_.Reset) files_.Reset();
        std::vector<std::string> temps;
        // The files are wiped when the function ends, not after each icon, because one ApplyImages
        // call at the end refers to all of them. temps is declared before cleanUp and so is still
        // alive when this destructor reads it.
        struct TCleanUp {
            std::vector<std::string>& Names;
            const TPwdImportFiles& Files;
            ~TCleanUp()
            {
                for (const auto& n : Names)
                    WipeAndDeleteFile(n, false);
                if (Files.Reset) Files.Reset();
            }
        } cleanUp{temps, files_};
        TClientDataSet images;
        images.SetData(call_("GetImages", {Variant(db_), Variant(4)}));
        // Makes room at the front: with 3 custom icons the images already there are renumbered
        // from 4, and the new ones take 1 to 3.
        int position = icons.Count() + 1;
        for (images.First(); !images.Eof(); images.Next()) {
            images.Edit();
            images.FieldByName("image_position").SetAsInteger(position++);
            images.Post();
        }
        for (int i = 0; i < icons.Count(); ++i) {
            const std::string bytes = WriteIcoFile(icons.GetIcon(i));
            images.Append();
            // The same id that ImageIdOf derives from an icon number, which is how folders and
            // records find their image.
            images.FieldByName("image_id")
                .SetAsString(GuidToCode(std::span<const std::uint8_t, 16>(icons.Id(i).data(), 16)));
            images.FieldByName("image_position").SetAsInteger(i + 1);
            images.FieldByName("deleted").SetAsInteger(0);
            // Departure: the source keeps one image per icon; it serves as the small and the large.
            for (const char* column : {"image", "image32"}) {
                const std::string temp =
                    (std::filesystem::path(files_.TempFolder) / (GuidToCode(NewGuid()) + ".ico")).string();
                // Noted before the file is created, so that a partly written file is also removed
                // if the write fails.
                temps.push_back(temp);
                {
                    // The enclosing block closes the stream, and so flushes the data, before the
                    // file is offered.
                    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
                    f.write(bytes.data(), std::streamsize(bytes.size()));
                    if (!f) throw Exception("Cannot create file " + temp);
                }
                images.FieldByName(column).SetAsString(files_.Offer(temp));
            }
            images.Post();
        }
        call_("ApplyImages", {Variant(db_), images.Delta()});
    }

    // Accounts: each source account but the first (the default account) is matched with a server
    // account or created, and is given access to the new database.
    void Accounts(TPwdBase& Base)
    {
        // Works in two passes. The first gives each accepted source account a server id in
        // serverUser_; the second adds group members and needs that map complete, since a member
        // may come after its group in the list.
        Where = "the user accounts";
        auto& users = Base.Users();
        TClientDataSet server, rights;
        server.SetData(call_("GetUsers", {Variant::Null(), Variant(false)}));
        std::string me;
        for (server.First(); !server.Eof(); server.Next())
            if (SameText(Str(server, "user_name"), options_.LogonName)) me = Str(server, "user_id");
        // The rights are requested for the server account whose name equals the logon name, or for
        // "-" when there is none.
        rights.SetData(call_("GetUserRights", {Variant(me.empty() ? std::string("-") : me)}));
        std::set<std::string> withRow;
        // Accounts that already have a rights row need no second one; the set grows as rows are
        // added below.
        for (rights.First(); !rights.Eof(); rights.Next())
            withRow.insert(Str(rights, "user_id"));
        // Built by hand as a log of new accounts; it never holds more than the one being created.
        TClientDataSet accounts;
        accounts.FieldDefs().Add("user_id", TFieldType::ftString, 26);
        accounts.FieldDefs().Add("user_name", TFieldType::ftString, 255);
        accounts.FieldDefs().Add("notes", TFieldType::ftString, 255);
        accounts.FieldDefs().Add("deleted", TFieldType::ftInteger, 0);
        accounts.FieldDefs().Add("atype", TFieldType::ftInteger, 0);
        accounts.FieldDefs().Add("options", TFieldType::ftInteger, 0);
        accounts.FieldDefs().Add("sid", TFieldType::ftString, 255);
        accounts.CreateDataSet();
        const bool serverSids = server.FindField("sid") != nullptr;
        // Searches the accounts fetched at the start, ignoring case, so those created during this
        // import are not found. It moves the cursor of server and must not be called from inside a
        // loop over that dataset.
        auto byName = [&](const std::string& Name) {
            for (server.First(); !server.Eof(); server.Next())
                if (SameText(Str(server, "user_name"), Name)) return Str(server, "user_id");
            return std::string();
        };
        for (int i = 1; i < users.Count(); ++i) {
            TPwdBaseUser& u = users[i];
            Where = "user account '" + u.Name + "'";
            const bool windows = u.Kind == 1 || u.Kind == 2;
            std::string matched, sid;
            if (windows) {
                // An account skipped here or below gets no entry in serverUser_, and therefore its
                // permissions and memberships are skipped as well.
                if (!WellFormedSid(u.AccountRef)) continue;
                // The server's sid column is compared as Base64 text, so the bytes are encoded
                // once for both the search and a new account.
                sid = Base64EncodeStr(u.AccountRef);
                if (serverSids)
                    for (server.First(); !server.Eof() && matched.empty(); server.Next())
                        if (Str(server, "sid") == sid) matched = Str(server, "user_id");
                // A Windows account known by name but not by its SID is another account.
                if (matched.empty() && !byName(u.Name).empty()) continue;
            } else {
                matched = byName(u.Name);
            }
            const bool hasRow = !matched.empty() && withRow.count(matched);
            // Permission 100 with action 1 on the new database is the access being given. For an
            // account yet to be created, user_id is "-", the same placeholder its account row
            // uses.
            if (!hasRow) {
                rights.Append();
                rights.FieldByName("rec_id").SetAsString("-");
                rights.FieldByName("object_id").SetAsString(db_);
                rights.FieldByName("permission_id").SetAsInteger(100);
                rights.FieldByName("action").SetAsInteger(1);
                rights.FieldByName("user_id").SetAsString(matched.empty() ? std::string("-") : matched);
                rights.Post();
            }
            if (!matched.empty()) {
                serverUser_[&u] = matched;
                if (!hasRow) {
                    // ApplyUsers takes the account, rights and membership deltas and a password;
                    // here the account exists and just the right is sent.
                    call_("ApplyUsers", {Variant::Null(), rights.Delta(), Variant::Null(), Variant()});
                    rights.MergeChangeLog();
                    withRow.insert(matched);
                }
                ++Result.Accounts;
                continue;
            }
            accounts.Append();
            accounts.FieldByName("user_id").SetAsString("-");
            accounts.FieldByName("user_name").SetAsString(u.Name);
            if (!u.Description.empty()) accounts.FieldByName("notes").SetAsString(u.Description);
            accounts.FieldByName("deleted").SetAsInteger(0);
            accounts.FieldByName("atype").SetAsInteger(0);
            // The flags are 1, 2 and 8 and do not overlap, so adding them is the same as combining
            // bits: a disabled account of Kind 2 gets 2 + 9 = 11.
            int opts = u.Enabled ? 0 : 2;
            Variant password;
            switch (u.Kind) {
            case 3:
                opts += 1;
                break;
            case 1:
                opts += 8;
                break;
            case 2:
                opts += 9;
                break;
            default:
                // A password account arrives disabled, with a random password nobody knows.
                opts = 2;
                // Encrypted before it is placed in the call. Without a NewPassword function the
                // variant stays empty.
                if (options_.NewPassword)
                    password = Variant(EncryptStr(options_.NewPassword(), TPassphraseKind::Credentials));
            }
            accounts.FieldByName("options").SetAsInteger(opts);
            if (windows) accounts.FieldByName("sid").SetAsString(sid);
            accounts.Post();
            // Account and right go in one call so that both "-" placeholders mean the same new
            // account; the reply is its id, and an empty one counts as failure.
            const std::string id =
                VarToStr(call_("ApplyUsers", {accounts.Delta(), rights.Delta(), Variant::Null(), password}));
            if (id.empty()) throw Exception("The server did not create the account '" + u.Name + "'.");
            serverUser_[&u] = id;
            accounts.MergeChangeLog();
            accounts.EmptyDataSet();
            rights.MergeChangeLog();
            // The local rights row still says "-" and gets the real id, so that the search for the
            // next new account does not hit this row. Logging is off meanwhile, or the correction
            // would be sent as a change.
            rights.SetLogChanges(false);
            if (rights.Locate("user_id", Variant(std::string("-")))) {
                rights.Edit();
                rights.FieldByName("user_id").SetAsString(id);
                rights.Post();
            }
            rights.SetLogChanges(true);
            withRow.insert(id);
            ++Result.Accounts;
        }
        // Group memberships.
        for (int g = 1; g < users.Count(); ++g) {
            TPwdBaseUser& group = users[g];
            // Members are transferred for accounts of Kind 3 that have a server id.
            if (group.Kind != 3 || !serverUser_.count(&group)) continue;
            Where = "the members of group '" + group.Name + "'";
            const std::string gid = serverUser_[&group];
            TClientDataSet members;
            members.SetData(call_("GetUserGroups", {Variant::Null(), Variant(gid)}));
            std::set<std::string> present;
            for (members.First(); !members.Eof(); members.Next())
                present.insert(Str(members, "user_id"));
            for (int m = 1; m < users.Count(); ++m) {
                TPwdBaseUser& member = users[m];
                if (&member == &group || SameText(member.Name, "admin") || !serverUser_.count(&member))
                    continue;
                const auto& related = member.GetRelated();
                // Membership is read from the member's side: the group has to be among the
                // accounts related to it.
                if (std::find(related.begin(), related.end(), &group) == related.end()) continue;
                const std::string uid = serverUser_[&member];
                // The insertion fails for a user already in the group, and also when two source
                // accounts were matched with the same server user, so no membership is added
                // twice.
                if (!present.insert(uid).second) continue;
                members.Append();
                members.FieldByName("user_id").SetAsString(uid);
                members.FieldByName("group_id").SetAsString(gid);
                members.FieldByName("user_name").SetAsString("-");
                members.Post();
            }
            if (members.ChangeCount())
                call_("ApplyUsers", {Variant::Null(), Variant::Null(), members.Delta(), Variant()});
        }
    }

    // The permissions of an item that has its own (the database: ObjectId empty).
    void ItemPermissions(TPwdBase& Base, TPwdItem& Item, const std::string& ObjectId, bool IsFolder,
                         const std::string& ParentFolder)
    {
        // Null means that the item has no permissions of its own, so there is nothing to store.
        const TPwdPermissionsList* own = Item.OwnPermissions();
        if (!own) return;
        TClientDataSet perms;
        perms.SetData(
            call_("GetPermissions",
                  {Variant(db_), ObjectId.empty() ? Variant::Null() : Variant(ObjectId), Variant::Null()}));
        // Writes one permission for one user, changing the existing row or appending one. A letter
        // without a server counterpart arrives as 0 and is ignored. Rows appended earlier are
        // found again, so a later call for the same permission overrides the earlier action.
        auto set = [&](const std::string& User, int Permission, int Action) {
            if (!Permission) return;
            bool found = false;
            perms.First();
            while (!perms.Eof()) {
                // Rows marked "*" are inherited, not the item's own.
                if (Str(perms, "rec_id") != "*" && Str(perms, "user_id") == User &&
                    perms.FieldByName("permission_id").AsInteger() == Permission) {
                    found = true;
                    break;
                }
                perms.Next();
            }
            if (found) {
                perms.Edit();
            } else {
                perms.Append();
                perms.FieldByName("rec_id").SetAsString("-");
                if (!ObjectId.empty()) perms.FieldByName("object_id").SetAsString(ObjectId);
                perms.FieldByName("user_id").SetAsString(User);
                perms.FieldByName("permission_id").SetAsInteger(Permission);
            }
            perms.FieldByName("action").SetAsInteger(Action);
            perms.Post();
        };
        for (int i = 0; i < own->Count(); ++i) {
            const TPwdPermission& p = (*own)[i];
            TPwdBaseUser* u = Base.Users().FindById(p.AccountId);
            // Leaves out unknown accounts, the default account and those that Accounts did not
            // match or create.
            if (!u || u == &Base.Users()[0] || !serverUser_.count(u)) continue;
            const std::string user = serverUser_[u];
            // Rights held by the account as a whole are written on folders and records, not on the
            // database. They come before the item's own letters, which can thus override them.
            if (!ObjectId.empty() && u->Rights.find('P') != std::string::npos) set(user, 110, 1);
            if (!ObjectId.empty() && u->Rights.find('A') != std::string::npos) set(user, 101, 1);
            for (char c : p.Allowed)
                set(user, PermissionOfLetter(c), 1);
            // Denials follow the grants and win: with Allowed "UD" and Denied "D", permission 112
            // ends with action 1 and 113 with action 2.
            for (char c : p.Denied)
                set(user, PermissionOfLetter(c), 2);
        }
        if (!perms.ChangeCount()) return;
        ++Result.WithPermissions;
        if (ObjectId.empty()) {
            call_("ApplyPermissions", {Variant(db_), perms.Delta()});
        } else if (IsFolder) {
            TClientDataSet folder;
            // The folder is read back because the call needs a delta of the folder row itself;
            // pointing perm_parent_id at its own id makes it the source of its permissions.
            folder.SetData(call_("GetFolders", {Variant(db_), Variant(), Variant(ObjectId)}));
            if (folder.IsEmpty()) throw Exception("Folder not found.");
            folder.First();
            folder.Edit();
            folder.FieldByName("perm_parent_id").SetAsString(ObjectId);
            folder.Post();
            call_("ApplyFolders", {Variant(db_), folder.Delta(), Variant(false), perms.Delta()});
        } else {
            TClientDataSet record;
            record.SetData(call_("GetRecords", {Variant(db_), Variant(ParentFolder), Variant(0),
                                                Variant(ObjectId), Variant::Null()}));
            if (record.IsEmpty()) throw Exception("Record not found.");
            record.First();
            record.Edit();
            // Bit 1 is added to the options read from the server, so the other flags survive; it
            // travels in the same call as the permission rows.
            record.FieldByName("options").SetAsInteger(record.FieldByName("options").AsInteger() | 1);
            record.Post();
            call_("ApplyRecords", {Variant(db_), record.Delta(), perms.Delta()});
        }
    }

    // Permissions, from the root: a folder's items first, then the folder itself.
    void Permissions(TPwdBase& Base, TPwdFolder& Folder, const std::string& ServerId, bool Root)
    {
        auto& items = Folder.GetItems();
        for (int i = 0; i < items.Count(); ++i) {
            // Derived from the source id exactly as in Folder, so no table of stored ids is needed
            // to find the item on the server.
            const std::string id = GuidToCode(std::span<const std::uint8_t, 16>(items[i].Id().data(), 16));
            if (items[i].Kind() == kItemFolder) {
                Permissions(Base, static_cast<TPwdFolder&>(items[i]), id, false);
            } else {
                Where = "the permissions of record '" + id + "'";
                ItemPermissions(Base, items[i], id, false, ServerId);
            }
        }
        // Set after the loop, because the items and nested folders have changed Where in the
        // meantime.
        Where = Root ? std::string("the permissions of the database")
                     : "the permissions of folder '" + Folder.GetPath() + "'";
        ItemPermissions(Base, Folder, Root ? std::string() : ServerId, true, std::string());
    }

    void Send(TClientDataSet& Records)
    {
        if (Records.ChangeCount() == 0) return;
        // Taken before the merge, which clears the change count, and added to the result once the
        // call has returned, so a failed batch is not reported as stored.
        const int n = Records.ChangeCount();
        call_("ApplyRecords", {Variant(db_), Records.Delta(), Variant::Null()});
        Result.Records += n;
        Records.MergeChangeLog();
        // The rows go but the columns stay, so the caller can append the next batch straight away.
        Records.EmptyDataSet();
    }

    const TTransferCall& call_;
    const TPwdImportFiles& files_;
    const TPwdImportOptions& options_;
    // Record id and source record for each record with attachments, filled by Folder and worked
    // off by Run. The pointers are borrowed from the source base.
    std::vector<std::pair<std::string, TPwdPassword*>> withFiles_;
    std::vector<TWithForms> withForms_;
    TPwdBase* base_ = nullptr;
    // An account without an entry was not transferred; lookups test for the key first, because
    // operator[] would add an empty id.
    std::map<const TPwdBaseUser*, std::string> serverUser_; // source account -> server user_id
    std::string db_;
    // Holds an entry for the root and for folders with fields of their own, provided they have a
    // field list; other folders find theirs by climbing to a parent.
    std::map<TPwdFolder*, std::map<int32_t, TTarget>> columnsOf_;
    // Upper-case field name to source field id, in use during a single call of Fields and empty
    // between calls.
    std::map<std::string, int32_t> byName_;
};

} // namespace

// Runs the import and returns its counts. Nothing is rolled back on failure: the new database and
// whatever was applied remain on the server, which is why the message lists them.
TPwdImportResult ImportPwdBase(const TTransferCall& Call, TPwdBase& Base, const TPwdImportFiles& Files,
                               const TPwdImportOptions& Options)
{
    // Declared outside the try block so that the handler can still read the stage and the
    // counters.
    TCopy copy(Call, Files, Options);
    try {
        copy.Run(Base);
    } catch (const Exception& e) {
        std::string m = e.Message();
        // Without a database id nothing was stored, and the original message is passed on
        // unchanged.
        if (!copy.Result.DbId.empty())
            m += "\r\n\r\nThe import stopped at " + copy.Where +
                 ". Stored before it stopped: records: " + std::to_string(copy.Result.Records) +
                 "; folders: " + std::to_string(copy.Result.Folders) + ".";
        throw Exception(m);
    }
    return copy.Result;
}

} // namespace kastelo
