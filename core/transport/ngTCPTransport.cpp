#include "core/transport/ngTCPTransport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/ssl/SSLOpenSSLEx.h"
#include "core/ssl/SslUtils.h"

namespace kastelo
{

namespace
{

constexpr const char* AnyIP6 = "::0";
constexpr const char* AnyIP4 = "0.0.0.0";

void SetNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A time limit that starts with the first wait: an operation that needs none reads no clock.
struct TDeadline {
    explicit TDeadline(int timeout) : timeout(timeout) {}
    int Remaining()
    {
        const auto now = std::chrono::steady_clock::now();
        if (!started) {
            end = now + std::chrono::milliseconds(timeout);
            started = true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int timeout;
    bool started = false;
    std::chrono::steady_clock::time_point end;
};

// First packed code of the error queue and the texts of all entries; the queue is drained.
int TakeSslErrors(std::string& desc)
{
    unsigned long first = 0;
    desc.clear();
    while (unsigned long code = ERR_get_error()) {
        if (!first) first = code;
        desc += SslErrorString(code);
    }
    return static_cast<int>(first & 0x7FFFFFFF);
}

// Empties the thread's error queue before a TLS operation, so that SSL_get_error sees only what
// that operation reports; a look at the queue is much cheaper than clearing all of its slots.
void ClearSslErrors()
{
    if (ERR_peek_error() != 0) ERR_clear_error();
}

} // namespace

std::vector<uint8_t> CertificateFingerprint(X509* certificate)
{
    if (!certificate) return {};
    unsigned char* der = nullptr;
    const int len = i2d_X509(certificate, &der);
    if (len <= 0) return {};
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    const bool ok = EVP_Digest(der, static_cast<size_t>(len), digest.data(), &size, EVP_md5(), nullptr) == 1;
    OPENSSL_free(der);
    if (!ok) return {};
    digest.resize(size);
    return digest;
}

std::vector<uint8_t> CertificateFileFingerprint(const std::string& pemFile)
{
    X509Ptr cert = LoadCertificatePEM(LoadStrFromFile(pemFile));
    auto digest = CertificateFingerprint(cert.get());
    if (digest.empty()) throw EngError("No certificate in " + pemFile + ".");
    return digest;
}

TngTCPTransport::TngTCPTransport()
{
    SetName(TransportName);
    SetBuffered(true);
    CreateSocket();
}

TngTCPTransport::~TngTCPTransport()
{
    Flush(true);
    Close();
    EndTls();
}

void TngTCPTransport::SetTlsSettings(std::shared_ptr<TngTlsSettings> settings)
{
    tls_ = std::move(settings);
    clientCtx_.reset();
    serverCtx_.reset();
}

TngTlsSettings& TngTCPTransport::TlsSettings()
{
    if (!tls_) tls_ = std::make_shared<TngTlsSettings>();
    return *tls_;
}

void TngTCPTransport::CreateSocket()
{
    EndTls();
    WipeMemory(rbuf_.data(), rbuf_.size());
    rpos_ = rlen_ = 0;
    largeRead_ = false;
    readReady_ = false;
    writeReady_ = true;
    sock_ = std::make_unique<TBlockSocket>();
    sock_->Family = PreferIP4 ? TBlockSocket::sfIP4 : TBlockSocket::sfAny;
}

void TngTCPTransport::EndTls()
{
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    sslError_ = 0;
    sslErrorDesc_.clear();
}

SSL_CTX* TngTCPTransport::Context(bool server)
{
    auto& slot = server ? serverCtx_ : clientCtx_;
    if (slot) return slot.get();
    const TngTlsSettings& s = TlsSettings();
    ERR_clear_error();
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()),
                                 SSL_CTX_free);
    if (!ctx) return nullptr;
    // A peer that closes without a TLS alert reads as a closed connection.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_set_cipher_list(ctx.get(), s.CipherList.c_str()) != 1) return nullptr;
    if (server) {
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), s.CertificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), s.PrivateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1)
            return nullptr;
    }
    slot = ctx;
    return slot.get();
}

bool TngTCPTransport::StartTls(bool server)
{
    sslError_ = 0;
    sslErrorDesc_.clear();
    SSL_CTX* ctx = Context(server);
    if (!ctx || !(ssl_ = SSL_new(ctx))) {
        sslError_ = TakeSslErrors(sslErrorDesc_);
        if (!sslError_) sslError_ = SSL_ERROR_SSL;
        sock_->SetLastError(WSASYSNOTREADY);
        return false;
    }
    TSSLOpenSSLEx ex;
    ex.VerifyCert = TlsSettings().VerifyCert;
    ex.SNIHost = Host().empty() ? DefaultHost : Host();
    if (!ex.SetupContext(ctx, ssl_, server)) {
        sslError_ = ex.LastError ? ex.LastError : SSL_ERROR_SSL;
        sslErrorDesc_ = ex.LastErrorDesc;
        sock_->SetLastError(WSASYSNOTREADY);
        return false;
    }
    // Departure: the connection keeps its record buffers between records instead of releasing
    // them whenever they run empty, which cost two allocations of 16 KiB and more per packet; a
    // client holds one connection. The plaintext a read hands over is cleansed from the kept
    // buffer, so that replies (passwords among them) do not linger there until overwritten.
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_options(ssl_, SSL_OP_CLEANSE_PLAINTEXT);
    SetNonBlocking(sock_->Socket());
    SSL_set_fd(ssl_, sock_->Socket());
    // A record's header and body, and what follows them, come in one receive.
    SSL_set_read_ahead(ssl_, 1);
    ERR_clear_error();
    TDeadline deadline(IOTimeout);
    bool ok = false;
    int sysErr = 0;
    for (;;) {
        errno = 0;
        const int rc = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
        if (rc == 1) {
            ok = true;
            break;
        }
        const int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const bool ready = e == SSL_ERROR_WANT_READ ? sock_->CanRead(deadline.Remaining())
                                                        : sock_->CanWrite(deadline.Remaining());
            if (ready) continue;
            if (!sock_->LastError) sock_->SetLastError(WSAETIMEDOUT);
            return false;
        }
        if (e == SSL_ERROR_SYSCALL) sysErr = errno;
        break;
    }
    const bool done = ex.AfterHandshake(ssl_, ok);
    if (done) return true;
    sock_->SetLastError(WSASYSNOTREADY);
    if (ex.LastError) {
        sslError_ = ex.LastError;
        sslErrorDesc_ = ex.LastErrorDesc;
    } else if (sysErr) {
        sslError_ = SSL_ERROR_SYSCALL;
        sysError_ = SocketErrorFromErrno(sysErr);
    }
    return false;
}

void TngTCPTransport::Raise(const std::string& message, int code, bool closeOnError)
{
    if (closeOnError) Close();
    throw EIOTransportError(message, code);
}

void TngTCPTransport::Check(bool closeOnError)
{
    int err = sock_->LastError;
    if (UseTLS && (err == 0 || err == WSASYSNOTREADY)) {
        const int code = sslError_;
        if (code == SSL_ERROR_SYSCALL) {
            err = sysError_;
        } else {
            if (code == 0 && err == 0) return;
            std::string desc;
            int raised = code;
            if (code == 0) {
                desc = ClosedMessage;
                raised = EIOTransportError::ClosedCode;
            } else {
                desc = sslErrorDesc_.empty() ? FormatMessage(SslCodePattern, {std::to_string(code)})
                                             : sslErrorDesc_;
            }
            sslError_ = 0;
            sock_->SetLastError(0);
            Raise(FormatMessage(SslErrorPattern, {desc}), raised, closeOnError);
        }
    }
    if (err == 0 || err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) return;
    const std::string desc = SocketErrorDesc(err);
    const int code = err == WSAECONNRESET ? EIOTransportError::ClosedCode : err;
    sslError_ = 0;
    sysError_ = 0;
    sock_->SetLastError(0);
    Raise(FormatMessage(SocketErrorPattern, {std::to_string(code), desc}), code, closeOnError);
}

void TngTCPTransport::Connect()
{
    if (acceptedPending_) {
        acceptedPending_ = false; // an accepted connection is open already
        return;
    }
    const std::string host = Host().empty() ? DefaultHost : Host();
    CreateSocket();
    try {
        ConnectSocket(*sock_, host, Port());
        const int err = sock_->LastError;
        if (!PreferIP4 && (err == WSAENOTSOCK || err == WSAENETUNREACH) && !IsIP6Literal(host)) {
            sock_->Family = TBlockSocket::sfIP4;
            ConnectSocket(*sock_, host, Port());
        }
        Check(false);
        if (!Buffered()) sock_->SetNoDelay(true);
        if (UseTLS && !StartTls(false)) {
            if (sock_->LastError == WSASYSNOTREADY && sslError_ == 0)
                throw EIOTransportError(SslFailureMessage, EIOTransportError::HandshakeCode);
            Check(false);
            throw EIOTransportError(SslFailureMessage, EIOTransportError::HandshakeCode);
        }
    } catch (...) {
        EndTls();
        sock_->CloseSocket();
        throw;
    }
}

void TngTCPTransport::ConnectSocket(TBlockSocket& socket, const std::string& host, const std::string& port)
{
    socket.Connect(host, port);
}

void TngTCPTransport::Disconnect()
{
    if (ssl_) SSL_shutdown(ssl_);
    // The descriptor stays until the next connect or the end of the transport, so that a thread
    // still waiting on it never sees a reused number; shutting down wakes that thread.
    sock_->Shutdown();
    if (listening_) {
        sock_->CloseSocket();
        listening_ = false;
    }
}

void TngTCPTransport::Listen()
{
    CreateSocket();
    std::string host = Host();
    if (host.empty()) host = PreferIP4 ? AnyIP4 : AnyIP6;
    sock_->Bind(host, Port());
    if (sock_->LastError && host == AnyIP6) {
        sock_->Family = TBlockSocket::sfIP4;
        sock_->Bind(AnyIP4, Port());
    }
    Check(false);
    sock_->SetLinger(true, ListenLinger);
    if (!Buffered()) sock_->SetNoDelay(true);
    sock_->Listen();
    Check(false);
    if (Port().empty() || Port() == "0") SetPort(sock_->GetLocalSinPort());
    if (UseTLS && !Context(true)) {
        std::string desc;
        const int code = TakeSslErrors(desc);
        throw EIOTransportError(
            FormatMessage(SslErrorPattern, {desc.empty() ? "Cannot load the certificate." : desc}), code);
    }
    listening_ = true;
}

std::unique_ptr<TngTransport> TngTCPTransport::Accept(int timeout)
{
    if (!listening_) throw EIOTransportError(NotOpenMessage);
    if (!sock_->CanAccept(timeout)) {
        Check(false);
        return nullptr;
    }
    const int fd = sock_->Accept();
    if (fd < 0) {
        const int err = sock_->LastError;
        if (err == WSAEWOULDBLOCK || err == WSAECONNABORTED || err == WSAEINTR) {
            sock_->SetLastError(0);
            return nullptr;
        }
        Check(false);
        return nullptr;
    }
    std::unique_ptr<TngTCPTransport> t(new TngTCPTransport());
    t->sock_ = std::make_unique<TBlockSocket>(fd);
    t->SetHost(t->sock_->GetRemoteSinIP());
    t->SetPort(t->sock_->GetRemoteSinPort());
    t->IOTimeout = IOTimeout;
    t->UseTLS = UseTLS;
    if (UseTLS) {
        t->tls_ = tls_;
        t->serverCtx_ = serverCtx_;
        if (!t->StartTls(true)) {
            t->Check(false); // the new transport is freed as the error passes on
            throw EIOTransportError(SslFailureMessage, EIOTransportError::HandshakeCode);
        }
    }
    t->acceptedPending_ = true;
    t->Open();
    return t;
}

int TngTCPTransport::RecvBuffer(void* buffer, int count)
{
    if (count == 0) {
        // Lets a closed connection show without consuming data.
        if ((ssl_ && SSL_has_pending(ssl_)) || rpos_ < rlen_) return 0;
        if (sock_->PeekState() == 0) Raise(ClosedMessage, EIOTransportError::ClosedCode, true);
        Check(true);
        return 0;
    }
    // Large reads go straight to the caller; small ones (the variant stream's) are served from
    // one receive, so that a packet's many small reads cost one pass through the TLS layer or
    // the socket.
    largeRead_ = static_cast<size_t>(count) >= PlainReceiveBuffer / 4;
    if (rpos_ == rlen_) {
        if (largeRead_) return Receive(buffer, count);
        if (rbuf_.size() != PlainReceiveBuffer) rbuf_.resize(PlainReceiveBuffer);
        rpos_ = rlen_ = 0;
        const int n = Receive(rbuf_.data(), static_cast<int>(rbuf_.size()));
        rlen_ = n > 0 ? static_cast<size_t>(n) : 0;
        if (rlen_ == 0) return 0;
    }
    const size_t take = std::min(static_cast<size_t>(count), rlen_ - rpos_);
    std::memcpy(buffer, rbuf_.data() + rpos_, take);
    WipeMemory(rbuf_.data() + rpos_, take);
    rpos_ += take;
    return static_cast<int>(take);
}

int TngTCPTransport::Receive(void* buffer, int count)
{
    if (!UseTLS || !ssl_) {
        const int n = ReceivePlain(buffer, count);
        if (n == 0 && sock_->LastError == 0) Raise(ClosedMessage, EIOTransportError::ClosedCode, true);
        Check(true);
        return n;
    }
    TDeadline deadline(IOTimeout);
    for (;;) {
        ClearSslErrors();
        errno = 0;
        const int n = SSL_read(ssl_, buffer, count);
        if (n > 0) return n;
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0))
            Raise(ClosedMessage, EIOTransportError::ClosedCode, true);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const bool ready = e == SSL_ERROR_WANT_READ ? sock_->CanRead(deadline.Remaining())
                                                        : sock_->CanWrite(deadline.Remaining());
            if (ready) continue;
            if (!sock_->LastError) sock_->SetLastError(WSAETIMEDOUT);
            Check(true);
        }
        if (e == SSL_ERROR_SYSCALL) {
            sslError_ = SSL_ERROR_SYSCALL;
            sysError_ = SocketErrorFromErrno(errno);
        } else {
            sslError_ = TakeSslErrors(sslErrorDesc_);
            if (!sslError_) sslError_ = e;
        }
        sock_->SetLastError(0);
        Check(true);
        return 0;
    }
}

int TngTCPTransport::ReceivePlain(void* buffer, int count)
{
    if (readReady_.exchange(false)) {
        const int n = sock_->RecvBuffer(buffer, count, true);
        if (n >= 0 || sock_->LastError != WSAEWOULDBLOCK) return n;
        // Another reader took the data: receive as after any readiness wait.
        sock_->SetLastError(0);
    }
    return sock_->RecvBuffer(buffer, count);
}

int TngTCPTransport::SendBuffer(const void* buffer, int count)
{
    if (!UseTLS || !ssl_) {
        int n = -1;
        if (writeReady_.exchange(false)) {
            n = sock_->SendBuffer(buffer, count, true);
            if (n < 0 && sock_->LastError == WSAEWOULDBLOCK) {
                // The send buffer is full: wait for room as a send without readiness would.
                sock_->SetLastError(0);
                if (!sock_->CanWrite(IOTimeout)) {
                    Check(true);
                    return 0;
                }
                n = -1;
            }
        }
        if (n < 0) n = sock_->SendBuffer(buffer, count);
        Check(true);
        writeReady_ = n == count;
        return n;
    }
    TDeadline deadline(IOTimeout);
    for (;;) {
        ClearSslErrors();
        errno = 0;
        const int n = SSL_write(ssl_, buffer, count);
        if (n > 0) return n;
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const bool ready = e == SSL_ERROR_WANT_READ ? sock_->CanRead(deadline.Remaining())
                                                        : sock_->CanWrite(deadline.Remaining());
            if (ready) continue;
            if (!sock_->LastError) sock_->SetLastError(WSAETIMEDOUT);
            Check(true);
        }
        if (e == SSL_ERROR_ZERO_RETURN) Raise(ClosedMessage, EIOTransportError::ClosedCode, true);
        if (e == SSL_ERROR_SYSCALL) {
            sslError_ = SSL_ERROR_SYSCALL;
            sysError_ = SocketErrorFromErrno(errno ? errno : EPIPE);
        } else {
            sslError_ = TakeSslErrors(sslErrorDesc_);
            if (!sslError_) sslError_ = e;
        }
        sock_->SetLastError(0);
        Check(true);
        return 0;
    }
}

std::unique_ptr<TngTransport> TngTCPTransport::Create() const
{
    auto t = std::make_unique<TngTCPTransport>();
    t->SetHost(Host());
    t->SetPort(Port());
    t->IOTimeout = IOTimeout;
    t->UseTLS = UseTLS;
    t->PreferIP4 = PreferIP4;
    t->tls_ = tls_;
    return t;
}

bool TngTCPTransport::CanRead(int timeout)
{
    if (rpos_ < rlen_) return true;
    if (!UseTLS || !ssl_) {
        if (readReady_) return true;
        const bool ready = sock_->CanRead(timeout);
        Check(true);
        if (ready) readReady_ = true;
        return ready;
    }
    TDeadline deadline(timeout < 0 ? 0x7FFFFFFF : timeout);
    bool buffered;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        if (!ssl_ || !Active() || SSL_pending(ssl_) > 0) return true;
        buffered = SSL_has_pending(ssl_);
    }
    for (;;) {
        // With read-ahead the TLS layer may hold raw bytes of records not yet worked off: those
        // are tried first. A record it cannot finish took all the socket held, so from then on
        // the socket's readiness tells when more can be done.
        if (!buffered && !sock_->CanRead(deadline.Remaining())) {
            Check(true);
            return false;
        }
        buffered = false;
        std::lock_guard<std::recursive_mutex> guard(Lock());
        if (rpos_ < rlen_ || !ssl_ || !Active() || SSL_pending(ssl_) > 0) return true;
        // Works off what arrived (session tickets, alerts); ready only for application data.
        // That is taken into the receive buffer at once, where the following small reads find
        // it; during a large read it stays in the TLS layer for the read to take directly.
        ClearSslErrors();
        int n;
        if (largeRead_) {
            char c;
            n = SSL_peek(ssl_, &c, 1);
            if (n > 0) return true;
        } else {
            if (rbuf_.size() != PlainReceiveBuffer) rbuf_.resize(PlainReceiveBuffer);
            rpos_ = rlen_ = 0;
            n = SSL_read(ssl_, rbuf_.data(), static_cast<int>(rbuf_.size()));
            if (n > 0) {
                rlen_ = static_cast<size_t>(n);
                return true;
            }
        }
        const int e = SSL_get_error(ssl_, n);
        ClearSslErrors();
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            return true; // the following read reports what happened
    }
}

bool TngTCPTransport::WaitReadable(int timeout, bool withBuffered)
{
    {
        std::lock_guard<std::recursive_mutex> guard(Lock());
        if (rpos_ < rlen_) return true;
        if (ssl_ && Active() && (SSL_pending(ssl_) > 0 || (withBuffered && SSL_has_pending(ssl_))))
            return true;
        if ((!UseTLS || !ssl_) && readReady_) return true;
    }
    // Only the socket's readiness: the TLS layer is left alone, so that it takes nothing from the
    // socket that a thread reading at the same time waits for.
    bool woken = false;
    int error = 0;
    const bool ready = sock_->CanReadOrWoken(timeout, wake_, woken, error);
    if (error) {
        sock_->SetLastError(error);
        Check(true);
    }
    return ready && !woken;
}

bool TngTCPTransport::HasBufferedInput()
{
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (rpos_ < rlen_) return true;
    return ssl_ && Active() && (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_));
}

bool TngTCPTransport::CanWrite(int timeout)
{
    if ((!UseTLS || !ssl_) && writeReady_) return true;
    // A TLS write waits for room itself, within the I/O timeout (see SendBuffer).
    if (UseTLS && ssl_ && Active()) return true;
    const bool ready = sock_->CanWrite(timeout);
    Check(true);
    return ready;
}

std::string TngTCPTransport::GetLocalAddress()
{
    return sock_->GetLocalSinIP();
}

bool TngTCPTransport::IsLocalPeer()
{
    if (Host() == "127.0.0.1" || Host() == "::1") return true;
    return GetLocalAddress().find(Host()) != std::string::npos;
}

std::string TngTCPTransport::GetPeerName()
{
    if (!peerNameResolved_) {
        peerName_ = TBlockSocket::ResolveIPToName(Host());
        peerNameResolved_ = true;
    }
    return peerName_;
}

std::string TngTCPTransport::BoundPort() const
{
    return sock_->GetLocalSinPort();
}

std::vector<uint8_t> TngTCPTransport::PeerFingerprint() const
{
    if (!ssl_) return {};
    return CertificateFingerprint(SSL_get0_peer_certificate(ssl_));
}

std::string TngTCPTransport::TlsVersion() const
{
    return ssl_ ? SSL_get_version(ssl_) : std::string();
}

} // namespace kastelo
