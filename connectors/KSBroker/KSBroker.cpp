// KSBroker OPERATION CALLER_PID MAPPING: loads libKSHelper.so from the program's own folder and
// runs one broker operation. Exit codes: 0 done, 1 wrong argument count, 2 library not loaded,
// 3 no BrokerHandler, 4 refused by the handler, 99 a number that does not parse.
#include <charconv>
#include <cstdint>
#include <dlfcn.h>
#include <limits.h>
#include <string>
#include <unistd.h>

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
    // The program's real file, never argv[0], which the caller chooses.
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = '\0';
    std::string path(self);
    path = path.substr(0, path.rfind('/') + 1) + "libKSHelper.so";
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 2;
    using THandler = int (*)(const char*, uint32_t, int64_t);
    auto handler = reinterpret_cast<THandler>(::dlsym(lib, "BrokerHandler"));
    if (!handler) {
        ::dlclose(lib);
        return 3;
    }
    int64_t mapping = 0;
    uint32_t pid = 0;
    int code = 99;
    if (Parse(argv[3], mapping) && Parse(argv[2], pid)) code = handler(argv[1], pid, mapping);
    ::dlclose(lib);
    return code;
}
