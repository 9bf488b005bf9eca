#pragma once
#include <atomic>

namespace kastelo
{

// Process-wide run mode, decided by the start-up and changed only by the connection road of the
// main server (offline work switches both on together). Read by the configuration and the
// policy readers.
//   PortableMode: the client runs from a portable installation or on offline data, against a
//                 local server; it then reads no policies unless OfflineMode is set.
//   OfflineMode:  the main server was not reachable and offline data is served locally.
extern std::atomic<bool> PortableMode;
extern std::atomic<bool> OfflineMode;

} // namespace kastelo
