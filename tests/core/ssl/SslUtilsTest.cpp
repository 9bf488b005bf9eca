#include "core/ssl/SslUtils.h"

#include "platform/rtl/Wipe.h"
#include "tests/core/ssl/TestCerts.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

namespace kastelo::test
{
namespace
{

class OpenSSLEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_TRUE(LoadOpenSSL()); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new OpenSSLEnvironment);

TEST(CheckSslErrors, EmptyQueueDoesNotRaise)
{
    ERR_clear_error();
    EXPECT_NO_THROW(CheckSslErrors());
}

TEST(CheckSslErrors, ConcatenatesTextsAndKeepsFirstCode)
{
    ERR_clear_error();
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    ERR_raise(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
    unsigned long first = ERR_peek_error(), last = ERR_peek_last_error();
    try {
        CheckSslErrors();
        FAIL() << "no exception";
    } catch (const ESslException& e) {
        EXPECT_EQ(e.Code(), first);
        EXPECT_EQ(e.Message(), SslErrorString(first) + SslErrorString(last));
        EXPECT_NE(e.Message().find("no start line"), std::string::npos);
    }
    EXPECT_EQ(ERR_peek_error(), 0u); // drained
}

class CertTest : public ::testing::Test
{
protected:
    EvpPkeyPtr key = MakeKey();
    X509Ptr cert = MakeCert(key.get(), {{"test.example"}, "", {"test.example"}});
};

TEST_F(CertTest, PemAndDerRoundTrip)
{
    std::string pem = X509ToPEM(cert.get());
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    X509Ptr back = LoadCertificatePEM(pem);
    EXPECT_EQ(X509_cmp(back.get(), cert.get()), 0);

    std::string der = X509ToDER(cert.get());
    EXPECT_EQ(DERToPEM(der), pem);
    EXPECT_EQ(DERToPEM(der.data(), der.size()), pem);
}

TEST_F(CertTest, BadDerRaises)
{
    std::string der = X509ToDER(cert.get());
    for (std::string bad : {std::string(), std::string("garbage"), der.substr(0, der.size() / 2)}) {
        try {
            DERToPEM(bad);
            ADD_FAILURE() << "no exception";
        } catch (const ESslException& e) {
            EXPECT_EQ(e.Message(), kUnableToDecodeDER);
        }
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CertTest, PlainPrivateKeyRoundTrip)
{
    SecureString pem = PrivateKeyToPEM(key.get());
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    int asked = 0;
    EvpPkeyPtr back = LoadPrivateKeyPEM(pem, "", [&](SecureString&, bool&) { ++asked; });
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
    EXPECT_EQ(asked, 0);
    EXPECT_THROW(LoadPrivateKeyPEM("not a key", ""), ESslException);
}

std::string EncryptedKeyPem(EVP_PKEY* key, const std::string& password, bool traditional)
{
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
    auto* pw = reinterpret_cast<const unsigned char*>(password.data());
    if (traditional)
        PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_aes_128_cbc(), pw, int(password.size()),
                                             nullptr, nullptr);
    else
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), password.c_str(),
                                      int(password.size()), nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(len));
}

class EncryptedKeyTest : public CertTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(EncryptedKeyTest, WrongPasswordRetriesThroughCallback)
{
    std::string pem = EncryptedKeyPem(key.get(), "right one", GetParam());
    std::vector<std::string> offered;
    EvpPkeyPtr back = LoadPrivateKeyPEM(pem, "wrong", [&](SecureString& pw, bool& abort) {
        offered.push_back(pw.Plain());
        pw = offered.size() == 1 ? "" : "right one";
        abort = false;
    });
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
    EXPECT_EQ(offered, (std::vector<std::string>{"wrong", ""}));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_P(EncryptedKeyTest, AbortGivesNoKeyAndNoCallbackRaises)
{
    std::string pem = EncryptedKeyPem(key.get(), "secret", GetParam());
    int asked = 0;
    EvpPkeyPtr none = LoadPrivateKeyPEM(pem, "bad", [&](SecureString&, bool& abort) {
        ++asked;
        abort = true;
    });
    EXPECT_FALSE(none);
    EXPECT_EQ(asked, 1);
    // Without a callback the failure passes on; OpenSSL never asks on the terminal.
    EXPECT_THROW(LoadPrivateKeyPEM(pem, "bad"), ESslException);
    EXPECT_THROW(LoadPrivateKeyPEM(pem, ""), ESslException);
    EXPECT_TRUE(LoadPrivateKeyPEM(pem, "secret"));
}

INSTANTIATE_TEST_SUITE_P(Formats, EncryptedKeyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Traditional" : "Pkcs8"; });

class Pkcs12Test : public CertTest
{
protected:
    EvpPkeyPtr caKey = MakeKey();
    X509Ptr caCert = MakeCert(caKey.get(), {{"Test CA"}, "", {}, {}, true});
    X509Ptr leaf = MakeCert(key.get(), {{"leaf.example"}, "", {"leaf.example"}}, caCert.get(), caKey.get());
};

TEST_F(Pkcs12Test, RoundTripWithChain)
{
    std::string certPem = X509ToPEM(leaf.get()) + X509ToPEM(caCert.get());
    std::string blob = CreatePKCS12(certPem, PrivateKeyToPEM(key.get()), "p12 pass", "friendly");
    std::string outCert = "stale";
    SecureString outKey{std::string_view("stale")};
    LoadPKCS12(blob, outCert, outKey, {}, "p12 pass");
    EXPECT_EQ(outCert, certPem);
    EXPECT_EQ(outKey, PrivateKeyToPEM(key.get()));
}

TEST_F(Pkcs12Test, WrongPasswordRetriesUntilRight)
{
    std::string blob = CreatePKCS12(X509ToPEM(leaf.get()), PrivateKeyToPEM(key.get()), "correct");
    std::vector<std::string> offered;
    std::string outCert;
    SecureString outKey;
    LoadPKCS12(
        blob, outCert, outKey,
        [&](SecureString& pw, bool& abort) {
            offered.push_back(pw.Plain());
            pw = offered.size() < 3 ? "still wrong " + std::to_string(offered.size()) : "correct";
            abort = false;
        },
        "first");
    EXPECT_EQ(offered, (std::vector<std::string>{"first", "still wrong 1", "still wrong 2"}));
    EXPECT_EQ(outCert, X509ToPEM(leaf.get()));
    EXPECT_EQ(outKey, PrivateKeyToPEM(key.get()));
}

TEST_F(Pkcs12Test, AbortAndMissingCallback)
{
    std::string blob = CreatePKCS12(X509ToPEM(leaf.get()), PrivateKeyToPEM(key.get()), "correct");
    std::string outCert = "x";
    SecureString outKey{std::string_view("y")};
    LoadPKCS12(
        blob, outCert, outKey, [](SecureString&, bool& abort) { abort = true; }, "wrong");
    EXPECT_EQ(outCert, "");
    EXPECT_EQ(outKey, "");
    try {
        LoadPKCS12(blob, outCert, outKey, {}, "wrong");
        FAIL() << "no exception";
    } catch (const ESslException& e) {
        EXPECT_EQ(ERR_GET_LIB(e.Code()), ERR_LIB_PKCS12);
        EXPECT_EQ(ERR_GET_REASON(e.Code()), PKCS12_R_MAC_VERIFY_FAILURE);
    }
}

TEST_F(Pkcs12Test, NotPkcs12LeavesOutputsEmpty)
{
    std::string outCert = "x";
    SecureString outKey{std::string_view("y")};
    EXPECT_NO_THROW(LoadPKCS12("definitely not DER", outCert, outKey, {}, ""));
    EXPECT_EQ(outCert, "");
    EXPECT_EQ(outKey, "");
    EXPECT_NO_THROW(LoadPKCS12("", outCert, outKey, {}, ""));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Pkcs12Test, KeyThatDoesNotMatchItsCertificateIsAccepted)
{
    // Built by hand: the usual builder refuses a key that does not belong to the certificate.
    EvpPkeyPtr other = MakeKey();
    const char* pass = "pw";
    STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    ASSERT_TRUE(PKCS12_add_cert(&certBags, cert.get()));
    ASSERT_TRUE(PKCS12_add_key(&keyBags, other.get(), 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, pass));
    ASSERT_TRUE(PKCS12_add_safe(&safes, certBags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, pass));
    ASSERT_TRUE(PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr));
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    ASSERT_TRUE(p12);
    ASSERT_TRUE(PKCS12_set_mac(p12, pass, -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()));
    unsigned char* der = nullptr;
    int len = i2d_PKCS12(p12, &der);
    std::string blob(reinterpret_cast<char*>(der), std::size_t(len));
    OPENSSL_free(der);
    PKCS12_free(p12);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);

    std::string outCert;
    SecureString outKey;
    LoadPKCS12(blob, outCert, outKey, {}, pass);
    EXPECT_EQ(outKey, PrivateKeyToPEM(other.get()));
    EXPECT_EQ(outCert, X509ToPEM(cert.get()));
}

class RootsTest : public CertTest
{
protected:
    void SetUp() override
    {
        const char* old = std::getenv(X509_get_default_cert_file_env());
        if (old) saved_ = old;
        hadOld_ = old != nullptr;
    }
    void TearDown() override
    {
        if (hadOld_)
            setenv(X509_get_default_cert_file_env(), saved_.c_str(), 1);
        else
            unsetenv(X509_get_default_cert_file_env());
    }
    void UseFile(const std::string& contents)
    {
        std::ofstream(dir / "roots.pem", std::ios::binary) << contents;
        setenv(X509_get_default_cert_file_env(), (dir / "roots.pem").c_str(), 1);
    }
    TempDir dir{"kastelo-roots"};
    std::string saved_;
    bool hadOld_ = false;
};

TEST_F(RootsTest, ReadsEveryCertificateOfTheStore)
{
    EvpPkeyPtr k2 = MakeKey();
    X509Ptr c2 = MakeCert(k2.get(), {{"Second root"}, "", {}, {}, true});
    std::string expected = X509ToPEM(cert.get()) + X509ToPEM(c2.get());
    UseFile("# a comment line\n" + X509ToPEM(cert.get()) + "\n" + X509ToPEM(c2.get()));
    EXPECT_EQ(GetRootCertificatesPEM(), expected);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(RootsTest, EmptyOrMissingStoreGivesEmptyText)
{
    UseFile("");
    EXPECT_EQ(GetRootCertificatesPEM(), "");
    setenv(X509_get_default_cert_file_env(), (dir / "missing.pem").c_str(), 1);
    EXPECT_EQ(GetRootCertificatesPEM(), "");
}

TEST(StrFiles, SaveAndLoad)
{
    TempDir dir("kastelo-strfile");
    std::string data("bin\0ary\r\n", 9);
    SaveStrToFile((dir / "f").string(), data);
    EXPECT_EQ(LoadStrFromFile((dir / "f").string()), data);
    SaveStrToFile((dir / "f").string(), "short");
    EXPECT_EQ(LoadStrFromFile((dir / "f").string()), "short");
    EXPECT_THROW(LoadStrFromFile((dir / "none").string()), Exception);
    EXPECT_THROW(SaveStrToFile((dir / "no" / "such").string(), "x"), Exception);
}

} // namespace
} // namespace kastelo::test
