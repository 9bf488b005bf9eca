#include "core/ssl/SSLOpenSSLEx.h"

#include "core/memory/WipeMem.h"
#include "core/ssl/SslUtils.h"
#include "tests/core/ssl/TestCerts.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kastelo::test
{
namespace
{

class OpenSSLEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN); // a peer that gives up mid-handshake closes its end
        ASSERT_TRUE(LoadOpenSSL());
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new OpenSSLEnvironment);

TEST(MatchHostName, Table)
{
    struct Case {
        std::string pattern, host;
        bool match;
    } cases[] = {
        {"*.b.c", "a.b.c", true},
        {"*.b.c", "A.B.C", true},
        {"*.B.C", "xyz.b.c", true},
        {"*.b.c", "b.c", false},
        {"*.b.c", "x.a.b.c", false}, // a star never crosses a dot
        {"*.b.c", ".b.c", true},     // the run may be empty
        {"*", "localhost", true},
        {"*", "a.b", false},
        {"host.example", "host.example", true},
        {"host.example", "HOST.Example", true},
        {"host.example", "host.example.", false},
        {"host.example", "ahost.example", false},
        {"host.example", "ost.example", false},
        {"f*o.example", "foo.example", true}, // a star in a label may take nothing at its end
        {"f*o.example", "fo.example", true},
        {"f*o.example", "fxo.example", true},
        {"f*o.example", "fx.example", false},
        {"*a*.example", "bab.example", true},
        {"a*", "a", true},
        {"*.*", "a.b", true},
        {"*.*", "ab", false},
        {"", "", false},
        {"*", "", false},
        {"x", "", false},
        {"", "x", false},
        {std::string("host\0.evil", 10), "host", false},
        {"host", std::string("host\0.evil", 10), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchHostName(c.pattern, c.host), c.match) << c.pattern << " vs " << c.host;
}

TEST(CertificateMatchesHost, DnsNamesThenCommonNames)
{
    EvpPkeyPtr key = MakeKey();
    struct Case {
        CertOptions opts;
        std::string host;
        bool match;
    } cases[] = {
        {{{"cn.example"}, "", {"dns.example", "*.wild.example"}}, "dns.example", true},
        {{{"cn.example"}, "", {"dns.example", "*.wild.example"}}, "x.wild.example", true},
        // With DNS names the common name is not used.
        {{{"cn.example"}, "", {"dns.example"}}, "cn.example", false},
        // Without DNS names (none at all, or only an IP entry) every common-name entry counts.
        {{{"cn.example"}, "", {}}, "cn.example", true},
        {{{"first.example", "second.example"}, "", {}}, "second.example", true},
        {{{"cn.example"}, "", {}, {"127.0.0.1"}}, "cn.example", true},
        {{{"cn.example"}, "", {}}, "other.example", false},
        // A slash in another attribute cannot forge a common name.
        {{{"real.example"}, "x/CN=victim.example", {}}, "victim.example", false},
        {{{"real.example"}, "x/CN=victim.example", {}}, "real.example", true},
        {{{}, "", {}}, "anything", false},
    };
    for (const auto& c : cases) {
        X509Ptr cert = MakeCert(key.get(), c.opts);
        EXPECT_EQ(CertificateMatchesHost(cert.get(), c.host), c.match) << c.host;
    }
    X509Ptr cert = MakeCert(key.get(), {{"cn.example"}, "", {"dns.example"}});
    EXPECT_FALSE(CertificateMatchesHost(cert.get(), std::string("dns.example\0x", 13)));
    EXPECT_FALSE(CertificateMatchesHost(nullptr, "dns.example"));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// A TLS server on one end of a socket pair, run on its own thread.
class TlsServer
{
public:
    TlsServer(X509* cert, EVP_PKEY* key, int fd)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        thread_ = std::thread([this, fd] {
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                serverName_ = sni ? sni : "";
                char byte = 0;
                SSL_read(ssl, &byte, 1);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            close(fd);
            ERR_clear_error();
        });
    }
    ~TlsServer()
    {
        if (thread_.joinable()) thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::string ServerName()
    {
        if (thread_.joinable()) thread_.join();
        return serverName_;
    }

private:
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
    std::string serverName_;
};

class TlsConnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* old = std::getenv(X509_get_default_cert_file_env());
        hadOld_ = old != nullptr;
        if (old) saved_ = old;
        std::ofstream(dir / "roots.pem", std::ios::binary) << X509ToPEM(caCert.get());
        setenv(X509_get_default_cert_file_env(), (dir / "roots.pem").c_str(), 1);
    }
    void TearDown() override
    {
        if (hadOld_)
            setenv(X509_get_default_cert_file_env(), saved_.c_str(), 1);
        else
            unsetenv(X509_get_default_cert_file_env());
    }

    // Connects a client with the given settings to a fresh server; returns Connect's result.
    bool Run(TSSLOpenSSLEx& tls, X509* serverCert, std::string* serverName = nullptr, long* mode = nullptr)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        TlsServer server(serverCert, serverKey.get(), fds[1]);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fds[0]);
        bool ok = tls.SetupContext(ctx, ssl, false) && tls.Connect(ssl);
        if (mode) *mode = long(SSL_get_mode(ssl));
        if (ok) SSL_write(ssl, "x", 1);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fds[0]);
        if (serverName) *serverName = server.ServerName();
        ERR_clear_error();
        return ok;
    }

    TempDir dir{"kastelo-tls"};
    EvpPkeyPtr caKey = MakeKey();
    X509Ptr caCert = MakeCert(caKey.get(), {{"Test Root"}, "", {}, {}, true});
    EvpPkeyPtr serverKey = MakeKey();
    X509Ptr serverCert = MakeCert(serverKey.get(), {{"server.test"}, "", {"server.test", "*.pool.test"}},
                                  caCert.get(), caKey.get());
    std::string saved_;
    bool hadOld_ = false;
};

TEST_F(TlsConnectTest, VerifiedConnectSendsServerNameAndChecksHost)
{
    for (std::string host : {"server.test", "SERVER.TEST", "n1.pool.test"}) {
        TSSLOpenSSLEx tls;
        tls.VerifyCert = true;
        tls.SNIHost = host;
        std::string sni;
        long mode = 0;
        EXPECT_TRUE(Run(tls, serverCert.get(), &sni, &mode)) << host << ": " << tls.LastErrorDesc;
        EXPECT_EQ(sni, host);
        EXPECT_NE(mode & SSL_MODE_RELEASE_BUFFERS, 0);
    }
}

TEST_F(TlsConnectTest, HandshakeAllocatesThroughTheWipingAllocator)
{
    ASSERT_TRUE(OpenSSLUsesWipingAllocator());
    TWipeOpenSSLCounts before = WipeOpenSSLCounts();
    TSSLOpenSSLEx tls;
    tls.VerifyCert = true;
    tls.SNIHost = "server.test";
    EXPECT_TRUE(Run(tls, serverCert.get())) << tls.LastErrorDesc;
    TWipeOpenSSLCounts after = WipeOpenSSLCounts();
    EXPECT_GT(after.Allocations, before.Allocations);
    EXPECT_GT(after.Releases, before.Releases);
}

TEST_F(TlsConnectTest, HostNameMismatchFailsWith134)
{
    TSSLOpenSSLEx tls;
    tls.VerifyCert = true;
    tls.SNIHost = "other.test";
    EXPECT_FALSE(Run(tls, serverCert.get()));
    EXPECT_EQ(tls.LastError, kSslVerifyFailedError);
    EXPECT_EQ(tls.LastErrorDesc, kHostnameMismatch);
}

TEST_F(TlsConnectTest, UntrustedCertificateNamesTheVerifyError)
{
    EvpPkeyPtr otherCaKey = MakeKey();
    X509Ptr otherCa = MakeCert(otherCaKey.get(), {{"Other Root"}, "", {}, {}, true});
    X509Ptr foreign =
        MakeCert(serverKey.get(), {{"server.test"}, "", {"server.test"}}, otherCa.get(), otherCaKey.get());
    TSSLOpenSSLEx tls;
    tls.VerifyCert = true;
    tls.SNIHost = "server.test";
    EXPECT_FALSE(Run(tls, foreign.get()));
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(tls.LastError)), kSslVerifyFailedError);
    std::string suffix =
        std::string("\r\n") + X509_verify_cert_error_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    ASSERT_GE(tls.LastErrorDesc.size(), suffix.size());
    EXPECT_EQ(tls.LastErrorDesc.substr(tls.LastErrorDesc.size() - suffix.size()), suffix)
        << tls.LastErrorDesc;
}

TEST_F(TlsConnectTest, WithoutVerificationAnyCertificateConnects)
{
    EvpPkeyPtr k = MakeKey();
    X509Ptr selfSigned = MakeCert(k.get(), {{"whatever"}, "", {}});
    TSSLOpenSSLEx tls;
    tls.SNIHost = "server.test";
    EXPECT_TRUE(Run(tls, serverCert.get())) << tls.LastErrorDesc;
    // A self-signed certificate for another name: still no check (the caller pins a fingerprint).
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        TlsServer server(selfSigned.get(), k.get(), fds[1]);
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fds[0]);
        TSSLOpenSSLEx plain;
        plain.SNIHost = "server.test";
        EXPECT_TRUE(plain.SetupContext(ctx, ssl, false));
        EXPECT_TRUE(plain.Connect(ssl));
        EXPECT_EQ(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name), nullptr); // no SNI without verification
        SSL_write(ssl, "x", 1);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fds[0]);
    }
    ERR_clear_error();
}

TEST_F(TlsConnectTest, PeerClosingDuringHandshakeFails)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fds[0]);
    TSSLOpenSSLEx tls;
    tls.VerifyCert = true;
    tls.SNIHost = "server.test";
    tls.LastError = 99;
    ASSERT_TRUE(tls.SetupContext(ctx, ssl, false));
    EXPECT_FALSE(tls.Connect(ssl));
    EXPECT_NE(tls.LastError, 99);
    EXPECT_FALSE(tls.LastErrorDesc.empty());
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fds[0]);
    ERR_clear_error();
}

TEST_F(TlsConnectTest, EmptyRootStoreFailsTheSetUp)
{
    std::ofstream(dir / "empty.pem").close();
    setenv(X509_get_default_cert_file_env(), (dir / "empty.pem").c_str(), 1);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    TSSLOpenSSLEx tls;
    tls.VerifyCert = true;
    tls.SNIHost = "server.test";
    EXPECT_FALSE(tls.SetupContext(ctx, ssl, false));
    EXPECT_FALSE(tls.LastErrorDesc.empty());
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

} // namespace
} // namespace kastelo::test
