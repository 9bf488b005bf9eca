#include "client/editor/FilesFrame.h"

#include <algorithm>
#include <cctype>

#include "platform/db/Field.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

bool IsDeviceName(const std::string& Name)
{
    // Names the other platform's file systems refuse, also with an extension ("con.txt").
    std::string stem = Name.substr(0, Name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    stem = UpperCase(stem);
    static const char* fixed[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"};
    for (const char* d : fixed)
        if (stem == d) return true;
    if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '1' &&
        stem[3] <= '9')
        return true;
    return false;
}

} // namespace

std::string SafeFileName(const std::string& ServerName)
{
    std::string name = ServerName;
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    // A drive prefix ("c:x") leaves only what follows it.
    if (const size_t colon = name.find_last_of(':'); colon != std::string::npos)
        name = name.substr(colon + 1);
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name)
        if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
    // Trailing dots and blanks are dropped by other file systems; leading blanks are confusing.
    while (!out.empty() && (out.back() == '.' || out.back() == ' '))
        out.pop_back();
    while (!out.empty() && out.front() == ' ')
        out.erase(out.begin());
    if (out.empty() || out == "." || out == "..") out = "file";
    if (IsDeviceName(out)) out = "_" + out;
    return out;
}

std::string OtherFileName(const std::string& Name, const std::function<bool(const std::string&)>& Taken)
{
    const size_t dot = Name.find_last_of('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? Name : Name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : Name.substr(dot);
    for (int n = 2;; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
        if (!Taken(candidate)) return candidate;
    }
}

std::filesystem::path TargetPathInside(const std::filesystem::path& Folder, const std::string& Name)
{
    const std::filesystem::path base = std::filesystem::weakly_canonical(Folder);
    const std::filesystem::path target = (base / Name).lexically_normal();
    if (target.parent_path() != base || Name.empty() || Name.find('/') != std::string::npos)
        throw Exception("The file name '" + Name + "' is not allowed.");
    return target;
}

std::vector<std::string> TFilesExtractor::ExtractFiles(TDataSet& Files, const std::vector<TBookmark>& Rows,
                                                       const std::filesystem::path& Folder)
{
    std::vector<std::string> written;
    std::set<std::string> usedNow; // names written by this extraction (compared without case)
    bool haveAll = false;
    TClashAction all = TClashAction::Skip;
    const TBookmark keep = Files.GetBookmark();
    Files.DisableControls();
    struct TRestore {
        TDataSet& ds;
        const TBookmark& bm;
        ~TRestore()
        {
            try {
                if (!bm.empty() && ds.BookmarkValid(bm)) ds.GotoBookmark(bm);
            } catch (...) {
            }
            ds.EnableControls();
        }
    } restore{Files, keep};
    for (size_t i = 0; i < Rows.size(); ++i) {
        Files.GotoBookmark(Rows[i]);
        if (!Files.FieldByName("file_data").IsNull()) continue;
        const std::string fileId = Files.FieldByName("file_id").AsString();
        std::string name = SafeFileName(Files.FieldByName("file_name").AsString());
        auto exists = [&Folder](const std::string& n) {
            return std::filesystem::exists(TargetPathInside(Folder, n));
        };
        auto taken = [&](const std::string& n) { return exists(n) || usedNow.count(UpperCase(n)) > 0; };
        // Two attachments of the same name in one extraction never overwrite each other.
        if (usedNow.count(UpperCase(name))) name = OtherFileName(name, taken);
        if (exists(name)) {
            TClashAction a = all;
            if (!haveAll) {
                bool applyAll = false;
                a = AskClash ? AskClash(name, i + 1 < Rows.size(), applyAll) : TClashAction::Cancel;
                if (applyAll) {
                    haveAll = true;
                    all = a;
                }
            }
            if (a == TClashAction::Cancel) break;
            if (a == TClashAction::Skip) continue;
            if (a == TClashAction::OtherName) name = OtherFileName(name, taken);
        }
        const std::filesystem::path target = TargetPathInside(Folder, name);
        Extract(fileId, target.filename().string(), target.parent_path().string());
        usedNow.insert(UpperCase(name));
        written.push_back(name);
    }
    return written;
}

} // namespace kastelo
