// The library's one export; the fault guard covers the
// library's whole life in the host program that loaded it (LibraryFaultGuard.h).
#include <cstdlib>

#include "connectors/nmhost/NativeHost.h"
#include "iehelper/FaultMapping.h"
#include "iehelper/LibraryFaultGuard.h"
#include "platform/win/Processes.h"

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
