/*
 * Answers the calls about a Web server by keeping its state: starting and stopping set a flag that
 * Info reports, and no listener is opened here. A certificate is either made here or given by the
 * client, and both ways end in Install, which checks the pair and stores it with the domain and
 * expiry read from the certificate. A start is refused until a pair is stored. The handlers share
 * the fields under the model's lock.
 */
#include "tests/peer/PeerWeb.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "core/ssl/SslUtils.h"
#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerModel.h"

namespace kastelo::peer
{

namespace
{

// Lets a unique_ptr free the BIO on every way out of a function, including the throws in Install.
struct BioDeleter {
    void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The first common name of the certificate's subject.
std::string CommonName(X509* cert)
{
    // The name and the entry data belong to the certificate and must not be freed here; only the
    // UTF-8 copy made below is the caller's to free.
    X509_NAME* name = X509_get_subject_name(cert);
    const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    // A subject without a common name is no error and gives an empty domain.
    if (i < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) return {};
    // Built from the returned length, not up to a zero byte, which the string may contain.
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

// "YYYY-MM-DD hh:mm:ss" (UTC) of the certificate's end of validity.
std::string ExpiryText(X509* cert)
{
    struct tm t {
    };
    // The same "-" is the initial value of expires_, so an unreadable date looks like no
    // certificate date at all.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t) != 1) return "-";
    char buf[80]; // room for any int fields, so the format cannot be cut short
    // tm_year counts from 1900 and tm_mon from 0: 5 March 2031 is held as 131, 2, 5 and printed as
    // 2031-03-05.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// Appends an entry to the name: -1 puts it after the existing ones and 0 makes it a component of
// its own. An empty value adds nothing, so a blank company leaves the subject with its CN alone.
void AddNameEntry(X509_NAME* name, const char* field, const std::string& value)
{
    if (value.empty()) return;
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
}

} // namespace

TPeerWeb::TPeerWeb(TPeerModel& model) : model_(model)
{
    AddMethods();
}

// The order of the elements is the reply format: state, text, domain, expiry, address. A stopped
// server answers 0 and an empty address but keeps its domain and expiry. Takes no lock, so the
// caller must hold the model's.
Variant TPeerWeb::Info() const
{
    const int32_t state = running_ ? 1 : 0;
    return ngVarArray({Variant(state), Variant(std::string(running_ ? RunningText : StoppedText)),
                       Variant(domain_), Variant(expires_),
                       Variant(running_ ? "https://" + domain_ + "/" : std::string())});
}

void TPeerWeb::Install(const std::string& certPem, const std::string& keyPem)
{
    // The BIO reads from the string's own memory without a copy, so the string must outlive it.
    BioPtr cb(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    // Reads the first certificate in the text. Further ones are stored with it, but domain, expiry
    // and the key check rest on the first.
    X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!cert) throw EPeerError(BadCertificateMessage);
    BioPtr kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    // No password callback: a key that still carries a password is refused.
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(
        kb.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    // The callback above answers a password of length 0. With a null callback OpenSSL would ask at
    // the terminal, and the call could block there with the model locked.
    if (!key) throw EPeerError(BadKeyMessage);
    if (X509_check_private_key(cert.get(), key.get()) != 1) throw EPeerError(KeyMismatchMessage);
    // The fields are assigned only after the checks, so a refused pair leaves the earlier
    // certificate in force.
    certPem_ = certPem;
    keyPem_ = keyPem;
    domain_ = CommonName(cert.get());
    expires_ = ExpiryText(cert.get());
}

void TPeerWeb::AddMethods()
{
    TPeerServer& s = model_.Server();
    // Returns the user name for the audit or raises. The handlers capture it by copy, because this
    // local ends with AddMethods.
    auto requireAdmin = [this](TPeerConnection& c) {
        const std::string user = model_.UserOf(c);
        if (!model_.HasRight(user, "", urSysAdmin, "")) throw EPeerError(TPeerModel::NoPermissionMessage);
        return user;
    };
    s.AddMethod("GetWebInfo", [this, requireAdmin](TPeerConnection& c, const std::vector<Variant>&) {
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        requireAdmin(c);
        return Info();
    });
    s.AddMethod("WebServerActive", [this, requireAdmin](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 1, "WebServerActive");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const std::string user = requireAdmin(c);
        const bool start = VarToBool(p[0]);
        // Only a start needs a certificate. Repeating the current state is accepted and audited
        // again.
        if (start && certPem_.empty()) throw EPeerError(NoCertificateMessage);
        running_ = start;
        model_.Audit(user, 2, 0, {}, {}, start ? "Web server started" : "Web server stopped");
        return Variant::Null();
    });
    s.AddMethod("GenerateWebCert", [this, requireAdmin](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 2, "GenerateWebCert");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const std::string user = requireAdmin(c);
        // Trimmed before the test, so a domain of blanks counts as missing.
        const std::string domain = Trim(ParamStr(p, 0)), company = Trim(ParamStr(p, 1));
        if (domain.empty()) throw EPeerError(NoDomainMessage);
        EvpPkeyPtr key(EVP_EC_gen("P-256"));
        X509Ptr cert(X509_new());
        if (!key || !cert) throw EPeerError("The certificate cannot be created.");
        // The version field counts from 0, so 2 means X.509 version 3.
        X509_set_version(cert.get(), 2);
        uint64_t serial = 0;
        GetRandomBytes(&serial, sizeof serial);
        // The shift clears the top bit, which keeps the number positive in 8 bytes; with that bit
        // set, DER would need a ninth, leading zero byte.
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        // 60 * 60 * 24 * 365 is 31,536,000 seconds from now; the L makes the product a long, as
        // the function takes it.
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * CertificateDays);
        X509_set_pubkey(cert.get(), key.get());
        // Points into the certificate, so the entries added below change its subject directly.
        X509_NAME* name = X509_get_subject_name(cert.get());
        AddNameEntry(name, "CN", domain);
        AddNameEntry(name, "O", company);
        // Copies the name as it is now, so both entries must have been added before.
        X509_set_issuer_name(cert.get(), name); // self-signed
        // Signing comes last because the signature covers the fields set above; changing one
        // afterwards would invalidate it.
        if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
            throw EPeerError("The certificate cannot be signed.");
        // Takes the same path as a client's pair, so domain_ is read back from the CN just
        // written.
        Install(X509ToPEM(cert.get()), std::string(PrivateKeyToPEM(key.get())));
        model_.Audit(user, 2, 0, {}, {}, "Web server certificate", domain);
        return Variant::Null();
    });
    s.AddMethod("SetWebCert", [this, requireAdmin](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 2, "SetWebCert");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const std::string user = requireAdmin(c);
        Install(ParamStr(p, 0), ParamStr(p, 1));
        // The call carries no domain, so the audit takes the one Install has just read. A refused
        // pair raises before this and is not audited.
        model_.Audit(user, 2, 0, {}, {}, "Web server certificate", domain_);
        return Variant::Null();
    });
    s.AddMethod("Peer.Web.Certificate", [this](TPeerConnection&, const std::vector<Variant>&) {
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        // Both texts are empty until a pair has been stored.
        return ngVarArray({Variant(certPem_), Variant(keyPem_)});
    });
}

} // namespace kastelo::peer
