#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/rpc/ngErrors.h"
#include "core/rpc/ngMainThread.h"
#include "core/rpc/ngTransport.h"
#include "core/rpc/ngVariantStream.h"
#include "platform/ole/Variant.h"

namespace kastelo
{

// Payload kinds.
enum : uint8_t { ngKindRaw = 1, ngKindFile = 2, ngKindValue = 3, ngKindVariant = 4 };

// Command codes.
enum : uint16_t {
    ngCmdPing = 2,
    ngCmdHello = 3,
    ngCmdIdentity = 4,
    ngCmdLogon = 5,
    ngCmdError = 8,
    ngCmdCall = 9,
    ngCmdServerCall = 10,
    ngCmdAttach = 11,
    ngCmdServerCallError = 12,
    ngCmdChangePassword = 21,
    ngCmdMFA = 22,
};

constexpr size_t ngHeaderSize = 9;
// Length field of a kind-4 header; the reader ignores it.
constexpr uint32_t ngVariantLengthField = 16;

// A received packet.
struct TngPacket {
    uint8_t Kind = 0;
    uint16_t Command = 0;
    uint8_t Sequence = 0;
    uint32_t Length = 0;
    TngBytes Data;        // kind 1
    Variant Value;        // kind 4
    std::string FileName; // kind 2: the received file's full path
};
using TngPacketPtr = std::unique_ptr<TngPacket>;

// Writes the 9 header bytes (checksum first).
void ngEncodeHeader(uint8_t out[ngHeaderSize], uint8_t kind, uint16_t command, uint8_t sequence,
                    uint32_t length);
uint8_t ngHeaderChecksum(const uint8_t header[ngHeaderSize]);

// One request that waits for its reply.
struct TngWaitEntry {
    uint16_t Command = 0;
    uint8_t Sequence = 0;
    TngEvent Event;
    std::atomic<bool> Active{false};
    // Taken off the list by a release that has not finished setting the event yet.
    std::atomic<bool> Pending{false};
    TngPacketPtr Reply;
    std::thread::id Thread;
    TngWaitEntry() = default;
    TngWaitEntry(const TngWaitEntry&) = delete;
    TngWaitEntry& operator=(const TngWaitEntry&) = delete;
    ~TngWaitEntry()
    {
        while (Pending.load(std::memory_order_acquire))
            std::this_thread::yield();
    }
};

// The requests waiting for replies, with sequence numbers unique per command.
class TngWaitList
{
public:
    static constexpr const char* OverflowMessage = "Wait list overflow.";

    // Allocates the entry's sequence number and enters it.
    void Enter(TngWaitEntry& entry);
    // Removes the entry if it is still listed; true when it was.
    bool Remove(TngWaitEntry& entry);
    // Releases the first entry with that command and sequence (0 matches any), storing the packet;
    // command 0 releases every entry without a reply. Returns the released threads.
    std::vector<std::thread::id> Release(uint16_t command, uint8_t sequence, TngPacketPtr& packet);
    // Release of one entry (command not 0) without the list of threads; true when one matched.
    bool ReleaseOne(uint16_t command, uint8_t sequence, TngPacketPtr& packet);
    void MarkActive(uint16_t command, uint8_t sequence);
    void MarkAllActive();
    size_t Count() const;

private:
    mutable std::mutex lock_;
    std::vector<TngWaitEntry*> entries_;
    // The number of entries, for a look without the lock.
    std::atomic<size_t> listed_{0};
};

enum class TngPumpResult { OnePacket, Timeout, Closed, Quit, HandedOff };

// Pump modes of a waiting call.
enum : int { ngPumpNone = 0, ngPumpPaint = 1, ngPumpAll = 2 };

using TngPayloadWriter = std::function<void(TngTransport&)>;

// Packet framing and the request/reply engine over a TngTransport.
class TngMultiIO
{
public:
    static constexpr int64_t DefaultIncomingLimit = 65536;
    static constexpr int64_t DefaultIncomingFileLimit = 1048576;
    static constexpr int ReadinessPoll = 200;
    static constexpr const char* NoConversionPattern = "Data packet can't be converted to variant (%s).";
    static constexpr const char* FileTransferDisabledMessage = "File transfer is disabled on receiving side.";
    static constexpr const char* TempPrefix = "MIO";

    TngMultiIO(TngTransport* transport, int replyTimeout);
    virtual ~TngMultiIO();
    TngMultiIO(const TngMultiIO&) = delete;
    TngMultiIO& operator=(const TngMultiIO&) = delete;

    // The old transport is closed, detached and freed when owned.
    void SetTransport(TngTransport* transport);
    TngTransport* Transport() const { return transport_; }

    std::function<void(TngPacket&)> OnPacket;
    std::function<void(const std::exception&)> OnError;

    int ReplyTimeout;
    int PumpMode = ngPumpPaint;
    bool AnsiText = true;
    bool FileTransfer = false;
    int64_t OutgoingLimit = 0;
    int64_t IncomingLimit = DefaultIncomingLimit;
    int64_t IncomingFileLimit = DefaultIncomingFileLimit;
    std::string TempFolder;
    std::atomic<std::thread::id> OwnerThread;

    virtual void HandleError(const std::exception& e);
    virtual void PacketReceived(TngPacketPtr packet);
    virtual void TransportConnected() {}
    virtual void TransportDisconnected() {}
    virtual TngPacketPtr SendPacket(uint8_t kind, uint16_t command, uint8_t sequence, const void* buffer,
                                    int64_t size, bool waitReply, int timeout,
                                    const TngPayloadWriter& writer = nullptr, bool inlinePump = false);
    virtual Variant RequestVariant(uint16_t command, const Variant& value, int timeout = 0);
    virtual Variant RequestCommand(uint16_t command, uint32_t value, int timeout = 0);
    virtual Variant RequestFile(uint16_t command, const std::string& fileName, bool sendName,
                                int timeout = 0);
    virtual Variant RequestData(uint16_t command, const void* buffer, int64_t size, int timeout = 0);

    TngPacketPtr SendVariant(uint16_t command, const Variant& value, bool waitReply, int timeout = 0,
                             uint8_t sequence = 0);
    TngPacketPtr SendFile(uint16_t command, const std::string& fileName, bool sendName, int timeout,
                          bool waitReply, uint8_t sequence = 0);
    TngPacketPtr SendData(uint16_t command, const void* buffer, int64_t size, bool waitReply, int timeout = 0,
                          uint8_t sequence = 0);
    TngPacketPtr SendCommand(uint16_t command, uint32_t value, bool waitReply, int timeout = 0,
                             uint8_t sequence = 0);
    void ReplyValue(const TngPacket& request, uint32_t value);
    void ReplyVariant(const TngPacket& request, const Variant& value);

    // Reads one packet; none when the checksum fails (the transport is then closed).
    TngPacketPtr ReadPacket();
    Variant PacketToVariant(TngPacketPtr packet);
    void FreePacket(TngPacketPtr packet);
    std::string NewTempFileName();

    TngVariantStreamOptions StreamOptions() const;

    // Reads and dispatches packets until the timeout (negative: none), the transport closes, or,
    // with `returnAfterOne`, one packet was handled. `yieldToCaller`: the loop of a reading thread
    // (the listener) that leaves the connection to a waiting caller reading its own reply.
    // `until`: the event of the call waited for; the pump ends once it is set, also when work run
    // between packets (a nested call) read the reply.
    TngPumpResult PumpLoop(int timeout, bool returnAfterOne, int messageMode, bool yieldToCaller = false,
                           const TngEvent* until = nullptr);
    // Hands a packet to the request that waits for it; false (packet kept) when none matched.
    bool ReleaseWait(uint16_t command, uint8_t sequence, TngPacketPtr& packet,
                     std::vector<std::thread::id>* released = nullptr);
    void MarkActive(uint16_t command, uint8_t sequence) { waitList_.MarkActive(command, sequence); }
    void MarkAllActive() { waitList_.MarkAllActive(); }
    size_t WaitingCount() const { return waitList_.Count(); }

protected:
    // Called with every packet right after it was read, before it is matched or dispatched.
    virtual void PacketArrived(const TngPacket& packet) { (void)packet; }
    // True when the calling thread must read the transport itself while it waits.
    virtual bool WantsInlinePump() const { return false; }
    // True when the calling thread was told to stop pumping.
    virtual bool QuitSeen() const { return false; }
    // Waits for the entry's reply; the entry is no longer listed afterwards.
    void WaitForReply(TngWaitEntry& entry, int timeout, bool inlinePump);
    // True when a caller on this thread, which is not the reading thread, may read its reply
    // itself while no other thread reads (default: never).
    virtual bool MayReadDirectly() const { return false; }

    std::recursive_mutex sendLock_;
    std::mutex recvLock_;

private:
    // The read turn: the thread that reads packets and dispatches them while it holds it (one at a
    // time; the listener between two packets holds none). A caller that takes the free turn reads
    // for itself and for every other call, and dispatches server packets as the listener would.
    bool TryTakeTurn();
    // For the yielding loop: waits while a caller holds the turn; false when it gave up (closed,
    // quit, or the poll time passed) without taking it.
    bool TakeTurn(int timeout);
    // Wakes the waiting listener when it waits long or `wakeListener` asks for it.
    void ReleaseTurn(bool wakeListener = false);
    void WakeTurnWaiter();
    static constexpr int ShortTurnWait = 2;
    struct TTurnHold;
    // The reply wait of a caller that holds the turn; false when it read a packet for the
    // listener (handed off) before its reply came.
    bool ReadOwnReply(TngWaitEntry& entry, int timeout, int64_t& start);
    enum class TReader { Inline, Listener, Caller };
    TngPumpResult Pump(int timeout, bool returnAfterOne, int messageMode, TReader reader,
                       const TngEvent* until = nullptr);
    // Runs the packets that a caller read for the listener (on the listener, holding the turn).
    void DispatchHandedOff(TngTransport& t);
    bool HandedOffPending();

    TngTransport* transport_ = nullptr;
    TngWaitList waitList_;
    std::mutex turnLock_;
    std::condition_variable turnFree_;
    std::thread::id turnOwner_;
    int turnDepth_ = 0;
    int turnWaiters_ = 0;
    int turnPark_ = 1;
    uint64_t turnTakes_ = 0;
    std::mutex handOffLock_;
    std::deque<TngPacketPtr> handedOff_;
};

} // namespace kastelo
