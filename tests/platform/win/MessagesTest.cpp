/*
 * Tests window-style messages between processes over Unix datagram sockets. An endpoint has a
 * handle and a socket file named after it in the runtime folder; posted messages wait there until
 * the owner calls ProcessMessages or WaitAndProcess, which return how many were handled. A send
 * waits for the handler's result, and within one thread it runs the handler directly. Tests that
 * need a second process fork one and report through its exit code; others write raw datagrams to
 * check what the receiver refuses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/win/Messages.h"
#include "platform/win/NamedObjects.h"
#include "platform/win/Processes.h"
#include "tests/support/TempDir.h"

using namespace kastelo;

namespace
{

class MessagesTest : public ::testing::Test
{
protected:
    // Each test gets its own runtime folder, so broadcasts and searches by class name meet only
    // the endpoints of that test.
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
    // The check is shared by the whole process. Resetting it here also covers a test that ends
    // early on a failed assertion.
    void TearDown() override { SetPeerCheck(nullptr); }

    // Runs Body in a child process; returns its exit code (-signal when a signal ended it).
    static int InChild(const std::function<int()>& Body)
    {
        const pid_t pid = ::fork();
        // The child never gets past this block: it must not go on with the test or destroy its
        // copy of the fixture. An exception becomes exit code 98, so it cannot be taken for a
        // result of the body.
        if (pid == 0) {
            int rc = 99;
            try {
                rc = Body();
            } catch (...) {
                rc = 98;
            }
            ::_exit(rc);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    std::vector<TMessage> received_;
    test::TempDir dir_{"kastelo-msg"};
};

TEST_F(MessagesTest, RegisteredMessageIsTheSameInEveryProcess)
{
    const uint32_t m = RegisterWindowMessage("kastelo_IntMessage");
    // The range that Windows reserves for registered messages.
    EXPECT_GE(m, 0xC000u);
    EXPECT_LE(m, 0xFFFFu);
    EXPECT_NE(m, RegisterWindowMessage("kastelo_IntMessage2"));
    EXPECT_EQ(InChild([m] { return RegisterWindowMessage("kastelo_IntMessage") == m ? 0 : 1; }), 0);
}

TEST_F(MessagesTest, PostedMessagesArriveWithTheSendersCredentials)
{
    auto ep = TMessageEndpoint::Create("TestWindow", true, [this](const TMessage& m) {
        received_.push_back(m);
        return 0;
    });
    const HWND h = ep->Handle();
    // The upper half of a handle is the id of the process that owns it.
    EXPECT_EQ(h >> 32, GetCurrentProcessId());
    EXPECT_TRUE(IsWindow(h));
    EXPECT_EQ(GetWindowThreadProcessId(h), GetCurrentProcessId());
    EXPECT_EQ(GetWindowClassName(h), "TestWindow");

    EXPECT_EQ(InChild([&] { return PostMessage(h, 0xC123, 7, -1) && PostMessage(h, 0xC123, 8, 42) ? 0 : 1; }),
              0);
    // One wait may take both messages or only the first, so the two counts are added.
    EXPECT_EQ(ep->WaitAndProcess(1000) + ep->WaitAndProcess(100), 2);
    ASSERT_EQ(received_.size(), 2u);
    EXPECT_EQ(received_[0].Msg, 0xC123u);
    EXPECT_EQ(received_[0].WParam, 7);
    EXPECT_EQ(received_[0].LParam, -1);
    EXPECT_EQ(received_[1].LParam, 42);
    EXPECT_NE(received_[0].SenderPid, GetCurrentProcessId());
    EXPECT_EQ(received_[0].SenderUid, ::geteuid());
}

TEST_F(MessagesTest, SendWaitsForTheAnswerOfAnotherProcess)
{
    // The pipe brings the handle over, which exists only once the child has created its endpoint.
    // The blocking read below also makes the parent wait for that moment.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto ep = TMessageEndpoint::Create("Answerer", false, [](const TMessage& m) { return m.WParam * 2; });
        const HWND h = ep->Handle();
        if (::write(fds[1], &h, sizeof h) != sizeof h) ::_exit(2);
        // Bounds the child's life: 200 waits of at most 50 ms end it after some ten seconds even
        // if the parent never kills it.
        for (int i = 0; i < 200; ++i)
            ep->WaitAndProcess(50);
        ::_exit(0);
    }
    ::close(fds[1]);
    HWND h = 0;
    ASSERT_EQ(::read(fds[0], &h, sizeof h), static_cast<ssize_t>(sizeof h));
    int64_t result = 0;
    EXPECT_TRUE(SendMessageTimeout(h, 0xC200, 21, 0, 5000, result));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(GetWindowClassName(h), "Answerer");
    EXPECT_EQ(GetWindowThreadProcessId(h), static_cast<uint32_t>(pid));
    // A message-only endpoint gets no broadcasts.
    EXPECT_EQ(BroadcastMessage(0xC200, 1, 1), 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    // The endpoint of a process that ended is no window, and a send to it fails at once.
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(SendMessageTimeout(h, 0xC200, 21, 0, 5000, result));
    EXPECT_FALSE(PostMessage(h, 0xC200, 21, 0));
}

TEST_F(MessagesTest, SendToAWindowOfTheSameThreadRunsItsHandler)
{
    auto ep = TMessageEndpoint::Create("Self", false, [](const TMessage& m) { return m.LParam + 1; });
    int64_t result = 0;
    // Nothing here processes messages, so within 10 ms this can succeed only by calling the
    // handler directly.
    ASSERT_TRUE(SendMessageTimeout(ep->Handle(), 0xC001, 0, 41, 10, result));
    EXPECT_EQ(result, 42);
}

// An owner may destroy its endpoint inside the endpoint's own handler (a close that a message
// starts): the dispatch that is running touches nothing of it afterwards, whether the message came
// from this thread or through the socket, and later messages of the same batch are not handled.
TEST_F(MessagesTest, AnEndpointDestroyedByItsOwnHandlerIsLeftAlone)
{
    std::unique_ptr<TMessageEndpoint> owned;
    int handled = 0;
    // The handler still reads the message after it has destroyed the endpoint, so the message must
    // not live inside the endpoint.
    auto destroyOnFirst = [&](const TMessage& m) -> int64_t {
        ++handled;
        owned.reset();
        return m.LParam;
    };
    owned = TMessageEndpoint::Create("Closing", false, destroyOnFirst);
    int64_t result = 0;
    EXPECT_TRUE(SendMessageTimeout(owned->Handle(), 0xC001, 0, 7, 10, result));
    EXPECT_EQ(result, 7);
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(handled, 1);

    handled = 0;
    owned = TMessageEndpoint::Create("Closing", false, destroyOnFirst);
    // The handler empties the owning pointer during ProcessMessages, so the call is made through a
    // plain pointer, which must not be used once it has returned.
    TMessageEndpoint* raw = owned.get();
    const HWND h = owned->Handle();
    ASSERT_TRUE(PostMessage(h, 0xC001, 0, 1));
    ASSERT_TRUE(PostMessage(h, 0xC001, 0, 2));
    // Two messages were waiting; the second goes with the endpoint and is not counted.
    EXPECT_EQ(raw->ProcessMessages(), 1);
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(IsWindow(h));
}

TEST_F(MessagesTest, SendTimesOutWhenNobodyAnswers)
{
    auto silent = TMessageEndpoint::Create("Silent", false, nullptr);
    const HWND h = silent->Handle();
    int64_t result = -5;
    // Another thread of this process asks, so the call goes through the socket.
    bool ok = true;
    // The main thread sits in join and processes nothing, so the send can only run out its 100 ms.
    // The flag starts as true, so the test passes only if the call really returns false.
    std::thread t([&] { ok = SendMessageTimeout(h, 0xC001, 0, 0, 100, result); });
    t.join();
    EXPECT_FALSE(ok);
}

TEST_F(MessagesTest, BroadcastReachesTopLevelWindows)
{
    int hits = 0;
    auto a = TMessageEndpoint::Create("TopA", true, [&](const TMessage&) { return ++hits; });
    auto b = TMessageEndpoint::Create("TopB", true, [&](const TMessage&) { return ++hits; });
    // Adding 100 makes a stray delivery stand out in the final count, which must stay at 2.
    auto hidden = TMessageEndpoint::Create("Hidden", false, [&](const TMessage&) { return hits += 100; });
    EXPECT_EQ(BroadcastMessage(0xC011, 11, -1), 2);
    a->WaitAndProcess(1000);
    b->WaitAndProcess(1000);
    hidden->ProcessMessages();
    EXPECT_EQ(hits, 2);
}

TEST_F(MessagesTest, MessagesOfAnotherUserAreDropped)
{
    auto ep = TMessageEndpoint::Create("Guarded", true, [this](const TMessage& m) {
        received_.push_back(m);
        return 0;
    });
    const HWND h = ep->Handle();
    if (::geteuid() == 0) {
        // A second user for real: the kernel reports the real user id of the sender.
        EXPECT_EQ(InChild([h] {
                      // Only the real user id changes. The effective id stays 0, so the child can
                      // still reach the socket, and the refusal has to come from the receiver.
                      // Exit code 3 means that the switch itself failed.
                      if (::setresuid(65534, 0, 0) != 0) return 3;
                      return PostMessage(h, 0xC001, 1, 2) ? 0 : 1;
                  }),
                  0);
        // The post succeeded for the sender; the message is dropped on the receiving side and does
        // not count as handled.
        EXPECT_EQ(ep->WaitAndProcess(1000), 0);
        EXPECT_TRUE(received_.empty());
    }
    // Through the credential check: the same message from this user is refused when the check
    // says no, and taken when it says yes.
    std::vector<uint32_t> asked;
    SetPeerCheck([&](uint32_t, uint32_t uid) {
        asked.push_back(uid);
        return false;
    });
    ASSERT_TRUE(PostMessage(h, 0xC001, 3, 4));
    EXPECT_EQ(ep->WaitAndProcess(1000), 0);
    EXPECT_EQ(asked, std::vector<uint32_t>{static_cast<uint32_t>(::geteuid())});
    // Null brings back the default check, which accepts messages of the same user.
    SetPeerCheck(nullptr);
    ASSERT_TRUE(PostMessage(h, 0xC001, 5, 6));
    EXPECT_EQ(ep->WaitAndProcess(1000), 1);
    ASSERT_EQ(received_.size(), 1u);
    // Only the message with 5 arrived; the refused one with 3 was dropped, not kept for later.
    EXPECT_EQ(received_[0].WParam, 5);
}

TEST_F(MessagesTest, MalformedDatagramsAreDropped)
{
    auto ep = TMessageEndpoint::Create("Robust", false, [this](const TMessage& m) {
        received_.push_back(m);
        return 0;
    });
    const std::string path = RuntimeFolder() + "/ep/" + [&] {
        // 16 hex digits of the handle and the closing NUL.
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(ep->Handle()));
        return std::string(buf);
    }();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // A message without data is 40 bytes long. The first two miss that by one byte either way; the
    // third has the right length but not the expected first bytes.
    const std::string shortOne(39, 'x'), longOne(41, 'x'), badMagic(40, 'x');
    for (const std::string* s : {&shortOne, &longOne, &badMagic})
        EXPECT_EQ(::sendto(fd, s->data(), s->size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
                  static_cast<ssize_t>(s->size()));
    ::close(fd);
    EXPECT_EQ(ep->WaitAndProcess(1000), 0);
    EXPECT_TRUE(received_.empty());
}

TEST_F(MessagesTest, CopyDataCarriesItsBytesToAnotherProcess)
{
    std::vector<uint8_t> got;
    int64_t dw = 0;
    auto ep = TMessageEndpoint::Create("TMainForm", true, [&](const TMessage& m) {
        if (m.Msg != WM_COPYDATA) return int64_t(0);
        got = m.Data;
        dw = m.WParam;
        return int64_t(7);
    });
    const HWND h = ep->Handle();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<uint8_t> bytes(MaxCopyDataSize);
        // A pattern that depends on the position shows up shifted data, which a constant fill
        // would hide.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 7);
        int64_t result = 0;
        const bool sent = SendCopyData(h, 1, bytes, 5000, result);
        // One byte over the limit is refused. The result is compared after both calls, so the
        // refused one must also leave the 7 in place.
        const bool tooBig = SendCopyData(h, 1, std::vector<uint8_t>(MaxCopyDataSize + 1), 100, result);
        ::_exit(sent && result == 7 && !tooBig ? 0 : 1);
    }
    // The child waits for its answer while this loop runs the handler, so the loop has to come
    // before waitpid. It gives up after about five seconds.
    for (int i = 0; i < 100 && got.empty(); ++i)
        ep->WaitAndProcess(50);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got.size(), MaxCopyDataSize);
    EXPECT_EQ(dw, 1);
    // Byte 100 was filled with 100 * 7 = 700, which is 188 in eight bits.
    EXPECT_EQ(got[100], static_cast<uint8_t>(700));
}

TEST_F(MessagesTest, DataWithoutItsFlagOrOfTheWrongLengthIsDropped)
{
    auto ep = TMessageEndpoint::Create("Robust", false, [this](const TMessage& m) {
        received_.push_back(m);
        return 0;
    });
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(ep->Handle()));
    const std::string path = RuntimeFolder() + "/ep/" + name;
    // A header claiming 10 bytes of data (flag 4, LParam 10) followed by 9, then by 11 bytes.
    auto datagram = [](size_t extra) {
        std::vector<uint8_t> d(40 + extra, 0);
        const uint32_t magic = 0x4D47474Bu;
        // The header fields are little-endian, so the lowest byte goes first.
        for (int i = 0; i < 4; ++i)
            d[static_cast<size_t>(i)] = static_cast<uint8_t>(magic >> (8 * i));
        // 0x4A is WM_COPYDATA.
        d[4] = 0x4A;
        d[16] = 10; // LParam
        d[28] = 4;  // flags: data
        return d;
    };
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    for (size_t extra : {size_t(9), size_t(11)}) {
        const auto d = datagram(extra);
        EXPECT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
                  static_cast<ssize_t>(d.size()));
    }
    // The same header with the promised 10 bytes is accepted, which shows that the other two were
    // dropped for their length alone.
    const auto good = datagram(10);
    ::sendto(fd, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    EXPECT_EQ(ep->WaitAndProcess(1000) + ep->WaitAndProcess(50), 1);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].Data.size(), 10u);
}

TEST_F(MessagesTest, WindowsAreFoundByClassName)
{
    auto other = TMessageEndpoint::Create("SomethingElse", true, nullptr);
    auto first = TMessageEndpoint::Create("TMainForm", true, nullptr);
    // Not a top-level endpoint: a broadcast would pass it by, but the search by class name finds
    // it.
    auto second = TMessageEndpoint::Create("TMainForm", false, nullptr);
    auto found = FindWindows("TMainForm");
    // Both lists are sorted, so the test does not depend on the order in which endpoints are
    // found.
    std::sort(found.begin(), found.end());
    std::vector<HWND> expected{first->Handle(), second->Handle()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    second.reset();
    EXPECT_EQ(FindWindows("TMainForm"), std::vector<HWND>{first->Handle()});
    EXPECT_TRUE(FindWindows("Nobody").empty());
}

TEST_F(MessagesTest, NoWindowForUnknownHandles)
{
    EXPECT_FALSE(IsWindow(0));
    // The upper half, 0x12345678, is above the highest process id Linux hands out, so no process
    // can own this handle.
    EXPECT_FALSE(IsWindow(0x1234567800000001ull));
    EXPECT_EQ(GetWindowThreadProcessId(0x1234567800000001ull), 0u);
    EXPECT_EQ(GetWindowClassName(0), "");
    EXPECT_FALSE(PostMessage(0, 1, 2, 3));
    EXPECT_THROW(TMessageEndpoint::Create("bad/name", true, nullptr), EOSError);
}

TEST_F(MessagesTest, ProcessQueries)
{
    EXPECT_TRUE(IsProcessAlive(GetCurrentProcessId()));
    EXPECT_TRUE(IsOwnProcess(GetCurrentProcessId()));
    EXPECT_FALSE(IsProcessAlive(0));
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    ASSERT_GT(n, 0);
    // readlink adds no closing NUL, so the string is built from the returned length.
    EXPECT_EQ(GetProcessExecutablePath(GetCurrentProcessId()), std::string(self, static_cast<size_t>(n)));
    bool listed = false;
    for (const TProcessEntry& e : ListProcesses(true))
        listed |= e.Pid == GetCurrentProcessId();
    EXPECT_TRUE(listed);

    // A child that ended but was not reaped yet counts as gone.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    // The child may need a moment to end; the loop polls for about a second at most.
    for (int i = 0; i < 500 && IsProcessAlive(static_cast<uint32_t>(pid)); ++i)
        ::usleep(2000);
    EXPECT_FALSE(IsProcessAlive(static_cast<uint32_t>(pid)));
    ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(IsOwnProcess(static_cast<uint32_t>(pid)));
    EXPECT_EQ(GetProcessExecutablePath(static_cast<uint32_t>(pid)), "");
}

} // namespace

// A wait on an endpoint and a descriptor together reports whichever is ready.
TEST_F(MessagesTest, WaitForAnEndpointAndADescriptor)
{
    auto ep = TMessageEndpoint::Create("Waiter", false, [](const TMessage&) { return 0; });
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A timeout of 0 only looks at the current state, and with nothing sent each flag must be
    // clear.
    TFdState s = WaitForEndpointOrFd(ep.get(), fds[0], true, 0);
    EXPECT_FALSE(s.EndpointReady || s.Readable || s.HungUp || s.Invalid);
    ASSERT_TRUE(PostMessage(ep->Handle(), 0x400, 1, 2));
    s = WaitForEndpointOrFd(ep.get(), fds[0], true, INFINITE);
    EXPECT_TRUE(s.EndpointReady);
    EXPECT_FALSE(s.Readable);
    // Takes the message out; left waiting, it would make the endpoint ready again in the next
    // wait.
    EXPECT_EQ(ep->ProcessMessages(), 1);
    ASSERT_EQ(::write(fds[1], "abcde", 5), 5);
    s = WaitForEndpointOrFd(ep.get(), fds[0], true, INFINITE);
    EXPECT_FALSE(s.EndpointReady);
    EXPECT_TRUE(s.Readable);
    EXPECT_EQ(s.Available, 5);
    // Without watching for input only the end is reported; the data still waiting is counted.
    EXPECT_FALSE(WaitForEndpointOrFd(nullptr, fds[0], false, 0).Readable);
    ::close(fds[1]);
    s = WaitForEndpointOrFd(nullptr, fds[0], false, INFINITE);
    EXPECT_TRUE(s.HungUp);
    // Closing the write end does not discard the five unread bytes, so the end of the pipe and
    // waiting data are reported together.
    EXPECT_EQ(s.Available, 5);
    ::close(fds[0]);
    // The number now names no open descriptor, and the wait must say so at once instead of
    // blocking for ever.
    EXPECT_TRUE(WaitForEndpointOrFd(nullptr, fds[0], false, INFINITE).Invalid);
}
