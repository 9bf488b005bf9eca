// Searching as a user does it: log on in the main window, type into the quick-search box, read
// and sort the results and go to a result, against kastelo-peer --session --sample as a separate
// process (its record of received calls shows what the window sent).
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QDockWidget>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>

#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/forms/RefreshTimer.h"
#include "client/grid/DBDataGrid.h"
#include "client/logon/LogonFrame.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "client/main/SearchFrame.h"
#include "core/common/FileUtils.h"
#include "core/rpc/ngMultiIO.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/SettingsLink.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/MainThread.h"
#include "platform/vcl/ActionList.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/QtMainThread.h"
#include "platform/vcl/UiClock.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/MessageText.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/peer/PeerModel.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;
using test::TSessionPeer;

std::string Id(const std::string& label)
{
    return peer::TPeerModel::SampleId(label);
}

// Fixture for the tests that need a logged-on main window. The helpers drive the real widgets with
// mouse and key events and read results back through the tree's nodes; Requests() then shows what
// reached the peer.
class SearchTest : public test::MainWindowFixture
{
protected:
    SearchTest()
    {
        // Set in the constructor because gtest runs it before SetUp, so the base fixture can
        // already see these values there. With the manual clock, time moves by clock.Advance() in
        // the test, which makes a delay such as the hint's two seconds exact.
        windowSize = QSize(1000, 640);
        activateWindow = false;
        manualClock = true;
    }
    void LogOn() { LogOnAs("alice", "alice-pass"); }
    // Types into the quick-search box and presses Enter.
    void QuickSearch(const QString& text)
    {
        // The click has to come first: while idle the box is read-only and holds the text "Quick
        // search...", and entering it clears both. Typing without that step would have no effect.
        QLineEdit* box = form->edQuickSearch;
        QTest::mouseClick(box, Qt::LeftButton);
        // Under a real X server without a window manager the window may not take the focus.
        if (!box->hasFocus() && QGuiApplication::platformName() != "offscreen") form->edQuickSearchEnter();
        // An ASSERT in a helper ends the helper only; the calling test goes on, and its own checks
        // on the results then fail too.
        ASSERT_FALSE(box->isReadOnly());
        // Selecting everything lets the typed text replace what an earlier search left, so
        // searches can follow each other: "bank", then "mail", not "bankmail".
        box->selectAll();
        QTest::keyClicks(box, text);
        QTest::keyClick(box, Qt::Key_Return);
    }
    // The request texts of the searches the stand-in received.
    std::vector<std::string> Requests()
    {
        std::vector<std::string> out;
        // A call's parameters arrive either as an array, whose first item is taken as the request
        // text, or as a single value. Values that are not text are passed over, and the order
        // received is kept.
        for (const auto& p : peer->ReceivedOf(ngCmdCall)) {
            const Variant v = ngIsArray(p.Params) ? ngArrayItems(p.Params).front() : p.Params;
            if (!ngIsText(v)) continue;
            const std::string text = ngVarToStr(v);
            // Searches only: the quiet reminders query after logon is not one.
            if (text.rfind("Text=", 0) == 0) out.push_back(text);
        }
        return out;
    }
    QTreeWidget* Tree() { return form->frmSearchResults->tvResults; }
    static TSearchNode* Node(QTreeWidgetItem* i) { return TfrmSearch::Node(i); }
    // Texts of column Column of a group's record nodes, in the order shown.
    static std::vector<std::string> Column(QTreeWidgetItem* group, int column)
    {
        // Reads the nodes rather than the painted items, going through the children by their
        // current position, so the result changes with each sort and can be compared directly with
        // the expected order.
        std::vector<std::string> out;
        for (int i = 0; i < group->childCount(); ++i)
            out.push_back(Node(group->child(i))->CellText(column));
        return out;
    }
    static std::vector<std::string> Captions(QTreeWidgetItem* group)
    {
        // The captions come from the group's own column list. A caption's index here is also the
        // index CellText() takes for the records of that group, which is how the tests find the
        // "User name" cells.
        std::vector<std::string> out;
        for (const auto& c : Node(group)->D.Columns)
            out.push_back(c.Caption);
        return out;
    }
    void AddRecords(const std::string& folder, int count, const std::string& prefix)
    {
        // Goes over the peer's control connection, not the window's session. The records land in
        // the named folder of the "main" database, titled with the prefix and a number from 1:
        // prefix "Zeta" and count 3 give "Zeta 1" to "Zeta 3". The tests call it before LogOn().
        peer->Control().Call("Peer.Model.AddRecords", {Variant(Id("main")), Variant(Id(folder)),
                                                       Variant(int32_t(count)), Variant(prefix)});
    }
    void ClickHeader(int section)
    {
        // The header is a scroll area, so the click must go to its viewport.
        // sectionViewportPosition() allows for horizontal scrolling, and the point lies 5 pixels
        // inside the section at half its height. A second click on the same section reverses the
        // order.
        QHeaderView* h = Tree()->header();
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                          QPoint(h->sectionViewportPosition(section) + 5, h->height() / 2));
    }
};

// Follows one search through all its stages: the idle box, the request, the tree of database,
// group and record, going to the record, and logging off.
TEST_F(SearchTest, AQuickSearchForATitleShowsItsGroupAndLocatesIt)
{
    LogOn();
    EXPECT_EQ(form->edQuickSearch->text(), "Quick search...") << "the idle look";
    EXPECT_TRUE(form->edQuickSearch->isReadOnly());
    EXPECT_FALSE(form->tbSearchResults->isVisible());
    // Another folder is open, so that locating has to move.
    Find("Main database")->setExpanded(true);
    form->frmFolders->FocusNode(Find("Servers"));
    // Calling the selection timer's handler directly opens the focused folder at once, without
    // waiting for the timer.
    form->frmFoldersFoldersSelectionTimerTimer();
    // The focused node sets the scope of the search. On a database row the request carries that
    // database's id and an empty FolderId, with Recursive=1 to take in the folders below.
    form->frmFolders->FocusNode(Find("Main database"));
    QuickSearch("bank");

    // Comparing with a list of one also proves that a single search was sent, not one for each key
    // typed. Each request line ends with a line break, the last one included.
    EXPECT_EQ(Requests(), std::vector<std::string>{"Text=bank\r\nIgnoreCase=1\r\nDbId=" + Id("main") +
                                                   "\r\nFolderId=\r\nRecursive=1\r\n"});
    ASSERT_TRUE(form->tbSearchResults->isVisible());
    EXPECT_EQ(form->txSearchResults->text(), "Search results");
    EXPECT_EQ(form->FoundText, "Records found: 1");
    EXPECT_TRUE(Tree()->hasFocus());
    ASSERT_EQ(Tree()->topLevelItemCount(), 1);
    QTreeWidgetItem* db = Tree()->topLevelItem(0);
    EXPECT_EQ(Node(db)->CellText(0), "Main database");
    ASSERT_EQ(db->childCount(), 1);
    QTreeWidgetItem* group = db->child(0);
    const auto captions = Captions(group);
    // Guards the two index accesses that follow; a shorter list would otherwise be read past its
    // end.
    ASSERT_GE(captions.size(), 3u);
    EXPECT_EQ(captions[0], "Title") << "the title first";
    EXPECT_EQ(captions[1], "Folder") << "the folder second";
    EXPECT_NE(std::find(captions.begin(), captions.end(), "User name"), captions.end());
    EXPECT_EQ(std::find(captions.begin(), captions.end(), "Password"), captions.end())
        << "hidden in the fields folder's layout, hidden here";
    ASSERT_EQ(group->childCount(), 1);
    QTreeWidgetItem* bank = group->child(0);
    EXPECT_EQ(Node(bank)->CellText(0), "Bank");
    EXPECT_EQ(Node(bank)->CellText(1), "Web accounts");
    EXPECT_EQ(Tree()->currentItem(), bank) << "the first result has the focus";
    EXPECT_EQ(Tree()->headerItem()->text(0), "Title");
    // The history keeps the text.
    EXPECT_EQ(form->Section().ReadList("SearchHistory")[0], "bank");

    // Enter goes to the record: its folder is selected and its row is current.
    QTest::keyClick(Tree(), Qt::Key_Return);
    EXPECT_EQ(form->frmFolders->CurrentNode(), Find("Web accounts"));
    auto& ds = form->frmRecords->cdsRecords;
    ASSERT_TRUE(ds.Active());
    EXPECT_EQ(ds.FieldByName("record_id").AsString(), Id("bank"));

    // Logging off drops the results of this user.
    form->LogOff();
    EXPECT_FALSE(form->tbSearchResults->isVisible());
    EXPECT_EQ(Tree()->topLevelItemCount(), 0);
}

TEST_F(SearchTest, TheBoxStaysInTheNarrowWindowBesideALongUndoCaptionAndCtrlFReachesIt)
{
    LogOn();
    // An undo the server offers after a database was deleted.
    MainClient().UndoId = 7;
    MainClient().UndoAction = 3;
    MainClient().UndoObjectKind = 1;
    MainClient().UndoTitle = "Team DB";
    form->UndoListChanged(MainClient());
    ASSERT_EQ(form->acUndo->Caption(), "Undo (delete, database, 'Team DB')");
    QLineEdit* box = form->edQuickSearch;
    for (int width : {1400, 1000, 760, 560}) {
        SCOPED_TRACE(width);
        form->resize(width, 600);
        // Lets the layout settle after the resize; the positions read below would otherwise still
        // belong to the previous width.
        QCoreApplication::processEvents();
        // The window does not go below its minimum width. If that were 600, the request for 560
        // would leave it at 600, so the larger of the two values is expected.
        ASSERT_EQ(form->width(), std::max(width, form->minimumWidth()));
        EXPECT_TRUE(box->isVisible()) << "not in the tool bar's overflow";
        // Maps the box into window coordinates, because a visible widget can still be partly
        // outside the window. contains() demands that the whole rectangle lies inside.
        const QRect at(box->mapTo(form.get(), QPoint(0, 0)), box->size());
        EXPECT_TRUE(form->rect().contains(at)) << "inside the window";
        EXPECT_GE(box->width(), box->minimumWidth());
    }

    // Ctrl+F from the grid: the box takes the focus, ready for typing.
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    Find("Main database")->setExpanded(true);
    form->frmFolders->FocusNode(Find("Web accounts"));
    form->frmFoldersFoldersSelectionTimerTimer();
    form->frmRecords->gRecords->setFocus();
    QTest::keyClick(form->frmRecords->gRecords, Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(box->hasFocus());
    EXPECT_FALSE(box->isReadOnly()) << "the idle text is gone";
    // Typed without a click first, unlike QuickSearch(), so this works only if the shortcut itself
    // has ended the idle state.
    QTest::keyClicks(box, "bank");
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(form->FoundText, "Records found: 1");
}

TEST_F(SearchTest, AResultOpensItsFolderWithItsRecordSelectedAlone)
{
    LogOn();
    Find("Main database")->setExpanded(true);
    // The folder is open with another row selected: locating selects the result alone.
    form->frmFolders->FocusNode(Find("Web accounts"));
    form->frmFoldersFoldersSelectionTimerTimer();
    auto& grid = *form->frmRecords->gRecords;
    auto& ds = form->frmRecords->cdsRecords;
    ASSERT_TRUE(ds.Locate("record_title", Variant(std::string("Alice's secret"))));
    // Marks the other row as selected before the search. If locating merely added the result to
    // the selection, the count checked at the end would be 2 instead of 1.
    grid.SelectedRows().SetCurrentRowSelected(true);
    QuickSearch("bank");
    ASSERT_EQ(form->FoundText, "Records found: 1");

    QTest::keyClick(Tree(), Qt::Key_Return);
    EXPECT_EQ(form->frmFolders->CurrentNode(), Find("Web accounts"));
    ASSERT_TRUE(ds.Active());
    EXPECT_EQ(ds.FieldByName("record_id").AsString(), Id("bank"));
    EXPECT_EQ(grid.SelectedRows().Count(), 1) << "the record is the grid's selection";
    EXPECT_TRUE(grid.SelectedRows().GetCurrentRowSelected());
}

TEST_F(SearchTest, ALineBreakInTheSearchTextStaysInsideTheTextLine)
{
    LogOn();
    form->frmFolders->FocusNode(Find("Main database"));
    // Pasted text with line breaks that look like request lines of their own.
    const QString pasted = "Bank\nDbId=" + QString::fromStdString(Id("archive")) + "\r\nAlarmed=1";
    QApplication::clipboard()->setText(pasted);
    QLineEdit* box = form->edQuickSearch;
    QTest::mouseClick(box, Qt::LeftButton);
    box->setText(pasted); // as a paste would leave it, whatever the clipboard does with line breaks
    ASSERT_TRUE(box->text().contains('\n'));
    std::string shown;
    // The answer must be armed before Enter is pressed: the search ends in a modal message, and
    // the key click does not return until that dialog has been closed.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        shown = test::MessageText(d);
        d.accept();
    });
    QTest::keyClick(box, Qt::Key_Return);
    const auto sent = Requests();
    ASSERT_EQ(sent.size(), 1u);
    TStringList lines;
    lines.SetText(sent[0]);
    // The five lines are Text, IgnoreCase, DbId, FolderId and Recursive. A break let through from
    // the pasted text would raise the count.
    ASSERT_EQ(lines.Count(), 5) << sent[0];
    // Each line break character becomes one space: the single "\n" after "Bank" gives one space,
    // and the "\r\n" before "Alarmed" gives two.
    EXPECT_EQ(lines[0], "Text=Bank DbId=" + Id("archive") + "  Alarmed=1");
    EXPECT_EQ(lines.Values("DbId"), Id("main")) << "the focused database, not the pasted one";
    // Values() gives an empty string for a name that has no line of its own, so "Alarmed=1" has
    // remained part of the search text.
    EXPECT_EQ(lines.Values("Alarmed"), "");
    EXPECT_EQ(shown, "No records found.");
    EXPECT_FALSE(form->tbSearchResults->isVisible());
    EXPECT_EQ(form->FoundText, "Records found: 0");
}

// The two sets of records share a prefix, so one search finds 3 + 2 = 5 records that belong to two
// fields folders with different columns.
TEST_F(SearchTest, TwoFieldsFoldersGiveTwoGroupsAndAHeaderClickSortsInsideEach)
{
    AddRecords("web", 3, "Zeta");
    AddRecords("servers", 2, "Zeta");
    LogOn();
    form->frmFolders->FocusNode(Find("Main database"));
    QuickSearch("zeta");
    ASSERT_TRUE(form->tbSearchResults->isVisible());
    EXPECT_EQ(form->FoundText, "Records found: 5");
    ASSERT_EQ(Tree()->topLevelItemCount(), 1) << "one database node";
    QTreeWidgetItem* db = Tree()->topLevelItem(0);
    ASSERT_EQ(db->childCount(), 2) << "one group per fields folder";
    // The order of the groups is not assumed. The web group is recognised by its fields folder id
    // and the other child is taken as servers, which the next check confirms.
    QTreeWidgetItem* web = Node(db->child(0))->D.FieldsFolderId == Id("web") ? db->child(0) : db->child(1);
    QTreeWidgetItem* servers = web == db->child(0) ? db->child(1) : db->child(0);
    EXPECT_EQ(Node(servers)->D.FieldsFolderId, Id("servers"));
    // Each group has its own headings.
    EXPECT_EQ(Captions(servers), (std::vector<std::string>{"Title", "Folder", "Host"}));
    const auto webCaptions = Captions(web);
    EXPECT_NE(std::find(webCaptions.begin(), webCaptions.end(), "User name"), webCaptions.end());
    // A group's own row shows its captions as cells, so cell 2 of the servers heading reads
    // "Host", while cell 2 of a record below it holds that record's host.
    EXPECT_EQ(Node(servers)->CellText(2), "Host");
    EXPECT_EQ(Node(web->child(0))->CellText(1), "Web accounts");
    EXPECT_EQ(Node(servers->child(0))->CellText(1), "Servers");
    EXPECT_GT(Tree()->columnWidth(0), 0);
    // The headings are the first group's captions, then the other's where it has more.
    const auto firstCaptions = Captions(db->child(0));
    EXPECT_EQ(Tree()->headerItem()->text(1), "Folder");
    EXPECT_EQ(Tree()->headerItem()->text(2).toStdString(), firstCaptions[2]);
    // Both groups start at column 0 of the one shared header, so it needs as many columns as the
    // wider group, not the sum: groups of 3 and 5 would give 5.
    EXPECT_EQ(Tree()->columnCount(),
              static_cast<int>(std::max(Captions(web).size(), Captions(servers).size())));

    // The pointer is kept to compare identity after sorting. Sorting reorders the records within a
    // group, while the groups and the database row must stay where they are.
    const QTreeWidgetItem* first = db->child(0);
    ClickHeader(0);
    EXPECT_EQ(form->frmSearchResults->SortDirection(), Qt::AscendingOrder);
    EXPECT_EQ(Column(web, 0), (std::vector<std::string>{"Zeta 1", "Zeta 2", "Zeta 3"}));
    ClickHeader(0);
    EXPECT_EQ(form->frmSearchResults->SortDirection(), Qt::DescendingOrder);
    EXPECT_EQ(Column(web, 0), (std::vector<std::string>{"Zeta 3", "Zeta 2", "Zeta 1"}));
    EXPECT_EQ(Column(servers, 0), (std::vector<std::string>{"Zeta 2", "Zeta 1"}));
    EXPECT_EQ(db->child(0), first) << "the groups keep their order";
    EXPECT_EQ(Tree()->topLevelItem(0), db);
    // By another column: the user name column holds "Zeta User name 0..2".
    const int user = static_cast<int>(std::find(webCaptions.begin(), webCaptions.end(), "User name") -
                                      webCaptions.begin());
    ASSERT_LT(user, static_cast<int>(webCaptions.size()));
    // The sort applies to the same column index in each group, whatever that column holds there.
    // Both groups stood in descending order before this click, so the ascending order expected
    // below shows that each was sorted again.
    ClickHeader(user);
    EXPECT_EQ(form->frmSearchResults->SortDirection(), Qt::AscendingOrder) << "a new column sorts ascending";
    EXPECT_EQ(Column(web, 0), (std::vector<std::string>{"Zeta 1", "Zeta 2", "Zeta 3"}));
    EXPECT_EQ(Column(servers, 0), (std::vector<std::string>{"Zeta 1", "Zeta 2"})) << "its hosts ascending";
}

TEST_F(SearchTest, OnlyRecordRowsTakeTheFocusAndTypingFindsByContents)
{
    AddRecords("web", 3, "Zeta");
    AddRecords("servers", 2, "Zeta");
    LogOn();
    form->frmFolders->FocusNode(Find("Main database"));
    QuickSearch("zeta");
    QTreeWidgetItem* db = Tree()->topLevelItem(0);
    ASSERT_NE(db, nullptr);
    QTreeWidgetItem* second = db->child(1);
    ASSERT_NE(second, nullptr);
    // Moving down from the last record of the first group onto the second group's heading goes
    // on to the first record after it.
    QTreeWidgetItem* firstGroup = db->child(0);
    form->frmSearchResults->FocusNode(Node(firstGroup->child(firstGroup->childCount() - 1)));
    Tree()->setFocus();
    QTest::keyClick(Tree(), Qt::Key_Down);
    // Checked before any events are processed, when the move on to the next record may still be
    // waiting in the queue; the heading must not be current even in between.
    EXPECT_NE(Tree()->currentItem(), second) << "a heading never keeps the focus";
    QCoreApplication::processEvents();
    EXPECT_EQ(Tree()->currentItem(), second->child(0));
    // A click on the database row (before the focus) moves back to the last record before it,
    // and as there is none, to the first after it.
    Tree()->scrollToItem(db);
    QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {}, Tree()->visualItemRect(db).center());
    QCoreApplication::processEvents();
    EXPECT_EQ(Tree()->currentItem(), db->child(0)->child(0));
    EXPECT_TRUE(db->child(0)->child(0)->isSelected());
    // Typing finds a record whose text contains what was typed.
    Tree()->setFocus();
    // "a 3" is found inside "Zeta 3", not at its start, so a search by prefix would miss it. Only
    // the web group has a third record, which makes the match unique and explains the folder id
    // expected below.
    QTest::keyClicks(Tree(), "a 3");
    EXPECT_EQ(Node(Tree()->currentItem())->CellText(0), "Zeta 3");
    // The selected result as the locate command reads it.
    TSearchRecordInfo info;
    form->frmSearchResults->GetSelectedRecord(info);
    EXPECT_EQ(info.DbId, Id("main"));
    EXPECT_EQ(info.FolderId, Id("web"));
    ASSERT_NE(info.Records, nullptr);
    EXPECT_EQ(info.Records->FieldByName("record_title").AsString(), "Zeta 3");
    // The id just read out of the tree must lead back to a record in it.
    EXPECT_TRUE(form->frmSearchResults->LocateRecord(info.RecordId));
}

TEST_F(SearchTest, EmptyCellsShowABlankAndAFoldersOnlySearchShowsOneFolderColumn)
{
    LogOn();
    form->frmFolders->FocusNode(Find("Main database"));
    QuickSearch("alice");
    QTreeWidgetItem* group = Tree()->topLevelItem(0)->child(0);
    ASSERT_NE(group, nullptr);
    const auto captions = Captions(group);
    const int user =
        static_cast<int>(std::find(captions.begin(), captions.end(), "User name") - captions.begin());
    ASSERT_LT(user, static_cast<int>(captions.size()));
    // Keyed by title, so the order of the results does not matter. A title that is missing reads
    // as "", which differs from the " " expected of an empty cell, so an absent record cannot pass
    // for a blank one.
    std::map<std::string, std::string> users;
    for (int i = 0; i < group->childCount(); ++i)
        users[Node(group->child(i))->CellText(0)] = Node(group->child(i))->CellText(user);
    EXPECT_EQ(users["Bank"], "alice");
    EXPECT_EQ(users["Alice's secret"], " ") << "so the text on its left does not run into it";
    // An index beyond the group's columns gives an empty string, not the blank of an empty cell.
    // With N captions the valid indexes are 0 to N-1, and N+3 lies past them.
    EXPECT_EQ(Node(group->child(0))->CellText(static_cast<int>(captions.size()) + 3), "");

    // Runs a request text directly, since the quick-search box does not produce the ObjectType
    // line used here.
    form->RunSearch("Text=mail\r\nIgnoreCase=1\r\nDbId=" + Id("main") +
                    "\r\nRecursive=1\r\nObjectType=folder\r\n");
    // The new results have replaced the old tree items, so the group has to be fetched again; the
    // earlier pointer must not be used after the search.
    group = Tree()->topLevelItem(0)->child(0);
    EXPECT_EQ(Captions(group), std::vector<std::string>{"Folder"});
    EXPECT_EQ(Column(group, 0), (std::vector<std::string>{"Mail", "Work mail"}));
    EXPECT_EQ(form->frmSearchResults->Count, 2);
    // Locating a folder result selects that folder.
    ASSERT_EQ(Tree()->currentItem(), group->child(0));
    QTest::keyClick(Tree(), Qt::Key_Down);
    TSearchRecordInfo info;
    form->frmSearchResults->GetSelectedRecord(info);
    EXPECT_EQ(info.FolderId, Id("work"));
    EXPECT_EQ(info.RecordId, "") << "a folder result";
    QTest::keyClick(Tree(), Qt::Key_Return);
    ASSERT_NE(form->frmFolders->CurrentNode(), nullptr);
    EXPECT_EQ(form->frmFolders->CurrentNode()->D.Name, "Work mail");
    EXPECT_EQ(form->frmFolders->CurrentNode()->D.FolderId, Id("work"));
}

TEST_F(SearchTest, TheBoxHintHistoryAndButton)
{
    LogOn();
    int advanced = 0;
    // Stands in for opening the search dialog; the count shows which of its two jobs the button
    // did each time it was triggered.
    form->OnAdvancedSearch = [&advanced] { ++advanced; };
    QLineEdit* box = form->edQuickSearch;
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_TRUE(box->text().isEmpty()) << "entering clears the idle text";
    EXPECT_FALSE(box->isReadOnly());
    // Enter in an empty box sends nothing; its button opens the search dialog.
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(form->QuickSearchButtonImage, TMainForm::QuickSearchImage);
    form->edQuickSearchButton->trigger();
    EXPECT_EQ(advanced, 1);
    // Two seconds after the last key the hint stands just above the box.
    QTest::keyClicks(box, "ban");
    EXPECT_EQ(form->QuickSearchButtonImage, TMainForm::CancelSearchImage);
    EXPECT_EQ(form->edQuickSearchButton->toolTip(), "Cancel search");
    clock.Advance(1999);
    // Before the two seconds are over the hint may not exist yet or may exist hidden; both are
    // accepted. 1999 + 1 milliseconds then reaches the limit exactly.
    EXPECT_TRUE(!form->SearchHint || !form->SearchHint->isVisible());
    clock.Advance(1);
    ASSERT_NE(form->SearchHint, nullptr);
    EXPECT_TRUE(form->SearchHint->isVisible());
    EXPECT_EQ(form->SearchHint->text(), "Press Enter to start search");
    // Both sides are in screen coordinates: the hint's lower edge must be at least 8 pixels above
    // the top of the box, and its left edge in line with the box.
    EXPECT_LE(form->SearchHint->geometry().bottom(), box->mapToGlobal(QPoint(0, 0)).y() - 8);
    EXPECT_EQ(form->SearchHint->x(), box->mapToGlobal(QPoint(0, 0)).x());
    box->clear();
    EXPECT_FALSE(form->SearchHint->isVisible());
    EXPECT_EQ(form->edQuickSearchButton->toolTip(), "Advanced search");

    // A text already in the history moves to the top, whatever its case.
    form->frmFolders->FocusNode(Find("Main database"));
    QuickSearch("bank");
    QuickSearch("mail");
    QuickSearch("BANK");
    const TStringList& history = form->Section().ReadList("SearchHistory");
    // Three searches leave two entries: "bank", then "mail" above it, then "BANK" replaces "bank"
    // and goes to the top in its new spelling.
    ASSERT_EQ(history.Count(), 2);
    // The box suggests them.
    QAbstractItemModel* suggestions = box->completer()->model();
    ASSERT_EQ(suggestions->rowCount(), 2);
    EXPECT_EQ(suggestions->index(0, 0).data().toString(), "BANK");
    box->setFocus();
    box->clear();
    box->completer()->popup()->hide(); // the list typing dropped
    QTest::keyClick(box, Qt::Key_Down);
    EXPECT_TRUE(box->completer()->popup()->isVisible()) << "Down drops the list";
    EXPECT_EQ(box->completer()->completionCount(), 2);
    QTest::keyClick(box->completer()->popup(), Qt::Key_Escape);
    // Clearing the box above turned the button back to advanced search. Some text has to stand in
    // the box again for the button to cancel, which the trigger below relies on.
    box->setText("BANK");
    EXPECT_EQ(history[0], "BANK");
    EXPECT_EQ(history[1], "mail");
    // The button now cancels: the box empties and the results go.
    ASSERT_TRUE(form->tbSearchResults->isVisible());
    form->edQuickSearchButton->trigger();
    EXPECT_TRUE(box->text().isEmpty());
    EXPECT_FALSE(form->tbSearchResults->isVisible());
    EXPECT_EQ(Tree()->topLevelItemCount(), 0);
    // Still 1: the second trigger cancelled the search and did not ask for the dialog.
    EXPECT_EQ(advanced, 1);
}

TEST_F(SearchTest, AFailedSearchLeavesTheResultsAsTheyWere)
{
    LogOn();
    form->frmFolders->FocusNode(Find("Main database"));
    QuickSearch("bank");
    ASSERT_TRUE(form->tbSearchResults->isVisible());
    // The server refuses the next request (a folder it does not know).
    EXPECT_THROW(form->RunSearch("Text=x\r\nDbId=" + Id("main") + "\r\nFolderId=" + Id("nowhere") +
                                 "\r\nRecursive=1\r\n"),
                 std::exception);
    EXPECT_TRUE(form->tbSearchResults->isVisible());
    EXPECT_EQ(form->FoundText, "Records found: 1");
    ASSERT_EQ(Tree()->topLevelItemCount(), 1);
    EXPECT_EQ(Node(Tree()->topLevelItem(0)->child(0)->child(0))->CellText(0), "Bank");
}

// An answer made here: one row per group, each holding Inner (or raw bytes) as its records.
Variant Answer(const std::vector<std::pair<std::string, std::string>>& Groups)
{
    // Builds the outer data set that LoadResults() expects from a search. fields_folder_id is
    // declared but left unset in each row, and the bytes go into the blob unchecked, so a test can
    // also hand in a packet that does not read.
    TClientDataSet outer;
    outer.FieldDefs().Add("db_id", TFieldType::ftString, 26);
    outer.FieldDefs().Add("db_name", TFieldType::ftString, 150);
    outer.FieldDefs().Add("fields_folder_id", TFieldType::ftString, 26);
    outer.FieldDefs().Add("records", TFieldType::ftBlob);
    outer.CreateDataSet();
    for (const auto& [db, bytes] : Groups) {
        outer.Append();
        outer.FieldByName("db_id").SetAsString(db);
        outer.FieldByName("db_name").SetAsString("Database " + db);
        outer.FieldByName("records").SetValue(TDbValue::FromText(bytes));
        outer.Post();
    }
    return outer.RowsData();
}

// Folder rows as a folders-only answer holds them.
std::string Folders(const std::vector<std::string>& Names)
{
    TClientDataSet inner;
    inner.FieldDefs().Add("folder_id", TFieldType::ftString, 26);
    inner.FieldDefs().Add("folder_name", TFieldType::ftString, 150);
    inner.CreateDataSet();
    for (const auto& n : Names) {
        inner.Append();
        inner.FieldByName("folder_id").SetAsString("id-" + n);
        inner.FieldByName("folder_name").SetAsString(n);
        inner.Post();
    }
    const auto bytes = inner.RowsPacket().Write();
    // Built from the iterator range, so zero bytes inside the packet are kept.
    return std::string(bytes.begin(), bytes.end());
}

// Uses the frame alone, without main window or peer, so that damaged answers can be loaded which
// the peer would not send.
TEST(SearchFrame, ANestedPacketThatDoesNotReadIsAnErrorAndTheTreeStaysUsable)
{
    TfrmRecords records;
    TfrmSearch frame;
    frame.show();
    EXPECT_THROW(frame.LoadResults(Answer({{"D1", "not a data packet"}}), records, nullptr), std::exception);
    // Loading suspends the tree's repainting. An exception on the way must still switch it back
    // on, or later results would be loaded but never painted.
    EXPECT_TRUE(frame.tvResults->updatesEnabled()) << "updates resumed";
    EXPECT_EQ(frame.Count, 0);
    // Truncated: the first half of a good packet.
    const std::string good = Folders({"Alpha", "Beta"});
    EXPECT_THROW(frame.LoadResults(Answer({{"D1", good.substr(0, good.size() / 2)}}), records, nullptr),
                 std::exception);
    // The same frame must take a good answer straight after two failed ones, and the count must be
    // that of this answer alone.
    frame.LoadResults(Answer({{"D1", good}}), records, nullptr);
    EXPECT_EQ(frame.Count, 2);
    // An empty answer leaves the tree empty.
    frame.LoadResults(Variant::Null(), records, nullptr);
    EXPECT_EQ(frame.tvResults->topLevelItemCount(), 0);
    EXPECT_EQ(frame.Count, 0);
}

TEST(SearchFrame, AFocusMovePostedBeforeAReloadIsDropped)
{
    TfrmRecords records;
    TfrmSearch frame;
    frame.show();
    frame.LoadResults(Answer({{"D1", Folders({"Alpha", "Beta"})}, {"D2", Folders({"Gamma"})}}), records,
                      nullptr);
    ASSERT_EQ(frame.tvResults->topLevelItemCount(), 2);
    EXPECT_EQ(TfrmSearch::Node(frame.tvResults->currentItem())->CellText(0), "Alpha");
    // Clicking the second database row posts a move to its record; the tree is reloaded first.
    frame.tvResults->setCurrentItem(frame.tvResults->topLevelItem(1));
    // The reload runs before the event loop gets to the posted move, which was meant for a row
    // that no longer exists. Acting on it would disturb the focus on "Delta", the first record of
    // the new results.
    frame.LoadResults(Answer({{"D3", Folders({"Delta"})}}), records, nullptr);
    QCoreApplication::processEvents();
    ASSERT_NE(frame.tvResults->currentItem(), nullptr);
    EXPECT_EQ(TfrmSearch::Node(frame.tvResults->currentItem())->CellText(0), "Delta");
    // Without a reload the move arrives: the first record below the database row.
    frame.LoadResults(Answer({{"D1", Folders({"Alpha", "Beta"})}, {"D2", Folders({"Gamma"})}}), records,
                      nullptr);
    frame.tvResults->setCurrentItem(frame.tvResults->topLevelItem(1));
    QCoreApplication::processEvents();
    EXPECT_EQ(TfrmSearch::Node(frame.tvResults->currentItem())->CellText(0), "Gamma");
    // A folders-only answer gives its group a single column.
    EXPECT_EQ(TfrmSearch::Node(frame.tvResults->topLevelItem(0)->child(0))->D.Columns.size(), 1u);
}

TEST(SearchFrame, WhileTheTreeHasTheFocusLocateActsOnItAndTheAuditLogIsOff)
{
    QWidget window;
    vcl::TActionList list(&window);
    auto& locate = list.Add("acLocate", "Locate object");
    auto& audit = list.Add("acAuditLog", "Audit log");
    // The layout, the line edit and the frame are children of the window, which deletes them when
    // it goes out of scope.
    auto* l = new QVBoxLayout(&window);
    auto* other = new QLineEdit(&window);
    l->addWidget(other);
    auto* frame = new TfrmSearch(&window);
    l->addWidget(frame);
    TfrmRecords records;
    frame->LoadResults(Answer({{"D1", Folders({"Alpha"})}}), records, nullptr);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Switched off first, so that finding it enabled later can only be the work of
    // UpdateActions(). The audit action starts enabled for the opposite check.
    locate.SetEnabled(false);
    other->setFocus();
    // With the focus elsewhere both actions are left as they were and the locate action's Tag
    // stays 0. Once the tree has the focus, both Tags become 1.
    frame->UpdateActions(&locate, &audit);
    EXPECT_FALSE(locate.Enabled()) << "not while another control has the focus";
    EXPECT_TRUE(audit.Enabled());
    EXPECT_EQ(locate.Tag, 0);
    frame->tvResults->setFocus();
    frame->UpdateActions(&locate, &audit);
    EXPECT_TRUE(locate.Enabled());
    EXPECT_FALSE(audit.Enabled());
    EXPECT_EQ(locate.Tag, 1);
    EXPECT_EQ(audit.Tag, 1);
    // The tree keeps its place in the window but has no current row any more, so there is nothing
    // for the locate action to go to.
    frame->LoadResults(Variant::Null(), records, nullptr);
    frame->UpdateActions(&locate, &audit);
    EXPECT_FALSE(locate.Enabled()) << "nothing is focused in an empty tree";
}

// The search results panel after a quick search. With KASTELO_SCREENSHOT_DIR set
// (tools/screenshots.sh) it is saved there.
TEST_F(SearchTest, SearchResultsScreenshot)
{
    // Two more matches in a second folder give the picture a results list with more than one
    // group.
    AddRecords("servers", 2, "Mail relay");
    LogOn();
    Find("Main database")->setExpanded(true);
    form->frmFolders->FocusNode(Find("Main database"));
    QuickSearch("mail");
    ASSERT_TRUE(form->tbSearchResults->isVisible());
    // The records of a folder above, the results below them.
    form->frmFolders->FocusNode(Find("Web accounts"));
    form->frmFoldersFoldersSelectionTimerTimer();
    // The splitter is looked up by its object name; if it is not found, the picture is taken with
    // the sizes as they are.
    if (auto* split = form->findChild<QSplitter*>("VSplitter")) split->setSizes({300, 260});
    Tree()->setFocus();
    // Lets the new sizes, the focus and pending painting take effect before the window is grabbed.
    QCoreApplication::processEvents();
    test::KeepScreenshot(form->grab(), "search-results.png");
}

} // namespace
} // namespace kastelo
