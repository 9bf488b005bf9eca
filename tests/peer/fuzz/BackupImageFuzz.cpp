// Backup files are read back by the stand-in: reading one never crashes, and the blocks it finds
// lie within the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/peer/PeerBackup.h"

using namespace kastelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::pair<std::string, std::string>> blocks;
    peer::TPeerBackup::ReadImage(std::string_view(reinterpret_cast<const char*>(data), size), blocks);
    size_t total = 0;
    for (const auto& [name, packet] : blocks)
        total += name.size() + packet.size() + 16;
    if (total > size) std::abort();
    return 0;
}
