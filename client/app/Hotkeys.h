#pragma once
#include <cstdint>
#include <string>

namespace kastelo
{

// A hot-key value: the virtual-key code in bits 0 to 15 and the modifier bits below.
inline constexpr uint32_t hkShift = 0x100000;
inline constexpr uint32_t hkCtrl = 0x200000;
inline constexpr uint32_t hkAlt = 0x400000;
inline constexpr uint32_t hkWin = 0x800000;
inline constexpr uint32_t hkModifierMask = hkShift | hkCtrl | hkAlt | hkWin;
inline constexpr uint32_t hkKeyMask = 0xFFFF;
// Switched off, or its registration failed: stored, never registered.
inline constexpr uint32_t hkDisabled = 0x4000000;

inline constexpr int HotkeyCount = 4;
inline constexpr const char* kHotkeysKey = "Software\\Tolvik\\Kastelo\\Client\\Hotkeys"; // HKCU
inline constexpr const char* kRegisterHotkeyError = "Unable to register hotkey \"%s\".";
inline constexpr const char* kNoGlobalHotkeys = "This desktop offers no global hot keys.";

// The four hot keys (numbers 1 to 4) with their modified flags, stored per user in the registry.
class THotkeys
{
public:
    THotkeys();
    static const char* Name(int Number);      // "SaveForm", "FillForm", "GenPwd", "OpenApp"
    static uint32_t BuiltInValue(int Number); // Win+Alt+S, L, P, C
    uint32_t GetHotkey(int Number) const;
    void SetHotkey(int Number, uint32_t Value); // modified when it differs
    bool GetModified() const;
    // The built-in values, then the stored ones; no modified flags.
    void Reload();
    void Save() const;
    void SaveModified();

private:
    uint32_t values_[HotkeyCount];
    bool modified_[HotkeyCount];
};

// The process's hot keys (loaded on first use).
THotkeys& Hotkeys();

// "Ctrl+Shift+Alt+Win+Key" (the parts present); empty for 0.
std::string HotKeyToText(uint32_t Value);

// Registers hot keys 1 to 4 with the desktop (a value carrying hkDisabled is skipped). A refused
// one: with RaiseErrors the others are released again and the error (kRegisterHotkeyError with
// the key text, CR LF, the desktop's reason) is raised; without, it gets hkDisabled and the loop
// goes on. True when all were registered.
bool RegisterHotkeys(bool RaiseErrors);
void UnregisterHotkeys();
bool HotkeysRegistered();
// True while something acts on the hot keys (the client window's integration holds them);
// otherwise the options dialog only tries them.
bool HotkeysInUse();
void SetHotkeysInUse(bool InUse);

} // namespace kastelo

namespace kastelo
{
// The virtual-key code of a Qt key (0 when it has none); modifier keys give 16, 17, 18 and 91.
uint32_t VirtualKeyOfQtKey(int Key);
} // namespace kastelo
