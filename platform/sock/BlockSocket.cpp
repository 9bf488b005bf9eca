/*
 * Wraps a blocking TCP descriptor and turns the results of POSIX socket and resolver calls into
 * Winsock-numbered errors. An owner either connects, or binds, listens and accepts; an accepted
 * descriptor can be given to a new TBlockSocket, which then closes it. Most operations clear
 * LastError on entry, so it has to be read before the next call. The readiness waits rest on poll.
 * The one that also watches a TPollWake hands its error back through a parameter, which leaves
 * LastError to a thread that is sending meanwhile.
 */
#include "platform/sock/BlockSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kastelo
{

namespace
{

struct TErrorText {
    int Code;
    const char* Text;
};

// SocketErrorDesc scans this table from the top and takes the first match; a code without a row
// gets a generic text with its number.
constexpr TErrorText ErrorTexts[] = {
    {WSAEINTR, "Interrupted system call"},
    {WSAEBADF, "Bad file number"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Operation would block"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation already in progress"},
    {WSAENOTSOCK, "Socket operation on nonsocket"},
    {WSAEDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, "Protocol wrong type for socket"},
    {WSAENOPROTOOPT, "Protocol not available"},
    {WSAEPROTONOSUPPORT, "Protocol not supported"},
    {WSAEOPNOTSUPP, "Operation not supported on socket"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol family"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Can't assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEISCONN, "Socket is already connected"},
    {WSAENOTCONN, "Socket is not connected"},
    {WSAESHUTDOWN, "Can't send after socket shutdown"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSASYSNOTREADY, "Network subsystem is unusable"},
    {WSAHOST_NOT_FOUND, "Host not found"},
    {WSATRY_AGAIN, "Non-authoritative host not found"},
    {WSANO_RECOVERY, "Non-recoverable error"},
    {WSANO_DATA, "Valid name, no data record of requested type"},
};

// A family other than IPv4 or IPv6 leaves the host empty and the port at "0".
std::string AddressOf(const sockaddr_storage& sa, std::string* port)
{
    char host[INET6_ADDRSTRLEN] = {};
    uint16_t p = 0;
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        // Ports are kept in network byte order: the bytes 0x01 0xBB become 443.
        p = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        p = ntohs(in6->sin6_port);
    }
    if (port) *port = std::to_string(p);
    // A dual-stack socket shows IPv4 peers as mapped IPv6 addresses; cutting the prefix makes them
    // read like plain IPv4.
    return StripMappedPrefix(host);
}

std::string Unbracket(const std::string& host)
{
    // Only a full pair is removed: "[::1]" gives "::1", but "[::1" stays as it is. The size test
    // comes first because front() on an empty string is undefined.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// False with err 0 means that the time ran out; false with err set means that poll itself failed.
bool WaitFor(int fd, short events, int timeout, int& err)
{
    pollfd p{fd, events, 0};
    int rc;
    do
        rc = ::poll(&p, 1, timeout < 0 ? -1 : timeout);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        err = SocketErrorFromErrno(errno);
        return false;
    }
    err = 0;
    // A hang-up or error counts as readable: the following receive reports it.
    return rc > 0 && (p.revents & (events | POLLERR | POLLHUP));
}

} // namespace

// Several errno values share one number, so the original errno cannot be recovered from the
// result.
int SocketErrorFromErrno(int err)
{
    switch (err) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAEBADF;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    // On Linux EAGAIN has this same value, so a blocking receive or send that exceeds its timeout
    // lands here too.
    case EWOULDBLOCK:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEINPROGRESS;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
    // Writing to a peer that has gone gives EPIPE; callers see it as a reset connection.
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    default:
        return WSAEINVAL;
    }
}

int SocketErrorFromResolver(int rc)
{
    switch (rc) {
    case 0:
        return 0;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_FAIL:
        return WSANO_RECOVERY;
    case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
        return WSAENOBUFS;
    case EAI_SYSTEM:
        // The resolver leaves the cause in errno here, so this function has to run before another
        // call can change it.
        return SocketErrorFromErrno(errno);
#ifdef EAI_NODATA
    case EAI_NODATA:
        return WSANO_DATA;
#endif
    default:
        return WSAHOST_NOT_FOUND;
    }
}

std::string SocketErrorDesc(int code)
{
    if (code == 0) return {};
    for (const auto& e : ErrorTexts)
        if (e.Code == code) return e.Text;
    // For example, 10092 has no row and gives "Other Winsock error (10092)".
    return "Other Winsock error (" + std::to_string(code) + ")";
}

bool IsIP6Literal(const std::string& host)
{
    in6_addr a{};
    // Parses the text without any lookup, so a host name or a dotted IPv4 address gives false.
    return inet_pton(AF_INET6, Unbracket(host).c_str(), &a) == 1;
}

std::string StripMappedPrefix(const std::string& address)
{
    constexpr const char* Prefix = "::ffff:";
    // The dot test limits the cut to the dotted form: "::ffff:a.b.c.d" becomes "a.b.c.d", while
    // "::ffff:1:2" stays whole. The prefix is 7 characters long, and the size test makes sure that
    // something follows it.
    if (address.size() > 7 && strncasecmp(address.c_str(), Prefix, 7) == 0 &&
        address.find('.') != std::string::npos)
        return address.substr(7);
    return address;
}

namespace
{

// A peer that closes its end makes the next write raise SIGPIPE, which would end the process;
// TLS writes go through the library's own socket calls, which cannot pass MSG_NOSIGNAL. A
// broken pipe is reported as the write's error instead. A handler the program installed stays.
void IgnoreBrokenPipes()
{
    // The check runs once per process, when the first socket is built, so a SIGPIPE setting that
    // the program makes later is not undone.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {
        };
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            std::signal(SIGPIPE, SIG_IGN);
    });
}

} // namespace

TBlockSocket::TBlockSocket()
{
    IgnoreBrokenPipes();
}

// Takes ownership: the destructor closes the descriptor. Timeout has no effect on it until
// ApplyTimeout is called.
TBlockSocket::TBlockSocket(int acceptedFd) : fd_(acceptedFd)
{
    IgnoreBrokenPipes();
}

TBlockSocket::~TBlockSocket()
{
    CloseSocket();
}

// Expects an errno value. Numbers that are already translated go straight to LastError;
// WSAENOTSOCK passed here would come out as WSAEINVAL.
bool TBlockSocket::Fail(int err)
{
    LastError = SocketErrorFromErrno(err);
    return false;
}

void TBlockSocket::ApplyTimeout()
{
    if (fd_ < 0) return;
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 µs; 0 becomes a zero timeval, which means no limit. Changing
    // Timeout on an open socket does nothing until this runs again.
    tv.tv_sec = Timeout / 1000;
    tv.tv_usec = (Timeout % 1000) * 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Tries the resolved addresses in order and keeps the first descriptor that connects. When none
// does, fd_ stays -1 and LastError holds the error of the last attempt.
void TBlockSocket::Connect(const std::string& host, const std::string& port)
{
    CloseSocket();
    LastError = 0;
    addrinfo hints{};
    hints.ai_family = Family == sfIP4 ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(Unbracket(host).c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        LastError = SocketErrorFromResolver(rc);
        return;
    }
    int err = ECONNREFUSED;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            // An address family that the system lacks is reported as WSAENOTSOCK, not
            // WSAEAFNOSUPPORT; Bind does the same.
            err = (errno == EAFNOSUPPORT) ? ENOTSOCK : errno;
            continue;
        }
        int rcc;
        do
            rcc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        while (rcc != 0 && errno == EINTR);
        if (rcc == 0) {
            fd_ = fd;
            break;
        }
        // Saved before close, which may change errno.
        err = errno;
        ::close(fd);
    }
    freeaddrinfo(res);
    if (fd_ < 0) {
        Fail(err);
        return;
    }
    // The timeouts are options of the descriptor, so each new connection needs them set again.
    ApplyTimeout();
}

void TBlockSocket::Bind(const std::string& host, const std::string& port)
{
    CloseSocket();
    LastError = 0;
    addrinfo hints{};
    hints.ai_family = Family == sfIP4 ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    // An empty port is passed as "0", which lets the kernel pick one; GetLocalSinPort then tells
    // which.
    const int rc = getaddrinfo(Unbracket(host).c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
    if (rc != 0) {
        LastError = SocketErrorFromResolver(rc);
        return;
    }
    // Only the first resolved address is used, unlike in Connect.
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        Fail(errno == EAFNOSUPPORT ? ENOTSOCK : errno);
        freeaddrinfo(res);
        return;
    }
    int one = 1, zero = 0;
    // Lets a restarted listener take its port while old connections still sit in TIME_WAIT. Both
    // options have to be set before bind to count.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
        Fail(errno);
        ::close(fd);
    } else {
        // Set only after bind has succeeded, so a failed Bind leaves the socket closed.
        fd_ = fd;
    }
    freeaddrinfo(res);
}

void TBlockSocket::Listen(int backlog)
{
    LastError = 0;
    if (fd_ < 0) {
        LastError = WSAENOTSOCK;
        return;
    }
    if (::listen(fd_, backlog) != 0) Fail(errno);
}

bool TBlockSocket::CanAccept(int timeout)
{
    // A pending connection makes a listening socket readable, so the read wait serves here too.
    return CanRead(timeout);
}

// The caller owns the returned descriptor. The peer's address is not fetched here; GetRemoteSinIP
// asks for it later.
int TBlockSocket::Accept()
{
    LastError = 0;
    int fd;
    do
        fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) Fail(errno);
    return fd;
}

// True does not promise data: it also comes when the peer has closed, and the next receive then
// returns 0. False with LastError 0 is a timeout.
bool TBlockSocket::CanRead(int timeout)
{
    LastError = 0;
    if (fd_ < 0) {
        LastError = WSAENOTSOCK;
        return false;
    }
    int err = 0;
    const bool ready = WaitFor(fd_, POLLIN, timeout, err);
    LastError = err;
    return ready;
}

// Non-blocking, so that Take returns at once when no wake is pending. If the descriptor cannot be
// created, Wake does nothing and Take gives false.
TPollWake::TPollWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TPollWake::~TPollWake()
{
    if (fd_ >= 0) ::close(fd_);
}

void TPollWake::Wake()
{
    const uint64_t one = 1;
    // Adds 1 to the event counter, which stays readable until Take; that is why a wake sent before
    // the wait begins still ends it.
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

bool TPollWake::Take()
{
    uint64_t n = 0;
    // One read returns the whole count and resets it to 0: after three calls of Wake, the first
    // Take gives true and the next gives false.
    return fd_ >= 0 && ::read(fd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n > 0;
}

bool TBlockSocket::CanReadOrWoken(int timeout, TPollWake& wake, bool& woken, int& error)
{
    woken = false;
    error = 0;
    if (fd_ < 0) {
        error = WSAENOTSOCK;
        return false;
    }
    // Without a wake descriptor this is a plain wait that only the socket, the timeout or an error
    // can end.
    if (wake.Fd() < 0) return WaitFor(fd_, POLLIN, timeout, error);
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
    int rc;
    do
        rc = ::poll(p, 2, timeout < 0 ? -1 : timeout);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        error = SocketErrorFromErrno(errno);
        return false;
    }
    // One poll can report both descriptors, so woken may be set while the result is true as well;
    // callers have to look at both.
    if (p[1].revents & POLLIN) woken = wake.Take();
    // A hang-up or error counts as readable: the following receive reports it.
    return rc > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP));
}

bool TBlockSocket::CanWrite(int timeout)
{
    LastError = 0;
    if (fd_ < 0) {
        LastError = WSAENOTSOCK;
        return false;
    }
    int err = 0;
    // A hang-up or error also counts as ready, and the following send reports it.
    const bool ready = WaitFor(fd_, POLLOUT, timeout, err);
    LastError = err;
    return ready;
}

// A result of 0 has two meanings: with LastError 0 the peer closed its end, otherwise the receive
// failed. A blocking call that exceeds its timeout also returns 0, with WSAEWOULDBLOCK; -1 is kept
// for noWait.
int TBlockSocket::RecvBuffer(void* buffer, int count, bool noWait)
{
    LastError = 0;
    ssize_t n;
    do
        n = ::recv(fd_, buffer, static_cast<size_t>(count), noWait ? MSG_DONTWAIT : 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        const bool would = noWait && (errno == EAGAIN || errno == EWOULDBLOCK);
        Fail(errno);
        return would ? -1 : 0;
    }
    return static_cast<int>(n);
}

// May take fewer bytes than count: a result of 300 for 1000 leaves 700 for the caller to send.
// Failures are returned as in RecvBuffer.
int TBlockSocket::SendBuffer(const void* buffer, int count, bool noWait)
{
    LastError = 0;
    ssize_t n;
    do
        n = ::send(fd_, buffer, static_cast<size_t>(count), MSG_NOSIGNAL | (noWait ? MSG_DONTWAIT : 0));
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        const bool would = noWait && (errno == EAGAIN || errno == EWOULDBLOCK);
        Fail(errno);
        return would ? -1 : 0;
    }
    return static_cast<int>(n);
}

int TBlockSocket::PeekState()
{
    LastError = 0;
    // The byte is only peeked at and stays queued, so the next RecvBuffer still delivers it.
    char c;
    ssize_t n;
    do
        n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) return 1;
    if (n == 0) return 0;
    // A real error also returns -1; LastError, which stays 0 when nothing waits, tells the two
    // apart.
    if (errno != EAGAIN && errno != EWOULDBLOCK) Fail(errno);
    return -1;
}

void TBlockSocket::SetNoDelay(bool on)
{
    int v = on ? 1 : 0;
    // A closed socket is skipped silently, and success does not clear an earlier LastError.
    if (fd_ >= 0 && setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) Fail(errno);
}

void TBlockSocket::SetLinger(bool on, int seconds)
{
    // Switched on with 0 seconds, closing discards unsent data and resets the connection.
    linger l{on ? 1 : 0, seconds};
    if (fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) Fail(errno);
}

void TBlockSocket::Shutdown()
{
    // Since fd_ stays open, its number cannot be given to another file while a thread still waits
    // on it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TBlockSocket::CloseSocket()
{
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the socket as closed, so a second call, such as the destructor's, cannot close a
        // number that has since been reused.
        fd_ = -1;
    }
}

namespace
{
// The address (Port null) or the port of a socket's own end or of its peer's; empty when unknown.
std::string EndOf(int Fd, bool Peer, std::string* Port)
{
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    auto* p = reinterpret_cast<sockaddr*>(&sa);
    // On failure Port is not written, so the port getters return their empty string.
    if (Fd < 0 || (Peer ? getpeername(Fd, p, &len) : getsockname(Fd, p, &len)) != 0) return {};
    return AddressOf(sa, Port);
}
} // namespace

std::string TBlockSocket::GetLocalSinIP() const
{
    return EndOf(fd_, false, nullptr);
}

std::string TBlockSocket::GetLocalSinPort() const
{
    std::string port;
    EndOf(fd_, false, &port);
    return port;
}

std::string TBlockSocket::GetRemoteSinIP() const
{
    return EndOf(fd_, true, nullptr);
}

std::string TBlockSocket::GetRemoteSinPort() const
{
    std::string port;
    EndOf(fd_, true, &port);
    return port;
}

std::string TBlockSocket::ResolveIPToName(const std::string& ip)
{
    addrinfo hints{};
    // Bars a name lookup: text that is not a numeric address fails here and is returned unchanged.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(Unbracket(ip).c_str(), nullptr, &hints, &res) != 0) return ip;
    char name[NI_MAXHOST] = {};
    // NI_NAMEREQD turns a missing name into an error; without it the numeric text would come back
    // as if it were a name.
    const int rc = getnameinfo(res->ai_addr, res->ai_addrlen, name, sizeof name, nullptr, 0, NI_NAMEREQD);
    freeaddrinfo(res);
    return rc == 0 ? std::string(name) : ip;
}

} // namespace kastelo
