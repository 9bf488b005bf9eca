/*
 * Runs one multi-factor step as a dialog, from the reply list to the user's answer. SetupFromReply
 * keeps a pointer to that list and picks the enrolment or authorisation page from its status. For
 * authorisation it parses the devices, but the controls are filled in showEvent, because their
 * logic asks Qt which buttons are visible. The button handlers write the answer into the same list
 * and then call accept(); cancelling writes nothing. The order is construct, SetupFromReply, show,
 * and the list must stay alive until the dialog is done.
 */
#include "client/logon/Process2FA.h"

#include "core/ui/MsgForm.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QValidator>

namespace kastelo
{

namespace
{

// QChar::isDigit also takes other scripts' digits (Arabic-Indic, full-width); the server reads ASCII.
bool IsAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Letters and digits; after a leading "0x", hexadecimal digits only.
class TSecretValidator : public QValidator
{
public:
    using QValidator::QValidator;
    // QLineEdit refuses an edit that makes this return Invalid. The whole text is checked again
    // each time, so inserting "x" into "0G" is refused: "0xG" would be hexadecimal with a wrong
    // digit.
    State validate(QString& input, int&) const override
    {
        const bool hex = input.startsWith("0x", Qt::CaseInsensitive);
        for (int i = 0; i < input.size(); ++i) {
            const QChar c = input[i];
            // The prefix is skipped because its "x" is not a hexadecimal digit; "0x1F" passes and
            // "0x1G" does not.
            if (hex && i < 2) continue;
            const bool ok = hex ? (IsAsciiDigit(c) || (c.toUpper() >= 'A' && c.toUpper() <= 'F'))
                                : ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsAsciiDigit(c));
            if (!ok) return Invalid;
        }
        return Acceptable;
    }
};

// ASCII digits only (control characters are keys, not text).
class TDigitsValidator : public QValidator
{
public:
    using QValidator::QValidator;
    // Empty text is Acceptable, so the edit can be cleared; UpdateContinue and btContinueClick
    // deal with an empty passcode. "12 34" is Invalid because of its space.
    State validate(QString& input, int&) const override
    {
        for (const QChar c : input)
            if (!IsAsciiDigit(c)) return Invalid;
        return Acceptable;
    }
};

QLabel* NewLabel(QWidget* parent, const char* name)
{
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setWordWrap(true);
    return l;
}

// Qt makes push buttons in a dialog auto-default, so a focused one would take the Enter key.
// Turning that off leaves Enter to the one button set as default, Continue.
QPushButton* NewButton(QWidget* parent, const char* name, const QString& text)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setAutoDefault(false);
    return b;
}

} // namespace

// Static, so a replacement applies to every instance of the form. btStartEnrollClick calls it only
// for an address that passed IsOpenableWebAddress.
std::function<void(const std::string&)> TProcess2FAForm::OpenAddress = [](const std::string& a) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(a)));
};

// Builds both pages with fixed texts only; what depends on the reply is set later by
// SetupFromReply and DeviceSelected. Each widget has a Qt parent, which deletes it.
TProcess2FAForm::TProcess2FAForm(QWidget* parent) : vcl::TForm(parent)
{
    setObjectName("Process2FAForm");
    setWindowTitle(FormCaption);
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    auto* layout = new QVBoxLayout(this);
    pages = new QStackedWidget(this);
    layout->addWidget(pages, 1);

    pgEnroll = new QWidget(pages);
    pgEnroll->setObjectName("pgEnroll");
    auto* el = new QVBoxLayout(pgEnroll);
    txEnrollMsg = NewLabel(pgEnroll, "txEnrollMsg");
    el->addWidget(txEnrollMsg);
    panPortal = new QWidget(pgEnroll);
    panPortal->setObjectName("panPortal");
    auto* pl = new QVBoxLayout(panPortal);
    txPortalMsg = NewLabel(panPortal, "txPortalMsg");
    btStartEnroll = NewButton(panPortal, "btStartEnroll", tr("Start enrollment"));
    pl->addWidget(txPortalMsg);
    pl->addWidget(btStartEnroll);
    el->addWidget(panPortal);
    panSecret = new QWidget(pgEnroll);
    panSecret->setObjectName("panSecret");
    auto* sl = new QVBoxLayout(panSecret);
    // Both radio buttons have panSecret as parent, which makes them exclusive in Qt: checking one
    // unchecks the other. SetupFromReply and btContinueClick rely on this.
    rbAppSecret = new QRadioButton(panSecret);
    rbAppSecret->setObjectName("rbAppSecret");
    txQr = NewLabel(panSecret, "txQr");
    imgQr = new QLabel(panSecret);
    imgQr->setObjectName("imgQr");
    imgQr->setAlignment(Qt::AlignCenter);
    txAppSecret = NewLabel(panSecret, "txAppSecret");
    edAppSecret = new QLineEdit(panSecret);
    edAppSecret->setObjectName("edAppSecret");
    edAppSecret->setReadOnly(true);
    rbDevSecret = new QRadioButton(panSecret);
    rbDevSecret->setObjectName("rbDevSecret");
    txDevSecret = NewLabel(panSecret, "txDevSecret");
    edDevSecret = new QLineEdit(panSecret);
    edDevSecret->setObjectName("edDevSecret");
    edDevSecret->setValidator(new TSecretValidator(edDevSecret));
    txDevSecretHint = NewLabel(panSecret, "txDevSecretHint");
    // The order here is the order on screen, from top to bottom.
    for (QWidget* w : std::initializer_list<QWidget*>{rbAppSecret, txQr, imgQr, txAppSecret, edAppSecret,
                                                      rbDevSecret, txDevSecret, edDevSecret, txDevSecretHint})
        sl->addWidget(w);
    el->addWidget(panSecret);
    el->addStretch(1);
    pages->addWidget(pgEnroll);

    pgAuth = new QWidget(pages);
    pgAuth->setObjectName("pgAuth");
    auto* al = new QVBoxLayout(pgAuth);
    txMethod = NewLabel(pgAuth, "txMethod");
    txAuthMsg = NewLabel(pgAuth, "txAuthMsg");
    lbDevices = new QListWidget(pgAuth);
    lbDevices->setObjectName("lbDevices");
    lbDevices->setMaximumHeight(90);
    al->addWidget(txMethod);
    al->addWidget(txAuthMsg);
    al->addWidget(lbDevices);
    // The caption stays empty until DeviceSelected puts the app's name from the reply into it.
    btPush = NewButton(pgAuth, "btPush", QString());
    btPasscode = NewButton(pgAuth, "btPasscode", tr("Enter a passcode"));
    btCall = NewButton(pgAuth, "btCall", tr("Call me"));
    btSms = NewButton(pgAuth, "btSms", tr("Text me new codes"));
    for (QPushButton* b : {btPush, btPasscode, btCall, btSms})
        al->addWidget(b);
    panPasscode = new QWidget(pgAuth);
    panPasscode->setObjectName("panPasscode");
    auto* ppl = new QVBoxLayout(panPasscode);
    edPasscode = new QLineEdit(panPasscode);
    edPasscode->setObjectName("edPasscode");
    edPasscode->setValidator(new TDigitsValidator(edPasscode));
    txHint = NewLabel(panPasscode, "txHint");
    ppl->addWidget(edPasscode);
    ppl->addWidget(txHint);
    al->addWidget(panPasscode);
    al->addStretch(1);
    pages->addWidget(pgAuth);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    btContinue = NewButton(this, "btContinue", tr("Continue"));
    btContinue->setDefault(true);
    btCancel = NewButton(this, "btCancel", tr("Cancel"));
    buttons->addWidget(btContinue);
    buttons->addWidget(btCancel);
    layout->addLayout(buttons);

    connect(btStartEnroll, &QPushButton::clicked, this, [this] { btStartEnrollClick(); });
    connect(btContinue, &QPushButton::clicked, this, [this] { btContinueClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(lbDevices, &QListWidget::currentRowChanged, this, [this] { DeviceSelected(); });
    connect(btPush, &QPushButton::clicked, this, [this] { Answer(kMFAMethodPush); });
    connect(btCall, &QPushButton::clicked, this, [this] { Answer(kMFAMethodPhone); });
    connect(btSms, &QPushButton::clicked, this, [this] { Answer(kMFAMethodSms); });
    connect(btPasscode, &QPushButton::clicked, this, [this] { ShowPasscodeEntry(); });
    connect(edPasscode, &QLineEdit::textChanged, this, [this] { UpdateContinue(); });
    // toggled also fires when the other radio button is chosen, so the edit is disabled again
    // without a second connection.
    connect(rbDevSecret, &QRadioButton::toggled, this, [this](bool on) { edDevSecret->setEnabled(on); });
}

// Chooses the page and fills it from the reply. List is kept by address and later receives the
// answer; Stream is used only during this call and may be null.
void TProcess2FAForm::SetupFromReply(TStringList& List, TStream* Stream)
{
    list_ = &List;
    status_ = List.Values(kMFAStatus);
    const std::string provider = List.Values("provider");
    setWindowTitle(
        QString::fromStdString(provider.empty() ? std::string(FormCaption) : provider + " - " + FormCaption));
    txMethod->setText(QString::fromStdString(Format(MethodPattern, {List.Values("name")})));
    txMethod->setVisible(!List.Values("name").empty());
    if (status_ == kMFAStatusEnroll) {
        pages->setCurrentWidget(pgEnroll);
        txEnrollMsg->setText(QString::fromStdString(List.Values("msg")));
        const std::string portal = List.Values("enroll_portal");
        portal_ = !portal.empty();
        panPortal->setVisible(portal_);
        panSecret->setVisible(!portal_);
        if (portal_) {
            txPortalMsg->setText(QString::fromStdString(List.Values("enroll_portal_msg")));
            // On the portal path Continue appears only after btStartEnrollClick, so the user can't
            // report completion before starting. The return skips the secret controls, whose panel
            // is hidden.
            btContinue->setVisible(false);
            return;
        }
        btContinue->setVisible(true);
        const std::string secret = List.Values("secret");
        const bool hasImage = Stream && Stream->Size() > 0;
        // 1 offers only the user's own secret, 2 offers both with radio buttons to choose, and
        // other values, including the default 0, offer only the app secret.
        int source = StrToIntDef(List.Values("secret_src"), 0);
        // With neither a secret nor an image there is nothing to give to an app, so the user's own
        // secret is the one way left.
        if (secret.empty() && !hasImage) source = 1;
        const bool showDev = source == 1 || source == 2;
        const bool showApp = source != 1;
        rbDevSecret->setVisible(source == 2);
        rbAppSecret->setVisible(source == 2);
        rbAppSecret->setText(QString::fromStdString(List.Values("msg_use_app_secret")));
        rbDevSecret->setText(QString::fromStdString(List.Values("msg_use_dev_secret")));
        txDevSecret->setVisible(showDev);
        edDevSecret->setVisible(showDev);
        txDevSecret->setText(QString::fromStdString(List.Values("msg_dev_secret")));
        const std::string hint = List.Values("msg_dev_secret_hint");
        txDevSecretHint->setVisible(showDev && !hint.empty());
        txDevSecretHint->setText(QString::fromStdString("* " + hint));
        txQr->setVisible(false);
        imgQr->setVisible(false);
        // An image may come without a secret text; then the QR code stands alone and the empty
        // edit is hidden.
        txAppSecret->setVisible(showApp && !secret.empty());
        edAppSecret->setVisible(showApp && !secret.empty());
        if (showApp) {
            rbAppSecret->setChecked(true);
            if (hasImage) {
                const std::string type = List.Values("enroll_image_type");
                // A missing type is refused like an unknown one. The exception leaves the form
                // partly set up, so the caller should not show it afterwards.
                if (type != "png") throw Exception(UnknownImagePrefix + type);
                std::string bytes(static_cast<size_t>(Stream->Size()), '\0');
                // The buffer has the size of the whole stream, so reading must start at its
                // beginning, wherever the position was left.
                Stream->SetPosition(0);
                Stream->ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
                QImage image;
                if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                                        static_cast<int>(bytes.size()), "PNG"))
                    throw Exception(UnknownImagePrefix + type);
                // Heights from 180 to 230 pixels are kept as they are, which avoids blurring the
                // code for a small gain. An image 100 or 300 pixels high is scaled to 230, with
                // its proportions kept.
                if (image.height() > QrHeight || image.height() < QrHeight - 50)
                    image = image.scaledToHeight(QrHeight, Qt::SmoothTransformation);
                imgQr->setPixmap(QPixmap::fromImage(image));
                txQr->setText(QString::fromStdString(List.Values("msg_qr")));
                txQr->setVisible(true);
                imgQr->setVisible(true);
            }
            txAppSecret->setText(QString::fromStdString(List.Values("msg_app_secret")));
            edAppSecret->setText(QString::fromStdString(secret));
        }
        edDevSecret->setText(QString::fromStdString(List.Values("dev_secret")));
        // Comes after rbAppSecret was checked and so overrides it: a secret already present in the
        // reply preselects the user's own secret.
        if (source == 1 || !edDevSecret->text().isEmpty()) rbDevSecret->setChecked(true);
        edDevSecret->setEnabled(!showApp || rbDevSecret->isChecked());
        return;
    }
    // A status other than enrolment ends up here. The passcode panel and Continue stay hidden
    // until ShowPasscodeEntry, since push, call and text message are answered by their own
    // buttons.
    pages->setCurrentWidget(pgAuth);
    txAuthMsg->setText(QString::fromStdString(List.Values("msg")));
    devices_ = MFADevices(List);
    panPasscode->setVisible(false);
    btContinue->setVisible(false);
}

void TProcess2FAForm::showEvent(QShowEvent* event)
{
    vcl::TForm::showEvent(event);
    // Qt also sends show events later, for example when a minimised window is restored; filled_
    // keeps the devices from being added twice.
    if (filled_ || status_ != kMFAStatusAuth || !list_) return;
    filled_ = true;
    // Keeps DeviceSelected from running while the list is only partly filled.
    lbDevices->blockSignals(true);
    for (const auto& d : devices_)
        lbDevices->addItem(QString::fromStdString(d.DisplayName));
    lbDevices->blockSignals(false);
    lbDevices->setEnabled(devices_.size() > 1);
    // A single device leaves nothing to choose, so the list is hidden, yet its row is still
    // selected below and CurrentDevice finds it.
    lbDevices->setVisible(devices_.size() != 1);
    if (!devices_.empty()) lbDevices->setCurrentRow(MFAPreselectedDevice(*list_, devices_));
    // Called directly as well, because with no devices no row changes and the buttons would keep
    // their initial state.
    DeviceSelected();
}

// Rows were added in the order of devices_, so the row number is the index. Returns null when no
// row is selected.
const TMFADevice* TProcess2FAForm::CurrentDevice() const
{
    const int row = lbDevices->currentRow();
    if (row < 0 || row >= static_cast<int>(devices_.size())) return nullptr;
    return &devices_[static_cast<size_t>(row)];
}

// Recomputes buttons, hint and passcode panel from the selected device and can run repeatedly. It
// needs the form to be shown: isVisible() is false for children of a hidden window, and the focus
// and passcode steps at the end would be skipped.
void TProcess2FAForm::DeviceSelected()
{
    const TMFADevice* d = CurrentDevice();
    const std::string app = list_ ? list_->Values("mobile_app") : std::string();
    const bool push = d && d->Can("push"), sms = d && d->Can("sms"), passcode = d && d->Can("passcode");
    const bool only = d && d->PasscodeOnly();
    btPush->setText(QString::fromStdString(Format(PushPattern, {app})));
    btPush->setVisible(push && !only);
    btPasscode->setVisible((sms || passcode) && !only);
    btCall->setVisible(d && d->Can("phone") && !only);
    btSms->setVisible(sms && !only);
    // The app is named for a device that takes its passcodes or its pushes; SMS follows when the
    // device gets text messages.
    std::string hint;
    const bool nameApp = (passcode || push) && !app.empty();
    if (nameApp && sms)
        hint = Format(HintPattern, {app + " or SMS"});
    else if (nameApp)
        hint = Format(HintPattern, {app});
    else if (sms)
        hint = Format(HintPattern, {std::string("SMS")});
    if (d && !d->SmsNextCode.empty()) hint += "\n" + Format(SmsPrefixPattern, {d->SmsNextCode});
    txHint->setText(QString::fromStdString(hint));
    panPasscode->setVisible(false);
    btContinue->setVisible(false);
    // Push gets the focus first; if the passcode entry opens below, it takes the focus over.
    if (btPush->isVisible()) btPush->setFocus();
    const std::string last = list_ ? list_->Values("last_method") : std::string();
    // A device that only takes passcodes has all four buttons hidden, so the entry must open by
    // itself. It also opens when the previous logon used a text message or passcode.
    if (only || (btPasscode->isVisible() && (last == "sms" || last == "passcode"))) ShowPasscodeEntry();
}

void TProcess2FAForm::ShowPasscodeEntry()
{
    panPasscode->setVisible(true);
    btContinue->setVisible(true);
    edPasscode->setFocus();
    // Text typed for another device is still in the edit, so Continue is brought in line with it
    // here and not only on the next change.
    UpdateContinue();
}

void TProcess2FAForm::UpdateContinue()
{
    // On the enrolment page Continue stays enabled; an empty secret is reported by btContinueClick
    // instead.
    if (status_ == kMFAStatusAuth) btContinue->setEnabled(!Trim(edPasscode->text().toStdString()).empty());
}

// Writes the answer before accept() closes the dialog. Without a selected device the id is empty,
// and the passcode is passed only for the passcode method.
void TProcess2FAForm::Answer(const std::string& Method)
{
    const TMFADevice* d = CurrentDevice();
    MFAAnswerAuth(*list_, d ? d->Id : std::string(), Method,
                  Method == kMFAMethodPasscode ? Trim(edPasscode->text().toStdString()) : std::string());
    accept();
}

void TProcess2FAForm::btStartEnrollClick()
{
    // Hidden after the first click, so the texts below are appended once.
    btStartEnroll->setVisible(false);
    const std::string address = list_->Values("enroll_portal");
    if (IsOpenableWebAddress(address)) OpenAddress(address);
    txPortalMsg->setText(txPortalMsg->text() + "\n\n" + PortalDoneText);
    // An address that is not opened is shown, so that the user can still see where to enrol.
    if (!IsOpenableWebAddress(address))
        txPortalMsg->setText(txPortalMsg->text() + "\n" + QString::fromStdString(address));
    btContinue->setVisible(true);
}

void TProcess2FAForm::btContinueClick()
{
    if (!list_) return;
    if (status_ == kMFAStatusAuth) {
        if (!Trim(edPasscode->text().toStdString()).empty()) Answer(kMFAMethodPasscode);
        return;
    }
    if (portal_) {
        MFAAnswerPortalDone(*list_);
        accept();
        return;
    }
    if (rbDevSecret->isChecked() || !rbAppSecret->isChecked()) {
        // Visibility decides too: with source 0 and a dev_secret in the reply, rbDevSecret is
        // checked but its edit is hidden. The test then fails and the app secret is sent.
        if (edDevSecret->isVisible() && (rbDevSecret->isChecked() || !edAppSecret->isVisible())) {
            const std::string secret = Trim(edDevSecret->text().toStdString());
            if (secret.empty()) {
                MsgBox(NoSecretMessage, MB_ICONERROR);
                edDevSecret->setFocus();
                // The dialog stays open with nothing written, so the user can enter the secret or
                // cancel.
                return;
            }
            MFAAnswerEnroll(*list_, secret);
            accept();
            return;
        }
    }
    MFAAnswerEnroll(*list_, edAppSecret->text().toStdString());
    accept();
}

} // namespace kastelo
