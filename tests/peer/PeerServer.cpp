/*
 * Plays the server end of the RPC framing inside the test process, with replies that can be
 * spoiled on purpose. An accept thread wraps each new transport in a connection, and that
 * connection's own thread pumps packets until the transport closes. A packet is recorded, offered
 * to OnCommand and then answered by command; a method call takes its fault first, then its routine
 * from the table, and the fault decides how the reply bytes leave. One mutex guards the method,
 * fault, record and connection tables, and it is released before connections are closed or method
 * routines and credential checks run. The public settings other than KeepReceived are read without
 * that mutex, so set them before Start.
 */
#include "tests/peer/PeerServer.h"

#include <chrono>

#include "core/common/StrCipher.h"
#include "core/rpc/ngClient.h"
#include "core/transport/ngTCPTransport.h"

namespace kastelo::peer
{

namespace
{

// Milliseconds. The accept loop looks at stopping_ once per poll, so this is also roughly how long
// Stop waits for an idle accept thread.
constexpr int AcceptPoll = 100;
constexpr int PeerReplyTimeout = 10000;
constexpr uint32_t ServerVersion = 0x0300011A;

// The items of an array, moved out of it when they are variants (the array is left to be freed).
std::vector<Variant> TakeItems(Variant& v)
{
    // An array of another element type has no variants to move out, so its items are built by
    // ngArrayItems and the array stays as it was.
    if (!ngIsVariantArray(v)) return ngArrayItems(v);
    std::vector<Variant> items(v.ElementCount());
    // Moving avoids a second copy of large parameters, but leaves v with emptied elements, so the
    // caller must not read it afterwards.
    for (size_t i = 0; i < items.size(); ++i)
        items[i] = std::move(v.VariantElementAt(i));
    return items;
}

// Turns the parameter field of a call into a list: an array of two gives two parameters, an empty
// value gives none, and a bare value such as 5 gives a list holding just that value. An array
// argument is emptied by this.
std::vector<Variant> ParamList(Variant& params)
{
    if (ngIsArray(params)) return TakeItems(params);
    if (ngIsEmpty(params)) return {};
    return {params};
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// The length goes into the header exactly as given and is not derived from the payload, so a
// caller can announce a size that differs from what follows.
std::vector<uint8_t> PeerPacketBytes(uint8_t kind, uint16_t command, uint8_t sequence, uint32_t length,
                                     const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out(ngHeaderSize);
    ngEncodeHeader(out.data(), kind, command, sequence, length);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> PeerErrorPacket(const std::string& message, int code, uint16_t command, uint8_t sequence,
                                     bool ansiText)
{
    // The packet's own command is the error command, so the command that failed travels as the
    // fourth item of the array. The sequence number is both in the header and in the fifth item.
    const Variant v = ngVarArray({ngWideFromUtf8(message), Variant(int32_t(code)), Variant(false),
                                  Variant(int32_t(command)), Variant(int32_t(sequence))});
    // For a variant payload the length field holds this constant instead of the byte count.
    return PeerPacketBytes(ngKindVariant, ngCmdError, sequence, ngVariantLengthField,
                           PeerVariantBytes(v, ansiText));
}

std::vector<uint8_t> PeerVariantBytes(const Variant& value, bool ansiText)
{
    TngVariantStreamOptions opts;
    opts.AnsiText = ansiText;
    return ngVariantToBytes(value, opts);
}

// Readers address these fields by position, so the order is fixed: the loop fills 1 to 4 with
// empty texts, and a new field may only go at the end. An empty user name changes only the display
// name; field 5 stays empty.
Variant PeerServerInfo(const std::string& userName)
{
    std::vector<Variant> info;
    info.push_back(ngWideFromUtf8(userName.empty() ? "Peer User" : userName)); // 0 display name
    for (int i = 1; i <= 4; ++i)
        info.push_back(ngWideFromUtf8(""));
    info.push_back(ngWideFromUtf8(userName));                     // 5 logon name
    info.push_back(Variant(int32_t(0)));                          // 6 account flags
    info.push_back(ngWideFromUtf8(""));                           // 7 backup hosts
    info.push_back(ngWideFromUtf8(""));                           // 8
    info.push_back(ngWideFromUtf8("PEERUSERPEERUSERPEERUSERAA")); // 9 user id
    info.push_back(Variant(int32_t(ServerVersion)));              // 10 server version
    info.push_back(Variant(false));                               // 11 multi-factor available
    info.push_back(Variant(int32_t(0)));                          // 12 backup server bits
    return ngVarArray(info);
}

// ---------------------------------------------------------------------------------------------
// TPeerConnection

TPeerConnection::TPeerConnection(TPeerServer& server, TngTransport* transport, int id)
    : TngMultiIO(transport, PeerReplyTimeout), server_(server), id_(id)
{
    PumpMode = ngPumpNone;
    // The client's own bound on what one packet may claim.
    IncomingLimit = TngClient::DefaultReplyLimit;
}

// The order matters: closing the transport makes the pump loop end, which lets the join return,
// and only then is the transport given up.
TPeerConnection::~TPeerConnection()
{
    CloseConnection();
    // The last reference can be dropped on the connection's own thread, for instance from a
    // callback. A thread cannot join itself, so in that case it is detached.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    else if (thread_.joinable())
        thread_.detach();
    SetTransport(nullptr);
}

std::string TPeerConnection::UserName() const
{
    std::lock_guard<std::mutex> guard(userLock_);
    return user_;
}

// Body of the connection's thread. It returns when the pump loop ends, and OnClosed is its last
// step, so the connection object still exists while that callback runs.
void TPeerConnection::Run()
{
    OwnerThread = std::this_thread::get_id();
    PumpLoop(-1, false, ngPumpNone);
    TngPacketPtr none;
    // No reply can arrive once the pump has ended. The empty packet stands for that; CallClient
    // and Ping read an empty reply as no answer.
    ReleaseWait(0, 0, none);
    if (server_.OnClosed) server_.OnClosed(*this);
}

bool TPeerConnection::Open() const
{
    const TngTransport* t = Transport();
    return t && t->Active();
}

void TPeerConnection::CloseConnection()
{
    if (TngTransport* t = Transport()) t->Close();
}

void TPeerConnection::SendRaw(const std::vector<uint8_t>& bytes)
{
    TngTransport* t = Transport();
    if (!t || !t->Active()) return;
    // Held over both write and flush, so that bytes sent here from two threads do not mix within a
    // packet.
    std::lock_guard<std::recursive_mutex> guard(sendLock_);
    try {
        t->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        t->Flush();
    } catch (...) {
        // A failed write is not passed on to the caller; SendRaw gives no sign of whether the
        // bytes went out.
        t->Flush(true);
    }
}

void TPeerConnection::SendErrorReply(uint16_t command, uint8_t sequence, const std::string& message, int code)
{
    SendRaw(PeerErrorPacket(message, code, command, sequence, AnsiText));
}

void TPeerConnection::HandleError(const std::exception&)
{
    // Broken input closes the connection (the framing did so already where needed).
}

void TPeerConnection::PacketArrived(const TngPacket& p)
{
    // Building a record copies the payload, so this is skipped when nobody keeps or traces
    // packets.
    if (!server_.KeepReceived && !server_.OnPacket) return;
    TPeerPacketRecord rec;
    rec.Connection = id_;
    rec.Kind = p.Kind;
    rec.Command = p.Command;
    rec.Sequence = p.Sequence;
    rec.Length = p.Length;
    rec.Raw.assign(p.Data.begin(), p.Data.end());
    rec.Value = p.Value;
    // Both call commands carry the name first and the parameters second. Only a client's call has
    // the third item, the wish for a reply. Missing items leave the record's defaults, so a
    // malformed call is still recorded.
    if ((p.Command == ngCmdCall || p.Command == ngCmdServerCall) && ngIsArray(p.Value)) {
        const auto items = ngArrayItems(p.Value);
        if (!items.empty() && ngIsText(items[0])) rec.Method = ngVarToStr(items[0]);
        if (items.size() > 1) rec.Params = items[1];
        if (items.size() > 2 && p.Command == ngCmdCall) rec.WantReply = ngVarToBool(items[2]);
    }
    server_.Record(std::move(rec));
}

// Owns the packet: each path either frees it at the end or hands it to a waiting call. An
// exception from the handling becomes an error reply with code 0 to the same command and sequence,
// and the connection stays in use.
void TPeerConnection::PacketReceived(TngPacketPtr packet)
{
    if (!packet) return;
    TngPacket& p = *packet;
    try {
        // Runs ahead of the built-in handling and can replace it. A true result means that any
        // reply is the callback's business; false lets the switch below go on with the same
        // packet.
        if (server_.OnCommand && server_.OnCommand(*this, p)) {
            FreePacket(std::move(packet));
            return;
        }
        switch (p.Command) {
        case ngCmdHello:
        case ngCmdIdentity:
            if (p.Kind == ngKindRaw) ReplyValue(p, 0);
            break;
        case ngCmdLogon: {
            const TngLogonRecord r = ParseLogonRecord(p.Data.data(), p.Data.size());
            const int result = server_.CheckCredential(r.UserName, r.Credential);
            if (result == 0) {
                // UserName may be called from other threads while this one writes the text, hence
                // the lock; the flag beside it is atomic and can be read without it.
                std::lock_guard<std::mutex> guard(userLock_);
                user_ = r.UserName;
                loggedOn_ = true;
            }
            ReplyValue(p, static_cast<uint32_t>(result));
            break;
        }
        case ngCmdAttach: {
            const TngAttachRecord r = ParseAttachRecord(p.Data.data(), p.Data.size());
            // The scripted refusal comes first, so it also answers a client that has not logged
            // on. After it the logon is checked, then the service name.
            if (server_.AttachErrorCode != 0)
                SendErrorReply(p.Command, p.Sequence, server_.AttachErrorMessage, server_.AttachErrorCode);
            else if (!loggedOn_)
                SendErrorReply(p.Command, p.Sequence, TPeerServer::NotLoggedOnMessage, 1);
            else if (r.ServiceName != TPeerServer::ServiceName)
                SendErrorReply(p.Command, p.Sequence,
                               FormatMessage(TPeerServer::UnknownServicePattern, {r.ServiceName}), 1);
            else
                ReplyValue(p, 0);
            break;
        }
        case ngCmdCall:
            HandleCall(p);
            break;
        case ngCmdServerCallError: {
            // The client's error answer to a call of ours carries sequence 0.
            if (ReleaseWait(ngCmdServerCall, 0, packet)) return;
            break;
        }
        default:
            break;
        }
    } catch (const std::exception& e) {
        SendErrorReply(p.Command, p.Sequence, e.what(), 0);
    }
    FreePacket(std::move(packet));
}

// Expects an array of at least three items: name, parameters and the wish for a reply. Anything
// else throws, and PacketReceived answers it with code 0. Errors of the call itself are answered
// even if no reply was wanted, while a result is sent only on request.
void TPeerConnection::HandleCall(TngPacket& p)
{
    if (p.Kind != ngKindVariant || !ngIsArray(p.Value)) throw EPeerError("Invalid method call.");
    // The request is freed after this: its items move out.
    auto items = TakeItems(p.Value);
    if (items.size() < 3) throw EPeerError("Invalid method call.");
    const std::string name = ngVarToStr(items[0]);
    Variant params = std::move(items[1]);
    const bool want = ngVarToBool(items[2]);

    TPeerFault fault;
    // Taken before the method is looked up, so a call that fails, or names an unknown method,
    // still uses up one of the fault's Times.
    server_.TakeFault(name, fault);
    if (fault.Kind == TPeerFaultKind::CloseOnCall) {
        CloseConnection();
        return;
    }
    Variant result;
    try {
        // The checks have an order: a missing logon wins over a scripted refusal, and a refusal
        // wins over an unknown method.
        if (server_.RequireLogon && !loggedOn_) throw EPeerError(TPeerServer::NotLoggedOnMessage, 1);
        if (fault.Kind == TPeerFaultKind::Refuse) throw EPeerError(fault.ErrorText);
        TPeerMethod method;
        if (!server_.FindMethod(name, method))
            throw EPeerError(FormatMessage(TngMethodList::NotFoundPattern, {name}));
        // The routine also runs under Drop, Delay and the other reply faults; those change only
        // what the client gets to see, not the effects of the call.
        result = method(*this, ParamList(params));
    } catch (const EngError& e) {
        // Error replies go out directly and do not pass through SendReply. Of the reply faults
        // only Drop affects them, so a delayed method that throws is answered at once.
        if (fault.Kind != TPeerFaultKind::Drop) SendErrorReply(p.Command, p.Sequence, e.what(), e.ErrorCode);
        return;
    } catch (const std::exception& e) {
        if (fault.Kind != TPeerFaultKind::Drop) SendErrorReply(p.Command, p.Sequence, e.what(), 0);
        return;
    }
    if (want) SendReply(p, result, fault);
}

void TPeerConnection::SendReply(const TngPacket& request, const Variant& result, const TPeerFault& fault)
{
    if (fault.Kind == TPeerFaultKind::None && !fault.RawReply) {
        // A plain reply is written straight into the connection, as a server's framing does.
        TngTransport* t = Transport();
        if (!t || !t->Active()) return;
        try {
            ReplyVariant(request, result);
        } catch (const std::exception&) {
            // If the client has gone, the failure is of no interest. On an open connection it goes
            // up to PacketReceived, which sends an error reply in place of the result.
            if (t->Active()) throw;
        }
        return;
    }
    std::vector<uint8_t> bytes =
        fault.RawReply ? fault.RawReply(request.Sequence)
                       : PeerPacketBytes(ngKindVariant, request.Command, request.Sequence,
                                         ngVariantLengthField, PeerVariantBytes(result, AnsiText));
    // Custom bytes may be shorter than a header. Padding them with zeros keeps the subtraction
    // below from wrapping around and makes sure that there is a first byte to change.
    if (bytes.size() < ngHeaderSize) bytes.resize(ngHeaderSize);
    // The header stays whole and only the payload is halved: with 10 payload bytes, 5 are sent
    // after the header.
    const size_t half = ngHeaderSize + (bytes.size() - ngHeaderSize) / 2;
    switch (fault.Kind) {
    case TPeerFaultKind::WrongChecksum:
        // The first byte is the checksum. Adding one always gives a different value, as 255 wraps
        // to 0.
        bytes[0] = static_cast<uint8_t>(bytes[0] + 1);
        SendRaw(bytes);
        break;
    case TPeerFaultKind::Truncated:
        bytes.resize(half);
        SendRaw(bytes);
        break;
    case TPeerFaultKind::TruncatedClose:
        bytes.resize(half);
        SendRaw(bytes);
        CloseConnection();
        break;
    case TPeerFaultKind::Delay:
        // Sleeps on the thread that handles the packet, so the requests behind this one on the
        // same connection wait as well.
        SleepMs(fault.DelayMs);
        SendRaw(bytes);
        break;
    case TPeerFaultKind::Hold:
        held_.push_back(std::move(bytes));
        // With a HoldCount of 2 the first reply is kept, and the second sends itself and then the
        // first. A count of zero or less is treated as 1, which sends each reply at once. Replies
        // short of the count stay held.
        if (held_.size() >= static_cast<size_t>(std::max(1, fault.HoldCount))) {
            for (auto it = held_.rbegin(); it != held_.rend(); ++it)
                SendRaw(*it);
            held_.clear();
        }
        break;
    case TPeerFaultKind::Drop:
        break;
    case TPeerFaultKind::Stream: {
        // At least one byte per step, since a chunk of zero would never advance the loop. A reply
        // of 2500 bytes in chunks of 1024 goes out as 1024, 1024 and 452, with a pause before the
        // second and the third.
        const size_t chunk = std::max<size_t>(1, fault.ChunkBytes);
        for (size_t off = 0; off < bytes.size(); off += chunk) {
            if (off > 0) SleepMs(fault.ChunkIntervalMs);
            const size_t n = std::min(chunk, bytes.size() - off);
            SendRaw(std::vector<uint8_t>(bytes.begin() + static_cast<long>(off),
                                         bytes.begin() + static_cast<long>(off + n)));
        }
        break;
    }
    case TPeerFaultKind::Raw:
    case TPeerFaultKind::Refuse:
    case TPeerFaultKind::None:
    case TPeerFaultKind::CloseOnCall:
        SendRaw(bytes);
        break;
    }
}

// Any failure, be it a timeout, a closed connection or an exception while sending, gives a result
// with Answered false. An error answer from the client does count as answered.
TPeerClientReply TPeerConnection::CallClient(const std::string& name, const Variant& params, int timeout)
{
    TPeerClientReply out;
    TngPacketPtr reply;
    try {
        reply = SendVariant(ngCmdServerCall, ngVarArray({ngWideFromUtf8(name), params}), true, timeout);
    } catch (const std::exception&) {
        return out;
    }
    if (!reply) return out;
    out.Answered = true;
    if (reply->Command == ngCmdServerCallError) {
        out.IsError = true;
        out.Result = reply->Value;
        // The error value is expected to be an array of message and code. Another shape, or a
        // missing item, leaves the default text and code, and Result still holds the value as
        // received.
        if (ngIsArray(reply->Value)) {
            const auto items = ngArrayItems(reply->Value);
            if (!items.empty()) out.ErrorMessage = ngVarToStr(items[0]);
            if (items.size() > 1) out.ErrorCode = ngVarToInt(items[1]);
        }
    } else {
        out.Result = reply->Value;
    }
    return out;
}

int TPeerConnection::Ping(int timeout)
{
    TngPacketPtr reply;
    try {
        reply = SendCommand(ngCmdPing, 0, true, timeout);
    } catch (const std::exception&) {
        return -1;
    }
    if (!reply) return -1;
    // The client puts its value into the length field of the header; the reply needs no payload.
    return static_cast<int>(reply->Length);
}

// ---------------------------------------------------------------------------------------------
// TPeerServer

TPeerServer::TPeerServer()
{
    methods_["GetServerInfo"] = [](TPeerConnection& c, const std::vector<Variant>&) {
        return PeerServerInfo(c.UserName());
    };
}

TPeerServer::~TPeerServer()
{
    Stop();
}

void TPeerServer::Start(const std::string& host, const std::string& port)
{
    auto t = std::make_unique<TngTCPTransport>();
    t->SetHost(host);
    t->SetPort(port);
    t->Listen();
    Start(std::move(t));
}

void TPeerServer::Start(std::unique_ptr<TngTransport> listener)
{
    // Read before the listener is moved away. As it is already listening, this is the port really
    // bound, also when "0" was asked for.
    port_ = listener->Port();
    listener_ = std::move(listener);
    // Must be reset before the thread starts, otherwise a start after Stop would leave the accept
    // loop at once.
    stopping_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

// The accept thread goes first, so no connection can be added after the list is taken, and the
// listener goes last because that thread uses it. Calling it twice, or without a start, does
// nothing further.
void TPeerServer::Stop()
{
    stopping_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::shared_ptr<TPeerConnection>> conns;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Taken out under the lock but closed and destroyed outside it: destroying a connection
        // joins its thread, which may itself need the lock to record a packet or find a method.
        conns.swap(connections_);
    }
    for (auto& c : conns)
        c->CloseConnection();
    // Drops the server's references. A connection that a test still holds lives on until that
    // reference goes, and it keeps a plain reference to this server, so it must be released before
    // the server is destroyed.
    conns.clear();
    listener_.reset();
}

void TPeerServer::AcceptLoop()
{
    while (!stopping_) {
        std::unique_ptr<TngTransport> t;
        try {
            t = listener_->Accept(AcceptPoll);
        } catch (const std::exception&) {
            // Keeps a listener that fails repeatedly from spinning the loop.
            SleepMs(AcceptPoll);
            continue;
        }
        if (!t) continue;
        std::shared_ptr<TPeerConnection> conn;
        {
            std::lock_guard<std::mutex> guard(lock_);
            conn = std::make_shared<TPeerConnection>(*this, t.release(), nextId_++);
            // Connections stay in the list after they close, until Stop. ConnectionCount therefore
            // counts accepted connections, not open ones.
            connections_.push_back(conn);
        }
        TPeerConnection* raw = conn.get();
        // The thread gets a plain pointer on purpose: a shared one would keep the connection alive
        // from within its own thread. The destructor joins, so the object outlasts the thread.
        conn->thread_ = std::thread([raw] { raw->Run(); });
        changed_.notify_all();
    }
}

void TPeerServer::AddMethod(const std::string& name, TPeerMethod method)
{
    std::lock_guard<std::mutex> guard(lock_);
    methods_[name] = std::move(method);
}

void TPeerServer::RemoveMethod(const std::string& name)
{
    std::lock_guard<std::mutex> guard(lock_);
    methods_.erase(name);
}

bool TPeerServer::FindMethod(const std::string& name, TPeerMethod& method)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = methods_.find(name);
    if (it == methods_.end()) return false;
    // Hands out a copy, so the routine runs without the lock and may itself add or remove methods,
    // even its own entry.
    method = it->second;
    return true;
}

bool PeerCredentialMatches(const std::string& credential, const std::string& password)
{
    try {
        const SecureString plain = DecryptStr(credential, TPassphraseKind::Credentials);
        // Compared with its explicit size, so a zero byte inside the text does not cut the
        // comparison short.
        return std::string_view(plain.data(), plain.size()) == password;
    } catch (const std::exception&) {
        // A credential that cannot be deciphered counts as a wrong password, not as an error of
        // the logon.
        return false;
    }
}

void TPeerServer::SetAccount(const std::string& user, const std::string& password)
{
    SetCredentialCheck([user, password](const std::string& u, const std::string& c) {
        return (u == user && PeerCredentialMatches(c, password)) ? 0 : 1;
    });
}

void TPeerServer::SetCredentialCheck(TPeerCredentialCheck check)
{
    std::lock_guard<std::mutex> guard(lock_);
    credentialCheck_ = std::move(check);
}

int TPeerServer::CheckCredential(const std::string& user, const std::string& credential)
{
    TPeerCredentialCheck check;
    {
        std::lock_guard<std::mutex> guard(lock_);
        check = credentialCheck_;
    }
    // Without a check set, each logon is accepted.
    return check ? check(user, credential) : 0;
}

void TPeerServer::SetFault(const std::string& method, TPeerFault fault)
{
    std::lock_guard<std::mutex> guard(lock_);
    faults_[method] = std::move(fault);
}

void TPeerServer::ClearFaults()
{
    std::lock_guard<std::mutex> guard(lock_);
    faults_.clear();
}

// A fault set for the method itself wins over the one for all methods; the two are not combined.
bool TPeerServer::TakeFault(const std::string& method, TPeerFault& fault)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto it = faults_.find(method);
    if (it == faults_.end()) it = faults_.find("");
    if (it == faults_.end()) return false;
    fault = it->second;
    // With Times 2 the first call leaves 1 and the second removes the entry, after which the
    // general fault can apply. Only positive values count down.
    if (it->second.Times > 0 && --it->second.Times == 0) faults_.erase(it);
    return true;
}

void TPeerServer::Record(TPeerPacketRecord rec)
{
    // Called outside the lock, so the callback may use Received() and the other locking methods.
    // It gets the record before that is moved into the list.
    if (OnPacket) OnPacket(rec);
    if (!KeepReceived) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        received_.push_back(std::move(rec));
    }
    changed_.notify_all();
}

std::vector<TPeerPacketRecord> TPeerServer::Received() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

void TPeerServer::ClearReceived()
{
    std::lock_guard<std::mutex> guard(lock_);
    received_.clear();
}

// Looks at all records kept so far, so a packet from before the call also matches; use
// ClearReceived first to wait for a new one. The match function runs under the lock and must not
// call locking methods of this server.
bool TPeerServer::WaitForPacket(const std::function<bool(const TPeerPacketRecord&)>& match, int timeout)
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout), [&] {
        for (const auto& r : received_)
            if (match(r)) return true;
        return false;
    });
}

bool TPeerServer::WaitForCall(const std::string& method, int timeout)
{
    return WaitForPacket(
        [&](const TPeerPacketRecord& r) { return r.Command == ngCmdCall && r.Method == method; }, timeout);
}

std::shared_ptr<TPeerConnection> TPeerServer::LastConnection(int timeout)
{
    std::unique_lock<std::mutex> guard(lock_);
    // Returns at once if any connection was accepted since the start, even one that has closed by
    // now.
    changed_.wait_for(guard, std::chrono::milliseconds(timeout), [&] { return !connections_.empty(); });
    return connections_.empty() ? nullptr : connections_.back();
}

int TPeerServer::ConnectionCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(connections_.size());
}

std::vector<std::shared_ptr<TPeerConnection>> TPeerServer::OpenConnections() const
{
    std::vector<std::shared_ptr<TPeerConnection>> out;
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& c : connections_)
        if (c->Open()) out.push_back(c);
    return out;
}

std::shared_ptr<TPeerConnection> TPeerServer::FindConnection(int id) const
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& c : connections_)
        if (c->Id() == id) return c;
    return nullptr;
}

// Closes the transports but leaves the connections in the list, so FindConnection still returns
// them. Working on a copy keeps the lock free while the transports close.
void TPeerServer::CloseConnections()
{
    std::vector<std::shared_ptr<TPeerConnection>> conns;
    {
        std::lock_guard<std::mutex> guard(lock_);
        conns = connections_;
    }
    for (auto& c : conns)
        c->CloseConnection();
}

} // namespace kastelo::peer
