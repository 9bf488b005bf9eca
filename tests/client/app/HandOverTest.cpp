// The command line handed from a second instance to the running one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <sys/wait.h>
#include <unistd.h>

#include "client/app/DM.h"
#include "client/app/HandOver.h"
#include "core/common/StrCipher.h"
#include "platform/win/Messages.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

// Tries the hand-over text parser on its own, then the whole trip between two processes. The
// fixture forks a child that enciphers a text and delivers it to the receiver's window, while the
// parent keeps handling Qt events. The child's exit code tells whether the text was taken, and the
// receiver's callback shows what arrived. The peer check outlives a single test, so tear-down
// clears it.
TEST(HandOverText, NamesAndValues)
{
    THandOverData d;
    EXPECT_TRUE(ParseHandOverText("folder=Db\\Web\r\nuser=bob\r\npassword=pw\r\nrunning=1\r\n", d));
    EXPECT_EQ(d.Folder, "Db\\Web");
    EXPECT_EQ(d.User, "bob");
    EXPECT_EQ(d.Password, "pw");
    EXPECT_TRUE(d.Running);
    THandOverData none;
    EXPECT_FALSE(ParseHandOverText("running=1\r\nother=x\r\n", none)) << "none of the three names";
}

class HandOverTest : public ::testing::Test
{
protected:
    void TearDown() override { SetPeerCheck(nullptr); }
    // Sends Text from a child process to Window; returns whether the child saw it taken.
    static bool SendFromChild(HWND Window, const std::string& Text, bool seal = true)
    {
        const pid_t pid = ::fork();
        // The child leaves through _exit, so no exit handlers or static destructors inherited from
        // the parent run in it. Exit code 0 stands for taken.
        if (pid == 0) {
            const std::string sealed = seal ? EncryptStr(Text, TPassphraseKind::HandOver) : Text;
            ::_exit(DeliverHandOverTo(Window, sealed, 1000) ? 0 : 1);
        }
        int status = 0;
        // A plain blocking wait would stop this process from handling events, and the receiver
        // lives in this process.
        while (::waitpid(pid, &status, WNOHANG) == 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // A child ended by a signal has no exit code and counts as not taken.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    test::TClientEnvironment env;
};

TEST_F(HandOverTest, TheRunningInstanceReceivesTheSwitches)
{
    std::vector<std::string> users;
    THandOverReceiver receiver([&](const THandOverData& d) { users.push_back(d.User + "/" + d.Password); });
    EXPECT_EQ(FindRunningInstance(), 0u) << "the window of this process is passed over";
    EXPECT_TRUE(SendFromChild(receiver.Handle(), "user=bob\r\npassword=pw\r\nrunning=1\r\n"));
    EXPECT_EQ(users, std::vector<std::string>{"bob/pw"});
}

TEST_F(HandOverTest, TextThatDoesNotDecipherChangesNothing)
{
    int calls = 0;
    THandOverReceiver receiver([&](const THandOverData&) { ++calls; });
    // Taken and understood are separate results: the sender sees success, yet the callback is not
    // run.
    EXPECT_TRUE(SendFromChild(receiver.Handle(), "not enciphered at all", false));
    EXPECT_EQ(calls, 0);
}

TEST_F(HandOverTest, AHandOverFromAnotherUserIsRefused)
{
    int calls = 0;
    THandOverReceiver receiver([&](const THandOverData&) { ++calls; });
    // The receiving side sees every sender as another user.
    SetPeerCheck([](uint32_t, uint32_t) { return false; });
    EXPECT_FALSE(SendFromChild(receiver.Handle(), "user=mallory\r\npassword=x\r\n"));
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace kastelo
