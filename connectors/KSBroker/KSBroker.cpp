// KSBroker OPERATION CALLER_PID MAPPING: loads libKSHelper.so from the program's own folder and
// runs one broker operation. Exit codes: 0 done, 1 wrong argument count, 2 library not loaded,
// 3 no BrokerHandler, 4 refused by the handler, 99 a number that does not parse.
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/rtl/SharedLibrary.h"

namespace
{
template <typename T> bool Parse(const char* Text, T& Value)
{
    const std::string s = Text;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), Value);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) return 1;
    std::string error;
    void* lib = kastelo::LoadProgramFolderLibrary("libKSHelper.so", error);
    if (!lib) return 2;
    using THandler = int (*)(const char*, uint32_t, int64_t);
    auto handler = reinterpret_cast<THandler>(kastelo::LibrarySymbol(lib, "BrokerHandler"));
    if (!handler) {
        kastelo::UnloadLibrary(lib);
        return 3;
    }
    int64_t mapping = 0;
    uint32_t pid = 0;
    int code = 99;
    if (Parse(argv[3], mapping) && Parse(argv[2], pid)) code = handler(argv[1], pid, mapping);
    kastelo::UnloadLibrary(lib);
    return code;
}
