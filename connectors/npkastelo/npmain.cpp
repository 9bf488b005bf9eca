// The plug-in library: its entry points, the form filler registered for every MIME type when the
// library is loaded, and the fault guard for the library's whole life in the browser
// (LibraryFaultGuard.h); every entry also runs its body under a guard of its own.
#include "connectors/npkastelo/FormFiller.h"
#include "connectors/npkastelo/NPPlugin.h"
#include "iehelper/FaultMapping.h"
#include "iehelper/LibraryFaultGuard.h"

namespace
{
__attribute__((constructor)) void RegisterClasses()
{
    try {
        kastelo::RegisterFormFiller();
    } catch (...) {
    }
}

__attribute__((destructor)) void ForgetClasses()
{
    kastelo::Plugins().Clear();
}
} // namespace

#define NP_EXPORT(type) extern "C" __attribute__((visibility("default"))) type

NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs* PluginFuncs)
{
    return kastelo::PluginGetEntryPoints(PluginFuncs);
}

NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* BrowserFuncs)
{
    return kastelo::PluginInitialize(BrowserFuncs);
}

NP_EXPORT(NPError) NP_Shutdown()
{
    return kastelo::PluginShutdown();
}

// Browsers on Linux learn the plug-in's type from this text instead of a version resource.
NP_EXPORT(const char*) NP_GetMIMEDescription()
{
    return "application/x-kastelo-plugin::Kastelo integration plug-in";
}
