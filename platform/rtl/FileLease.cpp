/*
 * Finds out whether a file is open elsewhere by asking the kernel for a write lease on a freshly
 * opened descriptor, and searches /proc when the lease call fails for a reason other than a
 * conflict.
 */
#include "platform/rtl/FileLease.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kastelo
{

namespace
{

// Scans /proc/<pid>/fd of every process for a descriptor on the same file, other than Own.
bool OpenInSomeProcess(const struct stat& Target, int OwnFd)
{
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    const std::string self = std::to_string(::getpid());
    bool found = false;
    while (!found) {
        const dirent* e = ::readdir(proc);
        if (!e) break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) continue;
        while (const dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            // The caller's own descriptor would match too; other descriptors of this process still
            // count as users.
            if (self == e->d_name && std::to_string(OwnFd) == f->d_name) continue;
            struct stat st;
            // stat follows the fd entry to the open file, so device and inode identify it whatever
            // name it was opened under.
            if (::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && st.st_dev == Target.st_dev &&
                st.st_ino == Target.st_ino) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

} // namespace

bool IsFileOpenElsewhere(const std::string& FileName)
{
    const int fd = ::open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // Only a missing path counts as free; a symbolic link (refused by O_NOFOLLOW) or an unreadable
    // file is reported as in use.
    if (fd < 0) return errno != ENOENT && errno != ENOTDIR;
    bool inUse;
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        inUse = false;
    } else if (errno == EAGAIN || errno == EBUSY) {
        inUse = true;
    } else {
        struct stat st;
        inUse = ::fstat(fd, &st) == 0 && OpenInSomeProcess(st, fd);
    }
    ::close(fd);
    return inUse;
}

} // namespace kastelo
