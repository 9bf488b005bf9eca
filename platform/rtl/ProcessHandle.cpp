/*
 * Ties a process id to a kernel descriptor once, then polls that descriptor, which becomes
 * readable when the process ends.
 */
#include "platform/rtl/ProcessHandle.h"

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kastelo
{

std::unique_ptr<TProcessHandle> TProcessHandle::Open(int Pid)
{
    if (Pid <= 0) return nullptr;
    const long fd = ::syscall(SYS_pidfd_open, Pid, 0);
    if (fd < 0) return nullptr;
    // The constructor is private, so std::make_unique cannot reach it; from here on the object
    // owns the descriptor.
    return std::unique_ptr<TProcessHandle>(new TProcessHandle(Pid, static_cast<int>(fd)));
}

TProcessHandle::~TProcessHandle()
{
    ::close(fd_);
}

bool TProcessHandle::Wait(int TimeoutMs) const
{
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, TimeoutMs);
    } while (r < 0 && errno == EINTR);
    return r != 0; // readable once the process ended; an error counts as ended
}

} // namespace kastelo
