#include "admin/AuditLogFilter.h"

#include "platform/vcl/UiClock.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace kastelo
{

namespace
{

const QDate kDayZero(1899, 12, 30);

QDate Today()
{
    return kDayZero.addDays(static_cast<qint64>(std::floor(vcl::TUiClock::Current().Now())));
}

} // namespace

TAuditLogFilterForm::TAuditLogFilterForm(QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("AuditLogFilterForm");
    setWindowTitle(tr("Filter"));
    auto* lay = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    cbDateFrom = new QCheckBox(tr("Date from:"), this);
    cbDateFrom->setObjectName("cbDateFrom");
    edDateFrom = new QDateEdit(this);
    edDateFrom->setObjectName("edDateFrom");
    edDateFrom->setCalendarPopup(true);
    cbDateTo = new QCheckBox(tr("to:"), this);
    cbDateTo->setObjectName("cbDateTo");
    edDateTo = new QDateEdit(this);
    edDateTo->setObjectName("edDateTo");
    edDateTo->setCalendarPopup(true);
    edSearchText = new QLineEdit(this);
    edSearchText->setObjectName("edSearchText");
    grid->addWidget(cbDateFrom, 0, 0);
    grid->addWidget(edDateFrom, 0, 1);
    grid->addWidget(cbDateTo, 1, 0);
    grid->addWidget(edDateTo, 1, 1);
    grid->addWidget(new QLabel(tr("Search text:"), this), 2, 0);
    grid->addWidget(edSearchText, 2, 1);
    lay->addLayout(grid);
    const auto buttons = vcl::AddDialogButtons(*this, *lay);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(cbDateFrom, &QCheckBox::toggled, edDateFrom, &QWidget::setEnabled);
    connect(cbDateTo, &QCheckBox::toggled, edDateTo, &QWidget::setEnabled);
    btClearClick();
}

void TAuditLogFilterForm::btClearClick()
{
    edDateFrom->setDate(Today());
    edDateTo->setDate(Today());
    cbDateFrom->setChecked(false);
    cbDateTo->setChecked(false);
    edDateFrom->setEnabled(false);
    edDateTo->setEnabled(false);
    edSearchText->clear();
}

int64_t TAuditLogFilterForm::DateFromDay() const
{
    return kDayZero.daysTo(edDateFrom->date());
}

int64_t TAuditLogFilterForm::DateToDay() const
{
    return kDayZero.daysTo(edDateTo->date());
}

} // namespace kastelo
