// The main window's behaviour around the records: timers and activity, the tray, closing, the
// start page, the status bar, options, the docked panels and the state kept between runs.
#include "admin/Users.h"
#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/DMImages.h"
#include "client/app/ServerInfo.h"
#include "client/app/WatchedFiles.h"
#include "client/grid/DBDataGrid.h"
#include "client/logon/LogonFrame.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/common/FileUtils.h"
#include "core/common/StrUtils.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/settings/CustomSettings.h"
#include "core/settings/Policies.h"
#include "core/settings/RunMode.h"
#include "core/ui/MsgForm.h"
#include "core/ui/ProgressForm.h"
#include "core/ui/SettingsLink.h"
#include "core/ui/UiUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/AppEvents.h"
#include "platform/vcl/UiClock.h"

#include <QApplication>
#include <QCheckBox>
#include <QDockWidget>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>

namespace kastelo
{

// ---- timers ----

void TMainForm::TickTimerTimer()
{
    // Stopped while it runs, so that a dialog shown from here never stacks ticks.
    const bool wasActive = TickTimer && TickTimer->Active();
    if (TickTimer) TickTimer->Stop();
    // The destructor runs on every way out of this method, early returns and exceptions included,
    // so no path can leave the timer stopped. A timer that was already off on entry stays off.
    struct TRestart {
        vcl::TUiTimer* T;
        bool On;
        ~TRestart()
        {
            if (T && On) T->Start();
        }
    } restart{TickTimer.get(), wasActive};
    auto& clock = vcl::TUiClock::Current();
    if (dm_.CloseRequested()) {
        // The program is asked to end: no hiding to the tray and no questions.
        exiting_ = true;
        // exiting_ covers just this call. If the window refuses to close, the flag is back to
        // false, the timer is running again through the guard, and the next tick asks
        // CloseRequested() once more.
        close();
        exiting_ = false;
        return;
    }
    ClipboardTick();
    // Changes of a server that was removed meanwhile can never be refreshed.
    std::erase_if(ChangeQueue, [this](const TDataChange& c) { return !ServerById(c.ServerId); });
    // CanRefresh() is asked again before each entry because a refresh may change the answer.
    // Entries left when it turns false stay queued for a later tick. The entry at the back is
    // taken first.
    while (!ChangeQueue.empty() && CanRefresh()) {
        TDataChange c = ChangeQueue.back();
        // Copied and removed before the refresh, so an entry whose refresh throws is dropped
        // instead of being tried again without end, and the queue may change during the refresh
        // without harm to c.
        ChangeQueue.pop_back();
        TServerInfo* entry = ServerById(c.ServerId);
        if (!entry) continue; // the server was removed meanwhile
        try {
            RefreshData(c.DbId, c.FolderId, &entry->Client(), c.Flags);
        } catch (...) {
            // While the window is hidden the error raises no message, and the loop goes on with
            // the next change.
            if (isVisible()) ShowCurrentException();
        }
    }
    // An operation still running counts as activity. Departure: not only while it shows the
    // progress window but also while it shows only the busy cursor (the import of a text file),
    // so that a long import is not logged off half-way and its closing message is not closed by
    // the log-off; the time without activity counts from its end.
    if (auto* p = ProgressWindow(); (p && p->isVisible()) || TLongOperation::Running())
        LastActivity = clock.NowMs();
    // Catches an operation that began and ended between two ticks, which the test above cannot
    // see. Taking the larger value means LastActivity is never moved backwards.
    LastActivity = std::max(LastActivity, TLongOperation::LastEndMs());
    // Everything below needs a session on the main server: the log-off for inactivity, the
    // reminders and the offline schedule.
    if (ServerList().empty() || !MainClient().IsLoggedOn()) return;
    const TAppOptions& o = AppOptions();
    // A limit of 0 minutes turns the log-off off even when the option is set. The widening to 64
    // bits comes before the multiplication: 30 minutes give 1800000 ms, but from 35792 minutes on
    // the product would no longer fit in 32 bits.
    if (o.LogoffInactive && o.LogoffInactiveTime > 0 &&
        clock.NowMs() - LastActivity >= int64_t(o.LogoffInactiveTime) * 60000) {
        // Once: a pending log-off is not posted again.
        PostLogOff(Format("You were logged off after %d minutes without activity.", {o.LogoffInactiveTime}));
        return;
    }
    const double now = clock.Now();
    // Compares whole parts, so reminders come once per whole step of the clock value: 45000.9 and
    // 45001.1 differ, 45001.1 and 45001.8 do not. If CanRefresh() is false, LastReminderCheck
    // stays as it is and the check is made up for at a later tick.
    if (std::floor(now) != std::floor(LastReminderCheck) && CanRefresh() && o.ShowReminders) {
        // Set before the call, so a ShowReminders that throws is not called again at the next
        // tick.
        LastReminderCheck = now;
        if (ShowReminders) ShowReminders(true);
    }
    if (!PortableMode && OfflineScheduleTick) OfflineScheduleTick();
}

void TMainForm::WatchTimerTimer()
{
    // Errors go to the log without a message: the timer comes round again, and a lasting error
    // would otherwise bring up a box at one tick after another.
    try {
        dm_.WatchedFiles().CheckWatchedFiles();
    } catch (...) {
        LogCurrentException();
    }
}

// ---- application events ----

void TMainForm::AppException()
{
    // Comes first because the exception may have left the busy cursor on, and the message below
    // waits for the user.
    ResetWaitCursor();
    LogCurrentException();
    ShowCurrentException();
}

// Watches events without consuming them: the result false lets the event go on to its receiver.
// The time noted here is what TickTimerTimer() measures inactivity from.
bool TMainForm::AppMessage(QObject* Receiver, QEvent* Event)
{
    (void)Receiver;
    if (vcl::IsUserActivityEvent(Event)) LastActivity = vcl::TUiClock::Current().NowMs();
    return false;
}

void TMainForm::changeEvent(QEvent* event)
{
    TFormEx::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) RetranslateUi();
    // restoring_ is set while AppMinimize() and RestoreFromTray() change the window state
    // themselves. Without this test their own changes would come back here as a restore by the
    // user.
    if (event->type() != QEvent::WindowStateChange || restoring_) return;
    auto* e = static_cast<QWindowStateChangeEvent*>(event);
    // Only a step into or out of the minimised state counts. Going from normal to maximised calls
    // neither handler.
    const bool wasMin = e->oldState() & Qt::WindowMinimized;
    if (isMinimized() && !wasMin)
        AppMinimize();
    else if (!isMinimized() && wasMin)
        AppRestore();
}

void TMainForm::AppMinimize()
{
    // The hook may be unset, which counts as no action running. During an integration action
    // minimising neither hides to the tray nor logs off.
    const bool integration = IntegrationActionRunning && IntegrationActionRunning();
    if (integration) return;
    const TAppOptions& o = AppOptions();
    if (o.MinimizeToTrayIcon) {
        // The window cannot refuse to be minimised here: it is put back and hidden instead.
        // After the minimise (which shows the window again) has run to its end.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Clearing the minimised flag sends a state change, which without restoring_ would
                // reach AppRestore() and show the window again. Only that one bit is removed, so a
                // maximised window is still maximised when it comes back from the tray.
                restoring_ = true;
                setWindowState(windowState() & ~Qt::WindowMinimized);
                restoring_ = false;
                HideToTray();
            },
            Qt::QueuedConnection);
    }
    // Independent of the tray option: an ordinary minimise to the task bar logs off as well.
    if (o.LogoffWhenMinimize && !ServerList().empty() && MainClient().IsConnected())
        PostLogOff("You were logged off when the program was hidden.");
}

void TMainForm::AppRestore()
{
    // Also called when nothing was hidden to the tray; the part for hidden windows is then
    // skipped.
    RestoreFromTray();
    if (pages->currentWidget() == pgLogon) {
        // Putting the focus in the password field is a mere convenience, so a failure here is
        // ignored and the window is restored all the same.
        try {
            if (frmLogon->edPassword->isVisible() && frmLogon->edPassword->isEnabled())
                frmLogon->edPassword->setFocus();
        } catch (...) {
        }
    }
}

// ---- tray ----

void TMainForm::HideToTray()
{
    const bool integration = IntegrationActionRunning && IntegrationActionRunning();
    // The icon appears before the windows go, which leaves the user a way back. During an
    // integration action the windows are hidden without showing it.
    if (!integration && TrayIcon) TrayIcon->show();
    // A second call must not gather again: the windows are already invisible, so hiddenOrder_
    // would be emptied and the other windows would not come back.
    if (!HiddenToTray) {
        HiddenToTray = true;
        hiddenOrder_.clear();
        // Top-level windows in their stacking order as far as the program knows it (the order
        // they were opened in); each is shown again in that order.
        int order = 1;
        std::vector<QWidget*> shown;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // Windows that are invisible already are left out, or RestoreFromTray() would show
            // windows that were not open before.
            if (qobject_cast<QMenu*>(w) || !w->isVisible()) continue;
            shown.push_back(w);
            // A minimised or topmost window is not brought back.
            if (!w->isMinimized() && !(w->windowFlags() & Qt::WindowStaysOnTopHint))
                hiddenOrder_[w] = order++;
        }
        // Hiding waits until the list is complete, so that hiding one window cannot affect which
        // others are recorded. This includes the minimised and topmost ones that were given no
        // number.
        for (QWidget* w : shown)
            w->hide();
    }
    acHideApp->SetVisible(isVisible());
}

void TMainForm::RestoreFromTray()
{
    // Once the window is back the icon is no longer needed as the way in, so it stays only if the
    // options ask for it.
    if (TrayIcon) TrayIcon->setVisible(AppOptions().TrayIconAlwaysVisible);
    if (HiddenToTray) {
        HiddenToTray = false;
        std::vector<std::pair<int, QWidget*>> order;
        // A window may have been destroyed while hidden. Its pointer is only compared with the
        // present top-level windows and dropped if it is not among them, without being used.
        for (auto& [w, n] : hiddenOrder_)
            if (QApplication::topLevelWidgets().contains(w)) order.push_back({n, w});
        // Sorts by the number given in HideToTray(), so {2, B} and {1, A} are shown as A, then B.
        // The numbers are unique, so the pointers do not decide the order.
        std::sort(order.begin(), order.end());
        hiddenOrder_.clear();
        for (auto& [n, w] : order) {
            // The main window is shown further down, whether or not it was recorded.
            if (w == this) continue;
            // The attribute keeps these windows from taking the focus one after another. It is
            // cleared after the show so that later calls of show() activate them as usual.
            w->setAttribute(Qt::WA_ShowWithoutActivating, true);
            w->show();
            w->setAttribute(Qt::WA_ShowWithoutActivating, false);
        }
    }
    // showNormal() changes the window state. Without the flag changeEvent() would call
    // AppRestore(), which leads back into this method.
    restoring_ = true;
    if (isMinimized()) showNormal();
    show();
    restoring_ = false;
    // The main window was shown last and could cover a modal dialog that blocks its input, so such
    // dialogs are brought to the front again.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != this && w->isVisible() && w->isModal()) w->raise();
    acHideApp->SetVisible(isVisible());
}

void TMainForm::acShowAppExecute()
{
    // Showing the window does not by itself put it in front of other programs, hence the raise and
    // the activation after it.
    RestoreFromTray();
    raise();
    activateWindow();
}

void TMainForm::acHideAppExecute()
{
    HideToTray();
}

void TMainForm::TrayIconDblClick()
{
    // During an integration action the double click does nothing, so it cannot bring the windows
    // up in the middle of it.
    if (IntegrationActionRunning && IntegrationActionRunning()) return;
    acShowApp->Execute();
}

// Builds one or two lines. With several servers the name of the active one follows the program's
// name in brackets; when connected, a second line names the user. The test for an empty server
// list comes first, as ActiveClient() is asked only when there are servers.
std::string TMainForm::TrayHint() const
{
    std::string hint = ProductName;
    if (ServerList().size() > 1)
        if (auto* e = FindServerInfo(ActiveClient())) hint += " (" + e->GetDisplayName() + ")";
    if (!ServerList().empty() && ActiveClient().IsConnected())
        hint += "\r\n" + Format("Logged on as '%s'", {ActiveClient().SessionLogonName()});
    return hint;
}

// ---- closing ----

bool TMainForm::FormCloseQuery()
{
    // Closing is refused while the synchronisation runs, but the wish is kept in ClosePending.
    if (OfflineSyncRunning && OfflineSyncRunning()) {
        ClosePending = true;
        return false;
    }
    // Each turn tries the deletion afresh and collects the names again, so files released
    // meanwhile drop out of the question. An empty list ends the loop and lets the window close.
    for (;;) {
        std::string names;
        dm_.WatchedFiles().ReleaseTempFiles(names);
        if (names.empty()) return true;
        const int answer =
            MsgBox(Format("The following files, which have been extracted for an execution, can not be "
                          "deleted:\r%s\r\rClose all applications which may lock the files.\r\rRetry the "
                          "files deletion?",
                          {names}),
                   MB_YESNOCANCEL | MB_ICONWARNING);
        // No closes the window and leaves the files where they are. Cancel keeps the window open,
        // and Yes goes round for another try.
        if (answer == IDNO) return true;
        if (answer != IDYES) return false;
    }
}

// ---- start page ----

QPixmap TMainForm::Image16(int Index) const
{
    // A missing list or an index outside it gives an empty pixmap, so callers can pass an index
    // unchecked. UpdateStartPage() hides the icon in that case.
    const auto* list = dm_.Images().Images16;
    return list && Index >= 0 && Index < list->Count() ? list->Image(Index) : QPixmap();
}

// Chooses what the right side shows: the records if the current node lies in a database the user
// may access, otherwise a page with an explanation and matching links. The branches go by the
// node: a database without access, no node at all, a server, or something else, which leaves the
// page blank.
void TMainForm::UpdateStartPage()
{
    if (ServerList().empty()) return;
    TFolderNode* node = frmFolders->CurrentNode();
    const TFolderData* d = node ? &node->D : nullptr;
    TSekvarClient& client = frmFolders->GetCurrentClient();
    if (d && !d->DbId.empty() && client.IsConnected() && client.HasRight(d->DbId, urAccess)) {
        panRight->setCurrentWidget(frmRecords);
        return;
    }
    // Without databases to show and with a single server nothing changes.
    if (!MainClient().IsLoggedOn() && ServerList().size() < 2) return;
    auto image = [this](int index) {
        const QPixmap p = Image16(index);
        txStartupIcon_->setPixmap(p);
        txStartupIcon_->setVisible(!p.isNull());
    };
    // All links and the action start from nothing, because the branches below only switch on what
    // they need. Otherwise a link of the node shown before would remain.
    lnkNewDatabase->setVisible(false);
    lnkImport->setVisible(false);
    lnkDbPermissions->setVisible(false);
    txStartupInfo->setVisible(true);
    std::string text;
    startupLinkAction_ = nullptr;
    if (d && !d->DbId.empty()) {
        if (d->IsPrivate) {
            std::string extra;
            // The list of users is asked for only on behalf of a system administrator; others get
            // the plain text about a private database.
            if (client.HasRight({}, urSysAdmin)) {
                std::vector<std::pair<std::string, std::string>> users;
                try {
                    TClientDataSet list;
                    list.SetData(client.Call("GetDatabaseAccessList", {Variant(d->DbId)}));
                    for (list.First(); !list.Eof(); list.Next())
                        users.push_back({list.FieldByName("user_name").AsString(),
                                         list.FieldByName("full_name").AsString()});
                } catch (...) {
                    LogCurrentException();
                }
                // Pairs sort by user name, then full name. The lines read "   user1 (First
                // User),", "   user2", with the brackets left out when there is no full name.
                std::sort(users.begin(), users.end());
                std::string lines;
                for (auto& [name, full] : users) {
                    if (!lines.empty()) lines += ",\r";
                    lines += "   " + name + (full.empty() ? std::string() : " (" + full + ")");
                }
                if (!users.empty()) {
                    extra = "\r\rThe following users can access this database:\r" + lines + ".";
                } else {
                    // The caption also serves as the state of the link: lnkDbPermissionsClick()
                    // compares it to decide what a click does. Both places must use the same
                    // translated text.
                    lnkDbPermissions->setText(tr("Take ownership"));
                    lnkDbPermissions->setVisible(true);
                    extra = "\r\rNobody can access this database.";
                }
            }
            text = Format("'%s' is a private database.\r\nAccess to private databases is restricted even for "
                          "administrators.",
                          {d->Name}) +
                   extra;
        } else {
            text = Format("Your user account does not have a permission to access database \"%s\".\r\rIf you "
                          "need to access this database, edit the database permissions.",
                          {d->Name});
            // Puts the usual caption back, as an earlier call may have left "Take ownership" on
            // the link.
            lnkDbPermissions->setText(dbPermissionsCaption_);
            lnkDbPermissions->setVisible(true);
        }
        image(ImgInfo);
    } else if (!d) {
        std::string more;
        if (!ServerList().empty() && MainClient().HasRight({}, urCreateDatabases)) {
            more = "To create a new database click on a link below.";
            startupLinkAction_ = acNewDatabase;
        } else {
            more = "Ask the system administrator to assign a database to your user account.";
        }
        text = "No databases are currently available.\r\r" + more;
        image(ImgInfo);
        // Import is offered together with creating a database, so it depends on the same right.
        lnkImport->setVisible(startupLinkAction_ != nullptr);
    } else if (d->Server) {
        TSekvarClient& c = d->Server->Client();
        const bool on = c.IsConnected();
        image(on ? ImgServerConnected : ImgServerNotConnected);
        text =
            Format("%s\r\r%s: %s\r%s: %s", {d->Server->GetDisplayName(), Format("%s Server", {ProductName}),
                                            c.GetHost(), std::string("Port"), c.GetPort()});
        // The main server is connected and disconnected by logging on and off: it has no link.
        if (!d->Server->IsMain) startupLinkAction_ = on ? acDisconnectSvr : acConnectSvr;
    } else {
        // Text and icon are hidden for any other node, and startupLinkAction_ is still null, so no
        // link appears either.
        txStartupInfo->setVisible(false);
        txStartupIcon_->setVisible(false);
    }
    // One link serves several purposes: it takes caption and icon from the chosen action, which
    // creates a database, connects a server or disconnects it.
    if (startupLinkAction_) {
        lnkNewDatabase->setText(startupLinkAction_->Caption());
        lnkNewDatabase->setIcon(Image16(startupLinkAction_->ImageIndex()));
        lnkNewDatabase->setVisible(true);
    }
    // The tool kit's word wrap wants line feeds.
    QString shown = QString::fromStdString(text);
    shown.replace("\r\n", "\n").replace('\r', '\n');
    txStartupInfo->setText(shown);
    panRight->setCurrentWidget(panStartup);
}

void TMainForm::lnkDbPermissionsClick()
{
    auto* d = frmFolders->GetCurrentNodeData();
    // Tells the two meanings of the link apart by the caption UpdateStartPage() gave it.
    if (lnkDbPermissions->text() == tr("Take ownership")) {
        if (d && TakeOwnership) TakeOwnership(d->DbId);
        return;
    }
    // The tree gets the focus before UpdateControls(), so that the actions are brought up to date
    // with the tree as the focused control before acPermissions runs.
    frmFolders->tvFolders->setFocus();
    UpdateControls();
    acPermissions->Execute();
}

// ---- status bar ----

void TMainForm::UpdateStatusBar()
{
    QString text;
    if (pages->currentWidget() == pgMain) {
        // The summary of the search is shown while the focus is inside the results panel. With the
        // focus elsewhere, or nowhere, the counts of the records list take its place.
        if (tbSearchResults && tbSearchResults->isVisible() && tbSearchResults->widget() &&
            tbSearchResults->widget()->isAncestorOf(QApplication::focusWidget())) {
            text = QString::fromStdString(FoundText);
        } else if (frmRecords->cdsRecords.Active()) {
            text = QString::fromStdString(Format("Records: %d", {frmRecords->cdsRecords.RecordCount()}));
            const int selected = frmRecords->gRecords->SelectedRows().Count();
            // A single selected row is not mentioned. With three of 120 rows selected the text is
            // "Records: 120, Records selected: 3".
            if (selected > 1) text += QString::fromStdString(Format(", Records selected: %d", {selected}));
        }
    }
    if (pgUsers && pages->currentWidget() == pgUsers)
        text = QString::fromStdString(frmUsers->GetSummaryText());
    StatusPanel0->setText(text);
    if (ServerList().size() < 2) {
        StatusPanel2->clear();
        StatusPanel2->setVisible(false);
    } else {
        const bool on = ActiveClient().IsConnected();
        StatusPanel2->setVisible(true);
        StatusPanel2->setText(QString::fromStdString(FindServerInfo(ActiveClient())
                                                         ? FindServerInfo(ActiveClient())->GetDisplayName()
                                                         : std::string()));
        StatusPanel2->setToolTip(on ? tr("Connected") : tr("Not connected"));
        StatusPanel2->setProperty("connected", on);
        // A name 90 pixels wide with a bar 22 high and an unscaled 4 gives 90 + 22 + 16 + 4 = 132.
        // A shorter name later keeps the 132, so the panel does not jump when the active server
        // changes.
        const int wide = StatusPanel2->fontMetrics().horizontalAdvance(StatusPanel2->text()) +
                         StatusBar->height() + 16 + ScaleByDPI(4);
        StatusPanel2->setMinimumWidth(std::max(StatusPanel2->minimumWidth(), wide)); // widens, never narrows
    }
    if (TrayIcon) {
        // The hint goes out to the desktop's tray: only when it changed, as this runs on idle.
        const QString hint = QString::fromStdString(TrayHint()).replace("\r\n", "\n");
        // The line ends were converted before this comparison; with the raw "\r\n" a hint of two
        // lines would differ from the stored one at each call.
        if (TrayIcon->toolTip() != hint) TrayIcon->setToolTip(hint);
    }
}

// ---- options ----

void TMainForm::ApplyOptions()
{
    const TAppOptions& o = AppOptions();
    // The main server is the one the options name (a running session keeps its connection).
    if (!ServerList().empty()) o.ApplyToClient(MainClient());
    const bool simple = o.SimpleAppearance;
    txAppName->setVisible(true);
    if (pbLogo_) pbLogo_->setVisible(!simple && !pbLogo_->pixmap().isNull());
    txVersion->setText(QString::fromStdString("Version " + ProgramVersionText()));
    pgLogon->setAutoFillBackground(!simple);
    pgLogon->setProperty("gradient", !simple);
    // While the windows are hidden the icon must stay whatever the option says, since it is the
    // way back to them.
    if (TrayIcon) TrayIcon->setVisible(o.TrayIconAlwaysVisible || HiddenToTray);
    acShowApp->SetCaption(QString("Show %1").arg(ProductName));
    acHideApp->SetCaption(QString("Hide %1").arg(ProductName));
    // A policy can take the form filling commands out of the menu; without one they are shown.
    const bool formFill = !GetPolicyBool("DisableFormFill", false);
    for (QAction* a : {miSaveForm_, miFillForm_, miGenPassword_})
        if (a) a->setVisible(formFill);
}

// ---- docked panels ----

void TMainForm::LoadPanelLayout(QDockWidget* Panel)
{
    if (!Panel) return;
    Panel->setMinimumSize(ScaleByDPI(150), ScaleByDPI(100));
    const int bar = StatusBar->height();
    // Default places, used where nothing is stored. For a window at (100, 50) sized 1000 x 800
    // with a bar of 20, the height is 400 and the floating place is (120, 430), 500 wide: the
    // lower left part of the window.
    int h = std::max(Panel->minimumHeight(), height() / 2);
    QRect floating(x() + bar, y() + height() - h - bar, width() / 2, h);
    int dockedW = Panel->width(), dockedH = h;
    bool isFloating = Panel->isFloating();
    TCustomSettings& s = ProgramSettings();
    const std::string name = Panel->objectName().toStdString();
    // The section carries the panel's object name, so renaming the object loses the stored layout.
    // A value missing from the section keeps its default from above.
    if (s.OpenSection(name)) {
        const TSettingsSection& v = s.Section();
        dockedW = int(ReadSectionInteger(v, "DockedWidth", dockedW));
        dockedH = int(ReadSectionInteger(v, "DockedHeight", dockedH));
        floating.setRect(int(ReadSectionInteger(v, "FloatingLeft", floating.left())),
                         int(ReadSectionInteger(v, "FloatingTop", floating.top())),
                         int(ReadSectionInteger(v, "FloatingWidth", floating.width())),
                         int(ReadSectionInteger(v, "FloatingHeight", floating.height())));
        isFloating = ReadSectionBool(v, "Floating", isFloating);
    }
    // A place on a monitor that is gone comes back inside the work area of one that is there.
    QScreen* screen = QGuiApplication::screenAt(floating.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) FitRectInto(floating, screen->availableGeometry(), true);
    // Both places are remembered although only one is applied now, so that SavePanelLayout() can
    // write the other one back unchanged.
    panelFloating_[Panel] = floating;
    panelDocked_[Panel] = QSize(dockedW, dockedH);
    // The mode is set before the size, because docking or undocking gives the panel a geometry of
    // its own. The height limit comes last, as it depends on the mode.
    Panel->setFloating(isFloating);
    if (isFloating)
        Panel->setGeometry(floating);
    else
        Panel->resize(dockedW, dockedH);
    LimitPanelHeight(Panel);
}

void TMainForm::KeepDockedSize(QDockWidget* Panel)
{
    // A floating or hidden panel is passed over, so its size cannot replace the one the user gave
    // it while docked.
    if (Panel && Panel->isVisible() && !Panel->isFloating()) panelDocked_[Panel] = Panel->size();
}

void TMainForm::ShowDockedPanel(QDockWidget* Panel)
{
    if (!Panel) return;
    const bool was = Panel->isVisible();
    Panel->show();
    // A panel that was already visible keeps its present share, and a floating one takes no room
    // in the splitter.
    if (was || Panel->isFloating()) return;
    // The splitter would give the panel its size hint: it takes the height it was left with.
    LimitPanelHeight(Panel);
    const int index = VSplitter_->indexOf(Panel);
    // Index 0 is the part that gives up the room, and -1 means the panel is not in the splitter.
    // Neither can be sized here.
    if (index <= 0) return;
    const auto kept = panelDocked_.find(Panel);
    // The remembered height is capped by the maximum just set by LimitPanelHeight(), which may
    // have shrunk with the window.
    const int wanted = std::min(kept != panelDocked_.end() ? kept->second.height() : Panel->height(),
                                Panel->maximumHeight());
    QList<int> sizes = VSplitter_->sizes();
    int total = 0, others = 0;
    for (int i = 0; i < sizes.size(); ++i) {
        total += sizes[i];
        if (i != 0 && i != index) others += sizes[i];
    }
    if (total <= 0) return;
    // The panel gets its height at the cost of the first part, and the others keep theirs. With
    // sizes 600, 0, 150 and 200 wanted for index 1, total is 750 and others 150, giving 400, 200,
    // 150. If there is too little room the first part stops at 0.
    sizes[index] = wanted;
    sizes[0] = std::max(0, total - others - wanted);
    VSplitter_->setSizes(sizes);
}

void TMainForm::SavePanelLayout(QDockWidget* Panel)
{
    if (!Panel) return;
    // Starts from the remembered places, then replaces the one for the present mode. A docked
    // panel that is hidden keeps its remembered size, because its current one need not be what the
    // user set.
    QRect floating = panelFloating_.count(Panel) ? panelFloating_[Panel] : Panel->geometry();
    QSize docked = panelDocked_.count(Panel) ? panelDocked_[Panel] : Panel->size();
    if (Panel->isFloating())
        floating = Panel->geometry();
    else if (Panel->isVisible())
        docked = Panel->size();
    TCustomSettings& s = ProgramSettings();
    const std::string name = Panel->objectName().toStdString();
    s.OpenSection(name);
    TSettingsSection& v = s.Section();
    v.WriteValue("DockedWidth", Variant(int32_t(docked.width())));
    v.WriteValue("DockedHeight", Variant(int32_t(docked.height())));
    v.WriteValue("FloatingLeft", Variant(int32_t(floating.left())));
    v.WriteValue("FloatingTop", Variant(int32_t(floating.top())));
    v.WriteValue("FloatingWidth", Variant(int32_t(floating.width())));
    v.WriteValue("FloatingHeight", Variant(int32_t(floating.height())));
    v.WriteValue("Floating", Variant(Panel->isFloating()));
    s.SaveSection(name);
}

void TMainForm::LimitPanelHeight(QDockWidget* Panel)
{
    if (!Panel) return;
    // Lifts the limit left over from being docked; a floating panel takes nothing from the records
    // page.
    if (Panel->isFloating()) {
        Panel->setMaximumHeight(QWIDGETSIZE_MAX);
        return;
    }
    // A docked panel never squeezes the records page below its minimum height.
    const int menu = MainMenu->isVisible() ? MainMenu->height() : 0;
    const int tools = tbMain->isVisible() ? tbMain->height() : 0;
    const int status = StatusBar->isVisible() ? StatusBar->height() : 0;
    // With a height of 800, a status bar of 22, a menu of 24, a tool bar of 34 and a page minimum
    // of 200, the panel may grow to 520. Hidden bars count as 0.
    const int limit = height() - status - menu - tools - MainPageMinHeight;
    // In a small window the limit can fall below the panel's minimum or even below zero; the
    // minimum then wins, so the maximum is not set lower than it.
    Panel->setMaximumHeight(std::max(Panel->minimumHeight(), limit));
}

// ---- saved state ----

void TMainForm::SaveState()
{
    TSettingsSection& s = Section();
    const TAppOptions& o = AppOptions();
    if (o.SearchHistory) {
        TStringList history;
        // Keeps the first 20 entries and cuts from the end.
        history.SetText(ReadSectionString(s, "SearchHistory", {}));
        while (history.Count() > 20)
            history.Delete(history.Count() - 1);
        s.WriteValue("SearchHistory", Variant(history.Text()));
    } else {
        // With the option off the stored history is wiped, not merely left unused.
        s.WriteValue("SearchHistory", Variant(std::string()));
    }
    s.WriteValue("SearchText", Variant(std::string()));
    if (o.RememberLastFolder) {
        // On another page, such as the logon page, there is no current folder to take, so the
        // value stored earlier stays. An empty path does not overwrite it either.
        if (pages->currentWidget() == pgMain) {
            const std::string path = frmFolders->GetNodePath(frmFolders->CurrentNode());
            if (!path.empty()) s.WriteValue("LastFolder", Variant(path));
        }
    } else {
        s.DeleteValue("LastFolder");
    }
    s.WriteValue("Splitter", Variant(int32_t(frmFolders->width())));
    try {
        SavePosition(&ProgramSettings(), objectName().toStdString());
    } catch (const std::exception& e) {
        MsgBox(e.what(), MB_ICONERROR); // shown, and the remaining steps still run
    }
    // Each panel has its own try block, so a failure with the first does not keep the second from
    // being saved.
    for (QDockWidget* p : {tbAuditLog, tbSearchResults}) {
        try {
            SavePanelLayout(p);
        } catch (...) {
            LogCurrentException();
        }
    }
}

void TMainForm::resizeEvent(QResizeEvent* event)
{
    TFormEx::resizeEvent(event);
    // The limit is worked out from the window's height, so it has to follow every resize.
    for (QDockWidget* p : {tbAuditLog, tbSearchResults})
        LimitPanelHeight(p);
}

void TMainForm::AutoLogon()
{
    // Only without a user name on the command line, and only with a key file to log on with.
    std::string user;
    if (GetSwitchValue(dm_.Params(), "user", user) || !AppOptions().AutoLogon) return;
    // Away from the logon page a session may already be running, which must not be disturbed.
    if (pages->currentWidget() != pgLogon || !frmLogon->cbKeyFileAuth->isChecked()) return;
    if (frmLogon->edUserName->text().isEmpty() || frmLogon->edKeyFile->text().isEmpty()) return;
    // Goes through the button so that the log-on takes the same path as a click by the user. A
    // disabled button ignores the call.
    btLogOn->click();
}

// ---- custom logo ----

namespace
{

// Runs a handler after every resize of the watched widget.
class TResizeWatch : public QObject
{
public:
    // The watched widget becomes the parent, so the filter is deleted together with it and needs
    // no other owner.
    TResizeWatch(QWidget* Watched, std::function<void()> OnResize)
        : QObject(Watched), onResize_(std::move(OnResize))
    {
        Watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* Event) override
    {
        // The resize event is sent after the widget has its new size, so the handler can read
        // width() at once. The result false passes the event on to the widget.
        if (Event->type() == QEvent::Resize) onResize_();
        return false;
    }

private:
    std::function<void()> onResize_;
};

} // namespace

// With a page 1000 wide, a custom logo of 200 and the built-in one at x = 20, the logo goes to x =
// 780 and leaves 20 free on the right. Both share the same top.
void TMainForm::PlaceCustomLogo()
{
    // At the right edge of the logon page, as far from it as the built-in logo is from the left.
    imgCLogo->move(pgLogon->width() - imgCLogo->width() - pbLogo_->x(), pbLogo_->y());
}

void TMainForm::LoadCustomLogo()
{
    // Hidden first, so that the early return below leaves no logo from a previous call on the
    // page.
    imgCLogo->hide();
    // Created once: a second call must not add another filter to the same page.
    if (!logoWatch_) logoWatch_ = new TResizeWatch(pgLogon, [this] { PlaceCustomLogo(); });
    try {
        // The file named by the policy goes first. If none is named or it does not exist,
        // clogo.png beside the program is tried.
        std::string file = GetPolicyStr("Logo", "");
        if (file.empty() || !QFileInfo::exists(QString::fromStdString(file)))
            file = (std::filesystem::path(GetProgramFileName()).parent_path() / "clogo.png").string();
        QPixmap logo;
        if (!QFileInfo::exists(QString::fromStdString(file)) || !logo.load(QString::fromStdString(file)))
            return;
        int w = logo.width(), h = logo.height();
        // w and h go in as the size of the image and come back as the size to draw within the
        // scaled limits.
        ScaleToFit(ScaleByDPI(250), ScaleByDPI(100), w, h);
        imgCLogo->setPixmap(logo.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        // The label takes its final size before PlaceCustomLogo(), which reads its width to find
        // the right edge.
        imgCLogo->setFixedSize(w, h);
        PlaceCustomLogo();
        imgCLogo->show();
        imgCLogo->raise();
    } catch (...) {
        imgCLogo->hide();
    }
}

} // namespace kastelo
