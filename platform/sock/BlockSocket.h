#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace kastelo
{

// Socket error numbers as the remote-call layer branches on them (Winsock numbering).
enum : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAEOPNOTSUPP = 10045,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
    // A failure inside the TLS layer; its own error code tells more.
    WSASYSNOTREADY = 10091,
    WSAHOST_NOT_FOUND = 11001,
    WSATRY_AGAIN = 11002,
    WSANO_RECOVERY = 11003,
    WSANO_DATA = 11004,
};

// The socket error number of an errno value (0 for 0).
int SocketErrorFromErrno(int err);
// The socket error number of a getaddrinfo result.
int SocketErrorFromResolver(int rc);
// The description text of a socket error number.
std::string SocketErrorDesc(int code);

// True for an IPv6 address literal (with or without brackets).
bool IsIP6Literal(const std::string& host);
// The numeric address with a leading "::ffff:" of an IPv4-mapped address removed.
std::string StripMappedPrefix(const std::string& address);

// A blocking TCP socket. Every operation leaves its outcome in LastError (0: success) and never
// throws; the owner decides what an error means.
// A wake-up for a thread waiting on a socket (an event descriptor): Wake ends the wait of
// TBlockSocket::CanReadOrWoken, also one that begins after it.
class TPollWake
{
public:
    TPollWake();
    ~TPollWake();
    TPollWake(const TPollWake&) = delete;
    TPollWake& operator=(const TPollWake&) = delete;
    void Wake();
    // True when a wake was pending; it is taken.
    bool Take();
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

class TBlockSocket
{
public:
    enum TFamily { sfAny, sfIP4 };

    TBlockSocket();
    explicit TBlockSocket(int acceptedFd);
    ~TBlockSocket();
    TBlockSocket(const TBlockSocket&) = delete;
    TBlockSocket& operator=(const TBlockSocket&) = delete;

    TFamily Family = sfAny;
    // Read and write timeouts of the blocking calls in ms (0: none).
    int Timeout = 0;

    // Atomic: a thread may wait for input while another sends (each sets it).
    std::atomic<int> LastError{0};
    std::string LastErrorDesc() const { return SocketErrorDesc(LastError); }
    void SetLastError(int code) { LastError = code; }

    int Socket() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }

    // Resolves the host in the family and connects to the first address that answers.
    void Connect(const std::string& host, const std::string& port);
    // Binds to the host and port; an IPv6 socket is dual-stack (IPV6_V6ONLY off).
    void Bind(const std::string& host, const std::string& port);
    void Listen(int backlog = 64);
    // True when a connection is waiting within the timeout (ms).
    bool CanAccept(int timeout);
    // Accepts a waiting connection; the new descriptor, or -1 with LastError set.
    int Accept();

    // Readiness waits in ms (negative: no limit). A wait error sets LastError.
    bool CanRead(int timeout);
    // CanRead that also ends when the wake is set (`woken`; the wake is then taken). A wait
    // error goes to `error`, not LastError: the wait may run while another thread sends.
    bool CanReadOrWoken(int timeout, TPollWake& wake, bool& woken, int& error);
    bool CanWrite(int timeout);
    // With noWait the call does not block: -1 with LastError WSAEWOULDBLOCK when it would.
    int RecvBuffer(void* buffer, int count, bool noWait = false);
    int SendBuffer(const void* buffer, int count, bool noWait = false);
    // Peeks without blocking: 1 when data waits, 0 when the peer closed, -1 when nothing waits.
    int PeekState();

    void SetNoDelay(bool on);
    void SetLinger(bool on, int seconds);
    void ApplyTimeout();

    // Stops both directions (wakes a thread that waits on the socket); the descriptor stays.
    void Shutdown();
    void CloseSocket();

    std::string GetLocalSinIP() const;
    std::string GetLocalSinPort() const;
    std::string GetRemoteSinIP() const;
    std::string GetRemoteSinPort() const;

    // Host name of a numeric address (reverse lookup); the address itself when there is none.
    static std::string ResolveIPToName(const std::string& ip);

private:
    bool Fail(int err);
    int fd_ = -1;
};

} // namespace kastelo
