#pragma once
#include <memory>
#include <string>

#include "client/main/DataTransfer.h"
#include "core/ui/FormEx.h"
#include "platform/ole/Variant.h"
#include "platform/vcl/ActionList.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QLabel;
class QMenu;
class QMenuBar;
class QMimeData;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QStatusBar;
class QTimer;
class QToolBar;

namespace kastelo
{

class TSekvarClient;
class TStream;
class TStringList;
class TfrmLogon;
class TDM;
class THandOverReceiver;
struct THandOverData;
class TfrmFolders;
class TfrmRecords;
class TFolderNode;
class TServerInfo;
class TDBDataGrid;

// A pending refresh asked for by a server: the server entry by its stable id (never a pointer to
// an entry that may be removed meanwhile), the database, the folder and the flags.
struct TDataChange {
    uint64_t ServerId = 0;
    Variant DbId;
    Variant FolderId;
    int Flags = 0;
};

// The program's main window: the logon page until logon, then the records page.
class TMainForm : public TFormEx
{
    Q_OBJECT
public:
    static constexpr const char* ProductName = "Kastelo";
    static constexpr int TickInterval = 1000;

    explicit TMainForm(TDM& DM, QWidget* parent = nullptr);
    ~TMainForm() override;

    QStackedWidget* pages;
    QWidget* pgLogon;
    QWidget* panLogon;
    QLabel* txAppName;
    QLabel* txVersion;
    TfrmLogon* frmLogon;
    QPushButton* btLogOn;
    QWidget* pgMain;
    QLabel* txLoggedOn;
    QTimer* TickTimer;
    QMenuBar* MainMenu;
    QMenu* miDatabase;
    QMenu* miEdit;
    QMenu* miTools;
    QMenu* miAdminAction;
    QMenu* miHelp;
    QMenu* miCopyField;
    QMenu* miAdditionalServers;
    QMenu* pmRecords;
    QMenu* pmTray;
    QMenu* pmServer;
    QMenu* pmFolders;
    QToolBar* tbMain;
    QSplitter* HSplitter;
    TfrmFolders* frmFolders;
    QStackedWidget* panRight;
    TfrmRecords* frmRecords;
    QLabel* panStartup;
    QStatusBar* StatusBar;
    // The commands; CreateActions gives each its caption, short cut and places.
    vcl::TActionList Actions;
    vcl::TAction *acExit, *acNewDatabase, *acDbProps, *acDeleteDatabase, *acNewFolder, *acRenameFolder;
    vcl::TAction *acCustomFields, *acDelete, *acProperties, *acNewRecord, *acCloneRecord, *acEditRecord;
    vcl::TAction *acSelectAll, *acSetupColumns, *acCut, *acCopy, *acPaste, *acExtractFiles, *acClearClipboard;
    vcl::TAction *acPermissions, *acFind, *acLocate, *acReminders, *acAuditLog, *acDatabaseAuditLog;
    vcl::TAction *acSystemAuditLog, *acAdminTools, *acCloseAdminTools, *acUsers, *acBackupDB, *acRestoreDB;
    vcl::TAction *acSystemOptions, *acChangePassword, *acPrint, *acPrintPreview, *acPrintSetup, *acExport;
    vcl::TAction *acImport, *acSampleDb, *acPasswordGenerator, *acAbout, *acLogOff, *acRefresh, *acShowApp;
    vcl::TAction *acHideApp, *acOptions, *acUndo, *acConnections, *acPortableVersion, *acQuickPortableVersion;
    vcl::TAction *acUpdatedOfflineData, *acAddServer, *acServerProps, *acRemoveServer, *acConnectSvr;
    vcl::TAction* acDisconnectSvr;
    static constexpr int CopyFieldCount = 9;
    vcl::TAction* acCopyField[CopyFieldCount] = {};

    std::string RememberedFolder;
    std::string PendingFolder;
    std::deque<TDataChange> ChangeQueue;
    // The window that shows the connections page; created by the connections command's factory.
    static std::function<QWidget*(TMainForm&)>& ConnectionsFactory();
    // Installs the record editor and the connections page into their seams (the program does
    // this at start; tests install their own).
    static void InstallWindows();
    QWidget* ConnectionsForm = nullptr;

    void PostLogOff();
    void RefreshViews(int Flags);
    void RefreshData(const Variant& DbId, const Variant& FolderId, TSekvarClient* Client, int Flags);
    std::string GetCurrentDbId() const;
    std::string GetCurrentFolderId() const;
    void frmFoldersFoldersSelectionTimerTimer();
    void frmFolderstvFoldersChange(TFolderNode* Node);
    void QueueDataChange(TSekvarClient& Client, const Variant& DbId, const Variant& FolderId, int Flags);
    bool CanRefresh() const;
    // Runs one tick: queued data changes, watched files, the close request.
    void TickTimerTimer();
    void UndoListChanged(TSekvarClient& Client);
    void acUndoExecute();
    bool ShowRevertResult(const Variant& Result, bool Focus);
    void EditServer(TServerInfo* Entry);
    void acRemoveServerExecute();
    void acConnectionsExecute();
    bool LocateObject(const std::string& DbId, const std::string& FolderId, const std::string& RecordId);
    // The stable id of a server entry (0 for none).
    uint64_t ServerId(const TServerInfo* Entry);
    TServerInfo* ServerById(uint64_t Id) const;
    static std::string UndoCaption(int Action, int Kind, const std::string& Name);

    bool LogOn(const std::string& UserName, const std::string& Password, const std::string& KeyFile);
    void LogOff();
    void ShowPage(QWidget* Page);
    void UpdateCaption();
    void btLogOnClick();

    // The multi-factor prompt of every client (the dialog answers into List).
    static bool MFAPrompt(TSekvarClient& Client, TStringList& List, TStream* Stream);
    void AssignClientEvents(TSekvarClient& Client);
    // A command line handed over by another instance (or by this one at start).
    void HandOverReceived(const THandOverData& Data);

    // The record commands and data transfer (MainRecordCommands.cpp).
    static constexpr int CopyBatchSize = 200;
    static constexpr int DeleteBatchSize = 100;
    static constexpr int HoverExpandMs = 500;
    bool EditRecord(int Mode, const std::vector<std::string>* InitialFiles, bool Silent);
    void DeleteRecords();
    // The data of a copy, cut or drag (drags also offer the records' attached files); none when
    // neither the grid nor the tree has the focus.
    std::unique_ptr<TTransferMimeData> PrepareTransfer(bool WithFiles);
    int PasteData(const QMimeData& Data, QWidget* Target, const QPoint* Point, int Effect,
                  bool FromClipboard);
    bool ConfirmMove(const std::string& Text, int Effect, bool FromClipboard);
    void StartDragOut();
    bool SourceDrop();
    int TargetDragOver(QWidget* Target, const QPoint& Point, int Effect);
    int TargetDrop(QWidget* Target, const QMimeData& Data, const QPoint* Point, int Effect);
    void TargetLeave();
    TDataTransfer& Transfer();
    // Runs a drag of Data (owned by the drag) and returns the effect; tests put a target here.
    std::function<int(QMimeData* Data)> RunDrag;
    // Files offered by a drag out are wiped this long after the drag: desktop targets on this
    // platform read them after the drag has ended.
    int DragWipeDelayMs = 30000;
    // The columns dialog of the records grid (options 15) and the extraction dialog of the
    // attachments of some records; the program installs them.
    static std::function<void(TDBDataGrid& Grid, int Options)>& ColumnsSetup();
    static std::function<void(TMainForm& Form, const std::string& DbId,
                              const std::vector<std::string>& RecordIds)>&
    ExtractFilesDialog();

protected:
    void FormCreate() override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CreateActions();
    // True while the folder tree (or its in-place editor) has the focus.
    bool FoldersFocused() const;
    // The database and folder commands (MainDbCommands.cpp).
    void CreateDatabaseCommands();
    void acDeleteTreeExecute();
    void acPropertiesTreeExecute();
    // The record commands and data transfer (MainRecordCommands.cpp).
    void CreateRecordCommands();
    void acDeleteRecordsExecute();
    void acPropertiesRecordsExecute();
    bool RecordsFocused() const;
    void CopyToClipboard(int Effect);
    void acPasteExecute();
    void acSelectAllExecute();
    void acExtractFilesExecute();
    void DropDataEdit();
    bool TransferEvent(QObject* Watched, QEvent* Event);
    std::unique_ptr<TDataTransfer> transfer_;
    std::unique_ptr<QObject> transferHook_;
    void ShowUserTools(bool Show);
    void PostedLogOff(int Step);
    TDM& dm_;
    std::unique_ptr<THandOverReceiver> handOver_;
    bool logOffPosted_ = false;
};

} // namespace kastelo
