/*
 * Starts child processes, talks to them over pipes and hands back their exit codes. Run is the
 * one-shot path: it starts a TChild, closes its input, reads the output to its end and then
 * collects the exit code. A test that needs a dialogue can hold a TChild and alternate WriteLine
 * and ReadLine. TScopedEnv changes this process's own environment, which a child receives when it
 * is constructed, so variables must be set first.
 */
#pragma once
// Runs programs for the automation-server tests: the KasteloAPI binary of this build, Debian's
// python3, gdbus and a private bus daemon.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kastelo::test
{

// Without the variable the path is relative to the current directory. It contains a slash either
// way, so the PATH is not searched.
inline std::string ApiProgram()
{
    const char* dir = std::getenv("KASTELO_TEST_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/api/KasteloAPI";
}

struct TRunResult {
    int ExitCode = -1;
    std::string Out;
};

// A started child with pipes to its standard input and output.
class TChild
{
public:
    // Args must hold at least the program name. Standard error shares the output pipe, so both
    // arrive in one stream.
    explicit TChild(const std::vector<std::string>& Args)
    {
        int in[2], out[2];
        // Close-on-exec leaves the child only its copies at 0, 1 and 2. If it inherited the write
        // end of its own input, it would never see that input end.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        std::vector<char*> argv;
        for (const auto& a : Args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops the child's ends; while it held out[1], reading would never reach the
        // end of the output.
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start " + Args[0]);
    }
    // A child that was not waited for is killed and reaped, so a failed test leaves no process
    // behind. Wait resets pid_, which keeps this from hitting a reused process id.
    ~TChild()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        CloseInput();
        if (out_ >= 0) close(out_);
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    // The next output line; empty at the end of the output.
    std::string ReadLine()
    {
        std::string line;
        char c;
        // Reading single bytes takes nothing beyond the newline, so the next read continues
        // exactly there.
        while (read(out_, &c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    std::string ReadAll()
    {
        std::string all;
        char b[4096];
        ssize_t n;
        while ((n = read(out_, b, sizeof b)) > 0)
            all.append(b, static_cast<size_t>(n));
        return all;
    }
    void WriteLine(const std::string& Line)
    {
        const std::string l = Line + "\n";
        if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            throw std::runtime_error("write");
    }
    void CloseInput()
    {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Death by a signal is reported as in a shell: SIGKILL, number 9, gives 137.
    int Wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Kill(int Signal) { kill(pid_, Signal); }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

inline TRunResult Run(const std::vector<std::string>& Args)
{
    TChild c(Args);
    c.CloseInput();
    TRunResult r;
    // Read before waiting: a child blocked on a full pipe would never exit.
    r.Out = c.ReadAll();
    r.ExitCode = c.Wait();
    return r;
}

// Waits until a process that is not our child has ended (pidfd); false on timeout.
inline bool WaitForExit(pid_t Pid, int TimeoutMs)
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, Pid, 0));
    if (fd < 0) return true; // already gone
    pollfd p{fd, POLLIN, 0};
    // The descriptor becomes readable when the process ends; a result of 0 means the time ran out.
    const int n = poll(&p, 1, TimeoutMs);
    close(fd);
    return n == 1;
}

// Environment variables set for the life of the object (children inherit them).
class TScopedEnv
{
public:
    void Set(const std::string& Name, const std::string& Value)
    {
        const char* old = std::getenv(Name.c_str());
        saved_.emplace_back(Name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(Name.c_str(), Value.c_str(), 1);
    }
    ~TScopedEnv()
    {
        // Newest first, so a name set twice ends with its original value: unset, "1", "2" goes
        // back to "1" and then to unset.
        for (auto i = saved_.rbegin(); i != saved_.rend(); ++i) {
            if (i->second)
                setenv(i->first.c_str(), i->second->c_str(), 1);
            else
                unsetenv(i->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace kastelo::test
