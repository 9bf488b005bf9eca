/*
 * Collects the search text, its options and its scope, and leaves the search itself to the caller.
 * The constructor builds the controls and their defaults: records only, current folder with its
 * sub-folders. btOkClick closes with Accepted once there is a text, and the caller then reads the
 * choices straight from the public controls.
 */
#include "client/editor/SearchParams.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "core/ui/MsgForm.h"

namespace kastelo
{

TSearchParamsForm::TSearchParamsForm(QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("SearchParamsForm");
    setWindowTitle(tr("Find"));
    auto* lay = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    edSearchText = new QComboBox(this);
    edSearchText->setObjectName("edSearchText");
    edSearchText->setEditable(true);
    edSearchText->setMaxVisibleItems(20);
    // Typed text is not added to the list on Enter, so any history of earlier searches has to be
    // filled in by the caller.
    edSearchText->setInsertPolicy(QComboBox::NoInsert);
    form->addRow(tr("Search text:"), edSearchText);
    cbObjectType = new QComboBox(this);
    cbObjectType->setObjectName("cbObjectType");
    // The order gives the index its meaning: 0 records, 1 folders, 2 both. Reordering the entries
    // changes what a caller reading currentIndex gets.
    cbObjectType->addItems({tr("Records only"), tr("Folders only"), tr("Records and folders")});
    cbObjectType->setCurrentIndex(0);
    txObjectType = new QLabel(tr("Search for:"), this);
    txObjectType->setObjectName("txObjectType");
    txObjectType->setBuddy(cbObjectType);
    form->addRow(txObjectType, cbObjectType);
    lay->addLayout(form);
    cbIgnoreCase = new QCheckBox(tr("Ignore case"), this);
    cbIgnoreCase->setObjectName("cbIgnoreCase");
    cbExactMatch = new QCheckBox(tr("Exact match"), this);
    cbExactMatch->setObjectName("cbExactMatch");
    lay->addWidget(cbIgnoreCase);
    lay->addWidget(cbExactMatch);
    auto* where = new QGroupBox(tr("Search in:"), this);
    auto* whereLay = new QVBoxLayout(where);
    rbCurFolderOnly = new QRadioButton(tr("In current folder only"), where);
    rbCurFolderOnly->setObjectName("rbCurFolderOnly");
    rbSubFolders = new QRadioButton(tr("In current folder and all sub-folders"), where);
    rbSubFolders->setObjectName("rbSubFolders");
    rbAllDatabases = new QRadioButton(tr("In all databases"), where);
    rbAllDatabases->setObjectName("rbAllDatabases");
    // Radio buttons with one parent exclude each other, so checking this one leaves exactly one
    // scope chosen from the start.
    rbSubFolders->setChecked(true);
    for (QRadioButton* r : {rbCurFolderOnly, rbSubFolders, rbAllDatabases})
        whereLay->addWidget(r);
    lay->addWidget(where);
    const auto dialogButtons = vcl::AddDialogButtons(*this, *lay);
    btOk = dialogButtons.Ok;
    btCancel = dialogButtons.Cancel;
    connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TSearchParamsForm::btOkClick()
{
    // The text is taken as typed: a blank is a search text.
    if (edSearchText->currentText().isEmpty()) {
        // Focus is set before the message, and the return keeps the dialog open with the other
        // choices intact.
        edSearchText->setFocus();
        MsgBox(kNoSearchText, MB_ICONERROR);
        return;
    }
    accept();
}

} // namespace kastelo
