#pragma once
// A private X server (Xvfb) for tests that need a real X11 display: it picks a free display
// itself (-displayfd), listens on no TCP port, and ends with this object or, should the test
// process die first, when its last client leaves.
#include <string>
#include <sys/types.h>

namespace kastelo::test
{

class TXvfbServer
{
public:
    // Starts Xvfb and waits up to TimeoutMs for it to report its display. When it cannot start,
    // Display() is empty and Error() says why.
    explicit TXvfbServer(int TimeoutMs = 10000);
    ~TXvfbServer();
    TXvfbServer(const TXvfbServer&) = delete;
    TXvfbServer& operator=(const TXvfbServer&) = delete;

    // ":N", or empty when the server did not start.
    const std::string& Display() const { return display_; }
    const std::string& Error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

} // namespace kastelo::test
