/*
 * Runs Xvfb as a child process that lives as long as the object, with a pipe carrying the display
 * number back. The constructor blocks until a line end arrives, the pipe closes or the time is up.
 * On failure pid_ is -1, which tells the destructor there is nothing to stop.
 */
#include "tests/support/XvfbServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kastelo::test
{

TXvfbServer::TXvfbServer(int TimeoutMs)
{
    int fds[2];
    if (pipe(fds) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child keeps the write end under the same descriptor number, which -displayfd passes on
    // below.
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {
        "Xvfb",    "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
        "-screen", "0",          "1024x768x24",          "-nolock",   "-terminate"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent held a write end, read could not report end of file if Xvfb exited early.
    close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        close(fds[0]);
        error_ = std::string("Xvfb cannot be started: ") + std::strerror(rc);
        return;
    }
    // Xvfb writes the display number and a line end once it accepts connections.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error_ = "Xvfb reported no display in time";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or interrupted poll returns to the deadline check, which alone decides when to
        // give up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        const ssize_t n = read(fds[0], &c, 1);
        if (n <= 0) {
            error_ = "Xvfb ended before it reported a display";
            break;
        }
        // The bytes '1', '2', '\n' give ":12".
        if (c == '\n') {
            if (!number.empty()) display_ = ":" + number;
            break;
        }
        if (c >= '0' && c <= '9') number += c;
    }
    close(fds[0]);
    if (display_.empty()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

TXvfbServer::~TXvfbServer()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child so that no zombie remains.
    waitpid(pid_, &status, 0);
}

} // namespace kastelo::test
