#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/win/NamedObjects.h"
#include "tests/support/TempDir.h"

using namespace kastelo;

namespace
{

class NamedObjectsTest : public ::testing::Test
{
protected:
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
    void TearDown() override { ::chmod((dir_.path() / "kastelo").c_str(), 0700); }

    int OSErrorOf(const std::function<void()>& f)
    {
        try {
            f();
        } catch (const EOSError& e) {
            return e.ErrorCode;
        }
        return 0;
    }

    test::TempDir dir_{"kastelo-named"};
};

int WaitChild(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(NamedObjectsTest, RuntimeFolderIsPrivate)
{
    const std::string folder = RuntimeFolder();
    EXPECT_EQ(folder, (dir_.path() / "kastelo").string());
    struct stat st {
    };
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(OSErrorOf([] { RuntimeFolder(); }), ERROR_ACCESS_DENIED);
    EXPECT_EQ(OSErrorOf([] { TNamedMutex::Create("m"); }), ERROR_ACCESS_DENIED);
    ::chmod(folder.c_str(), 0700);

    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_EQ(OSErrorOf([] { TNamedEvent::Create("e"); }), ERROR_ACCESS_DENIED);
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    }
    EXPECT_NO_THROW(TNamedEvent::Create("e"));
}

TEST_F(NamedObjectsTest, ObjectFileWithWiderModeIsRefused)
{
    auto keep = TFileMapping::Create("shared", 64);
    const std::string path = TNamedObject::PathOf("shared", TFileMapping::Kind);
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(OSErrorOf([] { TFileMapping::Open("shared"); }), ERROR_ACCESS_DENIED);
}

TEST_F(NamedObjectsTest, MappingIsSharedAndChecksSize)
{
    auto a = TFileMapping::Create("map", 128);
    EXPECT_FALSE(a->Existed());
    a->Data()[5] = 42;
    auto b = TFileMapping::Create("map", 128);
    EXPECT_TRUE(b->Existed());
    EXPECT_EQ(b->Data()[5], 42);
    EXPECT_EQ(TFileMapping::Open("map")->Size(), 128u);
    EXPECT_EQ(OSErrorOf([] { TFileMapping::Open("map", 64); }), ERROR_INVALID_DATA);
    EXPECT_EQ(OSErrorOf([] { TFileMapping::Open("absent"); }), ERROR_FILE_NOT_FOUND);
    // Names cannot leave the folder.
    auto c = TFileMapping::Create("Global\\..\\x/y", 16);
    EXPECT_EQ(TNamedObject::PathOf("Global\\..\\x/y", "map"), RuntimeFolder() + "/.._x_y.map");
}

TEST_F(NamedObjectsTest, ANewMappingIsFilledBeforeAnybodyOpensIt)
{
    // Another thread opens the name as fast as it can while it is created and dropped again:
    // whatever it opens already holds what the creator's fill wrote.
    std::atomic<bool> done{false};
    std::atomic<int> opened{0}, unfilled{0};
    std::thread opener([&] {
        while (!done) {
            try {
                auto m = TFileMapping::Open("race", 64);
                ++opened;
                if (m->Data()[0] != 0xAB || m->Data()[63] != 0xCD) ++unfilled;
            } catch (const EOSError&) {
            }
        }
    });
    for (int i = 0; i < 300 && unfilled == 0; ++i) {
        auto m = TFileMapping::Create("race", 64, [](uint8_t* mem) {
            mem[0] = 0xAB;
            mem[63] = 0xCD;
        });
        std::this_thread::yield();
    }
    done = true;
    opener.join();
    EXPECT_EQ(unfilled, 0) << "of " << opened << " opened";
}

TEST_F(NamedObjectsTest, ObjectsOfDeadProcessesCountAsAbsent)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            auto m = TFileMapping::Create("left", 32);
            auto x = TNamedMutex::Create("leftmutex", true);
            auto e = TNamedEvent::Create("leftevent", true);
            ::kill(::getpid(), SIGKILL); // leaves the files behind
        } catch (...) {
        }
        ::_exit(1);
    }
    WaitChild(pid);
    EXPECT_FALSE(TNamedMutex::Exists("leftmutex"));
    EXPECT_FALSE(TNamedEvent::Exists("leftevent"));
    EXPECT_EQ(OSErrorOf([] { TFileMapping::Open("left"); }), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OSErrorOf([] { TNamedMutex::Open("leftmutex"); }), ERROR_FILE_NOT_FOUND);
    auto e = TNamedEvent::Create("leftevent");
    EXPECT_FALSE(e->Existed());
    EXPECT_FALSE(e->IsSet()); // a new event starts reset even over a stale one that was set
    auto m = TNamedMutex::Create("leftmutex");
    EXPECT_EQ(m->Wait(0), wrSignaled);
    EXPECT_TRUE(TNamedMutex::Exists("leftmutex"));
}

TEST_F(NamedObjectsTest, MutexOfKilledOwnerIsAcquiredAsAbandoned)
{
    auto m = TNamedMutex::Create("owner");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            auto c = TNamedMutex::Open("owner");
            if (c->Wait(2000) == wrSignaled) {
                char x = 1;
                if (::write(ready[1], &x, 1) == 1)
                    for (;;)
                        ::pause();
            }
        } catch (...) {
        }
        ::_exit(1);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    EXPECT_EQ(m->Wait(20), wrTimeout); // held by the child
    ::kill(pid, SIGKILL);
    WaitChild(pid);
    EXPECT_EQ(m->Wait(2000), wrAbandoned);
    EXPECT_TRUE(m->Release());
    EXPECT_EQ(m->Wait(0), wrSignaled); // consistent again
    EXPECT_EQ(m->Wait(0), wrSignaled); // recursive for its owner
    EXPECT_TRUE(m->Release());
    EXPECT_TRUE(m->Release());
    EXPECT_FALSE(m->Release());
    ::close(ready[0]);
    ::close(ready[1]);
}

// Returns once the thread or process at the /proc path sleeps in a futex wait (its wait channel),
// or has ended, which the caller then sees.
void WaitUntilAsleepOnFutex(const std::string& procPath)
{
    for (;;) {
        std::ifstream st(procPath + "/stat");
        std::string stat;
        std::getline(st, stat);
        const size_t paren = stat.rfind(')');
        if (!st || paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0) return;
        std::ifstream f(procPath + "/wchan");
        std::string channel;
        std::getline(f, channel);
        if (channel.find("futex") != std::string::npos) return;
        std::this_thread::yield();
    }
}

TEST_F(NamedObjectsTest, SetFollowedByResetWakesEveryWaiter)
{
    auto e = TNamedEvent::Create("pulse");
    constexpr int Waiters = 4;
    std::atomic<int> woken{0};
    std::array<std::atomic<pid_t>, Waiters> tids{};
    std::vector<std::thread> threads;
    for (int i = 0; i < Waiters; ++i)
        threads.emplace_back([&, i] {
            auto own = TNamedEvent::Open("pulse");
            tids[static_cast<size_t>(i)] = static_cast<pid_t>(::syscall(SYS_gettid));
            if (own->Wait(5000) == wrSignaled) ++woken;
        });
    // A forked waiter in another process as well.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 1;
        try {
            auto own = TNamedEvent::Open("pulse");
            rc = own->Wait(5000) == wrSignaled ? 0 : 2;
        } catch (...) {
        }
        ::_exit(rc);
    }
    // A pulse wakes only those already waiting: go on once every waiter sleeps on the futex.
    for (auto& tid : tids) {
        while (tid == 0)
            std::this_thread::yield();
        WaitUntilAsleepOnFutex("/proc/self/task/" + std::to_string(tid.load()));
    }
    WaitUntilAsleepOnFutex("/proc/" + std::to_string(pid));
    e->SetEvent();
    e->ResetEvent();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(woken, Waiters);
    EXPECT_EQ(WaitChild(pid), 0);
    EXPECT_FALSE(e->IsSet());
    EXPECT_EQ(e->Wait(10), wrTimeout);
    e->SetEvent();
    EXPECT_EQ(e->Wait(0), wrSignaled); // manual reset: stays set
    EXPECT_EQ(e->Wait(0), wrSignaled);
}

// A request's answer may set and reset the event before the requester waits: a wait since a mark
// taken before the request still ends, where a plain wait would sleep to its time-out.
TEST_F(NamedObjectsTest, AWaitSinceAMarkSeesASetThatAResetFollowedBeforeTheWait)
{
    auto e = TNamedEvent::Create("answer");
    auto other = TNamedEvent::Open("answer");
    const uint32_t mark = e->Mark();
    EXPECT_EQ(e->WaitSince(mark, 10), wrTimeout);
    // The answer comes from another process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 1;
        try {
            auto own = TNamedEvent::Open("answer");
            own->SetEvent();
            own->ResetEvent();
            rc = 0;
        } catch (...) {
        }
        ::_exit(rc);
    }
    ASSERT_EQ(WaitChild(pid), 0);
    EXPECT_FALSE(e->IsSet());
    EXPECT_EQ(e->Wait(10), wrTimeout) << "the set came before this wait";
    EXPECT_EQ(e->WaitSince(mark, 10), wrSignaled);
    EXPECT_EQ(other->WaitSince(mark, 10), wrSignaled) << "through any handle";
    EXPECT_EQ(e->WaitSince(e->Mark(), 10), wrTimeout) << "a new mark waits for the next set";

    // A set during the wait ends it at once, and a set event ends it whatever the mark.
    const uint32_t before = e->Mark();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        other->SetEvent();
    });
    EXPECT_EQ(e->WaitSince(before, 10000), wrSignaled);
    setter.join();
    EXPECT_EQ(e->WaitSince(e->Mark(), 0), wrSignaled);
}

TEST_F(NamedObjectsTest, PulseEndsAStoppableWaitWithoutSettingTheEvent)
{
    auto e = TNamedEvent::Create("stoppable");
    std::atomic<bool> stop{false};
    // Stopped before it begins: the wait ends at once.
    stop = true;
    EXPECT_EQ(e->Wait(10000, &stop), wrSignaled);
    stop = false;
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        result = e->Wait(10000, &stop);
    });
    while (tid == 0)
        std::this_thread::yield();
    WaitUntilAsleepOnFutex("/proc/self/task/" + std::to_string(tid.load()));
    stop = true;
    e->Pulse();
    waiter.join();
    EXPECT_EQ(result.load(), wrSignaled);
    EXPECT_FALSE(e->IsSet());
    // A pulse with nobody waiting changes nothing for a later wait.
    e->Pulse();
    EXPECT_EQ(e->Wait(10), wrTimeout);
    e->SetEvent();
    e->Pulse();
    EXPECT_TRUE(e->IsSet());
}

TEST_F(NamedObjectsTest, ExistsOnlyWhileAHandleIsOpen)
{
    {
        auto m = TNamedMutex::Create("held");
        EXPECT_TRUE(TNamedMutex::Exists("held"));
        auto o = TNamedMutex::Open("held");
        EXPECT_TRUE(o->Existed());
    }
    EXPECT_FALSE(TNamedMutex::Exists("held"));
    EXPECT_EQ(OSErrorOf([] { TNamedMutex::Open("held"); }), ERROR_FILE_NOT_FOUND);
}

} // namespace
