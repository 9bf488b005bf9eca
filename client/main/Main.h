#pragma once
#include <memory>
#include <string>

#include "client/main/DataTransfer.h"
#include "core/ui/FormEx.h"
#include "platform/ole/Variant.h"
#include "platform/rtl/Subscription.h"
#include "platform/rtl/Wipe.h"
#include "platform/vcl/ActionList.h"

#include <QPixmap>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QAction;
class QDockWidget;
class QEvent;
class QResizeEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QSystemTrayIcon;
class QMenuBar;
class QMimeData;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QStatusBar;
class QTimer;
class QToolBar;
class QToolButton;

namespace kastelo
{

class TSekvarClient;
class TStream;
class TStringList;
class TfrmLogon;
class TDM;
class THandOverReceiver;
class TKasteloIntegration;
struct THandOverData;
class TfrmFolders;
class TfrmRecords;
class TFolderNode;
class TServerInfo;
class TField;
class TGuardedClipboard;
class TfrmSearch;
class TAuditLogForm;
class TRefreshTimer;
class TfrmUsers;
class TPortableInstaller;
namespace vcl
{
class TApplicationEvents;
class TUiTimer;
} // namespace vcl
class TDBDataGrid;

// The flags of a server's change notice.
enum : int { dcRecords = 1, dcFolders = 2, dcImages = 4 };
// What a refresh reloads: the folder tree, the records of the current folder, the custom images.
enum : int { rfTree = 1, rfRecords = 2, rfImages = 4, rfAll = rfTree | rfRecords | rfImages };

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
    // The untranslated caption of a command or menu (a QByteArray property of its QAction).
    static constexpr const char* SourceCaptionProperty = "SourceCaption";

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
    // Why the last automatic log-off happened; hidden after a log-off the user asked for.
    QLabel* txLogOffReason;
    std::unique_ptr<vcl::TUiTimer> TickTimer;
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
    QWidget* panStartup;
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

    // Quick search and the search results panel.
    static constexpr int QuickSearchInterval = 2000;
    static constexpr int QuickSearchImage = 34;  // "Advanced search"
    static constexpr int CancelSearchImage = 18; // "Cancel search"
    QToolBar* tbSearch = nullptr;
    QLineEdit* edQuickSearch = nullptr;
    QAction* edQuickSearchButton = nullptr;
    int QuickSearchButtonImage = QuickSearchImage;
    std::unique_ptr<TRefreshTimer> QuickSearchTimer;
    QLabel* SearchHint = nullptr;
    QLabel* txSearchResults = nullptr;
    TfrmSearch* frmSearchResults = nullptr;
    std::string FoundText;
    // The search dialog (the box's button while it is empty).
    std::function<void()> OnAdvancedSearch;

    std::string RememberedFolder;
    std::string PendingFolder;
    std::deque<TDataChange> ChangeQueue;
    // The window that shows the connections page; created by the connections command's factory.
    static std::function<QWidget*(TMainForm&)>& ConnectionsFactory();
    // Installs the record editor and the connections page into their seams (the program does
    // this at start; tests install their own).
    static void InstallWindows();
    // A termination signal arrived: the open dialogs end, then the window closes as Exit does.
    void CloseBySignal();
    QWidget* ConnectionsForm = nullptr;

    // Logs off once the event loop runs again, after every other window of the program closed and
    // every modal loop returned; Reason, when given, is shown on the logon page.
    void PostLogOff(const std::string& Reason = {});
    // The first showing after creation: hidden in the tray with the switch "min", else shown.
    void ShowAtStart();
    void RefreshViews(int Flags);
    void RefreshData(const Variant& DbId, const Variant& FolderId, TSekvarClient* Client, int Flags);
    std::string GetCurrentDbId() const;
    std::string GetCurrentFolderId() const;
    void frmFoldersFoldersSelectionTimerTimer();
    // A command acts on what the user selected: a folder selection still waiting for its timer
    // is loaded first, so that the records shown belong to the current node.
    void SettleFolderSelection();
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
    void edQuickSearchEnter();
    void edQuickSearchExit();
    void edQuickSearchChange();
    void edQuickSearchButtonClick();
    void QuickSearchTimerTimer();
    void StartQuickSearch();
    void RunSearch(const std::string& Request);
    void ShowSearchResults(bool Show);
    // Takes the user to the focused search result in the tree and the records grid.
    void LocateSearchResult();
    // The search dialog, reminders, locating, the audit logs and About (MainPanels.cpp).
    TAuditLogForm* frmAuditLog = nullptr;    // in tbAuditLog, created on first use
    TAuditLogForm* SystemAuditLog = nullptr; // a page of its own, created on first use
    void acFindDialogExecute();
    // The due reminders in the results panel; false when there are none (or no connection).
    bool ShowRemindersQuery(bool Quiet);
    void acLocateExecute();
    // LocateObject with the warning of an object that cannot be located, unless Quiet.
    bool LocateObjectWithMessage(const std::string& DbId, const std::string& FolderId, bool Quiet,
                                 const std::string& RecordId);
    // ObjectId: Unassigned for a whole database, Null for a database node, else a folder or record.
    void ShowAuditLog(const Variant& ObjectId, const std::string& Title, int Kind);
    void acAuditLogExecute();
    void acSystemAuditLogExecute();
    TAuditLogForm& DockedAuditLog();
    // Hides the docked log and empties both logs (log-off).
    void ClearAuditLogs();
    // A command line handed over by another instance (or by this one at start).
    void HandOverReceived(const THandOverData& Data);

    // Copy field and the guarded clipboard (MainClipboard.cpp).
    QToolButton* btCopyField = nullptr;
    TGuardedClipboard* GuardedClipboard = nullptr;
    // Binds the nine copy-field commands to the fields of the focused folder.
    void UpdateCopyFieldActions();
    void CopyFieldExecute(vcl::TAction& Sender);
    void CopyField(int FieldIndex);
    SecureString GetCopyValue(const TField& Field, int Options);
    void WarnClipboardMonitor();
    void btCopyFieldClick();
    void acClearClipboardExecute();
    // The clipboard's part of the one-second tick and of log-off.
    void ClipboardTick();
    void ClipboardLogOff();

    // ---- Command states, timers, tray, start page and saved state (MainState.cpp, MainWindow.cpp) ----
    static constexpr int WatchInterval = 1000;
    static constexpr int MainPageMinHeight = 120;
    static constexpr int64_t ClipboardExpiryMs = 60000;
    static constexpr int64_t IdleErrorIntervalMs = 10000;
    static constexpr int ImgInfo = 59, ImgServerConnected = 76, ImgServerNotConnected = 77;
    // The enabling rules of every command; run at every idle.
    void UpdateControls() override;
    // The application's events.
    void AppIdle();
    bool AppMessage(QObject* Receiver, QEvent* Event);
    void AppException();
    void AppMinimize();
    void AppRestore();
    void HideToTray();
    void RestoreFromTray();
    void acShowAppExecute();
    void acHideAppExecute();
    void TrayIconDblClick();
    // Asks about extracted files that cannot be removed; true when the window may close.
    bool FormCloseQuery();
    void acExitExecute();
    void WatchTimerTimer();
    void UpdateStartPage();
    void UpdateStatusBar();
    void ApplyOptions();
    // The options dialog (MainOptions.cpp), opened on Page when given; after OK the options are
    // applied at once. True when the user pressed OK.
    bool ShowOptions(const char* Page = nullptr);
    // The captions of the commands and menus again, in the language now in use.
    void RetranslateUi();
    // Names the options whose stored values were damaged (once, after the window shows).
    void ShowDamagedOptions();
    void SaveState();
    void LoadPanelLayout(QDockWidget* Panel);
    void SavePanelLayout(QDockWidget* Panel);
    void LimitPanelHeight(QDockWidget* Panel);
    // Shows a docked panel at the height it was left with (loaded or last shown); KeepDockedSize
    // notes the size of a visible docked panel before it is hidden.
    void ShowDockedPanel(QDockWidget* Panel);
    void KeepDockedSize(QDockWidget* Panel);
    void LoadCustomLogo();
    void PlaceCustomLogo();
    // The start-up logon with a key file when the option asks for it.
    void AutoLogon();
    std::string TrayHint() const;
    bool HasDatabases() const;
    vcl::TApplicationEvents* AppEvents = nullptr;
    std::unique_ptr<vcl::TUiTimer> WatchTimer;
    QSystemTrayIcon* TrayIcon = nullptr;
    QToolBar* tbAdminTools = nullptr;
    // The administrative tools (MainAdmin.cpp): the links of tbAdminTools, the administration
    // tool bar and the users page.
    QPushButton *lnkConnections = nullptr, *lnkUsers = nullptr, *lnkSysAuditLog = nullptr,
                *lnkBackup = nullptr;
    QPushButton *lnkRestore = nullptr, *lnkSystemOptions = nullptr, *lnkClose = nullptr;
    QToolBar* tbAdmin = nullptr;
    QWidget* pgUsers = nullptr;
    TfrmUsers* frmUsers = nullptr;
    void acAdminToolsExecute();
    void acUsersExecute();
    void acCloseAdminToolsExecute();
    void acChangePasswordExecute();
    // Marks the link of Action bold and names it in the window's caption.
    void MarkAdminTool(vcl::TAction* Action);
    void HideUserTools();
    QDockWidget* tbSearchResults = nullptr;
    QDockWidget* tbAuditLog = nullptr;
    QLabel* imgCLogo = nullptr;
    QLabel* txStartupInfo = nullptr;
    QPushButton* lnkNewDatabase = nullptr;
    QPushButton* lnkImport = nullptr;
    QPushButton* lnkDbPermissions = nullptr;
    QLabel* StatusPanel0 = nullptr;
    QLabel* StatusPanel2 = nullptr;
    int64_t LastActivity = 0;     // the UI clock's milliseconds
    double LastReminderCheck = 0; // date and time
    bool HiddenToTray = false;
    bool ClosePending = false;
    // Filled by the parts that own them: the docked panels' state rules (each may set acLocate
    // and acAuditLog and mark them with Tag 1), the guarded clipboard's expiry (every tick),
    // the reminders (quiet), the offline schedule (every tick while logged on), whether an
    // integration action runs, whether background offline synchronisation runs, and taking
    // ownership of a private database.
    std::function<void()> SearchPanelRule, AuditLogPanelRule;
    std::function<void(bool Quiet)> ShowReminders;
    std::function<void()> OfflineScheduleTick;
    std::function<bool()> IntegrationActionRunning;
    std::function<bool()> OfflineSyncRunning;
    std::function<void(const std::string& DbId)> TakeOwnership;
    // Offline copies: the databases to keep, when the next automatic run is due (0 none), the
    // running or finished synchronisation and its indicator in the status bar.
    std::string OfflineDatabases;
    double NextSyncTime = 0;
    std::unique_ptr<TPortableInstaller> Installer;
    bool ShowSyncProgress = false;
    bool LogOffPending = false;
    QToolButton* pbSync = nullptr;
    // The program that portable installations get (empty: the running one).
    std::string PortableProgramFile;
    void ComputeNextSync();
    void StartOfflineSync();
    void OfflineSyncFinished();
    bool EndOfflineSync();
    void acUpdatedOfflineDataExecute();
    void pbSyncClick();
    // The clipboard holds something the window could paste (cached; refreshed on changes).
    bool ClipboardHasContent() const { return clipboardHasContent_; }
    bool LogOffPosted() const { return logOffPosted_; }
    TKasteloIntegration* Integration() const { return integration_.get(); }

Q_SIGNALS:
    // A log-off was posted (true) or has happened (false).
    void LogOffPostedChanged(bool Posted);

public:
    // "Database properties..." with Ctrl held: the server checks and repairs the database.
    void RepairDatabase();
    // "Permissions..." and taking ownership (MainPermissions.cpp).
    void CreatePermissionCommands();
    void acPermissionsExecute();
    void PermissionsCommand(TSekvarClient& Client, TFolderNode* Node, bool FolderMode, bool& Changed);
    void TakeOwnershipOf(const std::string& DbId);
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
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CreateActions();
    // True while the folder tree (or its in-place editor) has the focus.
    bool FoldersFocused() const;
    // The database and folder commands (MainDbCommands.cpp).
    void CreateDatabaseCommands();
    // Import and export (MainExchange.cpp).
    void CreateExchangeCommands();
    void acImportExecute();
    void acExportExecute();
    // Printing (MainPrint.cpp).
    void CreatePrintCommands();
    void PrintRecords(bool Preview);
    void acPrintExecute();
    void acPrintPreviewExecute();
    void acPrintSetupExecute();
    void acDeleteTreeExecute();
    void acPropertiesTreeExecute();
    void acNewDatabaseExecute();
    void acDbPropsExecute();
    void EditDatabase(bool Existing);
    void DeleteDatabase();
    void acNewFolderExecute();
    void DeleteFolder();
    void EditFolder();
    void acCustomFieldsExecute();
    // The record commands and data transfer (MainRecordCommands.cpp).
    void CreateRecordCommands();
    void acDeleteRecordsExecute();
    void acPropertiesRecordsExecute();
    // Copy field and the guarded clipboard (MainClipboard.cpp).
    void CreateClipboardCommands();
    void CreateSearchPanel();
    void CreateOptionsCommands();
    void CreatePanelCommands();
    // Backup and restore of all server data (MainBackup.cpp).
    void CreateBackupCommands();
    void acBackupDBExecute();
    void acRestoreDBExecute();
    void LoadSearchHistory();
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
    void CreateAdminTools();
    void CreateOfflineCommands();
    void ShowPortableWizard(bool Quick);
    void OfflineTick();
    std::string OfflineFolderName() const;
    std::vector<std::pair<QPushButton*, vcl::TAction*>> adminLinks_;
    void PostedLogOff(int Step);
    TDM& dm_;
    std::unique_ptr<THandOverReceiver> handOver_;
    // The integration channel's client side (the browser's form requests); goes before handOver_.
    std::unique_ptr<TKasteloIntegration> integration_;
    bool logOffPosted_ = false;
    std::string logOffReason_;
    void RefreshClipboardState();
    void FetchMissingRights();
    void lnkDbPermissionsClick();
    void CreateWindowParts();
    bool clipboardHasContent_ = false;
    bool rightsFetchPosted_ = false;
    std::vector<std::string> missingRights_;
    int64_t lastIdleError_ = -1;
    bool restoring_ = false;
    bool exiting_ = false;
    int signalPasses_ = 0;
    QMetaObject::Connection focusConnection_, clipboardConnection_;
    std::vector<QMetaObject::Connection> panelConnections_;
    QSplitter* VSplitter_ = nullptr;
    QString dbPermissionsCaption_;
    QPixmap Image16(int Index) const;
    QLabel* txStartupIcon_ = nullptr;
    vcl::TAction* startupLinkAction_ = nullptr;
    QLabel* pbLogo_ = nullptr;
    QAction *miSaveForm_ = nullptr, *miFillForm_ = nullptr, *miGenPassword_ = nullptr;
    std::map<QDockWidget*, QRect> panelFloating_;
    std::map<QDockWidget*, QSize> panelDocked_;
    QObject* logoWatch_ = nullptr; // child of pgLogon: keeps the custom logo at its right edge
    std::map<QWidget*, int> hiddenOrder_;
    // The window's handlers on the server entries, their clients and the data module; declared
    // last, so they go first.
    TSubscriptions subscriptions_;
};

} // namespace kastelo
