#pragma once
#include "core/ui/FormEx.h"

class QPlainTextEdit;
class QPushButton;

namespace kastelo
{

// The editor of a field's predefined values: one value per line.
class TDicValuesForm : public TFormEx
{
    Q_OBJECT
public:
    explicit TDicValuesForm(QWidget* Owner = nullptr);

    QPlainTextEdit* edDicValues;
    QPushButton* btSort;
    QPushButton* btOk;
    QPushButton* btCancel;

    // Sorts the lines without regard to case.
    void btSortClick();

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;
};

} // namespace kastelo
