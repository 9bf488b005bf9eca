/*
 * Keeps each print template as one INI file in a folder and turns that file into a TPrintTemplate
 * and back. FileOf builds the path from folder and name, so loading, saving, deleting and renaming
 * meet at the same file. Nothing is held between calls. LoadTemplate checks the file's size,
 * section and format number before it takes a setting from it, and refuses with ETemplateError.
 */
#include "exchange/report/PrintTemplates.h"

#include "platform/win/IniFile.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kastelo
{

namespace fs = std::filesystem;

namespace
{

fs::path FileOf(const std::string& Folder, const std::string& Name)
{
    // The extension is appended, not swapped in, so a name with a dot keeps it: "v1.2" gives
    // "v1.2.tpl".
    return fs::path(Folder) / (Name + kTemplateExt);
}

constexpr const char* kOptions = "Options";
constexpr const char* kPageSetup = "Options\\PageSetup";

} // namespace

std::vector<std::string> GetTemplates(const std::string& Folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that cannot be opened sets ec, so the loop does not run and the list is empty. The
    // extension is compared exactly: "A.TPL" is not listed.
    for (fs::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && it->path().extension() == kTemplateExt)
            out.push_back(it->path().stem().string());
    std::sort(out.begin(), out.end());
    return out;
}

TPrintTemplate LoadTemplate(const std::string& Folder, const std::string& Name)
{
    TPrintTemplate t;
    t.Name = Name;
    const fs::path file = FileOf(Folder, Name);
    std::error_code ec;
    if (!fs::exists(file, ec)) return t;
    if (fs::file_size(file, ec) > 1024 * 1024)
        throw ETemplateError("The file of template '" + Name + "' is not a print template.");
    TIniFile ini(file.string());
    if (!ini.SectionExists(kOptions))
        throw ETemplateError("The file of template '" + Name + "' is not a print template.");
    const std::string format = ini.ReadString(kOptions, "FormatVersion", "1");
    int version = 0;
    try {
        std::size_t used = 0;
        version = std::stoi(format, &used);
        // stoi stops at the first character that is no digit, so "1x" would pass as 1; comparing
        // the used length turns it into 0, which is refused below.
        if (used != format.size()) version = 0;
    } catch (const std::exception&) {
        version = 0;
    }
    if (version < 1)
        throw ETemplateError("The template '" + Name + "' is damaged: its format is '" + format + "'.");
    if (version > kTemplateFormat) {
        throw ETemplateError("The template '" + Name +
                             "' was written by a newer version of Kastelo (format " +
                             std::to_string(version) + "); this version reads format " +
                             std::to_string(kTemplateFormat) + " and does not open it.");
    }
    t.AlternateColors = ini.ReadBool(kOptions, "AlternateColors", true);
    t.Title = ini.ReadString(kOptions, "Title", "");
    // The page set-up's Exception names the key; it is raised again as ETemplateError with the
    // template's name added.
    try {
        LoadPageSetup(ini, kPageSetup, 0, t.Page);
    } catch (const Exception& e) {
        throw ETemplateError("The template '" + Name + "' is damaged: " + e.Message());
    }
    return t;
}

// The file may hold a title from an earlier save, so an empty title deletes the key instead of
// just leaving it unwritten.
void SaveTemplate(const std::string& Folder, const TPrintTemplate& T)
{
    std::error_code ec;
    fs::create_directories(Folder, ec);
    TIniFile ini(FileOf(Folder, T.Name).string());
    ini.WriteInteger(kOptions, "FormatVersion", kTemplateFormat);
    ini.WriteBool(kOptions, "AlternateColors", T.AlternateColors);
    // A title equal to the template's name is not stored, so that it follows a rename.
    if (T.Title.empty() || T.Title == T.Name)
        ini.DeleteKey(kOptions, "Title");
    else
        ini.WriteString(kOptions, "Title", T.Title);
    SavePageSetup(ini, kPageSetup, 0, T.Page);
    ini.UpdateFile();
}

void DeleteTemplate(const std::string& Folder, const std::string& Name)
{
    // remove returns false without an error when the file is missing, so that case gets its own
    // text.
    std::error_code ec;
    if (!fs::remove(FileOf(Folder, Name), ec) || ec)
        throw Exception("Cannot delete template '" + Name +
                        "': " + (ec ? ec.message() : "No such file or directory"));
}

void RenameTemplate(const std::string& Folder, const std::string& OldName, const std::string& NewName)
{
    if (OldName == NewName) return;
    const fs::path from = FileOf(Folder, OldName), to = FileOf(Folder, NewName);
    std::error_code ec;
    const fs::path temp = fs::path(Folder) / (NewName + kTemplateExt + ".renaming");
    fs::rename(from, temp, ec);
    // The second step runs only after the first succeeded, so ec still holds the first step's
    // error.
    if (!ec) fs::rename(temp, to, ec);
    if (ec) throw Exception("Cannot rename template '" + OldName + "': " + ec.message());
}

} // namespace kastelo
