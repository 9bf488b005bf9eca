#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/rpc/ngErrors.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Subscription.h"

namespace kastelo
{

class TngMultiIO;

// Abstract byte transport under the remote-call framing. Reads and writes go through the stream
// interface so that buffer reads and writes work on it.
class TngTransport : public TStream
{
public:
    static constexpr int DefaultIOTimeout = 5000;
    static constexpr size_t WriteBufferLimit = 65535;
    static constexpr const char* NotOpenMessage = "Transport is not open.";
    static constexpr const char* TooBigMessage = ngTooBigMessage;

    using TransportEvent = THook<void(TngTransport&)>;

    TngTransport();
    ~TngTransport() override;
    TngTransport(const TngTransport&) = delete;
    TngTransport& operator=(const TngTransport&) = delete;

    // Stream operations.
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;

    void Flush(bool discard = false);
    void SetBuffered(bool on);
    bool Buffered() const { return buffered_; }
    void SetReadLimit(int64_t limit);

    void SetActive(bool on);
    bool Active() const { return active_.load(); }
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    bool CheckAlive(int timeout);
    // The error that made a read or write close the transport (empty after a plain close by the
    // peer); cleared when the transport opens again.
    std::string CloseReason() const;

    void SetHost(const std::string& host) { host_ = host; }
    void SetPort(const std::string& port) { port_ = port; }
    const std::string& Host() const { return host_; }
    const std::string& Port() const { return port_; }
    const std::string& Name() const { return name_; }

    int IOTimeout = DefaultIOTimeout;
    // True: the TngMultiIO that drops this transport frees it.
    bool OwnedByMultiIO = true;
    TransportEvent OnAfterConnect;
    TransportEvent OnAfterDisconnect;

    // Transport operations.
    virtual void Connect() = 0;
    virtual void Disconnect() = 0;
    virtual void Listen() = 0;
    virtual std::unique_ptr<TngTransport> Accept(int timeout) = 0;
    virtual int RecvBuffer(void* buffer, int count) = 0;
    virtual int SendBuffer(const void* buffer, int count) = 0;
    virtual std::unique_ptr<TngTransport> Create() const = 0;
    virtual bool CanRead(int timeout) = 0;
    virtual bool CanWrite(int timeout) = 0;
    // Waits up to `timeout` ms for input without taking any of it from the connection, so that
    // another thread that reads at the same time still sees it; false also when InterruptWait
    // ended the wait (or came before it). `withBuffered`: received bytes not yet worked off count
    // as input. Default: CanRead, which consumes nothing and cannot be interrupted.
    virtual bool WaitReadable(int timeout, bool withBuffered)
    {
        (void)withBuffered;
        return CanRead(timeout);
    }
    virtual void InterruptWait() {}
    // True when input was taken from the connection but not read yet (a wait on the connection
    // would not see it).
    virtual bool HasBufferedInput() { return false; }
    virtual std::string GetLocalAddress() { return {}; }
    virtual bool IsLocalPeer() { return host_ == GetLocalAddress(); }
    virtual std::string GetPeerName() { return host_; }

protected:
    friend class TngMultiIO;
    std::recursive_mutex& Lock() { return lock_; }
    void SetName(std::string name) { name_ = std::move(name); }
    // Attached TngMultiIO (borrowed); set by TngMultiIO::SetTransport.
    TngMultiIO* MultiIO_ = nullptr;
    // Command and sequence of the packet whose payload is being read; while set, reads mark the
    // request that waits for it as active.
    std::atomic<bool> readingPacket_{false};
    uint16_t readingCommand_ = 0;
    uint8_t readingSequence_ = 0;

private:
    int64_t WriteDirect(const uint8_t* data, int64_t count);

    std::recursive_mutex lock_;
    std::atomic<bool> active_{false};
    std::mutex activeChange_;
    bool buffered_ = false;
    SecureBytes writeBuffer_; // may hold credentials: wiped on release
    int64_t readCount_ = 0;
    int64_t readLimit_ = 0;
    std::string host_;
    std::string port_;
    std::string name_ = "Unknown";
    mutable std::mutex reasonLock_;
    std::string closeReason_;
    // Closes after a failed read or write, keeping what went wrong.
    void CloseAfter(std::exception_ptr error);
};

} // namespace kastelo
