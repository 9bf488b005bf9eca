// The main window's dialogs as windows of their own, the automatic log-off with a dialog open, a
// second start of the program, and what the window shows around the records, driven as a user
// drives them against kastelo-peer --session --sample as a separate process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDockWidget>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidget>
#include <QWindow>

#include "client/app/AppOptions.h"
#include "client/editor/AddRecord.h"
#include "client/grid/DBDataGrid.h"
#include "client/main/RecordsFrame.h"
#include "client/main/SearchFrame.h"
#include "core/rpc/ngMultiIO.h"
#include "core/settings/Policies.h"
#include "core/settings/RunMode.h"
#include "platform/vcl/UiClock.h"
#include "platform/win/Registry.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

using test::MainWindowFixture;

// Shared by the tests below and by MinimisedStartTest. A dialog opened by simulated input runs
// modally, so its handler is queued with TModalSeam::AnswerNext before the action that opens it.
// By the time that action returns, the handler has run and the dialog is closed, so results can be
// checked on the next line.
class DialogsTest : public MainWindowFixture
{
protected:
    // Set in the constructor because gtest constructs the fixture before it calls SetUp, so the
    // flag is already in place when the base class prepares the test.
    DialogsTest() { realWindows = true; } // the real record editor
    // A new main window (after a test clock was put in place: the window's timers come from it).
    void Recreate() { CreateWindow(); }
    // Logged on as alice, in "Web accounts" on the row "Bank".
    void OpenBank()
    {
        // A fatal assertion in a helper returns from that helper alone. The wrapper passes the
        // failure up, and callers of OpenBank wrap it again for the same reason.
        ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
        // The folder row has no place on the screen while its parent is collapsed, so the node is
        // opened before the click.
        Find("Main database")->setExpanded(true);
        ASSERT_NO_FATAL_FAILURE(Click(Find("Web accounts")));
        // This moves the dataset's cursor without a click. Tests then read the same position as
        // CurrentId() and as Grid()->Row().
        ASSERT_TRUE(Records().Locate("record_title", Variant(std::string("Bank"))));
        test::WaitForIdle(*form);
    }
    // Alt+Enter on the records grid: edits the current record.
    void EditCurrentRecord()
    {
        // Qt gives a widget the keyboard focus only while its window is active, so activation
        // comes before setFocus and the key.
        Activate();
        Grid()->setFocus();
        QTest::keyClick(Grid(), Qt::Key_Return, Qt::AltModifier);
    }
    std::string CurrentId() { return Records().FieldByName("record_id").AsString(); }
    // Asks the peer, over its control connection, for the calls it has recorded. A test compares
    // two counts to show that an action reached the server or did not. It still works after the
    // main client has logged off.
    size_t CallsOf(const char* method)
    {
        return ngArrayItems(peer->Control().Call("Peer.Model.CallsOf", {Variant(std::string(method))}))
            .size();
    }
    static QRect GlobalRect(QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }
    static std::vector<QWidget*> VisibleEditors()
    {
        std::vector<QWidget*> out;
        for (QWidget* w : QApplication::allWidgets())
            if (qobject_cast<TAddRecordForm*>(w) && w->isVisible()) out.push_back(w);
        return out;
    }
};

TEST_F(DialogsTest, TheRecordEditorIsAModalWindowOnTheScreenThatTheMainWindowCannotChangeUnderIt)
{
    form->resize(480, 320);
    ASSERT_NO_FATAL_FAILURE(OpenBank());
    const std::string bank = CurrentId();
    const int row = Grid()->Row();
    // Takes the row above "Bank", or the one below when "Bank" is the first data row. With one
    // fixed row, row 3 gives 2 and row 1 gives 2.
    const int other = row > Grid()->FixedRows() ? row - 1 : row + 1;
    const QRect otherCell = Grid()->CellRect(1, other);
    ASSERT_FALSE(otherCell.isEmpty()) << "another row shows at this size";
    // A point of a row inside the window, wherever the column ends.
    auto rowPoint = [this](int Row) {
        // A wide column can have its centre outside the visible part, so x is capped at half the
        // viewport. A centre at 400 in a viewport 300 wide becomes 150. The result is in the main
        // window's coordinates because the clicks are sent to that window.
        const QRect cell = Grid()->CellRect(1, Row);
        return Grid()->viewport()->mapTo(
            form.get(),
            QPoint(std::min(cell.center().x(), Grid()->viewport()->width() / 2), cell.center().y()));
    };
    const QPoint otherPoint = rowPoint(other), bankPoint = rowPoint(row);
    ASSERT_TRUE(form->rect().contains(otherPoint));
    // Without a dialog a click there moves to that row, and one on "Bank" back.
    QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {}, otherPoint);
    // The click is first shown to work with no dialog open. Otherwise a point that misses the row
    // would later look like a click that the editor blocked.
    ASSERT_EQ(Grid()->Row(), other);
    ASSERT_NE(CurrentId(), bank);
    QTest::mouseClick(form->windowHandle(), Qt::LeftButton, {}, bankPoint);
    ASSERT_EQ(CurrentId(), bank);
    test::WaitForIdle(*form);
    // Counted after the window is idle, so that loads caused by the two clicks above belong to the
    // baseline.
    const size_t loads = CallsOf("GetRecords");
    // The expectations in the handler count for nothing if no dialog opens, so the flag is checked
    // after the edit.
    bool shown = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        shown = true;
        EXPECT_TRUE(d.isWindow());
        EXPECT_TRUE(d.isModal());
        EXPECT_EQ(QApplication::activeModalWidget(), &d);
        const QRect screen = d.screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(GlobalRect(&d))) << "the editor lies inside the work area";
        for (const char* name : {"btOk", "btCancel"}) {
            auto* b = d.findChild<QPushButton*>(name);
            ASSERT_NE(b, nullptr) << name;
            EXPECT_TRUE(b->isVisible()) << name;
            EXPECT_TRUE(screen.contains(GlobalRect(b))) << name << " is on the screen";
            EXPECT_TRUE(GlobalRect(&d).contains(GlobalRect(b))) << name << " is not cut off";
        }
        // A click on another row of the grid behind it, and F5 in both windows.
        QWindow* main = form->windowHandle();
        ASSERT_NE(main, nullptr);
        // Input sent to the QWindow takes the route of real input, where Qt holds it back from a
        // window behind a modal dialog. Sent straight to the grid widget it would get past that
        // check.
        QTest::mouseClick(main, Qt::LeftButton, {}, otherPoint);
        QTest::keyClick(main, Qt::Key_F5);
        if (d.windowHandle()) QTest::keyClick(d.windowHandle(), Qt::Key_F5);
        // Lets queued effects of the click and the keys arrive before the test checks that nothing
        // changed.
        QCoreApplication::processEvents();
        EXPECT_EQ(CurrentId(), bank) << "the row under the editor did not move";
        EXPECT_EQ(Grid()->Row(), row);
        EXPECT_EQ(CallsOf("GetRecords"), loads) << "nothing was reloaded under the editor";
        EXPECT_TRUE(d.isVisible());
        test::ClickButton(d, "Cancel");
    });
    EditCurrentRecord();
    EXPECT_TRUE(shown);
    EXPECT_EQ(CurrentId(), bank);
}

TEST_F(DialogsTest, TheMainWindowKeepsAMinimumSize)
{
    // QWidget::resize is held to the minimum size, so asking for 100 by 80 reveals the limit in
    // the size that results.
    form->resize(100, 80);
    EXPECT_GE(form->width(), 400);
    EXPECT_GE(form->height(), 300);
}

TEST_F(DialogsTest, AnInactivityLogOffClosesTheOpenRecordEditorFirstAndSaysWhyOnTheLogonPage)
{
    // The clock lives on this function's stack and the window's timers use it. It is installed
    // before Recreate() builds the window, and the window is destroyed at the end, before the
    // clock goes out of scope.
    vcl::TManualUiClock clock;
    vcl::TScopedUiClock use(clock);
    ASSERT_NO_FATAL_FAILURE(Recreate());
    AppOptions().LogoffInactive = true;
    AppOptions().LogoffInactiveTime = 2;
    ASSERT_NO_FATAL_FAILURE(OpenBank());
    bool closed = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        // The user leaves the editor open and walks away.
        clock.Advance(3 * 60 * 1000);
        // Three minutes exceed the limit of two, so the log-off is posted during Advance(). It has
        // not run yet: the wait on the next line turns the event loop that lets it close the
        // editor.
        EXPECT_TRUE(form->LogOffPosted());
        closed = QTest::qWaitFor([&] { return !d.isVisible(); }, 10000);
    });
    EditCurrentRecord();
    EXPECT_TRUE(closed) << "the log-off closed the editor";
    // The editor's closing lets EditCurrentRecord() return while the log-off may still be under
    // way, so the logon page is waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->pages->currentWidget() == form->pgLogon; }, 10000));
    EXPECT_TRUE(VisibleEditors().empty());
    EXPECT_FALSE(MainClient().IsConnected());
    EXPECT_TRUE(form->txLogOffReason->isVisible());
    EXPECT_EQ(form->txLogOffReason->text().toStdString(),
              "You were logged off after 2 minutes without activity.");
    EXPECT_EQ(CallsOf("ApplyRecords"), 0u) << "the closed editor stored nothing";
    // The user logs on again: the reason goes; a log-off of the user's own shows none.
    AppOptions().LogoffInactive = false;
    ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
    form->acLogOff->Execute();
    // Checked without a wait: a log-off the user asks for has finished when Execute() returns,
    // unlike the posted one above.
    ASSERT_EQ(form->pages->currentWidget(), form->pgLogon);
    EXPECT_FALSE(form->txLogOffReason->isVisible());
    AppOptions().LogoffInactive = true;
    // The options are global and outlast this test, so the two-minute limit must not stay behind
    // for the next one.
    AppOptions().LogoffInactiveTime = 5;
    form.reset(); // its timers come from this clock
}

// The grid's columns by field name.
std::vector<std::string> ColumnFields(TDBDataGrid& Grid)
{
    std::vector<std::string> out;
    for (int i = 0; i < Grid.Columns().Count(); ++i)
        out.push_back(Grid.Columns()[i].FieldName().toStdString());
    return out;
}

TEST_F(DialogsTest, RightAfterLogonTheDatabaseNodeShowsItsOwnViewWithoutTheRowsInternalFields)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
    test::WaitForIdle(*form);
    auto* node = TfrmFolders::Node(Tree()->currentItem());
    ASSERT_NE(node, nullptr);
    ASSERT_FALSE(node->D.DbId.empty());
    ASSERT_TRUE(node->D.FolderId.empty()) << "the database node itself";
    const std::vector<std::string> internal{"record_id",      "folder_id",   "options",     "image_id",
                                            "perm_parent_id", "modified_by", "sort_helper", "image_index"};
    auto expectNoInternalColumn = [&](const char* where) {
        for (const std::string& f : ColumnFields(*Grid()))
            EXPECT_EQ(std::find(internal.begin(), internal.end(), f), internal.end())
                << f << " shows " << where;
    };
    expectNoInternalColumn("right after logon");
    // A folder shows its fields, and the database node again none of the row's own.
    Find("Main database")->setExpanded(true);
    ASSERT_NO_FATAL_FAILURE(Click(Find("Web accounts")));
    const auto web = ColumnFields(*Grid());
    // A grid without columns would pass expectNoInternalColumn, so this shows that the folder view
    // does have its fields.
    EXPECT_NE(std::find(web.begin(), web.end(), "record_title"), web.end());
    expectNoInternalColumn("in a folder");
    ASSERT_NO_FATAL_FAILURE(Click(Find("Main database")));
    expectNoInternalColumn("back on the database node");
}

TEST_F(DialogsTest, TheCaptionNamesTheProgramAndItsStateButNotTheUser)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
    EXPECT_EQ(form->windowTitle().toStdString(), "Kastelo");
    // The flag is a global set directly by the test. The caption is compared after the log-off
    // that follows, not after the assignment alone.
    PortableMode = true;
    form->acLogOff->Execute();
    EXPECT_EQ(form->windowTitle().toStdString(), "Kastelo (Portable version)");
    ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
    EXPECT_EQ(form->windowTitle().toStdString(), "Kastelo (Portable version)") << "whether connected or not";
    // PortableMode is still set, so the expected caption shows that the offline text takes the
    // place of the portable one and is not added to it.
    OfflineMode = true;
    form->acLogOff->Execute();
    EXPECT_EQ(form->windowTitle().toStdString(), "Kastelo (Offline)");
    OfflineMode = false;
    PortableMode = false;
    ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
    EXPECT_EQ(form->windowTitle().toStdString(), "Kastelo");
}

TEST_F(DialogsTest, TheCustomLogoSitsAtTheRightEdgeOfTheLogonPage)
{
    const std::string file = (env.Root() / "logo.png").string();
    // Twice as wide as high, which is what the width check below relies on to detect a distorted
    // picture.
    QImage logo(60, 30, QImage::Format_ARGB32);
    logo.fill(Qt::red);
    ASSERT_TRUE(logo.save(QString::fromStdString(file)));
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(kPolicyKey, true));
        reg.WriteString("Logo", file);
    }
    // The window made during set-up was built before the policy value existed, so a new one is
    // needed to pick up the logo.
    ASSERT_NO_FATAL_FAILURE(Recreate());
    QLabel* image = form->imgCLogo;
    auto* builtIn = form->findChild<QLabel*>("pbLogo");
    ASSERT_NE(builtIn, nullptr);
    for (int width : {700, 520}) {
        form->resize(width, 480);
        QCoreApplication::processEvents();
        ASSERT_TRUE(image->isVisible());
        EXPECT_EQ(image->width(), 2 * image->height()) << "scaled as a whole";
        // QRect::right() is x + width - 1, hence the + 1. The right margin must equal the built-in
        // logo's left margin: with that logo at x 10 on a page 700 wide, the custom one ends at
        // 690.
        EXPECT_EQ(image->geometry().right() + 1, form->pgLogon->width() - builtIn->x()) << "at " << width;
        EXPECT_EQ(image->y(), builtIn->y());
    }
}

TEST_F(DialogsTest, LocateObjectFollowsTheFocusedSearchResultAndGoesToItsRecord)
{
    form->resize(1400, 800); // the quick-search box shows in the tool bar
    ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
    test::WaitForIdle(*form);
    EXPECT_FALSE(form->acLocate->Enabled()) << "no panel to locate from";
    ASSERT_NO_FATAL_FAILURE(Click(Find("Main database"))); // the search runs in the focused database
    QLineEdit* box = form->edQuickSearch;
    Activate();
    QTest::mouseClick(box, Qt::LeftButton);
    // A read-only line edit drops typed keys without an error, so its state is checked before
    // typing.
    ASSERT_FALSE(box->isReadOnly());
    QTest::keyClicks(box, "Bank");
    QTest::keyClick(box, Qt::Key_Return);
    QTreeWidget* results = form->frmSearchResults->tvResults;
    ASSERT_TRUE(QTest::qWaitFor([&] { return results->topLevelItemCount() > 0; }, 10000));
    Activate();
    results->setFocus();
    QTreeWidgetItem* first = results->topLevelItem(0);
    // Goes down through first children until it meets "Bank" or a leaf. If it ends on another
    // entry, the title check after the locate fails.
    while (first->childCount() > 0 && first->text(0).toStdString() != "Bank")
        first = first->child(0);
    results->setCurrentItem(first);
    test::WaitForIdle(*form);
    ASSERT_TRUE(form->acLocate->Visible());
    EXPECT_TRUE(form->acLocate->Enabled()) << "a focused result can be located";
    form->acLocate->Execute();
    test::WaitForIdle(*form);
    EXPECT_EQ(Records().FieldByName("record_title").AsString(), "Bank");
    auto* n = TfrmFolders::Node(Tree()->currentItem());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->text(0).toStdString(), "Web accounts");
}

TEST_F(DialogsTest, TheMainServersStartPageOffersNoDisconnectLink)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
    // With a second server the tree shows server nodes.
    auto entry = std::make_unique<TServerInfo>();
    entry->Name = "Branch office";
    entry->Client().SetHost("127.0.0.1");
    entry->Client().SetPort("1");
    // Taken before the move: ownership passes to ServerList(), but the object stays at the same
    // address, so the pointer remains good while the entry is in the list.
    TServerInfo* other = entry.get();
    ServerList().push_back(std::move(entry));
    form->AssignClientEvents(other->Client());
    form->RefreshViews(7);
    ASSERT_EQ(Tree()->topLevelItemCount(), 2);
    ASSERT_NO_FATAL_FAILURE(Click(TfrmFolders::Node(Tree()->topLevelItem(0))));
    EXPECT_NE(form->txStartupInfo->text().toStdString().find("Kastelo Server"), std::string::npos);
    EXPECT_TRUE(form->lnkNewDatabase->isHidden()) << "the main server has no connect or disconnect link";
    ASSERT_NO_FATAL_FAILURE(Click(TfrmFolders::Node(Tree()->topLevelItem(1))));
    EXPECT_FALSE(form->lnkNewDatabase->isHidden());
    EXPECT_EQ(form->lnkNewDatabase->text(), "Connect");
    // Destroys the added server, so `other` must not be used from here on. The list is global, and
    // the refresh brings the tree back in line with it.
    ServerList().pop_back();
    form->RefreshViews(7);
}

TEST_F(DialogsTest, TheDockedSearchPanelComesBackAtTheHeightItWasLeftWith)
{
    form->resize(1400, 800);
    ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
    auto search = [this] {
        ASSERT_NO_FATAL_FAILURE(Click(Find("Main database")));
        QLineEdit* box = form->edQuickSearch;
        Activate();
        QTest::mouseClick(box, Qt::LeftButton);
        ASSERT_FALSE(box->isReadOnly());
        // The lambda runs several times on the same box. Without the selection a second run would
        // search for "BankBank".
        box->selectAll();
        QTest::keyClicks(box, "Bank");
        QTest::keyClick(box, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->tbSearchResults->isVisible(); }, 10000));
        QCoreApplication::processEvents();
    };
    ASSERT_NO_FATAL_FAILURE(search());
    // The user drags the splitter: the panel gets 260 pixels.
    auto* splitter = qobject_cast<QSplitter*>(form->tbSearchResults->parentWidget());
    ASSERT_NE(splitter, nullptr);
    QList<int> sizes = splitter->sizes();
    const int index = splitter->indexOf(form->tbSearchResults);
    int total = 0;
    for (int v : sizes)
        total += v;
    for (int& v : sizes)
        v = 0;
    // The other panes are at 0 and the first takes the rest, so the sum stays the same and
    // QSplitter has nothing to redistribute. A total of 700 becomes 440 and 260. This requires the
    // panel not to be the first pane.
    sizes[index] = 260;
    sizes[0] = total - 260;
    splitter->setSizes(sizes);
    QCoreApplication::processEvents();
    ASSERT_EQ(form->tbSearchResults->height(), 260);
    // Closed and shown again in this run, then after the program's next start.
    form->ShowSearchResults(false);
    ASSERT_NO_FATAL_FAILURE(search());
    EXPECT_EQ(form->tbSearchResults->height(), 260) << "shown again";
    form->acLogOff->Execute();
    // A new window stands for the next start of the program, so the height has to come from what
    // was stored and not from the old splitter.
    ASSERT_NO_FATAL_FAILURE(Recreate());
    form->resize(1400, 800);
    ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
    ASSERT_NO_FATAL_FAILURE(search());
    EXPECT_EQ(form->tbSearchResults->height(), 260) << "after a restart";
}

// The program started once more as a separate process, as the user starts it; its exit code, or
// -1 when it did not end.
int StartAgain(const QStringList& Args)
{
    // The test environment names the build directory. Without the variable the program is looked
    // for below the current directory.
    const char* dir = std::getenv("KASTELO_TEST_BINARY_DIR");
    QProcess p;
    p.setProgram(QString::fromUtf8(dir ? dir : ".") + "/client/kastelo");
    p.setArguments(Args);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start();
    if (!p.waitForStarted(20000)) return -1;
    // The running window answers from this event loop while the second start waits.
    if (!QTest::qWaitFor([&] { return p.state() == QProcess::NotRunning; }, 60000)) {
        // A process that hangs is killed and waited for, so that none is left running when the
        // QProcess object is destroyed.
        p.kill();
        p.waitForFinished();
        return -1;
    }
    // A crash is reported as -1 and cannot be taken for an exit code of the program.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

TEST_F(DialogsTest, APlainSecondStartBringsTheRunningWindowBackFromTheTray)
{
    AppOptions().MinimizeToTrayIcon = true;
    // Switched off so that minimising does not end the session. The check for the main page at the
    // end depends on it.
    AppOptions().LogoffWhenMinimize = false;
    ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
    form->showMinimized();
    // The window state change is handled through the event loop, so hiding to the tray is waited
    // for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->HiddenToTray; }, 5000));
    ASSERT_FALSE(form->isVisible());
    EXPECT_EQ(StartAgain({}), 0) << "the second start ends";
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->isVisible(); }, 10000)) << "the running window came back";
    EXPECT_FALSE(form->HiddenToTray);
    EXPECT_FALSE(form->isMinimized());
    EXPECT_EQ(form->pages->currentWidget(), form->pgMain) << "still logged on";
    AppOptions().MinimizeToTrayIcon = false;
}

// The program started with "-min" (the auto-start entry's switch).
class MinimisedStartTest : public DialogsTest
{
protected:
    MinimisedStartTest()
    {
        dmParams = {"-min"};
        showWindow = false; // the test shows it as the program does
    }
};

TEST_F(MinimisedStartTest, StartsInTheTrayAndASecondStartShowsIt)
{
    form->ShowAtStart();
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->HiddenToTray);
    EXPECT_EQ(StartAgain({"-min"}), 0) << "a second minimised start ends at once";
    // Gives a message from the second process the chance to act before the window is checked to be
    // still hidden.
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->isVisible()) << "and changes nothing";
    EXPECT_EQ(StartAgain({}), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form->isVisible(); }, 10000));
    EXPECT_FALSE(form->HiddenToTray);
    // Nobody has logged on in this test, so the window returns on the logon page, where the
    // previous test finds the main page.
    EXPECT_EQ(form->pages->currentWidget(), form->pgLogon);
}

} // namespace
} // namespace kastelo
