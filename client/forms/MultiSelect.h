#pragma once
#include <QListWidget>
#include <QVariant>

#include "platform/vcl/Form.h"

class QLabel;
class QPushButton;

namespace kastelo
{

inline constexpr const char* kTooManyItems = "You can not choose more than %d items.";

class TMultiSelectForm;

// A list of the two-list dialog: drags start only with a selection and drops are handed to the
// dialog.
class TMultiSelectList : public QListWidget
{
    Q_OBJECT
public:
    TMultiSelectList(TMultiSelectForm* Owner, QWidget* Parent);
    bool Sorted = false;

protected:
    void dragEnterEvent(QDragEnterEvent* Event) override;
    void dragMoveEvent(QDragMoveEvent* Event) override;
    void dropEvent(QDropEvent* Event) override;
    void startDrag(Qt::DropActions Actions) override;

private:
    TMultiSelectForm* owner_;
};

// The two-list selection dialog: available items on the left, chosen ones on the right; each
// item carries an object value that travels with it.
class TMultiSelectForm : public vcl::TForm
{
    Q_OBJECT
public:
    explicit TMultiSelectForm(QWidget* Owner = nullptr);

    TMultiSelectList* SrcList;
    TMultiSelectList* DstList;
    QPushButton* IncBtn;
    QPushButton* ExclBtn;
    QPushButton* IncAllBtn;
    QPushButton* ExclAllBtn;
    QPushButton* btOk;
    QPushButton* CancelBtn;
    QLabel* laSrcTitle;
    QLabel* laDstTitle;

    int MaxItems = -1;
    bool TakeSelectionOnOk = true;
    int ExtraExtent = 0;

    // Adds an item (a sorted list places it without regard to case).
    static QListWidgetItem* AddItem(TMultiSelectList* List, const QString& Text, const QVariant& Object);
    static QVariant ItemObject(const QListWidgetItem* Item) { return Item->data(Qt::UserRole); }

    // Moves the selected items of From, in order, to To: appended (-1) or inserted from InsertAt on.
    virtual void MoveSelected(TMultiSelectList* From, TMultiSelectList* To, int InsertAt);
    void MoveAll(TMultiSelectList* From, TMultiSelectList* To);
    void UpdateButtons();
    void UpdateScrollWidth();
    // ">" with the limit check; false when refused.
    bool AddSelected(int InsertAt = -1);
    bool AddAll();
    virtual void RemoveSelected();
    virtual void RemoveAll();
    bool FindInSource(const QString& Text);
    virtual void btOkClick();
    // A drop of Source's selection onto Target at Row (-1: none under the pointer).
    virtual void HandleDrop(TMultiSelectList* Target, TMultiSelectList* Source, int Row);

protected:
    void showEvent(QShowEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    QBoxLayout* ButtonColumn() const { return buttons_; }
    QBoxLayout* BottomRow() const { return bottom_; }

private:
    QBoxLayout* buttons_;
    QBoxLayout* bottom_;
};

} // namespace kastelo
