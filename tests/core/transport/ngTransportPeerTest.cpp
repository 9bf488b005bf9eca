// The TLS and shared-memory transports against kastelo-peer running as a separate process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <openssl/evp.h>

#include "core/rpc/ngClient.h"
#include "core/session/ClientUtils.h"
#include "core/transport/ngMemoryTransport.h"
#include "core/transport/ngTCPTransport.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/peer/PeerOptions.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

TEST(TransportPeer, TlsAndSharedMemoryCallsAgainstTheStandIn)
{
    // XDG_RUNTIME_DIR is set before the peer is started, because a child process takes its
    // environment from its parent at launch.
    test::TempDir dir("kastelo-tpeer");
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    const test::TTestCertificate cert = test::MakeTestCertificate(dir.path().string());
    // The process id keeps the port names of test runs going on at the same time apart.
    const std::string memPort = "peer" + std::to_string(::getpid());
    test::TPeerProcess peer(
        {"--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile, "--memory-port", memPort});
    const std::string port = peer.Port;
    // The peer prints the fingerprint of its certificate as a line of its own, which is compared
    // below with one worked out here.
    const std::string fingerprint = peer.ReadLine();
    ASSERT_FALSE(port.empty());

    // EVP_Digest sets len to the bytes written, 16 for MD5, and only those go into the text. The
    // digest is taken over the DER bytes of the certificate, not over the PEM file.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(cert.Der.data(), cert.Der.size(), md, &len, EVP_md5(), nullptr), 1);
    const std::string expected = FingerprintText(std::vector<uint8_t>(md, md + len));
    EXPECT_EQ(fingerprint, expected);
    EXPECT_EQ(fingerprint.size(), 29u);

    {
        auto* t = new TngTCPTransport();
        // TLS, host and port are set before SetConnected opens the connection.
        t->UseTLS = true;
        t->SetHost(""); // localhost
        t->SetPort(port);
        TngClient c(t, 1, 10000);
        c.SetConnected(true);
        // This fingerprint comes from the live connection, so a match shows that the peer
        // presented this very certificate.
        EXPECT_EQ(FingerprintText(t->PeerFingerprint()), expected);
        const Variant echo = c.Call("Echo", {Variant(int32_t(7)), Variant(u"seven")});
        EXPECT_EQ(VarToStr(echo.GetElementAt(1)), "seven");
        // A TLS record carries at most 16384 bytes of plain text, so 60000 bytes need at least
        // four records each way.
        const std::string big(60000, 'b');
        EXPECT_EQ(VarToStr(c.Call("Echo", {Variant(big)}).GetElementAt(0)).size(), big.size());
    }
    {
        auto* t = new TngMemoryTransport();
        t->SetPort(memPort);
        TngClient c(t, 1, 10000);
        c.SetConnected(true);
        const std::string big(20000, 'm'); // larger than a ring buffer
        const Variant echo = c.Call("Echo", {Variant(int32_t(8)), Variant(big)});
        EXPECT_EQ(VarToInt(echo.GetElementAt(0)), 8);
        EXPECT_EQ(VarToStr(echo.GetElementAt(1)), big);
    }
}

TEST(TransportPeer, TlsAndMemoryOptions)
{
    const auto o =
        peer::ParsePeerOptions({"--tls-cert", "c.pem", "--tls-key", "k.pem", "--memory-port", "mp"});
    EXPECT_EQ(o.TlsCert, "c.pem");
    EXPECT_EQ(o.TlsKey, "k.pem");
    EXPECT_EQ(o.MemoryPort, "mp");
    // Certificate and key go together: either one alone is refused, and so is an option without
    // its value.
    EXPECT_THROW(peer::ParsePeerOptions({"--tls-cert", "c.pem"}), EngError);
    EXPECT_THROW(peer::ParsePeerOptions({"--tls-key", "k.pem"}), EngError);
    EXPECT_THROW(peer::ParsePeerOptions({"--memory-port"}), EngError);
}

} // namespace
} // namespace kastelo
