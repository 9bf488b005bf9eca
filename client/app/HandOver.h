#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/win/Messages.h"

namespace kastelo
{

namespace vcl
{
class TEndpointNotifier;
}

// What a second instance hands to the running one.
struct THandOverData {
    std::string Folder;
    std::string User;
    std::string Password; // wiped when the data goes
    bool Running = false;
    ~THandOverData();
};

// Reads the deciphered name=value lines; false when they hold none of folder, user, password.
bool ParseHandOverText(const std::string& Text, THandOverData& Data);

// The class name of the main window's endpoint, by which a second instance finds it.
inline constexpr const char* kMainWindowClass = "TMainForm";
// How long a second instance waits for the running one to take its command line.
inline constexpr uint32_t kHandOverTimeout = 10000;

// The running instance's main window, or 0 (windows of this process are passed over).
HWND FindRunningInstance();

// Hands the enciphered text to Window (WM_COPYDATA, data kind 1); false when nobody took it.
bool DeliverHandOverTo(HWND Window, const std::string& Sealed, uint32_t TimeoutMs = kHandOverTimeout);

// Asks the running instance's window to come to the front (the integration message with the
// activate code); false when there is no such window.
bool ActivateRunningInstance(HWND Window);

// The main window's endpoint: takes the command lines that other instances of this user hand
// over (messages of other users never arrive) and gives them, deciphered, to OnHandOver.
class THandOverReceiver
{
public:
    // OnActivate runs when another instance asks this one to come to the front.
    explicit THandOverReceiver(std::function<void(const THandOverData&)> OnHandOver,
                               std::function<void()> OnActivate = {});
    ~THandOverReceiver();
    THandOverReceiver(const THandOverReceiver&) = delete;
    THandOverReceiver& operator=(const THandOverReceiver&) = delete;

    HWND Handle() const;
    // The WM_COPYDATA handler: 1 when the message was taken.
    int64_t Receive(const TMessage& Message);
    // Sees every message first (the integration's messages); true when it took the message,
    // with its answer in Result.
    std::function<bool(const TMessage& Message, int64_t& Result)> Filter;

private:
    std::function<void(const THandOverData&)> onHandOver_;
    std::function<void()> onActivate_;
    uint32_t activateMessage_ = 0;
    std::unique_ptr<TMessageEndpoint> endpoint_;
    std::unique_ptr<vcl::TEndpointNotifier> notifier_;
};

} // namespace kastelo
