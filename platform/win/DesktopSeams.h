#pragma once
#include <cstdint>

#include "platform/win/Messages.h"

namespace kastelo
{

class TNamedObject;

// Foreground rights have no counterpart on Linux desktops: the window manager decides. This seam
// records what callers ask so that tests can check it; the default does nothing and succeeds.
class TForegroundSeam
{
public:
    virtual ~TForegroundSeam() = default;
    virtual bool AllowSetForegroundWindow(uint32_t Pid);
    virtual bool SetForegroundWindow(HWND Wnd);
    // 0: no foreground window is known.
    virtual HWND GetForegroundWindow();

    static TForegroundSeam& Current();
    // nullptr restores the default; the caller keeps ownership.
    static void SetCurrent(TForegroundSeam* Seam);
};

// Integrity labels have no counterpart: the runtime folder's 0700 mode and the owner checks of
// the named objects stand in for them. Always succeeds.
bool SetObjectLowIntegrity(TNamedObject& Object);

// Text for a debugger, as OutputDebugString: written to standard error when KASTELO_DEBUG_OUTPUT
// is set, else dropped. A hook (tests) receives every text instead.
using TDebugOutputHook = void (*)(const char* Text);
void OutputDebugString(const char* Text);
void SetDebugOutputHook(TDebugOutputHook Hook);

} // namespace kastelo
