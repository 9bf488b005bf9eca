/*
 * Exercises events, the tick clock, critical sections and thread objects with real threads.
 * Timeouts run on a fake clock installed for a scope, so long waits pass at once; several waits on
 * real threads are capped at ten seconds, so a hang there shows as a failure. TCountingThread
 * hands its findings to the test through plain fields that it writes before setting an event, and
 * the test reads them after waiting for that event.
 */
#include "platform/rtl/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

#include "platform/rtl/SyncObjs.h"
#include "tests/support/FakeClock.h"

using namespace kastelo;
using kastelo::test::TFakeClock;
using kastelo::test::TScopedClock;

namespace
{

// Reads the system's steady clock directly, so it measures real time even while the fake clock is
// installed.
double RealSecondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(TEvent, ManualResetWakesEveryWaiterAndStaysSet)
{
    TEvent e;
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (e.WaitFor(INFINITE) == wrSignaled) ++woke;
        });
    // The event stays set, so a waiter that arrives after this call returns too, and the test
    // needn't know whether the threads are waiting yet.
    e.SetEvent();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woke.load(), 3);
    EXPECT_EQ(e.WaitFor(0), wrSignaled);
    e.ResetEvent();
    EXPECT_EQ(e.WaitFor(0), wrTimeout);
}

TEST(TEvent, AutoResetReleasesOneWait)
{
    // Not manual reset, and set from the start: the first wait uses up the signal and the second
    // finds none.
    TEvent e(false, true);
    EXPECT_EQ(e.WaitFor(0), wrSignaled);
    EXPECT_EQ(e.WaitFor(0), wrTimeout);
}

TEST(TEvent, TimeoutFollowsTheClock)
{
    TFakeClock clock;
    TScopedClock scoped(clock);
    TEvent e;
    std::atomic<int> result{-1};
    auto start = std::chrono::steady_clock::now();
    std::thread t([&] { result = e.WaitFor(120000); });
    // The clock may move only once the thread is waiting. Advanced earlier, it would shift the
    // start of the wait too, and the thread would still be waiting at the join.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(119999);
    // One millisecond short of the timeout, so the initial -1 must still be there.
    EXPECT_EQ(result.load(), -1);
    clock.Advance(1);
    t.join();
    EXPECT_EQ(result.load(), wrTimeout);
    EXPECT_LT(RealSecondsSince(start), 5.0); // two minutes of clock time, no real waiting

    // A set during the wait wins over the timeout.
    std::thread u([&] { result = e.WaitFor(1000); });
    ASSERT_TRUE(clock.WaitForWaiters(1));
    e.SetEvent();
    u.join();
    EXPECT_EQ(result.load(), wrSignaled);
}

TEST(Clock, TickWrapsAt32Bits)
{
    // Starts 16 ticks below the 32-bit wrap. Adding 0x20 gives 0x100000010, whose low 32 bits are
    // 0x10, and the unsigned difference from 0xFFFFFFF0 is still 0x20.
    TFakeClock clock(0xFFFFFFF0ull);
    TScopedClock scoped(clock);
    uint32_t start = GetTickCount();
    clock.Advance(0x20);
    EXPECT_EQ(GetTickCount(), 0x10u);
    EXPECT_EQ(TicksSince(start, GetTickCount()), 0x20u);
    EXPECT_EQ(GetTickCount64(), 0x100000010ull);
    Sleep(500); // advances the fake clock
    EXPECT_EQ(GetTickCount64(), 0x100000010ull + 500);
}

TEST(TCriticalSection, RecursiveAndExclusive)
{
    TCriticalSection cs;
    cs.Enter();
    cs.Enter(); // the owner may enter again
    bool otherGot = true;
    // Tried from another thread, because the owner would get in again.
    std::thread([&] { otherGot = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGot);
    cs.Leave();
    std::thread([&] { otherGot = cs.TryEnter(); }).join();
    EXPECT_FALSE(otherGot); // still held once
    cs.Leave();
    std::thread([&] {
        otherGot = cs.TryEnter();
        // The thread that entered has to leave; otherwise the loops below would block for good.
        if (otherGot) cs.Leave();
    }).join();
    EXPECT_TRUE(otherGot);

    // Mutual exclusion under contention.
    long counter = 0;
    // The counter is a plain long, so two threads inside the section at once could lose an
    // increment and end below 40000.
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&] {
            for (int k = 0; k < 10000; ++k) {
                std::lock_guard<TCriticalSection> g(cs);
                ++counter;
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(counter, 40000);
}

class TCountingThread : public TThread
{
public:
    explicit TCountingThread(std::size_t Stack = kDefaultStackSize) : TThread(Stack) {}
    // The thread must be joined here: Loops and Running are destroyed before the base destructor
    // runs, and Execute uses them until it returns.
    ~TCountingThread() override { TerminateAndWait(); }
    std::atomic<int> Loops{0};
    std::size_t SeenStack = 0;
    int SeenNice = 0;
    TEvent Running;

protected:
    void Execute() override
    {
        pthread_attr_t attr;
        // Asks for the stack the running thread really has, not the size that was requested.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &SeenStack);
        pthread_attr_destroy(&attr);
        // Linux keeps a nice value for each thread, so a thread id is accepted where a process id
        // is expected.
        SeenNice = getpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()));
        // Set after the fields above are written, so whoever waits for it may read them.
        Running.SetEvent();
        while (!Terminated()) {
            ++Loops;
            std::this_thread::yield();
        }
        SetReturnValue(7);
    }
};

TEST(TThread, StartTerminateWaitFor)
{
    TCountingThread t(64 * 1024); // raised to the minimum
    EXPECT_EQ(t.StackSize(), TThread::kMinStackSize);
    // Set before Start; the nice value of 15 checked below shows that it reached the running
    // thread.
    t.SetPriority(tpLowest);
    t.Start();
    EXPECT_THROW(t.Start(), EThread);
    ASSERT_EQ(t.Running.WaitFor(10000), wrSignaled);
    EXPECT_NE(t.ThreadID(), GetCurrentThreadId());
    // The unsigned argument picks the overload with a timeout, which returns whether the thread
    // ended; WaitFor without one returns the thread's value.
    EXPECT_FALSE(t.WaitFor(0u));
    t.Terminate();
    EXPECT_EQ(t.WaitFor(), 7);
    EXPECT_TRUE(t.Finished());
    EXPECT_GE(t.SeenStack, TThread::kMinStackSize);
    EXPECT_EQ(t.SeenNice, 15); // lowering the priority is always allowed
    EXPECT_FALSE(t.FatalException());
}

TEST(TThread, CurrentThreadPriorityChangesOnlyTheCallingThread)
{
    const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()));
    int seen = 0;
    // Done in a thread of its own, since without privileges a lowered priority may be impossible
    // to raise again.
    std::thread([&] {
        SetCurrentThreadPriority(tpLowest);
        seen = getpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()));
    }).join();
    EXPECT_EQ(seen, 15);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId())), before);
}

TEST(TThread, ExceptionIsKeptAndOnTerminateRuns)
{
    std::atomic<bool> terminated{false};
    TAnonymousThread t([](TThread&) { throw EThread("boom"); });
    t.OnTerminate = [&](TThread&) { terminated = true; };
    t.Start();
    // Returns normally although the body threw: the exception is stored for the caller to inspect.
    // OnTerminate has run by then as well.
    t.WaitFor();
    EXPECT_TRUE(terminated.load());
    ASSERT_TRUE(t.FatalException());
    try {
        std::rethrow_exception(t.FatalException());
    } catch (const EThread& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
}

TEST(TThread, FreeOnTerminateDeletesItself)
{
    struct TSelfFreeing : TThread {
        TEvent* Gone;
        explicit TSelfFreeing(TEvent* G) : Gone(G) {}
        ~TSelfFreeing() override { Gone->SetEvent(); }
        void Execute() override {}
    };
    TEvent gone;
    auto* t = new TSelfFreeing(&gone);
    // Has to be set before Start. Afterwards the object may already be deleted, so t is not
    // touched again.
    t->FreeOnTerminate = true;
    t->Start();
    EXPECT_EQ(gone.WaitFor(10000), wrSignaled); // ASan reports a leak if it never frees
}

TEST(TThread, DestructorJoinsARunningThread)
{
    auto t = std::make_unique<TCountingThread>();
    t->Start();
    // Makes sure the destructor meets a thread inside Execute and not one that hasn't begun.
    ASSERT_EQ(t->Running.WaitFor(10000), wrSignaled);
    t.reset(); // terminates and joins
    SUCCEED();
}

} // namespace
