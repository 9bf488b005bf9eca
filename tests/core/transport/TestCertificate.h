/*
 * Makes a throwaway P-256 certificate for TLS tests and hands it out in two forms: PEM files that
 * a transport can load, and the DER bytes for computing a fingerprint to compare with.
 */
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kastelo::test
{

// A self-signed certificate for "localhost" and its key, written as PEM files.
struct TTestCertificate {
    std::string CertFile, KeyFile;
    std::vector<uint8_t> Der;
};

// The folder must exist and be writable. The key is written without encryption, so loading it
// takes no password.
inline TTestCertificate MakeTestCertificate(const std::string& folder)
{
    TTestCertificate out;
    out.CertFile = folder + "/cert.pem";
    out.KeyFile = folder + "/key.pem";
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    // Subject and issuer are equal in a self-signed certificate; the name is copied, so CN is
    // added first.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen(out.CertFile.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(out.KeyFile.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    // Given a null pointer, i2d_X509 allocates the buffer itself, and it has to be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    out.Der.assign(der, der + len);
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

} // namespace kastelo::test
