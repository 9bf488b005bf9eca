#pragma once
// The main window fixture with a UI clock the test moves, for the copy-field commands and the
// guarded clipboard.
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
#include "tests/client/main/MainWindowFixture.h"
#include "tests/client/main/ProgramSession.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"

namespace kastelo::test
{

class CopyFieldFixture : public MainWindowFixture
{
protected:
    CopyFieldFixture()
    {
        manualClock = true;
        activateWindow = false;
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
};

} // namespace kastelo::test
