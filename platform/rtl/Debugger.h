#pragma once

namespace kastelo
{

// Whether a debugger (a tracer) is attached to this process.
bool IsDebuggerPresent();

// Keeps secrets out of core files: no core dumps, and the process is not dumpable (no other
// process of the user may attach to it or read its memory).
void DisableCoreDumps();

} // namespace kastelo
