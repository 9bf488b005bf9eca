/*
 * Tests the Qt main-thread pump: what may run while the main thread waits for a reply, and what
 * has to wait until afterwards. In the pmPaint mode only synchronised work runs, while posted
 * work, timers and input stay back; pmAll lets posted work and input through. Each test installs
 * its own TQtMainThread through TScopedMainThread and declares the current thread the main one
 * before it uses TMainThread.
 */
#include "platform/vcl/QtMainThread.h"

#include <QEventLoop>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "tests/support/QtTestApp.h"

namespace kastelo::vcl
{
namespace
{

// Events in the order the main thread saw them.
struct TLog {
    // No lock is needed: additions made for a worker thread are passed to the main thread through
    // Post or Synchronize.
    std::vector<std::string> entries;
    void Add(const std::string& s) { entries.push_back(s); }
    bool Has(const std::string& s) const
    {
        return std::find(entries.begin(), entries.end(), s) != entries.end();
    }
    size_t IndexOf(const std::string& s) const
    {
        // A missing entry gives entries.size(), which would pass a check for "later than", so
        // presence has to be checked separately with Has.
        return static_cast<size_t>(std::find(entries.begin(), entries.end(), s) - entries.begin());
    }
};

// A click as two input events, made on the main thread; PostClick may run on any thread.
struct TClick {
    QWidget* target;
    std::unique_ptr<QMouseEvent> press, release;
    explicit TClick(QWidget* w) : target(w)
    {
        // The centre of the widget, so an 80 by 30 button is hit at (40, 15). The global position
        // needs the widget's place on the screen, hence the construction on the main thread.
        const QPointF p(w->width() / 2.0, w->height() / 2.0);
        press = std::make_unique<QMouseEvent>(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton,
                                              Qt::LeftButton, Qt::NoModifier);
        release = std::make_unique<QMouseEvent>(QEvent::MouseButtonRelease, p, w->mapToGlobal(p),
                                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    }
};

void PostClick(TClick& click)
{
    // postEvent takes ownership of the event, so the pointers are released here and a TClick can
    // be posted only once.
    QCoreApplication::postEvent(click.target, click.press.release());
    QCoreApplication::postEvent(click.target, click.release.release());
}

// The remote-call client's wait with pump mode 1.
void WaitForReply(TMainThreadImpl& impl, TEvent& reply)
{
    for (;;) {
        // Pumping comes before each wait so that work a listener thread is blocked on gets done.
        // Input and Timeout both lead back to the pump; only the signalled event ends the loop.
        impl.ProcessMessages(pmPaint);
        if (impl.MsgWait(reply, 10000) == TMsgWaitResult::Signaled) return;
    }
}

// Runs the main loop until Done() or a generous guard time.
void RunUntil(const std::function<bool()>& done)
{
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
        if (done()) loop.quit();
    });
    // The guard only ends the loop and reports nothing, so callers must check their condition
    // again afterwards.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
}

TEST(QtMainThread, NoticeTimerAndClickWaitUntilTheReplyIsIn)
{
    TQtMainThread impl;
    TScopedMainThread scoped(impl);
    TMainThread::SetMainThread();
    TLog log;
    QPushButton button("Press");
    button.resize(80, 30);
    button.show();
    QObject::connect(&button, &QPushButton::clicked, [&]() { log.Add("click"); });
    QTimer timer;
    timer.setSingleShot(true);
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&]() { log.Add("timer"); });
    timer.start();

    TEvent reply;
    TClick click(&button);
    std::atomic<int> heldDuringWait{-1};
    std::thread listener([&]() {
        // A server-to-client notice handed to the main thread as posted work.
        TMainThread::Post([&]() { log.Add("notice"); });
        // Synchronised work runs inside the wait.
        TMainThread::Synchronize([&]() { log.Add("sync1"); });
        // The user clicks meanwhile.
        PostClick(click);
        // Synchronize blocks this thread until the main thread has run the work, so the click was
        // already queued while the main thread was still waiting.
        TMainThread::Synchronize([&]() { log.Add("sync2"); });
        // The timer is due by now; another pump must still not fire it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        TMainThread::Synchronize([&]() {
            log.Add("sync3");
            heldDuringWait = impl.HeldInputCount();
        });
        // Set last, after three synchronised calls have completed, so the wait cannot end before
        // they are logged.
        reply.SetEvent();
    });
    WaitForReply(impl, reply);
    log.Add("reply");
    listener.join();

    // The notice was posted before sync1 yet is absent here: posted work stays back during the
    // wait even when it is older than synchronised work.
    EXPECT_EQ(log.entries, (std::vector<std::string>{"sync1", "sync2", "sync3", "reply"}));
    EXPECT_EQ(heldDuringWait, 2) << "press and release are held";

    RunUntil([&]() { return log.Has("notice") && log.Has("timer") && log.Has("click"); });
    EXPECT_TRUE(log.Has("notice"));
    EXPECT_TRUE(log.Has("timer"));
    EXPECT_TRUE(log.Has("click"));
    for (const char* late : {"notice", "timer", "click"})
        EXPECT_GT(log.IndexOf(late), log.IndexOf("reply")) << late;
    EXPECT_EQ(impl.HeldInputCount(), 0);
}

TEST(QtMainThread, PumpModeAllDispatchesEverything)
{
    TQtMainThread impl;
    TScopedMainThread scoped(impl);
    TMainThread::SetMainThread();
    TLog log;
    QPushButton button("Cancel");
    button.resize(80, 30);
    button.show();
    QObject::connect(&button, &QPushButton::clicked, [&]() { log.Add("click"); });
    TMainThread::Post([&]() { log.Add("posted"); });
    TClick click(&button);
    PostClick(click);
    // The same kind of click that pmPaint holds back is delivered by this single call.
    impl.ProcessMessages(pmAll);
    EXPECT_TRUE(log.Has("posted"));
    EXPECT_TRUE(log.Has("click")) << "a progress window's Cancel can be clicked during a call";
}

TEST(QtMainThread, MsgWaitReportsWorkTimeoutAndTheEvent)
{
    TQtMainThread impl;
    TScopedMainThread scoped(impl);
    TMainThread::SetMainThread();
    TEvent never;
    EXPECT_EQ(impl.MsgWait(never, 10), TMsgWaitResult::Timeout);
    TMainThread::Queue([]() {});
    EXPECT_EQ(impl.MsgWait(never, 5000), TMsgWaitResult::Input);
    // Takes the queued work out, so that the last wait has only the event to report.
    impl.ProcessMessages(pmPaint);
    TEvent set;
    set.SetEvent();
    EXPECT_EQ(impl.MsgWait(set, 5000), TMsgWaitResult::Signaled);
}

TEST(QtMainThread, RunEndsOnAQuitFromAnotherThread)
{
    TQtMainThread impl;
    TScopedMainThread scoped(impl);
    TMainThread::SetMainThread();
    TLog log;
    std::thread t([&]() {
        // This returns only after Run has executed the work, so the quit cannot overtake it.
        TMainThread::Synchronize([&]() { log.Add("work"); });
        TMainThread::PostQuit();
    });
    impl.Run();
    t.join();
    EXPECT_TRUE(log.Has("work"));
    // The quit was consumed: work posted now runs in the next pump.
    TMainThread::Post([&]() { log.Add("later"); });
    // The result is true because no quit is pending any more.
    EXPECT_TRUE(impl.ProcessMessages(pmAll));
    EXPECT_TRUE(log.Has("later"));
}

} // namespace
} // namespace kastelo::vcl
