/*
 * Loads a library by its full path from the folder of the running program and looks up symbols in
 * it.
 */
#include "platform/rtl/SharedLibrary.h"

#include <dlfcn.h>

#include "platform/rtl/SysPaths.h"

namespace kastelo
{

void* LoadProgramFolderLibrary(const std::string& FileName, std::string& Error)
{
    const std::string self = ProgramFileName();
    if (self.empty()) {
        Error = "the program's own file is unknown";
        return nullptr;
    }
    // The + 1 keeps the slash: /opt/app/main gives /opt/app/, to which FileName is appended.
    const std::string path = self.substr(0, self.rfind('/') + 1) + FileName;
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = ::dlerror();
        Error = e ? e : "cannot load " + path;
    }
    return lib;
}

void* LibrarySymbol(void* Library, const char* Name)
{
    return Library ? ::dlsym(Library, Name) : nullptr;
}

void UnloadLibrary(void* Library)
{
    if (Library) ::dlclose(Library);
}

} // namespace kastelo
