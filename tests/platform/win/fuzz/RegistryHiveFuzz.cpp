// Hive text from a damaged or hand-edited file: parsing either fails with ERegistryException or
// gives a tree that survives writing and reading again unchanged.
#include "platform/win/RegistryHive.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const kastelo::RegKeyNode root = kastelo::ParseHive(text, "fuzz");
        const std::string again = kastelo::SerializeHive(root);
        if (!(kastelo::ParseHive(again, "fuzz") == root)) std::abort();
    } catch (const kastelo::ERegistryException&) {
    }
    return 0;
}
