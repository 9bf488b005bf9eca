#pragma once
#include <memory>
#include <string>

#include <QWidget>

#include "core/settings/SettingsSection.h"
#include "platform/rtl/Wipe.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace kastelo
{

class TSekvarClient;
namespace vcl
{
class TUiTimer;
}

// The "Web interface" page of the server options: the "Web" option group ("WebEnabled",
// "WebPort"), the Web server's live status with Start and Stop, and its TLS certificate, created
// by the server or chosen from local files.
//
// The options dialog owns the "Web" group and drives the page: LoadSettings on the page's first
// visit (after the dialog loaded the group), SetCurrent on every change of page (the status timer
// runs only while the page is current), SaveSettings on OK before the dialog sends the group when
// it changed.
class TWebOptionsPage : public QWidget
{
    Q_OBJECT
public:
    static constexpr int WebInfoInterval = 2000;
    static constexpr const char* NoCertificateWarning =
        "A TLS certificate for the Web server is missing or invalid.\r\nIt is recommended to obtain a valid "
        "TLS "
        "certificate from a third-party vendor. Such certificate will be accepted by any web browser.\r\n"
        "Alternatively, you can create and use an untrusted self-signed certificate.";
    static constexpr const char* KeyMismatchMessage = "The private key does not match the certificate.";
    static constexpr const char* SelectCertificateTitle = "Select a certificate";
    static constexpr const char* SelectKeyTitle = "Select a key";
    static constexpr const char* UrlCaption = "URL to access %s Web interface:";

    TWebOptionsPage(QWidget* parent, TSekvarClient& client);
    ~TWebOptionsPage() override;

    // Shows "WebEnabled" and "WebPort" of the group (the port defaults to DefaultPort, which is
    // the server port plus one), then the server's status.
    void LoadSettings(const TSettingsSection& Web, int DefaultPort);
    bool Loaded() const { return loaded_; }
    // Writes the controls into the group (only after LoadSettings).
    void SaveSettings(TSettingsSection& Web) const;
    // The page became current (true) or another page did (false).
    void SetCurrent(bool Current);
    bool Current() const { return current_; }

    void RefreshWebInfo();
    void WebInfoTimerTimer();
    void cbEnableWebIntfClick();
    void btWebStartClick();
    void btWebStopClick();
    void btGenCertClick();
    void btSetCertClick();
    void txWebLinkClick();
    vcl::TUiTimer& WebInfoTimer() { return *timer_; }

    QCheckBox* cbEnableWebIntf;
    QSpinBox* edWebPort;
    QGroupBox* gbCertificate;
    QLabel* txDomain;
    QLabel* txExpires;
    QPushButton* btSetCert;
    QPushButton* btGenCert;
    QGroupBox* gbStatus;
    QLabel* txStatus;
    QPushButton* btWebStart;
    QPushButton* btWebStop;
    QLabel* txWebUrl;
    QLabel* txWebLink;

private:
    // Reads a certificate or key file; PKCS#12 files give a certificate and maybe a key.
    bool ReadPKCS12(const std::string& FileName, std::string& CertPem, SecureString& KeyPem);
    std::string ChooseFile(const char* Title, const char* Name, const char* Description, const char* Masks);

    TSekvarClient& client_;
    std::unique_ptr<vcl::TUiTimer> timer_;
    QString link_;
    bool loaded_ = false;
    bool current_ = false;
    int state_ = -1;
};

} // namespace kastelo
