#pragma once
// Copies that replace a file only once they are complete: the copy goes to a hidden file beside
// the target, is synced and checked, and is then renamed over the target.
#include "platform/rtl/Exception.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kastelo
{

class EFileCopyError : public Exception
{
public:
    using Exception::Exception;
};

struct TFileStamp {
    bool Exists = false;
    int64_t Size = 0;
    double Modified = 0; // seconds since 1970 (UTC)
    bool Directory = false;
};
TFileStamp GetFileStamp(const std::string& FileName);

// Copies Source to a new hidden file in Target's folder (created when missing) in blocks of
// BlockSize bytes, calling Progress with each block's size (it may raise to stop), syncs it,
// checks that it holds as many bytes as Source had when it was opened, and gives it Source's
// modification time; Mode (0: the source's) gives its permission bits. Returns the staged file's name. Any
// failure removes the staged file and raises EFileCopyError "Cannot write 'Target': cause"; Target is never
// touched.
std::string StageFileCopy(const std::string& Source, const std::string& Target,
                          const std::function<void(int64_t)>& Progress, unsigned Mode = 0,
                          size_t BlockSize = 65536);
// Renames a staged copy over its target and syncs the folder. Raises EFileCopyError.
void CommitStagedFile(const std::string& Staged, const std::string& Target);
// Removes a staged copy (errors ignored).
void DiscardStagedFile(const std::string& Staged);

// The folders where removable devices are mounted for the current user: every folder in
// "/media/<user>", "/run/media/<user>" and the mount points below "/media" of the system's
// mount table, without duplicates.
std::vector<std::string> RemovableMountPoints();
// The name of the device mounted at a folder (its mount source), or the folder's own name.
std::string MountPointLabel(const std::string& Folder);

} // namespace kastelo
