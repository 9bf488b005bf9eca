// The termination signals as events of the event loop: the process lives on, the loop hears the
// signal, and the previous actions come back with the watcher.
#include "platform/vcl/TerminationSignals.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <csignal>
#include <gtest/gtest.h>
#include <vector>

namespace kastelo::vcl
{
namespace
{

volatile std::sig_atomic_t g_previous = 0;
extern "C" void PreviousHandler(int Signal)
{
    g_previous = Signal;
}

TEST(TerminationSignals, EachSignalReachesTheLoopAndThePreviousActionsComeBack)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    for (const int sig : TTerminationSignals::Signals)
        std::signal(sig, PreviousHandler);
    {
        std::vector<int> heard;
        QEventLoop loop;
        TTerminationSignals watcher([&](int Signal) {
            heard.push_back(Signal);
            loop.quit();
        });
        EXPECT_THROW(TTerminationSignals([](int) {}), std::logic_error) << "one watcher at a time";
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
            ::raise(sig); // the process would end here without the watcher
            EXPECT_TRUE(heard.empty() || heard.back() != sig) << "nothing runs inside the handler";
            QTimer guard;
            guard.setSingleShot(true);
            QObject::connect(&guard, &QTimer::timeout, &loop, [&] { loop.exit(1); });
            guard.start(10000); // a bound for a broken watcher, not a wait
            EXPECT_EQ(loop.exec(), 0) << "signal " << sig << " reached the loop";
            ASSERT_FALSE(heard.empty());
            EXPECT_EQ(heard.back(), sig);
        }
        EXPECT_EQ(g_previous, 0) << "the previous handler no longer ran";
    }
    ::raise(SIGHUP);
    EXPECT_EQ(g_previous, SIGHUP) << "restored when the watcher went";
    for (const int sig : TTerminationSignals::Signals)
        std::signal(sig, SIG_DFL);
}

} // namespace
} // namespace kastelo::vcl
