#pragma once
#include <QPoint>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/forms/ColumnsSetup.h"
#include "platform/db/ClientDataSet.h"

namespace kastelo
{

class TDBDataGrid;
class TSekvarClient;
class TCustomSettings;
struct TFolderData;
class TfrmRecords;

// What the record editor gets: the frame (its cdsRecords row is in edit or insert state), the
// mode (0 new, 1 edit, 2 copy), whether saving is allowed, the file rights, the field
// definitions and sections, and a files dataset the editor may fill (changes go to "ApplyFiles").
struct TRecordEditRequest {
    TfrmRecords* Frame = nullptr;
    int Mode = 0;
    std::string DbId;
    bool CanSave = true;
    bool CanManageFiles = false;
    bool CanExtractFiles = false;
    bool CanViewProtected = false;
    TClientDataSet* Fields = nullptr;
    TClientDataSet* Sections = nullptr;
    TClientDataSet* Files = nullptr;
    bool Silent = false;
    std::vector<std::string> FileNames;
    // Set when the editor is shown again after a failed save: the editor built for the first
    // showing (kept in Editor) comes back with the user's data.
    bool ShowAgain = false;
    std::shared_ptr<void> Editor;
};

// The records of one folder in a data grid: columns per fields folder, saved layouts, painting
// of protected, link and multi-line values, and storing what the record editor changed.
class TfrmRecords : public QWidget
{
    Q_OBJECT
public:
    static constexpr int DefaultLayoutFlags = 191;
    static constexpr const char* UnknownFieldTypeMessage = "Unknown field type.";
    static constexpr const char* ProtectedMask = "******";
    static constexpr const char* AttachingFilesMessage = "Attaching files...";
    // Image of the grid's image list marking a record with attached files.
    static constexpr int AttachmentImage = 3;

    explicit TfrmRecords(QWidget* Parent = nullptr);
    ~TfrmRecords() override;

    TDBDataGrid* gRecords;
    TClientDataSet cdsRecords;
    TSekvarClient* Client = nullptr;
    TCustomSettings* Settings = nullptr;
    int LayoutFlags = DefaultLayoutFlags;
    bool ClickableLinks = false;
    bool FetchVisibleFieldsOnly = false;
    bool LinkClicked = false;
    std::string CurrentFieldsFolderId = "-";
    std::string CurrentFolderId = "-";
    std::string CurrentDbId;
    // The columns as built from the field definitions: the base a saved layout differs from,
    // and what "Defaults" of the column set-up restores.
    TSetupColumns DefaultColumns;

    // The record editor: shows the request modally and returns true for OK. Installed by the
    // editor's module; while none is installed EditRecord stores nothing.
    static std::function<bool(TRecordEditRequest&)>& RecordEditor();
    // Opens a link cell's expanded text (the desktop handler, asking before programs and files);
    // Shown is the same expansion with protected values masked, for the question.
    std::function<bool(const std::string& Text, const std::string& Shown)> OpenLink;
    // Custom images of a database, and the image of an image id.
    std::function<void(const std::string& DbId, TSekvarClient& Client)> LoadCustomImages;
    std::function<int(const Variant& ImageId, int Default)> ImageIndexOf;
    // Whether odd rows are shaded (the program's option, read at every paint).
    std::function<bool()> AlternateColors;

    void SetClient(TSekvarClient* C) { Client = C; }
    TClientDataSet& GetFieldsDataSet(const std::string& DbId, const std::string& FieldsFolderId,
                                     TSekvarClient* C = nullptr);
    TClientDataSet& GetSectionsDataSet(const std::string& DbId, const std::string& FieldsFolderId);
    void LoadRecords(const TFolderData* Folder, int Options = 0, const std::string& FieldList = {},
                     const std::string& RecordIds = {});
    void Clear();
    void SaveLayout(const std::string& FieldsFolderId);
    void ClearCaches();
    void BuildColumns(TClientDataSet& Fields);
    // The columns of Grid for the field definitions; the fields of DataSet that they show get
    // their display settings, and with AddFields the missing ones are added. Defaults, when
    // given, gets one entry per column that has a field.
    static void BuildGridColumns(TDBDataGrid& Grid, TClientDataSet& DataSet, TClientDataSet& Fields,
                                 bool AddFields, TSetupColumns* Defaults = nullptr);
    // Runs the record editor on the current row. A reload asked for while the editor is open
    // (the folder selection timer, a change notice) waits until it has closed: the editor's
    // controls are linked to the row and fields a reload would free.
    bool EditRecord(const std::string& DbId, const std::string& FolderId, bool Silent,
                    const std::vector<std::string>* FileNames, int Mode, const std::string& PermObjectId,
                    const std::string& FieldsFolderId);
    bool EditorOpen() const { return editorOpen_ > 0; }
    // The link under a point of the grid's viewport.
    bool HitLink(int X, int Y, std::string& RecordId, std::string& Text);
    // The text a cell shows (after masking and flattening), for a data column and 0-based row.
    std::string CellText(int Column, int Row);
    int FieldCount() const { return cdsRecords.FieldCount(); }

private:
    bool EditRecordInEditor(const std::string& DbId, const std::string& FolderId, bool Silent,
                            const std::vector<std::string>* FileNames, int Mode,
                            const std::string& PermObjectId, const std::string& FieldsFolderId);
    // A reload asked for while the editor was open: the folder's ids (copied, never the tree's
    // node) and the load's arguments.
    struct TDeferredLoad {
        bool Clear = false; // LoadRecords(nullptr)
        std::unique_ptr<TFolderData> Folder;
        int Options = 0;
        std::string FieldList, RecordIds;
    };
    void LoadDeferred();
    int editorOpen_ = 0;
    std::unique_ptr<TDeferredLoad> deferredLoad_;
    bool HitLink(int X, int Y, std::string& RecordId, std::string& Text, int& Row);
    TCustomSettings& Store() const;
    void SortField(QString& Field);
    std::map<std::string, std::unique_ptr<TClientDataSet>> fieldsCache_, sectionsCache_;
    int fixedFieldCount_ = 0;
    bool justCleared_ = false;
    bool attachmentMark_ = false; // the cell being painted gets the attachment mark
    QPoint hotCell_{-1, 0};       // grid column and row of the link under the mouse; row 0 = none
};

} // namespace kastelo
