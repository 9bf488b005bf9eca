#include "iehelper/IntegrationLog.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

#include "core/common/FileUtils.h"
#include "iehelper/IntegrationPlugin.h"
#include "integration/IntegrationBase.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/DesktopSeams.h"
#include "platform/win/Processes.h"

namespace kastelo
{

namespace
{
std::mutex prefixLock;
std::string logPrefix;

void AppendToFile(const std::string& Path, std::string_view Line)
{
    // Owner-only: error reports may name pages and fields.
    const int fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // Others are denied writing while the line goes in.
    if (::flock(fd, LOCK_EX) == 0) {
        size_t done = 0;
        while (done < Line.size()) {
            const ssize_t n = ::write(fd, Line.data() + done, Line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
}
} // namespace

void SetLogPrefix(std::string Prefix)
{
    std::lock_guard<std::mutex> g(prefixLock);
    logPrefix = std::move(Prefix);
}

std::string LogPrefix()
{
    std::lock_guard<std::mutex> g(prefixLock);
    return logPrefix;
}

std::string IntegrationLogLine(std::string_view Text)
{
    return FormatDateTime("hh:nn:ss.zzz", Now()) + " [" + std::to_string(GetCurrentProcessId()) + ":" +
           std::to_string(::gettid()) + "] " + LogPrefix() + std::string(Text) + "\r\n";
}

void IntegrationLog(std::string_view Text)
{
    const std::string line = IntegrationLogLine(Text);
    OutputDebugString(line.c_str());
    if (!IntegrationInited()) return;
    if (!LockIntegration(false, kIntegrationLogLockTimeout)) return;
    try {
        std::string folder;
        GetShellFolderPath(CSIDL_PERSONAL, folder);
        AppendToFile(folder + kIntegrationLogName, line);
    } catch (...) {
        UnlockIntegration();
        throw;
    }
    UnlockIntegration();
}

} // namespace kastelo
