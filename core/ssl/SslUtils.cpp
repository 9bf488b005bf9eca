/*
 * Wraps OpenSSL for the rest of the program: start-up, random bytes, conversion of certificates
 * and keys between PEM, DER and PKCS#12, and whole-file reads and writes. Conversions pass text
 * through memory BIOs, and smart pointers own the OpenSSL objects they hand on. Failures surface
 * through OpenSSL's per-thread error queue, which CheckSslErrors drains into an ESslException;
 * loaders therefore clear the queue around their reads, or an old entry would be taken for a new
 * failure. Password-protected input goes through PasswordCallback or a retry loop around the
 * caller's event. LoadOpenSSL has to run before other OpenSSL use, because it installs the
 * allocator.
 */
#include "core/ssl/SslUtils.h"

#include "core/memory/WipeMem.h"
#include "platform/rtl/SysRandom.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/proverr.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

namespace kastelo
{

namespace
{

// Goes from false to true once and is never reset; GetRandomBytes picks its generator by it.
std::atomic<bool> gExtrasBound{false};
// Null means the kernel source; otherwise SystemRandomBytes calls this function instead.
std::atomic<TRandomSource> gRandomSource{nullptr};

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr NewMemBio()
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Raises with OpenSSL's own text when the queue holds one; the next line covers a failure that
    // queued nothing.
    if (!bio) CheckSslErrors();
    if (!bio) throw ESslException("BIO_new failed.", 0);
    return bio;
}

BioPtr MemBioOf(std::string_view data)
{
    // BIO_write takes an int length, so a larger size would not survive the cast below.
    if (data.size() > 0x7FFFFFFF) throw ESslException("The data is too large.", 0);
    BioPtr bio = NewMemBio();
    if (!data.empty() && BIO_write(bio.get(), data.data(), int(data.size())) != int(data.size())) {
        CheckSslErrors();
        throw ESslException("BIO_write failed.", 0);
    }
    return bio;
}

// Reads everything pending in a memory BIO.
template <class S = std::string> S ReadPending(BIO* bio)
{
    // S is the caller's choice so that a private key lands directly in a SecureString and never
    // passes through a plain string.
    S out;
    std::size_t pending = BIO_ctrl_pending(bio);
    out.resize(pending);
    int n = pending ? BIO_read(bio, out.data(), int(pending)) : 0;
    CheckSslErrors();
    // BIO_read returns zero or a negative number when it delivers nothing; both become an empty
    // result.
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
}

// Reason numbers are only unique within one OpenSSL library, so each is compared together with its
// library. The same wrong password can be reported by the provider, PEM, EVP or PKCS12 layer,
// depending on how the data is encrypted.
bool IsWrongPasswordCode(unsigned long code)
{
    int lib = ERR_GET_LIB(code), reason = ERR_GET_REASON(code);
    return (lib == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT) ||
           (lib == ERR_LIB_PEM && (reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ)) ||
           (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) ||
           (lib == ERR_LIB_PKCS12 &&
            (reason == PKCS12_R_MAC_VERIFY_FAILURE || reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR));
}

// Passed to OpenSSL as the callback's user pointer. Password is borrowed and must outlive the
// read; null refuses encrypted input.
struct PasswordContext {
    const SecureString* Password;
    bool Asked = false;
};

// Hands the current password to OpenSSL; it never falls back to asking on a terminal.
int PasswordCallback(char* buf, int size, int /*rwflag*/, void* u)
{
    auto* ctx = static_cast<PasswordContext*>(u);
    // Set before the checks, so a refused password also counts as asked and LoadPrivateKeyPEM can
    // offer another try.
    ctx->Asked = true;
    // A password longer than OpenSSL's buffer is refused, not cut short: 1025 bytes for a size of
    // 1024 gives -1. The returned length delimits the password, so no terminator is copied.
    if (!ctx->Password || size <= 0 || ctx->Password->size() > std::size_t(size)) return -1;
    std::memcpy(buf, ctx->Password->data(), ctx->Password->size());
    return int(ctx->Password->size());
}

void FreeX509Stack(STACK_OF(X509) * stack)
{
    sk_X509_pop_free(stack, X509_free);
}

} // namespace

bool LoadOpenSSL()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        // OpenSSL accepts a replacement allocator only before its first allocation, hence this
        // comes ahead of OPENSSL_init_ssl. On failure ok stays false for the life of the process.
        if (!InstallOpenSSLWipingAllocator()) return;
        ok = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
    });
    return ok;
}

bool BindOpenSSLExtras()
{
    if (gExtrasBound.load()) return true;
    if (!LoadOpenSSL()) return false;
    static std::mutex m;
    std::lock_guard lock(m);
    // Checked again under the lock: a thread that waited here while another did the binding must
    // not repeat it.
    if (gExtrasBound.load()) return true;
    gExtrasBound.store(true);
    unsigned char seed[kRandomSeedBytes];
    SystemRandomBytes(seed, sizeof seed);
    RAND_seed(seed, int(sizeof seed));
    // OPENSSL_cleanse is used because a plain memset on a buffer about to go out of scope may be
    // optimised away.
    OPENSSL_cleanse(seed, sizeof seed);
    return true;
}

bool OpenSSLExtrasBound()
{
    return gExtrasBound.load();
}

void SetSystemRandomSourceForTest(TRandomSource Source)
{
    gRandomSource.store(Source);
}

void SystemRandomBytes(void* Buffer, std::size_t Count)
{
    if (TRandomSource src = gRandomSource.load()) {
        src(Buffer, Count);
        return;
    }
    SysRandomBytes(Buffer, Count);
}

void GetRandomBytes(void* Buffer, std::size_t Count)
{
    if (!gExtrasBound.load()) {
        SystemRandomBytes(Buffer, Count);
        return;
    }
    auto* p = static_cast<unsigned char*>(Buffer);
    while (Count > 0) {
        // RAND_bytes takes an int count, so large requests are split. A Count of 0x50000000 takes
        // two passes, 0x40000000 and then 0x10000000 bytes.
        int n = Count > 0x40000000 ? 0x40000000 : int(Count);
        int r = RAND_bytes(p, n);
        if (r == -1) throw ESslException(std::string(kRandBytesNotSupported), ERR_peek_error());
        if (r == 0) {
            CheckSslErrors();
            throw ESslException("RAND_bytes failed.", 0);
        }
        p += n;
        Count -= std::size_t(n);
    }
}

std::string SslErrorString(unsigned long Code)
{
    char buf[256];
    ERR_error_string_n(Code, buf, sizeof buf);
    return std::string(buf, strnlen(buf, sizeof buf));
}

// Takes the oldest entry first, so the exception's code is that of the earliest error, usually the
// root cause. The queue is empty afterwards, whether or not this throws.
void CheckSslErrors()
{
    unsigned long first = 0;
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        if (!first) first = code;
        text += SslErrorString(code);
    }
    if (!text.empty()) throw ESslException(text, first);
}

std::string X509ToPEM(X509* Certificate)
{
    BioPtr bio = NewMemBio();
    PEM_write_bio_X509(bio.get(), Certificate);
    // The write's return value is not looked at; a failure shows up as an entry in the error
    // queue.
    CheckSslErrors();
    return ReadPending(bio.get());
}

SecureString PrivateKeyToPEM(EVP_PKEY* Key)
{
    BioPtr bio = NewMemBio();
    // The null cipher makes OpenSSL write the key unencrypted, so the result has to stay in wiped
    // memory.
    PEM_write_bio_PrivateKey(bio.get(), Key, nullptr, nullptr, 0, nullptr, nullptr);
    CheckSslErrors();
    return ReadPending<SecureString>(bio.get());
}

std::string X509ToDER(X509* Certificate)
{
    // With a null pointer i2d_X509 allocates the buffer itself; it must go back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_X509(Certificate, &der);
    if (len < 0) {
        CheckSslErrors();
        throw ESslException("Unable to encode the certificate.", 0);
    }
    std::string out(reinterpret_cast<char*>(der), std::size_t(len));
    OPENSSL_free(der);
    return out;
}

std::string DERToPEM(const void* DerBytes, std::size_t Length)
{
    const auto* p = static_cast<const unsigned char*>(DerBytes);
    // d2i_X509 takes a long and advances the pointer it is given, hence the local copy p. An
    // oversized Length yields a null certificate and ends in the same error as undecodable bytes.
    X509Ptr cert(Length <= 0x7FFFFFFF ? d2i_X509(nullptr, &p, long(Length)) : nullptr);
    if (!cert) {
        ERR_clear_error();
        throw ESslException(std::string(kUnableToDecodeDER), 0);
    }
    return X509ToPEM(cert.get());
}

std::string DERToPEM(std::string_view Der)
{
    return DERToPEM(Der.data(), Der.size());
}

X509Ptr LoadCertificatePEM(std::string_view PemText)
{
    BioPtr bio = MemBioOf(PemText);
    // No password is available here, so the callback refuses an encrypted block.
    PasswordContext ctx{nullptr};
    ERR_clear_error();
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, PasswordCallback, &ctx));
    if (cert) {
        ERR_clear_error();
        return cert;
    }
    CheckSslErrors();
    throw ESslException("No certificate found.", 0);
}

EvpPkeyPtr LoadPrivateKeyPEM(std::string_view PemText, std::string_view Password,
                             const TPasswordEvent& OnPassword)
{
    SecureString current(Password);
    for (;;) {
        // Each attempt consumes the BIO, so every pass starts with a fresh one over the same text.
        // ctx points at current, which OnPassword changes in place before the next pass.
        BioPtr bio = MemBioOf(PemText);
        PasswordContext ctx{&current};
        ERR_clear_error();
        EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback, &ctx));
        if (key) {
            ERR_clear_error(); // decoders that were tried and did not apply may leave entries
            return key;
        }
        try {
            CheckSslErrors();
            throw ESslException("Unable to read the private key.", 0);
        } catch (const ESslException& e) {
            // With the callback asked, a failure means the password did not open the key.
            if (!OnPassword || !(ctx.Asked || IsWrongPasswordCode(e.Code()))) throw;
            bool abort = false;
            OnPassword(current, abort);
            // Giving up is not an error: the caller gets a null key and must test for it.
            if (abort) return nullptr;
        }
    }
}

void LoadPKCS12(std::string_view Data, std::string& CertPem, SecureString& KeyPem,
                const TPasswordEvent& OnPassword, std::string_view Password)
{
    // Outputs are emptied first, so each early return below leaves them empty and no old key
    // survives.
    CertPem.clear();
    KeyPem.WipeBuffer();
    BioPtr bio = MemBioOf(Data);
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(bio.get(), nullptr), PKCS12_free);
    if (!p12) {
        ERR_clear_error();
        return;
    }
    SecureString current(Password);
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawCa = nullptr;
    for (;;) {
        // The blob is decoded once and parsed again for each password; stale errors and pointers
        // from the previous pass must not reach this one.
        ERR_clear_error();
        rawKey = nullptr;
        rawCert = nullptr;
        rawCa = nullptr;
        PKCS12_parse(p12.get(), current.c_str(), &rawKey, &rawCert, &rawCa);
        try {
            CheckSslErrors();
            break;
        } catch (const ESslException& e) {
            // A complaint that key and certificate do not match is tolerated as long as both were
            // delivered; the queue has already been drained by then.
            bool mismatch = ERR_GET_LIB(e.Code()) == ERR_LIB_X509 &&
                            ERR_GET_REASON(e.Code()) == X509_R_KEY_VALUES_MISMATCH;
            if (mismatch && rawKey && rawCert) break;
            // The raw pointers get owners only after the loop, so a failed pass must free them
            // here before a retry, return or rethrow. The free functions accept null.
            EVP_PKEY_free(rawKey);
            X509_free(rawCert);
            FreeX509Stack(rawCa);
            // Narrower than in LoadPrivateKeyPEM: only the PKCS12 library's own codes, such as a
            // failed MAC check, lead to another password. Other errors are rethrown.
            if (!(ERR_GET_LIB(e.Code()) == ERR_LIB_PKCS12 && IsWrongPasswordCode(e.Code())) || !OnPassword)
                throw;
            bool abort = false;
            OnPassword(current, abort);
            if (abort) return;
        }
    }
    EvpPkeyPtr key(rawKey);
    X509Ptr cert(rawCert);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> ca(rawCa, FreeX509Stack);
    // Without a private key both outputs stay empty, even if the blob holds certificates.
    if (!key) return;
    // A certificate that does not belong to the key is left among the others: take the first.
    if (!cert && ca && sk_X509_num(ca.get()) > 0) cert.reset(sk_X509_shift(ca.get()));
    // Shifting the first certificate off the stack above keeps the loop below from writing it
    // twice. sk_X509_value only lends its entries; ca still frees them.
    KeyPem = PrivateKeyToPEM(key.get());
    if (cert) CertPem = X509ToPEM(cert.get());
    for (int i = 0; ca && i < sk_X509_num(ca.get()); ++i)
        CertPem += X509ToPEM(sk_X509_value(ca.get(), i));
}

std::string CreatePKCS12(std::string_view CertPem, std::string_view KeyPem, std::string_view Password,
                         const std::string& FriendlyName)
{
    // No password event is passed, so a key that cannot be opened raises. Success also leaves the
    // error queue empty, which the check after the certificate read relies on.
    EvpPkeyPtr key = LoadPrivateKeyPEM(KeyPem, {});
    BioPtr bio = MemBioOf(CertPem);
    PasswordContext ctx{nullptr};
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, PasswordCallback, &ctx));
    CheckSslErrors();
    if (!cert) throw ESslException("No certificate found.", 0);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> ca(sk_X509_new_null(), FreeX509Stack);
    // The first certificate is the key's own; the following ones go into the stack, which takes
    // ownership of each.
    while (X509* more = PEM_read_bio_X509(bio.get(), nullptr, PasswordCallback, &ctx))
        sk_X509_push(ca.get(), more);
    ERR_clear_error(); // the end of the PEM text
    // The temporary SecureString lives until the whole expression ends, so its c_str stays valid
    // during the call. The zeros select OpenSSL's default algorithms and iteration counts.
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
        PKCS12_create(SecureString(Password).c_str(), FriendlyName.empty() ? nullptr : FriendlyName.c_str(),
                      key.get(), cert.get(), sk_X509_num(ca.get()) ? ca.get() : nullptr, 0, 0, 0, 0, 0),
        PKCS12_free);
    CheckSslErrors();
    if (!p12) throw ESslException("Unable to create the PKCS#12 data.", 0);
    BioPtr out = NewMemBio();
    i2d_PKCS12_bio(out.get(), p12.get());
    CheckSslErrors();
    return ReadPending(out.get());
}

std::string GetRootCertificatesPEM()
{
    const char* file = std::getenv(X509_get_default_cert_file_env());
    // An environment variable that is set but empty counts as unset.
    std::string name = file && *file ? file : X509_get_default_cert_file();
    std::string data;
    try {
        data = LoadStrFromFile(name);
    } catch (const Exception&) {
        return {};
    }
    BioPtr bio = MemBioOf(data);
    std::string pem;
    PasswordContext ctx{nullptr};
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, PasswordCallback, &ctx));
        if (!cert) break;
        // Encoding each certificate anew drops any text between the PEM blocks of the file.
        pem += X509ToPEM(cert.get());
    }
    ERR_clear_error(); // the end of the file
    return pem;
}

std::string LoadStrFromFile(const std::string& FileName)
{
    // O_NOCTTY keeps a terminal device opened by this name from becoming the controlling terminal.
    int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw Exception("Cannot open file \"" + FileName + "\": " + std::strerror(errno));
    std::string data;
    char buf[65536];
    for (;;) {
        // Reads until end of file without asking for a size, which also suits files that report
        // none, such as pipes.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int err = errno;
            close(fd);
            throw Exception("Cannot read file \"" + FileName + "\": " + std::strerror(err));
        }
        if (n == 0) break;
        data.append(buf, std::size_t(n));
    }
    close(fd);
    return data;
}

void SaveStrToFile(const std::string& FileName, std::string_view S)
{
    // The mode 0600 applies only when the file is created; an existing one keeps its permissions
    // and loses its content.
    int fd = open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) throw Exception("Cannot create file \"" + FileName + "\": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < S.size()) {
        // write may accept only part: of 10 bytes with 4 taken, done becomes 4 and the next pass
        // offers the other 6.
        ssize_t n = write(fd, S.data() + done, S.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            throw Exception("Cannot write file \"" + FileName + "\": " + std::strerror(err));
        }
        done += std::size_t(n);
    }
    // Some file systems report a delayed write error only at close, so its result counts as part
    // of the write.
    if (close(fd) != 0) throw Exception("Cannot write file \"" + FileName + "\": " + std::strerror(errno));
}

} // namespace kastelo
