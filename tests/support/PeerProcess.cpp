/*
 * Starts the peer program as a child whose standard output is a pipe, and reads that pipe through
 * a FILE stream. The constructor and WaitForLine both take their lines from ReadLine. pid_ holds
 * the child until Stop has reaped it, and the destructor kills a child that still runs before it
 * closes the stream.
 */
#include "tests/support/PeerProcess.h"

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kastelo::test
{

TPeerProcess::TPeerProcess(std::vector<std::string> args, bool readPort)
{
    const char* dir = std::getenv("KASTELO_TEST_BINARY_DIR");
    const std::string exe = std::string(dir ? dir : ".") + "/tests/peer/kastelo-peer";
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    args.insert(args.begin(), exe);
    // A test that crashes leaves no stand-in behind (it would hold the test runner's output open).
    args.push_back("--die-with-parent");
    // The pointers reach into the strings of args, so they are taken only after the last
    // insertion, which could move those strings.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held this write end, its reads would not see the end of the output after
    // the child exits.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + exe);
    }
    out_ = fdopen(out[0], "r");
    if (readPort) Port = ReadLine();
}

TPeerProcess::~TPeerProcess()
{
    Kill();
    if (out_) fclose(out_);
}

std::string TPeerProcess::ReadLine()
{
    char buf[512];
    if (!out_ || !fgets(buf, sizeof buf, out_)) return {};
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

bool TPeerProcess::WaitForLine(const std::string& line)
{
    for (;;) {
        const std::string s = ReadLine();
        if (s == line) return true;
        // A blank line also reads as empty, so the stream's end flag tells the two apart.
        if (s.empty() && (!out_ || feof(out_))) return false;
    }
}

int TPeerProcess::Stop(int signal)
{
    if (pid_ <= 0) return 0;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    // A later Stop or Kill then returns at once instead of signalling a pid that the system may
    // have given away again.
    pid_ = -1;
    return status;
}

void TPeerProcess::Kill()
{
    Stop(SIGKILL);
}

} // namespace kastelo::test
