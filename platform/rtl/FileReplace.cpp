/*
 * Replaces a file by writing a temporary sibling and renaming it over the name. Commit writes,
 * syncs and closes the data, and the rename follows only when each of those steps succeeded. When
 * the folder refuses new files, the caller may allow the existing file to be overwritten directly.
 * Errors travel as errno values until Fail turns them into an exception.
 */
#include "platform/rtl/FileReplace.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kastelo
{
namespace
{

std::atomic<int (*)(int)> g_fsync{nullptr};
std::atomic<int (*)(int)> g_close{nullptr};

int DoFsync(int fd)
{
    // Loaded once, so a change between the test and the call cannot lead to calling null.
    auto f = g_fsync.load();
    return f ? f(fd) : ::fsync(fd);
}

int DoClose(int fd)
{
    auto f = g_close.load();
    return f ? f(fd) : ::close(fd);
}

[[noreturn]] void Fail(const std::string& file, int e)
{
    throw EFileReplaceError("Cannot write '" + file + "': " + std::strerror(e), e);
}

bool WriteAll(int fd, std::string_view data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take less than asked: with 10 bytes and 4 taken, the next call passes the
        // remaining 6 from offset 4.
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes, syncs and closes fd; the error number of the first step that failed, else 0. The
// descriptor is closed in every case.
int Commit(int fd, std::string_view data)
{
    int e = 0;
    if (!WriteAll(fd, data) || DoFsync(fd) != 0) e = errno;
    // The close runs even after a failure, but its error must not hide the earlier one.
    if (DoClose(fd) != 0 && e == 0) e = errno;
    return e;
}

void RewriteInPlace(const std::string& file, std::string_view data)
{
    // O_TRUNC drops the old contents before the new ones are written, so a later failure cannot
    // bring them back.
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) Fail(file, errno);
    if (const int e = Commit(fd, data)) Fail(file, e);
}

} // namespace

void SetFileCommitCallsForTest(const TFileCommitCalls& Calls)
{
    g_fsync.store(Calls.Fsync);
    g_close.store(Calls.Close);
}

void ReplaceFileContents(const std::string& FileName, std::string_view Contents,
                         const TFileReplaceOptions& Options)
{
    const std::filesystem::path file(FileName);
    const std::string folder = file.has_parent_path() ? file.parent_path().string() : std::string(".");
    // "data/a.txt" gives "data/.a.txt.XXXXXX". Staying in the same folder keeps the rename within
    // one file system.
    std::string tmpl =
        (std::filesystem::path(folder) / ("." + file.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    struct stat st {
    };
    const bool exists = ::stat(FileName.c_str(), &st) == 0;
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (Options.InPlaceWhenFolderReadOnly && exists && (e == EACCES || e == EPERM || e == EROFS)) {
            RewriteInPlace(FileName, Contents);
            return;
        }
        Fail(FileName, e);
    }
    const mode_t mode =
        exists && !Options.ForceMode ? (st.st_mode & 07777) : static_cast<mode_t>(Options.NewFileMode);
    // mkostemp creates the file with mode 0600; fchmod sets the wanted bits before the name
    // becomes visible, unaffected by the umask.
    int e = ::fchmod(fd, mode) != 0 ? errno : 0;
    if (e != 0)
        ::close(fd);
    else
        e = Commit(fd, Contents);
    if (e == 0 && ::rename(name.data(), FileName.c_str()) != 0) e = errno;
    if (e != 0) {
        ::unlink(name.data());
        Fail(FileName, e);
    }
    // The rename reaches the disk with the folder.
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) Fail(FileName, errno);
    e = DoFsync(dfd) != 0 ? errno : 0;
    ::close(dfd);
    // Some file systems cannot sync a folder; the rename stands there all the same.
    if (e != 0 && e != EINVAL && e != ENOTSUP) Fail(FileName, e);
}

} // namespace kastelo
