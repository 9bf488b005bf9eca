#include "platform/vcl/UiClock.h"

#include <gtest/gtest.h>

namespace kastelo::vcl
{
namespace
{

TEST(ManualUiClock, FiresDueTimersInTimeOrderAndRepeats)
{
    TManualUiClock clock;
    std::vector<std::pair<char, int64_t>> fired;
    auto a = clock.CreateTimer();
    auto b = clock.CreateTimer();
    a->SetInterval(30);
    b->SetInterval(50);
    const int64_t t0 = clock.NowMs();
    a->OnTimer = [&]() { fired.push_back({'a', clock.NowMs() - t0}); };
    b->OnTimer = [&]() {
        fired.push_back({'b', clock.NowMs() - t0});
        b->Stop();
    };
    a->Start();
    b->Start();
    EXPECT_EQ(clock.ActiveTimers(), 2);
    clock.Advance(100);
    EXPECT_EQ(fired, (std::vector<std::pair<char, int64_t>>{{'a', 30}, {'b', 50}, {'a', 60}, {'a', 90}}));
    EXPECT_EQ(clock.NowMs() - t0, 100);
    EXPECT_EQ(clock.ActiveTimers(), 1);
    // A handler that changes the interval changes the next period.
    fired.clear();
    a->OnTimer = [&]() {
        fired.push_back({'a', clock.NowMs() - t0});
        a->SetInterval(5);
    };
    clock.Advance(31);
    EXPECT_EQ(fired, (std::vector<std::pair<char, int64_t>>{{'a', 120}, {'a', 125}, {'a', 130}}));
}

TEST(UiClock, CurrentIsTheInstalledClock)
{
    TManualUiClock clock;
    {
        TScopedUiClock scoped(clock);
        EXPECT_EQ(&TUiClock::Current(), &clock);
    }
    EXPECT_NE(&TUiClock::Current(), &clock);
}

} // namespace
} // namespace kastelo::vcl
