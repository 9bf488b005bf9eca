/*
 * Carries a command line from a second instance to the one already running. The sender looks for a
 * main window of another process and sends it sealed text by WM_COPYDATA. The receiver owns the
 * endpoint with that window class, deciphers what arrives, parses the name=value lines and passes
 * them to its callback; a separate registered message brings the window to the front.
 */
#include "client/app/HandOver.h"

#include "core/common/StrCipher.h"
#include "integration/IntegrationBase.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Wipe.h"
#include "platform/vcl/EndpointNotifier.h"
#include "platform/win/Processes.h"

namespace kastelo
{

THandOverData::~THandOverData()
{
    WipeString(Password);
}

bool ParseHandOverText(const std::string& Text, THandOverData& Data)
{
    TStringList lines;
    lines.SetTextStr(Text);
    // Tests for the names and not the values, so "user=" with nothing after it counts, while
    // "running=1" alone gives false.
    const bool any = lines.IndexOfName("folder") >= 0 || lines.IndexOfName("user") >= 0 ||
                     lines.IndexOfName("password") >= 0;
    Data.Folder = lines.Values("folder");
    Data.User = lines.Values("user");
    Data.Password = lines.Values("password");
    Data.Running = lines.Values("running") == "1";
    for (int i = 0; i < lines.Count(); ++i) {
        std::string line = lines[i];
        WipeString(line);
    }
    return any;
}

HWND FindRunningInstance()
{
    for (HWND h : FindWindows(kMainWindowClass))
        if (GetWindowThreadProcessId(h) != GetCurrentProcessId()) return h;
    return 0;
}

bool DeliverHandOverTo(HWND Window, const std::string& Sealed, uint32_t TimeoutMs)
{
    if (Window == 0 || Sealed.empty()) return false;
    const std::vector<uint8_t> bytes(Sealed.begin(), Sealed.end());
    int64_t result = 0;
    // Receive answers 1 even for text it cannot decipher, so true means that the message was
    // taken, not that it was understood.
    return SendCopyData(Window, 1, bytes, TimeoutMs, result) && result == 1;
}

bool ActivateRunningInstance(HWND Window)
{
    if (Window == 0) return false;
    // Posted, not sent: true means that the message was queued, and the other instance may handle
    // it later.
    return PostMessage(Window, RegisterWindowMessage(kIntMessageName), imActivate, 0);
}

THandOverReceiver::THandOverReceiver(std::function<void(const THandOverData&)> OnHandOver,
                                     std::function<void()> OnActivate)
    : onHandOver_(std::move(OnHandOver)), onActivate_(std::move(OnActivate)),
      activateMessage_(RegisterWindowMessage(kIntMessageName))
{
    // Created in the body, after the callbacks and activateMessage_ are set, because Receive uses
    // them as soon as messages arrive.
    endpoint_ =
        TMessageEndpoint::Create(kMainWindowClass, true, [this](const TMessage& m) { return Receive(m); });
    notifier_ = std::make_unique<vcl::TEndpointNotifier>(*endpoint_);
}

THandOverReceiver::~THandOverReceiver()
{
    // The notifier was built on *endpoint_, so it goes before the endpoint does.
    notifier_.reset();
    endpoint_.reset();
}

HWND THandOverReceiver::Handle() const
{
    return endpoint_ ? endpoint_->Handle() : 0;
}

int64_t THandOverReceiver::Receive(const TMessage& Message)
{
    if (Filter) {
        int64_t result = 0;
        if (Filter(Message, result)) return result;
    }
    if (Message.Msg == activateMessage_ && Message.WParam == imActivate) {
        if (onActivate_) onActivate_();
        return 1;
    }
    if (Message.Msg != WM_COPYDATA || Message.WParam != 1 || Message.Data.empty()) return 0;
    const std::string sealed(Message.Data.begin(), Message.Data.end());
    SecureString plain;
    try {
        plain = DecryptStr(sealed, TPassphraseKind::HandOver);
    } catch (const std::exception&) {
        return 1; // taken, but nothing readable in it
    }
    THandOverData data;
    const bool any = ParseHandOverText(std::string(plain.begin(), plain.end()), data);
    if (any && onHandOver_) onHandOver_(data);
    return 1;
}

} // namespace kastelo
