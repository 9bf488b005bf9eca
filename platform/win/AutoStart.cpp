/*
 * Manages one desktop entry file per name in the user's autostart folder. Writing, checking and
 * removing share AutoStartEntryFile for the path, and writing and checking share Quoted, so the
 * check recognises a program in the same spelling that was written.
 */
#include "platform/win/AutoStart.h"

#include "platform/rtl/FileReplace.h"
#include "platform/rtl/SysPaths.h"
#include "platform/rtl/SysUtils.h"

#include <filesystem>
#include <fstream>

namespace kastelo
{

namespace
{

// A path as one argument of an Exec line: in double quotes, with \ " ` $ escaped.
std::string Quoted(const std::string& Path)
{
    std::string out = "\"";
    for (char c : Path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::string AutoStartEntryFile(const std::string& Name)
{
    std::string config = UserConfigFolder();
    if (!config.empty() && config.back() != '/') config += '/';
    return config + "autostart/" + Name + ".desktop";
}

bool AutoStartEntryRuns(const std::string& Name, const std::string& Program)
{
    std::ifstream in(AutoStartEntryFile(Name));
    std::string line;
    bool runs = false;
    while (std::getline(in, line)) {
        const std::string t = Trim(line);
        // The closing quote is part of the comparison: "/opt/app" followed by arguments matches,
        // while "/opt/app2" does not. With several Exec lines the last one decides.
        if (t.rfind("Exec=", 0) == 0) runs = Trim(t.substr(5)).rfind(Quoted(Program), 0) == 0;
        // Either line switches the entry off, wherever it stands, so the answer is final. A
        // missing file yields no lines and ends in false too.
        if (t == "Hidden=true" || t == "X-GNOME-Autostart-enabled=false") return false;
    }
    return runs;
}

void WriteAutoStartEntry(const std::string& Name, const std::string& Title, const std::string& Program,
                         const std::string& Arguments)
{
    const std::string file = AutoStartEntryFile(Name);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    std::string text = "[Desktop Entry]\nType=Application\nName=" + Title + "\nExec=" + Quoted(Program);
    // Goes in as given, so it may hold several arguments; any quoting is the caller's.
    if (!Arguments.empty()) text += " " + Arguments;
    text += "\nX-GNOME-Autostart-enabled=true\n";
    TFileReplaceOptions o;
    o.NewFileMode = 0644;
    ReplaceFileContents(file, text, o);
}

void RemoveAutoStartEntry(const std::string& Name)
{
    std::error_code ec;
    std::filesystem::remove(AutoStartEntryFile(Name), ec);
}

} // namespace kastelo
