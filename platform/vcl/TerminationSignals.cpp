/*
 * Carries a signal from its handler to the Qt event loop through a non-blocking pipe. The handler
 * writes one byte to the descriptor in g_writeFd, the socket notifier sees the read end become
 * readable, and Drain empties the pipe and calls the callback as ordinary code. g_writeFd also
 * serves as the lock that admits one watcher at a time.
 */
#include "platform/vcl/TerminationSignals.h"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace kastelo::vcl
{

namespace
{

// The header spells these numbers out without <csignal>; the build stops where they differ.
static_assert(SIGTERM == 15 && SIGINT == 2 && SIGHUP == 1);
// The handler reads it: only a lock-free atomic is safe there.
static_assert(std::atomic<int>::is_always_lock_free);

// The pipe's write end, read by the handler; -1 while no watcher lives.
std::atomic<int> g_writeFd{-1};

extern "C" void OnTerminationSignal(int Signal)
{
    // write may change errno, and the interrupted code may be just about to read its own value.
    const int saved = errno;
    const int fd = g_writeFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char b = static_cast<unsigned char>(Signal);
        // A full pipe already holds a wake-up: losing this byte loses nothing.
        [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
    }
    errno = saved;
}

} // namespace

struct TTerminationSignals::TSaved {
    struct sigaction Old[std::size(TTerminationSignals::Signals)];
    int WriteFd = -1;
};

TTerminationSignals::TTerminationSignals(std::function<void(int)> OnSignal)
    : onSignal_(std::move(OnSignal)), saved_(std::make_unique<TSaved>())
{
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("Cannot create the signal pipe.");
    int expected = -1;
    // Claims the slot only if it still holds -1, so a second watcher closes its own pipe and
    // throws, leaving the first one's untouched.
    if (!g_writeFd.compare_exchange_strong(expected, fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::logic_error("Termination signals are already watched.");
    }
    readFd_ = fds[0];
    saved_->WriteFd = fds[1];
    notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { Drain(); });
    struct sigaction sa {
    };
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Installed last: by now the pipe, the published descriptor and the notifier are ready for a
    // first signal.
    for (size_t i = 0; i < std::size(Signals); ++i)
        ::sigaction(Signals[i], &sa, &saved_->Old[i]);
}

TTerminationSignals::~TTerminationSignals()
{
    // The reverse order of the constructor: the old actions return first, then the descriptor is
    // withdrawn, and the pipe is closed only after the notifier that watches it is gone.
    for (size_t i = 0; i < std::size(Signals); ++i)
        ::sigaction(Signals[i], &saved_->Old[i], nullptr);
    g_writeFd.store(-1);
    notifier_.reset();
    ::close(saved_->WriteFd);
    ::close(readFd_);
}

void TTerminationSignals::Drain()
{
    unsigned char buf[64];
    int last = 0;
    // Reads until the pipe is empty and keeps the newest byte: with 15 and then 2 waiting, the
    // callback runs once, with 2.
    for (;;) {
        const ssize_t n = ::read(readFd_, buf, sizeof buf);
        if (n > 0) {
            last = buf[n - 1];
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // Several signals in a row start one close.
    if (last != 0 && onSignal_) onSignal_(last);
}

} // namespace kastelo::vcl
