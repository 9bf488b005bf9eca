#pragma once
// Header-only: a QApplication for GoogleTest executables of the user interface. Include it in one
// source file of the test; it creates the application (with its exception barrier) before the first test,
// pins the Fusion style and a fixed font, and makes the modal seam strict (a dialog nobody answers is closed
// at once and reported instead of blocking the test).
#include <QApplication>
#include <gtest/gtest.h>

#include "platform/vcl/Application.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/Screen.h"
#include "tests/support/QtSettingsFolder.h"

namespace kastelo::test
{

class TQtTestEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "kastelo-test";
        static char* argv[] = {name, nullptr};
        PinQtSettingsFolder();
        if (!QApplication::instance()) app_ = new vcl::TApplication(argc, argv);
        vcl::TScreen::PinTestLook();
        vcl::TModalSeam::SetStrict(true);
        // An exception that reaches the form layer's barrier fails the test (a test that wants
        // the program's handler installs it and puts this one back).
        vcl::TApplication::SetExceptionHandler([](std::exception_ptr e) {
            ADD_FAILURE() << "an exception reached the top: " << vcl::BarrierExceptionText(e);
        });
    }
    void TearDown() override
    {
        delete app_;
        app_ = nullptr;
    }

private:
    QApplication* app_ = nullptr;
};

inline ::testing::Environment* const g_qtTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new TQtTestEnvironment);

// Expects that every dialog opened since the last call was answered, then resets the seam.
inline void ExpectAllDialogsAnswered()
{
    EXPECT_EQ(vcl::TModalSeam::Unanswered(), "");
    EXPECT_EQ(vcl::TModalSeam::Pending(), 0);
    vcl::TModalSeam::Reset();
}

} // namespace kastelo::test
