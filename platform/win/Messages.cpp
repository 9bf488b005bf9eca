/*
 * Carries window messages between threads and processes as Unix datagrams, with a socket file per
 * endpoint named after its handle. An endpoint first binds its socket, then adds a symbolic link
 * (the same name plus ".i") whose target text holds its kind and class name; searches and
 * broadcasts scan the folder for these links. Posting sends one datagram and returns, while
 * sending goes through a per-thread reply socket and waits for an answer with the same sequence
 * number. The receiver drains its socket, runs the handler on what it accepts and sends the result
 * back if asked. The peer check, the cached folder and the table of local endpoints are shared
 * between threads, each under its own mutex.
 */
#include "platform/win/Messages.h"

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/rtl/Clock.h"
#include "platform/win/NamedObjects.h"
#include "platform/win/Processes.h"

namespace kastelo
{

namespace
{

// Datagram layout, little-endian, 40 bytes: magic, message, wParam, lParam, sequence, flags,
// the sender's reply endpoint.
constexpr uint32_t DatagramMagic = 0x4D47474Bu; // "KGGM"
constexpr size_t DatagramSize = 40;
constexpr uint32_t FlagNeedsReply = 1;
constexpr uint32_t FlagReply = 2;
constexpr uint32_t FlagData = 4; // LParam bytes of data follow the header
// The longest single wait for an answer, after which a sender checks that the window still exists.
constexpr uint32_t PollSliceMs = 20;

// The decoded form of a datagram. With FlagData set, LParam must equal Data.size(), because Decode
// has no other source for the length.
struct TDatagram {
    uint32_t Msg = 0;
    int64_t WParam = 0;
    int64_t LParam = 0;
    uint32_t Seq = 0;
    uint32_t Flags = 0;
    HWND ReplyTo = 0;
    std::vector<uint8_t> Data;
};

// Writes the lowest n bytes of v, lowest first, whatever the byte order of the machine: Put(p,
// 0x1234, 4) stores 34 12 00 00.
void Put(uint8_t* p, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t Get(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Writes the header alone, so out needs room for DatagramSize bytes; SendDatagram appends Data
// after it.
void Encode(const TDatagram& d, uint8_t* out)
{
    Put(out, DatagramMagic, 4);
    Put(out + 4, d.Msg, 4);
    Put(out + 8, static_cast<uint64_t>(d.WParam), 8);
    Put(out + 16, static_cast<uint64_t>(d.LParam), 8);
    Put(out + 24, d.Seq, 4);
    Put(out + 28, d.Flags, 4);
    Put(out + 32, d.ReplyTo, 8);
}

// May leave d partly filled when it returns false, so callers use d only after success.
bool Decode(const uint8_t* in, size_t n, TDatagram& d)
{
    if (n < DatagramSize || Get(in, 4) != DatagramMagic) return false;
    d.Msg = static_cast<uint32_t>(Get(in + 4, 4));
    d.WParam = static_cast<int64_t>(Get(in + 8, 8));
    d.LParam = static_cast<int64_t>(Get(in + 16, 8));
    d.Seq = static_cast<uint32_t>(Get(in + 24, 4));
    d.Flags = static_cast<uint32_t>(Get(in + 28, 4));
    d.ReplyTo = Get(in + 32, 8);
    // Data only with its flag, and exactly as many bytes as the header names.
    if ((d.Flags & FlagData) == 0) return n == DatagramSize;
    // The sign is tested before the cast, since a negative LParam would turn into a huge size.
    // With LParam 5 the datagram must be exactly 45 bytes long.
    if (d.LParam < 0 || static_cast<uint64_t>(d.LParam) > MaxCopyDataSize ||
        n != DatagramSize + static_cast<size_t>(d.LParam))
        return false;
    d.Data.assign(in + DatagramSize, in + n);
    return true;
}

std::mutex peerCheckLock;
TPeerCheck peerCheck;

bool PeerAccepted(uint32_t pid, uint32_t uid)
{
    // The check runs while the lock is held, so it must not call SetPeerCheck itself: the mutex is
    // not recursive.
    std::lock_guard<std::mutex> g(peerCheckLock);
    if (peerCheck) return peerCheck(pid, uid);
    return uid == ::geteuid();
}

// The folder is checked once per runtime folder setting; a send that finds no socket checks it
// again (ForgetEndpointFolder), so a folder that was replaced is noticed.
std::mutex folderLock;
std::string folderKey;
std::string folderPath;

std::string EndpointFolder()
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string key = xdg ? xdg : "";
    {
        // The cached path counts only while XDG_RUNTIME_DIR still has the value it was found
        // under; a changed variable leads to a fresh folder and a fresh check.
        std::lock_guard<std::mutex> g(folderLock);
        if (!folderPath.empty() && folderKey == key) return folderPath;
    }
    const std::string path = RuntimeFolder() + "/ep";
    // A folder that exists already is no error here, because the next step decides whether it may
    // be used. The lock is not held meanwhile: two threads may both do this work and then store
    // the same result.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw EOSError(OSErrorFromErrno(errno));
    CheckRuntimeFolder(path);
    std::lock_guard<std::mutex> g(folderLock);
    folderKey = key;
    folderPath = path;
    return path;
}

void ForgetEndpointFolder()
{
    std::lock_guard<std::mutex> g(folderLock);
    // An empty path is enough to make the next EndpointFolder call miss the cache, so the key can
    // stay.
    folderPath.clear();
}

// Fills from the last digit backwards and keeps leading zeros, so every name has 16 digits:
// process 1234 with the random part 1 gives "000004d200000001".
std::string HexOf(HWND h)
{
    static const char digits[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4)
        s[static_cast<size_t>(i)] = digits[h & 15];
    return s;
}

// Accepts just what HexOf writes; upper-case digits are refused, so a handle has one spelling. On
// failure h may hold a partial value.
bool ParseHex(const std::string& s, HWND& h)
{
    if (s.size() != 16) return false;
    h = 0;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return false;
        h = (h << 4) | static_cast<HWND>(v);
    }
    return true;
}

std::string SocketPath(HWND h)
{
    return EndpointFolder() + "/" + HexOf(h);
}

bool MakeAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that at least one zero byte from the memset is
    // left to end it.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// The lower half is never 0: a failed or short read sets r back to 0 and the loop draws again.
// Process 1234 and r = 1 give 0x000004D200000001.
HWND NewHandle()
{
    uint32_t r = 0;
    while (r == 0)
        if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = 0;
    return (static_cast<HWND>(GetCurrentProcessId()) << 32) | r;
}

uint32_t OwnerPidOf(HWND h)
{
    return static_cast<uint32_t>(h >> 32);
}

// Removes an endpoint whose socket nobody serves any more.
void RemoveStale(const std::string& path)
{
    ::unlink(path.c_str());
    ::unlink((path + ".i").c_str());
}

// Sends one datagram from Fd to the endpoint Wnd; false when it is gone or cannot take it.
bool SendDatagram(int fd, HWND wnd, const TDatagram& d)
{
    if (wnd == 0) return false;
    std::string path;
    try {
        path = SocketPath(wnd);
    } catch (const EOSError&) {
        return false;
    }
    sockaddr_un addr{};
    if (!MakeAddress(path, addr)) return false;
    // Header and data go out in one buffer as one datagram, because the receiver checks the total
    // length against the header.
    std::vector<uint8_t> buf(DatagramSize + d.Data.size());
    Encode(d, buf.data());
    std::copy(d.Data.begin(), d.Data.end(), buf.begin() + DatagramSize);
    for (;;) {
        // A full queue at the receiver fails at once instead of blocking, and the caller gets
        // false.
        const ssize_t n = ::sendto(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (n == static_cast<ssize_t>(buf.size())) return true;
        if (n < 0 && errno == EINTR) continue;
        // Refused means that the file is there but no open socket is bound to it, so its owner
        // ended without removing it.
        if (n < 0 && errno == ECONNREFUSED) RemoveStale(path);
        // A missing file may also mean that the whole folder was replaced. This send still fails;
        // the next use of the folder checks it again.
        if (n < 0 && errno == ENOENT) ForgetEndpointFolder();
        return false;
    }
}

// Receives one datagram with its sender's credentials; false when nothing (valid) is waiting.
// Datagrams that are malformed or come without credentials are dropped; Got tells whether
// anything was taken from the socket at all.
bool ReceiveDatagram(int fd, TDatagram& d, uint32_t& pid, uint32_t& uid, bool& got)
{
    // With got true and a false result, one datagram was dropped and more may wait, so callers go
    // on reading; got false means the socket had nothing to give.
    got = false;
    // One byte more than the largest valid datagram, so an oversized one shows up by its length as
    // well as by MSG_TRUNC.
    uint8_t buf[DatagramSize + MaxCopyDataSize + 1];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    got = true;
    bool haveCreds = false;
    // All control messages are walked before anything is rejected, so descriptors that came with a
    // bad datagram are closed too.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cr{};
            std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
            pid = static_cast<uint32_t>(cr.pid);
            uid = cr.uid;
            haveCreds = true;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // Descriptors nobody asked for are closed at once.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int f;
                std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
                ::close(f);
            }
        }
    }
    if (!haveCreds || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return false;
    if (!Decode(buf, static_cast<size_t>(n), d)) return false;
    return PeerAccepted(pid, uid);
}

// Sockets that receive need passCred, as ReceiveDatagram drops whatever comes without credentials.
// It is set before the caller binds, so no datagram can arrive earlier.
int NewSocket(bool passCred)
{
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw EOSError(OSErrorFromErrno(errno));
    const int one = 1;
    if (passCred && ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        throw EOSError(OSErrorFromErrno(err));
    }
    return fd;
}

// Binds a fresh socket under a new handle; returns the handle and fills fd and path.
HWND BindNew(int& fd, std::string& path)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const HWND h = NewHandle();
        path = SocketPath(h);
        sockaddr_un addr{};
        // Every handle gives a path of the same length, so another attempt would not help.
        if (!MakeAddress(path, addr)) throw EOSError(ERROR_INVALID_NAME);
        fd = NewSocket(true);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            ::chmod(path.c_str(), 0600);
            return h;
        }
        const int err = errno;
        ::close(fd);
        // The caller's variable may be a lasting member such as ReplyFd, which must not keep the
        // number of a closed descriptor.
        fd = -1;
        // A name already in use is worth a new random handle; other errors end the attempts.
        if (err != EADDRINUSE) throw EOSError(OSErrorFromErrno(err));
    }
    throw EOSError(ERROR_ALREADY_EXISTS);
}

// Endpoints of this process, so that a message sent to one of them by its own thread is handled
// at once, as a window procedure is called directly on Windows.
struct TLocalEndpoint {
    // Not owned. Unpublish erases the entry before the endpoint is freed.
    TMessageEndpoint* Endpoint;
    // The thread that called Create, whichever thread later reads the socket.
    std::thread::id Thread;
};
std::mutex localLock;
std::map<HWND, TLocalEndpoint> localEndpoints;

// Per-thread sockets for posting and for waiting on answers. A forked child makes its own.
struct TThreadSockets {
    pid_t Pid = 0;
    int PostFd = -1;
    int ReplyFd = -1;
    HWND ReplyHandle = 0;
    std::string ReplyPath;
    ino_t ReplyIno = 0;
    uint32_t Seq = 0;

    void Renew()
    {
        // After a fork the child holds copies of the parent's descriptors. Sharing ReplyFd would
        // let it take the parent's answers, and the old handle carries the parent's process id,
        // which an answering endpoint compares with the sender's.
        if (Pid == ::getpid()) return;
        // Inherited from the parent: close without removing the parent's socket.
        if (PostFd >= 0) ::close(PostFd);
        if (ReplyFd >= 0) ::close(ReplyFd);
        PostFd = ReplyFd = -1;
        ReplyHandle = 0;
        ReplyPath.clear();
        Pid = ::getpid();
    }
    // This socket has no name, since nothing is sent back to it; the receiver's SO_PASSCRED is
    // what makes the kernel supply the credentials.
    int Post()
    {
        Renew();
        if (PostFd < 0) PostFd = NewSocket(false);
        return PostFd;
    }
    int Reply()
    {
        Renew();
        // The socket must still be the one in the runtime folder (the folder may have been
        // replaced, or the file removed as stale by someone else).
        struct stat st {
        };
        // The inode is compared because another file may have taken the same path. Answers are
        // addressed by path, so a socket no longer found there would never get one.
        if (ReplyFd >= 0 && (::lstat(ReplyPath.c_str(), &st) != 0 || st.st_ino != ReplyIno)) {
            ::close(ReplyFd);
            ReplyFd = -1;
        }
        if (ReplyFd < 0) {
            ReplyHandle = BindNew(ReplyFd, ReplyPath);
            // If lstat fails, the stored 0 will not match a real file, and the next call binds
            // again.
            ReplyIno = ::lstat(ReplyPath.c_str(), &st) == 0 ? st.st_ino : 0;
        }
        return ReplyFd;
    }
    ~TThreadSockets()
    {
        // In a forked child that has not called Renew, ReplyPath still names the parent's socket,
        // and removing it would cut the parent off from its answers.
        if (Pid != ::getpid()) return;
        if (PostFd >= 0) ::close(PostFd);
        if (ReplyFd >= 0) {
            ::close(ReplyFd);
            ::unlink(ReplyPath.c_str());
        }
    }
};
thread_local TThreadSockets threadSockets;

// The limit of 64 keeps the link text, prefix included, at 66 bytes, within the 80-byte buffers
// that read it back.
bool ValidClassName(const std::string& name)
{
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

} // namespace

uint32_t RegisterWindowMessage(const std::string& Name)
{
    // FNV-1a of the name: stable across processes and builds.
    uint32_t h = 2166136261u;
    // Taken as unsigned, so that bytes above 127 hash alike where plain char is signed.
    for (unsigned char c : Name) {
        h ^= c;
        h *= 16777619u;
    }
    // The remainder is 0 to 0x3FFF, so the result stays within 0xC000 to 0xFFFF. The name "a"
    // hashes to 0xE40C292C and gives 0xE92C. Two names can share a number.
    return 0xC000u + (h % 0x4000u);
}

void SetPeerCheck(TPeerCheck Check)
{
    std::lock_guard<std::mutex> g(peerCheckLock);
    peerCheck = std::move(Check);
}

std::unique_ptr<TMessageEndpoint> TMessageEndpoint::Create(const std::string& ClassName, bool TopLevel,
                                                           THandler Handler)
{
    if (!ValidClassName(ClassName)) throw EOSError(ERROR_INVALID_NAME);
    std::unique_ptr<TMessageEndpoint> e(new TMessageEndpoint());
    // The socket is bound before the link exists, so whoever finds the link finds a socket that
    // can already queue messages.
    e->handle_ = BindNew(e->fd_, e->path_);
    e->className_ = ClassName;
    e->handler_ = std::move(Handler);
    e->infoPath_ = e->path_ + ".i";
    // A top-level endpoint of class Main gets the link text "T:Main"; BroadcastMessage looks at
    // the first letter, GetWindowClassName at what follows the colon.
    const std::string info = std::string(TopLevel ? "T:" : "M:") + ClassName;
    // The link is never followed; its target is just a small text that appears complete in one
    // step.
    if (::symlink(info.c_str(), e->infoPath_.c_str()) != 0) {
        const int err = errno;
        ::close(e->fd_);
        ::unlink(e->path_.c_str());
        // Keeps the destructor from closing the descriptor a second time; published_ is still
        // false, so Unpublish does nothing either.
        e->fd_ = -1;
        throw EOSError(OSErrorFromErrno(err));
    }
    std::lock_guard<std::mutex> g(localLock);
    // From here on, a message sent by this thread to this handle skips the socket and calls
    // Dispatch directly.
    localEndpoints[e->handle_] = {e.get(), std::this_thread::get_id()};
    e->published_ = true;
    return e;
}

// Counts a running dispatch; the last one to return frees an endpoint released meanwhile.
struct TMessageEndpoint::TDispatchScope {
    TMessageEndpoint* E;
    // A shared copy of the flag, which stays readable after the endpoint itself is gone.
    std::shared_ptr<bool> Alive;
    explicit TDispatchScope(TMessageEndpoint* Endpoint) : E(Endpoint), Alive(Endpoint->alive_)
    {
        ++E->depth_;
    }
    ~TDispatchScope()
    {
        if (!*Alive) return; // destroyed by its owner during the dispatch
        // Scopes nest: ProcessMessages holds depth 1 and its Dispatch makes it 2. A Release in the
        // handler leaves the endpoint alive when Dispatch returns to 1, so the answer can still be
        // sent; the end of ProcessMessages brings 0 and deletes it.
        if (--E->depth_ == 0 && E->released_) delete E;
    }
    bool EndpointAlive() const { return *Alive; }
    TDispatchScope(const TDispatchScope&) = delete;
    TDispatchScope& operator=(const TDispatchScope&) = delete;
};

void TMessageEndpoint::Unpublish()
{
    // Makes a second call harmless: Release calls this first and the destructor calls it again
    // later.
    if (!published_) return;
    published_ = false;
    {
        std::lock_guard<std::mutex> g(localLock);
        localEndpoints.erase(handle_);
    }
    // The link goes before the socket, so that scans stop finding the endpoint first. The
    // descriptor stays open because a running ProcessMessages still answers through it.
    if (fd_ >= 0) {
        ::unlink(infoPath_.c_str());
        ::unlink(path_.c_str());
    }
}

TMessageEndpoint::~TMessageEndpoint()
{
    *alive_ = false;
    Unpublish();
    if (fd_ >= 0) ::close(fd_);
}

void TMessageEndpoint::Release(std::unique_ptr<TMessageEndpoint> Endpoint)
{
    // Returning here destroys the parameter and with it the endpoint.
    if (!Endpoint || Endpoint->depth_ == 0) return; // freed here
    Endpoint->Unpublish();
    Endpoint->released_ = true;
    Endpoint.release(); // the dispatch that is running frees it
}

int64_t TMessageEndpoint::Dispatch(const TMessage& Message)
{
    TDispatchScope scope(this);
    // A copy: the handler may replace or release the endpoint's own.
    const THandler handler = handler_;
    return handler ? handler(Message) : 0;
}

int TMessageEndpoint::ProcessMessages()
{
    TDispatchScope scope(this);
    int handled = 0;
    for (;;) {
        // Tested before each read, so a release in the last handler leaves the remaining datagrams
        // unread.
        if (released_) return handled;
        TDatagram d;
        uint32_t pid = 0, uid = 0;
        bool got = false;
        const bool ok = ReceiveDatagram(fd_, d, pid, uid, got);
        if (!got) return handled;
        if (!ok || (d.Flags & FlagReply) != 0) continue; // dropped: foreign, malformed or a stray answer
        TMessage m{d.Msg, d.WParam, d.LParam, pid, uid, std::move(d.Data)};
        const int64_t result = Dispatch(m);
        ++handled;
        // This test must come before any use of a member. A merely released endpoint passes it and
        // still answers.
        if (!scope.EndpointAlive()) return handled; // its owner destroyed it in the handler
        // An answer goes back only to an endpoint of the process that asked.
        if ((d.Flags & FlagNeedsReply) != 0 && d.ReplyTo != 0 && OwnerPidOf(d.ReplyTo) == pid) {
            TDatagram r;
            r.Msg = d.Msg;
            r.WParam = result;
            // The sequence number is echoed so that the asker can match the answer to its
            // question; the result travels in WParam.
            r.Seq = d.Seq;
            r.Flags = FlagReply;
            SendDatagram(fd_, d.ReplyTo, r);
        }
    }
}

int TMessageEndpoint::WaitAndProcess(uint32_t TimeoutMs)
{
    pollfd p{fd_, POLLIN, 0};
    // poll takes a signed int in which a negative value means no limit, so a large finite time-out
    // such as 3000000000 is cut to 2147483647 instead of turning negative.
    const int ms = TimeoutMs == INFINITE ? -1 : static_cast<int>(std::min<uint32_t>(TimeoutMs, 0x7FFFFFFF));
    int rc;
    do
        rc = ::poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    // After a time-out nothing is waiting, and this returns 0.
    return ProcessMessages();
}

TFdState WaitForEndpointOrFd(const TMessageEndpoint* Endpoint, int Fd, bool WatchInput, uint32_t TimeoutMs)
{
    // poll skips negative descriptors, so -1 stands for an absent one. With no events asked for,
    // hang-up and errors are still reported.
    pollfd p[2] = {{Fd, static_cast<short>(WatchInput ? POLLIN : 0), 0},
                   {Endpoint ? Endpoint->Fd() : -1, POLLIN, 0}};
    const int ms = TimeoutMs == INFINITE ? -1 : static_cast<int>(std::min<uint32_t>(TimeoutMs, 0x7FFFFFFF));
    // After a failed poll the revents are cleared, so the result reads as nothing ready.
    if (::poll(p, 2, ms) < 0) p[0].revents = p[1].revents = 0; // interrupted: the caller looks again
    TFdState s;
    s.EndpointReady = (p[1].revents & POLLIN) != 0;
    if (Fd < 0) return s;
    s.Readable = (p[0].revents & POLLIN) != 0;
    s.HungUp = (p[0].revents & POLLHUP) != 0;
    s.Invalid = (p[0].revents & (POLLNVAL | POLLERR)) != 0;
    // The byte count is asked for on hang-up too, since data may remain after the other end has
    // closed; Available 0 together with HungUp then means that nothing is left.
    if (!s.Invalid && (s.Readable || s.HungUp) && ::ioctl(Fd, FIONREAD, &s.Available) != 0) s.Invalid = true;
    return s;
}

// Goes through the socket even for a window of the calling thread, so its handler runs at a later
// ProcessMessages and not inside this call.
bool PostMessage(HWND Wnd, uint32_t Msg, int64_t WParam, int64_t LParam)
{
    TDatagram d;
    d.Msg = Msg;
    d.WParam = WParam;
    d.LParam = LParam;
    try {
        return SendDatagram(threadSockets.Post(), Wnd, d);
    } catch (const EOSError&) {
        return false;
    }
}

namespace
{

bool SendAndWait(HWND Wnd, uint32_t Msg, int64_t WParam, int64_t LParam, const std::vector<uint8_t>* Data,
                 uint32_t TimeoutMs, int64_t& Result);

} // namespace

bool SendMessageTimeout(HWND Wnd, uint32_t Msg, int64_t WParam, int64_t LParam, uint32_t TimeoutMs,
                        int64_t& Result)
{
    return SendAndWait(Wnd, Msg, WParam, LParam, nullptr, TimeoutMs, Result);
}

bool SendCopyData(HWND Wnd, int64_t DwData, const std::vector<uint8_t>& Data, uint32_t TimeoutMs,
                  int64_t& Result)
{
    // The receiver would drop a larger datagram in Decode, and the caller would then wait in vain;
    // the limit holds for a window of this thread as well.
    if (Data.size() > MaxCopyDataSize) return false;
    return SendAndWait(Wnd, WM_COPYDATA, DwData, static_cast<int64_t>(Data.size()), &Data, TimeoutMs, Result);
}

std::vector<HWND> FindWindows(const std::string& ClassName)
{
    std::string folder;
    try {
        folder = EndpointFolder();
    } catch (const EOSError&) {
        return {};
    }
    std::vector<HWND> found;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return {};
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // 16 hex digits and ".i" make 18 characters. Looking at links alone counts an endpoint
        // once and passes over reply sockets, which have no link.
        if (name.size() != 18 || name.compare(16, 2, ".i") != 0) continue;
        HWND h = 0;
        if (!ParseHex(name.substr(0, 16), h)) continue;
        // The class name costs one readlink, so it is compared before IsWindow, which makes
        // several system calls.
        if (GetWindowClassName(h) == ClassName && IsWindow(h)) found.push_back(h);
    }
    ::closedir(dir);
    // Handles of processes with equal start times, including those of one process, are ordered by
    // value, which keeps the order the same from call to call.
    std::sort(found.begin(), found.end(), [](HWND a, HWND b) {
        const uint64_t sa = ProcessStartTime(OwnerPidOf(a)), sb = ProcessStartTime(OwnerPidOf(b));
        return sa != sb ? sa < sb : a < b;
    });
    return found;
}

namespace
{

bool SendAndWait(HWND Wnd, uint32_t Msg, int64_t WParam, int64_t LParam, const std::vector<uint8_t>* Data,
                 uint32_t TimeoutMs, int64_t& Result)
{
    {
        // A window of this thread: its handler runs at once.
        std::unique_lock<std::mutex> g(localLock);
        auto it = localEndpoints.find(Wnd);
        // The process id is compared as well because a forked child inherits the table: an entry
        // of the parent must be reached through its socket.
        if (it != localEndpoints.end() && it->second.Thread == std::this_thread::get_id() &&
            OwnerPidOf(Wnd) == GetCurrentProcessId()) {
            TMessageEndpoint* e = it->second.Endpoint;
            // Unlocked before the handler runs, as it may create or destroy endpoints, and both
            // take localLock.
            g.unlock();
            TMessage m{Msg, WParam, LParam, GetCurrentProcessId(), static_cast<uint32_t>(::geteuid())};
            if (Data) m.Data = *Data;
            Result = e->Dispatch(m);
            return true;
        }
    }
    int fd;
    try {
        // Called before ReplyHandle is read below, because it may bind a new socket and change the
        // handle.
        fd = threadSockets.Reply();
    } catch (const EOSError&) {
        return false;
    }
    TDatagram d;
    d.Msg = Msg;
    d.WParam = WParam;
    d.LParam = LParam;
    // A new number for each question: an answer that comes after its own call timed out is still
    // in the reply socket, and the next call must not take it for its own.
    d.Seq = ++threadSockets.Seq;
    d.Flags = FlagNeedsReply;
    d.ReplyTo = threadSockets.ReplyHandle;
    if (Data) {
        d.Flags |= FlagData;
        d.Data = *Data;
    }
    if (!SendDatagram(fd, Wnd, d)) return false;
    const uint64_t deadline = DeadlineAfter(TimeoutMs);
    bool checkWindow = false;
    for (;;) {
        TDatagram r;
        uint32_t pid = 0, uid = 0;
        bool got = false;
        // Empties the reply socket before the clock is looked at, so an answer that is already
        // there counts even at the deadline, and a time-out of 0 still gets one look. Messages for
        // this thread's own endpoints are not served during the wait.
        while (true) {
            const bool ok = ReceiveDatagram(fd, r, pid, uid, got);
            if (!got) break;
            // The process id comes from the kernel's credentials, so an answer from a process
            // other than the window's owner is skipped and the wait goes on.
            if (ok && (r.Flags & FlagReply) != 0 && r.Seq == d.Seq && pid == OwnerPidOf(Wnd)) {
                Result = r.WParam;
                return true;
            }
        }
        const uint64_t now = GetTickCount64();
        if (now >= deadline) return false;
        // The window is looked at again only when a slice passed without an answer.
        if (!checkWindow) {
            // The first pass just sets the flag. If the poll below then ends without input, after
            // at most 20 ms, the next pass calls IsWindow; if input came, the flag is cleared and
            // that pass skips the check.
            checkWindow = true;
        } else if (!IsWindow(Wnd)) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const uint64_t left = deadline - now;
        if (::poll(&p, 1, static_cast<int>(left < PollSliceMs ? left : PollSliceMs)) > 0) checkWindow = false;
    }
}

} // namespace

int BroadcastMessage(uint32_t Msg, int64_t WParam, int64_t LParam)
{
    std::string folder;
    try {
        folder = EndpointFolder();
    } catch (const EOSError&) {
        return 0;
    }
    int count = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    // Collected first and posted to after the scan, because a failed post can remove files from
    // the folder being read.
    std::vector<HWND> targets;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() != 18 || name.compare(16, 2, ".i") != 0) continue;
        HWND h = 0;
        if (!ParseHex(name.substr(0, 16), h)) continue;
        char buf[80];
        const ssize_t n = ::readlink((folder + "/" + name).c_str(), buf, sizeof buf);
        // readlink adds no ending zero, so the length is tested before the two characters are.
        if (n >= 2 && buf[0] == 'T' && buf[1] == ':') targets.push_back(h);
    }
    ::closedir(dir);
    for (HWND h : targets)
        if (PostMessage(h, Msg, WParam, LParam)) ++count;
    return count;
}

bool IsWindow(HWND Wnd)
{
    if (Wnd == 0) return false;
    std::string path;
    try {
        path = SocketPath(Wnd);
    } catch (const EOSError&) {
        return false;
    }
    struct stat st {
    };
    // lstat does not follow links, so a link placed under the socket's name fails the socket test.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
    struct stat info {
    };
    // A reply socket has no link and so is not a window; an endpoint between its bind and its link
    // is not one yet.
    if (::lstat((path + ".i").c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
    if (!IsProcessAlive(OwnerPidOf(Wnd))) return false;
    sockaddr_un addr{};
    if (!MakeAddress(path, addr)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting a datagram socket sends nothing to the window; it succeeds only if an open socket
    // is bound to the path, which tells a live endpoint from a leftover file.
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Kept for the test below, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0 && err == ECONNREFUSED) RemoveStale(path);
    return rc == 0;
}

uint32_t GetWindowThreadProcessId(HWND Wnd)
{
    return IsWindow(Wnd) ? OwnerPidOf(Wnd) : 0;
}

uint32_t HandleCreatorPid(HWND Wnd)
{
    return OwnerPidOf(Wnd);
}

std::string GetWindowClassName(HWND Wnd)
{
    if (Wnd == 0) return {};
    try {
        char buf[80];
        const ssize_t n = ::readlink((SocketPath(Wnd) + ".i").c_str(), buf, sizeof buf);
        // The text needs at least its two-character prefix; exactly two characters give an empty
        // name.
        if (n < 2 || buf[1] != ':') return {};
        return std::string(buf + 2, static_cast<size_t>(n - 2));
    } catch (const EOSError&) {
        return {};
    }
}

} // namespace kastelo
