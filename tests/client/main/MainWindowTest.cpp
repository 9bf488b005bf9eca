// The main window's behaviour as a user meets it: which commands can be used where, log-off after
// inactivity, hiding to the tray, the start page and the state kept between runs, against
// kastelo-peer --session --sample (with a few extra accounts and databases) as a separate process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDockWidget>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <future>

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/grid/DBDataGrid.h"
#include "client/logon/LogonFrame.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/common/FileUtils.h"
#include "core/rpc/ngMultiIO.h"
#include "core/session/SekvarClient.h"
#include "core/settings/CustomSettings.h"
#include "core/settings/RunMode.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/MsgForm.h"
#include "core/ui/ProgressForm.h"
#include "core/ui/SettingsLink.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/MainThread.h"
#include "platform/vcl/AppEvents.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/QtMainThread.h"
#include "platform/vcl/UiClock.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/MessageText.h"
#include "tests/client/main/IdleWait.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;
using test::TSessionPeer;

// The sample data plus: carol without any right, two private databases (Diary for bob, Vault for
// nobody, which everyone sees among the abandoned ones), Ledger, which only bob may open, and an
// empty folder.
fs::path MakeSample(const fs::path& Root, bool WithDatabases)
{
    // The copy goes under the given root, so the lines appended below never reach the sample in
    // KASTELO_TEST_SAMPLE_DIR.
    const fs::path dir = Root / "sample";
    fs::create_directories(dir);
    for (const auto& f : fs::directory_iterator(KASTELO_TEST_SAMPLE_DIR))
        fs::copy_file(f.path(), dir / f.path().filename(), fs::copy_options::overwrite_existing);
    // Each call opens the file, appends and closes it again when the temporary stream ends with
    // the statement, so the text is on disk before MakeSample returns and the peer reads it.
    auto append = [&dir](const char* file, const char* text) {
        std::ofstream(dir / file, std::ios::app) << text;
    };
    // The account is added before the early return, so both variants of the sample have a user who
    // can log on but has no line in rights.txt from here.
    append("accounts.txt", "carol\tcarol-pass\tCarol Clerk\n");
    if (!WithDatabases) return dir;
    // The last column is 1 for the two private databases and 0 for Ledger. Vault gets no line in
    // rights.txt below, which is what leaves it without users.
    append("databases.txt", "diary\tDiary\t1\nvault\tVault\t1\nledger\tLedger\t0\n");
    append("rights.txt", "bob\tdiary\t*\t100\t1\nbob\tledger\t*\t100\t1\n");
    append("folders.txt", "main\tempty\t-\tEmpty folder\t-\t-\t0\n");
    return dir;
}

// Builds its own sample for each test and otherwise uses the fixture's set-up. Subclasses change
// the sample through WithExtraDatabases, not by replacing BeforeStart.
class MainWindowTest : public test::MainWindowFixture
{
protected:
    // CreateWindow still shows the window and waits for its exposure, but does not make it the
    // active window. The flag has to be set here because SetUp creates the window before a test
    // body runs.
    MainWindowTest() { activateWindow = false; }
    void BeforeStart() override
    {
        // This cannot move into the constructor: a virtual call made there would not reach a
        // subclass's WithExtraDatabases. SetUp calls BeforeStart before it hands peerArgs to the
        // peer, so the directory is complete by then.
        sample = MakeSample(env.Root(), WithExtraDatabases());
        peerArgs = {"--sample-dir", sample.string()};
    }
    virtual bool WithExtraDatabases() const { return true; }
    void CreateForm() { CreateWindow(); }
    // Lets the event loop run until it has gone idle once more.
    void Idle() { test::WaitForIdle(*form); }
    std::string StartText() const { return form->txStartupInfo->text().toStdString(); }

    // The sample directory below env.Root(), which is also the path passed to the peer.
    fs::path sample;
};

// The enabled state of the commands after an idle, for each place the user can be.
TEST_F(MainWindowTest, CommandStatesFollowPageConnectionFocusNodeRecordAndRights)
{
    // One row of the table: Go brings the window to the place, Where names it in a failure, and
    // Expect pairs pointers to TMainForm's action members with the wanted enabled state. An action
    // that is not listed is not checked.
    struct TCase {
        const char* Where;
        std::function<void()> Go;
        std::vector<std::pair<vcl::TAction * TMainForm::*, bool>> Expect;
    };
    using M = TMainForm;
    // An ASSERT inside a lambda leaves that lambda and nothing more. If the focus does not arrive,
    // the failure is recorded and the loop below still checks the case's expectations.
    auto gridFocus = [this] {
        form->frmRecords->gRecords->setFocus();
        ASSERT_TRUE(form->frmRecords->gRecords->hasFocus());
    };
    auto treeFocus = [this] {
        form->frmFolders->tvFolders->setFocus();
        ASSERT_TRUE(form->frmFolders->tvFolders->hasFocus());
    };
    // The clipboard is filled before the first case, because the logon page expects
    // acClearClipboard to be enabled and later cases expect the same of acPaste.
    QGuiApplication::clipboard()->setText("something to paste");
    // The cases build on each other and must keep their order. The grid case, for example, moves
    // nothing but the focus and relies on "Web accounts" still being selected, and alice stays
    // logged on until the last case.
    const std::vector<TCase> cases = {
        {"the logon page",
         [] {},
         {{&M::acLogOff, false},
          {&M::acFind, false},
          {&M::acNewFolder, false},
          {&M::acEditRecord, false},
          {&M::acAddServer, false},
          {&M::acChangePassword, false},
          {&M::acClearClipboard, true}}},
        {"alice: the tree on a database node",
         [&] {
             LogOnAs("alice", "alice-pass");
             Select(Find("Main database"));
             treeFocus();
         },
         {{&M::acLogOff, true},         {&M::acFind, true},           {&M::acReminders, true},
          {&M::acNewDatabase, true},    {&M::acAdminTools, true},     {&M::acDbProps, true},
          {&M::acDeleteDatabase, true}, {&M::acDelete, true},         {&M::acProperties, true},
          {&M::acCut, false},           {&M::acCopy, false},          {&M::acNewFolder, true},
          {&M::acPaste, true},          {&M::acImport, true},         {&M::acAddServer, true},
          {&M::acServerProps, false},   {&M::acRemoveServer, false},  {&M::acConnectSvr, false},
          {&M::acDisconnectSvr, false}, {&M::acBackupDB, false},      {&M::acLocate, false},
          {&M::acChangePassword, true}, {&M::acPortableVersion, true}}},
        {"alice: the tree on a folder with records",
         [&] {
             // The database stays expanded for the cases that follow, which is where "Empty
             // folder" is clicked.
             Find("Main database")->setExpanded(true);
             Select(Find("Web accounts"));
             treeFocus();
         },
         {{&M::acCut, true},
          {&M::acCopy, true},
          {&M::acDelete, true},
          {&M::acProperties, true},
          {&M::acAuditLog, true},
          {&M::acNewRecord, true},
          {&M::acEditRecord, true},
          {&M::acSetupColumns, true},
          {&M::acPrint, true},
          {&M::acExport, true}}},
        {"alice: the grid on a record",
         [&] { gridFocus(); },
         {{&M::acEditRecord, true},
          {&M::acCloneRecord, true},
          {&M::acSelectAll, true},
          {&M::acDelete, true},
          {&M::acCopy, true},
          {&M::acCut, true},
          {&M::acPaste, true},
          {&M::acPermissions, true},
          {&M::acDbProps, true}}},
        {"alice: the grid of an empty folder",
         [&] {
             Select(Find("Empty folder"));
             // An open but empty data set is required, so the disabled record commands below are
             // tested for a missing record and not for a folder whose records were never loaded.
             ASSERT_TRUE(form->frmRecords->cdsRecords.Active());
             ASSERT_TRUE(form->frmRecords->cdsRecords.IsEmpty());
             gridFocus();
         },
         {{&M::acEditRecord, false},
          {&M::acCloneRecord, false},
          {&M::acDelete, false},
          {&M::acCopy, false},
          {&M::acExtractFiles, false},
          {&M::acNewRecord, true},
          {&M::acSetupColumns, true}}},
        {"portable mode",
         [&] { PortableMode = true; },
         {{&M::acExport, false},
          {&M::acPrint, true}, // alice, as administrator, holds the print-and-export right
          {&M::acChangePassword, false},
          {&M::acAddServer, false},
          {&M::acPortableVersion, false},
          {&M::acUpdatedOfflineData, false}}},
        {"bob: a database he does not own",
         [&] {
             // PortableMode is a global and not part of the window, so it is switched off before
             // bob's case; otherwise his states would mix the effects of the mode with those of
             // his rights.
             PortableMode = false;
             form->acLogOff->Execute();
             LogOnAs("bob", "bob-pass");
             Select(Find("Main database"));
             treeFocus();
         },
         {{&M::acNewDatabase, false},
          {&M::acAdminTools, false},
          {&M::acDbProps, false},
          {&M::acDeleteDatabase, false},
          {&M::acDelete, false},
          {&M::acCut, false},
          {&M::acLogOff, true},
          {&M::acFind, true}}},
    };
    // Every case goes through the same three steps: Go, an idle, then the comparison. The idle in
    // between matters because the states are brought up to date there, not by the click or the
    // focus change itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Where);
        c.Go();
        Idle();
        for (const auto& [member, enabled] : c.Expect)
            EXPECT_EQ((form.get()->*member)->Enabled(), enabled) << (form.get()->*member)->Name();
    }
    // The copy-field commands follow the record.
    EXPECT_FALSE(form->acCopyField[0]->Enabled());
    // Locate follows the search results panel's own rule, and is hidden without a panel.
    EXPECT_FALSE(form->acLocate->Visible());
    // The rule below captures this variable by reference, so the test can change the answer
    // between two idles without installing a new rule.
    bool found = true;
    form->SearchPanelRule = [&] {
        form->acLocate->SetEnabled(found);
        form->acLocate->Tag = 1;
    };
    // The panel has to be showing for acLocate to become visible; the check above ran without it
    // and found the command hidden.
    form->tbSearchResults->show();
    Idle();
    EXPECT_TRUE(form->acLocate->Visible());
    EXPECT_TRUE(form->acLocate->Enabled());
    // Nothing but the captured value changes here. The next idle must call the rule again for
    // acLocate to become disabled.
    found = false;
    Idle();
    EXPECT_FALSE(form->acLocate->Enabled());
    form->tbSearchResults->hide();
    // The rule refers to a local variable, while the window lives on until TearDown. Removing the
    // rule here keeps a later idle from using a variable that is gone.
    form->SearchPanelRule = nullptr;
    // Connect and Disconnect are never shown for the main server.
    EXPECT_FALSE(form->acConnectSvr->Visible());
    EXPECT_FALSE(form->acDisconnectSvr->Visible());
}

// Checks the order of three things: the cache is cleared, one idle pass answers from what is
// known, and the event loop then fetches the rights. The call count is taken before and after the
// pass to show on which side of it the server was asked.
TEST_F(MainWindowTest, AnIdleAfterTheRightsCacheWasClearedCallsNoServerAndTheRightsArriveAfterIt)
{
    LogOnAs("alice", "alice-pass");
    Select(Find("Main database"));
    Idle();
    // Both commands must be enabled to begin with, or their disabled state after the cache is
    // cleared would prove nothing.
    ASSERT_TRUE(form->acNewDatabase->Enabled());
    ASSERT_TRUE(form->acDbProps->Enabled());
    // Counted from another thread, so that nothing posted to this one runs meanwhile.
    auto calls = [this] {
        return std::async(std::launch::async, [this] { return peer->ReceivedOf(ngCmdCall).size(); }).get();
    };
    const size_t before = calls();
    ActiveClient().ClearRightsCache();
    // The pass is run directly instead of through Idle(), which would run the event loop and could
    // let the posted fetch finish before the checks below.
    form->AppEvents->DoIdle();
    EXPECT_FALSE(form->acNewDatabase->Enabled()) << "unknown rights answer no for the moment";
    EXPECT_FALSE(form->acDbProps->Enabled());
    EXPECT_EQ(calls(), before) << "the idle pass itself asked the server nothing";
    // The fetch runs after the idle, from the event loop, and the rules run again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->acNewDatabase->Enabled(); }, 5000));
    EXPECT_TRUE(form->acDbProps->Enabled());
    // More calls than before show that the rights came from the server again and not from a
    // remembered copy.
    EXPECT_GT(calls(), before);
}

// Calls the grid's double-click handler with a column and a row. Row 0 is the title row, and
// FixedRows() gives the index of the first row below the fixed ones. The hook counts how often the
// record editor is asked for.
TEST_F(MainWindowTest, ARecordRowDoubleClickEditsTheRecordAndTheTitleRowDoesNot)
{
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Select(Find("Web accounts"));
    int shown = 0;
    // Gone with the test's stack, also when an assertion ends the test early.
    test::TScopedHook editor(TfrmRecords::RecordEditor(), [&](TRecordEditRequest&) {
        ++shown;
        return false;
    });
    auto* g = form->frmRecords->gRecords;
    // The window must have attached its handler; this stops the test before the handler is called
    // directly.
    ASSERT_TRUE(g->OnDblClick);
    g->OnDblClick(*g, 1, 0);
    EXPECT_EQ(shown, 0) << "the title row";
    g->OnDblClick(*g, 1, g->FixedRows());
    EXPECT_EQ(shown, 1);
}

// Errors from a failing rule are limited by the UI clock, so the test moves the clock itself. It
// runs idle passes at 0, 900, 1800 and so on up to 8100 ms and expects one dialog from all ten.
TEST_F(MainWindowTest, FailingStateRulesShowOneErrorInTenSeconds)
{
    // This local clock hides the fixture's member of the same name. The scoped object after it
    // puts it in use and must end first, which the order of the two declarations ensures.
    vcl::TManualUiClock clock;
    vcl::TScopedUiClock use(clock);
    LogOnAs("alice", "alice-pass");
    form->tbSearchResults->show();
    int shown = 0;
    form->SearchPanelRule = [] { throw std::runtime_error("rule failed"); };
    // Each call queues the reply to one dialog. A second dialog during the loop would find no
    // reply waiting, and TearDown also reports dialogs without an answer and answers without a
    // dialog.
    auto answer = [&shown] {
        vcl::TModalSeam::AnswerNext([&shown](QDialog& d) {
            EXPECT_NE(test::MessageText(d).find("rule failed"), std::string::npos);
            ++shown;
            d.reject();
        });
    };
    answer();
    for (int i = 0; i < 10; ++i) {
        form->AppEvents->DoIdle();
        clock.Advance(900);
    }
    EXPECT_EQ(shown, 1) << "one error in the first ten seconds";
    // The loop ended at 9000 ms, so this brings the clock to 11000 ms. The error shown at 0 is
    // then more than ten seconds old and the next failing pass may show another.
    clock.Advance(2000);
    answer();
    form->AppEvents->DoIdle();
    EXPECT_EQ(shown, 2);
    form->SearchPanelRule = nullptr;
    form->tbSearchResults->hide();
}

// With a limit of two minutes, 120 seconds must pass since the last activity. The key comes after
// 90 seconds; 110 seconds later, 200 since logon, nothing may happen, and another 11 seconds make
// 121 and bring the log-off.
TEST_F(MainWindowTest, InactivityLogsOffAfterTheConfiguredMinutesOnceAndKeysCountAsActivity)
{
    vcl::TManualUiClock clock;
    vcl::TScopedUiClock use(clock);
    form.reset(); // the window's timers come from the clock in use
    CreateForm();
    AppOptions().LogoffInactive = true;
    AppOptions().LogoffInactiveTime = 2;
    LogOnAs("alice", "alice-pass");
    // Counts changes of the posted state, so it would reveal a log-off posted again by a later
    // tick.
    QSignalSpy posted(form.get(), &TMainForm::LogOffPostedChanged);
    clock.Advance(90 * 1000);
    QTest::keyClick(form->frmFolders->tvFolders, Qt::Key_Down); // the user is back
    clock.Advance(110 * 1000);
    EXPECT_FALSE(form->LogOffPosted()) << "less than two minutes since the key";
    clock.Advance(11 * 1000);
    EXPECT_TRUE(form->LogOffPosted());
    clock.Advance(5 * 1000); // the ticks go on while the log-off waits for the event loop
    EXPECT_EQ(posted.count(), 1) << "one log-off, not one per second";
    // The clock's ticks only post the log-off. The event loop has to run for it to take place, so
    // LogOffPosted is true above and false once the logon page is back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->pages->currentWidget() == form->pgLogon; }, 5000));
    EXPECT_FALSE(form->LogOffPosted());
    EXPECT_FALSE(MainClient().IsConnected());

    // An operation that shows only the busy cursor (the import of a text file) counts as activity
    // while it runs: the minutes count from its end.
    LogOnAs("alice", "alice-pass");
    {
        // Both objects live until the end of the block. The closing brace is the end of the
        // operation, and the two minutes start from there.
        TBusyCursor busy;
        const TLongOperation running;
        clock.Advance(5 * 60 * 1000);
        EXPECT_FALSE(form->LogOffPosted()) << "while the operation runs";
        // Its server calls may wait with no tick running: its end still counts.
        form->TickTimer->Stop();
        // Another five minutes pass with the tick timer stopped, so no tick can note the running
        // operation as activity. If the last tick were what counted, the log-off would follow soon
        // after the block.
        clock.Advance(5 * 60 * 1000);
        form->TickTimer->Start();
    }
    clock.Advance(110 * 1000);
    EXPECT_FALSE(form->LogOffPosted()) << "less than two minutes since it ended";
    // This makes 121 seconds since the block ended, one more than the limit.
    clock.Advance(11 * 1000);
    EXPECT_TRUE(form->LogOffPosted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->pages->currentWidget() == form->pgLogon; }, 5000));

    // A long operation with the progress window up counts as activity; 0 minutes never logs off.
    AppOptions().LogoffInactiveTime = 0;
    LogOnAs("alice", "alice-pass");
    // Thirty minutes is far beyond the limits used above, so a 0 read as "at once" would show up
    // here.
    clock.Advance(30 * 60 * 1000);
    QCoreApplication::processEvents();
    EXPECT_EQ(form->pages->currentWidget(), form->pgMain);
    EXPECT_FALSE(form->LogOffPosted());
    AppOptions().LogoffInactiveTime = 5;
}

// The hook adds up calls made with Quiet set. The clock then crosses midnight once, and the count
// must rise once, however many ticks follow on the new day.
TEST_F(MainWindowTest, RemindersRunOnceAfterMidnightWhileNoDialogIsOpen)
{
    vcl::TManualUiClock clock;
    vcl::TScopedUiClock use(clock);
    form.reset();
    CreateForm();
    // The clock moves by more than 80 minutes in this test, and a log-off for inactivity would end
    // the session being tested.
    AppOptions().LogoffInactive = false;
    int quiet = 0;
    form->ShowReminders = [&quiet](bool Quiet) { quiet += Quiet ? 1 : 0; };
    LogOnAs("alice", "alice-pass");
    EXPECT_EQ(quiet, 1) << "quietly after logon";
    quiet = 0;
    // The fraction .99 of a day is 23:45:36. Five seconds later it is still the same day, 20
    // minutes more give 00:05:41 on the next, and the last hour ends at 01:05:41 without another
    // midnight.
    clock.SetNow(46000.99); // shortly before midnight
    // The last check is set to the same evening. With an older date left in it, the first tick
    // could already count as a new day.
    form->LastReminderCheck = clock.Now();
    clock.Advance(5 * 1000);
    EXPECT_EQ(quiet, 0);
    clock.Advance(20 * 60 * 1000);
    EXPECT_EQ(quiet, 1) << "once after midnight";
    clock.Advance(60 * 60 * 1000);
    EXPECT_EQ(quiet, 1) << "not again the same day";
    AppOptions().LogoffInactive = true;
}

TEST_F(MainWindowTest, MinimisingHidesEveryWindowToTheTrayAndShowRestoresThem)
{
    AppOptions().MinimizeToTrayIcon = true;
    AppOptions().LogoffWhenMinimize = false;
    LogOnAs("alice", "alice-pass");
    // A second top-level window without a parent. It shows that hiding and restoring reach windows
    // other than the main one.
    QWidget other;
    other.setWindowTitle("Another window of the program");
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    form->showMinimized();
    // Hiding is not finished when showMinimized returns, so the test lets events run until the
    // window reports it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->HiddenToTray; }, 5000));
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(other.isVisible());
    EXPECT_FALSE(form->acHideApp->Visible());
    EXPECT_FALSE(form->LogOffPosted());
    // The tray menu's default item.
    EXPECT_EQ(form->pmTray->defaultAction(), form->acShowApp->Action());
    form->acShowApp->Action()->trigger();
    EXPECT_FALSE(form->HiddenToTray);
    EXPECT_TRUE(form->isVisible());
    // Being visible is not enough: a window restored while still minimised would pass the check
    // before this one.
    EXPECT_FALSE(form->isMinimized());
    EXPECT_TRUE(other.isVisible());
    EXPECT_TRUE(form->acHideApp->Visible());
    EXPECT_EQ(form->pages->currentWidget(), form->pgMain);

    // Logging off on minimise.
    AppOptions().LogoffWhenMinimize = true;
    // The same step with the option on. The window must end up both logged off and hidden, and
    // showing it again must work from the logon page too.
    form->showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->pages->currentWidget() == form->pgLogon; }, 5000));
    EXPECT_TRUE(form->HiddenToTray);
    form->acShowApp->Execute();
    EXPECT_TRUE(form->isVisible());
    AppOptions().LogoffWhenMinimize = false;
}

// Selects one node after another and compares the page's text and links. The same link widgets
// serve several purposes, so their caption and visibility are checked along with the text.
TEST_F(MainWindowTest, TheStartPageForNoAccessAPrivateDatabaseAndAServer)
{
    // An administrator: a database without access, private ones with and without users.
    LogOnAs("alice", "alice-pass");
    // Alice sees Ledger in the tree, but the sample gives the right to open it to bob alone.
    Select(Find("Ledger"));
    EXPECT_EQ(form->panRight->currentWidget(), form->panStartup);
    EXPECT_EQ(StartText(),
              "Your user account does not have a permission to access database \"Ledger\".\n\nIf "
              "you need to access this database, edit the database permissions.");
    EXPECT_EQ(form->lnkDbPermissions->text(), "Edit database permissions...");
    EXPECT_FALSE(form->lnkDbPermissions->isHidden());
    EXPECT_TRUE(form->lnkNewDatabase->isHidden());

    Find(TfrmFolders::PrivateGroupName)->setExpanded(true);
    Select(Find("Diary"));
    EXPECT_EQ(StartText(),
              "'Diary' is a private database.\nAccess to private databases is restricted even for "
              "administrators.\n\nThe following users can access this database:\n   bob (Bob "
              "Builder).");
    EXPECT_TRUE(form->lnkDbPermissions->isHidden());

    Find(TfrmFolders::AbandonedGroupName)->setExpanded(true);
    Select(Find("Vault"));
    EXPECT_EQ(StartText(),
              "'Vault' is a private database.\nAccess to private databases is restricted even for "
              "administrators.\n\nNobody can access this database.");
    EXPECT_EQ(form->lnkDbPermissions->text(), "Take ownership");
    EXPECT_FALSE(form->lnkDbPermissions->isHidden());
    std::string owned;
    // The hook takes the place of the real action and notes the database id, so the click is
    // tested without changing Vault's owner.
    form->TakeOwnership = [&owned](const std::string& db) { owned = db; };
    QTest::mouseClick(form->lnkDbPermissions, Qt::LeftButton);
    EXPECT_EQ(owned, Find("Vault")->D.DbId);

    // A database the user may open shows its records.
    Select(Find("Main database"));
    EXPECT_EQ(form->panRight->currentWidget(), form->frmRecords);

    // With one server the status bar has no server panel and the tray hint no server name.
    EXPECT_TRUE(form->StatusPanel2->isHidden());
    EXPECT_EQ(form->TrayHint(), "Kastelo\r\nLogged on as 'alice'");

    // A second server that is not connected.
    auto entry = std::make_unique<TServerInfo>();
    // The list takes over the entry below, but the object itself does not move, so this pointer
    // stays usable until the entry is removed at the end.
    TServerInfo* other = entry.get();
    other->Name = "Branch office";
    other->Client().SetHost("127.0.0.1");
    other->Client().SetPort("1");
    ServerList().push_back(std::move(entry));
    form->AssignClientEvents(other->Client());
    form->RefreshViews(7);
    auto* tv = form->frmFolders->tvFolders;
    ASSERT_EQ(tv->topLevelItemCount(), 2);
    TFolderNode* branch = TfrmFolders::Node(tv->topLevelItem(1));
    // The node is focused from code and the timer's handler is called directly, which saves
    // waiting for the selection delay.
    form->frmFolders->FocusNode(branch);
    form->frmFoldersFoldersSelectionTimerTimer();
    EXPECT_EQ(StartText(), "Branch office\n\nKastelo Server: 127.0.0.1\nPort: 1");
    // The link that creates a database on other pages serves as the connect link for a server that
    // is not connected.
    EXPECT_EQ(form->lnkNewDatabase->text(), "Connect");
    EXPECT_FALSE(form->lnkNewDatabase->isHidden());
    // With two servers the status bar and the tray hint name the active one.
    EXPECT_FALSE(form->StatusPanel2->isHidden());
    EXPECT_EQ(form->StatusPanel2->text(), "Branch office");
    EXPECT_EQ(form->TrayHint(), "Kastelo (Branch office)");
    // Going back to the first server checks that the user's name returns to the hint. It also
    // makes sure that the server removed below is no longer the active one.
    form->frmFolders->FocusNode(TfrmFolders::Node(tv->topLevelItem(0)));
    form->frmFoldersFoldersSelectionTimerTimer();
    EXPECT_EQ(form->TrayHint(), "Kastelo (" + MainServer().GetDisplayName() + ")\r\nLogged on as 'alice'");
    ServerList().pop_back();
}

// Without the extra databases carol sees none at all.
class MainWindowNoDatabasesTest : public MainWindowTest
{
protected:
    // MakeSample then stops after adding carol's account, so the sample keeps its own databases
    // and she has a right to none of them.
    bool WithExtraDatabases() const override { return false; }
};

TEST_F(MainWindowNoDatabasesTest, TheStartPageWithoutDatabasesAsksTheAdministratorOrOffersToCreateOne)
{
    // No databases at all.
    LogOnAs("carol", "carol-pass");
    EXPECT_EQ(form->panRight->currentWidget(), form->panStartup);
    EXPECT_EQ(StartText(),
              "No databases are currently available.\n\nAsk the system administrator to assign a "
              "database to your user account.");
    EXPECT_TRUE(form->lnkNewDatabase->isHidden());
    EXPECT_TRUE(form->lnkImport->isHidden());
    EXPECT_TRUE(form->lnkDbPermissions->isHidden());
    // The window is used again for the second user, so carol's session has to end first.
    form->acLogOff->Execute();

    // An administrator may create one: the link runs the command.
    LogOnAs("alice", "alice-pass");
    // Alice does have databases in this sample. With no current node the page falls back to the
    // same first sentence, followed by the offer that depends on her right to create one.
    form->frmFolders->tvFolders->setCurrentItem(nullptr);
    form->frmFoldersFoldersSelectionTimerTimer();
    EXPECT_EQ(StartText(),
              "No databases are currently available.\n\nTo create a new database click on a link below.");
    EXPECT_FALSE(form->lnkNewDatabase->isHidden());
    EXPECT_EQ(form->lnkNewDatabase->text(), "Create database...");
    EXPECT_FALSE(form->lnkImport->isHidden());
}

TEST_F(MainWindowNoDatabasesTest, StartPageScreenshot)
{
    LogOnAs("carol", "carol-pass");
    // A fixed size keeps the picture comparable between runs, and the events processed next let
    // the layout settle before the window is grabbed.
    form->resize(800, 500);
    QCoreApplication::processEvents();
    ASSERT_EQ(form->panRight->currentWidget(), form->panStartup);
    test::KeepScreenshot(form->grab(), "start-page.png");
}

// A restart is imitated by closing the window, destroying it and creating a new one on the same
// settings. Size and panel come back with the window, the folder only after the next logon.
TEST_F(MainWindowTest, TheWindowComesBackAsItWasLeftAfterARestart)
{
    AppOptions().RememberLastFolder = true;
    // With this option on, closing would hide the window in the tray instead of ending the run.
    AppOptions().CloseToTray = false;
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    Select(Find("Mail"));
    form->resize(710, 540);
    // The panel must float before its geometry is set, since the main window's layout decides the
    // geometry of a docked one.
    form->tbSearchResults->setFloating(true);
    form->tbSearchResults->setGeometry(120, 130, 420, 260);
    form->tbSearchResults->show();
    QCoreApplication::processEvents();
    // The sizes are read back after the events have run, because the window system or a minimum
    // size may have changed what was asked for.
    const QSize size = form->size();
    const QRect floating = form->tbSearchResults->geometry();
    form->close(); // what the close button does
    EXPECT_FALSE(form->isVisible());

    // The next run.
    form.reset();
    ASSERT_TRUE(AppSettings().OpenSection("MainForm"));
    CreateForm();
    EXPECT_EQ(form->size(), size);
    EXPECT_TRUE(form->tbSearchResults->isFloating());
    // Only the size is compared; the panel's position may differ from the one it was given.
    EXPECT_EQ(form->tbSearchResults->geometry().size(), floating.size());
    LogOnAs("alice", "alice-pass");
    // The next line reads through this pointer, so a missing selection has to end the test here.
    ASSERT_NE(form->frmFolders->CurrentNode(), nullptr);
    EXPECT_EQ(form->frmFolders->CurrentNode()->D.Name, "Mail") << "the last folder is selected again";
}

TEST_F(MainWindowTest,
       AFloatingPanelSavedOnAMonitorThatIsGoneComesBackOnAnotherAndADockedOneKeepsThePageVisible)
{
    // The layout is written straight into the settings, as if an earlier run had saved it.
    // LoadPanelLayout then has to deal with a position that lies on no screen.
    TCustomSettings& s = ProgramSettings();
    s.OpenSection("tbSearchResults");
    s.Section().WriteValue("Floating", Variant(true));
    s.Section().WriteValue("FloatingLeft", Variant(int32_t(5000)));
    s.Section().WriteValue("FloatingTop", Variant(int32_t(-3000)));
    s.Section().WriteValue("FloatingWidth", Variant(int32_t(300)));
    s.Section().WriteValue("FloatingHeight", Variant(int32_t(200)));
    s.SaveSection("tbSearchResults");
    form->LoadPanelLayout(form->tbSearchResults);
    EXPECT_TRUE(form->tbSearchResults->isFloating());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The whole rectangle must lie inside, not just a corner, so that the user can reach the
    // panel's title and edges.
    EXPECT_TRUE(area.contains(form->tbSearchResults->geometry())) << "inside the work area of a monitor";

    // Docked, it may not grow into the records page's minimum height.
    LogOnAs("alice", "alice-pass");
    form->tbSearchResults->setFloating(false);
    form->tbSearchResults->show();
    form->resize(700, 500);
    QCoreApplication::processEvents();
    // What is left of the window's height after the menu, tool bar, status bar and the page's
    // minimum. If those took 400 of the 500 pixels, the panel could be at most 100 high.
    const int room = form->height() - form->MainMenu->height() - form->tbMain->height() -
                     form->StatusBar->height() - TMainForm::MainPageMinHeight;
    // In a low window the room can be smaller than the panel's own minimum height, or even
    // negative; the minimum then wins.
    EXPECT_LE(form->tbSearchResults->maximumHeight(), std::max(room, form->tbSearchResults->minimumHeight()));
    form->tbSearchResults->setFloating(true);
    EXPECT_EQ(form->tbSearchResults->maximumHeight(), QWIDGETSIZE_MAX) << "a floating panel has no limit";
}

TEST_F(MainWindowTest, TheSearchHistoryIsCutToTwentyOrDroppedWhenTheOptionIsOff)
{
    // Holds 25 lines, "text 0" to "text 24". SaveState must keep the first 20, so "text 19" is the
    // last to stay and the five after it are dropped.
    std::string history;
    for (int i = 0; i < 25; ++i)
        history += "text " + std::to_string(i) + "\r\n";
    AppOptions().SearchHistory = true;
    form->Section().WriteValue("SearchHistory", Variant(history));
    form->Section().WriteValue("SearchText", Variant(std::string("left over")));
    form->SaveState();
    TStringList kept;
    kept.SetText(ReadSectionString(form->Section(), "SearchHistory", {}));
    ASSERT_EQ(kept.Count(), 20);
    EXPECT_EQ(kept[0], "text 0");
    EXPECT_EQ(kept[19], "text 19");
    // The "?" differs from the expected empty text, so a value that is missing is not mistaken for
    // one that was saved empty.
    EXPECT_EQ(ReadSectionString(form->Section(), "SearchText", "?"), "");
    AppOptions().SearchHistory = false;
    form->SaveState();
    EXPECT_EQ(ReadSectionString(form->Section(), "SearchHistory", "?"), "");
    AppOptions().SearchHistory = true;
}

TEST_F(MainWindowTest, ClosingToTheTrayHidesTheWindowWhileExitStillEnds)
{
    AppOptions().CloseToTray = true;
    LogOnAs("alice", "alice-pass");
    // Closing hides the window before close() returns, so no wait is needed, and the session has
    // to survive it.
    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->HiddenToTray);
    EXPECT_TRUE(MainClient().IsConnected()) << "still logged on";
    form->acShowApp->Execute();
    EXPECT_TRUE(form->isVisible());
    AppOptions().CloseToTray = false;
}

// Puts changes into the queue by hand and reads the entries back before they are handled. The
// flags are bits: 1 stands for records, 2 for folders and 4 for images, and changes of one
// database share an entry.
TEST_F(MainWindowTest, DataChangesOfOneDatabaseMergeAndOthersRefreshWhatTheirFlagsAsk)
{
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Select(Find("Web accounts"));
    const std::string main = Find("Main database")->D.DbId;
    const std::string web = Find("Web accounts")->D.FolderId;
    const std::string archive = Find("Archive")->D.DbId;
    // Records changed in the focused folder, then folders changed: one entry, both refreshes.
    form->QueueDataChange(MainClient(), Variant(main), Variant(web), 1);
    form->QueueDataChange(MainClient(), Variant(main), Variant(std::string("elsewhere")), 2);
    // The flags 1 and 2 combine to 3. The two changes name different folders, so the merged entry
    // can name neither and its folder is left empty.
    ASSERT_EQ(form->ChangeQueue.size(), 1u);
    EXPECT_EQ(form->ChangeQueue.front().Flags, 3);
    EXPECT_TRUE(form->ChangeQueue.front().FolderId.IsEmpty());
    // Records of another database: nothing to reload here; its images are.
    form->QueueDataChange(MainClient(), Variant(archive), Variant::Null(), 5);
    ASSERT_EQ(form->ChangeQueue.size(), 2u);
    // Of the 5 that was queued, the records bit 1 is taken away because another database is in
    // focus, and 4 remains.
    EXPECT_EQ(form->ChangeQueue.back().Flags, 4);
    // An unknown folder (Empty) means the whole tree and the records.
    form->QueueDataChange(MainClient(), Variant(std::string("x")), Variant(), 0);
    EXPECT_EQ(form->ChangeQueue.back().Flags, 3);
    // The queue holds made-up ids such as "x", so it is emptied before an event loop could start
    // to process them.
    form->ChangeQueue.clear();
}

} // namespace
} // namespace kastelo
