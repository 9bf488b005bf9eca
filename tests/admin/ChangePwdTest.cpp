// Changing the own password against the stand-in: refused attempts, the limit of three, success.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "admin/ChangePwd.h"
#include "core/session/SekvarClient.h"
#include "core/ssl/SslUtils.h"
#include "platform/vcl/ModalSeam.h"
#include "tests/client/MessageText.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/peer/PeerSession.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

using vcl::TModalSeam;

class ChangePwdTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // client without a session.
        ASSERT_TRUE(LoadOpenSSL());
        cert = test::MakeTestCertificate(dir.path().string());
        peer = std::make_unique<test::TSessionPeer>(
            std::vector<std::string>{"--user", "bob", "--password", "old", "--tls-cert", cert.CertFile,
                                     "--tls-key", cert.KeyFile},
            "127.0.0.1", true);
        // Host, port and fingerprint go in before SetConnected opens the connection. The port and
        // fingerprint come from the peer, because the certificate is made anew for each test.
        client.SetHost("127.0.0.1");
        client.SetPort(peer->Port);
        client.SetServerFingerprint(peer->Fingerprint);
        client.ReplyTimeout = 20000;
        client.SetConnected(true);
        ASSERT_EQ(client.Logon("bob", "old"), 0);
    }
    void TearDown() override { test::ExpectAllDialogsAnswered(); }
    static vcl::TModalHandler Attempt(const char* current, const char* fresh)
    {
        // The handler copies the two pointers, not the texts, so the arguments must live until the
        // dialog is shown. String literals do.
        return [current, fresh](QDialog& d) {
            // The cast to a reference throws if another dialog comes up, so a wrong order of
            // dialogs fails the test.
            auto& f = dynamic_cast<TChangePwdForm&>(d);
            EXPECT_EQ(f.edUser->text(), "bob");
            f.edCurPwd->setText(current);
            f.edNewPwd->setText(fresh);
            f.edNewPwd2->setText(fresh);
            QTest::mouseClick(f.btOk, Qt::LeftButton);
        };
    }
    // Members are destroyed in reverse order: the client goes before the peer, and the directory
    // with the certificate files goes last.
    test::TempDir dir;
    test::TTestCertificate cert;
    std::unique_ptr<test::TSessionPeer> peer;
    TSekvarClient client;
};

TEST_F(ChangePwdTest, ThreeRefusedAttemptsEndWithFalse)
{
    std::vector<std::string> errors;
    auto error = [&](QDialog& d) {
        errors.push_back(test::MessageText(d));
        d.accept();
    };
    // Each attempt shows two dialogs, the form and then the refusal, so three attempts queue six
    // answers in that order before the call starts.
    for (int i = 0; i < TChangePwdForm::MaxAttempts; ++i) {
        TModalSeam::AnswerNext(Attempt("wrong", "new"));
        TModalSeam::AnswerNext(error);
    }
    // The preset text proves that a refused change leaves the output argument unwritten.
    std::string fresh = "untouched";
    EXPECT_FALSE(ChangeUserPassword(client, false, &fresh));
    EXPECT_EQ(fresh, "untouched");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], peer::TPeerSession::WrongPasswordMessage);
}

TEST_F(ChangePwdTest, AcceptedChangeIsReported)
{
    std::string shown;
    TModalSeam::AnswerNext(Attempt("old", "n3w"));
    TModalSeam::AnswerNext([&](QDialog& d) {
        shown = test::MessageText(d);
        d.accept();
    });
    std::string fresh;
    EXPECT_TRUE(ChangeUserPassword(client, false, &fresh));
    EXPECT_EQ(fresh, "n3w");
    EXPECT_EQ(shown, TChangePwdForm::ChangedMessage);
    // The server now takes the new password.
    TSekvarClient again;
    again.SetHost("127.0.0.1");
    again.SetPort(peer->Port);
    again.SetServerFingerprint(peer->Fingerprint);
    again.SetConnected(true);
    EXPECT_EQ(again.Logon("bob", "n3w"), 0);
}

TEST_F(ChangePwdTest, EmptyNewPasswordIsRefusedLocally)
{
    std::string shown;
    // The click on OK returns only after the nested message was answered by the second handler.
    // The form is then still open and takes the click on Cancel.
    TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TChangePwdForm&>(d);
        QTest::mouseClick(f.btOk, Qt::LeftButton);
        QTest::mouseClick(f.btCancel, Qt::LeftButton);
    });
    TModalSeam::AnswerNext([&](QDialog& d) {
        shown = test::MessageText(d);
        d.accept();
    });
    EXPECT_FALSE(ChangeUserPassword(client, false));
    EXPECT_EQ(shown, TChangePwdForm::EmptyMessage);
}

} // namespace
} // namespace kastelo
