// The plug-in library: its entry points, the form filler registered for every MIME type, and the fault guard
// for the library's whole life in the browser (LibraryFaultGuard.h); every entry also runs its body under a
// guard of its own.
#include "connectors/npkastelo/FormFiller.h"
#include "connectors/npkastelo/NPPlugin.h"
#include "iehelper/FaultMapping.h"
#include "iehelper/LibraryFaultGuard.h"

namespace
{
// The classes are registered at the first entry rather than by a load-time constructor: the
// library's own static objects (the log's prefix among them) may not be constructed yet then.
void EnsureRegistered()
{
    static bool done = false;
    if (done) return;
    done = true;
    try {
        kastelo::RegisterFormFiller();
    } catch (...) {
    }
}
} // namespace

#define NP_EXPORT(type) extern "C" __attribute__((visibility("default"))) type

NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs* PluginFuncs)
{
    EnsureRegistered();
    return kastelo::PluginGetEntryPoints(PluginFuncs);
}

NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* BrowserFuncs)
{
    EnsureRegistered();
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
