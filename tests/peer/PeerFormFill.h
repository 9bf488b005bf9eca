#pragma once
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace kastelo::peer
{

class TPeerServer;

// The browser-integration rules file the server hands out: "GetFormFillInfoVersions" answers its
// version, "GetFormFillInfoFile" the text in chunks, one per call and connection, and then an
// array whose element 1 is the version. "Peer.FormFill.Set" [version, text, chunk size, error
// code] changes it; an error code makes "GetFormFillInfoFile" fail with that code.
class TPeerFormFill
{
public:
    static constexpr const char* FailureMessage = "The rules are not available.";

    explicit TPeerFormFill(TPeerServer& Server);
    void Set(const std::string& Version, const std::string& Text, size_t ChunkSize = 1024, int ErrorCode = 0);
    // How many times "GetFormFillInfoFile" was called.
    int FileCalls() const;

private:
    mutable std::mutex lock_;
    std::string version_ = "1";
    std::string text_;
    size_t chunk_ = 1024;
    int errorCode_ = 0;
    int fileCalls_ = 0;
    std::map<int, size_t> cursor_; // connection -> bytes handed out
};

} // namespace kastelo::peer
