/*
 * Exercises the code that finds the browsers' native messaging folders and writes, inspects and
 * removes the host manifest in them. The folder lookup follows environment variables, so the tests
 * set those through a scope object before asking for folders. One test compares computed paths
 * with a table; the other two write real manifests below a temporary HOME and check the reported
 * state, the JSON and the file modes. Environment and umask belong to the whole process, so these
 * tests must not run in parallel threads of one process.
 */
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>

#include "platform/rtl/Exception.h"
#include "platform/win/NativeMessagingHosts.h"
#include "tests/support/TempDir.h"

using namespace kastelo;
using json = nlohmann::json;

namespace
{

// Sets variables for one scope and restores them.
class TEnvScope
{
public:
    // An empty optional means the variable has to be absent, which is not the same as present with
    // an empty value. The old value is copied before the change because setenv and unsetenv may
    // invalidate the pointer from getenv.
    explicit TEnvScope(const std::map<std::string, std::optional<std::string>>& Vars)
    {
        for (const auto& [name, value] : Vars) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ~TEnvScope()
    {
        // Map keys are unique, so no name was saved twice and the order of restoring makes no
        // difference.
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string FolderOf(const std::string& Browser, const std::string& Variant)
{
    // The list is asked for again on each call, after the caller has set the environment; a list
    // kept from an earlier call would give later table rows the wrong paths.
    for (const auto& f : NativeMessagingHostFolders())
        if (f.Browser == Browser && f.Variant == Variant) return f.Folder;
    // No expected folder looks like this, so a browser or variant missing from the list fails the
    // comparison and is recognisable in its output.
    return "<none>";
}

TEST(NativeMessagingHosts, FoldersPerEnvironment)
{
    // Each row names all four variables, with this for the absent ones, so that settings of the
    // machine running the test cannot change a result.
    const std::optional<std::string> unset;
    // Inside a sandbox the expected folder is the one the browser outside reads. With
    // HOME=/h/snap/k/1 and SNAP_REAL_HOME=/h, Vivaldi is expected below /h/.config, not below the
    // snap's XDG_CONFIG_HOME. With FLATPAK_ID set, XDG_CONFIG_HOME=/h/.var/app/k/config gives way
    // to /h/.config in the same manner.
    const struct {
        const char* Name;
        std::map<std::string, std::optional<std::string>> Env;
        const char* Browser;
        const char* Variant;
        const char* Folder;
    } cases[] = {
        {"xdg config",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"SNAP_REAL_HOME", unset}, {"FLATPAK_ID", unset}},
         "Chromium",
         "",
         "/c/chromium/NativeMessagingHosts"},
        {"default config",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", unset}, {"SNAP_REAL_HOME", unset}, {"FLATPAK_ID", unset}},
         "Google Chrome",
         "",
         "/h/.config/google-chrome/NativeMessagingHosts"},
        {"relative xdg is ignored",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}, {"SNAP_REAL_HOME", unset}, {"FLATPAK_ID", unset}},
         "Brave",
         "",
         "/h/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
        {"vivaldi",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"SNAP_REAL_HOME", unset}, {"FLATPAK_ID", unset}},
         "Vivaldi",
         "",
         "/c/vivaldi/NativeMessagingHosts"},
        {"edge",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"SNAP_REAL_HOME", unset}, {"FLATPAK_ID", unset}},
         "Microsoft Edge",
         "",
         "/c/microsoft-edge/NativeMessagingHosts"},
        {"firefox",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"SNAP_REAL_HOME", unset}, {"FLATPAK_ID", unset}},
         "Firefox",
         "",
         "/h/.mozilla/native-messaging-hosts"},
        {"snap chromium",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"SNAP_REAL_HOME", unset}, {"FLATPAK_ID", unset}},
         "Chromium",
         "Snap",
         "/h/snap/chromium/common/chromium/NativeMessagingHosts"},
        {"snap firefox",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"SNAP_REAL_HOME", unset}, {"FLATPAK_ID", unset}},
         "Firefox",
         "Snap",
         "/h/snap/firefox/common/.mozilla/native-messaging-hosts"},
        {"flatpak brave",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"SNAP_REAL_HOME", unset}, {"FLATPAK_ID", unset}},
         "Brave",
         "Flatpak",
         "/h/.var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
        {"flatpak firefox",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"SNAP_REAL_HOME", unset}, {"FLATPAK_ID", unset}},
         "Firefox",
         "Flatpak",
         "/h/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts"},
        {"we run in a snap",
         {{"HOME", "/h/snap/k/1"},
          {"XDG_CONFIG_HOME", "/h/snap/k/1/.config"},
          {"SNAP_REAL_HOME", "/h"},
          {"FLATPAK_ID", unset}},
         "Vivaldi",
         "",
         "/h/.config/vivaldi/NativeMessagingHosts"},
        {"we run in a snap, firefox",
         {{"HOME", "/h/snap/k/1"},
          {"XDG_CONFIG_HOME", unset},
          {"SNAP_REAL_HOME", "/h"},
          {"FLATPAK_ID", unset}},
         "Firefox",
         "",
         "/h/.mozilla/native-messaging-hosts"},
        {"we run in a flatpak",
         {{"HOME", "/h"},
          {"XDG_CONFIG_HOME", "/h/.var/app/k/config"},
          {"SNAP_REAL_HOME", unset},
          {"FLATPAK_ID", "k"}},
         "Microsoft Edge",
         "",
         "/h/.config/microsoft-edge/NativeMessagingHosts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Destroyed at the end of each pass, so a row starts from the original environment and not
        // from the previous row's.
        TEnvScope env(c.Env);
        EXPECT_EQ(FolderOf(c.Browser, c.Variant), c.Folder);
    }
}

TEST(NativeMessagingHosts, WriteDetectRemove)
{
    // Declared before the environment scope and so destroyed after it: HOME no longer points here
    // when the folder object goes.
    kastelo::test::TempDir dir("kastelo-nm");
    TEnvScope env({{"HOME", dir.path().string()},
                   {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                   {"SNAP_REAL_HOME", std::nullopt},
                   {"FLATPAK_ID", std::nullopt}});
    const std::string host = (dir.path() / "nmhost").string();
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // mode is changed.
    std::ofstream(host) << "#!/bin/sh\n";
    ::chmod(host.c_str(), 0755);
    const auto folders = NativeMessagingHostFolders();
    TBrowserHostFolder chromium, firefox;
    for (const auto& f : folders) {
        // The empty variant picks the plain installation; Snap and Flatpak entries carry the same
        // browser name.
        if (f.Browser == "Chromium" && f.Variant.empty()) chromium = f;
        if (f.Browser == "Firefox" && f.Variant.empty()) firefox = f;
    }

    auto s = DetectHostManifest(chromium, host);
    EXPECT_EQ(s.State, TManifestState::Absent);
    EXPECT_EQ(s.Problem, THostProblem::ManifestMissing);
    EXPECT_NE(s.Reason.find("missing"), std::string::npos);

    WriteHostManifest(chromium, host, {"abcdefghijklmnopabcdefghijklmnop"});
    WriteHostManifest(firefox, host, {"nmhost-test@kastelo.example"});
    s = DetectHostManifest(chromium, host);
    EXPECT_EQ(s.State, TManifestState::Ours);
    EXPECT_EQ(s.Problem, THostProblem::None);
    EXPECT_TRUE(s.Reason.empty());
    std::ifstream in(s.ManifestPath);
    const json m = json::parse(in);
    EXPECT_EQ(m["name"], kNativeHostName);
    EXPECT_EQ(m["type"], "stdio");
    EXPECT_EQ(m["path"], host);
    EXPECT_EQ(m["allowed_origins"], json::array({"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}));
    std::ifstream fin(DetectHostManifest(firefox, host).ManifestPath);
    EXPECT_EQ(json::parse(fin)["allowed_extensions"], json::array({"nmhost-test@kastelo.example"}));

    ::chmod(host.c_str(), 0644);
    // State and problem are separate answers: the manifest still counts as ours although the host
    // it names cannot be started.
    s = DetectHostManifest(chromium, host);
    EXPECT_EQ(s.State, TManifestState::Ours);
    EXPECT_EQ(s.Problem, THostProblem::HostNotExecutable);

    // Another program's manifest under our name: detected as foreign and never removed.
    WriteHostManifest(firefox, "/opt/other/host", {"x@y"});
    // The same function wrote this manifest under the same name, so the differing path alone makes
    // it foreign.
    s = DetectHostManifest(firefox, host);
    EXPECT_EQ(s.State, TManifestState::Foreign);
    EXPECT_EQ(s.Problem, THostProblem::PathNotOurs);
    EXPECT_NE(s.Reason.find("/opt/other/host"), std::string::npos);
    EXPECT_FALSE(RemoveHostManifest(firefox, host));
    EXPECT_TRUE(std::filesystem::exists(s.ManifestPath));
    // Opening the stream truncates the foreign manifest, leaving text that does not parse;
    // detection has to report that as a problem instead of raising.
    std::ofstream(s.ManifestPath) << "not json";
    EXPECT_EQ(DetectHostManifest(firefox, host).Problem, THostProblem::ManifestUnreadable);

    // The host is still 0644 here, so removal must depend on the manifest's path and not on
    // whether the host is executable.
    EXPECT_TRUE(RemoveHostManifest(chromium, host));
    EXPECT_EQ(DetectHostManifest(chromium, host).State, TManifestState::Absent);
    // A relative host path is refused with an exception.
    EXPECT_THROW(WriteHostManifest(chromium, "relative/nmhost", {}), Exception);
}

// The manifest names the program the browser starts: it is 0644 and its new folders 0755 whatever
// the umask, and an older manifest that others could write loses that right.
TEST(NativeMessagingHosts, ModesDoNotFollowTheUmask)
{
    kastelo::test::TempDir dir("kastelo-nm");
    TEnvScope env({{"HOME", dir.path().string()},
                   {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                   {"SNAP_REAL_HOME", std::nullopt},
                   {"FLATPAK_ID", std::nullopt}});
    // With no mask, a file created with a requested 0666 would stay 0666, so a mode left to the
    // umask shows up in the checks below.
    const mode_t oldMask = ::umask(0);
    const auto modeOf = [](const std::filesystem::path& P) {
        struct stat st {
        };
        // A failed stat yields 07777, which matches none of the expected modes, so a missing file
        // fails the check as well.
        return ::stat(P.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
    };
    // The configuration folder exists already, with its own mode.
    ASSERT_EQ(::mkdir((dir.path() / "config").c_str(), 0700), 0);
    TBrowserHostFolder chromium, firefox;
    for (const auto& f : NativeMessagingHostFolders()) {
        if (f.Browser == "Chromium" && f.Variant.empty()) chromium = f;
        if (f.Browser == "Firefox" && f.Variant.empty()) firefox = f;
    }
    WriteHostManifest(chromium, "/opt/kastelo/nmhost", {"abcdefghijklmnopabcdefghijklmnop"});
    const std::filesystem::path folder = chromium.Folder;
    EXPECT_EQ(modeOf(folder / (std::string(kNativeHostName) + ".json")), 0644u);
    // This folder and its parent are new and get 0755, while the existing folder above them keeps
    // its 0700.
    EXPECT_EQ(modeOf(folder), 0755u);
    EXPECT_EQ(modeOf(folder.parent_path()), 0755u);
    EXPECT_EQ(modeOf(dir.path() / "config"), 0700u);

    // A manifest that was there with mode 0666.
    std::filesystem::create_directories(firefox.Folder);
    const std::filesystem::path old =
        std::filesystem::path(firefox.Folder) / (std::string(kNativeHostName) + ".json");
    std::ofstream(old) << "{}";
    ASSERT_EQ(::chmod(old.c_str(), 0666), 0);
    WriteHostManifest(firefox, "/opt/kastelo/nmhost", {"x@y"});
    // A mode given at creation has no effect on a file that already exists, so this passes only if
    // the write replaces the file or changes its mode explicitly.
    EXPECT_EQ(modeOf(old), 0644u);
    std::ifstream in(old);
    EXPECT_EQ(json::parse(in)["path"], "/opt/kastelo/nmhost");
    ::umask(oldMask);
}

} // namespace
