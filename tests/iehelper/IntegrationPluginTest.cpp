/*
 * Checks the table of plugin instance records, which separate processes share, and then the folder
 * and text helpers. Records belong to process ids, so the tests use real processes: forked
 * sleepers that only lend their ids, and children that register themselves and are stepped through
 * pipes. InitIntegration has to run before a test touches the table, so the fixture does it in
 * SetUp.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "core/common/FileUtils.h"
#include "iehelper/IntegrationPlugin.h"
#include "platform/win/Processes.h"
#include "tests/integration/IntegrationTestUtil.h"

using namespace kastelo;
using namespace kastelo::test;

namespace
{

class IntegrationPluginTest : public ::testing::Test
{
protected:
    void SetUp() override { InitIntegration(false); }
    void TearDown() override
    {
        // A sleeper never ends by itself, so the signal has to come before the wait.
        for (pid_t p : sleepers_)
            ::kill(p, SIGKILL);
        for (pid_t p : sleepers_)
            WaitChild(p);
    }
    pid_t Sleeper()
    {
        // The child must not leave the loop, or it would run the rest of the test a second time;
        // pause returns after a handled signal, hence the endless loop.
        const pid_t p = ::fork();
        if (p == 0)
            for (;;)
                ::pause();
        sleepers_.push_back(p);
        return p;
    }
    static TPluginInstanceRecord RecordOf(uint32_t Pid)
    {
        TPluginInstanceRecord r;
        // Instance id 0 matches whichever record the process has.
        FindPluginInstance(Pid, 0, &r);
        return r;
    }

    TIntegrationEnv env_;
    std::vector<pid_t> sleepers_;
};

TEST_F(IntegrationPluginTest, OneRecordPerProcessWithAUseCount)
{
    const uint32_t self = GetCurrentProcessId();
    // Process id 0 stands for the caller, so registering the own id next finds the same record and
    // raises its count to 2.
    const int32_t id = RegisterPluginInstance(0);
    EXPECT_GT(id, 0);
    EXPECT_EQ(RegisterPluginInstance(self), id);
    EXPECT_EQ(RecordOf(self).UseCount, 2);
    UnregisterPluginInstance(id);
    EXPECT_EQ(RecordOf(self).UseCount, 1);
    UnregisterPluginInstance(id + 100); // no such id: nothing changes
    EXPECT_EQ(RecordOf(self).UseCount, 1);
    UnregisterPluginInstance(id);
    EXPECT_FALSE(FindPluginInstance(self, 0, nullptr));
    TMappedIntegrationData m;
    // Instances are numbered from 1, and a ProcessId of 0 marks a free record.
    for (int i = 1; i <= kMaxPluginInstances; ++i)
        EXPECT_EQ(m->Instance(i).ProcessId, 0u);
}

TEST_F(IntegrationPluginTest, FullTableGivesMinusOneUntilADeadProcessesRecordIsFreed)
{
    std::vector<pid_t> browsers;
    // Each record needs its own live process: registering one process twice would only raise its
    // use count.
    for (int i = 0; i < kMaxPluginInstances; ++i)
        browsers.push_back(Sleeper());
    for (pid_t p : browsers)
        EXPECT_GT(RegisterPluginInstance(static_cast<uint32_t>(p)), 0);
    EXPECT_EQ(RegisterPluginInstance(0), -1);
    // A browser that crashed without unregistering: its record is taken back.
    ::kill(browsers[7], SIGKILL);
    // Until it is reaped, a killed child is a zombie whose process id still exists.
    WaitChild(browsers[7]);
    const int32_t id = RegisterPluginInstance(0);
    EXPECT_GT(id, 0);
    EXPECT_EQ(RecordOf(GetCurrentProcessId()).InstanceId, id);
    EXPECT_FALSE(FindPluginInstance(static_cast<uint32_t>(browsers[7]), 0, nullptr));
}

TEST_F(IntegrationPluginTest, RepeatedIdsOfTwoProcessesStayApart)
{
    // Both children start with a fresh counter, so both get id 1.
    TSignalPipe registered, unregister, done;
    const pid_t a = StartChild([&] {
        const int32_t id = RegisterPluginInstance(0);
        registered.Send(static_cast<uint64_t>(id));
        done.Receive();
        return 0;
    });
    const int32_t idA = static_cast<int32_t>(registered.Receive());
    const pid_t b = StartChild([&] {
        const int32_t id = RegisterPluginInstance(0);
        registered.Send(static_cast<uint64_t>(id));
        // B keeps its record until A's is known to exist as well, so the release happens with both
        // in the table.
        unregister.Receive();
        UnregisterPluginInstance(id);
        registered.Send(1);
        done.Receive();
        return 0;
    });
    const int32_t idB = static_cast<int32_t>(registered.Receive());
    EXPECT_EQ(idA, idB);
    unregister.Send();
    registered.Receive();
    // B's unregister freed B's record, not A's.
    EXPECT_TRUE(FindPluginInstance(static_cast<uint32_t>(a), 0, nullptr));
    EXPECT_FALSE(FindPluginInstance(static_cast<uint32_t>(b), 0, nullptr));
    EXPECT_EQ(RecordOf(static_cast<uint32_t>(a)).UseCount, 1);
    // Each Send wakes one child, so two are needed.
    done.Send();
    done.Send();
    EXPECT_EQ(WaitChild(a), 0);
    EXPECT_EQ(WaitChild(b), 0);
}

TEST_F(IntegrationPluginTest, Folders)
{
    std::string path;
    GetIntegrationDataFolder(path, false);
    EXPECT_EQ(path, (env_.Path() / "config").string() + "/");
    GetIntegrationDataFolder(path, true);
    EXPECT_EQ(path, (env_.Path() / "config").string() + "/Kastelo/");
    EXPECT_TRUE(GetShellFolderPath(CSIDL_PERSONAL, path));
    EXPECT_EQ(path, (env_.Path() / "docs").string() + "/");
    // An unknown folder number returns false but still fills the path with the given fallback.
    EXPECT_FALSE(GetShellFolderPath(12345, path, "/fallback/"));
    EXPECT_EQ(path, "/fallback/");
    // The bytes C3 9F are one UTF-8 letter, equal on both sides, so only ASCII case differs. The
    // literals are split because an E or e right after \x9F would be read as a further hex digit.
    EXPECT_TRUE(SameTextIgnoreCase("Stra\xC3\x9F"
                                   "E",
                                   "STRA\xC3\x9F"
                                   "e"));
    EXPECT_FALSE(SameTextIgnoreCase("a", "b"));
}

} // namespace
