#pragma once

namespace kastelo
{

// Whether a debugger (a tracer) is attached to this process.
bool IsDebuggerPresent();

} // namespace kastelo
