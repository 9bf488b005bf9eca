#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/rpc/ngMultiIO.h"
#include "core/rpc/ngRecords.h"

namespace kastelo::peer
{

class TPeerConnection;

// What the stand-in received: one entry per packet, in arrival order.
struct TPeerPacketRecord {
    int Connection = 0;
    uint8_t Kind = 0;
    uint16_t Command = 0;
    uint8_t Sequence = 0;
    uint32_t Length = 0;
    std::vector<uint8_t> Raw; // kind-1 payload
    Variant Value;            // kind-4 payload
    std::string Method;       // command 9 and 10: the method name
    Variant Params;           // command 9: the parameters
    bool WantReply = false;   // command 9
};

// Scripted misbehaviour for the reply to a method call.
enum class TPeerFaultKind {
    None,
    WrongChecksum,  // the reply's checksum byte is one off
    Truncated,      // header and half the payload, then silence
    TruncatedClose, // header and half the payload, then the connection closes
    Delay,          // the reply goes out after DelayMs
    Hold,           // replies are held until HoldCount are due, then sent in reverse order
    Drop,           // no reply
    CloseOnCall,    // the connection closes when the call arrives
    Stream,         // the reply goes out in chunks of ChunkBytes, ChunkIntervalMs apart
    Raw,            // RawReply's bytes go out as they are
    Refuse,         // the method does not run; an error reply with ErrorText answers the call
};

struct TPeerFault {
    TPeerFaultKind Kind = TPeerFaultKind::None;
    int DelayMs = 0;
    int HoldCount = 2;
    size_t ChunkBytes = 1024;
    int ChunkIntervalMs = 10;
    std::string ErrorText = "The server refused the call.";
    // When set, these bytes (given the request's sequence number) replace the reply; the fault
    // kind then applies to them (Hold, Delay, Stream, ...).
    std::function<std::vector<uint8_t>(uint8_t sequence)> RawReply;
    // Number of calls the fault applies to; negative: every call.
    int Times = -1;
};

// Error of a method routine; travels as an error reply with this code.
class EPeerError : public EngError
{
public:
    using EngError::EngError;
};

// A method routine: the connection, the parameters in order; returns the result.
using TPeerMethod = std::function<Variant(TPeerConnection& conn, const std::vector<Variant>& params)>;
// Credential check of the logon: returns the logon result (0 = accepted).
using TPeerCredentialCheck = std::function<int(const std::string& user, const std::string& credential)>;

// Outcome of a call that the stand-in makes on the client.
struct TPeerClientReply {
    bool Answered = false; // false: no reply within the timeout or the connection closed
    bool IsError = false;  // command 12
    Variant Result;        // command 10: the result; command 12: [message, code]
    std::string ErrorMessage;
    int ErrorCode = 0;
};

// Builds the bytes of one packet (header and payload).
std::vector<uint8_t> PeerPacketBytes(uint8_t kind, uint16_t command, uint8_t sequence, uint32_t length,
                                     const std::vector<uint8_t>& payload = {});
// An error reply (command 8) for the request with that command and sequence number.
std::vector<uint8_t> PeerErrorPacket(const std::string& message, int code, uint16_t command, uint8_t sequence,
                                     bool ansiText = true);
// The serialised form of a Variant (ANSI text mode as given).
std::vector<uint8_t> PeerVariantBytes(const Variant& value, bool ansiText = true);

class TPeerServer;

// One accepted client connection; the stand-in's side of the framing.
class TPeerConnection : public TngMultiIO
{
public:
    TPeerConnection(TPeerServer& server, TngTransport* transport, int id);
    ~TPeerConnection() override;

    int Id() const { return id_; }
    bool Open() const;
    TPeerServer& Server() { return server_; }
    bool LoggedOn() const { return loggedOn_; }
    std::string UserName() const;

    // Calls a method of the client (command 10) and waits for its answer.
    TPeerClientReply CallClient(const std::string& name, const Variant& params, int timeout = 10000);
    // Sends a ping (command 2) and returns the client's value, or -1 without an answer.
    int Ping(int timeout = 10000);
    // Sends bytes as they are.
    void SendRaw(const std::vector<uint8_t>& bytes);
    void SendErrorReply(uint16_t command, uint8_t sequence, const std::string& message, int code);
    void CloseConnection();

    void PacketReceived(TngPacketPtr packet) override;
    void HandleError(const std::exception& e) override;

protected:
    void PacketArrived(const TngPacket& packet) override;

private:
    friend class TPeerServer;
    void Run();
    void HandleCall(TngPacket& packet);
    void SendReply(const TngPacket& request, const Variant& result, const TPeerFault& fault);
    void FlushHeld(bool all);

    TPeerServer& server_;
    int id_;
    std::thread thread_;
    std::atomic<bool> loggedOn_{false};
    mutable std::mutex userLock_;
    std::string user_;
    std::vector<std::vector<uint8_t>> held_;
    size_t holdTarget_ = 0;
};

// In-process stand-in for the server: listens on the loopback interface, serves the handshake,
// method calls from its table and calls on the client, and records what it received.
class TPeerServer
{
public:
    static constexpr const char* ServiceName = "SekvarSvc";
    static constexpr const char* NotLoggedOnMessage = "Not logged on.";
    static constexpr const char* UnknownServicePattern = "Unknown service %s.";

    TPeerServer();
    ~TPeerServer();
    TPeerServer(const TPeerServer&) = delete;
    TPeerServer& operator=(const TPeerServer&) = delete;

    // Binds and starts accepting; port "0" picks a free port.
    void Start(const std::string& host = "127.0.0.1", const std::string& port = "0");
    // Serves through a listening transport of another kind (it must be listening already).
    void Start(std::unique_ptr<TngTransport> listener);
    void Stop();
    std::string Port() const { return port_; }

    void AddMethod(const std::string& name, TPeerMethod method);
    void RemoveMethod(const std::string& name);
    bool HasMethod(const std::string& name)
    {
        TPeerMethod m;
        return FindMethod(name, m);
    }
    // Accepts this account (the default credential check): the logon's credential is deciphered
    // with the string cipher, as a session client sends it, and compared with the password.
    void SetAccount(const std::string& user, const std::string& password);
    void SetCredentialCheck(TPeerCredentialCheck check);
    // Method calls need a logon and attach first (default: off).
    bool RequireLogon = false;
    // Answer of the attach (command 11): 0 accepts, any other code is sent as an error reply.
    int AttachErrorCode = 0;
    std::string AttachErrorMessage = "Attach refused.";

    // Fault for the replies of one method ("" = every method).
    void SetFault(const std::string& method, TPeerFault fault);
    void ClearFaults();

    // Keeps every received packet for Received() and the waits on it (default). A benchmark turns
    // it off, as a real server keeps no such trace of each request.
    std::atomic<bool> KeepReceived{true};
    // Traces every received packet to this callback (the program prints it).
    std::function<void(const TPeerPacketRecord&)> OnPacket;
    // Sees every received packet before the built-in handling; true when it handled it.
    std::function<bool(TPeerConnection& conn, TngPacket& packet)> OnCommand;

    std::vector<TPeerPacketRecord> Received() const;
    void ClearReceived();
    // Waits until a received packet matches; true when one did within the timeout.
    bool WaitForPacket(const std::function<bool(const TPeerPacketRecord&)>& match, int timeout = 10000);
    bool WaitForCall(const std::string& method, int timeout = 10000);

    // The connection accepted last (waits for one up to the timeout); null when none.
    std::shared_ptr<TPeerConnection> LastConnection(int timeout = 10000);
    int ConnectionCount() const;
    void CloseConnections();
    // Every connection accepted so far whose transport is still open.
    std::vector<std::shared_ptr<TPeerConnection>> OpenConnections() const;
    std::shared_ptr<TPeerConnection> FindConnection(int id) const;
    // Runs on a connection's thread when its transport has closed.
    std::function<void(TPeerConnection& conn)> OnClosed;

private:
    friend class TPeerConnection;
    void AcceptLoop();
    void Record(TPeerPacketRecord rec);
    bool TakeFault(const std::string& method, TPeerFault& fault);
    int CheckCredential(const std::string& user, const std::string& credential);
    bool FindMethod(const std::string& name, TPeerMethod& method);

    std::unique_ptr<TngTransport> listener_;
    std::string port_;
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, TPeerMethod> methods_;
    std::map<std::string, TPeerFault> faults_;
    TPeerCredentialCheck credentialCheck_;
    std::vector<TPeerPacketRecord> received_;
    std::vector<std::shared_ptr<TPeerConnection>> connections_;
    int nextId_ = 1;
};

// True when the enciphered credential of a logon record deciphers to the password.
bool PeerCredentialMatches(const std::string& credential, const std::string& password);

// The server information array of the built-in "GetServerInfo" (13 elements).
Variant PeerServerInfo(const std::string& userName);

} // namespace kastelo::peer
