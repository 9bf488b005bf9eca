/*
 * Builds time-stamped log lines and sends each to the debugger output first, then to a file if the
 * integration lock can be had in time. The prefix is shared by all threads under a mutex of its
 * own, which is held just long enough to copy the string and is free again before the file work
 * starts.
 */
#include "iehelper/IntegrationLog.h"

#include <mutex>

#include "core/common/FileUtils.h"
#include "iehelper/IntegrationPlugin.h"
#include "integration/IntegrationBase.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/DesktopSeams.h"
#include "platform/win/FileAppend.h"
#include "platform/win/Processes.h"

namespace kastelo
{

namespace
{
std::mutex prefixLock;
std::string logPrefix;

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
           std::to_string(GetCurrentThreadId()) + "] " + LogPrefix() + std::string(Text) + "\r\n";
}

void IntegrationLog(std::string_view Text)
{
    const std::string line = IntegrationLogLine(Text);
    OutputDebugString(line.c_str());
    if (!IntegrationInited()) return;
    if (!LockIntegration(false, kIntegrationLogLockTimeout)) return;
    // No guard object holds the integration lock here, so both the normal and the throwing way out
    // must release it.
    try {
        std::string folder;
        GetShellFolderPath(CSIDL_PERSONAL, folder);
        AppendToFileLocked(folder + kIntegrationLogName, line); // owner-only: reports may name pages
    } catch (...) {
        UnlockIntegration();
        throw;
    }
    UnlockIntegration();
}

} // namespace kastelo
