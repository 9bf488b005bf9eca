#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/rpc/ngMultiIO.h"
#include "core/rpc/ngRecords.h"

namespace kastelo
{

class TngClient;

// A queued error of the reading loop, for the thread it belongs to (default id: the main thread).
struct TngExceptRec {
    std::string Message;
    int ErrorCode = 0;
    std::thread::id Thread;
};

// A server-callable routine: the client, the parameters in order, and the result slot (null for a
// method without result).
using TngMethod = std::function<void(TngClient& client, const std::vector<Variant>& params, Variant* result)>;

struct TngMethodDef {
    std::string Name;
    TngMethod Routine;
    int ParamCount = 0;
    bool HasResult = false;
};

class TngMethodList
{
public:
    static constexpr const char* NotFoundPattern = "Method %s was not found.";
    static constexpr const char* OnlyVariantArrayMessage = "Only varVariant array is supported.";
    static constexpr const char* ParamCountPattern = "Method %s requires %d parameters (%d were passed).";

    void Add(TngMethodDef def) { items_.push_back(std::move(def)); }
    const TngMethodDef* Find(const std::string& name) const;
    // Checks the name and the parameters and calls the routine; the result slot receives the
    // result (Unassigned for a method without one).
    void Invoke(TngClient& instance, const std::string& name, const Variant& params, Variant& result) const;
    size_t Count() const { return items_.size(); }

private:
    std::vector<TngMethodDef> items_;
};

// Client end of the remote-call protocol.
class TngClient : public TngMultiIO
{
public:
    static constexpr int ListenerStartWait = 10000;
    static constexpr int ListenerStopWait = 10000;
    static constexpr int InitialPumpWait = 10;
    // Incoming limit of a client: the size of one reply packet, which no legitimate reply comes
    // near. Content that can grow (files, offline data) travels as files or in chunks of at
    // most 32 KiB, and a received file may hold at most IncomingFileLimit (20 MiB); the largest
    // variant replies, data packets of records, stay well below this.
    static constexpr int64_t DefaultReplyLimit = 64 * 1024 * 1024;
    static constexpr const char* ClosedByPeerMessage = "The connection has been closed by the remote peer.";
    static constexpr const char* ReplyTimeoutPattern = "Server reply timeout (%d seconds).";
    static constexpr const char* InvalidServerCallMessage = "Invalid server call.";
    static constexpr const char* ListenerFailurePrefix = "Unhandled exception in client listener thread: ";

    // Takes ownership of the transport when its OwnedByMultiIO flag is set.
    TngClient(TngTransport* transport, uint8_t listenerMode, int replyTimeout);
    ~TngClient() override;

    bool IsConnected() const;
    virtual void SetConnected(bool on);
    // Sends the logon record and returns the server's result (0 = accepted).
    virtual int Logon(const std::string& userName, const std::string& credential);
    void AttachService(const std::string& name);

    Variant CallMethod(const std::string& name, const Variant& params, bool waitReply = true,
                       int timeout = 0);
    Variant CallMethod(const std::string& name, Variant&& params, bool waitReply = true, int timeout = 0);
    Variant Call(const std::string& name, std::initializer_list<Variant> params, bool waitReply = true,
                 int timeout = 0);
    Variant Call(const std::string& name, const std::vector<Variant>& params, bool waitReply = true,
                 int timeout = 0);
    Variant CallNoParams(const std::string& name, bool waitReply = true, int timeout = 0);
    Variant CallWithParam(const std::string& name, const Variant& param, bool waitReply = true,
                          int timeout = 0);

    void RegisterMethod(const std::string& name, TngMethod routine, int paramCount, bool hasResult);
    const TngMethodList* Methods() const { return methods_.get(); }

    // Runs the routine on the main thread (see the implementation for when it runs at once).
    void RunInMainThread(std::function<void()> routine);
    // Queues Notify(code, wParam) for the main thread.
    void PostNotify(int code, intptr_t wParam);

    // Raises the queued errors of the calling thread; on the main thread also those addressed to
    // no thread.
    virtual void RaisePendingErrors();

    // Server-call handler (runs on the thread that read the packet); default: the method table.
    std::function<void(TngPacketPtr&)> ServerCallHandler;

    uint8_t ListenerMode;
    uint32_t ProtocolVersion = ngProtocolVersion;
    std::string ApplicationName;
    std::string LogonName() const;
    const std::string& ComputerName() const { return computerName_; }

    // Hooks.
    std::function<void(const std::exception&)> OnDoError;
    std::function<void(int code, intptr_t wParam)> OnNotify;

    void HandleError(const std::exception& e) override;
    void PacketReceived(TngPacketPtr packet) override;
    TngPacketPtr SendPacket(uint8_t kind, uint16_t command, uint8_t sequence, const void* buffer,
                            int64_t size, bool waitReply, int timeout,
                            const TngPayloadWriter& writer = nullptr, bool inlinePump = false) override;

    bool Disconnecting() const { return disconnecting_.load(); }
    std::thread::id ListenerThreadId() const { return listenerId_.load(); }

    // Overwrites 128 KiB of free stack below the caller with 0x44.
    static void WipeStack();

protected:
    virtual void UnhandledPacket(TngPacket& packet) { (void)packet; }
    virtual void DoError(const std::exception& e);
    // Sends the identity record; `base` holds the 337-byte base form.
    virtual void SendIdentity(const uint8_t* base, size_t size);
    virtual void Log(const std::string& text, int level = 0) { (void)text, (void)level; }
    virtual void Notify(int code, intptr_t wParam);

    bool WantsInlinePump() const override;
    bool MayReadDirectly() const override;
    bool QuitSeen() const override;
    // Turns a missing reply into an exception after raising queued errors.
    void CheckReply(bool waitReply, const TngPacketPtr& reply, int timeout);
    void HandleServerCall(TngPacketPtr& packet);
    // Why the connection is gone: the error that closed it, else that the peer closed it.
    std::string ClosedText() const;

    std::string computerName_;

private:
    struct Token;
    // Appends an error record unless the last one has the same message and thread (lock held).
    void QueueError(const std::string& message, int code, std::thread::id thread);
    void ListenerMain();
    void RunCallbacks();
    void PostToMain(std::function<void(TngClient&)> work);
    void StopListener();
    // Waits for an ending listener, running the main thread's queued work meanwhile.
    void JoinListener();

    std::unique_ptr<TngMethodList> methods_;
    mutable std::mutex logonLock_;
    std::string logonName_;

    std::mutex errorLock_;
    std::vector<TngExceptRec> errors_;

    std::mutex callbackLock_;
    std::vector<std::function<void()>> callbacks_;
    std::atomic<int> callbackDepth_{0};
    std::atomic<std::thread::id> callbackThread_;

    std::thread listener_;
    std::atomic<std::thread::id> listenerId_;
    std::atomic<bool> listenerQuit_{false};
    TngEvent started_;
    TngEvent stopped_;
    std::atomic<bool> disconnecting_{false};
    std::recursive_mutex connectLock_;
    std::shared_ptr<Token> token_;
};

// The machine's fully qualified name, else its host name in lower case.
std::string ngComputerName();

} // namespace kastelo
