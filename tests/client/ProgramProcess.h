#pragma once
// The desktop program (or another executable) as a child process of a test.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace kastelo::test
{

// Where the build put the programs (ctest sets it; "." when run from the build folder).
inline std::string BinaryDir()
{
    const char* dir = std::getenv("KASTELO_TEST_BINARY_DIR");
    return dir ? dir : ".";
}

// Waits until a condition holds (the other process reports nothing else a test could wait on).
inline bool Eventually(const std::function<bool()>& Condition, int TimeoutMs = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (Condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Condition();
}

// The program with its output written to Output (discarded by default; its errors too unless
// KeepErrors); ended with EndSignal when the object goes.
class TProgram
{
public:
    explicit TProgram(std::vector<std::string> Args, std::string Exe = BinaryDir() + "/client/kastelo",
                      const std::string& Output = "/dev/null", bool KeepErrors = false,
                      int EndSignal = SIGKILL)
        : endSignal_(EndSignal)
    {
        std::vector<std::string> all{Exe};
        all.insert(all.end(), Args.begin(), Args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!KeepErrors) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, Exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~TProgram()
    {
        if (pid_ > 0) {
            ::kill(pid_, endSignal_);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;
    // The exit code, or -1 when it still runs after TimeoutMs.
    int Wait(int TimeoutMs = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    bool Running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t Pid() const { return pid_; }
    void Signal(int Sig) { ::kill(pid_, Sig); }

private:
    pid_t pid_ = -1;
    int endSignal_;
};

} // namespace kastelo::test
