/*
 * Watches wiping storage through a global release hook. The static Hook finds the live probe
 * through g_probe, checks the released block and appends the result to blocks_, which the counting
 * methods read under the same mutex.
 */
#include "tests/support/WipeProbe.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "platform/rtl/Wipe.h"

namespace kastelo::test
{

namespace
{
std::atomic<TWipeProbe*> g_probe{nullptr};
}

TWipeProbe::TWipeProbe()
{
    TWipeProbe* expected = nullptr;
    // The exchange succeeds only from null, so a second probe throws before it touches the hook.
    if (!g_probe.compare_exchange_strong(expected, this)) throw std::logic_error("one TWipeProbe at a time");
    SetWipeReleaseHook(&TWipeProbe::Hook);
}

TWipeProbe::~TWipeProbe()
{
    SetWipeReleaseHook(nullptr);
    g_probe.store(nullptr);
}

void TWipeProbe::Hook(const void* P, std::size_t Size)
{
    TWipeProbe* probe = g_probe.load();
    if (!probe) return;
    const auto* b = static_cast<const uint8_t*>(P);
    bool wiped = true;
    // Stops at the first byte that differs; a block of size 0 counts as wiped.
    for (std::size_t i = 0; i < Size; ++i)
        if (b[i] != kWipeByte) {
            wiped = false;
            break;
        }
    // The scan is done before the lock, which guards only the list.
    std::lock_guard<std::mutex> lock(probe->mutex_);
    probe->blocks_.push_back(Block{Size, wiped});
}

std::vector<TWipeProbe::Block> TWipeProbe::Blocks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
}

std::size_t TWipeProbe::CountOfSize(std::size_t Size) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const Block& b : blocks_)
        n += b.Size == Size;
    return n;
}

std::size_t TWipeProbe::Unwiped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const Block& b : blocks_)
        n += !b.Wiped;
    return n;
}

void TWipeProbe::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.clear();
}

} // namespace kastelo::test
