#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

struct TPeerFieldInfo {
    std::string Id, SectionId, Name, DefaultValue, Dict;
    int DataType = 3; // 1 integer, 2 float, 3 string, 4 date-time, 5 date, 6 check box
    int Options = 0;  // 0xF predefined, 0xF0 kind, 0x100 protected, 0x200 required, 0x400 hidden
};

struct TPeerRecordInfo {
    std::string Id, FolderId;
    int Options = 0; // bit 0 own permissions (with 0x10: plus inherited), bit 1 attached files
};

// A stored record with its values by field id, for readers outside this unit.
struct TPeerRecordRow {
    std::string Id, FolderId, Title, ImageId;
    int Options = 0;
    std::map<std::string, std::string> Values;
    double Created = 0, Modified = 0;
    std::string UserName;
};

// Fields, sections, records and protected values: "GetSections", "GetFields", "GetRecords",
// "GetProtectedField", "ApplyRecords", "GetAvailableRecordTitle" and "ApplyFields".
class TPeerRecords
{
public:
    static constexpr const char* ProtectedMask = "******";
    static constexpr const char* UnknownRecordMessage = "Record not found.";
    static constexpr const char* UnknownFieldTypeMessage = "Unknown field type.";

    explicit TPeerRecords(TPeerModel& model);
    ~TPeerRecords();

    // Sample and test routines. Folder "" = the database's own definitions.
    void AddSection(const std::string& db, const std::string& folder, const std::string& id,
                    const std::string& name);
    void AddField(const std::string& db, const std::string& folder, const TPeerFieldInfo& field);
    // Values by field id; times as date-time numbers. The id must be new.
    void AddRecord(const std::string& db, const std::string& folder, const std::string& id,
                   const std::string& title, const std::string& image, int options,
                   const std::vector<std::pair<std::string, std::string>>& values, double created,
                   const std::string& author);

    std::vector<TPeerFieldInfo> FieldsOf(const std::string& db, const std::string& fieldsFolder) const;
    std::vector<TPeerRecordInfo> RecordsOf(const std::string& db, const std::string& folder) const;
    // Records with permissions of their own.
    std::vector<TPeerRecordInfo> OwnPermissionRecords(const std::string& db) const;
    bool RecordExists(const std::string& db, const std::string& id) const;
    std::string FolderOf(const std::string& db, const std::string& record) const;
    // The object whose permissions apply to the record: itself (options bit 0) or its folder.
    std::string PermObject(const std::string& db, const std::string& record) const;
    // Sets the permission state (option bits 0x11), the row's image going into Rows.
    void SetPermissionState(const std::string& db, const std::string& id, int options,
                            std::vector<TPeerRowImage>& rows);
    // Option bit 1 (attached files), without a change entry of its own.
    void SetHasFiles(const std::string& db, const std::string& record, bool has,
                     std::vector<TPeerRowImage>& rows);
    // Removes the records of a folder (with their values and files) into the undo images.
    void DeleteRecordsOfFolder(const std::string& db, const std::string& folder,
                               std::vector<TPeerRowImage>& rows);
    // Stored value of a field ("" when none).
    std::string StoredValue(const std::string& record, const std::string& field) const;
    // "GetRecords" [db, folder, options, ids or Unassigned, field list].
    Variant GetRecords(TPeerConnection& c, const std::vector<Variant>& p);
    // Every record of a database with its stored values (one pass over each table).
    std::vector<TPeerRecordRow> RecordRows(const std::string& db) const;
    // A field kept in a record column of its own (title, times, author) rather than as "f_".
    static bool IsPredefined(const TPeerFieldInfo& field);
    // The "f_" column of a field in the answers, and a stored value as its cell.
    static TPeerColumn ValueColumn(const TPeerFieldInfo& field);
    static TDbValue ValueCell(const TPeerFieldInfo& field, const std::string& text);

    // Routines of the copy methods.
    std::string TitleOf(const std::string& db, const std::string& record) const;
    // The records of a folder with this title (case-insensitive), besides Except.
    std::vector<std::string> RecordsTitled(const std::string& db, const std::string& folder,
                                           const std::string& title, const std::string& except = {}) const;
    std::string FreeRecordTitle(const std::string& db, const std::string& folder,
                                const std::string& wanted) const
    {
        return FreeTitle(db, folder, wanted);
    }
    // Moves (same database: the record keeps its id) or copies a record into a folder under a
    // title; values follow by field id, else by field name when the fields folder differs.
    // Returns the record's id in the destination.
    std::string CopyRecord(const std::string& srcDb, const std::string& id, const std::string& dstDb,
                           const std::string& dstFolder, const std::string& title, bool move,
                           std::vector<TPeerRowImage>& rows);
    void RemoveRecord(const std::string& id, std::vector<TPeerRowImage>& rows) { DeleteRecord(id, rows); }
    // Copies the sections and fields of a fields folder to another (new ids).
    void CopyDefinitions(const std::string& srcDb, const std::string& srcFolder, const std::string& dstDb,
                         const std::string& dstFolder, std::vector<TPeerRowImage>& rows);

private:
    void AddMethods();
    Variant ApplyRecords(TPeerConnection& c, const std::vector<Variant>& p);
    Variant GetProtectedField(TPeerConnection& c, const std::vector<Variant>& p);
    Variant GetAvailableRecordTitle(TPeerConnection& c, const std::vector<Variant>& p);
    // "ApplyFields" [db, fields delta or Null, sections delta or Null]: the changes of
    // "Customize fields"; the tables then hold the folder's rows in display order.
    Variant ApplyFields(TPeerConnection& c, const std::vector<Variant>& p);
    void Reorder(const std::string& db, const std::string& folder,
                 const std::map<std::string, int>& sectionPos, const std::map<std::string, int>& fieldPos);
    std::vector<TPeerColumn> RecordColumns(const std::vector<TPeerFieldInfo>& fields) const;
    // Fills a view row from the stored record; protected values masked unless Real.
    // Known: the record's values by field id (else read from the table).
    void FillRow(TClientDataSet& view, const std::vector<TPeerFieldInfo>& fields, bool real,
                 const std::map<std::string, std::string>* known = nullptr) const;
    void DeleteRecord(const std::string& id, std::vector<TPeerRowImage>& rows);
    void SetValue(const std::string& record, const std::string& field, const std::string& text,
                  std::vector<TPeerRowImage>* rows);
    std::string FreeTitle(const std::string& db, const std::string& folder, const std::string& wanted) const;

    TPeerModel& model_;
    std::unique_ptr<TClientDataSet> sections_, fields_, records_, values_;
};

} // namespace kastelo::peer
