// The search dialog, reminders, the audit-log panel with "Locate object", the database dialog and
// the About box, driven as a user drives them against kastelo-peer --session --sample as a
// separate process (its record of received calls shows what the window sent).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDockWidget>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <cmath>

#include "admin/About.h"
#include "admin/AuditLog.h"
#include "admin/AuditLogFilter.h"
#include "client/editor/SearchParams.h"
#include "client/forms/DBEdit.h"
#include "client/forms/MultiSelect.h"
#include "client/main/DbProps.h"
#include "client/main/SearchFrame.h"
#include "core/rpc/ngVariantStream.h"
#include "platform/rtl/SysUtils.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/peer/PeerModel.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"

namespace kastelo
{
namespace
{

std::string Id(const std::string& label)
{
    return peer::TPeerModel::SampleId(label);
}

class PanelsTest : public test::MainWindowFixture
{
protected:
    PanelsTest() { windowSize = QSize(1200, 760); }
    // The request texts of the "FindRecords" calls the window sent.
    std::vector<std::string> Searches()
    {
        std::vector<std::string> out;
        for (const auto& p : peer->CallsOf("FindRecords")) {
            const Variant v = ngIsArray(p.Params) ? ngArrayItems(p.Params).front() : p.Params;
            out.push_back(ngVarToStr(v));
        }
        return out;
    }
    // Adds a record to a folder of the main database as the user's insert (an audit entry).
    std::string AddRecord(const std::string& folder, const std::string& title,
                          std::vector<Variant> values = {}, const std::string& user = "alice")
    {
        return VarToStr(peer->Control().Call("Peer.Model.AddRecord",
                                             {Variant(Id("main")), Variant(Id(folder)), Variant(title),
                                              Variant(user), ngVarArray(std::move(values))}));
    }
    // Answers the search dialog: the text, the scope and the object type (-1: as shown).
    void AnswerFind(const QString& text, const char* scope, int objectType, std::string* shownText = nullptr,
                    std::string* shownScope = nullptr)
    {
        vcl::TModalSeam::AnswerNext([=](QDialog& d) {
            auto& f = dynamic_cast<TSearchParamsForm&>(d);
            if (shownText) *shownText = f.edSearchText->currentText().toStdString();
            if (shownScope)
                for (auto* r : {f.rbCurFolderOnly, f.rbSubFolders, f.rbAllDatabases})
                    if (r->isChecked()) *shownScope = r->objectName().toStdString();
            f.edSearchText->lineEdit()->selectAll();
            QTest::keyClicks(f.edSearchText->lineEdit(), text);
            auto* r = f.findChild<QRadioButton*>(scope);
            QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(6, r->height() / 2));
            if (objectType >= 0) f.cbObjectType->setCurrentIndex(objectType);
            QTest::mouseClick(f.btOk, Qt::LeftButton);
        });
    }
    // Ctrl+F goes to the quick-search box; from there, Ctrl+F opens the search dialog.
    void OpenFindDialog()
    {
        Activate();
        QTest::keyClick(Tree(), Qt::Key_F, Qt::ControlModifier);
        ASSERT_TRUE(form->edQuickSearch->hasFocus());
        QTest::keyClick(form->edQuickSearch, Qt::Key_F, Qt::ControlModifier);
        test::WaitForIdle(*form);
    }
    // The folder node of the main database with this name, its database node expanded.
    TFolderNode* Folder(const std::string& name)
    {
        if (auto* db = Find("Main database")) db->setExpanded(true);
        return Find(name);
    }
    QTreeWidget* Results() { return form->frmSearchResults->tvResults; }
    // The record node of the results with this title.
    QTreeWidgetItem* Result(const std::string& title)
    {
        for (QTreeWidgetItemIterator it(Results()); *it; ++it)
            if (TfrmSearch::Node(*it)->CellText(0) == title || (*it)->text(0).toStdString() == title)
                return *it;
        return nullptr;
    }
    QTreeWidgetItem* LogEntry(const std::string& title)
    {
        if (!form->frmAuditLog) return nullptr;
        for (QTreeWidgetItemIterator it(form->frmAuditLog->tvLog); *it; ++it)
            if ((*it)->text(3).toStdString() == title) return *it;
        return nullptr;
    }
    std::string CurrentFolderName()
    {
        auto* n = TfrmFolders::Node(Tree()->currentItem());
        return n ? n->D.Name : std::string();
    }
    // The title of the grid's current record.
    std::string CurrentRecord() { return Records().FieldByName("record_title").AsString(); }
};

TEST_F(PanelsTest, TheFindDialogSendsItsScopeAndAFoundRecordIsLocatedInTheTreeAndGrid)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    ASSERT_NO_FATAL_FAILURE(Click(Find("Main database")));
    const std::string main = Id("main");

    // The current folder only, on a database node: the database's own level ("null"). Nothing
    // lies there.
    std::string message;
    AnswerFind("Bank", "rbCurFolderOnly", 0);
    AnswerMessage(message, "OK");
    ASSERT_NO_FATAL_FAILURE(OpenFindDialog());
    EXPECT_EQ(message, "No records found.");
    ASSERT_FALSE(Searches().empty());
    EXPECT_EQ(Searches().back(), "Text=Bank\r\nIgnoreCase=1\r\nExactMatch=0\r\nDbId=" + main +
                                     "\r\nFolderId=null\r\nRecursive=0\r\n");

    // The dialog comes back with the last text and scope; all databases, records and folders.
    std::string shownText, shownScope;
    AnswerFind("bank", "rbAllDatabases", 2, &shownText, &shownScope);
    ASSERT_NO_FATAL_FAILURE(OpenFindDialog());
    EXPECT_EQ(shownText, "Bank");
    EXPECT_EQ(shownScope, "rbCurFolderOnly");
    EXPECT_EQ(Searches().back(), "Text=bank\r\nIgnoreCase=1\r\nExactMatch=0\r\nObjectType=record,folder\r\n");
    ASSERT_TRUE(form->tbSearchResults->isVisible());
    EXPECT_EQ(form->txSearchResults->text(), "Search results");

    // Enter on the found record: its folder is selected and loaded, the record is the grid's row.
    QTreeWidgetItem* bank = Result("Bank");
    ASSERT_NE(bank, nullptr);
    Activate();
    Results()->setFocus();
    Results()->setCurrentItem(bank);
    test::WaitForIdle(*form);
    EXPECT_TRUE(form->acLocate->Enabled());
    // The located row's grid flashes: three times focused, then the results have the focus back.
    struct TFocusCount : QObject {
        int Count = 0;
        bool eventFilter(QObject*, QEvent* E) override
        {
            if (E->type() == QEvent::FocusIn) ++Count;
            return false;
        }
    } flashes;
    Grid()->installEventFilter(&flashes);
    QTest::keyClick(Results(), Qt::Key_Return);
    test::WaitForIdle(*form);
    Grid()->removeEventFilter(&flashes);
    EXPECT_EQ(CurrentFolderName(), "Web accounts");
    EXPECT_EQ(CurrentRecord(), "Bank");
    EXPECT_EQ(Grid()->SelectedRows().Count(), 1);
    EXPECT_EQ(flashes.Count, 3);
    EXPECT_TRUE(Results()->hasFocus());
}

TEST_F(PanelsTest, AgainstAServerBefore3_0_282TheObjectTypeIsOffAndNotSent)
{
    peer->Set("server-version", Variant(int32_t(0x03000119))); // 3.0.281
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    ASSERT_NO_FATAL_FAILURE(Click(Folder("Web accounts")));
    bool typeEnabled = true, labelEnabled = true;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TSearchParamsForm&>(d);
        typeEnabled = f.cbObjectType->isEnabled();
        labelEnabled = f.txObjectType->isEnabled();
        f.cbObjectType->setCurrentIndex(2); // not sent all the same
        f.edSearchText->lineEdit()->selectAll();
        QTest::keyClicks(f.edSearchText->lineEdit(), " ");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(OpenFindDialog());
    EXPECT_FALSE(typeEnabled);
    EXPECT_FALSE(labelEnabled);
    ASSERT_FALSE(Searches().empty());
    // A search text of one blank is a search text; sub-folders of the current folder.
    EXPECT_EQ(Searches().back(), "Text= \r\nIgnoreCase=1\r\nExactMatch=0\r\nDbId=" + Id("main") +
                                     "\r\nFolderId=" + Id("web") + "\r\nRecursive=1\r\n");
}

// Reminders: the quiet check after logon finds nothing; a record whose expiry date is today
// appears in the panel once the UI clock passes midnight, and only then.
class RemindersTest : public PanelsTest
{
protected:
    RemindersTest() { manualClock = true; }
    void BeforeStart() override
    {
        // Three seconds before the stand-in's midnight of today.
        today = std::floor(kastelo::Now());
        clock.SetNow(today - 3.0 / 86400);
    }
    double today = 0;
};

TEST_F(RemindersTest, ARecordExpiringTodayAppearsAfterMidnightInTheResultsPanel)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    test::WaitForIdle(*form);
    ASSERT_EQ(Searches(), std::vector<std::string>{"Alarmed=1"}) << "the quiet check after logon";
    EXPECT_FALSE(form->tbSearchResults->isVisible()) << "no reminder is due: nothing shown";

    char day[32];
    std::snprintf(day, sizeof day, "%.0f", today);
    AddRecord("web", "Expiring today", {ngVarArray({Variant(Id("expires")), Variant(std::string(day))})});
    clock.Advance(1000);
    test::WaitForIdle(*form);
    EXPECT_EQ(Searches().size(), 1u) << "still the day of the last check";

    clock.Advance(3000); // past midnight
    test::WaitForIdle(*form);
    ASSERT_EQ(Searches(), (std::vector<std::string>{"Alarmed=1", "Alarmed=1"}));
    ASSERT_TRUE(form->tbSearchResults->isVisible());
    EXPECT_EQ(form->txSearchResults->text(), "Reminders");
    EXPECT_NE(Result("Expiring today"), nullptr);
    EXPECT_EQ(form->FoundText, "Records found: 1");

    // Once a day: the next ticks of the new day ask nothing.
    clock.Advance(5000);
    test::WaitForIdle(*form);
    EXPECT_EQ(Searches().size(), 2u);

    // "View reminders" asks again; the record is still due and stays shown.
    Choose(form->miDatabase, form->acReminders);
    test::WaitForIdle(*form);
    EXPECT_EQ(Searches().size(), 3u);
    EXPECT_TRUE(form->tbSearchResults->isVisible());
}

TEST_F(PanelsTest, ViewRemindersWithNoneDueSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    test::WaitForIdle(*form);
    std::string message;
    AnswerMessage(message, "OK");
    Choose(form->miDatabase, form->acReminders);
    test::WaitForIdle(*form);
    EXPECT_EQ(message, "No reminders found.");
    EXPECT_FALSE(form->tbSearchResults->isVisible());
}

TEST_F(PanelsTest, AnAuditEntryIsLocatedInTheTreeAndGridAndThePanelsShareTheDock)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    const std::string id = AddRecord("web", "Audited record");
    ASSERT_NO_FATAL_FAILURE(Click(Folder("Servers")));

    // The search results are docked below.
    AnswerFind("Gateway", "rbSubFolders", 0);
    ASSERT_NO_FATAL_FAILURE(OpenFindDialog());
    ASSERT_TRUE(form->tbSearchResults->isVisible());

    // The database's log opens with the filter dialog, set to today.
    ASSERT_NO_FATAL_FAILURE(Click(Find("Main database")));
    // Cancelling the filter dialog shows no log.
    vcl::TModalSeam::AnswerNext([](QDialog& d) {
        QTest::mouseClick(dynamic_cast<TAuditLogFilterForm&>(d).btCancel, Qt::LeftButton);
    });
    Choose(form->miDatabase, form->acDatabaseAuditLog);
    test::WaitForIdle(*form);
    EXPECT_FALSE(form->tbAuditLog->isVisible());
    EXPECT_TRUE(peer->CallsOf("GetActions").empty());
    bool fromToday = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAuditLogFilterForm&>(d);
        fromToday = f.cbDateFrom->isChecked();
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    Choose(form->miDatabase, form->acDatabaseAuditLog);
    test::WaitForIdle(*form);
    EXPECT_TRUE(fromToday);
    ASSERT_TRUE(form->tbAuditLog->isVisible());
    EXPECT_FALSE(form->tbSearchResults->isVisible()) << "the docked log took the results' place";
    EXPECT_EQ(form->tbAuditLog->windowTitle().toStdString(), "Audit log: Database 'Main database'");
    const auto calls = peer->CallsOf("GetActions");
    ASSERT_EQ(calls.size(), 1u);
    const auto params = ngArrayItems(calls[0].Params);
    ASSERT_EQ(params.size(), 11u);
    EXPECT_EQ(ngVarToStr(params[0]), Id("main"));
    EXPECT_TRUE(params[2].IsEmpty()) << "the whole database";
    EXPECT_EQ(VarToInt64(params[3]), static_cast<int64_t>(std::floor(kastelo::Now())));
    EXPECT_TRUE(params[4].IsNull());

    QTreeWidgetItem* entry = LogEntry("Audited record");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->text(1).toStdString(), "Insert");
    EXPECT_EQ(entry->text(2).toStdString(), "Record");
    EXPECT_EQ(entry->text(4).toStdString(), "Alice Admin");
    test::KeepScreenshot(form->grab(), "audit-log-panel.png");
    QTreeWidget* log = form->frmAuditLog->tvLog;
    Activate();
    log->setFocus();
    log->setCurrentItem(entry);
    test::WaitForIdle(*form);
    ASSERT_TRUE(form->acLocate->Visible());
    EXPECT_TRUE(form->acLocate->Enabled());
    Choose(form->miTools, form->acLocate);
    test::WaitForIdle(*form);
    ASSERT_EQ(peer->CallsOf("GetRecordFolder").size(), 1u);
    EXPECT_EQ(CurrentFolderName(), "Web accounts");
    EXPECT_EQ(CurrentRecord(), "Audited record");
    EXPECT_EQ(Records().FieldByName("record_id").AsString(), id);
    EXPECT_EQ(Grid()->SelectedRows().Count(), 1);

    // "Audit log" on the focused entry: the log of its record, unfiltered.
    Activate();
    log->setFocus();
    log->setCurrentItem(LogEntry("Audited record"));
    test::WaitForIdle(*form);
    ASSERT_TRUE(form->acAuditLog->Enabled());
    Choose(form->miTools, form->acAuditLog);
    test::WaitForIdle(*form);
    EXPECT_EQ(form->tbAuditLog->windowTitle().toStdString(), "Audit log: Record 'Audited record'");
    ASSERT_EQ(peer->CallsOf("GetActions").size(), 2u);
    const auto own = ngArrayItems(peer->CallsOf("GetActions")[1].Params);
    EXPECT_EQ(ngVarToStr(own[2]), id);
    EXPECT_TRUE(own[3].IsNull()) << "a record's log is not limited to today";
    ASSERT_NE(LogEntry("Audited record"), nullptr);
    Activate();
    log->setFocus();
    log->setCurrentItem(LogEntry("Audited record"));
    test::WaitForIdle(*form);
    EXPECT_FALSE(form->acAuditLog->Enabled()) << "the log shown is already that record's";

    // The same log from the grid; then a search shown docked hides the log.
    Grid()->setFocus();
    test::WaitForIdle(*form);
    Choose(form->miTools, form->acAuditLog);
    test::WaitForIdle(*form);
    EXPECT_EQ(form->tbAuditLog->windowTitle().toStdString(), "Audit log: Record 'Audited record'");
    ASSERT_EQ(peer->CallsOf("GetActions").size(), 3u);
    EXPECT_EQ(ngVarToStr(ngArrayItems(peer->CallsOf("GetActions")[2].Params)[2]), id);
    AnswerFind("Gateway", "rbAllDatabases", 0);
    ASSERT_NO_FATAL_FAILURE(OpenFindDialog());
    EXPECT_TRUE(form->tbSearchResults->isVisible());
    EXPECT_FALSE(form->tbAuditLog->isVisible());
}

TEST_F(PanelsTest, AFloatingLogHidesNothing)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    ASSERT_NO_FATAL_FAILURE(Click(Find("Main database")));
    AnswerFind("Bank", "rbAllDatabases", 0);
    ASSERT_NO_FATAL_FAILURE(OpenFindDialog());
    ASSERT_TRUE(form->tbSearchResults->isVisible());
    form->tbAuditLog->setFloating(true);
    ASSERT_NO_FATAL_FAILURE(Click(Folder("Web accounts")));
    ChooseFromTreeMenu(form->acAuditLog);
    test::WaitForIdle(*form);
    EXPECT_TRUE(form->tbAuditLog->isVisible());
    EXPECT_TRUE(form->tbSearchResults->isVisible());
    EXPECT_EQ(form->tbAuditLog->windowTitle().toStdString(), "Audit log: Folder 'Web accounts'");
}

TEST_F(PanelsTest, TheNextUserSeesNothingOfTheLastUsersLogs)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    AddRecord("web", "Alice's change");
    ASSERT_NO_FATAL_FAILURE(Click(Folder("Web accounts")));
    ChooseFromTreeMenu(form->acAuditLog);
    test::WaitForIdle(*form);
    ASSERT_TRUE(form->tbAuditLog->isVisible());
    ASSERT_NE(LogEntry("Alice's change"), nullptr);
    Choose(form->miDatabase, form->acLogOff);
    test::WaitForIdle(*form);
    ASSERT_NO_FATAL_FAILURE(LogOnAs("bob", "bob-pass"));
    test::WaitForIdle(*form);
    EXPECT_FALSE(form->tbAuditLog->isVisible());
    EXPECT_EQ(form->frmAuditLog->tvLog->topLevelItemCount(), 0);
    EXPECT_FALSE(form->frmAuditLog->HasData());
}

TEST_F(PanelsTest, AUserWithoutTheAuditRightIsRefusedByTheServerAndSeesWhy)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs("bob", "bob-pass"));
    ASSERT_NO_FATAL_FAILURE(Click(Find("Main database")));
    test::WaitForIdle(*form);
    EXPECT_FALSE(form->acDatabaseAuditLog->Enabled()) << "bob holds no audit right";
    ASSERT_NO_FATAL_FAILURE(Click(Folder("Web accounts")));
    test::WaitForIdle(*form);
    ASSERT_TRUE(form->acAuditLog->Enabled());
    std::string message;
    AnswerMessage(message, "OK");
    ChooseFromTreeMenu(form->acAuditLog);
    test::WaitForIdle(*form);
    EXPECT_EQ(message, peer::TPeerModel::NoPermissionMessage);
    EXPECT_EQ(peer->CallsOf("GetActions").size(), 1u);
    EXPECT_FALSE(form->tbAuditLog->isVisible());
}

// The system log is a page of the window in the administrative tools (a mode of its own; shown
// here directly).
TEST_F(PanelsTest, TheSystemAuditLogIsAPageWithEveryEntryAndNoLocate)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    AddRecord("servers", "System entry");
    // A folder's log docked below, which the page leaves as it is.
    ASSERT_NO_FATAL_FAILURE(Click(Folder("Servers")));
    ChooseFromTreeMenu(form->acAuditLog);
    test::WaitForIdle(*form);
    ASSERT_NE(LogEntry("System entry"), nullptr);
    form->tbAdminTools->show();
    test::WaitForIdle(*form);
    ASSERT_TRUE(form->acSystemAuditLog->Enabled());
    vcl::TModalSeam::AnswerNext(
        [](QDialog& d) { QTest::mouseClick(dynamic_cast<TAuditLogFilterForm&>(d).btOk, Qt::LeftButton); });
    form->acSystemAuditLog->Execute();
    test::WaitForIdle(*form);
    ASSERT_NE(form->SystemAuditLog, nullptr);
    EXPECT_EQ(form->pages->currentWidget(), form->SystemAuditLog);
    EXPECT_EQ(form->SystemAuditLog->txCaption->text(), "System audit log");
    EXPECT_FALSE(form->acLocate->Visible());
    const auto calls = peer->CallsOf("GetActions");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(ngArrayItems(calls[1].Params)[0].IsNull()) << "no database";
    ASSERT_EQ(form->SystemAuditLog->tvLog->topLevelItemCount(), 1);
    EXPECT_EQ(form->SystemAuditLog->tvLog->topLevelItem(0)->text(3), "System entry");
    // Its own tool bar is hidden: the administration tool bar and the Action menu carry its filter
    // and print commands. Nothing of the system log is reverted.
    TAuditLogForm& sys = *form->SystemAuditLog;
    EXPECT_TRUE(sys.tbLog->isHidden());
    for (QAction* a : {sys.acFilter, sys.acPrint, sys.acPrintPreview}) {
        EXPECT_TRUE(form->tbAdmin->actions().contains(a)) << a->text().toStdString();
        EXPECT_TRUE(form->miAdminAction->actions().contains(a)) << a->text().toStdString();
    }
    EXPECT_FALSE(sys.acRevert->isVisible());
    // Its action choice offers the system's actions.
    std::vector<std::string> offered;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAuditLogFilterForm&>(d);
        vcl::TModalSeam::AnswerNext([&](QDialog& m) {
            auto& s = dynamic_cast<TMultiSelectForm&>(m);
            for (int i = 0; i < s.SrcList->count(); ++i)
                offered.push_back(s.SrcList->item(i)->text().toStdString());
            QTest::mouseClick(s.CancelBtn, Qt::LeftButton);
        });
        QTest::mouseClick(f.edAction->Button, Qt::LeftButton);
        QTest::mouseClick(f.btCancel, Qt::LeftButton);
    });
    sys.acFilter->trigger();
    EXPECT_EQ(offered, (std::vector<std::string>{"Insert", "Update", "Delete", "Log on", "Log off", "Backup",
                                                 "Restore", "Clean up"}));
    EXPECT_EQ(peer->CallsOf("GetActions").size(), 2u) << "a cancelled filter loads nothing";
    // Back on the records page the docked log is still there; the system log shown again keeps
    // its entries and asks nothing.
    form->ShowPage(form->pgMain);
    test::WaitForIdle(*form);
    EXPECT_TRUE(form->tbAuditLog->isVisible());
    EXPECT_NE(LogEntry("System entry"), nullptr);
    form->acSystemAuditLog->Execute();
    EXPECT_EQ(form->pages->currentWidget(), form->SystemAuditLog);
    EXPECT_EQ(peer->CallsOf("GetActions").size(), 2u);
}

TEST_F(PanelsTest, DatabasePropertiesTrimTheNameRefuseBlanksAndKeepTheDescription)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    ASSERT_NO_FATAL_FAILURE(Click(Find("Archive")));
    std::string message;
    bool shownGeneral = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TDbPropsForm&>(d);
        shownGeneral = f.pcMain->currentWidget() == f.tsGeneral && f.focusWidget() == f.edDbName;
        f.edDbName->selectAll();
        QTest::keyClicks(f.edDbName, "   ");
        // Blanks only: refused, the dialog stays open.
        AnswerMessage(message, "OK");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
        ASSERT_TRUE(f.isVisible());
        f.edDbName->setFocus();
        f.edDbName->selectAll();
        QTest::keyClicks(f.edDbName, "  Old things ");
        f.edDbDesc->setFocus();
        QTest::keyClicks(f.edDbDesc, "Kept for reference");
        test::KeepScreenshot(f.grab(), "database-properties.png");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    Choose(form->miDatabase, form->acDbProps);
    test::WaitForIdle(*form);
    EXPECT_TRUE(shownGeneral);
    EXPECT_EQ(message, "No database name specified.");
    auto& d = ServerRows("GetDatabases", {Variant(std::string())});
    ASSERT_TRUE(d.Locate("db_id", Variant(Id("archive"))));
    EXPECT_EQ(d.FieldByName("db_name").AsString(), "Old things");
    EXPECT_EQ(d.FieldByName("db_descr").AsString(), "Kept for reference");

    // Shown again: the stored description.
    std::string shownDesc;
    qsizetype descLength = 0;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TDbPropsForm&>(d);
        shownDesc = f.edDbDesc->toPlainText().toStdString();
        // A pasted text longer than the field holds is cut to its size.
        f.edDbDesc->selectAll();
        f.edDbDesc->insertPlainText(QString(600, 'x'));
        descLength = f.edDbDesc->toPlainText().size();
        QTest::mouseClick(f.btCancel, Qt::LeftButton);
    });
    Choose(form->miDatabase, form->acDbProps);
    test::WaitForIdle(*form);
    EXPECT_EQ(shownDesc, "Kept for reference");
    EXPECT_EQ(descLength, 500);
}

TEST_F(PanelsTest, TheAboutBoxShowsTheServersVersionOnlyWhileConnected)
{
    std::string before, after, legal;
    QString mail, web;
    const auto opener = TAboutForm::OpenUrl();
    // The application's title, as the program sets it.
    const QString appName = QApplication::applicationName();
    QApplication::setApplicationName("Kastelo");
    std::string title;
    TAboutForm::OpenUrl() = [&mail, &web](const QString& u) { (u.startsWith("mailto:") ? mail : web) = u; };
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        before = dynamic_cast<TAboutForm&>(d).txVersion->text().toStdString();
        QTest::mouseClick(dynamic_cast<TAboutForm&>(d).btOk, Qt::LeftButton);
    });
    Choose(form->miHelp, form->acAbout);
    EXPECT_EQ(before, "Version 3.0.0");

    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAboutForm&>(d);
        after = f.txVersion->text().toStdString();
        title = f.txAppName->text().toStdString();
        legal = f.txLegal->text().toStdString();
        emit f.lnkSupport->linkActivated("#");
        emit f.lnkWeb->linkActivated("#");
        test::KeepScreenshot(f.grab(), "about-box.png");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    Choose(form->miHelp, form->acAbout);
    EXPECT_EQ(after, "Version 3.0.0 / Kastelo Server 3.0.282");
    EXPECT_EQ(legal, TAboutForm::LegalNotice());
    EXPECT_EQ(mail.toStdString(),
              std::string("mailto:") + TAboutForm::SupportEmail() + "?subject=Kastelo%203.0.0");
    EXPECT_EQ(title, "Kastelo");
    EXPECT_EQ(web.toStdString(), std::string("https://") + TAboutForm::HomePage());
    TAboutForm::OpenUrl() = opener;
    QApplication::setApplicationName(appName);
}

} // namespace
} // namespace kastelo
