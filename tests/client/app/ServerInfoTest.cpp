// The server list entry against kastelo-peer as a separate process: logon road, the answers to
// the server's codes, the offline fallback and the extra servers in the server-side settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "core/common/FileUtils.h"
#include "core/rpc/ngErrors.h"
#include "core/settings/RunMode.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/MsgForm.h"
#include "platform/vcl/ModalSeam.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/MessageText.h"
#include "tests/client/app/AppHooks.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/ErrorText.h"
#include "tests/support/QtTestApp.h"

#include <QDialog>
#include <QLabel>

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;
using test::TSessionPeer;

using test::MessageOf;

// Logs server list entries on to a peer process over TLS. A test starts a peer with the users,
// passwords or logon error it needs, points an entry at it and connects. The hooks, the server
// list and the offline flags live outside the fixture, so the hooks are reset around each test and
// tests that add entries take them off again. The last tests store the list in the peer's settings
// and replace an unreachable server with a local one, or fail to.
class ServerInfoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::ResetAppHooks();
        ASSERT_TRUE(LoadOpenSSL());
        cert = test::MakeTestCertificate(env.Root().string());
        ASSERT_TRUE(dm.Startup());
        // Emptied last, so a test begins without a handler for the connection password, whatever
        // Startup did.
        TServerInfo::Hooks() = {};
    }
    void TearDown() override
    {
        test::ExpectAllDialogsAnswered();
        test::ResetAppHooks(); // the data module stays: its main entry is kept
    }
    std::unique_ptr<TSessionPeer> Peer(std::vector<std::string> args)
    {
        // The certificate options go behind the test's own arguments, so every peer presents the
        // certificate made in SetUp.
        args.insert(args.end(), {"--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile});
        return std::make_unique<TSessionPeer>(args, "127.0.0.1", true);
    }
    void PointAt(TServerInfo& entry, const TSessionPeer& peer)
    {
        // Port and fingerprint are read from the peer object, so the peer must have been started
        // before an entry is pointed at it.
        entry.Client().SetHost("127.0.0.1");
        entry.Client().SetPort(peer.Port);
        entry.Client().SetServerFingerprint(peer.Fingerprint);
        entry.Client().ReplyTimeout = 20000;
    }
    test::TClientEnvironment env;
    test::TTestCertificate cert;
    // Declared after env, so it is built once the test environment stands and destroyed before the
    // environment goes.
    TDM dm{{}};
};

TEST_F(ServerInfoTest, PasswordIsStoredEncipheredAndLogsOn)
{
    auto peer = Peer({"--user", "alice", "--password", "s3cret"});
    TServerInfo& main = MainServer();
    PointAt(main, *peer);
    main.UserName = "alice";
    main.SetPassword("s3cret");
    // The public field holds the enciphered form, so the plain text must not occur anywhere in it.
    EXPECT_EQ(main.Password.find("s3cret"), std::string::npos);
    EXPECT_TRUE(main.HasSavedCredentials());
    EXPECT_TRUE(main.Connect());
    EXPECT_TRUE(MainClient().IsLoggedOn());
}

TEST_F(ServerInfoTest, WrongPasswordReachesTheCaller)
{
    auto peer = Peer({"--user", "alice", "--password", "s3cret"});
    TServerInfo& main = MainServer();
    PointAt(main, *peer);
    main.UserName = "alice";
    main.SetPassword("wrong");
    // "no error" is the result for a call that threw nothing; anything else means the exception
    // came out of Connect.
    EXPECT_NE(MessageOf([&] { main.Connect(); }), "no error");
    EXPECT_FALSE(MainClient().IsConnected());
}

TEST_F(ServerInfoTest, ConnectionPasswordIsAskedForAndTheLogonRepeated)
{
    // Two passwords are in play: "pw" belongs to the user, "door" to the connection. The entry
    // knows only the first, so the first logon attempt is turned down.
    auto peer = Peer({"--user", "alice", "--password", "pw", "--connection-password", "door"});
    TServerInfo& main = MainServer();
    PointAt(main, *peer);
    main.UserName = "alice";
    main.SetPassword("pw");
    int asked = 0;
    // Returning true with out filled in makes the entry log on again with that password. The count
    // of one shows that the second attempt succeeded without asking again.
    auto ask = TServerInfo::Hooks().AskConnectionPassword.Subscribe(
        [&](TServerInfo&, const std::string&, std::string& out) {
            ++asked;
            out = "door";
            return true;
        });
    EXPECT_TRUE(main.Connect());
    EXPECT_EQ(asked, 1);
}

TEST_F(ServerInfoTest, CancelledConnectionPasswordPassesTheServerErrorOn)
{
    auto peer = Peer({"--user", "alice", "--password", "pw", "--connection-password", "door"});
    TServerInfo& main = MainServer();
    PointAt(main, *peer);
    main.UserName = "alice";
    main.SetPassword("pw");
    // False stands for a cancelled question. Connect then throws the server's own error instead of
    // returning false.
    TServerInfo::Hooks().AskConnectionPassword = [](TServerInfo&, const std::string&, std::string&) {
        return false;
    };
    int code = 0;
    try {
        main.Connect();
    } catch (const EngError& e) {
        code = e.ErrorCode;
    }
    EXPECT_EQ(code, TSekvarClient::ErrConnectionPassword);
    EXPECT_FALSE(MainClient().IsConnected());
}

TEST_F(ServerInfoTest, SecondaryServerCodeFiveIsShownAndFails)
{
    auto peer = Peer({"--user", "alice", "--password", "pw", "--logon-error", "5"});
    auto& list = ServerList();
    list.push_back(std::make_unique<TServerInfo>());
    // The entry lives on the heap, owned by the list's pointer. The reference stays good while the
    // list grows but ends with the pop_back below.
    TServerInfo& extra = *list.back();
    extra.Name = "Branch";
    PointAt(extra, *peer);
    extra.UserName = "alice";
    extra.SetPassword("pw");
    std::string shown;
    // The answer has to be in place before Connect, which does not return until the modal message
    // is closed.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        shown = test::MessageText(d);
        d.reject();
    });
    // This code ends in a shown message and a false result, not in an exception as a wrong
    // password does.
    EXPECT_FALSE(extra.Connect());
    EXPECT_FALSE(extra.Client().IsConnected());
    EXPECT_NE(shown.find("secondary"), std::string::npos) << shown;
    list.pop_back();
}

TEST_F(ServerInfoTest, CopiedCredentialsThatDoNotFitAreDroppedSilently)
{
    auto peer = Peer({"--user", "alice", "--password", "pw"});
    auto& list = ServerList();
    list.push_back(std::make_unique<TServerInfo>());
    TServerInfo& extra = *list.back();
    PointAt(extra, *peer);
    extra.UserName = "alice";
    extra.SetPassword("main-password");
    // The flag makes the difference: the password is wrong here too, but Connect returns false
    // instead of throwing, and user name, password and flag are all cleared. The entry is then as
    // if no credentials had been copied to it.
    extra.InheritedCredentials = true;
    EXPECT_FALSE(extra.Connect());
    EXPECT_FALSE(extra.InheritedCredentials);
    EXPECT_TRUE(extra.UserName.empty());
    EXPECT_TRUE(extra.Password.empty());
    list.pop_back();
}

TEST_F(ServerInfoTest, ExtraServersRoundTripThroughTheServerSideSettings)
{
    auto peer = Peer({"--user", "alice", "--password", "pw"});
    TServerInfo& main = MainServer();
    PointAt(main, *peer);
    main.UserName = "alice";
    main.SetPassword("pw");
    // The extra servers are kept in the settings of the main server's session, so the main entry
    // must be logged on before the list is saved or loaded.
    ASSERT_TRUE(main.Connect());
    auto& list = ServerList();
    for (const char* name : {"Branch", "Lab", "Old"}) {
        list.push_back(std::make_unique<TServerInfo>());
        TServerInfo& e = *list.back();
        e.Name = name;
        e.Client().SetHost(std::string(name) + ".example");
        e.Client().SetPort("24780");
        e.Client().SetServerFingerprint("FP-" + std::string(name));
        e.UserName = "bob";
        e.SetPassword("bobpw");
    }
    // Index 0 is the main entry, so this is "Lab". Asking replaces the password set in the loop:
    // after loading, the field holds only the mark and GetPassword gives nothing.
    list[2]->SetAskPassword(true);
    SaveServerList();
    // Saved over with fewer entries: the surplus list items go.
    list.pop_back();
    SaveServerList();
    // Read over the peer's control connection, so this shows what the server holds and not what
    // the client remembers.
    const Variant stored = peer->Control().CallWithParam("Peer.Session.Settings", Variant("Servers"));
    const std::string text = VarToStr(stored);
    // The main entry counts in the numbering. Four entries were saved first and three after the
    // pop_back, so Server3 must remain and Server4 must be gone.
    EXPECT_NE(text.find("Server3="), std::string::npos);
    EXPECT_EQ(text.find("Server4="), std::string::npos);
    EXPECT_EQ(text.find("bobpw"), std::string::npos) << "passwords travel enciphered";
    // Only the main entry is left, so whatever follows it after loading can have come only from
    // the stored settings.
    while (list.size() > 1)
        list.pop_back();
    LoadServerList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1]->Name, "Branch");
    EXPECT_EQ(list[1]->Client().GetHost(), "Branch.example");
    EXPECT_EQ(list[1]->Client().ServerFingerprint, "FP-Branch");
    const SecureString pw = list[1]->GetPassword();
    EXPECT_EQ(std::string(pw.begin(), pw.end()), "bobpw");
    EXPECT_TRUE(list[2]->AskPassword());
    EXPECT_EQ(list[2]->Password, TServerInfo::AskPasswordMark);
    EXPECT_TRUE(list[2]->GetPassword().empty());
    // One entry left: the section disappears.
    while (list.size() > 1)
        list.pop_back();
    SaveServerList();
    EXPECT_TRUE(peer->Control().CallWithParam("Peer.Session.Settings", Variant("Servers")).IsNull());
}

TEST_F(ServerInfoTest, UnreachableMainServerFallsBackToOfflineData)
{
    // The offline data of "alice" lies under a folder whose name differs from the user name.
    const std::string port = "OFFL" + std::to_string(::getpid());
    const fs::path folder = fs::path(OfflineDataRoot()) / "Alice-data";
    fs::create_directories(folder);
    const char* dir = std::getenv("KASTELO_TEST_BINARY_DIR");
    const std::string peerExe = std::string(dir ? dir : ".") + "/tests/peer/kastelo-peer";
    {
        // The script takes the place of the local server program. Its third argument has the form
        // -id:X; the shell strips the prefix, so -id:abc makes the peer listen on memory port abc.
        // With exec the peer takes over the script's process instead of becoming its child. The
        // block closes the file before it is made executable and run.
        std::ofstream script(folder / TDM::PortableServerFile);
        script << "#!/bin/sh\nid=\"$3\"\nexec \"" << peerExe
               << "\" --session --user alice --password pw --memory-port \"${id#-id:}\" >/dev/null\n";
    }
    ::chmod((folder / TDM::PortableServerFile).c_str(), 0700);
    TCustomSettings& s = AppSettings();
    // The section is named after the folder and its User value names the owner. This links "alice"
    // to Alice-data, which the user name alone would not find.
    s.OpenSection("\\Offline\\Alice-data");
    s.Section().WriteValue("User", Variant("alice"));
    s.SaveCurrentSection();

    TServerInfo& main = MainServer();
    main.Client().SetHost("127.0.0.1");
    main.Client().SetPort("1"); // nothing listens there
    main.Client().SetServerFingerprint("AAAAA");
    // Differs in case from the stored "alice": the search for offline data must ignore case.
    main.UserName = "ALICE";
    main.SetPassword("pw");
    (void)port;
    EXPECT_TRUE(main.Connect());
    EXPECT_TRUE(OfflineMode);
    EXPECT_TRUE(PortableMode);
    EXPECT_TRUE(MainClient().GetLocalMode());
    EXPECT_EQ(PortableDataFolder(), folder.string() + "/");
    // In local mode the port holds the id of the local server. It is fetched before disconnecting
    // because stopping the server and checking its mutex both need it.
    const std::string id = MainClient().GetPort();
    MainClient().SetConnected(false);
    TDM::StopPortableServer(id);
    EXPECT_FALSE(TNamedMutex::Exists(TDM::ServerMutexPrefix + id));
}

TEST_F(ServerInfoTest, FailedOfflineFallbackNamesBothFailuresAndRestoresTcp)
{
    // Folder and User setting are both present, so the fallback is tried and fails only when the
    // local server should start.
    const fs::path folder = fs::path(OfflineDataRoot()) / "alice";
    fs::create_directories(folder); // no local server program there
    TCustomSettings& s = AppSettings();
    s.OpenSection("Offline\\alice");
    s.Section().WriteValue("User", Variant("alice"));
    s.SaveCurrentSection();
    TServerInfo& main = MainServer();
    main.Client().SetHost("127.0.0.1");
    main.Client().SetPort("1");
    main.Client().SetServerFingerprint("AAAAA");
    main.UserName = "alice";
    main.SetPassword("pw");
    const std::string message = MessageOf([&] { main.Connect(); });
    // rfind with position 0 tests for a prefix: the network failure must come first, the local one
    // somewhere after it.
    EXPECT_EQ(message.rfind(TServerInfo::NetworkServerErrorText, 0), 0u) << message;
    EXPECT_NE(message.find(TServerInfo::PortableServerErrorText), std::string::npos) << message;
    // The failed attempt must leave no trace: both flags are off, the client is out of local mode
    // and its port is "1" again, so a later Connect tries the network.
    EXPECT_FALSE(OfflineMode);
    EXPECT_FALSE(PortableMode);
    EXPECT_FALSE(MainClient().GetLocalMode());
    EXPECT_EQ(MainClient().GetPort(), "1");
    EXPECT_TRUE(PortableDataFolder().empty());
}

} // namespace
} // namespace kastelo
