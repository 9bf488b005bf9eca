#include "exchange/transfer/TextImport.h"

#include "core/session/ClientUtils.h"
#include "exchange/pwdbase/FileStreamEx.h"
#include "platform/db/ClientDataSet.h"
#include "platform/db/FieldValues.h"
#include "platform/rtl/CharCase.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>

namespace kastelo
{

namespace
{

// Upper case of UTF-8 text, for comparisons that ignore case.
std::string Upper(std::string_view S)
{
    std::string out;
    out.reserve(S.size());
    if (std::all_of(S.begin(), S.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : S)
            out += c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        return out;
    }
    for (std::size_t pos = 0; pos < S.size();) {
        const std::size_t at = pos;
        const int32_t c = DecodeUtf8(S, pos);
        if (c < 0) {
            out += S[at];
            pos = at + 1;
            continue;
        }
        AppendUtf8(out, UpperCodePoint(uint32_t(c)));
    }
    return out;
}

using fields::Str;

Variant IdOrNull(const std::string& id)
{
    return id.empty() ? Variant::Null() : Variant(id);
}

// The first Chars characters of UTF-8 text, in place.
std::string_view CutPrefix(std::string_view S, std::size_t Chars, bool& Cut)
{
    std::size_t pos = 0, n = 0;
    while (pos < S.size() && n < Chars) {
        ++pos;
        while (pos < S.size() && (static_cast<unsigned char>(S[pos]) & 0xC0) == 0x80)
            ++pos;
        ++n;
    }
    Cut = pos < S.size();
    return S.substr(0, pos);
}

std::string CutCharacters(const std::string& S, std::size_t Chars, bool& Cut)
{
    const std::string_view kept = CutPrefix(S, Chars, Cut);
    return Cut ? std::string(kept) : S;
}

struct TColumn {
    std::string Column; // record column; empty: not imported
    int DataType = fdtString;
    int Options = 0;
};

} // namespace

struct TTextImport::TState {
    TTextImportResult Result;
    std::string Db, Base, Current, BaseFields, CurrentFields;
    std::map<std::string, std::string> FolderByPath;
    std::vector<std::string> Names;
    std::vector<TColumn> Map;
    // The folder's records packet gives the fields; the rows to send are written straight into a
    // delta of those fields, as the dataset would write them after Append and Post.
    TClientDataSet Records;
    TDataPacket Delta;
    std::vector<TDbValue> Row;
    // The records dataset's fields, found once per load of its packet.
    TField *RecordId = nullptr, *FolderId = nullptr, *Created = nullptr, *Modified = nullptr,
           *ModifiedBy = nullptr, *UserName = nullptr, *Options = nullptr, *Title = nullptr;
    std::vector<TField*> Columns; // per entry of Map; null when the dataset lacks the column
    bool Open = false, RowOpen = false, RowHasData = false;
    int Characters = 0, Pending = 0, Limit = 0;
    std::unordered_set<std::string> Titles;
};

TTextImport::TTextImport(TTransferCall Call, TTextImportOptions Options)
    : call_(std::move(Call)), o_(std::move(Options)), s_(std::make_unique<TState>())
{
}

TTextImport::~TTextImport() = default;

std::string TTextImport::Summary(const TTextImportResult& R)
{
    std::string s = "The import is complete.\r\rRecords: " + std::to_string(R.Records);
    if (R.Folders) s += "\rFolders: " + std::to_string(R.Folders);
    if (R.Shortened) s += "\rValues shortened: " + std::to_string(R.Shortened);
    if (R.Dropped) s += "\rValues the fields could not take: " + std::to_string(R.Dropped);
    return s;
}

void TTextImport::Put(const TField& F, const TDbValue& V)
{
    TState& s = *s_;
    TDbValue v = F.Normalized(V);
    s.Records.CheckFieldValue(F, v);
    s.Row.at(std::size_t(F.Slot())) = std::move(v);
}

void TTextImport::Put(const TField& F, std::string_view Text)
{
    Put(F, F.ValueOfText(Text));
}

void TTextImport::BindRecordFields()
{
    TState& s = *s_;
    s.RecordId = &s.Records.FieldByName("record_id");
    s.FolderId = &s.Records.FieldByName("folder_id");
    s.Created = &s.Records.FieldByName("time_created");
    s.Modified = &s.Records.FieldByName("time_modified");
    s.ModifiedBy = &s.Records.FieldByName("modified_by");
    s.UserName = &s.Records.FieldByName("user_name");
    s.Options = &s.Records.FieldByName("options");
    s.Title = &s.Records.FieldByName("record_title");
    s.Columns.clear();
    for (const TColumn& c : s.Map)
        s.Columns.push_back(c.Column.empty() ? nullptr : s.Records.FindField(c.Column));
}

void TTextImport::LoadRecords(const std::string& FolderId)
{
    TState& s = *s_;
    s.Records.SetData(
        call_("GetRecords", {Variant(s.Db), Variant(FolderId), Variant(0), Variant(), Variant::Null()}));
    s.Titles.clear();
    for (s.Records.First(); !s.Records.Eof(); s.Records.Next())
        s.Titles.insert(Upper(Str(s.Records, "record_title")));
    s.Records.EmptyDataSet();
    s.Delta = s.Records.DeltaPacket();
    s.Delta.Rows.clear();
    s.Open = true;
    BindRecordFields();
    if (!s.Limit) {
        int memos = 0;
        for (int i = 0; i < s.Records.FieldCount(); ++i)
            if (s.Records.Fields(i).DataType() == TFieldType::ftMemo) ++memos;
        s.Limit = ValueLimit / (1 + memos);
    }
}

void TTextImport::MapColumnsByName(const std::string& FieldsFolderId)
{
    TState& s = *s_;
    TClientDataSet defs;
    defs.SetData(call_("GetFields", {Variant(s.Db), Variant(FieldsFolderId)}));
    s.Map.assign(s.Names.size(), {});
    for (std::size_t i = 0; i < s.Names.size(); ++i) {
        const std::string want = Upper(s.Names[i]);
        for (defs.First(); !defs.Eof(); defs.Next()) {
            if (Upper(Str(defs, "field_name")) != want) continue;
            const int options = defs.FieldByName("options").AsInteger();
            s.Map[i] = {GetRecordColumnName(Str(defs, "field_id"), options & foPredefinedMask),
                        defs.FieldByName("data_type").AsInteger(), options};
            break;
        }
    }
}

void TTextImport::SetUpFields(const std::string& FolderId)
{
    TState& s = *s_;
    TClientDataSet sections, fields;
    sections.SetData(call_("GetSections", {Variant(s.Db), Variant(FolderId)}));
    std::string section;
    if (sections.IsEmpty()) {
        sections.Append();
        sections.FieldByName("section_id").SetAsString("-");
        sections.FieldByName("section_name").SetAsString("Data");
        sections.FieldByName("section_position").SetAsInteger(1);
        if (TField* f = sections.FindField("folder_id"); f && !FolderId.empty()) f->SetAsString(FolderId);
        sections.Post();
        section = "-";
    } else {
        sections.First();
        section = Str(sections, "section_id");
    }
    fields.SetData(call_("GetFields", {Variant(s.Db), Variant(FolderId)}));
    if (fields.IsEmpty() && !FolderId.empty()) {
        // A folder without definitions starts from the database's predefined ones.
        TClientDataSet base;
        base.SetData(call_("GetFields", {Variant(s.Db), Variant(std::string())}));
        for (base.First(); !base.Eof(); base.Next()) {
            if (!(base.FieldByName("options").AsInteger() & foPredefinedMask)) continue;
            fields.Append();
            for (int i = 0; i < base.FieldCount(); ++i) {
                const std::string& name = base.Fields(i).FieldName();
                if (TField* f = fields.FindField(name)) f->SetValue(base.Fields(i).Value());
            }
            fields.FieldByName("field_id").SetAsString("-");
            fields.FieldByName("section_id").SetAsString(section);
            if (TField* f = fields.FindField("folder_id")) f->SetAsString(FolderId);
            fields.Post();
        }
    }
    std::set<std::string> names;
    for (const auto& n : s.Names)
        names.insert(Upper(n));
    bool haveTitle = false;
    std::set<std::string> defined;
    for (fields.First(); !fields.Eof(); fields.Next()) {
        fields.Edit();
        if ((fields.FieldByName("options").AsInteger() & foPredefinedMask) == rcTitle && !haveTitle) {
            haveTitle = true;
            fields.FieldByName("field_position").SetAsInteger(1);
            if (!names.count(Upper(Str(fields, "field_name"))))
                fields.FieldByName("field_name").SetAsString(s.Names[0]);
            section = Str(fields, "section_id");
        } else {
            fields.FieldByName("field_position").SetAsInteger(0);
        }
        fields.Post();
        defined.insert(Upper(Str(fields, "field_name")));
    }
    if (!haveTitle) {
        fields.Append();
        fields.FieldByName("field_id").SetAsString("-");
        fields.FieldByName("field_name").SetAsString(s.Names[0]);
        fields.FieldByName("section_id").SetAsString(section);
        if (TField* f = fields.FindField("folder_id"); f && !FolderId.empty()) f->SetAsString(FolderId);
        fields.FieldByName("field_position").SetAsInteger(1);
        fields.FieldByName("data_type").SetAsInteger(fdtString);
        fields.FieldByName("options").SetAsInteger(rcTitle);
        fields.Post();
        defined.insert(Upper(s.Names[0]));
    }
    int position = 2;
    for (const auto& n : s.Names) {
        if (n.empty() || defined.count(Upper(n))) continue;
        defined.insert(Upper(n));
        fields.Append();
        fields.FieldByName("field_id").SetAsString("-");
        fields.FieldByName("field_name").SetAsString(n);
        fields.FieldByName("section_id").SetAsString(section);
        if (TField* f = fields.FindField("folder_id"); f && !FolderId.empty()) f->SetAsString(FolderId);
        fields.FieldByName("field_position").SetAsInteger(position++);
        fields.FieldByName("data_type").SetAsInteger(fdtString);
        fields.FieldByName("options").SetAsInteger(0);
        fields.Post();
    }
    for (fields.First(); !fields.Eof(); fields.Next()) {
        if (fields.FieldByName("field_position").AsInteger() != 0) continue;
        fields.Edit();
        fields.FieldByName("field_position").SetAsInteger(position++);
        fields.Post();
    }
    call_("ApplyFields",
          {Variant(s.Db), fields.Delta(), sections.ChangeCount() ? sections.Delta() : Variant::Null()});
}

void TTextImport::OpenFolder(const std::string& Path)
{
    TState& s = *s_;
    if (s.Open) Send();
    s.Current = s.Base;
    s.CurrentFields = s.BaseFields;
    if (!Path.empty()) {
        std::string key;
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = Path.find('\\', start);
            const std::string part =
                Path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (part.empty()) break;
            key += "\\" + Upper(part);
            auto it = s.FolderByPath.find(key);
            if (it != s.FolderByPath.end()) {
                s.Current = it->second;
            } else {
                TClientDataSet folders;
                folders.SetData(call_("GetFolders", {Variant(s.Db), Variant(), Variant(std::string("-"))}));
                const std::string name =
                    VarToStr(call_("GetNewFolderName", {Variant(s.Db), IdOrNull(s.Current), Variant(part)}));
                folders.Append();
                folders.FieldByName("folder_id").SetAsString("-");
                folders.FieldByName("options").SetAsInteger(0);
                if (!s.Current.empty()) folders.FieldByName("parent_id").SetAsString(s.Current);
                folders.FieldByName("folder_name").SetAsString(name);
                folders.Post();
                TClientDataSet reply;
                reply.SetData(
                    call_("ApplyFolders", {Variant(s.Db), folders.Delta(), Variant(false), Variant::Null()}));
                reply.First();
                if (reply.IsEmpty()) throw Exception("The server did not create the folder '" + part + "'.");
                s.Current = Str(reply, "folder_id");
                s.CurrentFields = Str(reply, "fields_folder_id");
                s.FolderByPath[key] = s.Current;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
        ++s.Result.Folders;
    }
    if (!s.Names.empty()) {
        SetUpFields(s.Current);
        s.CurrentFields = s.Current;
        MapColumnsByName(s.CurrentFields);
        s.Names.clear();
    }
    s.Result.LastFolderId = s.Current;
    LoadRecords(s.Current);
}

void TTextImport::Send()
{
    TState& s = *s_;
    s.RowOpen = false;
    if (!s.Delta.Rows.empty()) {
        std::vector<uint8_t> bytes = s.Delta.Write();
        // The arguments are built in place: a list of them would copy the packet once more.
        std::vector<Variant> args;
        args.reserve(3);
        args.emplace_back(s.Db);
        args.push_back(VarByteArrayOf(std::span<const uint8_t>(bytes.data(), bytes.size())));
        args.push_back(Variant::Null());
        WipeVector(bytes);
        s.Delta.Rows.clear();
        call_("ApplyRecords", args);
        s.Result.Records += s.Pending;
    }
    s.Pending = 0;
    s.Characters = 0;
}

void TTextImport::EndRow()
{
    TState& s = *s_;
    if (!s.RowOpen) return;
    s.RowOpen = false;
    if (!s.RowHasData) return;
    TField& t = *s.Title;
    const TDbValue& stored = s.Row[std::size_t(t.Slot())];
    std::string title =
        Trim(stored.GetKind() == TDbValue::Kind::Text ? std::string(stored.Text()) : std::string());
    if (title.empty()) title = "-";
    const std::size_t size = t.Size() > 0 ? std::size_t(t.Size()) : 150;
    bool cut = false;
    title = CutCharacters(title, size, cut);
    std::string candidate = title;
    for (int n = 2; s.Titles.count(Upper(candidate)); ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        candidate = CutCharacters(title, size > suffix.size() ? size - suffix.size() : 1, cut) + suffix;
    }
    Put(t, candidate);
    s.Titles.insert(Upper(candidate));
    s.Delta.Rows.push_back({packet::dsRecNew, std::move(s.Row)});
    s.Row.clear();
    ++s.Pending;
    if (s.Delta.Rows.size() >= std::size_t(BatchRecords) || s.Characters >= BatchCharacters) Send();
}

bool TTextImport::Store(const std::string& Value, int Index, TDelimitedMode Mode)
{
    TState& s = *s_;
    if (Mode == TDelimitedMode::Folder) {
        OpenFolder(Value);
        return true;
    }
    if (Mode == TDelimitedMode::FieldName) {
        // Names are taken for a new database, and for the folders the file creates.
        if (Index >= 0 && (o_.NewDatabase || s.Current != s.Base)) {
            if (Index == 0) s.Names.clear();
            s.Names.push_back(Value);
        }
        return true;
    }
    if (!s.Open) OpenFolder("");
    if (Index == 0) {
        s.Row.assign(s.Delta.Fields.size(), TDbValue());
        Put(*s.RecordId, "-");
        if (!s.Current.empty()) Put(*s.FolderId, s.Current);
        const TDateTime now = Now();
        Put(*s.Created, TDbValue::FromFloat(now));
        Put(*s.Modified, TDbValue::FromFloat(now));
        Put(*s.ModifiedBy, TDbValue::FromInt(0));
        Put(*s.UserName, "-");
        Put(*s.Options, TDbValue::FromInt(0));
        s.RowOpen = true;
        s.RowHasData = false;
    }
    if (Index < 0) {
        EndRow();
        return true;
    }
    if (!s.RowOpen || std::size_t(Index) >= s.Columns.size() || !s.Columns[std::size_t(Index)]) return true;
    const TColumn& c = s.Map[std::size_t(Index)];
    TField* f = s.Columns[std::size_t(Index)];
    bool stored = false;
    // Not blank after trimming (characters up to the space are blank), without a trimmed copy.
    const bool blank = std::all_of(Value.begin(), Value.end(),
                                   [](char ch) { return static_cast<unsigned char>(ch) <= ' '; });
    if (!blank) {
        try {
            if (c.DataType == fdtCheckBox) {
                const std::string v = LowerCase(Trim(Value));
                if (v != "false" && v != "no" && v != "0" && v != "-") {
                    Put(*f, TDbValue::FromInt(1));
                    stored = true;
                }
            } else {
                bool cut = false;
                const std::string_view text = CutPrefix(Value, std::size_t(s.Limit), cut);
                if (cut) ++s.Result.Shortened;
                Put(*f, text);
                s.Characters += int(text.size());
                stored = true;
            }
            if (stored) s.RowHasData = true;
        } catch (const Exception&) {
            ++s.Result.Dropped;
            stored = false;
        }
    }
    if (!stored && (c.Options & foRequired)) {
        const bool text = f->DataType() == TFieldType::ftString || f->DataType() == TFieldType::ftMemo ||
                          f->DataType() == TFieldType::ftWideString ||
                          f->DataType() == TFieldType::ftWideMemo;
        try {
            Put(*f, text ? "-" : "0");
        } catch (const Exception&) {
        }
    }
    return true;
}

TTextImportResult TTextImport::Run()
{
    TState& s = *s_;
    int64_t line = 0;
    try {
        if (o_.NewDatabase) {
            TClientDataSet dbs;
            dbs.SetData(call_("GetDatabases", {Variant(std::string())}));
            const std::string stem = std::filesystem::path(o_.FileName).stem().string();
            const std::string name = VarToStr(call_("GetAvailableDbName", {Variant(stem)}));
            dbs.EmptyDataSet();
            dbs.Append();
            dbs.FieldByName("db_id").SetAsString("-");
            dbs.FieldByName("db_name").SetAsString(name);
            dbs.FieldByName("options").SetAsInteger(0);
            dbs.Post();
            s.Db = VarToStr(call_("ApplyDatabases", {dbs.Delta(), Variant(std::string())}));
            s.Names = o_.ColumnNames;
        } else {
            s.Db = o_.DbId;
            s.Base = o_.FolderId;
            if (!s.Base.empty()) {
                TClientDataSet f;
                f.SetData(call_("GetFolders", {Variant(s.Db), Variant(), Variant(s.Base)}));
                if (f.IsEmpty()) throw Exception("Cuurent folder not found.");
                s.BaseFields = Str(f, "fields_folder_id");
            }
            TClientDataSet defs;
            defs.SetData(call_("GetFields", {Variant(s.Db), Variant(s.BaseFields)}));
            for (const auto& id : o_.ColumnFields) {
                TColumn c;
                if (id == "record_title") {
                    c = {"record_title", fdtString, rcTitle};
                } else if (!id.empty() && defs.Locate("field_id", Variant(id))) {
                    const int options = defs.FieldByName("options").AsInteger();
                    c = {GetRecordColumnName(id, options & foPredefinedMask),
                         defs.FieldByName("data_type").AsInteger(), options};
                }
                s.Map.push_back(c);
            }
        }
        s.Result.DbId = s.Db;
        s.Current = s.Base;
        s.CurrentFields = s.BaseFields;
        TFileStreamEx file(o_.FileName, 0);
        TTextLineSource source(file, o_.CodePage);
        TDelimitedReader reader(source, TDelimitedReader::DelimiterFromText(o_.Delimiter), o_.StartLine);
        try {
            reader.Read([this, &reader, &line](const std::string& v, int i, TDelimitedMode m) {
                line = reader.CurrentLine();
                return Store(v, i, m);
            });
        } catch (const EDelimitedError& e) {
            // The lines before the one that failed are whole records: they are stored.
            line = e.Line();
            Send();
            throw;
        }
        Send();
    } catch (const Exception& e) {
        std::string m = e.Message();
        if (!s.Db.empty()) {
            m += "\r\n\r\nThe import stopped";
            if (line > 0) m += " at line " + std::to_string(line);
            m += ". Stored before it stopped: records: " + std::to_string(s.Result.Records) +
                 "; folders: " + std::to_string(s.Result.Folders) + ".";
            if (o_.NewDatabase) m += " They are in the new database.";
        }
        throw ETextImportError(m);
    }
    return s.Result;
}

} // namespace kastelo
