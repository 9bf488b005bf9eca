// The session client over TLS with the pinned fingerprint, and over shared memory in local mode,
// against kastelo-peer as a separate process.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/common/Guids.h"
#include "core/ssl/SslUtils.h"
#include "core/transport/ngTCPTransport.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/ErrorText.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

using test::TSessionPeer;

using test::MessageOf;

// Each test gets its own fixture object, so directory and certificate are not shared between
// tests. A peer or client held in a test body is destroyed before the fixture's members, so dir
// outlives them.
class SekvarClientTls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so no test runs against a missing
        // TLS library.
        ASSERT_TRUE(LoadOpenSSL());
        cert = test::MakeTestCertificate(dir.path().string());
    }
    std::unique_ptr<TSessionPeer> Peer(std::vector<std::string> args)
    {
        // args is the helper's own copy; the certificate options go after whatever the test
        // passed.
        args.insert(args.end(), {"--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile});
        return std::make_unique<TSessionPeer>(args, "127.0.0.1", true);
    }
    std::unique_ptr<TSekvarClient> Client(const TSessionPeer& peer, const std::string& fingerprint)
    {
        auto c = std::make_unique<TSekvarClient>(0);
        c->SetHost("127.0.0.1");
        c->SetPort(peer.Port);
        // Passed on unchecked, so a test can pin a wrong or empty value.
        c->SetServerFingerprint(fingerprint);
        c->ReplyTimeout = 20000;
        return c;
    }
    test::TempDir dir;
    test::TTestCertificate cert;
};

TEST_F(SekvarClientTls, LogonWithThePinnedFingerprint)
{
    auto peer = Peer({"--user", "alice", "--password", "pw"});
    const std::string expected = FingerprintText(CertificateFileFingerprint(cert.CertFile));
    // Compares the peer's reported fingerprint with one computed from the certificate file, so a
    // mismatch stops the test before the client is involved.
    ASSERT_EQ(peer->Fingerprint, expected);
    // Pins a lower-cased copy, so the connect must also succeed without regard to letter case.
    auto c = Client(*peer, LowerCase(expected));
    c->SetConnected(true);
    EXPECT_EQ(c->Logon("alice", "pw"), 0);
    EXPECT_TRUE(c->IsLoggedOn());
    EXPECT_EQ(c->Call("Echo", {Variant(int32_t(5))}).IsArray(), true);
}

TEST_F(SekvarClientTls, WrongFingerprintFailsBeforeTheHello)
{
    auto peer = Peer({"--user", "alice", "--password", "pw"});
    auto c = Client(*peer, "AAAAA-AAAAA-AAAAA-AAAAA-AAAAA");
    // Lists the same address twice; the expected text still names it once, with a single
    // fingerprint error.
    c->SetHost("127.0.0.1;127.0.0.1");
    EXPECT_EQ(MessageOf([&] { c->SetConnected(true); }), "Unable to connect to host '127.0.0.1', port '" +
                                                             peer->Port + "'.\r\n" +
                                                             TSekvarClient::FingerprintInvalidMessage);
    EXPECT_FALSE(c->IsConnected());
    for (int cmd : {ngCmdHello, ngCmdIdentity, ngCmdLogon})
        EXPECT_TRUE(peer->ReceivedOf(cmd).empty()) << "command " << cmd << " reached the server";
}

TEST_F(SekvarClientTls, EmptyFingerprintConnectsNowhere)
{
    auto peer = Peer({});
    auto c = Client(*peer, "");
    // The whole message is compared: unlike a wrong fingerprint, an empty one gives no "Unable to
    // connect to host" prefix.
    EXPECT_EQ(MessageOf([&] { c->SetConnected(true); }), TSekvarClient::FingerprintNotSetMessage);
    EXPECT_TRUE(peer->ReceivedOf(ngCmdHello).empty());
}

TEST(SekvarClientLocal, LogonOverSharedMemory)
{
    // A random suffix keeps concurrent runs from meeting on one name; peer and client must get the
    // same string.
    const std::string port = "SESS" + GuidToCode(NewGuid()).substr(0, 10);
    TSessionPeer peer({"--user", "alice", "--password", "pw", "--memory-port", port});
    // Declared after the peer, so the client is destroyed first.
    TSekvarClient c(TSekvarClient::ModeLocal);
    c.SetPort(port);
    c.ReplyTimeout = 20000;
    c.SetConnected(true); // no fingerprint in local mode
    EXPECT_EQ(c.Transport()->Name(), "SharedMemory");
    EXPECT_EQ(c.Logon("alice", "pw"), 0);
    EXPECT_TRUE(c.IsLoggedOn());
    const auto ids = peer.ReceivedOf(ngCmdIdentity);
    // Must be fatal, since ids[0] is read next.
    ASSERT_EQ(ids.size(), 1u);
    // Masked, so other flags in that byte do not matter.
    EXPECT_EQ(ids[0].Raw[400] & TSekvarClient::ModeLocal, TSekvarClient::ModeLocal)
        << "the mode flags travel";
    c.SetConnected(false);
    EXPECT_FALSE(c.IsConnected());
}

} // namespace
} // namespace kastelo
