#pragma once
// The main window against kastelo-peer --session --sample as a separate process, driven as a user
// drives it: log on, click nodes, choose menu items, answer dialogs.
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

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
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
#include "tests/client/ClientEnvironment.h"
#include "tests/client/MessageText.h"
#include "tests/client/main/IdleWait.h"
#include "tests/client/main/ProgramSession.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/QtTestApp.h"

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

class MainWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(LoadOpenSSL());
        TMainThread::Install(&mainThread);
        ASSERT_NO_FATAL_FAILURE(test::StartProgramAgainstSample(env, cert, peer, dm));
        form = vcl::CreateForm<TMainForm>(*dm);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        QApplication::setActiveWindow(form.get());
    }
    void TearDown() override
    {
        form.reset();
        SetProgramSettings(nullptr);
        dm.reset();
        TMainThread::Install(nullptr);
        ExpectAllDialogsAnswered();
    }
    void LogOnAs(const char* user, const char* password)
    {
        ASSERT_NO_FATAL_FAILURE(test::LogOnAs(*form, user, password));
    }
    QTreeWidget* Tree() { return form->frmFolders->tvFolders; }
    TFolderNode* Find(const std::string& name) { return test::FindNode(*form, name); }
    // The window comes to the front again, as when the user clicks into it after a dialog.
    void Activate()
    {
        QApplication::setActiveWindow(form.get());
        Tree()->setFocus();
        test::WaitForIdle(*form);
    }
    // Clicks a node, which gives the tree the focus.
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

    vcl::TQtMainThread mainThread;
    TClientEnvironment env;
    TTestCertificate cert;
    std::unique_ptr<TSessionPeer> peer;
    std::unique_ptr<TDM> dm;
    std::unique_ptr<TMainForm> form;
    TClientDataSet rows;
};

} // namespace kastelo::test
