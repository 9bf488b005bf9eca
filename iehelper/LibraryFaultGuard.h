#pragma once
// Included by one source file of each shared library that runs inside another program: the fault
// guard is installed when the library is loaded and removed when it is unloaded, so it covers the
// library's whole life in the host process.
#include "iehelper/FaultMapping.h"

namespace kastelo
{
namespace
{
__attribute__((constructor)) void LibraryFaultGuardStart()
{
    InstallFaultHandler();
}

__attribute__((destructor)) void LibraryFaultGuardEnd()
{
    RemoveFaultHandler();
}
} // namespace
} // namespace kastelo
