#pragma once
#include <memory>

class QSocketNotifier;

namespace kastelo
{
class TMessageEndpoint;
}

namespace kastelo::vcl
{

// Serves a message endpoint from the Qt event loop of the thread that creates it: whenever a
// datagram waits, the endpoint's messages are handled there.
class TEndpointNotifier
{
public:
    explicit TEndpointNotifier(TMessageEndpoint& Endpoint);
    ~TEndpointNotifier();
    TEndpointNotifier(const TEndpointNotifier&) = delete;
    TEndpointNotifier& operator=(const TEndpointNotifier&) = delete;

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace kastelo::vcl
