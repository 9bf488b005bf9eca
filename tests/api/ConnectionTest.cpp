// Connection and server objects through late-bound calls, against kastelo-peer over TLS.
#include <gtest/gtest.h>

#include "api/Connection.h"
#include "core/common/Versions.h"
#include "core/settings/MemorySettings.h"
#include "core/ssl/SslUtils.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/ErrorText.h"
#include "tests/support/TempDir.h"
#include "tests/support/TempHives.h"

namespace kastelo::api
{
namespace
{

using test::MessageOf;

// Every call builds its own in-memory settings store, so a host or port put on one connection
// cannot show up in another.
TComPtr<TConnection> NewConnection()
{
    return TComPtr<TConnection>(
        new TConnection(std::make_unique<TBaseAppConfig>(std::make_unique<TMemorySettings>())));
}

// The member lives from before the test body until after it, so connections held in local
// variables are released first.
struct ConnectionFixture : ::testing::Test {
    test::TempHives hives;
};

TEST_F(ConnectionFixture, ANewConnectionShowsTheConfiguredDefaults)
{
    auto c = NewConnection();
    IDispatch& d = *c.Get();
    EXPECT_FALSE(VarToBool(DispGet(d, "connected")));
    // Member names are matched without regard to case; the tests mix "APIVERSION", "Port" and
    // "Server" with their lower-case forms on purpose.
    EXPECT_EQ(VarToInt(DispGet(d, "APIVERSION")), 1);
    EXPECT_EQ(VarToStr(DispGet(d, "host")), "localhost");
    EXPECT_EQ(VarToStr(DispGet(d, "port")), "24780");
    EXPECT_EQ(VarToStr(DispGet(d, "fingerprint")), "");
    // Before logon the property is an object variant with a null reference, not an empty variant.
    EXPECT_EQ(DispGet(d, "Server").VarType(), varDispatch);
    EXPECT_EQ(DispGet(d, "Server").ObjectRef(), nullptr) << "none before logon";
    EXPECT_EQ(c->Client().ApplicationName, "API");
    EXPECT_EQ(c->Client().LocaleId, 9u);
    EXPECT_EQ(c->Client().ModeFlags(), 32);
}

TEST_F(ConnectionFixture, HostIsStoredUnchanged)
{
    auto c = NewConnection();
    // The semicolon must not split the text into two hosts.
    DispPut(*c.Get(), "host", Variant("alpha;beta"));
    EXPECT_EQ(VarToStr(DispGet(*c.Get(), "host")), "alpha;beta");
    // A number is accepted for the port, but it reads back as text.
    DispPut(*c.Get(), "Port", Variant(int32_t(1234)));
    EXPECT_EQ(VarToStr(DispGet(*c.Get(), "port")), "1234");
}

TEST_F(ConnectionFixture, ConnectionClientsFollowTheObjects)
{
    // Only the difference is compared, since the register is shared and may already hold other
    // clients.
    const size_t before = ConnectionClients().size();
    {
        auto c = NewConnection();
        EXPECT_EQ(ConnectionClients().size(), before + 1);
    }
    EXPECT_EQ(ConnectionClients().size(), before);
}

class ConnectionTls : public ConnectionFixture
{
protected:
    void SetUp() override
    {
        // A failed assertion here ends SetUp, and GoogleTest then skips the test body.
        ASSERT_TRUE(LoadOpenSSL());
        // The certificate files must exist before the peer starts, as its command line names them.
        cert = test::MakeTestCertificate(dir.path().string());
        peer = std::make_unique<test::TSessionPeer>(
            std::vector<std::string>{"--sample", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile},
            "127.0.0.1", true);
    }
    // Only configures the connection. The tests put "connected" themselves, so that they can watch
    // that step succeed or fail.
    TComPtr<TConnection> Connected(const std::string& fingerprint)
    {
        auto c = NewConnection();
        c->Client().ReplyTimeout = 20000;
        DispPut(*c.Get(), "host", Variant("127.0.0.1"));
        DispPut(*c.Get(), "port", Variant(peer->Port));
        DispPut(*c.Get(), "fingerprint", Variant(fingerprint));
        return c;
    }
    // Declared before the peer and therefore destroyed after it, so the certificate files outlast
    // the process that was given them.
    test::TempDir dir;
    test::TTestCertificate cert;
    std::unique_ptr<test::TSessionPeer> peer;
};

TEST_F(ConnectionTls, LogonAndTheServerObject)
{
    auto c = Connected(peer->Fingerprint);
    DispPut(*c.Get(), "connected", Variant(true));
    EXPECT_TRUE(VarToBool(DispGet(*c.Get(), "connected")));
    DispCall(*c.Get(), "logon", {Variant("alice"), Variant("alice-pass")});
    Variant s1 = DispGet(*c.Get(), "Server");
    Variant s2 = DispGet(*c.Get(), "server");
    ASSERT_NE(s1.ObjectRef(), nullptr);
    EXPECT_EQ(s1.ObjectRef(), s2.ObjectRef()) << "the same server object";
    IDispatch& server = *VarToDispatch(s1);
    const std::string version = VarToStr(DispGet(server, "version"));
    EXPECT_EQ(version, VersionToStr(c->Client().ServerVersion));
    // Two dots mean a version of three parts.
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
    Variant users = DispGet(server, "users");
    EXPECT_EQ(users.ObjectRef(), DispGet(server, "users").ObjectRef()) << "the same accounts list";
    EXPECT_EQ(VarToInt(DispGet(*VarToDispatch(users), "count")), 2);
    EXPECT_EQ(MessageOf([&] { DispGet(*VarToDispatch(users), "items", {Variant("nobody")}); }),
              "Item 'nobody' not found.");
    // The lists are let go here and below so that, at the end, s1 is the last reference the test
    // holds.
    users.Clear();
    Variant dbs = DispGet(server, "databases");
    EXPECT_EQ(dbs.ObjectRef(), DispGet(server, "databases").ObjectRef()) << "the same list";
    EXPECT_EQ(peer->CallsOf("GetDatabases").size(), 1u) << "loaded once";
    dbs.Clear();

    // A script holding the server keeps the connection alive.
    TConnection* raw = c.Get();
    // From here only s1 keeps the objects alive. The raw pointer and the server reference own
    // nothing, so neither may be used after s1 is cleared.
    s2.Clear();
    c.Reset();
    EXPECT_GE(raw->RefCount(), 1u);
    EXPECT_EQ(VarToStr(DispGet(server, "version")), version);
    s1.Clear(); // the last reference: the connection goes and disconnects
}

TEST_F(ConnectionTls, WrongPasswordFails)
{
    auto c = Connected(peer->Fingerprint);
    DispPut(*c.Get(), "connected", Variant(true));
    // The script reads what the server said, not a code.
    TExcepInfo e;
    const Variant args[] = {Variant("alice"), Variant("wrong")};
    // Invoke is called directly with the id of logon because it returns the error code and fills
    // the exception record, both of which the test compares.
    EXPECT_EQ(c->Invoke(205, DISPATCH_METHOD, args, nullptr, &e), DISP_E_EXCEPTION);
    EXPECT_EQ(e.Description, "Invalid user name or password.");
    EXPECT_EQ(e.Source, "Kastelo_API.Connection");
    // A failed logon leaves the property as it was before, a null object.
    EXPECT_EQ(DispGet(*c.Get(), "Server").ObjectRef(), nullptr);
}

TEST_F(ConnectionTls, WrongFingerprintFailsBeforeAnythingIsSent)
{
    auto c = Connected("AAAAA-AAAAA-AAAAA-AAAAA-AAAAA");
    TExcepInfo e;
    const Variant on[] = {Variant(true)};
    EXPECT_EQ(c->Invoke(201, DISPATCH_PROPERTYPUT, on, nullptr, &e), DISP_E_EXCEPTION);
    // The text has two lines: the general failure with host and port, then the reason.
    EXPECT_EQ(e.Description, "Unable to connect to host '127.0.0.1', port '" + peer->Port + "'.\r\n" +
                                 TSekvarClient::FingerprintInvalidMessage);
    EXPECT_EQ(e.Source, "Kastelo_API.Connection");
    EXPECT_FALSE(VarToBool(DispGet(*c.Get(), "connected")));
    // The peer's own record shows that the fingerprint is checked before the first command goes
    // out, so no credentials leave the client.
    for (int cmd : {ngCmdHello, ngCmdIdentity, ngCmdLogon})
        EXPECT_TRUE(peer->ReceivedOf(cmd).empty()) << "command " << cmd << " reached the server";
}

} // namespace
} // namespace kastelo::api
