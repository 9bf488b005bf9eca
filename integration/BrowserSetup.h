#pragma once
// Browser set-up: which browsers this user has and whether each one's integration is present and
// current, outdated or foreign, or absent; installing and removing it per browser (per-user host
// manifests and extension entries; nothing needs root); the self-test of each browser; and the
// set-up control of the start-up check and the "-integration:" switches.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/BrowserInstalls.h"

namespace kastelo
{

inline constexpr int32_t kIntegrationSetupVersion = 25;
inline constexpr const char* kSetupClientKey = "Software\\Tolvik\\Kastelo\\Client";
// The extension ids the packages are signed with.
inline constexpr const char* kChromeExtensionId = "gnkaepboldicfmjhbcmkpaapgehjoidn";
inline constexpr const char* kFirefoxExtensionId = "browser@kastelo.tolvik.example";
inline constexpr const char* kInstalledForBrowsers =
    "Integration has been installed for the following web browsers:";
inline constexpr const char* kConfirmExtension =
    "You may need to confirm installation of the %s extension when running a web browser.";

// Browser kinds (the letters of the "-integration:set:" list are "a" + kind).
enum : uint8_t { bkFirefox = 2, bkChrome = 3, bkChromium = 6, bkBrave = 7, bkVivaldi = 8, bkEdge = 9 };

// Where the integration's own files are.
struct TIntegrationFiles {
    std::string ClientPath;    // this program (written as "IntExe")
    std::string HostPath;      // the nmhost program the manifests name
    std::string ChromePackage; // the signed .crx
    std::string FirefoxPackage;
    std::string ChromeId = kChromeExtensionId;
    std::string FirefoxId = kFirefoxExtensionId;
    std::string PackageVersion = "25";
    // Beside the program: nmhost in its folder, the packages in ../share/kastelo/integration
    // (or, in a build tree, in its "integration" folder).
    static TIntegrationFiles ForProgram(const std::string& ClientPath);
};

class TBrowserInfo
{
public:
    uint8_t Kind = 0;
    std::string Name;
    uint32_t Version = 0; // major << 24 | minor << 16 | build (at most 0xFFFF)
    std::string VersionText;
    std::string ExePath;
    uint8_t State = 1; // 0 installed and current, 1 not installed, 2 outdated or foreign
    bool FilesPresent = true;
    bool Modified = false;
    TBrowserInstall Install;

    // "Name", "Name M.m" or "Name M.m.b"; the variant in parentheses.
    std::string GetDisplayName() const;
    void SetState(uint8_t Value);
};

class TBrowsers
{
public:
    std::vector<TBrowserInfo> Items;
    int GetCount() const { return static_cast<int>(Items.size()); }
    bool HasChanges() const;
    int IndexOfExe(const std::string& Path) const;
};

// (M * 256 + m) * 65536 + min(b, 0xFFFF) of "M.m.b..."; 0 when it does not start with a number.
uint32_t ParseVersion(const std::string& Text);
// The state of one browser's integration (see TBrowserInfo::State).
uint8_t IntegrationState(const TBrowserInstall& Browser, const TIntegrationFiles& Files);
TBrowsers DetectBrowsers(const TIntegrationFiles& Files);

// Installs (State 0) or removes (State 1) every modified browser; State 2 is never processed, and
// a browser to be installed whose files are incomplete is skipped. Message gets the text to show
// when something was installed (empty otherwise). False when an error stopped it (Error).
bool ApplyBrowsers(TBrowsers& Browsers, const TIntegrationFiles& Files, std::string& Message,
                   std::string& Error);

struct TSelfTestResult {
    std::string Browser;              // its display name
    bool Ok = false;                  // the extension can reach the host
    std::vector<std::string> Reasons; // why not
    std::vector<std::string> NotChecked;
};
TSelfTestResult SelfTest(const TBrowserInfo& Browser, const TIntegrationFiles& Files);

// The set-up control.
struct TSetupControl {
    TIntegrationFiles Files;
    bool Enabled = true; // false: the policy "DisableFormFill" is on
    // The start-up check (Repair false) and "-integration:check" (Repair true).
    void CheckIntegration(bool Repair);
    void EnableIntegration(bool Enable);
    void ReinstallBrowsers(bool OutdatedOnly);
    // "a" + kind, "a" + state items separated by ","; other items are ignored.
    bool SetBrowsersFromList(const std::string& List);
    // The text after "-integration:"; returns the exit code. Output gets what the switch reports.
    int RunSwitch(const std::string& Text, std::string& Output);
    std::string LastError;
};

// The first "-integration:..." (or "/integration:...") argument's text after the colon; false
// when there is none.
bool FindIntegrationSwitch(const std::vector<std::string>& Args, std::string& Text);

} // namespace kastelo
