#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "integration/IntegrationBase.h"

namespace kastelo
{

// The browser side's part of the instance table. Pid 0 means this process. Records of
// processes that ended are freed on the way, so crashed browsers do not fill the table.
// Returns the record's id, or -1 when the table is full.
int32_t RegisterPluginInstance(uint32_t Pid);
// Lowers the use count of the record with this id registered for Pid (0: this process) and
// frees it below 1. Ids repeat across processes, so the process must match as well.
void UnregisterPluginInstance(int32_t Id, uint32_t Pid = 0);

namespace IntegrationBlock
{
// The table logic of the two routines above, on a block held under the lock.
int32_t RegisterInstance(TIntegrationBlock Block, uint64_t Pid, int32_t& Counter);
void UnregisterInstance(TIntegrationBlock Block, int32_t Id, uint64_t Pid);
} // namespace IntegrationBlock

// The folder of a CSIDL number (CSIDL_PERSONAL, CSIDL_APPDATA of core/common/FileUtils.h) (with a trailing
// "/"), created when missing; Default, or the program's folder when Default is empty, when there is none.
bool GetShellFolderPath(int Csidl, std::string& Path, const std::string& Default = {});
// The roaming application-data folder; with WithProductFolder its "Kastelo/" subfolder.
void GetIntegrationDataFolder(std::string& Path, bool WithProductFolder);

bool SameTextIgnoreCase(std::string_view A, std::string_view B);

class TMessageEndpoint;
struct TMessage;

inline constexpr const char* kClientKey = "Software\\Tolvik\\Kastelo\\Client";
inline constexpr const char* kPluginPolicyKey = "Software\\Policies\\Tolvik\\Kastelo";
inline constexpr const char* kIntegrationDisabledText =
    "%s integration has been disabled by a system administrator.";
inline constexpr const char* kMainAppNotConfigured =
    "Main application executable is not configured properly.";
inline constexpr const char* kUnableToExecute = "Unable to execute \"%s\".\r\n%s";
inline constexpr const char* kInvalidAction = "Invalid integration action %d.";
// How long DoAction waits for the client to finish an action.
inline constexpr uint32_t kActionWaitTimeout = 10000;

// The settings as they travel between processes. RulesFd is a descriptor open for reading in the
// receiving process (-1: none); the receiver closes it.
struct TLoadSettingsData {
    int32_t AutoFormFill = 0;
    int32_t AutoFormSave = 0;
    int32_t AutoFormUpdate = 0;
    bool Enabled = false;
    int RulesFd = -1;
    std::string IntExe; // at most 255 bytes
};

// The module's settings: one set per process.
struct TIntSettings {
    std::mutex Lock;
    std::string IntExe;
    std::string Rules;
    int32_t AutoFormFill = 0;
    int32_t AutoFormSave = 0;
    int32_t AutoFormUpdate = 0;
    bool Enabled = false;
    bool Loaded = false;
};
TIntSettings& IntSettings();
// Forgets the loaded settings (tests, and a fresh start of the module).
void ResetIntSettings();

// Reads the policies and the user's values; the rules file is opened when the integration is on.
void ReadIntSettings(TLoadSettingsData& Data);
void LoadIntegrationSettings(bool ViaBroker);
// A policy under "Software\Policies\Tolvik\Kastelo", the user's first, then the machine's.
bool ReadPolicyValue(const std::string& Name, int32_t& Value);
int32_t ReadPolicyInt(const std::string& Name, int32_t Default);

// Starts the client with "-IntAction:N": a new session, standard input and output on /dev/null and
// no other inherited descriptor, so the browser's pipes never reach it. Returns its pid.
uint32_t StartMainApplication(int32_t Action, bool ViaBroker);

// How information and error boxes are shown (default: standard error).
using TPluginMessageBox = std::function<void(const std::string& Text, bool IsError)>;
void SetPluginMessageBox(TPluginMessageBox Box); // nullptr restores the default
void ShowPluginMessage(const std::string& Text, bool IsError);

// The base of every browser-side integration object: settings, the instance table, the hidden
// message window the client talks to, and the action dispatcher.
class TIntegrationPlugin
{
public:
    TIntegrationPlugin();
    virtual ~TIntegrationPlugin();
    TIntegrationPlugin(const TIntegrationPlugin&) = delete;
    TIntegrationPlugin& operator=(const TIntegrationPlugin&) = delete;

    // Loads the settings on first use and switches the instance on or off to match them. A
    // subclass sets BrowserWindow, BrowserPid and ViaBroker, then calls Start.
    void Start();
    void SetEnabled(bool Value);
    void ReloadSettings();
    // Actions 1 to 6; any other number raises EIntegrationError.
    void DoAction(int32_t Action);
    // Handles every message waiting for the message window.
    void PumpMessages();
    virtual int64_t WndProc(const TMessage& Message);

    bool Enabled = false;
    std::unique_ptr<TMessageEndpoint> MsgWindow;
    int32_t InstanceId = 0;
    HWND BrowserWindow = 0;
    uint32_t BrowserPid = 0;
    bool ViaBroker = false;

protected:
    virtual void FillForm(TFormData& FormData) = 0;
    virtual void GetFormData(TFormData& FormData) = 0;
    virtual bool IsActive() { return true; }
    virtual void BeforeClientRequest() {}
    // The wait for the client's end of an action: serves the message window until the application
    // event is set, the action is cancelled or kActionWaitTimeout has passed.
    virtual void WaitForClient();
    // Waits up to Ms of real time for a message to the message window (or whatever else the
    // subclass watches).
    virtual void WaitForMessages(uint32_t Ms);
    // True when the running action must not go on to the client (its page has gone).
    virtual bool ActionCancelled() { return false; }

private:
    // The body of WndProc for the integration message.
    void HandleIntegrationMessage(const TMessage& Message);
};

} // namespace kastelo
