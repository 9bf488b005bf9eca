#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/rpc/ngTransport.h"
#include "platform/win/NamedObjects.h"

namespace kastelo
{

// Ring buffer over a borrowed piece of shared memory: a 20-byte header (capacity, read
// position, write position, full flag, padding, state; 32-bit little-endian) and the data area.
// Consumed bytes are overwritten with 0x55.
class TngFifoEngine
{
public:
    static constexpr uint32_t HeaderSize = 20;
    static constexpr uint32_t MinSize = HeaderSize + 1;
    static constexpr uint8_t WipeByte = 0x55;
    static constexpr const char* MinSizePattern = "FIFO Engine: Buffer size must be at least %d bytes";
    static constexpr const char* InvalidStateMessage = "FIFO Engine: Invalid memory buffer state.";
    static constexpr const char* InvalidDistanceMessage = "FIFO Engine: Invalid distance.";

    virtual ~TngFifoEngine() = default;

    // Attaches to Size bytes at Place. Create: the header is zeroed and the capacity set;
    // otherwise the header is kept, and it must hold the capacity that Size fixes.
    void Attach(uint8_t* place, uint32_t size, bool create);
    // Writes the header of an empty ring buffer of Size bytes at Place.
    static void InitHeader(uint8_t* place, uint32_t size);
    void Detach();
    bool Attached() const { return header_ != nullptr; }

    virtual int Write(const void* buffer, int count);
    virtual int Read(void* buffer, int count);
    virtual void Clear();

    uint32_t Capacity() const { return capacity_; }
    bool IsEmpty() const;
    bool IsFull() const;
    uint32_t State() const;
    void SetState(uint32_t state);

protected:
    struct THeader {
        uint32_t Capacity, ReadPos, WritePos;
        bool Full;
    };
    // A snapshot of the header, checked against the capacity fixed at attach time.
    THeader Load() const;
    void Store(const THeader& h);
    uint32_t Advance(uint32_t pos, int64_t distance) const;

private:
    uint8_t* header_ = nullptr;
    uint8_t* data_ = nullptr;
    uint32_t capacity_ = 0;
};

// A ring buffer shared by two processes: the access mutex guards it, the read event is set
// while it holds data and the write event while it has room.
class TngSyncFifo : public TngFifoEngine
{
public:
    // Name: the ring buffer's name (mapping name + "_IN" or "_OUT"). Create as for Attach.
    void Open(const std::string& name, std::shared_ptr<TFileMapping> mapping, uint32_t offset, uint32_t size,
              bool create);
    void Close();
    // Leaves the ring buffer without marking it closed (the other side goes on using it).
    void Leave();

    int Write(const void* buffer, int count) override;
    int Read(void* buffer, int count) override;
    void Clear() override;

    TNamedEvent* ReadEvent() const { return readEvent_.get(); }
    TNamedEvent* WriteEvent() const { return writeEvent_.get(); }
    // Wait for the access mutex in ms.
    uint32_t WaitTime = 5000;

private:
    void UpdateEvents();
    // Holds the access mutex; releases it at the end of scope unless released already.
    struct TRelease {
        TNamedMutex& M;
        bool Held = true;
        void Now()
        {
            if (Held) M.Release();
            Held = false;
        }
        ~TRelease() { Now(); }
    };
    int UnlockAndSignal(TRelease& release, int result);
    std::shared_ptr<TFileMapping> mapping_;
    std::unique_ptr<TNamedMutex> accMutex_;
    std::unique_ptr<TNamedEvent> readEvent_;
    std::unique_ptr<TNamedEvent> writeEvent_;
};

// How long a reader's recent waits for input took, and the short spin before sleeping that this
// makes worth while: only while answers came within MaxSpinUs is the ring buffer watched without
// sleeping, for at most about twice the mean, and only while the machine has processors to
// spare. A spin that saw nothing leaves the next ones out, more of them each time; on a busy
// machine the answers also come late, the mean grows and the spinning stops.
class TngSpinEstimate
{
public:
    static constexpr uint32_t MaxSpinUs = 50;
    static constexpr uint32_t MaxSkip = 64;
    using TTime = std::chrono::steady_clock::time_point;
    // Spins while `ready` is false, if worth while; true when it became true. `start`: when the
    // wait began (Record takes it when a wait that follows ends with input). `spare`: whether the
    // machine has processors to spare.
    bool Spin(TTime start, const std::function<bool()>& ready, bool spare);
    void Record(TTime start);
    uint32_t MeanUs() const { return meanUs_.load(std::memory_order_relaxed); }

private:
    // Starts above the limit: a reader spins only after it saw fast answers.
    std::atomic<uint32_t> meanUs_{2 * MaxSpinUs};
    std::atomic<uint32_t> skip_{0};
    std::atomic<uint32_t> backoff_{1};
};

// The fixed 32-bit number a client writes first to a listener; the local server compares it.
// Both sides of the system must use this value.
inline constexpr uint32_t ngMemoryHelloNumber = 0x544D474E; // "NGMT"

// Byte transport between two processes of one user through named shared memory.
class TngMemoryTransport : public TngTransport
{
public:
    static constexpr const char* TransportName = "SharedMemory";
    static constexpr const char* NamePrefix = "NGMT";
    static constexpr const char* GlobalPrefix = "Global\\";
    static constexpr uint32_t ListenerRingSize = 24;
    static constexpr uint32_t ConnectionRingSize = 4096;
    static constexpr int HandshakeTimeout = 5000;
    static constexpr int AcceptReadTimeout = 10;
    static constexpr int ConnMutexTimeout = 10;
    static constexpr int DrainSteps = 30;
    static constexpr int DrainStepMs = 10;
    static constexpr int DefaultLivenessPeriod = 10000;
    static constexpr int PortRequiredCode = 1;
    static constexpr int NoListenerCode = 2;
    static constexpr const char* PortRequiredMessage = "MemoryTransport: required property Port is empty.";
    static constexpr const char* AlreadyAllocatedMessage = "MemoryTransport: buffers is aready allocated.";
    static constexpr const char* NoListenerPattern = "Unable to connect to memory port '%s'.";
    static constexpr const char* SystemErrorPattern = "Memory transport error %d: %s";
    static constexpr const char* TimeoutMessage = "Timeout expired.";
    static constexpr const char* NotRespondingMessage = "Server is not responding.";
    static constexpr const char* NotConnectedMessage = "Memory transport: client was not connected properly.";
    // Raised with code -1 when the other side closed or vanished.
    static constexpr const char* ClosedMessage = "-";

    TngMemoryTransport();
    ~TngMemoryTransport() override;

    // Objects in the caller's session (on) or reachable from other sessions (off).
    bool SessionLocal = true;
    // How often one side checks that the other side's process still holds its objects (ms).
    int LivenessPeriod = DefaultLivenessPeriod;

    void Connect() override;
    void Disconnect() override;
    void Listen() override;
    std::unique_ptr<TngTransport> Accept(int timeout) override;
    int RecvBuffer(void* buffer, int count) override;
    int SendBuffer(const void* buffer, int count) override;
    std::unique_ptr<TngTransport> Create() const override;
    bool CanRead(int timeout) override;
    bool CanWrite(int timeout) override;
    bool HasBufferedInput() override { return rpos_ < rlen_; }
    bool WaitReadable(int timeout, bool withBuffered) override;
    void InterruptWait() override;
    bool IsLocalPeer() override { return true; }

    // Name of a named object of this transport's port ("NGMT" + port + suffix).
    std::string ObjectName(const std::string& port, const std::string& suffix) const;
    // The connection number text "_%8.8X".
    static std::string ConnectionSuffix(uint32_t n);
    // The port text of the accepted connection (base port + "_%8.8X").
    const std::string& ConnectionPort() const { return connPort_; }
    uint8_t* MappingData() const { return mapping_ ? mapping_->Data() : nullptr; }

private:
    struct TRings {
        std::shared_ptr<TngSyncFifo> In, Out;
    };
    void Map(const std::string& port, uint32_t ringSize, bool create, bool client);
    // Closed: the ring buffers are marked closed and their readers woken; otherwise only left.
    void Unmap(bool closed = true);
    TRings Rings() const;
    bool Alive();
    // CanRead that also ends when `stop` is set.
    bool WaitInput(int timeout, const std::atomic<bool>* stop);
    // Closes a dead connection and raises why: a ring state that is neither attached nor closed
    // is a damaged header ("Invalid memory buffer state."), anything else the closed code -1.
    [[noreturn]] void RaiseDead();
    std::string CheckedPort() const;

    std::shared_ptr<TFileMapping> mapping_;
    std::shared_ptr<TngSyncFifo> in_, out_;
    mutable std::mutex ringsLock_;
    std::unique_ptr<TNamedMutex> connMutex_;
    uint32_t connections_ = 0;
    bool liveness_ = false;
    std::string peerMutex_;
    uint64_t lastCheck_ = 0;
    std::string connPort_;
    bool acceptedPending_ = false;
    bool listening_ = false;
    std::atomic<bool> dead_{false};
    std::atomic<bool> interrupt_{false};
    TngSpinEstimate spin_;
    // Received bytes not yet taken: small reads (the variant stream's) are served from one read
    // of the ring buffer instead of one locked ring access each. Wiped as they are taken.
    SecureBytes rbuf_;
    size_t rpos_ = 0;
    size_t rlen_ = 0;
};

} // namespace kastelo
