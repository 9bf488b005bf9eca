#include "client/app/DM.h"

#include "client/app/AppOptions.h"
#include "client/app/DMImages.h"
#include "client/app/FileIcons.h"
#include "client/app/FormFillInfo.h"
#include "client/app/HandOver.h"
#include "client/app/Language.h"
#include "client/app/ServerInfo.h"
#include "client/app/WatchedFiles.h"
#include "core/common/FileUtils.h"
#include "core/common/StrCipher.h"
#include "core/common/StrUtils.h"
#include "core/settings/IniSettings.h"
#include "core/settings/Policies.h"
#include "core/settings/RegSettings.h"
#include "core/settings/RunMode.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysPaths.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/TempFiles.h"
#include "platform/vcl/Process.h"
#include "platform/win/AutoStart.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kastelo
{

bool DeveloperMode = false;

namespace
{

TDM* g_dm = nullptr;
TAppOptions* g_options = nullptr;
std::map<std::string, int> g_portableServers; // local server id -> process id
std::mutex g_portableServersLock;             // offline synchronisation starts them on its thread

std::string& Global(int Which)
{
    static std::string values[7];
    return values[Which];
}

bool HasSwitch(const std::vector<std::string>& Params, std::string_view Name)
{
    std::string value;
    for (const auto& p : Params) {
        if (p.size() < 2 || (p[0] != '-' && p[0] != '/')) continue;
        if (SameText(std::string_view(p).substr(1), Name)) return true;
    }
    (void)value;
    return false;
}

std::string WithSlash(std::string Path)
{
    if (!Path.empty() && Path.back() != '/') Path += '/';
    return Path;
}

bool FileExists(const fs::path& P)
{
    std::error_code ec;
    return fs::is_regular_file(P, ec);
}

void RemoveIfEmpty(const std::string& Folder)
{
    std::error_code ec;
    if (fs::is_directory(Folder, ec) && fs::is_empty(Folder, ec)) fs::remove(Folder, ec);
}

constexpr const char* kAutoStartName = "kastelo";

} // namespace

std::string& PortableDataFolder()
{
    return Global(0);
}
std::string& LocalDataFolder()
{
    return Global(1);
}
std::string& OfflineDataRoot()
{
    return Global(2);
}
std::string& OfflineDataFolder()
{
    return Global(3);
}
std::string& TempFolder()
{
    return Global(4);
}
std::string& TemplatesFolder()
{
    return Global(5);
}
std::string& ProgramVersionText()
{
    return Global(6);
}

uint32_t SelectionBlendColor()
{
    const uint32_t highlight = 0x3399FF, window = 0xFFFFFF;
    return ((highlight & 0xFEFEFE) + (window & 0xFEFEFE)) >> 1;
}

TAppOptions& AppOptions()
{
    if (!g_options) throw Exception("The options are not loaded.");
    return *g_options;
}

TCustomSettings& AppSettings()
{
    return AppOptions().Settings();
}

bool OpenOrCreateMutex(const std::string& Name, std::unique_ptr<TNamedMutex>& Handle, bool Global)
{
    // Named objects live in the user's runtime folder: on this platform "global" and "session"
    // scope are the same per-user scope.
    (void)Global;
    try {
        Handle = TNamedMutex::Create(Name, false);
        return Handle->Existed();
    } catch (const std::exception& e) {
        throw Exception(Format(TDM::CannotCreateMutexPattern, {std::string(e.what())}));
    }
}

bool IsAutoStartEnabled()
{
    return AutoStartEntryRuns(kAutoStartName, GetProgramFileName());
}

void SetAutoStart(bool Enable)
{
    if (!Enable) {
        RemoveAutoStartEntry(kAutoStartName);
        return;
    }
    try {
        WriteAutoStartEntry(kAutoStartName, "Kastelo", GetProgramFileName(), "/min");
    } catch (const std::exception&) {
        throw Exception("Unable to write the auto-start entry " + AutoStartEntryFile(kAutoStartName) + ".");
    }
}

void SyncAutoStart()
{
    if (!PolicyExists("AutoStart")) return;
    const bool wanted = GetPolicyBool("AutoStart", false);
    if (wanted != IsAutoStartEnabled()) SetAutoStart(wanted);
}

std::string BuildHandOverText(const std::vector<std::string>& Params)
{
    TStringList list;
    std::string value;
    if (GetSwitchValue(Params, "folder", value)) list.Add("folder=" + Trim(value));
    if (GetSwitchValue(Params, "user", value)) {
        list.Add("user=" + Trim(value));
        if (GetSwitchValue(Params, "password", value)) list.Add("password=" + Trim(value));
    }
    WipeString(value);
    if (list.Empty()) return {};
    list.Add("running=1");
    return list.Text();
}

// Until browser integration decides it, a second instance brings the running instance to the
// front and hands its command line over when that instance's window answers, and goes on as a
// full client otherwise.
std::function<bool(TDM&)> TDM::ProcessCommandLine = [](TDM& Dm) {
    if (!Dm.AppMutexExisted()) return true;
    return !ActivateRunningInstance(FindRunningInstance());
};
std::function<bool(const std::string&)> TDM::DeliverHandOver = [](const std::string& Sealed) {
    return DeliverHandOverTo(FindRunningInstance(), Sealed);
};

TDM* TDM::Instance()
{
    return g_dm;
}

TDM::TDM(std::vector<std::string> Params) : params_(std::move(Params))
{
    g_dm = this;
}

bool TDM::DecideSettings()
{
    const std::string programFile = GetProgramFileName();
    const fs::path program(programFile);
    const fs::path dataFolder = program.parent_path() / PortableDataFolderName;
    const std::string iniName = program.stem().string() + ".ini";
    const fs::path candidates[] = {program.parent_path() / iniName, dataFolder / iniName,
                                   dataFolder / "Kastelo.ini", fs::path(GetIniFileName())};
    std::unique_ptr<TCustomSettings> store;
    for (const auto& c : candidates) {
        if (!FileExists(c)) continue;
        auto ini = std::make_unique<TIniSettings>(c.string());
        ini->OpenSection(kOptionsSection);
        const bool portableFlag = VarToBool(ini->Section().ReadValueDef("Portable", Variant(false)));
        if (portableFlag && FileExists(dataFolder / PortableServerFile)) {
            PortableMode = true;
            PortableDataFolder() = WithSlash(dataFolder.string());
            ini->SetCacheType(ctReadWrite);
        } else if (GetPolicyBool("RegSettings", false)) {
            ini.reset();
        }
        store = std::move(ini);
        break;
    }
    if (!store) store = std::make_unique<TRegSettings>(kSettingsKey, HKEY_CURRENT_USER);
    options_ = std::make_unique<TAppOptions>(std::move(store));
    g_options = options_.get();
    return true;
}

bool TDM::QuitRunningInstance(bool MutexExisted)
{
    appClose_->SetEvent();
    if (!MutexExisted) {
        exitCode_ = 0;
        return false;
    }
    const TWaitResult r = appMutex_->Wait(QuitWait);
    if (r != wrAbandoned) {
        exitCode_ = 1;
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        appMutex_.reset();
        if (!OpenOrCreateMutex(AppMutexName, appMutex_, true)) {
            exitCode_ = 0;
            return false;
        }
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(QuitRetryTime)) {
            exitCode_ = 1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(QuitRetryStep));
    }
}

bool TDM::Startup()
{
    exitCode_ = 0;
    started_ = true;
    SetAppFolderName(std::string(kProductFolderName));
    DeveloperMode = HasSwitch(params_, "dev");

    DecideSettings();

    LocalDataFolder() = WithSlash(GetSpecialFolder(CSIDL_LOCAL_APPDATA) + std::string(kProductFolderName));
    OfflineDataRoot() = LocalDataFolder() + "Offline";
    OfflineDataFolder() = OfflineDataRoot();
    if (PortableMode) {
        LoadLanguage(&options_->Settings(), {}, PortableDataFolder() + "Lang", PortableDataFolder());
    } else {
        // It holds the attachment copies and offline data: this user's alone.
        MakePrivateFolder(LocalDataFolder());
        LoadLanguage(&options_->Settings(), kMachineKey, {}, LocalDataFolder());
    }

    formFillEnabled_ = !GetPolicyBool("DisableFormFill", false);
    if (!formFillEnabled_) {
        std::error_code ec;
        fs::remove(GetAppDataFolder() + "autofill.txt", ec);
    }

    try {
        appClose_ = TNamedEvent::Open(AppCloseEventName);
    } catch (const std::exception&) {
        appClose_ = TNamedEvent::Create(AppCloseEventName, false);
        appClose_->ResetEvent();
    }
    const bool existed = OpenOrCreateMutex(AppMutexName, appMutex_, true);
    appMutexExisted_ = existed;

    if (HasSwitch(params_, "quit")) return QuitRunningInstance(existed);
    if (!existed) appMutex_->Wait(OwnWait);
    if (!PortableMode) {
        try {
            SyncAutoStart();
        } catch (const std::exception&) {
        }
    }
    if (existed && HasSwitch(params_, "min")) return false;
    if (!ProcessCommandLine(*this)) {
        if (existed) SendCommandLine();
        return false;
    }
    OpenOrCreateMutex(LocalAppMutexName, localMutex_, false);
    localMutex_->Wait(OwnWait);

    ProgramVersionText() = "3.0.0";
    TemplatesFolder() = (PortableMode ? PortableDataFolder() : GetAppDataFolder()) + "Templates/";
    if (!PortableMode) {
        std::error_code ec;
        fs::create_directories(TemplatesFolder(), ec);
    }
    RemoveDeadTempFolders(LocalDataFolder() + "temp");
    RemoveExecFolders(LocalDataFolder());
    TempFolder() = LocalDataFolder() + Format("temp/%x/", {static_cast<int>(::getpid())});

    options_->Load();

    fetcher_ = std::make_unique<TFormFillInfoFetcher>();
    fetcher_->DataFolder = [] { return GetAppDataFolder(); };
    fetcher_->StoreVersion = [](const std::string& Key, const std::string& Version) {
        if (TDM* dm = Instance()) dm->StoreFormFillVersion(Key, Version);
    };
    fetcher_->ShowError = [](const std::string& Message) {
        if (!ServerList().empty() && MainClient().IsConnected()) MsgBox(Message, MB_ICONERROR);
    };
    fetcher_->NotifySettingsChanged = [] {
        if (TDM* dm = Instance(); dm && dm->NotifySettingsChanged) dm->NotifySettingsChanged();
    };

    auto& list = ServerList();
    list.clear();
    list.push_back(std::make_unique<TServerInfo>());
    MainServer().IsMain = true;
    MainServer().Name = TServerInfo::MainServerName;
    options_->ApplyToClient(MainClient());
    SetActiveClient(MainClient());
    {
        TCustomSettings& s = options_->Settings();
        if (!PortableMode && s.OpenSection("Logon")) {
            const std::string backups =
                VarToStr(s.Section().ReadValueDef("BackupServers", Variant(std::string())));
            MainClient().SetBackupHosts(backups);
        }
    }

    if (PortableMode) StartPortableServer(options_->Port);
    return true;
}

// Departure: the data module's end runs here, from the main window's close and before any
// destructor, not in the destructor after the window is gone (windows, timers and queued work
// could otherwise run against half-freed state, and a signal would skip it). The clipboard and the
// subscriptions come first; the local server is stopped once its client has disconnected.
namespace
{
// This instance's temporary folder goes with what is in it, and the folders above it when empty.
void WipeInstanceTempFolder()
{
    if (TempFolder().empty()) return;
    DeleteFolderTree(TempFolder(), true);
    RemoveIfEmpty(LocalDataFolder() + "temp");
    RemoveIfEmpty(LocalDataFolder());
}
} // namespace

void TDM::Shutdown()
{
    if (!started_ || shutDown_) return;
    shutDown_ = true;
    // 1. Timers and queued work: the fetcher ends, and with it its callbacks still queued for
    // this thread.
    if (fetcher_) fetcher_->Stop();
    fetcher_.reset();
    // 2. Subscriptions: nothing of the server entries calls back into the windows any more.
    // (The subscribers' tokens then unhook nothing when they go.)
    TServerInfo::Hooks() = {};
    for (auto& s : ServerList()) {
        s->RemoveDisconnectHandler();
        s->Client().ClearEvents();
    }
    // 3. The clipboard's offers are taken back.
    if (TakeBackClipboard) {
        try {
            TakeBackClipboard();
        } catch (const std::exception&) {
        }
    }
    TakeBackClipboard = nullptr;
    // 4. The attachment copies are wiped.
    if (watched_) {
        std::string locked;
        try {
            watched_->ReleaseTempFiles(locked);
        } catch (const std::exception&) {
        }
    }
    watched_.reset();
    WipeInstanceTempFolder();
    // 5. The settings are saved.
    std::string localId;
    if (!ServerList().empty() && options_) {
        if (MainClient().GetLocalMode()) localId = MainClient().GetPort();
        try {
            options_->Save();
        } catch (const std::exception&) {
        }
        try {
            options_->Settings().FlushCache();
        } catch (const std::exception& e) {
            // Shown in portable mode too: silence would lose the session's changes unnoticed.
            MsgBoxEx(e.what(), "Error", {}, {}, 0, MB_ICONERROR);
        }
    }
    // 6. The local server stops, once nothing is connected to it.
    if (!localId.empty() && !PortableDataFolder().empty()) {
        try {
            MainClient().SetConnected(false);
        } catch (const std::exception&) {
        }
        try {
            StopPortableServer(localId);
        } catch (const std::exception&) {
        }
        localStopped_ = true;
    }
    // 7. Runtime files: the close event's name goes; the application mutexes go with
    // KeepApplicationMutexes, the last step of the program.
    appClose_.reset();
    RemoveTempFolderIfEmpty();
}

TDM::~TDM()
{
    if (started_) {
        appClose_.reset();
        // The fetcher ends before anything it uses goes, and with it its callbacks still queued for
        // this thread (they would run while the server entries are being destroyed).
        if (fetcher_) fetcher_->Stop();
        fetcher_.reset();
        watched_.reset();
        icons_.reset();
        images_.reset();
        WipeInstanceTempFolder();
        std::string localId;
        if (!ServerList().empty() && options_) {
            if (MainClient().GetLocalMode() && !localStopped_) localId = MainClient().GetPort();
            try {
                options_->Save();
            } catch (const std::exception&) {
            }
        }
        ServerList().clear();
        if (options_) {
            try {
                options_->Settings().FlushCache();
            } catch (const std::exception& e) {
                // Shown in portable mode too: silence would lose the session's changes unnoticed
                // (once: Shutdown showed its own).
                if (!shutDown_) MsgBoxEx(e.what(), "Error", {}, {}, 0, MB_ICONERROR);
            }
        }
        g_options = nullptr;
        options_.reset();
        if (!localId.empty() && !PortableDataFolder().empty()) {
            try {
                StopPortableServer(localId);
            } catch (const std::exception&) {
            }
        }
    }
    g_options = nullptr;
    if (g_dm == this) g_dm = nullptr;
}

void TDM::KeepApplicationMutexes()
{
    // Held, never closed, until the process ends (a list that is never freed keeps them).
    static auto* kept = new std::vector<std::unique_ptr<TNamedMutex>>();
    for (auto* m : {&appMutex_, &localMutex_}) {
        if (!*m) continue;
        (*m)->UnlinkIfLast();
        kept->push_back(std::move(*m));
    }
}

void TDM::SendCommandLine(uint64_t Window)
{
    std::string text = BuildHandOverText(params_);
    if (text.empty() || Window == 0) return;
    const std::string sealed = EncryptStr(text, TPassphraseKind::HandOver);
    WipeString(text);
    DeliverHandOverTo(Window, sealed);
}

void TDM::SendCommandLine()
{
    std::string text = BuildHandOverText(params_);
    if (text.empty()) return;
    std::string sealed = EncryptStr(text, TPassphraseKind::HandOver);
    WipeString(text);
    if (DeliverHandOver) DeliverHandOver(sealed);
}

void TDM::StartPortableServer(const std::string& Id)
{
    StartPortableServer(Id, PortableDataFolder());
}

void TDM::StartPortableServer(const std::string& Id, const std::string& DataFolder)
{
    try {
        // The command line is an argument vector, so no folder name can break its quoting.
        const std::string program = WithSlash(DataFolder) + PortableServerFile;
        int pid = 0;
        vcl::SpawnProcess({program, "-a", "-p", "-id:" + Id}, 0, GetProgramFolder(), &pid);
        {
            std::lock_guard<std::mutex> guard(g_portableServersLock);
            g_portableServers[Id] = pid;
        }
        TSekvarClient probe(TSekvarClient::ModeLocal);
        probe.SetPort(Id);
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(PortableProbeStep));
            try {
                probe.SetConnected(true);
                probe.SetConnected(false);
                break;
            } catch (const std::exception&) {
                if (probe.IsConnected()) throw;
                if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(PortableProbeTime))
                    throw Exception(PortableNotRespondingText);
            }
        }
    } catch (const std::exception& e) {
        throw Exception(std::string(PortableStartFailedText) + "\r\n" + e.what());
    }
}

void TDM::StopPortableServer(const std::string& Id)
{
    std::unique_ptr<TNamedMutex> m;
    if (!OpenOrCreateMutex(ServerMutexPrefix + Id, m, true)) return;
    // The local server ends on SIGTERM (this platform has no broadcast window message); a server
    // this process did not start is asked through the same signal when its id is known.
    int pid = 0;
    {
        std::lock_guard<std::mutex> guard(g_portableServersLock);
        const auto it = g_portableServers.find(Id);
        if (it != g_portableServers.end()) {
            pid = it->second;
            g_portableServers.erase(it);
        }
    }
    if (pid > 0) vcl::TerminateProcess(pid);
    const auto start = std::chrono::steady_clock::now();
    m->Wait(PortableStopWait);
    m->Release();
    // The server may release its mutex before it has ended: a server this process started is
    // waited for until it is gone, within the same bound.
    while (pid > 0 && vcl::ProcessExists(pid) &&
           std::chrono::steady_clock::now() - start < std::chrono::milliseconds(PortableStopWait))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TDM::RemoveDeadTempFolders(const std::string& TempRoot)
{
    std::error_code ec;
    if (TempRoot.empty() || !fs::is_directory(TempRoot, ec)) return;
    std::vector<fs::path> dead;
    for (auto it = fs::directory_iterator(TempRoot, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        const std::string name = it->path().filename().string();
        char* end = nullptr;
        const long pid = std::strtol(name.c_str(), &end, 16);
        // Only folders named by a process id, of processes that are gone.
        if (name.empty() || !end || *end != '\0' || pid <= 0 || pid == ::getpid() ||
            vcl::ProcessExists(static_cast<int>(pid)))
            continue;
        dead.push_back(it->path());
    }
    for (const auto& d : dead)
        DeleteFolderTree(d.string(), true);
}

void TDM::RemoveExecFolders(const std::string& Folder)
{
    std::error_code ec;
    if (Folder.empty() || !fs::is_directory(Folder, ec)) return;
    for (auto it = fs::directory_iterator(Folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        const std::string name = it->path().filename().string();
        // The temporary folder of another running instance holds attachments it has open:
        // it is left alone.
        if (it->path().parent_path().filename() == "temp") {
            char* end = nullptr;
            const long pid = std::strtol(name.c_str(), &end, 16);
            if (!name.empty() && end && *end == '\0' && vcl::ProcessExists(static_cast<int>(pid))) continue;
        }
        if (name.rfind("exec-", 0) == 0)
            DeleteFolderTree(it->path().string(), true);
        else
            RemoveExecFolders(it->path().string());
    }
}

namespace
{

bool FormFillApplies()
{
    TDM* dm = TDM::Instance();
    return dm && dm->FormFillInfo() && dm->FormFillEnabled() && (!PortableMode || OfflineMode);
}

// "FormFillInfoVer", with "." and the display name for any entry but the main one when there
// are several servers.
std::string VersionKey(const TServerInfo& Entry)
{
    std::string key = TFormFillInfoFetcher::VersionItem;
    if (ServerList().size() > 1 && !Entry.IsMain) key += "." + Entry.GetDisplayName();
    return key;
}

} // namespace

TSettingsSection& TDM::VersionSection()
{
    if (WindowSection)
        if (TSettingsSection* s = WindowSection()) return *s;
    AppSettings().OpenSection("MainForm");
    return AppSettings().Section();
}

void TDM::StoreFormFillVersion(const std::string& Key, const std::string& Version)
{
    TSettingsSection& s = VersionSection();
    s.WriteValue(Key, Variant(Version));
    if (!WindowSection) AppSettings().SaveCurrentSection();
}

void TDM::CheckFormFillInfo(TSekvarClient& Client)
{
    if (!FormFillApplies()) return;
    TServerInfo* entry = FindServerInfo(Client);
    if (!entry) return;
    std::error_code ec;
    if (fs::exists(GetAppDataFolder() + TFormFillInfoFetcher::FileName, ec)) {
        const std::string stored =
            VarToStr(Instance()->VersionSection().ReadValueDef(VersionKey(*entry), Variant(std::string())));
        const std::string current = VarToStr(Client.CallNoParams("GetFormFillInfoVersions"));
        if (current == stored) return;
    }
    QueueFormFillInfo(Client);
}

void TDM::QueueFormFillInfo(TSekvarClient& Client)
{
    if (!FormFillApplies()) return;
    TServerInfo* entry = FindServerInfo(Client);
    if (!entry) return;
    TFormFillInfoFetcher::TRequest r;
    r.Client = &Client;
    r.DisplayName = entry->GetDisplayName();
    r.IsMain = entry->IsMain;
    r.VersionKey = VersionKey(*entry);
    for (const auto& s : ServerList())
        r.ServerNames.push_back(s->GetDisplayName());
    Instance()->FormFillInfo()->Queue(std::move(r));
}

} // namespace kastelo
