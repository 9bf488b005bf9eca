// Browser set-up against fake home trees: browsers found by their programs on PATH and by their
// profile folders, installs and removals per browser, the states, the self-test's reasons and the
// "-integration:" switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>

#include "integration/BrowserSetup.h"
#include "platform/win/Registry.h"
#include "tests/support/TempDir.h"
#include "tests/support/TempHives.h"

using namespace kastelo;
namespace fs = std::filesystem;

namespace
{

// Creates missing parent folders and replaces old content. The mode is set afterwards because the
// umask limits that of a new file and an existing file keeps its own.
void WriteFile(const fs::path& P, const std::string& Text, unsigned Mode = 0644)
{
    fs::create_directories(P.parent_path());
    std::ofstream(P, std::ios::binary | std::ios::trunc) << Text;
    ::chmod(P.c_str(), Mode);
}

// A missing file reads as an empty string, so a search in it fails the check instead of throwing.
std::string ReadFile(const fs::path& P)
{
    std::ifstream in(P, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Points the environment at a temporary tree, so that detection finds the browsers laid out here
// and not those of the machine. The variables belong to the whole process and are put back after
// each test.
class BrowserSetupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const fs::path r = dir_.path();
        for (const char* v : {"HOME", "XDG_CONFIG_HOME", "PATH", "SNAP_REAL_HOME", "FLATPAK_ID"}) {
            const char* old = std::getenv(v);
            // An unset variable is kept apart from an empty one, so TearDown can unset it again.
            saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv("HOME", (r / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (r / "home/.config").c_str(), 1);
        ::unsetenv("SNAP_REAL_HOME");
        ::unsetenv("FLATPAK_ID");
        ::setenv("PATH", (r / "bin").c_str(), 1);
        // Programs on PATH answer "--version" as the real ones do.
        WriteFile(r / "bin/chromium", "#!/bin/sh\necho 'Chromium 120.0.6099.224 built on Debian'\n", 0755);
        // The scripts work with the reduced PATH, since the interpreter is named by its full path
        // and echo is built into the shell.
        WriteFile(r / "bin/firefox-esr", "#!/bin/sh\necho 'Mozilla Firefox 115.6.0esr'\n", 0755);
        // Browsers the user ran without a program on PATH: only their profile folders are there.
        fs::create_directories(r / "home/.config/google-chrome");
        // Sandboxed browsers keep their profiles in folders of their own; these two give the Snap
        // and Flatpak entries.
        fs::create_directories(r / "home/snap/chromium/common/chromium");
        fs::create_directories(r / "home/.var/app/org.mozilla.firefox/.mozilla");
        // An install is skipped when its files are incomplete, so all four files are created.
        // Their content matters only where a test compares it.
        files_.ClientPath = (r / "opt/kastelo").string();
        files_.HostPath = (r / "opt/nmhost").string();
        files_.ChromePackage = (r / "opt/chrome.crx").string();
        files_.FirefoxPackage = (r / "opt/kastelo_web.xpi").string();
        WriteFile(files_.ClientPath, "#!/bin/sh\n", 0755);
        WriteFile(files_.HostPath, "#!/bin/sh\n", 0755);
        WriteFile(files_.ChromePackage, "crx");
        WriteFile(files_.FirefoxPackage, "xpi v25");
    }
    void TearDown() override
    {
        for (const auto& [k, v] : saved_)
            v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    }
    fs::path Home() const { return dir_.path() / "home"; }
    // The pointer leads into B.Items, so it must not be used after B is assigned again. An empty
    // Variant picks the ordinary install, and null means no match.
    TBrowserInfo* Find(TBrowsers& B, const std::string& Name, const std::string& Variant = "")
    {
        for (auto& b : B.Items)
            if (b.Name == Name && b.Install.Host.Variant == Variant) return &b;
        return nullptr;
    }
    // Detects afresh on each call, so the result shows what is on disk and in the registry, not
    // changes made to a TBrowsers list in memory.
    std::map<std::string, int> States()
    {
        std::map<std::string, int> out;
        for (const auto& b : DetectBrowsers(files_).Items)
            out[b.GetDisplayName()] = b.State;
        return out;
    }
    void Apply(TBrowsers& B)
    {
        std::string message, error;
        EXPECT_TRUE(ApplyBrowsers(B, files_, message, error)) << error;
        // Replaced on each call, also by an empty text, which is how the tests see that no install
        // was announced.
        lastMessage_ = message;
    }
    test::TempHives hives_;
    test::TempDir dir_{"kastelo-browsers"};
    std::map<std::string, std::optional<std::string>> saved_;
    TIntegrationFiles files_;
    std::string lastMessage_;
};

TEST_F(BrowserSetupTest, DetectionListsTheUsersBrowsersWithVersionAndState)
{
    // Another program's manifest for our host name in Google Chrome's folder.
    WriteFile(Home() / ".config/google-chrome/NativeMessagingHosts/com.kastelo.json",
              R"({"name":"com.kastelo","path":"/usr/bin/other","type":"stdio","allowed_origins":[]})");
    // State 0 is installed, 1 not installed, and 2 installed but outdated or not ours. Google
    // Chrome gets 2 because its manifest names another program. Browsers known only by their
    // folders have no version in their name.
    EXPECT_EQ(States(), (std::map<std::string, int>{{"Chromium 120.0.6099", 1},
                                                    {"Google Chrome", 2},
                                                    {"Firefox 115.6", 1},
                                                    {"Chromium (Snap)", 1},
                                                    {"Firefox (Flatpak)", 1}}));
    // The first part goes into the top 8 bits, the second into the next 8 and the third into the
    // low 16.
    EXPECT_EQ(ParseVersion("52.0.2"), (52u << 24) | 2u);
    // The fourth part is dropped.
    EXPECT_EQ(ParseVersion("3.6.28.1"), (3u << 24) | (6u << 16) | 28u);
    // 99999 does not fit into 16 bits and is held at 65535; cutting off the high bits would give
    // 34463 and make the version look older.
    EXPECT_EQ(ParseVersion("1.2.99999"), (1u << 24) | (2u << 16) | 0xFFFFu);
    // Text without a leading number gives 0.
    EXPECT_EQ(ParseVersion("esr"), 0u);
}

TEST_F(BrowserSetupTest, InstallAndRemovePerBrowser)
{
    TBrowsers b = DetectBrowsers(files_);
    // SetState changes only the list in memory; files and registry follow when Apply runs.
    Find(b, "Chromium")->SetState(0);
    Find(b, "Firefox")->SetState(0);
    Apply(b);
    EXPECT_NE(lastMessage_.find("Chromium 120.0.6099, Firefox 115.6."), std::string::npos) << lastMessage_;
    // The manifests name our host, the extensions are provided where each browser takes them.
    const std::string manifest = ReadFile(Home() / ".config/chromium/NativeMessagingHosts/com.kastelo.json");
    EXPECT_NE(manifest.find("\"path\": \"" + files_.HostPath + "\""), std::string::npos);
    EXPECT_NE(manifest.find("chrome-extension://" + files_.ChromeId + "/"), std::string::npos);
    EXPECT_NE(ReadFile(Home() / ".config/chromium/External Extensions" / (files_.ChromeId + ".json"))
                  .find("\"external_crx\": \"" + files_.ChromePackage + "\""),
              std::string::npos);
    EXPECT_NE(ReadFile(Home() / ".mozilla/native-messaging-hosts/com.kastelo.json").find(files_.FirefoxId),
              std::string::npos);
    // Firefox gets a copy of the package itself, while Chromium gets a small JSON file with the
    // package's path. The copy is what a later package can be compared with.
    EXPECT_EQ(ReadFile(Home() / ".mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}" /
                       (files_.FirefoxId + ".xpi")),
              "xpi v25");
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kSetupClientKey, false));
        EXPECT_EQ(reg.ReadInteger("IntVersion"), 25);
        EXPECT_EQ(reg.ReadString("IntExe"), files_.ClientPath);
    }
    auto s = States();
    EXPECT_EQ(s["Chromium 120.0.6099"], 0);
    EXPECT_EQ(s["Firefox 115.6"], 0);
    EXPECT_EQ(s["Chromium (Snap)"], 1);

    // A newer package makes the installed ones outdated; so does another copy of the client.
    WriteFile(files_.FirefoxPackage, "xpi v26");
    // The installed copy still reads v25 while the package now reads v26.
    EXPECT_EQ(States()["Firefox 115.6"], 2);
    files_.ClientPath = "/elsewhere/kastelo";
    // None of the browser's files changed here; the client's path just differs from the one in use
    // at the install.
    EXPECT_EQ(States()["Chromium 120.0.6099"], 2);
    files_.ClientPath = (dir_.path() / "opt/kastelo").string();

    // A browser in state 2 is never processed; one switched off loses its files.
    b = DetectBrowsers(files_);
    // Set by hand, so that the entry is marked for work while its state stays 2; Apply must still
    // pass it over.
    Find(b, "Firefox")->Modified = true;
    Find(b, "Chromium")->SetState(1);
    Apply(b);
    // Chromium was removed and Firefox passed over; the message names installs only.
    EXPECT_TRUE(lastMessage_.empty());
    EXPECT_FALSE(fs::exists(Home() / ".config/chromium/NativeMessagingHosts/com.kastelo.json"));
    EXPECT_FALSE(fs::exists(Home() / ".config/chromium/External Extensions" / (files_.ChromeId + ".json")));
    EXPECT_TRUE(fs::exists(Home() / ".mozilla/native-messaging-hosts/com.kastelo.json"));

    // A browser to be installed whose files are incomplete is skipped and not named.
    fs::remove(files_.ChromePackage);
    b = DetectBrowsers(files_);
    Find(b, "Chromium")->SetState(0);
    // Apply also expects success here, so skipping an incomplete install is not an error.
    Apply(b);
    EXPECT_TRUE(lastMessage_.empty());
    EXPECT_FALSE(fs::exists(Home() / ".config/chromium/NativeMessagingHosts/com.kastelo.json"));
}

TEST_F(BrowserSetupTest, SelfTestSaysWhyABrowserCannotReachTheHost)
{
    // Detects again on each call, so a change made on disk between two calls is seen. The reasons
    // are joined into one text, because a browser can have several at once. The browser must
    // exist, as the result of Find is used without a check.
    auto reasons = [&](const std::string& Name, const std::string& Variant = "") {
        TBrowsers b = DetectBrowsers(files_);
        const TSelfTestResult r = SelfTest(*Find(b, Name, Variant), files_);
        std::string all;
        for (const auto& x : r.Reasons)
            all += x + "\n";
        return std::make_pair(r.Ok, all);
    };
    // Nothing installed: no manifest, no extension.
    auto [ok, text] = reasons("Chromium");
    EXPECT_FALSE(ok);
    EXPECT_NE(text.find("has no manifest for the host"), std::string::npos) << text;
    EXPECT_NE(text.find("is not installed in this browser"), std::string::npos) << text;

    TBrowsers b = DetectBrowsers(files_);
    Find(b, "Chromium")->SetState(0);
    // The Snap install gets its files too, so that its test at the end meets the sandbox and not a
    // missing manifest.
    Find(b, "Chromium", "Snap")->SetState(0);
    Apply(b);
    std::tie(ok, text) = reasons("Chromium");
    EXPECT_EQ(text.find("manifest"), std::string::npos) << text;
    // The extension is only offered to the browser so far; its own copy in the profile is what
    // counts as installed.
    EXPECT_NE(text.find("has not installed it yet"), std::string::npos) << text;
    // The browser installed the extension: the test passes.
    fs::create_directories(Home() / ".config/chromium/Default/Extensions" / files_.ChromeId / "25_0");
    std::tie(ok, text) = reasons("Chromium");
    EXPECT_TRUE(ok) << text;
    // The host is not executable.
    ::chmod(files_.HostPath.c_str(), 0644);
    // The mode is put back right after this case, so that the next one fails for its manifest
    // alone.
    std::tie(ok, text) = reasons("Chromium");
    EXPECT_NE(text.find("missing or not executable"), std::string::npos) << text;
    ::chmod(files_.HostPath.c_str(), 0755);
    // A manifest naming another program.
    WriteFile(Home() / ".config/chromium/NativeMessagingHosts/com.kastelo.json",
              R"({"name":"com.kastelo","path":"/usr/bin/other","type":"stdio"})");
    std::tie(ok, text) = reasons("Chromium");
    EXPECT_FALSE(ok);
    EXPECT_NE(text.find("names another program: /usr/bin/other"), std::string::npos) << text;
    // A sandboxed browser, even with its manifest in place.
    std::tie(ok, text) = reasons("Chromium", "Snap");
    EXPECT_NE(text.find("cannot start a host program outside its sandbox"), std::string::npos) << text;
}

TEST_F(BrowserSetupTest, Switches)
{
    TSetupControl c;
    c.Files = files_;
    std::string out;
    // Installs every detected browser, the sandboxed ones and those without a program on PATH
    // included.
    EXPECT_EQ(c.RunSwitch("on", out), 0);
    auto s = States();
    for (const auto& [name, state] : s)
        EXPECT_EQ(state, 0) << name;
    // The switch is recognised in capitals as well.
    EXPECT_EQ(c.RunSwitch("OFF", out), 0);
    s = States();
    for (const auto& [name, state] : s)
        EXPECT_EQ(state, 1) << name;
    // "set:" with kind and state letters; items of another length are ignored.
    EXPECT_EQ(c.RunSwitch("set:ga,cab,x,ca", out), 0);
    s = States();
    EXPECT_EQ(s["Chromium 120.0.6099"], 0);
    EXPECT_EQ(s["Chromium (Snap)"], 0);
    EXPECT_EQ(s["Firefox 115.6"], 0);
    EXPECT_EQ(s["Google Chrome"], 1);
    // The start-up check of a user whose set-up version is older reinstalls what was installed.
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kSetupClientKey, false));
        // One below the 25 that an install records, so the installed browsers now count as
        // outdated.
        reg.WriteInteger("IntVersion", 24);
    }
    EXPECT_EQ(States()["Firefox 115.6"], 2);
    // Brings browsers in state 2 back to 0 and leaves those in state 1 alone, so Google Chrome
    // stays uninstalled.
    c.CheckIntegration(false);
    s = States();
    EXPECT_EQ(s["Firefox 115.6"], 0);
    EXPECT_EQ(s["Chromium 120.0.6099"], 0);
    EXPECT_EQ(s["Google Chrome"], 1);
    // Switched on for every user by the machine value, the first start installs everything.
    EXPECT_EQ(c.RunSwitch("off", out), 0);
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kSetupClientKey, false));
        // Without a recorded version the user looks like one who never ran the set-up, and only
        // then does the machine value below lead to an install.
        reg.DeleteValue("IntVersion");
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(kSetupClientKey, true));
        reg.WriteBool("Integration", true);
    }
    c.CheckIntegration(false);
    // Google Chrome was left out by the earlier steps, so its state 0 shows that this start went
    // beyond restoring old installs.
    EXPECT_EQ(States()["Google Chrome"], 0);
    // "test" reports every browser.
    out.clear();
    // The return value is 0 even though a browser fails its test; the result is in the text.
    EXPECT_EQ(c.RunSwitch("test", out), 0);
    EXPECT_NE(out.find("Chromium (Snap): cannot reach the host."), std::string::npos) << out;

    std::string text;
    // Spaces around the argument, a slash instead of a dash and the case of the name are accepted,
    // while the text after the colon keeps its case.
    EXPECT_TRUE(FindIntegrationSwitch({"kastelo", "-min", " /Integration:Check "}, text));
    EXPECT_EQ(text, "Check");
    // The name must match as a whole; a longer word that begins with it is no switch.
    EXPECT_FALSE(FindIntegrationSwitch({"kastelo", "-integrationx"}, text));
}

} // namespace
