#pragma once
// SIGTERM, SIGINT and SIGHUP as events of the Qt main loop, so that they end the program the way
// its own Exit does.
#include <functional>
#include <memory>

class QSocketNotifier;

namespace kastelo::vcl
{

// While it lives, the three signals no longer end the process: the handler only writes the
// signal's number to a pipe (async-signal-safe), and OnSignal runs with that number from the
// event loop of the thread that created the watcher. One watcher at a time; the previous
// actions come back when it goes.
class TTerminationSignals
{
public:
    explicit TTerminationSignals(std::function<void(int Signal)> OnSignal);
    ~TTerminationSignals();
    TTerminationSignals(const TTerminationSignals&) = delete;
    TTerminationSignals& operator=(const TTerminationSignals&) = delete;

    // The signals watched.
    static constexpr int Signals[] = {15 /* SIGTERM */, 2 /* SIGINT */, 1 /* SIGHUP */};

private:
    void Drain();

    std::function<void(int)> onSignal_;
    int readFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    struct TSaved;
    std::unique_ptr<TSaved> saved_;
};

} // namespace kastelo::vcl
