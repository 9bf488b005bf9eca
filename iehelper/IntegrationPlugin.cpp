/*
 * Connects a browser-side process with the client application. Settings come from the registry and
 * the rules file into one set per process, guarded by its Lock; they decide whether a plug-in
 * object is enabled, which gives it a record in the shared instance table and a message window.
 * Actions run outward through DoAction, which collects the form, writes it to the shared block,
 * posts to or starts the client and then waits. Requests from the client come in through WndProc,
 * also during that wait, because the wait pumps the same window.
 */
#include "iehelper/IntegrationPlugin.h"

#include "core/common/FileUtils.h"
#include "iehelper/FaultMapping.h"
#include "iehelper/FormRules.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/CaseFold.h"
#include "platform/win/Messages.h"
#include "platform/win/NamedObjects.h"
#include "platform/win/Processes.h"
#include "platform/win/Registry.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace kastelo
{

namespace
{
int32_t instanceCounter = 0; // changed only under the integration lock

// A process id of 0 marks a free slot, not a stale one. The range check must come before the cast:
// an id of 0x100000001 would otherwise be cut to 1 and tested as some other process.
bool StaleRecord(const TPluginInstanceRecord& R)
{
    return R.ProcessId != 0 &&
           (R.ProcessId > 0x7FFFFFFFu || !IsOwnProcess(static_cast<uint32_t>(R.ProcessId)));
}
} // namespace

namespace IntegrationBlock
{

// One process has one record, shared through its use count: a second call for the same Pid raises
// the count from 1 to 2 and returns the same id, leaving Counter alone. A new id is drawn only
// when the scan finds no record of Pid and a slot is free.
int32_t RegisterInstance(TIntegrationBlock Block, uint64_t Pid, int32_t& Counter)
{
    int freeSlot = 0;
    for (int i = 1; i <= kMaxPluginInstances; ++i) {
        TPluginInstanceRecord r = Block.Instance(i);
        if (StaleRecord(r) && r.ProcessId != Pid) {
            r = {};
            Block.SetInstance(i, r);
        }
        if (r.ProcessId == 0) {
            // The first free slot is only noted, since a record of Pid may still follow further
            // on; taking the slot at once could give the process two records.
            if (freeSlot == 0) freeSlot = i;
            continue;
        }
        if (r.ProcessId == Pid) {
            ++r.UseCount;
            Block.SetInstance(i, r);
            return r.InstanceId;
        }
    }
    if (freeSlot == 0) return -1;
    ++Counter;
    Block.SetInstance(freeSlot, {Counter, Pid, 1});
    return Counter;
}

void UnregisterInstance(TIntegrationBlock Block, int32_t Id, uint64_t Pid)
{
    for (int i = 1; i <= kMaxPluginInstances; ++i) {
        TPluginInstanceRecord r = Block.Instance(i);
        if (r.ProcessId == 0 || r.InstanceId != Id || r.ProcessId != Pid) continue;
        // A count of 2 drops to 1 and the record stays; a count of 1 drops to 0 and the record is
        // blanked, which frees the slot.
        if (--r.UseCount < 1) r = {};
        Block.SetInstance(i, r);
        return;
    }
}

} // namespace IntegrationBlock

int32_t RegisterPluginInstance(uint32_t Pid)
{
    if (Pid == 0) Pid = GetCurrentProcessId();
    TMappedIntegrationData m;
    return IntegrationBlock::RegisterInstance(m.Block(), Pid, instanceCounter);
}

void UnregisterPluginInstance(int32_t Id, uint32_t Pid)
{
    if (Pid == 0) Pid = GetCurrentProcessId();
    TMappedIntegrationData m;
    IntegrationBlock::UnregisterInstance(m.Block(), Id, Pid);
}

bool GetShellFolderPath(int Csidl, std::string& Path, const std::string& Default)
{
    // The marker is passed as the default and cannot be a real folder path, so getting it back
    // means that no folder was found. Path is filled in either case; the result tells whether it
    // is the real folder or the fallback.
    const std::string marker = "\x01";
    const std::string found = GetSpecialFolder(Csidl, marker);
    if (found != marker) {
        Path = found;
        return true;
    }
    Path = Default.empty() ? GetProgramFolder() : Default;
    return false;
}

void GetIntegrationDataFolder(std::string& Path, bool WithProductFolder)
{
    GetShellFolderPath(CSIDL_APPDATA, Path);
    if (WithProductFolder) Path += std::string(kProductName) + "/";
}

bool SameTextIgnoreCase(std::string_view A, std::string_view B)
{
    return SameTextFolded(A, B);
}

// --- Settings

namespace
{
// Lock is not recursive. Code that needs a value copies it out and releases the lock before it
// calls anything that may load the settings again.
TIntSettings settings;
TPluginMessageBox messageBox;

// An integer value; the client's set-up writes some of them as decimal strings, which count too.
bool ReadIntValue(TRegistry& Reg, const std::string& Name, int32_t& Value)
{
    if (!Reg.ValueExists(Name)) return false;
    const TRegDataType type = Reg.GetDataType(Name);
    if (type == rdInteger) {
        Value = Reg.ReadInteger(Name);
        return true;
    }
    if (type == rdString || type == rdExpandString) {
        const std::string text = Reg.ReadString(Name);
        int32_t v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // The whole string must be a number that fits: "12" counts, while "12a", " 12" and an
        // empty string are refused and leave Value unchanged.
        if (ec != std::errc() || end != text.data() + text.size()) return false;
        Value = v;
        return true;
    }
    return false;
}

bool ReadPolicyIntFrom(HKEY Root, const std::string& Name, int32_t& Value)
{
    // A registry error counts as "policy not set", so ReadPolicyValue still goes on to the
    // machine's key.
    try {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(Root);
        return reg.OpenKeyReadOnly(kPluginPolicyKey) && ReadIntValue(reg, Name, Value);
    } catch (const std::exception&) {
        return false;
    }
}
} // namespace

TIntSettings& IntSettings()
{
    return settings;
}

void ResetIntSettings()
{
    std::lock_guard<std::mutex> lock(settings.Lock);
    settings.IntExe.clear();
    settings.Rules.clear();
    settings.AutoFormFill = settings.AutoFormSave = settings.AutoFormUpdate = 0;
    settings.Enabled = settings.Loaded = false;
}

bool ReadPolicyValue(const std::string& Name, int32_t& Value)
{
    return ReadPolicyIntFrom(HKEY_CURRENT_USER, Name, Value) ||
           ReadPolicyIntFrom(HKEY_LOCAL_MACHINE, Name, Value);
}

int32_t ReadPolicyInt(const std::string& Name, int32_t Default)
{
    int32_t v = Default;
    return ReadPolicyValue(Name, v) ? v : Default;
}

void ReadIntSettings(TLoadSettingsData& Data)
{
    Data.Enabled = ReadPolicyInt("DisableFormFill", 0) == 0;
    // Each step overwrites v only when its value exists, so the last one found wins: the built-in
    // fallback, the "Def" policy, the user's value, then the binding policy. With fallback 2,
    // DefAutoFormFill 1 and a user value of 0 the result is 0; a policy AutoFormFill of 1 turns it
    // into 1.
    const auto pick = [](TRegistry* Reg, const char* Name, int32_t Fallback) {
        int32_t v = ReadPolicyInt(std::string("Def") + Name, Fallback);
        if (Reg) ReadIntValue(*Reg, Name, v);
        ReadPolicyValue(Name, v);
        return v;
    };
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CURRENT_USER);
    const bool open = reg.OpenKeyReadOnly(kClientKey);
    Data.IntExe = open ? reg.ReadString("IntExe") : std::string();
    Data.IntExe.resize(Utf8CutLength(Data.IntExe, 255));
    Data.AutoFormFill = pick(open ? &reg : nullptr, "AutoFormFill", 2);
    Data.AutoFormSave = pick(open ? &reg : nullptr, "AutoFormSave", 2);
    Data.AutoFormUpdate = pick(open ? &reg : nullptr, "AutoFormUpdate", 0);
    // Without a client path there is nothing to start, so the integration counts as off and the
    // rules file is not opened.
    if (Data.IntExe.empty()) Data.Enabled = false;
    if (Data.Enabled) {
        std::string folder;
        GetIntegrationDataFolder(folder, true);
        // A failed open yields -1, which the receiver treats as having no rules.
        Data.RulesFd = ::open((folder + kFormRulesFileName).c_str(), O_RDONLY | O_CLOEXEC);
    }
}

void LoadIntegrationSettings(bool ViaBroker)
{
    // Every process of the user reads the settings itself; the broker path is the direct one.
    (void)ViaBroker;
    // Declared outside the try block so that the descriptor is closed at the end even when reading
    // the settings throws.
    TLoadSettingsData data;
    try {
        ReadIntSettings(data);
        std::lock_guard<std::mutex> lock(settings.Lock);
        settings.Loaded = true;
        settings.Enabled = data.Enabled;
        settings.IntExe = data.IntExe;
        settings.AutoFormFill = data.AutoFormFill;
        settings.AutoFormSave = data.AutoFormSave;
        settings.AutoFormUpdate = data.AutoFormUpdate;
        // The old rules go first: if the file is missing, empty, too large or cannot be read in
        // full, the set is left without rules instead of with outdated ones.
        settings.Rules.clear();
        if (data.Enabled && data.RulesFd >= 0) {
            struct stat st {
            };
            if (::fstat(data.RulesFd, &st) == 0 && st.st_size > 0 &&
                static_cast<uint64_t>(st.st_size) <= kMaxFormRulesSize) {
                std::string text(static_cast<size_t>(st.st_size), '\0');
                size_t got = 0;
                // pread may return less than asked for, so it is repeated from the offset reached.
                // If the file has shrunk since fstat, the loop stops early and the partial text is
                // dropped, because a cut-off last line could pass for a different rule.
                while (got < text.size()) {
                    const ssize_t n =
                        ::pread(data.RulesFd, text.data() + got, text.size() - got, static_cast<off_t>(got));
                    if (n <= 0) break;
                    got += static_cast<size_t>(n);
                }
                if (got == text.size()) settings.Rules = std::move(text);
            }
        }
    } catch (const std::exception&) {
        // The settings keep what they had; without loaded settings the integration counts as off.
    }
    if (data.RulesFd >= 0) ::close(data.RulesFd);
}

void SetPluginMessageBox(TPluginMessageBox Box)
{
    messageBox = std::move(Box);
}

void ShowPluginMessage(const std::string& Text, bool IsError)
{
    if (messageBox) {
        messageBox(Text, IsError);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", kProductName, Text.c_str());
}

uint32_t StartMainApplication(int32_t Action, bool ViaBroker)
{
    std::string exe;
    {
        std::lock_guard<std::mutex> lock(settings.Lock);
        exe = settings.IntExe;
    }
    // An empty path gets one more chance through a fresh load. The lock is released before that,
    // as LoadIntegrationSettings takes the same mutex.
    if (exe.empty()) {
        LoadIntegrationSettings(ViaBroker);
        std::lock_guard<std::mutex> lock(settings.Lock);
        exe = settings.IntExe;
    }
    std::error_code ec;
    if (exe.empty() || !std::filesystem::is_regular_file(exe, ec))
        throw EIntegrationError(kMainAppNotConfigured);

    const std::string arg = "-IntAction:" + std::to_string(Action);
    const std::string folder = std::filesystem::path(exe).parent_path().string();
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // Standard input and output are the browser's pipes in a native-messaging host: never pass them on.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    // A session of its own, so that the client outlives the browser that started it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Blocked and ignored signals would be inherited through exec, so the child starts with an
    // empty mask and default actions for all signals, whatever the browser process has set.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    char* argv[] = {exe.data(), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, so rc goes to strerror. The
    // attribute objects are destroyed before rc is tested, which keeps the throw from leaking
    // them.
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        throw EIntegrationError(Format(kUnableToExecute, {exe, std::strerror(rc)}));
    }
    AllowForegroundFor(static_cast<uint32_t>(pid), ViaBroker);
    return static_cast<uint32_t>(pid);
}

// --- TIntegrationPlugin

TIntegrationPlugin::TIntegrationPlugin() = default;

// Gives back the table record and the window; does nothing if the object is already disabled.
TIntegrationPlugin::~TIntegrationPlugin()
{
    SetEnabled(false);
}

// The first object in the process loads the settings, later ones reuse them. The flags are copied
// out because ReloadSettings locks the same mutex.
void TIntegrationPlugin::Start()
{
    bool loaded, enabled;
    {
        std::lock_guard<std::mutex> lock(settings.Lock);
        loaded = settings.Loaded;
        enabled = settings.Enabled;
    }
    if (loaded)
        SetEnabled(enabled);
    else
        ReloadSettings();
}

void TIntegrationPlugin::ReloadSettings()
{
    LoadIntegrationSettings(ViaBroker);
    bool enabled;
    {
        std::lock_guard<std::mutex> lock(settings.Lock);
        enabled = settings.Enabled;
    }
    SetEnabled(enabled);
}

void TIntegrationPlugin::SetEnabled(bool Value)
{
    // Repeated calls with the same value stop here, which keeps each registration paired with one
    // release of the use count.
    if (Enabled == Value) return;
    Enabled = Value;
    // The record names the process that owns the message window (this one), whichever browser it
    // serves: the client accepts a form only when the process of its sender window has a record.
    if (Value) {
        // If registering throws, the window is still created. While InstanceId is 0, WndProc
        // ignores messages and DoAction skips automatic actions, but user actions still run.
        try {
            InstanceId = RegisterPluginInstance(0);
        } catch (const std::exception&) {
        }
        // Top-level, so that the client's broadcasts (codes 7 and 11) reach it.
        MsgWindow =
            TMessageEndpoint::Create("IntMsgWindow", true, [this](const TMessage& M) { return WndProc(M); });
    } else {
        if (InstanceId != 0) {
            try {
                UnregisterPluginInstance(InstanceId, 0);
            } catch (const std::exception&) {
            }
        }
        // A code 11 that switches the instance off arrives through this very window: it is freed
        // once that dispatch has returned.
        TMessageEndpoint::Release(std::move(MsgWindow));
    }
}

void TIntegrationPlugin::PumpMessages()
{
    if (MsgWindow) MsgWindow->ProcessMessages();
}

void TIntegrationPlugin::WaitForMessages(uint32_t Ms)
{
    WaitForEndpointOrFd(MsgWindow.get(), -1, false, Ms);
}

void TIntegrationPlugin::WaitForClient()
{
    TNamedEvent* event = IntegrationAppEvent();
    const uint64_t start = GetTickCount64();
    for (;;) {
        // Pumping comes before the check: an imFillForm request handled here sets the same
        // application event, so the loop can end in this very round. Without an event object only
        // cancellation or the timeout ends the wait.
        PumpMessages();
        if (event && event->IsSet()) break;
        if (ActionCancelled() || GetTickCount64() - start >= kActionWaitTimeout) break;
        // The client's requests wake the wait at once; the event set by the client itself (a save
        // sends nothing back) is looked at every 10 ms.
        WaitForMessages(10);
    }
    // Clears the event so that the next action does not take this one's signal for its own.
    if (event) event->ResetEvent();
}

void TIntegrationPlugin::DoAction(int32_t Action)
{
    // Only the six user actions: other numbers are client commands (10 ends the client, 100 and up
    // act on whatever window it picks) and must not be reachable from a page.
    if (Action < imSaveForm || Action > imAutoSave) {
        char text[64];
        std::snprintf(text, sizeof text, kInvalidAction, Action);
        throw EIntegrationError(text);
    }
    const bool automatic = Action == imAutoFill || Action == imAutoSave;
    // A user action gets an explanation; an automatic one ends silently, since nobody asked for
    // it.
    if (!Enabled) {
        if (!automatic) ShowPluginMessage(Format(kIntegrationDisabledText, {kProductName}), false);
        return;
    }
    if (automatic && (!IsActive() || InstanceId == 0)) return;
    int32_t autoFill, autoSave, autoUpdate;
    std::string rules;
    {
        // A snapshot is taken because the lock must not be held further on: StartMainApplication
        // locks it again, and so does a settings change that arrives while the wait pumps
        // messages.
        std::lock_guard<std::mutex> lock(settings.Lock);
        autoFill = settings.AutoFormFill;
        autoSave = settings.AutoFormSave;
        autoUpdate = settings.AutoFormUpdate;
        if (automatic) rules = settings.Rules;
    }
    if (Action == imAutoFill && autoFill == 0) return;
    // Either setting keeps an automatic save alive at this point; which of them applies is known
    // only after the rule check below.
    if (Action == imAutoSave && autoSave == 0 && autoUpdate == 0) return;

    HWND clientWindow = 0;
    uint32_t clientPid = 0;
    {
        // The window and process id are copied out so that the mapping can be closed before the
        // form is collected. A window of 0 later means that the client has to be started.
        TMappedIntegrationData m;
        PingClientWindow(m.Block());
        clientWindow = m->ClientWindow();
        clientPid = static_cast<uint32_t>(m->ClientProcessId());
    }
    if (clientPid != 0) AllowForegroundFor(clientPid, ViaBroker);

    {
        // The form lives only in this block, so it is destroyed before the wait for the client
        // begins.
        TFormData form;
        form.SenderWindow = MsgWindow ? MsgWindow->Handle() : 0;
        if (Action != imOpenApp) {
            form.AutoAction = automatic;
            GetFormData(form);
            form.ToPhysical();
        }
        // An automatic save needs at least one filled password field. Result 2 (nothing new to
        // store) stops it, result 1 (changed values) goes on, and result 0 (no rule) goes on only
        // with autoSave on. With autoSave 0 and autoUpdate 1, an unknown page is therefore left
        // alone while a changed one is sent.
        if (Action == imAutoSave) {
            bool filledPassword = false;
            for (int i = 0; i < form.Count() && !filledPassword; ++i)
                filledPassword = form.GetField(i)->IsPassword && !form.GetField(i)->Text.empty();
            if (!filledPassword) return;
            const int r = CheckFormRules(form, imAutoSave, rules);
            if (r == 2 || (r == 0 && autoSave == 0)) return;
        }
        if (Action == imAutoFill && (form.Count() == 0 || CheckFormRules(form, imAutoFill, rules) != 1))
            return;
        if (ActionCancelled() || !WriteFormDataToBlock(form)) return;
    }

    // The reset must come before the request goes out: a leftover signal would end the wait at
    // once, and a reset after sending could wipe out the client's answer.
    if (TNamedEvent* event = IntegrationAppEvent()) event->ResetEvent();
    // A running client gets the action as a posted message; otherwise the new process receives it
    // on its command line. The form is already in the block in both cases.
    if (clientWindow != 0)
        PostMessage(clientWindow, IntegrationMessage(), Action, -1);
    else
        StartMainApplication(Action, ViaBroker);
    WaitForClient();
}

void TIntegrationPlugin::HandleIntegrationMessage(const TMessage& Message)
{
    // Clears the previous error first, so that an error found after this request belongs to it.
    SetIntegrationError({});
    switch (Message.WParam) {
    case imFillForm:
    case imGetFormData: {
        if (!IsActive()) break;
        // An LParam of -1 addresses no particular window. Any other value must equal BrowserWindow
        // or, when BrowserWindow is itself -1, be a window owned by the process BrowserPid;
        // requests meant for another browser end here without an answer.
        if (Message.LParam != -1) {
            const HWND wnd = static_cast<HWND>(Message.LParam);
            if (BrowserWindow == static_cast<HWND>(-1) ? GetWindowThreadProcessId(wnd) != BrowserPid
                                                       : wnd != BrowserWindow)
                break;
        }
        TFormData form;
        BeforeClientRequest();
        if (Message.WParam == imGetFormData) {
            form.SenderWindow = MsgWindow ? MsgWindow->Handle() : 0;
            GetFormData(form);
            form.ToPhysical();
            WriteFormDataToBlock(form);
        } else if (ReadFormDataFromBlock(form)) {
            // The event is set only after the fields are filled, so a WaitForClient that is
            // pumping this message does not return halfway through. An exception in FillForm skips
            // this line, and WndProc sets the event instead.
            FillForm(form);
            if (TNamedEvent* event = IntegrationAppEvent()) event->SetEvent();
        }
        break;
    }
    case imAutoFill:
        DoAction(imAutoFill);
        break;
    case imActivate:
        if (TNamedEvent* event = IntegrationEvent()) event->SetEvent();
        break;
    case imSettingsChanged:
        ReloadSettings();
        break;
    default:
        break;
    }
}

int64_t TIntegrationPlugin::WndProc(const TMessage& Message)
{
    const uint32_t msg = IntegrationMessage();
    // Returns 0 for foreign messages, when no integration message is registered, and while the
    // object has no instance id. A handled message returns 1 even if handling failed; the failure
    // travels through the error text and the events.
    if (msg == 0 || Message.Msg != msg || InstanceId == 0) return 0;
    int64_t result = 1;
    try {
        // A processor fault in the library's own code becomes an error of this trap (where a fault
        // guard is installed).
        RunFaultGuarded([&] { HandleIntegrationMessage(Message); });
    } catch (const std::exception& e) {
        // Reported to the waiting client; a failure while reporting is logged, never passed on.
        try {
            SetIntegrationError(e.what());
        } catch (const std::exception& e2) {
            std::fprintf(stderr, "%s: %s\n", kProductName, e2.what());
        }
        // Both events are set so that neither side sits out its timeout after a failure;
        // WaitForClient, for one, ends on the application event.
        if (TNamedEvent* event = IntegrationEvent()) event->SetEvent();
        if (TNamedEvent* event = IntegrationAppEvent()) event->SetEvent();
    }
    return result;
}

} // namespace kastelo
