/*
 * Finds the user's browsers, rates each one's host manifest and extension against this program's
 * own files, and installs or removes the two together. The work runs in a fixed order:
 * DetectBrowsers builds a fresh list, the caller marks entries through State and Modified, and
 * ApplyBrowsers carries the marks out. The per-user registry values IntVersion and IntExe link one
 * run to the next: they are written after an install and read back when a browser is rated or the
 * set-up is checked. ApplyBrowsers hands errors back as text, which TSetupControl keeps in
 * LastError and RunSwitch turns into output and an exit code.
 */
#include "integration/BrowserSetup.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/rtl/SysUtils.h"
#include "platform/win/Registry.h"

namespace kastelo
{

namespace fs = std::filesystem;

namespace
{

// Binary mode keeps the bytes unchanged, because IntegrationState compares whole extension
// packages with it. A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool IsFile(const std::string& P)
{
    // The error_code overload makes a missing or unreachable path answer false instead of
    // throwing.
    std::error_code ec;
    return !P.empty() && fs::is_regular_file(P, ec);
}

bool IsExecutable(const std::string& P)
{
    return IsFile(P) && ::access(P.c_str(), X_OK) == 0;
}

// The names must match the spelling FindBrowserInstalls uses, case included. A name not listed
// here falls through to bkEdge, so a newly supported browser needs its own line.
uint8_t KindOf(const std::string& Browser)
{
    if (Browser == "Firefox") return bkFirefox;
    if (Browser == "Google Chrome") return bkChrome;
    if (Browser == "Chromium") return bkChromium;
    if (Browser == "Brave") return bkBrave;
    if (Browser == "Vivaldi") return bkVivaldi;
    return bkEdge;
}

// Returns a reference into F, so F has to outlive the result. The family decides, not the kind:
// every browser outside the Firefox family shares the Chrome package.
const std::string& PackageOf(const TBrowserInfo& B, const TIntegrationFiles& F)
{
    return B.Install.Host.Family == TBrowserFamily::Firefox ? F.FirefoxPackage : F.ChromePackage;
}

const std::string& IdOf(const TBrowserInstall& B, const TIntegrationFiles& F)
{
    return B.Host.Family == TBrowserFamily::Firefox ? F.FirefoxId : F.ChromeId;
}

struct TUserValues {
    // 0 means that no integration is recorded for this user; CheckIntegration decides by it.
    int32_t IntVersion = 0;
    std::string IntExe;
};

TUserValues ReadUserValues()
{
    TUserValues v;
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (reg.OpenKeyReadOnly(kSetupClientKey)) {
        v.IntExe = reg.ReadString("IntExe");
        try {
            if (reg.ValueExists("IntVersion")) v.IntVersion = reg.ReadInteger("IntVersion");
        } catch (const std::exception&) {
            v.IntVersion = 0; // a value of another type counts as none
        }
    }
    return v;
}

// A missing key, a missing value and a value of another type all count as off, so only an explicit
// setting starts an installation for the user.
bool MachineIntegrationOn()
{
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKeyReadOnly(kSetupClientKey) || !reg.ValueExists("Integration")) return false;
    try {
        return reg.ReadBool("Integration");
    } catch (const std::exception&) {
        return false;
    }
}

// Records which program and which set-up version did the installation; IntegrationState compares
// both later. Throws when a key cannot be opened or created, which ApplyBrowsers reports as its
// error.
void WriteUserValues(const std::string& ClientPath)
{
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (!reg.OpenKey(kSetupClientKey, true)) throw Exception("Cannot write the integration settings.");
    reg.WriteInteger("IntVersion", kIntegrationSetupVersion);
    reg.WriteString("IntExe", ClientPath);
    // The next path is spelled out in full from the root key, so the current key is closed first.
    reg.CloseKey();
    if (!reg.OpenKey(std::string(kSetupClientKey) + "\\IntMenu", true))
        throw Exception("Cannot write the integration settings.");
    reg.WriteString("FillForm", "Fill out form using Kastelo");
    reg.WriteString("SaveForm", "Save form data to Kastelo");
    reg.WriteString("GenPwd", "Generate password using Kastelo");
}

} // namespace

TIntegrationFiles TIntegrationFiles::ForProgram(const std::string& ClientPath)
{
    TIntegrationFiles f;
    f.ClientPath = ClientPath;
    const fs::path dir = fs::path(ClientPath).parent_path();
    // The first existing file wins. For /opt/k/bin/app the candidates are /opt/k/bin/nmhost and
    // /opt/k/bin/nmhost again; for /opt/k/build/app the second one is /opt/k/bin/nmhost.
    for (const fs::path& host : {dir / "nmhost", dir.parent_path() / "bin" / "nmhost"})
        if (IsFile(host.string())) {
            f.HostPath = host.string();
            break;
        }
    // HostPath is never left empty: with no host found it names the place beside the program, and
    // DetectBrowsers then finds the files incomplete.
    if (f.HostPath.empty()) f.HostPath = (dir / "nmhost").string();
    fs::path share = dir.parent_path() / "share" / "kastelo" / "integration";
    std::error_code ec;
    if (!fs::is_directory(share, ec)) share = dir / "integration";
    f.ChromePackage = (share / "chrome.crx").string();
    f.FirefoxPackage = (share / "kastelo_web.xpi").string();
    return f;
}

// Reads at most three numeric parts and stops at the first character that does not fit.
// "128.0.6613.84" gives 128, 0 and 6613, packed as 0x800019D5; "12-beta" gives 12.0.
uint32_t ParseVersion(const std::string& Text)
{
    uint32_t part[3] = {0, 0, 0};
    size_t i = 0;
    for (int n = 0; n < 3; ++n) {
        if (i >= Text.size() || !std::isdigit(static_cast<unsigned char>(Text[i]))) break;
        uint64_t v = 0;
        while (i < Text.size() && std::isdigit(static_cast<unsigned char>(Text[i]))) {
            // Capping after each digit keeps the product far inside 64 bits however long the digit
            // run is, and makes the cast below lossless.
            v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(Text[i] - '0'), 0xFFFFFFFFu);
            ++i;
        }
        part[n] = static_cast<uint32_t>(v);
        if (i >= Text.size() || Text[i] != '.') break;
        ++i;
    }
    // Each part is limited to its own bit field so that a large one cannot spill into its
    // neighbour: a major of 300 is stored as 255.
    return (std::min<uint32_t>(part[0], 255) << 24) | (std::min<uint32_t>(part[1], 255) << 16) |
           std::min<uint32_t>(part[2], 0xFFFF);
}

std::string TBrowserInfo::GetDisplayName() const
{
    std::string s = Name;
    if (Version != 0) {
        // Undoes the packing of ParseVersion: 0x800019D5 shows as "128.0.6613". The minor number
        // is shown even when 0, the build only when it is not.
        const uint32_t major = Version >> 24, minor = (Version >> 16) & 0xFF, build = Version & 0xFFFF;
        s += " " + std::to_string(major) + "." + std::to_string(minor);
        if (build != 0) s += "." + std::to_string(build);
    }
    if (!Install.Host.Variant.empty()) s += " (" + Install.Host.Variant + ")";
    return s;
}

// Modified is only ever set here, so changing a state and changing it back still leaves the
// browser marked for processing.
void TBrowserInfo::SetState(uint8_t Value)
{
    if (State != Value) Modified = true;
    State = Value;
}

bool TBrowsers::HasChanges() const
{
    for (const auto& b : Items)
        if (b.Modified) return true;
    return false;
}

// Compares without regard to case and returns the first match. An empty path matches nothing, even
// an entry whose own path is empty.
int TBrowsers::IndexOfExe(const std::string& Path) const
{
    for (size_t i = 0; i < Items.size(); ++i)
        if (!Path.empty() && SameText(Items[i].ExePath, Path)) return static_cast<int>(i);
    return -1;
}

uint8_t IntegrationState(const TBrowserInstall& Browser, const TIntegrationFiles& Files)
{
    const TManifestStatus m = DetectHostManifest(Browser.Host, Files.HostPath);
    const std::string provided = ProvidedExtensionVersion(Browser, IdOf(Browser, Files));
    // Absent needs both halves missing. One half alone, or a manifest that is not ours, is rated 2
    // on the next line.
    if (m.State == TManifestState::Absent && provided.empty()) return 1;
    if (m.State != TManifestState::Ours || provided.empty()) return 2;
    // Firefox is compared by the bytes of the provided package, the other browsers by the version
    // string provided for the extension.
    bool current =
        Browser.Host.Family == TBrowserFamily::Firefox
            ? ReadAll(ExternalExtensionPath(Browser, Files.FirefoxId)) == ReadAll(Files.FirefoxPackage)
            : provided == Files.PackageVersion;
    // Installed by another copy of the client, or by an older version of the set-up.
    const TUserValues u = ReadUserValues();
    // These values exist once per user, not per browser, so a mismatch turns every browser that
    // would be current into an outdated one.
    if (u.IntVersion != kIntegrationSetupVersion || !SameText(u.IntExe, Files.ClientPath)) current = false;
    return current ? 0 : 2;
}

TBrowsers DetectBrowsers(const TIntegrationFiles& Files)
{
    TBrowsers out;
    // The host is shared by all browsers and is checked once; the package depends on the browser
    // and is checked in the loop.
    const bool hostPresent = IsExecutable(Files.HostPath);
    for (TBrowserInstall& i : FindBrowserInstalls()) {
        TBrowserInfo b;
        b.Kind = KindOf(i.Host.Browser);
        b.Name = i.Host.Browser;
        b.VersionText = i.VersionText;
        b.Version = ParseVersion(i.VersionText);
        b.ExePath = i.ExePath;
        // Must come before the move below, which empties i.
        b.State = IntegrationState(i, Files);
        b.Install = std::move(i);
        // PackageOf reads the family from b.Install, so this has to follow the move.
        b.FilesPresent = hostPresent && IsFile(PackageOf(b, Files));
        out.Items.push_back(std::move(b));
    }
    return out;
}

bool ApplyBrowsers(TBrowsers& Browsers, const TIntegrationFiles& Files, std::string& Message,
                   std::string& Error)
{
    Message.clear();
    Error.clear();
    // False with an empty Error means that nothing was marked, not that something failed.
    if (!Browsers.HasChanges()) return false;
    std::string installed;
    try {
        for (TBrowserInfo& b : Browsers.Items) {
            // Modified is left set after processing; ReinstallBrowsers relies on that for its
            // second pass.
            if (!b.Modified || b.State == 2) continue;
            const std::string& id = IdOf(b.Install, Files);
            if (b.State == 0) {
                if (!b.FilesPresent) continue;
                WriteHostManifest(b.Install.Host, Files.HostPath, {id});
                ProvideExtension(b.Install, PackageOf(b, Files), id, Files.PackageVersion);
                installed += (installed.empty() ? "" : ", ") + b.GetDisplayName();
            } else {
                RemoveHostManifest(b.Install.Host, Files.HostPath);
                WithdrawExtension(b.Install, id);
            }
        }
        // Written once, after the loop, so an error part-way leaves the recorded version and path
        // as they were. A run that only removes does not touch them.
        if (!installed.empty()) WriteUserValues(Files.ClientPath);
    } catch (const std::exception& e) {
        Error = e.what();
        return false;
    }
    if (!installed.empty())
        Message = std::string(kInstalledForBrowsers) + "\r\n\r\n" + installed + ".\r\n\r\n" +
                  Format(kConfirmExtension, {std::string("Kastelo")});
    return true;
}

// Collects every obstacle instead of stopping at the first. Only Reasons decides Ok; NotChecked
// entries are notes and do not make the test fail.
TSelfTestResult SelfTest(const TBrowserInfo& Browser, const TIntegrationFiles& Files)
{
    TSelfTestResult r;
    r.Browser = Browser.GetDisplayName();
    const TBrowserInstall& b = Browser.Install;
    const bool firefox = b.Host.Family == TBrowserFamily::Firefox;
    if (b.Host.Variant == "Flatpak" && !firefox)
        r.Reasons.push_back("The Flatpak browser cannot start a host program outside its sandbox.");
    else if (b.Host.Variant == "Snap" && !firefox)
        r.Reasons.push_back("The Snap browser cannot start a host program outside its sandbox.");
    else if (b.Sandboxed)
        r.NotChecked.push_back(
            "Firefox in a sandbox starts host programs through the desktop portal; whether "
            "the portal lets it start this one was not checked.");
    const TManifestStatus m = DetectHostManifest(b.Host, Files.HostPath);
    if (m.Problem != THostProblem::None) r.Reasons.push_back(m.Reason);
    const std::string& id = IdOf(b, Files);
    if (!ExtensionInstalled(b, id)) {
        // Tells an extension that waits for the browser to pick it up from one that was never
        // provided, since the user has to act differently.
        if (!ProvidedExtensionVersion(b, id).empty())
            r.Reasons.push_back(
                "The extension " + id +
                " is provided, but the browser has not installed it yet: start the browser and "
                "confirm it (a removed extension is not installed again).");
        else
            r.Reasons.push_back("The extension " + id + " is not installed in this browser.");
        r.NotChecked.push_back("An extension of another id in the browser was not looked for.");
    }
    r.Ok = r.Reasons.empty();
    return r;
}

void TSetupControl::EnableIntegration(bool Enable)
{
    // The policy blocks installing only; removal still works while it is on.
    if (Enable && !Enabled) return;
    TBrowsers b = DetectBrowsers(Files);
    for (auto& i : b.Items)
        i.SetState(Enable ? 0 : 1);
    // Every browser is processed, also those whose state did not change.
    for (auto& i : b.Items)
        i.Modified = true;
    std::string message;
    ApplyBrowsers(b, Files, message, LastError);
}

// Removes the chosen browsers in a first pass and installs the same ones in a second. Browsers
// without integration are not marked and stay without it. With OutdatedOnly, the current ones are
// left alone too.
void TSetupControl::ReinstallBrowsers(bool OutdatedOnly)
{
    TBrowsers b = DetectBrowsers(Files);
    for (auto& i : b.Items)
        if (i.State == 2 || (!OutdatedOnly && i.State == 0)) i.SetState(1);
    std::string message;
    // Ends here when nothing was chosen or the removal failed; LastError tells which.
    if (!ApplyBrowsers(b, Files, message, LastError)) return;
    // Modified still marks the browsers removed above, so turning their state to 0 selects exactly
    // those for installing.
    for (auto& i : b.Items)
        if (i.Modified) i.State = 0;
    ApplyBrowsers(b, Files, message, LastError);
}

// The machine-wide setting gives a user with no recorded set-up a first installation. A user with
// a record is only kept up to date, and with neither, nothing happens.
void TSetupControl::CheckIntegration(bool Repair)
{
    const bool machine = MachineIntegrationOn();
    const TUserValues u = ReadUserValues();
    if (machine && u.IntVersion == 0) {
        EnableIntegration(true);
    } else if (u.IntVersion != 0) {
        // A recorded 24 against the current 25 is stale at once and needs no detection.
        bool stale = u.IntVersion != kIntegrationSetupVersion;
        // A browser whose integration is outdated counts as stale too (its extension package changed).
        if (!stale)
            for (const auto& b : DetectBrowsers(Files).Items)
                if (b.State == 2 &&
                    DetectHostManifest(b.Install.Host, Files.HostPath).State == TManifestState::Ours)
                    stale = true;
        // Stale reinstalls current and outdated browsers alike. Otherwise only a repair touches
        // those rated 2, so a start-up check alone does not replace another program's manifest.
        if (stale)
            ReinstallBrowsers(false);
        else if (Repair)
            ReinstallBrowsers(true);
    }
}

bool TSetupControl::SetBrowsersFromList(const std::string& List)
{
    TBrowsers b = DetectBrowsers(Files);
    size_t start = 0;
    for (;;) {
        const size_t e = List.find(',', start);
        const std::string item = List.substr(start, e == std::string::npos ? std::string::npos : e - start);
        // Expects lower case, which RunSwitch provides. "da" is kind 3 (Chrome) with state 0,
        // install; "cb" is kind 2 (Firefox) with state 1, remove. A third letter "c" marks the
        // browser, but ApplyBrowsers skips it.
        if (item.size() == 2 && item[0] >= 'a' && item[1] >= 'a' && item[1] <= 'c') {
            const uint8_t kind = static_cast<uint8_t>(item[0] - 'a'),
                          state = static_cast<uint8_t>(item[1] - 'a');
            for (auto& i : b.Items)
                if (i.Kind == kind) {
                    // Set directly rather than through SetState, so a browser already in the
                    // wanted state is processed again. All variants of the kind are changed, and a
                    // later item for the same kind wins.
                    i.State = state;
                    i.Modified = true;
                }
        }
        if (e == std::string::npos) break;
        start = e + 1;
    }
    std::string message;
    return ApplyBrowsers(b, Files, message, LastError);
}

// Exit code 0 is success, 1 an error kept in LastError, and 2 a "set:" list that failed or matched
// no browser. Failed self-tests go to Output only and do not change the code.
int TSetupControl::RunSwitch(const std::string& Text, std::string& Output)
{
    const std::string t = LowerCase(Trim(Text));
    LastError.clear();
    try {
        if (t == "check") {
            CheckIntegration(true);
        } else if (t == "test") {
            for (const auto& b : DetectBrowsers(Files).Items) {
                const TSelfTestResult r = SelfTest(b, Files);
                Output += r.Browser + ": " +
                          (r.Ok ? "the extension can reach the host." : "cannot reach the host.") + "\n";
                for (const auto& reason : r.Reasons)
                    Output += "  " + reason + "\n";
                for (const auto& n : r.NotChecked)
                    Output += "  Not checked: " + n + "\n";
            }
        } else if (t.rfind("set:", 0) == 0) {
            if (!SetBrowsersFromList(t.substr(4))) {
                if (!LastError.empty()) Output += LastError + "\n";
                return 2;
            }
        } else {
            // Any remaining text other than "on" takes the removal path.
            EnableIntegration(t == "on");
        }
    } catch (const std::exception& e) {
        LastError = e.what();
    }
    if (!LastError.empty()) {
        Output += LastError + "\n";
        return 1;
    }
    return 0;
}

// Starts at 1 to pass over the program name. The switch is matched without regard to case, but
// Text keeps the case as typed: "-Integration:set:da" gives "set:da". Text may be empty when
// nothing follows the colon.
bool FindIntegrationSwitch(const std::vector<std::string>& Args, std::string& Text)
{
    static const std::string kSwitch = "integration:";
    for (size_t i = 1; i < Args.size(); ++i) {
        const std::string a = Trim(Args[i]);
        // The length check guarantees the prefix character and the whole switch word, so a[0] and
        // both substr calls stay in range.
        if (a.size() < 1 + kSwitch.size() || (a[0] != '-' && a[0] != '/')) continue;
        if (LowerCase(a.substr(1, kSwitch.size())) != kSwitch) continue;
        Text = a.substr(1 + kSwitch.size());
        return true;
    }
    return false;
}

} // namespace kastelo
