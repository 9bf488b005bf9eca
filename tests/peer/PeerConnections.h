#pragma once
#include <string>

#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

// The connected clients: "GetConnections" and "DisconnectClient" (system administrators only),
// and "UpdateConnections" to the other clients when a session starts or ends.
class TPeerConnections
{
public:
    explicit TPeerConnections(TPeerModel& model);
    // A session was attached or a connection closed.
    void SessionChanged(TPeerConnection& conn);

private:
    void AddMethods();
    TPeerModel& model_;
};

} // namespace kastelo::peer
