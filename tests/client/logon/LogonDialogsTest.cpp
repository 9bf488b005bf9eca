// The server dialog and the multi-factor dialog, driven as a user does.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>

#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/forms/SPINS.h"
#include "client/logon/AddServer.h"
#include "client/logon/LogonDlg.h"
#include "client/logon/LogonFrame.h"
#include "client/logon/Process2FA.h"
#include "platform/rtl/Classes.h"
#include "platform/vcl/ModalSeam.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/ClientHooks.h"
#include "tests/client/MessageText.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

using vcl::TModalSeam;

// Exercises the add-server, logon and multi-factor dialogs by typing and clicking in them, without
// a server. The server dialog tests need a started data module, because connection names are
// checked against the global server list. The multi-factor tests need none: Show feeds a page of
// name=value lines to the dialog, and the answer is read back from the same list. Message boxes
// are answered by handlers queued in TModalSeam before the click that opens them, and both
// fixtures check on teardown that no handler is left waiting.
class ServerDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::ResetClientHooks();
        ASSERT_TRUE(dm.Startup());
    }
    void TearDown() override
    {
        test::ExpectAllDialogsAnswered();
        test::ResetClientHooks(); // the data module stays: its main entry is kept
    }
    // Clicks OK and returns the error box's text, or "" when the dialog accepted.
    std::string ClickOk(TAddServerForm& f)
    {
        std::string shown;
        // Queues a handler only when none is waiting, so a handler set up by the caller keeps its
        // place.
        if (TModalSeam::Pending() == 0)
            TModalSeam::AnswerNext([&](QDialog& d) {
                shown = test::MessageText(d);
                d.reject();
            });
        QTest::mouseClick(f.btOk, Qt::LeftButton);
        // An accepted dialog opened no error box, so the handler queued above is still waiting.
        // Dropping it keeps the teardown check from reporting it as unanswered.
        if (f.result() == QDialog::Accepted) TModalSeam::Reset();
        return shown;
    }
    // Declared before dm, so the environment exists before the data module is built and outlives
    // it.
    test::TClientEnvironment env;
    TDM dm{{}};
};

TEST_F(ServerDialogTest, ConnectionNameFollowsTheServerUntilEdited)
{
    auto f = vcl::CreateForm<TAddServerForm>();
    EXPECT_EQ(f->edPort->GetAsInteger(), TAddServerForm::DefaultPort);
    QTest::keyClicks(f->edServer, "vault");
    EXPECT_EQ(f->edConnName->text(), "vault");
    f->edConnName->clear();
    QTest::keyClicks(f->edConnName, "Office");
    // The server now reads "vault.example", but the name was edited by hand and must no longer
    // follow it.
    QTest::keyClicks(f->edServer, ".example");
    EXPECT_EQ(f->edConnName->text(), "Office");
    QTest::keyClicks(f->edFingerprint, "abcde-12345");
    EXPECT_EQ(f->edFingerprint->text(), "ABCDE-12345") << "typed upper-case";
}

TEST_F(ServerDialogTest, OkChecksEachField)
{
    MainClient().SetHost("main.example"); // the main entry's display name is its name
    auto f = vcl::CreateForm<TAddServerForm>();
    // The steps share one dialog, so each refused OK must leave it usable for the next. Fields
    // holding only blanks count as empty, and the last step is accepted with " Branch " trimmed to
    // "Branch".
    struct Step {
        const char* server;
        const char* fingerprint;
        const char* name;
        std::string expected;
    } steps[] = {
        {"  ", "FP", "x", TAddServerForm::NoServerMessage},
        {"host", "  ", "x", TAddServerForm::NoFingerprintMessage},
        {"host", "FP", "main server", "Connection \"main server\" already exists."},
        {"host", "FP", " Branch ", ""},
    };
    for (const auto& s : steps) {
        f->edServer->setText(s.server);
        f->edFingerprint->setText(s.fingerprint);
        f->edConnName->setText(s.name);
        EXPECT_EQ(ClickOk(*f), s.expected) << s.server << "/" << s.fingerprint << "/" << s.name;
    }
    EXPECT_EQ(f->result(), QDialog::Accepted);
    EXPECT_EQ(f->edConnName->text(), "Branch");
}

TEST_F(ServerDialogTest, ANameEqualToAnotherEntrysHostIsRefused)
{
    auto& list = ServerList();
    list.push_back(std::make_unique<TServerInfo>());
    list.back()->Client().SetHost("lab.example"); // no name: shown by its host
    auto f = vcl::CreateForm<TAddServerForm>();
    f->edServer->setText("other");
    f->edFingerprint->setText("FP");
    // Differs from the entry's host only in case, so the test also shows that the comparison
    // ignores case.
    f->edConnName->setText("LAB.example");
    EXPECT_EQ(ClickOk(*f), "Connection \"LAB.example\" already exists.");
    // Takes out the entry this test added, leaving the shared list as it was found.
    list.pop_back();
}

TEST_F(ServerDialogTest, LogonDialogCaptionNamesTheServer)
{
    auto& list = ServerList();
    list.push_back(std::make_unique<TServerInfo>());
    // Refers to the object owned by the list's last pointer, so it is valid only until the
    // pop_back at the end.
    TServerInfo& e = *list.back();
    e.Client().SetHost("lab.example");
    e.UserName = "bob";
    std::string caption;
    bool passwordFocused = false;
    TModalSeam::AnswerNext([&](QDialog& d) {
        caption = d.windowTitle().toStdString();
        auto* frame = d.findChild<TfrmLogon*>();
        // QApplication::focusWidget() is null while no window of the program is active, so the
        // dialog's own focus widget is accepted as well. The password field has the focus because
        // the user name is already filled in from the entry.
        passwordFocused =
            QApplication::focusWidget() == frame->edPassword || d.focusWidget() == frame->edPassword;
        EXPECT_EQ(frame->edUserName->text(), "bob");
        d.reject();
    });
    EXPECT_FALSE(ShowLogonDialogFor(e));
    EXPECT_EQ(caption, "Connect to lab.example");
    EXPECT_TRUE(passwordFocused);
    list.pop_back();
}

// The multi-factor dialog alone, set up from server pages.
struct MfaFixture : ::testing::Test {
    void SetUp() override { test::ResetClientHooks(); }
    void TearDown() override
    {
        test::ExpectAllDialogsAnswered();
        test::ResetClientHooks();
    }
    // The dialog writes its answer into the same list that carried the page, so tests read the
    // result from list and a second Show overwrites it. The form is shown without a modal loop, so
    // it needs no TModalSeam handler.
    std::unique_ptr<TProcess2FAForm> Show(const std::string& page, TMemoryStream* image = nullptr)
    {
        list.SetTextStr(page);
        auto f = vcl::CreateForm<TProcess2FAForm>();
        f->SetupFromReply(list, image);
        f->show();
        return f;
    }
    TStringList list;
};

TEST_F(MfaFixture, OnePasscodeOnlyDeviceOpensTheEntryDirectly)
{
    auto f =
        Show("status=auth\r\nmsg=m\r\nmobile_app=App\r\ndevice_count=1\r\ndev1_id=X\r\ndev1_caps=passcode");
    // With one device and one method there is nothing to choose, so the list and the method
    // buttons are hidden and the entry panel is open at once.
    EXPECT_FALSE(f->lbDevices->isVisible());
    EXPECT_FALSE(f->btPush->isVisible());
    EXPECT_FALSE(f->btPasscode->isVisible());
    EXPECT_FALSE(f->btSms->isVisible());
    EXPECT_TRUE(f->panPasscode->isVisible());
    EXPECT_EQ(f->txHint->text(), "Hint: The passcode is provided by App.");
    QTest::keyClicks(f->edPasscode, "42");
    QTest::mouseClick(f->btContinue, Qt::LeftButton);
    // The answer replaces the server's page: msg, mobile_app and the device lines are gone, and
    // only the chosen device, method and code are left.
    EXPECT_EQ(list.Text(), "status=auth\r\ndevice=X\r\nmethod=passcode\r\npasscode=42\r\n");
}

// Types each character as a key press with that text (also characters without a key of the
// test's layout, as an input method delivers them).
void TypeText(QWidget* w, const QString& text)
{
    // For ASCII the upper-case code equals the Qt key, so 'a' is sent as Qt::Key_A with the text
    // "a". A digit such as U+0664 is above 127 and goes out as Key_unknown, with only its text to
    // identify it.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, w,
                            c.unicode() < 128 ? Qt::Key(c.toUpper().unicode()) : Qt::Key_unknown, QString(c),
                            Qt::NoModifier);
}

// Digits of other scripts look like digits to Qt, but the server reads ASCII ones.
TEST_F(MfaFixture, PasscodeAndDeviceSecretTakeOnlyAsciiDigits)
{
    const QString arabicIndic = QString::fromUtf16(u"\u0664\u0662"),
                  fullWidth = QString::fromUtf16(u"\uFF14\uFF12");
    auto f =
        Show("status=auth\r\nmsg=m\r\nmobile_app=App\r\ndevice_count=1\r\ndev1_id=X\r\ndev1_caps=passcode");
    // Six characters are typed, two Arabic-Indic digits, "1", two full-width digits and "2", and
    // only the two ASCII ones may stay.
    TypeText(f->edPasscode, arabicIndic + "1" + fullWidth + "2");
    EXPECT_EQ(f->edPasscode->text(), "12");
    QTest::mouseClick(f->btContinue, Qt::LeftButton);
    EXPECT_EQ(list.Values("passcode"), "12");

    auto e = Show("status=enroll\r\nmsg=Enrol\r\nsecret_src=0\r\nmsg_dev_secret=Type it");
    // The "0x" prefix switches the field to hexadecimal digits. Without it, as in the second half,
    // a letter such as Z is accepted too.
    TypeText(e->edDevSecret, "0x" + arabicIndic + "A" + fullWidth + "9");
    EXPECT_EQ(e->edDevSecret->text(), "0xA9") << "after 0x";
    e->edDevSecret->clear();
    TypeText(e->edDevSecret, "Z" + arabicIndic + fullWidth + "7");
    EXPECT_EQ(e->edDevSecret->text(), "Z7") << "letters and digits";
}

TEST_F(MfaFixture, PushAndSmsDeviceShowsItsButtonsAndHint)
{
    auto f =
        Show("status=auth\r\nmobile_app=App\r\ndevice_count=2\r\ndev1_id=A\r\ndev1_caps=phone\r\n"
             "dev2_id=B\r\ndev2_name=Tablet\r\ndev2_caps=push,sms\r\ndev2_sms_nextcode=7\r\nlast_device=B");
    ASSERT_EQ(f->lbDevices->count(), 2);
    EXPECT_EQ(f->lbDevices->item(0)->text(), "Device 1");
    // last_device=B selects the second row, not the first. Device A has no name in the page, so it
    // is listed by its number.
    EXPECT_EQ(f->lbDevices->currentRow(), 1);
    EXPECT_TRUE(f->lbDevices->isEnabled());
    EXPECT_TRUE(f->btPush->isVisible());
    EXPECT_EQ(f->btPush->text(), "Push to App");
    // Device B lists only push and sms, yet the passcode button shows, because a code received by
    // SMS has to be typed in as well.
    EXPECT_TRUE(f->btPasscode->isVisible());
    EXPECT_TRUE(f->btSms->isVisible());
    EXPECT_FALSE(f->btCall->isVisible());
    EXPECT_EQ(f->txHint->text(),
              "Hint: The passcode is provided by App or SMS.\nThe SMS passcode must start with '7'.");
    // Selecting device A must rebuild the buttons from its own capabilities: phone gives the call
    // button, and push disappears.
    f->lbDevices->setCurrentRow(0);
    EXPECT_TRUE(f->btCall->isVisible());
    EXPECT_FALSE(f->btPush->isVisible());
    QTest::mouseClick(f->btCall, Qt::LeftButton);
    EXPECT_EQ(list.Values("method"), "phone");
    EXPECT_EQ(list.Values("device"), "A");
    EXPECT_EQ(f->result(), QDialog::Accepted);
}

TEST_F(MfaFixture, AppAndSmsHintNamesBoth)
{
    // last_method=sms opens the passcode panel without a click, although the device also offers
    // the app's passcode.
    auto f = Show("status=auth\r\nmobile_app=App\r\ndevice_count=1\r\ndev1_id=A\r\ndev1_caps=passcode,sms\r\n"
                  "last_method=sms");
    EXPECT_EQ(f->txHint->text(), "Hint: The passcode is provided by App or SMS.");
    EXPECT_TRUE(f->panPasscode->isVisible()) << "the last method opens the entry";
}

TEST_F(MfaFixture, EnrolmentWithoutSecretOrImageAsksForTheDeviceSecret)
{
    auto f = Show("status=enroll\r\nmsg=Enrol\r\nsecret_src=0\r\nmsg_dev_secret=Type it");
    EXPECT_EQ(f->pages->currentWidget(), f->pgEnroll);
    EXPECT_TRUE(f->edDevSecret->isVisible());
    EXPECT_FALSE(f->edAppSecret->isVisible());
    EXPECT_FALSE(f->rbAppSecret->isVisible());
    std::string shown;
    TModalSeam::AnswerNext([&](QDialog& d) {
        shown = test::MessageText(d);
        d.reject();
    });
    // Continue with an empty field only opens the message box. The dialog stays open, so the same
    // form is filled in and sent below.
    QTest::mouseClick(f->btContinue, Qt::LeftButton);
    EXPECT_EQ(shown, TProcess2FAForm::NoSecretMessage);
    // Z and ! are dropped after the prefix, while the case of the letters is kept: "0xAbZ9f!"
    // becomes "0xAb9f".
    QTest::keyClicks(f->edDevSecret, "0xAbZ9f!");
    EXPECT_EQ(f->edDevSecret->text(), "0xAb9f") << "after 0x only hexadecimal digits";
    QTest::mouseClick(f->btContinue, Qt::LeftButton);
    EXPECT_EQ(list.Text(), "status=enroll\r\nsecret=0xAb9f\r\n");
}

TEST_F(MfaFixture, PortalEnrolmentOpensOnlyWebAddresses)
{
    // Collects over both rounds of the loop, so the final comparison proves that the https address
    // was passed on once and the file address not at all.
    std::vector<std::string> opened;
    // Gone with the test's stack, also when an assertion ends the test early.
    test::TScopedHook opener(TProcess2FAForm::OpenAddress,
                             [&](const std::string& a) { opened.push_back(a); });
    // Both addresses take the dialog through the same steps, Start giving way to Continue, so only
    // the recorded calls tell them apart.
    for (const char* address : {"https://portal.example/enrol", "file:///etc/passwd"}) {
        auto f = Show(std::string("status=enroll\r\nenroll_portal=") + address + "\r\nenroll_portal_msg=Go");
        EXPECT_FALSE(f->btContinue->isVisible());
        QTest::mouseClick(f->btStartEnroll, Qt::LeftButton);
        EXPECT_FALSE(f->btStartEnroll->isVisible());
        EXPECT_TRUE(f->btContinue->isVisible());
        EXPECT_NE(f->txPortalMsg->text().toStdString().find(TProcess2FAForm::PortalDoneText),
                  std::string::npos);
        QTest::mouseClick(f->btContinue, Qt::LeftButton);
        EXPECT_EQ(list.Count(), 0) << "an empty answer";
    }
    EXPECT_EQ(opened, std::vector<std::string>{"https://portal.example/enrol"});
}

TEST_F(MfaFixture, OnlyPngImagesAreAccepted)
{
    TMemoryStream image;
    image.Write("GIF89a", 6);
    list.SetTextStr("status=enroll\r\nsecret=S\r\nenroll_image_type=gif");
    auto f = vcl::CreateForm<TProcess2FAForm>();
    try {
        // The type named in the page is refused by an exception, so reaching the next line means
        // the image was accepted. ADD_FAILURE records that without throwing, so the catch block is
        // not entered by mistake.
        f->SetupFromReply(list, &image);
        ADD_FAILURE() << "accepted a gif";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown image type: gif");
    }
}

} // namespace
} // namespace kastelo
