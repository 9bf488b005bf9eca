// The hot keys and the forms of other programs on a real X11 display: the main window logged on
// to kastelo-peer --sample runs on a private Xvfb server with a private session bus and the
// accessibility bus; key presses come from XTest (xdotool) as from the keyboard, another X client
// holds a combination, and a separate Qt program with a user-name and a password field is the
// window the user works in. Skipped, with the reason, when the display or the buses cannot start.
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <xcb/xcb.h>

#include "client/app/Hotkeys.h"
#include "client/main/FormRequests.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/GlobalHotKeys.h"
#include "platform/win/Registry.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/support/X11TestApp.h"

namespace kastelo
{
namespace
{

::testing::Environment* const g_x11 = ::testing::AddGlobalTestEnvironment(new test::TX11Environment(true));

// Another X client grabbing a combination on the root window, as another program's hot key.
class TOtherProgram
{
public:
    TOtherProgram() : conn_(xcb_connect(nullptr, nullptr)) {}
    ~TOtherProgram() { xcb_disconnect(conn_); }
    bool Grab(uint32_t Keysym, uint16_t Mods)
    {
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
        auto cookie =
            xcb_get_keyboard_mapping(conn_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(conn_, cookie, nullptr);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        xcb_keycode_t code = 0;
        for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(reply) && !code; ++i)
            if (syms[i] == Keysym) code = xcb_keycode_t(setup->min_keycode + i / reply->keysyms_per_keycode);
        free(reply);
        xcb_generic_error_t* e =
            xcb_request_check(conn_, xcb_grab_key_checked(conn_, 1, root, Mods, code, XCB_GRAB_MODE_ASYNC,
                                                          XCB_GRAB_MODE_ASYNC));
        free(e);
        return e == nullptr;
    }

private:
    xcb_connection_t* conn_;
};

class HotKeysX11Test : public test::MainWindowFixture
{
protected:
    void SetUp() override
    {
        if (!test::TX11Environment::Reason().empty())
            GTEST_SKIP() << "no X11 display with the buses: " << test::TX11Environment::Reason();
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "xdotool is not installed";
        MainWindowFixture::SetUp();
    }
    void TearDown() override
    {
        if (test::TX11Environment::Reason().empty() && !QStandardPaths::findExecutable("xdotool").isEmpty())
            MainWindowFixture::TearDown();
    }
    void BeforeStart() override
    {
        // This user's hot keys, read as the program reads them when it starts.
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kHotkeysKey, true));
        for (const auto& [name, value] : stored)
            reg.WriteInteger(name, int32_t(value));
        Hotkeys().Reload();
    }
    // Keys as the keyboard sends them (XTest), to whichever window has the focus.
    static void Press(const QString& Keys)
    {
        QProcess p;
        p.start("xdotool", {"key", Keys});
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    template <class F> static bool WaitFor(F Condition, int Ms = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (!Condition()) {
            if (t.elapsed() > Ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
    std::vector<std::pair<std::string, uint32_t>> stored = {{"OpenApp", hkCtrl | hkAlt | 'O'},
                                                            {"FillForm", hkCtrl | hkAlt | 'L'},
                                                            {"SaveForm", hkCtrl | hkAlt | 'S'}};
};

TEST_F(HotKeysX11Test, TheOpenKeyBringsTheHiddenWindowBack)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    ASSERT_TRUE(vcl::TGlobalHotKeys::Current().Available());
    ASSERT_TRUE(HotkeysRegistered()) << "the window took its hot keys";
    EXPECT_FALSE(TOtherProgram().Grab('o', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)) << "held by the client";
    form->HideToTray();
    ASSERT_TRUE(WaitFor([&] { return !form->isVisible(); }));
    // With CapsLock on the key still acts (the lock-modifier variants are grabbed too).
    ASSERT_NO_FATAL_FAILURE(Press("Caps_Lock"));
    ASSERT_NO_FATAL_FAILURE(Press("ctrl+alt+o"));
    ASSERT_NO_FATAL_FAILURE(Press("Caps_Lock"));
    EXPECT_TRUE(WaitFor([&] { return form->isVisible(); })) << "the open key showed the window";
    // Once the window is gone, the keys are free for other programs.
    form.reset();
    EXPECT_TRUE(TOtherProgram().Grab('o', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
}

class TakenHotKeyTest : public HotKeysX11Test
{
protected:
    void BeforeStart() override
    {
        ASSERT_TRUE(other.Grab('k', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)) << "before the client starts";
        stored.emplace_back("GenPwd", hkCtrl | hkAlt | 'K');
        HotKeysX11Test::BeforeStart();
    }
    TOtherProgram other;
};

TEST_F(TakenHotKeyTest, AKeyAnotherProgramHoldsIsMarkedAndNamedWhenTakenAgain)
{
    // At the start the taken key is marked failed silently; the others act.
    EXPECT_EQ(Hotkeys().GetHotkey(3), hkCtrl | hkAlt | 'K' | hkDisabled);
    EXPECT_TRUE(HotkeysRegistered());
    EXPECT_FALSE(TOtherProgram().Grab('l', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)) << "the fill key is held";
    // Taken again (as the options dialog does on OK), the refusal names the key and the reason,
    // and no key stays held.
    Hotkeys().SetHotkey(3, hkCtrl | hkAlt | 'K');
    std::string error;
    try {
        RegisterHotkeys(true);
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, std::string("Unable to register hotkey \"Ctrl+Alt+K\".\r\n") +
                         vcl::TGlobalHotKeys::HeldByAnotherProgram);
    EXPECT_FALSE(HotkeysRegistered());
    EXPECT_TRUE(TOtherProgram().Grab('l', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)) << "released again";
    Hotkeys().Reload();
}

} // namespace
} // namespace kastelo
