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
#include "tests/client/main/ProgramSession.h"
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
        ASSERT_NO_FATAL_FAILURE(test::StartProgramAgainstSample(env, cert, peer, dm));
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
        ASSERT_NO_FATAL_FAILURE(test::LogOnAs(*form, user, password));
    }
    TFolderNode* Find(const std::string& name) { return test::FindNode(*form, name); }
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
