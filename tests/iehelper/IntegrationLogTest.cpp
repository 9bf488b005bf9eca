/*
 * Checks where a log entry ends up: in the file and the debugger when the lock can be had, in the
 * debugger alone when it cannot. The fixture hooks the debugger output into debugLines and reads
 * the file back from the environment's docs folder, so a test can compare the two. The busy case
 * needs a second process to hold the lock and a fake clock to make the wait short.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "iehelper/IntegrationLog.h"
#include "platform/win/DesktopSeams.h"
#include "tests/integration/IntegrationTestUtil.h"
#include "tests/support/FakeClock.h"

using namespace kastelo;
using namespace kastelo::test;

namespace
{

// "hh:nn:ss.zzz [pid:tid] " and then Rest; Pid gets the process id written.
bool IsLogLine(const std::string& Line, const std::string& Rest, std::string& Pid)
{
    // Each "d" stands for one digit; the other characters must match as they are.
    const std::string shape = "dd:dd:dd.ddd [";
    if (Line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(Line[i])) : Line[i] != shape[i])
            return false;
    // Searching from the end of the shape skips the colons of the time. A colon found after the
    // bracket belongs to the message and is refused.
    const size_t colon = Line.find(':', shape.size());
    const size_t close = Line.find("] ", shape.size());
    if (colon == std::string::npos || close == std::string::npos || colon > close) return false;
    Pid = Line.substr(shape.size(), colon - shape.size());
    return Line.substr(close + 2) == Rest;
}

std::vector<std::string> debugLines;
void Capture(const char* Text)
{
    debugLines.emplace_back(Text);
}

class IntegrationLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The list outlives a fixture, so lines of the test before must be cleared.
        debugLines.clear();
        SetDebugOutputHook(Capture);
        SetLogPrefix("PLG: ");
    }
    void TearDown() override
    {
        SetDebugOutputHook(nullptr);
        SetLogPrefix("");
    }
    std::string LogFile() const
    {
        // A missing file leaves the stream empty, so "" means no file as well as no text.
        std::ifstream in(env_.Path() / "docs" / kIntegrationLogName, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    TIntegrationEnv env_;
};

TEST_F(IntegrationLogTest, LinesGoToTheFileAndTheDebugger)
{
    InitIntegration(false);
    IntegrationLog("Invoke: Access violation");
    IntegrationLog("first\r\nsecond");
    const std::string file = LogFile();
    std::string pid;
    // The offset lies past the first line break, so the first piece keeps its CR LF.
    const size_t second = file.find("\r\n") + 2;
    EXPECT_TRUE(IsLogLine(file.substr(0, second), "PLG: Invoke: Access violation\r\n", pid)) << file;
    EXPECT_EQ(pid, std::to_string(::getpid()));
    // A message with a line break makes an entry of two lines.
    EXPECT_TRUE(IsLogLine(file.substr(second), "PLG: first\r\nsecond\r\n", pid)) << file;
    ASSERT_EQ(debugLines.size(), 2u);
    EXPECT_EQ(file, debugLines[0] + debugLines[1]);
}

TEST_F(IntegrationLogTest, WithoutTheMutexOnlyTheDebuggerGetsIt)
{
    CloseIntegrationObjects();
    EXPECT_NO_THROW(IntegrationLog("lost"));
    EXPECT_EQ(LogFile(), "");
    ASSERT_EQ(debugLines.size(), 1u);
    EXPECT_NE(debugLines[0].find("PLG: lost"), std::string::npos);
}

TEST_F(IntegrationLogTest, ALockHeldElsewhereFor1000MsSkipsTheFile)
{
    InitIntegration(false);
    TSignalPipe locked, release;
    // The holder is another process because the mutex is recursive: a second lock by its owner
    // would succeed at once.
    const pid_t owner = StartChild([&] {
        LockIntegration(true);
        locked.Send();
        release.Receive();
        return 0;
    });
    locked.Receive();
    TFakeClock clock;
    TScopedClock scoped(clock);
    std::atomic<bool> done{false};
    uint64_t took = 0;
    std::thread logger([&] {
        const uint64_t start = clock.TickCount64();
        IntegrationLog("busy");
        took = clock.TickCount64() - start;
        done = true;
    });
    // Each turn adds 20 fake milliseconds for about 2 real ones, so the 1000 ms wait passes in
    // some 50 turns.
    while (!done) {
        clock.Advance(20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    logger.join();
    // The owner lets go only after the logger has ended, so the lock was held during the whole
    // call.
    release.Send();
    EXPECT_EQ(WaitChild(owner), 0);
    EXPECT_GE(took, 1000u);
    // The upper bound leaves room for turns that pass while the logger thread is not running.
    EXPECT_LT(took, 3000u);
    EXPECT_EQ(LogFile(), "");
    EXPECT_EQ(debugLines.size(), 1u);
}

} // namespace
