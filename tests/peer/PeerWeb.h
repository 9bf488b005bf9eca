#pragma once
#include <string>

#include "platform/ole/Variant.h"

namespace kastelo::peer
{

class TPeerModel;

// The server's Web interface: its state, started and stopped ("GetWebInfo", "WebServerActive"),
// and its TLS certificate, either self-signed and made here with OpenSSL ("GenerateWebCert") or
// given by the client as certificate and key ("SetWebCert"), which must belong together. All of
// it needs "System administrator". The status texts are the stand-in's own.
// Control method "Peer.Web.Certificate" -> [certificate PEM, key PEM] as stored.
class TPeerWeb
{
public:
    static constexpr const char* NoDomainMessage = "No domain specified.";
    static constexpr const char* BadCertificateMessage = "The certificate cannot be read.";
    static constexpr const char* BadKeyMessage = "The private key cannot be read.";
    static constexpr const char* KeyMismatchMessage = "The private key does not match the certificate.";
    static constexpr const char* NoCertificateMessage = "The Web server has no usable TLS certificate.";
    static constexpr const char* RunningText = "The Web server is running.";
    static constexpr const char* StoppedText = "The Web server is stopped.";
    static constexpr int CertificateDays = 365;

    explicit TPeerWeb(TPeerModel& model);

private:
    void AddMethods();
    Variant Info() const;
    // Checks that the key belongs to the certificate and keeps both with the certificate's
    // domain and expiry; raises EPeerError with the cause otherwise.
    void Install(const std::string& certPem, const std::string& keyPem);

    TPeerModel& model_;
    bool running_ = false;
    std::string certPem_, keyPem_, domain_, expires_ = "-";
};

} // namespace kastelo::peer
