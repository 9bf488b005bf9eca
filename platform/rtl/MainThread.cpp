/*
 * Carries work and quit requests between threads and lets a thread pump its queue while it waits.
 * Calls for the main thread go to the installed implementation or a built-in plain one; other
 * threads get a TThreadQueue of their own, found by thread id through a shared map. Enqueue and
 * PostQuit count arrivals and wake the owner, which compares that count with what it has already
 * seen, so that waiting work it may not run yet does not wake it again and again. WaitForReply
 * combines pumping and waiting on top of this.
 */
#include "platform/rtl/MainThread.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <pthread.h>
#include <unistd.h>

namespace kastelo
{

// ---------------------------------------------------------------------------------------------
namespace
{

// On Linux the first thread's kernel id equals the process id, so this holds without any call to
// SetMainThread.
std::atomic<TThreadId> g_mainThreadId{static_cast<TThreadId>(::getpid())};

// The calling thread's kernel id, asked of the kernel once per thread (0: not asked yet).
thread_local TThreadId t_threadId = 0;

TThreadId CurrentThreadId()
{
    if (t_threadId == 0) t_threadId = GetCurrentThreadId();
    return t_threadId;
}

// In a forked child the forking thread is the only one left: it becomes the main thread. Its
// kernel id changed with the fork.
void AfterForkInChild()
{
    // Cleared first, since CurrentThreadId would otherwise return the id cached before the fork.
    t_threadId = 0;
    g_mainThreadId.store(CurrentThreadId());
}
const int g_atFork = ::pthread_atfork(nullptr, nullptr, &AfterForkInChild);
TPlainMainThread& DefaultImpl()
{
    static TPlainMainThread impl;
    return impl;
}
std::atomic<TMainThreadImpl*> g_impl{nullptr};

std::mutex g_handlerMutex;
std::function<void(std::exception_ptr)> g_exceptionHandler;

void HandleQueuedException(std::exception_ptr E)
{
    std::function<void(std::exception_ptr)> handler;
    {
        // The handler is copied under the lock and called outside it, so it may itself call
        // SetExceptionHandler without deadlock.
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        handler = g_exceptionHandler;
    }
    if (handler) {
        handler(E);
        return;
    }
    try {
        std::rethrow_exception(E);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Unhandled exception in queued work: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Unhandled exception in queued work\n");
    }
}

// Queues of threads other than the main thread, created by the thread on first use and
// removed when it ends.
std::mutex g_queuesMutex;
std::map<TThreadId, std::shared_ptr<TThreadQueue>> g_queues;

// Its destructor runs at thread end and takes the queue out of the map, after which posts to that
// id find nothing.
struct QueueHolder {
    std::shared_ptr<TThreadQueue> Queue;
    TThreadId Id = 0;
    ~QueueHolder()
    {
        if (!Queue) return;
        std::lock_guard<std::mutex> lock(g_queuesMutex);
        g_queues.erase(Id);
    }
};

TThreadQueue& OwnQueue()
{
    thread_local QueueHolder holder;
    if (!holder.Queue) {
        holder.Id = GetCurrentThreadId();
        holder.Queue = std::make_shared<TThreadQueue>();
        std::lock_guard<std::mutex> lock(g_queuesMutex);
        g_queues[holder.Id] = holder.Queue;
    }
    return *holder.Queue;
}

// Returns shared ownership, so the queue outlives a post that is under way while its thread ends.
std::shared_ptr<TThreadQueue> QueueOf(TThreadId Thread)
{
    std::lock_guard<std::mutex> lock(g_queuesMutex);
    auto it = g_queues.find(Thread);
    return it == g_queues.end() ? nullptr : it->second;
}

} // namespace

// ---------------------------------------------------------------------------------------------
void TThreadQueue::Enqueue(std::function<void()> Fn, bool Sync)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(Item{std::move(Fn), Sync});
        ++arrived_;
    }
    // Notified after the mutex is released, because the woken thread's condition takes the same
    // mutex.
    signal_.Notify();
}

void TThreadQueue::PostQuit()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        ++arrived_;
    }
    signal_.Notify();
}

bool TThreadQueue::QuitPending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return quit_;
}

void TThreadQueue::ClearQuit()
{
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = false;
}

std::size_t TThreadQueue::PendingCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

bool TThreadQueue::HasNewInput() const
{
    // A pending quit counts as new until it is cleared, even when already seen. Work counts once:
    // after three arrivals and a pump both counters are 3, and a fourth arrival makes them differ.
    return quit_ || arrived_ != seen_;
}

bool TThreadQueue::ProcessMessages(TPumpMode Mode)
{
    while (true) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = items_.begin();
            // With posted A, synchronised B and posted C queued, pmPaint runs B and leaves A and C
            // in place; pmAll runs A, B, C. The search restarts from the front after each item, so
            // work queued meanwhile is found too.
            if (Mode == pmPaint)
                while (it != items_.end() && !it->Sync)
                    ++it;
            if (Mode == pmNone || it == items_.end()) {
                // Seen: everything that arrived up to this moment, under the same lock as the
                // finding that nothing runnable is left (work queued a moment later stays new).
                seen_ = arrived_;
                return !quit_;
            }
            // Removed before it runs and run without the lock, so the work may queue more or pump
            // this queue again without being started twice.
            fn = std::move(it->Fn);
            items_.erase(it);
        }
        try {
            fn();
        } catch (...) {
            HandleQueuedException(std::current_exception());
        }
    }
}

TMsgWaitResult TThreadQueue::MsgWait(TEvent& Event, uint32_t TimeoutMs)
{
    // The event must wake the same signal as new work, since the thread sleeps on that signal
    // alone.
    Event.AddWatcher(&signal_);
    uint64_t deadline = DeadlineAfter(TimeoutMs);
    signal_.WaitUntil(deadline, [&] {
        if (Event.IsSet()) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        return HasNewInput();
    });
    Event.RemoveWatcher(&signal_);
    // The event wins over input that came at the same time; seen_ is left alone, so that input is
    // still new to the next wait.
    if (Event.IsSet()) return TMsgWaitResult::Signaled;
    std::lock_guard<std::mutex> lock(mutex_);
    if (HasNewInput()) {
        seen_ = arrived_;
        return TMsgWaitResult::Input;
    }
    return TMsgWaitResult::Timeout;
}

bool TThreadQueue::WaitForInput(uint32_t TimeoutMs)
{
    uint64_t deadline = DeadlineAfter(TimeoutMs);
    bool got = signal_.WaitUntil(deadline, [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return HasNewInput();
    });
    std::lock_guard<std::mutex> lock(mutex_);
    seen_ = arrived_;
    return got;
}

void TPlainMainThread::Run()
{
    while (true) {
        // A quit does not discard work: what is queued runs first, and only then does the pump
        // report the quit.
        if (!queue_.ProcessMessages(pmAll)) {
            queue_.ClearQuit();
            return;
        }
        queue_.WaitForInput(INFINITE);
    }
}

// ---------------------------------------------------------------------------------------------
void TMainThread::Install(TMainThreadImpl* Impl)
{
    g_impl.store(Impl, std::memory_order_release);
}

bool TMainThread::Installed()
{
    return g_impl.load(std::memory_order_acquire) != nullptr;
}

TMainThreadImpl& TMainThread::Impl()
{
    TMainThreadImpl* impl = g_impl.load(std::memory_order_acquire);
    return impl ? *impl : DefaultImpl();
}

void TMainThread::SetMainThread()
{
    g_mainThreadId.store(CurrentThreadId());
}
TThreadId TMainThread::MainThreadId()
{
    return g_mainThreadId.load();
}
bool TMainThread::IsMainThread()
{
    return CurrentThreadId() == g_mainThreadId.load();
}

void TMainThread::SetExceptionHandler(std::function<void(std::exception_ptr)> Handler)
{
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    g_exceptionHandler = std::move(Handler);
}

void TMainThread::Post(std::function<void()> Fn)
{
    Impl().Enqueue(std::move(Fn), false);
}
void TMainThread::Queue(std::function<void()> Fn)
{
    Impl().Enqueue(std::move(Fn), true);
}

void TMainThread::Synchronize(std::function<void()> Fn)
{
    // Queuing and waiting here would block forever, because this thread is the one that has to run
    // the work.
    if (IsMainThread()) {
        Fn();
        return;
    }
    struct State {
        std::function<void()> Fn;
        TEvent Done{true, false};
        std::exception_ptr Error;
    };
    // Shared with the queued closure, so the event stays alive while the main thread is still
    // inside SetEvent, even if the caller has already returned.
    auto state = std::make_shared<State>();
    state->Fn = std::move(Fn);
    Impl().Enqueue(
        [state] {
            try {
                state->Fn();
            } catch (...) {
                state->Error = std::current_exception();
            }
            // Releases what Fn captured on the main thread, before the caller is allowed to go on.
            state->Fn = nullptr;
            state->Done.SetEvent();
        },
        true);
    state->Done.WaitFor(INFINITE);
    // Taken out here, so that the main thread's last reference never releases the exception.
    std::exception_ptr error = std::move(state->Error);
    state->Error = nullptr;
    if (error) std::rethrow_exception(error);
}

void TMainThread::CheckSynchronize()
{
    if (IsMainThread()) Impl().ProcessMessages(pmPaint);
}

bool TMainThread::ProcessMessages(TPumpMode Mode)
{
    if (IsMainThread()) return Impl().ProcessMessages(Mode);
    return OwnQueue().ProcessMessages(Mode);
}

TMsgWaitResult TMainThread::MsgWaitForEvent(TEvent& Event, uint32_t TimeoutMs)
{
    if (IsMainThread()) return Impl().MsgWait(Event, TimeoutMs);
    return OwnQueue().MsgWait(Event, TimeoutMs);
}

void TMainThread::ProcessPending()
{
    if (IsMainThread()) Impl().ProcessMessages(pmAll);
}

void TMainThread::Run()
{
    Impl().Run();
}

void TMainThread::PostQuit()
{
    Impl().PostQuit();
}

bool TMainThread::PostThreadQuit(TThreadId Thread)
{
    if (Thread == g_mainThreadId.load()) {
        Impl().PostQuit();
        return true;
    }
    std::shared_ptr<TThreadQueue> q = QueueOf(Thread);
    if (!q) return false;
    q->PostQuit();
    return true;
}

bool TMainThread::PostToThread(TThreadId Thread, std::function<void()> Fn)
{
    if (Thread == g_mainThreadId.load()) {
        Impl().Enqueue(std::move(Fn), false);
        return true;
    }
    std::shared_ptr<TThreadQueue> q = QueueOf(Thread);
    if (!q) return false;
    q->Enqueue(std::move(Fn), false);
    return true;
}

TReplyWaitResult TMainThread::WaitForReply(TEvent& Event, uint32_t TimeoutMs, TPumpMode Mode,
                                           std::atomic<bool>* Activity)
{
    // Reading the mark also clears it, so one sign of activity extends the wait by one period
    // only.
    auto activityWasSet = [&] { return Activity && Activity->exchange(false); };
    if (Mode == pmNone) {
        while (Event.WaitFor(TimeoutMs) != wrSignaled)
            if (!activityWasSet()) return TReplyWaitResult::TimedOut;
        return TReplyWaitResult::Replied;
    }
    uint64_t start = GetTickCount64();
    while (true) {
        // The quit is checked before the event, so a pending quit ends the wait even when the
        // reply is already there.
        if (!ProcessMessages(Mode)) return TReplyWaitResult::QuitSeen;
        uint32_t left = INFINITE;
        if (TimeoutMs != INFINITE) {
            uint64_t elapsed = GetTickCount64() - start;
            // With a timeout of 100 ms, 30 ms elapsed leaves 70; 120 ms gives 0 instead of
            // wrapping round to a huge unsigned value.
            left = elapsed >= TimeoutMs ? 0 : static_cast<uint32_t>(TimeoutMs - elapsed);
        }
        TMsgWaitResult r = left == 0 ? (Event.IsSet() ? TMsgWaitResult::Signaled : TMsgWaitResult::Timeout)
                                     : MsgWaitForEvent(Event, left);
        if (r == TMsgWaitResult::Signaled) return TReplyWaitResult::Replied;
        if (r == TMsgWaitResult::Input) {
            Sleep(1);
            // Input that keeps arriving cannot prolong the wait: once the time is used up, control
            // falls through to the timeout checks.
            if (TimeoutMs == INFINITE || GetTickCount64() - start < TimeoutMs) continue;
        }
        if (Event.IsSet()) return TReplyWaitResult::Replied;
        if (!activityWasSet()) return TReplyWaitResult::TimedOut;
        // The mark was set, so a full new period begins here.
        start = GetTickCount64();
    }
}

void TMainThread::ClearQuit()
{
    if (!IsMainThread()) OwnQueue().ClearQuit();
}

} // namespace kastelo
