/*
 * Runs the dialog for a server entry. The constructor builds the controls, FormCreate fills them
 * from the entry or with defaults, edServerChange keeps the connection name in step with the
 * server, and btOkClick checks the input before closing. The entry itself is only read here: after
 * acceptance the trimmed texts stay in the public edit boxes.
 */
#include "client/logon/AddServer.h"

#include "client/app/ServerInfo.h"
#include "client/forms/SPINS.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace kastelo
{

namespace
{

// Upper-cases what is typed into the fingerprint box.
class TUpperCaseValidator : public QValidator
{
public:
    using QValidator::QValidator;
    // Acceptable is returned for any text, so the fingerprint's form is not checked here;
    // btOkClick rejects only an empty one.
    State validate(QString& input, int&) const override
    {
        input = input.toUpper();
        return Acceptable;
    }
};

} // namespace

TAddServerForm::TAddServerForm(TServerInfo* Entry, QWidget* parent) : vcl::TForm(parent), entry_(Entry)
{
    setObjectName("AddServerForm");
    setWindowTitle(tr("Server connection"));
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    edConnName = new QLineEdit(this);
    edConnName->setObjectName("edConnName");
    form->addRow(tr("Connection name:"), edConnName);
    edServer = new QLineEdit(this);
    edServer->setObjectName("edServer");
    form->addRow(QString::fromStdString(Format("%s Server:", {std::string("Kastelo")})), edServer);
    edPort = new TXSpinEdit(this);
    edPort->setObjectName("edPort");
    edPort->SetMinValue(1);
    edPort->SetMaxValue(65535);
    form->addRow(tr("Port:"), edPort);
    edFingerprint = new QLineEdit(this);
    edFingerprint->setObjectName("edFingerprint");
    edFingerprint->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    edFingerprint->setValidator(new TUpperCaseValidator(edFingerprint));
    // Measured after setFont, so the room for 50 characters is that of the fixed-width font.
    edFingerprint->setMinimumWidth(edFingerprint->fontMetrics().horizontalAdvance(QString(50, 'W')));
    form->addRow(tr("Server TLS fingerprint:"), edFingerprint);
    cbAskPassword = new QCheckBox(tr("Always ask user name and password"), this);
    cbAskPassword->setObjectName("cbAskPassword");
    form->addRow(QString(), cbAskPassword);
    layout->addLayout(form);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(edServer, &QLineEdit::textChanged, this, [this] { edServerChange(); });
    connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TAddServerForm::FormCreate()
{
    // The default comes first, so a new entry and one with an empty port both show 24780; a port
    // that is not a number falls back to it too.
    edPort->SetAsInteger(DefaultPort);
    if (entry_) {
        // The name must be set before the server. Setting the server text runs edServerChange,
        // which gives an entry without a name its host as the name; the other order would blank it
        // again.
        edConnName->setText(QString::fromStdString(entry_->Name));
        edServer->setText(QString::fromStdString(entry_->Client().GetHost()));
        const std::string port = entry_->Client().GetPort();
        if (!port.empty()) edPort->SetAsInteger(StrToIntDef(port, DefaultPort));
        edFingerprint->setText(QString::fromStdString(entry_->Client().ServerFingerprint));
        cbAskPassword->setChecked(entry_->AskPassword());
    }
    previousServer_ = edServer->text();
}

void TAddServerForm::edServerChange()
{
    // The name follows the server only while both are equal. Typing "srv" into an empty form fills
    // both boxes, but once the name is "Office" further server edits leave it alone.
    if (edConnName->text() == previousServer_) edConnName->setText(edServer->text());
    previousServer_ = edServer->text();
}

void TAddServerForm::btOkClick()
{
    // Takes the focus from the box being edited, so its focus-out handling runs before the values
    // are read.
    btOk->setFocus();
    const std::string server = Trim(edServer->text().toStdString());
    // Writing the trimmed text back also runs edServerChange, so a name that mirrors the server is
    // trimmed with it.
    edServer->setText(QString::fromStdString(server));
    if (server.empty()) {
        MsgBox(NoServerMessage, MB_ICONERROR);
        edServer->setFocus();
        return;
    }
    const std::string fingerprint = Trim(edFingerprint->text().toStdString());
    edFingerprint->setText(QString::fromStdString(fingerprint));
    if (fingerprint.empty()) {
        MsgBox(NoFingerprintMessage, MB_ICONERROR);
        edFingerprint->setFocus();
        return;
    }
    const std::string name = Trim(edConnName->text().toStdString());
    edConnName->setText(QString::fromStdString(name));
    for (const auto& other : ServerList()) {
        // The edited entry is passed over, or keeping its name would count as a duplicate of
        // itself.
        if (other.get() == entry_) continue;
        // An empty name is compared by the server text instead, ignoring case.
        if (SameText(other->GetDisplayName(), name.empty() ? server : name)) {
            MsgBox(Format(DuplicatePattern, {name.empty() ? server : name}), MB_ICONERROR);
            edConnName->setFocus();
            return;
        }
    }
    accept();
}

} // namespace kastelo
