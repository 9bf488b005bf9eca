/*
 * Copies files so that the target is never seen half written, reads file stamps and finds mounted
 * removable media. StageFileCopy writes a hidden temporary file in the target's folder and returns
 * its name. The caller then passes that name to CommitStagedFile, which renames it over the
 * target, or to DiscardStagedFile. Sharing a folder matters, since rename cannot cross file
 * systems. Failures to copy or commit are thrown through Fail with the target's name.
 */
#include "platform/rtl/FileCopy.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kastelo
{
namespace
{

[[noreturn]] void Fail(const std::string& Target, const std::string& Cause)
{
    throw EFileCopyError("Cannot write '" + Target + "': " + Cause);
}

// Closes the descriptor on every way out, exceptions included; a negative value means there is
// nothing to close.
struct TFd {
    int Fd = -1;
    ~TFd()
    {
        if (Fd >= 0) ::close(Fd);
    }
};

std::string UserName()
{
    if (const char* u = std::getenv("USER"); u && *u) return u;
    if (const char* u = std::getenv("LOGNAME"); u && *u) return u;
    return {};
}

// Mount table fields encode blanks and backslashes as octal escapes.
std::string Unescape(const std::string& S)
{
    std::string out;
    for (size_t i = 0; i < S.size(); ++i) {
        // Needs three octal digits after the backslash: USB\040DISK becomes USB DISK, as octal 040
        // is 32. Anything else is copied as it stands.
        if (S[i] == '\\' && i + 3 < S.size()) {
            const std::string oct = S.substr(i + 1, 3);
            if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(S[i]);
    }
    return out;
}

} // namespace

TFileStamp GetFileStamp(const std::string& FileName)
{
    TFileStamp s;
    struct stat st {
    };
    // If stat fails, the stamp goes back as constructed, with no error raised.
    if (::stat(FileName.c_str(), &st) != 0) return s;
    s.Exists = true;
    s.Directory = S_ISDIR(st.st_mode);
    s.Size = st.st_size;
    // Seconds with a fraction: 1 s and 500000000 ns give 1.5.
    s.Modified = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
    return s;
}

// Creates the target's folder if needed. Mode 0 means the source's permission bits, BlockSize 0
// means 65536 bytes, and Progress receives the size of each block, not a running total.
std::string StageFileCopy(const std::string& Source, const std::string& Target,
                          const std::function<void(int64_t)>& Progress, unsigned Mode, size_t BlockSize)
{
    const fs::path target(Target);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) Fail(Target, ec.message());
    TFd in;
    in.Fd = ::open(Source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.Fd < 0) Fail(Target, std::string("cannot read '") + Source + "': " + std::strerror(errno));
    struct stat st {
    };
    if (::fstat(in.Fd, &st) != 0) Fail(Target, std::strerror(errno));
    std::string staged = (folder / ("." + target.filename().string() + ".part-XXXXXX")).string();
    TFd out;
    // mkstemp creates the file and replaces the X characters in place, so staged holds the real
    // name from here on.
    out.Fd = ::mkstemp(staged.data());
    if (out.Fd < 0) Fail(Target, std::strerror(errno));
    // From here any exception, including one thrown by Progress, removes the staged file before it
    // goes on to the caller.
    try {
        ::fchmod(out.Fd, Mode ? (Mode & 0777) : (st.st_mode & 0777));
        std::vector<char> block(BlockSize ? BlockSize : 65536);
        int64_t copied = 0;
        for (;;) {
            const ssize_t n = ::read(in.Fd, block.data(), block.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                Fail(Target, std::string("cannot read '") + Source + "': " + std::strerror(errno));
            }
            if (n == 0) break;
            // write may take only part of a block: after 4096 of 65536 bytes it continues at
            // offset 4096.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out.Fd, block.data() + done, static_cast<size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    Fail(Target, std::strerror(errno));
                }
                done += w;
            }
            copied += n;
            if (Progress) Progress(n);
        }
        // The size was read before copying, so a source that grew or shrank meanwhile is refused.
        if (copied != st.st_size)
            Fail(Target, "the copy holds " + std::to_string(copied) + " bytes instead of " +
                             std::to_string(st.st_size) + ".");
        // Forces the data to disk before the file can be renamed, so that a crash does not leave
        // the target name on missing contents.
        if (::fsync(out.Fd) != 0) Fail(Target, std::strerror(errno));
        // Set after the last write, which would otherwise renew the modification time.
        struct timespec ts[2] = {st.st_mtim, st.st_mtim};
        ::futimens(out.Fd, ts);
        const int fd = out.Fd;
        // Given up before close, so that the destructor does not close the same number again if
        // close fails.
        out.Fd = -1;
        if (::close(fd) != 0) Fail(Target, std::strerror(errno));
    } catch (...) {
        ::unlink(staged.c_str());
        throw;
    }
    return staged;
}

void CommitStagedFile(const std::string& Staged, const std::string& Target)
{
    if (::rename(Staged.c_str(), Target.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int e = errno;
        ::unlink(Staged.c_str());
        Fail(Target, std::strerror(e));
    }
    const fs::path target(Target);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    TFd dir;
    dir.Fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Makes the rename itself durable. Errors are ignored, as the new file is already in place.
    if (dir.Fd >= 0) ::fsync(dir.Fd);
}

void DiscardStagedFile(const std::string& Staged)
{
    if (!Staged.empty()) ::unlink(Staged.c_str());
}

std::vector<std::string> RemovableMountPoints()
{
    std::vector<std::string> result;
    std::set<std::string> seen;
    // Both searches below may find the same folder; seen lets it in once, and result keeps the
    // order of discovery.
    auto add = [&](const std::string& p) {
        std::error_code ec;
        if (!fs::is_directory(p, ec)) return;
        if (seen.insert(p).second) result.push_back(p);
    };
    const std::string user = UserName();
    for (const std::string& root : {std::string("/media/") + user, std::string("/run/media/") + user}) {
        // Without a user name the roots would be the parent folders themselves, so only the mount
        // table is used.
        if (user.empty()) break;
        std::error_code ec;
        for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec)) add(it->path().string());
    }
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string source, point;
        if (!(fields >> source >> point)) continue;
        point = Unescape(point);
        if (point.rfind("/media/", 0) == 0 || point.rfind("/run/media/", 0) == 0) add(point);
    }
    return result;
}

std::string MountPointLabel(const std::string& Folder)
{
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string source, point;
        if (!(fields >> source >> point)) continue;
        // The table's path is decoded before comparing. /media/u/DISK on /dev/sdb1 gives "DISK
        // (/dev/sdb1)"; a folder that is not in the table gives just its last name.
        if (Unescape(point) == Folder)
            return fs::path(Folder).filename().string() + " (" + Unescape(source) + ")";
    }
    return fs::path(Folder).filename().string();
}

} // namespace kastelo
