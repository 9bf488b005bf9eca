/*
 * Sets up certificate verification for an OpenSSL connection, runs the client handshake and checks
 * the peer's host name. SetupContext has to run before Connect, since it sets the server name, the
 * verify mode and the trusted roots that the handshake uses. Connect hands its result to
 * AfterHandshake, which compares the certificate's names with SNIHost through CheckHostName.
 * Failure details go to LastError and LastErrorDesc, with TakeErrors emptying OpenSSL's error
 * queue into them.
 */
#include "core/ssl/SSLOpenSSLEx.h"

#include "core/ssl/SslUtils.h"
#include "platform/rtl/SysUtils.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace kastelo
{

namespace
{

// Takes the error queue into LastError (first packed code) and LastErrorDesc (all texts).
void TakeErrors(int& lastError, std::string& lastErrorDesc)
{
    unsigned long first = 0;
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        if (!first) first = code;
        text += SslErrorString(code);
    }
    // With an empty queue both outputs keep their old values, so Connect clears them beforehand.
    // The mask keeps the packed code non-negative as an int.
    if (first) {
        lastError = int(first & 0x7FFFFFFF);
        lastErrorDesc = text;
    }
}

} // namespace

// A "*" stands for any run of characters without a dot, the empty run included: "*.b.c" matches
// "a.b.c" but neither "b.c" nor "x.a.b.c". Letter case is ignored, and a name with an embedded NUL
// matches nothing.
bool MatchHostName(std::string_view Pattern, std::string_view HostName)
{
    if (HostName.empty() || Pattern.empty()) return false;
    if (HostName.find('\0') != std::string_view::npos || Pattern.find('\0') != std::string_view::npos)
        return false;
    const std::size_t P = Pattern.size(), H = HostName.size();
    // m[i][j]: Pattern[i..] matches HostName[j..]; filled from the ends.
    std::vector<char> next(H + 1, 0), cur(H + 1, 0);
    next[H] = 1;
    for (std::size_t i = P; i-- > 0;) {
        // j runs downwards because the "*" case reads cur[j + 1] from the same row; next holds the
        // finished row for i + 1.
        for (std::size_t j = H + 1; j-- > 0;) {
            if (Pattern[i] == '*')
                cur[j] = next[j] || (j < H && HostName[j] != '.' && cur[j + 1]);
            else
                cur[j] = j < H && SameText(Pattern.substr(i, 1), HostName.substr(j, 1)) && next[j + 1];
        }
        std::swap(cur, next);
    }
    return next[0] != 0;
}

bool CertificateMatchesHost(X509* Certificate, std::string_view HostName)
{
    if (!Certificate || HostName.empty() || HostName.find('\0') != std::string_view::npos) return false;
    bool hadDns = false;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(Certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names) {
        bool match = false;
        for (int i = 0; i < sk_GENERAL_NAME_num(names) && !match; ++i) {
            const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
            if (gn->type != GEN_DNS) continue;
            // Set before the text is looked at: a single DNS entry, even an empty one, rules out
            // the common-name fallback below.
            hadDns = true;
            const unsigned char* data = ASN1_STRING_get0_data(gn->d.dNSName);
            int len = ASN1_STRING_length(gn->d.dNSName);
            if (!data || len <= 0) continue;
            std::string_view pattern(reinterpret_cast<const char*>(data), std::size_t(len));
            match = MatchHostName(pattern, HostName);
        }
        GENERAL_NAMES_free(names);
        if (match) return true;
    }
    ERR_clear_error();
    if (hadDns) return false;
    // Without DNS names: the subject's common-name entries, each taken as a whole.
    X509_NAME* subject = X509_get_subject_name(Certificate);
    for (int pos = -1; subject && (pos = X509_NAME_get_index_by_NID(subject, NID_commonName, pos)) >= 0;) {
        ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, pos));
        unsigned char* utf8 = nullptr;
        int len = ASN1_STRING_to_UTF8(&utf8, value);
        if (len <= 0) continue;
        std::string_view cn(reinterpret_cast<const char*>(utf8), std::size_t(len));
        bool match = MatchHostName(TrimSpaces(cn), HostName);
        OPENSSL_free(utf8);
        if (match) return true;
    }
    ERR_clear_error();
    return false;
}

bool CheckHostName(SSL* Ssl, std::string_view HostName)
{
    if (!Ssl || HostName.find('\0') != std::string_view::npos) return false;
    X509Ptr cert(SSL_get1_peer_certificate(Ssl));
    // A missing certificate or an empty HostName gives false, so with VerifyCert on a connection
    // needs SNIHost to be set.
    return CertificateMatchesHost(cert.get(), HostName);
}

bool TSSLOpenSSLEx::SetupContext(SSL_CTX* Ctx, SSL* Ssl, bool IsServer)
{
    if (!Ctx || !Ssl) return false;
    SSL_set_mode(Ssl, SSL_MODE_RELEASE_BUFFERS);
    if (!VerifyCert) return true;
    if (!BindOpenSSLExtras()) {
        LastErrorDesc = std::string(kCannotLoadOpenSSL);
        return false;
    }
    if (!IsServer) {
        if (!SNIHost.empty() && SSL_set_tlsext_host_name(Ssl, SNIHost.c_str()) == 0) {
            TakeErrors(LastError, LastErrorDesc);
            return false;
        }
        SSL_set_verify(Ssl, SSL_VERIFY_PEER, nullptr);
    }
    // The trusted roots go straight into the context's store.
    std::string roots = GetRootCertificatesPEM();
    X509_STORE* store = SSL_CTX_get_cert_store(Ctx);
    // The BIO reads from roots without copying it, so roots must outlive the BIO.
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_mem_buf(roots.data(), int(roots.size())),
                                                      BIO_free_all);
    int added = 0;
    while (bio && store) {
        // The callback refuses to give a password, so an encrypted block fails instead of
        // prompting on the terminal.
        X509Ptr cert(PEM_read_bio_X509(
            bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr));
        if (!cert) break;
        if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    }
    // Reading past the last certificate leaves an error in the queue, which must not turn up later
    // as the cause of a failed handshake.
    ERR_clear_error();
    if (added == 0) {
        LastErrorDesc = "No trusted root certificates could be loaded.";
        return false;
    }
    return true;
}

bool TSSLOpenSSLEx::Connect(SSL* Ssl)
{
    if (!Ssl) return false;
    LastError = 0;
    LastErrorDesc.clear();
    // Older errors are dropped so that AfterHandshake reports on this handshake only. Any result
    // but 1 counts as failure, a would-block result included, so the socket has to be a blocking
    // one.
    ERR_clear_error();
    bool ok = SSL_connect(Ssl) == 1;
    return AfterHandshake(Ssl, ok);
}

bool TSSLOpenSSLEx::AfterHandshake(SSL* Ssl, bool HandshakeOk)
{
    if (!HandshakeOk) {
        TakeErrors(LastError, LastErrorDesc);
        if (LastErrorDesc.empty()) LastErrorDesc = std::string(kHandshakeFailed);
        // For a rejected chain the queued text is general; the verify result adds the actual
        // cause, such as an expired certificate.
        if (VerifyCert && Ssl &&
            ERR_GET_REASON(static_cast<unsigned long>(LastError)) == kSslVerifyFailedError) {
            LastErrorDesc += "\r\n";
            LastErrorDesc += X509_verify_cert_error_string(SSL_get_verify_result(Ssl));
        }
        return false;
    }
    // SSL_VERIFY_PEER covers the certificate chain but not the name, hence this separate check
    // once the handshake is done.
    if (VerifyCert && !CheckHostName(Ssl, SNIHost)) {
        LastError = kSslVerifyFailedError;
        LastErrorDesc = std::string(kHostnameMismatch);
        return false;
    }
    return true;
}

} // namespace kastelo
