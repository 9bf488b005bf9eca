#pragma once
// Native-messaging host registration, per user: the manifest files that tell each browser which
// program to start for a host name, in the browsers' own folders (plain, Snap and Flatpak
// installs). Every browser path lives here.
#include <string>
#include <vector>

namespace kastelo
{

// The host name the extension connects to, as the client registers it.
inline constexpr const char* kNativeHostName = "com.kastelo";

enum class TBrowserFamily { Chromium, Firefox };

struct TBrowserHostFolder {
    std::string Browser; // "Chromium", "Google Chrome", "Brave", "Vivaldi", "Microsoft Edge", "Firefox"
    std::string Variant; // "", "Snap" or "Flatpak"
    TBrowserFamily Family = TBrowserFamily::Chromium;
    std::string ProfileRoot; // the browser's own folder; it exists when the browser was used
    std::string Folder;      // where its host manifests are
};

// The folders of every known browser for this user. The home folder is $SNAP_REAL_HOME inside a
// Snap, else the user's home; the configuration folder is $XDG_CONFIG_HOME outside a sandbox.
std::vector<TBrowserHostFolder> NativeMessagingHostFolders();

enum class TManifestState { Absent, Ours, Foreign };
enum class THostProblem { None, ManifestMissing, PathNotOurs, HostNotExecutable, ManifestUnreadable };

struct TManifestStatus {
    TBrowserHostFolder Browser;
    std::string ManifestPath;
    TManifestState State = TManifestState::Absent;
    THostProblem Problem = THostProblem::None;
    std::string Reason; // why the browser cannot reach the host; empty when it can
};

// The manifest's text: Chromium-style browsers get "allowed_origins" (chrome-extension://ID/),
// Firefox "allowed_extensions" (the ids as they are).
std::string BuildHostManifest(TBrowserFamily Family, const std::string& HostPath,
                              const std::vector<std::string>& ExtensionIds);
// Writes the manifest into the browser's folder (created when missing). HostPath must be absolute.
void WriteHostManifest(const TBrowserHostFolder& Browser, const std::string& HostPath,
                       const std::vector<std::string>& ExtensionIds);
// Removes the manifest when it is ours; a foreign one stays. True when a file was removed.
bool RemoveHostManifest(const TBrowserHostFolder& Browser, const std::string& HostPath);
TManifestStatus DetectHostManifest(const TBrowserHostFolder& Browser, const std::string& HostPath);

} // namespace kastelo
