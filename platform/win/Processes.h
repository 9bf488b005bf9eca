#pragma once
#include "platform/rtl/Thread.h"
#include <cstdint>
#include <string>
#include <vector>

namespace kastelo
{

// Processes of this machine, read from the kernel's process table.

uint32_t GetCurrentProcessId();
// GetCurrentThreadId: platform/rtl/Thread.h (one routine for both layers).
// True while the process exists and has not ended (a zombie awaiting its parent counts as ended).
bool IsProcessAlive(uint32_t Pid);
// When the process started, in clock ticks since boot; 0 when it is unknown.
uint64_t ProcessStartTime(uint32_t Pid);
// The parent of a process; 0 when it is unknown or started after Pid (its id was reused).
uint32_t GetParentProcessId(uint32_t Pid);
// The arguments of this process's command line, the program first.
std::vector<std::string> GetOwnCommandLine();
// The real user id of a process; false when it is gone.
bool GetProcessUid(uint32_t Pid, uint32_t& Uid);
// True when the process is alive and runs as the calling process's effective user.
bool IsOwnProcess(uint32_t Pid);
// Full path of the program a process runs; empty when it cannot be read (gone, another user's).
std::string GetProcessExecutablePath(uint32_t Pid);

struct TProcessEntry {
    uint32_t Pid = 0;
    std::string ExePath;
};
// Live processes, sorted by program path and then by id; SameUserOnly keeps those of this user.
std::vector<TProcessEntry> ListProcesses(bool SameUserOnly);

} // namespace kastelo
