/*
 * Edits a list of values as plain text, one per line, which the caller reads from edDicValues
 * after the dialog is accepted. Sorting rewrites that text in place, and an event filter on the
 * editor lets Escape cancel the dialog.
 */
#include "client/editor/DicValues.h"

#include <QCollator>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace kastelo
{

TDicValuesForm::TDicValuesForm(QWidget* Owner) : TFormEx(Owner)
{
    setObjectName("DicValuesForm");
    auto* lay = new QVBoxLayout(this);
    edDicValues = new QPlainTextEdit(this);
    edDicValues->setObjectName("edDicValues");
    edDicValues->setLineWrapMode(QPlainTextEdit::NoWrap);
    edDicValues->installEventFilter(this);
    lay->addWidget(edDicValues, 1);
    btSort = new QPushButton(tr("Sort"), this);
    btSort->setObjectName("btSort");
    const auto buttons = vcl::AddDialogButtons(*this, *lay, {btSort});
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(btSort, &QPushButton::clicked, this, [this]() { btSortClick(); });
    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(320, 300);
}

void TDicValuesForm::btSortClick()
{
    QStringList lines = edDicValues->toPlainText().split('\n');
    QCollator c;
    c.setCaseSensitivity(Qt::CaseInsensitive);
    // Lines that compare equal, such as "Red" and "red", keep their order. Empty lines are kept
    // and move to the top.
    std::stable_sort(lines.begin(), lines.end(),
                     [&c](const QString& a, const QString& b) { return c.compare(a, b) < 0; });
    // Replacing the whole text also clears the editor's undo history.
    edDicValues->setPlainText(lines.join('\n'));
}

bool TDicValuesForm::eventFilter(QObject* Watched, QEvent* Event)
{
    // The type is tested before the cast, since only a key event may be read as QKeyEvent.
    if (Watched == edDicValues && Event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(Event)->key() == Qt::Key_Escape) {
        reject();
        return true;
    }
    return TFormEx::eventFilter(Watched, Event);
}

} // namespace kastelo
