/*
 * Appends to a file under an exclusive flock, and reads a whole file up to a size limit. Both
 * report failure by returning false, and both close the descriptor on each path after a successful
 * open.
 */
#include "platform/win/FileAppend.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kastelo
{

bool AppendToFileLocked(const std::string& FileName, std::string_view Data)
{
    const int fd = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = false;
    if (::flock(fd, LOCK_EX) == 0) {
        size_t done = 0;
        while (done < Data.size()) {
            const ssize_t n = ::write(fd, Data.data() + done, Data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // False after a failed write can leave the first part of Data in the file. Empty Data
        // succeeds and still creates the file.
        ok = done == Data.size();
    }
    ::close(fd);
    return ok;
}

bool ReadSmallFile(const std::string& FileName, size_t MaxSize, std::string& Content)
{
    Content.clear();
    const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {
    };
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= MaxSize;
    while (ok) {
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        Content.append(buf, static_cast<size_t>(n));
        if (Content.size() > MaxSize) ok = false; // grew while being read
    }
    ::close(fd);
    // A failed read leaves no partial content with the caller.
    if (!ok) Content.clear();
    return ok;
}

} // namespace kastelo
