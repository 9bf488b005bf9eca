#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/Thread.h"

namespace kastelo
{

class TSekvarClient;

// The rules file "autofill.txt" with one part per server, each headed by "; " and the server's
// display name. Keeps the lines before the first part and the parts of other servers that still
// exist (names compared without regard to case), drops the old part of EntryName, and puts the
// fetched part (Fetched, its header included) first for the main server, last for any other.
std::vector<std::string> MergeFormFillInfo(const std::vector<std::string>& OldLines,
                                           const std::vector<std::string>& Fetched,
                                           const std::string& EntryName,
                                           const std::vector<std::string>& ServerNames, bool IsMain);

// Fetches the rules file from queued session clients on a thread of its own, one client at a
// time, and writes the merged file atomically.
class TFormFillInfoFetcher
{
public:
    static constexpr const char* FileName = "autofill.txt";
    static constexpr const char* VersionItem = "FormFillInfoVer";
    static constexpr const char* ErrorPrefix = "FormFillInfoThread: ";
    static constexpr int SilentErrorCode = 11;
    // A rules file larger than this is refused: a misbehaving server cannot exhaust memory.
    static constexpr size_t MaxFileSize = 16 * 1024 * 1024;

    // What a queued fetch needs of its server, taken when it is queued (the server list may
    // change while the thread runs).
    struct TRequest {
        TSekvarClient* Client = nullptr;
        std::string DisplayName;
        bool IsMain = false;
        std::vector<std::string> ServerNames;
        std::string VersionKey; // "FormFillInfoVer" or "FormFillInfoVer." + display name
    };

    TFormFillInfoFetcher();
    ~TFormFillInfoFetcher(); // Stop
    TFormFillInfoFetcher(const TFormFillInfoFetcher&) = delete;
    TFormFillInfoFetcher& operator=(const TFormFillInfoFetcher&) = delete;

    // Queues the client unless it is queued already, and starts the thread when none runs.
    void Queue(TRequest Request);
    // Drops a client that is about to go: removes it from the queue and, when the thread works
    // with it, disconnects it and waits until the thread has let it go.
    void Forget(TSekvarClient& Client);
    // Ends the thread (disconnecting the client it works with) and waits for it.
    void Stop();
    bool Running() const;
    // Waits up to TimeoutMs for the thread to finish its queue; true when it has.
    bool WaitIdle(uint32_t TimeoutMs);

    // Where the file lives (the per-user data folder) and the temporary folder.
    std::function<std::string()> DataFolder;
    std::function<std::string()> TempFolder;
    // Run on the main thread (queued, never waited for): store the fetched version, show an
    // error, tell the browser components that the rules changed.
    std::function<void(const std::string& Key, const std::string& Version)> StoreVersion;
    std::function<void(const std::string& Message)> ShowError;
    std::function<void()> NotifySettingsChanged;

private:
    class TWorker;
    void Run(TWorker& Worker);
    void Pass(const TRequest& Request, TWorker& Worker);

    mutable std::mutex lock_;
    std::condition_variable released_;
    std::deque<TRequest> queue_;
    TSekvarClient* current_ = nullptr;
    TSekvarClient* forgotten_ = nullptr; // disconnected by Forget: its pass reports no error
    std::unique_ptr<TWorker> worker_;
    // Cleared when the fetcher goes: main-thread work it queued then does nothing.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

} // namespace kastelo
