#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <pthread.h>

#include "platform/rtl/Exception.h"
#include "platform/rtl/SyncObjs.h"

namespace kastelo
{

// Kernel thread id (gettid).
using TThreadId = uint64_t;
TThreadId GetCurrentThreadId();

class EThread : public Exception
{
public:
    using Exception::Exception;
};

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Sets the calling thread's priority (best effort, as TThread::SetPriority).
void SetCurrentThreadPriority(TThreadPriority Priority);
// True while at most half of the machine's processors have threads to run (looked up at most
// every 50 ms): a thread may then spin briefly without taking a processor that another needs.
bool SpareProcessors();

// A thread running Execute. Start it with Start (a constructor never starts it: Execute must
// not run before the derived object is complete). Terminate only
// sets Terminated, which Execute polls. WaitFor joins; on the main thread it keeps running work
// that other threads synchronise meanwhile, so a thread that calls Synchronize while the main
// thread waits for it does not deadlock.
//
// Lifetime: a thread with FreeOnTerminate deletes itself after Execute (and must be created with
// new); never touch it after Start. Otherwise the owner destroys it; the destructor terminates
// and joins a thread still running, but a derived class whose Execute uses its own members must
// call TerminateAndWait in its own destructor first.
class TThread
{
public:
    // Stack size: the default is kDefaultStackSize; smaller values are raised to kMinStackSize.
    static constexpr std::size_t kMinStackSize = 256 * 1024;
    static constexpr std::size_t kDefaultStackSize = 1024 * 1024;

    explicit TThread(std::size_t StackSize = kDefaultStackSize);
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts a suspended thread (EThread "Thread already started" a second time).
    void Start();
    void Terminate() { terminated_.store(true); }
    bool Terminated() const { return terminated_.load(); }
    // Joins; returns ReturnValue. Rethrows nothing: an exception that ended Execute is in
    // FatalException.
    int WaitFor();
    // Waits up to TimeoutMs for Execute to end (no join); true when it ended.
    bool WaitFor(uint32_t TimeoutMs);
    void TerminateAndWait();
    bool Started() const { return started_; }
    bool Finished() const { return finished_.IsSet(); }

    bool FreeOnTerminate = false;
    // Runs on the thread after Execute (also after an exception), before the thread is done.
    std::function<void(TThread&)> OnTerminate;

    // Best effort: raising the priority above normal needs privileges and may be ignored.
    void SetPriority(TThreadPriority Priority);
    TThreadPriority Priority() const { return priority_; }
    TThreadId ThreadID() const { return threadId_.load(); }
    int ReturnValue() const { return returnValue_; }
    std::exception_ptr FatalException() const { return fatal_; }
    std::size_t StackSize() const { return stackSize_; }

    // Runs Fn on the main thread and waits for it (see TMainThread::Synchronize).
    static void Synchronize(std::function<void()> Fn);
    // Queues Fn for the main thread's synchronised work without waiting.
    static void Queue(std::function<void()> Fn);

protected:
    virtual void Execute() = 0;
    void SetReturnValue(int Value) { returnValue_ = Value; }

private:
    static void* ThreadProc(void* Arg);
    void ApplyPriority();

    pthread_t handle_{};
    std::size_t stackSize_;
    bool started_ = false;
    bool joined_ = false;
    std::atomic<bool> terminated_{false};
    std::atomic<TThreadId> threadId_{0};
    TThreadPriority priority_ = tpNormal;
    int returnValue_ = 0;
    std::exception_ptr fatal_;
    TEvent finished_{true, false};
};

// A thread running a function (Execute calls Fn with the thread, so it can poll Terminated).
class TAnonymousThread final : public TThread
{
public:
    explicit TAnonymousThread(std::function<void(TThread&)> Fn, bool CreateSuspended = true,
                              std::size_t StackSize = kDefaultStackSize)
        : TThread(StackSize), fn_(std::move(Fn))
    {
        if (!CreateSuspended) Start();
    }
    ~TAnonymousThread() override { TerminateAndWait(); }

protected:
    void Execute() override { fn_(*this); }

private:
    std::function<void(TThread&)> fn_;
};

} // namespace kastelo
