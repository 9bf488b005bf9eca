#pragma once
// Start modes, registration and the program's run of the automation server.
#include <string>
#include <vector>

namespace kastelo::api
{

enum class TStartMode { Automation, Register, Unregister, Standalone };

struct TStartOptions {
    TStartMode Mode = TStartMode::Standalone;
    bool Global = false;
};

inline constexpr const char* kBusName = "org.kastelo.API";
inline constexpr const char* kBusRootPath = "/org/kastelo/API";
inline constexpr const char* kBusInterfacePrefix = "org.kastelo.API.";
inline constexpr const char* kApiLogFileName = "Kastelo-API.log";
inline constexpr const char* kKillBitKeyPrefix =
    "SOFTWARE\\Microsoft\\Internet Explorer\\ActiveX Compatibility\\";
inline constexpr const char* kKillBitUserKeyPrefix =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Ext\\Settings\\";
inline constexpr int kKillBitFlags = 1024;
// Exit code of a registration or unregistration that failed.
inline constexpr int kExitRegistrationFailed = 2;
// Exit code of a start by the bus that failed (no bus, the name taken, any failure on the way).
inline constexpr int kExitStartFailed = 3;

// Switches begin with "/" or "-", any case; the first rule that matches wins: AUTOMATION or
// EMBEDDING, REGSERVER, UNREGSERVER, else standalone. "global" goes with the last two.
TStartOptions ParseStartOptions(const std::vector<std::string>& Args);

// "Kastelo-API.log" in the documents folder; deleting a missing file is no error.
std::string ApiLogFileName();
void DeleteApiLogFile();
// The program path as one argument of a service file's Exec line. A path with a space or another
// reserved character goes in double quotes, '"', '`', '$' and '\\' with a backslash before them, and
// then every backslash is doubled as in any string value of the file. Raises for a control character.
std::string QuoteExecArgument(const std::string& Argument);

// Registration of the Connection class, the type library, the kill bit and the bus service file.
// They raise on failure.
void SetApiKillBit();
void ClearApiKillBit();
void RegisterServer(bool Global, const std::string& ProgramPath);
void UnregisterServer(bool Global);
// The bus service files: per user in $XDG_DATA_HOME/dbus-1/services, for the machine in
// $KASTELO_DBUS_SERVICES_DIR or /usr/share/dbus-1/services.
std::string UserServiceFile();
std::string MachineServiceFile();

// The whole program; returns its exit code.
int ApiProgramMain(int Argc, char** Argv);

} // namespace kastelo::api
