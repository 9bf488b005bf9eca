// The helper library's broker export.
#include <cstdint>

#include "iehelper/Broker.h"

extern "C" __attribute__((visibility("default"))) int BrokerHandler(const char* OpName, uint32_t ClientPid,
                                                                    int64_t MappingHandle)
{
    try {
        return kastelo::RunBrokerOperation(OpName, ClientPid, MappingHandle);
    } catch (...) {
        return 0;
    }
}
