// The library's one export, and its start and end: the fault guard is installed for the
// library's whole life in the host program that loaded it.
#include <cstdlib>

#include "connectors/nmhost/NativeHost.h"
#include "iehelper/FaultMapping.h"
#include "platform/win/Processes.h"

namespace
{
__attribute__((constructor)) void LibraryStart()
{
    kastelo::InstallFaultHandler();
}

__attribute__((destructor)) void LibraryEnd()
{
    kastelo::RemoveFaultHandler();
}
} // namespace

extern "C" __attribute__((visibility("default"))) void Run()
{
    int code = 0;
    {
        kastelo::TNativeHost host(0, 1);
        kastelo::TNativeHost::InstallSignalHandlers(0);
        code = host.Run(kastelo::GetOwnCommandLine());
    }
    // A termination signal sets the process's exit code.
    if (code != 0) std::exit(code);
}
