/*
 * Runs the TCP transport over loopback, plain and with TLS, with a fresh certificate for each
 * fixture. Most tests join a real client to a real listener, whose Accept runs in a thread while
 * the client opens. Where the peer has to misbehave, a bare TBlockSocket takes the listener's
 * place and closes or resets the connection at a chosen moment. The error codes and texts are
 * compared exactly, so a change in either shows up here.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "core/transport/ngTCPTransport.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/TempDir.h"

using namespace kastelo;

namespace
{

// The settings point at the certificate files in dir_, so the directory has to stay for as long as
// a test opens connections. Listeners get these settings; clients are made without any.
class TlsTransportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cert_ = test::MakeTestCertificate(dir_.path().string());
        settings_ = std::make_shared<TngTlsSettings>();
        settings_->CertificateFile = cert_.CertFile;
        settings_->PrivateKeyFile = cert_.KeyFile;
    }

    std::unique_ptr<TngTCPTransport> MakeListener(bool tls)
    {
        auto l = std::make_unique<TngTCPTransport>();
        l->SetHost("127.0.0.1");
        // Port "0" lets the system pick a free port, so tests do not collide; clients ask
        // BoundPort for the number after Listen.
        l->SetPort("0");
        l->UseTLS = tls;
        l->SetTlsSettings(settings_);
        l->IOTimeout = 2000;
        l->Listen();
        return l;
    }

    std::unique_ptr<TngTCPTransport> MakeClient(const std::string& port, bool tls)
    {
        auto c = std::make_unique<TngTCPTransport>();
        // An empty host stands for this machine; tests that need a certain address set it
        // afterwards.
        c->SetHost("");
        c->SetPort(port);
        c->UseTLS = tls;
        c->IOTimeout = 2000;
        return c;
    }

    // A client opened on a listener of its own, and the server end the listener accepted (null
    // when it accepted none).
    struct TConnected {
        std::unique_ptr<TngTCPTransport> Listener, Client;
        std::unique_ptr<TngTransport> Server;
    };
    TConnected Connected(bool tls)
    {
        TConnected c;
        c.Listener = MakeListener(tls);
        // With TLS both ends must take part in the handshake, so accepting and opening cannot
        // follow each other in one thread.
        std::thread t([&] { c.Server = c.Listener->Accept(3000); });
        c.Client = MakeClient(c.Listener->BoundPort(), tls);
        try {
            c.Client->Open();
        } catch (...) {
            // Destroying a thread that was not joined ends the whole process, and the thread still
            // writes to c, so it is joined before the error goes on.
            t.join();
            throw;
        }
        t.join();
        return c;
    }

    test::TempDir dir_{"kastelo-tls"};
    test::TTestCertificate cert_;
    std::shared_ptr<TngTlsSettings> settings_;
};

TEST_F(TlsTransportTest, RoundTripWithEmptyHostAndFingerprint)
{
    TConnected pair = Connected(true);
    auto& server = pair.Server;
    auto& client = pair.Client;
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Host(), "127.0.0.1");
    EXPECT_TRUE(client->Active());
    EXPECT_EQ(client->Name(), "TCP");
    EXPECT_TRUE(client->IsLocalPeer() || client->Host().empty());

    // 100000 bytes are more than a TLS record can carry (16 KiB), so the message crosses in
    // several records.
    const std::string msg(100000, 'x');
    // The echo has its own thread because both ends block: the server must be reading while the
    // client writes.
    std::thread echo([&] {
        std::string buf(msg.size(), '\0');
        server->ReadBuffer(buf.data(), static_cast<int64_t>(buf.size()));
        server->WriteBuffer(buf.data(), static_cast<int64_t>(buf.size()));
        static_cast<TngTCPTransport&>(*server).Flush();
    });
    client->WriteBuffer(msg.data(), static_cast<int64_t>(msg.size()));
    client->Flush();
    std::string back(msg.size(), '\0');
    client->ReadBuffer(back.data(), static_cast<int64_t>(back.size()));
    echo.join();
    EXPECT_EQ(back, msg);

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The fingerprint is the MD5 digest of the DER form, 16 bytes, computed here without the
    // transport. The one the client took from the handshake and the one read from the PEM file
    // must both equal it.
    ASSERT_EQ(EVP_Digest(cert_.Der.data(), cert_.Der.size(), md, &len, EVP_md5(), nullptr), 1);
    EXPECT_EQ(client->PeerFingerprint(), std::vector<uint8_t>(md, md + len));
    EXPECT_EQ(client->PeerFingerprint().size(), 16u);
    EXPECT_EQ(CertificateFileFingerprint(cert_.CertFile), client->PeerFingerprint());
}

// The TCP connection succeeds and the handshake does not, which has to give code -2 and leave the
// client closed.
TEST_F(TlsTransportTest, PeerClosingDuringHandshakeGivesSslConnectionFailure)
{
    TBlockSocket raw;
    raw.Bind("127.0.0.1", "0");
    raw.Listen();
    ASSERT_EQ(raw.LastError, 0);
    std::thread t([&] {
        if (raw.CanAccept(3000)) {
            // Takes the client's hello, then closes in the middle of the handshake.
            TBlockSocket s(raw.Accept());
            char hello[4096];
            if (s.CanRead(3000)) s.RecvBuffer(hello, sizeof hello);
        }
    });
    auto client = MakeClient(raw.GetLocalSinPort(), true);
    try {
        client->Open();
        FAIL() << "connected";
    } catch (const EIOTransportError& e) {
        EXPECT_EQ(e.ErrorCode, -2);
        EXPECT_STREQ(e.what(), "SSL connection failure.");
    }
    t.join();
    EXPECT_FALSE(client->Active());
}

// An orderly close by the peer ends in the same code and the bare text "-", with TLS or without,
// since no socket error lies behind it.
TEST_F(TlsTransportTest, ZeroByteReceiveGivesClosedCode)
{
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls);
        TConnected pair = Connected(tls);
        auto& server = pair.Server;
        auto& client = pair.Client;
        ASSERT_TRUE(server);
        server->Close();
        char c;
        try {
            client->Read(&c, 1);
            FAIL() << "read";
        } catch (const EIOTransportError& e) {
            EXPECT_EQ(e.ErrorCode, -1);
            EXPECT_STREQ(e.what(), "-");
        }
        EXPECT_FALSE(client->Active());
    }
}

TEST_F(TlsTransportTest, ResetGivesClosedCodeWithSocketText)
{
    TBlockSocket raw;
    raw.Bind("127.0.0.1", "0");
    raw.Listen();
    auto client = MakeClient(raw.GetLocalSinPort(), false);
    // Succeeds before the accept below, since the system completes connections for a listening
    // socket by itself.
    client->Open();
    ASSERT_TRUE(raw.CanAccept(3000));
    {
        TBlockSocket s(raw.Accept());
        s.SetLinger(true, 0); // closing sends a reset
    }
    char c;
    try {
        client->Read(&c, 1);
        FAIL() << "read";
    } catch (const EIOTransportError& e) {
        EXPECT_EQ(e.ErrorCode, -1);
        // The code is -1 as for an orderly close, but here the text carries the socket's message,
        // so the two can be told apart.
        EXPECT_STREQ(e.what(), "TCP/IP socket error -1: Connection reset by peer");
    }
}

TEST_F(TlsTransportTest, RefusedConnectionCarriesSocketCode)
{
    TBlockSocket raw;
    raw.Bind("127.0.0.1", "0");
    // Binding and closing again yields a port number that was free a moment ago.
    const std::string port = raw.GetLocalSinPort();
    raw.CloseSocket(); // nothing listens there now
    auto client = MakeClient(port, true);
    client->SetHost("127.0.0.1");
    try {
        client->Open();
        FAIL() << "connected";
    } catch (const EIOTransportError& e) {
        // Socket errors are reported by their Winsock numbers on this platform too: refused is
        // 10061.
        EXPECT_EQ(e.ErrorCode, WSAECONNREFUSED);
        EXPECT_STREQ(e.what(), "TCP/IP socket error 10061: Connection refused");
    }
}

TEST_F(TlsTransportTest, CanReadCountsPendingTlsData)
{
    TConnected pair = Connected(true);
    auto& server = pair.Server;
    auto& client = pair.Client;
    ASSERT_TRUE(server);
    EXPECT_FALSE(client->CanRead(50)); // session tickets alone are no data
    server->WriteBuffer("abcdef", 6);
    static_cast<TngTCPTransport&>(*server).Flush();
    char c[2];
    // Two of six bytes are taken. The whole record has been decrypted by then, so polling the
    // socket alone would miss the other four.
    client->ReadBuffer(c, 2);
    // The rest of the record waits in the TLS layer, not in the socket.
    EXPECT_TRUE(client->CanRead(0));
    char rest[4];
    client->ReadBuffer(rest, 4);
    EXPECT_EQ(std::string(rest, 4), "cdef");
    EXPECT_FALSE(client->CanRead(20));
}

// Small reads are served from the receive buffer that a readiness check fills, large ones take
// the records directly: mixed in any order, every byte arrives once and in order.
TEST_F(TlsTransportTest, SmallAndLargeReadsInTurnGetEveryByteInOrder)
{
    TConnected pair = Connected(true);
    auto& server = pair.Server;
    auto& client = pair.Client;
    ASSERT_TRUE(server);
    std::vector<uint8_t> sent(300000);
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
    // 300000 bytes may not fit in the socket buffers, so the writing must go on while the client
    // reads.
    std::thread writer([&] {
        server->WriteBuffer(sent.data(), static_cast<int64_t>(sent.size()));
        static_cast<TngTCPTransport&>(*server).Flush();
    });
    // Sizes on both sides of the direct-read bound (16 KiB), some across record ends.
    const size_t sizes[] = {9, 1, 40000, 3, 16383, 16384, 70000, 5, 100000, 2};
    std::vector<uint8_t> got;
    size_t left = sent.size();
    for (size_t i = 0; left > 0; ++i) {
        // One round of the sizes is 242787 bytes. The second starts with 57213 left and ends in
        // its sixth read, cut from 16384 to the last 817.
        const size_t n = std::min(left, sizes[i % std::size(sizes)]);
        std::vector<uint8_t> part(n);
        ASSERT_TRUE(client->CanRead(2000));
        client->ReadBuffer(part.data(), static_cast<int64_t>(n));
        got.insert(got.end(), part.begin(), part.end());
        left -= n;
    }
    writer.join();
    EXPECT_TRUE(got == sent);
    EXPECT_FALSE(client->CanRead(20));
}

// On a dual-stack socket an IPv4 peer appears as ::ffff:127.0.0.1. Host must give the plain IPv4
// form.
TEST_F(TlsTransportTest, AcceptedMappedPeerIsRecordedWithPlainIPv4Address)
{
    auto l = std::make_unique<TngTCPTransport>();
    l->SetHost("::ffff:127.0.0.1"); // dual-stack socket, loopback only
    l->SetPort("0");
    l->Listen();
    std::unique_ptr<TngTransport> server;
    std::thread t([&] { server = l->Accept(3000); });
    auto client = MakeClient(l->Port(), false);
    client->SetHost("127.0.0.1");
    client->Open();
    t.join();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Host(), "127.0.0.1");
    EXPECT_TRUE(server->Active());
    EXPECT_TRUE(client->IsLocalPeer());
    EXPECT_EQ(client->GetLocalAddress(), "127.0.0.1");
    EXPECT_FALSE(client->GetPeerName().empty());
    // Nothing waiting: an accept with a timeout returns none.
    EXPECT_EQ(l->Accept(10), nullptr);
}

// A network where IPv6 is unreachable: any-family connects fail with 10051, IPv4 ones reach the
// real listener.
class TIPv6Unreachable : public TngTCPTransport
{
public:
    // The address family of each connection attempt, in order; this is how the test sees a retry.
    std::vector<TBlockSocket::TFamily> Tried;
    // Where IPv4 attempts really go; the host and port handed to ConnectSocket are ignored.
    std::string RealPort;

protected:
    void ConnectSocket(TBlockSocket& socket, const std::string&, const std::string&) override
    {
        Tried.push_back(socket.Family);
        if (socket.Family == TBlockSocket::sfAny) {
            // Leaves the socket as a failed connect would: closed, with the error set for the
            // caller to find.
            socket.CloseSocket();
            socket.SetLastError(WSAENETUNREACH);
            return;
        }
        socket.Connect("127.0.0.1", RealPort);
    }
};

// An unreachable network is tried again over IPv4 when the host is a name or empty. An IPv6
// literal, with or without brackets, has no IPv4 address to turn to, so its error is reported
// after one attempt.
TEST_F(TlsTransportTest, UnreachableIPv6IsRetriedOverIPv4UnlessTheHostIsAnIPv6Literal)
{
    auto listener = MakeListener(false);
    struct TCase {
        std::string Host;
        bool Retried;
    };
    for (const TCase& c :
         {TCase{"localhost", true}, TCase{"", true}, TCase{"::1", false}, TCase{"[::1]", false}}) {
        SCOPED_TRACE(c.Host);
        TIPv6Unreachable t;
        t.RealPort = listener->Port();
        t.SetHost(c.Host);
        // A port with no listener of this test: the connection can succeed only through the
        // override.
        t.SetPort("1");
        if (c.Retried) {
            t.Open();
            EXPECT_TRUE(t.Active());
            // Takes the connection from the listener's queue, so the next case starts with none
            // waiting.
            auto accepted = listener->Accept(2000);
            EXPECT_TRUE(accepted);
            EXPECT_EQ(t.Tried,
                      (std::vector<TBlockSocket::TFamily>{TBlockSocket::sfAny, TBlockSocket::sfIP4}));
        } else {
            try {
                t.Open();
                ADD_FAILURE() << "connected";
            } catch (const EIOTransportError& e) {
                EXPECT_EQ(e.ErrorCode, WSAENETUNREACH);
                EXPECT_STREQ(e.what(), "TCP/IP socket error 10051: Network is unreachable");
            }
            EXPECT_EQ(t.Tried, (std::vector<TBlockSocket::TFamily>{TBlockSocket::sfAny}));
        }
    }
}

// Pins the default, both as the constant and as the value that new settings start with.
TEST(TlsSettings, CipherListDefault)
{
    EXPECT_STREQ(TngTlsSettings::DefaultCipherList, "AES:!MD5");
    EXPECT_EQ(TngTlsSettings().CipherList, "AES:!MD5");
}

} // namespace
