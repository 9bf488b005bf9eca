#include "integration/IntegrationApp.h"

#include <cstdio>

#include "core/settings/Policies.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/NamedObjects.h"
#include "platform/win/Processes.h"
#include <unistd.h>

namespace kastelo
{

bool WildcardMatch(std::string_view Text, std::string_view Pattern)
{
    // Iterative matching with one back-tracking point per '*'.
    size_t t = 0, p = 0, starP = std::string_view::npos, starT = 0;
    while (t < Text.size()) {
        if (p < Pattern.size() && (Pattern[p] == '?' || Pattern[p] == Text[t])) {
            ++t;
            ++p;
        } else if (p < Pattern.size() && Pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < Pattern.size() && Pattern[p] == '*')
        ++p;
    return p == Pattern.size();
}

bool MatchesSiteList(const std::vector<std::string>& List, const std::string& Path)
{
    const std::string path = LowerCase(Path);
    for (const std::string& raw : List) {
        const std::string item = LowerCase(raw);
        if (item.empty()) continue;
        if (item.find_first_of("?*") != std::string::npos) {
            if (WildcardMatch(path, item)) return true;
        } else if (item[0] == '"') {
            if (item.size() >= 2 && path == item.substr(1, item.size() - 2)) return true;
        } else if (path.find(item) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> ReadSiteListPolicy(const std::string& Key)
{
    std::vector<std::string> out;
    for (int i = 1;; ++i) {
        Variant v;
        if (!ReadPolicy(Key + "\\Path" + std::to_string(i), TPolicyKind::String, v)) break;
        std::string s = VarToStr(v);
        if (s == "-") break;
        out.push_back(std::move(s));
    }
    return out;
}

int32_t GetCommandLineAction(const std::vector<std::string>& Args)
{
    static const std::string kSwitch = "-intaction:";
    for (size_t i = 1; i < Args.size(); ++i) {
        const std::string a = LowerCase(Trim(Args[i]));
        if (a.rfind(kSwitch, 0) != 0) continue;
        const std::string n = a.substr(kSwitch.size());
        int32_t v = 0;
        return TryStrToInt(n, v) ? v : static_cast<int32_t>(imOpenApp);
    }
    return 0;
}

struct TIntegrationApp::TPending {
    int32_t Action = 0;
    std::string Path;
    HWND Sender = 0;
    uint64_t Time = 0;
};

TIntegrationApp::TIntegrationApp() = default;

TIntegrationApp::~TIntegrationApp()
{
    if (!Inited) return;
    try {
        if (MainWindow != 0) {
            TMappedIntegrationData m;
            if (m->ClientWindow() == MainWindow) {
                m->SetClientWindow(0);
                m->SetClientProcessId(0);
            }
        }
    } catch (const std::exception&) {
    }
    CloseIntegrationObjects();
}

bool TIntegrationApp::Init()
{
    try {
        InitIntegration(false);
        Inited = true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kProductName, e.what());
        Inited = false;
    }
    return Inited;
}

void TIntegrationApp::LoadPolicies()
{
    Enabled = !GetPolicyBool("DisableFormFill", false);
    ExcludedSites = ReadSiteListPolicy("ExclFormFill");
    IncludedSites = ReadSiteListPolicy("InclFormFill");
}

bool TIntegrationApp::AttachMainWindow(HWND Window, const std::vector<std::string>& Args)
{
    MainWindow = Window;
    if (!Inited) return true;
    try {
        TMappedIntegrationData m;
        m->SetClientWindow(Window);
        m->SetClientProcessId(GetCurrentProcessId());
    } catch (const std::exception&) {
    }
    const int32_t action = GetCommandLineAction(Args);
    if (action != 0 && action != imOpenApp) {
        PostMessage(Window, IntegrationMessage(), action, -1);
        return false;
    }
    return true;
}

void TIntegrationApp::NotifySettingsChanged()
{
    if (Enabled && Inited) BroadcastMessage(IntegrationMessage(), imSettingsChanged, -1);
}

void TIntegrationApp::HandleException(const std::exception& E)
{
    std::fprintf(stderr, "%s: %s\n", kProductName, E.what());
}

bool TIntegrationApp::HandleMessage(const TMessage& Message, int64_t& Result)
{
    const uint32_t msg = IntegrationMessage();
    if (!Inited || msg == 0 || MainWindow == 0 || Message.Msg != msg) return false;
    // Only this user's processes reach the window (the endpoint drops other senders by their
    // kernel credentials); this is checked once more here.
    if (Message.SenderUid != static_cast<uint32_t>(::geteuid())) return false;
    Result = 1;
    const int64_t code = Message.WParam;
    if (code == imActivate) {
        Defer([this] { ShowApplication(); });
        return true;
    }
    if (code == imPing) {
        Result = imPing;
        return true;
    }
    // Code 10 (end the client) is not taken from other processes: "-quit" ends the program.
    if (Message.LParam != -1) return true;
    if (code > 100) {
        // Actions started inside the client: without a window system to find the target window,
        // only "open the client" is served.
        if (code - 100 == imOpenApp) Defer([this] { ShowApplication(); });
        return true;
    }
    if (code >= imSaveForm && code <= imAutoSave) {
        const uint32_t sender = Message.SenderPid;
        // Whose action it is, is settled on arrival: a second start of this program that passed
        // the action on ends at once, and the deferred work may run only after a long call.
        const uint32_t self = GetCurrentProcessId();
        const bool ours = sender == self || (IsOwnProcess(sender) && GetProcessExecutablePath(sender) ==
                                                                         GetProcessExecutablePath(self));
        Defer([this, code, sender, ours] {
            TFormData data;
            bool present = false;
            try {
                present = ReadFormDataFromBlock(data);
            } catch (const std::exception& e) {
                // A component's error or a broken stream: shown, and the component released.
                HandleException(e);
                try {
                    ActivateWindow(0);
                } catch (const std::exception&) {
                }
                return;
            }
            if (Busy || !present) return;
            const auto release = [this] {
                ReplyWindow = 0;
                try {
                    ActivateWindow(0);
                } catch (const std::exception&) {
                }
            };
            if (!Enabled) return release();
            // The form is served only for the instance that posted the action (or, for an action
            // this program posted, any registered instance).
            // A second start of this program ("-intaction:") passes the component's action on.
            const uint32_t poster = ours ? 0 : sender;
            if (!SenderAccepted(data.SenderWindow, poster)) return release();
            if (!ReadyForForms()) {
                // Kept for the logon; automatic actions are not worth a logon prompt.
                if (code != imAutoFill && code != imAutoSave) {
                    pending_ = std::make_unique<TPending>();
                    pending_->Action = static_cast<int32_t>(code);
                    pending_->Path = data.Path;
                    pending_->Sender = data.SenderWindow;
                    pending_->Time = GetTickCount64();
                }
                release();
                if (code != imAutoFill && code != imAutoSave) ShowLogon();
                return;
            }
            ReplyWindow = data.SenderWindow;
            RunAction(static_cast<int32_t>(code), data, true);
        });
        return true;
    }
    // Any other code (10, ending the client, among them) is taken and does nothing.
    return true;
}

bool TIntegrationApp::SenderAccepted(HWND Sender, uint32_t SenderPid) const
{
    if (Sender == 0) return false;
    const uint32_t owner = GetWindowThreadProcessId(Sender);
    if (owner == 0 || !IsOwnProcess(owner)) return false;
    if (SenderPid != 0 && owner != SenderPid) return false;
    try {
        return FindPluginInstance(owner, 0, nullptr);
    } catch (const std::exception&) {
        return false;
    }
}

void TIntegrationApp::ResumePending()
{
    if (!pending_ || Busy || !ReadyForForms()) return;
    std::unique_ptr<TPending> p = std::move(pending_);
    if (GetTickCount64() - p->Time > kPendingLogonLifetime) return;
    Defer([this, p = std::shared_ptr<TPending>(std::move(p))] {
        if (Busy || !SenderAccepted(p->Sender, 0)) return;
        // The page may have changed meanwhile: the component is asked for its form again, and the
        // action goes on only for the same page of the same instance.
        TNamedEvent* event = IntegrationEvent();
        if (!event) return;
        TFormData data;
        try {
            event->ResetEvent();
            if (!PostMessage(p->Sender, IntegrationMessage(), imGetFormData, -1) ||
                event->Wait(kReplyTimeout) != wrSignaled)
                throw EIntegrationError(kTargetNotResponding);
            CheckIntegrationError();
            if (!ReadFormDataFromBlock(data)) return;
        } catch (const std::exception& e) {
            HandleException(e);
            return;
        }
        if (data.SenderWindow != p->Sender || !SameText(data.Path, p->Path)) return;
        ReplyWindow = p->Sender;
        RunAction(p->Action, data, true);
    });
}

void TIntegrationApp::ProcessAction(int32_t Action, TFormData* FormData)
{
    if (FormData == nullptr || Busy) return;
    if (!Enabled) {
        ActivateWindow(0);
        return;
    }
    RunAction(Action, *FormData, false);
}

void TIntegrationApp::DoAction(int32_t Action)
{
    if (Action == imOpenApp) {
        ShowApplication();
        return;
    }
    if (Action < imSaveForm || Action > imGenPwd || Busy) return;
    TFormData data;
    try {
        if (!ReadTargetWindow(data)) throw EIntegrationError(kWindowNotSupported);
    } catch (const std::exception& e) {
        HandleException(e);
        return;
    }
    if (!ReadyForForms()) {
        // A window's form is read again when the user acts again after the logon.
        ShowLogon();
        return;
    }
    ProcessAction(Action, &data);
}

void TIntegrationApp::RunAction(int32_t Action, TFormData& Data, bool FromBlock)
{
    if (!BeginAction()) {
        ReplyWindow = 0;
        return;
    }
    Busy = true;
    try {
        switch (Action) {
        case imSaveForm:
        case imAutoSave:
            Data.AutoAction = Action == imAutoSave;
            SaveForm(Data);
            break;
        case imFillForm:
        case imAutoFill: {
            Data.AutoAction = Action == imAutoFill;
            // The site lists apply before anything is looked up or leaves the client.
            const bool refused = (!IncludedSites.empty() && !MatchesSiteList(IncludedSites, Data.Path)) ||
                                 (!ExcludedSites.empty() && MatchesSiteList(ExcludedSites, Data.Path));
            if (refused) {
                if (Data.AutoAction) break;
                throw EIntegrationError(kFormFillRefused);
            }
            if (FillForm(Data)) HandBack(Data, FromBlock);
            break;
        }
        case imGenPwd: {
            if (Data.FocusedId.empty()) throw EIntegrationError(kNoFocusedElement);
            for (int i = 0; i < Data.Count(); ++i)
                Data.GetField(i)->IsReadOnly = true;
            TFormFieldInfo* field = Data.FindField(Data.FocusedId);
            if (!field) throw EIntegrationError(kNoFocusedElement);
            std::string value;
            GeneratePassword(Data, value);
            if (value.empty()) break;
            field->Text = std::move(value);
            field->IsReadOnly = false;
            HandBack(Data, FromBlock);
            break;
        }
        default:
            HandBack(Data, FromBlock);
            break;
        }
    } catch (const std::exception& e) {
        HandleException(e);
    }
    try {
        ActivateWindow(0);
    } catch (const std::exception&) {
    }
    EndAction();
    Busy = false;
    ReplyWindow = 0;
}

void TIntegrationApp::HandBack(TFormData& Data, bool FromBlock)
{
    // A form the client read itself goes back to the program window it came from.
    if (!FromBlock) {
        if (Data.Source == 1) FillTargetWindow(Data);
        return;
    }
    if (ReplyWindow == 0) return;
    Data.SenderWindow = MainWindow;
    WriteFormDataToBlock(Data);
    TNamedEvent* event = IntegrationEvent();
    TNamedEvent* appEvent = IntegrationAppEvent();
    if (!event || !appEvent) throw EIntegrationError(kIntegrationNotInited);
    event->ResetEvent();
    appEvent->ResetEvent();
    // The component reads the form, fills the page and sets the application event, which its own
    // wait for the action resets at once, possibly before this thread is back from the post. The
    // wait therefore counts every set after the mark taken before the post, and covers both steps
    // (two reply waits) in one. One wait in real time (not in slices of the current clock).
    const uint32_t mark = appEvent->Mark();
    if (!PostMessage(ReplyWindow, IntegrationMessage(), imFillForm, -1))
        throw EIntegrationError(kTargetNotResponding);
    if (appEvent->WaitSince(mark, 2 * kReplyTimeout) != wrSignaled)
        throw EIntegrationError(kTargetNotResponding);
    CheckIntegrationError();
}

void TIntegrationApp::ActivateWindow(HWND Window)
{
    if (!Inited) return;
    if (TNamedEvent* e = IntegrationAppEvent()) e->SetEvent();
    if (Window == 0) return;
    if (ReplyWindow != 0 && !IsWindow(ReplyWindow)) ReplyWindow = 0;
    // Foreground rights have no counterpart here: the window raises itself.
}

} // namespace kastelo
