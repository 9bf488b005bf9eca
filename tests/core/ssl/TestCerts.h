#pragma once
#include "core/ssl/SslUtils.h"

#include <string>
#include <vector>

namespace kastelo::test
{

// Keys and certificates made in the test process.
EvpPkeyPtr MakeKey();

struct CertOptions {
    std::vector<std::string> CommonNames; // subject CN entries, in order
    std::string Organisation;             // subject O, when not empty
    std::vector<std::string> DnsNames;    // subjectAltName DNS entries
    std::vector<std::string> IpAddresses; // subjectAltName IP entries (dotted IPv4)
    bool IsCa = false;
};

// A certificate for Key, signed by IssuerKey under IssuerCert (self-signed when IssuerCert is null).
X509Ptr MakeCert(EVP_PKEY* Key, const CertOptions& Options, X509* IssuerCert = nullptr,
                 EVP_PKEY* IssuerKey = nullptr);

} // namespace kastelo::test
