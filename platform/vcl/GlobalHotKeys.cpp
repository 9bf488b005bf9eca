#include "platform/vcl/GlobalHotKeys.h"

namespace kastelo::vcl
{

namespace
{

// The desktop without a global hot-key service (offscreen, Wayland without the portal): nothing
// is taken, and nothing is refused.
class TNoGlobalHotKeys : public TGlobalHotKeys
{
public:
    bool Register(int, uint32_t, std::string&) override { return true; }
    void Unregister(int) override {}
    bool Available() const override { return false; }
};

TGlobalHotKeys* g_current = nullptr;

} // namespace

TGlobalHotKeys& TGlobalHotKeys::Current()
{
    static TNoGlobalHotKeys none;
    return g_current ? *g_current : none;
}

void TGlobalHotKeys::SetCurrent(TGlobalHotKeys* HotKeys)
{
    g_current = HotKeys;
}

} // namespace kastelo::vcl
