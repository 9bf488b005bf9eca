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
    auto* row = new QHBoxLayout();
    btSort = new QPushButton(tr("Sort"), this);
    btSort->setObjectName("btSort");
    btSort->setAutoDefault(false);
    row->addWidget(btSort);
    row->addStretch(1);
    btOk = new QPushButton(tr("OK"), this);
    btOk->setObjectName("btOk");
    btOk->setDefault(true);
    btCancel = new QPushButton(tr("Cancel"), this);
    btCancel->setObjectName("btCancel");
    btCancel->setAutoDefault(false);
    row->addWidget(btOk);
    row->addWidget(btCancel);
    lay->addLayout(row);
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
    std::stable_sort(lines.begin(), lines.end(),
                     [&c](const QString& a, const QString& b) { return c.compare(a, b) < 0; });
    edDicValues->setPlainText(lines.join('\n'));
}

bool TDicValuesForm::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == edDicValues && Event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(Event)->key() == Qt::Key_Escape) {
        reject();
        return true;
    }
    return TFormEx::eventFilter(Watched, Event);
}

} // namespace kastelo
