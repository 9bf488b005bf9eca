/*
 * Opens the listening transports that the options ask for and, when there are several, puts them
 * behind one transport. The maker functions return transports on which Listen has already been
 * called. The set owns its listeners and shares the waiting time of an Accept among them in
 * rotation.
 */
#include "tests/peer/PeerListeners.h"

#include <algorithm>

#include "core/session/ClientUtils.h"
#include "core/transport/ngMemoryTransport.h"
#include "core/transport/ngTCPTransport.h"

namespace kastelo::peer
{

TPeerListenerSet::TPeerListenerSet(std::vector<std::unique_ptr<TngTransport>> listeners)
    : listeners_(std::move(listeners))
{
    // MakePeerListener adds the TCP listener first, so the set reports the TCP port.
    if (!listeners_.empty()) SetPort(listeners_.front()->Port());
}

TPeerListenerSet::~TPeerListenerSet()
{
    Disconnect();
}

void TPeerListenerSet::Disconnect()
{
    for (auto& l : listeners_)
        l->Close();
    // With the list empty, Accept returns null at once and a second Disconnect does nothing.
    listeners_.clear();
}

std::unique_ptr<TngTransport> TPeerListenerSet::Accept(int timeout)
{
    if (listeners_.empty()) return nullptr;
    // A timeout of 100 with two listeners gives each 50. The minimum of 1 applies when the
    // division yields 0.
    const int slice = std::max(1, timeout / static_cast<int>(listeners_.size()));
    for (size_t i = 0; i < listeners_.size(); ++i) {
        TngTransport& l = *listeners_[next_];
        // Moved on before the wait, so the next call starts behind the listener that delivered,
        // and a busy one cannot starve the others.
        next_ = (next_ + 1) % listeners_.size();
        if (auto t = l.Accept(slice)) return t;
    }
    return nullptr;
}

std::unique_ptr<TngTransport> MakeTlsListener(const std::string& host, const std::string& port,
                                              const std::string& certFile, const std::string& keyFile)
{
    auto settings = std::make_shared<TngTlsSettings>();
    settings->CertificateFile = certFile;
    settings->PrivateKeyFile = keyFile;
    auto t = std::make_unique<TngTCPTransport>();
    t->SetHost(host);
    t->SetPort(port);
    t->UseTLS = true;
    t->SetTlsSettings(settings);
    t->Listen();
    return t;
}

std::unique_ptr<TngTransport> MakeMemoryListener(const std::string& name)
{
    auto t = std::make_unique<TngMemoryTransport>();
    t->SessionLocal = true;
    t->SetPort(name);
    t->Listen();
    return t;
}

std::unique_ptr<TngTransport> MakePeerListener(const TPeerOptions& opts)
{
    std::vector<std::unique_ptr<TngTransport>> listeners;
    if (!opts.TlsCert.empty()) {
        listeners.push_back(MakeTlsListener(opts.Host, opts.Port, opts.TlsCert, opts.TlsKey));
    } else {
        auto t = std::make_unique<TngTCPTransport>();
        t->SetHost(opts.Host);
        t->SetPort(opts.Port);
        t->Listen();
        listeners.push_back(std::move(t));
    }
    if (!opts.MemoryPort.empty()) listeners.push_back(MakeMemoryListener(opts.MemoryPort));
    // A single listener is returned as it is and gets the full timeout.
    if (listeners.size() == 1) return std::move(listeners.front());
    return std::make_unique<TPeerListenerSet>(std::move(listeners));
}

std::string PeerFingerprintText(const std::string& certFile)
{
    return FingerprintText(CertificateFileFingerprint(certFile));
}

} // namespace kastelo::peer
