/*
 * Builds the page that controls a Web server and connects its widgets to handlers that call the
 * server through client_. RefreshWebInfo is the centre: it fetches one status array and derives
 * the buttons, labels and link from it. The start, stop and certificate handlers end with it, so
 * the page shows what the server reports, and a timer repeats it while the page is current. The
 * checkbox and port take another path, in and out of a settings group through LoadSettings and
 * SaveSettings. Certificate and key files are read, converted and matched locally before either is
 * sent.
 */
#include "admin/WebOptionsPage.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "admin/GenCert.h"
#include "admin/KeyPassword.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/Desktop.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/UiClock.h"

namespace kastelo
{

namespace
{

constexpr const char* kProductName = "Kastelo";

// The whole file in storage that is wiped on release (it may hold a private key).
SecureString ReadSecretFile(const std::string& FileName)
{
    std::ifstream in(FileName, std::ios::binary);
    if (!in) throw Exception(Format("Cannot open file \"%s\".", {FileName}));
    SecureString out;
    char buf[4096];
    // A short last block makes read() fail, so gcount() decides whether there is still data to
    // take. A 5000-byte file gives 4096 bytes, then 904 with the stream at eof; an empty file
    // gives an empty result.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        out.append(buf, static_cast<size_t>(in.gcount()));
        if (in.eof()) break;
    }
    // The stack buffer is outside SecureString's care and still holds file content, so it is wiped
    // before the error check can throw.
    WipeMemory(buf, sizeof buf);
    // Only a real I/O error counts here; the fail state left by a short last block is normal.
    if (in.bad()) throw Exception(Format("Cannot read file \"%s\".", {FileName}));
    return out;
}

// Goes by the extension alone, in either case (".PFX" matches too); the content is not looked at.
bool IsPKCS12Name(const std::string& FileName)
{
    const std::string ext = LowerCase(std::filesystem::path(FileName).extension().string());
    return ext == ".pfx" || ext == ".p12";
}

// The private-key password prompt: OK hands the password over for another attempt, Cancel gives up.
TPasswordEvent KeyPasswordPrompt()
{
    // On Cancel only Abort is set and Password stays as it was. The typed text arrives in an
    // ordinary string, which is therefore wiped once SecureString has its copy.
    return [](SecureString& Password, bool& Abort) {
        std::string typed;
        if (!AskKeyPassword(typed)) {
            Abort = true;
            return;
        }
        Password.assign(typed.data(), typed.size());
        WipeString(typed);
    };
}

} // namespace

// Makes no call to the server: the labels stay empty until the first RefreshWebInfo. The timer
// gets its interval and callback here but is started only by SetCurrent.
TWebOptionsPage::TWebOptionsPage(QWidget* parent, TSekvarClient& client)
    : QWidget(parent), client_(client), timer_(vcl::TUiClock::Current().CreateTimer())
{
    setObjectName("pgWebInterface");
    auto* layout = new QVBoxLayout(this);
    cbEnableWebIntf = new QCheckBox(tr("Enable Web interface"), this);
    cbEnableWebIntf->setObjectName("cbEnableWebIntf");
    layout->addWidget(cbEnableWebIntf);
    auto* portRow = new QHBoxLayout;
    auto* portLabel = new QLabel(tr("Web interface port:"), this);
    edWebPort = new QSpinBox(this);
    edWebPort->setObjectName("edWebPort");
    edWebPort->setRange(1, 65535);
    portLabel->setBuddy(edWebPort);
    portRow->addWidget(portLabel);
    portRow->addWidget(edWebPort);
    portRow->addStretch(1);
    layout->addLayout(portRow);

    // The group captions carry a space on each side.
    gbCertificate = new QGroupBox(" " + tr("TLS certificate") + " ", this);
    gbCertificate->setObjectName("gbCertificate");
    auto* cl = new QVBoxLayout(gbCertificate);
    auto* cf = new QFormLayout;
    txDomain = new QLabel(gbCertificate);
    txDomain->setObjectName("txDomain");
    txExpires = new QLabel(gbCertificate);
    txExpires->setObjectName("txExpires");
    cf->addRow(tr("Domain:"), txDomain);
    cf->addRow(tr("Expires:"), txExpires);
    cl->addLayout(cf);
    auto* certButtons = new QHBoxLayout;
    btSetCert = new QPushButton(tr("Assign certificate..."), gbCertificate);
    btSetCert->setObjectName("btSetCert");
    btSetCert->setToolTip(tr("Provide an existing certificate for the Web server"));
    btGenCert = new QPushButton(tr("Create certificate..."), gbCertificate);
    btGenCert->setObjectName("btGenCert");
    btGenCert->setToolTip(tr("Create an untrusted self-signed certificate for the Web Server"));
    certButtons->addWidget(btSetCert);
    certButtons->addWidget(btGenCert);
    certButtons->addStretch(1);
    cl->addLayout(certButtons);
    layout->addWidget(gbCertificate);

    gbStatus = new QGroupBox(" " + tr("Status") + " ", this);
    gbStatus->setObjectName("gbStatus");
    auto* sl = new QVBoxLayout(gbStatus);
    txStatus = new QLabel(gbStatus);
    txStatus->setObjectName("txStatus");
    txStatus->setWordWrap(true);
    sl->addWidget(txStatus);
    auto* runButtons = new QHBoxLayout;
    btWebStart = new QPushButton(tr("Start"), gbStatus);
    btWebStart->setObjectName("btWebStart");
    btWebStop = new QPushButton(tr("Stop"), gbStatus);
    btWebStop->setObjectName("btWebStop");
    runButtons->addWidget(btWebStart);
    runButtons->addWidget(btWebStop);
    runButtons->addStretch(1);
    sl->addLayout(runButtons);
    // The product name goes in after translation, so a translator can place %s freely: "URL to
    // access Kastelo Web interface:".
    txWebUrl = new QLabel(tr(UrlCaption).replace("%s", kProductName), gbStatus);
    txWebUrl->setObjectName("txWebUrl");
    txWebLink = new QLabel(gbStatus);
    txWebLink->setObjectName("txWebLink");
    txWebLink->setTextFormat(Qt::RichText);
    txWebLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    txWebLink->setCursor(Qt::PointingHandCursor);
    sl->addWidget(txWebUrl);
    sl->addWidget(txWebLink);
    txWebUrl->hide();
    txWebLink->hide();
    layout->addWidget(gbStatus);
    layout->addStretch(1);
    // Neither action is offered until a refresh has told which state the server is in.
    btWebStart->setEnabled(false);
    btWebStop->setEnabled(false);

    // The clicked signal comes from the user only. The setChecked in LoadSettings does not raise
    // it, so loading cannot bring up the certificate warning.
    connect(cbEnableWebIntf, &QCheckBox::clicked, this,
            [this] { TryAndShow([this] { cbEnableWebIntfClick(); }); });
    connect(btWebStart, &QPushButton::clicked, this, [this] { TryAndShow([this] { btWebStartClick(); }); });
    connect(btWebStop, &QPushButton::clicked, this, [this] { TryAndShow([this] { btWebStopClick(); }); });
    connect(btGenCert, &QPushButton::clicked, this, [this] { TryAndShow([this] { btGenCertClick(); }); });
    connect(btSetCert, &QPushButton::clicked, this, [this] { TryAndShow([this] { btSetCertClick(); }); });
    connect(txWebLink, &QLabel::linkActivated, this, [this] { txWebLinkClick(); });
    timer_->SetInterval(WebInfoInterval);
    timer_->OnTimer = [this] { WebInfoTimerTimer(); };
}

TWebOptionsPage::~TWebOptionsPage()
{
    // The callback captures this, so it is stopped and detached before the widgets and members it
    // uses go away.
    timer_->Stop();
    timer_->OnTimer = nullptr;
}

void TWebOptionsPage::LoadSettings(const TSettingsSection& Web, int DefaultPort)
{
    loaded_ = true;
    cbEnableWebIntf->setChecked(VarToBool(Web.ReadValueDef("WebEnabled", Variant(false))));
    edWebPort->setValue(VarToInt(Web.ReadValueDef("WebPort", Variant(int32_t(DefaultPort)))));
    // Comes last because it reads the checkbox set above and calls the server, which may throw.
    // The settings are in the controls by then, and loaded_ lets SaveSettings write them back.
    RefreshWebInfo();
}

void TWebOptionsPage::SaveSettings(TSettingsSection& Web) const
{
    // Before a load the controls hold their initial values, unchecked and port 1, which would
    // overwrite the stored settings.
    if (!loaded_) return;
    Web.WriteValue("WebEnabled", Variant(cbEnableWebIntf->isChecked()));
    Web.WriteValue("WebPort", Variant(int32_t(edWebPort->value())));
}

void TWebOptionsPage::SetCurrent(bool Current)
{
    current_ = Current;
    if (Current)
        timer_->Start();
    else
        timer_->Stop();
}

// The reply is read by position: 0 state, 1 status text, 2 domain, 3 expiry, 4 address. State 0
// allows Start and state 1 allows Stop. Errors pass to the caller.
void TWebOptionsPage::RefreshWebInfo()
{
    // Restarts the interval of a running timer.
    if (timer_->Active()) {
        // A refresh caused by a click thus puts the next tick a full interval away. A stopped
        // timer is left stopped, so a page that is not current does not begin to poll.
        timer_->Stop();
        timer_->Start();
    }
    const std::vector<Variant> info = ngArrayItems(client_.CallNoParams("GetWebInfo"));
    // A shorter reply is accepted: items it lacks read as empty text.
    auto item = [&info](size_t i) { return i < info.size() ? VarToStr(info[i]) : std::string(); };
    // An empty reply gives -1, which matches neither state and leaves both buttons disabled.
    state_ = info.empty() ? -1 : VarToInt(info[0]);
    // The box counts as it stands on screen, even before the setting is saved.
    const bool enabled = cbEnableWebIntf->isChecked();
    btWebStart->setEnabled(enabled && state_ == 0);
    btWebStop->setEnabled(enabled && state_ == 1);
    const QString status = QString::fromStdString(item(1));
    if (status != txStatus->text()) {
        // The page's layout fits the word-wrapped status and moves the buttons, the address and
        // the group's height with it, in place of measuring and moving them by hand.
        txStatus->setText(status);
        txWebUrl->setVisible(state_ == 1);
        txWebLink->setVisible(state_ == 1);
    }
    txDomain->setText(QString::fromStdString(item(2)));
    txExpires->setText(QString::fromStdString(item(3)));
    if (state_ == 1) {
        // link_ keeps the raw address for txWebLinkClick. The label is rich text, so its copies
        // are escaped; otherwise a quote or ampersand in the address would be read as markup.
        link_ = QString::fromStdString(item(4));
        txWebLink->setText("<a href=\"" + link_.toHtmlEscaped() + "\">" + link_.toHtmlEscaped() + "</a>");
    }
}

void TWebOptionsPage::WebInfoTimerTimer()
{
    // When the call itself fails, it throws before state_ or a label changes, so the page goes on
    // showing the last reply.
    try {
        RefreshWebInfo();
    } catch (...) {
        // A periodic refresh keeps quiet; the next tick tries again.
    }
}

void TWebOptionsPage::cbEnableWebIntfClick()
{
    {
        // The inner block ends the busy cursor before the message box can open.
        TBusyCursor busy;
        RefreshWebInfo();
    }
    if (cbEnableWebIntf->isChecked() && txExpires->text() == "-" && current_)
        MsgBox(tr(NoCertificateWarning).toStdString(), MB_OK | MB_ICONWARNING);
}

void TWebOptionsPage::btWebStartClick()
{
    TBusyCursor busy;
    // Disabled first so that the request is not repeated while it runs; the refresh then sets the
    // button from the reported state. If the call throws, the button waits for the next refresh.
    btWebStart->setEnabled(false);
    client_.Call("WebServerActive", {Variant(true)});
    RefreshWebInfo();
}

void TWebOptionsPage::btWebStopClick()
{
    TBusyCursor busy;
    btWebStop->setEnabled(false);
    client_.Call("WebServerActive", {Variant(false)});
    RefreshWebInfo();
}

void TWebOptionsPage::txWebLinkClick()
{
    // The address comes from the server: only a Web address is handed to the desktop.
    const QUrl url(link_);
    // QUrl gives the scheme in lower case, so "HTTPS:" passes as well. Any other scheme, such as
    // "file", is ignored without a message.
    if (url.isValid() && (url.scheme() == "http" || url.scheme() == "https")) vcl::OpenWithDesktop(url);
}

void TWebOptionsPage::btGenCertClick()
{
    auto form = vcl::CreateForm<TGenCertForm>(this);
    if (form->ShowModal() != QDialog::Accepted) return;
    TBusyCursor busy;
    client_.Call("GenerateWebCert", {Variant(form->Domain()), Variant(form->Company())});
    RefreshWebInfo();
}

// Returns an empty string when the user cancels, which btSetCertClick takes as the end of the
// whole action.
std::string TWebOptionsPage::ChooseFile(const char* Title, const char* Name, const char* Description,
                                        const char* Masks)
{
    QFileDialog dialog(this, tr(Title));
    dialog.setObjectName(Name);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Qt separates masks with spaces, so "Keys" with "*.pem;*.pfx" becomes "Keys (*.pem *.pfx)".
    dialog.setNameFilters(
        {tr(Description) + " (" + QString(Masks).replace(';', ' ') + ")", tr("All files") + " (*)"});
    if (vcl::TModalSeam::Exec(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first().toStdString();
}

// The result tells only whether a certificate was found; a caller that needs the key must test
// KeyPem itself.
bool TWebOptionsPage::ReadPKCS12(const std::string& FileName, std::string& CertPem, SecureString& KeyPem)
{
    const SecureString data = ReadSecretFile(FileName);
    LoadPKCS12(data, CertPem, KeyPem, KeyPasswordPrompt(), "");
    return !CertPem.empty();
}

// Takes the certificate first and asks for a key file only when the first file gave no key. Each
// early return leaves the server untouched.
void TWebOptionsPage::btSetCertClick()
{
    const std::string certFile =
        ChooseFile(SelectCertificateTitle, "OpenCertDialog", "Certificates", "*.cer;*.pem;*.crt;*.pfx;*.p12");
    if (certFile.empty()) return;
    std::string cert;
    SecureString key;
    if (IsPKCS12Name(certFile)) {
        if (!ReadPKCS12(certFile, cert, key)) return;
    } else {
        cert = LoadStrFromFile(certFile);
        // A DER certificate (a binary ".cer") is converted: the server receives PEM text in every
        // case, never raw bytes passed off as text.
        if (cert.find("-----BEGIN") == std::string::npos) cert = DERToPEM(cert);
    }
    // Only the PKCS#12 branch can have filled the key. After a PEM or DER certificate the key file
    // is always asked for, even if the PEM text holds a key too.
    if (key.empty()) {
        const std::string keyFile = ChooseFile(SelectKeyTitle, "OpenKeyDialog", "Keys", "*.pem;*.pfx;*.p12");
        if (keyFile.empty()) return;
        if (IsPKCS12Name(keyFile)) {
            // A certificate in the key's container is dropped, because the one chosen first is the
            // one to send. The return value concerns that certificate, so the key is tested
            // instead.
            std::string ignored;
            ReadPKCS12(keyFile, ignored, key);
            if (key.empty()) return;
        } else {
            const SecureString text = ReadSecretFile(keyFile);
            EvpPkeyPtr k = LoadPrivateKeyPEM(text, "", KeyPasswordPrompt());
            if (!k) return;
            // Written out anew from the decoded key, so the check below can load it without a
            // password prompt.
            key = PrivateKeyToPEM(k.get());
        }
    }
    // Added to the server's own checks: certificate and key must belong together, else nothing
    // goes to the server (the key of another certificate would leave the Web server unusable).
    {
        X509Ptr x = LoadCertificatePEM(cert);
        EvpPkeyPtr k = LoadPrivateKeyPEM(key, "");
        if (!k || X509_check_private_key(x.get(), k.get()) != 1) {
            // A mismatch leaves an entry in OpenSSL's error queue, which a later, unrelated call
            // could report as its own.
            ERR_clear_error();
            MsgBox(tr(KeyMismatchMessage).toStdString(), MB_OK | MB_ICONERROR);
            return;
        }
    }
    TBusyCursor busy;
    client_.Call("SetWebCert", {Variant(cert), Variant(std::string_view(key))});
    // key: wiped when it goes out of scope, as is the call's copy of it.
}

} // namespace kastelo
