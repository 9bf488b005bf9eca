/*
 * Starts child processes and collects their exit codes, and offers small helpers for process ids,
 * the login name and command lines. SpawnProcess prepares the folder and signal state of the
 * child, spawns it, and then either leaves the reaping to a detached thread or waits through
 * WaitChild and kills the child when the time is up. On each of these paths the child is waited
 * for, so that it does not stay behind as a zombie.
 */
#include "platform/vcl/Process.h"

#include "platform/rtl/SysPaths.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kastelo::vcl
{
namespace
{

// An exit with code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
int DecodeStatus(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The descriptor becomes readable when the process ends, so WaitChild can sleep in poll. On -1 it
// falls back to short sleeps.
int OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Waits for the child to end within TimeoutMs; true with its status when it did.
bool WaitChild(pid_t pid, int timeoutMs, int& status)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = timeoutMs >= 0 ? OpenPidFd(pid) : -1;
    for (;;) {
        // Asked before the time is checked, so a child that ended during the last sleep still
        // counts as ended. A negative timeout blocks here instead of polling.
        const pid_t r = waitpid(pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (r == pid) {
            if (fd >= 0) close(fd);
            return true;
        }
        // Another error than an interruption would only repeat, so the wait ends; status 0 is then
        // decoded as exit code 0.
        if (r < 0 && errno != EINTR) {
            if (fd >= 0) close(fd);
            status = 0;
            return true;
        }
        if (timeoutMs < 0) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            // The result is not needed, since the next waitpid decides. The cap of 1000 ms only
            // means another round.
            poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
        }
    }
    if (fd >= 0) close(fd);
    return false;
}

} // namespace

std::string ProgramFolder()
{
    const std::string exe = ProgramFileName();
    std::error_code ec;
    if (exe.empty()) return std::filesystem::current_path(ec).string();
    return std::filesystem::path(exe).parent_path().string();
}

int SpawnProcess(const std::vector<std::string>& argv, int timeoutMs, const std::string& cwd, int* StartedPid)
{
    if (argv.empty() || argv[0].empty()) throw EProcessStartError(std::strerror(ENOENT));
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer to the strings in argv, which outlive the spawn call. The list has to end
    // with a null pointer.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string folder = cwd.empty() ? ProgramFolder() : cwd;
    // Changes the folder in the child only. It happens before the program is executed, so a
    // relative argv[0] containing "/" is looked up from there.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty signal mask.
    sigset_t all, none;
    // Ignored signals and the signal mask would otherwise be inherited by the new program.
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = argv[0].find('/') == std::string::npos
                       ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                       : posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The spawn functions return the error number instead of setting errno.
    if (rc != 0) throw EProcessStartError(std::strerror(rc));
    if (StartedPid) *StartedPid = static_cast<int>(pid);

    if (timeoutMs == 0) {
        std::thread([pid]() {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return 0;
    }
    int status = 0;
    if (WaitChild(pid, timeoutMs, status)) return DecodeStatus(status);
    // The child has not been reaped yet, so its id cannot belong to another process. SIGKILL
    // cannot be caught or ignored, which is why the wait after it has no limit.
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return kProcessTimeoutExitCode;
}

std::string CurrentLoginName()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 for no fixed limit; 16384 bytes are used then. The name found points
    // into this buffer and is copied on return.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return {};
    return found->pw_name;
}

// Signal 0 only checks the target. EPERM means that the process exists but may not be signalled.
// Ids of 0 and below are ruled out because kill would address process groups with them.
bool ProcessExists(int Pid)
{
    return Pid > 0 && (kill(static_cast<pid_t>(Pid), 0) == 0 || errno == EPERM);
}

bool TerminateProcess(int Pid)
{
    if (Pid <= 0) return false;
    return kill(static_cast<pid_t>(Pid), SIGTERM) == 0;
}

// Reads the line once, collecting the current argument. The flag have is kept apart from the text
// so that "" yields an empty argument; a quote left open runs to the end of the line.
std::vector<std::string> SplitCommandLine(const std::string& commandLine)
{
    std::vector<std::string> result;
    std::string current;
    bool inQuotes = false, have = false;
    size_t i = 0;
    const size_t n = commandLine.size();
    while (i < n) {
        const char c = commandLine[i];
        if (c == '\\') {
            size_t j = i;
            while (j < n && commandLine[j] == '\\')
                ++j;
            const size_t count = j - i;
            if (j < n && commandLine[j] == '"') {
                // Each pair before a quote yields one backslash. An odd one left over makes the
                // quote literal; otherwise the quote is handled in the next round as a grouping
                // one. Three backslashes and a quote give one backslash and a literal quote.
                current.append(count / 2, '\\');
                if (count % 2) {
                    current += '"';
                    i = j + 1;
                } else {
                    i = j;
                }
            } else {
                current.append(count, '\\');
                i = j;
            }
            have = true;
            continue;
        }
        if (c == '"') {
            inQuotes = !inQuotes;
            have = true;
            ++i;
            continue;
        }
        // The cast keeps bytes above 127, as in UTF-8 text, from being negative and counting as
        // blanks.
        if (!inQuotes && static_cast<unsigned char>(c) <= 32) {
            if (have) {
                result.push_back(current);
                current.clear();
                have = false;
            }
            ++i;
            continue;
        }
        current += c;
        have = true;
        ++i;
    }
    if (have) result.push_back(current);
    return result;
}

} // namespace kastelo::vcl
