/*
 * Opens a path and holds an exclusive flock on it, retrying when a signal interrupts the wait.
 */
#include "platform/rtl/FileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kastelo
{

TFileLock::TFileLock(const char* Path, int Flags, const TFail& Fail)
{
    fd_ = ::open(Path, Flags | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        Fail(true, errno);
        return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd_);
        // Reset before Fail is called, so the object keeps no number of a closed descriptor.
        fd_ = -1;
        Fail(false, e);
        return;
    }
}

TFileLock::~TFileLock()
{
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

} // namespace kastelo
