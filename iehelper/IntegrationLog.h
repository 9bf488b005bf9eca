#pragma once
#include <string>
#include <string_view>

namespace kastelo
{

// Text placed before every logged message ("PLG: " in the plug-ins); empty at start.
void SetLogPrefix(std::string Prefix);
std::string LogPrefix();

inline constexpr const char* kIntegrationLogName = "kastelo-Integration.log";
inline constexpr uint32_t kIntegrationLogLockTimeout = 1000;

// One line "hh:nn:ss.zzz [pid:tid] <prefix><text>\r\n": always to the debugger output, and, while
// the integration mutex is open and can be had within 1000 ms, appended to the log file in the
// user's documents folder. A file that cannot be opened is skipped silently.
void IntegrationLog(std::string_view Text);
// The line as IntegrationLog builds it.
std::string IntegrationLogLine(std::string_view Text);

} // namespace kastelo
