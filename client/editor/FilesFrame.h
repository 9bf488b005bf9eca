#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"

namespace kastelo
{

inline constexpr const char* kFileExistsQuestion =
    "File '%s' already exists.\r\rWhat action should be performed?";
inline constexpr const char* kApplyToAllItems = "Apply selected action to all items";

// A file name from the server reduced to a safe base name: the part after the last "/" or "\",
// without control characters, never "." or "..", never empty, and no reserved device name. The
// same reduction serves extraction, listing and the later wipe.
std::string SafeFileName(const std::string& ServerName);

// "name (N).ext" with N = 2, 3, ... for the first name that Taken refuses.
std::string OtherFileName(const std::string& Name, const std::function<bool(const std::string&)>& Taken);

// Folder / Name, where Name is already safe; raises when the result would leave Folder.
std::filesystem::path TargetPathInside(const std::filesystem::path& Folder, const std::string& Name);

enum class TClashAction { Overwrite, OtherName, Skip, Cancel };

// The attachments of one or more records and their extraction into a folder.
class TFilesExtractor
{
public:
    // Writes the stored file FileId of the database as Folder/Name (the session's ExtractFile).
    std::function<void(const std::string& FileId, const std::string& Name, const std::string& Folder)>
        Extract;
    // Asks what to do when Name exists; ApplyToAll is offered when more files follow.
    std::function<TClashAction(const std::string& Name, bool OfferAll, bool& ApplyToAll)> AskClash;

    // Extracts every given row of Files (file_id, file_name, file_data; rows with file_data are
    // not stored yet and are skipped) into Folder. Returns the names written.
    std::vector<std::string> ExtractFiles(TDataSet& Files, const std::vector<TBookmark>& Rows,
                                          const std::filesystem::path& Folder);
};

} // namespace kastelo
