/*
 * Edits a folder's name and image in a modal dialog. The name edit is bound to the folder_name
 * field through dsFolders, while the image selector has no binding, so its choice reaches image_id
 * only in btOkClick. The host attaches a dataset to dsFolders and sets the selector itself, since
 * neither happens here.
 */
#include "client/editor/FolderProps.h"

#include "client/app/ImageSelector.h"
#include "client/forms/DBEdit.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kastelo
{

TFolderPropsForm::TFolderPropsForm(QWidget* Owner, TDMImages* Images) : vcl::TForm(Owner)
{
    setObjectName("FolderPropsForm");
    setWindowTitle(tr("Folder properties"));
    auto* lay = new QVBoxLayout(this);
    Bevel = new QFrame(this);
    Bevel->setObjectName("Bevel");
    Bevel->setFrameShape(QFrame::StyledPanel);
    auto* inner = new QVBoxLayout(Bevel);
    lbFolderName = new QLabel(tr("Folder name:"), Bevel);
    lbFolderName->setObjectName("lbFolderName");
    inner->addWidget(lbFolderName);
    auto* nameRow = new QHBoxLayout();
    // The selector comes first in the tab order, left of the name.
    ImageSelector = new TImageSelector(Bevel, Images);
    ImageSelector->setObjectName("ImageSelector");
    edFolderName = new TDBEdit(Bevel);
    edFolderName->setObjectName("edFolderName");
    edFolderName->SetDataSource(&dsFolders);
    edFolderName->SetDataField("folder_name");
    lbFolderName->setBuddy(edFolderName);
    nameRow->addWidget(ImageSelector);
    nameRow->addSpacing(inner->contentsMargins().left() / 2);
    nameRow->addWidget(edFolderName, 1);
    inner->addLayout(nameRow);
    inner->addStretch(1);
    lay->addWidget(Bevel, 1);
    setTabOrder(ImageSelector, edFolderName);
    const auto dialogButtons = vcl::AddDialogButtons(*this, *lay);
    btOk = dialogButtons.Ok;
    btCancel = dialogButtons.Cancel;
    connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(380, 140);
}

TFolderPropsForm::~TFolderPropsForm()
{
    // Unhooks the form from the host's dataset while dsFolders still exists; the dataset itself is
    // not owned here.
    dsFolders.SetDataSet(nullptr);
}

void TFolderPropsForm::showEvent(QShowEvent* Event)
{
    vcl::TForm::showEvent(Event);
    // Measured at each show from the edit's size hint: a hint of 22 pixels gives a selector of 26.
    ImageSelector->setFixedHeight(edFolderName->sizeHint().height() + 4);
    edFolderName->setFocus();
}

void TFolderPropsForm::btOkClick()
{
    // A click triggered by keyboard can leave the focus in the name edit, so it is moved before
    // the text is read.
    btOk->setFocus();
    if (Trim(edFolderName->text().toStdString()).empty()) {
        edFolderName->setFocus();
        MsgBox(NoFolderNameMessage, MB_ICONERROR | MB_OK);
        return;
    }
    if (TDataSet* ds = dsFolders.DataSet()) {
        ds->UpdateRecord();
        if (TField* f = ds->FindField("image_id")) {
            const Variant& id = ImageSelector->SelectedId;
            // Null, unassigned and empty ids all mean no image and clear the field, so an empty
            // string is never stored as an id.
            if (VarIsNull(id) || VarIsClear(id) || VarToStr(id).empty())
                f->Clear();
            else
                f->SetAsString(VarToStr(id));
        }
    }
    // Nothing is posted here; saving or cancelling the row stays with the caller.
    accept();
}

} // namespace kastelo
