#pragma once
#include <memory>
#include <string>

#include "core/ui/FormEx.h"
#include "platform/ole/Variant.h"
#include "platform/vcl/ActionList.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

class QLabel;
class QMenu;
class QMenuBar;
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
    void acNewDatabaseExecute();
    void acDbPropsExecute();
    void EditDatabase(bool Existing);
    void RepairDatabase();
    void DeleteDatabase();
    void acNewFolderExecute();
    void DeleteFolder();
    void EditFolder();
    void acCustomFieldsExecute();
    // The record commands and data transfer (MainRecordCommands.cpp).
    void CreateRecordCommands();
    void acDeleteRecordsExecute();
    void acPropertiesRecordsExecute();
    void ShowUserTools(bool Show);
    void PostedLogOff(int Step);
    TDM& dm_;
    std::unique_ptr<THandOverReceiver> handOver_;
    bool logOffPosted_ = false;
};

} // namespace kastelo
