#pragma once
#include <string>

namespace kastelo::test
{

// Watches and breaks the calls that commit a replaced file (ReplaceFileContents) for the life of
// the object: counts the syncs of folders, and makes the closing of files (or their sync) fail
// with an error number.
class FileCommitSpy
{
public:
    FileCommitSpy();
    ~FileCommitSpy();
    FileCommitSpy(const FileCommitSpy&) = delete;
    FileCommitSpy& operator=(const FileCommitSpy&) = delete;

    // 0 lets the call through.
    void FailFileClose(int Errno);
    void FailFileSync(int Errno);
    // Folders synced so far, by path.
    int FolderSyncs(const std::string& Folder) const;
};

} // namespace kastelo::test
