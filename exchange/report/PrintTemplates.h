#pragma once
// Print templates of the records report: "<name>.tpl" INI files in the templates folder with the
// section "Options" ("AlternateColors", "Title", "FormatVersion") and its page set-up
// "Options\PageSetup". A template written by a newer version, or a file that is no template, is
// refused with a message; nothing is guessed. Departure: "FormatVersion" is our own key (the
// report pack's templates had none); a file without it is format 1. A template holds no grid
// layouts: the report shows the fields of each folder in their order.
#include "exchange/report/PageSetup.h"
#include "platform/rtl/Exception.h"

#include <string>
#include <vector>

namespace kastelo
{

class ETemplateError : public Exception
{
public:
    using Exception::Exception;
};

// The layout version this program writes and reads.
inline constexpr int kTemplateFormat = 1;
inline constexpr const char* kTemplateExt = ".tpl";
inline constexpr const char* kDefaultTemplateName = "Records list";

struct TPrintTemplate {
    std::string Name;
    std::string Title; // empty: the template's name
    bool AlternateColors = true;
    TPageSetupValues Page;
};

// The names of the ".tpl" files of the folder (sorted); none when the folder does not exist.
std::vector<std::string> GetTemplates(const std::string& Folder);
// The template of this name; one that has no file yet comes with the defaults.
TPrintTemplate LoadTemplate(const std::string& Folder, const std::string& Name);
void SaveTemplate(const std::string& Folder, const TPrintTemplate& Template);
void DeleteTemplate(const std::string& Folder, const std::string& Name);
// Renames; a template of the new name is replaced. A change of letter case alone renames too
// (through a temporary name, file names here being case-sensitive).
void RenameTemplate(const std::string& Folder, const std::string& OldName, const std::string& NewName);

} // namespace kastelo
