#include "client/editor/FolderProps.h"

#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/app/ImageSelector.h"
#include "core/ui/MsgForm.h"
#include "platform/db/Field.h"

namespace kastelo
{

TFolderPropsForm::TFolderPropsForm(QWidget* Owner, TDMImages* Images) : vcl::TForm(Owner)
{
    setObjectName("FolderPropsForm");
    setWindowTitle(tr("Folder properties"));
    auto* lay = new QVBoxLayout(this);
    auto* bevel = new QFrame(this);
    bevel->setFrameShape(QFrame::StyledPanel);
    auto* inner = new QVBoxLayout(bevel);
    inner->addWidget(new QLabel(tr("Folder name:"), bevel));
    auto* row = new QHBoxLayout();
    ImageSelector = new TImageSelector(bevel, Images);
    ImageSelector->setObjectName("ImageSelector");
    edFolderName = new QLineEdit(bevel);
    edFolderName->setObjectName("edFolderName");
    row->addWidget(ImageSelector);
    row->addWidget(edFolderName, 1);
    inner->addLayout(row);
    lay->addWidget(bevel);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    btOk = new QPushButton(tr("OK"), this);
    btOk->setObjectName("btOk");
    btOk->setDefault(true);
    btCancel = new QPushButton(tr("Cancel"), this);
    btCancel->setObjectName("btCancel");
    btCancel->setAutoDefault(false);
    buttons->addWidget(btOk);
    buttons->addWidget(btCancel);
    lay->addLayout(buttons);
    setTabOrder(ImageSelector, edFolderName);
    connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(360, 120);
}

void TFolderPropsForm::showEvent(QShowEvent* Event)
{
    vcl::TForm::showEvent(Event);
    if (TDataSet* ds = dsFolders.DataSet())
        if (ds->Active())
            edFolderName->setText(QString::fromStdString(ds->FieldByName("folder_name").AsString()));
    ImageSelector->setFixedHeight(edFolderName->sizeHint().height() + 4);
    edFolderName->setFocus();
}

void TFolderPropsForm::btOkClick()
{
    btOk->setFocus();
    TDataSet* ds = dsFolders.DataSet();
    // The edit's text goes to the row first, as a data-aware edit posts it on leaving.
    if (ds) ds->FieldByName("folder_name").SetAsString(edFolderName->text().toStdString());
    if (edFolderName->text().trimmed().isEmpty()) {
        edFolderName->setFocus();
        MsgBox(kNoFolderName, MB_ICONERROR);
        return;
    }
    if (ds) ds->FieldByName("image_id").SetAsVariant(ImageSelector->SelectedId);
    accept();
}

} // namespace kastelo
