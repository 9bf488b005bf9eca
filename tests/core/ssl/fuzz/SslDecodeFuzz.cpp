// Certificates, keys and PKCS#12 blobs from files the user picks: decoding never crashes and
// fails only with ESslException.
#include "core/ssl/SSLOpenSSLEx.h"
#include "core/ssl/SslUtils.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <openssl/err.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The library is loaded once per process; when that fails, inputs are passed over.
    static const bool loaded = kastelo::LoadOpenSSL();
    if (!loaded) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        // Wrapping the raw bytes as PEM lets binary input get past the text layer to the
        // certificate parser.
        std::string pem = kastelo::DERToPEM(data, size);
        kastelo::X509Ptr cert = kastelo::LoadCertificatePEM(pem);
        kastelo::CertificateMatchesHost(cert.get(), "fuzz.test");
    } catch (const kastelo::ESslException&) {
    }
    try {
        kastelo::X509Ptr cert = kastelo::LoadCertificatePEM(input);
        kastelo::CertificateMatchesHost(cert.get(), "a.fuzz.test");
    } catch (const kastelo::ESslException&) {
    }
    // Input without a PEM marker is not worth a try as a key.
    if (input.find("-----BEGIN") != std::string_view::npos) {
        try {
            kastelo::LoadPrivateKeyPEM(input, "");
        } catch (const kastelo::ESslException&) {
        }
    }
    try {
        std::string certPem;
        kastelo::SecureString keyPem;
        int asked = 0;
        kastelo::LoadPKCS12(
            input, certPem, keyPem,
            [&](kastelo::SecureString& pw, bool& abort) {
                // The first call sets asked to 1 and offers another password; the second makes it
                // 2 and aborts, so retries end.
                pw = "again";
                abort = ++asked > 1;
            },
            "");
    } catch (const kastelo::ESslException&) {
    }
    // OpenSSL keeps errors in a queue per thread; emptying it keeps one input's errors from the
    // next.
    ERR_clear_error();
    return 0;
}
