#include "connectors/nmhost/NativeHost.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "connectors/nmhost/NativeMessages.h"
#include "iehelper/FaultMapping.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Messages.h"
#include "platform/win/Processes.h"

namespace kastelo
{

std::atomic<int> TNativeHost::ExitCode{0};

namespace
{
int signalFd = 0;

void OnSignal(int)
{
    ::close(signalFd);
    TNativeHost::ExitCode = kSignalExitCode;
}

bool ReadAll(int Fd, char* Buf, size_t N)
{
    size_t got = 0;
    while (got < N) {
        const ssize_t r = ::read(Fd, Buf + got, N - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool IsActionRequest(int32_t Act)
{
    return Act >= naQuit && Act <= imAutoSave;
}
} // namespace

// --- TNativeHostIntegration

TNativeHostIntegration::TNativeHostIntegration(TNativeHost& Host, uint32_t ParentPid) : host_(Host)
{
    // There are no browser windows to search for: the browser is the process that started the
    // host (or the one the switch names), and any window of it is accepted.
    BrowserWindow = static_cast<HWND>(-1);
    BrowserPid = ParentPid != 0 ? ParentPid : GetParentProcessId(GetCurrentProcessId());
    Start();
}

void TNativeHostIntegration::FillForm(TFormData& FormData)
{
    host_.WriteMessage(BuildFormDataMessage(naFill, &FormData, TabId));
    host_.ProcessMessages(naFill, kBrowserAnswerTimeout, nullptr, TabId);
}

void TNativeHostIntegration::GetFormData(TFormData& FormData)
{
    host_.WriteMessage(BuildFormDataMessage(naGetFormData, &FormData, TabId));
    if (!host_.ProcessMessages(naGetFormData, kBrowserAnswerTimeout, &FormData, TabId)) {
        FormData.Clear();
        return;
    }
    // The page's coordinates stay as the extension measured them; there is no window to map them to.
    FormData.Window = 0;
}

void TNativeHostIntegration::WaitForMessages(uint32_t Ms)
{
    host_.WaitForMessagesOrEnd(Ms);
}

bool TNativeHostIntegration::ActionCancelled()
{
    // Nobody is left to take the page's values: the client is neither asked nor started.
    return host_.Stopping();
}

void TNativeHostIntegration::BeforeClientRequest()
{
    // A request of the client during an action belongs to the tab the action was started for, so
    // a tab switch during the client's dialog cannot send the values to another site.
    if (!InAction) TabId = 0;
}

// --- TNativeHost

TNativeHost::~TNativeHost()
{
    HostIntegration.reset();
}

void TNativeHost::InstallSignalHandlers(int InFd)
{
    signalFd = InFd;
    struct sigaction sa {
    };
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(s, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void TNativeHost::WriteMessage(const std::string& Text)
{
    const uint32_t n = static_cast<uint32_t>(Text.size());
    std::string frame(4 + Text.size(), '\0');
    for (int i = 0; i < 4; ++i)
        frame[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    std::memcpy(frame.data() + 4, Text.data(), Text.size());
    size_t done = 0;
    while (done < frame.size()) {
        const ssize_t w = ::write(out_, frame.data() + done, frame.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
            throw EBrowserPipeError(std::string("Unable to write to the browser: ") + std::strerror(errno));
        done += static_cast<size_t>(w);
    }
}

void TNativeHost::SendFatalError(const std::string& Msg)
{
    try {
        WriteMessage(BuildFatalErrorMessage(Msg));
    } catch (const std::exception&) {
        // The browser has gone.
    }
}

void TNativeHost::WaitForMessagesOrEnd(uint32_t Ms)
{
    const TMessageEndpoint* ep = HostIntegration ? HostIntegration->MsgWindow.get() : nullptr;
    // Only the end of input is watched: waiting frames stay in the pipe for the read loop.
    const TFdState in = WaitForEndpointOrFd(ep, in_, false, Ms);
    if (in.HungUp || in.Invalid) inputEnded_ = true;
}

bool TNativeHost::WaitForInput(uint32_t Timeout)
{
    const uint64_t start = GetTickCount64();
    for (;;) {
        if (ExitCode != 0) return true;
        if (!fatal_.empty()) return false;
        uint32_t wait = INFINITE;
        if (Timeout != 0) {
            const uint64_t passed = GetTickCount64() - start;
            if (passed >= Timeout) return false;
            // Real time in slices, so that a clock the tests move is followed.
            wait = static_cast<uint32_t>(std::min<uint64_t>(Timeout - passed, 20));
        }
        // Input and the message window together: whichever comes first is served at once.
        const TMessageEndpoint* ep = HostIntegration ? HostIntegration->MsgWindow.get() : nullptr;
        const TFdState in = WaitForEndpointOrFd(ep, in_, true, wait);
        if (in.EndpointReady && HostIntegration) {
            // The client's requests may read input themselves: look at it again afterwards.
            HostIntegration->PumpMessages();
            continue;
        }
        if (in.Invalid) {
            inputEnded_ = true;
            return false;
        }
        // Frames the browser wrote before it left are still read (a broken one is still
        // reported), but no request among them is started.
        if (in.HungUp) inputEnded_ = true;
        if (in.Available >= 4) return true;
        // At the end of input a partial frame is left to the read, which then ends the loop.
        if (in.HungUp) return in.Available > 0;
    }
}

TNativeHost::TRead TNativeHost::ReadFrame(std::string& Text)
{
    unsigned char len[4];
    if (!ReadAll(in_, reinterpret_cast<char*>(len), 4)) {
        inputEnded_ = true;
        return TRead::End;
    }
    const int32_t n =
        static_cast<int32_t>(static_cast<uint32_t>(len[0]) | (static_cast<uint32_t>(len[1]) << 8) |
                             (static_cast<uint32_t>(len[2]) << 16) | (static_cast<uint32_t>(len[3]) << 24));
    if (n < 1) {
        inputEnded_ = true;
        return TRead::End;
    }
    // A length beyond what browsers send is a broken channel: nothing of that size is allocated,
    // and nothing after it can be trusted to start a frame.
    if (n > kMaxIncomingMessage) {
        fatal_ = "The browser's message is too long.";
        throw EBrowserFramingError(fatal_);
    }
    Text.assign(static_cast<size_t>(n), '\0');
    if (!ReadAll(in_, Text.data(), Text.size())) {
        inputEnded_ = true;
        fatal_ = "The browser's message ended early.";
        throw EBrowserFramingError(fatal_);
    }
    return TRead::Ok;
}

void TNativeHost::QueueRequest(const std::string& Text, int32_t TabId)
{
    if (queued_.size() >= kMaxQueuedRequests || queuedBytes_ + Text.size() > kMaxQueuedBytes) {
        WriteMessage(BuildErrorMessage(kTooManyRequests, TabId));
        return;
    }
    queued_.push_back(Text);
    queuedBytes_ += Text.size();
}

bool TNativeHost::HandleFrame(const std::string& Text, int32_t WaitAct, uint32_t Timeout,
                              TBasicFormData& Data, int32_t WaitTab, bool& StopInner)
{
    const bool inner = Timeout != 0;
    int32_t act = 0;
    try {
        const nlohmann::json object = ParseNativeMessage(Text);
        const TNativeMessage header = ReadMessageHeader(object);
        act = header.Act;
        const bool sameTab = WaitTab == 0 || !header.HasTabId || header.TabId == WaitTab;
        if (act == WaitAct && (!inner || sameTab)) {
            if (!inner) return true;
            JSONToFormData(object, Data);
            return true;
        }
        if (act == naMenu) {
            WriteMessage(BuildMenuMessageFromSettings());
            return false;
        }
        // The page's form of another tab (or one nobody asked for) answers no request of this
        // wait: it is passed over, and the wait goes on.
        if (inner && act == naGetFormData) return false;
        if (inner && IsActionRequest(act)) {
            // Started only when the running action has finished, so its answers stay its own.
            if (!Stopping()) QueueRequest(Text, header.TabId);
            return false;
        }
        TBasicFormData scratch;
        JSONToFormData(object, scratch);
        if (!HostIntegration || Stopping()) return false;
        HostIntegration->TabId = header.TabId;
        HostIntegration->InAction = true;
        struct TReset {
            TNativeHostIntegration* I;
            ~TReset() { I->InAction = false; }
        } reset{HostIntegration.get()};
        HostIntegration->DoAction(act);
    } catch (const EBrowserPipeError&) {
        throw; // the browser's pipe is broken
    } catch (const std::exception& e) {
        if (act != imAutoFill && act != imAutoSave && !(inner && Data.AutoAction)) {
            try {
                WriteMessage(BuildErrorMessage(e.what()));
            } catch (const std::exception&) {
            }
        }
        if (inner) StopInner = true;
    }
    return false;
}

bool TNativeHost::ProcessMessages(int32_t WaitAct, uint32_t Timeout, TBasicFormData* FormData,
                                  int32_t WaitTab)
{
    TBasicFormData own;
    TBasicFormData& data = FormData ? *FormData : own;
    for (;;) {
        std::string text;
        if (Stopping()) {
            // Nobody is left to answer these: they are dropped, not run.
            queued_.clear();
            queuedBytes_ = 0;
            // The outer loop still reads what the browser wrote before it left.
            if (Timeout != 0 || ExitCode != 0 || !fatal_.empty()) return false;
        }
        if (Timeout == 0 && !queued_.empty()) {
            text = std::move(queued_.front());
            queued_.pop_front();
            queuedBytes_ -= text.size();
        } else {
            if (!WaitForInput(Timeout) || ExitCode != 0) return false;
            if (ReadFrame(text) == TRead::End) return false;
        }
        bool stop = false;
        if (HandleFrame(text, WaitAct, Timeout, data, WaitTab, stop)) return true;
        if (stop) return false;
    }
}

int TNativeHost::Run(const std::vector<std::string>& Args)
{
    // The integration's messages (the integration is switched off) go to the browser, whose
    // extension shows them: this process has no screen of its own.
    SetPluginMessageBox([this](const std::string& Text, bool) {
        WriteMessage(BuildErrorMessage(Text, HostIntegration ? HostIntegration->TabId : 0));
    });
    try {
        // A processor fault in the library's own code ends the host with the fatal-error message.
        RunFaultGuarded([&] { RunGuarded(Args); });
    } catch (const std::exception& e) {
        fatalSent_ = true;
        SendFatalError(e.what());
    }
    // A broken frame read where its error could not come up to here (a request of the client).
    if (!fatal_.empty() && !fatalSent_) SendFatalError(fatal_);
    SetPluginMessageBox(nullptr);
    HostIntegration.reset();
    CloseIntegrationObjects();
    return ExitCode;
}

void TNativeHost::RunGuarded(const std::vector<std::string>& Args)
{
    {
        static const std::string kSwitch = "--parent-process-id=";
        for (size_t i = 1; i < Args.size(); ++i) {
            if (Args[i].rfind(kSwitch, 0) != 0) continue;
            const std::string value = Args[i].substr(kSwitch.size());
            uint32_t pid = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size())
                throw EConvertError("'" + value + "' is not a valid integer value");
            ParentProcessId = pid;
        }
        InitIntegration(false);
        HostIntegration = std::make_unique<TNativeHostIntegration>(*this, ParentProcessId);
        ProcessMessages(naQuit, 0, nullptr, 0);
    }
}

} // namespace kastelo
