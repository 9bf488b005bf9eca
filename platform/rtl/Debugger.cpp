/*
 * Reads the tracer state from procfs and turns off core dumps for the process.
 */
#include "platform/rtl/Debugger.h"

#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace kastelo
{

bool IsDebuggerPresent()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    // Text after the ten-character label is the tracer's process id; 0 means none.
    while (std::getline(in, line))
        if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
    return false;
}

void DisableCoreDumps()
{
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace kastelo
