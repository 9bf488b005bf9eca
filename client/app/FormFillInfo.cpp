/*
 * Fetches form-fill rules from servers on a worker thread, one client at a time, and merges them
 * into one rules file. Queue starts the worker, whose Run takes the requests in order and hands
 * them to Pass, which calls the server, writes the file and posts the version to the main thread.
 * lock_ guards the queue, the worker and current_, which tells Forget and Stop whose connection to
 * drop. Requests hold a plain pointer to their client, so Forget has to be called before a client
 * goes away.
 */
#include "client/app/FormFillInfo.h"

#include "core/rpc/ngErrors.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "platform/rtl/SysUtils.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kastelo
{

class TFormFillInfoFetcher::TWorker : public TThread
{
public:
    explicit TWorker(TFormFillInfoFetcher& Owner) : owner_(Owner) {}
    // Ends the thread while this part of the object still exists, because Execute works through
    // owner_.
    ~TWorker() override { TerminateAndWait(); }

protected:
    void Execute() override { owner_.Run(*this); }

private:
    TFormFillInfoFetcher& owner_;
};

// A line starting with ';' names a section that runs to the next such line. With old sections A, B
// and C, EntryName B and server names A and B, only A is kept: B is replaced and C is no longer
// known. The fetched lines go before A if IsMain, else after it. Lines ahead of the first section
// are kept.
std::vector<std::string> MergeFormFillInfo(const std::vector<std::string>& OldLines,
                                           const std::vector<std::string>& Fetched,
                                           const std::string& EntryName,
                                           const std::vector<std::string>& ServerNames, bool IsMain)
{
    std::vector<std::string> kept;
    bool keep = true;
    for (const std::string& line : OldLines) {
        if (!line.empty() && line[0] == ';') {
            const std::string name = Trim(line.substr(1));
            bool known = false;
            for (const auto& n : ServerNames)
                known = known || SameText(n, name);
            keep = known && !SameText(name, EntryName);
        }
        if (keep) kept.push_back(line);
    }
    std::vector<std::string> out;
    if (IsMain) out = Fetched;
    out.insert(out.end(), kept.begin(), kept.end());
    if (!IsMain) out.insert(out.end(), Fetched.begin(), Fetched.end());
    return out;
}

TFormFillInfoFetcher::TFormFillInfoFetcher() = default;

TFormFillInfoFetcher::~TFormFillInfoFetcher()
{
    // Stop comes first, since a running worker can still queue callbacks; clearing the flag then
    // turns those into no-ops.
    Stop();
    *alive_ = false;
}

bool TFormFillInfoFetcher::Running() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return worker_ && !worker_->Finished();
}

bool TFormFillInfoFetcher::WaitIdle(uint32_t TimeoutMs)
{
    TWorker* worker = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        worker = worker_.get();
    }
    return !worker || worker->WaitFor(TimeoutMs);
}

void TFormFillInfoFetcher::Queue(TRequest Request)
{
    std::unique_ptr<TWorker> finished;
    std::lock_guard<std::mutex> guard(lock_);
    // The earlier request of a client wins. A client being fetched right now is no longer in the
    // queue, so it can be queued again.
    for (const auto& q : queue_)
        if (q.Client == Request.Client) return;
    queue_.push_back(std::move(Request));
    // Run ends when the queue is empty, so a worker serves one batch and a new one is made on
    // demand.
    if (worker_ && !worker_->Finished()) return;
    finished = std::move(worker_); // joined outside the lock below
    worker_ = std::make_unique<TWorker>(*this);
    worker_->Start();
    if (finished) {
        // The old thread has ended its loop; joining it cannot wait on the lock held here.
        finished->WaitFor();
    }
}

void TFormFillInfoFetcher::Forget(TSekvarClient& Client)
{
    std::unique_lock<std::mutex> guard(lock_);
    for (auto it = queue_.begin(); it != queue_.end();)
        it = it->Client == &Client ? queue_.erase(it) : it + 1;
    if (current_ != &Client) return;
    // Set before the lock is released, so that Run finds it when the dropped connection makes the
    // call fail.
    forgotten_ = &Client;
    guard.unlock();
    try {
        Client.SetConnected(false); // ends a call in progress
    } catch (...) {
    }
    guard.lock();
    // Waits until Run has let go of the client. Calling Forget from the worker itself would wait
    // forever.
    released_.wait(guard, [&] { return current_ != &Client; });
}

void TFormFillInfoFetcher::Stop()
{
    std::unique_ptr<TWorker> worker;
    TSekvarClient* current = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.clear();
        // Taken out under the lock, but joined after its release, because Run needs the lock to
        // finish.
        worker = std::move(worker_);
        current = current_;
        if (worker) worker->Terminate();
    }
    if (!worker) return;
    if (current) {
        try {
            current->SetConnected(false);
        } catch (...) {
        }
    }
    worker->WaitFor();
}

void TFormFillInfoFetcher::Run(TWorker& Worker)
{
    std::string error;
    for (;;) {
        TRequest request;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (Worker.Terminated() || queue_.empty()) break;
            request = std::move(queue_.front());
            queue_.pop_front();
            current_ = request.Client;
        }
        try {
            Pass(request, Worker);
        } catch (const EngError& e) {
            // A silent error leaves the text empty, so the loop goes on to the next request.
            if (e.ErrorCode != SilentErrorCode) error = e.what();
        } catch (const std::exception& e) {
            error = e.what();
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            // A connection dropped on purpose is no failure to tell the user about.
            if (forgotten_ == current_) error.clear();
            forgotten_ = nullptr;
            current_ = nullptr;
        }
        released_.notify_all();
        if (!error.empty()) break; // the rest of the queue waits for the next start
    }
    // A fetch ended by Stop reports nothing; work queued for the main thread is dropped when the
    // fetcher has gone by the time it runs.
    if (Worker.Terminated()) error.clear();
    // The callback gets copies, so it reads no member of a fetcher that may be gone.
    auto notify = NotifySettingsChanged;
    auto show = ShowError;
    auto alive = alive_;
    if (notify || (show && !error.empty()))
        TThread::Queue([notify, show, error, alive] {
            if (!*alive) return;
            if (notify) notify();
            if (show && !error.empty()) show(std::string(ErrorPrefix) + error);
        });
}

void TFormFillInfoFetcher::Pass(const TRequest& Request, TWorker& Worker)
{
    TSekvarClient& client = *Request.Client;
    std::vector<std::string> fetched{"; " + Request.DisplayName};
    std::string buffer;
    std::string version;
    bool complete = false;
    // The server is asked repeatedly: plain answers are pieces of the text, and an array ends it
    // with the version as its second item. "ab", "cd" and an array holding "7" there give the text
    // "abcd" and version "7". If the loop ends without an array, file and version stay as they
    // were.
    while (!Worker.Terminated() && client.IsConnected()) {
        const Variant answer = client.CallNoParams("GetFormFillInfoFile");
        if (answer.IsArray()) {
            const auto items = ngArrayItems(answer);
            version = items.size() > 1 ? VarToStr(items[1]) : std::string();
            complete = true;
            break;
        }
        buffer += VarToStr(answer);
        if (buffer.size() > MaxFileSize) throw Exception("The rules file from the server is too large.");
    }
    if (!complete) return;
    {
        TStringList lines;
        lines.SetTextStr(buffer);
        for (int i = 0; i < lines.Count(); ++i)
            fetched.push_back(lines[i]);
    }
    const std::string folder = DataFolder ? DataFolder() : std::string();
    // Joined as they are, so one of the two has to bring the path separator.
    const std::string target = folder + FileName;
    std::vector<std::string> old;
    {
        std::ifstream in(target);
        for (std::string line; std::getline(in, line);) {
            // The file is written with CR LF; a CR left here would be doubled on each rewrite.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            old.push_back(line);
        }
    }
    const auto merged =
        MergeFormFillInfo(old, fetched, Request.DisplayName, Request.ServerNames, Request.IsMain);
    // Written beside the target and renamed over it in one step: the old rules stay until the
    // new file is complete, and the version is recorded only when the file is in place.
    std::error_code ec;
    // A failure here is not checked, as opening the temporary file then fails and raises.
    fs::create_directories(folder, ec);
    const std::string temp = target + ".new-" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        for (const auto& line : merged)
            out << line << "\r\n";
        // Buffered data has to reach the file before the stream state can show a write error.
        out.flush();
        if (!out) {
            fs::remove(temp, ec);
            throw Exception("Unable to write " + temp + ".");
        }
    }
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw Exception("Unable to replace " + target + ": " + ec.message());
    }
    if (StoreVersion) {
        auto store = StoreVersion;
        auto alive = alive_;
        // Copied because the request belongs to Run's loop and may be gone when the callback runs.
        const std::string key = Request.VersionKey;
        TThread::Queue([store, key, version, alive] {
            if (*alive) store(key, version);
        });
    }
}

} // namespace kastelo
