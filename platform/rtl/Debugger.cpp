#include "platform/rtl/Debugger.h"

#include <fstream>
#include <string>

namespace kastelo
{

bool IsDebuggerPresent()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
    return false;
}

} // namespace kastelo
