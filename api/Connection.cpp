/*
 * Backs the script's root object with a session client of its own and hands out the server object
 * and its two lists on demand. Calls arrive in DoInvoke, which forwards property reads and writes
 * to the client. A server object is given out only while the client is logged on, and it opens
 * each list on first use. Each client is also noted in one process-wide list until its connection
 * is destroyed, so that the program's end can disconnect those that remain.
 */
#include "api/Connection.h"

#include "api/Accounts.h"
#include "api/DbObjects.h"

#include <algorithm>

#include "core/common/Versions.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo::api
{

std::vector<TSekvarClient*>& ConnectionClients()
{
    static std::vector<TSekvarClient*> clients;
    return clients;
}

void DisconnectAllClients()
{
    for (TSekvarClient* c : ConnectionClients()) {
        // Caught per client: one that fails to disconnect is logged and the others still get their
        // turn.
        try {
            c->SetConnected(false);
        } catch (const std::exception& e) {
            ApiLog(e.what());
        }
    }
    ConnectionClients().clear();
}

TConnection::TConnection(std::unique_ptr<TBaseAppConfig> Config) : TMyAutoObject("Connection")
{
    config_ = Config ? std::move(Config) : std::make_unique<TBaseAppConfig>();
    config_->Load();
    client_ = std::make_unique<TSekvarClient>(ClientModeFlags);
    client_->ApplicationName = ClientApplicationName;
    client_->LocaleId = ClientLocaleId;
    client_->OnPermissionsChanged = [](TSekvarClient&, const std::string&) {};
    config_->ApplyToClient(*client_);
    // Noted as the last step: if anything above throws, the destructor does not run, and nothing
    // would take the pointer out again.
    ConnectionClients().push_back(client_.get());
}

TConnection::~TConnection()
{
    // The server object reaches the client through this connection, so it is let go while the
    // client exists.
    serverCache_.Reset();
    // Work already queued for the main thread runs now, before the client is disconnected and
    // freed.
    TMainThread::ProcessMessages(pmAll);
    auto& all = ConnectionClients();
    // The list holds plain pointers, so the entry goes before the client does. Finding none is
    // fine: DisconnectAllClients may have emptied the list.
    all.erase(std::remove(all.begin(), all.end(), client_.get()), all.end());
    try {
        client_->SetConnected(false);
    } catch (const std::exception& e) {
        ApiLog(e.what());
    }
    client_.reset();
    config_.reset();
}

TServer* TConnection::GetServer()
{
    if (!client_->IsLoggedOn()) {
        // Dropping the cache at logoff gives the next logon a fresh server object, with lists that
        // are loaded again.
        serverCache_.Reset();
        return nullptr;
    }
    if (!serverCache_) serverCache_ = TComPtr<TServer>(new TServer(this));
    return serverCache_.Get();
}

Variant TConnection::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    const bool put = M.Kind == TMemberKind::PropertyPut;
    switch (M.DispId) {
    case 201: // connected
        if (put) {
            client_->SetConnected(VarToBool(Args[0]));
            return {};
        }
        return Variant(client_->IsConnected());
    case 202: // host: stored unchanged, not split at ";"
        if (put) {
            client_->Transport()->SetHost(VarToStr(Args[0]));
            return {};
        }
        return Variant(client_->Transport()->Host());
    case 203: // port
        if (put) {
            client_->Transport()->SetPort(VarToStr(Args[0]));
            return {};
        }
        return Variant(client_->GetPort());
    case 204: // fingerprint
        if (put) {
            client_->SetServerFingerprint(VarToStr(Args[0]));
            return {};
        }
        return Variant(client_->ServerFingerprint);
    case 205: { // logon
        // A refusal leaves the session unusable: the script is told what the server said instead
        // of going on as if logged on.
        client_->LogonOrRaise(VarToStr(Args[0]), VarToStr(Args[1]));
        return {};
    }
    case 206: // Server
        return Variant::FromDispatch(static_cast<IDispatch*>(GetServer()));
    case 207:
        return Variant(ApiVersion);
    }
    RaiseNotImplemented();
}

TServer::TServer(TConnection* Connection) : TMyAutoObjectEx("Server", Connection) {}

TServer::~TServer() = default;

TSysAccountList* TServer::Users()
{
    if (!usersCache_) {
        TComPtr<TSysAccountList> list(new TSysAccountList(this));
        list->Open();
        // Cached only once it is open: if Open throws, the local pointer releases the list and the
        // next call tries again.
        usersCache_ = list;
    }
    return usersCache_.Get();
}

TDatabaseList* TServer::Databases()
{
    if (!databasesCache_) {
        TComPtr<TDatabaseList> list(new TDatabaseList(this));
        list->Open();
        databasesCache_ = list;
    }
    return databasesCache_.Get();
}

Variant TServer::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    (void)Args;
    switch (M.DispId) {
    case 201:
        return Variant::FromDispatch(static_cast<IDispatch*>(Databases()));
    case 202: // version
        return Variant(VersionToStr(Connection()->Client().ServerVersion));
    case 203:
        return Variant::FromDispatch(static_cast<IDispatch*>(Users()));
    default:
        RaiseNotImplemented();
    }
}

} // namespace kastelo::api
