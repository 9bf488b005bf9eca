/*
 * Keeps one private folder per effective user for temporary files and creates uniquely named
 * entries there, or in a folder the caller gives. The path is worked out from the environment on
 * each call, so nothing is remembered between calls. Creation without a given folder first makes
 * the private folder and checks it. Failures are thrown as ETempFileError, except when removing
 * the folder, where they are ignored.
 */
#include "platform/rtl/TempFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kastelo
{

namespace
{

std::string WithSlash(std::string S)
{
    if (S.empty() || S.back() != '/') S.push_back('/');
    return S;
}

[[noreturn]] void Fail(const std::string& What, const std::string& Path, int Err)
{
    throw ETempFileError(What + " \"" + Path + "\": " + std::strerror(Err));
}

// The folder exists as a real folder of ours, closed to others.
void CheckPrivateFolder(const std::string& Path)
{
    struct stat st {
    };
    if (::lstat(Path.c_str(), &st) != 0) Fail("Cannot use the temporary folder", Path, errno);
    // lstat does not follow links, so a symbolic link fails the directory test. The mask 077
    // covers the group and other bits: mode 0750 leaves 050 and is refused, 0700 leaves 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw ETempFileError("The temporary folder \"" + Path + "\" is not a private folder of this user.");
}

} // namespace

std::string TempFolderPath()
{
    const char* env = std::getenv("TMPDIR");
    std::string base = (env && *env) ? env : "/tmp";
    // Stops at one character so that "/" stays whole; "/var/tmp//" becomes "/var/tmp".
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/kastelo-" + std::to_string(::geteuid());
}

std::string GetTempFolder()
{
    std::string folder = TempFolderPath();
    // An existing entry passes here, whatever it is, because the check below decides whether it
    // can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        Fail("Cannot create the temporary folder", folder, errno);
    CheckPrivateFolder(folder);
    return folder + "/";
}

void RemoveTempFolderIfEmpty()
{
    // rmdir removes only an empty folder, and only the name's own (never a link's target).
    ::rmdir(TempFolderPath().c_str());
}

std::string CreateTempFile(std::string_view Prefix, const std::string& Folder)
{
    std::string dir = WithSlash(Folder.empty() ? GetTempFolder() : Folder);
    std::string pattern = dir + std::string(Prefix) + "XXXXXX.tmp";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // The 4 is the length of ".tmp". The six X before it are replaced in place, so the buffer must
    // be writable and null-terminated.
    int fd = ::mkostemps(buf.data(), 4, O_CLOEXEC); // mode 0600
    // Another instance may have removed the shared folder as it ended, just before: once more.
    if (fd < 0 && errno == ENOENT && dir == TempFolderPath() + "/") {
        dir = GetTempFolder();
        pattern = dir + std::string(Prefix) + "XXXXXX.tmp";
        buf.assign(pattern.begin(), pattern.end());
        buf.push_back('\0');
        fd = ::mkostemps(buf.data(), 4, O_CLOEXEC);
    }
    if (fd < 0) Fail("Cannot create a temporary file in", dir, errno);
    ::close(fd);
    return std::string(buf.data());
}

std::string CreateTempFolder(std::string_view Prefix, const std::string& Folder)
{
    std::string dir = WithSlash(Folder.empty() ? GetTempFolder() : Folder);
    std::string pattern = dir + std::string(Prefix) + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) Fail("Cannot create a temporary folder in", dir, errno);
    return WithSlash(std::string(buf.data()));
}

} // namespace kastelo
