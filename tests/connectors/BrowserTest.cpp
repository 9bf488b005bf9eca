// A real browser: headless Chromium and Firefox with the test extension reach the host through its
// manifest, and the host reaches the fake client through the channel.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/win/NativeMessagingHosts.h"
#include "platform/win/Registry.h"
#include "tests/connectors/FirefoxProfile.h"
#include "tests/integration/IntegrationTestUtil.h"
#include "tests/support/TempHives.h"

extern char** environ;

using namespace kastelo;
using namespace kastelo::test;
using json = nlohmann::json;

namespace
{

// A child process in a process group of its own (a browser's helpers stop with it), with its
// standard error in a file and its standard output on a pipe, or in that file too (a browser's,
// which nobody reads and which must not fill a pipe).
class TChild
{
public:
    TChild(std::vector<std::string> Args, const std::string& ErrFile, bool OutputToFile = false)
    {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (OutputToFile) posix_spawn_file_actions_adddup2(&fa, 2, 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, out[1]);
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
        ::close(out[1]);
        out_ = out[0];
    }
    ~TChild()
    {
        Stop();
        if (out_ >= 0) ::close(out_);
    }
    // The next output line; nullopt at the end of the output or after TimeoutMs.
    std::optional<std::string> ReadLine(int TimeoutMs)
    {
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, TimeoutMs) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The exit status when the process has ended by now, else nullopt.
    std::optional<int> Ended()
    {
        if (pid_ <= 0) return status_;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
        pid_ = -1;
        status_ = st;
        return st;
    }
    void Stop()
    {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    bool Started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
    std::optional<int> status_;
};

std::string Tail(const std::string& File)
{
    std::ifstream in(File);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

std::string FindProgram(std::initializer_list<const char*> Paths)
{
    for (const char* p : Paths)
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// The fake client with its fill values, and the browser's requests as it logged them.
class BrowserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey("Software\\Tolvik\\Kastelo\\Client", true));
        reg.WriteString("IntExe", "/bin/true");
    }

    void StartClient()
    {
        const std::string err = (env_.Path() / "client.err").string();
        client_ = std::make_unique<TChild>(
            std::vector<std::string>{FAKE_CLIENT_PROGRAM, "-", "user=alice", "pass=s3cret"}, err);
        ASSERT_TRUE(client_->Started());
        ASSERT_EQ(client_->ReadLine(20000).value_or(""), "ready") << Tail(err);
    }

    // Runs the browser until the client has logged two actions (the fill, then the extension's
    // report of what it was sent). Sets skipped_ with the reason when the browser ends before any.
    void RunBrowser(const std::string& Name, const std::vector<std::string>& Args, int LimitS)
    {
        const std::string err = (env_.Path() / (Name + ".err")).string();
        // The browser's temporary files (its single-instance socket among them) go in the test's
        // folder, which outlives the browser's group however it ends.
        const std::filesystem::path tmp = env_.Path() / "browser-tmp";
        std::filesystem::create_directories(tmp);
        std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + tmp.string()};
        argv.insert(argv.end(), Args.begin(), Args.end());
        TChild browser(argv, err, true);
        ASSERT_TRUE(browser.Started());
        int waited = 0;
        while (actions_.size() < 2) {
            const auto line = client_->ReadLine(1000);
            if (line) {
                actions_.push_back(json::parse(*line));
                continue;
            }
            if (const auto st = browser.Ended()) {
                if (actions_.empty()) {
                    skipped_ = Name + " cannot run on this machine (status " + std::to_string(*st) +
                               "): " + Tail(err);
                    return;
                }
                FAIL() << Name << " ended early: " << Tail(err);
            }
            if (++waited > LimitS)
                FAIL() << "no fill and report reached the fake client in " << LimitS << " s from " << Name
                       << ": " << Tail(err);
        }
        browser.Stop();
        client_->Stop();
    }

    void ExpectFillAndReport()
    {
        ASSERT_EQ(actions_.size(), 2u);
        // The fill request reached the client with the page's address and form...
        EXPECT_EQ(actions_[0]["action"], 2);
        EXPECT_EQ(actions_[0]["URL"], "https://login.example/");
        EXPECT_EQ(actions_[0]["Fields"], json::parse(R"({"user":"","pass":""})"));
        // ...and the extension received the filled values, which it reported back as a save.
        EXPECT_EQ(actions_[1]["action"], 1);
        EXPECT_EQ(actions_[1]["URL"], "https://report.example/");
        EXPECT_EQ(actions_[1]["Fields"],
                  json::parse(R"j({"got:user":"alice","got:pass":"s3cret (password)"})j"));
    }

    TIntegrationEnv env_;
    TempHives hives_;
    std::unique_ptr<TChild> client_;
    std::vector<json> actions_;
    std::string skipped_;
};

TEST_F(BrowserTest, ChromiumFillsThroughTheHost)
{
    const std::string chromium = FindProgram({"/usr/bin/chromium", "/usr/bin/chromium-browser"});
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (setup.sh installs Debian's chromium)";

    const std::filesystem::path profile = env_.Path() / "profile";
    const std::string extension = EXTENSION_DIR;
    std::string id;
    std::ifstream(extension + "/extension-id.txt") >> id;
    TBrowserHostFolder folder{"Chromium", "", TBrowserFamily::Chromium, profile.string(),
                              (profile / "NativeMessagingHosts").string()};
    WriteHostManifest(folder, NMHOST_PROGRAM, {id});
    ASSERT_NO_FATAL_FAILURE(StartClient());

    std::vector<std::string> args = {chromium,
                                     "--headless=new",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--user-data-dir=" + profile.string(),
                                     "--load-extension=" + extension,
                                     "--disable-extensions-except=" + extension,
                                     "about:blank"};
    // The browser's sandbox cannot run as root; only then is it switched off.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    ASSERT_NO_FATAL_FAILURE(RunBrowser("chromium", args, 90));
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ExpectFillAndReport();
}

TEST_F(BrowserTest, FirefoxFillsThroughTheHost)
{
    const std::string firefox = FindProgram({"/usr/bin/firefox-esr", "/usr/bin/firefox"});
    if (firefox.empty()) GTEST_SKIP() << "firefox is not installed (setup.sh installs Debian's firefox-esr)";

    // The host manifest in the user's own Firefox folder, which is under the private home.
    const auto folders = NativeMessagingHostFolders();
    const auto ff = std::find_if(folders.begin(), folders.end(), [](const TBrowserHostFolder& F) {
        return F.Family == TBrowserFamily::Firefox && F.Variant.empty();
    });
    ASSERT_NE(ff, folders.end());
    ASSERT_EQ(ff->Folder.rfind(env_.Path().string(), 0), 0u) << ff->Folder;
    WriteHostManifest(*ff, NMHOST_PROGRAM, {FIREFOX_EXTENSION_ID});

    // A private profile with the unsigned test extension in its extensions folder, taken up at the
    // first start without a prompt.
    const std::filesystem::path profile = env_.Path() / "firefox-profile";
    MakeFirefoxTestProfile(profile, FIREFOX_EXTENSION_XPI, FIREFOX_EXTENSION_ID);
    ASSERT_NO_FATAL_FAILURE(StartClient());

    ASSERT_NO_FATAL_FAILURE(RunBrowser(
        "firefox", {firefox, "--headless", "--no-remote", "--profile", profile.string(), "about:blank"}, 30));
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ExpectFillAndReport();
}

} // namespace
