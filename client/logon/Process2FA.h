/*
 * Declares the dialog for one multi-factor step, together with its wording. The list given to
 * SetupFromReply is both the question and the place for the answer, so it is set up before showing
 * and read after the dialog was accepted. The widgets are raw pointers owned by their Qt parents
 * and must not be deleted separately.
 */
#pragma once
#include <string>
#include <vector>

#include "core/session/MFAExchange.h"
#include "platform/vcl/Form.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QWidget;

namespace kastelo
{

class TStream;
class TStringList;

// One step of the multi-factor logon: the enrolment page or the authorisation page. The dialog
// writes its answer into the list it was set up from.
class TProcess2FAForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* FormCaption = "Multi-factor authentication";
    static constexpr const char* MethodPattern = "%s is used to perform the multi-factor authentication.";
    static constexpr const char* PushPattern = "Push to %s";
    static constexpr const char* HintPattern = "Hint: The passcode is provided by %s.";
    static constexpr const char* SmsPrefixPattern = "The SMS passcode must start with '%s'.";
    static constexpr const char* PortalDoneText = "Press 'Continue' when enrollment is complete.";
    static constexpr const char* NoSecretMessage = "The secret key must be specified.";
    static constexpr const char* UnknownImagePrefix = "Unknown image type: ";
    static constexpr int QrHeight = 230;

    explicit TProcess2FAForm(QWidget* parent = nullptr);

    // Stream may be null or empty when there is no QR image. Throws when an image is to be shown
    // and is not a readable PNG.
    void SetupFromReply(TStringList& List, TStream* Stream);

    QStackedWidget* pages;
    // Enrolment page.
    QWidget* pgEnroll;
    QLabel* txEnrollMsg;
    QWidget* panPortal;
    QLabel* txPortalMsg;
    QPushButton* btStartEnroll;
    QWidget* panSecret;
    QRadioButton* rbAppSecret;
    QRadioButton* rbDevSecret;
    QLabel* txQr;
    QLabel* imgQr;
    QLabel* txAppSecret;
    QLineEdit* edAppSecret;
    QLabel* txDevSecret;
    QLineEdit* edDevSecret;
    QLabel* txDevSecretHint;
    // Authorisation page.
    QWidget* pgAuth;
    QLabel* txAuthMsg;
    QLabel* txMethod;
    QListWidget* lbDevices;
    QPushButton* btPush;
    QPushButton* btPasscode;
    QPushButton* btCall;
    QPushButton* btSms;
    QWidget* panPasscode;
    QLineEdit* edPasscode;
    QLabel* txHint;
    QPushButton* btContinue;
    QPushButton* btCancel;

    // The opener of the portal address (replaceable for tests).
    static std::function<void(const std::string& Address)> OpenAddress;

    void btStartEnrollClick();
    void btContinueClick();
    void DeviceSelected();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ShowPasscodeEntry();
    void UpdateContinue();
    void Answer(const std::string& Method);
    const TMFADevice* CurrentDevice() const;

    // Not owned; null until SetupFromReply.
    TStringList* list_ = nullptr;
    std::string status_;
    // Enrolment happens on a web page, so Continue reports completion and sends no secret.
    bool portal_ = false;
    // In the same order as the rows of lbDevices; CurrentDevice returns a pointer into it.
    std::vector<TMFADevice> devices_;
    // Set once the first show has filled lbDevices.
    bool filled_ = false;
};

} // namespace kastelo
