/*
 * Lets the user arrange the chosen items of the two-list dialog by hand, with two buttons or by
 * dragging. The constructor switches off sorting in DstList, because the base class ignores insert
 * positions in a sorted list. A mouse press in DstList records its row in DragStartIndex;
 * HandleDrop later subtracts that from the drop row and gives the difference to MoveSelectedBy.
 * Drops from the other list go through AddSelected and so keep its limit check.
 */
#include "client/forms/MultiSelPos.h"

#include <QBoxLayout>
#include <QMouseEvent>
#include <QPushButton>

namespace kastelo
{

TMultiSelPosForm::TMultiSelPosForm(QWidget* Owner) : TMultiSelectForm(Owner)
{
    setObjectName("MultiSelPosForm");
    DstList->Sorted = false;
    TakeSelectionOnOk = false;
    setProperty("ReorderInDst", true);
    btUp = new QPushButton(QString::fromUtf8("\xE2\x96\xB2"), this);
    btUp->setObjectName("btUp");
    btUp->setToolTip(tr("Move up"));
    btUp->setAutoDefault(false);
    btDown = new QPushButton(QString::fromUtf8("\xE2\x96\xBC"), this);
    btDown->setObjectName("btDown");
    btDown->setToolTip(tr("Move down"));
    btDown->setAutoDefault(false);
    // The column ends in a stretch, so inserting at count() - 1 puts both buttons below the
    // existing ones but ahead of that stretch.
    ButtonColumn()->insertWidget(ButtonColumn()->count() - 1, btUp);
    ButtonColumn()->insertWidget(ButtonColumn()->count() - 1, btDown);
    connect(btUp, &QPushButton::clicked, this, [this] { MoveUp(); });
    connect(btDown, &QPushButton::clicked, this, [this] { MoveDown(); });
    // An item view gets its mouse presses through the viewport, so a filter on the list itself
    // would not see them.
    DstList->viewport()->installEventFilter(this);
}

void TMultiSelPosForm::MoveUp()
{
    // A selected first row stops the whole move, so a selected block keeps its shape at the top.
    if (DstList->count() == 0 || DstList->item(0)->isSelected()) return;
    // From the top down, A B C D with B and C selected becomes B A C D and then B C A D.
    for (int i = 1; i < DstList->count(); ++i)
        if (DstList->item(i)->isSelected()) {
            QListWidgetItem* item = DstList->takeItem(i);
            DstList->insertItem(i - 1, item);
            // Taking an item out of the list drops its selection, so it is set again; NoUpdate
            // leaves the other selected items alone.
            item->setSelected(true);
            DstList->setCurrentItem(item, QItemSelectionModel::NoUpdate);
        }
}

void TMultiSelPosForm::MoveDown()
{
    const int n = DstList->count();
    if (n == 0 || DstList->item(n - 1)->isSelected()) return;
    // Runs from the bottom up, so an item that was just moved is not met a second time.
    for (int i = n - 2; i >= 0; --i)
        if (DstList->item(i)->isSelected()) {
            QListWidgetItem* item = DstList->takeItem(i);
            DstList->insertItem(i + 1, item);
            item->setSelected(true);
            DstList->setCurrentItem(item, QItemSelectionModel::NoUpdate);
        }
}

void TMultiSelPosForm::MoveSelectedBy(int Offset)
{
    const int n = DstList->count();
    auto moveOne = [this](int from, int to) {
        QListWidgetItem* item = DstList->takeItem(from);
        DstList->insertItem(to, item);
        item->setSelected(true);
        DstList->setCurrentItem(item, QItemSelectionModel::NoUpdate);
    };
    if (Offset < 0) {
        for (int i = 0; i < n; ++i)
            if (DstList->item(i)->isSelected()) {
                // The topmost selected row is tested first, so if it fits, the later ones fit too:
                // the selection moves as a whole or not at all. With rows 2 and 3 selected, -2
                // moves them to 0 and 1, while -3 moves nothing.
                if (i + Offset < 0) break;
                moveOne(i, i + Offset);
            }
    } else if (Offset > 0) {
        for (int i = n - 1; i >= 0; --i)
            if (DstList->item(i)->isSelected()) {
                if (i + Offset >= n) break;
                moveOne(i, i + Offset);
            }
    }
}

void TMultiSelPosForm::HandleDrop(TMultiSelectList* Target, TMultiSelectList* Source, int Row)
{
    if (Target == DstList && Source == DstList) {
        const int to = Row < 0 ? DstList->count() - 1 : Row;
        // Pressing on row 1 and dropping on row 4 gives an offset of 3, applied to the whole
        // selection and not just to the pressed item.
        if (DragStartIndex >= 0) MoveSelectedBy(to - DragStartIndex);
        DragStartIndex = -1;
        return;
    }
    if (Target == DstList) {
        AddSelected(Row < 0 ? DstList->count() : Row);
        return;
    }
    TMultiSelectForm::HandleDrop(Target, Source, Row);
}

bool TMultiSelPosForm::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == DstList->viewport() && Event->type() == QEvent::MouseButtonPress) {
        QListWidgetItem* item = DstList->itemAt(static_cast<QMouseEvent*>(Event)->position().toPoint());
        DragStartIndex = item ? DstList->row(item) : -1;
    }
    return TMultiSelectForm::eventFilter(Watched, Event);
}

} // namespace kastelo
