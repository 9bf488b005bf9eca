// The helper library's broker export; the fault guard covers the library's whole life in the
// process that loaded it (LibraryFaultGuard.h).
#include <cstdint>

#include "iehelper/Broker.h"
#include "iehelper/FaultMapping.h"
#include "iehelper/LibraryFaultGuard.h"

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
