#pragma once
#include "client/forms/MultiSelect.h"

namespace kastelo
{

// The ordered two-list dialog: the chosen items keep the order the user gives them.
class TMultiSelPosForm : public TMultiSelectForm
{
    Q_OBJECT
public:
    explicit TMultiSelPosForm(QWidget* Owner = nullptr);

    QPushButton* btUp;
    QPushButton* btDown;
    int DragStartIndex = -1;

    void MoveUp();
    void MoveDown();
    // Moves every selected item of the chosen list by Offset places (stops at the first that
    // would leave the list).
    void MoveSelectedBy(int Offset);
    void HandleDrop(TMultiSelectList* Target, TMultiSelectList* Source, int Row) override;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;
};

} // namespace kastelo
