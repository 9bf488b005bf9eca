// The program the browser starts: loads libnmhost.so from its own folder and calls Run.
#include <cstdio>
#include <dlfcn.h>
#include <limits.h>
#include <string>
#include <unistd.h>

int main()
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = '\0';
    std::string path(self);
    path = path.substr(0, path.rfind('/') + 1) + "libnmhost.so";
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "nmhost: %s\n", ::dlerror());
        return 2;
    }
    auto run = reinterpret_cast<void (*)()>(::dlsym(lib, "Run"));
    if (!run) {
        std::fprintf(stderr, "nmhost: no Run in %s\n", path.c_str());
        return 3;
    }
    run();
    return 0;
}
