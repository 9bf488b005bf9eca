/*
 * Carries calls in both directions over one connection: it sends requests and waits for replies,
 * and it answers pings and calls of registered methods that the peer starts. In listener mode 1 a
 * separate thread reads the connection and owns it while it runs. An error that arrives for a
 * waiting call is queued under that call's thread, the call is woken without a reply, and it
 * raises the error on its way out of SendPacket. Work for the main thread goes through a shared
 * token that the destructor empties, so late work finds no client and does nothing.
 */
#include "core/rpc/ngClient.h"

#include <cstring>

#include "platform/rtl/ComputerName.h"
#include "platform/rtl/Thread.h"

namespace kastelo
{

// Lets work queued for the main thread find out whether its client still exists.
struct TngClient::Token {
    // Held while queued work runs, so a destructor on another thread waits for that work to end.
    // It is recursive because the work itself may destroy the client, which locks it again.
    std::recursive_mutex Lock;
    TngClient* Client = nullptr;
};

namespace
{

constexpr size_t WipeFrameSize = 65532;
constexpr uint8_t WipeStackByte = 0x44;

// Kept out of line so that it has a stack frame of its own; the asm statement makes the filled
// bytes count as used, so the memset is not dropped as a dead store.
__attribute__((noinline)) void WipeInnerFrame()
{
    volatile uint8_t frame[WipeFrameSize];
    std::memset(const_cast<uint8_t*>(frame), WipeStackByte, sizeof frame);
    asm volatile("" : : "r"(frame) : "memory");
}

__attribute__((noinline)) void WipeOuterFrame()
{
    volatile uint8_t frame[WipeFrameSize];
    std::memset(const_cast<uint8_t*>(frame), WipeStackByte, sizeof frame);
    asm volatile("" : : "r"(frame) : "memory");
    // Called while the outer frame is still in use, so the inner one lies below it; together they
    // cover 131064 bytes of stack.
    WipeInnerFrame();
}

} // namespace

std::string ngComputerName()
{
    return GetComputerNameFQDN();
}

// ---------------------------------------------------------------------------------------------
// Method table

const TngMethodDef* TngMethodList::Find(const std::string& name) const
{
    for (const auto& d : items_)
        if (d.Name == name) return &d;
    return nullptr;
}

// An array gives one argument per item, an empty params gives none, and any other value gives one.
// So 5 is one argument, while an array of two items given to a method with ParamCount 3 throws
// before the routine runs.
void TngMethodList::Invoke(TngClient& instance, const std::string& name, const Variant& params,
                           Variant& result) const
{
    const TngMethodDef* def = Find(name);
    if (!def) throw EngError(FormatMessage(NotFoundPattern, {name}));
    std::vector<Variant> args;
    if (ngIsArray(params)) {
        if (!ngIsVariantArray(params)) throw EngError(OnlyVariantArrayMessage);
        args = ngArrayItems(params);
    } else if (!ngIsEmpty(params)) {
        args.push_back(params);
    }
    if (static_cast<int>(args.size()) != def->ParamCount)
        throw EngError(FormatMessage(ParamCountPattern,
                                     {name, std::to_string(def->ParamCount), std::to_string(args.size())}));
    // Cleared first, so a method without a result leaves an empty value and not what the caller
    // had there.
    result = Variant();
    def->Routine(instance, args, def->HasResult ? &result : nullptr);
}

// ---------------------------------------------------------------------------------------------
// TngClient

TngClient::TngClient(TngTransport* transport, uint8_t listenerMode, int replyTimeout)
    : TngMultiIO(transport, replyTimeout), ListenerMode(listenerMode), token_(std::make_shared<Token>())
{
    token_->Client = this;
    callbackThread_ = std::this_thread::get_id();
    // Departure: a bound in place of no limit, so that a length field cannot claim unbounded
    // memory (raw payloads are read in steps as well).
    IncomingLimit = DefaultReplyLimit;
    IncomingFileLimit = 20971520;
    computerName_ = ngComputerName();
    // Set means that no listener is running: SetConnected starts one only in this state, and
    // JoinListener waits for it.
    stopped_.Set();
}

// The order matters. The connection closes and the listener ends first, since that thread uses
// this object; then the token is emptied under its lock, and the transport is detached last.
TngClient::~TngClient()
{
    try {
        SetConnected(false);
    } catch (...) {
    }
    {
        std::lock_guard<std::recursive_mutex> guard(token_->Lock);
        token_->Client = nullptr;
    }
    // StopListener may have thrown before it joined, and destroying a std::thread that is still
    // joinable ends the process.
    if (listener_.joinable()) listener_.join();
    SetTransport(nullptr);
}

bool TngClient::IsConnected() const
{
    return Transport() && Transport()->Active();
}

std::string TngClient::LogonName() const
{
    std::lock_guard<std::mutex> guard(logonLock_);
    return logonName_;
}

void TngClient::SetConnected(bool on)
{
    std::lock_guard<std::recursive_mutex> guard(connectLock_);
    if (!on) {
        // While this is set, server calls and main-thread routines return without doing anything,
        // and callers no longer read directly.
        disconnecting_ = true;
        try {
            StopListener();
        } catch (...) {
            disconnecting_ = false;
            throw;
        }
        disconnecting_ = false;
        return;
    }
    if (IsConnected()) return;
    TngTransport* t = Transport();
    if (!t) throw EIOTransportError(TngTransport::NotOpenMessage);
    if (std::this_thread::get_id() != listenerId_.load())
        JoinListener(); // a listener that ended with an earlier connection
    t->Open();
    // Takes in what the peer sends right after the open, so that an early error or close is seen
    // before the hello goes out. Silence during the wait counts as acceptance.
    if (t->CanRead(InitialPumpWait)) {
        PumpLoop(0, false, ngPumpNone);
        if (!IsConnected()) throw ECIOError(ClosedByPeerMessage, EIOTransportError::ClosedCode);
    }
    if (ListenerMode == 1 && stopped_.IsSet() && !listener_.joinable()) {
        // Both events are reset before the thread exists; a reset after its start could erase a
        // signal it had already given.
        started_.Reset();
        stopped_.Reset();
        listenerQuit_ = false;
        listener_ = std::thread([this] { ListenerMain(); });
        // Gives the listener time to take over reading before the hello below waits for its reply.
        started_.WaitFor(ListenerStartWait);
    }
    const auto hello = MakeHelloRecord({ListenerMode, ProtocolVersion});
    SendData(ngCmdHello, hello.data(), static_cast<int64_t>(hello.size()), true);
    const auto identity = MakeIdentityRecord({ngToAnsi(computerName_), ngToAnsi(ApplicationName)});
    SendIdentity(identity.data(), identity.size());
}

void TngClient::SendIdentity(const uint8_t* base, size_t size)
{
    SendData(ngCmdIdentity, base, static_cast<int64_t>(size), true);
}

void TngClient::StopListener()
{
    // Set before the close, so that the listener finds the flag already up when its read ends.
    listenerQuit_ = true;
    // Closing first ends the listener's read at once and releases every waiting call.
    if (TngTransport* t = Transport()) t->Close();
    // A thread can't join itself. When the listener closes the connection, the join is left to a
    // later SetConnected or to the destructor.
    if (std::this_thread::get_id() != listenerId_.load()) JoinListener();
}

void TngClient::JoinListener()
{
    if (!listener_.joinable()) return;
    // The listener may be waiting for the main thread to run its queued work.
    while (!stopped_.IsSet()) {
        if (ngMain::IsMainThread()) {
            ngMain::ProcessMessages(ngPumpPaint);
            // Wakes for the event or for new work; the 50 ms limit makes the loop look at the
            // event again in either case.
            ngMain::WaitEventOrWork(stopped_, 50, ngPumpPaint);
        } else {
            stopped_.WaitFor(50);
        }
    }
    listener_.join();
}

void TngClient::ListenerMain()
{
    listenerId_ = std::this_thread::get_id();
    SetCurrentThreadPriority(tpLowest);
    // Ownership passes to this thread only while it runs, and this value is put back at the end.
    const std::thread::id creator = OwnerThread.load();
    try {
        if (IsConnected()) {
            OwnerThread = std::this_thread::get_id();
            // Signalled after the change of owner, so the thread waiting in SetConnected goes on
            // with the listener already in charge.
            started_.Set();
            PumpLoop(-1, false, ngPumpNone, true);
            TngPacketPtr none;
            // Command and sequence 0 release every waiting call, so that none sits out its full
            // time-out on a connection that has ended.
            ReleaseWait(0, 0, none);
        } else {
            started_.Set();
        }
    } catch (const std::exception& e) {
        Log(std::string(ListenerFailurePrefix) + e.what(), 1);
    }
    // Runs after a failure as well. stopped_ comes last, because a thread waiting for it may go
    // straight on to join this one and start another; started_ is repeated for a failure before
    // the first signal.
    OwnerThread = creator;
    listenerId_ = std::thread::id();
    started_.Set();
    stopped_.Set();
}

// True on the listener thread alone, so the flag does not end the pumping of other threads.
bool TngClient::QuitSeen() const
{
    return listenerQuit_.load() && std::this_thread::get_id() == listenerId_.load();
}

bool TngClient::MayReadDirectly() const
{
    // Only with a listener, which reads whenever no caller does.
    return ListenerMode == 1 && listenerId_.load() != std::thread::id() && !disconnecting_.load() &&
           !WantsInlinePump();
}

// True inside a routine that RunCallbacks is running, on the same thread. The listener may be
// blocked until that routine returns, so a call made from it must read its own reply.
bool TngClient::WantsInlinePump() const
{
    return callbackDepth_.load() > 0 && std::this_thread::get_id() == callbackThread_.load();
}

void TngClient::AttachService(const std::string& name)
{
    const auto rec = MakeAttachRecord({1, ngToAnsi(name)});
    SendData(ngCmdAttach, rec.data(), static_cast<int64_t>(rec.size()), true);
}

// The stored name is cleared first, so an exception leaves no name behind. A reply with any number
// stores the new name, and the number goes back to the caller.
int TngClient::Logon(const std::string& userName, const std::string& credential)
{
    {
        std::lock_guard<std::mutex> guard(logonLock_);
        logonName_.clear();
    }
    TngLogonRecord r{ngToAnsi(userName), ngToAnsi(credential)};
    auto rec = MakeLogonRecord(r);
    // The encoded record now holds the credential, so this copy can go; the record itself is wiped
    // on both the normal and the failing path.
    WipeString(r.Credential);
    TngPacketPtr reply;
    try {
        reply = SendData(ngCmdLogon, rec.data(), static_cast<int64_t>(rec.size()), true);
    } catch (...) {
        WipeVector(rec);
        throw;
    }
    WipeVector(rec);
    const int result = ngVarToInt(PacketToVariant(std::move(reply)));
    std::lock_guard<std::mutex> guard(logonLock_);
    logonName_ = userName;
    return result;
}

TngPacketPtr TngClient::SendPacket(uint8_t kind, uint16_t command, uint8_t sequence, const void* buffer,
                                   int64_t size, bool waitReply, int timeout, const TngPayloadWriter& writer,
                                   bool inlinePump)
{
    TngPacketPtr reply;
    try {
        reply = TngMultiIO::SendPacket(kind, command, sequence, buffer, size, waitReply, timeout, writer,
                                       inlinePump);
    } catch (const EIOTransportError& e) {
        // A transport's closed signal ("-") is no text for a user.
        if (e.ErrorCode == EIOTransportError::ClosedCode && std::string_view(e.what()) == "-")
            throw EIOTransportError(ClosedText(), EIOTransportError::ClosedCode);
        throw;
    }
    // A send that doesn't wait leaves the error queue alone, so an error queued for this thread
    // stays there for a later check.
    if (waitReply) CheckReply(waitReply, reply, timeout);
    return reply;
}

std::string TngClient::ClosedText() const
{
    const TngTransport* t = Transport();
    std::string reason = t ? t->CloseReason() : std::string();
    return reason.empty() ? std::string(ClosedByPeerMessage) : reason;
}

void TngClient::CheckReply(bool waitReply, const TngPacketPtr& reply, int timeout)
{
    // Queued errors come first: a call released by an error has no reply either, and would
    // otherwise be reported as a time-out.
    RaisePendingErrors();
    if (waitReply && !reply) {
        if (!IsConnected()) throw ECIOError(ClosedText(), EIOTransportError::ClosedCode);
        // A timeout of 0 means the client's default. The message shows whole seconds, so 2500 ms
        // reads as 2.
        const int effective = timeout != 0 ? timeout : ReplyTimeout;
        throw ECIOError(FormatMessage(ReplyTimeoutPattern, {std::to_string(effective / 1000)}));
    }
}

void TngClient::RaisePendingErrors()
{
    std::vector<TngExceptRec> mine;
    {
        std::lock_guard<std::mutex> guard(errorLock_);
        const auto self = std::this_thread::get_id();
        // Departure: errors addressed to no thread are taken only on the main thread, where they
        // were posted, so that a worker's successful call never raises an unrelated error.
        const bool main = ngMain::IsMainThread();
        for (auto it = errors_.begin(); it != errors_.end();) {
            if (it->Thread == self || (main && it->Thread == std::thread::id())) {
                mine.push_back(std::move(*it));
                it = errors_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The exception is built after the lock is released. Records "A" with code 5 and "B" with code
    // 7 give one error with both texts on separate lines and code 5.
    if (mine.empty()) return;
    std::string text;
    for (const auto& r : mine) {
        if (!text.empty()) text += "\r\n";
        text += r.Message;
    }
    throw ECIOError(text, mine.front().ErrorCode);
}

void TngClient::QueueError(const std::string& message, int code, std::thread::id thread)
{
    // The caller must hold errorLock_. Only the last record is compared, so a repeated error is
    // stored once, but A, B, A gives three records.
    if (!errors_.empty() && errors_.back().Message == message && errors_.back().Thread == thread) return;
    errors_.push_back({message, code, thread});
}

void TngClient::HandleError(const std::exception& e)
{
    uint16_t command = 0;
    uint8_t sequence = 0;
    int code = 0;
    // Only an ECIOError says which call it belongs to; for other exceptions both values stay 0.
    if (const auto* cio = dynamic_cast<const ECIOError*>(&e)) {
        command = cio->Command;
        sequence = cio->Sequence;
    }
    if (const auto* ng = dynamic_cast<const EngError*>(&e)) code = ng->ErrorCode;
    const std::string message = e.what();
    TngPacketPtr none;
    std::vector<std::thread::id> released;
    if (ListenerMode != 1) {
        // Every waiting call is released. Departure: each released call raises this error, not a
        // reply time-out; DoError gets only an error that no call takes.
        {
            // Held from the release until the records are stored, so a woken call blocks in
            // RaisePendingErrors until its error is there.
            std::lock_guard<std::mutex> guard(errorLock_);
            ReleaseWait(0, 0, none, &released);
            for (const auto& id : released)
                QueueError(message, code, id);
        }
        // Called with errorLock_ free, because the handler may make a call of its own, which takes
        // that lock again.
        if (released.empty()) DoError(e);
        return;
    }
    // The woken caller takes its error under the same lock, so it always finds the record.
    std::lock_guard<std::mutex> guard(errorLock_);
    ReleaseWait(command, sequence, none, &released);
    // No call was waiting for this error, so it is stored under an empty thread id, which
    // RaisePendingErrors takes only on the main thread.
    if (released.empty()) {
        released.push_back(std::thread::id());
        PostToMain([](TngClient& c) { c.RaisePendingErrors(); });
    }
    for (const auto& id : released)
        QueueError(message, code, id);
}

void TngClient::PostToMain(std::function<void(TngClient&)> work)
{
    std::weak_ptr<Token> weak = token_;
    ngMain::Post([weak, work = std::move(work)] {
        auto token = weak.lock();
        if (!token) return;
        std::lock_guard<std::recursive_mutex> guard(token->Lock);
        if (!token->Client) return;
        try {
            work(*token->Client);
        } catch (const std::exception& e) {
            // Tested again, because the work may have destroyed the client before it threw.
            if (token->Client) token->Client->DoError(e);
        }
    });
}

void TngClient::PostNotify(int code, intptr_t wParam)
{
    PostToMain([code, wParam](TngClient& c) { c.Notify(code, wParam); });
}

void TngClient::Notify(int code, intptr_t wParam)
{
    if (OnNotify) OnNotify(code, wParam);
}

void TngClient::DoError(const std::exception& e)
{
    if (OnDoError) OnDoError(e);
}

void TngClient::PacketReceived(TngPacketPtr packet)
{
    if (!packet) return;
    switch (packet->Command) {
    case ngCmdPing:
        ReplyValue(*packet, 1);
        break;
    case ngCmdError: {
        const Variant v = packet->Kind == ngKindVariant ? packet->Value : Variant();
        // Released here because the throw skips the FreePacket at the end.
        FreePacket(std::move(packet));
        throw ngErrorFromReply(v);
    }
    case ngCmdServerCall:
        // With no handler set, the call is dropped without an answer.
        if (ServerCallHandler) ServerCallHandler(packet);
        break;
    default:
        UnhandledPacket(*packet);
        break;
    }
    FreePacket(std::move(packet));
}

// The packet holds an array of the method name and, optionally, its parameters: "Add" with an
// array of 2 and 3 calls the method Add with two arguments. A failure is sent back as message and
// code, with code 0 when the exception is no EngError.
void TngClient::HandleServerCall(TngPacketPtr& packet)
{
    if (disconnecting_ || !IsConnected()) return;
    try {
        if (packet->Kind != ngKindVariant || !ngIsArray(packet->Value))
            throw EngError(InvalidServerCallMessage);
        const std::vector<Variant> items = ngArrayItems(packet->Value);
        if (items.empty()) throw EngError(InvalidServerCallMessage);
        const std::string name = ngVarToStr(items[0]);
        const Variant params = items.size() > 1 ? items[1] : Variant();
        Variant result;
        if (!methods_) throw EngError(FormatMessage(TngMethodList::NotFoundPattern, {name}));
        methods_->Invoke(*this, name, params, result);
        ReplyVariant(*packet, result);
    } catch (const std::exception& e) {
        int code = 0;
        if (const auto* ng = dynamic_cast<const EngError*>(&e)) code = ng->ErrorCode;
        try {
            SendVariant(ngCmdServerCallError, ngVarArray({ngWideFromUtf8(e.what()), Variant(int32_t(code))}),
                        false, 0, 0);
        } catch (...) {
        }
    }
    WipeStack();
}

void TngClient::RegisterMethod(const std::string& name, TngMethod routine, int paramCount, bool hasResult)
{
    // The first registration installs the handler and replaces one set before. The handler reads
    // methods_ without a lock, so methods are best registered before connecting.
    if (!methods_) {
        methods_ = std::make_unique<TngMethodList>();
        ServerCallHandler = [this](TngPacketPtr& p) { HandleServerCall(p); };
    }
    methods_->Add({name, std::move(routine), paramCount, hasResult});
}

void TngClient::RunInMainThread(std::function<void()> routine)
{
    if (disconnecting_ || !IsConnected()) return;
    // Without a running listener the routine runs at once on the calling thread, whichever that
    // is.
    if (ListenerMode != 1 || listenerId_.load() == std::thread::id()) {
        routine();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(callbackLock_);
        callbacks_.push_back(std::move(routine));
    }
    if (ngMain::IsMainThread()) {
        RunCallbacks();
        return;
    }
    // Carries an exception from the main thread back to this one. Capturing it by reference works
    // because Synchronize returns only after the work has run.
    std::exception_ptr failure;
    std::weak_ptr<Token> weak = token_;
    ngMain::Synchronize([weak, &failure] {
        auto token = weak.lock();
        if (!token) return;
        std::lock_guard<std::recursive_mutex> guard(token->Lock);
        if (!token->Client) return;
        try {
            token->Client->RunCallbacks();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

// Empties the queue in order. A routine that throws doesn't stop the ones after it; the first
// exception is raised at the end.
void TngClient::RunCallbacks()
{
    std::exception_ptr failure;
    for (;;) {
        std::function<void()> routine;
        {
            std::lock_guard<std::mutex> guard(callbackLock_);
            if (callbacks_.empty()) break;
            routine = std::move(callbacks_.front());
            callbacks_.erase(callbacks_.begin());
        }
        // Set before the routine starts, as WantsInlinePump compares both values. The queue lock
        // is already released, so the routine may queue more work.
        callbackThread_ = std::this_thread::get_id();
        ++callbackDepth_;
        try {
            // Checked for each routine: once the connection is gone, the remaining ones are
            // removed without being run.
            if (!disconnecting_ && IsConnected()) routine();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        --callbackDepth_;
    }
    if (failure) std::rethrow_exception(failure);
}

Variant TngClient::CallMethod(const std::string& name, const Variant& params, bool waitReply, int timeout)
{
    return CallMethod(name, Variant(params), waitReply, timeout);
}

Variant TngClient::CallMethod(const std::string& name, Variant&& params, bool waitReply, int timeout)
{
    // The stack is wiped also when the call fails (an error reply, a lost connection): what the
    // call put there lingers no more than after a reply.
    struct TWipeAfter {
        ~TWipeAfter() { WipeStack(); }
    } wipe;
    // Declared after the wiper and so destroyed before it; the inner block likewise ends the
    // request and the reply before the stack is overwritten.
    Variant result;
    {
        // The parameters move into the request: no copy of what they hold.
        std::vector<Variant> items(3);
        items[0] = ngWideFromUtf8(name);
        items[1] = std::move(params);
        items[2] = Variant(waitReply);
        const Variant request = ngVarArray(std::move(items));
        TngPacketPtr reply = SendVariant(ngCmdCall, request, waitReply, timeout);
        // A call that doesn't wait and gets no packet returns an empty value.
        if (reply || waitReply) result = PacketToVariant(std::move(reply));
    }
    return result;
}

Variant TngClient::Call(const std::string& name, std::initializer_list<Variant> params, bool waitReply,
                        int timeout)
{
    return CallMethod(name, ngVarArray(std::vector<Variant>(params)), waitReply, timeout);
}

Variant TngClient::Call(const std::string& name, const std::vector<Variant>& params, bool waitReply,
                        int timeout)
{
    return CallMethod(name, ngVarArray(params), waitReply, timeout);
}

Variant TngClient::CallNoParams(const std::string& name, bool waitReply, int timeout)
{
    return CallMethod(name, Variant(), waitReply, timeout);
}

// The value is passed unwrapped, so an array given here looks the same as a list of arguments.
Variant TngClient::CallWithParam(const std::string& name, const Variant& param, bool waitReply, int timeout)
{
    return CallMethod(name, param, waitReply, timeout);
}

// Reaches only the calling thread's stack below this call, where finished calls left their data.
void TngClient::WipeStack()
{
    WipeOuterFrame();
}

} // namespace kastelo
