#pragma once
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kastelo
{

// Last error code of a connection whose certificate failed verification (its low 12 bits).
inline constexpr int kSslVerifyFailedError = 134;
inline constexpr std::string_view kHostnameMismatch = "Certificate verify failed: Hostname mismatch.";
// Description of a failed handshake that left no OpenSSL error (the peer closed, for example).
inline constexpr std::string_view kHandshakeFailed = "TLS handshake failed.";

// TLS set-up and handshake checks over an OpenSSL connection that the transport owns: with
// verification on it adds server name indication, the system's trusted roots and the host-name
// check. With verification off (the session client pins the certificate by its fingerprint) only
// the release-buffers mode is set.
class TSSLOpenSSLEx
{
public:
    bool VerifyCert = false;
    std::string SNIHost; // host name the owner connects to
    int LastError = 0;
    std::string LastErrorDesc;

    // Prepares the context and the connection before the handshake. With verification on, it
    // binds the extras, sets the host name for SNI and loads the trusted roots into the context.
    bool SetupContext(SSL_CTX* Ctx, SSL* Ssl, bool IsServer);

    // Runs the client handshake on Ssl (already bound to its socket) and the checks after it.
    bool Connect(SSL* Ssl);

    // The checks after a handshake that the caller ran itself; returns the final outcome.
    bool AfterHandshake(SSL* Ssl, bool HandshakeOk);
};

// Whether the peer certificate of Ssl is valid for HostName: its DNS names, or its common names
// when it has no DNS name. A host name containing NUL never matches.
bool CheckHostName(SSL* Ssl, std::string_view HostName);
bool CertificateMatchesHost(X509* Certificate, std::string_view HostName);

// Compares a certificate name pattern with a host name, ASCII case-insensitively. A "*" takes any
// run (also empty) of host characters without a ".".
bool MatchHostName(std::string_view Pattern, std::string_view HostName);

} // namespace kastelo
