#include "platform/win/Processes.h"

#include <cstdlib>

#include <sstream>

#include <fstream>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kastelo
{

namespace
{

std::string ProcPath(uint32_t Pid, const char* Leaf)
{
    return "/proc/" + std::to_string(Pid) + "/" + Leaf;
}

// The state letter of /proc/<pid>/stat, 0 when it cannot be read.
char ProcessState(uint32_t Pid)
{
    const int fd = ::open(ProcPath(Pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    // "pid (comm) S ...": the name may itself hold ") ", so take the last one.
    const char* close = std::strrchr(buf, ')');
    if (!close || close[1] != ' ' || close[2] == 0) return 0;
    return close[2];
}

} // namespace

uint32_t GetCurrentProcessId()
{
    return static_cast<uint32_t>(::getpid());
}

bool IsProcessAlive(uint32_t Pid)
{
    if (Pid == 0 || Pid > 0x7FFFFFFFu) return false;
    if (::kill(static_cast<pid_t>(Pid), 0) != 0 && errno != EPERM) return false;
    const char state = ProcessState(Pid);
    return state != 0 && state != 'Z' && state != 'X' && state != 'x';
}

bool GetProcessUid(uint32_t Pid, uint32_t& Uid)
{
    if (Pid == 0 || Pid > 0x7FFFFFFFu) return false;
    struct stat st {
    };
    if (::stat(("/proc/" + std::to_string(Pid)).c_str(), &st) != 0) return false;
    Uid = st.st_uid;
    return true;
}

bool IsOwnProcess(uint32_t Pid)
{
    uint32_t uid = 0;
    return IsProcessAlive(Pid) && GetProcessUid(Pid, uid) && uid == ::geteuid();
}

std::string GetProcessExecutablePath(uint32_t Pid)
{
    if (Pid == 0 || Pid > 0x7FFFFFFFu) return {};
    char buf[4096];
    const ssize_t n = ::readlink(ProcPath(Pid, "exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::vector<TProcessEntry> ListProcesses(bool SameUserOnly)
{
    std::vector<TProcessEntry> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        char* end = nullptr;
        const unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (*end != 0 || pid == 0 || pid > 0x7FFFFFFFul) continue;
        const auto p = static_cast<uint32_t>(pid);
        if (SameUserOnly ? !IsOwnProcess(p) : !IsProcessAlive(p)) continue;
        out.push_back({p, GetProcessExecutablePath(p)});
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const TProcessEntry& a, const TProcessEntry& b) {
        return a.ExePath != b.ExePath ? a.ExePath < b.ExePath : a.Pid < b.Pid;
    });
    return out;
}

uint64_t ProcessStartTime(uint32_t Pid)
{
    std::ifstream in("/proc/" + std::to_string(Pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i)
        if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
    return 0;
}

uint32_t GetParentProcessId(uint32_t Pid)
{
    std::ifstream in("/proc/" + std::to_string(Pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string state, ppid;
    if (!(rest >> state >> ppid)) return 0;
    const uint32_t parent = static_cast<uint32_t>(std::strtoul(ppid.c_str(), nullptr, 10));
    if (parent == 0) return 0;
    const uint64_t mine = ProcessStartTime(Pid), theirs = ProcessStartTime(parent);
    if (mine == 0 || theirs == 0 || theirs > mine) return 0;
    return parent;
}

std::vector<std::string> GetOwnCommandLine()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            args.push_back(text.substr(start));
            break;
        }
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

} // namespace kastelo
