#pragma once
#include "platform/rtl/Exception.h"
#include "platform/rtl/Wipe.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kastelo
{

// An OpenSSL failure: the collected error texts and the first packed error code of the queue.
class ESslException : public Exception
{
public:
    ESslException(std::string message, unsigned long code) : Exception(std::move(message)), code_(code) {}
    unsigned long Code() const noexcept { return code_; }

private:
    unsigned long code_;
};

inline constexpr std::string_view kCannotLoadOpenSSL = "Cannot load OpenSSL library files.";
inline constexpr std::string_view kRandBytesNotSupported = "RAND_bytes is not supported.";
inline constexpr std::string_view kUnableToDecodeDER = "Unable to decode DER certificate.";
// Bytes from the system source that seed OpenSSL's generator when the extras are bound.
inline constexpr std::size_t kRandomSeedBytes = 64;

struct X509Deleter {
    void operator()(X509* p) const { X509_free(p); }
};
struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// Installs the wiping allocator as OpenSSL's allocator (before anything else of OpenSSL runs) and
// initialises libssl. False when the allocator could not be installed or OpenSSL not initialised;
// the caller then refuses to connect with kCannotLoadOpenSSL. Later calls return the first result.
bool LoadOpenSSL();

// Marks the extra functions as bound and seeds OpenSSL's generator with kRandomSeedBytes from the
// system. False when OpenSSL could not be loaded. Once true, it stays true.
bool BindOpenSSLExtras();
bool OpenSSLExtrasBound();

// Count random bytes: OpenSSL's generator once the extras are bound, the system's before.
void GetRandomBytes(void* Buffer, std::size_t Count);
// Count random bytes from the kernel (SysRandomBytes). Raises kastelo::Exception with the cause.
void SystemRandomBytes(void* Buffer, std::size_t Count);
// Test seam: replaces SystemRandomBytes' source (nullptr restores the kernel's).
using TRandomSource = void (*)(void* Buffer, std::size_t Count);
void SetSystemRandomSourceForTest(TRandomSource Source);

// OpenSSL's text for one packed error code.
std::string SslErrorString(unsigned long Code);
// Drains the error queue; raises ESslException with the texts (no separator) and the first code
// when the queue held anything.
void CheckSslErrors();

// PEM text of a certificate; unencrypted PEM text of a private key.
std::string X509ToPEM(X509* Certificate);
SecureString PrivateKeyToPEM(EVP_PKEY* Key);
// DER bytes of a certificate.
std::string X509ToDER(X509* Certificate);
// PEM text of one DER certificate; "Unable to decode DER certificate." for bad input.
std::string DERToPEM(const void* DerBytes, std::size_t Length);
std::string DERToPEM(std::string_view Der);
// The first certificate of a PEM text; raises ESslException when there is none.
X509Ptr LoadCertificatePEM(std::string_view PemText);

// Asks for another password: set Password and return, or set Abort to give up.
using TPasswordEvent = std::function<void(SecureString& Password, bool& Abort)>;

// Reads a private key from PEM text. A wrong password calls OnPassword (when given) for another
// one until the key is read or the callback aborts (result: no key). OpenSSL never prompts.
EvpPkeyPtr LoadPrivateKeyPEM(std::string_view PemText, std::string_view Password,
                             const TPasswordEvent& OnPassword = {});

// Reads a PKCS#12 blob: KeyPem gets the private key, CertPem the certificate followed by the
// other certificates of the blob. A wrong password calls OnPassword (when given) for another one
// until it is right or the callback aborts (outputs empty). Data that is not PKCS#12 leaves both
// outputs empty.
void LoadPKCS12(std::string_view Data, std::string& CertPem, SecureString& KeyPem,
                const TPasswordEvent& OnPassword, std::string_view Password);
// A PKCS#12 blob of a certificate (with optional further certificates in CertPem) and its key.
std::string CreatePKCS12(std::string_view CertPem, std::string_view KeyPem, std::string_view Password,
                         const std::string& FriendlyName = {});

// The system's trusted root certificates as one PEM text ($SSL_CERT_FILE, else OpenSSL's default
// certificate file); empty when there are none.
std::string GetRootCertificatesPEM();

// The whole file as a string; raises kastelo::Exception when it cannot be read.
std::string LoadStrFromFile(const std::string& FileName);
// Creates or overwrites the file with the bytes of S.
void SaveStrToFile(const std::string& FileName, std::string_view S);

} // namespace kastelo
