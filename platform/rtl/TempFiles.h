#pragma once
#include <string>
#include <string_view>

#include "platform/rtl/Exception.h"

namespace kastelo
{

class ETempFileError : public Exception
{
public:
    using Exception::Exception;
};

// The user's private temporary folder, with a trailing "/": "kastelo-<uid>" below $TMPDIR (else
// /tmp), created with mode 0700. A folder of that name that is a symbolic link, belongs to
// another user or is open to others is refused with ETempFileError.
std::string GetTempFolder();
// That folder's path (without the trailing "/"), neither created nor checked.
std::string TempFolderPath();

// Removes the user's temporary folder when nothing is left in it (at the program's end); a folder
// that another process still uses stays.
void RemoveTempFolderIfEmpty();

// Creates a new empty file (mode 0600) named Prefix + six random characters + ".tmp" in Folder
// (default: GetTempFolder) and returns its full path. Never replaces an existing file.
std::string CreateTempFile(std::string_view Prefix, const std::string& Folder = {});
// Creates a new folder (mode 0700) named Prefix + six random characters; returns its path with a
// trailing "/".
std::string CreateTempFolder(std::string_view Prefix, const std::string& Folder = {});

} // namespace kastelo
