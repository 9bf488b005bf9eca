#pragma once
#include <string>
#include <vector>

#include "platform/rtl/Exception.h"

namespace kastelo::vcl
{

// Raised when a program cannot be started; the message is the system's text for the error.
class EProcessStartError : public Exception
{
public:
    using Exception::Exception;
};

// The exit code given for a child that was still running when the wait ended.
constexpr int kProcessTimeoutExitCode = 1000;

// Starts Argv[0] (searched in PATH when it has no "/") with the argument vector, never through a
// shell, in the folder Cwd (the program's own folder when empty). With TimeoutMs 0 it returns 0
// at once (the child is reaped in the background when it ends). Otherwise it waits up to
// TimeoutMs (negative: without limit) and returns the exit code (128 + signal for a child ended
// by a signal); a child still running then is killed, reaped, and the result is 1000.
// With StartedPid given, the child's process id is stored there.
int SpawnProcess(const std::vector<std::string>& argv, int timeoutMs, const std::string& cwd = {},
                 int* StartedPid = nullptr);

// True while a process of that id exists.
bool ProcessExists(int Pid);

// Asks a process that this program started to end (SIGTERM); false when it no longer runs.
bool TerminateProcess(int Pid);

// Splits a command line with the Windows rules: blanks separate arguments, double quotes group,
// backslashes escape a double quote only when they precede one.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The login name of the user this process runs as (from the password database), or empty.
std::string CurrentLoginName();

// The folder of the running program.
std::string ProgramFolder();

} // namespace kastelo::vcl
