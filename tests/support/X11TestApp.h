#pragma once
// Header-only: a private Xvfb server and the application on it, for a GoogleTest executable that
// needs a real X11 display. Include it in one source file of the test; a test skips, with
// TX11Environment::Reason(), when the display could not be had. Like the offscreen application,
// it pins the test look, makes the modal seam strict and fails a test that lets an exception
// reach the form layer's barrier.
#include <QApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "platform/vcl/Application.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/Screen.h"
#include "tests/support/QtSettingsFolder.h"
#include "tests/support/SessionBus.h"
#include "tests/support/XvfbServer.h"

namespace kastelo::test
{

class TX11Environment : public ::testing::Environment
{
public:
    // With SessionBus, a private session bus with the accessibility bus serves the display's
    // programs; without, they have no session bus.
    explicit TX11Environment(bool SessionBus = false) : sessionBus_(SessionBus) {}
    void SetUp() override
    {
        if (sessionBus_) {
            // Started before the display: what the bus starts must not be a client of the X
            // server, which ends when its last client leaves.
            unsetenv("DISPLAY");
            bus_ = std::make_unique<TSessionBus>();
        }
        server_ = std::make_unique<TXvfbServer>();
        if (!server_->Display().empty()) {
            setenv("DISPLAY", server_->Display().c_str(), 1);
            unsetenv("WAYLAND_DISPLAY");
            if (bus_) {
                if (bus_->Address().empty()) Reason() = bus_->Error();
            } else {
                // No session bus: the platform plug-in then does not reach for one.
                setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
            }
            setenv("QT_QPA_PLATFORM", "xcb", 1);
        } else {
            Reason() = server_->Error();
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        static int argc = 1;
        static char name[] = "kastelo-test";
        static char* argv[] = {name, nullptr};
        PinQtSettingsFolder();
        app_ = new vcl::TApplication(argc, argv);
        if (Reason().empty() && QGuiApplication::platformName() != "xcb")
            Reason() = "the xcb platform plug-in did not load";
        vcl::TScreen::PinTestLook();
        vcl::TModalSeam::SetStrict(true);
        vcl::TApplication::SetExceptionHandler([](std::exception_ptr e) {
            ADD_FAILURE() << "an exception reached the top: " << vcl::BarrierExceptionText(e);
        });
    }
    void TearDown() override
    {
        delete app_;
        app_ = nullptr;
        bus_.reset();
        server_.reset();
    }
    // Empty when the display is there; else why not.
    static std::string& Reason()
    {
        static std::string reason;
        return reason;
    }

private:
    bool sessionBus_ = false;
    std::unique_ptr<TXvfbServer> server_;
    std::unique_ptr<TSessionBus> bus_;
    QApplication* app_ = nullptr;
};

} // namespace kastelo::test
