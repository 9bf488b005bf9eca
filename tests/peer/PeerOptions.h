#pragma once
#include <string>
#include <vector>

#include "tests/peer/PeerServer.h"

namespace kastelo::peer
{

// Command line of kastelo-peer.
struct TPeerOptions {
    std::string Host = "127.0.0.1";
    std::string Port = "0";
    std::string User;
    std::string Password;
    bool HasAccount = false;
    bool RequireLogon = false;
    bool Trace = false;
    // TLS with the certificate and key of these PEM files (--tls-cert, --tls-key).
    std::string TlsCert;
    std::string TlsKey;
    // A shared-memory listener on this port name besides TCP (--memory-port).
    std::string MemoryPort;
    // (method, fault text) pairs, as given to --fault.
    std::vector<std::pair<std::string, std::string>> Faults;
};

// Parses the arguments (without the program name); bad input fails with EngError.
TPeerOptions ParsePeerOptions(const std::vector<std::string>& args);
std::string PeerUsage();

// Reads a fault text: "checksum", "truncate", "truncate-close", "delay:MS", "hold:N", "drop",
// "close", "stream:BYTES:MS", each optionally followed by "*TIMES".
TPeerFault ParsePeerFault(const std::string& text);

// Methods every stand-in offers besides "GetServerInfo":
//   "Echo" (any parameters): returns the parameters as one Variant array;
//   "Peer.Sleep" [ms]: waits, then returns ms;
//   "Peer.SetFault" [method, fault text]: sets a fault for later calls;
//   "Peer.CallClient" [name, params]: calls the client during this call and returns
//     [answered, is error, result or (message, code)];
//   "Peer.Ping": pings the client and returns its answer (-1 without one).
void AddStandardMethods(TPeerServer& server);

// A trace line for one received packet: "recv <kind> <command> <sequence>[ <method>]".
std::string PeerTraceLine(const TPeerPacketRecord& rec);

// Only loopback addresses may be served.
bool IsLoopbackHost(const std::string& host);

} // namespace kastelo::peer
