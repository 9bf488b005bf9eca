/*
 * Asks which folder to extract attachments to, either through a folder dialog alone or in a form
 * that also holds a files frame. Both share one remembered folder, which changes only when
 * SelectExtractFolder is accepted. The form extracts nothing itself: after acceptance the caller
 * reads edDestPath and frmFiles.
 */
#include "client/editor/ExtractFiles.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/app/DM.h"
#include "client/editor/AddRecord.h"
#include "client/editor/FilesFrame.h"
#include "platform/vcl/ModalSeam.h"

namespace kastelo
{

// Returned by reference so callers can change it; it lasts until the program ends and starts
// empty.
std::string& LastExtractFolder()
{
    static std::string folder;
    return folder;
}

// On cancel both Folder and the remembered folder stay as they were.
bool SelectExtractFolder(QWidget* Parent, std::string& Folder)
{
    QFileDialog d(Parent, QObject::tr(kSelectExtractFolder));
    d.setObjectName("ExtractFileDialog");
    d.setOption(QFileDialog::DontUseNativeDialog, true);
    d.setOption(QFileDialog::ShowDirsOnly, true);
    d.setFileMode(QFileDialog::Directory);
    const std::string start = Folder.empty() ? LastExtractFolder() : Folder;
    if (!start.empty()) d.setDirectory(QString::fromStdString(start));
    if (vcl::TModalSeam::Exec(d) != QDialog::Accepted || d.selectedFiles().isEmpty()) return false;
    Folder = d.selectedFiles().first().toStdString();
    LastExtractFolder() = Folder;
    return true;
}

TExtractFilesForm::TExtractFilesForm(QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("ExtractFilesForm");
    setWindowTitle(tr("Extract files"));
    auto* lay = new QVBoxLayout(this);
    // Stays null without a data module or its WindowSection hook, and the frame is then created
    // without a settings section.
    TSettingsSection* layout = nullptr;
    if (TDM* dm = TDM::Instance(); dm && dm->WindowSection) layout = dm->WindowSection();
    frmFiles = new TfrmFiles(this, layout);
    lay->addWidget(frmFiles, 1);
    auto* label = new QLabel(tr("Extract to folder:"), this);
    lay->addWidget(label);
    auto* row = new QHBoxLayout();
    edDestPath = new QLineEdit(this);
    edDestPath->setObjectName("edDestPath");
    label->setBuddy(edDestPath);
    row->addWidget(edDestPath, 1);
    btBrowse = new QPushButton("...", this);
    btBrowse->setObjectName("btBrowse");
    btBrowse->setToolTip(tr("Browse for folder"));
    // Keeps Enter from pressing this button while it has the focus, so Extract stays the default.
    btBrowse->setAutoDefault(false);
    row->addWidget(btBrowse);
    lay->addLayout(row);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    btExtract = new QPushButton(tr("Extract"), this);
    btExtract->setObjectName("btExtract");
    btExtract->setDefault(true);
    btCancel = new QPushButton(tr("Cancel"), this);
    btCancel->setObjectName("btCancel");
    btCancel->setAutoDefault(false);
    buttons->addWidget(btExtract);
    buttons->addWidget(btCancel);
    lay->addLayout(buttons);
    connect(btBrowse, &QPushButton::clicked, this, [this] { edDestPathButtonClick(); });
    // The path is not checked here: the caller's extraction reports a bad one.
    connect(btExtract, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(620, 360);
}

// Offers the folder chosen last; a path merely typed into the box is not remembered for the next
// time.
void TExtractFilesForm::FormCreate()
{
    edDestPath->setText(QString::fromStdString(LastExtractFolder()));
}

void TExtractFilesForm::edDestPathButtonClick()
{
    // The dialog starts from the typed path; if the box is empty, SelectExtractFolder falls back
    // to the remembered folder.
    std::string folder = edDestPath->text().toStdString();
    if (SelectExtractFolder(this, folder)) edDestPath->setText(QString::fromStdString(folder));
}

} // namespace kastelo
