/*
 * Runs single operations in a helper process and carries their data in a shared memory record. On
 * the caller's side ExecBrokerProc copies the buffer into a mapping, starts the broker with the
 * operation name, its own process id and the descriptor number, waits for it and copies the record
 * back. On the broker's side RunBrokerOperation finds the operation in the registry, checks the
 * caller and the record size, and lets the operation rewrite the record in place. The pack and
 * unpack functions fix the byte layout both sides share for the settings record.
 */
#include "iehelper/Broker.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/rtl/Clock.h"
#include "platform/win/CaseFold.h"
#include "platform/win/Processes.h"

extern char** environ;

namespace kastelo
{

namespace
{
struct TRegisteredOp {
    std::string Name;
    TBrokerOp Op;
    size_t MinSize;
};

std::mutex opsLock;
// Built on first use, so that RegisterBrokerOp also works when called while other files' static
// objects are still being set up. Callers hold opsLock while they use the list.
std::vector<TRegisteredOp>& Ops()
{
    static std::vector<TRegisteredOp> ops;
    return ops;
}
std::string brokerPath;

void InitOp(uint8_t* Record, size_t, uint32_t)
{
    // Every process of the user opens the channel's objects by name, so there are no handles to
    // hand over: the broker makes sure the objects exist and reports success.
    InitIntegration(false);
    // The record is answered only after InitIntegration returned: if that throws, byte 32 keeps
    // what the caller sent.
    std::memset(Record, 0, 32);
    Record[32] = 1;
}

void AllowForegroundOp(uint8_t* Record, size_t, uint32_t)
{
    uint32_t pid = 0;
    std::memcpy(&pid, Record, 4);
    AllowForegroundFor(pid, false);
}

void LoadSettingsOp(uint8_t* Record, size_t, uint32_t)
{
    TLoadSettingsData d;
    ReadIntSettings(d);
    // A descriptor number means nothing in the caller's process and the record has no place for
    // it, so the one received here is closed.
    if (d.RulesFd >= 0) ::close(d.RulesFd);
    d.RulesFd = -1;
    PackLoadSettings(d, Record);
}

struct TStandardOps {
    TStandardOps()
    {
        RegisterBrokerOp("Init", InitOp, kBrokerInitSize);
        RegisterBrokerOp("AllowSetForegroundWindow", AllowForegroundOp, 4);
        RegisterBrokerOp("LoadSettings", LoadSettingsOp, kLoadSettingsSize);
    }
};

void EnsureStandardOps()
{
    static TStandardOps ops;
}

std::string DefaultBrokerPath()
{
    Dl_info info{};
    std::string self;
    if (::dladdr(reinterpret_cast<void*>(&DefaultBrokerPath), &info) && info.dli_fname) self = info.dli_fname;
    // dladdr may give the bare name a program was started by, which has no folder; the path of the
    // running executable is used then.
    if (self.empty() || self.find('/') == std::string::npos)
        self = GetProcessExecutablePath(GetCurrentProcessId());
    return (std::filesystem::path(self).parent_path() / kBrokerProgram).string();
}

[[noreturn]] void Fail(const std::string& Text)
{
    throw EIntegrationError("ExecBrokerProc: " + Text);
}

void Put32(uint8_t* P, uint32_t V)
{
    // Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        P[i] = static_cast<uint8_t>(V >> (8 * i));
}
uint32_t Get32(const uint8_t* P)
{
    // The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would
    // not fit an int.
    return P[0] | (P[1] << 8) | (P[2] << 16) | (static_cast<uint32_t>(P[3]) << 24);
}
} // namespace

void RegisterBrokerOp(const std::string& Name, TBrokerOp Op, size_t MinSize)
{
    std::lock_guard<std::mutex> lock(opsLock);
    // Names are not checked for duplicates; RunBrokerOperation takes the first match, so the
    // earlier registration wins.
    Ops().push_back({Name, Op, MinSize});
}

void SetBrokerProgramPath(const std::string& Path)
{
    brokerPath = Path;
}

void PackLoadSettings(const TLoadSettingsData& Data, uint8_t* Record)
{
    std::memset(Record, 0, kLoadSettingsSize);
    Put32(Record, static_cast<uint32_t>(Data.AutoFormFill));
    Put32(Record + 4, static_cast<uint32_t>(Data.AutoFormSave));
    Put32(Record + 8, static_cast<uint32_t>(Data.AutoFormUpdate));
    Record[12] = Data.Enabled ? 1 : 0;
    // The text is limited to 255 bytes because its length goes into the single byte at 24, and 25
    // + 255 = 280 is the end of the record.
    const size_t n = Utf8CutLength(Data.IntExe, 255);
    Record[24] = static_cast<uint8_t>(n);
    if (n) std::memcpy(Record + 25, Data.IntExe.data(), n);
}

void UnpackLoadSettings(const uint8_t* Record, TLoadSettingsData& Data)
{
    Data.AutoFormFill = static_cast<int32_t>(Get32(Record));
    Data.AutoFormSave = static_cast<int32_t>(Get32(Record + 4));
    Data.AutoFormUpdate = static_cast<int32_t>(Get32(Record + 8));
    Data.Enabled = Record[12] != 0;
    Data.RulesFd = -1;
    Data.IntExe.assign(reinterpret_cast<const char*>(Record + 25), Record[24]);
}

void ExecBrokerProc(const std::string& Name, void* Buffer, size_t Size)
{
    // Each call has a mapping of its own, so callers need no shared token to take turns.
    const int fd = ::memfd_create(kBrokerDataName, MFD_CLOEXEC);
    if (fd < 0) Fail(std::strerror(errno));
    struct TCloser {
        int Fd;
        ~TCloser() { ::close(Fd); }
    } closer{fd};
    // A new memfd is empty; it needs its length before the mapping's pages can be written.
    if (::ftruncate(fd, static_cast<off_t>(Size)) != 0) Fail(std::strerror(errno));
    void* view = ::mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) Fail(std::strerror(errno));
    struct TUnmap {
        void* P;
        size_t N;
        ~TUnmap() { ::munmap(P, N); }
    } unmap{view, Size};
    std::memcpy(view, Buffer, Size);

    const std::string path = brokerPath.empty() ? DefaultBrokerPath() : brokerPath;
    const std::string pid = std::to_string(GetCurrentProcessId());
    const int childFd = 3;
    const std::string handle = std::to_string(childFd);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fd, childFd); // the only descriptor the broker inherits
    // Comes after the dup2, because the mapping's own descriptor may be 4 or higher and would be
    // closed before it was copied.
    posix_spawn_file_actions_addclosefrom_np(&fa, childFd + 1);
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    std::string prog = path;
    std::string op = Name;
    char* argv[] = {prog.data(), op.data(), const_cast<char*>(pid.c_str()), const_cast<char*>(handle.c_str()),
                    nullptr};
    pid_t child = 0;
    const int rc = ::posix_spawn(&child, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) Fail("Unable to execute the broker process '" + path + "'.\r" + std::strerror(rc));

    const uint64_t start = GetTickCount64();
    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(child, &status, WNOHANG);
        if (w == child) break;
        if (w < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        if (GetTickCount64() - start >= kBrokerTimeout) {
            // A broker left running would hold its caller's record; it is ended here.
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            Fail("A timeout has occured while executing the broker process.");
        }
        Sleep(10);
    }
    // An exit by signal or a failed waitpid counts as code 10, so it is reported as an error like
    // any other nonzero code.
    const int code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 10;
    if (code != 0) Fail("The broker process '" + path + "' has returned the error: " + std::to_string(code));
    // Reached only after exit code 0; on every failure above the caller's buffer keeps its
    // contents.
    std::memcpy(Buffer, view, Size);
}

int RunBrokerOperation(const char* Name, uint32_t CallerPid, int64_t MappingFd)
{
    EnsureStandardOps();
    const std::string name = Name ? Name : "";
    TRegisteredOp found{};
    {
        std::lock_guard<std::mutex> lock(opsLock);
        for (const auto& op : Ops())
            if (SameTextFolded(op.Name, name)) {
                // Copied so that the operation runs after opsLock is released and may itself call
                // RegisterBrokerOp.
                found = op;
                break;
            }
    }
    if (!found.Op) return 0;
    // Only the process that started the broker, of the same user, on a record of the right size.
    uint32_t uid = 0;
    if (CallerPid == 0 || ::getppid() != static_cast<pid_t>(CallerPid) || !GetProcessUid(CallerPid, uid) ||
        uid != ::geteuid())
        return kBrokerRefused;
    if (MappingFd < 0 || MappingFd > 0x7FFFFFFF) return kBrokerRefused;
    const int fd = static_cast<int>(MappingFd);
    struct stat st {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < found.MinSize)
        return kBrokerRefused;
    const size_t size = static_cast<size_t>(st.st_size);
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return 0;
    try {
        found.Op(static_cast<uint8_t*>(view), size, CallerPid);
    } catch (const std::exception&) {
        // The caller sees only what the operation wrote.
    }
    ::munmap(view, size);
    return 0;
}

} // namespace kastelo
