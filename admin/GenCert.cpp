/*
 * Builds a dialog that asks for a domain and an optional company, and lets OK through only when
 * the domain is not blank. Domain() and Company() read and trim the edit boxes on each call
 * instead of keeping a copy. The OK handler relies on them for its check, so the caller reads the
 * values that were checked.
 */
#include "admin/GenCert.h"

#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

TGenCertForm::TGenCertForm(QWidget* parent) : vcl::TForm(parent)
{
    setObjectName("GenCertForm");
    setWindowTitle(tr(Caption));
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    edDomain = new QLineEdit(this);
    edDomain->setObjectName("edDomain");
    edCompany = new QLineEdit(this);
    edCompany->setObjectName("edCompany");
    form->addRow(tr("Domain:"), edDomain);
    form->addRow(tr("Company (optional):"), edCompany);
    layout->addLayout(form);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(btOk, &QPushButton::clicked, this, [this] { btOKClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    setMinimumWidth(360);
}

std::string TGenCertForm::Domain() const
{
    return Trim(edDomain->text().toStdString());
}

std::string TGenCertForm::Company() const
{
    return Trim(edCompany->text().toStdString());
}

void TGenCertForm::btOKClick()
{
    // The trimmed text goes back into the boxes first, so a domain of spaces shows as an empty box
    // when the message appears.
    edDomain->setText(QString::fromStdString(Domain()));
    edCompany->setText(QString::fromStdString(Company()));
    if (Domain().empty()) {
        MsgBox(tr(NoDomainMessage).toStdString(), MB_OK | MB_ICONERROR);
        edDomain->setFocus();
        return;
    }
    accept();
}

} // namespace kastelo
