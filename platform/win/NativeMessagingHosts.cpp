/*
 * Works out where this user's Chromium-style browsers and Firefox look for native-messaging
 * manifests, then writes, checks or removes the manifest that points them to the host program.
 * NativeMessagingHostFolders supplies the folder records, and the other functions take one record
 * at a time, so a caller loops over them. Writing, checking and removing derive the file name
 * through the same ManifestPath, and removal relies on DetectHostManifest to decide ownership.
 * Nothing is cached: the environment and the disk are read on every call.
 */
#include "platform/win/NativeMessagingHosts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/rtl/Exception.h"
#include "platform/rtl/FileReplace.h"
#include "platform/rtl/SysPaths.h"

namespace kastelo
{

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace
{
// Accepts only an absolute path: an unset, empty or relative value comes back as an empty string,
// which callers treat as not set.
std::string Env(const char* Name)
{
    const char* v = std::getenv(Name);
    return v && v[0] == '/' ? std::string(v) : std::string();
}

struct TChromiumBrowser {
    const char* Name;
    const char* ConfigSub; // below the configuration folder
    const char* Snap;      // snap name; nullptr: none
    const char* Flatpak;   // application id
};

// Each row yields a plain and a Flatpak entry, and a Snap entry only when Snap is not null.
// Firefox is added separately because its folders follow another layout.
const TChromiumBrowser kChromiumBrowsers[] = {
    {"Chromium", "chromium", "chromium", "org.chromium.Chromium"},
    {"Google Chrome", "google-chrome", nullptr, "com.google.Chrome"},
    {"Brave", "BraveSoftware/Brave-Browser", "brave", "com.brave.Browser"},
    {"Vivaldi", "vivaldi", nullptr, "com.vivaldi.Vivaldi"},
    {"Microsoft Edge", "microsoft-edge", nullptr, "com.microsoft.Edge"},
};

// Creates the missing folders of Path with mode 0755, whatever the umask; folders that exist
// keep theirs.
void CreateFolders(const std::string& Path)
{
    std::string part;
    // Walks the path one prefix at a time: "/a/b" gives "/a", then the whole path once find
    // returns npos, which also ends the loop.
    for (size_t pos = 0; pos != std::string::npos;) {
        const size_t next = Path.find('/', pos + 1);
        part = Path.substr(0, next);
        pos = next;
        if (part.empty() || part == "/") continue;
        if (::mkdir(part.c_str(), 0755) == 0) {
            // mkdir's mode is cut by the umask (077 would leave 0700), so the mode is set again,
            // but only on folders made here.
            if (::chmod(part.c_str(), 0755) != 0) {
                const int e = errno;
                throw Exception("Cannot create '" + Path + "': " + std::strerror(e));
            }
            continue;
        }
        // Saved first because the stat below may overwrite errno.
        const int e = errno;
        struct stat st {
        };
        // EEXIST is also reported for a plain file, hence the stat. It follows links, so a link to
        // a folder passes; anything else is reported as ENOTDIR.
        if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throw Exception("Cannot create '" + Path + "': " + std::strerror(e == EEXIST ? ENOTDIR : e));
    }
}

// A file that cannot be opened gives an empty string, which DetectHostManifest then reports as
// unreadable.
std::string FileText(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
} // namespace

std::vector<TBrowserHostFolder> NativeMessagingHostFolders()
{
    std::string home = Env("SNAP_REAL_HOME");
    // For Flatpak the mere presence of the variable counts, whatever its value.
    const bool sandboxed = !home.empty() || std::getenv("FLATPAK_ID") != nullptr;
    if (home.empty()) home = UserHomeFolder();
    if (home.empty()) return {};
    // Inside a sandbox $XDG_CONFIG_HOME is the sandbox's own, not the browsers'.
    std::string config = sandboxed ? std::string() : Env("XDG_CONFIG_HOME");
    if (config.empty()) config = home + "/.config";

    // Entries are listed whether or not the browser is installed; ProfileRoot lets the caller find
    // out.
    std::vector<TBrowserHostFolder> out;
    const auto add = [&](const std::string& Browser, const char* Variant, TBrowserFamily Family,
                         const std::string& Root, const std::string& Folder) {
        out.push_back({Browser, Variant, Family, Root, Folder});
    };
    for (const auto& b : kChromiumBrowsers) {
        const std::string root = config + "/" + b.ConfigSub;
        add(b.Name, "", TBrowserFamily::Chromium, root, root + "/NativeMessagingHosts");
    }
    add("Firefox", "", TBrowserFamily::Firefox, home + "/.mozilla",
        home + "/.mozilla/native-messaging-hosts");
    for (const auto& b : kChromiumBrowsers) {
        if (!b.Snap) continue;
        const std::string snap = home + "/snap/" + b.Snap;
        // Snap Chromium keeps its profile in common/, other snaps in current/.config.
        const std::string root = std::string(b.Snap) == "chromium" ? snap + "/common/chromium"
                                                                   : snap + "/current/.config/" + b.ConfigSub;
        add(b.Name, "Snap", TBrowserFamily::Chromium, root, root + "/NativeMessagingHosts");
    }
    add("Firefox", "Snap", TBrowserFamily::Firefox, home + "/snap/firefox/common/.mozilla",
        home + "/snap/firefox/common/.mozilla/native-messaging-hosts");
    for (const auto& b : kChromiumBrowsers) {
        // Flatpak gives each application its own configuration folder named "config", without a
        // dot, so ConfigSub follows it directly.
        const std::string root = home + "/.var/app/" + b.Flatpak + "/config/" + b.ConfigSub;
        add(b.Name, "Flatpak", TBrowserFamily::Chromium, root, root + "/NativeMessagingHosts");
    }
    add("Firefox", "Flatpak", TBrowserFamily::Firefox, home + "/.var/app/org.mozilla.firefox/.mozilla",
        home + "/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts");
    return out;
}

std::string BuildHostManifest(TBrowserFamily Family, const std::string& HostPath,
                              const std::vector<std::string>& ExtensionIds)
{
    // A list of pairs that start with strings becomes a JSON object. dump below throws on text
    // that is not valid UTF-8.
    json m = {{"name", kNativeHostName},
              {"description", "Kastelo browser integration"},
              {"path", HostPath},
              {"type", "stdio"}};
    if (Family == TBrowserFamily::Firefox) {
        m["allowed_extensions"] = ExtensionIds;
    } else {
        // Starts as an explicit array so that an empty id list is written as [] and not null.
        json origins = json::array();
        for (const auto& id : ExtensionIds)
            origins.push_back("chrome-extension://" + id + "/");
        m["allowed_origins"] = origins;
    }
    return m.dump(2) + "\n";
}

// Browsers look a host up by file name, so this must match the "name" inside the manifest.
static std::string ManifestPath(const TBrowserHostFolder& Browser)
{
    return Browser.Folder + "/" + kNativeHostName + ".json";
}

void WriteHostManifest(const TBrowserHostFolder& Browser, const std::string& HostPath,
                       const std::vector<std::string>& ExtensionIds)
{
    // Checked before anything on disk is touched.
    if (HostPath.empty() || HostPath[0] != '/') throw Exception("The host program's path must be absolute.");
    CreateFolders(Browser.Folder);
    TFileReplaceOptions options;
    // The browser reads it as this user; whatever the umask or the mode of an older file, nobody
    // else may change which program the browser starts.
    options.NewFileMode = 0644;
    options.ForceMode = true;
    ReplaceFileContents(ManifestPath(Browser), BuildHostManifest(Browser.Family, HostPath, ExtensionIds),
                        options);
}

// The checks run from missing file to unreadable content, other program and unusable program; the
// first that fails sets Problem and Reason. State stays Absent unless a manifest was found.
TManifestStatus DetectHostManifest(const TBrowserHostFolder& Browser, const std::string& HostPath)
{
    TManifestStatus s;
    s.Browser = Browser;
    s.ManifestPath = ManifestPath(Browser);
    std::error_code ec;
    // With the error code overload a failed lookup does not throw; it counts as missing.
    if (!fs::exists(s.ManifestPath, ec)) {
        s.Problem = THostProblem::ManifestMissing;
        s.Reason = "The browser has no manifest for the host: " + s.ManifestPath + " is missing.";
        return s;
    }
    // The false argument turns off parse exceptions; bad text yields a discarded value instead.
    const json m = json::parse(FileText(s.ManifestPath), nullptr, false);
    // The order matters: on a const object, operator[] with an absent key is undefined, so
    // contains must come first.
    if (m.is_discarded() || !m.is_object() || !m.contains("path") || !m["path"].is_string()) {
        s.State = TManifestState::Foreign;
        s.Problem = THostProblem::ManifestUnreadable;
        s.Reason = "The manifest " + s.ManifestPath + " is not a valid host manifest.";
        return s;
    }
    const std::string path = m["path"].get<std::string>();
    // Compared as exact text, so another spelling of the same path counts as foreign. The
    // extension ids are not compared.
    if (path != HostPath) {
        s.State = TManifestState::Foreign;
        s.Problem = THostProblem::PathNotOurs;
        s.Reason = "The manifest " + s.ManifestPath + " names another program: " + path + ".";
        return s;
    }
    // Set before the program is checked, so a manifest whose program is gone can still be removed.
    s.State = TManifestState::Ours;
    struct stat st {
    };
    // The regular-file test is needed because X_OK also succeeds on a folder that can be searched.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        s.Problem = THostProblem::HostNotExecutable;
        s.Reason = "The host program " + path + " is missing or not executable.";
    }
    return s;
}

bool RemoveHostManifest(const TBrowserHostFolder& Browser, const std::string& HostPath)
{
    if (DetectHostManifest(Browser, HostPath).State != TManifestState::Ours) return false;
    std::error_code ec;
    // A failed removal returns false instead of throwing.
    return fs::remove(ManifestPath(Browser), ec);
}

} // namespace kastelo
