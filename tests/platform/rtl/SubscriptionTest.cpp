// Hooks and their subscription tokens: a handler lives as long as its token, a newer handler
// replaces an older one, and neither side's death leaves the other with a dangling call.
#include "platform/rtl/Subscription.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kastelo
{
namespace
{

// A subscriber that reads its own heap data when called: a call after it died is a
// use-after-free.
struct TListener {
    TListener(THook<int(int)>& Hook, std::string Name) : Name(std::move(Name))
    {
        Sub = Hook.Subscribe([this](int v) {
            Heard.push_back(this->Name + std::to_string(v));
            return v + 1;
        });
    }
    std::string Name;
    std::vector<std::string> Heard;
    TSubscription Sub;
};

TEST(Hook, AHandlerLivesAsLongAsItsToken)
{
    THook<int(int)> hook;
    EXPECT_FALSE(hook);
    EXPECT_EQ(hook(1), 0) << "no handler: the default result";
    auto a = std::make_unique<TListener>(hook, "a");
    EXPECT_EQ(hook(1), 2);
    auto b = std::make_unique<TListener>(hook, "b");
    EXPECT_EQ(hook(2), 3);
    a.reset(); // the replaced handler's token unhooks nothing
    EXPECT_EQ(hook(3), 4);
    EXPECT_EQ(b->Heard, (std::vector<std::string>{"b2", "b3"}));
    b.reset();
    EXPECT_FALSE(hook);
    EXPECT_EQ(hook(4), 0);
}

TEST(Hook, ATokenOutlivingItsHookAndClearsAndMovesAreHarmless)
{
    TSubscription late;
    {
        THook<void()> hook;
        late = hook.Subscribe([] {});
        EXPECT_TRUE(hook);
    }
    late.Reset(); // the hook died first
    EXPECT_FALSE(late);

    THook<void(int&)> hook;
    int calls = 0;
    auto sub = hook.Subscribe([&](int& n) { ++n, ++calls; });
    hook = nullptr; // the data module's shut-down: whoever subscribed
    int n = 0;
    hook(n);
    EXPECT_EQ(calls, 0);
    sub = hook.Subscribe([&](int& m) { m += 10; });
    THook<void(int&)> moved = std::move(hook); // takes the handler; the token belongs to the old
    moved(n);
    EXPECT_EQ(n, 10);
    sub.Reset();
    moved(n);
    EXPECT_EQ(n, 20) << "the token unhooks only its own hook";
    moved = [](int& m) { m = -1; }; // a plain function
    moved(n);
    EXPECT_EQ(n, -1);
}

TEST(Hook, AHandlerMayDropItsOwnTokenWhileItRuns)
{
    THook<void()> hook;
    struct TOneShot {
        TSubscription Sub;
    };
    auto one = std::make_unique<TOneShot>();
    std::string seen;
    one->Sub = hook.Subscribe([&, captured = std::string("kept while running")] {
        one.reset(); // the subscriber goes inside its own call
        seen = captured;
    });
    hook();
    EXPECT_EQ(seen, "kept while running");
    EXPECT_FALSE(hook);
}

TEST(Hook, FiredOnAnotherThreadWhileTheTokenGoes)
{
    THook<void(int)> hook;
    std::atomic<int> sum{0};
    auto sub = std::make_unique<TSubscription>(hook.Subscribe([&](int v) { sum += v; }));
    std::thread fire([&] {
        for (int i = 0; i < 20000; ++i)
            hook(1);
    });
    sub.reset();
    fire.join();
    const int after = sum.load();
    hook(1);
    EXPECT_EQ(sum.load(), after) << "no call starts after the token went";
}

} // namespace
} // namespace kastelo
