#include "platform/rtl/MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/FakeClock.h"

using namespace kastelo;
using kastelo::test::TFakeClock;
using kastelo::test::TScopedClock;

namespace
{

class MainThreadTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(TMainThread::IsMainThread()); }
    TPlainMainThread impl;
    TScopedMainThread scoped{impl};
};

TEST_F(MainThreadTest, PostedWorkWaitsForTheMainLoop)
{
    std::atomic<int> ran{0};
    std::thread([&] {
        EXPECT_FALSE(TMainThread::IsMainThread());
        TMainThread::Post([&] { ++ran; });
    }).join();
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(TMainThread::ProcessMessages(pmPaint)); // synchronised work only
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(TMainThread::ProcessMessages(pmNone));
    EXPECT_EQ(ran.load(), 0);
    TMainThread::ProcessPending();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(impl.PendingCount(), 0u);
}

TEST_F(MainThreadTest, SynchronizeBlocksUntilTheMainThreadRunsIt)
{
    std::atomic<bool> returned{false};
    TThreadId ranOn = 0;
    std::thread worker([&] {
        TMainThread::Synchronize([&] { ranOn = GetCurrentThreadId(); });
        returned = true;
    });
    // Wait until the work is queued, then run it in a paint-only pump.
    while (impl.PendingCount() == 0)
        std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    TMainThread::ProcessMessages(pmPaint);
    worker.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(ranOn, TMainThread::MainThreadId());

    // On the main thread it runs at once; exceptions reach the caller in both cases.
    int direct = 0;
    TMainThread::Synchronize([&] { direct = 1; });
    EXPECT_EQ(direct, 1);
    std::string caught;
    std::thread thrower([&] {
        try {
            TMainThread::Synchronize([] { throw std::runtime_error("from main"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    while (impl.PendingCount() == 0)
        std::this_thread::yield();
    TMainThread::ProcessMessages(pmAll);
    thrower.join();
    EXPECT_EQ(caught, "from main");
}

// The reply wait of a remote call on the main thread: synchronised work from another thread runs
// inside the wait in pump mode 1, posted work does not, and the reply event ends the wait.
TEST_F(MainThreadTest, ReplyWaitRunsSynchronisedWorkOnly)
{
    TEvent reply;
    std::atomic<int> syncRan{0}, postRan{0};
    std::thread listener([&] {
        TMainThread::Post([&] { ++postRan; });
        TMainThread::Synchronize([&] { ++syncRan; }); // blocks until the waiting main thread runs it
        reply.SetEvent();
    });
    while (true) {
        ASSERT_TRUE(TMainThread::ProcessMessages(pmPaint));
        TMsgWaitResult r = TMainThread::MsgWaitForEvent(reply, 10000);
        ASSERT_NE(r, TMsgWaitResult::Timeout);
        if (r == TMsgWaitResult::Signaled) break;
    }
    listener.join();
    EXPECT_EQ(syncRan.load(), 1);
    EXPECT_EQ(postRan.load(), 0);
    TMainThread::ProcessPending();
    EXPECT_EQ(postRan.load(), 1);
}

TEST_F(MainThreadTest, MsgWaitReportsOnlyNewInputAndTimesOutOnTheClock)
{
    TFakeClock clock;
    TScopedClock scopedClock(clock);
    TEvent never;
    TMainThread::Post([] {});
    EXPECT_EQ(TMainThread::MsgWaitForEvent(never, 0), TMsgWaitResult::Input);
    // The posted work is still queued but no longer new: the wait runs into its timeout.
    std::thread advancer([&] {
        ASSERT_TRUE(clock.WaitForWaiters(1));
        clock.Advance(120000);
    });
    EXPECT_EQ(TMainThread::MsgWaitForEvent(never, 120000), TMsgWaitResult::Timeout);
    advancer.join();
    EXPECT_EQ(impl.PendingCount(), 1u);
    TMainThread::ProcessPending();
}

TEST_F(MainThreadTest, QuitEndsRunAndStaysPendingForWaits)
{
    std::vector<int> order;
    TMainThread::Post([&] { order.push_back(1); });
    TMainThread::Post([&] {
        order.push_back(2);
        std::thread([] { TMainThread::PostQuit(); }).join();
    });
    TMainThread::Run();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // A quit during a wait: ProcessMessages reports it until the main loop takes it.
    TMainThread::PostQuit();
    EXPECT_FALSE(TMainThread::ProcessMessages(pmPaint));
    TEvent e;
    EXPECT_EQ(TMainThread::MsgWaitForEvent(e, 0), TMsgWaitResult::Input);
    EXPECT_FALSE(TMainThread::ProcessMessages(pmPaint));
    TMainThread::Run(); // takes the quit
    EXPECT_TRUE(TMainThread::ProcessMessages(pmAll));
}

TEST_F(MainThreadTest, OtherThreadsHaveTheirOwnQueue)
{
    TEvent ready, stop;
    std::atomic<TThreadId> id{0};
    std::atomic<bool> sawQuit{false};
    std::atomic<int> ran{0};
    std::thread listener([&] {
        id = GetCurrentThreadId();
        TMainThread::ProcessMessages(pmAll); // creates the queue
        ready.SetEvent();
        while (TMainThread::ProcessMessages(pmAll))
            TMainThread::MsgWaitForEvent(stop, 10000);
        sawQuit = true;
    });
    ASSERT_EQ(ready.WaitFor(10000), wrSignaled);
    EXPECT_TRUE(TMainThread::PostToThread(id, [&] { ++ran; }));
    EXPECT_TRUE(TMainThread::PostThreadQuit(id));
    listener.join();
    EXPECT_TRUE(sawQuit.load());
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(TMainThread::PostThreadQuit(id)); // its queue went with it
    // The main thread's own work and quits stayed untouched.
    EXPECT_TRUE(TMainThread::ProcessMessages(pmAll));
}

TEST_F(MainThreadTest, ExceptionsOfPostedWorkGoToTheHandler)
{
    std::string seen;
    TMainThread::SetExceptionHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            seen = x.what();
        }
    });
    int after = 0;
    TMainThread::Post([] { throw std::runtime_error("bad work"); });
    TMainThread::Post([&] { after = 1; });
    TMainThread::ProcessPending();
    TMainThread::SetExceptionHandler(nullptr);
    EXPECT_EQ(seen, "bad work");
    EXPECT_EQ(after, 1);
}

TEST_F(MainThreadTest, ThreadWaitForKeepsSynchronisedWorkRunning)
{
    // Repeated: work queued just while the main thread finds its queue empty must still wake it.
    for (int i = 0; i < 50; ++i) {
        std::atomic<int> ran{0};
        TAnonymousThread t([&](TThread&) { TThread::Synchronize([&] { ++ran; }); });
        t.Start();
        t.WaitFor(); // would deadlock if the wait did not run synchronised work
        ASSERT_EQ(ran.load(), 1);
    }
}

TEST_F(MainThreadTest, ForkedChildTakesTheForkingThreadAsMain)
{
    int status = -1;
    std::thread([&] {
        pid_t pid = fork();
        if (pid == 0) _exit(TMainThread::IsMainThread() ? 0 : 1);
        waitpid(pid, &status, 0);
    }).join();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(TMainThread::IsMainThread()); // the parent is unchanged
}

// A thread that asked before forking (and so holds a cached thread id) is still the main thread
// of the child it forks.
TEST_F(MainThreadTest, ThreadThatAskedBeforeForkingIsMainInTheChild)
{
    int status = -1;
    bool mainBeforeFork = true;
    std::thread([&] {
        mainBeforeFork = TMainThread::IsMainThread();
        pid_t pid = fork();
        if (pid == 0) _exit(TMainThread::IsMainThread() ? 0 : 1);
        waitpid(pid, &status, 0);
    }).join();
    EXPECT_FALSE(mainBeforeFork);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(TMainThread::IsMainThread());
}

// An implementation of its own (as the GUI program installs one) receives all main-thread work.
TEST(MainThreadImpl, InstalledImplementationCarriesTheWork)
{
    class TCountingImpl : public TMainThreadImpl
    {
    public:
        void Enqueue(std::function<void()> Fn, bool Sync) override
        {
            (Sync ? syncs : posts)++;
            queue.Enqueue(std::move(Fn), Sync);
        }
        void PostQuit() override { queue.PostQuit(); }
        bool ProcessMessages(TPumpMode Mode) override { return queue.ProcessMessages(Mode); }
        TMsgWaitResult MsgWait(TEvent& Event, uint32_t TimeoutMs) override
        {
            ++waits;
            return queue.MsgWait(Event, TimeoutMs);
        }
        void Run() override {}
        std::atomic<int> posts{0}, syncs{0}, waits{0};
        TThreadQueue queue;
    } impl;
    TScopedMainThread scoped(impl);
    TEvent done;
    std::thread worker([&] {
        TMainThread::Post([] {});
        TMainThread::Synchronize([] {});
        done.SetEvent();
    });
    EXPECT_EQ(TMainThread::WaitForReply(done, INFINITE, pmPaint), TReplyWaitResult::Replied);
    worker.join();
    EXPECT_EQ(impl.posts.load(), 1);
    EXPECT_EQ(impl.syncs.load(), 1);
    EXPECT_GE(impl.waits.load(), 1);
    EXPECT_EQ(impl.queue.PendingCount(), 1u); // the posted work waits for the main loop
    impl.queue.ProcessMessages(pmAll);
}

// ---- the reply wait -------------------------------------------------------------------------

class ReplyWaitTest : public MainThreadTest
{
protected:
    TFakeClock clock;
    TScopedClock scopedClock{clock};
    TEvent reply;
};

TEST_F(ReplyWaitTest, TimesOutOnTheClock)
{
    std::thread advancer([&] {
        ASSERT_TRUE(clock.WaitForWaiters(1));
        clock.Advance(120000);
    });
    uint64_t start = clock.TickCount64();
    EXPECT_EQ(TMainThread::WaitForReply(reply, 120000, pmPaint), TReplyWaitResult::TimedOut);
    advancer.join();
    EXPECT_GE(clock.TickCount64() - start, 120000u);
}

TEST_F(ReplyWaitTest, ActivityRestartsTheTimeout)
{
    std::atomic<bool> activity{false};
    std::thread server([&] {
        ASSERT_TRUE(clock.WaitForWaiters(1));
        activity = true; // a packet for this request is being read
        clock.Advance(120000);
        while (activity.load())
            std::this_thread::yield(); // the wait took the mark
        ASSERT_TRUE(clock.WaitForWaiters(1));
        clock.Advance(119000);
        reply.SetEvent();
    });
    EXPECT_EQ(TMainThread::WaitForReply(reply, 120000, pmPaint, &activity), TReplyWaitResult::Replied);
    server.join();

    // Without activity the second period ends the wait.
    reply.ResetEvent();
    std::thread silent([&] {
        ASSERT_TRUE(clock.WaitForWaiters(1));
        activity = true;
        clock.Advance(1000);
        while (activity.load())
            std::this_thread::yield();
        ASSERT_TRUE(clock.WaitForWaiters(1));
        clock.Advance(1000);
    });
    EXPECT_EQ(TMainThread::WaitForReply(reply, 1000, pmPaint, &activity), TReplyWaitResult::TimedOut);
    silent.join();
}

TEST_F(ReplyWaitTest, ModeOneRunsSynchronisedWorkModeZeroDoesNot)
{
    std::atomic<int> ran{0};
    std::thread listener([&] {
        TMainThread::Synchronize([&] { ++ran; }); // needs the waiting main thread
        reply.SetEvent();
    });
    EXPECT_EQ(TMainThread::WaitForReply(reply, INFINITE, pmPaint), TReplyWaitResult::Replied);
    listener.join();
    EXPECT_EQ(ran.load(), 1);

    reply.ResetEvent();
    std::thread queuer([&] {
        TMainThread::Queue([&] { ++ran; });
        reply.SetEvent();
    });
    EXPECT_EQ(TMainThread::WaitForReply(reply, 5000, pmNone), TReplyWaitResult::Replied);
    queuer.join();
    EXPECT_EQ(ran.load(), 1); // still queued
    TMainThread::CheckSynchronize();
    EXPECT_EQ(ran.load(), 2);

    // Mode 0 times out on the clock as well.
    reply.ResetEvent();
    std::thread advancer([&] {
        ASSERT_TRUE(clock.WaitForWaiters(1));
        clock.Advance(5000);
    });
    EXPECT_EQ(TMainThread::WaitForReply(reply, 5000, pmNone), TReplyWaitResult::TimedOut);
    advancer.join();
}

TEST_F(ReplyWaitTest, QuitEndsTheWaitAndStaysPending)
{
    std::thread poster([] { TMainThread::PostQuit(); });
    poster.join();
    EXPECT_EQ(TMainThread::WaitForReply(reply, INFINITE, pmPaint), TReplyWaitResult::QuitSeen);
    EXPECT_FALSE(TMainThread::ProcessMessages(pmAll));
    TMainThread::Run();

    // A worker thread waiting in mode 2 sees a quit posted to its own queue.
    std::atomic<TThreadId> id{0};
    TEvent ready;
    std::atomic<int> result{-1};
    std::thread worker([&] {
        TMainThread::ProcessMessages(pmAll);
        id = GetCurrentThreadId();
        ready.SetEvent();
        result = static_cast<int>(TMainThread::WaitForReply(reply, INFINITE, pmAll));
    });
    ASSERT_EQ(ready.WaitFor(INFINITE), wrSignaled);
    ASSERT_TRUE(TMainThread::PostThreadQuit(id));
    worker.join();
    EXPECT_EQ(result.load(), static_cast<int>(TReplyWaitResult::QuitSeen));
}

} // namespace
