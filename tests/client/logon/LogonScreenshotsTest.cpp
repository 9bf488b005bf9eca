// Renders the logon page, the server dialog and both pages of the multi-factor dialog. With
// KASTELO_SCREENSHOT_DIR set (tools/screenshots.sh does this under Xvfb) they are saved there.
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>

#include "client/app/DM.h"
#include "client/logon/AddServer.h"
#include "client/logon/LogonFrame.h"
#include "client/logon/Process2FA.h"
#include "client/main/Main.h"
#include "core/ui/SettingsLink.h"
#include "platform/rtl/Classes.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"

namespace kastelo
{
namespace
{

// Renders each dialog with fixed sample data and hands the picture to KeepScreenshot under a fixed
// file name. Every test builds its form, fills or sets it up, shows it and then calls Keep, which
// grabs the widget itself and not the screen. Apart from the data module's start nothing is
// asserted, so these tests show that the forms can be built and drawn, not that they look right.
void Keep(QWidget& w, const char* name)
{
    // Lets the pending show, layout and paint events run first, so that the grab sees the form in
    // its settled state.
    QCoreApplication::processEvents();
    const QPixmap shot = w.grab();
    test::KeepScreenshot(shot, name);
}

class LogonScreenshots : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dm.Startup()); }
    test::TClientEnvironment env;
    TDM dm{{}};
};

TEST_F(LogonScreenshots, LogonPage)
{
    // The main window is created after the program settings are set and destroyed before they are
    // cleared, so the pointer is valid for the form's whole life.
    SetProgramSettings(&AppSettings());
    auto form = vcl::CreateForm<TMainForm>(dm);
    form->resize(760, 520);
    form->show();
    form->frmLogon->edUserName->setText("alice");
    form->frmLogon->edPassword->setText("password");
    Keep(*form, "logon-page.png");
    // Destroyed by hand, because at the end of the scope the form would go only after the settings
    // pointer had been cleared.
    form.reset();
    SetProgramSettings(nullptr);
}

TEST_F(LogonScreenshots, AddServerDialog)
{
    auto form = vcl::CreateForm<TAddServerForm>();
    form->edServer->setText("vault.example.org");
    form->edFingerprint->setText("HLPVL-PVWRS-JLV9E-MK2PP-59Z5D");
    form->show();
    Keep(*form, "add-server.png");
}

TEST_F(LogonScreenshots, MultiFactorPages)
{
    // A QR-like picture for the enrolment page.
    QImage qr(29, 29, QImage::Format_Grayscale8);
    // A fixed formula gives the same picture on every run: (0,0) yields 0 and is black, (1,0)
    // yields 7 % 5 = 2 and is white. It only resembles a code and cannot be scanned.
    for (int y = 0; y < 29; ++y)
        for (int x = 0; x < 29; ++x)
            qr.setPixel(x, y, ((x * 7 + y * 13 + x * y) % 5 < 2) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    QByteArray png;
    QBuffer buffer(&png);
    // QImage::save needs a device that is open for writing. The PNG bytes land in png and are then
    // copied into the stream the dialog takes.
    buffer.open(QIODevice::WriteOnly);
    qr.save(&buffer, "PNG");
    TMemoryStream image;
    image.Write(png.constData(), png.size());

    TStringList enrol;
    enrol.SetTextStr(
        "status=enroll\r\nmsg=Scan the code with your authenticator app, or type the secret.\r\n"
        "provider=Company OTP\r\nname=Company OTP\r\nsecret_src=2\r\nsecret=JBFHX9CSUMMI2IFV\r\n"
        "enroll_image_type=png\r\nmsg_qr=QR code:\r\nmsg_app_secret=Secret key:\r\n"
        "msg_use_app_secret=Use this secret\r\nmsg_use_dev_secret=Use the secret of my device\r\n"
        "msg_dev_secret=Device secret:");
    auto f1 = vcl::CreateForm<TProcess2FAForm>();
    f1->SetupFromReply(enrol, &image);
    f1->show();
    Keep(*f1, "mfa-enrolment.png");

    TStringList auth;
    // last_device=A selects the phone, which has all three methods, so the picture shows every one
    // of their buttons.
    auth.SetTextStr("status=auth\r\nmsg=Confirm the logon on your phone.\r\nprovider=Company OTP\r\n"
                    "name=Company OTP\r\nmobile_app=Authenticator\r\ndevice_count=2\r\ndev1_id=A\r\n"
                    "dev1_display_name=Phone\r\ndev1_caps=push,sms,passcode\r\ndev2_id=B\r\n"
                    "dev2_display_name=Tablet\r\ndev2_caps=passcode\r\nlast_device=A");
    auto f2 = vcl::CreateForm<TProcess2FAForm>();
    f2->SetupFromReply(auth, nullptr);
    f2->show();
    // Opens the passcode entry, so that the picture includes it next to the method buttons.
    QTest::mouseClick(f2->btPasscode, Qt::LeftButton);
    Keep(*f2, "mfa-authorisation.png");
}

} // namespace
} // namespace kastelo
