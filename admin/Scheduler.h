#pragma once
#include <array>

#include <QWidget>

class QComboBox;
class QListWidget;
class QRadioButton;
class QSpinBox;
class QTimeEdit;

namespace kastelo
{

class TSettingsSection;

// The schedule of a scheduled task: period, days, start time or repeat interval, edited in a
// record of the "Tasks" option group ("Period", "Days", "StartTime", "Repeat").
class TfrmShcheduler : public QWidget
{
    Q_OBJECT
public:
    static constexpr const char* NoWeekDayMessage = "At least one day of the week should be selected.";
    static constexpr const char* NoMonthDayMessage = "At least one day of the month should be selected.";
    // The record key of the start time (a fraction of a day).
    static constexpr const char* StartTimeKey = "StartTime";
    enum TPeriod { Daily = 0, Weekly = 1, Monthly = 2 };
    enum TUnit { Seconds = 0, Minutes = 1, Hours = 2 };

    explicit TfrmShcheduler(QWidget* Parent = nullptr);

    void LoadSchedule(TSettingsSection& Record);
    // Writes the schedule into the loaded record; raises an exception for an empty day list.
    void SaveSchedule();
    // The week starts on this day (1 Sunday .. 7 Saturday); the locale's by default.
    void SetFirstDayOfWeek(int Day);
    // Day numbers (1 Sunday .. 7 Saturday) in the order the week list shows them.
    const std::array<int, 7>& WeekDays() const { return weekDays_; }
    // Columns of the day list for the current period (0 when empty).
    int DayColumns() const { return columns_; }

    QComboBox* cbPeriod;
    QListWidget* lstDays;
    QRadioButton* rbStartAt;
    QTimeEdit* dtStartTime;
    QRadioButton* rbRepeat;
    QSpinBox* edRepeatVal;
    QComboBox* cbRepeatVal;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void cbPeriodChange();
    void rbStartAtClick();
    void cbRepeatValChange();
    void LayoutDays();

    TSettingsSection* record_ = nullptr;
    std::array<int, 7> weekDays_{};
    int mask_ = 1;
    int columns_ = 0;
};

} // namespace kastelo
