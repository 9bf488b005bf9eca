/*
 * Walks the folders and records of a chosen scope through server calls and hands them to a
 * visitor; the delimited export is one such visitor. LoadFolders gives the folder paths, from
 * which WalkRecords builds its scope; then, folder by folder, it gets the columns, announces the
 * folder and passes on each record's texts. The visitor's Where string is shared state: the walk
 * keeps its place there, and ExportRecords reads it when an exception arrives. The text is written
 * beside the target and renamed over it only after the walk and the flush have succeeded.
 */
#include "exchange/transfer/RecordExport.h"

#include "core/session/ClientUtils.h"
#include "exchange/pwdbase/FileStreamEx.h"
#include "platform/db/ClientDataSet.h"
#include "platform/db/FieldValues.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Wipe.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

namespace kastelo
{

namespace
{

// A row with an empty Id stands for the database level. Path stays empty until LoadFolders builds
// it; FieldsFolderId tells whose field definitions the folder uses.
struct TFolderRow {
    std::string Id, ParentId, FieldsFolderId, Name, Path;
};

using fields::Str;

// The folders of the database with their paths ("\" between the names), in path order.
std::vector<TFolderRow> LoadFolders(const TTransferCall& Call, const std::string& DbId)
{
    TClientDataSet ds;
    ds.SetData(Call("GetFolders", {Variant(DbId), Variant(), Variant(std::string())}));
    std::map<std::string, TFolderRow> byId;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        TFolderRow r{Str(ds, "folder_id"),
                     Str(ds, "parent_id"),
                     Str(ds, "fields_folder_id"),
                     Str(ds, "folder_name"),
                     {}};
        // Should an id come twice, the later row replaces the earlier one.
        byId[r.Id] = r;
    }
    std::vector<TFolderRow> out;
    for (auto& [id, row] : byId) {
        std::string path = row.Name;
        std::string parent = row.ParentId;
        // Climbs the parent chain, putting each name in front: "Web" becomes "Work\Web", then
        // "All\Work\Web". An unknown parent ends the path there, and the limit of 1000 steps stops
        // a chain that loops.
        for (int depth = 0; !parent.empty() && depth < 1000; ++depth) {
            auto it = byId.find(parent);
            if (it == byId.end()) break;
            path = it->second.Name + "\\" + path;
            parent = it->second.ParentId;
        }
        row.Path = path;
        out.push_back(row);
    }
    // A parent's path is a prefix of its children's, so it sorts before them, but a sibling may
    // fall between: "A", "A B", "A\C", as a space sorts before "\".
    std::sort(out.begin(), out.end(),
              [](const TFolderRow& a, const TFolderRow& b) { return a.Path < b.Path; });
    return out;
}

} // namespace

std::vector<TExportColumn> ExportColumns(const Variant& FieldsPacket)
{
    TClientDataSet ds;
    ds.SetData(FieldsPacket);
    struct TDef {
        int Position;
        TExportColumn Column;
    };
    std::vector<TDef> defs;
    bool title = false;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        // One integer holds both the predefined kind, under foPredefinedMask, and flags such as
        // foHidden.
        const int options = ds.FieldByName("options").AsInteger();
        const int kind = options & foPredefinedMask;
        if ((options & foHidden) || kind == rcTimeCreated || kind == rcTimeModified || kind == rcUserName)
            continue;
        const std::string id = Str(ds, "field_id");
        const std::string column = GetRecordColumnName(id, kind);
        if (column.empty()) continue;
        if (kind == rcTitle) title = true;
        // Position -1 puts the title before fields numbered from 0: positions 3, title, 1 come out
        // as title, 1, 3.
        defs.push_back({kind == rcTitle ? -1 : ds.FieldByName("field_position").AsInteger(),
                        {Str(ds, "field_name"), column, id, options}});
    }
    // Stable, so fields that share a position keep the order of the packet.
    std::stable_sort(defs.begin(), defs.end(),
                     [](const TDef& a, const TDef& b) { return a.Position < b.Position; });
    std::vector<TExportColumn> out;
    // Also reached when the title's definition is hidden, since the loop skips it before setting
    // the flag: the result has a title column either way. This one has no field id.
    if (!title) out.push_back({"Title", "record_title", "", rcTitle});
    for (auto& d : defs)
        out.push_back(std::move(d.Column));
    return out;
}

TExportResult WalkRecords(const TTransferCall& Call, const TExportOptions& O, bool ClearProtected,
                          const TExportVisitor& Visitor)
{
    TExportResult result;
    const std::vector<TFolderRow> all = LoadFolders(Call, O.DbId);
    // The folders in scope; an empty id is the database level.
    std::vector<TFolderRow> scope;
    // Without esCurrentFolder the scope is the whole database, whatever FolderId holds. With it
    // and an empty FolderId, it is the database level alone.
    if (O.Scope & esCurrentFolder) {
        if (O.FolderId.empty()) {
            scope.push_back({});
        } else {
            auto it =
                std::find_if(all.begin(), all.end(), [&](const TFolderRow& r) { return r.Id == O.FolderId; });
            if (it == all.end()) throw Exception("Cuurent folder not found.");
            scope.push_back(*it);
            // Selected records are looked for in the focused folder only, so the nested folders
            // are left out even when their bit is set.
            if ((O.Scope & esNestedFolders) && !(O.Scope & esSelectedRecords)) {
                // Nested folders by the parent chain, not by a path prefix: a folder name holding
                // "\" would make a path prefix match a sibling.
                for (const auto& r : all) {
                    std::string p = r.ParentId;
                    for (int depth = 0; !p.empty() && depth < 1000; ++depth) {
                        if (p == O.FolderId) {
                            scope.push_back(r);
                            break;
                        }
                        // A parent missing from the list ends the climb, and the folder stays out
                        // of the scope.
                        auto up = std::find_if(all.begin(), all.end(),
                                               [&](const TFolderRow& x) { return x.Id == p; });
                        p = up == all.end() ? std::string() : up->ParentId;
                    }
                }
            }
        }
    } else {
        scope.push_back({});
        scope.insert(scope.end(), all.begin(), all.end());
    }
    std::string dummy;
    std::string& where = Visitor.Where ? *Visitor.Where : dummy;
    std::map<std::string, std::vector<TExportColumn>> columnsOf;
    // Differs from the empty id of the database level, so that a walk starting there still reports
    // a new structure.
    std::string lastStructure = "\x01";
    TClientDataSet records;
    for (const auto& folder : scope) {
        const std::string ff = folder.Id.empty() ? std::string() : folder.FieldsFolderId;
        // Folders that share definitions share one "GetFields" call. The reference taken below
        // stays valid, as a map does not move its entries when others are added.
        auto it = columnsOf.find(ff);
        if (it == columnsOf.end())
            it =
                columnsOf.emplace(ff, ExportColumns(Call("GetFields", {Variant(O.DbId), Variant(ff)}))).first;
        const auto& columns = it->second;
        const std::string place =
            folder.Id.empty() ? std::string("the database level") : "folder '" + folder.Path + "'";
        where = place;
        if (Visitor.OnFolder) Visitor.OnFolder(folder.Path, columns, ff != lastStructure);
        lastStructure = ff;
        if (!folder.Id.empty()) ++result.Folders;
        // Stays an empty Variant unless records were selected; an empty selection is sent as an
        // array without elements.
        Variant ids;
        if (O.Scope & esSelectedRecords) {
            std::vector<Variant> list;
            for (const auto& id : O.SelectedIds)
                list.emplace_back(id);
            ids = VarArrayOf(list);
        }
        records.SetData(
            Call("GetRecords", {Variant(O.DbId), Variant(folder.Id), Variant(0), ids, Variant::Null()}));
        // The fields are looked up once per folder; a text field's value is copied into the
        // column's buffer, which keeps its storage from record to record.
        TField* const idField = records.FindField("record_id");
        TField* const titleField = records.FindField("record_title");
        std::vector<TField*> fieldOf(columns.size());
        std::vector<bool> asText(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            TField* f = records.FindField(columns[i].Column);
            // Null when the packet lacks the column; its values are then empty texts. The pointers
            // are looked up again after every SetData.
            fieldOf[i] = f;
            // Memos show a marker in a grid; their text is the value. Other text shows as it is.
            asText[i] = f && (f->IsBlob() || (IsTextType(f->DataType()) && !f->OnGetText));
        }
        // A field's text as Str gives it: empty for null.
        auto textOf = [](const TField* f, std::string& out) {
            if (!f) {
                out.clear();
                return;
            }
            const TDbValue& v = f->Value();
            if (v.GetKind() == TDbValue::Kind::Text)
                out.assign(v.Text());
            else if (v.IsNull())
                out.clear();
            else
                out = f->AsString();
        };
        std::vector<std::string> values(columns.size());
        // Protected values pass through these buffers: wiped when the folder ends or fails.
        struct TWipeValues {
            // Declared after the values it refers to, so it is destroyed, and wipes them, while
            // they still exist.
            std::vector<std::string>& Values;
            ~TWipeValues()
            {
                for (auto& v : Values)
                    WipeString(v);
            }
        } wipeValues{values};
        std::string id, title;
        for (records.First(); !records.Eof(); records.Next()) {
            textOf(idField, id);
            textOf(titleField, title);
            where.assign("record '").append(title).append("' in ").append(place);
            for (std::size_t i = 0; i < columns.size(); ++i) {
                TField* f = fieldOf[i];
                if (asText[i])
                    textOf(f, values[i]);
                else if (!f || f->IsNull())
                    values[i].clear();
                else
                    values[i] = f->DisplayText();
                // An empty value needs no server call, and so causes no recorded reading. The
                // shown text is wiped first, so that a null reply does not leave it standing as
                // the value.
                if (ClearProtected && (columns[i].Options & foProtected) && !values[i].empty()) {
                    const Variant v = Call("GetProtectedField",
                                           {Variant(O.DbId), Variant(id), Variant(columns[i].FieldId)});
                    WipeString(values[i]);
                    if (!v.IsNull() && !v.IsEmpty()) values[i] = VarToStr(v);
                }
            }
            // The visitor gets references to buffers that the next record overwrites: it must copy
            // what it wants to keep.
            if (Visitor.OnRecord) Visitor.OnRecord(title, values);
            ++result.Records;
        }
    }
    where.clear();
    return result;
}

TExportResult ExportRecords(const TTransferCall& Call, const TExportOptions& O, const std::string& FileName)
{
    const std::filesystem::path target(FileName);
    const std::string temp = FileName + ".part";
    std::string where;
    TExportResult result;
    try {
        // The file and the writer live inside the try block, so they are destroyed before a
        // handler removes the temporary file or the rename below moves it.
        TFileStreamEx file(temp, kFileStreamExCreate);
        TDelimitedWriter writer(file, O.Delimiter, O.Encoding, O.CodePage);
        TExportVisitor v;
        v.Where = &where;
        v.OnFolder = [&](const std::string& Path, const std::vector<TExportColumn>& Columns,
                         bool NewStructure) {
            // Names are repeated only when the structure changes: folder "A" and its nested "A\B"
            // with the same fields give one line of names, then each folder's line and records.
            if (O.FieldNames && NewStructure) {
                std::vector<std::string> names;
                for (const auto& c : Columns)
                    names.push_back(c.Caption);
                writer.WriteFieldNames(names);
            }
            // Comes after the names because TTextImport holds the names it reads until a folder
            // opens, and sets up that folder's fields from them.
            if (O.FolderNames && !Path.empty()) writer.WriteFolder(Path);
        };
        v.OnRecord = [&](const std::string&, const std::vector<std::string>& Values) {
            writer.WriteValues(Values);
        };
        result = WalkRecords(Call, O, true, v);
        // Inside the try block, so that a failure to write the last text also removes the
        // temporary file.
        writer.Flush();
    } catch (const Exception& e) {
        std::error_code ec;
        // The error_code form does not throw for a failed removal, which would hide the error
        // being reported.
        std::filesystem::remove(temp, ec);
        // Empty before the walk reaches its first folder and again once it has ended, as when
        // Flush fails: there is no place to name, so the error goes on unchanged.
        if (where.empty()) throw;
        throw Exception("The export stopped at " + where + ":\r\n" + e.Message() +
                        "\r\nNo file was written.");
    } catch (...) {
        // Exceptions of other types get the same cleanup and pass through without the place added.
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        throw;
    }
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        throw Exception(Format(kCannotCreateFile, {FileName}) + "\r\n" + ec.message());
    }
    return result;
}

} // namespace kastelo
