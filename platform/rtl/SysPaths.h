#pragma once
// Where the system keeps the user's folders and the process's own facts: the home folder, the
// XDG base and user folders, the program file, the argument vector, and removable devices.
#include "platform/rtl/Exception.h"

#include <string>
#include <vector>

namespace kastelo
{

class EPrivateFolderError : public Exception
{
public:
    using Exception::Exception;
};

// The user's home folder: $HOME when it is an absolute path, else the home folder of the user's
// passwd entry; empty when neither names an absolute path. Never a shared folder.
std::string UserHomeFolder();

// An XDG base folder ($XDG_CONFIG_HOME, $XDG_DATA_HOME, ...): the variable when it holds an
// absolute path, else UnderHome below the home folder; empty without a home folder.
std::string XdgBaseFolder(const char* Variable, const char* UnderHome);

// An XDG user folder ($XDG_DOCUMENTS_DIR, ...): the variable, else its line in
// $XDG_CONFIG_HOME/user-dirs.dirs ("$HOME/..." or an absolute path), else UnderHome below the
// home folder; empty without a home folder.
std::string XdgUserFolder(const char* Variable, const char* UnderHome);

// The folders the program uses, by these rules: roaming data ($XDG_CONFIG_HOME, ~/.config),
// local data ($XDG_DATA_HOME, ~/.local/share), Documents and Desktop (XDG user folders).
std::string UserConfigFolder();
std::string UserDataFolder();
std::string UserDocumentsFolder();
std::string UserDesktopFolder();

// Creates the folders of the absolute Path that are missing (mode 0700) and checks the last one
// as a private folder of this user: a real folder (not a symbolic link), owned by the effective
// user, closed to group and others. Raises EPrivateFolderError naming the folder otherwise.
void ForcePrivateFolder(const std::string& Path);
// As ForcePrivateFolder, but a real folder of this user that is open to others (made by an
// earlier version with the umask's mode) is closed to them (0700) instead of refused.
void MakePrivateFolder(const std::string& Path);
// The same check without creating anything; false when Path does not exist.
bool CheckPrivateFolder(const std::string& Path);

// The running program's file (absolute); empty when the system does not tell.
std::string ProgramFileName();

// The process's argument vector as the system holds it, the program name first.
std::vector<std::string> ProcessArguments();

// Whether Path lies on a block device that reports itself removable.
bool IsOnRemovableDevice(const std::string& Path);

} // namespace kastelo
