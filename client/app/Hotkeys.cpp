/*
 * Keeps four global hot keys, moving them between the registry, a table of values and the
 * desktop's registration. The process shares one THotkeys object, loaded on first use;
 * RegisterHotkeys reads its values from there and may write hkDisabled back into it, which
 * SaveModified then stores. A separate array remembers which numbers the desktop has accepted, so
 * that releasing touches just those. Two further conversions turn a value into readable text and a
 * Qt key into the virtual-key code that a value holds.
 */
#include "client/app/Hotkeys.h"

#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/GlobalHotKeys.h"
#include "platform/win/Registry.h"

#include <Qt>

namespace kastelo
{

namespace
{

constexpr const char* kNames[HotkeyCount] = {"SaveForm", "FillForm", "GenPwd", "OpenApp"};
// In the order of kNames, with hot key n at index n - 1. The first is hkWin (0x800000) + hkAlt
// (0x400000) + 0x53, the code of S, which makes 0x00C00053.
constexpr uint32_t kBuiltIn[HotkeyCount] = {0x00C00053, 0x00C0004C, 0x00C00050, 0x00C00043};

// Entry n - 1 is true while hot key n is registered with the desktop. RegisterHotkeys and
// UnregisterHotkeys keep it in step.
bool g_registered[HotkeyCount] = {};
bool g_inUse = false;

bool ValidNumber(int Number)
{
    return Number >= 1 && Number <= HotkeyCount;
}

// The name of a virtual key as a keyboard shows it; empty for a key without one (mouse buttons).
std::string KeyName(uint32_t Vk)
{
    // The codes of digits and capital letters equal their ASCII codes, so 0x53 gives "S".
    if ((Vk >= '0' && Vk <= '9') || (Vk >= 'A' && Vk <= 'Z')) return std::string(1, char(Vk));
    // F1 to F24 are 112 to 135: 115 - 111 gives "F4". The number pad's digits below work the same
    // way, 101 - 96 giving "Num 5".
    if (Vk >= 112 && Vk <= 135) return "F" + std::to_string(Vk - 111);
    if (Vk >= 96 && Vk <= 105) return "Num " + std::to_string(Vk - 96);
    switch (Vk) {
    case 8:
        return "Backspace";
    case 9:
        return "Tab";
    case 13:
        return "Enter";
    case 19:
        return "Pause";
    case 27:
        return "Esc";
    case 32:
        return "Space";
    case 33:
        return "Page Up";
    case 34:
        return "Page Down";
    case 35:
        return "End";
    case 36:
        return "Home";
    case 37:
        return "Left";
    case 38:
        return "Up";
    case 39:
        return "Right";
    case 40:
        return "Down";
    case 44:
        return "Print Screen";
    case 45:
        return "Insert";
    case 46:
        return "Delete";
    case 106:
        return "Num *";
    case 107:
        return "Num +";
    case 109:
        return "Num -";
    case 110:
        return "Num Del";
    case 111:
        return "Num /";
    case 186:
        return ";";
    case 187:
        return "=";
    case 188:
        return ",";
    case 189:
        return "-";
    case 190:
        return ".";
    case 191:
        return "/";
    case 192:
        return "`";
    case 219:
        return "[";
    case 220:
        return "\\";
    case 221:
        return "]";
    case 222:
        return "'";
    default:
        return {};
    }
}

} // namespace

THotkeys::THotkeys()
{
    for (int i = 0; i < HotkeyCount; ++i) {
        values_[i] = kBuiltIn[i];
        modified_[i] = false;
    }
}

const char* THotkeys::Name(int Number)
{
    return ValidNumber(Number) ? kNames[Number - 1] : "";
}

uint32_t THotkeys::BuiltInValue(int Number)
{
    return ValidNumber(Number) ? kBuiltIn[Number - 1] : 0;
}

uint32_t THotkeys::GetHotkey(int Number) const
{
    return ValidNumber(Number) ? values_[Number - 1] : 0;
}

void THotkeys::SetHotkey(int Number, uint32_t Value)
{
    if (!ValidNumber(Number)) return;
    // Compared before the value is overwritten. The flag stays set when a later call brings the
    // old value back; Reload or a successful SaveModified clears it.
    if (values_[Number - 1] != Value) modified_[Number - 1] = true;
    values_[Number - 1] = Value;
}

bool THotkeys::GetModified() const
{
    for (bool m : modified_)
        if (m) return true;
    return false;
}

void THotkeys::Reload()
{
    *this = THotkeys();
    // A registry that cannot be read is no error here: the built-in values set above remain.
    try {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_CURRENT_USER);
        if (reg.OpenKeyReadOnly(kHotkeysKey))
            for (int n = 1; n <= HotkeyCount; ++n)
                if (reg.ValueExists(Name(n))) {
                    // Each value has a try of its own, so one that cannot be read does not keep
                    // the later ones from loading.
                    try {
                        SetHotkey(n, static_cast<uint32_t>(reg.ReadInteger(Name(n))));
                    } catch (const std::exception&) {
                        // A value of another type: the built-in one stays.
                    }
                }
    } catch (const std::exception&) {
    }
    // SetHotkey has flagged every stored value that differs from the built-in one. These already
    // match the registry, so the flags are cleared, or SaveModified would write them back for
    // nothing.
    for (bool& m : modified_)
        m = false;
}

void THotkeys::Save() const
{
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (!reg.OpenKey(kHotkeysKey, true))
        throw Exception(std::string("Cannot open the key ") + kHotkeysKey + ".");
    // Writes all four values, changed or not. The cast to a signed number keeps the 32 bits, and
    // Reload casts them back.
    for (int n = 1; n <= HotkeyCount; ++n)
        reg.WriteInteger(Name(n), static_cast<int32_t>(values_[n - 1]));
}

void THotkeys::SaveModified()
{
    if (!GetModified()) return;
    // When Save throws, the flags below are not cleared, so the next call tries again.
    Save();
    for (bool& m : modified_)
        m = false;
}

THotkeys& Hotkeys()
{
    // The function builds the object once, with the stored values already loaded; later calls
    // return the same object without reading the registry.
    static THotkeys keys = [] {
        THotkeys k;
        k.Reload();
        return k;
    }();
    return keys;
}

// The modifiers come in a fixed order, whatever their bit order: 0x00C00053 gives "Alt+Win+S".
// hkDisabled leaves no trace in the text, and a key without a name adds nothing, not even a "+".
std::string HotKeyToText(uint32_t Value)
{
    std::string text;
    auto add = [&text](const std::string& part) {
        if (part.empty()) return;
        if (!text.empty()) text += "+";
        text += part;
    };
    if (Value & hkCtrl) add("Ctrl");
    if (Value & hkShift) add("Shift");
    if (Value & hkAlt) add("Alt");
    if (Value & hkWin) add("Win");
    add(KeyName(Value & hkKeyMask));
    return text;
}

void UnregisterHotkeys()
{
    for (int n = 1; n <= HotkeyCount; ++n)
        if (g_registered[n - 1]) {
            vcl::TGlobalHotKeys::Current().Unregister(n);
            g_registered[n - 1] = false;
        }
}

bool HotkeysRegistered()
{
    return g_registered[0];
}

bool HotkeysInUse()
{
    return g_inUse;
}

void SetHotkeysInUse(bool InUse)
{
    g_inUse = InUse;
}

bool RegisterHotkeys(bool RaiseErrors)
{
    // Earlier registrations are released first, so that a changed value replaces the old one and a
    // value now carrying hkDisabled does not stay active.
    UnregisterHotkeys();
    THotkeys& keys = Hotkeys();
    for (int n = 1; n <= HotkeyCount; ++n) {
        const uint32_t value = keys.GetHotkey(n);
        if (value & hkDisabled) continue;
        std::string reason;
        if (vcl::TGlobalHotKeys::Current().Register(n, value, reason)) {
            g_registered[n - 1] = true;
            continue;
        }
        if (!RaiseErrors) {
            // Changes the shared object and flags it as modified: 0x00C00053 becomes 0x04C00053.
            // Once SaveModified has stored that, later runs skip this key until a value without
            // the bit is set.
            keys.SetHotkey(n, value | hkDisabled);
            continue;
        }
        // Releases the numbers registered earlier in this loop, so a raised error leaves none
        // active. The refused value itself stays unchanged in the shared object.
        UnregisterHotkeys();
        throw Exception(Format(kRegisterHotkeyError, {HotKeyToText(value)}) + "\r\n" + reason);
    }
    return true;
}

uint32_t VirtualKeyOfQtKey(int Key)
{
    // Qt uses the same codes as the virtual keys for digits and capital letters. Qt marks the
    // number pad with a modifier that is not passed in, so its 5 gives 53 here, not 101.
    if ((Key >= Qt::Key_0 && Key <= Qt::Key_9) || (Key >= Qt::Key_A && Key <= Qt::Key_Z))
        return uint32_t(Key);
    // Qt numbers the function keys in sequence, so Key_F3 gives 112 + 2 = 114, which KeyName shows
    // as "F3".
    if (Key >= Qt::Key_F1 && Key <= Qt::Key_F24) return uint32_t(112 + (Key - Qt::Key_F1));
    switch (Key) {
    case Qt::Key_Shift:
        return 16;
    case Qt::Key_Control:
        return 17;
    case Qt::Key_Alt:
        return 18;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
        return 91;
    case Qt::Key_Super_R:
        return 92;
    case Qt::Key_Backspace:
        return 8;
    case Qt::Key_Tab:
        return 9;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Pause:
        return 19;
    case Qt::Key_Escape:
        return 27;
    case Qt::Key_Space:
        return 32;
    case Qt::Key_PageUp:
        return 33;
    case Qt::Key_PageDown:
        return 34;
    case Qt::Key_End:
        return 35;
    case Qt::Key_Home:
        return 36;
    case Qt::Key_Left:
        return 37;
    case Qt::Key_Up:
        return 38;
    case Qt::Key_Right:
        return 39;
    case Qt::Key_Down:
        return 40;
    case Qt::Key_Print:
        return 44;
    case Qt::Key_Insert:
        return 45;
    case Qt::Key_Delete:
        return 46;
    // These are the symbols typed without Shift. A shifted one such as Qt::Key_Colon has a Qt code
    // of its own and ends in the default branch with 0.
    case Qt::Key_Semicolon:
        return 186;
    case Qt::Key_Equal:
        return 187;
    case Qt::Key_Comma:
        return 188;
    case Qt::Key_Minus:
        return 189;
    case Qt::Key_Period:
        return 190;
    case Qt::Key_Slash:
        return 191;
    case Qt::Key_QuoteLeft:
        return 192;
    case Qt::Key_BracketLeft:
        return 219;
    case Qt::Key_Backslash:
        return 220;
    case Qt::Key_BracketRight:
        return 221;
    case Qt::Key_Apostrophe:
        return 222;
    default:
        return 0;
    }
}

} // namespace kastelo
