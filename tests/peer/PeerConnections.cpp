/*
 * Registers two administrator calls on the server, one that lists the attached clients and one
 * that closes a client's connection, and passes the news of a started or ended session to the
 * other clients. Both calls look up the caller's user first and then check the right under the
 * model's lock.
 */
#include "tests/peer/PeerConnections.h"

#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "tests/peer/PeerSession.h"

namespace kastelo::peer
{

TPeerConnections::TPeerConnections(TPeerModel& model) : model_(model)
{
    AddMethods();
}

void TPeerConnections::SessionChanged(TPeerConnection& conn)
{
    model_.NotifyOthers(&conn, "UpdateConnections", Variant());
}

void TPeerConnections::AddMethods()
{
    TPeerServer& s = model_.Server();
    s.AddMethod("GetConnections", [this](TPeerConnection& c, const std::vector<Variant>&) {
        const std::string user = model_.UserOf(c);
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        model_.Require(user, "", urSysAdmin, "");
        auto view = TPeerModel::MakeView({{"connection_id", TFieldType::ftInteger},
                                          {"user_name", TFieldType::ftString, 150},
                                          {"host", TFieldType::ftString, 150},
                                          {"ip", TFieldType::ftString, 50},
                                          {"client", TFieldType::ftString, 50},
                                          {"conn_time", TFieldType::ftDateTime}});
        for (auto& conn : model_.Server().OpenConnections()) {
            const std::string name = model_.Session().AttachedUser(*conn);
            // An open connection with no attached user gets no row, so the list can be shorter
            // than the server's list of connections.
            if (name.empty()) continue;
            view->Append();
            view->FieldByName("connection_id").SetAsInteger(conn->Id());
            view->FieldByName("user_name").SetAsString(name);
            view->FieldByName("host").SetAsString("localhost");
            view->FieldByName("ip").SetAsString("127.0.0.1");
            view->FieldByName("client").SetAsString("Kastelo");
            view->FieldByName("conn_time").SetAsDateTime(model_.Session().AttachTime(*conn));
            view->Post();
        }
        return view->RowsData();
    });
    s.AddMethod("DisconnectClient", [this](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 1, "DisconnectClient");
        const std::string user = model_.UserOf(c);
        {
            // This lock covers just the rights check. It is released at the end of the block,
            // before the connection is looked up and closed.
            std::lock_guard<std::recursive_mutex> guard(model_.Lock());
            model_.Require(user, "", urSysAdmin, "");
        }
        auto target = model_.Server().FindConnection(ngVarToInt(p[0]));
        // The client may have gone since the caller fetched its list, so an unknown id and a
        // connection that is already closed end in the same error.
        if (!target || !target->Open()) throw EPeerError("Connection not found.");
        target->CloseConnection(); // the closing connection's thread reports the change
        return Variant();
    });
}

} // namespace kastelo::peer
