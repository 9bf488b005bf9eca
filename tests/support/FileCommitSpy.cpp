/*
 * Routes the fsync and close calls of a file commit through two functions that count them or make
 * them fail. The constructor clears the counts and error numbers before it installs the functions,
 * and the destructor swaps in a default set of calls. This state is global to the process, so a
 * second spy would wipe what the first one had recorded.
 */
#include "tests/support/FileCommitSpy.h"

#include "platform/rtl/FileReplace.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kastelo::test
{
namespace
{

std::atomic<int> g_closeErrno{0};
std::atomic<int> g_syncErrno{0};
std::mutex g_mutex;
std::map<std::string, int> g_folderSyncs;

bool IsFolder(int fd)
{
    struct stat st {
    };
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int SpyFsync(int fd)
{
    // Folder syncs are counted under the path the descriptor resolves to, and they go through even
    // while FailFileSync is set.
    if (IsFolder(fd)) {
        std::error_code ec;
        const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        std::lock_guard<std::mutex> g(g_mutex);
        ++g_folderSyncs[path.string()];
        return ::fsync(fd);
    }
    if (const int e = g_syncErrno.load()) {
        errno = e;
        return -1;
    }
    return ::fsync(fd);
}

int SpyClose(int fd)
{
    // The descriptor is really closed before the failure is reported, so a simulated error leaks
    // none.
    const int rc = ::close(fd);
    if (const int e = g_closeErrno.load()) {
        errno = e;
        return -1;
    }
    return rc;
}

} // namespace

FileCommitSpy::FileCommitSpy()
{
    std::lock_guard<std::mutex> g(g_mutex);
    g_folderSyncs.clear();
    g_closeErrno = 0;
    g_syncErrno = 0;
    TFileCommitCalls calls;
    calls.Fsync = SpyFsync;
    calls.Close = SpyClose;
    SetFileCommitCallsForTest(calls);
}

FileCommitSpy::~FileCommitSpy()
{
    SetFileCommitCallsForTest(TFileCommitCalls{});
    g_closeErrno = 0;
    g_syncErrno = 0;
}

void FileCommitSpy::FailFileClose(int Errno)
{
    g_closeErrno = Errno;
}

void FileCommitSpy::FailFileSync(int Errno)
{
    g_syncErrno = Errno;
}

int FileCommitSpy::FolderSyncs(const std::string& Folder) const
{
    std::error_code ec;
    // The /proc link yields a resolved path, so the folder asked for is resolved too before the
    // lookup.
    const auto canonical = std::filesystem::weakly_canonical(Folder, ec);
    std::lock_guard<std::mutex> g(g_mutex);
    const auto it = g_folderSyncs.find(ec ? Folder : canonical.string());
    return it == g_folderSyncs.end() ? 0 : it->second;
}

} // namespace kastelo::test
