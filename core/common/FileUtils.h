#pragma once
#include <string>
#include <string_view>

namespace kastelo
{

// Shell folder ids that GetSpecialFolder knows (their values are the system's own).
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
inline constexpr int CSIDL_PERSONAL = 0x0005;      // the user's documents: XDG documents folder
inline constexpr int CSIDL_APPDATA = 0x001A;       // roaming data: $XDG_CONFIG_HOME
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C; // local data: $XDG_DATA_HOME

// Name of the application's folder below the per-user data folder. Starts as the program's file
// name; the start-up replaces it with the product name.
inline constexpr std::string_view kProductFolderName = "Kastelo";
std::string GetAppFolderName();
void SetAppFolderName(std::string Name);

// Full path of the running program, its file name and its folder (with a trailing "/").
std::string GetProgramFileName();
std::string GetProgramFolder();

// The folder's path with a trailing "/", created (0700, with parents) when missing. When the id is
// unknown or the folder cannot be had, Default, or the program's folder when Default is empty.
std::string GetSpecialFolder(int Csidl, const std::string& Default = {});

// The per-user application data folder: roaming data + application folder name + "/", created
// with all missing parents (mode 0700). Raises EPrivateFolderError when the folder belongs to
// another user or is open to others.
std::string GetAppDataFolder();

// GetAppDataFolder + the program's file name with the extension ".ini".
std::string GetIniFileName();

// S with each of " * / : < > ? \ | (and NUL) replaced by "_". "", "." and ".." become "_".
std::string MakeValidFileName(std::string_view S);

// Overwrites a file with zero bytes and deletes it. A symbolic link is removed itself and never
// followed; only a regular file with a single link is overwritten (anything else is only
// deleted). True when the file did not exist, or when the overwrite and the deletion both
// succeeded. Overwrite failures raise when RaiseErrors; otherwise they show in the result.
bool WipeAndDeleteFile(const std::string& FileName, bool RaiseErrors);

// False for an empty path, ".", "..", a bare drive such as "C:" and the root folder "/" (after
// trimming spaces and one trailing separator and trimming again); true otherwise.
bool IsDeletablePath(std::string_view Path);

// Deletes a folder with everything in it. Files are wiped when Wipe; files in subfolders are
// always wiped. Symbolic links are removed, never followed. True when the folder did not exist
// or was removed; false for a path refused by IsDeletablePath.
bool DeleteFolderTree(const std::string& Path, bool Wipe);

// The whole file as a string; raises kastelo::Exception when it cannot be read.
std::string ReadFileToString(const std::string& FileName);

} // namespace kastelo
