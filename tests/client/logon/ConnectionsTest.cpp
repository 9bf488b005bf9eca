// The connections list against the stand-in's sample server: rows, selection kept across
// refreshes, the disconnect command with its question, and the right it needs.
#include <gtest/gtest.h>

#include <QAction>
#include <QTest>
#include <chrono>
#include <thread>

#include "client/grid/DBDataGrid.h"
#include "client/logon/Connections.h"
#include "core/session/SekvarClient.h"
#include "core/settings/SettingsSection.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/MsgForm.h"
#include "platform/db/ClientDataSet.h"
#include "platform/vcl/ModalSeam.h"
#include "tests/client/ClientHooks.h"
#include "tests/client/MessageText.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/ErrorText.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

using vcl::TModalSeam;

class ConnectionsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::ResetClientHooks();
        ASSERT_TRUE(LoadOpenSSL());
        cert = test::MakeTestCertificate(dir.path().string());
        peer = std::make_unique<test::TSessionPeer>(
            std::vector<std::string>{"--sample", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile},
            "127.0.0.1", true);
    }
    void TearDown() override
    {
        test::ExpectAllDialogsAnswered();
        test::ResetClientHooks();
    }
    // The host, port and fingerprint must be set before SetConnected, which uses them to connect.
    // A result of 0 from Logon means success. The check is an EXPECT, so a refused logon is
    // reported but the client is still returned to the caller.
    std::unique_ptr<TSekvarClient> LogOn(const std::string& user, const std::string& password)
    {
        auto c = std::make_unique<TSekvarClient>();
        c->SetHost("127.0.0.1");
        c->SetPort(peer->Port);
        c->SetServerFingerprint(peer->Fingerprint);
        c->ReplyTimeout = 20000;
        c->SetConnected(true);
        EXPECT_EQ(c->Logon(user, password), 0);
        return c;
    }
    // Declared before peer, so it is destroyed after it: the server process goes first, then the
    // directory given to the certificate maker.
    test::TempDir dir;
    test::TTestCertificate cert;
    std::unique_ptr<test::TSessionPeer> peer;
    TSettingsSection section;
};

TEST_F(ConnectionsTest, ListsTheConnectionsAndDisconnectsTheSelectedOneOnYes)
{
    auto alice = LogOn("alice", "alice-pass");
    auto bob = LogOn("bob", "bob-pass");
    auto form = vcl::CreateForm<TConnectionsForm>(*alice, section);
    EXPECT_FALSE(form->acDisconnect->isEnabled()) << "nothing loaded yet";
    form->RefreshConnections();
    TClientDataSet& ds = *form->cdsConnections;
    ASSERT_GE(ds.RecordCount(), 2);
    EXPECT_TRUE(form->acDisconnect->isEnabled());
    // Makes bob's row the current record, which is the one the disconnect command acts on.
    ASSERT_TRUE(ds.Locate("user_name", Variant("bob")));

    // No keeps the connection.
    TModalSeam::AnswerNext([](QDialog& d) { d.reject(); });
    form->acDisconnect->trigger();
    EXPECT_TRUE(bob->IsConnected());

    std::string question;
    // The handler runs inside trigger(), so question is already filled when that call returns.
    TModalSeam::AnswerNext([&](QDialog& d) {
        question = test::MessageText(d);
        d.done(IDYES);
    });
    form->acDisconnect->trigger();
    EXPECT_EQ(question, TConnectionsForm::ConfirmDisconnectMessage);
    // The server's close reaches bob's client on its own time, so the test polls every 10 ms for
    // up to 10 seconds instead of looking once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bob->IsConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(bob->IsConnected()) << "the stand-in closed bob's connection";

    // The selected connection is gone: the selection stays on its row number, or the last row.
    const int row = ds.RecNo();
    form->RefreshConnections();
    // If bob was row 2 of 2, one record is left after the refresh and min(2, 1) puts the selection
    // on row 1.
    EXPECT_EQ(ds.RecNo(), std::min(row, ds.RecordCount()));
    EXPECT_FALSE(ds.Locate("user_name", Variant("bob")));
}

TEST_F(ConnectionsTest, TheSelectionFollowsItsConnectionAcrossRefreshes)
{
    auto alice = LogOn("alice", "alice-pass");
    auto extra = LogOn("alice", "alice-pass");
    auto bob = LogOn("bob", "bob-pass");
    auto form = vcl::CreateForm<TConnectionsForm>(*alice, section);
    form->RefreshConnections();
    TClientDataSet& ds = *form->cdsConnections;
    ASSERT_TRUE(ds.Locate("user_name", Variant("bob")));
    const int32_t id = ds.FieldByName("connection_id").AsInteger();
    const int before = ds.RecNo();
    // A connection listed before bob's goes: bob's row moves up, the selection stays on it.
    extra->SetConnected(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The server may go on listing the closed session for a moment, so the form is refreshed until
    // the three rows become two or ten seconds have passed.
    do {
        form->RefreshConnections();
    } while (ds.RecordCount() > 2 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(ds.RecordCount(), 2);
    EXPECT_EQ(ds.FieldByName("connection_id").AsInteger(), id);
    // The row number must fall while the connection_id stays the same: listed in logon order, bob
    // goes from row 3 to row 2.
    EXPECT_LT(ds.RecNo(), before);
}

TEST_F(ConnectionsTest, AUserWithoutTheRightIsRefusedByTheServer)
{
    auto bob = LogOn("bob", "bob-pass");
    auto form = vcl::CreateForm<TConnectionsForm>(*bob, section);
    EXPECT_NE(test::MessageOf([&] { form->RefreshConnections(); }), "no error");
    EXPECT_FALSE(form->acDisconnect->isEnabled());
}

TEST_F(ConnectionsTest, TheColumnLayoutIsKeptInTheWindowsSection)
{
    auto alice = LogOn("alice", "alice-pass");
    {
        // The inner block destroys the first form before the second is created, so the new width
        // can only come back through the shared section.
        auto form = vcl::CreateForm<TConnectionsForm>(*alice, section);
        form->gConnections->Columns()[1].SetWidth(151);
    }
    auto again = vcl::CreateForm<TConnectionsForm>(*alice, section);
    EXPECT_EQ(again->gConnections->Columns()[1].Width(), 151);
}

} // namespace
} // namespace kastelo
