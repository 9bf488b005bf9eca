// End-to-end: the client against kastelo-peer running as a separate process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <sys/wait.h>

#include "core/common/StrCipher.h"
#include "core/rpc/ngClient.h"
#include "core/transport/ngTCPTransport.h"
#include "tests/support/ErrorText.h"
#include "tests/support/PeerProcess.h"

namespace kastelo
{
namespace
{

using PeerProcess = test::TPeerProcess;

using test::MessageOf;

// Connects before returning, so a test can log on or call at once. The port stays text because
// that is how the peer process reports it.
std::unique_ptr<TngClient> ClientFor(const std::string& port, int replyTimeout)
{
    auto* t = new TngTCPTransport();
    t->SetHost("127.0.0.1");
    t->SetPort(port);
    auto c = std::make_unique<TngClient>(t, 1, replyTimeout);
    c->ApplicationName = "Kastelo";
    c->SetConnected(true);
    return c;
}

TEST(ngPeerProcess, ServesTheHandshakeLogonAndCalls)
{
    // Port 0 leaves the choice of a free port to the system, so the client has to connect to the
    // one found in peer.Port.
    PeerProcess peer({"--port", "0", "--user", "alice", "--password", "pw", "--require-logon"});
    ASSERT_FALSE(peer.Port.empty());
    auto c = ClientFor(peer.Port, 10000);
    EXPECT_EQ(MessageOf([&] { c->CallNoParams("GetServerInfo"); }), "Not logged on.");
    // Logon answers with a code instead of throwing: 1 for a refusal, 0 for success. The refused
    // attempt does not prevent the next one on the same client.
    EXPECT_EQ(c->Logon("alice", EncryptStr("nope", TPassphraseKind::Credentials)), 1);
    EXPECT_EQ(c->Logon("alice", EncryptStr("pw", TPassphraseKind::Credentials)), 0);
    c->AttachService("SekvarSvc");
    const Variant info = c->CallNoParams("GetServerInfo");
    ASSERT_TRUE(info.IsArray());
    EXPECT_GE(info.ElementCount(), 13u);
    EXPECT_EQ(VarToStr(info.GetElementAt(5)), "alice");
    const Variant echo = c->Call("Echo", {Variant(int32_t(7)), Variant(u"seven")});
    EXPECT_EQ(VarToStr(echo.GetElementAt(1)), "seven");
    // A server-to-client call made by the program during a call.
    c->RegisterMethod(
        "Twice",
        [](TngClient&, const std::vector<Variant>& p, Variant* r) { *r = Variant(2 * VarToInt(p[0])); }, 1,
        true);
    // The request goes to the peer, which calls Twice back on this client while the outer Call is
    // still waiting for its reply. 21 comes back as 2 * 21 = 42 in the third element.
    const Variant back = c->Call("Peer.CallClient", {Variant("Twice"), Variant(int32_t(21))});
    EXPECT_TRUE(VarToBool(back.GetElementAt(0)));
    EXPECT_FALSE(VarToBool(back.GetElementAt(1)));
    EXPECT_EQ(VarToInt(back.GetElementAt(2)), 42);
    EXPECT_EQ(VarToInt(c->CallNoParams("Peer.Ping")), 1);
    // The client goes first, so the peer is asked to stop with no client left and must end by a
    // normal exit with status 0.
    c.reset();
    const int status = peer.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ngPeerProcess, PlainModeDeciphersTheCredential)
{
    // Without --session, as with it, the credential is the enciphered password.
    PeerProcess peer({"--user", "alice", "--password", "s\u00e9same"});
    ASSERT_FALSE(peer.Port.empty());
    auto c = ClientFor(peer.Port, 10000);
    // The right password in plain form is refused; only its enciphered form gets in. The accented
    // letter also takes a non-ASCII character through the command line and the cipher.
    EXPECT_EQ(c->Logon("alice", "s\u00e9same"), 1);
    EXPECT_EQ(c->Logon("alice", EncryptStr("s\u00e9same", TPassphraseKind::Credentials)), 0);
    EXPECT_EQ(c->Logon("bob", EncryptStr("s\u00e9same", TPassphraseKind::Credentials)), 1);
}

TEST(ngPeerProcess, FaultFromTheCommandLine)
{
    // The fault strikes a single Echo: the first call loses its connection, and the same call
    // works once the client has reconnected.
    PeerProcess peer({"--fault", "Echo=checksum*1"});
    auto c = ClientFor(peer.Port, 10000);
    EXPECT_EQ(MessageOf([&] { c->CallNoParams("Echo"); }),
              "The connection has been closed by the remote peer.");
    c->SetConnected(true);
    EXPECT_TRUE(c->CallNoParams("Echo").IsArray());
}

TEST(ngPeerProcess, KilledMidCallGivesAnErrorNotAHang)
{
    PeerProcess peer({"--trace"});
    // The reply timeout of 60 seconds is well above the 20 second wait below, so a call that ends
    // in time was ended by the lost connection and not by the timeout.
    auto c = ClientFor(peer.Port, 60000);
    // Declared after the client because the destructor of this future waits for the task, which
    // still uses the client.
    auto call = std::async(std::launch::async, [&] {
        return MessageOf([&] { c->Call("Peer.Sleep", {Variant(int32_t(60000))}); });
    });
    // The trace line proves that the request has reached the peer. Killing it earlier might test a
    // failed send instead of a call in progress.
    ASSERT_TRUE(peer.WaitForLine("recv 4 9 1 Peer.Sleep"));
    peer.Stop(SIGKILL);
    ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(call.get(), "The connection has been closed by the remote peer.");
    EXPECT_FALSE(c->IsConnected());
}

TEST(ngPeerProcess, RefusesBadOptions)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--host", "10.0.0.1"}, {"--fault", "Echo=bogus"}, {"--user", "a"}}) {
        PeerProcess peer(args);
        EXPECT_TRUE(peer.Port.empty());
        const int status = peer.Stop(SIGKILL);
        // A process ended by the signal would not count as exited, so status 2 shows that the peer
        // had already given up by itself when SIGKILL was sent.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    }
}

} // namespace
} // namespace kastelo
