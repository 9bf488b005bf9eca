// Renders the password generator and a message box with its details open. With
// KASTELO_SCREENSHOT_DIR set (tools/screenshots.sh does this under Xvfb) the pictures are saved
// there as PNG files for the documentation.
#include <QDialog>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>

#include "client/forms/PasswordGenerator.h"
#include "client/forms/SPINS.h"
#include "core/settings/MemorySettings.h"
#include "core/ui/MsgForm.h"
#include "platform/vcl/ModalSeam.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"

namespace kastelo
{
namespace
{

// The size checks are non-fatal, so a picture that is too small fails the test but is still handed
// on to be kept.
void Keep(const QPixmap& shot, const char* name)
{
    EXPECT_GT(shot.width(), 100);
    EXPECT_GT(shot.height(), 50);
    test::KeepScreenshot(shot, name);
}

TEST(Screenshots, PasswordGenerator)
{
    // A fixed seed makes the generator's random bytes, and so the pictured password, repeat from
    // run to run. The lambda holds this local by reference.
    uint32_t state = 12345;
    SetRandomByteSource([&](uint8_t* buf, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            state = state * 1103515245u + 12345u;
            // Bits 16 to 23 are taken because the low bits of such a generator repeat after very
            // few steps.
            buf[i] = static_cast<uint8_t>(state >> 16);
        }
    });
    TMemorySettings store;
    auto form = vcl::CreateForm<TPasswordGeneratorForm>(nullptr, &store);
    form->edPwdLen->SetValue(16);
    form->edCustomChars->setText("#_");
    form->show();
    form->btGenerateClick();
    QCoreApplication::processEvents();
    Keep(form->grab(), "password-generator.png");
    // The source must go before the test returns, since it refers to the local state.
    SetRandomByteSource(nullptr);
}

TEST(Screenshots, MessageBoxWithDetails)
{
    // The answer is queued first because the message box is modal: ShowErrorText returns only
    // after this handler has ended the dialog with done().
    vcl::TModalSeam::AnswerNext([](QDialog& d) {
        QTest::mouseClick(d.findChild<QPushButton*>("BtnDetails"), Qt::LeftButton);
        QCoreApplication::processEvents();
        Keep(d.grab(), "message-box-details.png");
        d.done(IDOK);
    });
    ShowErrorText(std::string("The record could not be saved.") + kDetailsMarker +
                  "Server reply: the folder was deleted by another user.\r\nError code 12.");
    test::ExpectAllDialogsAnswered();
}

} // namespace
} // namespace kastelo
