/*
 * Asks for the day before which audit entries are to be deleted and accepts it only if it lies far
 * enough back. The form deletes nothing; the caller reads MinDate after OK. Dates are compared as
 * whole day numbers.
 */
#include "admin/ClearAuditLog.h"

#include "core/ui/MsgForm.h"
#include "platform/vcl/UiClock.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace kastelo
{

namespace
{

const QDate kDayZero(1899, 12, 30);

int64_t TodayNumber()
{
    return static_cast<int64_t>(std::floor(vcl::TUiClock::Current().Now()));
}

} // namespace

TClearAuditLogForm::TClearAuditLogForm(QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("ClearAuditLogForm");
    setWindowTitle(tr(Caption));
    auto* lay = new QVBoxLayout(this);
    lay->addWidget(new QLabel(tr("Select what to clean up in the Audit log:"), this));
    auto* row = new QHBoxLayout();
    cbMinDate = new QCheckBox(tr("Delete entries older than:"), this);
    cbMinDate->setObjectName("cbMinDate");
    cbMinDate->setChecked(true);
    edMinDate = new QDateEdit(this);
    edMinDate->setObjectName("edMinDate");
    edMinDate->setCalendarPopup(true);
    // The first day of the current month, one year back.
    const QDate today = kDayZero.addDays(TodayNumber());
    // Day 1 exists in every month, so 29 Feb 2024 gives 1 Feb 2023 and never an invalid date.
    edMinDate->setDate(QDate(today.year() - 1, today.month(), 1));
    row->addWidget(cbMinDate);
    row->addWidget(edMinDate, 1);
    lay->addLayout(row);
    const auto buttons = vcl::AddDialogButtons(*this, *lay);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    // With the box unchecked there is nothing to delete, so OK is disabled too. Both start
    // enabled, matching the box checked above.
    connect(cbMinDate, &QCheckBox::toggled, this, [this](bool On) {
        btOk->setEnabled(On);
        edMinDate->setEnabled(On);
    });
}

double TClearAuditLogForm::MinDate() const
{
    return static_cast<double>(kDayZero.daysTo(edMinDate->date()));
}

void TClearAuditLogForm::btOkClick()
{
    if (!cbMinDate->isChecked()) return;
    // A day exactly MinDays back passes: on day 45292, day 45262 is accepted (30) and 45263
    // refused (29). Future days give a negative difference and are refused as well.
    if (TodayNumber() - static_cast<int64_t>(MinDate()) < MinDays) {
        MsgBox(EarlierDateText, MB_ICONERROR);
        edMinDate->setFocus();
        return;
    }
    accept();
}

} // namespace kastelo
