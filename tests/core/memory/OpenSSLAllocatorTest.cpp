// OpenSSL allocates through the wiping allocator once it is installed at program start.
#include "core/memory/WipeMem.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{
// Before main and before anything else touches OpenSSL, as the program does.
const bool kInstalled = [] {
    // OpenSSL accepts replacement memory functions only until its first allocation, so this has to
    // run during static initialization, ahead of the test bodies.
    kastelo::InstallWipeHooks();
    return true;
}();
} // namespace

namespace kastelo::test
{
namespace
{

// The release function is a template argument, so the deleter holds no state. unique_ptr skips it
// for a null pointer, so a failed creation needs no special handling.
template <class T, void (*F)(T*)> struct Deleter {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

TEST(OpenSSLAllocator, IsInstalledAndServesOpenSSL)
{
    ASSERT_TRUE(kInstalled);
    EXPECT_TRUE(OpenSSLUsesWipingAllocator());
    EXPECT_TRUE(InstallOpenSSLWipingAllocator()); // again: still ours
    void* p = OPENSSL_malloc(100);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(TWipeAllocator::IsWipeBlock(p));
    EXPECT_EQ(TWipeAllocator::BlockSize(p), 100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    std::memset(p, 0x61, 100);
    // Growing may move the block, so the result replaces p. The loop below checks that the 100
    // bytes of 0x61 came along.
    p = OPENSSL_realloc(p, 10000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(TWipeAllocator::BlockSize(p), 10000u);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(static_cast<uint8_t*>(p)[i], 0x61);
    p = OPENSSL_realloc(p, 10);
    EXPECT_EQ(TWipeAllocator::BlockSize(p), 10u);
    OPENSSL_free(p);
}

KeyPtr MakeKey()
{
    return KeyPtr(EVP_EC_gen("P-256"));
}

// Builds a self-signed certificate: Key supplies the public key and also signs. Returns null if
// signing fails; the caller keeps ownership of Key.
CertPtr MakeCertificate(EVP_PKEY* Key)
{
    CertPtr c(X509_new());
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
    X509_set_pubkey(c.get(), Key);
    X509_NAME* name = X509_get_subject_name(c.get());
    // The first -1 has the length taken from the terminated string, the second appends the entry
    // at the end. The name still belongs to the certificate and must not be freed here.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(c.get(), name);
    // Signing comes last because the signature covers the fields set above. X509_sign returns the
    // signature length, or 0 on failure.
    if (X509_sign(c.get(), Key, EVP_sha256()) == 0) return nullptr;
    return c;
}

TEST(OpenSSLAllocator, TlsHandshakeAllocatesThroughIt)
{
    const TWipeOpenSSLCounts before = WipeOpenSSLCounts();
    KeyPtr key = MakeKey();
    ASSERT_TRUE(key);
    CertPtr cert = MakeCertificate(key.get());
    ASSERT_TRUE(cert);
    CtxPtr serverCtx(SSL_CTX_new(TLS_server_method())), clientCtx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(serverCtx && clientCtx);
    // The context takes its own references to certificate and key, so cert and key stay valid here
    // and are released separately at the end.
    ASSERT_EQ(SSL_CTX_use_certificate(serverCtx.get(), cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(serverCtx.get(), key.get()), 1);
    // No authority vouches for the self-signed certificate, so a verifying client would reject it.
    SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_NONE, nullptr);

    SslPtr server(SSL_new(serverCtx.get())), client(SSL_new(clientCtx.get()));
    BIO *clientBio = nullptr, *serverBio = nullptr;
    // The pair joins both ends in memory, so one thread can play client and server without a
    // socket. Size 0 selects the default buffer size.
    ASSERT_EQ(BIO_new_bio_pair(&clientBio, 0, &serverBio, 0), 1);
    // Each SSL takes ownership of its BIO, and passing the same one for reading and writing uses
    // up a single reference. Freeing the BIOs here as well would release them twice.
    SSL_set_bio(client.get(), clientBio, clientBio);
    SSL_set_bio(server.get(), serverBio, serverBio);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());

    const TWipeOpenSSLCounts beforeHandshake = WipeOpenSSLCounts();
    bool clientDone = false, serverDone = false;
    // The two sides take turns, each running until it needs data from its peer, so WANT_READ is
    // the only acceptable result short of success. The limit of 50 rounds turns a stalled
    // handshake into a failure instead of an endless loop.
    for (int round = 0; round < 50 && !(clientDone && serverDone); ++round) {
        if (!clientDone) {
            int r = SSL_do_handshake(client.get());
            if (r == 1)
                clientDone = true;
            else
                ASSERT_EQ(SSL_get_error(client.get(), r), SSL_ERROR_WANT_READ);
        }
        if (!serverDone) {
            int r = SSL_do_handshake(server.get());
            if (r == 1)
                serverDone = true;
            else
                ASSERT_EQ(SSL_get_error(server.get(), r), SSL_ERROR_WANT_READ);
        }
    }
    ASSERT_TRUE(clientDone && serverDone);
    const char msg[] = "secret over TLS";
    // sizeof counts the terminating zero, so 16 bytes travel and buf can be compared as a string.
    ASSERT_EQ(SSL_write(client.get(), msg, sizeof msg), int(sizeof msg));
    char buf[64] = {};
    ASSERT_EQ(SSL_read(server.get(), buf, sizeof buf), int(sizeof msg));
    EXPECT_STREQ(buf, msg);
    const TWipeOpenSSLCounts afterHandshake = WipeOpenSSLCounts();
    EXPECT_GT(afterHandshake.Allocations - beforeHandshake.Allocations, 50u);
    EXPECT_GT(afterHandshake.Releases - beforeHandshake.Releases, 20u);

    server.reset();
    client.reset();
    serverCtx.reset();
    clientCtx.reset();
    cert.reset();
    key.reset();
    const TWipeOpenSSLCounts after = WipeOpenSSLCounts();
    EXPECT_GT(after.Allocations, before.Allocations);
    // Both sides subtract the same starting count, so this holds only if the resets above released
    // further blocks through the allocator.
    EXPECT_GT(after.Releases - before.Releases, afterHandshake.Releases - before.Releases);
}

} // namespace
} // namespace kastelo::test
