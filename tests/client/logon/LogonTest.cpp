// Logging on as a user does it: the main window's logon page, typed into and clicked, against
// kastelo-peer as a separate process over TLS with the pinned fingerprint.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "admin/ChangePwd.h"
#include "admin/EnterPassword.h"
#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/logon/LogonFrame.h"
#include "client/logon/Process2FA.h"
#include "client/main/Main.h"
#include "core/common/FileUtils.h"
#include "core/rpc/ngMultiIO.h"
#include "core/session/SekvarClient.h"
#include "core/settings/Policies.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/SettingsLink.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/Process.h"
#include "platform/win/Registry.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/MessageText.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/peer/PeerSession.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;
using test::TSessionPeer;
using vcl::TModalSeam;

// Logs on through the main window's logon page against a server process started with each test's
// own arguments. Start brings up the server, writes the options that point to it, starts the data
// module and creates the window, in that order. A test then types the credentials and clicks, and
// checks the visible page, the stored settings and the commands the server received. Every dialog
// expected on the way needs a handler queued in TModalSeam beforehand, in the order the dialogs
// appear, because the click returns only when the whole logon has ended.
class LogonTest : public test::MainWindowFixture
{
protected:
    // Set in the constructor so that the values are in place before the base class's SetUp runs.
    LogonTest()
    {
        startProgram = false; // each test starts the stand-in it needs
        activateWindow = false;
    }
    void SetUp() override
    {
        // Stops here if the base set-up failed, because the lines below already use its
        // environment.
        ASSERT_NO_FATAL_FAILURE(MainWindowFixture::SetUp());
        ASSERT_TRUE(LoadOpenSSL());
        cert = test::MakeTestCertificate(env.Root().string());
    }
    // Starts the stand-in and the program's window configured for it.
    void Start(std::vector<std::string> peerArgs, const std::string& fingerprint = {})
    {
        peerArgs.insert(peerArgs.end(), {"--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile});
        // The server comes first, because its port and fingerprint are known only once it runs.
        // The options must then be written before the data module starts, and the window comes
        // last.
        peer = std::make_unique<TSessionPeer>(peerArgs, "127.0.0.1", true);
        // An empty fingerprint argument means the server's real one. A test that wants a mismatch
        // passes its own.
        env.WriteOptions(env.UserIniFile(fs::path(GetProgramFileName()).stem().string()),
                         {{"Server", "127.0.0.1"},
                          {"Port", peer->Port},
                          {"Fingerprint", fingerprint.empty() ? peer->Fingerprint : fingerprint}});
        dm = std::make_unique<TDM>(std::vector<std::string>{});
        ASSERT_TRUE(dm->Startup());
        MainClient().ReplyTimeout = 20000;
        SetProgramSettings(&AppSettings());
        ASSERT_NO_FATAL_FAILURE(CreateWindow());
    }
    void Type(QLineEdit* edit, const QString& text)
    {
        // Selecting everything first makes the typed text replace what the field already holds,
        // such as a remembered user name.
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }
    bool OnMainPage() const { return form->pages->currentWidget() == form->pgMain; }
    std::string LogonValue(const std::string& name)
    {
        // A missing section and a missing value give different marker texts, so a failed
        // comparison shows which of the two it was.
        TCustomSettings& s = AppSettings();
        if (!s.OpenSection("Logon")) return "<no section>";
        const Variant v = s.Section().ReadValue(name);
        return v.IsNull() ? "<absent>" : VarToStr(v);
    }
};

TEST_F(LogonTest, PasswordLogonShowsTheMainPageAndRemembersTheUser)
{
    Start({"--user", "alice", "--password", "s3cret"});
    EXPECT_EQ(form->pages->currentWidget(), form->pgLogon);
    Type(form->frmLogon->edUserName, "alice");
    Type(form->frmLogon->edPassword, "s3cret");
    QTest::keyClick(form->frmLogon->edPassword, Qt::Key_Return);
    EXPECT_TRUE(OnMainPage());
    EXPECT_TRUE(MainClient().IsLoggedOn());
    EXPECT_TRUE(form->frmLogon->edPassword->text().isEmpty()) << "the typed password is not kept";
    EXPECT_EQ(form->windowTitle().toStdString(), "Kastelo") << "the caption names no user";
    EXPECT_NE(form->TrayHint().find("Logged on as 'alice'"), std::string::npos);
    // The logon command must have reached the server exactly once.
    ASSERT_EQ(peer->ReceivedOf(ngCmdLogon).size(), 1u);
    EXPECT_EQ(LogonValue("LastUser"), "alice");
    // The choice of method is stored even when it is off, as the text "False", while the file name
    // is left out altogether.
    EXPECT_EQ(LogonValue("UseKeyFile"), "False");
    EXPECT_EQ(LogonValue("KeyFile"), "<absent>");

    // Logged off, the page comes back with the user remembered.
    form->LogOff();
    EXPECT_EQ(form->pages->currentWidget(), form->pgLogon);
    EXPECT_FALSE(MainClient().IsConnected());
    EXPECT_EQ(form->frmLogon->edUserName->text(), "alice");
}

TEST_F(LogonTest, WrongPasswordKeepsTheLogonPage)
{
    Start({"--user", "alice", "--password", "s3cret"});
    Type(form->frmLogon->edUserName, "alice");
    Type(form->frmLogon->edPassword, "nope");
    std::string shown;
    // Queued before the click, because the error box opens and is answered while mouseClick is
    // still running.
    TModalSeam::AnswerNext([&](QDialog& d) {
        shown = test::MessageText(d);
        d.reject();
    });
    QTest::mouseClick(form->btLogOn, Qt::LeftButton);
    EXPECT_FALSE(OnMainPage());
    EXPECT_EQ(shown, peer::TPeerSession::LogonRefusedMessage) << "what the server said";
    // The fields must be usable again after a refusal, so that the user can try once more.
    EXPECT_TRUE(form->frmLogon->edUserName->isEnabled());
    EXPECT_TRUE(form->frmLogon->edPassword->isEnabled());
}

TEST_F(LogonTest, KeyFileLogon)
{
    const fs::path key = env.Root() / "alice.key";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its digest is taken for the server below.
    std::ofstream(key) << std::string(70000, 'k');
    Start({"--user", "alice", "--password", "unused", "--key-digest",
           TSekvarClient::KeyFileDigest(key.string())});
    Type(form->frmLogon->edUserName, "alice");
    // The check box swaps the password field for the file field and changes the caption between
    // them.
    QTest::mouseClick(form->frmLogon->cbKeyFileAuth, Qt::LeftButton);
    EXPECT_TRUE(form->frmLogon->edKeyFile->isVisible());
    EXPECT_FALSE(form->frmLogon->edPassword->isVisible());
    EXPECT_EQ(form->frmLogon->txPassword->text(), TfrmLogon::KeyFileCaption);

    // Without a file the frame says so and keeps the focus there.
    std::string shown;
    TModalSeam::AnswerNext([&](QDialog& d) {
        shown = test::MessageText(d);
        d.reject();
    });
    QTest::mouseClick(form->btLogOn, Qt::LeftButton);
    EXPECT_EQ(shown, TfrmLogon::NoKeyFileMessage);
    EXPECT_FALSE(OnMainPage());

    Type(form->frmLogon->edKeyFile, QString::fromStdString(key.string()));
    QTest::mouseClick(form->btLogOn, Qt::LeftButton);
    EXPECT_TRUE(OnMainPage());
    EXPECT_EQ(LogonValue("UseKeyFile"), "True");
    EXPECT_EQ(LogonValue("KeyFile"), key.string());
}

TEST_F(LogonTest, SecondFactorByPush)
{
    Start({"--user", "alice", "--password", "pw", "--mfa", "--mfa-passcode", "123456"});
    Type(form->frmLogon->edUserName, "alice");
    Type(form->frmLogon->edPassword, "pw");
    std::string caption;
    bool pushShown = false;
    TModalSeam::AnswerNext([&](QDialog& d) {
        // A cast to a reference throws if another kind of dialog appears, so a wrong order of
        // dialogs does not pass unnoticed.
        auto& f = dynamic_cast<TProcess2FAForm&>(d);
        caption = f.windowTitle().toStdString();
        pushShown = f.btPush->isVisible();
        QTest::mouseClick(f.btPush, Qt::LeftButton);
    });
    QTest::mouseClick(form->btLogOn, Qt::LeftButton);
    EXPECT_TRUE(OnMainPage());
    EXPECT_TRUE(pushShown);
    // The part before the dash is the provider's name; the rest is the dialog's own caption.
    EXPECT_EQ(caption, std::string("Peer OTP - ") + TProcess2FAForm::FormCaption);
}

TEST_F(LogonTest, SecondFactorWrongThenRightPasscode)
{
    Start({"--user", "alice", "--password", "pw", "--mfa", "--mfa-passcode", "123456"});
    Type(form->frmLogon->edUserName, "alice");
    Type(form->frmLogon->edPassword, "pw");
    // Builds a handler for one attempt. The inner lambda keeps the pointer by value and runs after
    // this call has returned, which works because the codes are string literals.
    auto enterPasscode = [](const char* code) {
        return [code](QDialog& d) {
            auto& f = dynamic_cast<TProcess2FAForm&>(d);
            QTest::mouseClick(f.btPasscode, Qt::LeftButton);
            // Of "12ab" only "12" arrives. Clearing the field must then disable Continue, so an
            // empty code cannot be sent.
            QTest::keyClicks(f.edPasscode, "12ab"); // letters are refused
            EXPECT_EQ(f.edPasscode->text(), "12");
            f.edPasscode->clear();
            EXPECT_FALSE(f.btContinue->isEnabled());
            QTest::keyClicks(f.edPasscode, code);
            QTest::mouseClick(f.btContinue, Qt::LeftButton);
        };
    };
    std::string error;
    // Three dialogs follow from one click: the wrong code, the server's error box, and the
    // second-factor dialog again for the right code. The handlers are used up in this order.
    TModalSeam::AnswerNext(enterPasscode("111111"));
    TModalSeam::AnswerNext([&](QDialog& d) {
        error = test::MessageText(d);
        d.reject();
    });
    TModalSeam::AnswerNext(enterPasscode("123456"));
    QTest::mouseClick(form->btLogOn, Qt::LeftButton);
    EXPECT_EQ(error, peer::TPeerSession::WrongPasscodeMessage);
    EXPECT_TRUE(OnMainPage());
}

TEST_F(LogonTest, CancelledSecondFactorFailsWithTheServersMessage)
{
    Start({"--user", "alice", "--password", "pw", "--mfa"});
    Type(form->frmLogon->edUserName, "alice");
    Type(form->frmLogon->edPassword, "pw");
    std::string error;
    // Cancelling does not end the logon silently: a second dialog follows with the server's
    // message, hence the second handler.
    TModalSeam::AnswerNext(
        [](QDialog& d) { QTest::mouseClick(d.findChild<QPushButton*>("btCancel"), Qt::LeftButton); });
    TModalSeam::AnswerNext([&](QDialog& d) {
        error = test::MessageText(d);
        d.reject();
    });
    QTest::mouseClick(form->btLogOn, Qt::LeftButton);
    EXPECT_FALSE(OnMainPage());
    // Searches for the server's message instead of comparing the whole text, so other words around
    // it do not matter.
    EXPECT_NE(error.find(peer::TPeerSession::MFARequiredMessage), std::string::npos) << error;
}

TEST_F(LogonTest, EnrolmentShowsTheCodeAndAnswersTheShownSecret)
{
    Start({"--user", "alice", "--password", "pw", "--mfa-enroll"});
    Type(form->frmLogon->edUserName, "alice");
    Type(form->frmLogon->edPassword, "pw");
    bool qrShown = false;
    std::string secret;
    // Enrolment takes two second-factor dialogs within one click. The first shows the picture and
    // the secret, and Continue answers with that secret; the second is the ordinary authorisation
    // page, passed by push.
    TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TProcess2FAForm&>(d);
        EXPECT_EQ(f.pages->currentWidget(), f.pgEnroll);
        // The label must be visible and also hold a picture, since an empty label can be visible
        // too.
        qrShown = f.imgQr->isVisible() && !f.imgQr->pixmap().isNull();
        EXPECT_EQ(f.imgQr->pixmap().height(), TProcess2FAForm::QrHeight);
        secret = f.edAppSecret->text().toStdString();
        QTest::mouseClick(f.btContinue, Qt::LeftButton);
    });
    TModalSeam::AnswerNext([](QDialog& d) {
        auto& f = dynamic_cast<TProcess2FAForm&>(d);
        EXPECT_EQ(f.pages->currentWidget(), f.pgAuth);
        QTest::mouseClick(f.btPush, Qt::LeftButton);
    });
    QTest::mouseClick(form->btLogOn, Qt::LeftButton);
    EXPECT_TRUE(qrShown);
    EXPECT_EQ(secret, "JBFHX9CSUMMI2IFV");
    EXPECT_TRUE(OnMainPage());
}

TEST_F(LogonTest, WrongFingerprintIsRefusedBeforeAnythingIsSent)
{
    // A well-formed fingerprint that is not the server's, so the comparison fails and not the
    // reading of the text.
    Start({"--user", "alice", "--password", "pw"}, "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE");
    Type(form->frmLogon->edUserName, "alice");
    Type(form->frmLogon->edPassword, "pw");
    std::string error;
    TModalSeam::AnswerNext([&](QDialog& d) {
        error = test::MessageText(d);
        d.reject();
    });
    QTest::mouseClick(form->btLogOn, Qt::LeftButton);
    EXPECT_FALSE(OnMainPage());
    EXPECT_NE(error.find(TSekvarClient::FingerprintInvalidMessage), std::string::npos) << error;
    // The error alone would not show when the connection was given up. The server's own record
    // proves that neither the greeting, the identity nor the logon arrived.
    for (int cmd : {ngCmdHello, ngCmdIdentity, ngCmdLogon})
        EXPECT_TRUE(peer->ReceivedOf(cmd).empty()) << "command " << cmd << " reached the server";
}

TEST_F(LogonTest, ForcedPasswordChangeLogsOnWithTheNewPassword)
{
    Start({"--user", "alice", "--password", "old-pw", "--must-change-password", "alice"});
    Type(form->frmLogon->edUserName, "alice");
    Type(form->frmLogon->edPassword, "old-pw");
    std::string info, mismatch;
    bool currentDisabled = false;
    // The order is the server's notice, the change dialog, then the mismatch box. That box opens
    // from the first OK click inside the second handler, so the third handler runs while the
    // second is still active.
    TModalSeam::AnswerNext([&](QDialog& d) {
        info = test::MessageText(d);
        d.accept();
    });
    TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TChangePwdForm&>(d);
        // The current password was typed on the logon page, so its field is filled in by the
        // program and closed to editing.
        currentDisabled = !f.edCurPwd->isEnabled();
        f.edNewPwd->setText("new-pw");
        f.edNewPwd2->setText("typo");
        QTest::mouseClick(f.btOk, Qt::LeftButton); // answered by the next handler, the dialog stays
        f.edNewPwd2->setText("new-pw");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    TModalSeam::AnswerNext([&](QDialog& d) {
        mismatch = test::MessageText(d);
        d.accept();
    });
    QTest::mouseClick(form->btLogOn, Qt::LeftButton);
    EXPECT_EQ(info, peer::TPeerSession::PasswordChangeMessage);
    EXPECT_EQ(mismatch, TChangePwdForm::MismatchMessage);
    EXPECT_TRUE(currentDisabled);
    EXPECT_TRUE(OnMainPage());
    // Converted to an ordinary string only so that it can be compared. Had "old-pw" been kept, a
    // later logon with the stored password would use the one just replaced.
    const SecureString stored = MainServer().GetPassword();
    EXPECT_EQ(std::string(stored.begin(), stored.end()), "new-pw") << "the changed password is the one kept";
}

TEST_F(LogonTest, ConnectionPasswordIsAskedInItsDialog)
{
    Start({"--user", "alice", "--password", "pw", "--connection-password", "door"});
    Type(form->frmLogon->edUserName, "alice");
    Type(form->frmLogon->edPassword, "pw");
    std::string message;
    // The connection password is a question of its own, separate from the user's password, and the
    // logon goes on once the dialog is accepted.
    TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TEnterPasswordForm&>(d);
        message = f.txEnterPassword->text().toStdString();
        QTest::keyClicks(f.edPassword, "door");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    QTest::mouseClick(form->btLogOn, Qt::LeftButton);
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(OnMainPage());
}

TEST_F(LogonTest, CurrentAccountPolicyFixesTheUserName)
{
    {
        // The block closes the key before the program starts. The policy has to be written before
        // Start, because the window is created there and the user name field is set up with it.
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(kPolicyKey, true));
        reg.WriteInteger("CurWinUserLogon", 1);
    }
    Start({"--user", "alice", "--password", "pw"});
    EXPECT_TRUE(form->frmLogon->edUserName->isReadOnly());
    EXPECT_FALSE(form->frmLogon->edUserName->isEnabled());
    // The name is that of the account running the test, not the "alice" the server knows, so the
    // test checks the field and does not log on.
    EXPECT_EQ(form->frmLogon->edUserName->text().toStdString(), vcl::CurrentLoginName());
}

} // namespace
} // namespace kastelo
