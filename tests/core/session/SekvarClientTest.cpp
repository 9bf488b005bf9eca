// The session client end to end against kastelo-peer as a separate process, over TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <thread>

#include "core/common/StrCipher.h"
#include "core/session/MFAExchange.h"
#include "core/ssl/SslUtils.h"
#include "core/transport/ngTCPTransport.h"
#include "platform/rtl/MainThread.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

using test::TSessionPeer;
namespace fs = std::filesystem;

// The EngError handler must come first, since only it can deliver the code. For other exceptions,
// and without one, the caller's variable keeps its value.
std::string MessageOf(const std::function<void()>& f, int* code = nullptr)
{
    try {
        f();
    } catch (const EngError& e) {
        if (code) *code = e.ErrorCode;
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Computes the expected digest directly with OpenSSL, apart from the client code under test. 32
// bytes become 44 Base64 characters and a terminating zero, which fit into 64.
std::string OracleKeyDigest(const std::vector<uint8_t>& data)
{
    uint8_t md[32];
    SHA256(data.data(), std::min<size_t>(data.size(), 64000), md);
    unsigned char out[64] = {};
    EVP_EncodeBlock(out, md, 32);
    return reinterpret_cast<char*>(out);
}

// The stream is closed on return, so the client can read the complete file afterwards.
void WriteFile(const std::string& name, const std::vector<uint8_t>& data)
{
    std::ofstream f(name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> ReadFile(const std::string& name)
{
    std::ifstream f(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// i * 7 alone would repeat every 256 bytes. The second term shifts the values, so a chunk put in
// the wrong place is noticed: byte 0 is 0, but byte 256 is 1.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
}

// Every peer serves TLS with one certificate made for the test; clients pin its fingerprint.
class SekvarClientE2E : public ::testing::Test
{
protected:
    // OpenSSL is loaded first because the certificate and its fingerprint are made with it.
    void SetUp() override
    {
        ASSERT_TRUE(LoadOpenSSL());
        cert = test::MakeTestCertificate(certDir.path().string());
        fingerprint = FingerprintText(CertificateFileFingerprint(cert.CertFile));
    }
    // Takes the arguments by value and appends the certificate options, so a test lists just what
    // matters to it. The process belongs to the returned pointer.
    std::unique_ptr<TSessionPeer> Peer(std::vector<std::string> args, const std::string& host = "127.0.0.1")
    {
        args.insert(args.end(), {"--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile});
        return std::make_unique<TSessionPeer>(args, host, true);
    }

    // Returns an unconnected client, so a test can still change the fingerprint, key file or
    // passwords. The timeout of 20 seconds replaces the default of 120, which lets a hanging
    // exchange fail sooner.
    std::unique_ptr<TSekvarClient> Client(const TSessionPeer& peer, const std::string& hosts = "127.0.0.1")
    {
        auto c = std::make_unique<TSekvarClient>(0);
        c->SetHost(hosts);
        c->SetPort(peer.Port);
        c->SetServerFingerprint(fingerprint);
        c->ReplyTimeout = 20000;
        return c;
    }

    // Holds the certificate and key files that the peers are started with, so it has to live as
    // long as the fixture.
    test::TempDir certDir;
    test::TTestCertificate cert;
    std::string fingerprint;
};

TEST_F(SekvarClientE2E, EmptyFingerprintFailsBeforeAnyConnection)
{
    // A peer is running, so the empty list of received commands shows that the client held back,
    // not that nobody was listening.
    auto peerPtr = Peer({"--user", "alice", "--password", "pw"});
    TSessionPeer& peer = *peerPtr;
    auto c = Client(peer);
    c->SetServerFingerprint("");
    EXPECT_EQ(MessageOf([&] { c->SetConnected(true); }), TSekvarClient::FingerprintNotSetMessage);
    EXPECT_FALSE(c->IsConnected());
    EXPECT_TRUE(peer.ReceivedOf(ngCmdHello).empty());
}

TEST_F(SekvarClientE2E, WrongFingerprintSendsNothingAndTriesNoFurtherHost)
{
    auto peerPtr = Peer({"--user", "alice", "--password", "pw"});
    TSessionPeer& peer = *peerPtr;
    // The second host would answer too; it must not be tried.
    auto c = Client(peer, "127.0.0.1; 127.0.0.1");
    // Well formed, but not the fingerprint of the peer's certificate. The failure therefore comes
    // after the TLS connection is made and before the first command.
    c->SetServerFingerprint("AAAAA-AAAAA-AAAAA-AAAAA-AAAAA");
    // The whole message is compared. If the second host had been tried too, a second block would
    // follow.
    EXPECT_EQ(MessageOf([&] { c->SetConnected(true); }), "Unable to connect to host '127.0.0.1', port '" +
                                                             peer.Port + "'.\r\n" +
                                                             TSekvarClient::FingerprintInvalidMessage);
    EXPECT_FALSE(c->IsConnected());
    // The blank after the semicolon is gone: the host list is stored trimmed.
    EXPECT_EQ(c->GetHost(), "127.0.0.1;127.0.0.1");
    for (int cmd : {ngCmdHello, ngCmdIdentity, ngCmdLogon})
        EXPECT_TRUE(peer.ReceivedOf(cmd).empty()) << "command " << cmd << " reached the server";
}

TEST_F(SekvarClientE2E, FingerprintComparedWithoutCase)
{
    auto peerPtr = Peer({"--user", "alice", "--password", "pw"});
    TSessionPeer& peer = *peerPtr;
    auto c = Client(peer);
    // The fixture's text is the one the client normally matches; only its case changes here.
    c->SetServerFingerprint(LowerCase(fingerprint));
    c->SetConnected(true);
    EXPECT_TRUE(c->IsConnected());
}

TEST_F(SekvarClientE2E, UnreachableFirstHostThenGoodSecond)
{
    auto peerPtr = Peer({"--user", "alice", "--password", "pw"});
    TSessionPeer& peer = *peerPtr;
    auto c = Client(peer, " 127.0.0.2 ; 127.0.0.1 ");
    c->SetConnected(true);
    EXPECT_TRUE(c->IsConnected());
    // A later entry of the client's own host list isn't a backup host. Backup() stays false, and
    // the watch for the primary isn't started.
    EXPECT_FALSE(c->Backup());
    EXPECT_EQ(c->ConnectedHost(), "127.0.0.1");
    EXPECT_EQ(c->GetHost(), "127.0.0.2;127.0.0.1") << "the transport's host is the first entry again";
    EXPECT_FALSE(c->WatchThreadRunning());
}

TEST_F(SekvarClientE2E, AllHostsUnreachable)
{
    auto peerPtr = Peer({});
    TSessionPeer& peer = *peerPtr;
    auto c = Client(peer, "127.0.0.2;127.0.0.3");
    const std::string msg = MessageOf([&] { c->SetConnected(true); });
    // Each failed host adds a block to the message, in list order and with a blank line between
    // them.
    EXPECT_EQ(msg.find("Unable to connect to host '127.0.0.2', port '" + peer.Port + "'.\r\n"), 0u) << msg;
    EXPECT_NE(msg.find("\r\n\r\nUnable to connect to host '127.0.0.3'"), std::string::npos) << msg;
}

TEST_F(SekvarClientE2E, PasswordLogonAndServerInformation)
{
    auto peerPtr = Peer({"--user", "alice", "--password", "s3cret"});
    TSessionPeer& peer = *peerPtr;
    auto c = Client(peer);
    c->SetConnected(true);
    EXPECT_EQ(c->Logon("alice", "s3cret"), 0);
    EXPECT_TRUE(c->IsLoggedOn());
    EXPECT_EQ(c->SessionLogonName(), "alice");
    EXPECT_EQ(c->ServerVersion, 0x0300011Au);
    EXPECT_EQ(c->UserId, "PEERUSERPEERUSERPEERUSERAA");

    const auto ids = peer.ReceivedOf(ngCmdIdentity);
    ASSERT_EQ(ids.size(), 1u);
    // The identity record has a fixed size, and the offsets below count from its start. A field of
    // 81 bytes at 256 ends at 337, where the version follows with its low byte first.
    ASSERT_EQ(ids[0].Raw.size(), 404u);
    EXPECT_EQ(GetShortString(ids[0].Raw.data() + 256, 81), "Kastelo");
    EXPECT_EQ(ids[0].Raw[337] | ids[0].Raw[338] << 8 | ids[0].Raw[339] << 16 | ids[0].Raw[340] << 24,
              0x0300011A);
    EXPECT_EQ(ids[0].Raw[400], TSekvarClient::FlagRemovableOrNoKey) << "no key file";
    const auto logons = peer.ReceivedOf(ngCmdLogon);
    ASSERT_EQ(logons.size(), 1u);
    // Parses the logon record as the server received it, so the checks apply to what went over the
    // wire inside TLS.
    const TngLogonRecord rec = ParseLogonRecord(logons[0].Raw.data(), logons[0].Raw.size());
    EXPECT_EQ(rec.UserName, "alice");
    // Makes sure there is a credential at all; a blank field would pass the next check as well.
    EXPECT_NE(rec.Credential.find_first_not_of(" "), std::string::npos);
    EXPECT_EQ(rec.Credential.find("s3cret"), std::string::npos) << "the credential travels enciphered";
    // Deciphering with the same passphrase kind must give the password back, which shows that the
    // field was enciphered and not merely filled with something else.
    const SecureString plain = DecryptStr(rec.Credential, TPassphraseKind::Credentials);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "s3cret");

    // A wrong password: the server's refusal, with its text and code.
    auto d = Client(peer);
    d->SetConnected(true);
    int code = 0;
    EXPECT_EQ(MessageOf([&] { d->Logon("alice", "wrong"); }, &code), "Invalid user name or password.");
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(d->IsLoggedOn());
}

TEST_F(SekvarClientE2E, KeyFileLogonDigestsTheFirst64000Bytes)
{
    test::TempDir dir;
    const std::string key = dir.path().string() + "/logon.key";
    // 6000 bytes longer than the part that is digested. A client that read the whole file would
    // send another digest, and the peer would refuse the logon.
    const auto data = Pattern(70000);
    WriteFile(key, data);
    auto peerPtr = Peer({"--user", "bob", "--password", "unused", "--key-digest", OracleKeyDigest(data)});
    TSessionPeer& peer = *peerPtr;
    auto c = Client(peer);
    c->KeyFile = key;
    // Replaces the query for removable drives, so the flags don't depend on the machine that runs
    // the test.
    c->IsRemovablePath = [](const std::string&) { return false; };
    c->SetConnected(true);
    EXPECT_EQ(c->Logon("bob", ""), 0);
    const auto ids = peer.ReceivedOf(ngCmdIdentity);
    ASSERT_EQ(ids.size(), 1u);
    // The exact value matters: with a key file on a fixed drive, FlagRemovableOrNoKey must be
    // absent. Without a key file that same flag is set, as the password test shows.
    EXPECT_EQ(ids[0].Raw[400], TSekvarClient::FlagKeyFile);
    // A key file on a removable drive is told to the server; the query gets the absolute path.
    auto d = Client(peer);
    d->KeyFile = key;
    std::string asked;
    d->IsRemovablePath = [&](const std::string& path) {
        asked = path;
        return true;
    };
    d->SetConnected(true);
    EXPECT_EQ(d->Logon("bob", ""), 0);
    EXPECT_EQ(asked, fs::absolute(key).string());
    // The peer keeps what it received from both clients, so the second identity is at index 1.
    const auto ids2 = peer.ReceivedOf(ngCmdIdentity);
    ASSERT_EQ(ids2.size(), 2u);
    EXPECT_EQ(ids2[1].Raw[400], TSekvarClient::FlagKeyFile | TSekvarClient::FlagRemovableOrNoKey);
    // Two bytes with the low byte first, at offset 345.
    EXPECT_EQ(ids2[1].Raw[345] | ids2[1].Raw[346] << 8, 1033) << "locale id";

    const std::string small = dir.path().string() + "/small.key";
    WriteFile(small, Pattern(100));
    // A file shorter than 64000 bytes is digested as a whole.
    EXPECT_EQ(TSekvarClient::KeyFileDigest(small), OracleKeyDigest(Pattern(100)));
    const std::string msg =
        MessageOf([&] { TSekvarClient::KeyFileDigest(dir.path().string() + "/missing.key"); });
    // The fixed message comes first and further details follow on the next line, so only the start
    // is compared.
    EXPECT_EQ(msg.rfind(std::string(TSekvarClient::KeyFileErrorMessage) + "\r\n", 0), 0u) << msg;
}

// Cutting a password or name to the field size would send a different one. The client refuses
// before sending, which the empty list of logon commands confirms.
TEST_F(SekvarClientE2E, OverlongCredentialsAreRefusedNotCut)
{
    auto peerPtr = Peer({"--user", "alice", "--password", "pw"});
    TSessionPeer& peer = *peerPtr;
    auto c = Client(peer);
    c->SetConnected(true);
    EXPECT_EQ(MessageOf([&] { c->Logon("alice", std::string(60, 'p')); }),
              TSekvarClient::CredentialTooLongMessage);
    EXPECT_EQ(MessageOf([&] { c->Logon(std::string(251, 'u'), "pw"); }),
              TSekvarClient::UserNameTooLongMessage);
    EXPECT_TRUE(peer.ReceivedOf(ngCmdLogon).empty());
    auto d = Client(peer);
    d->ConnectionPassword = std::string(51, 'c');
    // The connection password is used while connecting, so its error sits inside the longer
    // connect message and is searched for there.
    EXPECT_NE(MessageOf([&] { d->SetConnected(true); }).find(TSekvarClient::ConnectionPasswordTooLongMessage),
              std::string::npos);
}

TEST_F(SekvarClientE2E, ErrorCodesTwoAndThreeReachTheCaller)
{
    auto peerPtr = Peer({"--user", "alice", "--password", "pw", "--connection-password", "door"});
    TSessionPeer& peer = *peerPtr;
    auto c = Client(peer);
    int code = 0;
    const std::string msg = MessageOf([&] { c->SetConnected(true); }, &code);
    EXPECT_EQ(code, TSekvarClient::ErrConnectionPassword) << msg;
    EXPECT_NE(msg.find("A connection password is required."), std::string::npos) << msg;
    // The same client object is used again: after a failed attempt it can connect once the
    // password is set.
    c->ConnectionPassword = "door";
    EXPECT_EQ(MessageOf([&] { c->SetConnected(true); }), "no error");
    EXPECT_EQ(MessageOf([&] { c->Logon("alice", "pw"); }), "no error");

    // Makes the peer answer the next logon with error code 3, although the password is right.
    peer.Set("logon-error", Variant(int32_t(3)));
    auto d = Client(peer);
    d->ConnectionPassword = "door";
    d->SetConnected(true);
    // Reset, because the variable still holds the code of the first failure.
    code = 0;
    EXPECT_EQ(MessageOf([&] { d->Logon("alice", "pw"); }, &code), "The password must be changed.");
    EXPECT_EQ(code, TSekvarClient::ErrPasswordChange);
    EXPECT_FALSE(d->IsLoggedOn());
}

TEST_F(SekvarClientE2E, MultiFactorExchangeWithAFailedFactor)
{
    auto peerPtr = Peer({"--user", "alice", "--password", "pw", "--mfa"});
    TSessionPeer& peer = *peerPtr;
    auto c = Client(peer);
    std::vector<std::string> seen;
    // Counts the prompts for a passcode. The error notice returns before the increment, so the
    // first answer is 000000 and the second 123456.
    int step = 0;
    // The list carries the prompt in and the answer out, so the handler reads status and msg
    // before it clears it. Returning true goes on with the exchange; false cancels it. The
    // subscription ends with the token, which is why it is kept in a variable until the logon is
    // over.
    auto subMFA = c->OnMFA.Subscribe([&](TSekvarClient&, TStringList& list, TStream* stream) {
        seen.push_back(list.Values("status") + ":" + list.Values("msg"));
        EXPECT_EQ(stream, nullptr);
        // The notice of a failed factor needs no answer. Returning true lets the server ask again,
        // and the list goes back as it is.
        if (list.Values("status") == "error") return true;
        const std::string code = step++ == 0 ? "000000" : "123456";
        list.Clear();
        list.Add("status=auth");
        list.Add("device=D1");
        list.Add("method=passcode");
        list.Add("passcode=" + code);
        return true;
    });
    c->SetConnected(true);
    EXPECT_EQ(c->Logon("alice", "pw"), 0);
    EXPECT_TRUE(c->IsLoggedOn());
    const std::vector<std::string> expected = {"auth:Confirm your logon.", "error:Incorrect passcode.",
                                               "auth:Confirm your logon."};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(peer.ReceivedOf(ngCmdMFA).size(), 4u) << "Null, wrong passcode, empty text, right passcode";
    // One attach runs into the demand for a second factor, and the other follows once the factor
    // was accepted.
    EXPECT_EQ(peer.ReceivedOf(ngCmdAttach).size(), 2u) << "the attach is repeated";
    EXPECT_TRUE(c->MFAAvailable);
}

TEST_F(SekvarClientE2E, MultiFactorEnrolmentImageAndCancel)
{
    auto peerPtr = Peer({"--user", "alice", "--password", "pw", "--mfa-enroll"});
    TSessionPeer& peer = *peerPtr;
    auto c = Client(peer);
    std::vector<uint8_t> image;
    auto subMFA = c->OnMFA.Subscribe([&](TSekvarClient&, TStringList&, TStream* stream) {
        // The stream comes only with a prompt that has an image, so it is checked for null. The
        // bytes are copied because the test looks at them after the handler has returned.
        if (stream) {
            image.resize(static_cast<size_t>(stream->Size()));
            stream->ReadBuffer(image.data(), static_cast<int64_t>(image.size()));
        }
        return false; // the user cancels
    });
    c->SetConnected(true);
    int code = 0;
    EXPECT_EQ(MessageOf([&] { c->Logon("alice", "pw"); }, &code), "Multi-factor authentication is required.");
    EXPECT_EQ(code, TSekvarClient::ErrMFARequired);
    // A PNG file starts with a signature of 8 bytes whose second to fourth bytes spell PNG.
    ASSERT_GE(image.size(), 8u);
    EXPECT_EQ(image[1], 'P');
    EXPECT_FALSE(c->IsLoggedOn());

    // This client has no subscriber for OnMFA, and its logon ends with the same message as a
    // cancelled one.
    auto d = Client(peer);
    d->SetConnected(true);
    EXPECT_EQ(MessageOf([&] { d->Logon("alice", "pw"); }, &code), "Multi-factor authentication is required.")
        << "without a prompt handler the exchange does not run";
}

// Adds a peer and a client that has already logged on, for tests of what a running session can do.
class LoggedOn : public SekvarClientE2E
{
protected:
    void SetUp() override
    {
        // The base part comes first: Peer and Client below use the certificate and fingerprint it
        // makes.
        SekvarClientE2E::SetUp();
        peer = Peer({"--user", "alice", "--password", "pw"});
        c = Client(*peer);
        c->SetConnected(true);
        ASSERT_EQ(c->Logon("alice", "pw"), 0);
    }
    // Asks the peer to call back into the client while this request is still waiting for its
    // answer. The result is an array; its item 1 tells whether the client answered with an error,
    // and item 2 then holds the message as its first element.
    Variant CallClient(const std::string& name, const Variant& params)
    {
        return c->Call("Peer.CallClient", {Variant(name), params});
    }
    std::unique_ptr<TSessionPeer> peer;
    // Declared after the peer and therefore destroyed before it, so the client disconnects while
    // the server process is still there.
    std::unique_ptr<TSekvarClient> c;
    test::TempDir dir;
};

TEST_F(LoggedOn, OutgoingFileWithProgressAndCancel)
{
    const std::string name = dir.path().string() + "/upload.bin";
    const auto data = Pattern(70000);
    WriteFile(name, data);
    int64_t total = 0;
    auto subProgress = c->OnProgress.Subscribe([&](const std::string& text, uint8_t kind, int64_t value) {
        EXPECT_EQ(text, name);
        EXPECT_EQ(kind, 0);
        EXPECT_TRUE(TMainThread::IsMainThread());
        // The values are increments, not positions. Their sum must be the file size, 70000.
        total += value;
    });
    const std::string id = c->AddOutgoingFile(name);
    EXPECT_EQ(id.size(), 26u);
    // The peer fetches the file by the id while this call is open, so the client serves file
    // requests in the middle of waiting for its own reply.
    const Variant got = c->Call("Peer.Session.Fetch", {Variant(id)});
    const auto bytes = VarArrayBytes(got);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), data);
    EXPECT_EQ(total, 70000);

    int calls = 0;
    // The new handler takes over the event, and the assignment then drops the former token. The
    // exception on the third call stops the transfer halfway, and its text travels through the
    // peer back to this call.
    subProgress = c->OnProgress.Subscribe([&](const std::string&, uint8_t, int64_t) {
        if (++calls == 3) throw Exception("Canceled by the user.");
    });
    EXPECT_EQ(MessageOf([&] { c->Call("Peer.Session.Fetch", {Variant(id)}); }), "Canceled by the user.");
    EXPECT_TRUE(fs::exists(name)) << "the user's file is never wiped";
    EXPECT_EQ(MessageOf([&] { c->Call("Peer.Session.Fetch", {Variant("NOSUCHIDNOSUCHIDNOSUCHIDAA")}); }),
              TSekvarClient::FileNotFoundMessage);
}

TEST_F(LoggedOn, ExtractFileAndTraversalNames)
{
    // The upload to the peer is just preparation; the test is about the way back, when ExtractFile
    // has the server send the chunks to the client.
    const auto data = Pattern(40000); // two chunks
    const TDateTime stamp = EncodeDate(2023, 6, 1) + EncodeTime(12, 0, 0, 0);
    c->Call("Peer.Session.AddFile",
            {Variant("F1"), Variant("report.txt"), VarByteArrayOf(std::span<const uint8_t>(data)),
             Variant::FromDate(stamp)});
    c->Call("Peer.Session.AddFile",
            {Variant("F2"), Variant("..\\..\\evil.txt"), VarByteArrayOf("x"), Variant::FromDate(stamp)});
    c->Call("Peer.Session.AddFile",
            {Variant("F3"), Variant("/tmp/evil.txt"), VarByteArrayOf("x"), Variant::FromDate(stamp)});
    const std::string dest = dir.path().string() + "/out";
    fs::create_directories(dest);
    // With an empty name the file gets the one the server sends, report.txt.
    const std::string full = c->ExtractFile("DB", "F1", dest, "");
    EXPECT_EQ(full, dest + "/report.txt");
    EXPECT_EQ(ReadFile(full), data);
    struct stat st {
    };
    ASSERT_EQ(stat(full.c_str(), &st), 0);
    // The stamp is local time, while the file system keeps UTC. Without the conversion the two
    // would differ by the offset of the time zone.
    EXPECT_EQ(st.st_mtime, DateTimeToUnix(LocalToUTC(stamp)));
    EXPECT_EQ(c->ExtractFile("DB", "F1", dest, "renamed.txt"), dest + "/renamed.txt");

    // F2 climbs out of the folder with backslashes, and F3 is an absolute path. Both names come
    // from the server and are used because the client passes none.
    for (const char* id : {"F2", "F3"}) {
        const std::string msg = MessageOf([&] { c->ExtractFile("DB", id, dest, ""); });
        EXPECT_NE(msg.find("The server sent an unsafe file name"), std::string::npos) << msg;
    }
    EXPECT_FALSE(fs::exists(dir.path().string() + "/evil.txt"));
    // Another program may have left a file of this name in the shared folder. It counts as written
    // by the test only if it is one byte long and less than a minute old.
    EXPECT_FALSE(fs::exists("/tmp/evil.txt") && fs::file_size("/tmp/evil.txt") == 1 &&
                 fs::last_write_time("/tmp/evil.txt") >
                     fs::file_time_type::clock::now() - std::chrono::minutes(1));
}

TEST(SekvarClientPaths, SafeTargetPath)
{
    EXPECT_EQ(TSekvarClient::SafeTargetPath("/d", "", "a.txt"), "/d/a.txt");
    // Backslashes in the subfolder become slashes, and the trailing slash of the target folder
    // isn't doubled.
    EXPECT_EQ(TSekvarClient::SafeTargetPath("/d/", "sub\\deeper", "a.txt"), "/d/sub/deeper/a.txt");
    EXPECT_EQ(TSekvarClient::SafeTargetPath("/d", "", "dir\\a.txt"), "/d/a.txt")
        << "reduced to the base name";
    // Pairs of subfolder and file name that must be refused. "a/../.." goes down one level and up
    // two, so it ends above the target. "dir/" has nothing left after its last slash and counts as
    // an empty name.
    for (auto [sub, name] : std::vector<std::pair<std::string, std::string>>{{"", ".."},
                                                                             {"", "."},
                                                                             {"", "../a"},
                                                                             {"..", "a"},
                                                                             {"a/../..", "b"},
                                                                             {"/etc", "a"},
                                                                             {"C:\\x", "a"},
                                                                             {"", "C:\\a"},
                                                                             {"", "\\a"},
                                                                             {"", ""},
                                                                             {"", "dir/"}}) {
        EXPECT_THROW(TSekvarClient::SafeTargetPath("/d", sub, name), EngError) << sub << " | " << name;
    }
    // An empty target folder stands for no transfer, so even a harmless name is refused.
    EXPECT_THROW(TSekvarClient::SafeTargetPath("", "", "a"), EngError) << "no transfer in progress";
}

TEST_F(LoggedOn, PortableCopy)
{
    const std::string dest = dir.path().string() + "/portable";
    // The subfolder db is made here because the test puts a file into it before the copy starts.
    fs::create_directories(dest + "/db");
    const TDateTime stamp = EncodeDate(2022, 1, 2) + EncodeTime(3, 4, 5, 0);
    c->Call("Peer.Session.AddPortable",
            {Variant("server"), Variant(""), VarByteArrayOf("SERVER"), Variant::FromDate(stamp)});
    c->Call("Peer.Session.AddPortable",
            {Variant("data.db"), Variant("db"), VarByteArrayOf("DATA"), Variant::FromDate(stamp)});
    // Already there with the same size and time: not copied again.
    WriteFile(dest + "/db/data.db", {'D', 'A', 'T', 'A'});
    // Turns the stamp into Unix seconds: 25569 is the day number of 1 January 1970, and a day has
    // 86400 seconds.
    const double secs = (LocalToUTC(stamp) - 25569.0) * 86400.0;
    // Access and modification time get the same value. If the modification time differed, the file
    // would count as changed and be copied.
    struct timespec ts[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    utimensat(AT_FDCWD, (dest + "/db/data.db").c_str(), ts, 0);
    std::vector<std::pair<uint8_t, int64_t>> progress;
    auto subProgress = c->OnProgress.Subscribe([&](const std::string& text, uint8_t kind, int64_t value) {
        // Other texts also arrive through this event, and they would shift the indexes checked
        // below.
        if (text == TSekvarClient::CopyingFilesMessage) progress.emplace_back(kind, value);
    });
    TStringList list;
    const Variant n = c->GetPortable("SEL", dest, &list, false);
    // Two files are offered and one is copied. The list still names both, as full path, equals
    // sign and subfolder.
    EXPECT_EQ(VarToInt(n), 1);
    EXPECT_EQ(ReadFile(dest + "/server"), (std::vector<uint8_t>{'S', 'E', 'R', 'V', 'E', 'R'}));
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0], dest + "/server=");
    EXPECT_EQ(list[1], dest + "/db/data.db=db");
    ASSERT_GE(progress.size(), 4u);
    // "SERVER" has 6 bytes. The value is a running total, so the 4 bytes of the unchanged file
    // would have made the later entry 10.
    EXPECT_EQ(progress[1], (std::pair<uint8_t, int64_t>{2, 6}));
    EXPECT_EQ(progress[3], (std::pair<uint8_t, int64_t>{2, 6})) << "the unchanged file adds nothing";
}

TEST_F(LoggedOn, RightsFromThePacketsAndTheCache)
{
    // General rights: no system administrator, "Create databases" allowed; database D: access.
    auto v2 = [](std::vector<std::string> ids,
                 std::vector<std::tuple<uint16_t, uint16_t, uint16_t>> entries) {
        // Builds a rights packet of version 2: the number of ids, the ids without separators, a
        // fixed middle part and the entries of 8 bytes. Words are stored low byte first. Both
        // counts and the trustee are written into one byte with a zero behind it, so they must
        // stay below 256.
        std::vector<uint8_t> b{2, static_cast<uint8_t>(ids.size()), 0};
        for (auto& id : ids)
            b.insert(b.end(), id.begin(), id.end());
        b.insert(b.end(), {1, 0, 0, 0, 0xFF, 0xFF, static_cast<uint8_t>(entries.size()), 0});
        for (auto [right, action, trustee] : entries) {
            // The action sits in the bits from 11 upwards, and the lower bits stay zero.
            const uint16_t flags = static_cast<uint16_t>(action << 11);
            b.insert(b.end(), {static_cast<uint8_t>(right), static_cast<uint8_t>(right >> 8),
                               static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8),
                               static_cast<uint8_t>(trustee), 0, 0xFF, 0xFF});
        }
        return VarByteArrayOf(std::span<const uint8_t>(b));
    };
    // Ids have no length field in the packet, so they must have exactly 26 characters.
    const std::string D = std::string(26, 'D'), U = std::string(26, 'U');
    // This question also fills the cache with the missing packet. The packet set next therefore
    // has no effect until the cache is cleared.
    EXPECT_FALSE(c->HasRight("", urCreateDatabases)) << "no packet: no rights";
    c->Call("Peer.Session.SetRights", {Variant(""), v2({U}, {{urCreateDatabases, paAllow, 1}})});
    EXPECT_FALSE(c->HasRight("", urCreateDatabases)) << "cached";
    c->ClearRightsCache();
    EXPECT_TRUE(c->HasRight("", urCreateDatabases));
    EXPECT_FALSE(c->HasRight("", urSysAdmin));
    // The server drops the cache itself.
    c->Call("Peer.Session.SetRights", {Variant(""), v2({U}, {{urSysAdmin, paAllow, 1}})});
    // Starts with a text that can't come from the server, because the expected id is the empty
    // one.
    std::string changed = "none";
    auto subPermissionsChanged =
        c->OnPermissionsChanged.Subscribe([&](TSekvarClient&, const std::string& id) { changed = id; });
    // The empty id stands for the general rights. The notice makes the client forget what it
    // cached, so the next question fetches the new packet.
    CallClient("PermissionsChanged", ngVarArray({Variant(""), Variant(false)}));
    EXPECT_EQ(changed, "");
    EXPECT_TRUE(c->HasRight("", urUserManagement)) << "system administrator grants every general right";

    c->Call("Peer.Session.SetRights", {Variant(D), v2({U}, {{0x270, paAllow, 1}})});
    // The entry grants 0x270, and the similar number 0x170 must not be granted along with it.
    EXPECT_TRUE(c->HasRight(D, 0x270, "", ""));
    EXPECT_FALSE(c->HasRight(D, 0x170, "", ""));
    // Ownership can't be asked for this way: the question itself is an error, not an answer of
    // false.
    EXPECT_THROW(c->HasRight(D, urOwner, "", ""), ERightsError);
    // A packet that cannot be read gives no rights.
    c->Call("Peer.Session.SetRights", {Variant(std::string(26, 'E')), VarByteArrayOf("\x03")});
    EXPECT_FALSE(c->HasRight(std::string(26, 'E'), 0x270, "", ""));
    // The unreadable packet leaves an object without entries behind, not a null pointer, so
    // callers can tell it from having no logon.
    ASSERT_NE(c->GetUserRights(std::string(26, 'E')), nullptr);
    EXPECT_EQ(c->GetUserRights(std::string(26, 'E'))->ObjectCount(), 0u);
}

TEST_F(LoggedOn, UserSettingsOnTheServer)
{
    TUserSettings& s = c->GetUserSettings();
    // False means that the server has nothing stored. The section is current all the same, and the
    // value can be written and saved.
    EXPECT_FALSE(s.OpenSection("\\Logon"));
    s.Section().WriteValue("Name", Variant("alice"));
    s.SaveCurrentSection();
    // Control() asks the peer directly, past the client under test, so a value held only in the
    // client's memory would be noticed.
    const Variant stored = peer->Control().Call("Peer.Session.Settings", {Variant("\\Logon")});
    EXPECT_NE(VarToStr(stored).find("Name=Salice"), std::string::npos) << VarToStr(stored);
    // A second session has nothing in memory yet, so the value it reads must have come from the
    // server.
    auto d = Client(*peer);
    d->SetConnected(true);
    ASSERT_EQ(d->Logon("alice", "pw"), 0);
    ASSERT_TRUE(d->GetUserSettings().OpenSection("\\Logon"));
    EXPECT_EQ(VarToStr(d->GetUserSettings().Section().ReadValue("Name")), "alice");
    TStringList tree;
    EXPECT_EQ(MessageOf([&] { s.GetTree("\\", tree, true); }), "Method 'GetTree' is not implemented.");
    s.DeleteSection("\\Logon");
    EXPECT_TRUE(peer->Control().Call("Peer.Session.Settings", {Variant("\\Logon")}).IsNull());
    // After a reconnect the store reads from the server again.
    c->SetConnected(false);
    EXPECT_FALSE(c->IsLoggedOn());
    c->SetConnected(true);
    ASSERT_EQ(c->Logon("alice", "pw"), 0);
    // The section was deleted on the server before the reconnect, so finding it now would mean
    // that old contents had survived in the client.
    EXPECT_FALSE(c->GetUserSettings().OpenSection("\\Logon"));
}

// Sends the peer's notices one after another and compares the complete list of events, so a
// missing, extra or misplaced event fails.
TEST_F(LoggedOn, ServerToClientCalls)
{
    std::vector<std::string> events;
    auto subDbDataChanged =
        c->OnDbDataChanged.Subscribe([&](TSekvarClient&, const Variant& db, const Variant& path, int flags) {
            EXPECT_TRUE(TMainThread::IsMainThread());
            // A null path is written out as "null" to keep it apart from an empty one; both occur
            // below.
            events.push_back("db:" + VarToStr(db) + ":" + (path.IsNull() ? "null" : VarToStr(path)) + ":" +
                             std::to_string(flags));
        });
    auto subUpdateConnections =
        c->OnUpdateConnections.Subscribe([&](TSekvarClient&) { events.push_back("connections"); });
    auto subUndoListChanged =
        c->OnUndoListChanged.Subscribe([&](TSekvarClient& s) { events.push_back("undo:" + s.UndoTitle); });
    auto subFormFillInfoChanged = c->OnFormFillInfoChanged.Subscribe(
        [&](TSekvarClient&, const std::string& t) { events.push_back("formfill:" + t); });
    auto subPermissionsChanged = c->OnPermissionsChanged.Subscribe(
        [&](TSekvarClient&, const std::string& id) { events.push_back("perm:" + id); });
    auto subProgress = c->OnProgress.Subscribe([&](const std::string& t, uint8_t kind, int64_t value) {
        events.push_back("progress:" + t + ":" + std::to_string(kind) + ":" + std::to_string(value));
    });
    struct Call {
        const char* Name;
        Variant Params;
    };
    const Call calls[] = {
        {"DbDataChanged", ngVarArray({Variant("DB1"), Variant::Null(), Variant(int32_t(3))})},
        {"UpdateConnections", Variant()},
        {"UndoListChanged",
         ngVarArray({Variant(int32_t(7)), Variant(int32_t(1)), Variant(int32_t(2)), Variant("Rec")})},
        {"FormFillInfoChanged", Variant("rules")},
        {"PermissionsChanged", ngVarArray({Variant("OBJ"), Variant(true)})},
        {"ServerProgress", ngVarArray({Variant("Backup"), Variant(int32_t(-500))})},
        {"ServerProgress", ngVarArray({Variant("Backup"), Variant(int32_t(20))})},
        {"BackupRestoreProgress", ngVarArray({Variant("Restore"), Variant(12.34)})},
        {"ServerOptionsChanged", Variant()},
        {"PrimaryServerConnected", Variant()},
    };
    // The calls run one at a time, and each handler has finished when its call returns. That makes
    // the order of events predictable.
    for (const auto& call : calls) {
        const auto r = ngArrayItems(CallClient(call.Name, call.Params));
        EXPECT_TRUE(VarToBool(r[0])) << call.Name;
        EXPECT_FALSE(VarToBool(r[1])) << call.Name << ": " << VarToStr(ngArrayItems(r[2])[0]);
    }
    // PermissionsChanged with true as second parameter also raises a data change, with an empty
    // path and flags 0. A negative progress value arrives as kind 2 with its sign removed, a
    // positive one as kind 1. 12.34 is given in tenths, cut to 123. The last two calls of the
    // table add no event.
    const std::vector<std::string> expected = {"db:DB1:null:3",
                                               "connections",
                                               "undo:Rec",
                                               "formfill:rules",
                                               "perm:OBJ",
                                               "db:OBJ::0",
                                               "progress:Backup:2:500",
                                               "progress:Backup:1:20",
                                               "progress:Restore:1:123"};
    EXPECT_EQ(events, expected);
    // The undo notice carries the id first, the action second and the title last.
    EXPECT_EQ(c->UndoId, 7);
    EXPECT_EQ(c->UndoAction, 1);
    // Wrong parameter counts and unknown names are answered with command 12.
    auto r = ngArrayItems(CallClient("GetFileContents", Variant()));
    EXPECT_TRUE(VarToBool(r[1]));
    EXPECT_EQ(VarToStr(ngArrayItems(r[2])[0]),
              "Method GetFileContents requires 1 parameters (0 were passed).");
    r = ngArrayItems(CallClient("SetFileContents", ngVarArray({Variant("x.txt"), VarByteArrayOf("x")})));
    EXPECT_TRUE(VarToBool(r[1])) << "no transfer in progress";
}

// A subscriber of the session's notices as the windows subscribe: one token per handler, kept
// as a member, so its handlers go with it.
struct TNoticeListener {
    // The handlers capture this, so the object must not be moved or copied while they are hooked;
    // the tests keep it behind a unique_ptr.
    TNoticeListener(TSekvarClient& c, std::vector<std::string>& log, std::string name)
        : Log(log), Name(std::move(name))
    {
        Subs += c.OnDbDataChanged.Subscribe(
            [this](TSekvarClient&, const Variant& db, const Variant&, int) { Heard("db:" + VarToStr(db)); });
        Subs += c.OnUndoListChanged.Subscribe([this](TSekvarClient& s) { Heard("undo:" + s.UndoTitle); });
        Subs += c.OnUpdateConnections.Subscribe([this](TSekvarClient&) { Heard("connections"); });
        Subs += c.OnPermissionsChanged.Subscribe(
            [this](TSekvarClient&, const std::string& id) { Heard("perm:" + id); });
    }
    // Reads the listener's own heap data: a call into a dead listener is a use-after-free.
    void Heard(const std::string& what) { Log.push_back(Name + ":" + what); }
    std::vector<std::string>& Log;
    std::string Name;
    // Declared last and so destroyed first: the handlers are unhooked while Name still exists.
    TSubscriptions Subs;
};

TEST_F(LoggedOn, ASubscriberThatDiedHearsNothingAndUnhooksNoOtherOne)
{
    // The listeners hold a reference to this log, so it is declared before them and outlives them.
    std::vector<std::string> log;
    auto notices = [&] {
        const Variant calls[][2] = {
            {Variant("DbDataChanged"), ngVarArray({Variant("DB1"), Variant::Null(), Variant(int32_t(1))})},
            {Variant("UndoListChanged"),
             ngVarArray({Variant(int32_t(3)), Variant(int32_t(1)), Variant(int32_t(2)), Variant("Rec")})},
            {Variant("UpdateConnections"), Variant()},
            {Variant("PermissionsChanged"), ngVarArray({Variant("OBJ"), Variant(false)})},
        };
        for (const auto& call : calls) {
            // The call must succeed even when nobody listens: a notice without a subscriber isn't
            // an error for the server.
            const auto r = ngArrayItems(CallClient(VarToStr(call[0]), call[1]));
            EXPECT_FALSE(VarToBool(r[1])) << VarToStr(call[0]);
        }
    };
    auto window = std::make_unique<TNoticeListener>(*c, log, "window");
    notices();
    EXPECT_EQ(log, (std::vector<std::string>{"window:db:DB1", "window:undo:Rec", "window:connections",
                                             "window:perm:OBJ"}));
    // The subscriber dies; the server goes on sending.
    window.reset();
    log.clear();
    notices();
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(c->OnDbDataChanged) << "the handler went with its subscriber";

    // A newer subscriber takes the events over; the older one dying leaves it hooked.
    auto older = std::make_unique<TNoticeListener>(*c, log, "older");
    // Both are subscribed now, but an event has room for one handler. That is why the log below
    // shows "newer" alone and no doubled entries.
    auto newer = std::make_unique<TNoticeListener>(*c, log, "newer");
    // The older token is released after its place was taken. It has to recognise that the handler
    // now hooked isn't its own.
    older.reset();
    notices();
    EXPECT_EQ(log, (std::vector<std::string>{"newer:db:DB1", "newer:undo:Rec", "newer:connections",
                                             "newer:perm:OBJ"}));
    // A subscriber that outlives the session unhooks nothing when it goes.
    c->SetConnected(false);
    c.reset();
    // Releasing the tokens must not touch the events, which were destroyed together with the
    // client one line earlier.
    newer.reset();
}

TEST_F(SekvarClientE2E, BackupHostStartsTheWatchAndThePrimaryEndsTheSession)
{
    // The primary on 127.0.0.2 reports the backup 127.0.0.3, which serves on the same port.
    auto primary = Peer({"--user", "alice", "--password", "pw", "--backup-hosts", "127.0.0.3"}, "127.0.0.2");
    const std::string port = primary->Port;
    // The client uses one port for all its hosts, so the backup has to take the port of the
    // primary. This works because the two listen on different loopback addresses.
    auto backupPtr = Peer({"--port", port, "--user", "alice", "--password", "pw"}, "127.0.0.3");
    TSessionPeer& backup = *backupPtr;
    auto c = Client(*primary, "127.0.0.2");
    c->SetConnected(true);
    ASSERT_EQ(c->Logon("alice", "pw"), 0);
    // The client learns the backup hosts from the logon, so it needs one successful logon at the
    // primary before it can fall back.
    EXPECT_EQ(c->BackupHosts(), "127.0.0.3");
    EXPECT_FALSE(c->Backup());
    c->SetConnected(false);

    primary->Kill();
    c->SetConnected(true);
    EXPECT_TRUE(c->Backup());
    EXPECT_EQ(c->ConnectedHost(), "127.0.0.3");
    EXPECT_TRUE(c->WatchThreadRunning());
    const auto ids = backup.ReceivedOf(ngCmdIdentity);
    ASSERT_EQ(ids.size(), 1u);
    // The client tells the backup server that it came as to a backup; the other flags don't matter
    // here.
    EXPECT_EQ(ids[0].Raw[400] & TSekvarClient::FlagBackup, TSekvarClient::FlagBackup);
    ASSERT_EQ(c->Logon("alice", "pw"), 0);

    // The primary comes back; the backup tells the client.
    auto againPtr = Peer({"--port", port, "--user", "alice", "--password", "pw"}, "127.0.0.2");
    TSessionPeer& again = *againPtr;
    // The notice doesn't end the session by itself. It makes the watch thread probe the primary,
    // and a successful probe leads to the disconnect.
    c->Call("Peer.CallClient", {Variant("PrimaryServerConnected"), Variant()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The session ends through work queued for the main thread, so the loop has to process it;
    // sleeping alone would run into the deadline of 20 seconds.
    while (c->IsConnected() && std::chrono::steady_clock::now() < deadline) {
        TMainThread::ProcessPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(c->IsConnected());
    EXPECT_FALSE(c->WatchThreadRunning());
    // The new process has seen no other client, so the single identity must come from the probe.
    EXPECT_EQ(again.ReceivedOf(ngCmdIdentity).size(), 1u) << "the watch thread's probe reached the primary";
}

TEST_F(SekvarClientE2E, ShortServerInformationFailsTheLogon)
{
    auto peerPtr = Peer({"--user", "alice", "--password", "pw"});
    TSessionPeer& peer = *peerPtr;
    // Makes the peer send too few items of server information. Reading past the end of the array
    // raises the error below, and the session must not count as logged on afterwards.
    peer.Set("short-info", Variant(true));
    auto c = Client(peer);
    c->SetConnected(true);
    EXPECT_EQ(MessageOf([&] { c->Logon("alice", "pw"); }), "Variant or safe array index out of bounds");
    EXPECT_FALSE(c->IsLoggedOn());
}

} // namespace
} // namespace kastelo

namespace kastelo
{
namespace
{

TEST_F(SekvarClientE2E, AccountExchangeAfterLogonGoesThroughTheMethod)
{
    auto peerPtr = Peer({"--user", "alice", "--password", "pw", "--mfa"});
    TSessionPeer& peer = *peerPtr;
    auto c = Client(peer);
    int prompts = 0;
    // Answers with push, which needs no passcode, so one prompt is enough for each exchange.
    auto subMFA = c->OnMFA.Subscribe([&](TSekvarClient&, TStringList& list, TStream*) {
        ++prompts;
        MFAAnswerAuth(list, "D1", "push");
        return true;
    });
    c->SetConnected(true);
    ASSERT_EQ(c->Logon("alice", "pw"), 0);
    EXPECT_EQ(prompts, 1);
    // A second factor for another account, asked from within a session that is already logged on.
    // It uses the same prompt handler, hence the second prompt.
    EXPECT_TRUE(c->PerformUserMFA("bob", "BOBID", {1, 2, 3}));
    EXPECT_EQ(prompts, 2);
    std::vector<std::string> requests;
    for (const auto& p : peer.ReceivedOf(ngCmdCall))
        if (!p.Params.IsEmpty() && ngIsText(p.Params)) requests.push_back(VarToStr(p.Params));
    ASSERT_GE(requests.size(), 1u);
    // The fields are separated by carriage returns, and the bytes 1, 2, 3 become AQID in Base64.
    EXPECT_EQ(requests[0], "user_name=bob\ruser_id=BOBID\ruser_sid=AQID");
    // A line break in the name would add a line of its own to the request, here a status, so the
    // name is refused.
    EXPECT_THROW(c->PerformUserMFA("bob\r\nstatus=x", "ID", {}), EngError);
}

TEST_F(SekvarClientE2E, PasswordChangeCommand)
{
    auto peerPtr = Peer({"--user", "alice", "--password", "old"});
    TSessionPeer& peer = *peerPtr;
    auto c = Client(peer);
    c->SetConnected(true);
    ASSERT_EQ(c->Logon("alice", "old"), 0);
    // The new password comes first and the current one second, both enciphered like a logon
    // credential. The third item stays null.
    auto request = [&](const std::string& fresh, const std::string& current) {
        return ngVarArray({Variant(EncryptStr(fresh, TPassphraseKind::Credentials)),
                           Variant(EncryptStr(current, TPassphraseKind::Credentials)), Variant::Null()});
    };
    // The refused attempt must leave the password alone, which the next request shows by
    // succeeding with "old".
    EXPECT_EQ(MessageOf([&] { c->RequestVariant(ngCmdChangePassword, request("new", "wrong")); }),
              "The current password is incorrect.");
    c->RequestVariant(ngCmdChangePassword, request("new", "old"));
    // Logs on from scratch, because the running session would go on whichever password is stored.
    auto d = Client(peer);
    d->SetConnected(true);
    EXPECT_EQ(d->Logon("alice", "new"), 0);
}

// The client never connects here. Host and port must survive the change of transport, since they
// are set before it and read after it.
TEST_F(SekvarClientE2E, LocalModeSwitchesTheTransport)
{
    TSekvarClient c(0);
    EXPECT_FALSE(c.GetLocalMode());
    c.SetHost("a;b");
    c.SetPort("24780");
    c.SetLocalMode(true);
    EXPECT_TRUE(c.GetLocalMode());
    // The mode is also visible as a flag, and the other flags are masked out.
    EXPECT_EQ(c.ModeFlags() & TSekvarClient::ModeLocal, TSekvarClient::ModeLocal);
    EXPECT_EQ(c.GetPort(), "24780");
    EXPECT_EQ(c.GetHost(), "a;b");
    c.SetLocalMode(false);
    EXPECT_FALSE(c.GetLocalMode());
}

TEST_F(SekvarClientE2E, RightsAndSettingsNeedALogon)
{
    TSekvarClient c(0);
    // Without a logon there is no one to ask for rights: the pointer is null and HasRight answers
    // false instead of throwing.
    EXPECT_EQ(c.GetUserRights(""), nullptr);
    EXPECT_FALSE(c.HasRight("", urSysAdmin));
}

} // namespace
} // namespace kastelo

namespace kastelo
{
namespace
{

TEST(SekvarClientTransports, BuiltInKinds)
{
    TSekvarClient tcp(0);
    EXPECT_EQ(tcp.Transport()->Name(), "TCP");
    EXPECT_EQ(tcp.OutgoingLimit, 65536);
    EXPECT_EQ(tcp.ReplyTimeout, 120000);
    // The mode given to the constructor selects the transport at once. Leaving local mode later
    // replaces it with the TCP one.
    TSekvarClient local(TSekvarClient::ModeLocal);
    EXPECT_EQ(local.Transport()->Name(), "SharedMemory");
    local.SetLocalMode(false);
    EXPECT_EQ(local.Transport()->Name(), "TCP");
}

} // namespace
} // namespace kastelo
