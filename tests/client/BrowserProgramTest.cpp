// Headless Chromium with the test extension, nmhost, the logged-on kastelo program and the
// stand-in, each a process of its own: the extension's fill request is served from the sample
// "Bank" record, and the values the extension got come back as a saved form, which the program
// stores as a new record on the stand-in. Skipped when Chromium cannot run here.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/crypto/DCPbase64.h"
#include "core/rpc/ngVariantStream.h"
#include "core/ssl/SslUtils.h"
#include "iehelper/IntegrationPlugin.h"
#include "integration/IntegrationFormData.h"
#include "platform/win/NativeMessagingHosts.h"
#include "platform/win/Registry.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/connectors/FirefoxProfile.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"

extern char** environ;

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;

// A process in a group of its own (a browser's helpers end with it), its output in a file.
class TGroupChild
{
public:
    TGroupChild(std::vector<std::string> Args, const std::string& Log)
    {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> argv;
        for (auto& a : Args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~TGroupChild()
    {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool Ended() { return pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_; }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

std::string Tail(const std::string& File)
{
    std::ifstream in(File);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
}

// The stand-in with the test extension's login page bound to the sample "Bank" record, and the
// program logged on.
class BrowserProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ASSERT_TRUE(LoadOpenSSL());
        const fs::path sample = env_.Root() / "sample";
        fs::copy(KASTELO_TEST_SAMPLE_DIR, sample, fs::copy_options::recursive);
        std::ofstream(sample / "formfill.txt", std::ios::app)
            << "main\tbank\thttps://login.example/\tuser=user\tpass=password\n";
        const auto cert = test::MakeTestCertificate(env_.Root().string());
        peer_ = std::make_unique<test::TSessionPeer>(
            std::vector<std::string>{"--sample", "--sample-dir", sample.string(), "--tls-cert", cert.CertFile,
                                     "--tls-key", cert.KeyFile},
            "127.0.0.1", true);
        env_.WriteOptions(
            env_.UserIniFile("kastelo"),
            {{"Server", "127.0.0.1"}, {"Port", peer_->Port}, {"Fingerprint", peer_->Fingerprint}});
        const char* dir = std::getenv("KASTELO_TEST_BINARY_DIR");
        const std::string bin = dir ? dir : ".";
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kClientKey, true));
        reg.WriteString("IntExe", bin + "/client/kastelo");
        program_ = std::make_unique<TGroupChild>(
            std::vector<std::string>{bin + "/client/kastelo", "-user:alice", "-password:alice-pass",
                                     "-folder:Main database\\Web accounts"},
            (env_.Root() / "kastelo.log").string());
    }
    // Runs the browser until the program has looked up the page the extension saved; skips when
    // the browser cannot run. That page matches no record, so the program goes on in its field
    // bindings wizard, which nobody answers here (its save is tested on the window itself): the
    // round trip ends where the page's form, with the values the fill put in, reached the server.
    void RunBrowser(const std::string& Name, const std::vector<std::string>& Args)
    {
        const std::string log = (env_.Root() / (Name + ".log")).string();
        // The browser's temporary files (its single-instance socket among them) go in the test's
        // folder: killed at the end, it cannot remove them itself.
        const fs::path tmp = env_.Root() / "browser-tmp";
        fs::create_directories(tmp);
        std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + tmp.string()};
        argv.insert(argv.end(), Args.begin(), Args.end());
        TGroupChild browser(argv, log);
        // Nothing reports the end of the round trip to this test: the stand-in's calls are looked at.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        bool saved = false;
        while (!saved && std::chrono::steady_clock::now() < end) {
            saved = peer_->CallsOf("GetFormFillRecords").size() >= 2;
            if (!saved && browser.Ended()) {
                if (peer_->CallsOf("GetFormFillRecords").empty()) {
                    skipped_ = Name + " cannot run on this machine: " + Tail(log);
                    return;
                }
                FAIL() << Name << " ended early: " << Tail(log);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(saved) << Tail(log) << "\n" << Tail((env_.Root() / "kastelo.log").string());
        EXPECT_EQ(peer_->CallsOf("FormFill").size(), 1u);
        // The saved page carries the values it was filled with.
        const auto lookup = ngArrayItems(peer_->CallsOf("GetFormFillRecords").at(1).Params);
        TBasicFormData page;
        page.LoadFromString(Base64DecodeStr(ngVarToStr(lookup.at(0))), 1252);
        EXPECT_EQ(page.Path, "https://report.example/");
        const TFormFieldInfo* user = page.FindField("got:user");
        const TFormFieldInfo* pass = page.FindField("got:pass");
        ASSERT_NE(user, nullptr);
        ASSERT_NE(pass, nullptr);
        EXPECT_EQ(user->Text, "alice");
        EXPECT_EQ(pass->Text, "b4nk-S3cret (password)");
    }
    test::TClientEnvironment env_;
    std::unique_ptr<test::TSessionPeer> peer_;
    std::unique_ptr<TGroupChild> program_;
    std::string skipped_;
};

TEST_F(BrowserProgramTest, Chromium)
{
    const std::string chromium = ::access("/usr/bin/chromium", X_OK) == 0 ? "/usr/bin/chromium" : "";
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (setup.sh installs Debian's chromium)";
    const fs::path profile = env_.Root() / "chromium";
    std::string id;
    std::ifstream(std::string(EXTENSION_DIR) + "/extension-id.txt") >> id;
    WriteHostManifest({"Chromium", "", TBrowserFamily::Chromium, profile.string(),
                       (profile / "NativeMessagingHosts").string()},
                      NMHOST_PROGRAM, {id});
    std::vector<std::string> args = {chromium,
                                     "--headless=new",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--user-data-dir=" + profile.string(),
                                     "--load-extension=" + std::string(EXTENSION_DIR),
                                     "--disable-extensions-except=" + std::string(EXTENSION_DIR),
                                     "about:blank"};
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    ASSERT_NO_FATAL_FAILURE(RunBrowser("chromium", args));
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
}

TEST_F(BrowserProgramTest, FirefoxEsr)
{
    const std::string firefox = ::access("/usr/bin/firefox-esr", X_OK) == 0 ? "/usr/bin/firefox-esr" : "";
    if (firefox.empty()) GTEST_SKIP() << "firefox-esr is not installed (setup.sh installs it)";
    // The host manifest in the user's own Firefox folder (under the private home); a private profile
    // with the unsigned test extension, taken up at the first start without a prompt.
    for (const auto& f : NativeMessagingHostFolders())
        if (f.Family == TBrowserFamily::Firefox && f.Variant.empty())
            WriteHostManifest(f, NMHOST_PROGRAM, {FIREFOX_EXTENSION_ID});
    const fs::path profile = env_.Root() / "firefox-profile";
    test::MakeFirefoxTestProfile(profile, FIREFOX_EXTENSION_XPI, FIREFOX_EXTENSION_ID);
    ASSERT_NO_FATAL_FAILURE(RunBrowser(
        "firefox", {firefox, "--headless", "--no-remote", "--profile", profile.string(), "about:blank"}));
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
}

} // namespace
} // namespace kastelo
