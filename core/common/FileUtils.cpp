/*
 * Locates the program's per-user folders and file names, and reads, wipes and deletes files. The
 * settings path is built in steps: a system folder is found and created if missing, the cleaned
 * application folder name is appended, and the program's base name gives the .ini file. Deletion
 * goes through helpers that work relative to an open folder descriptor and do not follow links, so
 * entries are handled where they were found. The application folder name is the one piece of
 * changeable shared state and is read and replaced under a mutex.
 */
#include "core/common/FileUtils.h"

#include "platform/rtl/Exception.h"
#include "platform/rtl/SysPaths.h"
#include "platform/rtl/SysUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kastelo
{

namespace
{

constexpr std::size_t kWipeChunk = 65536;

// A function-local static is built on first use, so the lock also works when called from another
// file's static initialisation.
std::mutex& FolderNameMutex()
{
    static std::mutex m;
    return m;
}

// Starts as the program's file name without its folder. The reference is to be used only with
// FolderNameMutex held; that mutex is not recursive, so the initialiser must not call
// GetAppFolderName.
std::string& FolderName()
{
    static std::string name = [] {
        std::string exe = GetProgramFileName();
        auto slash = exe.rfind('/');
        return slash == std::string::npos ? exe : exe.substr(slash + 1);
    }();
    return name;
}

// An empty text would become "/", the root folder, so GetSpecialFolder tests for emptiness first.
std::string WithSlash(std::string p)
{
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

// Creates every missing folder of an absolute path with mode 0700.
bool ForceFolders(const std::string& path)
{
    // A relative path is refused, so nothing is created below the current directory.
    if (path.empty() || path[0] != '/') return false;
    std::string cur;
    std::size_t pos = 1;
    // Each round cuts the path at the next slash: "/a/b" gives "/a", then "/a/b". For "/a//b" the
    // middle cut is "/a/", which ends in a slash and is skipped.
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        pos = next + 1;
        if (cur.empty() || cur.back() == '/') continue;
        if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also reported when a plain file has the name, so the final kind is checked here.
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ErrorText(const std::string& what, const std::string& name, int err)
{
    return what + " \"" + name + "\": " + std::strerror(err);
}

// Overwrites the regular file (dirfd, name) with zeros when it has a single link, then deletes
// it. Links and other kinds of entries are deleted without being opened.
bool WipeAt(int dirfd, const char* name, const std::string& display, bool raiseErrors)
{
    struct stat st = {};
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A file that is already gone counts as success.
        if (errno == ENOENT) return true;
        if (raiseErrors) throw Exception(ErrorText("Cannot wipe file", display, errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        if (raiseErrors) throw Exception(ErrorText("Cannot wipe file", display, EISDIR));
        return false;
    }
    bool wiped = true;
    // With a second hard link, zeros would destroy the contents seen under the other name, so such
    // a file only loses this name.
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
        try {
            // O_NOFOLLOW and O_NONBLOCK cover a name replaced since fstatat: a link makes the open
            // fail, and a pipe cannot block it.
            int fd = openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) throw Exception(ErrorText("Cannot open file", display, errno));
            struct stat fst = {};
            int err = 0;
            // Device and inode must match the entry examined before, so that zeros are not written
            // into another file that took over the name.
            if (fstat(fd, &fst) != 0) {
                err = errno;
            } else if (fst.st_dev == st.st_dev && fst.st_ino == st.st_ino && S_ISREG(fst.st_mode) &&
                       fst.st_nlink == 1) {
                static const std::vector<char> zeros(kWipeChunk, 0);
                // 150000 bytes are written as 65536, 65536 and 18928. A short write only advances
                // by what was written, and an empty file skips the loop.
                off_t left = fst.st_size, off = 0;
                while (left > 0 && !err) {
                    std::size_t n = std::size_t(std::min<off_t>(left, off_t(kWipeChunk)));
                    ssize_t w = pwrite(fd, zeros.data(), n, off);
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        err = errno;
                    } else if (w == 0) {
                        // Treated as an error, since retrying without progress could loop forever.
                        err = EIO;
                    } else {
                        left -= w;
                        off += w;
                    }
                }
                // Must come before the unlink, or the system may drop the unwritten zeros along
                // with the deleted file. EINVAL means the file does not support syncing and is
                // accepted.
                if (!err && fdatasync(fd) != 0 && errno != EINVAL) err = errno;
            }
            close(fd);
            if (err) throw Exception(ErrorText("Cannot wipe file", display, err));
        } catch (const Exception&) {
            if (raiseErrors) {
                // The name is removed even when overwriting failed; the caller still gets the
                // error, or false in the quiet mode.
                unlinkat(dirfd, name, 0);
                throw;
            }
            wiped = false;
        }
    }
    bool deleted = unlinkat(dirfd, name, 0) == 0;
    return wiped && deleted;
}

// Removes the folder (parentfd, name) with its contents; never follows a link.
bool RemoveTreeAt(int parentfd, const char* name, const std::string& display, bool wipe)
{
    int fd = openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // On success the DIR owns fd, which stays usable for the calls below until closedir closes it;
    // only the failure branch closes it directly.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    // Names are gathered before anything is deleted, because changing a folder during readdir
    // leaves the listing unspecified.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    for (const auto& entry : names) {
        std::string path = display + "/" + entry;
        struct stat st = {};
        if (fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode))
            RemoveTreeAt(fd, entry.c_str(), path, true);
        else if (wipe)
            WipeAt(fd, entry.c_str(), path, false);
        else
            unlinkat(fd, entry.c_str(), 0);
    }
    closedir(dir);
    // Failures on single entries are not reported above; anything left behind makes this call
    // fail, which yields false.
    return unlinkat(parentfd, name, AT_REMOVEDIR) == 0;
}

} // namespace

// Returns a copy, so the caller holds no reference into the guarded string after the lock ends.
std::string GetAppFolderName()
{
    std::lock_guard lock(FolderNameMutex());
    return FolderName();
}

void SetAppFolderName(std::string Name)
{
    std::lock_guard lock(FolderNameMutex());
    FolderName() = std::move(Name);
}

std::string GetProgramFileName()
{
    return ProgramFileName();
}

// Keeps the trailing slash: "/opt/kit/tool" gives "/opt/kit/".
std::string GetProgramFolder()
{
    std::string exe = GetProgramFileName();
    auto slash = exe.rfind('/');
    return slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
}

std::string GetSpecialFolder(int Csidl, const std::string& Default)
{
    std::string path;
    switch (Csidl) {
    case CSIDL_APPDATA:
        path = UserConfigFolder();
        break;
    case CSIDL_LOCAL_APPDATA:
        path = UserDataFolder();
        break;
    case CSIDL_PERSONAL:
        path = UserDocumentsFolder();
        break;
    case CSIDL_DESKTOPDIRECTORY:
        path = UserDesktopFolder();
        break;
    default:
        break;
    }
    // An unknown number leaves the path empty and, like a folder that cannot be created, leads to
    // the fallback. Default is handed back as given, without a slash being added.
    if (!path.empty() && ForceFolders(path)) return WithSlash(path);
    return Default.empty() ? GetProgramFolder() : Default;
}

std::string GetAppDataFolder()
{
    // Cleaning the name keeps a slash in it from adding folder levels. The trailing slash is cut
    // off again for ForcePrivateFolder.
    std::string folder = GetSpecialFolder(CSIDL_APPDATA) + MakeValidFileName(GetAppFolderName()) + "/";
    // The program's own settings live here: a folder of this user alone.
    ForcePrivateFolder(folder.substr(0, folder.size() - 1));
    return folder;
}

std::string GetIniFileName()
{
    std::string exe = GetProgramFileName();
    auto slash = exe.rfind('/');
    std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
    auto dot = name.rfind('.');
    // Only the last extension goes: "a.b.c" becomes "a.b". A leading dot is kept, as ".tool" would
    // otherwise become empty.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return GetAppDataFolder() + name + ".ini";
}

// Replaces characters one for one, so "a/b:c" becomes "a_b_c". Empty, "." and ".." become "_",
// since they would name the parent path itself or a folder above.
std::string MakeValidFileName(std::string_view S)
{
    if (S.empty() || S == "." || S == "..") return "_";
    std::string r(S);
    for (char& c : r) {
        switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
        case '\0':
            c = '_';
            break;
        default:
            break;
        }
    }
    return r;
}

bool WipeAndDeleteFile(const std::string& FileName, bool RaiseErrors)
{
    if (FileName.empty()) return true;
    return WipeAt(AT_FDCWD, FileName.c_str(), FileName, RaiseErrors);
}

bool IsDeletablePath(std::string_view Path)
{
    // Trimmed again after one slash is cut, so " / " ends up empty and "C:\" becomes "C:"; both
    // are refused.
    std::string_view p = TrimSpaces(Path);
    if (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
    p = TrimSpaces(p);
    if (p.empty() || p == "." || p == "..") return false;
    if (p.size() == 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return false;
    // Whatever names the root folder ("/", "//", "/.", "/..", "/a/..").
    std::filesystem::path norm = std::filesystem::path(std::string(p)).lexically_normal();
    if (norm == norm.root_path() && !norm.empty()) return false;
    // Catches paths that fold back to the current folder, such as "a/..", which normalises to ".".
    if (norm.empty() || norm == "." || norm == "..") return false;
    return true;
}

bool DeleteFolderTree(const std::string& Path, bool Wipe)
{
    // With a trailing slash lstat would follow a link to its target; without it the link itself is
    // seen and only the link is removed.
    std::string path = Path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (TrimSpaces(path).empty()) return false;
    struct stat st = {};
    // Tested before IsDeletablePath, so a path that does not exist reports success.
    if (lstat(path.c_str(), &st) != 0) return true;
    if (!IsDeletablePath(path)) return false;
    if (S_ISLNK(st.st_mode)) return unlink(path.c_str()) == 0;
    if (!S_ISDIR(st.st_mode)) return true;
    return RemoveTreeAt(AT_FDCWD, path.c_str(), path, Wipe);
}

// Reads until end of file rather than trusting a reported size, and keeps zero bytes. An empty
// file gives an empty string.
std::string ReadFileToString(const std::string& FileName)
{
    int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw Exception(ErrorText("Cannot open file", FileName, errno));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            int err = errno;
            close(fd);
            throw Exception(ErrorText("Cannot read file", FileName, err));
        }
        if (n == 0) break;
        data.append(buf, std::size_t(n));
    }
    close(fd);
    return data;
}

} // namespace kastelo
