/*
 * Grabs key and mouse-button combinations on the X11 root window and turns the presses that the X
 * server reports there into OnPressed calls with the caller's Id. Current picks the object to use:
 * the one given to SetCurrent, else one made once for the desktop, else one that takes nothing.
 * The X11 object keeps a record per Id, written by Register, removed by Unregister and searched by
 * the native event filter. All three depend on the NumLock mask found in the constructor.
 */
#include "platform/vcl/GlobalHotKeys.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>

#include <map>
#include <memory>
#include <vector>

#if __has_include(<xcb/xcb.h>) && QT_CONFIG(xcb)
#define KASTELO_X11_HOTKEYS 1
#include <xcb/xcb.h>
#endif

namespace kastelo::vcl
{

namespace
{

// The modifier bits lie above the low 16 bits that carry the virtual key, so one value holds both:
// 0x200041 is Ctrl with key 0x41 (A).
constexpr uint32_t kShift = 0x100000, kCtrl = 0x200000, kAlt = 0x400000, kWin = 0x800000;

// The desktop without a global hot-key service (offscreen, Wayland without the portal): nothing
// is taken, and nothing is refused.
class TNoGlobalHotKeys : public TGlobalHotKeys
{
public:
    // Success here does not mean that the hot key can fire; a caller that needs to know asks
    // Available.
    bool Register(int, uint32_t, std::string&) override { return true; }
    void Unregister(int) override {}
    bool Available() const override { return false; }
};

#ifdef KASTELO_X11_HOTKEYS

// The X11 keysym of a virtual key; 0 when there is none.
uint32_t KeysymOf(uint32_t Vk)
{
    if (Vk >= 'A' && Vk <= 'Z') return Vk + 0x20; // lower-case letters
    if (Vk >= '0' && Vk <= '9') return Vk;
    // The function keys run in step in both numberings: 112 gives 0xFFBE and 123 gives 0xFFC9.
    if (Vk >= 112 && Vk <= 135) return 0xFFBE + (Vk - 112);
    if (Vk >= 96 && Vk <= 105) return 0xFFB0 + (Vk - 96);
    static const std::map<uint32_t, uint32_t> table = {
        {8, 0xFF08},   {9, 0xFF09},  {13, 0xFF0D}, {19, 0xFF13},  {27, 0xFF1B},  {32, 0x20},    {33, 0xFF55},
        {34, 0xFF56},  {35, 0xFF57}, {36, 0xFF50}, {37, 0xFF51},  {38, 0xFF52},  {39, 0xFF53},  {40, 0xFF54},
        {44, 0xFF61},  {45, 0xFF63}, {46, 0xFFFF}, {106, 0xFFAA}, {107, 0xFFAB}, {109, 0xFFAD}, {110, 0xFF9F},
        {111, 0xFFAF}, {186, 0x3B},  {187, 0x3D},  {188, 0x2C},   {189, 0x2D},   {190, 0x2E},   {191, 0x2F},
        {192, 0x60},   {219, 0x5B},  {220, 0x5C},  {221, 0x5D},   {222, 0x27},
    };
    // The 0 for an unlisted key passes through KeycodeOf unchanged and makes Register answer
    // NoKeyForCode.
    auto it = table.find(Vk);
    return it == table.end() ? 0 : it->second;
}

// Key grabs on the root window through the application's own X connection. Each combination is
// grabbed four times: with and without CapsLock and NumLock, which X counts as modifiers.
class TX11HotKeys : public TGlobalHotKeys, public QAbstractNativeEventFilter
{
public:
    // The connection is borrowed and not closed here. The keycode range has to be set before
    // FindNumLockMask, which searches the keyboard map through KeycodeOf.
    explicit TX11HotKeys(xcb_connection_t* Connection) : conn_(Connection)
    {
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        root_ = xcb_setup_roots_iterator(setup).data->root;
        minKey_ = setup->min_keycode;
        maxKey_ = setup->max_keycode;
        numLock_ = FindNumLockMask();
        qGuiApp->installNativeEventFilter(this);
    }
    ~TX11HotKeys() override
    {
        // Current holds this object in a static, so it can outlive the application; qGuiApp is
        // null then and there is nothing to remove the filter from.
        if (qGuiApp) qGuiApp->removeNativeEventFilter(this);
    }
    bool Available() const override { return true; }

    bool Register(int Id, uint32_t Value, std::string& Reason) override
    {
        // An Id holds one combination. Without this, the new record would overwrite the old one
        // and its grabs could no longer be released. When the new combination is refused, the Id
        // is left with none.
        Unregister(Id);
        const uint32_t vk = Value & 0xFFFF;
        TGrab g;
        // Alt maps to Mod1 and Win to Mod4. A Value of 0x500070 (Shift, Alt, key 112) gives Mods
        // 0x01 | 0x08 = 0x09.
        g.Mods = (Value & kShift ? XCB_MOD_MASK_SHIFT : 0) | (Value & kCtrl ? XCB_MOD_MASK_CONTROL : 0) |
                 (Value & kAlt ? XCB_MOD_MASK_1 : 0) | (Value & kWin ? XCB_MOD_MASK_4 : 0);
        if (vk == 1 || vk == 2 || vk == 4) {
            // X numbers the middle button 2 and the right one 3, so key 2 becomes button 3 and key
            // 4 becomes button 2.
            g.Button = vk == 1 ? 1 : vk == 2 ? 3 : 2;
        } else {
            g.Key = KeycodeOf(KeysymOf(vk));
            if (g.Key == 0) {
                Reason = NoKeyForCode;
                return false;
            }
        }
        // The requests are all sent first and their answers collected afterwards, which saves
        // waiting for the server after each grab.
        std::vector<xcb_void_cookie_t> cookies;
        for (uint16_t extra : Variants()) {
            const uint16_t mods = uint16_t(g.Mods | extra);
            cookies.push_back(g.Button ? xcb_grab_button_checked(conn_, 1, root_, XCB_EVENT_MASK_BUTTON_PRESS,
                                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                                                 XCB_NONE, XCB_NONE, g.Button, mods)
                                       : xcb_grab_key_checked(conn_, 1, root_, mods, g.Key,
                                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
        xcb_flush(conn_);
        bool refused = false;
        // Goes on after a refusal, so that each error reply is fetched and freed.
        for (auto& c : cookies)
            if (xcb_generic_error_t* e = xcb_request_check(conn_, c)) {
                refused = true; // BadAccess: another client holds the combination
                free(e);
            }
        // Recorded even when refused, because Unregister finds the grab through this map and has
        // to release the variants that did succeed. One refused variant is enough to give up the
        // combination; otherwise it would depend on the state of the lock keys.
        grabs_[Id] = g;
        if (refused) {
            Unregister(Id);
            Reason = HeldByAnotherProgram;
            return false;
        }
        return true;
    }

    void Unregister(int Id) override
    {
        auto it = grabs_.find(Id);
        // An unknown Id is ignored, which lets Register call this unconditionally.
        if (it == grabs_.end()) return;
        for (uint16_t extra : Variants()) {
            const uint16_t mods = uint16_t(it->second.Mods | extra);
            if (it->second.Button)
                xcb_ungrab_button(conn_, it->second.Button, root_, mods);
            else
                xcb_ungrab_key(conn_, it->second.Key, root_, mods);
        }
        // A round trip: the server has released them before this returns.
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        grabs_.erase(it);
    }

    bool nativeEventFilter(const QByteArray& Type, void* Message, qintptr*) override
    {
        if (Type != "xcb_generic_event_t") return false;
        auto* ev = static_cast<xcb_generic_event_t*>(Message);
        // The top bit only marks events that a client sent with SendEvent.
        const uint8_t kind = ev->response_type & 0x7F;
        if (kind != XCB_KEY_PRESS && kind != XCB_BUTTON_PRESS) return false;
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev); // same layout for buttons
        // Grabbed presses are reported on the root window; those for the application's own windows
        // are left to Qt.
        if (k->event != root_) return false;
        // Drops the lock keys and, with 0xFF, the mouse-button bits, so the four grabbed variants
        // compare equal to Mods. Ctrl with NumLock on Mod2 arrives as 0x14 and becomes 0x04.
        const uint16_t mods = k->state & ~(XCB_MOD_MASK_LOCK | numLock_) & 0xFF;
        for (const auto& [id, g] : grabs_) {
            const bool match = kind == XCB_KEY_PRESS ? g.Key == k->detail : g.Button == k->detail;
            if (match && g.Mods == mods) {
                if (OnPressed) OnPressed(id);
                // Qt does not see the press. Leaving the loop right after the callback also lets a
                // handler register or unregister hot keys, which changes grabs_.
                return true;
            }
        }
        return false;
    }

private:
    // Exactly one of Key and Button is set in a stored grab; the 0 in the other cannot match a
    // real press of that kind.
    struct TGrab {
        uint8_t Key = 0;
        uint8_t Button = 0;
        uint16_t Mods = 0;
    };
    std::vector<uint16_t> Variants() const
    {
        return {0, XCB_MOD_MASK_LOCK, numLock_, uint16_t(XCB_MOD_MASK_LOCK | numLock_)};
    }
    // Fetches the whole keyboard map, which holds a fixed number of keysyms per keycode, and
    // returns the first key carrying the keysym in any column. With minKey_ 8 and 7 keysyms per
    // key, index 210 belongs to keycode 8 + 30 = 38. Returns 0 when there is none or the request
    // fails.
    xcb_keycode_t KeycodeOf(uint32_t Keysym)
    {
        if (Keysym == 0) return 0;
        const uint8_t count = uint8_t(maxKey_ - minKey_ + 1);
        auto cookie = xcb_get_keyboard_mapping(conn_, minKey_, count);
        std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> reply(
            xcb_get_keyboard_mapping_reply(conn_, cookie, nullptr), &free);
        if (!reply) return 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int per = reply->keysyms_per_keycode;
        const int total = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        for (int i = 0; i < total; ++i)
            if (syms[i] == Keysym) return xcb_keycode_t(minKey_ + i / per);
        return 0;
    }
    // The modifier map has eight rows of keycodes, and row m stands for bit 1 << m: NumLock found
    // in row 4 gives 0x10, which is Mod2. Mod2 is also the fallback when the key or the map is not
    // available.
    uint16_t FindNumLockMask()
    {
        const xcb_keycode_t numLock = KeycodeOf(0xFF7F);
        if (numLock == 0) return XCB_MOD_MASK_2;
        auto cookie = xcb_get_modifier_mapping(conn_);
        std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&free)> reply(
            xcb_get_modifier_mapping_reply(conn_, cookie, nullptr), &free);
        if (!reply) return XCB_MOD_MASK_2;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
        const int per = reply->keycodes_per_modifier;
        for (int m = 0; m < 8; ++m)
            for (int i = 0; i < per; ++i)
                if (codes[m * per + i] == numLock) return uint16_t(1 << m);
        return XCB_MOD_MASK_2;
    }

    xcb_connection_t* conn_;
    xcb_window_t root_ = 0;
    xcb_keycode_t minKey_ = 8, maxKey_ = 255;
    uint16_t numLock_ = XCB_MOD_MASK_2;
    std::map<int, TGrab> grabs_;
};

std::unique_ptr<TGlobalHotKeys> MakeDesktopHotKeys()
{
    // Only X11 key grabs: the desktop portal's global shortcuts (a Wayland session) are not
    // used, so such a desktop counts as one without global hot keys.
    if (QGuiApplication::platformName() != "xcb") return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return nullptr;
    return std::make_unique<TX11HotKeys>(x11->connection());
}

#else

std::unique_ptr<TGlobalHotKeys> MakeDesktopHotKeys()
{
    return nullptr;
}

#endif

TGlobalHotKeys* g_current = nullptr;

} // namespace

TGlobalHotKeys& TGlobalHotKeys::Current()
{
    static TNoGlobalHotKeys none;
    // Tested on each call, so SetCurrent takes effect at once, even after the desktop object was
    // made.
    if (g_current) return *g_current;
    // Returning before the static below is reached keeps an early call from fixing the result; a
    // later one can still make the desktop object.
    if (!qGuiApp) return none;
    // Made once, on first use, for the application's display.
    static std::unique_ptr<TGlobalHotKeys> desktop = MakeDesktopHotKeys();
    return desktop ? *desktop : none;
}

void TGlobalHotKeys::SetCurrent(TGlobalHotKeys* HotKeys)
{
    g_current = HotKeys;
}

} // namespace kastelo::vcl
