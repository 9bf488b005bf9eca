#pragma once
#include <cstdint>
#include <string>

namespace kastelo::vcl
{

// System-wide hot keys. Keys are virtual-key codes with the modifier bits of a hot-key value
// (Shift 0x100000, Ctrl 0x200000, Alt 0x400000, Win 0x800000).
class TGlobalHotKeys
{
public:
    virtual ~TGlobalHotKeys() = default;
    // Takes the combination for Id; false with Reason when the desktop refuses it (another
    // program holds it).
    virtual bool Register(int Id, uint32_t Value, std::string& Reason) = 0;
    virtual void Unregister(int Id) = 0;
    // False when the desktop offers no global hot keys at all.
    virtual bool Available() const = 0;

    static TGlobalHotKeys& Current();
    // nullptr restores the default; the caller keeps ownership.
    static void SetCurrent(TGlobalHotKeys* HotKeys);
};

} // namespace kastelo::vcl
