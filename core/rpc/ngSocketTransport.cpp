/*
 * Carries the transport's bytes over a TCP socket, either as a client, as a listener or as a
 * connection taken from a listener. Received bytes pass through one buffer that FillBuffer refills
 * only when it is empty, while end of stream and receive errors are remembered until RecvBuffer
 * reports them. Disconnecting only shuts the socket down; the descriptor is released later by
 * CloseFd, on reconnecting, listening or destruction. Failures surface as EIOTransportError.
 */
#include "core/rpc/ngSocketTransport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kastelo
{

namespace
{

constexpr const char* SocketErrorPattern = "TCP/IP socket error %d: %s";
constexpr const char* DefaultHost = "127.0.0.1";

std::string AddressText(const sockaddr_storage& sa, std::string* port)
{
    char host[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        if (port) *port = std::to_string(ntohs(in->sin_port));
    } else if (sa.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        if (port) *port = std::to_string(ntohs(in6->sin6_port));
    }
    std::string text = host;
    if (text.rfind("::ffff:", 0) == 0) text = text.substr(7);
    return text;
}

} // namespace

TngSocketTransport::TngSocketTransport() : rbuf_(ReceiveBufferSize)
{
    SetName(TransportName);
    SetBuffered(true);
}

// Takes ownership of a descriptor that is already connected; connected_ makes Connect return early
// instead of dialling.
TngSocketTransport::TngSocketTransport(int acceptedFd) : TngSocketTransport()
{
    fd_ = acceptedFd;
    connected_ = true;
}

TngSocketTransport::~TngSocketTransport()
{
    Flush(true);
    Close();
    // Disconnect leaves the descriptor allocated, so it has to be released here.
    CloseFd();
}

void TngSocketTransport::CloseFd()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Unread bytes and the end or error state belong to the old connection and must not show up on
    // the next one.
    rpos_ = rlen_ = 0;
    eof_ = false;
    error_ = 0;
}

void TngSocketTransport::ApplyTimeouts()
{
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 µs.
    timeval tv{IOTimeout / 1000, (IOTimeout % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TngSocketTransport::RaiseSocketError(int err, bool close)
{
    if (close) Close();
    // A reset or broken pipe is reported with the common closed code, so callers can tell a lost
    // connection from other errors; the text still describes the original error.
    const int code = (err == ECONNRESET || err == EPIPE) ? EIOTransportError::ClosedCode : err;
    throw EIOTransportError(FormatMessage(SocketErrorPattern, {std::to_string(code), std::strerror(err)}),
                            code);
}

void TngSocketTransport::Connect()
{
    if (fd_ >= 0 && connected_ && !listening_) return; // an accepted connection is open already
    CloseFd();
    listening_ = false;
    const std::string host = Host().empty() ? DefaultHost : Host();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), Port().c_str(), &hints, &res);
    if (rc != 0)
        throw EIOTransportError(FormatMessage(SocketErrorPattern, {std::to_string(rc), gai_strerror(rc)}),
                                rc);
    int lastErr = ECONNREFUSED;
    // Tries the resolved addresses in order and keeps the first that connects. If none does, the
    // error of the last attempt is raised.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            fd_ = fd;
            connected_ = true;
            break;
        }
        lastErr = errno;
        ::close(fd);
    }
    freeaddrinfo(res);
    if (fd_ < 0) RaiseSocketError(lastErr, false);
    ApplyTimeouts();
    // Without buffering, small writes go straight to the socket, and TCP_NODELAY stops the system
    // from holding them back to merge them.
    if (!Buffered()) {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

void TngSocketTransport::Disconnect()
{
    // The descriptor stays allocated until the transport is destroyed or reconnected, so that a
    // thread still waiting on it never sees a reused number; shutting down wakes that thread.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    connected_ = false;
}

void TngSocketTransport::Listen()
{
    CloseFd();
    const std::string host = Host().empty() ? DefaultHost : Host();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    // Port 0 lets the system choose a free port; the number it chose is read back below and stored
    // with SetPort.
    const std::string port = Port().empty() ? "0" : Port();
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0)
        throw EIOTransportError(FormatMessage(SocketErrorPattern, {std::to_string(rc), gai_strerror(rc)}),
                                rc);
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    // Saved at once because later calls, such as freeaddrinfo, may change errno.
    int err = errno;
    if (fd >= 0) {
        // Allows binding again soon after a restart, while old connections on the port are still
        // in TIME_WAIT.
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
            err = errno;
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) RaiseSocketError(err, false);
    fd_ = fd;
    listening_ = true;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        std::string bound;
        AddressText(sa, &bound);
        SetPort(bound);
    }
}

// Waits up to the timeout for one client and returns it as an opened transport of its own,
// carrying the peer's address and this listener's I/O timeout. Null means that no connection was
// obtained this time, and the caller may try again.
std::unique_ptr<TngTransport> TngSocketTransport::Accept(int timeout)
{
    if (fd_ < 0 || !listening_) throw EIOTransportError(NotOpenMessage);
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout);
    if (rc <= 0 || !(p.revents & POLLIN)) return nullptr;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        // The client may have gone between poll and accept, or a signal interrupted the call;
        // neither is a failure of the listener.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return nullptr;
        RaiseSocketError(errno, false);
    }
    std::unique_ptr<TngSocketTransport> t(new TngSocketTransport(fd));
    std::string port;
    t->SetHost(AddressText(sa, &port));
    t->SetPort(port);
    t->IOTimeout = IOTimeout;
    t->ApplyTimeouts();
    t->Open();
    return t;
}

// Returns true when there is something to report: unread bytes, end of stream or an error. False
// means that nothing has arrived yet. Unread bytes are never overwritten, since the socket is read
// only once the buffer is used up.
bool TngSocketTransport::FillBuffer(int flags)
{
    // Lock held by the caller.
    if (rlen_ > rpos_ || eof_ || error_) return true;
    rpos_ = rlen_ = 0;
    ssize_t n;
    do
        n = ::recv(fd_, rbuf_.data(), rbuf_.size(), flags);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        rlen_ = static_cast<size_t>(n);
        return true;
    }
    if (n == 0) {
        eof_ = true;
        return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    error_ = errno;
    return true;
}

// Returns at most what is buffered, so a caller may get fewer bytes than it asked for: with 10
// bytes buffered, a request for 4 leaves 6 for the next call. End of stream and errors are raised
// only after the buffered bytes have been consumed.
int TngSocketTransport::RecvBuffer(void* buffer, int count)
{
    if (count == 0) {
        // Lets a closed connection show without consuming data.
        if (rlen_ > rpos_) return 0;
        FillBuffer(MSG_DONTWAIT);
    } else {
        FillBuffer(0);
    }
    if (rlen_ == rpos_) {
        if (eof_) {
            Close();
            throw EIOTransportError("-", EIOTransportError::ClosedCode);
        }
        if (error_) {
            const int err = error_;
            // Cleared before raising so that the same error is not reported twice.
            error_ = 0;
            RaiseSocketError(err, true);
        }
        return 0;
    }
    const size_t take = std::min(static_cast<size_t>(count), rlen_ - rpos_);
    std::memcpy(buffer, rbuf_.data() + rpos_, take);
    rpos_ += take;
    return static_cast<int>(take);
}

// May send only part of the data and returns the number of bytes taken; 0 means the send timeout
// passed without progress. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead
// of a signal that would end the process.
int TngSocketTransport::SendBuffer(const void* buffer, int count)
{
    ssize_t n;
    do
        n = ::send(fd_, buffer, static_cast<size_t>(count), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN) return 0;
        RaiseSocketError(errno, true);
    }
    return static_cast<int>(n);
}

// Makes a new, unconnected transport for the same host, port and I/O timeout; the socket and
// buffered data stay with this one.
std::unique_ptr<TngTransport> TngSocketTransport::Create() const
{
    auto t = std::make_unique<TngSocketTransport>();
    t->SetHost(Host());
    t->SetPort(Port());
    t->IOTimeout = IOTimeout;
    return t;
}

// True also when the transport is closed, ended or failed, so that the caller goes on to read and
// gets the error there. The poll runs without the lock, so other threads can use or close the
// transport meanwhile.
bool TngSocketTransport::CanRead(int timeout)
{
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        if (fd_ < 0 || !Active() || rlen_ > rpos_ || eof_ || error_) return true;
    }
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do
        rc = ::poll(&p, 1, timeout);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    // What arrived is taken at once, so that the read that follows needs no further wait.
    std::lock_guard<std::recursive_mutex> guard(Lock());
    // The transport may have been closed during the poll, hence the second check. Another thread
    // may also have taken the bytes already, so this read must not block.
    if (Active()) FillBuffer(MSG_DONTWAIT);
    return true;
}

bool TngSocketTransport::CanWrite(int)
{
    // Sends block at most for the socket's send timeout (the I/O timeout), set when it opens.
    return true;
}

std::string TngSocketTransport::GetLocalAddress()
{
    if (fd_ < 0) return {};
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
    return AddressText(sa, nullptr);
}

bool TngSocketTransport::IsLocalPeer()
{
    // An empty host counts as local because Connect and Listen replace it with the loopback
    // address.
    if (Host() == "127.0.0.1" || Host() == "::1" || Host().empty()) return true;
    const std::string local = GetLocalAddress();
    return !Host().empty() && local.find(Host()) != std::string::npos;
}

} // namespace kastelo
