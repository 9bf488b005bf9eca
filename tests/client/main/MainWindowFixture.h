#pragma once
// The main window against kastelo-peer --session --sample as a separate process, driven as a user
// drives it: log on, click nodes, choose menu items, answer dialogs. The one fixture of the
// client's window tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <memory>

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/grid/DBDataGrid.h"
#include "client/logon/LogonFrame.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/common/FileUtils.h"
#include "core/session/SekvarClient.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/SettingsLink.h"
#include "platform/rtl/MainThread.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/QtMainThread.h"
#include "platform/vcl/UiClock.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/ClientHooks.h"
#include "tests/client/MessageText.h"
#include "tests/client/main/IdleWait.h"
#include "tests/client/main/ProgramSession.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"

namespace kastelo::test
{

// A message's text with every line break as "\n".
inline std::string PlainLines(std::string s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Clicks the dialog's button with this caption ("&" ignored).
inline void ClickButton(QDialog& d, const QString& caption)
{
    for (auto* b : d.findChildren<QPushButton*>())
        if (b->text().remove('&') == caption && b->isVisible()) {
            QTest::mouseClick(b, Qt::LeftButton);
            return;
        }
    ADD_FAILURE() << "no button " << caption.toStdString();
    d.reject();
}

// Clicks a check box on its box (the widget may be wider than its label).
inline void ClickCheckBox(QCheckBox* box)
{
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

// The main window against the stand-in with its sample, for every suite that drives it. What a
// suite needs differently it sets in its constructor (the stand-in's and the program's
// arguments, the real windows, a UI clock the test moves, the window's size) or in BeforeStart.
// Set-up and tear-down both reset every global hook (ResetClientHooks).
class MainWindowFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetClientHooks();
        if (manualClock) vcl::TUiClock::SetCurrent(&clock); // before anything creates a timer
        if (!startProgram) return;
        ASSERT_TRUE(LoadOpenSSL());
        TMainThread::Install(&mainThread); // the program's pump for calls from the server
        ASSERT_NO_FATAL_FAILURE(BeforeStart());
        ASSERT_NO_FATAL_FAILURE(
            test::StartProgramAgainstSample(env, cert, peer, dm, peerArgs, replyTimeout, dmParams));
        if (realWindows) TMainForm::InstallWindows(); // the real record editor and connections page
        ASSERT_NO_FATAL_FAILURE(CreateWindow());
    }
    void TearDown() override
    {
        form.reset();
        SetProgramSettings(nullptr);
        dm.reset();
        TMainThread::Install(nullptr);
        EXPECT_EQ(vcl::TModalSeam::Unanswered(), "") << "every dialog was answered";
        EXPECT_EQ(vcl::TModalSeam::Pending(), 0) << "every answer was used";
        ResetClientHooks();
    }
    // Runs before the stand-in starts (a suite's own sample goes into peerArgs here).
    virtual void BeforeStart() {}
    // A new main window; shown unless showWindow is off.
    void CreateWindow()
    {
        form.reset();
        form = vcl::CreateForm<TMainForm>(*dm);
        if (!showWindow) return;
        if (windowSize.isValid()) form->resize(windowSize);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        if (activateWindow) QApplication::setActiveWindow(form.get());
    }
    void LogOnAs(const char* user = "alice", const char* password = "alice-pass")
    {
        ASSERT_NO_FATAL_FAILURE(test::LogOnAs(*form, user, password));
    }
    // Another user's own connection to the same stand-in, as a second program would have it.
    std::unique_ptr<TServerInfo> ConnectAs(const char* user, const char* password)
    {
        auto other = std::make_unique<TServerInfo>();
        other->Client().SetHost("127.0.0.1");
        other->Client().SetPort(peer->Port);
        other->Client().SetServerFingerprint(peer->Fingerprint);
        other->UserName = user;
        other->SetPassword(password);
        EXPECT_TRUE(other->Connect()) << user;
        return other;
    }
    QTreeWidget* Tree() { return form->frmFolders->tvFolders; }
    TFolderNode* Find(const std::string& name) { return test::FindNode(*form, name); }
    TDBDataGrid* Grid() { return form->frmRecords->gRecords; }
    TClientDataSet& Records() { return form->frmRecords->cdsRecords; }
    // Makes the record with this title the current one.
    void GoTo(const std::string& title)
    {
        ASSERT_TRUE(Records().Locate("record_title", Variant(title))) << title;
    }
    // Clicks a node and waits for the selection timer to load its records. On the node already
    // current a click changes nothing, so the timer's handler loads them at once.
    void Select(TFolderNode* n)
    {
        ASSERT_NE(n, nullptr);
        auto* tv = Tree();
        tv->scrollToItem(n);
        if (tv->currentItem() == n) {
            form->frmFoldersFoldersSelectionTimerTimer();
            return;
        }
        QTest::mouseClick(tv->viewport(), Qt::LeftButton, {}, tv->visualItemRect(n).center());
        ASSERT_EQ(tv->currentItem(), n);
        ASSERT_TRUE(form->frmFolders->FoldersSelectionTimer->isActive());
        QSignalSpy fired(form->frmFolders->FoldersSelectionTimer, &QTimer::timeout);
        ASSERT_TRUE(fired.wait(5000));
    }
    // The window comes to the front again, as when the user clicks into it after a dialog.
    void Activate()
    {
        QApplication::setActiveWindow(form.get());
        Tree()->setFocus();
        test::WaitForIdle(*form);
    }
    // Clicks a node, which gives the tree the focus, and runs the selection at once.
    void Click(TFolderNode* n)
    {
        ASSERT_NE(n, nullptr);
        Activate();
        Tree()->scrollToItem(n);
        QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {}, Tree()->visualItemRect(n).center());
        ASSERT_EQ(Tree()->currentItem(), n);
        form->frmFolders->FoldersSelectionTimer->stop();
        form->frmFoldersFoldersSelectionTimerTimer();
        test::WaitForIdle(*form);
    }
    // Opens the menu and clicks the command's item in it.
    void Choose(QMenu* menu, vcl::TAction* a, Qt::KeyboardModifiers mods = {})
    {
        menu->popup(form->mapToGlobal(QPoint(20, 20)));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        const QRect r = menu->actionGeometry(a->Action());
        ASSERT_TRUE(r.isValid()) << a->Caption().toStdString() << " is not in the menu";
        QTest::mouseClick(menu, Qt::LeftButton, mods, r.center());
        QCoreApplication::processEvents();
    }
    // The tree's pop-up menu on the current node.
    void ChooseFromTreeMenu(vcl::TAction* a)
    {
        auto* n = Tree()->currentItem();
        ASSERT_NE(n, nullptr);
        Activate(); // the right click focuses the tree
        emit Tree()->customContextMenuRequested(Tree()->visualItemRect(n).center());
        QMenu* m = form->pmFolders;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m));
        const QRect r = m->actionGeometry(a->Action());
        ASSERT_TRUE(r.isValid());
        QTest::mouseClick(m, Qt::LeftButton, {}, r.center());
        QCoreApplication::processEvents();
    }
    // Answers the next message box with a button, keeping its text.
    void AnswerMessage(std::string& text, const QString& button)
    {
        vcl::TModalSeam::AnswerNext([&text, button](QDialog& d) {
            text = PlainLines(MessageText(d));
            ClickButton(d, button);
        });
    }
    // The server's rows of a call, read with the window's own session.
    TClientDataSet& ServerRows(const std::string& method, const std::vector<Variant>& params)
    {
        rows.SetData(MainClient().Call(method, params));
        return rows;
    }

    // What differs between suites (set in the constructor or in BeforeStart).
    std::vector<std::string> peerArgs;
    std::vector<std::string> dmParams;
    bool startProgram = true; // off: the test starts the stand-in and the window itself
    int replyTimeout = 20000;
    bool realWindows = false;
    bool manualClock = false;
    bool showWindow = true;
    bool activateWindow = true;
    QSize windowSize;

    vcl::TManualUiClock clock; // the UI clock when manualClock is on
    vcl::TQtMainThread mainThread;
    TClientEnvironment env;
    TTestCertificate cert;
    std::unique_ptr<TSessionPeer> peer;
    std::unique_ptr<TDM> dm;
    std::unique_ptr<TMainForm> form;
    TClientDataSet rows;
};

} // namespace kastelo::test
