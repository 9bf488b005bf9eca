// Browsing as a user does it: log on in the main window, expand the tree, select folders and read
// the grid, against kastelo-peer --session --sample as a separate process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/FormFillInfo.h"
#include "client/app/ServerInfo.h"
#include "client/editor/AddRecord.h"
#include "client/forms/SPINS.h"
#include "client/grid/DBDataGrid.h"
#include "client/logon/AddServer.h"
#include "client/logon/LogonDlg.h"
#include "client/logon/LogonFrame.h"
#include "client/logon/Process2FA.h"
#include "client/main/DataTransfer.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/common/FileUtils.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/SettingsLink.h"
#include "platform/rtl/MainThread.h"
#include "platform/vcl/Desktop.h"
#include "platform/vcl/ImageList.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/QtMainThread.h"
#include "platform/vcl/UiClock.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/MessageText.h"
#include "tests/client/app/AnswerBox.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"
#include <QImage>
#include <QPixmap>
#include <QSignalSpy>
#include <QTimer>
#include <cstdlib>

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;
using test::TSessionPeer;
using test::WaitFor;

// The helpers address the grid by what the user reads, a column caption or a record title, and
// look the position up again on each call. Rows and columns move when a folder is selected, a
// record is renamed or a view is reloaded, so an index should not be kept across such a step.
class BrowseTest : public test::MainWindowFixture
{
protected:
    // This is set in the constructor because gtest runs SetUp after it, so the flag is in place by
    // then. Tests that depend on the keyboard focus activate the window themselves.
    BrowseTest() { activateWindow = false; }
    // Captions come back in column order with hidden columns included, since visibility is not
    // looked at. That is how the Password column can be found although the grid does not show it.
    std::vector<std::string> Titles()
    {
        std::vector<std::string> out;
        auto& cols = form->frmRecords->gRecords->Columns();
        for (int i = 0; i < cols.Count(); ++i)
            out.push_back(cols[i].Title().Caption().toStdString());
        return out;
    }
    // The result indexes both Columns() and the column argument of CellText(). It is -1 when no
    // caption matches exactly, so check it before using it as an index.
    int Column(const std::string& title)
    {
        const auto t = Titles();
        auto it = std::find(t.begin(), t.end(), title);
        return it == t.end() ? -1 : static_cast<int>(it - t.begin());
    }
    // Rows count from 0, while SetRecNo() counts from 1, which is why callers write Row(...) + 1.
    // The whole title must match: after a rename to "Bank (new)", Row("Bank") gives -1. With equal
    // titles the first row wins.
    int Row(const std::string& title)
    {
        auto& ds = form->frmRecords->cdsRecords;
        for (int r = 0; r < ds.RecordCount(); ++r)
            if (form->frmRecords->CellText(Column("Title"), r) == title) return r;
        return -1;
    }
    // Alice deletes "Bank" of Web accounts over the window's own connection, and the server's undo
    // entry arrives; Before: the folder's record count before.
    void DeleteBankAsAlice(int& Before)
    {
        // An ASSERT in this helper ends only the helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        LogOnAs("alice", "alice-pass");
        Find("Main database")->setExpanded(true);
        TFolderNode* web = Find("Web accounts");
        Select(web);
        auto& ds = form->frmRecords->cdsRecords;
        Before = ds.RecordCount();
        ASSERT_GE(Row("Bank"), 0);
        ds.SetRecNo(Row("Bank") + 1);
        ds.Delete();
        // The delete above changes only the local dataset, and Delta() is what carries it to the
        // server. The order matters: merging the change log first would leave nothing in the delta
        // to send. Going straight to the dataset also avoids the confirmation question of the
        // Delete command.
        MainClient().Call("ApplyRecords", {Variant(web->D.DbId), ds.Delta(), Variant::Null()});
        ds.MergeChangeLog();
        // The undo entry comes as a separate notice after the call has returned. Waiting here lets
        // callers read the undo caption at once.
        ASSERT_TRUE(WaitFor([] { return MainClient().UndoId != 0; }));
    }

    // How often the stand-in audited a view of a protected value of the record (label) Record.
    int ProtectedViews(const std::string& RecordId)
    {
        int n = 0;
        for (const auto& e : ngArrayItems(peer->Control().CallNoParams("Peer.Model.Audit"))) {
            const auto a = ngArrayItems(e);
            // An entry counts when its element 1 is 4 and its element 4 is the record's id. The
            // size check comes first because element 4 exists only in entries of five or more
            // elements.
            if (a.size() > 4 && VarToInt(a[1]) == 4 && VarToStr(a[4]) == RecordId) ++n;
        }
        return n;
    }
};

TEST_F(BrowseTest, LogonShowsDatabasesAndAFolderShowsItsRecordsWithOneColumnPerField)
{
    LogOnAs("alice", "alice-pass");
    EXPECT_TRUE(form->MainMenu->isVisible());
    TFolderNode* db = Find("Main database");
    ASSERT_NE(db, nullptr) << "the databases are the roots with one server";
    EXPECT_EQ(db->parent(), nullptr);
    // Opening a node is what fetches its children, so a folder can be found only after the node
    // above it has been expanded.
    db->setExpanded(true);
    TFolderNode* web = Find("Web accounts");
    ASSERT_NE(web, nullptr) << "expanding fetched the folders";
    // "Work mail" lies under "Mail", which lies under "Web accounts". Only the database is open at
    // this point, so neither of the two lower levels has been fetched.
    EXPECT_EQ(Find("Work mail"), nullptr) << "folders below are fetched only when their parent opens";
    Select(web);
    auto& ds = form->frmRecords->cdsRecords;
    ASSERT_TRUE(ds.Active());
    EXPECT_EQ(form->panRight->currentWidget(), form->frmRecords);
    const auto titles = Titles();
    for (const char* t : {"Title", "User name", "Address", "Account kind", "Notes", "PIN", "Limit"})
        EXPECT_NE(std::find(titles.begin(), titles.end(), t), titles.end()) << t;
    const int bank = Row("Bank");
    ASSERT_GE(bank, 0);
    EXPECT_GE(Row("Alice's secret"), 0);
    // The protected column is hidden and its value never arrived in clear.
    const int pw = Column("Password");
    ASSERT_GE(pw, 0);
    EXPECT_FALSE(form->frmRecords->gRecords->Columns()[pw].Visible());
    EXPECT_EQ(form->frmRecords->CellText(pw, bank), "******");
    {
        // FieldByName() reads the dataset's current row. The scope puts the dataset on the Bank
        // row for this block, so that the id belongs to the record whose audit entries are
        // counted.
        TClientDataSet::TRowScope scope(ds, bank);
        EXPECT_EQ(ProtectedViews(ds.FieldByName("record_id").AsString()), 0)
            << "browsing asks the server for no protected value";
    }
    // Values show as text; a multi-line value shows on one line.
    EXPECT_EQ(form->frmRecords->CellText(Column("User name"), bank), "alice");
    EXPECT_EQ(form->frmRecords->CellText(Column("Address"), bank), "https://bank.example/logon");
    EXPECT_EQ(form->frmRecords->CellText(Column("Notes"), bank), "Branch: Market Street Advisor: C. Clerk");
    EXPECT_EQ(form->frmRecords->CellText(Column("PIN"), bank), "4711");
    // The id is copied now so that it can be compared after another folder has been selected.
    const std::string fieldsFolder = form->frmRecords->CurrentFieldsFolderId;

    // A second folder with the same fields folder keeps the columns: no second "GetFields".
    Find("Web accounts")->setExpanded(true);
    TFolderNode* mail = Find("Mail");
    ASSERT_NE(mail, nullptr);
    Select(mail);
    EXPECT_EQ(form->frmRecords->CurrentFieldsFolderId, fieldsFolder) << "the columns stay";
    EXPECT_GE(Row("Mailbox"), 0);
    EXPECT_LT(Row("Bank"), 0);
}

TEST_F(BrowseTest, FolderRenamedInPlaceIsStoredAndABlankNameIsRefused)
{
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    TFolderNode* servers = Find("Servers");
    ASSERT_NE(servers, nullptr);
    Select(servers);
    auto* tv = form->frmFolders->tvFolders;
    // F2 goes to the tree itself, and the editor it opens is a QLineEdit child of the tree. No
    // editor is created when the user may not modify the folder.
    QTest::keyClick(tv, Qt::Key_F2);
    auto* editor = tv->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr) << "F2 starts editing a folder the user may modify";
    // Typed keys replace a selection. Without it "Hosts" would be inserted into the old name.
    editor->selectAll();
    QTest::keyClicks(editor, "Hosts");
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents(); // the delegate commits on Enter through a posted call
    EXPECT_EQ(servers->D.Name, "Hosts");

    // Reloaded from the server, the new name is there.
    form->RefreshViews(7);
    // The reload has replaced the nodes with ones built from the server's answer, so this finds
    // the stored name and not text left over from the editor.
    EXPECT_NE(Find("Hosts"), nullptr);
    EXPECT_EQ(Find("Servers"), nullptr);

    // A blank name shows the message and sends nothing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the first editor goes
    // The reload made the earlier node pointer stale, so the node is looked up again under its new
    // name.
    servers = Find("Hosts");
    form->frmFolders->FocusNode(servers);
    std::string shown;
    // The answer is queued before the keys are sent, because the message box is modal: it runs
    // inside the key handling, and control returns here only after it has closed.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        shown = test::MessageText(d);
        d.accept();
    });
    QTest::keyClick(tv, Qt::Key_F2);
    editor = tv->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    // The space replaces the selected text, so the name becomes a single blank instead of an empty
    // string. This covers the case where only trimming shows that no name was given.
    QTest::keyClick(editor, Qt::Key_Space);
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(shown, TfrmFolders::NoFolderNameMessage);
    EXPECT_EQ(servers->D.Name, "Hosts");
    form->RefreshViews(7);
    EXPECT_NE(Find("Hosts"), nullptr) << "nothing was stored";
}

// Both cases leave the editor open and call the reload directly. No Enter is sent, so it is the
// reload that has to finish the edit.
TEST_F(BrowseTest, AReloadWhileAFolderNameIsEditedStoresTheNameFirst)
{
    // A command that reloads the tree (a paste, F5) while the name editor is open: the name is
    // stored, or refused with its message, before the nodes under the editor are replaced.
    struct TCase {
        // The text typed over the old name.
        const char* typed;
        const char* stored; // the name on the server afterwards
        // Whether the name is turned down, in which case a message box is expected and the server
        // keeps the name it had.
        bool refused;
    };
    LogOnAs("alice", "alice-pass");
    // The folder's name on the server, carried from one round to the next. It starts as "Servers",
    // the first round makes it "Hosts", and the refused second round leaves it there.
    std::string name = "Servers";
    for (const TCase& c : {TCase{"Hosts", "Hosts", false}, TCase{" ", "Hosts", true}}) {
        SCOPED_TRACE(c.typed);
        Find("Main database")->setExpanded(true);
        TFolderNode* node = Find(name);
        ASSERT_NE(node, nullptr);
        Select(node);
        auto* tv = form->frmFolders->tvFolders;
        // An editor from the round before may still wait for its deferred deletion, which a plain
        // processEvents() does not carry out. It is deleted here so that findChild() below can
        // return only the new editor.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTest::keyClick(tv, Qt::Key_F2);
        auto* editor = tv->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        QTest::keyClicks(editor, c.typed);
        std::string shown;
        // The answer is queued for both cases. If the name is accepted no box opens and "shown"
        // stays empty; if it is refused, the box takes the answer and its text is kept.
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            shown = test::MessageText(d);
            d.accept();
        });
        form->RefreshViews(7);
        QCoreApplication::processEvents();
        EXPECT_EQ(shown, c.refused ? TfrmFolders::NoFolderNameMessage : std::string());
        // With an accepted name the queued answer was never used. It has to be dropped here, or it
        // would answer a dialog opened later, with references to locals of this round.
        if (!c.refused) vcl::TModalSeam::Reset();
        EXPECT_FALSE(tv->IsEditing());
        // The first reload stored the name while it ran. This second one fetches the tree again,
        // so the lookup below tests what the server holds.
        form->RefreshViews(7);
        Find("Main database")->setExpanded(true);
        EXPECT_NE(Find(c.stored), nullptr) << "the name on the server";
        name = c.stored;
    }
}

// The folders tree with a UI clock the test moves (renaming by a slow second click, the
// incremental search's key interval).
class FolderTreeTest : public BrowseTest
{
protected:
    // As with activateWindow, the flag must be set before SetUp runs. From then on time on the UI
    // clock passes only through clock.Advance(), while Qt's own timers keep running in real time.
    FolderTreeTest() { manualClock = true; }
    // The item is scrolled into view first, because visualItemRect() is in viewport coordinates
    // and a click outside the viewport would miss the row. The event goes to the viewport, which
    // is the widget that receives an item view's mouse input.
    void ClickOn(TFolderNode* n)
    {
        ASSERT_NE(n, nullptr);
        Tree()->scrollToItem(n);
        QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {}, Tree()->visualItemRect(n).center());
    }
    // The in-place editor, if one is open.
    QLineEdit* Editor()
    {
        // A closed editor stays a child of the tree until its deferred deletion, so only a visible
        // line edit counts as open.
        for (auto* e : Tree()->findChildren<QLineEdit*>())
            if (e->isVisible()) return e;
        return nullptr;
    }
    // Whether an editor opens within Ms (real time, for the item view's own delayed edit) or
    // once the double-click time passed on the UI clock.
    bool EditorOpensWithin(int Ms)
    {
        // Two clocks are involved. The UI clock jumps one millisecond past the double-click time,
        // and then up to Ms of real time is allowed. The wait ends as soon as an editor shows, so
        // only a check that expects none spends the full time.
        clock.Advance(QApplication::doubleClickInterval() + 1);
        return WaitFor([&] { return Editor() != nullptr; }, Ms);
    }
    // The count runs from the start of the peer's record of calls, so a later check includes the
    // renames that succeeded before it.
    size_t Applied() { return peer->CallsOf("ApplyFolders").size(); }
    // Qt reports hasFocus() and a focus widget only within the active window, so tests that move
    // the focus call this first. A failed assertion here returns from the helper alone.
    void Activate()
    {
        QApplication::setActiveWindow(form.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
};

TEST_F(FolderTreeTest, AClickOnTheSelectedFolderRenamesNothingWhileF2AndASlowSecondClickOpenAVisibleEditor)
{
    LogOnAs("alice", "alice-pass");
    Activate();
    Find("Main database")->setExpanded(true);
    TFolderNode* web = Find("Web accounts");
    Select(web);
    // The user works in the grid, then clicks the selected folder once and types.
    form->frmRecords->gRecords->setFocus();
    // The click has to bring the focus back to the tree. If the tree had it already, the case
    // being tested would not arise.
    ASSERT_FALSE(Tree()->hasFocus());
    ClickOn(web);
    ASSERT_TRUE(Tree()->hasFocus());
    // Qt's item views start their delayed edit one double-click interval after a click. Waiting
    // three intervals gives such an editor ample time to appear before its absence is taken as
    // proof.
    EXPECT_FALSE(EditorOpensWithin(3 * QApplication::doubleClickInterval())) << "one click is no rename";
    // The keys go to whatever widget has the focus, as they would for a user. Had an unseen editor
    // taken the focus, it would receive the "z", and Tab would commit the text as a rename.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Z);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCoreApplication::processEvents();
    EXPECT_EQ(Applied(), 0u) << "nothing was sent";
    EXPECT_EQ(web->D.Name, "Web accounts");

    // F2: an editor the user can see, with a frame and the text on the base colour.
    Tree()->setFocus();
    form->frmFolders->FocusNode(web);
    QTest::keyClick(Tree(), Qt::Key_F2);
    QLineEdit* editor = Editor();
    ASSERT_NE(editor, nullptr) << "F2 starts editing a folder the user may modify";
    EXPECT_TRUE(editor->hasFrame());
    EXPECT_TRUE(editor->autoFillBackground());
    // An editor that took over the selection's colours would be hard to tell from the selected
    // row, so its base colour must differ from the tree's highlight.
    EXPECT_NE(editor->palette().color(QPalette::Base), Tree()->palette().color(QPalette::Highlight));
    EXPECT_GE(editor->height(), editor->sizeHint().height()) << "tall enough for its frame";
    EXPECT_TRUE(Tree()->viewport()->rect().intersects(editor->geometry()));
    editor->selectAll();
    QTest::keyClicks(editor, "Logins");
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(Applied(), 1u);
    EXPECT_EQ(web->D.Name, "Logins");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A click, then a second one later than a double click: the editor opens once the
    // double-click time has passed.
    Tree()->setFocus();
    ClickOn(web);
    // This moves past the double-click time, so that the next click counts as a separate slow
    // click and not as the second half of a double click.
    clock.Advance(QApplication::doubleClickInterval() + 1);
    // The first click must have opened nothing by itself. Otherwise the editor expected below
    // could not be put down to the second click.
    ASSERT_EQ(Editor(), nullptr);
    ClickOn(web);
    ASSERT_TRUE(EditorOpensWithin(1000)) << "a slow second click renames";
    QTest::keyClick(Editor(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    // The count is still 1, from the F2 rename above. Escape has added no call.
    EXPECT_EQ(Applied(), 1u) << "Escape sends nothing";

    // A double click toggles the node and opens no editor.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The clicks of the previous step must be older than the double-click time, or the next click
    // could be paired with them.
    clock.Advance(QApplication::doubleClickInterval() + 1);
    // The point is taken once, before the node is toggled, so both calls hit the same spot.
    const QPoint at = Tree()->visualItemRect(web).center();
    QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(Tree()->viewport(), Qt::LeftButton, {}, at);
    EXPECT_FALSE(EditorOpensWithin(3 * QApplication::doubleClickInterval()));
}

TEST_F(FolderTreeTest, AFolderChangeReportedByTheServerLeavesTheUserOnTheirFolder)
{
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    TFolderNode* mail = Find("Mail");
    ASSERT_NE(mail, nullptr);
    // The ids are copied because the refresh after a rename replaces the nodes. They also stay the
    // same while the name changes, so the rename below can be repeated with them.
    const std::string db = mail->D.DbId, folder = mail->D.FolderId;

    // Bob, in a program of his own, renames the mail folder (he may modify it).
    auto bob = ConnectAs("bob", "bob-pass");
    ASSERT_TRUE(bob->Client().IsConnected());
    TServerInfo& other = *bob;
    // This loads the one folder row by its id, changes the name locally and sends the difference
    // as Bob. It then waits until the notice has reached the window's queue and runs the timer
    // handler by hand, so that the refresh happens at a known moment. An ASSERT in here ends only
    // the lambda.
    auto rename = [&](const char* name) {
        TClientDataSet rows;
        rows.SetData(other.Client().Call("GetFolders", {Variant(db), Variant(), Variant(folder)}));
        ASSERT_FALSE(rows.IsEmpty());
        rows.Edit();
        rows.FieldByName("folder_name").SetAsString(name);
        rows.Post();
        other.Client().Call("ApplyFolders", {Variant(db), rows.Delta(), Variant(false), Variant::Null()});
        ASSERT_TRUE(WaitFor([&] { return !form->ChangeQueue.empty(); })) << "the change reached the window";
        form->TickTimerTimer();
        EXPECT_NE(Find(name), nullptr) << "the tree shows the new name";
    };

    // The user on another folder, then on a folder below the renamed one.
    struct TCase {
        // The folder the user is on while Bob renames the mail folder. It has to be the selected
        // one again after the refresh.
        const char* Folder;
        // The title of a record in that folder, which shows that the grid still holds the folder's
        // records.
        const char* Record;
        // The name Bob gives to the mail folder in this round, not to the selected folder.
        const char* NewName;
    };
    for (const TCase& c :
         {TCase{"Servers", "Gateway", "Mail renamed"}, TCase{"Work mail", "Team wiki", "Mail 3"}}) {
        SCOPED_TRACE(c.Folder);
        // "Work mail" is a child of the renamed folder, which the first round left with the name
        // "Mail renamed". Its children are fetched only when it is opened.
        if (std::string(c.Folder) == "Work mail") Find("Mail renamed")->setExpanded(true);
        Select(Find(c.Folder));
        ASSERT_GE(Row(c.Record), 0);
        rename(c.NewName);
        ASSERT_NE(form->frmFolders->CurrentNode(), nullptr);
        EXPECT_EQ(form->frmFolders->CurrentNode()->D.Name, c.Folder) << "the selection stayed";
        EXPECT_GE(Row(c.Record), 0) << "and so did the records";
    }
    other.Client().SetConnected(false);
}

TEST_F(FolderTreeTest, KeysTypedInQuickSuccessionSearchTogetherAndAPauseStartsAnew)
{
    LogOnAs("alice", "alice-pass");
    Activate();
    Find("Main database")->setExpanded(true);
    Tree()->setFocus();
    form->frmFolders->FocusNode(Find("Main database"));
    // One millisecond more than Qt's keyboard input interval is enough for the next key to start a
    // new search.
    const int pause = QApplication::keyboardInputInterval() + 1;
    struct TStep {
        // The characters are typed one after the other, each as its own key press.
        const char* Keys;
        // Whether the UI clock passes the key interval first, so that the text of the step before
        // is forgotten.
        bool AfterPause;
        const char* Found;
    };
    // "c" alone would find "Web accounts"; "arc" is only in "Archive" (middle of a word too).
    for (const TStep& step : {TStep{"arc", false, "Archive"}, TStep{"ser", true, "Servers"},
                              TStep{"ccou", true, "Web accounts"}, TStep{"a", true, "Archive"}}) {
        SCOPED_TRACE(step.Keys);
        if (step.AfterPause) clock.Advance(pause);
        for (const char* k = step.Keys; *k; ++k) {
            // Neighbouring keys are a quarter of the interval apart. For "ccou" the fourth key
            // comes three quarters of an interval after the first, so the keys form one search
            // text. Sending them with no time between them would not show that short gaps are
            // allowed.
            QTest::keyClick(Tree(), *k);
            clock.Advance(QApplication::keyboardInputInterval() / 4);
        }
        ASSERT_NE(form->frmFolders->CurrentNode(), nullptr);
        EXPECT_EQ(form->frmFolders->CurrentNode()->D.Name, step.Found);
    }
}

// The tree's painting: node images, the unfocused selection colour and the drop target mark.
TEST_F(FolderTreeTest, TheTreeDrawsImagesTheUnfocusedSelectionAndTheDropTarget)
{
    form->resize(900, 600);
    LogOnAs("alice", "alice-pass");
    Activate();
    Find("Main database")->setExpanded(true);
    TFolderNode* web = Find("Web accounts");
    TFolderNode* servers = Find("Servers");
    Select(web);
    // This takes the colour of a row's fill. Pending events run first so that a repaint already
    // asked for is in the picture. The sample lies four pixels from the right edge at mid-height,
    // away from the image and the text at the start of the row.
    auto pixel = [&](TFolderNode* n) {
        QCoreApplication::processEvents();
        const QImage shot = Tree()->viewport()->grab().toImage();
        const QRect r = Tree()->visualItemRect(n);
        return QColor(shot.pixel(r.right() - 4, r.center().y()));
    };
    // The style may shade a fill a little (a gradient): colours compare within a few steps.
    auto near = [](const QColor& a, const QColor& b) {
        // Each channel may differ by up to 6: red 100 and red 106 are near, 100 and 107 are not.
        // One channel that is too far off is enough to make the colours differ.
        return std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6 &&
               std::abs(a.blue() - b.blue()) <= 6;
    };
    const QColor highlight = Tree()->palette().color(QPalette::Active, QPalette::Highlight);
    const QColor base = Tree()->palette().color(QPalette::Active, QPalette::Base);
    const QColor blend = form->frmFolders->UnfocusedSelectionColor;
    // The checks below tell focus from no focus by these two colours alone. If they were within
    // the tolerance of each other, the checks would pass whatever was drawn.
    ASSERT_FALSE(near(blend, highlight));

    Tree()->setFocus();
    EXPECT_TRUE(near(pixel(web), highlight));
    form->frmRecords->gRecords->setFocus();
    EXPECT_TRUE(near(pixel(web), blend)) << "the selection without the focus";

    // A drag over a folder it may go to marks it, in the other selection colour.
    Tree()->setFocus();
    const QPoint over = Tree()->visualItemRect(servers).center();
    // The drag handler is called directly with a point in viewport coordinates, so no real drag
    // and drop has to run. Any effect but DROPEFFECT_NONE means that the folder accepts the drop.
    EXPECT_NE(form->TargetDragOver(Tree()->viewport(), over, DROPEFFECT_COPY), DROPEFFECT_NONE);
    EXPECT_EQ(form->frmFolders->DropTargetNode(), servers);
    // The mark and the selection use the two colours in opposite ways. With the focus in the tree
    // the selection has the highlight and the target the blend; without the focus they change
    // places, so the two rows can be told apart in both states.
    EXPECT_TRUE(near(pixel(servers), blend));
    EXPECT_TRUE(near(pixel(web), highlight));
    form->frmRecords->gRecords->setFocus();
    EXPECT_TRUE(near(pixel(servers), highlight)) << "the mark when the tree has no focus";
    // Leaving must clear both the stored target and its colour, so the row is expected to return
    // to the plain base colour.
    form->TargetLeave();
    EXPECT_EQ(form->frmFolders->DropTargetNode(), nullptr);
    EXPECT_TRUE(near(pixel(servers), base));

    // Each node shows its image: the pixels of the database image are drawn in its row.
    const vcl::TImageList* images = form->frmFolders->Images;
    ASSERT_NE(images, nullptr);
    ASSERT_GT(images->Count(), TfrmFolders::ImgDb);
    // With a known 32-bit format the alpha value can be read from each pixel and the colour
    // compared with the screenshot's.
    const QImage icon = images->Image(TfrmFolders::ImgDb).toImage().convertToFormat(QImage::Format_ARGB32);
    TFolderNode* db = Find("Archive");
    ASSERT_NE(db, nullptr);
    const QImage shot = Tree()->viewport()->grab().toImage();
    const QRect row = Tree()->visualItemRect(db);
    int matched = 0, opaque = 0;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x) {
            const QRgb p = icon.pixel(x, y);
            // Partly transparent pixels are mixed with the row's background when drawn, so their
            // colour would not turn up unchanged. Only fully opaque ones are counted.
            if (qAlpha(p) != 255) continue;
            ++opaque;
            bool found = false;
            // The pixel's colour is searched for anywhere in the first 40 pixels of the row, over
            // its full height, with the alpha byte masked out. The position is not compared, so
            // the check does not depend on the tree's indentation or on where the image sits in
            // the row.
            for (int dx = 0; dx < 40 && !found; ++dx)
                for (int dy = 0; dy < row.height() && !found; ++dy)
                    found = (shot.pixel(row.left() + dx, row.top() + dy) & 0xFFFFFF) == (p & 0xFFFFFF);
            if (found) ++matched;
        }
    ASSERT_GT(opaque, 0);
    // More than half of the opaque pixels must be found. With 200 opaque pixels, 101 matches pass
    // and 100 do not.
    EXPECT_GT(matched, opaque / 2) << "the database image is drawn at the start of its row";
    test::KeepScreenshot(Tree()->viewport()->grab(), "folders-tree.png");
}

TEST_F(BrowseTest, EditedRecordIsStoredMaskedAndUndoRestoresIt)
{
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Select(Find("Web accounts"));
    const int bank = Row("Bank");
    ASSERT_GE(bank, 0);
    auto& ds = form->frmRecords->cdsRecords;
    ds.SetRecNo(bank + 1);
    int shown = 0;
    // The hook takes the place of the editor window. It receives the request, changes the
    // dataset's current row directly and returns true as if the user had pressed OK; storing the
    // change is then up to the frame.
    TfrmRecords::RecordEditor() = [&](TRecordEditRequest& r) {
        ++shown;
        EXPECT_EQ(r.Mode, 1);
        EXPECT_TRUE(r.CanSave);
        ds.FieldByName("record_title").SetAsString("Bank (new)");
        // The protected fields are picked by the 0x100 bit in their tag and not by name. They
        // receive a value that must show up only as "******" once the record is stored.
        for (int i = 0; i < ds.FieldCount(); ++i)
            if (ds.Fields(i).Tag() & 0x100) ds.Fields(i).SetAsString("n3w-secret");
        return true;
    };
    form->acEditRecord->Execute();
    EXPECT_EQ(shown, 1);
    ASSERT_GE(Row("Bank (new)"), 0);
    EXPECT_EQ(form->frmRecords->CellText(Column("Password"), Row("Bank (new)")), "******")
        << "the stored row never shows the typed protected value";
    EXPECT_NE(ds.FieldByName(ds.Fields(0).FieldName()).AsString(), "");

    // The server's undo entry arrives and "Undo" puts the old title back.
    ASSERT_TRUE(WaitFor([] { return MainClient().UndoId != 0; }));
    // The action works out its caption and enabled state in Update(). The test calls it directly,
    // so the checks do not depend on when the window would next do so.
    form->acUndo->Update();
    EXPECT_TRUE(form->acUndo->Enabled());
    EXPECT_NE(form->acUndo->Caption().toStdString().find("Undo (update, record"), std::string::npos)
        << form->acUndo->Caption().toStdString();
    form->acUndo->Execute();
    EXPECT_GE(Row("Bank"), 0);
    EXPECT_LT(Row("Bank (new)"), 0);
}

TEST_F(BrowseTest, UndoRestoresADeletedRecord)
{
    int before = 0;
    ASSERT_NO_FATAL_FAILURE(DeleteBankAsAlice(before));
    auto& ds = form->frmRecords->cdsRecords;
    // The helper removed the row from the local dataset too, so its absence there proves little.
    // After a reload the grid holds what the server has.
    form->RefreshViews(2);
    ASSERT_LT(Row("Bank"), 0) << "gone on the server";
    form->acUndo->Update();
    EXPECT_TRUE(form->acUndo->Enabled());
    EXPECT_EQ(form->acUndo->Caption().toStdString(), "Undo (delete, record, 'Bank')");
    form->acUndo->Execute();
    EXPECT_GE(Row("Bank"), 0) << "the grid shows it again";
    EXPECT_EQ(ds.RecordCount(), before);
    // The first check could be met by a row put back locally. The reload shows that the server has
    // the record again as well.
    form->RefreshViews(2);
    ASSERT_GE(Row("Bank"), 0) << "restored on the server";
    EXPECT_EQ(form->frmRecords->CellText(Column("User name"), Row("Bank")), "alice");
}

// The status bar follows the grid: rows selected with the mouse, and a record deleted with the
// Delete command.
TEST_F(BrowseTest, TheStatusBarCountsTheSelectedRowsAndFollowsADeletion)
{
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Select(Find("Web accounts"));
    auto* g = form->frmRecords->gRecords;
    const int rows = form->frmRecords->cdsRecords.RecordCount();
    ASSERT_GE(rows, 2);
    const std::string count = "Records: " + std::to_string(rows);
    // The status text is read only after the window has gone idle. The later checks in this test
    // wait in the same way after each change.
    test::WaitForIdle(*form);
    EXPECT_EQ(form->StatusPanel0->text().toStdString(), count);
    // This turns a record's row, counted from 0, into a point in the viewport. The grid also
    // counts its title rows and starts at the first record shown: with one title row and top
    // record 0, row 1 is grid row 2. The indicator offset steps over the columns in front of the
    // data. Inside the lambda, the parameter hides the fixture's Row().
    auto titleCell = [&](int Row) {
        return g->CellRect(g->IndicatorOffset(), g->TitleRows() + Row - g->TopRecord()).center();
    };
    g->setFocus();
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, titleCell(0));
    // Shift extends the selection from the row clicked before, so rows 0 and 1 are both selected.
    QTest::mouseClick(g->viewport(), Qt::LeftButton, Qt::ShiftModifier, titleCell(1));
    test::WaitForIdle(*form);
    ASSERT_EQ(g->SelectedRows().Count(), 2);
    EXPECT_EQ(form->StatusPanel0->text().toStdString(), count + ", Records selected: 2");

    // A plain click gives up the two-row selection and makes Bank the current record, so the
    // question names that one record.
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, titleCell(Row("Bank")));
    std::string question;
    AnswerMessage(question, "Yes");
    form->acDelete->Execute();
    EXPECT_EQ(question, "Are you sure you want to delete record 'Bank'?");
    ASSERT_LT(Row("Bank"), 0);
    test::WaitForIdle(*form);
    // One record fewer, and the part about selected records is gone because the selection was
    // given up.
    EXPECT_EQ(form->StatusPanel0->text().toStdString(), "Records: " + std::to_string(rows - 1));
}

// A click on a row while another window is active (a dialog just closed, another program in
// front) selects that row at once: the window's activation comes after the click on X11.
TEST_F(BrowseTest, AClickOnARowOfAnInactiveWindowSelectsIt)
{
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Select(Find("Web accounts"));
    auto* g = form->frmRecords->gRecords;
    auto& ds = form->frmRecords->cdsRecords;
    ASSERT_GE(ds.RecordCount(), 2);
    // The click must move the current record from 1 to 2. Starting elsewhere could let the final
    // check pass without the click having any effect.
    ds.SetRecNo(1);
    QWidget other;
    other.setWindowTitle("Another program");
    other.show();
    other.activateWindow();
    // Both conditions are needed before the click: the other window has really become active, and
    // the main window no longer is. Window activation is asynchronous, hence the wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    ASSERT_FALSE(form->isActiveWindow());
    const QPoint second = g->CellRect(g->IndicatorOffset(), g->TitleRows() + 1 - g->TopRecord()).center();
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, second);
    EXPECT_EQ(ds.RecNo(), 2) << "the clicked row is the current record";
    // The window's own focusWidget() is asked here because it names the child chosen for the focus
    // even while the window is not active. hasFocus() would be false in that state.
    EXPECT_EQ(form->focusWidget(), g);
}

// The undo state belongs to the session: the next user of the program neither sees the title of
// the last user's change nor can send its undo id.
TEST_F(BrowseTest, TheUndoOfferedToOneUserIsGoneWhenAnotherLogsOn)
{
    int before = 0;
    ASSERT_NO_FATAL_FAILURE(DeleteBankAsAlice(before));
    form->acUndo->Update();
    // This establishes that there is something to forget: Alice's change is on offer before she
    // logs off.
    ASSERT_EQ(form->acUndo->Caption().toStdString(), "Undo (delete, record, 'Bank')");

    // The same window and the same main client then serve Bob, so whatever the logoff fails to
    // clear would be carried into his session.
    form->acLogOff->Execute();
    ASSERT_EQ(form->pages->currentWidget(), form->pgLogon);
    LogOnAs("bob", "bob-pass");
    form->acUndo->Update();
    EXPECT_EQ(MainClient().UndoId, 0);
    EXPECT_EQ(form->acUndo->Caption().toStdString(), "Undo");
    EXPECT_FALSE(form->acUndo->Enabled());
    // The peer records the calls it receives. None of the steps, including the two updates of the
    // action, may have sent an undo request.
    EXPECT_TRUE(peer->CallsOf("Undo").empty());
}

TEST_F(BrowseTest, TheRecordEditorOpensFromTheRecordsPageAndItsChangeIsStored)
{
    // This puts the program's real windows behind the hooks, so the edit command opens the actual
    // record editor. Other tests set TfrmRecords::RecordEditor() to a lambda instead.
    TMainForm::InstallWindows();
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Select(Find("Web accounts"));
    const int bank = Row("Bank");
    ASSERT_GE(bank, 0);
    form->frmRecords->cdsRecords.SetRecNo(bank + 1);
    bool editorShown = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        // A cast to a reference throws if some other dialog has opened, so a wrong dialog cannot
        // be taken for the editor.
        auto& f = dynamic_cast<TAddRecordForm&>(d);
        editorShown = true;
        auto* title = qobject_cast<QLineEdit*>(f.TitleEditor());
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->text(), "Bank");
        title->selectAll();
        QTest::keyClicks(title, "Bank by the editor");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    form->acEditRecord->Execute();
    EXPECT_TRUE(editorShown);
    EXPECT_GE(Row("Bank by the editor"), 0);
    // Stored on the server: a fresh load shows it.
    form->RefreshViews(2);
    EXPECT_GE(Row("Bank by the editor"), 0);
}

// The editor hook runs three times. The first OK stores the copy but fails on its attachment, the
// second OK fails on the attachment again, and the third answer cancels. What is tested is that
// the second OK does not insert the record a second time.
TEST_F(BrowseTest, ACopyStoredBeforeItsFilesFailedIsNotInsertedAgainAtTheNextOk)
{
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    TFolderNode* web = Find("Web accounts");
    Select(web);
    auto& ds = form->frmRecords->cdsRecords;
    ds.SetRecNo(Row("Bank") + 1);
    // The count before the copy. After the three rounds it may have grown by one only.
    const int before = ds.RecordCount();
    const std::string bankId = ds.FieldByName("record_id").AsString();
    int shown = 0, errors = 0;
    // This answers the error box that follows the first OK. The box of the second round gets its
    // own answer from inside the hook, since each queued answer serves one dialog.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        ++errors;
        d.accept();
    });
    TfrmRecords::RecordEditor() = [&](TRecordEditRequest& r) {
        ++shown;
        if (shown == 1) {
            // An attachment whose upload the client never offered: "ApplyFiles" fails.
            r.Files->SetData(
                MainClient().Call("GetFiles", {Variant(web->D.DbId), VarArrayOf({Variant(bankId)})}));
            // The call above is used for the columns it brings. Its rows are emptied, so the
            // single attachment in the list is the one appended here.
            r.Files->EmptyDataSet();
            r.Files->Append();
            r.Files->FieldByName("file_name").SetAsString("a.txt");
            r.Files->FieldByName("file_size").SetAsLargeInt(5);
            r.Files->FieldByName("file_data").SetAsString("999");
            r.Files->Post();
            return true;
        }
        if (shown == 2) {
            vcl::TModalSeam::AnswerNext([&](QDialog& d) {
                ++errors;
                d.accept();
            });
            return true; // OK again, nothing else changed
        }
        return false;
    };
    // The argument 2 asks for a copy, where editing an existing record uses mode 1. The result is
    // false because the last round was cancelled, although the copy itself had been stored before.
    EXPECT_FALSE(form->frmRecords->EditRecord(web->D.DbId, web->D.FolderId, false, nullptr, 2,
                                              web->D.PermParentId, web->D.FieldsFolderId));
    EXPECT_EQ(shown, 3);
    EXPECT_EQ(errors, 2);
    form->RefreshViews(2);
    EXPECT_EQ(ds.RecordCount(), before + 1) << "one copy stored, not two";
}

TEST_F(BrowseTest, ASecondClientsChangeRefreshesTheGridThroughDbDataChanged)
{
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    TFolderNode* servers = Find("Mail");
    Select(servers);
    ASSERT_GE(Row("Mailbox"), 0);
    // The ids are taken from the selected Mail node, so that Bob's client can ask for the same
    // folder's records without a tree of its own.
    const std::string db = servers->D.DbId, folder = servers->D.FolderId;

    // Bob, in a program of his own, renames a record he may modify.
    auto bob = ConnectAs("bob", "bob-pass");
    ASSERT_TRUE(bob->Client().IsConnected());
    TServerInfo& other = *bob;
    TClientDataSet rec;
    rec.SetData(other.Client().Call(
        "GetRecords", {Variant(db), Variant(folder), Variant(0), Variant(), Variant(std::string())}));
    // Locate() also moves the dataset to the row it finds, so the edit below changes that record.
    // It must succeed first, or another row would be renamed.
    ASSERT_TRUE(rec.Locate("record_title", Variant(std::string("Mailbox"))));
    rec.Edit();
    rec.FieldByName("record_title").SetAsString("Mailbox 2");
    rec.Post();
    other.Client().Call("ApplyRecords", {Variant(db), rec.Delta(), Variant::Null()});

    ASSERT_TRUE(WaitFor([&] { return !form->ChangeQueue.empty(); })) << "DbDataChanged reached the window";
    // The notice only puts an entry in the queue. The grid keeps its old rows until the timer
    // handler runs, so a reload never happens in the middle of receiving a notice.
    EXPECT_GE(Row("Mailbox"), 0) << "nothing reloads before the tick";
    EXPECT_TRUE(form->CanRefresh());
    form->TickTimerTimer();
    EXPECT_GE(Row("Mailbox 2"), 0);
    EXPECT_LT(Row("Mailbox"), 0);
    EXPECT_TRUE(form->ChangeQueue.empty());
    other.Client().SetConnected(false);
}

// A window that goes takes only its own handlers with it: a newer window on the same server
// entries keeps hearing the server's notices.
TEST_F(BrowseTest, AWindowThatGoesLeavesTheNewerWindowHooked)
{
    // The older window is moved aside, not destroyed, so that the fixture can put a second one in
    // "form". The newer window thus attaches its handlers while the older one still exists.
    std::unique_ptr<TMainForm> older = std::move(form);
    ASSERT_NO_FATAL_FAILURE(CreateWindow());
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    TFolderNode* mail = Find("Mail");
    ASSERT_NE(mail, nullptr);
    Select(mail);
    const std::string db = mail->D.DbId, folder = mail->D.FolderId;
    // The older window goes only now, after the newer one has attached its handlers and logged on.
    // If it cleared handlers that were not its own, the notice awaited below would never arrive.
    older.reset();

    auto bob = ConnectAs("bob", "bob-pass");
    TClientDataSet rec;
    rec.SetData(bob->Client().Call(
        "GetRecords", {Variant(db), Variant(folder), Variant(0), Variant(), Variant(std::string())}));
    ASSERT_TRUE(rec.Locate("record_title", Variant(std::string("Mailbox"))));
    rec.Edit();
    rec.FieldByName("record_title").SetAsString("Mailbox 3");
    rec.Post();
    bob->Client().Call("ApplyRecords", {Variant(db), rec.Delta(), Variant::Null()});
    ASSERT_TRUE(WaitFor([&] { return !form->ChangeQueue.empty(); })) << "the notice reached the newer window";
    form->TickTimerTimer();
    EXPECT_GE(Row("Mailbox 3"), 0);
    bob->Client().SetConnected(false);
}

TEST_F(BrowseTest, AUserWithoutTheRightIsRefusedByTheServer)
{
    LogOnAs("bob", "bob-pass");
    Find("Main database")->setExpanded(true);
    TFolderNode* web = Find("Web accounts");
    ASSERT_NE(web, nullptr);
    Select(web);
    auto* tv = form->frmFolders->tvFolders;
    QTest::keyClick(tv, Qt::Key_F2);
    EXPECT_EQ(tv->findChild<QLineEdit*>(), nullptr) << "no editor without the modify right";

    // Forced past the window's own check, the stand-in refuses and the user sees why.
    tv->editItem(web);
    // Opening the editor through the tree's own editItem() passes by the F2 check, so the rename
    // goes as far as the server's refusal.
    auto* editor = tv->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, "Mine");
    std::string shown;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        shown = test::MessageText(d);
        d.accept();
    });
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_EQ(shown, "You have no permissions to perform this operation.");
    // After the refusal the node must hold the old name again, not the text the user typed.
    EXPECT_EQ(web->D.Name, "Web accounts");
}

TEST_F(BrowseTest, TwoServersInTheTreeAndSelectingTheSecondConnectsToIt)
{
    // The second peer is a process of its own with its own port. It uses the same certificate
    // files as the main one, and the port and fingerprint it reports are given to the entry below.
    TSessionPeer second({"--sample", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile}, "127.0.0.1",
                        true);
    LogOnAs("alice", "alice-pass");
    auto entry = std::make_unique<TServerInfo>();
    TServerInfo* other = entry.get();
    other->Name = "Branch office";
    other->Client().SetHost("127.0.0.1");
    other->Client().SetPort(second.Port);
    other->Client().SetServerFingerprint(second.Fingerprint);
    other->UserName = "alice";
    other->SetPassword("alice-pass");
    // The list takes over ownership of the entry. The raw pointer stays valid because the object
    // itself does not move, only the unique_ptr that holds it.
    ServerList().push_back(std::move(entry));
    // The entry is added without the "Add server..." dialog, so the window's handlers have to be
    // attached here by hand.
    form->AssignClientEvents(other->Client());
    form->RefreshViews(7);

    auto* tv = form->frmFolders->tvFolders;
    // With two servers the roots are the servers, where with a single one they are its databases.
    ASSERT_EQ(tv->topLevelItemCount(), 2);
    EXPECT_EQ(TfrmFolders::Node(tv->topLevelItem(0))->D.Server, &MainServer())
        << "the main server sorts first";
    TFolderNode* branch = TfrmFolders::Node(tv->topLevelItem(1));
    EXPECT_EQ(branch->D.Name, "Branch office");
    // Neither adding the entry nor reloading the tree may open a connection to it.
    EXPECT_FALSE(other->Client().IsConnected());
    Select(branch);
    EXPECT_EQ(&ActiveClient(), &other->Client()) << "the current connection follows the selection";
    form->acConnectSvr->Execute();
    EXPECT_TRUE(other->Client().IsConnected());
    EXPECT_GT(branch->childCount(), 0) << "its databases are listed";
    EXPECT_EQ(form->frmFolders->GetNodePath(branch), "@Branch office");
}

// Servers from the tree: "Add server...", "Server properties..." and "Remove server" through their
// dialogs, against a second stand-in.
class ServerTreeTest : public BrowseTest
{
protected:
    // The order matters: the base class prepares the certificate and the window, the second peer
    // then starts with that certificate, and the logon comes last. SecondArgs() is called from
    // here and not from a constructor, where a derived class's override would not yet be used.
    void SetUp() override
    {
        BrowseTest::SetUp();
        std::vector<std::string> args = SecondArgs();
        args.insert(args.end(), {"--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile});
        second = std::make_unique<TSessionPeer>(args, "127.0.0.1", true);
        LogOnAs("alice", "alice-pass");
    }
    // A derived fixture overrides this to start the second peer with other options. The
    // certificate arguments are added by SetUp.
    virtual std::vector<std::string> SecondArgs() { return {"--sample"}; }
    void TearDown() override
    {
        // The extra entries go first, while the window and the second peer still exist. Entry 0 is
        // the main server and is left to the base class.
        while (ServerList().size() > 1)
            ServerList().pop_back(); // lets go of a form-fill fetch, then disconnects
        BrowseTest::TearDown();
    }
    // Adds "Branch office" on the second stand-in through the dialog, with the main credentials.
    // With AskPassword the dialog's "Always ask" box is ticked; Then queues the answers to the
    // dialogs that follow it.
    TServerInfo* AddBranch(bool AskPassword = false, const std::function<void()>& Then = {})
    {
        // The handler runs inside acAddServer->Execute() further down, so the references it
        // captures are still valid when it is used.
        vcl::TModalSeam::AnswerNext([&, AskPassword](QDialog& d) {
            auto& f = dynamic_cast<TAddServerForm&>(d);
            EXPECT_TRUE(f.edServer->isEnabled());
            QTest::keyClicks(f.edServer, "127.0.0.1");
            f.edPort->SetValue(std::stod(second->Port));
            QTest::keyClicks(f.edFingerprint, QString::fromStdString(second->Fingerprint));
            f.edConnName->clear();
            QTest::keyClicks(f.edConnName, "Branch office");
            EXPECT_FALSE(f.cbAskPassword->isChecked());
            if (AskPassword) {
                // The click is aimed at the box itself, six pixels from the left at mid-height.
                // The centre of a wide check box can lie beyond its label, where a click changes
                // nothing.
                QTest::mouseClick(f.cbAskPassword, Qt::LeftButton, {},
                                  QPoint(6, f.cbAskPassword->height() / 2));
                EXPECT_TRUE(f.cbAskPassword->isChecked());
            }
            QTest::mouseClick(f.btOk, Qt::LeftButton);
        });
        // Answers are used in the order they are queued. The one for the add dialog is already
        // waiting, so those added here serve the logon or passcode dialogs that follow it.
        if (Then) Then();
        form->acAddServer->Execute();
        // The pointer belongs to the server list and is valid only as long as the entry stays
        // there. It is null if the dialog did not add a server.
        return ServerList().size() == 2 ? ServerList().back().get() : nullptr;
    }
    // Only the roots are searched, so this finds a server only while the tree shows servers as
    // roots. It returns null if none has the name.
    TFolderNode* ServerNode(const std::string& Name)
    {
        auto* tv = form->frmFolders->tvFolders;
        for (int i = 0; i < tv->topLevelItemCount(); ++i)
            if (TfrmFolders::Node(tv->topLevelItem(i))->D.Name == Name)
                return TfrmFolders::Node(tv->topLevelItem(i));
        return nullptr;
    }
    // The stored server list entry N (1 = the main server), as name -> text.
    std::map<std::string, std::string> Stored(int N)
    {
        std::map<std::string, std::string> out;
        TUserSettings& us = MainClient().GetUserSettings();
        // A missing section gives an empty map, the same result as an entry without any of the
        // listed values.
        if (!us.OpenSection("Servers")) return out;
        TSettingsSection values;
        values.Assign(us.Section().ReadList("Server" + std::to_string(N)));
        // Values that are not stored are left out of the map, so count() tells a missing value
        // from a blank one.
        for (const char* k : {"Name", "Server", "Port", "Fingerprint", "User", "Password"})
            if (values.ValueExists(k)) out[k] = VarToStr(values.ReadValue(k));
        return out;
    }
    std::unique_ptr<TSessionPeer> second;
};

TEST_F(ServerTreeTest, AnAddedServerConnectsWithTheMainServersCredentialsAndIsStored)
{
    TServerInfo* branch = AddBranch();
    ASSERT_NE(branch, nullptr);
    EXPECT_EQ(form->frmFolders->tvFolders->topLevelItemCount(), 2);
    TFolderNode* node = ServerNode("Branch office");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(form->frmFolders->tvFolders->currentItem(), node) << "the new server is focused";
    EXPECT_TRUE(branch->Client().IsConnected()) << "expanding it connected with alice's credentials";
    EXPECT_EQ(branch->UserName, "alice");
    EXPECT_GT(node->childCount(), 0) << "its databases are listed";
    const auto stored = Stored(2);
    // at() throws for a missing key. Asking count() first turns a missing value into a readable
    // comparison failure.
    EXPECT_EQ(stored.count("Name") ? stored.at("Name") : "", "Branch office");
    EXPECT_EQ(stored.count("Port") ? stored.at("Port") : "", second->Port);
    EXPECT_EQ(stored.count("User") ? stored.at("User") : "", "alice") << "kept once the logon succeeded";
}

TEST_F(ServerTreeTest, PropertiesRenameWithoutReconnectingAndAConnectionChangeDisconnects)
{
    TServerInfo* branch = AddBranch();
    ASSERT_NE(branch, nullptr);
    ASSERT_TRUE(branch->Client().IsConnected());
    // Without a stored password a dropped connection stays dropped, so a reconnect would show.
    branch->SetPassword("");
    Select(ServerNode("Branch office"));

    // The first pass through the dialog changes the name only. It also checks that the dialog
    // opened with the values of the selected server.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAddServerForm&>(d);
        EXPECT_EQ(f.windowTitle(), "Server properties");
        EXPECT_EQ(f.edServer->text(), "127.0.0.1");
        EXPECT_EQ(f.edConnName->text(), "Branch office");
        f.edConnName->clear();
        QTest::keyClicks(f.edConnName, "Branch");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    form->acServerProps->Execute();
    ASSERT_NE(ServerNode("Branch"), nullptr) << "the node shows the new name";
    EXPECT_EQ(ServerNode("Branch office"), nullptr);
    EXPECT_TRUE(branch->Client().IsConnected()) << "a new name keeps the connection";
    EXPECT_EQ(Stored(2)["Name"], "Branch");

    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAddServerForm&>(d);
        // The main peer's port is used because it is sure to differ from the second peer's. The
        // test does not expect a new connection there, only that the old one is dropped.
        f.edPort->SetValue(std::stod(peer->Port));
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    // The rename queued a fetch of the form-fill rules over this connection: the change drops it
    // without an error message.
    form->acServerProps->Execute();
    EXPECT_FALSE(branch->Client().IsConnected()) << "another port drops the connection";
    EXPECT_EQ(branch->Client().GetPort(), peer->Port);

    // The main server: only its name can change.
    Select(TfrmFolders::Node(form->frmFolders->tvFolders->topLevelItem(0)));
    // The properties command works on the current server, so the selection must have moved to the
    // main one before the dialog opens.
    ASSERT_EQ(&ActiveClient(), &MainClient());
    const std::string host = MainClient().GetHost();
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAddServerForm&>(d);
        EXPECT_FALSE(f.edServer->isEnabled());
        EXPECT_FALSE(f.edPort->isEnabled());
        EXPECT_FALSE(f.edFingerprint->isEnabled());
        EXPECT_FALSE(f.cbAskPassword->isEnabled());
        EXPECT_TRUE(f.edConnName->isEnabled());
        f.edConnName->clear();
        QTest::keyClicks(f.edConnName, "Head office");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    form->acServerProps->Execute();
    EXPECT_NE(ServerNode("Head office"), nullptr);
    EXPECT_TRUE(MainClient().IsConnected());
    EXPECT_EQ(MainClient().GetHost(), host);
}

TEST_F(ServerTreeTest, RemovingAsksFirstAndTheMainServerCannotBeRemoved)
{
    TServerInfo* branch = AddBranch();
    ASSERT_NE(branch, nullptr);

    // The main server: nothing happens, no question.
    Select(TfrmFolders::Node(form->frmFolders->tvFolders->topLevelItem(0)));
    form->acRemoveServer->Execute();
    // No answer was queued, so a dialog would have been recorded as unanswered. The empty text
    // shows that none opened.
    EXPECT_EQ(vcl::TModalSeam::Unanswered(), "");
    EXPECT_EQ(ServerList().size(), 2u);

    Select(ServerNode("Branch office"));
    // Selecting the node has to make its client the current one first, since that decides which
    // server the command offers to remove.
    ASSERT_EQ(&ActiveClient(), &branch->Client());
    std::string shown;
    test::AnswerBox(shown, "Btn1"); // No
    form->acRemoveServer->Execute();
    EXPECT_EQ(shown, "Are you sure you want to remove server 'Branch office'?");
    EXPECT_EQ(ServerList().size(), 2u);
    EXPECT_NE(ServerNode("Branch office"), nullptr);

    // The two versions get different numbers that can be recognised later. Removing the server has
    // to delete the entry under its name, 3, and must not leave the general one at 4.
    form->Section().WriteValue("FormFillInfoVer.Branch office", Variant(int32_t(3)));
    form->Section().WriteValue("FormFillInfoVer", Variant(int32_t(4)));
    test::AnswerBox(shown, "Btn0"); // Yes
    form->acRemoveServer->Execute();
    // The list owned the entry that "branch" points to, so the pointer is not used from here on.
    EXPECT_EQ(ServerList().size(), 1u);
    EXPECT_FALSE(form->Section().ValueExists("FormFillInfoVer.Branch office"));
    // The key may be missing, which reads as 0, or may already hold a newly fetched version. Both
    // count as forgotten, so the check only rules out the old 4.
    EXPECT_NE(VarToInt(form->Section().ReadValueDef("FormFillInfoVer", Variant(int32_t(0)))), 4)
        << "the old version is forgotten, so the rules are fetched again";
    EXPECT_EQ(ServerNode("Branch office"), nullptr);
    EXPECT_EQ(&ActiveClient(), &MainClient()) << "the main server's client is current again";
    EXPECT_TRUE(Stored(2).empty()) << "the stored list has no second server";
    EXPECT_NE(Find("Main database"), nullptr) << "one server: the databases are the roots again";
}

// A second server that asks for a second factor (the stand-in's passcode 123456).
class SecondFactorServerTest : public ServerTreeTest
{
protected:
    std::vector<std::string> SecondArgs() override
    {
        return {"--sample", "--mfa", "--mfa-passcode", "123456"};
    }
    // Answers the next dialog as the multi-factor dialog with the passcode; anything else is
    // kept in Other and closed.
    void AnswerPasscode(int& Asked, std::string& Other)
    {
        // The cast to a pointer gives null for another kind of dialog. Such a dialog is rejected
        // and its text kept, so the test goes on and can report what appeared. Asked and Other are
        // held by reference and must live until the dialog has been answered.
        vcl::TModalSeam::AnswerNext([&Asked, &Other](QDialog& d) {
            auto* f = dynamic_cast<TProcess2FAForm*>(&d);
            if (!f) {
                Other = test::MessageText(d);
                d.reject();
                return;
            }
            ++Asked;
            QTest::mouseClick(f->btPasscode, Qt::LeftButton);
            QTest::keyClicks(f->edPasscode, "123456");
            QTest::mouseClick(f->btContinue, Qt::LeftButton);
        });
    }
    // Answers the next dialog as the server's logon dialog, keeping the user name it offered.
    void AnswerLogon(std::string& OfferedUser)
    {
        vcl::TModalSeam::AnswerNext([&OfferedUser](QDialog& d) {
            auto* f = dynamic_cast<TLogonForm*>(&d);
            ASSERT_NE(f, nullptr) << test::MessageText(d);
            // The offered name is read before the field is cleared, so a test can check whether
            // the last user was remembered.
            OfferedUser = f->frmLogon->edUserName->text().toStdString();
            f->frmLogon->edUserName->clear();
            QTest::keyClicks(f->frmLogon->edUserName, "alice");
            QTest::keyClicks(f->frmLogon->edPassword, "alice-pass");
            QTest::mouseClick(f->btOk, Qt::LeftButton);
        });
    }
    // Selects the branch's node (the logon may have restored it as the current one already).
    void SelectBranch()
    {
        TFolderNode* n = ServerNode("Branch office");
        ASSERT_NE(n, nullptr);
        if (form->frmFolders->tvFolders->currentItem() != n) Select(n);
        ASSERT_EQ(&ActiveClient(), &ServerList().back()->Client());
    }
    // Logs off and on again: the extra servers come back from the server-side settings.
    TServerInfo* LogOnAgain()
    {
        form->LogOff();
        // Logging off drops the extra servers and destroys their entries. Pointers from before are
        // invalid afterwards, and the new entry's pointer is returned instead.
        EXPECT_EQ(ServerList().size(), 1u);
        LogOnAs("alice", "alice-pass");
        return ServerList().size() == 2 ? ServerList().back().get() : nullptr;
    }
};

TEST_F(SecondFactorServerTest, AServerLoadedFromTheSettingsAsksForItsSecondFactorAndHearsItsChanges)
{
    int asked = 0;
    std::string other;
    // Two answers are queued in order: one for the add dialog and, through the second argument,
    // one for the passcode dialog that opens as the new server connects.
    ASSERT_NE(AddBranch(false, [&] { AnswerPasscode(asked, other); }), nullptr);
    ASSERT_EQ(asked, 1) << other;
    ASSERT_TRUE(ServerList()[1]->Client().IsLoggedOn());

    TServerInfo* branch = LogOnAgain();
    ASSERT_NE(branch, nullptr);
    // A server read back from the settings is listed without being connected. The connection, and
    // with it the passcode dialog, comes only with the connect command below.
    EXPECT_FALSE(branch->Client().IsConnected());
    SelectBranch();
    AnswerPasscode(asked, other);
    form->acConnectSvr->Execute();
    EXPECT_EQ(asked, 2) << "the second factor was asked for: " << other;
    EXPECT_EQ(other, "");
    ASSERT_TRUE(branch->Client().IsLoggedOn());

    // Bob, in a program of his own, renames a record on the branch server: the window hears it.
    TSekvarClient bob;
    // Bob's client is set up by hand because it has to reach the second peer, which also asks for
    // a passcode.
    bob.SetHost("127.0.0.1");
    bob.SetPort(second->Port);
    bob.SetServerFingerprint(second->Fingerprint);
    // This answers the second factor without a dialog, so it must be in place before the logon.
    // The text is a list of name=value lines with the same passcode the peer was started with.
    bob.OnMFA = [](TSekvarClient&, TStringList& list, TStream*) {
        list.SetTextStr("status=auth\r\ndevice=D1\r\nmethod=passcode\r\npasscode=123456");
        return true;
    };
    bob.SetConnected(true);
    ASSERT_EQ(bob.Logon("bob", "bob-pass"), 0);
    TClientDataSet dbs;
    // Bob has no tree to take ids from, so the database, the folder and the record are each found
    // by name, with each answer supplying the id for the next call.
    dbs.SetData(bob.Call("GetDatabases", {Variant(std::string())}));
    ASSERT_TRUE(dbs.Locate("db_name", Variant(std::string("Main database"))));
    const std::string db = dbs.FieldByName("db_id").AsString();
    // The queue must be empty before Bob changes anything, so that the entry found later comes
    // from his change.
    ASSERT_TRUE(form->ChangeQueue.empty());
    TClientDataSet folders;
    folders.SetData(bob.Call("GetFolders", {Variant(db), Variant(), Variant()}));
    ASSERT_TRUE(folders.Locate("folder_name", Variant(std::string("Mail"))));
    const std::string folder = folders.FieldByName("folder_id").AsString();
    TClientDataSet rec;
    rec.SetData(bob.Call("GetRecords",
                         {Variant(db), Variant(folder), Variant(0), Variant(), Variant(std::string())}));
    ASSERT_TRUE(rec.Locate("record_title", Variant(std::string("Mailbox"))));
    rec.Edit();
    rec.FieldByName("record_title").SetAsString("Mailbox 2");
    rec.Post();
    bob.Call("ApplyRecords", {Variant(db), rec.Delta(), Variant::Null()});
    ASSERT_TRUE(WaitFor([&] { return !form->ChangeQueue.empty(); }))
        << "the change notice reached the window";
    EXPECT_EQ(form->ChangeQueue.front().ServerId, branch->Id);
    bob.SetConnected(false);
}

TEST_F(SecondFactorServerTest, AlwaysAskSurvivesWhenTheLastUserIsNotRemembered)
{
    AppOptions().RememberLastUser = false; // as a policy can force
    // The option is shared by the whole program, so it must be set back even when an assertion
    // leaves the test early. The destructor takes care of that.
    struct TRestore {
        ~TRestore() { AppOptions().RememberLastUser = true; }
    } restore;
    int asked = 0;
    std::string other, offered;
    // Three dialogs follow one another here: the add dialog with "Always ask" ticked, the logon
    // dialog that this causes, and the passcode dialog. The answers are queued in that order.
    ASSERT_NE(AddBranch(true,
                        [&] {
                            AnswerLogon(offered);
                            AnswerPasscode(asked, other);
                        }),
              nullptr);
    ASSERT_EQ(asked, 1) << other;
    ASSERT_TRUE(ServerList()[1]->Client().IsLoggedOn());
    auto stored = Stored(2);
    // A mark is stored in the place of the password. It is what tells the program to ask again
    // after the settings are reloaded, even with no user name stored beside it.
    EXPECT_EQ(stored["Password"], TServerInfo::AskPasswordMark);
    EXPECT_EQ(stored.count("User"), 0u);

    TServerInfo* branch = LogOnAgain();
    ASSERT_NE(branch, nullptr);
    EXPECT_TRUE(branch->AskPassword()) << "still asks";
    SelectBranch();
    AnswerLogon(offered);
    AnswerPasscode(asked, other);
    form->acConnectSvr->Execute();
    EXPECT_EQ(offered, "") << "no user name offered";
    EXPECT_EQ(asked, 2) << other;
    ASSERT_TRUE(branch->Client().IsLoggedOn());
    stored = Stored(2);
    EXPECT_EQ(stored["Password"], TServerInfo::AskPasswordMark) << "no password stored after the logon";
    EXPECT_EQ(stored.count("User"), 0u);
}

// Link cells open on a left click: a web address at once through the desktop, anything else after
// a question that shows the target with its field macros expanded and protected values masked.
class LinkCellTest : public BrowseTest
{
protected:
    void SetUp() override
    {
        BrowseTest::SetUp();
        // The handler records the address and reports success, so a test can check what would have
        // been opened while nothing is started on the desktop.
        vcl::SetDesktopOpenHandler([this](const QUrl& u) {
            opened.push_back(u.toString().toStdString());
            return true;
        });
        vcl::SetProgramStartHandler(
            [this](const std::vector<std::string>& argv) { started.push_back(argv); });
        LogOnAs("alice", "alice-pass");
        Find("Main database")->setExpanded(true);
        Select(Find("Web accounts"));
    }
    // Both handlers hold a pointer to this fixture and are set outside it. They must be taken away
    // before the fixture is destroyed.
    void TearDown() override
    {
        vcl::SetDesktopOpenHandler({});
        vcl::SetProgramStartHandler({});
        BrowseTest::TearDown();
    }
    // Stores Value as the Address of the record through the frame's apply path.
    void SetAddress(const std::string& Record, const std::string& Value)
    {
        auto& ds = form->frmRecords->cdsRecords;
        ds.SetRecNo(Row(Record) + 1);
        // The dataset is addressed by field name, which the grid column with the caption "Address"
        // supplies.
        const std::string field =
            form->frmRecords->gRecords->Columns()[Column("Address")].FieldName().toStdString();
        {
            // The hook is limited to this block, so that a later edit command does not store the
            // value again through a lambda whose locals are gone.
            test::TScopedHook editor(TfrmRecords::RecordEditor(), [&](TRecordEditRequest&) {
                ds.FieldByName(field).SetAsString(Value);
                return true;
            });
            form->acEditRecord->Execute();
        }
        ASSERT_EQ(form->frmRecords->CellText(Column("Address"), Row(Record)), Value);
    }
    // Clicks the start of the text in the record's Address cell.
    void ClickAddress(const std::string& Record)
    {
        auto* g = form->frmRecords->gRecords;
        const int c = g->IndicatorOffset() + Column("Address");
        const int row = g->TitleRows() + Row(Record) - g->TopRecord();
        // A cell outside the visible part has an empty rectangle. Scrolling changes the positions,
        // so the rectangle is read again afterwards.
        if (g->CellRect(c, row).isEmpty()) g->SetLeftCol(c); // scrolled into view
        const QRect r = g->CellRect(c, row);
        ASSERT_FALSE(r.isEmpty()) << "the Address cell is on screen";
        // The window is active again after a question, as on a desktop.
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        // Only the text acts as a link, not the whole cell. Five pixels from the left edge hits
        // the start of the text whatever its length.
        QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 5, r.center().y()));
        QCoreApplication::processEvents();
    }

    std::vector<std::string> opened;
    std::vector<std::vector<std::string>> started;
};

TEST_F(LinkCellTest, AWebAddressOpensDirectlyWithoutAQuestionOrTheEditor)
{
    int editorShown = 0;
    // The hook counts its calls and returns false, as if the user had cancelled. A click that
    // opened the editor would therefore be noticed without changing the record.
    TfrmRecords::RecordEditor() = [&](TRecordEditRequest&) { return ++editorShown, false; };
    ClickAddress("Bank");
    EXPECT_EQ(opened, std::vector<std::string>{"https://bank.example/logon"});
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(form->frmRecords->LinkClicked);
    EXPECT_EQ(editorShown, 0);

    // Away from the text, the cell is no link.
    opened.clear();
    auto* g = form->frmRecords->gRecords;
    const QRect title = g->CellRect(g->IndicatorOffset(), g->TitleRows() + Row("Bank") - g->TopRecord());
    QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, title.center());
    // The flag describes the last click only, so a click on a cell without a link has to clear it
    // again.
    EXPECT_FALSE(form->frmRecords->LinkClicked);
    EXPECT_TRUE(opened.empty());
}

// The mouse over a link's text shows the hand and underlines that cell's text; moved away, the
// cell is drawn as before and the hand goes.
TEST_F(LinkCellTest, TheLinkUnderTheMouseIsUnderlined)
{
    auto* g = form->frmRecords->gRecords;
    const int c = g->IndicatorOffset() + Column("Address");
    const int row = g->TitleRows() + Row("Bank") - g->TopRecord();
    if (g->CellRect(c, row).isEmpty()) g->SetLeftCol(c);
    const QRect r = g->CellRect(c, row);
    ASSERT_FALSE(r.isEmpty());
    // The pending painting is done at once, then only the Address cell is taken. The comparison
    // therefore does not react to changes in other cells.
    auto cellImage = [&] {
        g->viewport()->repaint();
        return g->viewport()->grab(r).toImage();
    };
    auto moveTo = [&](QPoint p) {
        QMouseEvent e(QEvent::MouseMove, p, g->viewport()->mapToGlobal(p), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
        QApplication::sendEvent(g->viewport(), &e);
    };
    const QRect title = g->CellRect(g->IndicatorOffset(), row);
    // The mouse starts on the title cell, so the first picture shows the link in its plain state.
    moveTo(title.center());
    const QImage plain = cellImage();
    moveTo(QPoint(r.left() + 5, r.center().y()));
    EXPECT_EQ(g->viewport()->cursor().shape(), Qt::PointingHandCursor);
    const QImage hot = cellImage();
    EXPECT_NE(hot, plain) << "the hot link is drawn underlined";
    moveTo(title.center());
    EXPECT_NE(g->viewport()->cursor().shape(), Qt::PointingHandCursor);
    // The picture must be identical to the first one, so no trace of the underline may remain.
    EXPECT_EQ(cellImage(), plain);
}

TEST_F(LinkCellTest, AProgramRunsOnlyAfterAQuestionThatMasksProtectedValues)
{
    // The quotes keep the program's path together. In the question the macros become "alice" and
    // "******", while the started program receives "alice" and the real password as separate
    // arguments.
    ASSERT_NO_FATAL_FAILURE(SetAddress("Bank", "\"/bin/echo\" %%User name%% %%Password%%"));
    std::string shown;
    test::AnswerBox(shown, "Btn1"); // No
    ASSERT_NO_FATAL_FAILURE(ClickAddress("Bank"));
    EXPECT_EQ(shown, "Do you want to run the program '/bin/echo alice ******'?");
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(opened.empty());

    test::AnswerBox(shown, "Btn0"); // Yes
    ASSERT_NO_FATAL_FAILURE(ClickAddress("Bank"));
    EXPECT_EQ(shown.find("b4nk-S3cret"), std::string::npos) << shown;
    // Each click on a link that names a protected field fetches it, audited by the server.
    auto& ds = form->frmRecords->cdsRecords;
    TClientDataSet::TRowScope scope(ds, Row("Bank"));
    // There were two clicks, one answered with No and one with Yes. The value is fetched in both
    // cases, so the server has audited two views.
    EXPECT_EQ(ProtectedViews(ds.FieldByName("record_id").AsString()), 2);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (std::vector<std::string>{"/bin/echo", "alice", "b4nk-S3cret"}))
        << "each value is one argument of its own: no shell splits or interprets it";
    EXPECT_TRUE(opened.empty());
}

TEST_F(LinkCellTest, ALocalFileOrAnotherSchemeIsOpenedOnlyAfterAQuestion)
{
    const std::string file = (env.Root() / "alice.txt").string();
    // The temporary stream is closed at the end of the statement, so the file exists with its
    // content before the first click.
    std::ofstream(file) << "x";
    ASSERT_NO_FATAL_FAILURE(SetAddress("Bank", (env.Root() / "%%User name%%.txt").string()));
    std::string shown;
    test::AnswerBox(shown, "Btn1");
    ASSERT_NO_FATAL_FAILURE(ClickAddress("Bank"));
    EXPECT_EQ(shown, "Do you want to open '" + file + "'?");
    EXPECT_TRUE(opened.empty());
    test::AnswerBox(shown, "Btn0");
    ASSERT_NO_FATAL_FAILURE(ClickAddress("Bank"));
    // The path is absolute and starts with a slash, so the address has three slashes after
    // "file:".
    EXPECT_EQ(opened, std::vector<std::string>{"file://" + file});

    opened.clear();
    // The smb scheme is no web address, so it leads to the question as well, again with the
    // protected value masked.
    ASSERT_NO_FATAL_FAILURE(SetAddress("Bank", "smb://files.example/%%Password%%"));
    test::AnswerBox(shown, "Btn1");
    ASSERT_NO_FATAL_FAILURE(ClickAddress("Bank"));
    EXPECT_EQ(shown, "Do you want to open 'smb://files.example/******'?");
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(started.empty());

    // A macro naming no field is an error shown to the user; nothing opens.
    ASSERT_NO_FATAL_FAILURE(SetAddress("Bank", "https://x.example/%%No such field%%"));
    // The queued button press closes the error box here. Nothing is opened by it, since the macro
    // could not be resolved.
    test::AnswerBox(shown, "Btn0");
    ASSERT_NO_FATAL_FAILURE(ClickAddress("Bank"));
    EXPECT_EQ(shown, "Field 'No such field' has not been found in the current record.");
    EXPECT_TRUE(opened.empty());
}

// The main window after logon: the tree, a folder's records and a selected record. With
// KASTELO_SCREENSHOT_DIR set (tools/screenshots.sh) it is saved there.
TEST_F(BrowseTest, MainWindowScreenshot)
{
    form->resize(980, 560);
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    Select(Find("Web accounts"));
    form->frmRecords->cdsRecords.SetRecNo(Row("Bank") + 1);
    form->frmRecords->gRecords->setFocus();
    // Pending layout and painting is finished before the picture is taken, so it shows the final
    // state.
    QCoreApplication::processEvents();
    const QPixmap shot = form->grab();
    test::KeepScreenshot(shot, "main-window.png");
}

TEST_F(BrowseTest, QueuedChangesMergePerDatabaseAndARemovedServersChangeIsDropped)
{
    // The changes are put into the queue directly, without a logon. The first reports records (2)
    // in folder f1, the second folders (1), in f2 of the same database. They merge into one entry,
    // whose flags end up as 1 and not 3 because db1 is not the focused database.
    form->QueueDataChange(MainClient(), Variant(std::string("db1")), Variant(std::string("f1")), 2);
    form->QueueDataChange(MainClient(), Variant(std::string("db1")), Variant(std::string("f2")), 1);
    ASSERT_EQ(form->ChangeQueue.size(), 1u);
    // Folders changed: the tree; records of a database that is not focused: nothing more.
    EXPECT_EQ(form->ChangeQueue.front().Flags, 1);
    EXPECT_TRUE(form->ChangeQueue.front().FolderId.IsEmpty()) << "two folders merge into the whole database";
    form->ChangeQueue.clear();

    // A change reported by a server that is removed before the tick refers to no entry any more.
    ServerList().push_back(std::make_unique<TServerInfo>());
    TServerInfo* extra = ServerList().back().get();
    form->QueueDataChange(extra->Client(), Variant(std::string("db9")), Variant::Null(), 1);
    ASSERT_EQ(form->ChangeQueue.size(), 1u);
    // The queue keeps the id of the server entry and not its address, and the id is copied here to
    // look the entry up after it has been removed.
    const uint64_t id = form->ChangeQueue.front().ServerId;
    EXPECT_EQ(form->ServerById(id), extra);
    ServerList().pop_back();
    ServerList().push_back(std::make_unique<TServerInfo>()); // may reuse the freed address
    EXPECT_EQ(form->ServerById(id), nullptr);
    // The entry no longer matches a server. The tick has to discard it instead of leaving it in
    // the queue for ever.
    form->TickTimerTimer();
    EXPECT_TRUE(form->ChangeQueue.empty());
    // This removes the extra entry again, so the list is back to what it was before the test added
    // to it.
    ServerList().pop_back();
}

TEST_F(BrowseTest, UndoCaptionCutsLongNames)
{
    // Without an operation the caption is the bare word. Otherwise the operation and the kind of
    // object follow, with the name in quotes if there is one: 3 and 6 give "delete, record".
    // Numbers it does not know appear as "?".
    EXPECT_EQ(TMainForm::UndoCaption(0, 0, ""), "Undo");
    EXPECT_EQ(TMainForm::UndoCaption(3, 6, "Bank"), "Undo (delete, record, 'Bank')");
    EXPECT_EQ(TMainForm::UndoCaption(99, 77, ""), "Undo (?, ?)");
    // Of the 60 characters the first 50 are kept and "..." is added inside the quotes, which keeps
    // the menu entry short.
    const std::string name(60, 'x');
    EXPECT_EQ(TMainForm::UndoCaption(2, 5, name), "Undo (update, folder, '" + std::string(50, 'x') + "...')");
}

} // namespace
} // namespace kastelo
