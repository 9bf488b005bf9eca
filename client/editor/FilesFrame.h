#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QUrl>
#include <QWidget>

#include "platform/db/ClientDataSet.h"

class QMenu;

namespace kastelo
{

inline constexpr const char* kFileExistsQuestion =
    "File '%s' already exists.\r\rWhat action should be performed?";
inline constexpr const char* kApplyToAllItems = "Apply selected action to all items";

// A file name from the server reduced to a safe base name: the part after the last "/" or "\",
// without control characters, never "." or "..", never empty, and no reserved device name. The
// same reduction serves extraction, listing and the later wipe.
std::string SafeFileName(const std::string& ServerName);

// "name (N).ext" with N = 2, 3, ... for the first name that Taken refuses.
std::string OtherFileName(const std::string& Name, const std::function<bool(const std::string&)>& Taken);

// Folder / Name, where Name is already safe; raises when the result would leave Folder.
std::filesystem::path TargetPathInside(const std::filesystem::path& Folder, const std::string& Name);

enum class TClashAction { Overwrite, OtherName, Skip, Cancel };

// The attachments of one or more records and their extraction into a folder.
class TFilesExtractor
{
public:
    // Writes the stored file FileId of the database as Folder/Name (the session's ExtractFile).
    std::function<void(const std::string& FileId, const std::string& Name, const std::string& Folder)>
        Extract;
    // Asks what to do when Name exists; ApplyToAll is offered when more files follow.
    std::function<TClashAction(const std::string& Name, bool OfferAll, bool& ApplyToAll)> AskClash;

    // Extracts every given row of Files (file_id, file_name, file_data; rows with file_data are
    // not stored yet and are skipped) into Folder. Returns the names written.
    std::vector<std::string> ExtractFiles(TDataSet& Files, const std::vector<TBookmark>& Rows,
                                          const std::filesystem::path& Folder);
};

class TDBDataGrid;
class TSekvarClient;
class TSettingsSection;

inline constexpr const char* kExtractingFilesText = "Extracting files...";

// The attachments of one or more records in a data grid, their extraction into a folder and
// dragging them out as files.
class TfrmFiles : public QWidget
{
    Q_OBJECT
public:
    static constexpr unsigned LayoutFlags = 133;

    // Layout: the section the grid's column layout is read from and written to (may be null).
    explicit TfrmFiles(QWidget* Parent = nullptr, TSettingsSection* Layout = nullptr);
    ~TfrmFiles() override;

    TDBDataGrid* gFiles;
    // The files dataset: the frame's own, or one the host gives (the records frame's).
    TClientDataSet& Files() { return *files_; }
    void SetFilesDataSet(TClientDataSet* Files);

    // The session the frame calls ("GetFiles", ExtractFile) and the database it works on.
    TSekvarClient* Client = nullptr;
    std::string DbId;
    // A drag runs through this (tests replace it); the default is a Qt drag with file URLs.
    std::function<Qt::DropAction(const QList<QUrl>& Urls)> RunDrag;
    // Folder for the copies of a drag (default: the program's temporary folder + "drag/").
    std::string DragFolder;
    // Set by a failed extraction of a drag; shown after the drag.
    std::string DragError;

    // "GetFiles" for one record id or an array of them.
    void LoadFiles(const Variant& RecordIds);
    // Extracts the selected stored files (the current row when none is selected) into Folder.
    std::vector<std::string> ExtractFiles(const std::string& Folder);
    // The selected rows, or the current row (selecting it) when none is selected.
    std::vector<TBookmark> SelectedOrCurrent();
    // The current row is a stored file (its file_data is null).
    bool CurrentIsStored();
    // Runs the drag of the selected stored files: extracts them into DragFolder, hands their
    // paths to the drag and wipes whatever the target did not take.
    void StartDragOut();
    void SetDragEnabled(bool Enabled);

private:
    void SetupColumns();
    // The size column shows sizes as "1.50 KB".
    void ShowSizes();
    std::unique_ptr<TClientDataSet> own_;
    TClientDataSet* files_;
    TSettingsSection* layout_;
};

} // namespace kastelo
