// The program the browser starts: loads libnmhost.so from its own folder and calls Run.
#include <cstdio>
#include <string>

#include "platform/rtl/SharedLibrary.h"

int main()
{
    std::string error;
    void* lib = kastelo::LoadProgramFolderLibrary("libnmhost.so", error);
    if (!lib) {
        std::fprintf(stderr, "nmhost: %s\n", error.c_str());
        return 2;
    }
    auto run = reinterpret_cast<void (*)()>(kastelo::LibrarySymbol(lib, "Run"));
    if (!run) {
        std::fprintf(stderr, "nmhost: no Run in libnmhost.so\n");
        return 3;
    }
    run();
    return 0;
}
