#pragma once
#include "platform/vcl/Form.h"

class QCheckBox;
class QDateEdit;
class QLineEdit;
class QPushButton;

namespace kastelo
{

// What an audit log shows: a range of days and a search text.
class TAuditLogFilterForm : public vcl::TForm
{
    Q_OBJECT
public:
    explicit TAuditLogFilterForm(QWidget* Owner = nullptr);

    QCheckBox* cbDateFrom;
    QDateEdit* edDateFrom;
    QCheckBox* cbDateTo;
    QDateEdit* edDateTo;
    QLineEdit* edSearchText;
    QPushButton* btOk;
    QPushButton* btCancel;

    // Both dates today and unchecked, no search text.
    void btClearClick();
    // Whole day numbers (days since 30 Dec 1899) of the chosen dates.
    int64_t DateFromDay() const;
    int64_t DateToDay() const;
};

} // namespace kastelo
