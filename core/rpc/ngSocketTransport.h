#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/rpc/ngTransport.h"

namespace kastelo
{

// Plain TCP transport with blocking sockets: the loopback transport of tests and of the server
// stand-in. An empty host means 127.0.0.1 for both connecting and listening. Port "0" in Listen
// binds a free port, which Port() then reports.
class TngSocketTransport : public TngTransport
{
public:
    static constexpr const char* TransportName = "Socket";
    static constexpr size_t ReceiveBufferSize = 65536;

    TngSocketTransport();
    ~TngSocketTransport() override;

    void Connect() override;
    void Disconnect() override;
    void Listen() override;
    std::unique_ptr<TngTransport> Accept(int timeout) override;
    int RecvBuffer(void* buffer, int count) override;
    int SendBuffer(const void* buffer, int count) override;
    std::unique_ptr<TngTransport> Create() const override;
    bool CanRead(int timeout) override;
    bool CanWrite(int timeout) override;
    std::string GetLocalAddress() override;
    bool IsLocalPeer() override;

private:
    explicit TngSocketTransport(int acceptedFd);
    [[noreturn]] void RaiseSocketError(int err, bool close);
    void CloseFd();
    void ApplyTimeouts();
    // Receives into the buffer when it is empty; false when nothing was there (non-blocking).
    bool FillBuffer(int flags);

    int fd_ = -1;
    bool listening_ = false;
    bool connected_ = false;
    SecureBytes rbuf_; // received bytes: wiped on release
    size_t rpos_ = 0;
    size_t rlen_ = 0;
    bool eof_ = false; // the peer closed; reported by the next receive
    int error_ = 0;    // a receive error, reported by the next receive
};

} // namespace kastelo
