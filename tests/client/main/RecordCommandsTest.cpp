// Record commands and data transfer as a user uses them: new, clone, delete and select all from
// the keyboard, cut and paste of records between databases, drops from other programs and drags
// out as files, against kastelo-peer --session --sample as a separate process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/editor/AddRecord.h"
#include "client/editor/ExtractFiles.h"
#include "client/editor/FilesFrame.h"
#include "client/forms/ColumnsSetup.h"
#include "client/grid/DBDataGrid.h"
#include "client/logon/LogonFrame.h"
#include "client/main/DataTransfer.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/common/FileUtils.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/settings/CustomSettings.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/MsgForm.h"
#include "core/ui/SettingsLink.h"
#include "platform/rtl/MainThread.h"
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

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;
using test::TSessionPeer;

// Answers the next message box with the button of this caption (ticking its check box when
// asked) and keeps its text.
void Answer(const std::string& Button, std::string* Text = nullptr, bool Tick = false,
            bool* HadCheckBox = nullptr)
{
    // Captured by value because the lambda runs only when a box opens, after Answer has returned;
    // Text and HadCheckBox must still point at living variables then. Queued answers are used in
    // order, one per box, so a test that expects a question and then a conflict queues two of them
    // before the key press.
    vcl::TModalSeam::AnswerNext([=](QDialog& d) {
        if (Text) *Text = test::MessageText(d);
        auto* box = d.findChild<QCheckBox*>("CheckBox");
        // findChild gives null for a box without the check box, and a box may also carry it
        // hidden; both count as not offered, which is what HadCheckBox reports to the test.
        const bool shown = box && !box->isHidden();
        if (HadCheckBox) *HadCheckBox = shown;
        if (Tick) {
            EXPECT_TRUE(shown) << "no check box in: " << test::MessageText(d);
            if (shown) box->setChecked(true);
        }
        // Captions carry '&' to mark the accelerator key, so it is removed before the comparison.
        // Returning right after the click matters: falling out of the loop would report a missing
        // button and reject the dialog.
        for (auto* b : d.findChildren<QPushButton*>())
            if (b->text().remove('&').toStdString() == Button && !b->isHidden()) {
                QTest::mouseClick(b, Qt::LeftButton);
                return;
            }
        // Without a matching button the failure is recorded and the dialog rejected, so the modal
        // call ends and the test goes on instead of waiting for a click that never comes.
        ADD_FAILURE() << "no button " << Button << " in: " << test::MessageText(d);
        d.reject();
    });
}

// Holds what the tests share: input as a user gives it, and separate views of its outcome. Titles
// reads the dataset behind the grid, StoredTitles asks the server afresh, and CallsOf lists what
// the peer received, so a test can tell a wrong display from a wrong request or a wrong store. The
// peer's model can also be filled directly, past the window.
class RecordCommandsTest : public test::MainWindowFixture
{
protected:
    // The fixture is told not to activate the window; Focus does so itself when a test is about to
    // use the keyboard.
    RecordCommandsTest() { activateWindow = false; }
    void LogOn(const char* user = "alice", const char* password = "alice-pass")
    {
        // A fatal gtest failure only leaves the function it occurs in. The macro passes it on
        // here, so no nodes are looked up in a tree that a failed log-on left unfilled.
        ASSERT_NO_FATAL_FAILURE(LogOnAs(user, password));
        for (const char* db : {"Main database", "Archive"})
            if (TFolderNode* n = Find(db)) n->setExpanded(true);
    }
    // Clicks a node and waits for the selection timer to load its records, then for the idle.
    void Select(TFolderNode* n)
    {
        // The qualified name is required: this method hides the one of the base class, and an
        // unqualified call would recurse into itself.
        ASSERT_NO_FATAL_FAILURE(MainWindowFixture::Select(n));
        test::WaitForIdle(*form);
    }
    // The window's focus child (also while a closed dialog left the window inactive).
    bool GridFocused()
    {
        QWidget* f = form->focusWidget();
        // The focus may sit on a child widget of the grid, such as its viewport, so descendants
        // count as the grid too.
        return f && (f == Grid() || Grid()->isAncestorOf(f));
    }
    // Looks for the program's own transfer format only. Text or files from elsewhere on the
    // clipboard give false, and so does a null mimeData.
    static bool OnClipboard()
    {
        const QMimeData* m = QGuiApplication::clipboard()->mimeData();
        return m && m->hasFormat(TransferFormat);
    }
    // Gives the titles in the dataset's row order, so an index into the result is a row position;
    // the cancelled paste test relies on that. The walk moves the dataset's real cursor, hence the
    // bookmark that puts the current record back. A closed or empty dataset returns before a
    // bookmark is taken.
    std::vector<std::string> Titles()
    {
        std::vector<std::string> out;
        auto& ds = Records();
        if (!ds.Active() || ds.IsEmpty()) return out;
        const TBookmark back = ds.GetBookmark();
        for (ds.First(); !ds.Eof(); ds.Next())
            out.push_back(ds.FieldByName("record_title").AsString());
        ds.GotoBookmark(back);
        return out;
    }
    bool HasTitle(const std::string& t)
    {
        const auto all = Titles();
        return std::find(all.begin(), all.end(), t) != all.end();
    }
    // The records the stand-in holds in a folder (as another program would read them).
    std::vector<std::string> StoredTitles(const TFolderNode* n)
    {
        // Fills a dataset of its own from a new request, so the grid's records, cursor and
        // selection stay untouched and the result does not depend on the window having refreshed.
        TClientDataSet ds;
        ds.SetData(MainClient().Call("GetRecords", {Variant(n->D.DbId), Variant(n->D.FolderId), Variant(0),
                                                    Variant(), Variant(std::string())}));
        std::vector<std::string> out;
        for (ds.First(); !ds.Eof(); ds.Next())
            out.push_back(ds.FieldByName("record_title").AsString());
        return out;
    }
    // The parameters of every call of a method the stand-in received.
    std::vector<std::vector<Variant>> CallsOf(const std::string& method)
    {
        // One entry per call in the order the peer lists them, each an array of that call's
        // parameters by position. A method that was not called gives an empty result, which is how
        // tests show that nothing was sent.
        std::vector<std::vector<Variant>> out;
        for (const auto& c : ngArrayItems(peer->Control().Call("Peer.Model.CallsOf", {Variant(method)})))
            out.push_back(ngArrayItems(c));
        return out;
    }
    void AddRecords(const TFolderNode* n, int count, const std::string& prefix)
    {
        // Goes through the peer's control connection straight into its model, so the window learns
        // of the records only when it loads the folder: call this before Select. Titles are the
        // prefix and a number from 1, so a count of 3 with "Dup" gives "Dup 1" to "Dup 3".
        peer->Control().Call("Peer.Model.AddRecords", {Variant(n->D.DbId), Variant(n->D.FolderId),
                                                       Variant(int32_t(count)), Variant(prefix)});
    }
    // A drop from another program onto a widget's point: enter, move and drop, as a desktop
    // drag delivers them. Returns whether the drop was accepted.
    bool DropOn(QWidget* w, QPoint p, QMimeData& m, Qt::DropAction action = Qt::CopyAction)
    {
        // sendEvent delivers at once, so each handler has finished before the next event is built
        // and isAccepted reads the final decision of the drop. The mime data stays with the
        // caller, who must keep it alive for all three events.
        QDragEnterEvent enter(p, action, &m, Qt::LeftButton, {});
        QCoreApplication::sendEvent(w, &enter);
        QDragMoveEvent move(p, action, &m, Qt::LeftButton, {});
        QCoreApplication::sendEvent(w, &move);
        QDropEvent drop(QPointF(p), action, &m, Qt::LeftButton, {});
        QCoreApplication::sendEvent(w, &drop);
        return drop.isAccepted();
    }
    // A key as the user types it into a widget of the (active) main window.
    void Key(QWidget* w, Qt::Key k, Qt::KeyboardModifiers m = {})
    {
        // The order counts: the focus decides which widget's command a shortcut reaches, and the
        // first wait lets the window settle on the new focus before the key arrives. The second
        // wait lets the command's after-effects finish before the test checks them.
        Focus(w);
        test::WaitForIdle(*form);
        QTest::keyClick(w, k, m);
        test::WaitForIdle(*form);
    }
    void Focus(QWidget* w)
    {
        // activateWindow is only a request to the window system, while setActiveWindow makes the
        // window active within Qt at once. Keyboard focus works only in the active window, so
        // setFocus comes last.
        form->activateWindow();
        QApplication::setActiveWindow(form.get());
        w->setFocus();
    }
    QPoint NodePoint(TFolderNode* n)
    {
        // Scrolled into view first, because the rectangle is measured in the viewport as it stands
        // now. The point is therefore valid only until the next scroll, and events using it must
        // go to the tree's viewport, not to the tree.
        form->frmFolders->tvFolders->scrollToItem(n);
        return form->frmFolders->tvFolders->visualItemRect(n).center();
    }
    // The viewport point of the current row in the first data column.
    QPoint CurrentRowPoint() { return Grid()->CellRect(1, Grid()->Row()).center(); }
};

// The numbers: Servers has "Gateway" and gets 450 items, 451 in all; with "Gateway" deselected 450
// are cut. Ids go out 200 at a time, which makes batches of 200, 200 and 50. The batch holding
// "Item 1" meets the conflict and goes out again with 199 ids, so 449 records move and 2 stay.
TEST_F(RecordCommandsTest, CutAndPasteMoves450RecordsToAnotherDatabaseInBatchesAndASkippedConflictStays)
{
    LogOn();
    TFolderNode* servers = Find("Servers");
    TFolderNode* old = Find("Old accounts");
    ASSERT_NE(servers, nullptr);
    ASSERT_NE(old, nullptr);
    AddRecords(servers, 450, "Item");
    AddRecords(old, 1, "Item"); // "Item 1" is taken in the destination
    // Copies of the folder data, taken before anything moves. The checks after the paste use these
    // and look nodes up again with Find, so they do not depend on the old node pointers outlasting
    // a reload of the tree.
    const TFolderData src = servers->D, dst = old->D;
    Select(servers);
    ASSERT_EQ(Records().RecordCount(), 451);

    // Select all, then Ctrl+click takes "Gateway" out of the selection.
    Focus(Grid());
    Key(Grid(), Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(Grid()->SelectedRows().Count(), 451);
    GoTo("Gateway");
    // Ctrl+click toggles the one row under the point and leaves the others selected; a plain click
    // would drop the selection of 451.
    QTest::mouseClick(Grid()->viewport(), Qt::LeftButton, Qt::ControlModifier, CurrentRowPoint());
    // Proves that the click hit "Gateway". The count of 450 alone would also be right had a
    // neighbouring row been taken out.
    ASSERT_EQ(Records().FieldByName("record_title").AsString(), "Gateway");
    ASSERT_EQ(Grid()->SelectedRows().Count(), 450);
    Key(Grid(), Qt::Key_X, Qt::ControlModifier);
    ASSERT_TRUE(OnClipboard());
    // Cut and copy use the same format; the preferred effect beside it tells a later paste whether
    // to move or to copy.
    EXPECT_EQ(PreferredEffect(*QGuiApplication::clipboard()->mimeData()), DROPEFFECT_MOVE);

    // Pasting with the tree focused takes the current folder as the destination, so it has to be
    // selected first.
    Select(old);
    Focus(form->frmFolders->tvFolders);
    std::string confirm, conflict;
    bool offeredAll = false;
    // Queued in the order the boxes appear: the move is confirmed before the first batch is sent,
    // and the conflict comes up only from the server's reply.
    Answer("Yes", &confirm);
    Answer("Skip", &conflict, false, &offeredAll);
    Key(form->frmFolders->tvFolders, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(confirm,
              "Are you sure you want to move 450 records from folder 'Servers' to folder 'Old accounts'?");
    EXPECT_NE(conflict.find("Record 'Item 1' already exists in destination folder 'Old accounts'."),
              std::string::npos)
        << conflict;
    EXPECT_TRUE(offeredAll) << "more items follow: the answer may apply to all";

    // What the stand-in received: 200, 200 and 50 ids with the conflict report, and the batch
    // with the conflict once more without it and without the skipped id.
    const auto calls = CallsOf("CopyRecords");
    std::vector<size_t> reported, resent;
    std::string skipped;
    for (const auto& c : calls) {
        // Fatal, as the lines below index up to 6. As used in these tests, the positions are: 0
        // source database, 1 destination database, 2 ids to copy, 3 ids to overwrite, 4
        // destination folder, 5 move instead of copy, 6 report conflicts.
        ASSERT_EQ(c.size(), 7u);
        EXPECT_EQ(VarToStr(c[0]), src.DbId);
        EXPECT_EQ(VarToStr(c[1]), dst.DbId);
        EXPECT_EQ(VarToStr(c[4]), dst.FolderId);
        EXPECT_TRUE(ngVarToBool(c[5])) << "a cut moves";
        EXPECT_TRUE(c[3].IsNull()) << "nothing was overwritten";
        (ngVarToBool(c[6]) ? reported : resent).push_back(ngArrayItems(c[2]).size());
    }
    // The split by the conflict flag keeps the order within each list but not between them, so the
    // check does not fix at which point the batch of 199 was sent again.
    EXPECT_EQ(reported, (std::vector<size_t>{200, 200, 50}));
    EXPECT_EQ(resent, (std::vector<size_t>{199}));

    // The destination shows the moved records selected; the skipped one stayed at the source.
    EXPECT_EQ(form->frmFolders->CurrentNode(), Find("Old accounts"));
    EXPECT_EQ(Records().RecordCount(), 451); // "Old mail", the old "Item 1" and 449 moved
    // Of the 451 records shown, the two that were there before are not selected: 451 - 2 = 449.
    // The selection thus marks just what the paste brought.
    EXPECT_EQ(Grid()->SelectedRows().Count(), 449);
    EXPECT_TRUE(GridFocused());
    const auto left = StoredTitles(Find("Servers"));
    EXPECT_EQ(left.size(), 2u) << "Gateway and the skipped Item 1";
    // Two records left could also mean a wrong one stayed behind, so the skipped title is looked
    // for by name.
    EXPECT_NE(std::find(left.begin(), left.end(), "Item 1"), left.end());
    EXPECT_FALSE(OnClipboard()) << "a cut is pasted once";
}

// Of the 451 records the first batch of 200 moves without a conflict; the second reports "B 1" and
// is cancelled, so none of it moves and the last 51 are never sent. That leaves 2 calls, 2 + 200 =
// 202 records in the destination and 451 - 200 = 251 at the source.
TEST_F(RecordCommandsTest, ACancelledPasteShowsWhatTheBatchesBeforeItMovedAndTakesTheCutOffTheClipboard)
{
    LogOn();
    TFolderNode* servers = Find("Servers");
    TFolderNode* old = Find("Old accounts");
    AddRecords(servers, 200, "A");
    AddRecords(servers, 250, "B");
    AddRecords(old, 1, "B"); // "B 1" conflicts in the second batch
    Select(servers);
    // Read while Servers is shown and before the cut, since the place of a record in the grid's
    // order decides which batch it falls into.
    const auto order = Titles();
    ASSERT_EQ(order.size(), 451u);
    // A zero-based position: 0 to 199 belong to the first batch and 200 to 399 to the second. Were
    // "B 1" missing, find would give the end, position 451, and the upper bound below would stop
    // the test.
    const size_t b1 = static_cast<size_t>(std::find(order.begin(), order.end(), "B 1") - order.begin());
    ASSERT_GE(b1, 200u) << "the first batch holds no conflict";
    ASSERT_LT(b1, 400u);
    Focus(Grid());
    Key(Grid(), Qt::Key_A, Qt::ControlModifier);
    Key(Grid(), Qt::Key_X, Qt::ControlModifier);
    Select(old);
    Focus(form->frmFolders->tvFolders);
    // The first answer confirms the move, the second cancels at the conflict. No third is queued,
    // because no batch may follow the cancel.
    Answer("Yes");
    Answer("Cancel");
    Key(form->frmFolders->tvFolders, Qt::Key_V, Qt::ControlModifier);

    EXPECT_EQ(CallsOf("CopyRecords").size(), 2u) << "the cancel ended the paste";
    EXPECT_EQ(Records().RecordCount(), 202) << "the first batch shows in the destination";
    EXPECT_EQ(StoredTitles(Find("Servers")).size(), 251u);
    EXPECT_FALSE(OnClipboard()) << "the moved batch cannot be pasted again";
}

TEST_F(RecordCommandsTest, CopyIntoTheSameFolderMakesCopiesWithoutQuestionsAndACutThereDoesNothing)
{
    LogOn();
    TFolderNode* web = Find("Web accounts");
    Select(web);
    GoTo("Bank");
    Focus(Grid());
    // No answer is queued for this cut and paste: the move must be refused before a question is
    // asked. The refusal also leaves the cut on the clipboard, so it can still be pasted into
    // another folder.
    Key(Grid(), Qt::Key_X, Qt::ControlModifier);
    Key(Grid(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(CallsOf("CopyRecords").empty()) << "a move onto its own folder is refused";
    EXPECT_TRUE(OnClipboard());

    // The copy replaces the cut on the clipboard, so the same key in the same folder now
    // duplicates the record instead of being refused.
    Key(Grid(), Qt::Key_C, Qt::ControlModifier);
    Key(Grid(), Qt::Key_V, Qt::ControlModifier);
    const auto calls = CallsOf("CopyRecords");
    // The peer lists calls from the whole test, so exactly one also confirms that the earlier cut
    // sent nothing. Being fatal, it guards the indexing of calls[0] below.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(ngVarToBool(calls[0][5]));
    EXPECT_FALSE(ngVarToBool(calls[0][6])) << "no conflict report within one folder";
    // The folder already holds "Bank", so the copy gets a number after its title; that is why
    // copying within one folder needs no conflict question.
    EXPECT_TRUE(HasTitle("Bank (2)"));
    EXPECT_EQ(Records().FieldByName("record_title").AsString(), "Bank (2)") << "the copy is current";
}

TEST_F(RecordCommandsTest, PastingRecordsCopiedOnAnotherServerIsRefused)
{
    LogOn();
    Select(Find("Web accounts"));
    QMimeData m;
    // The transfer format is text in lines of key=value, each ended by CR LF. Srv names the server
    // the data came from; here it matches no server this window is logged on to, and the refusal
    // must come before the made-up ids are used.
    m.setData(TransferFormat, QByteArray("Srv=elsewhere\r\nDB=x\r\nFolder=y\r\nObject=r\r\nRecord1=z\r\n"));
    // Calls the paste directly, with the grid as target and no drop point. The last argument tells
    // a clipboard paste (true) from a drag and drop (false).
    EXPECT_EQ(form->PasteData(m, Grid(), nullptr, DROPEFFECT_COPY, true), DROPEFFECT_NONE);
    EXPECT_TRUE(CallsOf("CopyRecords").empty());

    // A database node copied as a folder is no folder to copy: nothing reaches the server.
    const std::string srv = FindServerInfo(MainClient())->GetDisplayName();
    // The server name is now the real one, so the refusal cannot come from there. Object=f
    // announces a folder while the Folder line is empty, which is how a database node looks in
    // this format.
    QMimeData db;
    db.setData(TransferFormat,
               QByteArray::fromStdString("Srv=" + srv + "\r\nDB=" + Find("Archive")->D.DbId +
                                         "\r\nFolder=\r\nFolderName=Archive\r\nObject=f\r\n"));
    EXPECT_EQ(form->PasteData(db, Grid(), nullptr, DROPEFFECT_COPY, true), DROPEFFECT_NONE);
    EXPECT_TRUE(CallsOf("CopyFolder").empty());
}

TEST_F(RecordCommandsTest, SetupColumnsHidesAColumnOfTheRecordsGrid)
{
    // Tests that work with the program's own dialogs, such as the columns set-up, the record
    // editor or the file extraction, call this first. Message boxes are answered without it.
    TMainForm::InstallWindows();
    LogOn();
    Select(Find("Web accounts"));
    // Captions of the visible columns in grid order. Hidden ones are skipped rather than marked,
    // so hiding a column shortens the list.
    auto visible = [this] {
        std::vector<std::string> out;
        for (int i = 0; i < Grid()->Columns().Count(); ++i)
            if (Grid()->Columns()[i].Visible())
                out.push_back(Grid()->Columns()[i].Title().Caption().toStdString());
        return out;
    };
    const auto before = visible();
    ASSERT_GE(before.size(), 2u);
    std::string shown;
    // Capturing by reference is fine here: the handler runs inside trigger() further down, while
    // the locals of the test are still alive.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        // A cast to a reference throws std::bad_cast if some other dialog opens, so the test
        // cannot go on with the wrong one.
        auto& f = dynamic_cast<TdlgColumnsSetup&>(d);
        shown = f.windowTitle().toStdString();
        // Move the second shown column to the hidden ones and confirm.
        QListWidgetItem* item = f.DstList->item(1);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text().toStdString(), before[1]);
        // The selection is reduced to the one item, so that the button moves that column alone to
        // the hidden list.
        f.DstList->clearSelection();
        item->setSelected(true);
        f.DstList->setCurrentItem(item);
        QTest::mouseClick(f.ExclBtn, Qt::LeftButton);
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    test::WaitForIdle(*form);
    form->acSetupColumns->Action()->trigger();
    EXPECT_FALSE(shown.empty()) << "the columns dialog opened";
    auto after = before;
    // Index 1 is the column the dialog hid: from A, B, C the expected rest is A, C, which also
    // checks that the order of the others did not change.
    after.erase(after.begin() + 1);
    EXPECT_EQ(visible(), after);
}

// The set-up of the records grid offers "Defaults" (the columns as built from the field
// definitions), and a saved layout holds only what differs from them.
TEST_F(RecordCommandsTest, SetupColumnsDefaultsAndTheLayoutSavedAgainstThem)
{
    TMainForm::InstallWindows();
    LogOn();
    Select(Find("Web accounts"));
    auto visible = [this] {
        std::vector<std::string> out;
        for (int i = 0; i < Grid()->Columns().Count(); ++i)
            if (Grid()->Columns()[i].Visible())
                out.push_back(Grid()->Columns()[i].Title().Caption().toStdString());
        return out;
    };
    // Makes the frame write its layout and reads back what was stored for the current fields
    // folder. A section that cannot be opened and a missing value both come back as an empty
    // string, which the test takes as "nothing differs from the defaults".
    auto saved = [this] {
        TfrmRecords& f = *form->frmRecords;
        f.SaveLayout(f.CurrentFieldsFolderId);
        TCustomSettings& s = ProgramSettings();
        if (!s.OpenSection("Folders\\" + f.CurrentFieldsFolderId)) return std::string();
        const Variant v = s.Section().ReadValueDef("gRecords", Variant::Null());
        return v.IsNull() ? std::string() : v.AsString();
    };
    const auto before = visible();
    ASSERT_GE(before.size(), 3u);
    EXPECT_EQ(saved(), "") << "the built columns are the defaults";
    // The saved layout names columns by field and not by caption, so the field names are collected
    // as well. The loop is the same as in visible(), so index 1 here is the column that item(1) of
    // the dialog stands for.
    std::vector<std::string> shownFields;
    for (int i = 0; i < Grid()->Columns().Count(); ++i)
        if (Grid()->Columns()[i].Visible())
            shownFields.push_back(Grid()->Columns()[i].FieldName().toStdString());
    const std::string hidden = shownFields[1];
    bool defaultsShown = true;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TdlgColumnsSetup&>(d);
        defaultsShown = f.btDefault->isVisible();
        f.DstList->clearSelection();
        f.DstList->item(1)->setSelected(true);
        f.DstList->setCurrentItem(f.DstList->item(1));
        QTest::mouseClick(f.ExclBtn, Qt::LeftButton);
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    form->acSetupColumns->Action()->trigger();
    EXPECT_TRUE(defaultsShown);
    ASSERT_EQ(visible().size(), before.size() - 1);
    const std::string layout = saved();
    // An entry is a list of parts separated by ';'. For the hidden column it reads as the field
    // name, an empty second part and 0 as the third. A column left as it was has no entry at all,
    // which the next check shows with the first column.
    EXPECT_NE(layout.find(hidden + ";;0"), std::string::npos) << layout;
    EXPECT_EQ(layout.find(shownFields[0] + ";"), std::string::npos) << layout;

    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TdlgColumnsSetup&>(d);
        ASSERT_TRUE(f.btDefault->isVisible());
        QTest::mouseClick(f.btDefault, Qt::LeftButton);
        // The button acts on the dialog's lists at once: the hidden column is back among the shown
        // ones before OK. Only OK carries this over to the grid.
        EXPECT_EQ(f.DstList->count(), static_cast<int>(before.size()));
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    form->acSetupColumns->Action()->trigger();
    EXPECT_EQ(visible(), before);
    // The dialog puts hidden columns after the shown ones, so only positions may differ now.
    const QStringList entries = QString::fromStdString(saved()).split('|', Qt::SkipEmptyParts);
    // Parts 1, 2 and 4 must be empty, while part 3 is left unchecked as the position.
    // QStringList::value gives an empty string past the end, so shorter entries pass as well, and
    // an empty layout has no entries to check.
    for (const QString& e : entries) {
        const QStringList f = e.split(';');
        EXPECT_TRUE(f.value(1).isEmpty() && f.value(2).isEmpty() && f.value(4).isEmpty()) << e.toStdString();
    }
}

// With the AlternateColors option every second row is shaded; without it all rows share the
// grid's colour.
TEST_F(RecordCommandsTest, AlternateRowsAreShadedWithTheOption)
{
    LogOn();
    Select(Find("Web accounts"));
    // Row 2 is the one compared, so the folder must have a second record; a blank area below the
    // last row would say nothing about the shading.
    ASSERT_GE(form->frmRecords->cdsRecords.RecordCount(), 2);
    // Renders the viewport and samples one pixel of the first data column, 3 pixels in from the
    // right edge and 1 below the top, where neither a short title nor the grid line should be. The
    // mask drops the alpha byte, so only the colour is compared.
    auto background = [this](int Row) {
        const QImage img = Grid()->viewport()->grab().toImage();
        const QRect cell = Grid()->CellRect(Grid()->IndicatorOffset(), Row); // the title, short texts
        EXPECT_FALSE(cell.isEmpty());
        return img.pixelColor(cell.right() - 3, cell.top() + 1).rgb() & 0xFFFFFF;
    };
    // TColor keeps red in the lowest byte and QRgb keeps it in the third, so red and blue change
    // places: 0x0000FF becomes 0xFF0000. ColorToRGB comes first, because a system colour is an
    // index and not a colour value.
    auto rgb = [](TColor c) {
        const TColor v = vcl::ColorToRGB(c);
        return static_cast<QRgb>(((v & 0xFF) << 16) | (v & 0xFF00) | ((v >> 16) & 0xFF));
    };
    const TColor window = Grid()->Color();
    // The option is read when the rows are painted, so changing it shows only after the repaint.
    // The grid's own colour was taken before and is the reference for both cases.
    AppOptions().AlternateColors = true;
    Grid()->viewport()->repaint();
    // Row 1 is the current (highlighted) record; row 2 is the second record.
    EXPECT_EQ(background(2), rgb(ShadeColor(window, -16)));
    AppOptions().AlternateColors = false;
    Grid()->viewport()->repaint();
    EXPECT_EQ(background(2), rgb(window));
}

// A record with attached files shows the attachment mark at the left of its title cell, the
// record's own image moved right by one image; a record without files shows no mark.
TEST_F(RecordCommandsTest, TitleOfARecordWithFilesShowsTheAttachmentMark)
{
    LogOn();
    Select(Find("Web accounts"));
    AppOptions().AlternateColors = false;
    auto& ds = form->frmRecords->cdsRecords;
    vcl::TImageList* images = Grid()->Images();
    ASSERT_NE(images, nullptr);
    // The mark is one image of the grid's list, so the list must be longer than its index before
    // that image is fetched.
    ASSERT_GT(images->Count(), TfrmRecords::AttachmentImage);
    const QImage mark = images->Image(TfrmRecords::AttachmentImage).toImage();
    // Whether the opaque pixels of the mark are on screen in the title cell of a record.
    auto markShown = [&](const std::string& Title) {
        // Finds the record's index by reading every row through a TRowScope. It stays -1 when no
        // record has the title; otherwise the last match counts.
        int row = -1;
        for (int i = 0; i < ds.RecordCount(); ++i) {
            TClientDataSet::TRowScope scope(ds, i);
            if (ds.FieldByName("record_title").AsString() == Title) row = i;
        }
        EXPECT_GE(row, 0) << Title;
        Grid()->viewport()->repaint();
        const QImage img = Grid()->viewport()->grab().toImage();
        // Turns a record index into a grid row: the title rows are added and the records scrolled
        // off the top are subtracted. With one title row and nothing scrolled, record 1 is in grid
        // row 2.
        const QRect cell =
            Grid()->CellRect(Grid()->IndicatorOffset(), row + Grid()->TitleRows() - Grid()->TopRecord());
        // Where the mark is expected: 2 pixels in from the left and centred in the height. In a
        // cell 20 high, an image 16 high starts 2 pixels down.
        const QPoint at(cell.left() + 2, cell.top() + (cell.height() - images->Height()) / 2);
        // Only fully opaque pixels are compared, since translucent ones blend with the row's
        // background. The mark counts as shown when all of them match; requiring more than none
        // keeps a blank image from passing for a match.
        int opaque = 0, same = 0;
        for (int y = 0; y < mark.height(); ++y)
            for (int x = 0; x < mark.width(); ++x)
                if (qAlpha(mark.pixel(x, y)) == 255) {
                    ++opaque;
                    same += (img.pixel(at + QPoint(x, y)) & 0xFFFFFF) == (mark.pixel(x, y) & 0xFFFFFF);
                }
        EXPECT_GT(opaque, 0);
        return opaque > 0 && same == opaque;
    };
    EXPECT_TRUE(markShown("Bank"));
    EXPECT_FALSE(markShown("Alice's secret"));
}

TEST_F(RecordCommandsTest, TextDroppedFromAnotherProgramOntoAFolderBecomesARecord)
{
    TMainForm::InstallWindows();
    LogOn();
    Select(Find("Web accounts"));
    TFolderNode* servers = Find("Servers");
    bool editorShown = false;
    // The editor opens from the event loop after the drop has returned, so this answer is queued
    // before the drop but used only when events are processed below.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAddRecordForm&>(d);
        editorShown = true;
        auto* title = qobject_cast<QLineEdit*>(f.TitleEditor());
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->text(), "Bike lock code");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    QMimeData m;
    m.setText("Bike lock code");
    // The helper returns the drop's accepted state, which stays false although the text is taken:
    // accepting could tell a program that offered a move to remove its own copy.
    EXPECT_FALSE(DropOn(form->frmFolders->tvFolders->viewport(), NodePoint(servers), m))
        << "the other program keeps its data";
    EXPECT_EQ(form->frmFolders->CurrentNode(), servers) << "the folder under the drop is opened";
    QCoreApplication::processEvents(); // the posted edit
    EXPECT_TRUE(editorShown);
    const auto stored = StoredTitles(Find("Servers"));
    EXPECT_NE(std::find(stored.begin(), stored.end(), "Bike lock code"), stored.end());

    // Blank text makes nothing.
    QMimeData blank;
    blank.setText("  \r\n");
    // No answer is queued for this drop, as no editor may open. The unchanged number of stored
    // records confirms that no row was made.
    DropOn(form->frmFolders->tvFolders->viewport(), NodePoint(servers), blank);
    QCoreApplication::processEvents();
    EXPECT_EQ(StoredTitles(Find("Servers")).size(), stored.size());
}

TEST_F(RecordCommandsTest, AFileDroppedOnTheGridMakesARecordTitledAfterItWithTheFileAttached)
{
    LogOn();
    Select(Find("Web accounts"));
    // Named without an extension, and like a record the folder already has, so the title taken
    // from the file collides with it and has to become "Bank (2)".
    const fs::path file = env.Root() / "Bank";
    std::ofstream(file) << "note";
    std::vector<std::string> attached;
    std::string title;
    // Takes the place of the editor window. Mode 0 is a new record, and returning false cancels
    // it, so the title has to be read in here while the new row still exists.
    TfrmRecords::RecordEditor() = [&](TRecordEditRequest& r) {
        EXPECT_EQ(r.Mode, 0);
        attached = r.FileNames;
        title = r.Frame->cdsRecords.FieldByName("record_title").AsString();
        return false;
    };
    QMimeData m;
    m.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
    DropOn(Grid()->viewport(), CurrentRowPoint(), m);
    // The drop leaves the editing to the event loop; title and attached are filled only once the
    // events have run.
    QCoreApplication::processEvents();
    EXPECT_EQ(title, "Bank (2)") << "the server's free title after the file's name";
    EXPECT_EQ(attached, (std::vector<std::string>{file.string()}));
}

TEST_F(RecordCommandsTest, CloneDeleteAndSelectAllFromTheKeyboard)
{
    LogOn();
    Select(Find("Web accounts"));
    GoTo("Bank");
    Focus(Grid());
    int modes = 0;
    // Returning true confirms the edit, so the clone is saved and the folder goes from two to
    // three stored records. The title is checked in here to show that the free name is set before
    // the editor gets the record.
    TfrmRecords::RecordEditor() = [&](TRecordEditRequest& r) {
        modes = r.Mode;
        EXPECT_EQ(r.Frame->cdsRecords.FieldByName("record_title").AsString(), "Bank (2)");
        return true;
    };
    Key(Grid(), Qt::Key_Insert, Qt::ControlModifier);
    EXPECT_EQ(modes, 2) << "Ctrl+Insert clones";
    auto stored = StoredTitles(Find("Web accounts"));
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_NE(std::find(stored.begin(), stored.end(), "Bank (2)"), stored.end());

    // Ctrl+A selects every row.
    Key(Grid(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(Grid()->SelectedRows().Count(), 3);

    // Delete asks with the count; No keeps everything, Yes deletes the selected rows.
    std::string question;
    // "No" must change neither the stored records nor the display; the three records are needed
    // again for the second half of the test.
    Answer("No", &question);
    Key(Grid(), Qt::Key_Delete);
    EXPECT_EQ(question, "Are you sure you want to delete 3 selected records?");
    EXPECT_EQ(StoredTitles(Find("Web accounts")).size(), 3u);

    // With no rows selected, Delete acts on the current record and the question names its title
    // instead of a count. The selection left by Ctrl+A has to go first, or all three records would
    // be deleted.
    Grid()->SelectedRows().Clear();
    GoTo("Bank (2)");
    Answer("Yes", &question);
    Key(Grid(), Qt::Key_Delete);
    EXPECT_EQ(question, "Are you sure you want to delete record 'Bank (2)'?");
    stored = StoredTitles(Find("Web accounts"));
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_EQ(std::find(stored.begin(), stored.end(), "Bank (2)"), stored.end());
    EXPECT_FALSE(HasTitle("Bank (2)"));
    EXPECT_EQ(Grid()->SelectedRows().Count(), 0);
}

// "Gateway" and 250 added items make 251 records. Deletions are applied after every 100 rows and
// once more for the remaining 51, hence three calls. One question covers them all.
TEST_F(RecordCommandsTest, DeletingMoreThanOneBatchAppliesEveryHundredRows)
{
    LogOn();
    TFolderNode* servers = Find("Servers");
    AddRecords(servers, 250, "Item");
    Select(servers);
    Focus(Grid());
    Key(Grid(), Qt::Key_A, Qt::ControlModifier);
    Answer("Yes");
    Key(Grid(), Qt::Key_Delete);
    EXPECT_EQ(CallsOf("ApplyRecords").size(), 3u) << "100, 100 and 51 deletions";
    EXPECT_TRUE(StoredTitles(Find("Servers")).empty());
    EXPECT_EQ(Records().RecordCount(), 0);
}

TEST_F(RecordCommandsTest, AMoveAsksUnlessSwitchedOffAndTheBoxSwitchesItOff)
{
    LogOn();
    TFolderNode* servers = Find("Servers");
    TFolderNode* old = Find("Old accounts");
    Select(servers);
    Focus(Grid());
    form->acOptions->SetVisible(true);
    // A drag-and-drop move into another folder, with "Do not ask again" ticked.
    auto data = form->PrepareTransfer(false);
    ASSERT_TRUE(data);
    EXPECT_EQ(form->PasteData(*data, form->frmFolders->tvFolders, nullptr, DROPEFFECT_MOVE, false),
              DROPEFFECT_NONE)
        << "without a point the destination is the current folder: the records' own";
    std::string question;
    // Ticks the box and then confirms, so the same answer carries out this move and switches off
    // the question for the next one.
    Answer("Yes", &question, true);
    // The same call as above but with a point: the folder under it becomes the destination instead
    // of the current one. NodePoint may scroll the tree, so the point is taken right before it is
    // used.
    const QPoint p = NodePoint(old);
    EXPECT_EQ(form->PasteData(*data, form->frmFolders->tvFolders, &p, DROPEFFECT_MOVE, false),
              DROPEFFECT_MOVE);
    EXPECT_EQ(question,
              "Are you sure you want to move the record from folder 'Servers' to folder 'Old accounts'?");
    // Drag and drop and the clipboard have separate settings. Ticking the box after a drop turns
    // off only the former, and a cut and paste still asks.
    EXPECT_FALSE(AppOptions().ConfirmMoveDragDrop);
    EXPECT_TRUE(AppOptions().ConfirmMoveClipboard);
    const auto moved = StoredTitles(Find("Old accounts"));
    EXPECT_NE(std::find(moved.begin(), moved.end(), "Gateway"), moved.end());
    EXPECT_FALSE(HasTitle("Gateway")) << "the source shows the move";

    // A drop leaves what else the clipboard holds; now a drag-and-drop move asks nothing.
    QGuiApplication::clipboard()->setText("unrelated");
    Select(Find("Old accounts"));
    Focus(Grid());
    GoTo("Gateway");
    // Prepared anew, because the record now belongs to another folder and the earlier data still
    // names the old one. No answer is queued for the move back: the ticked box has removed the
    // question.
    data = form->PrepareTransfer(false);
    ASSERT_TRUE(data);
    const QPoint back = NodePoint(Find("Servers"));
    EXPECT_EQ(form->PasteData(*data, form->frmFolders->tvFolders, &back, DROPEFFECT_MOVE, false),
              DROPEFFECT_MOVE);
    const auto home = StoredTitles(Find("Servers"));
    EXPECT_NE(std::find(home.begin(), home.end(), "Gateway"), home.end());
    // The move itself succeeded, so this shows that emptying the clipboard belongs to pasting a
    // cut and is not done after a drop.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "unrelated");
}

TEST_F(RecordCommandsTest, AFolderCutAndPastedIntoAnotherDatabaseMovesWithItsRecords)
{
    LogOn();
    TFolderNode* servers = Find("Servers");
    Select(servers);
    // The focused view decides what is cut: the same key takes the folder when the tree has the
    // focus and the selected records when the grid has it.
    Focus(form->frmFolders->tvFolders);
    Key(form->frmFolders->tvFolders, Qt::Key_X, Qt::ControlModifier);
    TFolderNode* archive = Find("Archive");
    Select(archive);
    Focus(form->frmFolders->tvFolders);
    std::string question;
    Answer("Yes", &question);
    Key(form->frmFolders->tvFolders, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(question,
              "Are you sure you want to move folder 'Servers' to the destination folder 'Archive'?");
    // Looked up again: the moved folder is a new node under the other database, and the pointer
    // from before the move must not be used any more.
    TFolderNode* moved = Find("Servers");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->D.DbId, Find("Archive")->D.DbId) << "the new folder lives in the other database";
    EXPECT_EQ(form->frmFolders->CurrentNode(), moved) << "and is focused with its records";
    EXPECT_TRUE(HasTitle("Gateway"));
    const auto calls = CallsOf("CopyFolder");
    ASSERT_EQ(calls.size(), 1u);
    // For CopyFolder the move flag is the fifth parameter, not the sixth as in CopyRecords.
    EXPECT_TRUE(ngVarToBool(calls[0][4]));
    EXPECT_TRUE(ngVarToBool(calls[0][6]));

    // A second folder of that name in the destination asks; "Use other name" copies it aside.
    Select(Find("Old accounts"));
    Focus(form->frmFolders->tvFolders);
    Key(form->frmFolders->tvFolders, Qt::Key_C, Qt::ControlModifier);
    Select(Find("Archive"));
    Focus(form->frmFolders->tvFolders);
    // A copy is not confirmed, so the conflict box is the first to appear and one answer is
    // enough.
    Answer("Use other name", &question);
    Key(form->frmFolders->tvFolders, Qt::Key_V, Qt::ControlModifier);
    EXPECT_NE(question.find("Folder 'Old accounts' already exists in destination folder 'Archive'."),
              std::string::npos)
        << question;
    EXPECT_NE(Find("Old accounts (2)"), nullptr);
    EXPECT_TRUE(HasTitle("Old mail")) << "the copy brought its records";
}

TEST_F(RecordCommandsTest, ExtractFilesWritesTheAttachmentsOfTheSelectedRecordIntoTheChosenFolder)
{
    TMainForm::InstallWindows();
    LogOn();
    TFolderNode* web = Find("Web accounts");
    Select(web);
    GoTo("Bank");
    const std::string bank = Records().FieldByName("record_id").AsString();
    // Added in the peer's model, past the client, which still shows the record as it was loaded.
    // Each file's content repeats its full name, so it can be recognised after the name has been
    // changed.
    for (const char* name : {"notes.txt", "../escape.txt"})
        peer->Control().Call("Peer.Model.AddFile", {Variant(web->D.DbId), Variant(bank), Variant(name),
                                                    Variant(std::string("data of ") + name)});
    // Brings the new files to the client. GoTo follows because the refresh need not leave "Bank"
    // as the current record, and the extraction works on the current selection.
    form->RefreshViews(2);
    GoTo("Bank");
    Focus(Grid());
    test::WaitForIdle(*form);
    ASSERT_TRUE(form->acExtractFiles->Enabled()) << "the record has attached files";

    const fs::path target = env.Root() / "extracted";
    fs::create_directories(target);
    int listed = -1;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TExtractFilesForm&>(d);
        listed = f.frmFiles->Files().RecordCount();
        f.edDestPath->setText(QString::fromStdString(target.string()));
        QTest::mouseClick(f.btExtract, Qt::LeftButton);
    });
    form->acExtractFiles->Action()->trigger();
    EXPECT_EQ(listed, 3) << "the sample's statement and the two added files";
    // Returns the whole content, or an empty string when the file is missing, so the comparisons
    // below also fail for a file that was not written.
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(target / "statement.txt"), "Balance: 1234.56");
    EXPECT_EQ(read(target / "notes.txt"), "data of notes.txt");
    EXPECT_EQ(read(target / "escape.txt"), "data of ../escape.txt") << "the name is reduced to its base";
    // Used as it stands, "../escape.txt" would lead from the folder "extracted" up into the test's
    // root, so that is where a stray file would be.
    EXPECT_FALSE(fs::exists(env.Root() / "escape.txt"));
}

TEST_F(RecordCommandsTest, DraggedOutAttachmentsGetSafeUniqueNamesAndOnlyTheProgramsOwnFilesAreWiped)
{
    LogOn();
    TFolderNode* web = Find("Web accounts");
    Select(web);
    GoTo("Bank");
    const std::string bank = Records().FieldByName("record_id").AsString();
    // Each name stresses a different rule: path steps upwards, a duplicate of the sample's own
    // file, a path with backslashes and a drive prefix. Three of the resulting five end in
    // statement.txt and need numbers. The content equals the original name, which tells later
    // which attachment went into which file.
    for (const char* name : {"../../victim.txt", "statement.txt", "sub\\dir\\statement.txt", "C:evil.txt"})
        peer->Control().Call("Peer.Model.AddFile",
                             {Variant(web->D.DbId), Variant(bank), Variant(name), Variant(name)});
    // A file where the unsafe name points, which must stay untouched.
    fs::path temp = fs::path(TempFolder());
    // A path with a trailing separator has an empty filename, and its parent_path is the same
    // folder without the separator. For "/tmp/k/" the victim below would otherwise be placed in
    // "/tmp/k" and not in "/tmp".
    if (temp.filename().empty()) temp = temp.parent_path();
    fs::create_directories(temp);
    // From a folder directly under the temporary one, "../../victim.txt" leads to the parent of
    // the temporary folder. The file is put there to show whether the name was followed.
    const fs::path victim = temp.parent_path() / "victim.txt";
    std::ofstream(victim) << "keep me";
    form->RefreshViews(2);
    GoTo("Bank");
    Focus(Grid());

    std::vector<std::string> offered;
    std::map<std::string, std::string> contents;
    // With no delay the wipe is due as soon as the drag ends, so its result can be checked within
    // the test.
    form->DragWipeDelayMs = 0;
    // Stands in for the desktop's drag loop and, like it, takes over the mime data, which the
    // unique_ptr frees on return. The returned effect is what the window takes as the outcome of
    // the drag.
    form->RunDrag = [&](QMimeData* m) {
        std::unique_ptr<QMimeData> own(m);
        EXPECT_TRUE(m->hasFormat(TransferFormat));
        EXPECT_FALSE(m->formats().contains("text/plain")) << "files are offered instead of the titles";
        for (const QUrl& u : m->urls()) { // the target asks: the files are extracted now
            const std::string path = u.toLocalFile().toStdString();
            // Names and contents are kept here because the files exist only during the drag;
            // afterwards they are wiped together with their folder.
            offered.push_back(fs::path(path).filename().string());
            std::ifstream in(path);
            contents[offered.back()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return DROPEFFECT_COPY;
    };
    // The user presses on the row and drags past the threshold.
    const QPoint p = CurrentRowPoint();
    QTest::mousePress(Grid()->viewport(), Qt::LeftButton, {}, p);
    // A move with the left button held, reaching 5 pixels beyond the distance at which Qt counts
    // it as a drag. Anything shorter would still be a click. RunDrag runs within sendEvent, so the
    // results are complete when it returns.
    QMouseEvent drag(QEvent::MouseMove, QPointF(p + QPoint(QApplication::startDragDistance() + 5, 0)),
                     Grid()->viewport()->mapToGlobal(QPointF(p)), Qt::NoButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(Grid()->viewport(), &drag);
    QTest::mouseRelease(Grid()->viewport(), Qt::LeftButton, {}, p);

    // Sorted, so that the order of the offered files does not matter. A space sorts before a dot,
    // which is why "statement (2).txt" comes ahead of "statement.txt".
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, (std::vector<std::string>{"evil.txt", "statement (2).txt", "statement (3).txt",
                                                 "statement.txt", "victim.txt"}));
    EXPECT_EQ(contents["victim.txt"], "../../victim.txt") << "extracted into the drag's own folder";
    // Three attachments compete for this name and the test does not fix which one gets it, so it
    // only requires that the file was not empty.
    EXPECT_EQ(contents["statement.txt"].empty(), false);
    const std::string folder = form->Transfer().Folder;
    // Guards the check below: an empty path does not exist either, so the test would pass without
    // a folder having been made.
    ASSERT_FALSE(folder.empty());
    EXPECT_FALSE(fs::exists(folder)) << "the drag's files and folder are gone";
    // The victim shares its name with an extracted file, so its old text shows that it was neither
    // overwritten by the extraction nor removed by the wipe.
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    EXPECT_TRUE(form->Transfer().ExtractionError.empty()) << form->Transfer().ExtractionError;
}

// Servers has "Gateway" and three Dup records, all four copied; the destination has "Old mail" and
// three of the same titles. The first call reports the conflicts, one ticked Skip settles all
// three, and the second call sends only "Gateway": 4 + 1 = 5 records there.
TEST_F(RecordCommandsTest, SkipForAllSkipsEveryFurtherConflictWithoutAsking)
{
    LogOn();
    TFolderNode* servers = Find("Servers");
    AddRecords(servers, 3, "Dup");
    AddRecords(Find("Old accounts"), 3, "Dup");
    Select(servers);
    Key(Grid(), Qt::Key_A, Qt::ControlModifier);
    Key(Grid(), Qt::Key_C, Qt::ControlModifier);
    GoTo("Gateway");
    const std::string gateway = Records().FieldByName("record_id").AsString();
    Select(Find("Old accounts"));
    bool offered = false;
    // Just one answer for three conflicts: a second box would find none queued. The tick is what
    // extends the answer to the others.
    Answer("Skip", nullptr, true, &offered);
    Key(form->frmFolders->tvFolders, Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(offered);
    const auto calls = CallsOf("CopyRecords");
    ASSERT_EQ(calls.size(), 2u) << "the conflicts, then the rest";
    EXPECT_FALSE(ngVarToBool(calls[0][5])) << "a copy";
    ASSERT_EQ(ngArrayItems(calls[1][2]).size(), 1u);
    EXPECT_EQ(VarToStr(ngArrayItems(calls[1][2])[0]), gateway);
    EXPECT_TRUE(calls[1][3].IsNull());
    // The repeated call no longer asks for a conflict report, since every conflict in the batch
    // has been decided.
    EXPECT_FALSE(ngVarToBool(calls[1][6]));
    EXPECT_EQ(StoredTitles(Find("Old accounts")).size(), 5u) << "Old mail, three Dup and the copied Gateway";
    EXPECT_EQ(StoredTitles(Find("Servers")).size(), 4u) << "a copy leaves the source as it was";
}

TEST_F(RecordCommandsTest, OverwriteReplacesTheRecordOfThatTitleInTheDestination)
{
    LogOn();
    TFolderNode* servers = Find("Servers");
    AddRecords(servers, 1, "Dup");
    TFolderNode* old = Find("Old accounts");
    AddRecords(old, 1, "Dup");
    Select(old);
    GoTo("Dup 1");
    // Both folders have a "Dup 1", so titles cannot tell the two apart. The ids are noted to show
    // later which record was sent and which one was replaced.
    const std::string replaced = Records().FieldByName("record_id").AsString();
    Select(Find("Servers"));
    GoTo("Dup 1");
    const std::string dup = Records().FieldByName("record_id").AsString();
    Key(Grid(), Qt::Key_C, Qt::ControlModifier);
    Select(Find("Old accounts"));
    std::string conflict;
    // Starts as true, so the false expected below can only have been set by the handler, which
    // proves that the box was really shown.
    bool offered = true;
    Answer("Overwrite", &conflict, false, &offered);
    Key(form->frmFolders->tvFolders, Qt::Key_V, Qt::ControlModifier);
    EXPECT_FALSE(offered) << "nothing follows a single conflict";
    const auto calls = CallsOf("CopyRecords");
    ASSERT_EQ(calls.size(), 2u);
    // Overwritten records travel in a list of their own, the fourth parameter. The only id went
    // there, so the list of plain copies is null and not an empty array.
    EXPECT_TRUE(calls[1][2].IsNull()) << "the batch held only the overwritten id";
    ASSERT_EQ(ngArrayItems(calls[1][3]).size(), 1u);
    EXPECT_EQ(VarToStr(ngArrayItems(calls[1][3])[0]), dup);
    const auto titles = StoredTitles(Find("Old accounts"));
    EXPECT_EQ(titles.size(), 2u) << "Old mail and the one Dup 1";
    // The title is still there but the old id is not: the record was replaced, not left alone
    // beside a copy.
    EXPECT_FALSE(Records().Locate("record_id", Variant(replaced)));
    EXPECT_TRUE(Records().Locate("record_title", Variant(std::string("Dup 1"))));
    EXPECT_EQ(Grid()->SelectedRows().Count(), 1) << "the copy is selected";
}

TEST_F(RecordCommandsTest, HoveringADragOverAFolderForHalfASecondExpandsIt)
{
    // Time moves only when the test advances it, so the half second can be checked from both sides
    // without waiting. Installed before the log-on so that the whole test runs on it.
    vcl::TManualUiClock clock;
    vcl::TScopedUiClock scoped(clock);
    LogOn();
    TFolderNode* web = Find("Web accounts");
    ASSERT_FALSE(web->isExpanded());
    QWidget* tree = form->frmFolders->tvFolders->viewport();
    const QPoint p = NodePoint(web);
    QMimeData m;
    m.setText("x");
    QDragEnterEvent enter(p, Qt::CopyAction, &m, Qt::LeftButton, {});
    QCoreApplication::sendEvent(tree, &enter);
    // Repeats the move at the same point, as a drag held still does, without a new enter event
    // that would begin another drag.
    auto hover = [&] {
        QDragMoveEvent move(p, Qt::CopyAction, &m, Qt::LeftButton, {});
        QCoreApplication::sendEvent(tree, &move);
        return move.isAccepted();
    };
    EXPECT_TRUE(hover()) << "a folder of a database the user may fill";
    clock.Advance(400);
    hover();
    EXPECT_FALSE(web->isExpanded());
    // The clock is now at 400 + 200 = 600 ms, past the half second that the 400 ms before had not
    // reached.
    clock.Advance(200);
    hover();
    EXPECT_TRUE(web->isExpanded());
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(tree, &leave);
    // Leaving the tree must clear the remembered target, or it would still stand for a folder the
    // drag is no longer over.
    EXPECT_EQ(form->Transfer().DropTarget, nullptr);
}

TEST_F(RecordCommandsTest, AFolderDraggedOntoAnotherFolderMovesThere)
{
    LogOn();
    Find("Web accounts")->setExpanded(true);
    TFolderNode* mail = Find("Mail");
    ASSERT_NE(mail, nullptr);
    Select(mail);
    // Starts at a value no effect has, so the check after the release also fails if the drag never
    // began.
    int effect = -1;
    std::string question;
    form->RunDrag = [&](QMimeData* m) {
        std::unique_ptr<QMimeData> own(m);
        // The drop asks before it moves, and it happens inside this callback, so the answer has to
        // be queued ahead of it. Source and target are the same window here, with one drag running
        // through both.
        Answer("Yes", &question);
        EXPECT_TRUE(
            DropOn(form->frmFolders->tvFolders->viewport(), NodePoint(Find("Servers")), *m, Qt::MoveAction));
        effect = DROPEFFECT_MOVE;
        return effect;
    };
    auto* tree = form->frmFolders->tvFolders->viewport();
    const QPoint p = NodePoint(mail);
    QTest::mousePress(tree, Qt::LeftButton, {}, p);
    QMouseEvent drag(QEvent::MouseMove, QPointF(p + QPoint(0, QApplication::startDragDistance() + 5)),
                     tree->mapToGlobal(QPointF(p)), Qt::NoButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(tree, &drag);
    QTest::mouseRelease(tree, Qt::LeftButton, {}, p);
    EXPECT_EQ(effect, DROPEFFECT_MOVE);
    EXPECT_EQ(question, "Are you sure you want to move folder 'Mail' to the destination folder 'Servers'?");
    TFolderNode* moved = Find("Mail");
    ASSERT_NE(moved, nullptr);
    ASSERT_NE(moved->parent(), nullptr);
    // The parent shows that the folder really changed its place; finding "Mail" alone would also
    // succeed had it stayed under "Web accounts".
    EXPECT_EQ(TfrmFolders::Node(moved->parent())->D.Name, "Servers");
    EXPECT_EQ(form->frmFolders->CurrentNode(), moved);
    EXPECT_TRUE(HasTitle("Mailbox"));
    const auto calls = CallsOf("CopyFolder");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(ngVarToBool(calls[0][4])) << "a drag inside the window moves";
}

TEST_F(RecordCommandsTest, NewAndEditFromTheKeyboardAndADoubleClickOnARowButNotOnTheTitles)
{
    LogOn();
    Select(Find("Web accounts"));
    GoTo("Bank");
    std::vector<int> modes;
    // Records the mode of each request in order, where 0 is new and 1 is edit, and cancels every
    // one, so the records stay as they were between the steps.
    TfrmRecords::RecordEditor() = [&](TRecordEditRequest& r) {
        modes.push_back(r.Mode);
        return false;
    };
    Focus(Grid());
    // Grid row 0 is the title row. Events are processed after the double click because the editor
    // would be requested from the event loop; without that the empty list would prove nothing.
    QTest::mouseDClick(Grid()->viewport(), Qt::LeftButton, {}, Grid()->CellRect(1, 0).center());
    QCoreApplication::processEvents();
    EXPECT_TRUE(modes.empty()) << "the title row sorts, it does not edit";
    QTest::mouseDClick(Grid()->viewport(), Qt::LeftButton, {}, CurrentRowPoint());
    QCoreApplication::processEvents();
    EXPECT_EQ(modes, (std::vector<int>{1}));
    // Insert makes a new record; Alt+Enter on the grid edits the current one.
    Key(Grid(), Qt::Key_Insert);
    Key(Grid(), Qt::Key_Return, Qt::AltModifier);
    EXPECT_EQ(modes, (std::vector<int>{1, 0, 1}));
    // A new row that was left behind after the cancel would have no title yet, so an empty one is
    // what to look for.
    EXPECT_FALSE(HasTitle("")) << "a cancelled new record leaves no row";
}

TEST_F(RecordCommandsTest, AUserWhoMayNotAddRecordsToAFolderCannotPasteOrDropThere)
{
    LogOn("bob", "bob-pass");
    Find("Web accounts")->setExpanded(true);
    Select(Find("Mail"));
    Key(Grid(), Qt::Key_C, Qt::ControlModifier);
    // Copying is allowed to bob, so the missing call after the paste is due to the destination and
    // not to an empty clipboard.
    ASSERT_TRUE(OnClipboard());
    Select(Find("Servers"));
    Key(form->frmFolders->tvFolders, Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(CallsOf("CopyRecords").empty()) << "bob may not insert into Servers";

    QMimeData m;
    m.setText("Note");
    QWidget* tree = form->frmFolders->tvFolders->viewport();
    const QPoint p = NodePoint(Find("Servers"));
    QDragEnterEvent enter(p, Qt::CopyAction, &m, Qt::LeftButton, {});
    QCoreApplication::sendEvent(tree, &enter);
    QDragMoveEvent move(p, Qt::CopyAction, &m, Qt::LeftButton, {});
    QCoreApplication::sendEvent(tree, &move);
    EXPECT_FALSE(move.isAccepted()) << "the drop is refused while hovering";
    // The same drag goes on to another node without a new enter event: the decision is taken anew
    // for each move, by the folder under the point.
    QDragMoveEvent overMail(NodePoint(Find("Mail")), Qt::CopyAction, &m, Qt::LeftButton, {});
    QCoreApplication::sendEvent(tree, &overMail);
    EXPECT_TRUE(overMail.isAccepted()) << "Mail takes new data from bob";
    // On the grid the records right of the current folder counts: Mail takes bob's records.
    QDragEnterEvent enterGrid(CurrentRowPoint(), Qt::CopyAction, &m, Qt::LeftButton, {});
    QCoreApplication::sendEvent(Grid()->viewport(), &enterGrid);
    QDragMoveEvent onServers(CurrentRowPoint(), Qt::CopyAction, &m, Qt::LeftButton, {});
    QCoreApplication::sendEvent(Grid()->viewport(), &onServers);
    EXPECT_FALSE(onServers.isAccepted());
    // The current folder changes while the drag over the grid goes on. The next move is judged by
    // the new folder, so the earlier refusal must not be remembered.
    Select(Find("Mail"));
    QDragMoveEvent onMail(CurrentRowPoint(), Qt::CopyAction, &m, Qt::LeftButton, {});
    QCoreApplication::sendEvent(Grid()->viewport(), &onMail);
    EXPECT_TRUE(onMail.isAccepted());
}

} // namespace
} // namespace kastelo
