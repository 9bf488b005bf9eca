/*
 * Finds the user's folders from environment variables, the passwd entry and user-dirs.dirs,
 * creates and checks private folders, and reads facts about the process and its devices from /proc
 * and /sys. The folder lookups form a chain: an absolute path in a variable wins, then a path
 * below the home folder, and an empty string tells that nothing was found. The private-folder
 * functions raise EPrivateFolderError instead; both creating functions end in CheckPrivateFolder,
 * so the check judges the folder as it finally stands.
 */
#include "platform/rtl/SysPaths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kastelo
{
namespace
{

std::string WithSlash(std::string p)
{
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

// A relative value counts as unset, since it would make the folder depend on the current
// directory.
std::string AbsoluteEnv(const char* name)
{
    const char* v = std::getenv(name);
    return (v && v[0] == '/') ? std::string(v) : std::string();
}

std::string PasswdHome()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    while (true) {
        passwd pw{};
        passwd* res = nullptr;
        const int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res);
        // ERANGE means that the entry did not fit: the buffer doubles, from 16384 to 32768 and so
        // on, until it has reached 1 MiB; after that the failure gives an empty result.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !res || !res->pw_dir || res->pw_dir[0] != '/') return {};
        return res->pw_dir;
    }
}

[[noreturn]] void FailFolder(const std::string& path, const std::string& why)
{
    throw EPrivateFolderError("The folder " + path + " " + why);
}

} // namespace

std::string UserHomeFolder()
{
    if (std::string home = AbsoluteEnv("HOME"); !home.empty()) return home;
    return PasswdHome();
}

std::string XdgBaseFolder(const char* Variable, const char* UnderHome)
{
    if (std::string v = AbsoluteEnv(Variable); !v.empty()) return v;
    const std::string home = UserHomeFolder();
    if (home.empty()) return {};
    return WithSlash(home) + UnderHome;
}

std::string XdgUserFolder(const char* Variable, const char* UnderHome)
{
    const std::string home = UserHomeFolder();
    auto expand = [&](const std::string& v) -> std::string {
        // The five characters of $HOME are cut off: $HOME/Docs with the home /home/u gives
        // /home/u/Docs.
        if (v.rfind("$HOME", 0) == 0 && !home.empty()) return home + v.substr(5);
        if (!v.empty() && v[0] == '/') return v;
        return {};
    };
    if (const char* v = std::getenv(Variable); v && *v) {
        if (std::string p = expand(v); !p.empty()) return p;
    }
    const std::string config = XdgBaseFolder("XDG_CONFIG_HOME", ".config");
    if (!config.empty()) {
        std::ifstream in(WithSlash(config) + "user-dirs.dirs");
        std::string line;
        const std::string key = std::string(Variable) + "=";
        while (std::getline(in, line)) {
            // The key ends in "=", so a variable whose name merely begins with this one does not
            // match.
            if (line.rfind(key, 0) != 0) continue;
            std::string v = line.substr(key.size());
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (std::string p = expand(v); !p.empty()) return p;
        }
    }
    if (home.empty()) return {};
    return WithSlash(home) + UnderHome;
}

std::string UserConfigFolder()
{
    return XdgBaseFolder("XDG_CONFIG_HOME", ".config");
}

std::string UserDataFolder()
{
    return XdgBaseFolder("XDG_DATA_HOME", ".local/share");
}

std::string UserDocumentsFolder()
{
    return XdgUserFolder("XDG_DOCUMENTS_DIR", "Documents");
}

std::string UserDesktopFolder()
{
    return XdgUserFolder("XDG_DESKTOP_DIR", "Desktop");
}

bool CheckPrivateFolder(const std::string& Path)
{
    struct stat st {
    };
    // lstat looks at the path itself, so a symbolic link fails the folder test below instead of
    // being followed.
    if (::lstat(Path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        FailFolder(Path, std::string("cannot be examined: ") + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) FailFolder(Path, "is not a folder.");
    if (st.st_uid != ::geteuid()) FailFolder(Path, "belongs to another user.");
    // 077 covers the group and other bits: mode 0750 leaves 050 and is refused, 0700 leaves 0.
    if ((st.st_mode & 077) != 0) FailFolder(Path, "is open to other users (its mode must be 0700).");
    return true;
}

void ForcePrivateFolder(const std::string& Path)
{
    if (Path.empty() || Path[0] != '/') FailFolder("'" + Path + "'", "is not an absolute path.");
    size_t pos = 1;
    while (pos <= Path.size()) {
        size_t next = Path.find('/', pos);
        if (next == std::string::npos) next = Path.size();
        const std::string cur = Path.substr(0, next);
        pos = next + 1;
        // A doubled slash, as in /a//b, yields the prefix /a/ here; it is skipped because /a was
        // already handled.
        if (cur.empty() || cur.back() == '/') continue;
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
            FailFolder(cur, std::string("cannot be created: ") + std::strerror(errno));
    }
    // A trailing slash would make lstat follow a link, so slashes go before the check.
    std::string last = Path;
    while (last.size() > 1 && last.back() == '/')
        last.pop_back();
    if (!CheckPrivateFolder(last)) FailFolder(last, "cannot be created.");
}

void MakePrivateFolder(const std::string& Path)
{
    std::string last = Path;
    while (last.size() > 1 && last.back() == '/')
        last.pop_back();
    struct stat st {
    };
    // Only a real folder of ours is narrowed; a link or another user's folder is refused below.
    if (::lstat(last.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        ::chmod(last.c_str(), 0700);
    ForcePrivateFolder(Path);
}

std::string ProgramFileName()
{
    std::error_code ec;
    const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::vector<std::string> ProcessArguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\0', pos);
        if (end == std::string::npos) end = all.size();
        // Empty arguments survive: the bytes of "a", "" and "b", each ended by a zero, give three
        // entries.
        args.emplace_back(all.substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

bool IsOnRemovableDevice(const std::string& Path)
{
    struct stat st {
    };
    if (::stat(Path.c_str(), &st) != 0) return false;
    const std::string dev =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(dev, ec);
    if (ec) return false;
    // A partition has no such file of its own, so the folder above it is asked next: for sda/sda1
    // the answer comes from sda.
    for (const std::filesystem::path& dir : {real, real.parent_path()}) {
        std::ifstream f(dir / "removable");
        int value = 0;
        if (f >> value) return value == 1;
    }
    return false;
}

} // namespace kastelo
