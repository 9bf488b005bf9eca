/*
 * Provides the editor of a task schedule, a widget that shows a settings record and writes it
 * back. LoadSchedule keeps a pointer to the caller's record, which must therefore outlive the
 * later SaveSchedule, and turns its numbers into controls. The day list is rebuilt by
 * cbPeriodChange, which takes its check marks from mask_ and then resets that mask, so a loaded
 * mask serves for one filling. The unit of the repeat interval sets the limits of the number
 * beside it, so the unit has to be set before the number.
 */
#include "admin/Scheduler.h"

#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/common/StrUtils.h"
#include "core/settings/SettingsSection.h"
#include "core/ui/SettingsLink.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

// Item data role with the day number (1..7 or 1..31). The row can't stand in for it: in a week
// that starts on Monday, row 0 is day 2.
constexpr int DayRole = Qt::UserRole;
constexpr int SecondsPerDay = 86400;

} // namespace

TfrmShcheduler::TfrmShcheduler(QWidget* Parent) : QWidget(Parent)
{
    setObjectName("frmShcheduler");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    cbPeriod = new QComboBox(this);
    cbPeriod->setObjectName("cbPeriod");
    cbPeriod->addItems({tr("Daily"), tr("Weekly"), tr("Monthly")});
    layout->addWidget(cbPeriod);
    lstDays = new QListWidget(this);
    lstDays->setObjectName("lstDays");
    lstDays->setFlow(QListView::LeftToRight);
    lstDays->setWrapping(true);
    lstDays->setResizeMode(QListView::Adjust);
    lstDays->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(lstDays, 1);
    lstDays->viewport()->installEventFilter(this);
    auto* time = new QGridLayout;
    rbStartAt = new QRadioButton(tr("Start at:"), this);
    rbStartAt->setObjectName("rbStartAt");
    dtStartTime = new QTimeEdit(this);
    dtStartTime->setObjectName("dtStartTime");
    dtStartTime->setDisplayFormat("HH:mm:ss");
    rbRepeat = new QRadioButton(tr("Repeat every:"), this);
    rbRepeat->setObjectName("rbRepeat");
    edRepeatVal = new QSpinBox(this);
    edRepeatVal->setObjectName("edRepeatVal");
    cbRepeatVal = new QComboBox(this);
    cbRepeatVal->setObjectName("cbRepeatVal");
    cbRepeatVal->addItems({tr("seconds"), tr("minutes"), tr("hours")});
    time->addWidget(rbStartAt, 0, 0);
    time->addWidget(dtStartTime, 0, 1, 1, 2);
    time->addWidget(rbRepeat, 1, 0);
    time->addWidget(edRepeatVal, 1, 1);
    time->addWidget(cbRepeatVal, 1, 2);
    time->setColumnStretch(3, 1);
    layout->addLayout(time);
    rbStartAt->setChecked(true);
    // The week order must exist before cbPeriodChange can fill a weekly list from weekDays_.
    SetFirstDayOfWeek(FirstDayOfWeek());
    // The signals are connected further down, so the handlers are called by hand here to bring
    // limits, enabled states and the day list in line with the initial choices.
    cbRepeatVal->setCurrentIndex(Hours);
    cbRepeatValChange();
    rbStartAtClick();
    cbPeriodChange();

    connect(cbPeriod, &QComboBox::currentIndexChanged, this, [this] { cbPeriodChange(); });
    connect(rbStartAt, &QRadioButton::toggled, this, [this] { rbStartAtClick(); });
    connect(cbRepeatVal, &QComboBox::currentIndexChanged, this, [this] { cbRepeatValChange(); });
}

// Rotates the numbers 1..7 so that Day comes first: 2 gives 2, 3, 4, 5, 6, 7, 1. A value out of
// range counts as Sunday. A week list already on screen keeps its order until cbPeriodChange fills
// it again.
void TfrmShcheduler::SetFirstDayOfWeek(int Day)
{
    if (Day < 1 || Day > 7) Day = 1;
    for (int i = 0; i < 7; ++i)
        weekDays_[static_cast<size_t>(i)] = (Day - 1 + i) % 7 + 1;
}

void TfrmShcheduler::LoadSchedule(TSettingsSection& Record)
{
    record_ = &Record;
    double start = 0;
    try {
        start = VarToDouble(Record.ReadValueDef(StartTimeKey, Variant(0.0)));
    } catch (const std::exception&) {
        // A damaged value shows midnight.
    }
    // Infinity or NaN would make the conversion to seconds below meaningless.
    if (!std::isfinite(start)) start = 0;
    // The whole days of a date-time are dropped: 45000.75 leaves 0.75, which is 64800 seconds or
    // 18:00. The clamp matters just before midnight, where 0.999999 rounds to 86400 and would wrap
    // round to 00:00:00; it becomes 23:59:59.
    const double fraction = start - std::floor(start);
    const int seconds =
        std::clamp(static_cast<int>(std::lround(fraction * SecondsPerDay)), 0, SecondsPerDay - 1);
    dtStartTime->setTime(QTime(0, 0).addSecs(seconds));
    // Zero means a fixed start time; another value is an interval in seconds, shown in the largest
    // unit that divides it evenly: 7200 as 2 hours, 5400 as 90 minutes, 90 as 90 seconds.
    const int64_t repeat = ReadSectionInteger(Record, "Repeat", 0);
    int unit = Hours;
    int64_t value = 1;
    if (repeat == 0) {
        rbStartAt->setChecked(true);
    } else {
        rbRepeat->setChecked(true);
        if (repeat >= 3600 && repeat % 3600 == 0) {
            unit = Hours;
            value = repeat / 3600;
        } else if (repeat < 60 || repeat % 60 != 0) {
            unit = Seconds;
            value = repeat;
        } else {
            unit = Minutes;
            value = repeat / 60;
        }
    }
    // Called directly because "toggled" isn't emitted when the radio button already had the wanted
    // state.
    rbStartAtClick();
    {
        const QSignalBlocker block(cbRepeatVal);
        cbRepeatVal->setCurrentIndex(unit);
    }
    // Sets the limits of the unit first; under the old unit's limits setValue could cut the
    // number.
    cbRepeatValChange();
    // A value outside the unit's limits (a stored interval below 10 seconds) is shown clamped.
    edRepeatVal->setValue(static_cast<int>(std::clamp<int64_t>(value, 0, SecondsPerDay)));
    // Bit n-1 stands for day n. The mask has to be stored before cbPeriodChange below reads it.
    mask_ = static_cast<int>(ReadSectionInteger(Record, "Days", 1));
    const int period = static_cast<int>(ReadSectionInteger(Record, "Period", 1)) - 1;
    {
        // With signals on, a changed index would run cbPeriodChange at once and use up mask_; the
        // call below would then tick just the first day.
        const QSignalBlocker block(cbPeriod);
        cbPeriod->setCurrentIndex(period >= Daily && period <= Monthly ? period : -1);
    }
    cbPeriodChange();
}

void TfrmShcheduler::SaveSchedule()
{
    if (!record_) return;
    int mask = 0;
    const int period = cbPeriod->currentIndex();
    if (period == Weekly || period == Monthly)
        for (int i = 0; i < lstDays->count(); ++i)
            if (lstDays->item(i)->checkState() == Qt::Checked)
                mask |= 1 << (lstDays->item(i)->data(DayRole).toInt() - 1);
    // Checked before the first write, so a refused schedule leaves the record as it was.
    if (mask == 0 && (period == Weekly || period == Monthly)) {
        lstDays->setFocus();
        throw Exception(period == Weekly ? NoWeekDayMessage : NoMonthDayMessage);
    }
    TSettingsSection& r = *record_;
    // Sunday and Tuesday give 1 | 4 = 5; a daily schedule stores 0. Day 31 uses bit 30, which
    // still fits a signed 32-bit value.
    r.WriteValue("Days", Variant(int32_t(mask)));
    // The record counts periods from 1, the combo box from 0.
    r.WriteValue("Period", Variant(int32_t(period + 1)));
    const QTime t = dtStartTime->time();
    r.WriteValue(StartTimeKey,
                 Variant(static_cast<double>(t.msecsSinceStartOfDay()) / (SecondsPerDay * 1000.0)));
    // Seconds per unit, in the order of TUnit and of the combo box entries.
    static constexpr int factors[] = {1, 60, 3600};
    const int unit = std::clamp(cbRepeatVal->currentIndex(), 0, 2);
    r.WriteValue("Repeat",
                 Variant(int32_t(rbStartAt->isChecked() ? 0 : edRepeatVal->value() * factors[unit])));
}

void TfrmShcheduler::cbPeriodChange()
{
    const int period = cbPeriod->currentIndex();
    const bool days = period == Weekly || period == Monthly;
    lstDays->setEnabled(days);
    QPalette pal = lstDays->palette();
    pal.setColor(QPalette::Base, days ? palette().color(QPalette::Base) : palette().color(QPalette::Window));
    lstDays->setPalette(pal);
    lstDays->clear();
    columns_ = 0;
    if (period == Weekly) {
        columns_ = 3;
        for (int day : weekDays_) {
            auto* item = new QListWidgetItem(
                QString::fromStdString(FormatSettings.LongDayNames[static_cast<size_t>(day - 1)]), lstDays);
            item->setData(DayRole, day);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
            item->setCheckState((mask_ & (1 << (day - 1))) ? Qt::Checked : Qt::Unchecked);
        }
    } else if (period == Monthly) {
        columns_ = 9;
        for (int n = 1; n <= 31; ++n) {
            auto* item = new QListWidgetItem(QString::number(n), lstDays);
            item->setData(DayRole, n);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
            item->setCheckState((mask_ & (1 << (n - 1))) ? Qt::Checked : Qt::Unchecked);
        }
    }
    // A later change of the period starts with Sunday or day 1 only.
    mask_ = 1;
    LayoutDays();
}

void TfrmShcheduler::rbStartAtClick()
{
    const bool start = rbStartAt->isChecked();
    dtStartTime->setEnabled(start);
    edRepeatVal->setEnabled(!start);
    cbRepeatVal->setEnabled(!start);
}

void TfrmShcheduler::cbRepeatValChange()
{
    switch (cbRepeatVal->currentIndex()) {
    case Seconds:
        edRepeatVal->setRange(10, SecondsPerDay);
        break;
    case Minutes:
        edRepeatVal->setRange(1, 1440);
        break;
    default:
        edRepeatVal->setRange(1, 24);
        break;
    }
}

// Sizes the grid cells so that columns_ of them fit side by side. With a viewport of 320 and a
// scroll bar of 16 pixels, the room is 302 and a week column gets 100. Cells don't get narrower
// than 30 pixels, so a narrow list shows fewer columns.
void TfrmShcheduler::LayoutDays()
{
    if (columns_ == 0) return;
    // The list keeps room for a vertical scroll bar when it wraps its items.
    const int room =
        lstDays->viewport()->width() - lstDays->style()->pixelMetric(QStyle::PM_ScrollBarExtent) - 2;
    const int width = std::max(30, room / columns_);
    lstDays->setGridSize(QSize(width, lstDays->fontMetrics().height() + 6));
}

bool TfrmShcheduler::eventFilter(QObject* Watched, QEvent* Event)
{
    // The columns follow the list's width.
    if (Watched == lstDays->viewport() && Event->type() == QEvent::Resize) LayoutDays();
    // The event is watched, not consumed; the viewport still has to handle its own resize.
    return QWidget::eventFilter(Watched, Event);
}

} // namespace kastelo
