// Global hot keys on a private Xvfb display: a combination that another X client holds is
// refused with the reason, one that is free is held (another client then cannot take it) and is
// free again once unregistered.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/vcl/GlobalHotKeys.h"
#include "tests/support/X11TestApp.h"

namespace kastelo
{
namespace
{

::testing::Environment* const g_x11 = ::testing::AddGlobalTestEnvironment(new test::TX11Environment);

constexpr uint32_t kCtrl = 0x200000, kAlt = 0x400000, kShift = 0x100000;

// Another program on the same display, grabbing keys on the root window itself.
class TOtherProgram
{
public:
    TOtherProgram() : conn_(xcb_connect(nullptr, nullptr))
    {
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        root_ = xcb_setup_roots_iterator(setup).data->root;
        auto cookie =
            xcb_get_keyboard_mapping(conn_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1);
        reply_ = xcb_get_keyboard_mapping_reply(conn_, cookie, nullptr);
        min_ = setup->min_keycode;
    }
    ~TOtherProgram()
    {
        free(reply_);
        xcb_disconnect(conn_);
    }
    // Tries to grab the keysym with the modifier mask: true when the server granted it; the grab
    // is released again unless Keep.
    bool Grab(uint32_t Keysym, uint16_t Mods, bool Keep = false)
    {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply_);
        const int per = reply_->keysyms_per_keycode;
        xcb_keycode_t code = 0;
        for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(reply_) && !code; ++i)
            if (syms[i] == Keysym) code = xcb_keycode_t(min_ + i / per);
        EXPECT_NE(code, 0);
        auto c = xcb_grab_key_checked(conn_, 1, root_, Mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* e = xcb_request_check(conn_, c);
        const bool granted = e == nullptr;
        free(e);
        if (granted && !Keep) {
            xcb_ungrab_key(conn_, code, root_, Mods);
            xcb_flush(conn_);
        }
        return granted;
    }

private:
    xcb_connection_t* conn_;
    xcb_window_t root_ = 0;
    xcb_get_keyboard_mapping_reply_t* reply_ = nullptr;
    uint8_t min_ = 8;
};

class GlobalHotKeysX11Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!test::TX11Environment::Reason().empty())
            GTEST_SKIP() << "no X11 display: " << test::TX11Environment::Reason();
    }
};

TEST_F(GlobalHotKeysX11Test, ACombinationHeldByAnotherProgramIsRefusedAFreeOneIsHeld)
{
    vcl::TGlobalHotKeys& keys = vcl::TGlobalHotKeys::Current();
    ASSERT_TRUE(keys.Available()) << "the X11 layer is in use";
    TOtherProgram other;
    const uint16_t ctrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    ASSERT_TRUE(other.Grab('k', ctrlAlt, true));

    std::string reason;
    EXPECT_FALSE(keys.Register(1, kCtrl | kAlt | 'K', reason));
    EXPECT_EQ(reason, vcl::TGlobalHotKeys::HeldByAnotherProgram);

    reason.clear();
    ASSERT_TRUE(keys.Register(2, kCtrl | kAlt | 'J', reason)) << reason;
    EXPECT_FALSE(other.Grab('j', ctrlAlt)) << "we hold it";
    EXPECT_FALSE(other.Grab('j', ctrlAlt | XCB_MOD_MASK_LOCK)) << "with CapsLock on as well";
    EXPECT_TRUE(other.Grab('j', ctrlAlt | XCB_MOD_MASK_SHIFT)) << "another combination stays free";
    keys.Unregister(2);
    EXPECT_TRUE(other.Grab('j', ctrlAlt)) << "free again";

    // A function key with Shift, and the refused one did not leave half its grabs behind.
    ASSERT_TRUE(keys.Register(3, kShift | 113, reason)) << reason; // Shift+F2
    EXPECT_FALSE(other.Grab(0xFFBF, XCB_MOD_MASK_SHIFT));
    keys.Unregister(3);
    EXPECT_TRUE(other.Grab('k', ctrlAlt | XCB_MOD_MASK_LOCK))
        << "the refused registration released its variants";
}

} // namespace
} // namespace kastelo
