#pragma once
#include <string>

namespace kastelo
{

// The start of a program with the user's session (the per-user Run key elsewhere): an XDG
// autostart entry, $XDG_CONFIG_HOME/autostart/<Name>.desktop.
std::string AutoStartEntryFile(const std::string& Name);
// True when the entry exists, is not hidden, and its Exec line starts the program Program.
bool AutoStartEntryRuns(const std::string& Name, const std::string& Program);
// Writes the entry (replacing it whole) that starts Program with Arguments; raises on failure.
void WriteAutoStartEntry(const std::string& Name, const std::string& Title, const std::string& Program,
                         const std::string& Arguments);
// Removes the entry; a missing one is no error.
void RemoveAutoStartEntry(const std::string& Name);

} // namespace kastelo
