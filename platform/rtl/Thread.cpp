/*
 * Runs an object's Execute on its own POSIX thread and looks after that thread until it is joined
 * or deletes itself. Start hands the object to ThreadProc, which records the thread id, applies
 * the priority, runs Execute and then OnTerminate, and last either deletes the object or signals
 * finished_. On the main thread the waiting methods serve synchronised work until that event is
 * set. FreeOnTerminate is read at Start and again at the end, so it must not change in between.
 * Apart from this, a load sampler tells callers whether enough processors are free.
 */
#include "platform/rtl/Thread.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/rtl/MainThread.h"

namespace kastelo
{

namespace
{

void ApplyThreadPriority(TThreadId Id, TThreadPriority Priority)
{
    // Indexed by TThreadPriority, so the order must match the enum: tpIdle gives 19, tpNormal 0,
    // tpTimeCritical -15.
    static const int nice[] = {19, 15, 5, 0, -5, -10, -15};
    // An id of 0 means the thread has not run yet; setpriority would take it as the calling thread
    // and change the wrong one.
    if (Id == 0) return;
    // Best effort: lowering always works, raising needs a privilege; failures are ignored.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(Id), nice[Priority]);
}

} // namespace

TThreadId GetCurrentThreadId()
{
    return static_cast<TThreadId>(::gettid());
}

void SetCurrentThreadPriority(TThreadPriority Priority)
{
    ApplyThreadPriority(GetCurrentThreadId(), Priority);
}

TThread::TThread(std::size_t StackSize) : stackSize_(StackSize < kMinStackSize ? kMinStackSize : StackSize) {}

TThread::~TThread()
{
    if (!started_ || joined_) return;
    if (threadId_.load() == GetCurrentThreadId()) return; // a free-on-terminate thread deleting itself
    Terminate();
    WaitFor();
}

void TThread::Start()
{
    if (started_) throw EThread("Thread already started");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize_);
    bool selfFree = FreeOnTerminate;
    if (selfFree) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Set before creation because a self-freeing thread may reach the destructor, which reads
    // started_, before pthread_create returns here.
    started_ = true;
    pthread_t handle;
    int rc = pthread_create(&handle, &attr, &TThread::ThreadProc, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        started_ = false;
        throw EThread(std::string("Thread creation error: ") + std::strerror(rc));
    }
    // A self-freeing thread may be gone already: this object is not touched any more.
    if (!selfFree) handle_ = handle;
}

void* TThread::ThreadProc(void* Arg)
{
    auto* self = static_cast<TThread*>(Arg);
    self->threadId_.store(GetCurrentThreadId());
    self->ApplyPriority();
    try {
        self->Execute();
    } catch (...) {
        // An exception leaving the thread function would end the program, so it is kept for
        // FatalException. One from OnTerminate is kept only when Execute left none.
        self->fatal_ = std::current_exception();
    }
    if (self->OnTerminate) {
        try {
            self->OnTerminate(*self);
        } catch (...) {
            if (!self->fatal_) self->fatal_ = std::current_exception();
        }
    }
    if (self->FreeOnTerminate) {
        self->joined_ = true; // detached: nothing to join
        delete self;
        return nullptr;
    }
    self->finished_.SetEvent(); // the owner may destroy the object from here on
    return nullptr;
}

int TThread::WaitFor()
{
    if (!started_ || joined_) return returnValue_;
    if (threadId_.load() == GetCurrentThreadId()) throw EThread("A thread cannot wait for itself");
    if (FreeOnTerminate) throw EThread("Cannot wait for a thread that frees itself");
    if (TMainThread::IsMainThread()) {
        // Keep running synchronised work: the thread may be waiting in Synchronize.
        while (!finished_.IsSet()) {
            TMainThread::CheckSynchronize();
            TMainThread::MsgWaitForEvent(finished_, INFINITE);
        }
    }
    pthread_join(handle_, nullptr);
    joined_ = true;
    return returnValue_;
}

bool TThread::WaitFor(uint32_t TimeoutMs)
{
    if (!started_ || joined_) return true;
    if (TMainThread::IsMainThread()) {
        uint64_t deadline = DeadlineAfter(TimeoutMs);
        while (!finished_.IsSet()) {
            TMainThread::CheckSynchronize();
            uint64_t now = GetTickCount64();
            if (deadline != UINT64_MAX && now >= deadline) return finished_.IsSet();
            // The cap at INFINITE - 1 keeps a long but finite wait from being taken as an endless
            // one.
            uint32_t left = deadline == UINT64_MAX
                                ? INFINITE
                                : static_cast<uint32_t>(std::min<uint64_t>(deadline - now, INFINITE - 1));
            TMainThread::MsgWaitForEvent(finished_, left);
        }
        return true;
    }
    return finished_.WaitFor(TimeoutMs) == wrSignaled;
}

void TThread::TerminateAndWait()
{
    Terminate();
    // These tests skip the cases in which WaitFor would throw, so a destructor can call this even
    // after an earlier join.
    if (started_ && !joined_ && !FreeOnTerminate && threadId_.load() != GetCurrentThreadId()) WaitFor();
}

void TThread::SetPriority(TThreadPriority Priority)
{
    priority_ = Priority;
    if (threadId_.load() != 0) ApplyPriority();
}

void TThread::ApplyPriority()
{
    ApplyThreadPriority(threadId_.load(), priority_);
}

void TThread::Synchronize(std::function<void()> Fn)
{
    TMainThread::Synchronize(std::move(Fn));
}
void TThread::Queue(std::function<void()> Fn)
{
    TMainThread::Queue(std::move(Fn));
}

bool SpareProcessors()
{
    static std::atomic<int64_t> sampled{-1000};
    static std::atomic<bool> spare{false};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // The start value -1000 lies far enough back that the first call takes a sample.
    if (now - sampled.load(std::memory_order_relaxed) < 50) return spare.load(std::memory_order_relaxed);
    sampled.store(now, std::memory_order_relaxed);
    // The fourth field of /proc/loadavg: threads runnable right now / all threads.
    bool result = false;
    if (FILE* f = std::fopen("/proc/loadavg", "re")) {
        double a, b, c;
        long running = 0, total = 0;
        const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
        // With 8 processors, up to 4 runnable threads give true. With 1 the limit is 0 and the
        // running caller itself counts, so the answer is false.
        if (std::fscanf(f, "%lf %lf %lf %ld/%ld", &a, &b, &c, &running, &total) == 5 && cpus > 0)
            result = running <= cpus / 2;
        std::fclose(f);
    }
    spare.store(result, std::memory_order_relaxed);
    return result;
}

} // namespace kastelo
