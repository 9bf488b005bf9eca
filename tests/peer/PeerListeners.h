#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/rpc/ngTransport.h"
#include "tests/peer/PeerOptions.h"

namespace kastelo::peer
{

// Several listening transports served as one: Accept polls each in turn. Port() is the first
// listener's port.
class TPeerListenerSet : public TngTransport
{
public:
    explicit TPeerListenerSet(std::vector<std::unique_ptr<TngTransport>> listeners);
    ~TPeerListenerSet() override;

    void Connect() override {}
    void Disconnect() override;
    void Listen() override {}
    std::unique_ptr<TngTransport> Accept(int timeout) override;
    int RecvBuffer(void*, int) override { return 0; }
    int SendBuffer(const void*, int) override { return 0; }
    std::unique_ptr<TngTransport> Create() const override { return nullptr; }
    bool CanRead(int) override { return false; }
    bool CanWrite(int) override { return false; }

private:
    std::vector<std::unique_ptr<TngTransport>> listeners_;
    size_t next_ = 0;
};

// A TLS listener with the certificate and key of PEM files.
std::unique_ptr<TngTransport> MakeTlsListener(const std::string& host, const std::string& port,
                                              const std::string& certFile, const std::string& keyFile);
// A shared-memory listener on the port name (objects in the caller's session).
std::unique_ptr<TngTransport> MakeMemoryListener(const std::string& name);
// The listeners the options ask for: TCP (plain or TLS) and, with --memory-port, shared memory.
std::unique_ptr<TngTransport> MakePeerListener(const TPeerOptions& opts);
// The fingerprint text of the certificate in a PEM file, as the session client compares it.
std::string PeerFingerprintText(const std::string& certFile);

} // namespace kastelo::peer
