#pragma once
// The main window logged on to kastelo-peer --session --sample (a separate process), with a UI
// clock the test moves, for the copy-field commands and the guarded clipboard.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/grid/DBDataGrid.h"
#include "client/logon/LogonFrame.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/MainClipboard.h"
#include "client/main/RecordsFrame.h"
#include "core/common/FileUtils.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/SettingsLink.h"
#include "platform/rtl/MainThread.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/QtMainThread.h"
#include "platform/vcl/UiClock.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/MessageText.h"
#include "tests/client/main/IdleWait.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"

namespace kastelo::test
{

class CopyFieldFixture : public ::testing::Test
{
protected:
    void StartWindow()
    {
        ASSERT_TRUE(LoadOpenSSL());
        TMainThread::Install(&mainThread);
        cert = MakeTestCertificate(env.Root().string());
        peer = std::make_unique<TSessionPeer>(
            std::vector<std::string>{"--sample", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile},
            "127.0.0.1", true);
        env.WriteOptions(env.UserIniFile(std::filesystem::path(GetProgramFileName()).stem().string()),
                         {{"Server", "127.0.0.1"}, {"Port", peer->Port}, {"Fingerprint", peer->Fingerprint}});
        dm = std::make_unique<TDM>(std::vector<std::string>{});
        ASSERT_TRUE(dm->Startup());
        MainClient().ReplyTimeout = 20000;
        SetProgramSettings(&AppSettings());
        form = vcl::CreateForm<TMainForm>(*dm);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    void StopWindow()
    {
        form.reset();
        SetProgramSettings(nullptr);
        dm.reset();
        TMainThread::Install(nullptr);
    }
    void LogOnAs(const char* user, const char* password)
    {
        auto* e = form->frmLogon->edUserName;
        e->setFocus();
        e->selectAll();
        QTest::keyClicks(e, user);
        form->frmLogon->edPassword->setFocus();
        QTest::keyClicks(form->frmLogon->edPassword, password);
        QTest::keyClick(form->frmLogon->edPassword, Qt::Key_Return);
        ASSERT_EQ(form->pages->currentWidget(), form->pgMain);
    }
    TFolderNode* Find(const std::string& name)
    {
        auto items = form->frmFolders->tvFolders->findItems(QString::fromStdString(name),
                                                            Qt::MatchExactly | Qt::MatchRecursive);
        return items.isEmpty() ? nullptr : TfrmFolders::Node(items.front());
    }
    // Clicks a node and waits for the selection timer to load its records.
    void Select(TFolderNode* n)
    {
        ASSERT_NE(n, nullptr);
        auto* tv = form->frmFolders->tvFolders;
        tv->scrollToItem(n);
        if (tv->currentItem() == n) {
            // No change for the timer to act on: its handler loads the records at once.
            form->frmFoldersFoldersSelectionTimerTimer();
            return;
        }
        QTest::mouseClick(tv->viewport(), Qt::LeftButton, {}, tv->visualItemRect(n).center());
        ASSERT_EQ(tv->currentItem(), n);
        QSignalSpy fired(form->frmFolders->FoldersSelectionTimer, &QTimer::timeout);
        ASSERT_TRUE(fired.wait(5000));
    }
    // Makes the record with this title current (the grid's row, as a click would).
    void Current(const std::string& title)
    {
        auto& ds = form->frmRecords->cdsRecords;
        ASSERT_TRUE(ds.Locate("record_title", Variant(title))) << title;
        form->frmRecords->gRecords->setFocus();
    }
    // Ctrl+digit in the records grid.
    void PressCopy(int digit)
    {
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        form->frmRecords->gRecords->setFocus();
        test::WaitForIdle(*form);
        QTest::keyClick(form->frmRecords->gRecords, Qt::Key(Qt::Key_0 + digit), Qt::ControlModifier);
        test::WaitForIdle(*form);
    }
    std::vector<std::string> VisibleCaptions()
    {
        std::vector<std::string> out;
        for (auto* a : form->acCopyField)
            out.push_back(a->Visible() ? a->Caption().toStdString() : std::string());
        return out;
    }
    // "View protected" audit entries the stand-in wrote (one per "GetProtectedField").
    int ProtectedReads()
    {
        int n = 0;
        for (const auto& e : ngArrayItems(peer->Control().CallNoParams("Peer.Model.Audit")))
            if (VarToInt(ngArrayItems(e)[1]) == 4) ++n;
        return n;
    }
    TGuardedClipboard& Guard() { return *form->GuardedClipboard; }

    vcl::TManualUiClock clock;
    vcl::TScopedUiClock useClock{clock};
    vcl::TQtMainThread mainThread;
    TClientEnvironment env;
    TTestCertificate cert;
    std::unique_ptr<TSessionPeer> peer;
    std::unique_ptr<TDM> dm;
    std::unique_ptr<TMainForm> form;
};

} // namespace kastelo::test
