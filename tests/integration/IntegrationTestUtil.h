#pragma once
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "integration/IntegrationBase.h"
#include "platform/rtl/Clock.h"
#include "tests/support/TempDir.h"

namespace kastelo::test
{

// A clock whose tick lives in shared memory, so that a parent and the children it forks see
// the same time and the test alone moves it.
class TSharedClock : public TClock
{
public:
    TSharedClock()
    {
        void* p = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        now_ = new (p) std::atomic<uint64_t>(5000000);
    }
    ~TSharedClock() override { ::munmap(now_, sizeof *now_); }
    uint64_t TickCount64() override { return now_->load(); }
    void Sleep(uint32_t Ms) override { Advance(Ms); }
    bool WaitUntil(std::unique_lock<std::mutex>& Lock, std::condition_variable& Cv, uint64_t Deadline,
                   const std::function<bool()>& Pred) override
    {
        while (!Pred()) {
            if (now_->load() >= Deadline) return Pred();
            Cv.wait_for(Lock, std::chrono::milliseconds(1));
        }
        return true;
    }
    void Advance(uint64_t Ms) { *now_ += Ms; }

private:
    std::atomic<uint64_t>* now_;
};

// A private runtime folder, home and XDG folders for one test, and the channel opened in it.
class TIntegrationEnv
{
public:
    TIntegrationEnv()
    {
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        ::setenv("HOME", dir_.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        ::setenv("XDG_DOCUMENTS_DIR", (dir_.path() / "docs").c_str(), 1);
    }
    ~TIntegrationEnv() { CloseIntegrationObjects(); }
    const std::filesystem::path& Path() const { return dir_.path(); }

private:
    TempDir dir_{"kastelo-int"};
};

// Forks; the child runs Body with the channel opened anew and ends with its result (98 when it
// threw, with the message on standard error).
inline pid_t StartChild(const std::function<int()>& Body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 99;
        try {
            CloseIntegrationObjects();
            InitIntegration(false);
            rc = Body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
            rc = 98;
        }
        ::_exit(rc);
    }
    return pid;
}

inline int WaitChild(pid_t Pid)
{
    int status = 0;
    ::waitpid(Pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

inline int RunChild(const std::function<int()>& Body)
{
    return WaitChild(StartChild(Body));
}

// A one-way pipe for telling another process that a step is done.
class TSignalPipe
{
public:
    TSignalPipe()
    {
        if (::pipe(fds_) != 0) std::abort();
    }
    ~TSignalPipe()
    {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    void Send(uint64_t V = 1) const
    {
        if (::write(fds_[1], &V, sizeof V) != sizeof V) std::abort();
    }
    // True when something can be read now.
    bool Ready() const
    {
        pollfd p{fds_[0], POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    uint64_t Receive() const
    {
        uint64_t v = 0;
        if (::read(fds_[0], &v, sizeof v) != sizeof v) return 0;
        return v;
    }

private:
    int fds_[2];
};

} // namespace kastelo::test
