/*
 * Builds EC keys and X.509 certificates in memory with OpenSSL. MakeCert signs a certificate with
 * its own key or under an issuer, so a chain is made from the top down: the CA certificate first,
 * then the certificates that its key signs. A failed key generation, extension or signature is
 * thrown as std::runtime_error.
 */
#include "tests/core/ssl/TestCerts.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

namespace kastelo::test
{

EvpPkeyPtr MakeKey()
{
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

X509Ptr MakeCert(EVP_PKEY* Key, const CertOptions& Options, X509* IssuerCert, EVP_PKEY* IssuerKey)
{
    // Counts on across calls, so two certificates of one issuer differ in serial number; calls
    // must not overlap in several threads.
    static long serial = 1;
    X509Ptr cert(X509_new());
    // The field counts from zero: 2 means version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), Key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (!Options.Organisation.empty())
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(Options.Organisation.c_str()), -1,
                                   -1, 0);
    for (const auto& cn : Options.CommonNames)
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // The issuer name is copied, so a self-signed certificate needs its subject complete by now.
    X509_set_issuer_name(cert.get(), IssuerCert ? X509_get_subject_name(IssuerCert) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, IssuerCert ? IssuerCert : cert.get(), cert.get(), nullptr, nullptr, 0);
    auto addExt = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext) throw std::runtime_error("extension failed: " + value);
        // The certificate stores its own copy, so ext is still freed here.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    };
    addExt(NID_basic_constraints, Options.IsCa ? "critical,CA:TRUE" : "CA:FALSE");
    if (Options.IsCa) addExt(NID_key_usage, "critical,keyCertSign,cRLSign");
    std::string san;
    for (const auto& d : Options.DnsNames)
        san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : Options.IpAddresses)
        san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) addExt(NID_subject_alt_name, san);

    // Signing comes last because the signature covers all the fields set above.
    if (!X509_sign(cert.get(), IssuerKey ? IssuerKey : Key, EVP_sha256()))
        throw std::runtime_error("sign failed");
    return cert;
}

} // namespace kastelo::test
