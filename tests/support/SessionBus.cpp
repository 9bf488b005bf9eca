/*
 * Runs dbus-daemon as a child in a private runtime folder and learns its address through a pipe.
 * The constructor forks the daemon, reads one line under a deadline, exports it as
 * DBUS_SESSION_BUS_ADDRESS and then sends a request that starts the accessibility bus. Failures
 * are not thrown: they leave address_ empty and a reason in error_.
 */
#include "tests/support/SessionBus.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kastelo::test
{

namespace
{

// Runs a program to its end with the output thrown away; its exit status, or -1.
int RunToEnd(std::vector<std::string> Args)
{
    std::vector<char*> argv;
    for (auto& a : Args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TSessionBus::TSessionBus(int TimeoutMs) : runtime_(std::make_unique<TempDir>("kastelo-bus"))
{
    // An unset variable leaves the optional empty, so the destructor can tell it from one set to
    // an empty string.
    if (const char* old = getenv("XDG_RUNTIME_DIR")) oldRuntimeDir_ = old;
    int fds[2];
    if (pipe(fds) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // The bus and what it starts (the accessibility bus launcher) use the private runtime folder.
    setenv("XDG_RUNTIME_DIR", RuntimeDir().c_str(), 1);
    // The daemon inherits the pipe's write end across exec under the same number; with descriptor
    // 7 the argument reads --print-address=7.
    const std::string printAddress = "--print-address=" + std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
        // The bus ends with the test, even when the test dies.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 2);
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", printAddress.c_str(),
               static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit skips the exit handlers and static destructors
        // copied from the test program, and the closing pipe tells the parent that no address will
        // come.
        _exit(127);
    }
    // Without this close, the read below would not see the end of the pipe when the daemon dies
    // early.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        error_ = std::string("dbus-daemon cannot be started: ") + std::strerror(errno);
        return;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error_ = "dbus-daemon reported no address in time";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check at the top
        // decides whether to give up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        if (read(fds[0], &c, 1) <= 0) {
            error_ = "dbus-daemon ended before it reported an address";
            break;
        }
        if (c == '\n') {
            address_ = line;
            break;
        }
        line += c;
    }
    close(fds[0]);
    if (address_.empty()) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // Asking for the accessibility bus's address starts it (the bus activates its launcher).
    if (RunToEnd({"dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
                  "org.a11y.Bus.GetAddress"}) != 0) {
        error_ = "the accessibility bus did not start (at-spi2-core)";
        // Callers judge success by the address, so a bus without accessibility counts as a
        // failure, although its process runs on until the destructor.
        address_.clear();
    }
}

TSessionBus::~TSessionBus()
{
    // pid_ is -1 when the pipe or the fork failed, and kill with -1 would signal every process the
    // user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // The wait ends before runtime_ is destroyed, so the daemon is gone when its folder is
        // removed.
        waitpid(pid_, &status, 0);
    }
    if (oldRuntimeDir_)
        setenv("XDG_RUNTIME_DIR", oldRuntimeDir_->c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

} // namespace kastelo::test
