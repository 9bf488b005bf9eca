// The audit log viewer of the main window, driven as a user drives it against kastelo-peer
// --session --sample as a separate process: the filter dialog with its choices, the details of an
// entry, revert, clean-up, printing to a PDF file and the preview, and the flash of a located object.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateEdit>
#include <QDockWidget>
#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <cmath>
#include <fstream>
#include <sstream>

#include "admin/AuditLog.h"
#include "admin/AuditLogFilter.h"
#include "admin/ClearAuditLog.h"
#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/forms/MultiSelect.h"
#include "client/main/AuditLogPrint.h"
#include "core/rpc/ngVariantStream.h"
#include "core/ui/UiUtils.h"
#include "platform/rtl/SysUtils.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/peer/PeerModel.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

// Works out the id of a sample object such as "main" or "bank" from its label in this process,
// through the peer's own model class, so an expected id needs no question to the running peer.
std::string Id(const std::string& label)
{
    return peer::TPeerModel::SampleId(label);
}

// Times are doubles: the whole part counts days from this date and the fraction is the time of
// day.
const QDate kDayZero(1899, 12, 30);

// Drops the time of day before converting: 2.75 is floored to 2, which gives 1 January 1900.
QDate DayDate(double Day)
{
    return kDayZero.addDays(static_cast<qint64>(std::floor(Day)));
}

// Gives the bytes unchanged, without newline translation. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text of a PDF file as pdftotext reads it.
std::string PdfText(const std::string& pdf)
{
    const std::string txt = pdf + ".txt";
    // The single quotes keep a path with a space in it, such as "audit log.pdf", as one argument
    // for the shell.
    const std::string cmd = "pdftotext -layout '" + pdf + "' '" + txt + "'";
    // A failed run returns this marker instead of text, so the caller's searches fail and print it
    // as the reason.
    if (std::system(cmd.c_str()) != 0) return "(pdftotext failed)";
    return ReadFile(txt);
}

// Unpacks an array argument of a recorded call. An empty array gives an empty vector, so a test
// that must tell "empty" from "null" checks the Variant itself as well.
std::vector<int> Ints(const Variant& v)
{
    std::vector<int> out;
    for (const auto& i : ngArrayItems(v))
        out.push_back(ngVarToInt(i));
    return out;
}

// Helpers that contain ASSERT_ checks return void, and a failure inside one leaves only that
// helper. Tests therefore wrap such calls in ASSERT_NO_FATAL_FAILURE where going on would make no
// sense.
class AuditLogTest : public test::MainWindowFixture
{
protected:
    AuditLogTest() { windowSize = QSize(1200, 800); }
    // Audit entries of the main database written straight into the stand-in's log.
    int AddEntries(const std::string& user, int action, int kind, const std::string& title, double time,
                   int parent = 0, const std::string& object = {})
    {
        // The arguments go by position. The result is the new entry's id, which a later call can
        // pass as parent to hang its entry below this one; parent 0 makes a top-level entry.
        return VarToInt(peer->Control().Call("Peer.Model.AddAuditEntries",
                                             {Variant(user), Variant(int32_t(action)), Variant(int32_t(kind)),
                                              Variant(Id("main")), Variant(object), Variant(title),
                                              Variant(time), Variant(int32_t(parent)), Variant(int32_t(1))}));
    }
    // Takes the folder as a sample label but the title as literal text, and creates the record on
    // the peer without going through the window.
    std::string AddRecord(const std::string& folder, const std::string& title)
    {
        return VarToStr(
            peer->Control().Call("Peer.Model.AddRecord", {Variant(Id("main")), Variant(Id(folder)),
                                                          Variant(title), Variant("alice"), ngVarArray({})}));
    }
    // The titles (column 3) of the log's entries in tree order.
    std::vector<std::string> Titles()
    {
        std::vector<std::string> out;
        // The iterator goes depth first, so a parent comes directly before its children: "Batch
        // change", "Batch child one", "Batch child two".
        for (QTreeWidgetItemIterator it(Log().tvLog); *it; ++it)
            out.push_back((*it)->text(3).toStdString());
        return out;
    }
    // Looks the form up on each call. After CreateWindow, call it again instead of keeping
    // pointers taken from the earlier log.
    TAuditLogForm& Log() { return *form->frmAuditLog; }
    // Returns the first entry in tree order whose title matches exactly, or null. Titles may
    // repeat: after a revert two entries are called "Hosts".
    QTreeWidgetItem* Entry(const std::string& title)
    {
        for (QTreeWidgetItemIterator it(Log().tvLog); *it; ++it)
            if ((*it)->text(3).toStdString() == title) return *it;
        return nullptr;
    }
    // Clicks the button of a command in the log's own tool bar.
    void ClickTool(QAction* a)
    {
        // widgetForAction gives null for an action that has no widget in this tool bar. The check
        // below also refuses hidden or disabled buttons, on which a simulated click would do
        // nothing and the test would fail later for an unclear reason.
        auto* b = qobject_cast<QToolButton*>(Log().tbLog->widgetForAction(a));
        ASSERT_NE(b, nullptr) << a->text().toStdString();
        ASSERT_TRUE(b->isVisible() && b->isEnabled()) << a->text().toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
        QCoreApplication::processEvents();
    }
    // The details rows as "text|kind" lines.
    std::vector<std::string> Details()
    {
        // Kind 0 is a field name, 2 an old value and 3 a new value, so a rename reads
        // "folder_name:|0", "Servers|2", "Hosts|3".
        std::vector<std::string> out;
        for (QTreeWidgetItemIterator it(Log().tvDetails); *it; ++it)
            out.push_back((*it)->text(0).toStdString() + "|" +
                          std::to_string(TAuditLogForm::DetailKind(*it)));
        return out;
    }
    // Renames a folder in the tree with F2, as the user does.
    void Rename(const std::string& from, const std::string& to)
    {
        // The folder's row has to be visible before it can be clicked.
        Find("Main database")->setExpanded(true);
        ASSERT_NO_FATAL_FAILURE(Click(Find(from)));
        QTest::keyClick(Tree(), Qt::Key_F2);
        // F2 opens the in-place editor somewhere below the tree widget; findChild searches all
        // levels for it.
        auto* editor = Tree()->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        QTest::keyClicks(editor, QString::fromStdString(to));
        QTest::keyClick(editor, Qt::Key_Return);
        QCoreApplication::processEvents();
        // The closed editor is deleted later, through a posted event that processEvents alone need
        // not carry out. Flushing it here keeps a second Rename from finding the old editor.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_NE(Find(to), nullptr);
    }
    // Opens the log of the focused folder from the tree's pop-up menu (no filter dialog).
    void OpenFolderLog(const std::string& name)
    {
        ASSERT_NO_FATAL_FAILURE(Click(Find(name)));
        ChooseFromTreeMenu(form->acAuditLog);
        test::WaitForIdle(*form);
        ASSERT_TRUE(form->tbAuditLog->isVisible());
    }
    // Opens the database log, answering its filter dialog with Answer.
    void OpenDatabaseLog(std::function<void(TAuditLogFilterForm&)> Answer)
    {
        // The database must be the focused node, because the command acts on what is selected in
        // the tree.
        ASSERT_NO_FATAL_FAILURE(Click(Find("Main database")));
        vcl::TModalSeam::AnswerNext([Answer](QDialog& d) {
            auto& f = dynamic_cast<TAuditLogFilterForm&>(d);
            Answer(f);
            QTest::mouseClick(f.btOk, Qt::LeftButton);
        });
        // The answer above has to be registered before this call, since the dialog runs modally
        // inside it. Should another kind of dialog open, the cast to a reference throws instead of
        // answering the wrong form.
        Choose(form->miDatabase, form->acDatabaseAuditLog);
        test::WaitForIdle(*form);
        ASSERT_TRUE(form->tbAuditLog->isVisible());
    }
    std::vector<Variant> LastGetActions()
    {
        // Only the latest call counts, as each refresh of the log sends another one. Without any
        // call the result is empty, so tests assert the size before indexing.
        const auto calls = peer->CallsOf("GetActions");
        return calls.empty() ? std::vector<Variant>{} : ngArrayItems(calls.back().Params);
    }
    std::vector<std::string> ServerAuditTitles()
    {
        // Reads the log as the peer holds it, whatever filter the viewer has set; field 5 of an
        // entry is its title.
        std::vector<std::string> out;
        for (const auto& e : ngArrayItems(peer->Control().CallNoParams("Peer.Model.Audit")))
            out.push_back(ngVarToStr(ngArrayItems(e)[5]));
        return out;
    }
    // The whole number of the current day, taken anew for each test because every test gets its
    // own fixture object. today - 10 + 0.5 is noon ten days ago.
    double today = std::floor(kastelo::Now());
};

// Goes through three filters in a row, one user on one day, no user at all, and no filter, and
// then sorts the unfiltered list by its column titles.
TEST_F(AuditLogTest, TheLogFilteredByUserAndDateSendsTheChoiceAndShowsWhatTheServerMatched)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    // Only this entry can match the first filter. Bob's has the wrong user, the nine-day-old one
    // lies at 02:24 on the day after the range, and the last one is from today.
    AddEntries("alice", 2, 6, "Alice ten days ago", today - 10 + 0.5);
    AddEntries("bob", 2, 6, "Bob ten days ago", today - 10 + 0.25);
    AddEntries("alice", 2, 6, "Alice nine days ago", today - 9 + 0.1);
    AddEntries("alice", 2, 6, "Alice today", kastelo::Now());

    // Filled by the lambdas below while the dialogs are open. Capturing by reference works because
    // OpenDatabaseLog returns only after they have been answered.
    std::vector<std::string> offered;
    std::string userBox;
    ASSERT_NO_FATAL_FAILURE(OpenDatabaseLog([&](TAuditLogFilterForm& f) {
        // The users come from the server's dictionary; the two-list dialog picks one.
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto& m = dynamic_cast<TMultiSelectForm&>(d);
            for (int i = 0; i < m.SrcList->count(); ++i)
                offered.push_back(m.SrcList->item(i)->text().toStdString());
            auto found = m.SrcList->findItems("Alice Admin", Qt::MatchExactly);
            // A failure here leaves the lambda only, not the test.
            ASSERT_EQ(found.size(), 1);
            m.SrcList->setCurrentItem(found[0]);
            QTest::mouseClick(m.IncBtn, Qt::LeftButton);
            QTest::mouseClick(m.btOk, Qt::LeftButton);
        });
        // Opens the two-list dialog inside this click, so its answer had to be registered first.
        // The next line then reads what the choice put into the box.
        QTest::mouseClick(f.edUser->Button, Qt::LeftButton);
        userBox = f.edUser->Edit->text().toStdString();
        // "to:" the same day: the whole of that day.
        EXPECT_TRUE(f.cbDateFrom->isChecked()) << "the database's log starts at today";
        f.edDateFrom->setDate(DayDate(today - 10));
        test::ClickCheckBox(f.cbDateTo);
        f.edDateTo->setDate(DayDate(today - 10));
    }));
    EXPECT_EQ(offered, (std::vector<std::string>{"Alice Admin", "Bob Builder"}));
    EXPECT_EQ(userBox, "Alice Admin");
    auto p = LastGetActions();
    ASSERT_EQ(p.size(), 11u);
    EXPECT_EQ(Ints(p[1]), std::vector<int>{1}) << "alice's dictionary key";
    // The range goes out as whole days with an exclusive end. If today is 45000, the call holds
    // 44990 and 44991: an entry at 44990.5 is inside, one at 44991.1 is not.
    EXPECT_EQ(VarToInt64(p[3]), static_cast<int64_t>(today) - 10);
    EXPECT_EQ(VarToInt64(p[4]), static_cast<int64_t>(today) - 9) << "the day after the last one";
    EXPECT_TRUE(p[5].IsNull()) << "no action choice";
    EXPECT_EQ(Titles(), std::vector<std::string>{"Alice ten days ago"});
    QTreeWidgetItem* e = Entry("Alice ten days ago");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text(1).toStdString(), "Update");
    EXPECT_EQ(e->text(4).toStdString(), "Alice Admin");
    EXPECT_EQ(Log().txUser->text().toStdString(), "Alice Admin");
    EXPECT_EQ(Log().txHost->text().toStdString(), "localhost (127.0.0.1)");
    EXPECT_TRUE(Log().tvLog->alternatingRowColors());

    // Again from the log's own "Filter...": the choices were kept; "<<" empties the user choice,
    // which is sent as an empty array (no user), not as no filter.
    bool kept = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAuditLogFilterForm&>(d);
        // Read before the nested dialog changes the user choice, otherwise the kept value would be
        // lost.
        kept = f.cbDateTo->isChecked() && f.edDateTo->date() == DayDate(today - 10) &&
               f.edUser->Edit->text() == "Alice Admin";
        vcl::TModalSeam::AnswerNext([&](QDialog& d2) {
            auto& m = dynamic_cast<TMultiSelectForm&>(d2);
            EXPECT_EQ(m.DstList->count(), 1) << "the chosen user is shown chosen";
            QTest::mouseClick(m.ExclAllBtn, Qt::LeftButton);
            QTest::mouseClick(m.btOk, Qt::LeftButton);
        });
        // Space in the user box opens the same two-list dialog as its button does.
        f.edUser->Edit->setFocus();
        QTest::keyClick(f.edUser->Edit, Qt::Key_Space);
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    ClickTool(Log().acFilter);
    test::WaitForIdle(*form);
    EXPECT_TRUE(kept);
    // Fetched again, because p still holds the arguments of the first request.
    p = LastGetActions();
    ASSERT_EQ(p.size(), 11u);
    // Checked apart from the contents: null would mean "no filter on users", while an empty array
    // matches nobody.
    ASSERT_TRUE(p[1].IsArray());
    EXPECT_TRUE(Ints(p[1]).empty());
    EXPECT_TRUE(Titles().empty());
    EXPECT_FALSE(Log().pnInfo->isVisible());

    // "Clear" returns every choice to none: the day's own entries of every user. (The rows keep
    // one colour now that the option says so.)
    AppOptions().AlternateColors = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAuditLogFilterForm&>(d);
        QTest::mouseClick(f.btClear, Qt::LeftButton);
        EXPECT_TRUE(f.edUser->Edit->text().isEmpty());
        // Clearing also removes the "from" date that the database log starts with, which is why
        // entries from ten days ago appear below.
        EXPECT_FALSE(f.cbDateFrom->isChecked());
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    ClickTool(Log().acFilter);
    test::WaitForIdle(*form);
    p = LastGetActions();
    EXPECT_TRUE(p[1].IsNull());
    EXPECT_TRUE(p[3].IsNull());
    EXPECT_TRUE(p[4].IsNull());
    // Checked by presence and not by exact list, since the log may hold entries besides the four
    // added here.
    const auto all = Titles();
    for (const char* t : {"Alice ten days ago", "Bob ten days ago", "Alice nine days ago", "Alice today"})
        EXPECT_NE(std::find(all.begin(), all.end(), t), all.end()) << t;
    // Bob's entry was added second but lies at 0.25 of its day, before Alice's at 0.5, so this
    // shows order by time and not by insertion.
    EXPECT_EQ(all.front(), "Bob ten days ago") << "oldest first";
    EXPECT_FALSE(Log().tvLog->alternatingRowColors());
    // The option outlives this window, so it is put back for whatever runs next.
    AppOptions().AlternateColors = true;

    // A click on a column's title sorts by it (letter case aside); a second click turns it round.
    QHeaderView* header = Log().tvLog->header();
    const auto clickTitle = [&](int column) {
        // Aims ten pixels inside the column's left edge, away from the border where a press would
        // resize the column instead of sorting.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 10, header->height() / 2));
    };
    clickTitle(3);
    auto sorted = Titles();
    ASSERT_EQ(sorted.size(), all.size());
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return QString::compare(QString::fromStdString(a), QString::fromStdString(b), Qt::CaseInsensitive) <
               0;
    })) << ::testing::PrintToString(sorted);
    clickTitle(3);
    auto reversed = Titles();
    // Turning the second list round must give the first one exactly, so both clicks sorted the
    // same set of entries.
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(reversed, sorted);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST_F(AuditLogTest, ARevertAsksFirstUndoesTheChangeOnTheServerAndSaysWhatItChanged)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    // The rename is the change under test: it makes the peer write the "Update" entry that is
    // reverted further down.
    ASSERT_NO_FATAL_FAILURE(Rename("Servers", "Hosts"));
    ASSERT_NO_FATAL_FAILURE(OpenFolderLog("Hosts"));
    EXPECT_EQ(form->tbAuditLog->windowTitle().toStdString(), "Audit log: Folder 'Hosts'");
    QTreeWidgetItem* update = Entry("Hosts");
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->text(1).toStdString(), "Update");
    Log().tvLog->setFocus();
    Log().tvLog->setCurrentItem(update);
    // Called directly, so the details belong to the new current entry before they are read.
    Log().RefreshDetails();
    // The changed field with its old and new value; the unchanged ones are not listed.
    const auto details = Details();
    // std::search needs the three rows side by side, which also proves that the old value comes
    // before the new one.
    const std::vector<std::string> name = {"folder_name:|0", "Servers|2", "Hosts|3"};
    EXPECT_NE(std::search(details.begin(), details.end(), name.begin(), name.end()), details.end())
        << ::testing::PrintToString(details);
    EXPECT_EQ(std::find(details.begin(), details.end(), "options:|0"), details.end());
    EXPECT_EQ(Log().txInfoTitle->text().toStdString(), "Update, Folder, Hosts");
    // "Copy to clipboard" takes a value row, not a field name.
    QTreeWidgetItemIterator row(Log().tvDetails);
    while (*row && (*row)->text(0) != "folder_name:")
        ++row;
    // The iterator becomes null past the last row, so this catches a missing field before it is
    // dereferenced.
    ASSERT_TRUE(*row);
    Log().tvDetails->setCurrentItem(*row);
    EXPECT_FALSE(Log().acCopyToClipboard->isEnabled());
    // The first child of the field row is the old value, hence "Servers" on the clipboard.
    Log().tvDetails->setCurrentItem((*row)->child(0));
    ASSERT_TRUE(Log().acCopyToClipboard->isEnabled());
    Log().acCopyToClipboard->trigger();
    EXPECT_EQ(TClipboardEx().Text(), "Servers");
    test::KeepScreenshot(form->grab(), "audit-log-viewer.png");

    // "No" sends nothing.
    std::string question;
    // Registers the button for the next message box and stores that box's text in the variable,
    // which must live until the click below has been handled.
    AnswerMessage(question, "No");
    ClickTool(Log().acRevert);
    EXPECT_EQ(question, TAuditLogForm::RevertQuestion);
    EXPECT_TRUE(peer->CallsOf("RevertActions").empty());

    std::string reported;
    AnswerMessage(question, "Yes");
    // The answers are used up in the order they were registered: first the question, then the
    // report of the result.
    AnswerMessage(reported, "OK");
    Log().tvLog->setCurrentItem(Entry("Hosts"));
    ClickTool(Log().acRevert);
    test::WaitForIdle(*form);
    const auto calls = peer->CallsOf("RevertActions");
    ASSERT_EQ(calls.size(), 1u);
    const auto params = ngArrayItems(calls[0].Params);
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(ngVarToStr(params[0]), Id("main"));
    EXPECT_EQ(Ints(params[1]).size(), 1u);
    EXPECT_EQ(reported, "Changes reverted: 1.");

    // Undone on the server; the tree reloaded from it; the revert has its own entry.
    TClientDataSet& rows = ServerRows("GetFolders", {Variant(Id("main")), Variant(), Variant(std::string())});
    // Asks the peer for its own rows, so the check does not rest on what the tree happens to show.
    ASSERT_TRUE(rows.Locate("folder_id", Variant(Id("servers"))));
    EXPECT_EQ(rows.FieldByName("folder_name").AsString(), "Servers");
    EXPECT_NE(Find("Servers"), nullptr);
    EXPECT_EQ(Find("Hosts"), nullptr);
    EXPECT_EQ(Log().tvLog->topLevelItemCount(), 2) << "the log shows the revert's entry too";
    const auto server = ServerAuditTitles();
    // One is the rename, the other the revert, which is logged under the same title.
    EXPECT_EQ(std::count(server.begin(), server.end(), "Hosts"), 2);
}

TEST_F(AuditLogTest, ADeletedRecordIsFoundInTheLogUnderItsOwnIdAndARevertBringsItBack)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    Find("Main database")->setExpanded(true);
    ASSERT_NO_FATAL_FAILURE(Click(Find("Web accounts")));
    GoTo("Bank");
    // Clears any earlier selection, so that Delete acts on the "Bank" row alone.
    Grid()->SelectedRows().Clear();
    Grid()->SelectedRows().SetCurrentRowSelected(true);
    Grid()->setFocus();
    std::string question;
    AnswerMessage(question, "Yes");
    QTest::keyClick(Grid(), Qt::Key_Delete);
    test::WaitForIdle(*form);
    // An empty answer means that no folder holds the record any more.
    ASSERT_TRUE(MainClient().Call("GetRecordFolder", {Variant(Id("main")), Variant(Id("bank"))}).IsEmpty())
        << "deleted on the server";

    // Leaves the filter as it opens, starting at today, which is enough to include the delete just
    // made.
    ASSERT_NO_FATAL_FAILURE(OpenDatabaseLog([](TAuditLogFilterForm&) {}));
    QTreeWidgetItem* deleted = Entry("Bank");
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->text(1).toStdString(), "Delete");
    EXPECT_EQ(deleted->text(2).toStdString(), "Record");
    Log().tvLog->setFocus();
    Log().tvLog->setCurrentItem(deleted);
    Log().RefreshDetails();
    // A delete shows the old values only.
    const auto details = Details();
    const std::vector<std::string> title = {"record_title:|0", "Bank|2"};
    EXPECT_NE(std::search(details.begin(), details.end(), title.begin(), title.end()), details.end())
        << ::testing::PrintToString(details);
    // Counts rows ending in "|3", the new values; a deleted record has none.
    EXPECT_EQ(
        std::count_if(details.begin(), details.end(),
                      [](const std::string& d) { return d.size() > 2 && d.substr(d.size() - 2) == "|3"; }),
        0);
    // Its object is the record itself: the record's own log is offered.
    Variant object;
    int type = 0;
    std::string name;
    // Fills all three variables from the selected entry and returns false when there is nothing to
    // offer.
    ASSERT_TRUE(Log().GetSelectedObject(object, type, name));
    EXPECT_EQ(VarToStr(object), Id("bank"));
    EXPECT_EQ(type, alkRecord);

    std::string reported;
    AnswerMessage(question, "Yes");
    AnswerMessage(reported, "OK");
    ClickTool(Log().acRevert);
    test::WaitForIdle(*form);
    EXPECT_EQ(reported, "Changes reverted: 1.");
    // The record is back in its old folder under its old id; a copy with a new id would not pass.
    EXPECT_EQ(VarToStr(MainClient().Call("GetRecordFolder", {Variant(Id("main")), Variant(Id("bank"))})),
              Id("web"));
    ASSERT_NO_FATAL_FAILURE(Click(Find("Web accounts")));
    EXPECT_TRUE(Records().Locate("record_title", Variant("Bank"))) << "the grid shows it again";
}

TEST_F(AuditLogTest, RevertingAnEntryTakesItsChildActionsAlongInTextOrderAndShowsWhatWasRefused)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    // Ids on both sides of 10, so that the order as text differs from the order as numbers.
    int filler = 0;
    // Uses up ids until one reaches 8, however many the log had before. The fillers are dated a
    // day back, so the default filter, which starts at today, keeps them out of the list.
    while ((filler = AddEntries("alice", 1, 6, "Filler", kastelo::Now() - 1)) < 8) {
    }
    // Makes the ids below 9, 10 and 11. It fails if the log was already past 8, in which case the
    // ordering check would prove nothing.
    ASSERT_EQ(filler, 8);
    const int parent = AddEntries("alice", 2, 1, "Batch change", kastelo::Now());
    const int first = AddEntries("alice", 2, 6, "Batch child one", kastelo::Now(), parent);
    const int second = AddEntries("alice", 2, 6, "Batch child two", kastelo::Now(), parent);
    ASSERT_NO_FATAL_FAILURE(OpenDatabaseLog([](TAuditLogFilterForm&) {}));
    ASSERT_EQ(Titles(), (std::vector<std::string>{"Batch change", "Batch child one", "Batch child two"}));
    Log().tvLog->setFocus();
    Log().tvLog->setCurrentItem(Entry("Batch change"));
    std::string question, refused;
    AnswerMessage(question, "Yes");
    // The second message here is the server's refusal, not a count of reverted changes.
    AnswerMessage(refused, "OK");
    ClickTool(Log().acRevert);
    test::WaitForIdle(*form);
    const auto calls = peer->CallsOf("RevertActions");
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> sent;
    for (int id : Ints(ngArrayItems(calls[0].Params)[1]))
        sent.push_back(std::to_string(id));
    std::vector<std::string> expected = {std::to_string(parent), std::to_string(first),
                                         std::to_string(second)};
    // Sorts as strings, giving "10", "11", "9"; sorted as numbers, 9 would come first.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(sent.back(), "9") << "text order puts the two-digit ids first";
    // Entries that stored no rows change nothing; the server's reason is shown.
    EXPECT_EQ(refused, "This change cannot be reverted: 'Batch change'.");
}

TEST_F(AuditLogTest, TheDetailsPanelKeepsTheWidthTheUserGaveIt)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    ASSERT_NO_FATAL_FAILURE(Rename("Servers", "Hosts"));
    ASSERT_NO_FATAL_FAILURE(OpenFolderLog("Hosts"));
    QSplitter* s = Log().splitter;
    // Index 1 is the details panel. value() gives 0 when there is no such pane, and the check
    // below would then fail.
    const int before = s->sizes().value(1);
    ASSERT_GT(before, 150);
    // The user drags the handle 100 pixels to the right: the details get narrower.
    QWidget* handle = s->handle(1);
    // Mouse positions are relative to the handle itself, so the drag starts at its middle.
    const QPoint at(handle->width() / 2, handle->height() / 2);
    QTest::mousePress(handle, Qt::LeftButton, {}, at);
    QTest::mouseMove(handle, at + QPoint(50, 0));
    QTest::mouseMove(handle, at + QPoint(100, 0));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, at + QPoint(100, 0));
    const int narrower = s->sizes().value(1);
    // Asks for only half of the dragged distance, leaving room for the splitter's own limits on
    // pane sizes.
    EXPECT_LT(narrower, before - 50);
    EXPECT_GT(narrower, 0);

    // The next window, the same user: the docked log's details have that width.
    ASSERT_NO_FATAL_FAILURE(CreateWindow());
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    // The new window has a tree of its own to expand. It finds "Hosts" because the rename was
    // stored on the peer.
    Find("Main database")->setExpanded(true);
    ASSERT_NO_FATAL_FAILURE(OpenFolderLog("Hosts"));
    test::WaitForIdle(*form);
    EXPECT_EQ(Log().splitter->sizes().value(1), narrower);
}

TEST_F(AuditLogTest, CleanUpRefusesARecentDateDeletesOlderEntriesOnTheServerAndCountsThem)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    for (const char* t : {"Ancient one", "Ancient two", "Ancient three"})
        AddEntries("alice", 1, 6, t, today - 400);
    // Too recent to be removed by a limit of thirty days, so this entry must survive.
    AddEntries("alice", 1, 6, "Last week", today - 7);
    // The box is checked when the dialog opens, so this click removes the lower limit and lets
    // entries of any age through.
    ASSERT_NO_FATAL_FAILURE(
        OpenDatabaseLog([](TAuditLogFilterForm& f) { test::ClickCheckBox(f.cbDateFrom); }));
    EXPECT_EQ(Titles().size(), 4u);
    ASSERT_TRUE(Log().acClearLog->isVisible()) << "alice is a system administrator";

    std::string refused, done;
    QDate shown;
    bool stayed = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TClearAuditLogForm&>(d);
        shown = f.edMinDate->date();
        // One day too recent: 29 days back is refused, while 30 days back, set further down, is
        // the latest date that passes.
        f.edMinDate->setDate(DayDate(today - 29));
        QTest::mouseClick(f.btOk, Qt::LeftButton);
        // Read between the two clicks, since the second one closes the dialog.
        stayed = f.isVisible() && f.result() != QDialog::Accepted;
        f.edMinDate->setDate(DayDate(today - 30));
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    // The first OK opens this message while the lambda above is still running, so it must be
    // registered before ClickTool, and ahead of the final report.
    AnswerMessage(refused, "OK");
    AnswerMessage(done, "OK");
    ClickTool(Log().acClearLog);
    test::WaitForIdle(*form);
    const QDate now = DayDate(today);
    // The suggested date is the first of the same month a year ago: 17 May 2024 suggests 1 May
    // 2023.
    EXPECT_EQ(shown, QDate(now.year() - 1, now.month(), 1));
    EXPECT_EQ(refused, TClearAuditLogForm::EarlierDateText);
    EXPECT_TRUE(stayed);
    const auto calls = peer->CallsOf("ClearAuditLog");
    ASSERT_EQ(calls.size(), 1u);
    const auto p = ngArrayItems(calls[0].Params);
    EXPECT_EQ(ngVarToStr(p[0]), Id("main"));
    // The limit goes out as a whole day number with no time of day.
    EXPECT_EQ(VarToDouble(p[1]), today - 30);
    EXPECT_EQ(done, "The Audit log has been cleaned up.\nOld entries deleted: 3.");
    const auto server = ServerAuditTitles();
    EXPECT_EQ(std::count(server.begin(), server.end(), "Ancient one"), 0);
    EXPECT_EQ(std::count(server.begin(), server.end(), "Last week"), 1);
    const auto shownNow = Titles();
    EXPECT_EQ(std::count(shownNow.begin(), shownNow.end(), "Ancient two"), 0);
    EXPECT_EQ(std::count(shownNow.begin(), shownNow.end(), "Last week"), 1);
}

TEST_F(AuditLogTest, TheLogPrintedToPdfHoldsItsEntriesAndChangedValuesAndThePreviewIsNotRecorded)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    // The ampersand is there to be found unchanged in the text of the PDF below.
    ASSERT_NO_FATAL_FAILURE(Rename("Servers", "Hosts & racks"));
    const int parent = AddEntries("alice", 1, 1, "Import batch", kastelo::Now());
    AddEntries("alice", 1, 6, "Imported child one", kastelo::Now(), parent);
    AddEntries("alice", 1, 6, "Imported child two", kastelo::Now(), parent);
    ASSERT_NO_FATAL_FAILURE(OpenDatabaseLog([](TAuditLogFilterForm&) {}));
    QTreeWidgetItem* batch = Entry("Import batch");
    ASSERT_NE(batch, nullptr);
    // The children must hang below their parent here, as the printed log is made from these
    // entries.
    ASSERT_EQ(batch->childCount(), 2);
    EXPECT_TRUE(batch->child(0)->text(0).isEmpty()) << "a child entry shows no time";

    // The preview: pages, and nothing recorded on the server.
    int pages = 0;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& p = dynamic_cast<TPrintPreviewForm&>(d);
        pages = p.PageCount();
        QTest::mouseClick(p.btClose, Qt::LeftButton);
    });
    ClickTool(Log().acPrintPreview);
    EXPECT_GE(pages, 1);
    EXPECT_TRUE(peer->CallsOf("PrintActions").empty());

    // The directory belongs to this object, so the PDF has to be read before the test ends.
    test::TempDir dir{"kastelo-auditlog"};
    const std::string pdf = (dir.path() / "audit log.pdf").string();
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAuditLogPrintParamsForm&>(d);
        EXPECT_TRUE(f.ToPdf()) << "no printer here: the log goes to a PDF file";
        EXPECT_TRUE(f.cbShowProtected->isVisible());
        EXPECT_FALSE(f.cbTemplate->isVisible());
        f.edFileName->setText(QString::fromStdString(pdf));
        QTest::mouseClick(f.btOK, Qt::LeftButton);
    });
    ClickTool(Log().acPrint);
    ASSERT_TRUE(std::filesystem::exists(pdf));
    const std::string text = PdfText(pdf);
    for (const char* s :
         {"Audit log: Database 'Main database'", "Import batch", "Imported child one", "Imported child two",
          "Hosts & racks", "folder_name:", "Servers", "Alice Admin", "Update"})
        EXPECT_NE(text.find(s), std::string::npos) << s << " in:\n" << text;
    // Details fetched for the entries in one batch, and the save recorded.
    const auto details = peer->CallsOf("GetActionDetails");
    ASSERT_FALSE(details.empty());
    // The ids of all listed entries, children included, are in the last call's second argument.
    EXPECT_EQ(Ints(ngArrayItems(details.back().Params)[1]).size(), static_cast<size_t>(Titles().size()));
    const auto printed = peer->CallsOf("PrintActions");
    ASSERT_EQ(printed.size(), 1u);
    const auto p = ngArrayItems(printed[0].Params);
    EXPECT_EQ(ngVarToInt(p[2]), 5) << "saved to a file";
    // The count reported to the server must match the entries the viewer holds.
    EXPECT_EQ(ngVarToInt(p[3]), static_cast<int>(Log().Entries().size()));
}

TEST_F(AuditLogTest, LocatingAnEntrysObjectFlashesTheGridOrTheTreeThreeTimesAndGivesTheFocusBack)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    // Leaves the log an entry for a record, while the rename below leaves one for a folder: one
    // target in the grid and one in the tree.
    AddRecord("web", "Flashed record");
    ASSERT_NO_FATAL_FAILURE(Rename("Servers", "Flashed folder"));
    ASSERT_NO_FATAL_FAILURE(OpenDatabaseLog([](TAuditLogFilterForm&) {}));
    struct TCase {
        const char* Title;
        bool Grid;
    };
    for (const TCase& c : {TCase{"Flashed record", true}, TCase{"Flashed folder", false}}) {
        SCOPED_TRACE(c.Title);
        // The cast gives both branches of the conditional a common type, since the grid and the
        // tree are different classes.
        QWidget* target = c.Grid ? static_cast<QWidget*>(Grid()) : Tree();
        int focused = 0;
        struct TCounter : QObject {
            int* Count;
            explicit TCounter(int* C) : Count(C) {}
            bool eventFilter(QObject*, QEvent* E) override
            {
                if (E->type() == QEvent::FocusIn) ++*Count;
                // Returning false passes the event on, so counting does not disturb the target.
                return false;
            }
        } counter(&focused);
        // Focus events reach a widget only while its window is active, so this comes before the
        // focus is set.
        Activate();
        Log().tvLog->setFocus();
        Log().tvLog->setCurrentItem(Entry(c.Title));
        test::WaitForIdle(*form);
        ASSERT_TRUE(form->acLocate->Enabled());
        // Installed only now, so that focus changes from the preparation above are not counted.
        target->installEventFilter(&counter);
        QTreeWidget* log = Log().tvLog;
        if (c.Grid) {
            // A double click on the entry runs "Locate object".
            const QPoint at = log->visualItemRect(Entry(c.Title)).center();
            // A real double click begins with a plain click, so both are sent.
            QTest::mouseClick(log->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(log->viewport(), Qt::LeftButton, {}, at);
        } else {
            Choose(form->miTools, form->acLocate);
        }
        test::WaitForIdle(*form);
        target->removeEventFilter(&counter);
        // Each flash gives the target the focus once, so three flashes make three FocusIn events.
        EXPECT_EQ(focused, 3);
        EXPECT_TRUE(log->hasFocus()) << "the log has the focus back";
        if (c.Grid) {
            // Besides flashing, the command must have moved the grid to the record; for the
            // folder, the tree's current item is checked instead.
            EXPECT_EQ(Records().FieldByName("record_title").AsString(), "Flashed record");
        } else {
            ASSERT_NE(Tree()->currentItem(), nullptr);
            EXPECT_EQ(Tree()->currentItem(), Find("Flashed folder"));
        }
    }
}

} // namespace
} // namespace kastelo
