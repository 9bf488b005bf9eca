// The system options dialog, opened from the administrative tools of the main window against the
// stand-in: options and tasks read back after reopening, only changed groups sent, the LDAP page,
// the pages a server version offers, and a user without the right.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QToolBar>

#include "admin/AddTask.h"
#include "admin/GlobalOptions.h"
#include "admin/LdapServer.h"
#include "admin/MFAOptionsPage.h"
#include "admin/Scheduler.h"
#include "admin/WebOptionsPage.h"
#include "core/common/StrCipher.h"
#include "core/common/Versions.h"
#include "core/rpc/ngVariantStream.h"
#include "core/settings/SettingsSection.h"
#include "core/ui/MsgForm.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerServerOptions.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"

namespace kastelo
{
namespace
{

using test::ClickButton;
using test::ClickCheckBox;

// The host also serves as the key of the server's record in the "LdapServers" group.
constexpr const char* Host = "dc.example.test";
constexpr const char* Base = "DC=example,DC=test";

// Builds the text form in which the server keeps a record, from typed name and value pairs.
std::string Record(std::initializer_list<std::pair<const char*, Variant>> values)
{
    TSettingsSection s;
    for (const auto& [name, value] : values)
        s.WriteValue(name, value);
    return s.Text();
}

class GlobalOptionsTest : public test::MainWindowFixture
{
protected:
    // Opens "System options" from the administrative tools and runs Body in the dialog.
    void InOptions(const std::function<void(TGlobalOptionsForm&)>& body)
    {
        // A second opening in the same test finds the toolbar already visible and leaves the menu
        // alone.
        if (!form->tbAdminTools->isVisible()) {
            ASSERT_NO_FATAL_FAILURE(Choose(form->miTools, form->acAdminTools));
            ASSERT_TRUE(form->tbAdminTools->isVisible());
        }
        ASSERT_TRUE(form->lnkSystemOptions->isEnabled());
        // The body's checks run only if the dialog appears. Without this flag a dialog that never
        // opened would let the test pass.
        bool shown = false;
        // The handler is queued before the click, because the click does not return until the
        // modal dialog is closed.
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            shown = true;
            auto* f = dynamic_cast<TGlobalOptionsForm*>(&d);
            ASSERT_NE(f, nullptr) << d.objectName().toStdString() << ": " << test::MessageText(d);
            body(*f);
            // A body that pressed OK or Cancel has already hidden the dialog. Otherwise, also
            // after a fatal check returned early from the body, it is closed here so that the
            // click can return.
            if (d.isVisible()) d.reject();
        });
        QTest::mouseClick(form->lnkSystemOptions, Qt::LeftButton);
        ASSERT_TRUE(shown);
    }
    // Clicks the page's node in the tree.
    static void ShowPage(TGlobalOptionsForm& f, QWidget* page)
    {
        // A page that the server's version or role does not offer is a null pointer.
        ASSERT_NE(page, nullptr);
        // The node is found by its page and not by its caption, and then really clicked, so the
        // dialog goes through the same change of page as for a user.
        for (QTreeWidgetItemIterator it(f.tvPages); *it; ++it)
            if (TCustomOptionsForm::PageOf(*it) == page) {
                // Item views take mouse events on their viewport, and visualItemRect gives its
                // coordinates there.
                QTest::mouseClick(f.tvPages->viewport(), Qt::LeftButton, {},
                                  f.tvPages->visualItemRect(*it).center());
                ASSERT_EQ(f.ActivePage(), page);
                return;
            }
        FAIL() << "no node for " << page->objectName().toStdString();
    }
    static std::vector<std::string> PageNames(TGlobalOptionsForm& f)
    {
        // The iterator visits a parent before its children, so the names come in the order in
        // which the tree shows them.
        std::vector<std::string> out;
        for (QTreeWidgetItemIterator it(f.tvPages); *it; ++it)
            out.push_back((*it)->text(0).toStdString());
        return out;
    }
    static void TypeInto(QSpinBox* spin, const QString& text)
    {
        // The old value is selected so that the keys replace it. Typing goes through the box's own
        // limits as a user's input would, which several tests check.
        spin->setFocus();
        spin->selectAll();
        QTest::keyClicks(spin, text);
    }
    static void ClickRadio(QRadioButton* r)
    {
        // The click goes to the left edge, where the indicator is. The middle of a wide button may
        // lie beyond its text, where a click does nothing.
        QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(6, r->height() / 2));
    }
    static void ClickRow(QTreeWidget* list, int row)
    {
        // A row outside the list gives null and fails here.
        QTreeWidgetItem* item = list->topLevelItem(row);
        ASSERT_NE(item, nullptr);
        QRect r = list->visualItemRect(item);
        // A row can be wider than the visible part of the list, so the click goes no further right
        // than the middle of the viewport.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          QPoint(std::min(r.center().x(), list->viewport()->width() / 2), r.center().y()));
        ASSERT_EQ(list->currentItem(), item);
    }
    // Toggles a day of the schedule's list with the space bar.
    static void ToggleDay(TfrmShcheduler& s, const QString& text)
    {
        // Exactly one match is required, which also makes front() valid.
        const auto items = s.lstDays->findItems(text, Qt::MatchExactly);
        ASSERT_EQ(items.size(), 1) << text.toStdString();
        s.lstDays->setFocus();
        s.lstDays->setCurrentItem(items.front());
        // The key flips the state of the current item, so the result depends on whether the day
        // was checked before.
        QTest::keyClick(s.lstDays, Qt::Key_Space);
    }
    static std::vector<std::string> CheckedDays(TfrmShcheduler& s)
    {
        // The days come in the order of the list, which depends on the first day of the week.
        std::vector<std::string> out;
        for (int i = 0; i < s.lstDays->count(); ++i)
            if (s.lstDays->item(i)->checkState() == Qt::Checked)
                out.push_back(s.lstDays->item(i)->text().toStdString());
        return out;
    }
    // The (group, text) pairs of the "SetOptions" calls the stand-in received after Skip of them.
    std::vector<std::pair<std::string, std::string>> SetOptionsCalls(size_t skip = 0)
    {
        std::vector<std::pair<std::string, std::string>> out;
        const auto calls = peer->CallsOf("SetOptions");
        for (size_t i = skip; i < calls.size(); ++i) {
            // A call's parameters are one packed array with the group first and its text second.
            // With fewer items, at() throws instead of reading past the end.
            const auto p = ngArrayItems(calls[i].Params);
            out.push_back({ngVarToStr(p.at(0)), ngVarToStr(p.at(1))});
        }
        return out;
    }
    std::vector<std::string> Groups(const std::vector<std::pair<std::string, std::string>>& calls)
    {
        // Order and repeats are kept, so comparing with a list also shows that no group was sent
        // twice or in another order.
        std::vector<std::string> out;
        for (const auto& c : calls)
            out.push_back(c.first);
        return out;
    }
    std::string Stored(const char* group)
    {
        return VarToStr(MainClient().Call("GetOptions", {Variant(group)}));
    }
    void SetStored(const char* group, const std::string& text)
    {
        MainClient().Call("Peer.Options.Set", {Variant(group), Variant(text)});
    }
    static TSettingsSection& Parse(TSettingsSection& s, const std::string& text)
    {
        // The text replaces what the section held, so one section can serve for several reads.
        s.SetTextStr(text);
        return s;
    }
};

TEST_F(GlobalOptionsTest, AChangedOptionIsSentAloneAndReadBackAfterReopening)
{
    LogOnAs();
    // Logging on may already have read options, so the calls are counted from here.
    const size_t gets = peer->CallsOf("GetOptions").size();
    InOptions([&](TGlobalOptionsForm& f) {
        EXPECT_EQ(f.windowTitle(), "System options");
        EXPECT_EQ(PageNames(f), (std::vector<std::string>{"General", "Security", "Tasks", "LDAP",
                                                          "Multi-factor authentication", "Web interface",
                                                          "Backup servers"}));
        // Opening reads the tasks, then the options; the other groups wait for their pages.
        const auto calls = peer->CallsOf("GetOptions");
        ASSERT_EQ(calls.size(), gets + 2);
        EXPECT_EQ(ngVarToStr(ngArrayItems(calls[gets].Params)[0]), "Tasks");
        EXPECT_EQ(ngVarToStr(ngArrayItems(calls[gets + 1].Params)[0]), "Options");
        EXPECT_EQ(f.edMaxAttachment->value(), 10);
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgSecurity));
        EXPECT_FALSE(f.cbLockUsers->isChecked());
        EXPECT_FALSE(f.edLockFailedLogins->isEnabled());
        ClickCheckBox(f.cbLockUsers);
        EXPECT_TRUE(f.edLockFailedLogins->isEnabled());
        TypeInto(f.edLockFailedLogins, "25");
        // The Win/LDAP rule follows the strong-password box.
        ClickCheckBox(f.cbStrongPasswords);
        // The box starts checked, so the first click turns it off and the second on again. It ends
        // as it began, and StrongPasswords is expected to be sent as true.
        EXPECT_FALSE(f.cbWinStrongPasswords->isEnabled());
        ClickCheckBox(f.cbStrongPasswords);
        EXPECT_TRUE(f.cbWinStrongPasswords->isEnabled());
        // Visiting pages without changing them sends nothing for them.
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgTasks));
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgLdap));
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.WebPage));
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgBackupServers));
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.WebPage));
        // The web page was shown twice with another page between, so the second visit was a real
        // change of page. Each comparison adds 0 or 1.
        size_t web = 0;
        for (const auto& call : peer->CallsOf("GetOptions"))
            web += ngVarToStr(ngArrayItems(call.Params)[0]) == "Web";
        EXPECT_EQ(web, 1u) << "loaded on the first visit only";
        QTest::mouseClick(f.btOK, Qt::LeftButton);
        EXPECT_FALSE(f.isVisible());
        EXPECT_EQ(f.result(), QDialog::Accepted);
    });
    const auto sent = SetOptionsCalls();
    // Only "Options" was changed. The tasks, LDAP, web and backup groups were loaded by the visits
    // but not sent.
    ASSERT_EQ(Groups(sent), (std::vector<std::string>{"Options"}));
    TSettingsSection options;
    Parse(options, sent[0].second);
    EXPECT_TRUE(VarToBool(options.ReadValue("LockUsers")));
    EXPECT_EQ(VarToInt(options.ReadValue("LockFailedLogins")), 25);
    EXPECT_TRUE(VarToBool(options.ReadValue("StrongPasswords")));
    // The text that was sent and the text that is stored are checked separately, since the server
    // could refuse or alter what it gets.
    Parse(options, Stored("Options"));
    EXPECT_EQ(VarToInt(options.ReadValue("LockFailedLogins")), 25) << "the stand-in keeps it";

    InOptions([&](TGlobalOptionsForm& f) {
        EXPECT_TRUE(f.cbLockUsers->isChecked());
        EXPECT_EQ(f.edLockFailedLogins->value(), 25);
        EXPECT_TRUE(f.edLockFailedLogins->isEnabled());
        // The spin box refuses what lies outside its limits.
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgSecurity));
        TypeInto(f.edLockFailedLogins, "99999");
        // After four nines a fifth digit would exceed the maximum, so the box does not take it.
        EXPECT_LE(f.edLockFailedLogins->value(), 9999);
        // Cancel sends nothing.
        QTest::mouseClick(f.btCancel, Qt::LeftButton);
    });
    // The one call is that of the first dialog, so reopening and cancelling added none.
    EXPECT_EQ(SetOptionsCalls().size(), 1u);
}

TEST_F(GlobalOptionsTest, TheWebPortChangedOnItsPageIsSentAloneAndReadBackAfterReopening)
{
    LogOnAs();
    TSettingsSection web;
    Parse(web, Stored("Web"));
    const int before = VarToInt(web.ReadValue("WebPort"));
    // If the port were 8443 already, typing it would change nothing and no group would be sent.
    ASSERT_NE(before, 8443);
    InOptions([&](TGlobalOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.WebPage));
        // WebPage is only the frame in the dialog, and the controls belong to a child widget
        // inside it. The pointer is checked because findChild gives null when there is none.
        auto* page = f.WebPage->findChild<TWebOptionsPage*>();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->edWebPort->value(), before);
        TypeInto(page->edWebPort, "8443");
        QTest::mouseClick(f.btOK, Qt::LeftButton);
        EXPECT_EQ(f.result(), QDialog::Accepted);
    });
    const auto sent = SetOptionsCalls();
    ASSERT_EQ(Groups(sent), (std::vector<std::string>{"Web"}));
    // Parsing again replaces the earlier text, so the value compared is the one now on the server.
    Parse(web, Stored("Web"));
    EXPECT_EQ(VarToInt(web.ReadValue("WebPort")), 8443);
    InOptions([&](TGlobalOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.WebPage));
        auto* page = f.WebPage->findChild<TWebOptionsPage*>();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->edWebPort->value(), 8443);
    });
}

TEST_F(GlobalOptionsTest, ATaskIsSavedWithItsScheduleAndReadBack)
{
    LogOnAs();
    TSettingsSection tasks;
    tasks.WriteList("1", TSettingsSection());
    // Each task is a record of its own, nested in the "Tasks" group under its key.
    auto put = [&](const char* key, const std::string& text) {
        TSettingsSection r;
        r.SetTextStr(text);
        WriteGroupRecord(tasks, key, r);
    };
    // A start time is the fraction of a day, so 0.5 is noon.
    put("1", Record({{"TaskName", Variant("Nightly")}, {"StartTime", Variant(0.5)}}));
    put("7", Record({{"TaskName", Variant("Hourly")}, {"Repeat", Variant(int32_t(7200))}}));
    // This key is no number, so it must not disturb the choice of a key for the new task. The
    // highest number is 7, which makes the next one 8.
    put("x", Record({{"TaskName", Variant("Odd key")}, {"TaskEnabled", Variant(false)}}));
    // This record has no TaskName. It is neither listed nor written back when the group is saved.
    put("junk", Record({{"Period", Variant(int32_t(2))}}));
    SetStored("Tasks", tasks.Text());

    InOptions([&](TGlobalOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgTasks));
        // The record without a name is not listed.
        ASSERT_EQ(f.lvTasks->topLevelItemCount(), 3);
        // The list keeps the order of the group, with the unnamed record left out, so "Odd key" is
        // in row 2.
        EXPECT_EQ(f.lvTasks->topLevelItem(2)->text(0), "Odd key");
        EXPECT_EQ(f.lvTasks->topLevelItem(2)->checkState(0), Qt::Unchecked);
        // No row is selected yet, so there is nothing to edit.
        EXPECT_FALSE(f.btEditTask->isEnabled());
        // An existing task loads its schedule: noon, and 7200 seconds as 2 hours.
        ASSERT_NO_FATAL_FAILURE(ClickRow(f.lvTasks, 0));
        vcl::TModalSeam::AnswerNext([](QDialog& d) {
            auto& t = dynamic_cast<TAddTaskForm&>(d);
            EXPECT_EQ(t.windowTitle(), "Task properties");
            EXPECT_EQ(t.frmScheduler->dtStartTime->time(), QTime(12, 0));
            EXPECT_TRUE(t.frmScheduler->rbStartAt->isChecked());
            ClickButton(d, "Cancel");
        });
        QTest::mouseClick(f.btEditTask, Qt::LeftButton);
        ASSERT_NO_FATAL_FAILURE(ClickRow(f.lvTasks, 1));
        vcl::TModalSeam::AnswerNext([](QDialog& d) {
            auto& t = dynamic_cast<TAddTaskForm&>(d);
            EXPECT_TRUE(t.frmScheduler->rbRepeat->isChecked());
            EXPECT_EQ(t.frmScheduler->cbRepeatVal->currentIndex(), TfrmShcheduler::Hours);
            EXPECT_EQ(t.frmScheduler->edRepeatVal->value(), 2);
            ClickButton(d, "Cancel");
        });
        QTest::mouseClick(f.btEditTask, Qt::LeftButton);

        // A new weekly task every 90 minutes on Monday and Friday, its name with blanks around it.
        std::vector<std::string> errors;
        // This handler runs while the task dialog is open. The messages that the dialog shows are
        // answered by handlers queued inside it, each just before the click that brings the
        // message up.
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto& t = dynamic_cast<TAddTaskForm&>(d);
            EXPECT_EQ(t.windowTitle(), "New task");
            EXPECT_FALSE(t.cbTaskType->isEnabled());
            EXPECT_EQ(t.cbTaskType->currentText(), "Backup");
            // A new task starts with the backup path that the server reports and with five copies.
            EXPECT_EQ(t.edBackupPath->text().toStdString(), peer::TPeerServerOptions::BackupPath);
            EXPECT_EQ(t.edBackupCnt->value(), 5);
            // A name of blanks only is refused.
            QTest::keyClicks(t.edTaskName, "   ");
            vcl::TModalSeam::AnswerNext([&](QDialog& m) {
                errors.push_back(test::MessageText(m));
                m.accept();
            });
            QTest::mouseClick(t.btOk, Qt::LeftButton);
            // After a refusal the dialog must stay open, because the rest of the handler goes on
            // working in it.
            ASSERT_TRUE(t.isVisible());
            t.edTaskName->clear();
            QTest::keyClicks(t.edTaskName, "  Offsite  ");
            TfrmShcheduler& s = *t.frmScheduler;
            s.cbPeriod->setFocus();
            // A new task starts as Daily, and one step down the list is Weekly.
            QTest::keyClick(s.cbPeriod, Qt::Key_Down);
            ASSERT_EQ(s.cbPeriod->currentText(), "Weekly");
            // Switching to Weekly checks Sunday by itself. Taking it away leaves no day, which is
            // the case refused next.
            EXPECT_EQ(CheckedDays(s), (std::vector<std::string>{"Sunday"}));
            ToggleDay(s, "Sunday");
            // No day: the schedule refuses.
            vcl::TModalSeam::AnswerNext([&](QDialog& m) {
                errors.push_back(test::MessageText(m));
                m.accept();
            });
            QTest::mouseClick(t.btOk, Qt::LeftButton);
            ASSERT_TRUE(t.isVisible());
            ToggleDay(s, "Monday");
            ToggleDay(s, "Friday");
            ClickRadio(s.rbRepeat);
            // The two radio buttons decide which fields are active: the interval here, the start
            // time with the other one.
            EXPECT_TRUE(s.edRepeatVal->isEnabled());
            EXPECT_FALSE(s.dtStartTime->isEnabled());
            s.cbRepeatVal->setFocus();
            QTest::keyClick(s.cbRepeatVal, Qt::Key_Up); // hours -> minutes
            ASSERT_EQ(s.cbRepeatVal->currentText(), "minutes");
            TypeInto(s.edRepeatVal, "90");
            QTest::mouseClick(t.btOk, Qt::LeftButton);
        });
        QTest::mouseClick(f.btAddTask, Qt::LeftButton);
        // The name is checked before the schedule. Each attempt gave exactly one message, so
        // neither handler was left waiting.
        EXPECT_EQ(errors,
                  (std::vector<std::string>{TAddTaskForm::NoNameMessage, TfrmShcheduler::NoWeekDayMessage}));
        ASSERT_EQ(f.lvTasks->topLevelItemCount(), 4);
        // Blanks count only for the test whether a name was given. The name itself is kept as
        // typed.
        EXPECT_EQ(f.lvTasks->topLevelItem(3)->text(0), "  Offsite  ");
        EXPECT_EQ(f.lvTasks->topLevelItem(3)->checkState(0), Qt::Checked);
        QTest::mouseClick(f.btOK, Qt::LeftButton);
        EXPECT_EQ(f.result(), QDialog::Accepted);
    });
    const auto sent = SetOptionsCalls();
    ASSERT_EQ(Groups(sent), (std::vector<std::string>{"Tasks"}));
    TSettingsSection stored, task;
    Parse(stored, Stored("Tasks"));
    EXPECT_EQ(stored.IndexOfNameEx("junk"), -1) << "the nameless record is gone";
    ASSERT_GE(stored.IndexOfNameEx("8"), 0) << "keys 1, 7 and x give the new task 8";
    ReadGroupRecord(stored, "8", task);
    EXPECT_EQ(VarToStr(task.ReadValue("TaskName")), "  Offsite  ");
    // Type 1 is the "Backup" shown in the disabled box, and period 2 is Weekly.
    EXPECT_EQ(VarToInt(task.ReadValue("TaskType")), 1);
    EXPECT_EQ(VarToInt(task.ReadValue("Period")), 2);
    // The mask is 2 + 32 = 34.
    EXPECT_EQ(VarToInt(task.ReadValue("Days")), (1 << 1) | (1 << 5)) << "Monday bit 1, Friday bit 5";
    // The interval is stored in seconds whatever unit was chosen, so 90 minutes become 5400.
    EXPECT_EQ(VarToInt(task.ReadValue("Repeat")), 90 * 60);
    EXPECT_EQ(VarToStr(task.ReadValue("BackupPath")), peer::TPeerServerOptions::BackupPath);
    EXPECT_EQ(VarToInt(task.ReadValue("BackupCopies")), 5);
    EXPECT_TRUE(VarToBool(task.ReadValue("TaskEnabled")));

    // Reopened: the task shows its schedule; unticking it in the list disables it.
    InOptions([&](TGlobalOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgTasks));
        ASSERT_EQ(f.lvTasks->topLevelItemCount(), 4);
        // The new task was added behind the three others and so is in row 3 after reopening too.
        ASSERT_NO_FATAL_FAILURE(ClickRow(f.lvTasks, 3));
        vcl::TModalSeam::AnswerNext([](QDialog& d) {
            auto& t = dynamic_cast<TAddTaskForm&>(d);
            EXPECT_EQ(t.edTaskName->text(), "  Offsite  ");
            TfrmShcheduler& s = *t.frmScheduler;
            EXPECT_EQ(s.cbPeriod->currentText(), "Weekly");
            EXPECT_EQ(CheckedDays(s), (std::vector<std::string>{"Monday", "Friday"}));
            EXPECT_TRUE(s.rbRepeat->isChecked());
            EXPECT_EQ(s.cbRepeatVal->currentText(), "minutes");
            EXPECT_EQ(s.edRepeatVal->value(), 90);
            ClickButton(d, "Cancel");
        });
        QTest::mouseClick(f.btEditTask, Qt::LeftButton);
        f.lvTasks->setFocus();
        // The row clicked above is still current, so the key unticks that task.
        QTest::keyClick(f.lvTasks, Qt::Key_Space);
        EXPECT_EQ(f.lvTasks->topLevelItem(3)->checkState(0), Qt::Unchecked);
        // Deleting asks first; No keeps the task.
        std::string question;
        // The answer is queued before the click on the delete button, which asks its question in a
        // nested dialog.
        AnswerMessage(question, "No");
        QTest::mouseClick(f.btDelTask, Qt::LeftButton);
        EXPECT_EQ(question, "Are you sure you want to delete task '  Offsite  '?");
        EXPECT_EQ(f.lvTasks->topLevelItemCount(), 4);
        QTest::mouseClick(f.btOK, Qt::LeftButton);
    });
    Parse(stored, Stored("Tasks"));
    ReadGroupRecord(stored, "8", task);
    // The tick in the list changes only TaskEnabled. The days are the same mask as before.
    EXPECT_FALSE(VarToBool(task.ReadValue("TaskEnabled")));
    EXPECT_EQ(VarToInt(task.ReadValue("Days")), (1 << 1) | (1 << 5));
}

TEST_F(GlobalOptionsTest, ARefusedGroupKeepsTheDialogOpenAndWhatWasSentStaysSaved)
{
    LogOnAs();
    // The name is typed only if the field is empty, so the same handler serves for the new task
    // and for editing it later.
    auto path = [](const char* text) {
        return [text](QDialog& d) {
            auto& t = dynamic_cast<TAddTaskForm&>(d);
            if (t.edTaskName->text().isEmpty()) QTest::keyClicks(t.edTaskName, "Relative");
            t.edBackupPath->setFocus();
            t.edBackupPath->selectAll();
            QTest::keyClicks(t.edBackupPath, text);
            QTest::mouseClick(t.btOk, Qt::LeftButton);
        };
    };
    InOptions([&](TGlobalOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgSecurity));
        // This change belongs to the "Options" group, which is sent ahead of the tasks. It gives
        // the dialog something to save before the refusal.
        ClickCheckBox(f.cbAllowPortablePrint);
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgTasks));
        // The task dialog accepts a relative path. It is the server that refuses it, when the
        // group is sent.
        vcl::TModalSeam::AnswerNext(path("backups"));
        QTest::mouseClick(f.btAddTask, Qt::LeftButton);
        ASSERT_EQ(f.lvTasks->topLevelItemCount(), 1);
        std::string error;
        // The refusal appears during the click on OK, so its answer has to be waiting.
        AnswerMessage(error, "OK");
        QTest::mouseClick(f.btOK, Qt::LeftButton);
        EXPECT_EQ(error,
                  Format(peer::TPeerServerOptions::InvalidBackupPathMessage, {std::string("backups")}));
        ASSERT_TRUE(f.isVisible()) << "the dialog stays open";
        // What went before the refused group is saved; the task is not.
        TSettingsSection stored;
        Parse(stored, Stored("Options"));
        EXPECT_TRUE(VarToBool(stored.ReadValue("AllowPortablePrint")));
        // The group is still empty: the refused text was not stored even in part.
        EXPECT_EQ(Stored("Tasks"), "");
        // Mended, OK sends the tasks alone.
        ASSERT_NO_FATAL_FAILURE(ClickRow(f.lvTasks, 0));
        vcl::TModalSeam::AnswerNext(path("D:\\Backups"));
        QTest::mouseClick(f.btEditTask, Qt::LeftButton);
        QTest::mouseClick(f.btOK, Qt::LeftButton);
        EXPECT_EQ(f.result(), QDialog::Accepted);
    });
    // "Options" appears once because after its successful send it no longer counts as changed.
    // "Tasks" appears twice, first refused and then accepted.
    EXPECT_EQ(Groups(SetOptionsCalls()), (std::vector<std::string>{"Options", "Tasks", "Tasks"}));
    TSettingsSection tasks, task;
    Parse(tasks, Stored("Tasks"));
    // In an empty group the first task gets the key 1.
    ReadGroupRecord(tasks, "1", task);
    EXPECT_EQ(VarToStr(task.ReadValue("BackupPath")), "D:\\Backups");
    EXPECT_EQ(VarToStr(task.ReadValue("TaskName")), "Relative");
}

TEST_F(GlobalOptionsTest, AnLdapServerAddedOnItsPageEndsOnTheServer)
{
    LogOnAs();
    MainClient().Call("Peer.Ldap.AddEntry", {Variant(Host), Variant(Base), Variant("cn=example")});
    const std::string alice = std::string("CN=Alice Admin,CN=Users,") + Base;
    MainClient().Call("Peer.Ldap.AddEntry",
                      {Variant(Host), Variant(alice), Variant("objectClass=user\r\nsAMAccountName=alice")});
    // The same call is made again after saving and then finds alice, which shows that the setting
    // from the dialog is what made the difference.
    EXPECT_EQ(VarToStr(MainClient().Call("LdapCheckAccount", {Variant("alice"), Variant(false)})), "")
        << "no directory is set up yet";
    InOptions([&](TGlobalOptionsForm& f) {
        EXPECT_FALSE(f.btAddLdapServer->isEnabled()) << "before the list is read";
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgLdap));
        EXPECT_TRUE(f.btAddLdapServer->isEnabled());
        EXPECT_EQ(f.lvLdapServers->topLevelItemCount(), 0);
        EXPECT_FALSE(f.btEditLdapServer->isEnabled());
        std::string tested;
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto& l = dynamic_cast<TAddLdapServerForm&>(d);
            EXPECT_EQ(l.windowTitle(), "New LDAP server");
            // The blank before the host is typed on purpose. The list shows the name without it.
            QTest::keyClicks(l.edHost, QString(" ") + Host);
            l.cbBase->setFocus();
            QTest::keyClicks(l.cbBase, Base);
            QTest::keyClicks(l.edUserName, "reader");
            QTest::keyClicks(l.edPassword, "bind secret");
            QTest::mouseClick(l.btOk, Qt::LeftButton);
        });
        QTest::mouseClick(f.btAddLdapServer, Qt::LeftButton);
        ASSERT_EQ(f.lvLdapServers->topLevelItemCount(), 1);
        EXPECT_EQ(f.lvLdapServers->topLevelItem(0)->text(0), Host);
        EXPECT_EQ(f.lvLdapServers->topLevelItem(0)->text(1), Base);
        // The same host again would overwrite it: refused.
        std::string refused;
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto& l = dynamic_cast<TAddLdapServerForm&>(d);
            // The host is typed in capitals to show that names are compared without regard to
            // case. The host is the record's key, so a second record cannot stand beside the
            // first.
            QTest::keyClicks(l.edHost, QString(Host).toUpper());
            l.cbBase->setFocus();
            QTest::keyClicks(l.cbBase, Base);
            l.cbAnon->setChecked(true);
            QTest::mouseClick(l.btOk, Qt::LeftButton);
        });
        // The message comes after the server dialog has closed, so its answer is queued behind
        // that dialog's handler.
        AnswerMessage(refused, "OK");
        QTest::mouseClick(f.btAddLdapServer, Qt::LeftButton);
        EXPECT_EQ(refused, Format(TGlobalOptionsForm::LdapServerExistsMessage,
                                  {QString(Host).toUpper().toStdString()}));
        // The refused entry was not added, and the first one is still there.
        EXPECT_EQ(f.lvLdapServers->topLevelItemCount(), 1);
        QTest::mouseClick(f.btOK, Qt::LeftButton);
    });
    // Two additions were tried but the group was sent once, when OK was pressed.
    ASSERT_EQ(Groups(SetOptionsCalls()), (std::vector<std::string>{"LdapServers"}));
    // The server gives one line for each directory, the host and base joined by a colon.
    EXPECT_EQ(VarToStr(MainClient().CallNoParams("LdapGetServers")), std::string(Host) + ":" + Base + "\r\n");
    EXPECT_EQ(VarToStr(MainClient().Call("LdapCheckAccount", {Variant("alice"), Variant(false)})), alice);
    TSettingsSection group, server;
    Parse(group, Stored("LdapServers"));
    ReadGroupRecord(group, Host, server);
    EXPECT_EQ(VarToStr(server.ReadValue("User")), "reader");
    // The stored text is kept and compared after the later edit.
    const std::string password = VarToStr(server.ReadValue("Password"));
    EXPECT_FALSE(password.empty());
    EXPECT_EQ(password.find("bind secret"), std::string::npos) << "stored encrypted";

    // Edited later: the bind password shown as a mask stays on the server.
    InOptions([&](TGlobalOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgLdap));
        ASSERT_NO_FATAL_FAILURE(ClickRow(f.lvLdapServers, 0));
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto& l = dynamic_cast<TAddLdapServerForm&>(d);
            EXPECT_EQ(l.windowTitle(), "LDAP server properties");
            EXPECT_EQ(l.edPassword->text(), TAddLdapServerForm::PasswordMask);
            // Only the port is changed here, and the mask is left in the password field.
            l.edPort->setFocus();
            l.edPort->selectAll();
            QTest::keyClicks(l.edPort, "1389");
            QTest::mouseClick(l.btOk, Qt::LeftButton);
        });
        QTest::mouseClick(f.btEditLdapServer, Qt::LeftButton);
        QTest::mouseClick(f.btOK, Qt::LeftButton);
    });
    Parse(group, Stored("LdapServers"));
    ReadGroupRecord(group, Host, server);
    EXPECT_EQ(VarToInt(server.ReadValue("Port")), 1389);
    // The stored password is the same text as before, so the mask was not taken for a new password
    // and the old one was not encrypted again.
    EXPECT_EQ(VarToStr(server.ReadValue("Password")), password);
}

TEST_F(GlobalOptionsTest, AnOlderServerShowsFewerPagesAndKeysAreWrittenOnlyWhereTheyBelong)
{
    // The version is set before logging on, so the client works with it from the start of the
    // session. 2.5.220 lies below the 2.5.222 from which the private home option is shown.
    peer->Set("server-version", Variant(int32_t(MakeVersion(2, 5, 220))));
    LogOnAs();
    // A sparse options text: no attachment limit, no MFA key; a backup server.
    SetStored("Options", Record({{"IsBackupServer", Variant(true)}, {"LockUsers", Variant(true)}}));
    InOptions([&](TGlobalOptionsForm& f) {
        // Neither the multi-factor page nor a page for backup servers is there, although the
        // options say that this is a backup server.
        EXPECT_EQ(PageNames(f),
                  (std::vector<std::string>{"General", "Security", "Tasks", "LDAP", "Web interface"}));
        EXPECT_EQ(f.pgMFA, nullptr);
        EXPECT_TRUE(f.cbHomePrivate->isHidden()) << "below 2.5.222";
        EXPECT_FALSE(f.cbLogInfo->isHidden());
        EXPECT_EQ(f.edMaxAttachment->value(), 1);
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgSecurity));
        EXPECT_TRUE(f.edLockFailedLogins->isEnabled());
        // The missing key reads as true, so one click turns the option off and false is sent.
        ClickCheckBox(f.cbRemovableKeyFile);
        QTest::mouseClick(f.btOK, Qt::LeftButton);
    });
    const auto sent = SetOptionsCalls();
    ASSERT_EQ(Groups(sent), (std::vector<std::string>{"Options"}));
    TSettingsSection options;
    Parse(options, sent[0].second);
    EXPECT_FALSE(VarToBool(options.ReadValue("RemovableKeyFile")));
    // None of these keys was in the seeded text. Showing 1 for the missing attachment limit does
    // not write that limit, and options without a visible control on this server are not added.
    for (const char* absent :
         {"MaxAttachment", "HomePrivate", "UseMFALocalAdmin", "BackupAlwaysAcceptRemote"})
        EXPECT_FALSE(options.ValueExists(absent)) << absent;
    // This key was missing as well, but its box is shown for this version, so saving adds it.
    EXPECT_TRUE(options.ValueExists("LogInfo"));
}

TEST_F(GlobalOptionsTest, TheMfaKeyIsWrittenOnlyOnceItsPageWasShown)
{
    LogOnAs();
    // The text has no UseMFALocalAdmin, so the key can only come from the dialog.
    SetStored("Options", Record({{"MaxAttachment", Variant(int32_t(5))}}));
    InOptions([&](TGlobalOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgMFA));
        EXPECT_TRUE(f.pgMFA->Loaded());
        EXPECT_TRUE(f.cbUseMFALocalAdmin->isVisible());
        // The missing key reads as false here, so the click turns the option on.
        ClickCheckBox(f.cbUseMFALocalAdmin);
        QTest::mouseClick(f.btOK, Qt::LeftButton);
    });
    const auto sent = SetOptionsCalls();
    // The multi-factor options are sent by a method of their own and do not appear in this list.
    ASSERT_EQ(Groups(sent), (std::vector<std::string>{"Options"}));
    TSettingsSection options;
    Parse(options, sent[0].second);
    EXPECT_TRUE(VarToBool(options.ReadValue("UseMFALocalAdmin")));
    // The multi-factor options go last.
    std::vector<std::string> order;
    // All calls are walked in the order of arrival. Lists taken for each method alone could not
    // show which of the two came first.
    for (const auto& p : peer->ReceivedOf(ngCmdCall))
        if (p.Method == "SetOptions" || p.Method == "SetMFAOptions") order.push_back(p.Method);
    EXPECT_EQ(order, (std::vector<std::string>{"SetOptions", "SetMFAOptions"}));
    EXPECT_EQ(VarToInt(options.ReadValue("MaxAttachment")), 5);
}

TEST_F(GlobalOptionsTest, DamagedGroupTextsOpenWithDefaults)
{
    LogOnAs();
    // Each line is damaged in its own way: a text where a number belongs, a number above the
    // limit, a text that is no truth value, and a line without "=". The dialog shows 1 for the
    // first, 9999 for the second and a checked box for the third.
    SetStored("Options",
              "MaxAttachment=Sten\r\nLockFailedLogins=I999999\r\nStrongPasswords=Smaybe\r\nbroken line\r\n");
    TSettingsSection tasks;
    // Key 1 holds a number where a record belongs, and key 2 holds bytes that do not form a
    // readable record. Neither has a task name to show.
    tasks.SetTextStr("1=I5\r\n2=L\x04garbage\x05\r\n");
    TSettingsSection odd;
    // This record has a name and is listed, but the rest of it is unusable: a start time in words,
    // a negative interval, an unknown period and a day mask with all bits set.
    odd.SetTextStr(Record({{"TaskName", Variant("Odd")},
                           {"StartTime", Variant("soon")},
                           {"Repeat", Variant(int32_t(-30))},
                           {"Period", Variant(int32_t(9))},
                           {"Days", Variant(int32_t(-1))}}));
    WriteGroupRecord(tasks, "3", odd);
    SetStored("Tasks", tasks.Text());
    InOptions([&](TGlobalOptionsForm& f) {
        EXPECT_EQ(f.edMaxAttachment->value(), 1);
        EXPECT_EQ(f.edLockFailedLogins->value(), 9999);
        EXPECT_TRUE(f.cbStrongPasswords->isChecked());
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgTasks));
        // Only the record under key 3 has a name.
        ASSERT_EQ(f.lvTasks->topLevelItemCount(), 1);
        ASSERT_NO_FATAL_FAILURE(ClickRow(f.lvTasks, 0));
        vcl::TModalSeam::AnswerNext([](QDialog& d) {
            auto& t = dynamic_cast<TAddTaskForm&>(d);
            TfrmShcheduler& s = *t.frmScheduler;
            // The unreadable time falls back to midnight. For the unknown period nothing is
            // selected, and without a period there are no days to list.
            EXPECT_EQ(s.dtStartTime->time(), QTime(0, 0));
            EXPECT_EQ(s.cbPeriod->currentIndex(), -1);
            EXPECT_EQ(s.lstDays->count(), 0);
            // The interval of -30 seconds is raised to at least the box's minimum.
            EXPECT_GE(s.edRepeatVal->value(), s.edRepeatVal->minimum());
            ClickButton(d, "Cancel");
        });
        QTest::mouseClick(f.btEditTask, Qt::LeftButton);
        // Unticked and saved: the damaged record is sent back as it came, the empty one is gone.
        f.lvTasks->setFocus();
        QTest::keyClick(f.lvTasks, Qt::Key_Space);
        QTest::mouseClick(f.btOK, Qt::LeftButton);
    });
    // What the dialog could not read must survive saving, so the stored group is compared with the
    // seeded bytes.
    TSettingsSection stored, task;
    Parse(stored, Stored("Tasks"));
    EXPECT_EQ(stored.IndexOfNameEx("1"), -1);
    ASSERT_GE(stored.IndexOfNameEx("2"), 0);
    EXPECT_EQ(stored.Values("2"), std::string("L\x04garbage\x05"));
    ReadGroupRecord(stored, "3", task);
    // The record had no TaskEnabled and was shown as ticked, so unticking it writes the key as
    // false.
    EXPECT_FALSE(VarToBool(task.ReadValue("TaskEnabled")));
    EXPECT_EQ(VarToStr(task.ReadValue("StartTime")), "soon") << "the dialog changed nothing else";
}

TEST_F(GlobalOptionsTest, TheDialogOpensOnANamedPage)
{
    LogOnAs();
    // Pages exist only in an open dialog, so the table names members and not widgets. "btOK" is a
    // control but no page, and like the empty name it leads to General. The first pair spells out
    // its type so that the others can be written as bare braces.
    for (const auto& [name, page] :
         {std::pair<const char*, QWidget * TGlobalOptionsForm::*>{"pgLdap", &TGlobalOptionsForm::pgLdap},
          {"btOK", &TGlobalOptionsForm::pgGeneral},
          {"", &TGlobalOptionsForm::pgGeneral}}) {
        SCOPED_TRACE(name);
        // Opening always reads two groups, the tasks and the options. The LDAP page makes it
        // three.
        const size_t before = peer->CallsOf("GetOptions").size();
        // The page is copied by an explicit capture, because a name from a structured binding
        // cannot be captured like an ordinary variable in every language standard.
        vcl::TModalSeam::AnswerNext([&, page = page](QDialog& d) {
            auto& f = dynamic_cast<TGlobalOptionsForm&>(d);
            EXPECT_EQ(f.ActivePage(), f.*page);
            // The page shown at opening counts as visited without a click on its node.
            EXPECT_TRUE(TGlobalOptionsForm::Visited(f.*page));
            d.reject();
        });
        // The function reports whether the dialog was accepted, so rejecting it gives false.
        EXPECT_FALSE(ShowSystemOptions(MainClient(), form.get(), name));
        // The LDAP page loads its group as it is shown.
        EXPECT_EQ(peer->CallsOf("GetOptions").size() - before, std::string(name) == "pgLdap" ? 3u : 2u);
    }
}

TEST_F(GlobalOptionsTest, WebOnlyMultiFactorUseClearsTheLocalAdministratorOption)
{
    LogOnAs();
    // The method gets the number 3, which the options below name as the default.
    MainClient().Call("Peer.Mfa.AddMethod",
                      {Variant(int32_t(3)),
                       Variant(Record({{"Name", Variant("Phone app")}, {"Provider", Variant("totp")}}))});
    // Multi-factor use is switched on beforehand, and the test then requires the web-only box to
    // be visible.
    MainClient().Call("Peer.Mfa.SetOptions",
                      {Variant(Record({{"Enabled", Variant(true)}, {"Default", Variant("3")}}))});
    // The option starts as true, so the false that is sent later must come from the dialog.
    SetStored("Options",
              Record({{"MaxAttachment", Variant(int32_t(5))}, {"UseMFALocalAdmin", Variant(true)}}));
    InOptions([&](TGlobalOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgMFA));
        EXPECT_TRUE(f.cbUseMFALocalAdmin->isChecked());
        ASSERT_TRUE(f.pgMFA->cbUseMFAWebOnly->isVisible());
        ClickCheckBox(f.pgMFA->cbUseMFAWebOnly);
        // The option is cleared and not merely disabled, so what is saved agrees with what the
        // page shows.
        EXPECT_FALSE(f.cbUseMFALocalAdmin->isChecked());
        EXPECT_FALSE(f.cbUseMFALocalAdmin->isEnabled());
        QTest::mouseClick(f.btOK, Qt::LeftButton);
    });
    const auto sent = SetOptionsCalls();
    ASSERT_EQ(Groups(sent), (std::vector<std::string>{"Options"}));
    TSettingsSection options;
    Parse(options, sent[0].second);
    EXPECT_FALSE(VarToBool(options.ReadValue("UseMFALocalAdmin")));
    TSettingsSection mfa;
    // The call returns an array, and its first item is the text of the options.
    Parse(mfa, VarToStr(ngArrayItems(MainClient().CallNoParams("GetMFAOptions"))[0]));
    EXPECT_TRUE(VarToBool(mfa.ReadValue("WebOnly")));
}

TEST_F(GlobalOptionsTest, AUserWithoutTheRightIsRefusedByTheServer)
{
    LogOnAs("bob", "bob-pass");
    // The commands' states are brought up to date for bob's rights before one of them is checked.
    form->UpdateControls();
    EXPECT_FALSE(form->acSystemOptions->Enabled());
    // Forced past the disabled command, the server refuses and the dialog never opens.
    std::string error;
    // The refusal is shown as a message, so its answer is queued before the call.
    AnswerMessage(error, "OK");
    // (An options dialog opening would be a dialog nobody answered: the fixture fails on it.)
    TryAndShow([&] { EXPECT_FALSE(ShowSystemOptions(MainClient(), form.get(), {})); });
    EXPECT_EQ(error, peer::TPeerModel::NoPermissionMessage);
    // The tasks are read first. Had the dialog gone on after the refusal, a second call for the
    // options would follow.
    EXPECT_EQ(peer->CallsOf("GetOptions").size(), 1u) << "refused at the first group";
    EXPECT_TRUE(SetOptionsCalls().empty());
}

// The task dialog on its own, as the Tasks page opens it, for the schedule's rules.
class TaskDialogTest : public GlobalOptionsTest
{
protected:
    std::unique_ptr<TAddTaskForm> Open(const std::string& record, int firstDay = 1)
    {
        // The first day of the week is set before the task is loaded, so the days are laid out for
        // it. A value of 2 starts the week on Monday.
        auto t = vcl::CreateForm<TAddTaskForm>(MainClient(), form.get());
        t->frmScheduler->SetFirstDayOfWeek(firstDay);
        TSettingsSection r;
        r.SetTextStr(record);
        t->LoadTask(r);
        // The dialog is shown and not run modally, so control returns to the test at once and it
        // can work the fields directly. Waiting for the window makes it ready for focus and keys.
        t->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(t.get()));
        return t;
    }
    // Clicks OK; the message shown instead of closing, if any.
    static std::string Ok(TAddTaskForm& t)
    {
        // An empty return means that the dialog closed with OK. Any other text is the refusal, and
        // the dialog is still open.
        std::string message;
        vcl::TModalSeam::AnswerNext([&](QDialog& m) {
            message = test::MessageText(m);
            m.accept();
        });
        QTest::mouseClick(t.btOk, Qt::LeftButton);
        // The queued handler refers to the local message. If it was not used it must be removed
        // before this function returns, or a later dialog would write to a variable that is gone.
        if (message.empty()) {
            EXPECT_EQ(t.result(), QDialog::Accepted);
            vcl::TModalSeam::Reset(); // the answer for a message that never came
        }
        return message;
    }
    static void Retype(QLineEdit* e, const QString& text)
    {
        e->setFocus();
        e->selectAll();
        // The old text is deleted first, so the field ends up empty even if the new text is empty
        // and no further key follows.
        QTest::keyClick(e, Qt::Key_Delete);
        QTest::keyClicks(e, text);
    }
};

TEST_F(TaskDialogTest, RepeatIntervalsLoadInTheirUnitsAndSaveBackUnchanged)
{
    LogOnAs();
    // The largest unit that divides the interval without a rest is chosen. 3660 seconds are no
    // whole number of hours and show as 61 minutes, 90 seconds stay seconds, and a full day shows
    // as 24 hours.
    const struct {
        int Repeat;
        int Unit;
        int Shown;
    } cases[] = {{7200, TfrmShcheduler::Hours, 2},   {90, TfrmShcheduler::Seconds, 90},
                 {120, TfrmShcheduler::Minutes, 2},  {59, TfrmShcheduler::Seconds, 59},
                 {86400, TfrmShcheduler::Hours, 24}, {3660, TfrmShcheduler::Minutes, 61}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Repeat);
        auto t = Open(Record({{"TaskName", Variant("T")}, {"Repeat", Variant(int32_t(c.Repeat))}}));
        TfrmShcheduler& s = *t->frmScheduler;
        EXPECT_TRUE(s.rbRepeat->isChecked());
        EXPECT_FALSE(s.dtStartTime->isEnabled());
        EXPECT_EQ(s.cbRepeatVal->currentIndex(), c.Unit);
        EXPECT_EQ(s.edRepeatVal->value(), c.Shown);
        // Nothing was touched, so converting to the shown unit and back to seconds must give the
        // same number.
        EXPECT_EQ(Ok(*t), "");
        EXPECT_EQ(VarToInt(t->Task().ReadValue("Repeat")), c.Repeat);
    }
    // No interval: "Start at:" with hours preselected for a later choice.
    auto t = Open(Record({{"TaskName", Variant("T")}, {"StartTime", Variant(0.75)}}));
    TfrmShcheduler& s = *t->frmScheduler;
    EXPECT_TRUE(s.rbStartAt->isChecked());
    // 0.75 of a day is 18:00.
    EXPECT_EQ(s.dtStartTime->time(), QTime(18, 0));
    EXPECT_EQ(s.cbRepeatVal->currentIndex(), TfrmShcheduler::Hours);
    EXPECT_FALSE(s.edRepeatVal->isEnabled());
    // The unit's limits: at most 24 hours.
    ClickRadio(s.rbRepeat);
    TypeInto(s.edRepeatVal, "99");
    // The first 9 is within the limit and the second would make 99, so the box stops short of it.
    EXPECT_LE(s.edRepeatVal->value(), 24);
}

TEST_F(TaskDialogTest, ADailyTaskKeepsNoDaysAndAWeekStartingOnMondayKeepsTheBits)
{
    LogOnAs();
    // 127 sets the bits of all seven weekdays. A daily task has no use for them, and saving turns
    // the mask into 0.
    auto t = Open(Record(
        {{"TaskName", Variant("Daily")}, {"Period", Variant(int32_t(1))}, {"Days", Variant(int32_t(127))}}));
    TfrmShcheduler& s = *t->frmScheduler;
    EXPECT_EQ(s.cbPeriod->currentText(), "Daily");
    EXPECT_EQ(s.lstDays->count(), 0);
    EXPECT_FALSE(s.lstDays->isEnabled());
    EXPECT_EQ(Ok(*t), "");
    EXPECT_EQ(VarToInt(t->Task().ReadValue("Days")), 0);
    EXPECT_EQ(VarToInt(t->Task().ReadValue("Period")), 1);

    // Loaded back and switched to Weekly: Sunday alone, in a week that starts on Monday.
    std::string saved = t->Task().Text();
    // The new dialog replaces the old one, which is destroyed. References into the old one, such
    // as s, must not be used from here on, so w is taken anew.
    t = Open(saved, 2);
    TfrmShcheduler& w = *t->frmScheduler;
    w.cbPeriod->setFocus();
    QTest::keyClick(w.cbPeriod, Qt::Key_Down);
    ASSERT_EQ(w.cbPeriod->currentText(), "Weekly");
    EXPECT_TRUE(w.lstDays->isEnabled());
    ASSERT_EQ(w.lstDays->count(), 7);
    // Only the order of the list changes with the first day of the week. The bit belongs to the
    // weekday, not to the row.
    EXPECT_EQ(w.lstDays->item(0)->text(), "Monday");
    EXPECT_EQ(w.lstDays->item(6)->text(), "Sunday");
    // The saved mask was 0, and the switch to Weekly checks Sunday again.
    EXPECT_EQ(CheckedDays(w), (std::vector<std::string>{"Sunday"}));
    // Three columns: the fourth day starts the second row.
    const QRect first = w.lstDays->visualItemRect(w.lstDays->item(0));
    // Items 0 to 2 share the first row, and item 3 lies below them.
    EXPECT_EQ(w.lstDays->visualItemRect(w.lstDays->item(2)).top(), first.top());
    EXPECT_GT(w.lstDays->visualItemRect(w.lstDays->item(3)).top(), first.top());
    ToggleDay(w, "Monday");
    ToggleDay(w, "Saturday");
    EXPECT_EQ(Ok(*t), "");
    // The sum is 67, the same as it would be in a week starting on Sunday.
    EXPECT_EQ(VarToInt(t->Task().ReadValue("Days")), 1 | 2 | 64)
        << "Sunday bit 0, Monday bit 1, Saturday bit 6";

    // Monthly: 31 days in nine columns; day 31 is the top bit; none checked is refused.
    t = Open(Record({{"TaskName", Variant("Monthly")},
                     {"Period", Variant(int32_t(3))},
                     {"Days", Variant(int32_t(static_cast<int32_t>(1u << 30)))}}));
    TfrmShcheduler& m = *t->frmScheduler;
    ASSERT_EQ(m.lstDays->count(), 31);
    // Day n has bit n - 1, so bit 30 is day 31.
    EXPECT_EQ(CheckedDays(m), (std::vector<std::string>{"31"}));
    // The item with index 8 is the ninth and still in the first row. Index 9 begins the second.
    EXPECT_EQ(m.lstDays->visualItemRect(m.lstDays->item(8)).top(),
              m.lstDays->visualItemRect(m.lstDays->item(0)).top());
    EXPECT_GT(m.lstDays->visualItemRect(m.lstDays->item(9)).top(),
              m.lstDays->visualItemRect(m.lstDays->item(0)).top());
    // This was the only checked day, so the mask is now empty, which a monthly task may not have.
    ToggleDay(m, "31");
    EXPECT_EQ(Ok(*t), TfrmShcheduler::NoMonthDayMessage);
    EXPECT_TRUE(t->isVisible());
}

TEST_F(TaskDialogTest, APrimaryServerTaskKeepsItsPasswordUnlessANewOneIsTyped)
{
    LogOnAs();
    // The encrypted text is kept so that it can be compared unchanged after saving.
    const std::string stored = EncryptStr("old secret", TAddTaskForm::SyncPassphrase);
    // Task type 2 fetches from a primary server and brings up the page with the server, user and
    // password.
    const std::string record = Record({{"TaskName", Variant("Fetch")},
                                       {"TaskType", Variant(int32_t(2))},
                                       {"SyncServer", Variant("primary.example.test")},
                                       {"SyncUser", Variant("sync")},
                                       {"SyncPassword", Variant(stored)}});
    // Task() is not a const method, hence the cast. The record is copied first, and the decrypted
    // bytes are then put together as a string.
    auto decrypted = [](const TAddTaskForm& t) {
        TSettingsSection r;
        r.Assign(const_cast<TAddTaskForm&>(t).Task());
        const auto plain = DecryptStr(VarToStr(r.ReadValue("SyncPassword")), TAddTaskForm::SyncPassphrase);
        return std::string(plain.begin(), plain.end());
    };
    // The placeholder left alone, or typed again as six asterisks: the stored password stays.
    for (bool retype : {false, true}) {
        SCOPED_TRACE(retype);
        auto t = Open(record);
        EXPECT_EQ(t->pgTaskType->currentWidget(), t->pgPrimary);
        // The server of an existing task cannot be changed here, while its user and password can.
        EXPECT_TRUE(t->edPrimaryServer->isReadOnly());
        EXPECT_EQ(t->edPrimaryServer->text(), "primary.example.test");
        EXPECT_EQ(t->edPrimaryPassword->text(), TAddTaskForm::PasswordMask);
        // What counts is the text in the field, not whether it was edited: if it equals the mask,
        // the stored password is kept.
        if (retype) Retype(t->edPrimaryPassword, "******");
        Retype(t->edPrimaryUser, "  sync2 ");
        EXPECT_EQ(Ok(*t), "");
        // The encrypted text itself is compared, so this also shows that the password was not
        // decrypted and encrypted again.
        EXPECT_EQ(VarToStr(t->Task().ReadValue("SyncPassword")), stored);
        // The user name is saved without the blanks around it.
        EXPECT_EQ(VarToStr(t->Task().ReadValue("SyncUser")), "sync2");
        EXPECT_EQ(VarToStr(t->Task().ReadValue("SyncServer")), "primary.example.test");
        EXPECT_EQ(VarToInt(t->Task().ReadValue("TaskType")), 2);
    }
    // A new password is stored encrypted, blanks and all; empty fields are refused.
    auto t = Open(record);
    // The dialog stays open after each refusal, so the same one is corrected step by step: first
    // the user, then the password.
    Retype(t->edPrimaryUser, "  ");
    EXPECT_EQ(Ok(*t), TAddTaskForm::NoUserMessage);
    Retype(t->edPrimaryUser, "sync");
    Retype(t->edPrimaryPassword, "   ");
    EXPECT_EQ(Ok(*t), TAddTaskForm::NoPasswordMessage);
    // Blanks alone are no password, but around one they belong to it and are kept, unlike those
    // around the user name.
    Retype(t->edPrimaryPassword, " new secret ");
    EXPECT_EQ(Ok(*t), "");
    EXPECT_NE(VarToStr(t->Task().ReadValue("SyncPassword")).find("new"), 0u);
    EXPECT_EQ(decrypted(*t), " new secret ");
}

TEST_F(GlobalOptionsTest, BackupServersAreListedAndRemoved)
{
    LogOnAs();
    TSettingsSection group;
    // This server has no time of a last synchronization, and the list shows "-" for it.
    WriteGroupRecord(group, "backup1", TSettingsSection());
    TSettingsSection synced;
    // The whole part is the day and 0.5 is noon, so the shown text has both a date and a time.
    const TDateTime when = EncodeDate(2026, 3, 14) + 0.5;
    synced.WriteValue("LastSyncTime", Variant::FromDate(when));
    WriteGroupRecord(group, "backup2", synced);
    TSettingsSection damaged;
    // The text is no date, and the list shows it like a missing one.
    damaged.WriteValue("LastSyncTime", Variant("yesterday"));
    WriteGroupRecord(group, "backup3", damaged);
    SetStored("BackupServers", group.Text());
    InOptions([&](TGlobalOptionsForm& f) {
        ASSERT_NE(f.pgBackupServers, nullptr);
        // The dialog has either the list of backup servers or the page for being one, depending on
        // IsBackupServer. The other pointer is null.
        EXPECT_EQ(f.pgBackupServer, nullptr);
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgBackupServers));
        ASSERT_EQ(f.lvBackupServers->topLevelItemCount(), 3);
        EXPECT_EQ(f.lvBackupServers->topLevelItem(0)->text(1), "-");
        EXPECT_EQ(f.lvBackupServers->topLevelItem(2)->text(1), "-");
        // The expected text is made by the same formatting function, so the test does not depend
        // on the local date format.
        EXPECT_EQ(f.lvBackupServers->topLevelItem(1)->text(1).toStdString(), DateTimeToStr(when));
        EXPECT_FALSE(f.btRemoveBackupServer->isEnabled());
        ASSERT_NO_FATAL_FAILURE(ClickRow(f.lvBackupServers, 0));
        EXPECT_TRUE(f.btRemoveBackupServer->isEnabled());
        std::string question;
        AnswerMessage(question, "Yes");
        // The row goes from the list at once, but the server hears of it only when OK is pressed.
        QTest::mouseClick(f.btRemoveBackupServer, Qt::LeftButton);
        EXPECT_EQ(question, "Are you sure you want to remove backup server 'backup1'?");
        ASSERT_EQ(f.lvBackupServers->topLevelItemCount(), 2);
        QTest::mouseClick(f.btOK, Qt::LeftButton);
    });
    ASSERT_EQ(Groups(SetOptionsCalls()), (std::vector<std::string>{"BackupServers"}));
    Parse(group, Stored("BackupServers"));
    EXPECT_EQ(group.IndexOfNameEx("backup1"), -1);
    // The other records are written back with the group.
    EXPECT_GE(group.IndexOfNameEx("backup2"), 0);
}

TEST_F(GlobalOptionsTest, ABackupServerShowsItsOwnPageAndSendsItsOptionUnvisited)
{
    LogOnAs();
    SetStored("Options", Record({{"IsBackupServer", Variant(true)},
                                 {"MaxAttachment", Variant(int32_t(3))},
                                 {"BackupAlwaysAcceptRemote", Variant(true)}}));
    InOptions([&](TGlobalOptionsForm& f) {
        EXPECT_EQ(PageNames(f).back(), "Backup server");
        EXPECT_EQ(f.pgBackupServers, nullptr);
        ASSERT_NE(f.cbBackupAlwaysAcceptRemote, nullptr);
        EXPECT_TRUE(f.cbBackupAlwaysAcceptRemote->isChecked());
        // The page counts as visited although its node was never clicked. This is why its option
        // is written on OK.
        EXPECT_TRUE(TGlobalOptionsForm::Visited(f.pgBackupServer));
        QTest::mouseClick(f.btOK, Qt::LeftButton);
    });
    const auto sent = SetOptionsCalls();
    ASSERT_EQ(Groups(sent), (std::vector<std::string>{"Options"})) << "the sparse text gained its keys";
    TSettingsSection options;
    Parse(options, sent[0].second);
    EXPECT_TRUE(VarToBool(options.ReadValue("BackupAlwaysAcceptRemote")));
    EXPECT_TRUE(VarToBool(options.ReadValue("IsBackupServer"))) << "kept as the server gave it";
    // Values that were in the text come back unchanged beside the added keys.
    EXPECT_EQ(VarToInt(options.ReadValue("MaxAttachment")), 3);
}

TEST_F(GlobalOptionsTest, Screenshots)
{
    LogOnAs();
    // A stored server gives the LDAP page a row to show in its picture.
    TSettingsSection ldap;
    TSettingsSection server;
    server.SetTextStr(Record({{"Base", Variant(Base)}, {"Port", Variant(int32_t(389))}}));
    WriteGroupRecord(ldap, Host, server);
    SetStored("LdapServers", ldap.Text());
    InOptions([&](TGlobalOptionsForm& f) {
        // A fixed size keeps the pictures comparable from run to run.
        f.resize(720, 480);
        // The first pair states its type, so the others can be written as bare braces.
        for (auto [page, name] :
             {std::pair<QWidget*, const char*>{f.pgSecurity, "system-options-security.png"},
              {f.pgGeneral, "system-options-general.png"},
              {f.pgTasks, "system-options-tasks.png"},
              {f.pgLdap, "system-options-ldap.png"}}) {
            ASSERT_NO_FATAL_FAILURE(ShowPage(f, page));
            ASSERT_NO_FATAL_FAILURE(test::KeepScreenshot(f.grab(), name));
        }
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.pgTasks));
        vcl::TModalSeam::AnswerNext([](QDialog& d) {
            auto& t = dynamic_cast<TAddTaskForm&>(d);
            // Only the picture matters here, so the fields are set directly and not typed into.
            t.edTaskName->setText("Nightly backup");
            t.frmScheduler->cbPeriod->setCurrentIndex(TfrmShcheduler::Weekly);
            ASSERT_NO_FATAL_FAILURE(test::KeepScreenshot(d.grab(), "system-options-task.png"));
            // Cancel adds no task, and the options dialog is rejected after the body, so taking
            // the pictures saves nothing.
            ClickButton(d, "Cancel");
        });
        QTest::mouseClick(f.btAddTask, Qt::LeftButton);
    });
}

} // namespace
} // namespace kastelo
