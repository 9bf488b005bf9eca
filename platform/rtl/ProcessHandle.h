#pragma once
#include <memory>

namespace kastelo
{

// A handle on another process that tells when it has ended, immune to the reuse of its id.
class TProcessHandle
{
public:
    // Nullptr when Pid is 0 or the process no longer exists.
    static std::unique_ptr<TProcessHandle> Open(int Pid);
    ~TProcessHandle();
    TProcessHandle(const TProcessHandle&) = delete;
    TProcessHandle& operator=(const TProcessHandle&) = delete;

    // True once the process has ended (a wait without time-out that does not time out).
    bool Finished() const { return Wait(0); }
    // Waits up to TimeoutMs (negative: without limit) for the end; true when it ended.
    bool Wait(int TimeoutMs) const;
    int Pid() const { return pid_; }

private:
    TProcessHandle(int Pid, int Fd) : pid_(Pid), fd_(Fd) {}
    int pid_;
    int fd_;
};

} // namespace kastelo
