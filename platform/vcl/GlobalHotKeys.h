#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace kastelo::vcl
{

// System-wide hot keys. Keys are virtual-key codes with the modifier bits of a hot-key value
// (Shift 0x100000, Ctrl 0x200000, Alt 0x400000, Win 0x800000); keys 1, 2 and 4 are the left,
// right and middle mouse button.
class TGlobalHotKeys
{
public:
    static constexpr const char* HeldByAnotherProgram = "The key combination is in use by another program.";
    static constexpr const char* NoKeyForCode = "The keyboard has no key for this combination.";

    virtual ~TGlobalHotKeys() = default;
    // Takes the combination for Id; false with Reason when the desktop refuses it (another
    // program holds it).
    virtual bool Register(int Id, uint32_t Value, std::string& Reason) = 0;
    virtual void Unregister(int Id) = 0;
    // False when the desktop offers no global hot keys at all.
    virtual bool Available() const = 0;
    // Called on the main thread with the Id of a registered hot key that was pressed.
    std::function<void(int Id)> OnPressed;

    static TGlobalHotKeys& Current();
    // nullptr restores the default; the caller keeps ownership.
    static void SetCurrent(TGlobalHotKeys* HotKeys);
};

} // namespace kastelo::vcl
