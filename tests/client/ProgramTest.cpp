// The kastelo program as a separate process: single instance, "quit", "min", portable mode with
// its local server, and nothing left behind when it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/rpc/ngMultiIO.h"
#include "core/ssl/SslUtils.h"
#include "platform/win/NamedObjects.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/ProgramProcess.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;

using test::BinaryDir;
using test::Eventually;
using test::TProgram;

// Everything but folders below Folder (named objects, sockets, their side files).
std::vector<std::string> FilesIn(const fs::path& Folder)
{
    // A missing folder sets ec and the loop is skipped, so the result is an empty list. Comparing
    // it with an empty vector therefore passes both when the folder is gone and when it holds only
    // folders.
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_directory(ec)) names.push_back(fs::relative(it->path(), Folder, ec).string());
    return names;
}

// env is built before the test body and destroyed after it. The TProgram objects are locals of the
// body, so the processes have been ended and reaped before their environment goes.
class ProgramTest : public ::testing::Test
{
protected:
    // TProgram passes this process's environment to its children, so setting the variable here
    // lets the started programs open their windows without a display.
    void SetUp() override { ::setenv("QT_QPA_PLATFORM", "offscreen", 1); }
    test::TClientEnvironment env;
};

// With nothing to end, the "-quit" start must finish by itself. If it stayed as an instance, Wait
// would give -1 after 20 seconds.
TEST_F(ProgramTest, QuitWithNoInstanceEndsAtOnce)
{
    TProgram quit({"-quit"});
    EXPECT_EQ(quit.Wait(), 0);
    EXPECT_EQ(FilesIn(env.RuntimeFolder()), std::vector<std::string>{});
}

TEST_F(ProgramTest, SecondInstancesAndQuitEndTheRunningOneCleanly)
{
    TProgram first({});
    // The mutex shows that the first program has claimed the instance name. Without this wait the
    // next start could get there before it and become the running instance itself.
    ASSERT_TRUE(Eventually([] { return TNamedMutex::Exists("Kastelo_LocalAppMutex"); }));
    {
        TProgram minimised({"/min"});
        EXPECT_EQ(minimised.Wait(), 0) << "a second instance started minimised ends at once";
    }
    EXPECT_TRUE(first.Running());
    // Upper case here and lower case in the other tests: the switch has to work in both.
    TProgram quit({"-QUIT"});
    EXPECT_EQ(quit.Wait(), 0);
    // Wait gives 128 plus the signal number for a killed process (137 for SIGKILL), so 0 also
    // shows that the first program ended by itself.
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(FilesIn(env.RuntimeFolder()), std::vector<std::string>{}) << "no named object is left behind";
    EXPECT_FALSE(fs::exists(env.Root() / "data" / "Kastelo" / "temp"));
}

TEST_F(ProgramTest, PortableModeStartsAndStopsItsLocalServer)
{
    // A portable installation: the program with its INI beside it and the local server in
    // "Kastelo Data".
    const fs::path install = env.Root() / "portable";
    fs::create_directories(install / "Kastelo Data");
    fs::copy_file(BinaryDir() + "/client/kastelo", install / "kastelo");
    // The process id keeps the names of test runs going on side by side apart, for example
    // PORT4711. The same text ends up in the INI, in the server's argument and in the mutex name.
    const std::string port = "PORT" + std::to_string(::getpid());
    {
        // Both streams close at the end of this block, so the INI and the script are complete on
        // disk before the program uses them.
        std::ofstream ini(install / "kastelo.ini");
        // The S before the port is part of the INI value only; the mutex name below is built from
        // the port without it.
        ini << "[Options]\nPortable=B1\nPort=S" << port << "\n";
        std::ofstream server(install / "Kastelo Data" / "server");
        // The script takes its third argument and strips the leading "-id:", so "-id:PORT4711"
        // becomes PORT4711. exec replaces the shell with the peer, which keeps the process id the
        // program started.
        server << "#!/bin/sh\nid=\"$3\"\nexec \"" << BinaryDir()
               << "/tests/peer/kastelo-peer\" --session --user alice --password pw --memory-port "
                  "\"${id#-id:}\"\n";
    }
    ::chmod((install / "Kastelo Data" / "server").c_str(), 0700);
    // Ended by "-quit", then by SIGTERM: the local server stops either way.
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "-quit");
        // The copy in the portable folder is started, not the one in the build folder, so that the
        // INI and "Kastelo Data" lie beside it.
        TProgram program({}, (install / "kastelo").string());
        const std::string serverMutex = "kastelo_server_AppMutex" + port;
        ASSERT_TRUE(Eventually([&] { return TNamedMutex::Exists(serverMutex); })) << "the local server runs";
        // The quit start looks for a running instance, so the program's own mutex has to exist as
        // well as the server's.
        ASSERT_TRUE(Eventually([] { return TNamedMutex::Exists("Kastelo_LocalAppMutex"); }));
        if (bySignal) {
            program.Signal(SIGTERM);
        } else {
            // This is the program from the build folder, yet it has to end the portable copy.
            TProgram quit({"-quit"});
            EXPECT_EQ(quit.Wait(), 0);
        }
        EXPECT_EQ(program.Wait(), 0);
        // Looked at only after the program has ended. A mutex left from the first round would also
        // let the second round's wait for the server pass at once.
        EXPECT_FALSE(TNamedMutex::Exists(serverMutex)) << "the local server was stopped";
        EXPECT_EQ(FilesIn(env.RuntimeFolder()), std::vector<std::string>{});
    }
}

TEST_F(ProgramTest, ASecondStartHandsItsUserAndPasswordToTheFirst)
{
    ASSERT_TRUE(LoadOpenSSL());
    const auto cert = test::MakeTestCertificate(env.Root().string());
    test::TSessionPeer peer(
        {"--user", "alice", "--password", "pw", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile},
        "127.0.0.1", true);
    // The peer has to exist first, since its port and fingerprint go into the settings, and the
    // settings have to be written before the program starts.
    env.WriteOptions(env.UserIniFile("kastelo"),
                     {{"Server", "127.0.0.1"}, {"Port", peer.Port}, {"Fingerprint", peer.Fingerprint}});
    TProgram first({});
    ASSERT_TRUE(Eventually([&] {
        // rfind with position 0 matches only at the start of the relative path, so this finds
        // entries below "ep".
        for (const auto& f : FilesIn(env.RuntimeFolder()))
            if (f.rfind("ep/", 0) == 0) return true;
        return false;
    })) << "its window is up";
    TProgram second({"-user:alice", "-password:pw"});
    EXPECT_EQ(second.Wait(), 0) << "the second start ends after handing over";
    EXPECT_TRUE(Eventually([&] { return peer.ReceivedOf(ngCmdLogon).size() == 1; }))
        << "the first one logged on";
    EXPECT_TRUE(first.Running());
    TProgram quit({"-quit"});
    EXPECT_EQ(quit.Wait(), 0);
    EXPECT_EQ(first.Wait(), 0);
}

std::string ReadFile(const fs::path& Path)
{
    // A file that cannot be opened gives an empty string, in which every search for a setting
    // fails.
    std::ifstream in(Path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode bits of a folder that group and others have (0 for a private one).
unsigned OpenBits(const fs::path& Folder)
{
    struct stat st {
    };
    // A folder that cannot be examined counts as fully open (0777), so a check for 0 fails instead
    // of passing by accident. Mode 0750 gives 050, mode 0700 gives 0.
    return ::stat(Folder.c_str(), &st) == 0 ? (st.st_mode & 077) : 0777;
}

std::string Hex(pid_t Pid)
{
    // For example, process 4711 gives "1267". The tests need the same spelling as the program to
    // find its folder below "temp".
    char b[32];
    std::snprintf(b, sizeof b, "%X", static_cast<unsigned>(Pid)); // as the program names it
    return b;
}

// A process id that no process has now.
pid_t DeadPid()
{
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return 0x7ffffff0;
    // Until it is reaped, an ended child still holds its process id, so the wait is what frees the
    // number. If the start failed, the value returned above lies beyond the process ids Linux
    // hands out.
    waitpid(pid, nullptr, 0);
    return pid;
}

// A termination signal after logon ends the program in order, as Exit does: exit code 0, the
// window's settings written, the attachment copies wiped, no named object or endpoint left, and
// an earlier instance's temporary folder (its process is gone) removed at the start.
TEST_F(ProgramTest, TerminationSignalsCloseTheProgramInOrder)
{
    ASSERT_TRUE(LoadOpenSSL());
    const auto cert = test::MakeTestCertificate(env.Root().string());
    test::TSessionPeer peer(
        {"--user", "alice", "--password", "pw", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile},
        "127.0.0.1", true);
    const fs::path ini = env.UserIniFile("kastelo");
    const fs::path local = env.Root() / "data" / "Kastelo";
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        // Written anew in each round, because the previous round left "Splitter=" in the file and
        // the check before the signal needs it absent.
        env.WriteOptions(ini,
                         {{"Server", "127.0.0.1"}, {"Port", peer.Port}, {"Fingerprint", peer.Fingerprint}});
        const fs::path dead = local / "temp" / Hex(DeadPid());
        fs::create_directories(dead / "exec-1");
        std::ofstream(dead / "exec-1" / "left.txt") << "an earlier instance's copy";
        // One peer serves all three rounds and its record grows, so each round waits for one logon
        // more than it found.
        const size_t logons = peer.ReceivedOf(ngCmdLogon).size();

        TProgram program({"-user:alice", "-password:pw"});
        ASSERT_TRUE(Eventually([&] { return peer.ReceivedOf(ngCmdLogon).size() == logons + 1; }));
        ASSERT_TRUE(Eventually([&] { return !fs::exists(dead); }))
            << "a dead instance's folder goes at the start";
        EXPECT_EQ(OpenBits(local), 0u) << "the local data folder is private";
        // An opened attachment's copy, where the record editor puts it (temp/<pid>/exec-*).
        const fs::path mine = local / "temp" / Hex(program.Pid());
        fs::create_directories(mine / "exec-2");
        std::ofstream(mine / "exec-2" / "statement.txt") << "Balance: 1234.56";
        ASSERT_TRUE(Eventually([&] {
            for (const auto& f : FilesIn(env.RuntimeFolder()))
                if (f.rfind("ep/", 0) == 0) return true;
            return false;
        })) << "its window is up";
        EXPECT_EQ(ReadFile(ini).find("Splitter="), std::string::npos) << "nothing of the window's state yet";

        program.Signal(sig);
        // A program that just died of the signal would give 128 plus its number, 143 for SIGTERM.
        EXPECT_EQ(program.Wait(), 0);
        EXPECT_FALSE(fs::exists(mine)) << "the attachment copies are wiped";
        EXPECT_EQ(FilesIn(env.RuntimeFolder()), std::vector<std::string>{}) << "no runtime file is left";
        EXPECT_NE(ReadFile(ini).find("Splitter="), std::string::npos) << "the window's state was saved";
        EXPECT_NE(ReadFile(ini).find("LastUser"), std::string::npos);
    }
}

// A signal while a message box is open (the server refused the logon): the box ends first, then
// the program closes in order.
TEST_F(ProgramTest, ASignalWhileAMessageBoxIsOpenStillClosesInOrder)
{
    ASSERT_TRUE(LoadOpenSSL());
    const auto cert = test::MakeTestCertificate(env.Root().string());
    test::TSessionPeer peer(
        {"--user", "alice", "--password", "pw", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile},
        "127.0.0.1", true);
    env.WriteOptions(env.UserIniFile("kastelo"),
                     {{"Server", "127.0.0.1"}, {"Port", peer.Port}, {"Fingerprint", peer.Fingerprint}});
    // The wrong password makes the peer refuse the logon, which brings up the message box.
    TProgram program({"-user:alice", "-password:wrong"});
    ASSERT_TRUE(Eventually([&] { return peer.ReceivedOf(ngCmdLogon).size() == 1; }));
    program.Signal(SIGTERM);
    // Nobody answers the box, so the program can end within the timeout only if the signal closes
    // it.
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_EQ(FilesIn(env.RuntimeFolder()), std::vector<std::string>{});
}

TEST_F(ProgramTest, APasswordOnTheCommandLineIsNotReadableFromTheProcessList)
{
    TProgram first({"-user:bob", "-password:TopSecret1"});
    // By the time the mutex exists the password has to be gone from the arguments; the list is
    // read right after this.
    ASSERT_TRUE(Eventually([] { return TNamedMutex::Exists("Kastelo_LocalAppMutex"); }));
    bool found = false, seen = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        // The arguments are separated by zero bytes, which a std::string keeps, so the search
        // covers all of them. Entries of /proc that are not processes give an empty string and are
        // passed over.
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find("-user:bob") == std::string::npos) continue;
        // Shows that the process was really found; otherwise the check for the password would pass
        // with nothing examined.
        seen = true;
        found = found || cmdline.find("TopSecret1") != std::string::npos;
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(found);
    TProgram quit({"-quit"});
    EXPECT_EQ(quit.Wait(), 0);
    EXPECT_EQ(first.Wait(), 0);
}

} // namespace
} // namespace kastelo
