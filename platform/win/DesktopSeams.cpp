/*
 * Answers foreground-window and debug-text calls through two process-wide atomic pointers, one to
 * a seam object and one to a hook function. While a pointer is null the built-in behaviour
 * applies: the default seam, or standard error if the environment asks for it.
 */
#include "platform/win/DesktopSeams.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace kastelo
{

namespace
{
TForegroundSeam defaultSeam;
std::atomic<TForegroundSeam*> currentSeam{nullptr};
std::atomic<TDebugOutputHook> debugHook{nullptr};
} // namespace

bool TForegroundSeam::AllowSetForegroundWindow(uint32_t)
{
    return true;
}

bool TForegroundSeam::SetForegroundWindow(HWND Wnd)
{
    return Wnd != 0;
}

HWND TForegroundSeam::GetForegroundWindow()
{
    return 0;
}

TForegroundSeam& TForegroundSeam::Current()
{
    TForegroundSeam* s = currentSeam.load();
    return s ? *s : defaultSeam;
}

void TForegroundSeam::SetCurrent(TForegroundSeam* Seam)
{
    currentSeam.store(Seam);
}

bool SetObjectLowIntegrity(TNamedObject&)
{
    return true;
}

void OutputDebugString(const char* Text)
{
    // Loaded once, so the pointer tested is the one called even when another thread resets the
    // hook meanwhile.
    if (TDebugOutputHook h = debugHook.load()) {
        h(Text);
        return;
    }
    if (std::getenv("KASTELO_DEBUG_OUTPUT") == nullptr) return;
    const size_t n = std::strlen(Text);
    if (::write(STDERR_FILENO, Text, n) < 0) {
    }
}

void SetDebugOutputHook(TDebugOutputHook Hook)
{
    debugHook.store(Hook);
}

} // namespace kastelo
