// The remote-call client waiting for a reply on the Qt main thread: a server-to-client notice, a
// timer and a click that arrive during the wait all come after the reply.
#include <QEventLoop>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

#include "core/rpc/ngClient.h"
#include "core/transport/ngTCPTransport.h"
#include "platform/vcl/QtMainThread.h"
#include "tests/peer/PeerServer.h"
#include "tests/support/QtTestApp.h"

namespace kastelo::vcl
{
namespace
{

using peer::TPeerConnection;
using peer::TPeerServer;

// The events are built in the constructor on the main thread, where the widget's size and position
// may be read. Posting only hands them over to Qt, which then owns them, so an object serves for
// one click.
struct TClick {
    QWidget* target;
    std::unique_ptr<QMouseEvent> press, release;
    explicit TClick(QWidget* w) : target(w)
    {
        const QPointF p(w->width() / 2.0, w->height() / 2.0);
        press = std::make_unique<QMouseEvent>(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton,
                                              Qt::LeftButton, Qt::NoModifier);
        release = std::make_unique<QMouseEvent>(QEvent::MouseButtonRelease, p, w->mapToGlobal(p),
                                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    }
    // Any thread.
    void Post()
    {
        QCoreApplication::postEvent(target, press.release());
        QCoreApplication::postEvent(target, release.release());
    }
};

TEST(QtReplyWait, NoticeTimerAndClickComeAfterTheReply)
{
    TQtMainThread impl;
    TScopedMainThread scoped(impl);
    TMainThread::SetMainThread();

    // Declared before the button, the client and the timer, whose callbacks write to it, so it
    // outlives them.
    std::vector<std::string> log;
    auto has = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) != log.end(); };
    // A missing entry gives the log's length and would look late, which is why the final loop
    // checks has() as well.
    auto at = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
    QPushButton button("Refresh");
    button.resize(90, 30);
    button.show();
    QObject::connect(&button, &QPushButton::clicked, [&]() { log.push_back("click"); });
    TClick click(&button);

    TPeerServer server;
    // Atomic because the method handler sets it while the main thread is waiting in the call.
    std::atomic<bool> sent{false};
    server.AddMethod("GetRecords", [&](TPeerConnection& conn, const std::vector<Variant>&) {
        // While the call runs: the server tells the client that data changed, and the user clicks.
        const auto r = conn.CallClient("DbDataChanged",
                                       VarArrayOf({Variant(u"db"), Variant::Null(), Variant(int32_t(1))}));
        click.Post();
        sent = r.Answered && !r.IsError;
        // The client's timer falls due while the reply is outstanding.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        // Returning this value completes the client's call; the notice, the click and the timer
        // have all come up by then.
        return Variant(int32_t(7));
    });
    server.Start();

    auto* transport = new TngTCPTransport();
    transport->SetHost("127.0.0.1");
    transport->SetPort(server.Port());
    TngClient client(transport, 1, 10000);
    client.ApplicationName = "QtWaitTest";
    // The method body only queues a notification and returns. That lets the server's nested call
    // be answered during the wait, while OnNotify runs later from the event loop.
    client.RegisterMethod(
        "DbDataChanged", [](TngClient& cl, const std::vector<Variant>&, Variant*) { cl.PostNotify(1, 0); }, 3,
        false);
    client.OnNotify = [&](int code, intptr_t) { log.push_back("notice " + std::to_string(code)); };
    client.SetConnected(true);

    QTimer timer;
    timer.setSingleShot(true);
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&]() { log.push_back("timer"); });
    // Started just before the call: due after 1 ms, while the server sleeps for 40 ms before it
    // replies.
    timer.start();

    // Blocks the main thread until the reply is in. The entry logged right after it marks the
    // border between the wait and the normal event loop.
    const Variant result = client.CallNoParams("GetRecords");
    log.push_back("reply");
    EXPECT_EQ(VarToInt(result), 7);
    EXPECT_TRUE(sent);
    EXPECT_EQ(log, std::vector<std::string>{"reply"}) << "nothing ran inside the wait";

    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    // Ends the loop as soon as the three late entries are logged; the 10-second timer below bounds
    // the wait if one never comes.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
        if (has("notice 1") && has("timer") && has("click")) loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
    for (const char* late : {"notice 1", "timer", "click"}) {
        EXPECT_TRUE(has(late)) << late;
        // Since "reply" is at index 0, each of the others must have an index of at least 1.
        EXPECT_GT(at(late), at("reply")) << late;
    }
    // The client disconnects first, while the server is still running to see it go.
    client.SetConnected(false);
    server.Stop();
}

} // namespace
} // namespace kastelo::vcl
