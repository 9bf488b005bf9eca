#pragma once
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/logon/LogonFrame.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "core/session/SekvarClient.h"
#include "core/ui/SettingsLink.h"
#include "platform/rtl/SysUtils.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"

#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace kastelo::test
{

// The stand-in over TLS with its sample data (and Extra arguments) as a separate process, the
// program's settings pointing at it with its fingerprint pinned, and the data module started
// (with the command line DmParams).
// Run it under ASSERT_NO_FATAL_FAILURE.
inline void StartProgramAgainstSample(TClientEnvironment& Env, TTestCertificate& Cert,
                                      std::unique_ptr<TSessionPeer>& Peer, std::unique_ptr<TDM>& Dm,
                                      const std::vector<std::string>& Extra = {}, int ReplyTimeout = 20000,
                                      const std::vector<std::string>& DmParams = {})
{
    Cert = MakeTestCertificate(Env.Root().string());
    std::vector<std::string> args{"--sample"};
    args.insert(args.end(), Extra.begin(), Extra.end());
    for (const std::string& a :
         {std::string("--tls-cert"), Cert.CertFile, std::string("--tls-key"), Cert.KeyFile})
        args.push_back(a);
    Peer = std::make_unique<TSessionPeer>(args, "127.0.0.1", true);
    Env.WriteOptions(Env.UserIniFile(std::filesystem::path(GetProgramFileName()).stem().string()),
                     {{"Server", "127.0.0.1"}, {"Port", Peer->Port}, {"Fingerprint", Peer->Fingerprint}});
    Dm = std::make_unique<TDM>(DmParams);
    ASSERT_TRUE(Dm->Startup());
    MainClient().ReplyTimeout = ReplyTimeout;
    SetProgramSettings(&AppSettings());
}

// Types the user name and password into the logon page and presses Enter.
inline void LogOnAs(TMainForm& Form, const char* User, const char* Password)
{
    auto* e = Form.frmLogon->edUserName;
    e->setFocus();
    e->selectAll();
    QTest::keyClicks(e, User);
    Form.frmLogon->edPassword->setFocus();
    QTest::keyClicks(Form.frmLogon->edPassword, Password);
    QTest::keyClick(Form.frmLogon->edPassword, Qt::Key_Return);
    ASSERT_EQ(Form.pages->currentWidget(), Form.pgMain);
}

// The tree node shown with that name (anywhere in the tree), or none.
inline TFolderNode* FindNode(TMainForm& Form, const std::string& Name)
{
    auto items = Form.frmFolders->tvFolders->findItems(QString::fromStdString(Name),
                                                       Qt::MatchExactly | Qt::MatchRecursive);
    return items.isEmpty() ? nullptr : TfrmFolders::Node(items.front());
}

} // namespace kastelo::test
