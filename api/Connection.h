#pragma once
// The object a script creates, over its own session client, and the server object below it.
#include <memory>
#include <vector>

#include "api/MyAutoObject.h"
#include "core/session/SekvarClient.h"
#include "core/settings/BaseAppConfig.h"

namespace kastelo::api
{

class TServer;
class TDatabaseList;
class TSysAccountList;

class TConnection : public TMyAutoObject
{
public:
    static constexpr uint8_t ClientModeFlags = 32;
    static constexpr const char* ClientApplicationName = "API";
    static constexpr uint32_t ClientLocaleId = 9;
    static constexpr int32_t ApiVersion = 1;

    // Config: the settings to read (none: the program's default store).
    explicit TConnection(std::unique_ptr<TBaseAppConfig> Config = nullptr);

    TSekvarClient& Client() { return *client_; }
    TServer* GetServer();

protected:
    ~TConnection() override;
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;

private:
    std::unique_ptr<TBaseAppConfig> config_;
    std::unique_ptr<TSekvarClient> client_;
    TComPtr<TServer> serverCache_;
};

class TServer : public TMyAutoObjectEx
{
public:
    explicit TServer(TConnection* Connection);
    TConnection* Connection() const { return static_cast<TConnection*>(Parent()); }
    // Made on first use and opened at once; the same list afterwards.
    TDatabaseList* Databases();
    TSysAccountList* Users();

protected:
    ~TServer() override;
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;

private:
    TComPtr<TDatabaseList> databasesCache_;
    TComPtr<TSysAccountList> usersCache_;
};

// The clients of every living connection; the program's end disconnects them.
std::vector<TSekvarClient*>& ConnectionClients();
void DisconnectAllClients();

} // namespace kastelo::api
