#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/session/SekvarClient.h"
#include "core/ssl/SslUtils.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/TempDir.h"

namespace kastelo::test
{

// The stand-in with its sample data over TLS, and alice logged on to it.
class TSamplePeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failure leaves SetUp at once with peer and alice still null; GoogleTest then skips the
        // test body.
        ASSERT_TRUE(LoadOpenSSL());
        cert = MakeTestCertificate(certDir.path().string());
        peer = std::make_unique<TSessionPeer>(
            std::vector<std::string>{"--sample", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile},
            "127.0.0.1", true);
        alice = Client("alice", "alice-pass");
    }
    // A session of its own, logged on.
    std::unique_ptr<TSekvarClient> Client(const std::string& user, const std::string& password)
    {
        auto c = std::make_unique<TSekvarClient>(0);
        c->SetHost("127.0.0.1");
        c->SetPort(peer->Port);
        // Set before connecting, and taken from the same file the peer was started with.
        c->SetServerFingerprint(FingerprintText(CertificateFileFingerprint(cert.CertFile)));
        c->ReplyTimeout = 20000;
        c->SetConnected(true);
        // ASSERT_EQ would not compile in a function that returns a value. A refused logon
        // therefore marks the test as failed, but the client is still returned.
        EXPECT_EQ(c->Logon(user, password), 0);
        return c;
    }
    // Members are destroyed in reverse order: alice, then the peer, and certDir last, so keep this
    // order when adding one.
    TempDir certDir;
    TTestCertificate cert;
    std::unique_ptr<TSessionPeer> peer;
    std::unique_ptr<TSekvarClient> alice;
};

} // namespace kastelo::test
