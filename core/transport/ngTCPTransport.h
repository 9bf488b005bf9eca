#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "core/rpc/ngTransport.h"
#include "platform/sock/BlockSocket.h"

namespace kastelo
{

// TLS settings shared by a listening transport and the connections it accepts.
struct TngTlsSettings {
    static constexpr const char* DefaultCipherList = "AES:!MD5";
    // Cipher list for TLS up to 1.2; TLS 1.3 suites are OpenSSL's (all AEAD).
    std::string CipherList = DefaultCipherList;
    // PEM files of the server side (Accept); the client side needs none.
    std::string CertificateFile;
    std::string PrivateKeyFile;
    // Certificate and host-name verification of the server (the session client pins the
    // certificate by its fingerprint and leaves this off).
    bool VerifyCert = false;
};

// MD5 digest of the DER encoding of a certificate (16 bytes); empty for none.
std::vector<uint8_t> CertificateFingerprint(X509* certificate);
// The same for the first certificate of a PEM file; raises EngError when there is none.
std::vector<uint8_t> CertificateFileFingerprint(const std::string& pemFile);

// Byte transport over TCP, with TLS when the TLS switch is on.
class TngTCPTransport : public TngTransport
{
public:
    static constexpr const char* TransportName = "TCP";
    static constexpr const char* DefaultHost = "localhost";
    static constexpr int ListenLinger = 10;
    static constexpr const char* SslFailureMessage = "SSL connection failure.";
    static constexpr const char* SslErrorPattern = "SSL error: %s";
    static constexpr const char* SslCodePattern = "Error code: %d";
    static constexpr const char* SocketErrorPattern = "TCP/IP socket error %d: %s";
    static constexpr const char* ClosedMessage = "-";
    // Without TLS, small reads are served from one receive of up to this many bytes.
    static constexpr size_t PlainReceiveBuffer = 65536;

    TngTCPTransport();
    ~TngTCPTransport() override;

    bool UseTLS = false;
    // On Linux IPv6 comes first; a host that fails over IPv6 is retried over IPv4.
    bool PreferIP4 = false;
    void SetTlsSettings(std::shared_ptr<TngTlsSettings> settings);
    TngTlsSettings& TlsSettings();

    void Connect() override;
    void Disconnect() override;
    void Listen() override;
    std::unique_ptr<TngTransport> Accept(int timeout) override;
    int RecvBuffer(void* buffer, int count) override;
    int SendBuffer(const void* buffer, int count) override;
    std::unique_ptr<TngTransport> Create() const override;
    bool CanRead(int timeout) override;
    bool CanWrite(int timeout) override;
    bool WaitReadable(int timeout, bool withBuffered) override;
    void InterruptWait() override { wake_.Wake(); }
    bool HasBufferedInput() override;
    std::string GetLocalAddress() override;
    bool IsLocalPeer() override;
    std::string GetPeerName() override;

    // The socket's port after Listen (port "0" binds a free one).
    std::string BoundPort() const;
    // MD5 digest of the peer certificate's DER encoding (16 bytes); empty without TLS.
    std::vector<uint8_t> PeerFingerprint() const;
    // The negotiated TLS version text ("TLSv1.3"), empty without TLS.
    std::string TlsVersion() const;

protected:
    // Resolves and connects the socket (a seam for tests that fake the network's answers).
    virtual void ConnectSocket(TBlockSocket& socket, const std::string& host, const std::string& port);

private:
    void CreateSocket();
    SSL_CTX* Context(bool server);
    bool StartTls(bool server);
    void EndTls();
    // The error check after a socket or TLS operation.
    void Check(bool closeOnError);
    [[noreturn]] void Raise(const std::string& message, int code, bool closeOnError);

    std::unique_ptr<TBlockSocket> sock_;
    std::shared_ptr<TngTlsSettings> tls_;
    std::shared_ptr<SSL_CTX> clientCtx_;
    std::shared_ptr<SSL_CTX> serverCtx_;
    SSL* ssl_ = nullptr;
    // The TLS layer's last error: SSL_get_error's code, or a packed error code with its text.
    int sslError_ = 0;
    std::string sslErrorDesc_;
    int sysError_ = 0;
    std::string peerName_;
    bool peerNameResolved_ = false;
    bool listening_ = false;
    bool acceptedPending_ = false;
    // Received (with TLS: decrypted) bytes not yet taken; wiped on release.
    SecureBytes rbuf_;
    TPollWake wake_;
    size_t rpos_ = 0;
    size_t rlen_ = 0;
    // The last read was a large one: a TLS readiness check leaves the records to the next.
    bool largeRead_ = false;
    // Without TLS: a readiness wait said data waits and no receive took it yet; the last send
    // went through whole. Either lets the next receive or send go first, without a wait before
    // it (a receive or send that would block then waits as before).
    std::atomic<bool> readReady_{false};
    std::atomic<bool> writeReady_{true};
    // Receives into the buffer, waiting for data up to the I/O time-out when none is there.
    int ReceivePlain(void* buffer, int count);
    // One receive through the TLS layer or the socket; raises when the peer closed.
    int Receive(void* buffer, int count);
};

} // namespace kastelo
