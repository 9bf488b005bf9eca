#include "api/ApiMain.h"

#include <QCoreApplication>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "api/Connection.h"
#include "api/MyAutoObject.h"
#include "api/TypeLib.h"
#include "core/common/FileUtils.h"
#include "platform/ole/DBusBridge.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Debugger.h"
#include "platform/rtl/FileReplace.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/SysPaths.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/TempFiles.h"
#include "platform/vcl/TerminationSignals.h"
#include "platform/win/Registry.h"

namespace kastelo::api
{

namespace
{
constexpr const char* kClassesKey = "Software\\Classes\\";
// A process started by the bus that never gets a request ends after this time.
constexpr int kUnusedStartTimeoutMs = 60000;
// The remote-call client hands work to the main thread; the loop runs it this often.
constexpr int kMainThreadPumpMs = 20;
// After the last object was released the program keeps its bus name this long, so that a script
// that creates objects one after the other is served by one process.
constexpr int kIdleKeepNameMs = 1000;
// After giving up the name, calls that reached the process (or were addressed to it before the
// name went) are still answered until none arrived for this long.
constexpr int kDrainQuietMs = 500;

bool IsSwitch(const std::string& A, const char* Name)
{
    return A.size() > 1 && (A[0] == '/' || A[0] == '-') && SameText(A.substr(1), Name);
}

std::string ConnectionClsid()
{
    return GuidToRegString(CoClassOf("Connection").Clsid);
}

std::string ProgIdOfConnection()
{
    return std::string(kLibraryName) + ".Connection";
}

class ERegistration : public Exception
{
public:
    using Exception::Exception;
};

void WriteKey(TRegistry& R, const std::string& Key,
              const std::vector<std::pair<std::string, std::string>>& Values)
{
    if (!R.OpenKey("\\" + Key, true)) throw ERegistration("Cannot write the registry key '" + Key + "'.");
    for (const auto& [name, value] : Values)
        R.WriteString(name, value);
    R.CloseKey();
}

void DeleteTree(TRegistry& R, const std::string& Key)
{
    R.DeleteKey("\\" + Key);
}

std::string ServiceFileText(const std::string& ProgramPath)
{
    return "[D-BUS Service]\nName=" + std::string(kBusName) + "\nExec=" + QuoteExecArgument(ProgramPath) +
           " -Embedding\n";
}

void RegisterClasses(HKEY Root, const std::string& ProgramPath)
{
    TRegistry r(KEY_ALL_ACCESS);
    r.SetRootKey(Root);
    const auto& lib = KasteloTypeLib();
    const auto& co = CoClassOf("Connection");
    const std::string clsid = ConnectionClsid();
    const std::string libid = GuidToRegString(lib.LibId);
    const std::string classes = kClassesKey;
    r.BeginUpdate();
    WriteKey(r, classes + ProgIdOfConnection(), {{"", std::string(co.HelpString)}});
    WriteKey(r, classes + ProgIdOfConnection() + "\\CLSID", {{"", clsid}});
    WriteKey(r, classes + "CLSID\\" + clsid, {{"", std::string(co.HelpString)}});
    WriteKey(r, classes + "CLSID\\" + clsid + "\\ProgID", {{"", ProgIdOfConnection()}});
    WriteKey(r, classes + "CLSID\\" + clsid + "\\LocalServer32", {{"", ProgramPath}});
    WriteKey(r, classes + "CLSID\\" + clsid + "\\TypeLib", {{"", libid}});
    WriteKey(r, classes + "TypeLib\\" + libid + "\\1.0", {{"", std::string(lib.HelpString)}});
    WriteKey(r, classes + "TypeLib\\" + libid + "\\1.0\\0\\linux", {{"", ProgramPath}});
    WriteKey(r, classes + "TypeLib\\" + libid + "\\1.0\\HELPDIR",
             {{"", std::filesystem::path(ProgramPath).parent_path().string()}});
    r.EndUpdate();
}

void UnregisterClasses(HKEY Root)
{
    TRegistry r(KEY_ALL_ACCESS);
    r.SetRootKey(Root);
    const std::string classes = kClassesKey;
    DeleteTree(r, classes + ProgIdOfConnection());
    DeleteTree(r, classes + "CLSID\\" + ConnectionClsid());
    DeleteTree(r, classes + "TypeLib\\" + GuidToRegString(KasteloTypeLib().LibId));
}

void WriteServiceFile(const std::string& File, const std::string& ProgramPath)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(File).parent_path(), ec);
    TFileReplaceOptions o;
    o.NewFileMode = 0644;
    ReplaceFileContents(File, ServiceFileText(ProgramPath), o);
}

void RemoveServiceFile(const std::string& File)
{
    std::error_code ec;
    std::filesystem::remove(File, ec);
    if (ec) throw ERegistration("Cannot remove '" + File + "': " + ec.message() + ".");
}
} // namespace

std::string QuoteExecArgument(const std::string& Argument)
{
    // A control character cannot be written in a key's value at all.
    for (const char c : Argument)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw ERegistration("The program path '" + Argument + "' cannot be written to a service file.");
    static constexpr std::string_view kReserved = " \"'\\><~|&;$*?#()`";
    if (!Argument.empty() && Argument.find_first_of(kReserved) == std::string::npos) return Argument;
    // Quoting first ('"', '`', '$' and '\' get a backslash inside double quotes), then the escape
    // of a string value, which doubles every backslash.
    std::string q = "\"";
    for (const char c : Argument) {
        if (c == '"' || c == '`' || c == '$') q += "\\\\";
        if (c == '\\') q += "\\\\\\";
        q += c;
    }
    return q + "\"";
}

TStartOptions ParseStartOptions(const std::vector<std::string>& Args)
{
    auto has = [&](const char* name) {
        for (const auto& a : Args)
            if (IsSwitch(a, name)) return true;
        return false;
    };
    TStartOptions o;
    if (has("AUTOMATION") || has("EMBEDDING"))
        o.Mode = TStartMode::Automation;
    else if (has("REGSERVER"))
        o.Mode = TStartMode::Register;
    else if (has("UNREGSERVER"))
        o.Mode = TStartMode::Unregister;
    o.Global = has("global");
    return o;
}

std::string ApiLogFileName()
{
    return GetSpecialFolder(CSIDL_PERSONAL) + kApiLogFileName;
}

void DeleteApiLogFile()
{
    std::error_code ec;
    std::filesystem::remove(ApiLogFileName(), ec);
}

void SetApiKillBit()
{
    const std::string key = kKillBitKeyPrefix + ConnectionClsid();
    bool ok = false;
    try {
        TRegistry r(KEY_ALL_ACCESS);
        r.SetRootKey(HKEY_LOCAL_MACHINE);
        if (r.OpenKey("\\" + key, true)) {
            r.WriteInteger("Compatibility Flags", kKillBitFlags);
            ok = true;
        }
    } catch (const std::exception&) {
        ok = false;
    }
    // One machine view on Linux; the per-user setting when the machine is not writable.
    if (!ok) {
        TRegistry r(KEY_ALL_ACCESS);
        r.SetRootKey(HKEY_CURRENT_USER);
        if (!r.OpenKey("\\" + std::string(kKillBitUserKeyPrefix) + ConnectionClsid(), true))
            throw ERegistration("Cannot write the registry key '" + std::string(kKillBitUserKeyPrefix) +
                                "'.");
        r.WriteInteger("Flags", 1);
    }
}

void ClearApiKillBit()
{
    try {
        TRegistry r(KEY_ALL_ACCESS);
        r.SetRootKey(HKEY_LOCAL_MACHINE);
        r.DeleteKey("\\" + std::string(kKillBitKeyPrefix) + ConnectionClsid());
    } catch (const std::exception&) {
    }
    try {
        TRegistry r(KEY_ALL_ACCESS);
        r.SetRootKey(HKEY_CURRENT_USER);
        r.DeleteKey("\\" + std::string(kKillBitUserKeyPrefix) + ConnectionClsid());
    } catch (const std::exception&) {
    }
}

std::string UserServiceFile()
{
    return UserDataFolder() + "/dbus-1/services/" + kBusName + ".service";
}

std::string MachineServiceFile()
{
    const char* dir = std::getenv("KASTELO_DBUS_SERVICES_DIR");
    return std::string(dir && *dir ? dir : "/usr/share/dbus-1/services") + "/" + kBusName + ".service";
}

void RegisterServer(bool Global, const std::string& ProgramPath)
{
    SetApiKillBit();
    RegisterClasses(Global ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, ProgramPath);
    WriteServiceFile(Global ? MachineServiceFile() : UserServiceFile(), ProgramPath);
}

void UnregisterServer(bool Global)
{
    ClearApiKillBit();
    UnregisterClasses(HKEY_CURRENT_USER);
    RemoveServiceFile(UserServiceFile());
    if (Global) {
        UnregisterClasses(HKEY_LOCAL_MACHINE);
        RemoveServiceFile(MachineServiceFile());
    }
}

int ApiProgramMain(int Argc, char** Argv)
{
    // No core dumps of a process that holds credentials.
    DisableCoreDumps();

    std::vector<std::string> args(Argv + 1, Argv + Argc);
    const TStartOptions o = ParseStartOptions(args);
    if (o.Mode == TStartMode::Standalone && !IsDebuggerPresent()) return 0;
    const std::string program = ProgramFileName();
    try {
        DeleteApiLogFile();
        SetApiLogFile(ApiLogFileName());
        switch (o.Mode) {
        case TStartMode::Register:
            RegisterServer(o.Global, program);
            return 0;
        case TStartMode::Unregister:
            UnregisterServer(o.Global);
            return 0;
        default:
            break;
        }
    } catch (const std::exception& e) {
        // Unlike a silent end with 0, an installer learns that registration failed.
        ApiLog(e.what());
        std::fprintf(stderr, "KasteloAPI: %s\n", e.what());
        return kExitRegistrationFailed;
    }

    // A start by the bus uses the registration as it stands: writing it again would undo an
    // unregistration made since.
    // A start that fails is logged and ends with a code of its own rather than with 0, so that
    // whoever started the program can tell.
    auto failed = [](const std::string& Text) {
        ApiLog(Text);
        std::fprintf(stderr, "KasteloAPI: %s\n", Text.c_str());
        return kExitStartFailed;
    };
    try {
        QCoreApplication app(Argc, Argv);
        TMainThread::SetMainThread();
        TDBusBridge bridge(
            QString::fromLatin1(kBusRootPath), QString::fromLatin1(kBusInterfacePrefix),
            [](const std::string& progId) -> IDispatch* {
                if (!SameText(progId, ProgIdOfConnection()) && !SameText(progId, ConnectionClsid()))
                    throw EOleException("Class not registered: " + progId + ".", CLASS_E_CLASSNOTAVAILABLE);
                auto* c = new TConnection();
                c->AddRef();
                return c;
            });
        std::string busError;
        if (!bridge.Connect(busError)) return failed("Cannot connect to the session bus: " + busError);
        if (!bridge.Register()) return failed("Cannot offer the automation objects on the session bus.");
        // A second process finds the name taken and leaves the first one serving.
        if (!bridge.RequestName(kBusName, busError))
            return failed("The bus name " + std::string(kBusName) + " is taken by another process.");

        // The end: once no object is held for a while the name goes first, so that calls for it
        // start a new process from then on; calls that reached this one are answered, and the
        // program ends when none came for a while.
        bool named = true;
        QTimer keepName, drain;
        keepName.setSingleShot(true);
        keepName.setInterval(kIdleKeepNameMs);
        drain.setSingleShot(true);
        drain.setInterval(kDrainQuietMs);
        QObject::connect(&bridge, &TDBusBridge::idle, &app, [&] {
            if (bridge.HeldObjects() == 0) (named ? keepName : drain).start();
        });
        QObject::connect(&bridge, &TDBusBridge::activity, &app, [&] {
            keepName.stop();
            if (drain.isActive()) drain.start();
        });
        QObject::connect(&keepName, &QTimer::timeout, &app, [&] {
            if (bridge.HeldObjects() != 0) return;
            bridge.ReleaseName(kBusName);
            named = false;
            drain.start();
        });
        QObject::connect(&drain, &QTimer::timeout, &app, [&] {
            if (bridge.HeldObjects() == 0) app.quit();
        });
        // SIGTERM, SIGINT and SIGHUP end the program as its idle end does: the name goes first, the
        // call being run is answered, then the connections to the server are closed.
        const vcl::TTerminationSignals stopSignals([&](int) {
            if (named) bridge.ReleaseName(kBusName);
            named = false;
            app.quit();
        });
        QTimer pending;
        QObject::connect(&pending, &QTimer::timeout, [] {
            try {
                PendingItems().Tick(GetTickCount64());
            } catch (const std::exception& e) {
                ApiLog(e.what());
            }
        });
        pending.start(static_cast<int>(TPendingItemList::TimerIntervalMs));
        QTimer pump;
        QObject::connect(&pump, &QTimer::timeout, [] {
            try {
                TMainThread::ProcessMessages(pmAll);
            } catch (const std::exception& e) {
                ApiLog(e.what());
            }
        });
        pump.start(kMainThreadPumpMs);
        QTimer::singleShot(kUnusedStartTimeoutMs, &app, [&] {
            if (bridge.HeldObjects() == 0 && named && !keepName.isActive()) keepName.start(0);
        });
        app.exec();
        if (named) bridge.ReleaseName(kBusName);
        bridge.Flush();
        DisconnectAllClients();
    } catch (const std::exception& e) {
        RemoveTempFolderIfEmpty();
        return failed(e.what());
    }
    // The connections made the user's temporary folder: it goes with the last program that used it.
    RemoveTempFolderIfEmpty();
    return 0;
}

} // namespace kastelo::api
