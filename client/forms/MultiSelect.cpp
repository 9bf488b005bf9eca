/*
 * Moves items between a list of available ones and a list of chosen ones, by button, double click,
 * Space or drag and drop. These paths end in MoveSelected, which rebuilds the items in the other
 * list and refreshes the buttons; adding first passes AddSelected or AddAll, where MaxItems is
 * checked. On a drop the lists move nothing themselves but hand it to the form's HandleDrop.
 * Typing in SrcList opens the quick search, which uses FindInSource as its callback. A list's own
 * Sorted flag, not Qt's sorting, decides where an item lands.
 */
#include "client/forms/MultiSelect.h"

#include <QCollator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "client/forms/IncrSearch.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

TMultiSelectList::TMultiSelectList(TMultiSelectForm* Owner, QWidget* Parent)
    : QListWidget(Parent), owner_(Owner)
{
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
}

void TMultiSelectList::startDrag(Qt::DropActions Actions)
{
    if (selectedItems().isEmpty()) return;
    QListWidget::startDrag(Actions);
}

void TMultiSelectList::dragEnterEvent(QDragEnterEvent* Event)
{
    auto* source = qobject_cast<TMultiSelectList*>(Event->source());
    // A drag from another program or another kind of widget gives a null source and is refused. A
    // drag within one list is taken only when the form has set ReorderInDst.
    const bool accepted = source && (source != this || owner_->property("ReorderInDst").toBool());
    if (!accepted) {
        Event->ignore();
        return;
    }
    Event->setDropAction(Qt::MoveAction);
    Event->accept();
}

void TMultiSelectList::dragMoveEvent(QDragMoveEvent* Event)
{
    auto* source = qobject_cast<TMultiSelectList*>(Event->source());
    if (!source || (source == this && !owner_->property("ReorderInDst").toBool())) {
        Event->ignore();
        return;
    }
    if (this == owner_->DstList) {
        setFocus();
        const QPoint at = Event->position().toPoint();
        if (QListWidgetItem* item = itemAt(at)) {
            // NoUpdate moves just the current item along with the pointer. Changing the selection
            // here would lose the items being dragged when the drag began in this same list.
            setCurrentItem(item, QItemSelectionModel::NoUpdate);
        } else if (count() > 0) {
            // Over empty space the current item moves one down, or one up near the top.
            const int row = std::max(0, currentRow());
            // With five rows and row 2 current, a move event over empty space goes to row 3, and
            // the clamp stops at row 4. A list with no current row counts as standing on row 0.
            setCurrentRow(at.y() > 4 ? std::min(row + 1, count() - 1) : std::max(row - 1, 0),
                          QItemSelectionModel::NoUpdate);
        }
    }
    Event->setDropAction(Qt::MoveAction);
    Event->accept();
}

void TMultiSelectList::dropEvent(QDropEvent* Event)
{
    auto* source = qobject_cast<TMultiSelectList*>(Event->source());
    if (!source) {
        Event->ignore();
        return;
    }
    QListWidgetItem* item = itemAt(Event->position().toPoint());
    // The base class's dropEvent is not called, so Qt inserts no items of its own next to those
    // HandleDrop moves.
    const int row = item ? this->row(item) : -1;
    // The items are moved here; the drag itself removes nothing.
    Event->setDropAction(Qt::CopyAction);
    Event->accept();
    owner_->HandleDrop(this, source, row);
}

TMultiSelectForm::TMultiSelectForm(QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("MultiSelectForm");
    auto* lay = new QVBoxLayout(this);
    auto* lists = new QHBoxLayout();
    auto* left = new QVBoxLayout();
    laSrcTitle = new QLabel(tr("Available items:"), this);
    left->addWidget(laSrcTitle);
    SrcList = new TMultiSelectList(this, this);
    SrcList->setObjectName("SrcList");
    SrcList->Sorted = true;
    left->addWidget(SrcList, 1);
    lists->addLayout(left, 1);
    buttons_ = new QVBoxLayout();
    buttons_->addStretch(1);
    auto button = [this](const char* name, const char* text, const char* hint) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setObjectName(name);
        b->setToolTip(tr(hint));
        // An auto-default button would take over Enter while it has the focus; without it Enter
        // stays with OK.
        b->setAutoDefault(false);
        buttons_->addWidget(b);
        return b;
    };
    IncBtn = button("IncBtn", ">", "Add");
    IncAllBtn = button("IncAllBtn", ">>", "Add all");
    ExclBtn = button("ExclBtn", "<", "Remove");
    ExclAllBtn = button("ExclAllBtn", "<<", "Remove all");
    // The two "all" buttons start hidden but are fully wired, so showing them is enough to offer
    // them.
    IncAllBtn->hide();
    ExclAllBtn->hide();
    // This closing stretch must stay the last entry of the column: TMultiSelPosForm inserts its
    // own buttons just before it.
    buttons_->addStretch(1);
    lists->addLayout(buttons_);
    auto* right = new QVBoxLayout();
    laDstTitle = new QLabel(tr("Selected items:"), this);
    right->addWidget(laDstTitle);
    DstList = new TMultiSelectList(this, this);
    DstList->setObjectName("DstList");
    DstList->Sorted = true;
    right->addWidget(DstList, 1);
    lists->addLayout(right, 1);
    lay->addLayout(lists, 1);
    bottom_ = new QHBoxLayout();
    bottom_->addStretch(1);
    btOk = new QPushButton(tr("OK"), this);
    btOk->setObjectName("btOk");
    btOk->setDefault(true);
    CancelBtn = new QPushButton(tr("Cancel"), this);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setAutoDefault(false);
    bottom_->addWidget(btOk);
    bottom_->addWidget(CancelBtn);
    lay->addLayout(bottom_);
    laSrcTitle->setBuddy(SrcList);
    laDstTitle->setBuddy(DstList);
    connect(IncBtn, &QPushButton::clicked, this, [this] { AddSelected(); });
    connect(IncAllBtn, &QPushButton::clicked, this, [this] { AddAll(); });
    connect(ExclBtn, &QPushButton::clicked, this, [this] { RemoveSelected(); });
    connect(ExclAllBtn, &QPushButton::clicked, this, [this] { RemoveAll(); });
    connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(SrcList, &QListWidget::itemDoubleClicked, this, [this] { AddSelected(); });
    connect(DstList, &QListWidget::itemDoubleClicked, this, [this] { RemoveSelected(); });
    for (QListWidget* l : {static_cast<QListWidget*>(SrcList), static_cast<QListWidget*>(DstList)}) {
        connect(l, &QListWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
        // The form sees the lists' key presses before they do, which lets eventFilter take Space
        // and typed characters.
        l->installEventFilter(this);
    }
    resize(460, 320);
    UpdateButtons();
}

QListWidgetItem* TMultiSelectForm::AddItem(TMultiSelectList* List, const QString& Text,
                                           const QVariant& Object)
{
    auto* item = new QListWidgetItem(Text);
    item->setData(Qt::UserRole, Object);
    int at = List->count();
    // Walks past the entries that sort before or equal to the new text, so equal texts stay in
    // order of arrival. Adding "Beta" to "alpha", "delta" stops at index 1. This relies on the
    // list being in order already.
    if (List->Sorted) {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseInsensitive);
        at = 0;
        while (at < List->count() && c.compare(List->item(at)->text(), Text) <= 0)
            ++at;
    }
    List->insertItem(at, item);
    return item;
}

void TMultiSelectForm::MoveSelected(TMultiSelectList* From, TMultiSelectList* To, int InsertAt)
{
    // The selected items are collected first, because taking one out shifts the rows of those
    // after it.
    std::vector<QListWidgetItem*> chosen;
    for (int i = 0; i < From->count(); ++i)
        if (From->item(i)->isSelected()) chosen.push_back(From->item(i));
    // Clearing the target first leaves just the newly arrived items selected there, so the
    // opposite button can send them straight back.
    To->clearSelection();
    int at = InsertAt;
    for (QListWidgetItem* item : chosen) {
        const QString text = item->text();
        const QVariant object = ItemObject(item);
        // takeItem hands over ownership, so the old item is deleted here; its text and object
        // value were copied out above. Other data on the item, such as an icon, does not travel.
        delete From->takeItem(From->row(item));
        QListWidgetItem* moved;
        // A sorted target ignores InsertAt. Otherwise three items inserted at 2 land in rows 2, 3
        // and 4, and a position past the end is cut to an append.
        if (at < 0 || To->Sorted) {
            moved = AddItem(To, text, object);
        } else {
            moved = new QListWidgetItem(text);
            moved->setData(Qt::UserRole, object);
            To->insertItem(std::min(at, To->count()), moved);
            ++at;
        }
        moved->setSelected(true);
    }
    UpdateButtons();
    UpdateScrollWidth();
}

void TMultiSelectForm::MoveAll(TMultiSelectList* From, TMultiSelectList* To)
{
    From->selectAll();
    MoveSelected(From, To, -1);
    // MoveSelected leaves the arrivals selected, which after a bulk move would mean the whole
    // batch.
    To->clearSelection();
    UpdateButtons();
}

void TMultiSelectForm::UpdateButtons()
{
    IncBtn->setEnabled(SrcList->count() > 0 && !SrcList->selectedItems().isEmpty());
    IncAllBtn->setEnabled(SrcList->count() > 0);
    ExclBtn->setEnabled(DstList->count() > 0 && !DstList->selectedItems().isEmpty());
    ExclAllBtn->setEnabled(DstList->count() > 0);
}

void TMultiSelectForm::UpdateScrollWidth()
{
    for (QListWidget* l : {static_cast<QListWidget*>(SrcList), static_cast<QListWidget*>(DstList)}) {
        int widest = 0;
        for (int i = 0; i < l->count(); ++i)
            widest = std::max(widest, l->fontMetrics().horizontalAdvance(l->item(i)->text()));
        // The widest text in pixels plus the width of one "X" as margin plus ExtraExtent: 120, 8
        // and 0 give 128. An empty list still gets the margin.
        l->setProperty("ScrollExtent", widest + l->fontMetrics().horizontalAdvance("X") + ExtraExtent);
    }
}

bool TMultiSelectForm::AddSelected(int InsertAt)
{
    const int adding = static_cast<int>(SrcList->selectedItems().size());
    // A negative MaxItems means no limit. With a limit of 5, three chosen and three selected, 5 <
    // 6 refuses the whole step and moves nothing.
    if (MaxItems >= 0 && MaxItems < adding + DstList->count()) {
        MsgBox(Format(kTooManyItems, {MaxItems}), MB_ICONWARNING);
        return false;
    }
    MoveSelected(SrcList, DstList, InsertAt);
    return true;
}

bool TMultiSelectForm::AddAll()
{
    if (MaxItems >= 0 && MaxItems < SrcList->count() + DstList->count()) {
        MsgBox(Format(kTooManyItems, {MaxItems}), MB_ICONWARNING);
        return false;
    }
    MoveAll(SrcList, DstList);
    return true;
}

void TMultiSelectForm::RemoveSelected()
{
    MoveSelected(DstList, SrcList, -1);
}

void TMultiSelectForm::RemoveAll()
{
    // Goes through MoveAll and MoveSelected, not RemoveSelected, so an override of RemoveSelected
    // does not see this path.
    MoveAll(DstList, SrcList);
}

bool TMultiSelectForm::FindInSource(const QString& Text)
{
    // Searches from the top for each text, so the first match in list order wins. When nothing
    // matches the selection stays as it was, and the false result makes the pop-up refuse the
    // character.
    for (int i = 0; i < SrcList->count(); ++i)
        if (SrcList->item(i)->text().startsWith(Text, Qt::CaseInsensitive)) {
            if (QListWidgetItem* cur = SrcList->currentItem()) cur->setSelected(false);
            SrcList->setCurrentRow(i, QItemSelectionModel::ClearAndSelect);
            SrcList->scrollToItem(SrcList->item(i));
            return true;
        }
    return false;
}

void TMultiSelectForm::btOkClick()
{
    // Enter in the source list triggers the default button while the list keeps the focus. With
    // nothing chosen yet, the selection is then taken as the answer; if the limit refuses it, the
    // dialog stays open.
    if (TakeSelectionOnOk && SrcList->hasFocus() && DstList->count() == 0 &&
        !SrcList->selectedItems().isEmpty())
        if (!AddSelected()) return;
    accept();
}

void TMultiSelectForm::HandleDrop(TMultiSelectList* Target, TMultiSelectList* Source, int Row)
{
    (void)Row;
    // The row is not used here, since both lists start out sorted and find their own places;
    // TMultiSelPosForm overrides this to use it.
    if (Source == Target) return;
    if (Target == DstList)
        AddSelected();
    else
        RemoveSelected();
}

void TMultiSelectForm::showEvent(QShowEvent* Event)
{
    vcl::TForm::showEvent(Event);
    // AddItem is static and refreshes nothing, so the widths and buttons are brought up to date
    // here for items filled in before showing.
    UpdateScrollWidth();
    UpdateButtons();
    SrcList->setFocus();
}

bool TMultiSelectForm::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Event->type() == QEvent::KeyPress && (Watched == SrcList || Watched == DstList)) {
        auto* k = static_cast<QKeyEvent*>(Event);
        // Space is taken before the search test below, so it moves items and cannot begin a quick
        // search.
        if (k->key() == Qt::Key_Space) {
            if (Watched == SrcList)
                AddSelected();
            else
                RemoveSelected();
            return true;
        }
        const QString text = k->text();
        // Arrows and function keys carry no printable text and pass on to the list, as do Ctrl
        // combinations such as Ctrl+A.
        if (Watched == SrcList && text.size() == 1 && text[0].isPrint() &&
            !(k->modifiers() & Qt::ControlModifier)) {
            // The pop-up opens just below the list, so it does not cover the match. It is a child
            // of this dialog and goes with it, so the captured this stays valid for the callback.
            const QPoint at = SrcList->mapToGlobal(QPoint(4, SrcList->height() + 2));
            ShowQuickSearchPopup(
                at, text[0], [this](const QString& t) { return FindInSource(t); }, this);
            return true;
        }
    }
    return vcl::TForm::eventFilter(Watched, Event);
}

} // namespace kastelo
