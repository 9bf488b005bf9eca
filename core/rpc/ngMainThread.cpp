#include "core/rpc/ngMainThread.h"

#include <chrono>
#include <deque>
#include <memory>
#include <thread>

namespace kastelo {

namespace {

// Main-thread work queue of the program without an event loop.
struct MainQueue {
    struct Item {
        std::function<void()> Work;
        bool Synchronised = false;
    };
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<Item> Items;
    std::thread::id Main = std::this_thread::get_id();

    bool HasWork(int mode)
    {
        for (const auto& i : Items)
            if (i.Synchronised || mode == 2)
                return true;
        return false;
    }
};

MainQueue& Queue()
{
    static MainQueue q;
    return q;
}

// Records the thread that runs static initialisation as the main thread.
[[maybe_unused]] const bool g_mainRecorded = (Queue(), true);

void Wake()
{
    MainQueue& q = Queue();
    { std::lock_guard<std::mutex> guard(q.Lock); }
    q.Changed.notify_all();
}

} // namespace

void TngEvent::Set()
{
    {
        std::lock_guard<std::mutex> guard(m_);
        set_ = true;
    }
    cv_.notify_all();
    Wake();
}

void TngEvent::Reset()
{
    std::lock_guard<std::mutex> guard(m_);
    set_ = false;
}

bool TngEvent::IsSet() const
{
    std::lock_guard<std::mutex> guard(m_);
    return set_;
}

bool TngEvent::WaitFor(int timeout)
{
    std::unique_lock<std::mutex> guard(m_);
    if (timeout < 0) {
        cv_.wait(guard, [&] { return set_; });
        return true;
    }
    return cv_.wait_for(guard, std::chrono::milliseconds(timeout), [&] { return set_; });
}

namespace ngMain {

bool IsMainThread()
{
    return std::this_thread::get_id() == Queue().Main;
}

void Post(std::function<void()> work)
{
    MainQueue& q = Queue();
    {
        std::lock_guard<std::mutex> guard(q.Lock);
        q.Items.push_back({std::move(work), false});
    }
    q.Changed.notify_all();
}

void Synchronize(std::function<void()> work)
{
    if (IsMainThread()) {
        work();
        return;
    }
    auto done = std::make_shared<TngEvent>();
    MainQueue& q = Queue();
    {
        std::lock_guard<std::mutex> guard(q.Lock);
        q.Items.push_back({[work = std::move(work), done] {
                               struct Signal {
                                   TngEvent& e;
                                   ~Signal() { e.Set(); }
                               } signal{*done};
                               work();
                           },
                           true});
    }
    q.Changed.notify_all();
    done->WaitFor(-1);
}

void ProcessMessages(int mode)
{
    if (mode == 0 || !IsMainThread())
        return;
    MainQueue& q = Queue();
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> guard(q.Lock);
            for (auto it = q.Items.begin(); it != q.Items.end(); ++it) {
                if (it->Synchronised || mode == 2) {
                    work = std::move(it->Work);
                    q.Items.erase(it);
                    break;
                }
            }
        }
        if (!work)
            return;
        work();
    }
}

bool WaitEventOrWork(TngEvent& event, int timeout, int mode)
{
    if (!IsMainThread() || mode == 0)
        return event.WaitFor(timeout);
    MainQueue& q = Queue();
    std::unique_lock<std::mutex> guard(q.Lock);
    auto ready = [&] { return event.IsSet() || q.HasWork(mode); };
    if (timeout < 0)
        q.Changed.wait(guard, ready);
    else
        q.Changed.wait_for(guard, std::chrono::milliseconds(timeout), ready);
    return event.IsSet();
}

} // namespace ngMain

} // namespace kastelo
