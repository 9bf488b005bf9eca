/*
 * Tests a clock whose time moves only by hand, the choice of the clock in force for a scope, and
 * the object that hears idle calls and filters Qt events. Advance runs the due handlers one after
 * another and shows each of them its own due time as NowMs, so the expected times are exact and
 * nothing sleeps. Events go out through sendEvent, which delivers before it returns, so no event
 * loop is needed.
 */
#include "platform/vcl/UiClock.h"
#include "platform/vcl/AppEvents.h"

#include <QCoreApplication>
#include <QKeyEvent>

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
    // The b timer stops itself at 50, so it has no entry at 100.
    EXPECT_EQ(fired, (std::vector<std::pair<char, int64_t>>{{'a', 30}, {'b', 50}, {'a', 60}, {'a', 90}}));
    EXPECT_EQ(clock.NowMs() - t0, 100);
    EXPECT_EQ(clock.ActiveTimers(), 1);
    // A handler that changes the interval changes the next period.
    fired.clear();
    a->OnTimer = [&]() {
        fired.push_back({'a', clock.NowMs() - t0});
        a->SetInterval(5);
    };
    // The clock goes from 100 to 131. The period that began at 90 still ends at 120, and the new
    // interval of 5 then gives 125 and 130.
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

TEST(UiClock, TheManualDateMovesWithTheTicksAndCrossesMidnight)
{
    TManualUiClock clock;
    clock.SetNow(46000.75); // 18:00
    // The date counts days, so six hours are 0.25. This step ends 1 ms before midnight and the
    // next one 1 ms after it, about 1.2e-8 days, within the tolerance of 1e-7.
    clock.Advance(6 * 3600 * 1000 - 1);
    EXPECT_LT(clock.Now(), 46001.0);
    clock.Advance(2);
    EXPECT_GE(clock.Now(), 46001.0);
    EXPECT_NEAR(clock.Now() - 46000.75, 0.25, 1e-7);
}

TEST(ApplicationEvents, IdleRunsOnceWithoutReentryAndAFilterMaySwallowEvents)
{
    TApplicationEvents events;
    int runs = 0;
    events.OnIdle = [&] {
        ++runs;
        events.DoIdle(); // a nested idle (a dialog's loop) does not run the handler again
    };
    events.DoIdle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(events.IdleCount(), 1);

    struct TCounting : QObject {
        int Delivered = 0;
        bool event(QEvent*) override { return ++Delivered > 0; }
    } target;
    int seen = 0;
    events.OnMessage = [&](QObject* r, QEvent* e) {
        if (r != &target || e->type() != QEvent::User) return false;
        ++seen;
        return true;
    };
    QEvent user(QEvent::User);
    QCoreApplication::sendEvent(&target, &user);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(target.Delivered, 0) << "swallowed before delivery";
    events.OnMessage = nullptr;
    QCoreApplication::sendEvent(&target, &user);
    EXPECT_EQ(target.Delivered, 1);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    EXPECT_TRUE(IsUserActivityEvent(&key));
    EXPECT_FALSE(IsUserActivityEvent(&user));
}

} // namespace
} // namespace kastelo::vcl
