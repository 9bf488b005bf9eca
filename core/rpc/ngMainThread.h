#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kastelo {

// Manual-reset event.
class TngEvent {
public:
    void Set();
    void Reset();
    bool IsSet() const;
    // Waits up to `timeout` ms (negative: no limit); true when set.
    bool WaitFor(int timeout);

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// How the remote-call code reaches the program's main thread.
namespace ngMain {

bool IsMainThread();
// Queues work for the main thread and returns.
void Post(std::function<void()> work);
// Runs work on the main thread and returns when it ran; on the main thread it runs at once.
void Synchronize(std::function<void()> work);
// On the main thread: runs the queued work that the mode allows (1: synchronised work only,
// 2: all queued work). Elsewhere: nothing.
void ProcessMessages(int mode);
// Waits up to `timeout` ms (negative: no limit) for the event; on the main thread it also returns
// early when work was queued for it. True when the event is set.
bool WaitEventOrWork(TngEvent& event, int timeout, int mode);

} // namespace ngMain

} // namespace kastelo
