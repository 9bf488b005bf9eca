#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Subscription.h"
#include "platform/win/NamedObjects.h"

namespace kastelo
{

class TAppOptions;
class TFormFillInfoFetcher;
class TSettingsSection;
class TCustomSettings;
class TDMImages;
class TFileIconCache;
class TSekvarClient;
class TWatchedFiles;

// Process-wide state of the program (set up by TDM::Startup).
extern bool DeveloperMode;
std::string& PortableDataFolder(); // with a trailing "/" when set
std::string& LocalDataFolder();
std::string& OfflineDataRoot();
std::string& OfflineDataFolder();
std::string& TempFolder();
std::string& TemplatesFolder();
std::string& ProgramVersionText();
uint32_t SelectionBlendColor();

// The options and the settings store they own (valid between Startup and the data module's end).
TAppOptions& AppOptions();
TCustomSettings& AppSettings();

// Opens the mutex Name, or creates it (not owned). Existed: some live process held it.
// Raises "Can not create or open mutex.\r%s" when neither works.
bool OpenOrCreateMutex(const std::string& Name, std::unique_ptr<TNamedMutex>& Handle, bool Global);

// The auto-start entry (an XDG autostart file "Kastelo").
bool IsAutoStartEnabled();
void SetAutoStart(bool Enable);
void SyncAutoStart();

// The lines that a second instance hands to the first: folder, user (and only then password),
// and "running=1"; empty when there is nothing to hand over.
std::string BuildHandOverText(const std::vector<std::string>& Params);

// The data module: the one object that lives from start-up to shut-down.
class TDM
{
public:
    static constexpr const char* AppCloseEventName = "Kastelo_AppClose";
    static constexpr const char* AppMutexName = "Kastelo_AppMutex";
    static constexpr const char* LocalAppMutexName = "Kastelo_LocalAppMutex";
    static constexpr const char* ServerMutexPrefix = "kastelo_server_AppMutex";
    static constexpr const char* ServerMessagePrefix = "kastelo_server_AppMessage";
    // The local server program in the folder "Kastelo Data" beside the program.
    static constexpr const char* PortableServerFile = "server";
    static constexpr const char* PortableDataFolderName = "Kastelo Data";
    static constexpr const char* CannotCreateMutexPattern = "Can not create or open mutex.\r%s";
    static constexpr const char* PortableNotRespondingText = "The portable server is not responding.";
    static constexpr const char* PortableStartFailedText = "Unable to start the portable server.";
    static constexpr int OwnWait = 3000;
    static constexpr int QuitWait = 30000;
    static constexpr int QuitRetryTime = 10000;
    static constexpr int QuitRetryStep = 100;
    static constexpr int PortableProbeStep = 100;
    static constexpr int PortableProbeTime = 5000;
    static constexpr int PortableStopWait = 60000;

    // Params: the program's command-line parameters (without the program itself).
    explicit TDM(std::vector<std::string> Params);
    ~TDM(); // DataModuleDestroy
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    // True: the main window is to be created; false: the program ends (ExitCode says why).
    bool Startup();
    // The program's orderly end, before any destructor runs (the main window's close, on Exit,
    // "-quit" and the termination signals alike), in this order: timers and queued work stop,
    // the server entries' subscriptions go, the clipboard's offers are taken back, the attachment
    // copies are wiped, the settings saved, the local server stopped and the runtime files
    // removed. Runs once; the destructor does what is left.
    void Shutdown();
    // Takes back what the guarded clipboard offers (the main window subscribes).
    THook<void()> TakeBackClipboard;
    int ExitCode() const { return exitCode_; }
    const std::vector<std::string>& Params() const { return params_; }

    TNamedEvent* AppCloseEvent() const { return appClose_.get(); }
    // Another instance held the application mutex when this one started.
    bool AppMutexExisted() const { return appMutexExisted_; }
    bool CloseRequested() const { return appClose_ && appClose_->IsSet(); }

    // The application mutexes are never released: they end with the process, so that an
    // instance waiting for this one to quit sees them abandoned. Their names go now when no
    // other process holds them. Called by the program just before it ends.
    void KeepApplicationMutexes();

    // Hands this process's folder, user and password switches to the running instance.
    void SendCommandLine();
    // The same to a given window (the main window hands its own command line to itself).
    void SendCommandLine(uint64_t Window);

    // What the integration layer answers for the command line: true to go on as a client,
    // false to hand the command line over (when an instance runs) and end.
    static std::function<bool(TDM&)> ProcessCommandLine;
    // Delivers the handed-over text to the running instance; false when none answered.
    static std::function<bool(const std::string& Text)> DeliverHandOver;

    static void StartPortableServer(const std::string& Id);
    // The local server of another data folder (with a trailing "/"), e.g. for synchronising it.
    static void StartPortableServer(const std::string& Id, const std::string& DataFolder);
    static void StopPortableServer(const std::string& Id);
    static void RemoveExecFolders(const std::string& Folder);
    // Removes the temporary folders (temp/<pid in hex>) of instances that are no longer running.
    static void RemoveDeadTempFolders(const std::string& TempRoot);
    static void CheckFormFillInfo(TSekvarClient& Client);
    static void QueueFormFillInfo(TSekvarClient& Client);
    // The rules-file fetcher (none before Startup).
    TFormFillInfoFetcher* FormFillInfo() const { return fetcher_.get(); }
    // Browser integration is on unless the policy "DisableFormFill" turns it off.
    bool FormFillEnabled() const { return formFillEnabled_; }
    // The main window's own settings section, where the rules file's versions are kept (the
    // window subscribes; without a window the store's section "MainForm" serves).
    THook<TSettingsSection*()> WindowSection;
    // Tells the browser components that the rules changed (the integration object installs it).
    std::function<void()> NotifySettingsChanged;

    static TDM* Instance();

    // The record images with the picker, the watched attachments and the shell icons (each
    // created when first used).
    TDMImages& Images();
    TWatchedFiles& WatchedFiles();
    int GetFileIconIndex(const std::string& FileName, bool Small);

private:
    bool DecideSettings();
    TSettingsSection& VersionSection();
    void StoreFormFillVersion(const std::string& Key, const std::string& Version);
    bool QuitRunningInstance(bool MutexExisted);

    std::vector<std::string> params_;
    int exitCode_ = 0;
    std::unique_ptr<TNamedEvent> appClose_;
    std::unique_ptr<TNamedMutex> appMutex_;
    std::unique_ptr<TNamedMutex> localMutex_;
    std::unique_ptr<TAppOptions> options_;
    std::unique_ptr<TFormFillInfoFetcher> fetcher_;
    bool formFillEnabled_ = true;
    bool appMutexExisted_ = false;
    bool started_ = false;
    bool shutDown_ = false;
    bool localStopped_ = false;
    std::unique_ptr<TWatchedFiles> watched_;
    std::unique_ptr<TFileIconCache> icons_;
    std::unique_ptr<TDMImages> images_;
};

} // namespace kastelo
