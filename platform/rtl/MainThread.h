#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/Thread.h"

namespace kastelo
{

// How much a thread handles while it waits (the pump mode of the remote-call wait):
//   pmNone (0)  nothing: the wait is on the event alone;
//   pmPaint (1) painting and, on the main thread, the work that other threads synchronise
//               (Synchronize, TThread::Queue); user input, timers and posted work stay queued;
//   pmAll (2)   everything: posted work and messages are dispatched as in the main loop.
enum TPumpMode : int { pmNone = 0, pmPaint = 1, pmAll = 2 };

// Outcome of a wait for an event or new input (the MsgWaitForMultipleObjects equivalent).
enum class TMsgWaitResult { Signaled, Input, Timeout };

// Outcome of the reply wait (TMainThread::WaitForReply).
enum class TReplyWaitResult { Replied, TimedOut, QuitSeen };

// How the main thread is reached. One implementation is installed per process: the plain one
// (TPlainMainThread, the default) for programs and tests without a GUI, the Qt one for the
// desktop program. Contract for an implementation:
//  - Enqueue may be called from any thread (also the main thread) and never blocks on the main
//    thread. Work runs on the main thread in the order queued. Sync work runs in ProcessMessages
//    of every mode above pmNone and in the main loop; other work only in pmAll and the main loop.
//    Work that throws is reported to TMainThread's exception handler and the pump goes on.
//  - PostQuit may be called from any thread; the quit stays pending until the main loop ends:
//    ProcessMessages returns false while it is pending, MsgWait reports it as Input.
//  - ProcessMessages, MsgWait and Run are called on the main thread only.
//  - MsgWait returns Signaled as soon as Event is set, Input when work or a quit arrived after
//    the last ProcessMessages / MsgWait call (not for work already waiting), Timeout when the
//    current TClock passes the timeout (INFINITE: none). It never runs work itself.
//  - Run dispatches everything until a quit is pending, then clears it and returns.
class TMainThreadImpl
{
public:
    virtual ~TMainThreadImpl() = default;
    virtual void Enqueue(std::function<void()> Fn, bool Sync) = 0;
    virtual void PostQuit() = 0;
    virtual bool ProcessMessages(TPumpMode Mode) = 0;
    virtual TMsgWaitResult MsgWait(TEvent& Event, uint32_t TimeoutMs) = 0;
    virtual void Run() = 0;
};

// A queue of work for one thread with the semantics above; the plain main thread is one, and a
// GUI implementation may keep its synchronised work in one too.
class TThreadQueue
{
public:
    TThreadQueue() = default;
    TThreadQueue(const TThreadQueue&) = delete;
    TThreadQueue& operator=(const TThreadQueue&) = delete;

    void Enqueue(std::function<void()> Fn, bool Sync);
    void PostQuit();
    bool QuitPending() const;
    void ClearQuit();
    // Runs what Mode allows (in order, including work queued meanwhile by the work itself);
    // false when a quit is pending.
    bool ProcessMessages(TPumpMode Mode);
    TMsgWaitResult MsgWait(TEvent& Event, uint32_t TimeoutMs);
    // Waits for input (work or quit) that arrived after the last call; false on timeout.
    bool WaitForInput(uint32_t TimeoutMs);
    std::size_t PendingCount() const;

private:
    struct Item {
        std::function<void()> Fn;
        bool Sync;
    };
    bool HasNewInput() const; // mutex_ held
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    bool quit_ = false;
    uint64_t arrived_ = 0; // items and quits ever queued
    uint64_t seen_ = 0;    // arrived_ at the last ProcessMessages / MsgWait
    TWaitSignal signal_;
};

// The plain implementation: a TThreadQueue that the main thread drains in its waits, in
// TMainThread::ProcessPending and in TMainThread::Run.
class TPlainMainThread : public TMainThreadImpl
{
public:
    void Enqueue(std::function<void()> Fn, bool Sync) override { queue_.Enqueue(std::move(Fn), Sync); }
    void PostQuit() override { queue_.PostQuit(); }
    bool ProcessMessages(TPumpMode Mode) override { return queue_.ProcessMessages(Mode); }
    TMsgWaitResult MsgWait(TEvent& Event, uint32_t TimeoutMs) override
    {
        return queue_.MsgWait(Event, TimeoutMs);
    }
    void Run() override;
    std::size_t PendingCount() const { return queue_.PendingCount(); }

private:
    TThreadQueue queue_;
};

// What core code uses to reach the main thread. The main thread is the process's first thread
// unless SetMainThread named another.
class TMainThread
{
public:
    // Installs an implementation (nullptr: the built-in plain one). The caller keeps ownership.
    // Install at start, before other threads use the main thread.
    static void Install(TMainThreadImpl* Impl);
    // True when an implementation was installed: a program's event loop runs the main thread.
    static bool Installed();
    static TMainThreadImpl& Impl();
    static void SetMainThread(); // the calling thread becomes the main thread
    static TThreadId MainThreadId();
    static bool IsMainThread();

    // Queues Fn for the main loop (or a pmAll pump); returns at once.
    static void Post(std::function<void()> Fn);
    // Queues Fn as synchronised work without waiting (also run by pmPaint waits).
    static void Queue(std::function<void()> Fn);
    // Runs Fn on the main thread and blocks until it has run; on the main thread it runs at
    // once. An exception from Fn reaches the caller.
    static void Synchronize(std::function<void()> Fn);
    // Runs the pending synchronised work (main thread; elsewhere nothing).
    static void CheckSynchronize();

    // The wait primitives for the calling thread: the main thread uses the implementation;
    // any other thread uses its own queue (created on first use), which holds quits posted to
    // it with PostThreadQuit and work posted with PostToThread.
    static bool ProcessMessages(TPumpMode Mode);
    static TMsgWaitResult MsgWaitForEvent(TEvent& Event, uint32_t TimeoutMs);
    // Runs everything pending on the main thread (plain loop; main thread only).
    static void ProcessPending();
    // Main loop until PostQuit.
    static void Run();
    static void PostQuit();
    // Quit / work for another thread's queue; false when that thread has no queue (it never
    // pumped). The main thread's id goes to the implementation.
    static bool PostThreadQuit(TThreadId Thread);
    static bool PostToThread(TThreadId Thread, std::function<void()> Fn);
    // The reply wait of a remote call that does not read the transport itself, on any thread:
    // with pmNone it waits on Event alone; otherwise it loops: ProcessMessages(Mode) (a quit
    // ends the wait with QuitSeen and stays pending), then a wait for Event or new input; new
    // input sleeps 1 ms and loops. The timeout counts from the start, or from the last time
    // Activity (the request's activity mark, may be null) was found set: a timeout while the
    // mark is set clears it and starts the time again. TimeoutMs INFINITE waits without limit.
    static TReplyWaitResult WaitForReply(TEvent& Event, uint32_t TimeoutMs, TPumpMode Mode,
                                         std::atomic<bool>* Activity = nullptr);
    // Clears a quit pending for the calling thread (non-main threads; the main loop clears its own).
    static void ClearQuit();
    // Receives exceptions that escape posted or queued work run by a pump (default: a line on
    // standard error). Synchronize hands its exceptions back to the caller instead.
    static void SetExceptionHandler(std::function<void(std::exception_ptr)> Handler);
};

// Installs a main-thread implementation for the lifetime of this object (tests).
class TScopedMainThread
{
public:
    explicit TScopedMainThread(TMainThreadImpl& Impl) { TMainThread::Install(&Impl); }
    ~TScopedMainThread() { TMainThread::Install(nullptr); }
    TScopedMainThread(const TScopedMainThread&) = delete;
    TScopedMainThread& operator=(const TScopedMainThread&) = delete;
};

} // namespace kastelo
