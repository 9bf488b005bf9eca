#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ole/Variant.h"

namespace kastelo::peer
{

class TPeerModel;

// The server computer's files as the stand-in shows them: a folder of its own (the environment
// variable KASTELO_PEER_SERVER_ROOT; without it the server lists no drives) whose subfolders named
// like drives ("C:", "D:") are the drives. Server paths use "\"; a part that is empty, "." or
// "..", or holds "/", a control character or one of <>:"|?* (outside a listing's last part), is
// refused, and symbolic links are neither listed nor followed, so no path leaves the folder.
// "GetDirList" [Null -> drive names | folder "\" mask -> [[name, attributes, size]...] | a file
// path -> its entry; a mask lists every folder too], "GetBackupPath" -> "C:\Backup" (a folder that always
// exists), "Backup" [file path] writes the model's tables into the file, "Restore" [file path] reads them
// back, all or nothing. Everything needs "System administrator".
class TPeerBackup
{
public:
    static constexpr const char* RootVariable = "KASTELO_PEER_SERVER_ROOT";
    static constexpr const char* BackupFolder = "C:\\Backup";
    static constexpr const char* InvalidPathMessage = "Invalid path: '%s'.";
    static constexpr const char* NoFileAreaMessage = "The server has no files to show.";
    static constexpr const char* FileNotFoundMessage = "File '%s' not found.";
    static constexpr const char* DamagedBackupMessage = "The file '%s' is not a backup of this server.";
    static constexpr int32_t FolderAttribute = 0x10;
    static constexpr int32_t ArchiveAttribute = 0x20;
    static constexpr int32_t ReadOnlyAttribute = 0x01;

    explicit TPeerBackup(TPeerModel& model);

    // The serialised tables of the model, and their restore (all tables checked first).
    std::string Image() const;
    // The (table name, packet bytes) blocks of a backup; false for bytes that are no whole backup.
    static bool ReadImage(std::string_view bytes, std::vector<std::pair<std::string, std::string>>& blocks);
    void Load(const std::string& bytes, const std::string& shownName);

private:
    void AddMethods();
    std::vector<std::string> Drives() const;
    // The local path of a server path; Pattern allows wildcards in the last part.
    std::filesystem::path Resolve(const std::string& serverPath, bool pattern) const;
    Variant List(const std::string& serverPath) const;

    TPeerModel& model_;
    std::filesystem::path root_;
    std::map<std::string, int32_t> attributes_; // by local path
};

} // namespace kastelo::peer
