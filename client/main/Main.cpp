/*
 * Implements the main window: it builds the logon and main pages, takes a session from logon to
 * log-off and keeps the views in step with the server. The constructor creates the widgets and
 * commands, and FormCreate then attaches the program-wide hooks, restores the position and starts
 * the timers. A change in the folder tree switches the active client at once, while the records
 * are loaded when the selection timer fires. Change reports from the servers are merged in
 * ChangeQueue, and RefreshData reloads the parts that its flags name. Log-offs can be posted, so
 * that they wait for open dialogs and running calls, and the destructor cuts callbacks before the
 * objects they use disappear.
 */
#include "client/main/Main.h"

#include "admin/ChangePwd.h"
#include "admin/EnterPassword.h"
#include "admin/PortableInstaller.h"
#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/DMImages.h"
#include "client/app/DMServices.h"
#include "client/app/FormFillInfo.h"
#include "client/app/HandOver.h"
#include "client/app/ServerInfo.h"
#include "client/app/WatchedFiles.h"
#include "client/editor/AddRecord.h"
#include "client/editor/CustomImagesForm.h"
#include "client/editor/ExtractFiles.h"
#include "client/editor/FilesFrame.h"
#include "client/forms/RefreshTimer.h"
#include "client/forms/SPINS.h"
#include "client/grid/DBDataGrid.h"
#include "client/grid/GridColumnsSetup.h"
#include "client/logon/AddServer.h"
#include "client/logon/Connections.h"
#include "client/logon/LogonDlg.h"
#include "client/logon/LogonFrame.h"
#include "client/logon/Process2FA.h"
#include "client/main/FoldersFrame.h"
#include "client/main/FormRequests.h"
#include "client/main/RecordsFrame.h"
#include "client/main/SearchFrame.h"
#include "core/common/StrUtils.h"
#include "core/rpc/ngMainThread.h"
#include "core/session/MFAExchange.h"
#include "core/session/UserRights.h"
#include "core/settings/RunMode.h"
#include "core/ui/MsgForm.h"
#include "core/ui/ProgressForm.h"
#include "core/ui/SettingsLink.h"
#include "core/ui/UiUtils.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/AppEvents.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/UiClock.h"
#include "platform/win/Processes.h"
#include <QCheckBox>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDockWidget>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <tuple>

namespace kastelo
{

// Creates the widget tree first and the commands after it, because the later steps reach into
// widgets and actions made earlier. CreateWindowParts, for instance, sets handlers on acShowApp
// and acHideApp and connects to pmTray, so these must exist by then.
TMainForm::TMainForm(TDM& DM, QWidget* parent) : TFormEx(parent), Actions(this), dm_(DM)
{
    setObjectName("MainForm");
    setWindowFlags(Qt::Window);
    // Small enough for small screens, large enough for the tree, the grid and the dialogs it owns.
    setMinimumSize(ScaleByDPI(400), ScaleByDPI(300));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    MainMenu = new QMenuBar(this);
    MainMenu->setObjectName("MainMenu");
    layout->setMenuBar(MainMenu);
    // The tool bar row: the commands take what the quick-search box (added at the right end
    // later) leaves; commands that do not fit go into the tool bar's overflow, the box never.
    auto* dockTop = new QWidget(this);
    dockTop->setObjectName("DockTop");
    auto* dockTopLayout = new QHBoxLayout(dockTop);
    dockTopLayout->setContentsMargins(0, 0, 0, 0);
    dockTopLayout->setSpacing(0);
    tbMain = new QToolBar(dockTop);
    tbMain->setObjectName("tbMain");
    dockTopLayout->addWidget(tbMain, 1);
    layout->addWidget(dockTop);
    pages = new QStackedWidget(this);
    layout->addWidget(pages);

    pgLogon = new QWidget(pages);
    pgLogon->setObjectName("pgLogon");
    auto* ll = new QVBoxLayout(pgLogon);
    ll->addStretch(1);
    txAppName = new QLabel(ProductName, pgLogon);
    txAppName->setObjectName("txAppName");
    QFont big = txAppName->font();
    // Qt reports a point size of -1 for a font that was set in pixels, so the size is doubled in
    // whichever unit the font uses.
    if (big.pointSize() > 0)
        big.setPointSize(big.pointSize() * 2);
    else
        big.setPixelSize(big.pixelSize() * 2);
    big.setBold(true);
    txAppName->setFont(big);
    txAppName->setAlignment(Qt::AlignCenter);
    ll->addWidget(txAppName);
    txVersion = new QLabel(pgLogon);
    txVersion->setObjectName("txVersion");
    txVersion->setAlignment(Qt::AlignCenter);
    ll->addWidget(txVersion);
    panLogon = new QWidget(pgLogon);
    panLogon->setObjectName("panLogon");
    panLogon->setMaximumWidth(460);
    auto* pl = new QVBoxLayout(panLogon);
    txLogOffReason = new QLabel(panLogon);
    txLogOffReason->setObjectName("txLogOffReason");
    txLogOffReason->setWordWrap(true);
    txLogOffReason->hide();
    pl->addWidget(txLogOffReason);
    frmLogon = new TfrmLogon(panLogon);
    pl->addWidget(frmLogon);
    btLogOn = new QPushButton(tr("Log on"), panLogon);
    btLogOn->setObjectName("btLogOn");
    btLogOn->setDefault(true);
    pl->addWidget(btLogOn, 0, Qt::AlignRight);
    ll->addWidget(panLogon, 0, Qt::AlignHCenter);
    ll->addStretch(2);
    pages->addWidget(pgLogon);

    pgMain = new QWidget(pages);
    pgMain->setObjectName("pgMain");
    auto* ml = new QVBoxLayout(pgMain);
    ml->setContentsMargins(0, 0, 0, 0);
    txLoggedOn = new QLabel(pgMain);
    txLoggedOn->setObjectName("txLoggedOn");
    txLoggedOn->hide();
    HSplitter = new QSplitter(Qt::Horizontal, pgMain);
    HSplitter->setObjectName("HSplitter");
    HSplitter->setHandleWidth(4);
    frmFolders = new TfrmFolders(HSplitter);
    frmFolders->setMinimumWidth(50);
    panRight = new QStackedWidget(HSplitter);
    frmRecords = new TfrmRecords(panRight);
    frmRecords->ClickableLinks = true;
    // Given as a function, so that the grid can ask for the current option and does not depend on
    // its value at start-up.
    frmRecords->AlternateColors = [] { return AppOptions().AlternateColors; };
    frmRecords->OpenLink = [](const std::string& text, const std::string& shown) {
        return OpenURLOrFile(text, shown);
    };
    panRight->addWidget(frmRecords);
    panStartup = new QWidget(panRight);
    panStartup->setObjectName("panStartup");
    {
        auto* sl = new QVBoxLayout(panStartup);
        sl->setContentsMargins(16, 16, 16, 16);
        auto* row = new QHBoxLayout();
        txStartupIcon_ = new QLabel(panStartup);
        txStartupIcon_->setObjectName("txStartupIcon");
        txStartupIcon_->setAlignment(Qt::AlignTop);
        row->addWidget(txStartupIcon_, 0, Qt::AlignTop);
        txStartupInfo = new QLabel(panStartup);
        txStartupInfo->setObjectName("txStartupInfo");
        txStartupInfo->setWordWrap(true);
        txStartupInfo->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        txStartupInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(txStartupInfo, 1);
        sl->addLayout(row);
        sl->addSpacing(16);
        auto link = [this, sl](const char* name, const QString& caption) {
            auto* b = new QPushButton(caption, panStartup);
            b->setObjectName(name);
            b->setFlat(true);
            b->setCursor(Qt::PointingHandCursor);
            b->setStyleSheet("QPushButton { text-align: left; color: palette(link); border: none; }"
                             "QPushButton:hover { text-decoration: underline; }");
            sl->addWidget(b, 0, Qt::AlignLeft);
            return b;
        };
        lnkNewDatabase = link("lnkNewDatabase", tr("Create database..."));
        lnkImport = link("lnkImport", tr("Import..."));
        lnkDbPermissions = link("lnkDbPermissions", tr("Edit database permissions..."));
        dbPermissionsCaption_ = lnkDbPermissions->text();
        sl->addStretch(1);
    }
    panRight->addWidget(panStartup);
    HSplitter->addWidget(frmFolders);
    HSplitter->addWidget(panRight);
    // With this factor the records side takes the extra width when the window grows, and the
    // folder tree keeps the width the user gave it.
    HSplitter->setStretchFactor(1, 1);
    HSplitter->setSizes({240, 600});
    VSplitter_ = new QSplitter(Qt::Vertical, pgMain);
    VSplitter_->setObjectName("VSplitter");
    VSplitter_->addWidget(HSplitter);
    HSplitter->setMinimumHeight(MainPageMinHeight);
    // The two dockable panels: the search results and the audit log put their frames in them.
    for (auto [panel, name, title] : {std::tuple{&tbSearchResults, "tbSearchResults", "Search results"},
                                      std::tuple{&tbAuditLog, "tbAuditLog", "Audit log"}}) {
        auto* p = new QDockWidget(tr(title), VSplitter_);
        p->setObjectName(name);
        p->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                       QDockWidget::DockWidgetFloatable);
        p->setAllowedAreas(Qt::TopDockWidgetArea | Qt::BottomDockWidgetArea);
        p->hide();
        VSplitter_->addWidget(p);
        // The height limit is applied when a panel is docked or torn off, since Qt reports both
        // through topLevelChanged. The pointer p is captured by value because the loop variable is
        // gone when the signal arrives.
        connect(p, &QDockWidget::topLevelChanged, this, [this, p] { LimitPanelHeight(p); });
        *panel = p;
    }
    VSplitter_->setStretchFactor(0, 1);
    ml->addWidget(VSplitter_);
    pages->addWidget(pgMain);
    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName("StatusBar");
    StatusBar->setSizeGripEnabled(false);
    StatusPanel0 = new QLabel(StatusBar);
    StatusPanel0->setObjectName("StatusPanel0");
    StatusBar->addWidget(StatusPanel0, 1);
    StatusPanel2 = new QLabel(StatusBar);
    StatusPanel2->setObjectName("StatusPanel2");
    StatusPanel2->hide();
    StatusBar->addPermanentWidget(StatusPanel2);
    layout->addWidget(StatusBar);
    tbAdminTools = new QToolBar(this);
    tbAdminTools->setObjectName("tbAdminTools");
    tbAdminTools->hide();
    // Position 1 puts the administration tool bar between the top row and the pages. The menu bar
    // is set through setMenuBar and does not count as a layout item.
    layout->insertWidget(1, tbAdminTools);
    imgCLogo = new QLabel(pgLogon);
    imgCLogo->setObjectName("imgCLogo");
    imgCLogo->hide();
    pbLogo_ = new QLabel(pgLogon);
    pbLogo_->setObjectName("pbLogo");
    pbLogo_->hide();
    // A change of node has two stages: this handler switches the active client immediately, and
    // the timer callback below loads the records. Moving quickly through the tree therefore need
    // not load each folder on the way.
    frmFolders->OnChange = [this](TFolderNode* n) { frmFolderstvFoldersChange(n); };
    frmFolders->OnSelectionTimer = [this] {
        // The timer has no caller that could handle an exception, so errors from loading the
        // records are shown here.
        try {
            frmFoldersFoldersSelectionTimerTimer();
        } catch (...) {
            ShowCurrentException();
        }
    };
    frmFolders->Images = dm_.Images().ImagesDB;
    // A node without an id asks with an empty Variant and leaves the choice to the default index.
    frmFolders->FolderImage = [this](const std::string& id, int def) {
        return dm_.Images().GetImageIndex(id.empty() ? Variant() : Variant(id), def);
    };
    frmRecords->ImageIndexOf = [this](const Variant& id, int def) {
        return dm_.Images().GetImageIndex(id, def);
    };
    frmRecords->LoadCustomImages = [this](const std::string& db, TSekvarClient& c) {
        dm_.Images().UpdateCustomImages(db, c);
    };
    frmRecords->gRecords->SetImages(dm_.Images().ImagesDB);
    // A double click on a record row (not the title row) edits the record.
    frmRecords->gRecords->OnDblClick = [this](TDBDataGrid& g, int, int Row) {
        // Rows below FixedRows are title rows, and a double click that already opened a link
        // should not open the editor as well. UpdateControls runs first so that the edit command
        // is judged by the row now current.
        if (frmRecords->LinkClicked || Row < g.FixedRows()) return;
        UpdateControls();
        acEditRecord->Execute();
    };
    frmFolders->tvFolders->setContextMenuPolicy(Qt::CustomContextMenu);
    CreateActions();
    CreateSearchPanel();
    CreatePanelCommands();
    connect(frmFolders->tvFolders, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
        // The node under the pointer becomes the current one before the menu is picked, so that
        // the menu's commands apply to what was clicked. A click on the empty area keeps the
        // current node.
        auto* item = frmFolders->tvFolders->itemAt(p);
        if (item) frmFolders->tvFolders->setCurrentItem(item);
        UpdateControls();
        QMenu* menu = TfrmFolders::IsServer(frmFolders->CurrentNode()) ? pmServer : pmFolders;
        menu->popup(frmFolders->tvFolders->viewport()->mapToGlobal(p));
    });

    CreateWindowParts();
    CreateAdminTools();
    CreateOfflineCommands();
    // The window starts in the logged-off state, without menus and tool bars; LogOn brings them
    // up.
    ShowUserTools(false);
    connect(btLogOn, &QPushButton::clicked, this, [this] { btLogOnClick(); });
    // Closes the circle of the logon: the button calls the frame's Logon, and the frame comes back
    // through this callback to LogOn with what was entered.
    frmLogon->OnMainLogOn = [this](const std::string& u, const std::string& p, const std::string& k) {
        return LogOn(u, p, k);
    };
}

TMainForm::~TMainForm()
{
    // A background synchronisation ends before anything it reports to goes.
    Installer.reset();
    // Nothing of the application's events reaches a window that is half destroyed.
    delete AppEvents;
    AppEvents = nullptr;
    // The clipboard and the application object outlive the window and would still signal while its
    // child widgets are being destroyed. Qt would cut these connections itself only in the base
    // class destructor, which is too late for handlers that use members.
    disconnect(focusConnection_);
    disconnect(clipboardConnection_);
    for (const auto& c : panelConnections_)
        disconnect(c);
    TickTimer.reset();
    WatchTimer.reset();
    // The server entries and the data module outlive the window: its subscriptions go first,
    // so that nothing of theirs calls back into a window that is half destroyed.
    subscriptions_.Clear();
    // The integration was attached to the hand-over receiver in FormCreate, so it goes before the
    // receiver does.
    integration_.reset();
    handOver_.reset();
    // The connections page keeps its columns in this window's section: it goes while the
    // section is there (as a child it would go after it).
    delete ConnectionsForm;
    ConnectionsForm = nullptr;
    // An exception leaving a destructor ends the program, so a position that cannot be saved is
    // given up silently.
    try {
        SavePosition();
    } catch (...) {
    }
}

// Second half of the set-up, to run once after the constructor. The subscriptions and hooks come
// before LogOff, AutoLogon and the timers, so that events from these already find their handlers.
void TMainForm::FormCreate()
{
    UpdateCaption();
    // Every entry gets the handlers: those that exist now and every one created later.
    subscriptions_ +=
        TServerInfo::Hooks().Created.Subscribe([this](TServerInfo& e) { AssignClientEvents(e.Client()); });
    for (auto& s : ServerList())
        AssignClientEvents(s->Client());
    txVersion->setText(QString::fromStdString("Version " + ProgramVersionText()));
    // Without a saved position the window takes three quarters of the available screen and is
    // centred: 1920 by 1080 gives 1440 by 810.
    if (!LoadPosition(&ProgramSettings(), objectName().toStdString())) {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        resize(screen.width() * 3 / 4, screen.height() * 3 / 4);
        move(screen.center() - rect().center());
    }
    frmLogon->Loaded();
    subscriptions_ += dm_.WindowSection.Subscribe([this] { return &Section(); });
    subscriptions_ += dm_.TakeBackClipboard.Subscribe([this] { ClipboardLogOff(); });
    // The hooks that are plainly assigned here capture nothing of the window, so they may stay in
    // place after it is gone. Handlers that use this are subscribed and collected in
    // subscriptions_, which the destructor clears.
    TServerInfo::Hooks().ShowLogonDialog = [](TServerInfo& e) { return ShowLogonDialogFor(e); };
    TServerInfo::Hooks().AskConnectionPassword = [](TServerInfo&, const std::string& message,
                                                    std::string& out) { return AskPassword(message, out); };
    TServerInfo::Hooks().ChangePassword = [](TServerInfo& e, std::string& fresh) {
        return ChangeUserPassword(e.Client(), true, &fresh);
    };
    TServerInfo::Hooks().ProcessMessages = [] {
        // User input stays queued during such a wait, so a click cannot start a second operation
        // in the middle of the first.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    };
    subscriptions_ += TServerInfo::Hooks().LoggedOn.Subscribe([this](TServerInfo&) { UpdateCaption(); });
    // Reported on the thread that noticed the drop: the work is posted to the window (dropped
    // when the window is gone) and finds the entry by its id.
    subscriptions_ += TServerInfo::Hooks().Disconnected.Subscribe([this](TServerInfo& e) {
        QMetaObject::invokeMethod(
            this,
            [this, main = e.IsMain, id = e.Id] {
                UpdateCaption();
                // Losing the main server while the main page shows ends the session. For another
                // server only its nodes are reset, in the folder frames of the program, and the
                // session goes on.
                if (main && pages->currentWidget() == pgMain) {
                    LogOff();
                    return;
                }
                for (auto* f : TfrmFolders::Frames())
                    for (auto& s : ServerList())
                        if (s->Id == id) f->ResetServerNode(s->Client());
            },
            Qt::QueuedConnection);
    });
    // Also serves to set up the start state: it empties the views, initialises the logon controls
    // and shows the logon page. No state is saved here, because the main page is not the current
    // one yet.
    LogOff();
    ApplyOptions();
    // Posted, so that a message about damaged options comes after this set-up has finished and the
    // event loop runs.
    QMetaObject::invokeMethod(
        this, [this] { ShowDamagedOptions(); }, Qt::QueuedConnection);
    LoadCustomLogo();
    for (QDockWidget* p : {tbSearchResults, tbAuditLog})
        LoadPanelLayout(p);
    TickTimer->Start();
    WatchTimer->Start();
    try {
        handOver_ = std::make_unique<THandOverReceiver>(
            [this](const THandOverData& d) { HandOverReceived(d); }, [this] { acShowAppExecute(); });
    } catch (const std::exception&) {
        // Without its endpoint the window still works; other instances just cannot reach it.
    }
    // The integration works through the receiver and is left out when the endpoint could not be
    // created; both pointers are therefore tested wherever they are used later.
    if (handOver_) {
        integration_ = std::make_unique<TKasteloIntegration>(*this);
        integration_->Attach(*handOver_, GetOwnCommandLine(), !PortableMode);
    }
    // The start-up message: this instance's own switches arrive the same way as handed-over ones.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (handOver_) dm_.SendCommandLine(handOver_->Handle());
            AutoLogon();
        },
        Qt::QueuedConnection);
}

// Connects one server's client with the window. It is meant to run once per client, through the
// Created hook or the loop in FormCreate, because a second run would add the three subscriptions
// again and deliver their events twice.
void TMainForm::AssignClientEvents(TSekvarClient& Client)
{
    Client.OnMFA = &TMainForm::MFAPrompt;
    Client.OnError = [](TSekvarClient&, const std::exception& e) { MsgBox(e.what(), MB_ICONERROR); };
    subscriptions_ +=
        Client.OnDbDataChanged.Subscribe([this](TSekvarClient& c, const Variant& db, const Variant& folder,
                                                int flags) { QueueDataChange(c, db, folder, flags); });
    // The list is reloaded only while the page is visible; acConnectionsExecute reloads it in any
    // case when the page is opened. The call is queued so that it does not run inside the client's
    // event.
    subscriptions_ += Client.OnUpdateConnections.Subscribe([this](TSekvarClient&) {
        if (ConnectionsForm && ConnectionsForm->isVisible())
            QMetaObject::invokeMethod(ConnectionsForm, "refreshList", Qt::QueuedConnection);
    });
    subscriptions_ += Client.OnUndoListChanged.Subscribe([this](TSekvarClient& c) { UndoListChanged(c); });
}

// Answers a request for a second factor. True means go on: either the dialog was accepted or the
// reply was an error that has now been shown. Cancelling the dialog gives false.
bool TMainForm::MFAPrompt(TSekvarClient&, TStringList& List, TStream* Stream)
{
    if (List.Values(kMFAStatus) == kMFAStatusError) {
        MsgBox(List.Values("msg"), MB_ICONERROR);
        return true;
    }
    auto form = vcl::CreateForm<TProcess2FAForm>();
    form->SetupFromReply(List, Stream);
    // The prompt may come up in the middle of a call made under a wait cursor. The cursor is taken
    // off for the dialog and put back to the same depth: if two levels were open, BeginWaitCursor
    // runs twice afterwards.
    const int depth = ResetWaitCursor();
    const int result = form->ShowModal();
    for (int i = 0; i < depth; ++i)
        BeginWaitCursor();
    return result == QDialog::Accepted;
}

// Offline work takes precedence, then the portable mode, then the backup server. A portable copy
// connected to a backup server thus shows "Portable version". As this runs whenever the active
// client changes, it also brings the undo caption up to date.
void TMainForm::UpdateCaption()
{
    std::string state;
    const bool connected = !ServerList().empty() && ActiveClient().IsConnected();
    if (connected) UndoListChanged(ActiveClient());
    if (OfflineMode)
        state = "Offline";
    else if (connected && ActiveClient().Backup())
        state = "Backup server";
    if (PortableMode && !OfflineMode) state = "Portable version";
    const std::string caption =
        state.empty() ? std::string(ProductName) : std::string(ProductName) + " (" + state + ")";
    setWindowTitle(QString::fromStdString(caption));
}

void TMainForm::ShowPage(QWidget* Page)
{
    pages->setCurrentWidget(Page);
    // A form that arrived before the logon is served once the main page shows.
    if (Page == pgMain && integration_ && integration_->HasPending())
        QTimer::singleShot(0, this, [this] {
            if (integration_) integration_->ResumePending();
        });
}

void TMainForm::btLogOnClick()
{
    try {
        frmLogon->Logon(nullptr);
    } catch (const std::exception&) {
        ShowCurrentException();
    }
}

// Connects the main server with the data entered and opens the main page. False means there is no
// session; an exception after the connection was made closes it again and goes on to the caller.
bool TMainForm::LogOn(const std::string& UserName, const std::string& Password, const std::string& KeyFile)
{
    SetActiveClient(MainClient());
    MainServer().UserName = UserName;
    MainServer().SetPassword(Password);
    MainClient().KeyFile = KeyFile;
    if (!MainServer().Connect()) return false;
    try {
        // Read before RefreshViews, which uses RememberedFolder to choose the first selection and
        // then empties it.
        if (AppOptions().RememberLastFolder)
            RememberedFolder = VarToStr(Section().ReadValueDef("LastFolder", Variant(std::string())));
        ShowPage(pgMain);
        ShowUserTools(true);
        txLoggedOn->setText(QString::fromStdString("Logged on as " + MainClient().SessionLogonName() + "."));
        if (isVisible()) frmFolders->tvFolders->setFocus();
        // Lets the new page paint before the data is fetched. Posted work runs here too, among it
        // the handling of a dropped connection, so the connection is checked again before going
        // on.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        if (!MainClient().IsConnected()) return false;
        if (isVisible() && AppOptions().ShowReminders && ShowReminders) ShowReminders(true);
        RefreshViews(rfAll);
    } catch (...) {
        MainClient().SetConnected(false);
        throw;
    }
    UpdateCaption();
    ComputeNextSync();
    return true;
}

// Returns the window to the logon page and ends the connections. The steps are ordered: state is
// saved while the views are still filled, then the views are emptied, and the connection closes
// last. It also works without a session, as FormCreate uses it.
void TMainForm::LogOff()
{
    // A running synchronisation shows its progress; the log-off follows when it ends.
    if (OfflineSyncRunning && OfflineSyncRunning()) {
        LogOffPending = true;
        return;
    }
    OfflineDatabases.clear();
    NextSyncTime = 0;
    SetActiveClient(MainClient());
    // The disconnect handlers come off before the connections are closed below, since this end is
    // intended and needs no reaction.
    for (auto& s : ServerList())
        s->RemoveDisconnectHandler();
    // The state is worth saving only if the main page was in use. A failure is logged and does not
    // hold up the log-off.
    if (pages->currentWidget() == pgMain) {
        try {
            SaveState();
        } catch (...) {
            LogCurrentException();
        }
    }
    // The logon panel stays hidden until the clean-up is finished, as events are processed on the
    // way and nobody should log on before the old session is gone.
    panLogon->setVisible(false);
    ShowPage(pgLogon);
    if (tbAdminTools && !tbAdminTools->isHidden()) acCloseAdminToolsExecute();
    ShowUserTools(false);
    ShowSearchResults(false);
    ClearAuditLogs();
    frmRecords->LoadRecords(nullptr);
    frmFolders->Clear();
    ClipboardLogOff();
    ChangeQueue.clear();
    MainClient().SetConnected(false);
    // Offline work ends with the session: the local server stops and the main connection goes
    // back to the configured server.
    if (OfflineMode && MainClient().GetLocalMode()) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        try {
            // The port is read while the client still points to the local server; ApplyToClient
            // below puts the configured connection back in its place.
            TDM::StopPortableServer(MainClient().GetPort());
        } catch (...) {
            LogCurrentException();
        }
        MainClient().SetLocalMode(false);
        AppOptions().ApplyToClient(MainClient());
        PortableMode = false;
        OfflineMode = false;
        PortableDataFolder().clear();
        UpdateCaption();
    }
    // The main server is the first entry and stays; the others are dropped from the end, together
    // with their clients.
    auto& list = ServerList();
    while (list.size() > 1)
        list.pop_back();
    frmLogon->InitControls();
    // The reason given to PostLogOff is shown on the panel once and then cleared, so that the next
    // ordinary log-off shows none.
    txLogOffReason->setText(QString::fromStdString(logOffReason_));
    txLogOffReason->setVisible(!logOffReason_.empty());
    logOffReason_.clear();
    panLogon->setVisible(true);
    if (logOffPosted_) {
        logOffPosted_ = false; // a later inactivity may post the log-off again
        Q_EMIT LogOffPostedChanged(false);
    }
    LastActivity = vcl::TUiClock::Current().NowMs();
    // The focus goes to the first thing still to be entered: the user name if it is empty and may
    // be changed, otherwise the password if that is asked for.
    if (frmLogon->edUserName->isEnabled() && frmLogon->edUserName->text().isEmpty())
        frmLogon->edUserName->setFocus();
    else if (frmLogon->edPassword->isVisible())
        frmLogon->edPassword->setFocus();
    UpdateCaption();
}

void TMainForm::ShowAtStart()
{
    // Started with "min" (as the auto-start entry does): only the tray icon shows.
    std::string value;
    if (GetSwitchValue(dm_.Params(), "min", value))
        HideToTray();
    else
        show();
}

// Takes over a folder and possibly a logon from another start of the program. Without a session
// the name is filled in, and a password also presses the button; the folder then waits in
// PendingFolder until the logon loads the tree. With a session the tree is reloaded right away.
void TMainForm::HandOverReceived(const THandOverData& Data)
{
    PendingFolder = Data.Folder;
    if (Data.Running) acShowAppExecute();
    if (!MainClient().IsConnected()) {
        if (Data.User.empty()) return;
        frmLogon->edUserName->setText(QString::fromStdString(Data.User));
        if (!Data.Password.empty()) {
            // A password rules out the key file here. setChecked does not emit clicked(), so the
            // click handler is called directly to bring the controls into line.
            frmLogon->cbKeyFileAuth->setChecked(false);
            frmLogon->cbKeyFileAuthClick();
            frmLogon->edPassword->setText(QString::fromStdString(Data.Password));
            btLogOn->click();
        }
    } else if (!PendingFolder.empty()) {
        RefreshViews(rfTree); // the tree reload selects PendingFolder
    }
}

void TMainForm::keyPressEvent(QKeyEvent* event)
{
    // Enter in the user name or password box clicks "Log on"; Escape never closes the window.
    if (event->key() == Qt::Key_Escape) return;
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        pages->currentWidget() == pgLogon) {
        btLogOn->click();
        return;
    }
    TFormEx::keyPressEvent(event);
}

// Has three outcomes: hiding in the tray, staying open because the close query said no, or ending
// the program. With exiting_ set, the first two are skipped.
void TMainForm::closeEvent(QCloseEvent* event)
{
    // Closing to the tray while connected hides the window instead.
    if (!exiting_ && AppOptions().CloseToTray && !ServerList().empty() && ActiveClient().IsConnected()) {
        event->ignore();
        HideToTray();
        if (AppOptions().LogoffWhenMinimize) PostLogOff("You were logged off when the program was hidden.");
        return;
    }
    if (!exiting_ && !AppOptions().CloseToTray && !FormCloseQuery()) {
        event->ignore();
        return;
    }
    // From here on the window does close. The timers stop first, so that no tick starts new work
    // during the shutdown.
    if (TickTimer) TickTimer->Stop();
    if (WatchTimer) WatchTimer->Stop();
    try {
        SaveState();
    } catch (...) {
        LogCurrentException();
    }
    for (auto& s : ServerList())
        s->RemoveDisconnectHandler();
    if (TrayIcon) TrayIcon->hide();
    TFormEx::closeEvent(event);
    // The program ends: this window's endpoint goes, then the data module's orderly end.
    integration_.reset();
    handOver_.reset();
    dm_.Shutdown();
    QApplication::quit();
}

// Closes one modal window per pass and then queues itself again, because the loop of that window
// can return only after this call has. The limit of 100 passes ensures an end even if a dialog
// keeps coming back.
void TMainForm::CloseBySignal()
{
    // Open dialogs end first, so that their loops return; then the window closes as Exit
    // closes it, without questions (nobody may be there to answer them).
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != this && signalPasses_ < 100) {
        ++signalPasses_;
        if (auto* d = qobject_cast<QDialog*>(modal))
            d->reject();
        else
            modal->close();
        QMetaObject::invokeMethod(
            this, [this] { CloseBySignal(); }, Qt::QueuedConnection);
        return;
    }
    // The flag makes closeEvent skip both the tray and the question. It is reset afterwards so
    // that a later ordinary close follows the options again.
    exiting_ = true;
    close();
    exiting_ = false;
}

void TMainForm::acExitExecute()
{
    // Exit always asks about locked extracted files, even while closing hides the window.
    if (!FormCloseQuery()) return;
    // The question has just been answered, so the flag also keeps closeEvent from asking it a
    // second time.
    exiting_ = true;
    close();
    exiting_ = false;
}

// Creates the parts that react to the surroundings: application events, timers, tray icon,
// clipboard and focus. The timers are set up but not started here; FormCreate starts them when the
// rest is ready.
void TMainForm::CreateWindowParts()
{
    AppEvents = new vcl::TApplicationEvents(this);
    AppEvents->OnIdle = [this] { AppIdle(); };
    AppEvents->OnMessage = [this](QObject* r, QEvent* e) { return AppMessage(r, e); };
    TickTimer = vcl::TUiClock::Current().CreateTimer();
    TickTimer->SetInterval(TickInterval);
    TickTimer->OnTimer = [this] {
        // An exception from a tick goes to AppException, so that one failing task does not escape
        // into the event loop.
        try {
            TickTimerTimer();
        } catch (...) {
            AppException();
        }
    };
    WatchTimer = vcl::TUiClock::Current().CreateTimer();
    WatchTimer->SetInterval(WatchInterval);
    WatchTimer->OnTimer = [this] { WatchTimerTimer(); };
    LastActivity = vcl::TUiClock::Current().NowMs();
    LastReminderCheck = vcl::TUiClock::Current().Now();
    TrayIcon = new QSystemTrayIcon(this);
    TrayIcon->setObjectName("TrayIcon");
    // A tray icon needs a picture to be visible, so the search goes from the window's icon through
    // the application's to a standard one of the style.
    QIcon trayIcon = windowIcon().isNull() ? QApplication::windowIcon() : windowIcon();
    if (trayIcon.isNull()) trayIcon = style()->standardIcon(QStyle::SP_ComputerIcon);
    TrayIcon->setIcon(trayIcon);
    TrayIcon->setContextMenu(pmTray);
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // A left click acts as a double click.
        if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger) TrayIconDblClick();
    });
    connect(pmTray, &QMenu::aboutToShow, this, [this] {
        if (IntegrationActionRunning && IntegrationActionRunning()) pmTray->close();
    });
    acShowApp->OnExecute = [this](vcl::TAction&) { acShowAppExecute(); };
    acHideApp->OnExecute = [this](vcl::TAction&) { acHideAppExecute(); };
    connect(lnkNewDatabase, &QPushButton::clicked, this, [this] {
        // The action behind this link can change, so it is looked up at the time of the click;
        // without one the link does nothing.
        if (startupLinkAction_) {
            UpdateControls();
            startupLinkAction_->Execute();
        }
    });
    connect(lnkImport, &QPushButton::clicked, this, [this] {
        UpdateControls();
        acImport->Execute();
    });
    connect(lnkDbPermissions, &QPushButton::clicked, this, [this] { lnkDbPermissionsClick(); });
    // The connection is kept in a member because the destructor has to cut it early. The clipboard
    // signals changes only, hence the first call by hand that follows.
    clipboardConnection_ = connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this,
                                   [this] { RefreshClipboardState(); });
    RefreshClipboardState();
    focusConnection_ = connect(qApp, &QApplication::focusChanged, this, [this] {
        if (pages->currentWidget() == pgMain) UpdateStatusBar();
    });
    connect(frmRecords->gRecords, &QWidget::customContextMenuRequested, this, [this] { UpdateControls(); });
}

// ---- browsing ----

namespace
{

// The record editor of the records frame: the frame's row in the editor's modes.
bool ShowRecordEditor(TRecordEditRequest& R)
{
    // Without a frame, field definitions or sections there is nothing to edit, and the request
    // counts as not carried out.
    if (!R.Frame || !R.Fields || !R.Sections) return false;
    TEditRecordOptions o;
    o.Mode = R.Mode;
    o.DbId = R.DbId;
    o.ReadOnly = !R.CanSave;
    o.CanManageFiles = R.CanManageFiles;
    o.CanExtractFiles = R.CanExtractFiles;
    o.CanViewProtected = R.CanViewProtected;
    // The client is the one the frame has now. The call captures this pointer, so the editor stays
    // with that server even if the frame is given another client meanwhile.
    TSekvarClient* client = R.Frame->Client;
    o.ServerCall = [client](const std::string& Method, const std::vector<Variant>& Params) {
        if (!client) throw Exception("Not connected.");
        return client->Call(Method, Params);
    };
    if (TDM* dm = TDM::Instance()) o.Images = &dm->Images();
    o.Settings = &ProgramSettings();
    o.Owner = R.Frame->window();
    o.Client = client;
    o.Files = R.Files;
    o.AttachFileNames = R.FileNames;
    o.SilentAttach = R.Silent;
    // The editor lives as long as the request, so that a failed save shows it again as it was.
    std::shared_ptr<TAddRecordForm> kept = std::static_pointer_cast<TAddRecordForm>(R.Editor);
    const bool ok = EditRecord(R.Frame->cdsRecords, *R.Sections, *R.Fields, o, &kept);
    // The form goes back into the request whatever the result. A repeated request finds it there,
    // and the unchecked cast above relies on nothing but a TAddRecordForm being stored in this
    // place.
    R.Editor = kept;
    return ok;
}

// The connections page of the active server.
QWidget* CreateConnectionsPage(TMainForm& Form)
{
    auto* page = new TConnectionsForm(ActiveClient(), Form.Section(), &Form);
    page->DoCreate();
    return page;
}

} // namespace

// Fills the program-wide factories through which other units open these windows. It must run
// before the first use: acConnectionsExecute, for one, does nothing while its factory is empty.
void TMainForm::InstallWindows()
{
    TfrmRecords::RecordEditor() = ShowRecordEditor;
    if (TDM* dm = TDM::Instance()) InstallCustomImagesDialog(dm->Images());
    ConnectionsFactory() = CreateConnectionsPage;
    // The records grid's set-up offers "Defaults": the columns as built from the field definitions.
    ColumnsSetup() = [](TDBDataGrid& Grid, int Options) {
        auto* frame = qobject_cast<TfrmRecords*>(Grid.parentWidget());
        // Default columns exist only for the frame's own record grid. Another grid, even one
        // inside a records frame, is set up with a null pointer in their place.
        SetupGridColumns(Grid, frame && frame->gRecords == &Grid ? &frame->DefaultColumns : nullptr, Options);
    };
    // The attachments of the chosen records, all selected, extracted into the chosen folder.
    ExtractFilesDialog() = [](TMainForm& Form, const std::string& DbId, const std::vector<std::string>& Ids) {
        auto f = vcl::CreateForm<TExtractFilesForm>(&Form);
        f->frmFiles->Client = &ActiveClient();
        f->frmFiles->DbId = DbId;
        std::vector<Variant> ids(Ids.begin(), Ids.end());
        f->frmFiles->LoadFiles(VarArrayOf(std::move(ids)));
        f->frmFiles->gFiles->SelectedRows().SelectAll();
        if (f->ShowModal() == QDialog::Accepted)
            f->frmFiles->ExtractFiles(f->edDestPath->text().toStdString());
    };
}

// The function object is a local static, created on first use and handed out by reference, so that
// InstallWindows can assign it without regard to the order in which units are initialised.
std::function<QWidget*(TMainForm&)>& TMainForm::ConnectionsFactory()
{
    static std::function<QWidget*(TMainForm&)> factory;
    return factory;
}

void TMainForm::ShowUserTools(bool Show)
{
    MainMenu->setVisible(Show);
    StatusBar->setVisible(Show);
    tbMain->setVisible(Show);
    if (tbSearch) tbSearch->setVisible(Show);
    // Hidden in both cases, so showing the user tools does not bring this menu along.
    miAdminAction->menuAction()->setVisible(false);
    for (auto* m : {miDatabase, miEdit, miTools})
        m->menuAction()->setVisible(Show);
    if (Show) UpdateCaption();
}

void TMainForm::PostLogOff(const std::string& Reason)
{
    // One chain at a time: a second request while one runs changes nothing.
    if (logOffPosted_) return;
    // The flag stays set until LogOff clears it at its end. The reason is stored now and shown
    // there, on the logon panel.
    logOffPosted_ = true;
    logOffReason_ = Reason;
    Q_EMIT LogOffPostedChanged(true);
    QMetaObject::invokeMethod(
        this, [this] { PostedLogOff(0); }, Qt::QueuedConnection);
}

// One step of a posted log-off; it repeats itself through the event queue until the way is clear.
// With one dialog open, step 0 asks it to close, the following steps wait for its loop to end, and
// the first step that finds nothing open logs off.
void TMainForm::PostedLogOff(int Step)
{
    // The other visible windows of the program: dialogs, message boxes, other forms.
    auto others = [this] {
        std::vector<QPointer<QWidget>> list;
        for (auto* w : QApplication::topLevelWidgets())
            if (w != this && w->isVisible() && w->isWindow() && !qobject_cast<QMenu*>(w))
                list.emplace_back(w);
        return list;
    };
    // A modal loop still runs until the code that opened its dialog has its result: logging off
    // inside it would pull the data away from under that code. A remote call's wait pumps posted
    // work too (this chain among it): logging off there closes the connection under the call.
    const bool modalRunning =
        vcl::TModalSeam::Depth() > 0 || QApplication::activeModalWidget() || ngMain::WaitDepth() > 0;
    const auto open = others();
    // Step 0 only asks: what it starts (closes, window state changes) runs before the log-off.
    if (Step > 0 && !modalRunning && (open.empty() || Step >= 1000)) {
        LogOff();
        return;
    }
    // Asked to close at the start, and again now and then for windows that the code after a
    // closed dialog opened.
    if (Step % 50 == 0)
        for (const auto& w : open)
            if (w) QMetaObject::invokeMethod(w, "close", Qt::QueuedConnection);
    auto next = [this, Step] { PostedLogOff(Step + 1); };
    if (Step < 1000)
        QMetaObject::invokeMethod(this, next, Qt::QueuedConnection);
    else
        QTimer::singleShot(100, this, next); // a window that refuses to close: poll gently
}

std::string TMainForm::GetCurrentDbId() const
{
    auto* d = frmFolders->GetCurrentNodeData();
    return d ? d->DbId : std::string();
}

std::string TMainForm::GetCurrentFolderId() const
{
    auto* d = frmFolders->GetCurrentNodeData();
    return d ? d->FolderId : std::string();
}

// A new tree brings new images with it, so the flag for images is added. Errors are passed on only
// while the window is visible; hidden in the tray, the refresh fails silently.
void TMainForm::RefreshViews(int Flags)
{
    if (Flags & rfTree) Flags |= rfImages;
    try {
        RefreshData(Variant(), Variant(), nullptr, Flags);
    } catch (...) {
        if (isVisible()) throw;
    }
}

// Reloads what the flags name while keeping the user's place. An empty DbId selects a server node,
// otherwise the node of the folder or database. Images are cleared first and the tree precedes the
// records, because the tree decides which folder's records are wanted.
void TMainForm::RefreshData(const Variant& DbId, const Variant& FolderId, TSekvarClient* Client, int Flags)
{
    TBusyCursor end;
    bool folderChanged = false;
    if (Flags & rfImages) dm_.Images().ClearCustomImages();
    if (Flags & rfTree) {
        frmRecords->ClearCaches();
        std::string keep;
        // Three candidates for the selection, in order: a folder handed over from outside, the one
        // remembered from the last session, and the current one. The first two are used once and
        // then cleared.
        if (!PendingFolder.empty()) {
            RememberedFolder.clear();
        } else if (!RememberedFolder.empty()) {
            keep = RememberedFolder;
            RememberedFolder.clear();
        } else {
            keep = frmFolders->GetNodePath(frmFolders->CurrentNode());
        }
        TFolderNode* node = nullptr;
        if (DbId.IsEmpty())
            node = frmFolders->FindServerNode(Client);
        else if (!VarToStr(FolderId).empty())
            node = frmFolders->FindFolderNode(VarToStr(FolderId), VarToStr(DbId));
        else
            node = frmFolders->FindDatabaseNode(VarToStr(DbId));
        const bool hasNodes = frmFolders->tvFolders->topLevelItemCount() > 0;
        // The database that changed is not in the tree, so there is no branch to reload and the
        // tree flag is dropped. An empty tree is built regardless.
        if (!DbId.IsEmpty() && !node && hasNodes) {
            Flags &= ~1;
        } else {
            frmFolders->RefreshTree(keep, node);
            if (!PendingFolder.empty()) {
                frmFolders->SelectPath(PendingFolder, false);
                PendingFolder.clear();
            }
            if (!frmFolders->CurrentNode() && frmFolders->tvFolders->topLevelItemCount() > 0)
                frmFolders->tvFolders->setCurrentItem(frmFolders->tvFolders->topLevelItem(0));
            // Rebuilding the tree may have started the selection timer. It is stopped because the
            // records are loaded directly below if the path has changed, and loading them again
            // would be wasted.
            frmFolders->FoldersSelectionTimer->stop();
            if (frmFolders->GetNodePath(frmFolders->CurrentNode()) != keep) {
                Flags |= rfRecords;
                folderChanged = true;
            }
        }
    }
    if (Flags & rfRecords) {
        TClientDataSet& ds = frmRecords->cdsRecords;
        std::string id;
        int row = 1;
        // The current record is noted by id and by row before the reload replaces the data.
        if (ds.Active() && !ds.IsEmpty()) {
            id = ds.FieldByName("record_id").AsString();
            row = ds.RecNo();
        }
        frmFoldersFoldersSelectionTimerTimer();
        if (!folderChanged && !id.empty() && ds.Active()) {
            // If the record is gone, the cursor goes to the same row, limited to the new count:
            // row 7 of a list now 5 long becomes row 5. With rows selected the cursor is left
            // where it is.
            if (!ds.Locate("record_id", Variant(id)) && ds.RecordCount() > 0) {
                if (frmRecords->gRecords->SelectedRows().Count() == 0)
                    ds.SetRecNo(std::min(row, ds.RecordCount()));
            }
        }
    }
}

// Carries out a pending folder change at once, for code that needs the records to match the tree
// without waiting for the timer.
void TMainForm::SettleFolderSelection()
{
    if (frmFolders->FoldersSelectionTimer->isActive()) frmFoldersFoldersSelectionTimerTimer();
}

// Loads the records of the current node. Other methods call it directly as well, so it stops the
// timer first to avoid a second load.
void TMainForm::frmFoldersFoldersSelectionTimerTimer()
{
    frmFolders->FoldersSelectionTimer->stop();
    auto* d = frmFolders->GetCurrentNodeData();
    TSekvarClient& client = frmFolders->GetCurrentClient();
    frmRecords->SetClient(&client);
    // The destructor does its work on every way out, an exception from loading included. Errors of
    // the status bar are swallowed there, since throwing from a destructor would end the program.
    struct TAfter {
        TMainForm* f;
        ~TAfter()
        {
            f->UpdateCopyFieldActions();
            try {
                f->UpdateStatusBar();
            } catch (...) {
            }
        }
    } after{this};
    // The tests are ordered from cheap to dependent: the right is looked up only for a database
    // node on a live connection. If one fails, the records view is emptied.
    if (d && !d->DbId.empty() && client.IsConnected() && client.HasRight(d->DbId, urAccess)) {
        panRight->setCurrentWidget(frmRecords);
        frmRecords->LoadRecords(d);
    } else {
        frmRecords->LoadRecords(nullptr);
    }
    UpdateStartPage();
}

// Makes the client of the new node the active one before the frame handles the change, so that
// what follows already works with the right server. The caption is renewed only when the server
// really changed.
void TMainForm::frmFolderstvFoldersChange(TFolderNode* Node)
{
    TSekvarClient* before = &ActiveClient();
    SetActiveClient(frmFolders->GetCurrentClient());
    frmRecords->SetClient(&ActiveClient());
    frmFolders->tvFoldersChange(Node);
    if (before != &ActiveClient()) UpdateCaption();
}

// Zero stands for no entry, which QueueDataChange takes as a reason to ignore a report.
uint64_t TMainForm::ServerId(const TServerInfo* Entry)
{
    return Entry ? Entry->Id : 0;
}

// Ids are kept where an entry may be removed in the meantime; the result is null once it has gone,
// so callers must test it.
TServerInfo* TMainForm::ServerById(uint64_t Id) const
{
    for (auto& s : ServerList())
        if (s->Id == Id) return s.get();
    return nullptr;
}

// Turns a server's report into refresh flags and stores it without reloading anything, as the
// report may arrive while a refresh would be unwelcome; CanRefresh holds those conditions.
void TMainForm::QueueDataChange(TSekvarClient& Client, const Variant& DbId, const Variant& FolderId,
                                int Flags)
{
    // The server's flags (1 records, 2 folders, 4 images) become refresh flags (1 tree,
    // 2 records, 4 images); records are reloaded only when the focused folder or one of its
    // ancestors changed.
    const uint64_t id = ServerId(FindServerInfo(Client));
    if (!id) return;
    int f = 0;
    // An empty value says that the place of the change is unknown, so tree and records are both
    // reloaded. A null folder is something else: it stands for the whole database and is handled
    // below.
    if (DbId.IsEmpty() || FolderId.IsEmpty()) {
        f = rfTree | rfRecords;
    } else {
        if (Flags & dcFolders) f = rfTree;
        TFolderNode* node = frmFolders->CurrentNode();
        if ((Flags & dcRecords) && node && !node->D.DbId.empty() && SameText(node->D.DbId, VarToStr(DbId))) {
            if (FolderId.IsNull()) {
                f |= rfRecords;
            } else {
                const std::string folder = VarToStr(FolderId);
                // Climbs from the focused folder to the root. With C inside B inside A focused, a
                // change in B reloads the records, whereas a change in a sibling of C does not.
                for (TFolderNode* n = node; n; n = static_cast<TFolderNode*>(n->parent()))
                    if (!n->D.FolderId.empty() && SameText(n->D.FolderId, folder)) {
                        f |= rfRecords;
                        break;
                    }
            }
        }
    }
    if (Flags & dcImages) f |= rfImages;
    const std::string db = VarToStr(DbId);
    // Reports for the same server and database are merged. A folder change (1) followed by a
    // record change (2) leaves one entry with flags 3, and its folder is cleared because it now
    // covers more than one place.
    for (auto& c : ChangeQueue)
        if (c.ServerId == id && VarToStr(c.DbId) == db) {
            c.FolderId = Variant();
            c.Flags |= f;
            return;
        }
    // A null database is stored as an empty Variant, the form that RefreshData tests for.
    ChangeQueue.push_back({id, DbId.IsNull() ? Variant() : DbId, FolderId, f});
}

// Says whether a refresh would disturb anything now: a running operation, another page, a dialog,
// a folder name being typed, a visible progress window or a record being edited. In those cases
// reloading could take data away from code or a user still working with it.
bool TMainForm::CanRefresh() const
{
    if (IsWaitCursor()) return false;
    if (pages->currentWidget() != pgMain) return false;
    if (QApplication::activeModalWidget()) return false;
    if (frmFolders->tvFolders->IsEditing()) return false;
    if (auto* p = ProgressWindow(); p && p->isVisible()) return false;
    const auto st = frmRecords->cdsRecords.State();
    return st != TDataSetState::dsEdit && st != TDataSetState::dsInsert;
}

// Builds the caption of the undo command from the server's codes. Action 3, kind 6 and the name
// "Mail" give "Undo (delete, record, 'Mail')". A code missing from the tables shows as "?", and
// with nothing known the result is plain "Undo".
std::string TMainForm::UndoCaption(int Action, int Kind, const std::string& Name)
{
    static const std::map<int, const char*> actions = {
        {1, "Insert"},         {2, "Update"},    {3, "Delete"},       {4, "View protected"},
        {5, "Export"},         {6, "Print"},     {7, "Extract file"}, {8, "Form fill"},
        {10, "Backup"},        {11, "Restore"},  {12, "Log on"},      {13, "Log off"},
        {14, "Portable mode"}, {15, "Clean up"}, {254, "Move"},       {255, "Copy"}};
    static const std::map<int, const char*> kinds = {{1, "Database"},        {2, "User/group account"},
                                                     {3, "Permission"},      {4, "Group member"},
                                                     {5, "Folder"},          {6, "Record"},
                                                     {7, "Field"},           {8, "Section"},
                                                     {9, "Image"},           {10, "File"},
                                                     {11, "Form fill data"}, {12, "Form fill fields"},
                                                     {13, "Information"},    {14, "Audit log"}};
    auto lower = [](std::string s) {
        for (auto& ch : s)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    std::string detail;
    if (Action != 0) {
        auto it = actions.find(Action);
        detail = lower(it == actions.end() ? "?" : it->second);
    }
    if (Kind != 0) {
        auto it = kinds.find(Kind);
        detail += ", " + lower(it == kinds.end() ? "?" : it->second);
    }
    if (!Name.empty()) {
        const QString q = QString::fromStdString(Name);
        // The length is measured on the QString, so the cut does not fall inside a multi-byte
        // UTF-8 sequence. Names of up to 50 characters stay whole.
        const std::string cut = q.size() > 50 ? (q.left(50) + "...").toStdString() : Name;
        detail = detail + ", '" + cut + "'";
    }
    return detail.empty() ? "Undo" : "Undo (" + detail + ")";
}

void TMainForm::UndoListChanged(TSekvarClient& Client)
{
    // Reports from servers in the background are ignored, as the command applies to the active
    // one. When the active client changes, UpdateCaption calls this method again.
    if (&Client != &ActiveClient()) return;
    const std::string caption =
        Client.UndoId == 0 ? "Undo" : UndoCaption(Client.UndoAction, Client.UndoObjectKind, Client.UndoTitle);
    acUndo->SetCaption(QString::fromStdString(caption));
    acUndo->SetHint(QString::fromStdString(caption));
    acUndo->Update();
}

// Has the server revert the last change and shows where it happened. The progress window is
// finished on both ways out, and the busy cursor ends before ShowRevertResult, which may open a
// message.
void TMainForm::acUndoExecute()
{
    TBusyCursor busy;
    auto& progress = StartProgress({}, nullptr, 0);
    Variant reply;
    try {
        reply = ActiveClient().Call("Undo", {Variant(static_cast<int32_t>(ActiveClient().UndoId))});
    } catch (...) {
        progress.Finish();
        throw;
    }
    progress.Finish();
    busy.End();
    ShowRevertResult(reply, true);
}

// Goes to a folder and, if asked, to a record in it. An empty record id or "-" means the folder
// alone. The result is also true if the folder was reached but no record data is open.
bool TMainForm::LocateObject(const std::string& DbId, const std::string& FolderId,
                             const std::string& RecordId)
{
    const bool record = !RecordId.empty() && RecordId != "-";
    auto& selected = frmRecords->gRecords->SelectedRows();
    if (record && frmRecords->cdsRecords.Active()) selected.Clear();
    if (!frmFolders->LocateFolder(DbId, FolderId)) return false;
    // The records are loaded directly, without waiting for the selection timer, because the search
    // below needs them.
    frmFoldersFoldersSelectionTimerTimer();
    if (!record || !frmRecords->cdsRecords.Active()) return true;
    // The located row becomes the grid's one selected row (the callers that show it flash it).
    if (!frmRecords->cdsRecords.Locate("record_id", Variant(RecordId))) return false;
    selected.Clear();
    selected.SetCurrentRowSelected(true);
    frmRecords->gRecords->viewport()->update();
    return true;
}

// Evaluates the reply to a revert: element 0 is the database, 1 the number of changes, 3 the
// folder, 4 the record and 5 an error text. The result tells whether at least something was
// reverted.
bool TMainForm::ShowRevertResult(const Variant& Result, bool Focus)
{
    if (auto* p = ProgressWindow()) p->Finish();
    if (Result.IsNull() || Result.IsEmpty() || !Result.IsArray()) return false;
    auto item = [&Result](size_t i) {
        // A reply may be shorter than the full layout; elements past its end read as empty.
        return i <= static_cast<size_t>(VarArrayHighBound(Result, 1)) ? Result.GetElementAt(i) : Variant();
    };
    const std::string db = VarToStr(item(0));
    const int count = VarToInt(item(1));
    std::string folder = VarToStr(item(3));
    const std::string record = VarToStr(item(4));
    const std::string error = VarToStr(item(5));
    // The sign "-" names no particular folder, so the current one is kept if it lies in the same
    // database.
    if (folder == "-") folder = db == GetCurrentDbId() ? GetCurrentFolderId() : std::string();
    bool done = false;
    if (count != 0) {
        // Located twice on purpose: before the refresh, so that it keeps this folder selected, and
        // after it, because the reload has replaced the nodes and rows.
        LocateObject(db, folder, record);
        RefreshViews(rfAll);
        LocateObject(db, folder, record);
        if (Focus) {
            if (!record.empty() && record != "-")
                frmRecords->gRecords->setFocus();
            else if (folder != "-")
                frmFolders->tvFolders->setFocus();
        }
        done = true;
    }
    ResetWaitCursor();
    // The count decides the tone: an error with nothing reverted is shown as an error, an error
    // after partial success as a warning, and neither changes nor error as plain information.
    if (!error.empty()) {
        if (count == 0)
            MsgBox(error, MB_ICONERROR);
        else
            MsgBox("Not all changes have been reverted.\r\r" + error, MB_ICONWARNING);
    } else if (count == 0) {
        MsgBox("No changes have been reverted.", MB_ICONINFORMATION);
    }
    return done;
}

// Adds a server when Entry is null and otherwise changes the given one. The main server's address
// is fixed here, so its fields are disabled and of the values entered only the name is taken over.
void TMainForm::EditServer(TServerInfo* Entry)
{
    auto form = vcl::CreateForm<TAddServerForm>(Entry);
    if (Entry) {
        form->setWindowTitle(tr("Server properties"));
        if (Entry->IsMain) {
            for (QWidget* w :
                 {static_cast<QWidget*>(form->edServer), static_cast<QWidget*>(form->edPort),
                  static_cast<QWidget*>(form->edFingerprint), static_cast<QWidget*>(form->cbAskPassword)})
                w->setEnabled(false);
            form->edConnName->setFocus();
        }
    }
    if (form->ShowModal() != QDialog::Accepted) return;
    TServerInfo* entry = Entry;
    if (entry) {
        // The stored form-fill version is filed under the display name, so the old key has to be
        // removed before the name changes. The key for the new name is cleared at the end.
        Section().DeleteValue("FormFillInfoVer." + entry->GetDisplayName());
    } else {
        // Creating the entry triggers the Created hook, through which AssignClientEvents attaches
        // the handlers. Without its own password prompt the server uses the main server's
        // credentials and is marked accordingly.
        ServerList().push_back(std::make_unique<TServerInfo>());
        entry = ServerList().back().get();
        if (!form->cbAskPassword->isChecked()) {
            entry->UserName = MainServer().UserName;
            entry->SetPassword(MainServer().GetPassword());
            entry->InheritedCredentials = true;
        }
    }
    TSekvarClient& c = entry->Client();
    const std::string host = form->edServer->text().toStdString();
    const std::string port = std::to_string(static_cast<int>(form->edPort->Value()));
    const std::string fingerprint = form->edFingerprint->text().toStdString();
    // Compared before the setters below overwrite the old address; the answer decides later
    // whether the connection must be dropped.
    const bool changed = c.GetHost() != host || c.GetPort() != port || c.ServerFingerprint != fingerprint;
    if (!entry->IsMain) {
        c.SetHost(host);
        c.SetPort(port);
        c.SetServerFingerprint(fingerprint);
        entry->SetAskPassword(form->cbAskPassword->isChecked());
        if (entry->AskPassword()) c.KeyFile.clear();
    }
    entry->Name = form->edConnName->text().toStdString();
    SaveServerList();
    if (Entry) {
        if (auto* n = frmFolders->FindServerNode(&c)) {
            n->D.Name = entry->GetDisplayName();
            frmFolders->FocusNode(n);
            if (changed && !entry->IsMain) {
                // A form-fill fetch over the old connection lets go first, without an error.
                if (dm_.FormFillInfo()) dm_.FormFillInfo()->Forget(c);
                c.SetConnected(false);
            }
            frmFolders->RefreshTree({}, n);
        }
        frmFolders->FoldersSelectionTimer->start();
    } else {
        RefreshViews(rfAll);
        // The refresh builds the nodes anew, so the new server's node is found by comparing its
        // entry pointer.
        for (int i = 0; i < frmFolders->tvFolders->topLevelItemCount(); ++i) {
            auto* n = TfrmFolders::Node(frmFolders->tvFolders->topLevelItem(i));
            if (n->D.Server == entry) {
                frmFolders->FocusNode(n);
                n->setExpanded(true);
            }
        }
    }
    // An additional server has a key of its own, while the main server uses the plain one.
    // Removing the value makes the rules be fetched again.
    Section().DeleteValue(ServerList().size() > 1 && !entry->IsMain
                              ? "FormFillInfoVer." + entry->GetDisplayName()
                              : std::string("FormFillInfoVer"));
    if (c.IsConnected()) TDM::CheckFormFillInfo(c);
}

// Removes the active server after a question whose default answer is No. The main server cannot be
// removed. The entry is first taken out of the list and saved, and disconnected only after that
// has succeeded.
void TMainForm::acRemoveServerExecute()
{
    TServerInfo* entry = FindServerInfo(ActiveClient());
    if (!entry || entry->IsMain) return;
    if (MsgBox(Format("Are you sure you want to remove server '%s'?", {entry->GetDisplayName()}),
               MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
        return;
    // The active client moves to the main server before the entry leaves the list, so that it does
    // not refer to an entry about to be destroyed.
    SetActiveClient(MainClient());
    auto& list = ServerList();
    size_t index = 0;
    std::unique_ptr<TServerInfo> owned;
    for (size_t i = 1; i < list.size(); ++i)
        if (list[i].get() == entry) {
            index = i;
            // Ownership passes to this function. The entry must live until the end, because its
            // name and client are still needed for the clean-up; it is destroyed on return.
            owned = std::move(list[i]);
            list.erase(list.begin() + static_cast<long>(i));
            break;
        }
    if (!owned) return;
    try {
        SaveServerList();
    } catch (...) {
        // If the list cannot be saved, the entry returns to its old position and the active client
        // is set from the tree again, so the window matches the stored list before the error goes
        // on.
        list.insert(list.begin() + static_cast<long>(index), std::move(owned));
        frmFolderstvFoldersChange(nullptr);
        throw;
    }
    frmFolders->DeleteNode(frmFolders->GetCurrentServerNode());
    RefreshViews(rfAll);
    // The form-fill rules are fetched again, now for the main server alone.
    Section().DeleteValue("FormFillInfoVer." + owned->GetDisplayName());
    Section().DeleteValue("FormFillInfoVer");
    if (MainClient().IsConnected()) TDM::CheckFormFillInfo(MainClient());
    // The handler comes off first, as this disconnection is intended, and the form-fill fetch lets
    // go of the client before its connection closes.
    owned->RemoveDisconnectHandler();
    if (dm_.FormFillInfo()) dm_.FormFillInfo()->Forget(owned->Client());
    owned->Client().SetConnected(false);
}

// The page is created on first use and then kept among the pages, so later calls just show it. Its
// list is reloaded each time, queued so that the page appears before the server is asked.
void TMainForm::acConnectionsExecute()
{
    if (!ConnectionsForm && ConnectionsFactory()) {
        ConnectionsForm = ConnectionsFactory()(*this);
        pages->addWidget(ConnectionsForm);
    }
    if (ConnectionsForm) {
        MarkAdminTool(acConnections);
        ShowPage(ConnectionsForm);
        QMetaObject::invokeMethod(ConnectionsForm, "refreshList", Qt::QueuedConnection);
    }
}

} // namespace kastelo
