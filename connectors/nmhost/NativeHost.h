#pragma once
// The native-messaging host: framing on standard input and output, the read loop, and the
// integration object that serves one browser.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "iehelper/IntegrationPlugin.h"

namespace kastelo
{

class TNativeHost;

// Writing to the browser failed: the channel is gone.
class EBrowserPipeError : public Exception
{
public:
    using Exception::Exception;
};

// The browser's frames cannot be followed any more (a length out of range, a body cut short):
// the host ends wherever it reads one.
class EBrowserFramingError : public EBrowserPipeError
{
public:
    using EBrowserPipeError::EBrowserPipeError;
};

// How long the host waits for the browser's answer to a fill or a read request.
inline constexpr uint32_t kBrowserAnswerTimeout = 3000;
// Requests held while an action waits for its answer: at most this many, of at most this many
// bytes together; more are answered with kTooManyRequests.
inline constexpr size_t kMaxQueuedRequests = 32;
inline constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
inline constexpr const char* kTooManyRequests = "Too many requests are waiting; this one was dropped.";
// The exit code after a termination signal.
inline constexpr int kSignalExitCode = 250;

class TNativeHostIntegration : public TIntegrationPlugin
{
public:
    // Finds the browser process (ParentPid, or this process's parent) and starts the instance.
    TNativeHostIntegration(TNativeHost& Host, uint32_t ParentPid);

    int32_t TabId = 0;
    uint8_t BrowserKind = 0;
    // While an action started by a browser message runs: requests of the client are for its tab.
    bool InAction = false;

protected:
    void FillForm(TFormData& FormData) override;
    void GetFormData(TFormData& FormData) override;
    bool IsActive() override { return true; }
    void BeforeClientRequest() override;
    // The wait for the client also watches standard input, so that the browser's leaving ends it.
    void WaitForMessages(uint32_t Ms) override;
    bool ActionCancelled() override;

private:
    TNativeHost& host_;
};

class TNativeHost
{
public:
    TNativeHost(int InFd, int OutFd) : in_(InFd), out_(OutFd) {}
    ~TNativeHost();
    TNativeHost(const TNativeHost&) = delete;
    TNativeHost& operator=(const TNativeHost&) = delete;

    // Reads the switches, creates the integration object and runs the outer loop. Errors that
    // reach here are written as the fatal-error message. Returns the exit code.
    int Run(const std::vector<std::string>& Args);
    // True when a frame can be read (or a stop was requested); false on end of input or time-out
    // (Timeout 0: none). Serves the message window meanwhile.
    bool WaitForInput(uint32_t Timeout);
    // The read loop. The outer call is (0, 0, nullptr, 0); inner calls wait for one answer (WaitAct
    // from the tab WaitTab when not 0) and read it into FormData. Requests that would start an
    // action during an inner wait are kept for the outer loop. True when the answer arrived.
    bool ProcessMessages(int32_t WaitAct, uint32_t Timeout, TBasicFormData* FormData, int32_t WaitTab);
    void SendFatalError(const std::string& Msg);
    // Writes one framed message.
    void WriteMessage(const std::string& Text);
    // The browser has gone (end of input), a termination signal came or a frame was broken: no
    // request is started any more, waits end, and what was queued is dropped.
    bool Stopping() const { return inputEnded_ || !fatal_.empty() || ExitCode != 0; }
    // Waits up to Ms for the message window or the end of input (which it notes).
    void WaitForMessagesOrEnd(uint32_t Ms);
    size_t QueuedRequests() const { return queued_.size(); }

    uint32_t ParentProcessId = 0;
    std::unique_ptr<TNativeHostIntegration> HostIntegration;

    // Set by a termination signal (or a test): the loops stop.
    static std::atomic<int> ExitCode;
    // Installs the handler of SIGTERM, SIGINT and SIGHUP: it closes InFd and sets ExitCode to 250.
    static void InstallSignalHandlers(int InFd);

private:
    void RunGuarded(const std::vector<std::string>& Args);
    enum class TRead { Ok, End };
    TRead ReadFrame(std::string& Text);
    // Handles one frame; true when it was the awaited answer.
    bool HandleFrame(const std::string& Text, int32_t WaitAct, uint32_t Timeout, TBasicFormData& Data,
                     int32_t WaitTab, bool& StopInner);

    // Keeps a request for the outer loop, or answers it with an error when the queue is full.
    void QueueRequest(const std::string& Text, int32_t TabId);

    int in_;
    int out_;
    std::deque<std::string> queued_;
    size_t queuedBytes_ = 0;
    bool inputEnded_ = false;
    std::string fatal_; // the framing error that ends the host
    bool fatalSent_ = false;
};

} // namespace kastelo
