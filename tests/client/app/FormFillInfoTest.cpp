// The rules file fetched after logon: the merge of server parts, the fetch in chunks from the
// stand-in, the stored version, and the server's error codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/FormFillInfo.h"
#include "client/app/ServerInfo.h"
#include "core/common/FileUtils.h"
#include "core/settings/Policies.h"
#include "core/ssl/SslUtils.h"
#include "platform/rtl/MainThread.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/win/Registry.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/MessageText.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;
using test::TSessionPeer;

TEST(MergeFormFillInfo, PartsPerServer)
{
    // A part runs from its "; name" line to the next such line. Lines before the first header
    // belong to no server and are kept.
    const std::vector<std::string> old = {"# kept", "; Main server", "main-old", "; B",       "b-rule",
                                          "; Gone", "gone-rule",     "; a",      "a-rule-old"};
    // "A" is listed in upper case while the old file has "; a". The names match regardless of
    // case, so in the first case that part survives with its old spelling. "Gone" is not listed
    // and is dropped.
    const std::vector<std::string> names = {"Main server", "A", "B"};
    struct Case {
        const char* what;
        std::string entry;
        bool isMain;
        std::vector<std::string> expected;
    } cases[] = {
        {"main part first, parts of vanished servers dropped",
         "Main server",
         true,
         {"; Main server", "new", "# kept", "; B", "b-rule", "; a", "a-rule-old"}},
        {"another server's part last, its old part dropped without regard to case",
         "A",
         false,
         {"# kept", "; Main server", "main-old", "; B", "b-rule", "; A", "new"}},
    };
    for (const auto& c : cases) {
        // The fetched lines already begin with their own header. The main server's part goes in
        // front even of the loose "# kept" line.
        const std::vector<std::string> fetched = {"; " + c.entry, "new"};
        EXPECT_EQ(MergeFormFillInfo(old, fetched, c.entry, names, c.isMain), c.expected) << c.what;
    }
}

class FormFillInfoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The library has to be loaded before the certificate can be made. If this fails, the test
        // body does not run.
        ASSERT_TRUE(LoadOpenSSL());
        cert = test::MakeTestCertificate(env.Root().string());
    }
    void TearDown() override
    {
        // The data module shuts down first, while the peer and the folders still exist, and a
        // dialog it raises on the way is still covered by the check below.
        dm.reset();
        test::ExpectAllDialogsAnswered();
    }
    // Not part of SetUp, so that a test can put policies and files in place before the data module
    // starts.
    void Start(std::vector<std::string> args = {})
    {
        args.insert(args.end(), {"--user", "alice", "--password", "pw", "--tls-cert", cert.CertFile,
                                 "--tls-key", cert.KeyFile});
        peer = std::make_unique<TSessionPeer>(args, "127.0.0.1", true);
        dm = std::make_unique<TDM>(std::vector<std::string>{});
        ASSERT_TRUE(dm->Startup());
    }
    // A code other than 0 makes the peer answer with that error instead of the text.
    void SetRules(const std::string& version, const std::string& text, int chunk, int code = 0)
    {
        peer->Control().Call("Peer.FormFill.Set", {Variant(version), Variant(text), Variant(int32_t(chunk)),
                                                   Variant(int32_t(code))});
    }
    // Logs the main server on and lets the fetcher finish, with its results delivered.
    void LogOn()
    {
        TServerInfo& main = MainServer();
        main.Client().SetHost("127.0.0.1");
        main.Client().SetPort(peer->Port);
        // The certificate was made for this test, so the client is told which fingerprint to
        // expect.
        main.Client().SetServerFingerprint(peer->Fingerprint);
        main.UserName = "alice";
        main.SetPassword("pw");
        ASSERT_TRUE(main.Connect());
        // The fetch runs in the background after Connect returns. Once it is idle, the two calls
        // below run what it queued for the main thread; without them a test could look too early.
        ASSERT_TRUE(dm->FormFillInfo()->WaitIdle(20000));
        TMainThread::CheckSynchronize();
        TMainThread::ProcessPending();
    }
    // The count runs for the life of the peer, so tests compare it with an earlier value.
    int FileCalls() { return VarToInt(peer->Control().CallNoParams("Peer.FormFill.FileCalls")); }
    std::string RulesFile()
    {
        // Binary mode keeps the line ends as written. A missing file reads as an empty string,
        // just like an empty one.
        std::ifstream in(GetAppDataFolder() + TFormFillInfoFetcher::FileName, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string StoredVersion()
    {
        AppSettings().OpenSection("MainForm");
        // The default separates a version that was never stored from an empty one.
        return VarToStr(
            AppSettings().Section().ReadValueDef(TFormFillInfoFetcher::VersionItem, Variant("<none>")));
    }

    test::TClientEnvironment env;
    test::TTestCertificate cert;
    std::unique_ptr<TSessionPeer> peer;
    // Declared last and so destroyed first, before the peer it talks to and the environment it
    // stores in.
    std::unique_ptr<TDM> dm;
};

TEST_F(FormFillInfoTest, FetchedInChunksAfterLogonAndNotAgainForTheSameVersion)
{
    Start();
    SetRules("7", "site-a\thash\tuser\r\nsite-b\thash\temail\r\n", 10);
    LogOn();
    EXPECT_EQ(RulesFile(), "; Main server\r\nsite-a\thash\tuser\r\nsite-b\thash\temail\r\n");
    EXPECT_EQ(StoredVersion(), "7");
    const int calls = FileCalls();
    // The text is 18 + 19 = 37 bytes, so pieces of 10 already need four calls, and the count must
    // be higher still.
    EXPECT_GT(calls, 4) << "the text came in chunks";

    // The version is checked on logon, so the connection is dropped to make the next LogOn a real
    // one.
    MainClient().SetConnected(false);
    LogOn();
    EXPECT_EQ(FileCalls(), calls) << "same version: nothing fetched";

    SetRules("8", "site-c\thash\tname\r\n", 1024);
    MainClient().SetConnected(false);
    LogOn();
    // The main server's old part is replaced, not added to.
    EXPECT_EQ(RulesFile(), "; Main server\r\nsite-c\thash\tname\r\n");
    EXPECT_EQ(StoredVersion(), "8");
}

TEST_F(FormFillInfoTest, ServerErrorIsShownOnceAndCodeElevenIsSilent)
{
    Start();
    // No answer is prepared for code 11, as no dialog may appear.
    SetRules("3", "x", 10, 11);
    LogOn();
    EXPECT_EQ(RulesFile(), "");
    EXPECT_EQ(StoredVersion(), "<none>");

    std::string shown;
    // Must be set before LogOn, because the dialog opens and is answered while that call runs.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        shown = test::MessageText(d);
        d.reject();
    });
    // The same version is asked for again because the failed fetch did not store it.
    SetRules("3", "x", 10, 9);
    MainClient().SetConnected(false);
    LogOn();
    EXPECT_EQ(shown, std::string(TFormFillInfoFetcher::ErrorPrefix) + "The rules are not available.");
}

TEST_F(FormFillInfoTest, AnOldFileStaysWhenTheFetchFails)
{
    Start();
    SetRules("1", "good-rule\thash\tuser\r\n", 100);
    LogOn();
    const std::string before = RulesFile();
    // A newer version makes the client try, and code 11 makes the attempt fail without a dialog.
    SetRules("2", "never", 100, 11);
    MainClient().SetConnected(false);
    LogOn();
    EXPECT_EQ(RulesFile(), before);
    EXPECT_EQ(StoredVersion(), "1") << "the version is recorded only when the file is in place";
}

TEST_F(FormFillInfoTest, DisabledFormFillingFetchesNothingAndDropsTheFile)
{
    {
        // The file and the policy must both be there before Start, since Startup itself drops the
        // file, before any logon.
        std::ofstream(GetAppDataFolder() + TFormFillInfoFetcher::FileName) << "old rules";
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(kPolicyKey, true));
        reg.WriteInteger("DisableFormFill", 1);
    }
    Start();
    EXPECT_FALSE(fs::exists(GetAppDataFolder() + TFormFillInfoFetcher::FileName));
    SetRules("1", "rule", 100);
    LogOn();
    // The logon succeeds and a version is on offer, yet not one request for the file is made.
    EXPECT_EQ(FileCalls(), 0);
}

} // namespace
} // namespace kastelo
