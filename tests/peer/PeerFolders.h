#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

struct TPeerFolderInfo {
    std::string Id, ParentId, FieldsFolderId, Name, ImageId;
    int Options = 0; // bits 0x11: inheritance state of the permissions
};

// Databases and folders: "GetDatabases", "GetFolders", "GetFolderPath", "GetNewFolderName",
// "ApplyDatabases" and "ApplyFolders".
class TPeerFolders
{
public:
    static constexpr const char* NoFolderNameMessage = "No folder name has been specified.";
    static constexpr const char* UnknownFolderMessage = "Folder not found.";
    static constexpr const char* NoDatabaseNameMessage = "No database name has been specified.";

    explicit TPeerFolders(TPeerModel& model);
    ~TPeerFolders();

    // Sample and test routines. Options of a database: bit 0 private, bit 1 home.
    void AddDatabase(const std::string& id, const std::string& name, int options);
    // FieldsFolderId empty: the parent's (its own id at the top level).
    void AddFolder(const std::string& db, const std::string& id, const std::string& parent,
                   const std::string& name, const std::string& fieldsFolder, const std::string& image,
                   int options);

    bool DatabaseExists(const std::string& db) const;
    void RequireDatabase(const std::string& db) const; // raises "Database not found."
    std::vector<std::string> DatabaseIds() const;
    std::string DatabaseName(const std::string& db) const; // raises "Database not found."
    // Folders of a database, parents before their children.
    // Folders of a database, parents before their children (folders below a missing parent are
    // left out).
    std::vector<TPeerFolderInfo> FoldersOf(const std::string& db) const;
    // Every folder row of a database, in stored order.
    std::vector<TPeerFolderInfo> AllFoldersOf(const std::string& db) const;
    std::optional<TPeerFolderInfo> Folder(const std::string& db, const std::string& id) const;
    // The ids from the database down to the folder, "\"-separated.
    std::string Path(const std::string& db, const std::string& folder) const;
    // Changes a folder's parent and fields folder (the row's image goes into Rows for undo).
    void SetFolderLinks(const std::string& id, const std::string& parent, const std::string& fieldsFolder,
                        std::vector<TPeerRowImage>& rows);
    // Sets a folder's options (the permission state), the row's image going into Rows.
    void SetPermissionState(const std::string& db, const std::string& id, int options,
                            std::vector<TPeerRowImage>& rows);
    // Options of a database (0 when unknown).
    int DatabaseOptions(const std::string& db) const;

    // Routines of the copy methods. Child folders of Parent named Name (case-insensitive).
    std::vector<std::string> ChildrenNamed(const std::string& db, const std::string& parent,
                                           const std::string& name) const;
    std::string FreeFolderName(const std::string& db, const std::string& parent,
                               const std::string& base) const;
    // True when Folder is Ancestor or lies below it.
    bool IsWithin(const std::string& db, const std::string& folder, const std::string& ancestor) const;
    void MoveFolder(const std::string& db, const std::string& id, const std::string& parent,
                    const std::string& name, std::vector<TPeerRowImage>& rows);
    void RemoveFolder(const std::string& db, const std::string& id, std::vector<TPeerRowImage>& rows)
    {
        DeleteFolderTree(db, id, rows);
    }
    // Copies a folder with its subfolders, field definitions and records below Parent of DstDb
    // under Name; returns the new folder's id.
    std::string CopyFolderTree(const std::string& srcDb, const std::string& id, const std::string& dstDb,
                               const std::string& parent, const std::string& name,
                               std::vector<TPeerRowImage>& rows);

private:
    void AddMethods();
    Variant GetDatabases(TPeerConnection& c);
    Variant GetFolders(TPeerConnection& c, const std::vector<Variant>& p);
    Variant ApplyDatabases(TPeerConnection& c, const std::vector<Variant>& p);
    Variant ApplyFolders(TPeerConnection& c, const std::vector<Variant>& p);
    std::unique_ptr<TClientDataSet> FolderView() const;
    void AddFolderRow(TClientDataSet& view, const TPeerFolderInfo& f, const std::string& db) const;
    int ChildCount(const std::string& db, const std::string& id) const;
    void DeleteFolderTree(const std::string& db, const std::string& id, std::vector<TPeerRowImage>& rows);

    TPeerModel& model_;
    std::unique_ptr<TClientDataSet> databases_;
    std::unique_ptr<TClientDataSet> folders_;
};

} // namespace kastelo::peer
