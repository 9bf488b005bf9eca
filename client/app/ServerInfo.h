#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/session/SekvarClient.h"
#include "platform/rtl/Subscription.h"
#include "platform/rtl/Wipe.h"

namespace kastelo
{

class TSettingsSection;

// One configured server: its session client, the logon name and the stored password.
class TServerInfo
{
public:
    static constexpr const char* MainServerName = "Main server";
    static constexpr const char* AskPasswordMark = "*";
    static constexpr const char* NetworkServerErrorText = "The network server can not be accessed.";
    static constexpr const char* PortableServerErrorText = "Unable to use the portable server.";

    // Creates the entry's session client (local mode when PortableMode is on).
    TServerInfo();
    ~TServerInfo();
    TServerInfo(const TServerInfo&) = delete;
    // Unique for the life of the process, never reused (a freed entry's address may be).
    const uint64_t Id;
    TServerInfo& operator=(const TServerInfo&) = delete;

    std::string UserName;
    // The password enciphered with the credential passphrase, "*" with AskPassword, or empty.
    std::string Password;
    std::string Name;
    bool IsMain = false;
    bool InheritedCredentials = false;

    TSekvarClient& Client() { return *client_; }
    bool AskPassword() const { return askPassword_; }
    void SetAskPassword(bool Value);

    std::string GetDisplayName() const;
    SecureString GetPassword() const;
    void SetPassword(std::string_view Plain);
    bool HasSavedCredentials() const;

    void LoadFrom(TSettingsSection& Section);
    void SaveTo(TSettingsSection& Section);

    // Connects and logs on with the stored user name and password; see the implementation.
    bool Connect();
    // Connected afterwards; asks for the credentials when the stored ones do not serve.
    bool EnsureConnected();

    // Installs or removes the handler the transport calls when the connection drops.
    void InstallDisconnectHandler();
    void RemoveDisconnectHandler();

    // What the main window and the dialogs hook into (all optional). A hook that captures its
    // subscriber is installed with Subscribe and lives as long as the subscriber's token.
    struct THooks {
        // Asks for a connection password (code 2); false when cancelled.
        THook<bool(TServerInfo&, const std::string& Message, std::string& Password)> AskConnectionPassword;
        // Forced password change (code 3); false when cancelled, else the new password.
        THook<bool(TServerInfo&, std::string& NewPassword)> ChangePassword;
        // Shows the logon dialog for this entry (EnsureConnected); false when cancelled.
        THook<bool(TServerInfo&)> ShowLogonDialog;
        // The entry's connection dropped (on the thread that noticed it).
        THook<void(TServerInfo&)> Disconnected;
        // A logon completed (the main window refreshes its caption).
        THook<void(TServerInfo&)> LoggedOn;
        // Lets pending window messages run.
        THook<void()> ProcessMessages;
        // A new entry's client was created (wherever it comes from: the window, the add dialog,
        // the server-side settings): the main window attaches its client handlers here.
        THook<void(TServerInfo&)> Created;
    };
    static THooks& Hooks();

private:
    void ProcessMessages();
    bool FindOfflineData(std::string& User, std::string& FolderName);
    void StartOffline(const std::string& FolderName, const std::string& FirstError);

    std::unique_ptr<TSekvarClient> client_;
    // The handler on the client's transport (InstallDisconnectHandler).
    TSubscription disconnect_;
    bool askPassword_ = false;
};

// The server list: entry 0 is the main server.
std::vector<std::unique_ptr<TServerInfo>>& ServerList();
TServerInfo& MainServer();
TSekvarClient& MainClient();
TSekvarClient& ActiveClient();
void SetActiveClient(TSekvarClient& Client);
// The entry of a client, or none.
TServerInfo* FindServerInfo(const TSekvarClient& Client);

// Raises the combined error of a failed offline fallback.
[[noreturn]] void RaiseOfflineError(const std::string& FirstError, const std::string& CurrentError);

// Extra servers in the main client's server-side settings (section "Servers").
void LoadServerList();
void SaveServerList();

} // namespace kastelo
