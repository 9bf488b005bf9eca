/*
 * Finds installed browsers and hands them an extension through the files they read for externally
 * provided extensions. FindBrowserInstalls builds the records that the other functions take; their
 * host's family and profile root decide each path and format. Two questions are kept apart: what
 * was provided, read from the file written here, and what the browser has installed, read from its
 * own profiles. No state is kept between calls, so each answer reflects the disk at that moment.
 */
#include "platform/win/BrowserInstalls.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/rtl/Exception.h"
#include "platform/rtl/FileReplace.h"

// POSIX leaves this declaration to the program; it hands the child the same environment.
extern char** environ;

namespace kastelo
{

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace
{

constexpr const char* kFirefoxAppId = "{ec8030f7-c20a-464f-9b0e-13a3a9e97384}";

// Program names on PATH for the plain installs, by browser name.
const std::vector<std::pair<std::string, std::vector<std::string>>> kPrograms = {
    {"Chromium", {"chromium", "chromium-browser"}},
    {"Google Chrome", {"google-chrome", "google-chrome-stable"}},
    {"Brave", {"brave-browser", "brave"}},
    {"Vivaldi", {"vivaldi", "vivaldi-stable"}},
    {"Microsoft Edge", {"microsoft-edge", "microsoft-edge-stable"}},
    {"Firefox", {"firefox", "firefox-esr"}},
};

// Takes the first match in PATH order. Empty and relative entries are skipped because they depend
// on the current folder: of "/usr/bin::bin:/opt" only /usr/bin and /opt are tried.
std::string FindOnPath(const std::string& Name)
{
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string all = path;
    size_t start = 0;
    for (;;) {
        const size_t e = all.find(':', start);
        const std::string dir = all.substr(start, e == std::string::npos ? std::string::npos : e - start);
        if (!dir.empty() && dir[0] == '/') {
            const std::string p = dir + "/" + Name;
            struct stat st {
            };
            // stat follows symbolic links, so a link to an executable file counts, while a folder
            // of that name does not.
            if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0)
                return p;
        }
        if (e == std::string::npos) break;
        start = e + 1;
    }
    return {};
}

bool IsFolder(const std::string& P)
{
    std::error_code ec;
    return fs::is_directory(P, ec);
}

// Returns an empty string for a file that can't be opened, which the JSON readers below then meet
// as a failed parse. Max is tested between blocks of 4096 bytes, so the result can exceed it by
// less than one block.
std::string FileText(const std::string& Path, size_t Max = 16 * 1024 * 1024)
{
    std::ifstream in(Path, std::ios::binary);
    std::string s;
    char buf[4096];
    while (in && s.size() < Max) {
        in.read(buf, sizeof buf);
        s.append(buf, static_cast<size_t>(in.gcount()));
    }
    return s;
}

void CreateFolders(const std::string& Path)
{
    std::error_code ec;
    fs::create_directories(Path, ec);
    // An error doesn't matter as long as the folder is there afterwards.
    if (ec && !IsFolder(Path)) throw Exception("Cannot create '" + Path + "': " + ec.message());
}

// The profile folders of a Firefox root (from profiles.ini, else every folder holding prefs.js).
std::vector<std::string> FirefoxProfiles(const std::string& Root)
{
    std::vector<std::string> out;
    std::error_code ec;
    const std::string base = Root + "/firefox";
    // The error_code forms keep an unreadable or missing folder from throwing; the list just stays
    // empty. The increment sets ec anew, so an error from a check on one entry doesn't end the
    // loop.
    for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && fs::exists(it->path() / "prefs.js", ec))
            out.push_back(it->path().string());
    return out;
}

std::vector<std::string> ChromiumProfiles(const std::string& Root)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(Root, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // The space matters: "Profile 1" is taken, a folder named "Profiles" is not.
        if (it->is_directory(ec) && (n == "Default" || n.rfind("Profile ", 0) == 0))
            out.push_back(it->path().string());
    }
    return out;
}

} // namespace

// Runs the program with --version and picks the version out of its standard output. A failed
// start, silence or text without a dotted number gives an empty string. TimeoutMs limits each wait
// for more output, not the whole run.
std::string ReadProgramVersion(const std::string& Exe, int TimeoutMs)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy made by dup2 loses the close-on-exec flag, so standard output survives the exec
    // while both original pipe ends close.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string exe = Exe, flag = "--version";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
    // The parent's write end must be closed before reading: as long as it stays open, the pipe
    // reports no end of file after the child exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    // However the loop ends, the child is killed and then waited for, so a hanging program is
    // stopped and no zombie remains. A child that has already exited keeps its process number
    // until waitpid, so the signal can't hit another process.
    if (rc == 0) {
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, TimeoutMs) <= 0) break;
            char buf[512];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            // Enough for a version line; a program that keeps on printing is cut off here.
            if (out.size() > 4096) break;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(fds[0]);
    // The first run of digits and dots that holds a dot between digits.
    for (size_t i = 0; i < out.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(out[i]))) continue;
        size_t j = i;
        while (j < out.size() && (std::isdigit(static_cast<unsigned char>(out[j])) || out[j] == '.'))
            ++j;
        std::string v = out.substr(i, j - i);
        // From "Browser 7 build 12.0.1." the run "7" is passed over for want of a dot, and
        // "12.0.1." loses its final dot and is returned as "12.0.1".
        while (!v.empty() && v.back() == '.')
            v.pop_back();
        if (v.find('.') != std::string::npos) return v;
        // The character at j ended the run and is no digit, so the loop's own increment may skip
        // it.
        i = j;
    }
    return {};
}

// Goes through the known host folders and keeps those with a sign of a browser. It starts each
// program it finds to learn the version, so the call can take a while.
std::vector<TBrowserInstall> FindBrowserInstalls()
{
    std::vector<TBrowserInstall> out;
    for (const TBrowserHostFolder& h : NativeMessagingHostFolders()) {
        TBrowserInstall b;
        b.Host = h;
        b.Sandboxed = !h.Variant.empty();
        // Only plain installs are looked up on PATH. A variant keeps an empty ExePath and is
        // judged by its profile folder alone.
        if (h.Variant.empty())
            for (const auto& [name, programs] : kPrograms)
                if (name == h.Browser)
                    for (const auto& p : programs)
                        if (b.ExePath.empty()) b.ExePath = FindOnPath(p);
        // A profile folder without a program is enough to be listed; its ExePath and VersionText
        // then stay empty.
        if (b.ExePath.empty() && !IsFolder(h.ProfileRoot)) continue;
        if (!b.ExePath.empty()) b.VersionText = ReadProgramVersion(b.ExePath);
        out.push_back(std::move(b));
    }
    return out;
}

// The one place that knows the file's location; providing, withdrawing and the version query all
// go through it.
std::string ExternalExtensionPath(const TBrowserInstall& Browser, const std::string& ExtensionId)
{
    if (Browser.Host.Family == TBrowserFamily::Firefox)
        return Browser.Host.ProfileRoot + "/extensions/" + kFirefoxAppId + "/" + ExtensionId + ".xpi";
    return Browser.Host.ProfileRoot + "/External Extensions/" + ExtensionId + ".json";
}

// Firefox receives a copy of the package itself. The other browsers receive a small JSON file that
// names the package's path and version, so there the package has to stay where it is. Version is
// used only in that second case.
void ProvideExtension(const TBrowserInstall& Browser, const std::string& Package,
                      const std::string& ExtensionId, const std::string& Version)
{
    const std::string target = ExternalExtensionPath(Browser, ExtensionId);
    CreateFolders(fs::path(target).parent_path().string());
    TFileReplaceOptions o;
    o.NewFileMode = 0644;
    o.ForceMode = true;
    if (Browser.Host.Family == TBrowserFamily::Firefox) {
        std::error_code ec;
        // Checked first because FileText answers a missing file with an empty string, which would
        // then be written as the extension.
        if (!fs::is_regular_file(Package, ec))
            throw Exception("The extension package " + Package + " is missing.");
        ReplaceFileContents(target, FileText(Package), o);
        return;
    }
    // Pairs that begin with a string make nlohmann::json build an object, not an array.
    const json entry = {{"external_crx", Package}, {"external_version", Version}};
    ReplaceFileContents(target, entry.dump(2) + "\n", o);
}

// True only when a file was there and has been removed; a missing file and a failed removal both
// give false.
bool WithdrawExtension(const TBrowserInstall& Browser, const std::string& ExtensionId)
{
    std::error_code ec;
    return fs::remove(ExternalExtensionPath(Browser, ExtensionId), ec);
}

// Empty means nothing is provided. Firefox's file is the bare package, which isn't opened here, so
// "1" merely says that it exists. "?" marks a JSON file that exists but holds no readable version.
std::string ProvidedExtensionVersion(const TBrowserInstall& Browser, const std::string& ExtensionId)
{
    const std::string p = ExternalExtensionPath(Browser, ExtensionId);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return {};
    if (Browser.Host.Family == TBrowserFamily::Firefox) return "1";
    // With false as the last argument broken JSON gives a discarded value instead of an exception,
    // and is_object then rejects it. The contains test has to come before the lookup, since [] on
    // a const object requires the key to exist.
    const json m = json::parse(FileText(p, 65536), nullptr, false);
    if (!m.is_object() || !m.contains("external_version") || !m["external_version"].is_string()) return "?";
    return m["external_version"].get<std::string>();
}

// Looks for the result on the browser's side, so it can still be false after ProvideExtension has
// written its file. One profile with the extension is enough.
bool ExtensionInstalled(const TBrowserInstall& Browser, const std::string& ExtensionId)
{
    std::error_code ec;
    if (Browser.Host.Family == TBrowserFamily::Firefox) {
        for (const auto& p : FirefoxProfiles(Browser.Host.ProfileRoot)) {
            const json m = json::parse(FileText(p + "/extensions.json"), nullptr, false);
            // A profile whose list is missing or damaged is passed over, and the others still
            // count.
            if (!m.is_object() || !m.contains("addons") || !m["addons"].is_array()) continue;
            for (const auto& a : m["addons"])
                if (a.is_object() && a.contains("id") && a["id"] == ExtensionId) return true;
        }
        return false;
    }
    // Here the extension's folder in a profile is the evidence, whatever version it holds.
    for (const auto& p : ChromiumProfiles(Browser.Host.ProfileRoot))
        if (fs::is_directory(p + "/Extensions/" + ExtensionId, ec)) return true;
    return false;
}

} // namespace kastelo
