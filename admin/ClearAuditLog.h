#pragma once
#include "platform/vcl/Form.h"

class QCheckBox;
class QDateEdit;
class QPushButton;

namespace kastelo
{

// "Clean up Audit log": the oldest day to keep; entries before it are deleted.
class TClearAuditLogForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* Caption = "Clean up Audit log";
    static constexpr const char* EarlierDateText = "You must select en earlier date.";
    // Entries younger than this many days are always kept.
    static constexpr int MinDays = 30;

    explicit TClearAuditLogForm(QWidget* Owner = nullptr);

    QCheckBox* cbMinDate;
    QDateEdit* edMinDate;
    QPushButton* btOk;
    QPushButton* btCancel;

    // The chosen day as a date-time value (days since 30 Dec 1899).
    double MinDate() const;
    void btOkClick();
};

} // namespace kastelo
