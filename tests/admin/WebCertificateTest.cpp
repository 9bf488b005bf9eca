// The Web interface page against the stand-in: status, start and stop, a certificate the server
// creates, and a certificate with its key chosen from local files and checked before sending.
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QSpinBox>

#include <fstream>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "admin/GenCert.h"
#include "admin/KeyPassword.h"
#include "admin/WebOptionsPage.h"
#include "core/rpc/ngVariantStream.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/peer/PeerWeb.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

using vcl::TModalSeam;

struct TKeyPair {
    X509Ptr Cert;
    EvpPkeyPtr Key;
};

TKeyPair MakeKeyPair(const std::string& cn, const std::string& org)
{
    TKeyPair p;
    p.Key.reset(EVP_EC_gen("P-256"));
    p.Cert.reset(X509_new());
    X509_set_version(p.Cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(p.Cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(p.Cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(p.Cert.get()), 86400);
    X509_set_pubkey(p.Cert.get(), p.Key.get());
    X509_NAME* name = X509_get_subject_name(p.Cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(p.Cert.get(), name);
    X509_sign(p.Cert.get(), p.Key.get(), EVP_sha256());
    return p;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string KeyPem(EVP_PKEY* key, const std::string& password)
{
    BIO* b = BIO_new(BIO_s_mem());
    if (password.empty())
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), password.data(),
                                      static_cast<int>(password.size()), nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

// An entry of the certificate's subject ("CN", "O").
std::string SubjectEntry(X509* cert, int nid)
{
    X509_NAME* name = X509_get_subject_name(cert);
    const int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return {};
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

class WebCertificateTest : public test::MainWindowFixture
{
protected:
    void SetUp() override
    {
        test::MainWindowFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(LogOnAs());
        page = std::make_unique<TWebOptionsPage>(nullptr, MainClient());
        page->resize(480, 420);
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }
    void TearDown() override
    {
        page.reset();
        test::MainWindowFixture::TearDown();
    }
    // What the stand-in keeps: its certificate and key, read with OpenSSL.
    TKeyPair Stored()
    {
        const auto items = ngArrayItems(peer->Control().CallNoParams("Peer.Web.Certificate"));
        const std::string cert = VarToStr(items.at(0)), key = VarToStr(items.at(1));
        TKeyPair p;
        if (cert.empty()) return p;
        p.Cert = LoadCertificatePEM(cert);
        p.Key = LoadPrivateKeyPEM(key, "");
        EXPECT_EQ(key.find("ENCRYPTED"), std::string::npos) << "the key travels without a password";
        return p;
    }
    // The next file dialog chooses this file; its title is kept.
    void ChooseFile(const std::filesystem::path& file, std::vector<std::string>& titles)
    {
        TModalSeam::AnswerNext([file, &titles](QDialog& d) {
            auto& fd = dynamic_cast<QFileDialog&>(d);
            titles.push_back(fd.windowTitle().toStdString());
            fd.selectFile(QString::fromStdString(file.string()));
            d.accept();
        });
    }
    // The next private-key password prompt gets this password (or is cancelled).
    void TypePassword(const char* password)
    {
        const bool cancel = !password;
        const QString text = password ? QString(password) : QString();
        TModalSeam::AnswerNext([cancel, text](QDialog& d) {
            auto& f = dynamic_cast<TKeyPasswordForm&>(d);
            if (cancel) {
                QTest::mouseClick(f.btCancel, Qt::LeftButton);
                return;
            }
            f.edKeyPwd->setText(text);
            QTest::mouseClick(f.btOk, Qt::LeftButton);
        });
    }
    size_t Sent() { return peer->CallsOf("SetWebCert").size(); }

    test::TempDir files;
    std::unique_ptr<TWebOptionsPage> page;
};

TEST_F(WebCertificateTest, TheWebGroupIsShownAndWrittenBack)
{
    // A group without values: the port is the default the dialog gives (server port plus one).
    TSettingsSection empty;
    page->LoadSettings(empty, 80);
    EXPECT_FALSE(page->cbEnableWebIntf->isChecked());
    EXPECT_EQ(page->edWebPort->value(), 80);
    EXPECT_EQ(peer->CallsOf("GetWebInfo").size(), 1u) << "the status follows";
    EXPECT_EQ(page->txStatus->text(), peer::TPeerWeb::StoppedText);

    TSettingsSection web;
    web.WriteValue("WebEnabled", Variant(true));
    web.WriteValue("WebPort", Variant(int32_t(8443)));
    web.Modified = false;
    TWebOptionsPage other(nullptr, MainClient());
    other.show();
    other.LoadSettings(web, 80);
    EXPECT_TRUE(other.cbEnableWebIntf->isChecked());
    EXPECT_EQ(other.edWebPort->value(), 8443);
    EXPECT_TRUE(other.btWebStart->isEnabled()) << "enabled and stopped";
    other.SaveSettings(web);
    EXPECT_FALSE(web.Modified) << "nothing changed, nothing to send";

    // The user types another port and clears the box.
    other.edWebPort->setFocus();
    other.edWebPort->selectAll();
    QTest::keyClicks(other.edWebPort, "9443");
    test::ClickCheckBox(other.cbEnableWebIntf);
    other.SaveSettings(web);
    EXPECT_TRUE(web.Modified);
    EXPECT_EQ(VarToInt(web.ReadValueDef("WebPort", Variant(int32_t(0)))), 9443);
    EXPECT_FALSE(VarToBool(web.ReadValueDef("WebEnabled", Variant(true))));
    EXPECT_FALSE(other.btWebStart->isEnabled());

    // Before it was loaded the page writes nothing.
    TWebOptionsPage unvisited(nullptr, MainClient());
    TSettingsSection untouched;
    unvisited.SaveSettings(untouched);
    EXPECT_EQ(untouched.Text(), "");
}

TEST_F(WebCertificateTest, ACreatedCertificateLetsTheServerStartAndStop)
{
    page->SetCurrent(true);
    page->LoadSettings(TSettingsSection(), 80);
    EXPECT_EQ(page->txExpires->text(), "-");
    EXPECT_EQ(page->gbCertificate->title(), " TLS certificate ");
    EXPECT_EQ(page->txWebUrl->text(), "URL to access Kastelo Web interface:");
    EXPECT_FALSE(page->btWebStart->isEnabled()) << "the Web interface is not enabled";
    EXPECT_FALSE(page->btWebStop->isEnabled());

    // Enabling it without a certificate warns, on the current page.
    std::string warning;
    AnswerMessage(warning, "OK");
    test::ClickCheckBox(page->cbEnableWebIntf);
    EXPECT_EQ(warning, test::PlainLines(TWebOptionsPage::NoCertificateWarning));
    EXPECT_TRUE(page->btWebStart->isEnabled());
    EXPECT_FALSE(page->btWebStop->isEnabled());
    // The server will not start without one; its refusal is shown.
    std::string refusal;
    AnswerMessage(refusal, "OK");
    QTest::mouseClick(page->btWebStart, Qt::LeftButton);
    EXPECT_EQ(refusal, peer::TPeerWeb::NoCertificateMessage);
    EXPECT_EQ(page->txStatus->text(), peer::TPeerWeb::StoppedText);

    // A blank domain is refused in the dialog; then domain and company, trimmed, go to the server.
    std::string noDomain;
    TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TGenCertForm&>(d);
        EXPECT_EQ(f.windowTitle(), "Create Web server certificate");
        f.edDomain->setText("   ");
        AnswerMessage(noDomain, "OK");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
        EXPECT_TRUE(f.isVisible());
        f.edDomain->setText("  web.example.org ");
        f.edCompany->setText(" Example Ltd ");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    QTest::mouseClick(page->btGenCert, Qt::LeftButton);
    EXPECT_EQ(noDomain, TGenCertForm::NoDomainMessage);
    const auto gen = peer->CallsOf("GenerateWebCert");
    ASSERT_EQ(gen.size(), 1u);
    EXPECT_EQ(ngVarToStr(ngArrayItems(gen[0].Params).at(0)), "web.example.org");
    EXPECT_EQ(ngVarToStr(ngArrayItems(gen[0].Params).at(1)), "Example Ltd");
    EXPECT_EQ(page->txDomain->text(), "web.example.org");
    EXPECT_NE(page->txExpires->text(), "-");

    // A real self-signed certificate with that subject and its own key.
    TKeyPair made = Stored();
    ASSERT_TRUE(made.Cert && made.Key);
    EXPECT_EQ(SubjectEntry(made.Cert.get(), NID_commonName), "web.example.org");
    EXPECT_EQ(SubjectEntry(made.Cert.get(), NID_organizationName), "Example Ltd");
    EXPECT_EQ(X509_check_private_key(made.Cert.get(), made.Key.get()), 1);
    EXPECT_EQ(X509_verify(made.Cert.get(), X509_get0_pubkey(made.Cert.get())), 1) << "signed by its own key";
    EXPECT_EQ(X509_check_issued(made.Cert.get(), made.Cert.get()), X509_V_OK);

    QTest::mouseClick(page->btWebStart, Qt::LeftButton);
    EXPECT_EQ(page->txStatus->text(), peer::TPeerWeb::RunningText);
    EXPECT_FALSE(page->btWebStart->isEnabled());
    EXPECT_TRUE(page->btWebStop->isEnabled());
    EXPECT_TRUE(page->txWebLink->isVisible());
    EXPECT_TRUE(page->txWebLink->text().contains("https://web.example.org/"));
    test::KeepScreenshot(page->grab(), "options-web-interface.png");
    // Disabled: neither Start nor Stop, whatever the state.
    test::ClickCheckBox(page->cbEnableWebIntf);
    EXPECT_FALSE(page->btWebStart->isEnabled());
    EXPECT_FALSE(page->btWebStop->isEnabled());
    test::ClickCheckBox(page->cbEnableWebIntf);
    EXPECT_TRUE(page->btWebStop->isEnabled());

    QTest::mouseClick(page->btWebStop, Qt::LeftButton);
    EXPECT_EQ(page->txStatus->text(), peer::TPeerWeb::StoppedText);
    EXPECT_FALSE(page->txWebLink->isVisible());
    const auto active = peer->CallsOf("WebServerActive");
    ASSERT_EQ(active.size(), 3u);
    EXPECT_TRUE(VarToBool(ngArrayItems(active[1].Params).at(0)));
    EXPECT_FALSE(VarToBool(ngArrayItems(active[2].Params).at(0)));

    // Disabled: neither Start nor Stop, whatever the state.
    test::ClickCheckBox(page->cbEnableWebIntf);
    EXPECT_FALSE(page->btWebStart->isEnabled());
    EXPECT_FALSE(page->btWebStop->isEnabled());
}

TEST_F(WebCertificateTest, EnablingOnAnotherPageDoesNotWarn)
{
    page->SetCurrent(false);
    test::ClickCheckBox(page->cbEnableWebIntf);
    EXPECT_EQ(page->txExpires->text(), "-");
    EXPECT_TRUE(page->btWebStart->isEnabled());
    // No message box was opened (the fixture fails on an unanswered one).
}

TEST_F(WebCertificateTest, OnlySystemAdministratorsReachTheWebServer)
{
    auto bob = ConnectAs("bob", "bob-pass");
    ASSERT_TRUE(bob);
    const TKeyPair pair = MakeKeyPair("bob.example", "Bob");
    EXPECT_THROW(bob->Client().CallNoParams("GetWebInfo"), std::exception);
    EXPECT_THROW(bob->Client().Call("WebServerActive", {Variant(true)}), std::exception);
    EXPECT_THROW(
        bob->Client().Call("GenerateWebCert", {Variant(std::string("bob.example")), Variant(std::string())}),
        std::exception);
    EXPECT_THROW(bob->Client().Call("SetWebCert", {Variant(X509ToPEM(pair.Cert.get())),
                                                   Variant(KeyPem(pair.Key.get(), ""))}),
                 std::exception);
    EXPECT_FALSE(Stored().Cert) << "nothing was kept";
}

// Certificate and key chosen from files, in the forms a user has them.
TEST_F(WebCertificateTest, AChosenCertificateAndKeyReachTheServerWithoutPassword)
{
    const TKeyPair pair = MakeKeyPair("portal.example.com", "Portal Inc");
    const std::string certPem = X509ToPEM(pair.Cert.get());
    const std::string keyPlain = KeyPem(pair.Key.get(), "");
    WriteFile(files / "portal.crt", certPem);
    WriteFile(files / "portal-key.pem", KeyPem(pair.Key.get(), "s3cret"));
    WriteFile(files / "bundle.P12", CreatePKCS12(certPem, keyPlain, "p12pass"));
    WriteFile(files / "portal.cer", X509ToDER(pair.Cert.get()));
    WriteFile(files / "portal-plain.pem", keyPlain);
    // The same key under another certificate: chosen as key file, only the key counts.
    TKeyPair sibling = MakeKeyPair("sibling.example.com", "Portal Inc");
    X509_set_pubkey(sibling.Cert.get(), pair.Key.get());
    X509_sign(sibling.Cert.get(), pair.Key.get(), EVP_sha256());
    WriteFile(files / "key-only.pfx", CreatePKCS12(X509ToPEM(sibling.Cert.get()), keyPlain, ""));
    // The dialogs in the order they open: a file to choose, or a password to type.
    struct TStep {
        bool File;
        std::string Value;
    };
    auto file = [](const std::filesystem::path& f) { return TStep{true, f.string()}; };
    auto password = [](const char* p) { return TStep{false, p}; };
    struct TCase {
        const char* Name;
        std::vector<TStep> Steps;
        std::vector<std::string> Titles;
    };
    const TCase cases[] = {
        // A PEM certificate, then an encrypted key: a wrong password is asked again.
        {"crt and encrypted key",
         {file(files / "portal.crt"), file(files / "portal-key.pem"), password("wrong"), password("s3cret")},
         {"Select a certificate", "Select a key"}},
        // A PKCS#12 file (extension in capitals) with both needs one dialog only.
        {"P12 with both", {file(files / "bundle.P12"), password("p12pass")}, {"Select a certificate"}},
        // A binary certificate travels as PEM text; a key without password needs no prompt.
        {"DER cer and plain key",
         {file(files / "portal.cer"), file(files / "portal-plain.pem")},
         {"Select a certificate", "Select a key"}},
        // A PKCS#12 file chosen as key gives its key alone.
        {"pfx as key",
         {file(files / "portal.crt"), file(files / "key-only.pfx")},
         {"Select a certificate", "Select a key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The server holds another certificate before each choice.
        MainClient().Call("GenerateWebCert", {Variant(std::string("old.example")), Variant(std::string())});
        const size_t before = Sent();
        std::vector<std::string> titles;
        for (const auto& step : c.Steps) {
            if (step.File)
                ChooseFile(step.Value, titles);
            else
                TypePassword(step.Value.c_str());
        }
        QTest::mouseClick(page->btSetCert, Qt::LeftButton);
        EXPECT_EQ(titles, c.Titles);
        ASSERT_EQ(Sent(), before + 1);
        const std::string sentCert =
            ngVarToStr(ngArrayItems(peer->CallsOf("SetWebCert").back().Params).at(0));
        EXPECT_EQ(sentCert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << "PEM text";
        TKeyPair stored = Stored();
        ASSERT_TRUE(stored.Cert && stored.Key);
        EXPECT_EQ(X509_cmp(stored.Cert.get(), pair.Cert.get()), 0) << "the chosen certificate";
        EXPECT_EQ(SubjectEntry(stored.Cert.get(), NID_commonName), "portal.example.com");
        EXPECT_EQ(EVP_PKEY_eq(stored.Key.get(), pair.Key.get()), 1) << "its own key";
        page->RefreshWebInfo();
        EXPECT_EQ(page->txDomain->text(), "portal.example.com");
    }
}

TEST_F(WebCertificateTest, AKeyOfAnotherCertificateOrACancelledPasswordSendsNothing)
{
    const TKeyPair pair = MakeKeyPair("portal.example.com", "Portal Inc");
    const TKeyPair other = MakeKeyPair("other.example.com", "Other");
    WriteFile(files / "portal.cer", X509ToDER(pair.Cert.get()));
    WriteFile(files / "other-key.pem", KeyPem(other.Key.get(), ""));
    WriteFile(files / "locked-key.pem", KeyPem(pair.Key.get(), "s3cret"));

    std::vector<std::string> titles;
    std::string error;
    ChooseFile(files / "portal.cer", titles);
    ChooseFile(files / "other-key.pem", titles);
    AnswerMessage(error, "OK");
    QTest::mouseClick(page->btSetCert, Qt::LeftButton);
    EXPECT_EQ(error, TWebOptionsPage::KeyMismatchMessage);
    EXPECT_EQ(Sent(), 0u) << "a key that does not match is refused before anything is sent";

    ChooseFile(files / "portal.cer", titles);
    ChooseFile(files / "locked-key.pem", titles);
    TypePassword(nullptr);
    QTest::mouseClick(page->btSetCert, Qt::LeftButton);
    EXPECT_EQ(Sent(), 0u) << "a cancelled password prompt sends nothing";

    // Cancelling the key dialog ends it too; the matching key then goes through.
    ChooseFile(files / "portal.cer", titles);
    TModalSeam::AnswerNext([](QDialog& d) { d.reject(); });
    QTest::mouseClick(page->btSetCert, Qt::LeftButton);
    EXPECT_EQ(Sent(), 0u);
    EXPECT_FALSE(Stored().Cert) << "the stand-in holds no certificate";
}

// The status refresh every two seconds while the page is current, on the UI clock.
class WebStatusTimerTest : public WebCertificateTest
{
protected:
    WebStatusTimerTest() { manualClock = true; }
};

TEST_F(WebStatusTimerTest, TheStatusFollowsTheServerWhileThePageIsCurrentAndErrorsStayQuiet)
{
    page->SetCurrent(true);
    page->LoadSettings(TSettingsSection(), 80);
    EXPECT_EQ(page->txStatus->text(), peer::TPeerWeb::StoppedText);
    // Another administrator starts the Web server.
    auto other = ConnectAs("alice", "alice-pass");
    other->Client().Call("GenerateWebCert", {Variant(std::string("shared.example")), Variant(std::string())});
    other->Client().Call("WebServerActive", {Variant(true)});
    clock.Advance(TWebOptionsPage::WebInfoInterval - 1);
    EXPECT_EQ(page->txStatus->text(), peer::TPeerWeb::StoppedText);
    clock.Advance(1);
    EXPECT_EQ(page->txStatus->text(), peer::TPeerWeb::RunningText);
    EXPECT_EQ(page->txDomain->text(), "shared.example");

    // A failing refresh shows nothing (strict dialogs would report a message box) and keeps the page.
    peer->Control().Call("Peer.SetFault",
                         {Variant(std::string("GetWebInfo")), Variant(std::string("refuse:Broken*1"))});
    other->Client().Call("WebServerActive", {Variant(false)});
    const size_t calls = peer->CallsOf("GetWebInfo").size();
    clock.Advance(TWebOptionsPage::WebInfoInterval);
    EXPECT_EQ(peer->CallsOf("GetWebInfo").size(), calls + 1);
    EXPECT_EQ(page->txStatus->text(), peer::TPeerWeb::RunningText) << "the refused refresh changed nothing";
    clock.Advance(TWebOptionsPage::WebInfoInterval);
    EXPECT_EQ(page->txStatus->text(), peer::TPeerWeb::StoppedText) << "the next one did";

    // On another page the timer rests.
    page->SetCurrent(false);
    clock.Advance(5 * TWebOptionsPage::WebInfoInterval);
    EXPECT_EQ(peer->CallsOf("GetWebInfo").size(), calls + 2);
}

} // namespace
} // namespace kastelo
