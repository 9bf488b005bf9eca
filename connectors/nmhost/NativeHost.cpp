#include "connectors/nmhost/NativeHost.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/ioctl.h>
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

bool TNativeHost::WaitForInput(uint32_t Timeout)
{
    const uint64_t start = GetTickCount64();
    for (;;) {
        if (ExitCode != 0) return true;
        if (HostIntegration) HostIntegration->PumpMessages();
        pollfd p{in_, POLLIN, 0};
        if (::poll(&p, 1, 0) < 0 && errno != EINTR) return false;
        if (p.revents & (POLLNVAL | POLLERR)) return false;
        int available = 0;
        if (::ioctl(in_, FIONREAD, &available) != 0) return false;
        if (available >= 4) return true;
        // At the end of input a partial frame is left to the read, which then ends the loop.
        if (p.revents & POLLHUP) return available > 0;
        if (Timeout != 0 && GetTickCount64() - start >= Timeout) return false;
        pollfd w[2] = {{in_, POLLIN, 0}, {-1, POLLIN, 0}};
        if (HostIntegration && HostIntegration->MsgWindow) w[1].fd = HostIntegration->MsgWindow->Fd();
        ::poll(w, 2, 20);
    }
}

TNativeHost::TRead TNativeHost::ReadFrame(std::string& Text)
{
    unsigned char len[4];
    if (!ReadAll(in_, reinterpret_cast<char*>(len), 4)) return TRead::End;
    const int32_t n =
        static_cast<int32_t>(static_cast<uint32_t>(len[0]) | (static_cast<uint32_t>(len[1]) << 8) |
                             (static_cast<uint32_t>(len[2]) << 16) | (static_cast<uint32_t>(len[3]) << 24));
    if (n < 1) return TRead::End;
    // A length beyond what browsers send is a broken channel: nothing of that size is allocated.
    if (n > kMaxIncomingMessage) throw ENativeMessageError("The browser's message is too long.");
    Text.assign(static_cast<size_t>(n), '\0');
    if (!ReadAll(in_, Text.data(), Text.size())) throw EReadError("The browser's message ended early.");
    return TRead::Ok;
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
        if (inner && IsActionRequest(act)) {
            // Started only when the running action has finished, so its answers stay its own.
            queued_.push_back(Text);
            return false;
        }
        TBasicFormData scratch;
        JSONToFormData(object, scratch);
        if (!HostIntegration) return false;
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
        if (Timeout == 0 && !queued_.empty()) {
            text = std::move(queued_.front());
            queued_.pop_front();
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
    try {
        // A processor fault in the library's own code ends the host with the fatal-error message.
        RunFaultGuarded([&] { RunGuarded(Args); });
    } catch (const std::exception& e) {
        SendFatalError(e.what());
    }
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
