#pragma once
// A private D-Bus session bus (dbus-daemon) in a private runtime folder, with the accessibility
// bus started on it, for tests where programs read each other's windows through accessibility.
// It ends with this object, which puts XDG_RUNTIME_DIR back; the accessibility bus launcher ends
// with the bus.
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "tests/support/TempDir.h"

namespace kastelo::test
{

class TSessionBus
{
public:
    // Starts the bus and waits up to TimeoutMs for its address; then asks it for the
    // accessibility bus, which starts that bus. Address() is empty and Error() says why when
    // either failed.
    explicit TSessionBus(int TimeoutMs = 10000);
    ~TSessionBus();
    TSessionBus(const TSessionBus&) = delete;
    TSessionBus& operator=(const TSessionBus&) = delete;

    const std::string& Address() const { return address_; }
    const std::string& Error() const { return error_; }
    std::string RuntimeDir() const { return runtime_->path().string(); }

private:
    std::unique_ptr<TempDir> runtime_;
    std::optional<std::string> oldRuntimeDir_;
    pid_t pid_ = -1;
    std::string address_;
    std::string error_;
};

} // namespace kastelo::test
