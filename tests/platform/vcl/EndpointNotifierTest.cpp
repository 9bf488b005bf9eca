/*
 * Checks that a Qt event loop delivers messages posted by another process to a TMessageEndpoint
 * once a TEndpointNotifier is attached to it. A forked child posts two messages to the parent's
 * handle, and the endpoint's callback ends the loop after the second.
 */
#include "platform/vcl/EndpointNotifier.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/win/Messages.h"
#include "tests/support/TempDir.h"

namespace kastelo::vcl
{
namespace
{

TEST(EndpointNotifier, MessagesOfAnotherProcessAreServedByTheEventLoop)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    test::TempDir dir("kastelo-qtep");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);

    QEventLoop loop;
    std::vector<int64_t> got;
    auto ep = TMessageEndpoint::Create("TKasteloMain", true, [&](const TMessage& m) -> int64_t {
        got.push_back(m.WParam);
        if (got.size() == 2) loop.quit();
        return 1;
    });
    TEndpointNotifier notifier(*ep);
    const HWND h = ep->Handle();
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and destructors of the copied Qt state; status 0 means that
    // both posts succeeded.
    if (pid == 0) ::_exit(PostMessage(h, 0xC100, 1, -1) && PostMessage(h, 0xC100, 6, -1) ? 0 : 1);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit); // only reached when the messages never come
    loop.exec();
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(got, (std::vector<int64_t>{1, 6}));
}

} // namespace
} // namespace kastelo::vcl
