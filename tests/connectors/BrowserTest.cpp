// A real browser: headless Chromium with the test extension reaches the host through its manifest,
// and the host reaches the fake client through the channel.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/win/NativeMessagingHosts.h"
#include "platform/win/Registry.h"
#include "tests/integration/IntegrationTestUtil.h"
#include "tests/support/TempHives.h"

extern char** environ;

using namespace kastelo;
using namespace kastelo::test;
using json = nlohmann::json;

namespace
{

// A child process with its standard output on a pipe and its standard error in a file.
class TChild
{
public:
    TChild(std::vector<std::string> Args, const std::string& ErrFile)
    {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, out[1]);
        std::vector<char*> argv;
        for (auto& a : Args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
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
        ::kill(pid_, SIGTERM);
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

std::string FindChromium()
{
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

TEST(BrowserTest, ChromiumFillsThroughTheHost)
{
    const std::string chromium = FindChromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (setup.sh installs Debian's chromium)";

    TIntegrationEnv env;
    TempHives hives;
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey("Software\\Tolvik\\Kastelo\\Client", true));
        reg.WriteString("IntExe", "/bin/true");
    }
    const std::filesystem::path profile = env.Path() / "profile";
    const std::string extension = EXTENSION_DIR;
    std::string id;
    std::ifstream(extension + "/extension-id.txt") >> id;
    TBrowserHostFolder folder{"Chromium", "", TBrowserFamily::Chromium, profile.string(),
                              (profile / "NativeMessagingHosts").string()};
    WriteHostManifest(folder, NMHOST_PROGRAM, {id});

    TChild client({FAKE_CLIENT_PROGRAM, "-", "user=alice", "pass=s3cret"},
                  (env.Path() / "client.err").string());
    ASSERT_TRUE(client.Started());
    ASSERT_EQ(client.ReadLine(20000).value_or(""), "ready") << Tail((env.Path() / "client.err").string());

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
    const std::string browserErr = (env.Path() / "chromium.err").string();
    TChild browser(args, browserErr);
    ASSERT_TRUE(browser.Started());

    std::vector<json> actions;
    int waited = 0;
    while (actions.size() < 2) {
        const auto line = client.ReadLine(1000);
        if (line) {
            actions.push_back(json::parse(*line));
            continue;
        }
        if (const auto st = browser.Ended()) {
            if (actions.empty())
                GTEST_SKIP() << "chromium cannot run on this machine (status " << *st
                             << "): " << Tail(browserErr);
            FAIL() << "chromium ended early: " << Tail(browserErr);
        }
        if (++waited > 90) FAIL() << "no request reached the fake client in 90 s: " << Tail(browserErr);
    }
    browser.Stop();
    client.Stop();

    // The fill request reached the client with the page's form...
    EXPECT_EQ(actions[0]["action"], 2);
    EXPECT_EQ(actions[0]["URL"], "https://login.example/");
    EXPECT_EQ(actions[0]["Fields"], json::parse(R"({"user":"","pass":""})"));
    // ...and the extension received the filled values, which it reported back as a save.
    EXPECT_EQ(actions[1]["action"], 1);
    EXPECT_EQ(actions[1]["URL"], "https://report.example/");
    EXPECT_EQ(actions[1]["Fields"], json::parse(R"j({"got:user":"alice","got:pass":"s3cret (password)"})j"));
}

} // namespace
