/*
 * Checks the broker from outside, through exit codes, record contents and signal handlers.
 * RunProgram starts the program directly for the exit code table, while the Operations test goes
 * through ExecBrokerProc, which passes a record and turns a failing exit code into
 * EIntegrationError. The fixture points that call at the built program and writes the registry
 * values that LoadSettings is expected to return. The fault guard test stands apart: it loads and
 * unloads each library and compares the signal handlers before, during and after.
 */
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "iehelper/Broker.h"
#include "platform/win/Registry.h"
#include "tests/integration/IntegrationTestUtil.h"
#include "tests/support/TempHives.h"

// POSIX leaves this declaration to the program; RunProgram passes it on so that the broker runs in
// the test's own environment.
extern char** environ;

using namespace kastelo;
using namespace kastelo::test;
namespace fs = std::filesystem;

namespace
{

// Returns the exit code, or -1 when the program could not be started or was ended by a signal. The
// broker becomes a direct child of the test, which is why the test's own pid is accepted as the
// caller.
int RunProgram(const std::string& Program, std::vector<std::string> Args)
{
    std::vector<char*> argv{const_cast<char*>(Program.c_str())};
    // Args is a copy, so its strings can lend argv writable pointers that stay valid until the
    // spawn returns.
    for (auto& a : Args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, Program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KSBrokerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetBrokerProgramPath(BROKER_PROGRAM);
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kClientKey, true));
        reg.WriteString("IntExe", "/opt/kastelo/client");
        // AutoFormSave is stored as 0 and AutoFormFill is left out, so LoadSettings has to show a
        // stored value beside a default, which is 2.
        reg.WriteInteger("AutoFormSave", 0);
    }
    // The path belongs to the process, not to the fixture, and Operations leaves it on a missing
    // file.
    void TearDown() override { SetBrokerProgramPath({}); }
    TIntegrationEnv env_;
    TempHives hives_;
};

TEST_F(KSBrokerTest, ProgramExitCodes)
{
    const std::string self = std::to_string(::getpid());
    // Copies of the program in folders of their own: no library, and a library without the export.
    const fs::path bare = env_.Path() / "bare", noExport = env_.Path() / "noexport";
    fs::create_directories(bare);
    fs::create_directories(noExport);
    fs::copy_file(BROKER_PROGRAM, bare / "KSBroker");
    fs::copy_file(BROKER_PROGRAM, noExport / "KSBroker");
    // The host library takes the helper's file name, so loading succeeds and the search for the
    // export fails: code 3 instead of the 2 of the bare folder.
    fs::copy_file(NMHOST_LIBRARY, noExport / "libKSHelper.so");
    const struct {
        std::string Program;
        std::vector<std::string> Args;
        int Code;
    } cases[] = {
        {BROKER_PROGRAM, {"Init", self}, 1},
        {BROKER_PROGRAM, {"Init", self, "3", "x"}, 1},
        {(bare / "KSBroker").string(), {"Init", self, "3"}, 2},
        {(noExport / "KSBroker").string(), {"Init", self, "3"}, 3},
        {BROKER_PROGRAM, {"Init", self, "abc"}, 99},
        {BROKER_PROGRAM, {"Init", "12x", "3"}, 99},
        {BROKER_PROGRAM, {"NoSuchOperation", self, "3"}, 0},
        {BROKER_PROGRAM, {"", self, "3"}, 0},
        // The named caller is not the broker's parent: refused.
        {BROKER_PROGRAM, {"Init", "1", "3"}, kBrokerRefused},
        // The caller is, but the descriptor is no mapping of the broker's.
        {BROKER_PROGRAM, {"Init", self, "987"}, kBrokerRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Program + " " + (c.Args.empty() ? "" : c.Args[0]));
        EXPECT_EQ(RunProgram(c.Program, c.Args), c.Code);
    }
}

TEST_F(KSBrokerTest, Operations)
{
    // An unknown operation leaves the record as it was.
    uint8_t record[kLoadSettingsSize];
    // A non-zero fill, so that a record that was cleared would show as well as one that was
    // written.
    std::memset(record, 0xAB, sizeof record);
    ExecBrokerProc("Unknown", record, sizeof record);
    EXPECT_EQ(record[0], 0xAB);
    EXPECT_EQ(record[279], 0xAB);

    // Names ignore case.
    uint8_t init[kBrokerInitSize] = {};
    ExecBrokerProc("init", init, sizeof init);
    EXPECT_EQ(init[32], 1);

    std::memset(record, 0, sizeof record);
    ExecBrokerProc("LoadSettings", record, sizeof record);
    TLoadSettingsData d;
    UnpackLoadSettings(record, d);
    EXPECT_EQ(d.IntExe, "/opt/kastelo/client");
    EXPECT_TRUE(d.Enabled);
    EXPECT_EQ(d.AutoFormFill, 2);
    EXPECT_EQ(d.AutoFormSave, 0);

    uint32_t pid = 1234;
    ExecBrokerProc("AllowSetForegroundWindow", &pid, sizeof pid);

    // A record smaller than the operation's is refused, and the caller says so.
    try {
        uint8_t small[10] = {};
        ExecBrokerProc("LoadSettings", small, sizeof small);
        ADD_FAILURE() << "no error";
    } catch (const EIntegrationError& e) {
        // The broker's exit code, here 4, reaches the caller as the last part of the exception
        // text.
        EXPECT_EQ(std::string(e.what()),
                  "ExecBrokerProc: The broker process '" BROKER_PROGRAM "' has returned the error: 4");
    }
    SetBrokerProgramPath((env_.Path() / "missing").string());
    EXPECT_THROW(ExecBrokerProc("Init", init, sizeof init), EIntegrationError);
}

// Each library that runs inside another program installs the fault guard when it is loaded (its
// handler then serves SIGSEGV, SIGBUS and SIGFPE) and gives the signals back when it is unloaded.
TEST(FaultGuard, EachLibraryInstallsItWhileLoaded)
{
    for (const char* lib : {NMHOST_LIBRARY, KSHELPER_LIBRARY}) {
        SCOPED_TRACE(lib);
        EXPECT_EQ(RunChild([lib] {
                      const fs::path libPath = fs::canonical(lib);
                      // The tens digit of the result names the signal and the units digit the
                      // step: 21 means the SIGBUS handler is not the library's, 22 that it was not
                      // given back. A plain 1 is a failed load.
                      int code = 10;
                      for (int sig : {SIGSEGV, SIGBUS, SIGFPE}) {
                          struct sigaction before {
                          }, loaded{}, after{};
                          ::sigaction(sig, nullptr, &before);
                          void* h = ::dlopen(lib, RTLD_NOW | RTLD_LOCAL);
                          if (!h) return 1;
                          ::sigaction(sig, nullptr, &loaded);
                          Dl_info info{};
                          // An address inside the handler is traced back to the file that holds
                          // it. Both paths are made canonical because the loader may report the
                          // same file under another spelling.
                          if ((loaded.sa_flags & SA_SIGINFO) == 0 ||
                              ::dladdr(reinterpret_cast<void*>(loaded.sa_sigaction), &info) == 0 ||
                              fs::canonical(info.dli_fname) != libPath)
                              return code + 1;
                          ::dlclose(h);
                          ::sigaction(sig, nullptr, &after);
                          if (after.sa_handler != before.sa_handler) return code + 2;
                          code += 10;
                      }
                      return 0;
                  }),
                  0);
    }
}

} // namespace
