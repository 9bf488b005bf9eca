// The helper library's broker export, and its start and end: the fault guard is installed for
// the library's whole life in the process that loaded it.
#include <cstdint>

#include "iehelper/Broker.h"
#include "iehelper/FaultMapping.h"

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

extern "C" __attribute__((visibility("default"))) int BrokerHandler(const char* OpName, uint32_t ClientPid,
                                                                    int64_t MappingHandle)
{
    try {
        int result = 0;
        // A processor fault in the library's own code becomes an error of this trap.
        kastelo::RunFaultGuarded(
            [&] { result = kastelo::RunBrokerOperation(OpName, ClientPid, MappingHandle); });
        return result;
    } catch (...) {
        return 0;
    }
}
