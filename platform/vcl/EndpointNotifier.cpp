/*
 * Runs an endpoint's ProcessMessages from the Qt event loop when its descriptor becomes readable.
 */
#include "platform/vcl/EndpointNotifier.h"

#include <QSocketNotifier>

#include "platform/win/Messages.h"

namespace kastelo::vcl
{

TEndpointNotifier::TEndpointNotifier(TMessageEndpoint& Endpoint)
    : notifier_(std::make_unique<QSocketNotifier>(Endpoint.Fd(), QSocketNotifier::Read))
{
    // Captured by reference: the endpoint must outlive this notifier.
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [&Endpoint] { Endpoint.ProcessMessages(); });
}

// Defined here because deleting QSocketNotifier needs its complete type.
TEndpointNotifier::~TEndpointNotifier() = default;

} // namespace kastelo::vcl
