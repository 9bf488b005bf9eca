/*
 * Edits the settings of one MFA method in a dialog and has the server check them before closing.
 * The caller fills Section and MethodKey first; the first showEvent then copies Section into the
 * controls, and OkClick writes them back and sends the result to the server. The provider chosen
 * in cbType decides which page is shown and which values are written. A stored secret key stays
 * out of the controls: SecretMask stands for it, and storedSecret_ remembers that there is one.
 */
#include "admin/AddMFAProvider.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/common/StrCipher.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

struct TProviderDef {
    const char* Id;
    const char* Name;
};
// The order matters: an index in this table is also the index in cbType, so showEvent can select
// an entry with MfaProviderIndex. That method's loop counts to 3, so a new entry also needs the
// limit raised.
constexpr TProviderDef Providers[] = {{"totp", "TOTP"}, {"hotp", "HOTP"}, {"duo", "Duo Security"}};

std::string Text(const QLineEdit* E)
{
    return Trim(E->text().toStdString());
}

} // namespace

std::string TAddMFAProviderForm::ProviderName(const std::string& Id)
{
    const int i = MfaProviderIndex(Id);
    return i < 0 ? "?" : Providers[i].Name;
}

int TAddMFAProviderForm::MfaProviderIndex(const std::string& Id)
{
    for (int i = 0; i < 3; ++i)
        if (Id == Providers[i].Id) return i;
    return -1;
}

TAddMFAProviderForm::TAddMFAProviderForm(TSekvarClient& Client, QWidget* Owner)
    : vcl::TForm(Owner), client_(Client)
{
    setObjectName("AddMFAProviderForm");
    setWindowTitle(tr(NewCaption));
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    cbType = new QComboBox(this);
    cbType->setObjectName("cbType");
    for (const auto& p : Providers)
        cbType->addItem(tr(p.Name), QString(p.Id));
    form->addRow(tr("Type:"), cbType);
    edName = new QLineEdit(this);
    edName->setObjectName("edName");
    form->addRow(tr("MFA method name:"), edName);
    layout->addLayout(form);
    pages = new QStackedWidget(this);
    auto* otp = new QWidget;
    auto* otpForm = new QFormLayout(otp);
    cbSecretSource = new QComboBox(otp);
    cbSecretSource->setObjectName("cbSecretSource");
    const QString product = tr("Kastelo"), device = tr("Authentication device");
    cbSecretSource->addItems({product, device, tr("%1 or %2").arg(product, device)});
    otpForm->addRow(tr("Secret key is provided by:"), cbSecretSource);
    auto* stepRow = new QHBoxLayout;
    edTimeInterval = new QSpinBox(otp);
    edTimeInterval->setObjectName("edTimeInterval");
    edTimeInterval->setRange(1, 600);
    edTimeInterval->setValue(30);
    stepRow->addWidget(edTimeInterval);
    stepRow->addWidget(new QLabel(tr("seconds"), otp));
    lbTimeStep = new QLabel(tr("Time step:"), otp);
    otpForm->addRow(lbTimeStep, stepRow);
    auto* duo = new QWidget;
    auto* duoForm = new QFormLayout(duo);
    edIntegrationKey = new QLineEdit(duo);
    edIntegrationKey->setObjectName("edIntegrationKey");
    edSecretKey = new QLineEdit(duo);
    edSecretKey->setObjectName("edSecretKey");
    edSecretKey->setEchoMode(QLineEdit::Password);
    edSecretKey->installEventFilter(this);
    edApiHost = new QLineEdit(duo);
    edApiHost->setObjectName("edApiHost");
    duoForm->addRow(tr("Integration key:"), edIntegrationKey);
    duoForm->addRow(tr("Secret key:"), edSecretKey);
    duoForm->addRow(tr("API host:"), edApiHost);
    pages->addWidget(otp);
    pages->addWidget(duo);
    pages->addWidget(new QWidget); // an unknown provider shows no page
    layout->addWidget(pages);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    connect(buttons.Ok, &QPushButton::clicked, this, [this] { TryAndShow([this] { OkClick(); }); });
    connect(buttons.Cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The activated signal comes only from a choice by the user, so setCurrentIndex in showEvent
    // does not propose a name over the loaded one.
    connect(cbType, &QComboBox::activated, this, [this] { TypeChanged(true); });
}

TAddMFAProviderForm::~TAddMFAProviderForm() = default;

std::string TAddMFAProviderForm::Provider() const
{
    return cbType->currentIndex() < 0 ? std::string() : cbType->currentData().toString().toStdString();
}

void TAddMFAProviderForm::showEvent(QShowEvent* Event)
{
    vcl::TForm::showEvent(Event);
    // Section and MethodKey are set after construction, so they are read here and not in the
    // constructor. The load runs once, so a dialog hidden and shown again keeps what was typed.
    if (shown_) return;
    shown_ = true;
    if (!MethodKey.empty()) setWindowTitle(tr(EditCaption));
    // An unknown or missing provider gives -1, which leaves the box without a selection, and
    // Provider() then returns an empty string.
    cbType->setCurrentIndex(
        MfaProviderIndex(VarToStr(Section.ReadValueDef("Provider", Variant(std::string())))));
    edName->setText(QString::fromStdString(VarToStr(Section.ReadValueDef("Name", Variant(std::string())))));
    int source = VarToInt(Section.ReadValueDef("SecretSource", Variant(int32_t(0))));
    // The list has entries 0 to 2 only; a stored 5, for example, selects entry 0.
    cbSecretSource->setCurrentIndex(source < 0 || source > 2 ? 0 : source);
    edTimeInterval->setValue(VarToInt(Section.ReadValueDef("TimeInterval", Variant(int32_t(30)))));
    edIntegrationKey->setText(
        QString::fromStdString(VarToStr(Section.ReadValueDef("IntegrationKey", Variant(std::string())))));
    edApiHost->setText(
        QString::fromStdString(VarToStr(Section.ReadValueDef("ApiHost", Variant(std::string())))));
    // A stored secret key is never loaded: it shows as the mask.
    storedSecret_ = Section.ValueExists("SecretKey");
    edSecretKey->setText(storedSecret_ ? SecretMask : "");
    TypeChanged(false);
}

// Empties a masked box when it gets the focus, so that typing starts a new key instead of
// extending the mask. Leaving the box empty brings the mask back if a key is stored, which means
// that key is kept.
bool TAddMFAProviderForm::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == edSecretKey) {
        if (Event->type() == QEvent::FocusIn && edSecretKey->text() == SecretMask) edSecretKey->clear();
        if (Event->type() == QEvent::FocusOut && edSecretKey->text().isEmpty() && storedSecret_)
            edSecretKey->setText(SecretMask);
    }
    return vcl::TForm::eventFilter(Watched, Event);
}

// Proposes a name only for a new method and only after the user's own choice, since it overwrites
// edName. Page 0 serves totp and hotp, page 1 duo, and page 2 is the blank one for an empty
// provider.
void TAddMFAProviderForm::TypeChanged(bool ProposeName)
{
    const std::string id = Provider();
    if (ProposeName && MethodKey.empty()) {
        const std::string name =
            id == "duo" ? "Duo Security"
                        : Format(tr("%s authentication device").toStdString(), {ProviderName(id)});
        edName->setText(QString::fromStdString(name));
    }
    pages->setCurrentIndex(id == "duo" ? 1 : id.empty() ? 2 : 0);
    lbTimeStep->setVisible(id == "totp");
    edTimeInterval->setVisible(id == "totp");
}

// Trims the field in place before the test, so blanks alone count as empty. Label is the
// translation key with its colon, which is cut off for the message: "API host:" becomes "API
// host".
bool TAddMFAProviderForm::RequireField(QLineEdit* Field, const char* Label)
{
    Field->setText(QString::fromStdString(Text(Field)));
    if (!Field->text().isEmpty()) return true;
    Field->setFocus();
    std::string label = tr(Label).toStdString();
    if (!label.empty() && label.back() == ':') label.pop_back();
    MsgBox(Format(tr(RequiredMessage).toStdString(), {label}), MB_OK | MB_ICONERROR);
    return false;
}

void TAddMFAProviderForm::OkClick()
{
    const std::string id = Provider();
    Section.WriteValue("Provider", Variant(id));
    if (!RequireField(edName, "MFA method name:")) return;
    Section.WriteValue("Name", Variant(Text(edName)));
    if (id == "duo") {
        // Pressing Enter can run this while the secret box still has the focus and is empty. The
        // mask is put back first, so RequireField accepts a stored key that was left alone.
        if (edSecretKey->text().isEmpty() && storedSecret_) edSecretKey->setText(SecretMask);
        if (!RequireField(edIntegrationKey, "Integration key:") ||
            !RequireField(edSecretKey, "Secret key:") || !RequireField(edApiHost, "API host:"))
            return;
        Section.WriteValue("IntegrationKey", Variant(Text(edIntegrationKey)));
        Section.WriteValue("ApiHost", Variant(Text(edApiHost)));
        // The mask means unchanged, so the encrypted key already in Section stays.
        if (edSecretKey->text() != SecretMask)
            Section.WriteValue("SecretKey", Variant(EncryptStr(edSecretKey->text().toStdString(),
                                                               TPassphraseKind::Credentials)));
    } else {
        Section.WriteValue("SecretSource", Variant(int32_t(cbSecretSource->currentIndex())));
        if (id == "totp") Section.WriteValue("TimeInterval", Variant(int32_t(edTimeInterval->value())));
    }
    {
        TBusyCursor busy;
        // accept() comes after the call, so an exception from the check leaves the dialog open
        // with its entries.
        client_.Call("CheckMFA", {Variant(MethodKey), Variant(Section.Text())});
    }
    accept();
}

} // namespace kastelo
