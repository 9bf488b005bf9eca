/*
 * Lets the user name a backup file on the server, by typing or by browsing, and hands the text to
 * the caller through FileName. The form only collects the name; it starts no backup or restore
 * itself.
 */
#include "admin/Backup.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "admin/RemoteFileSelector.h"
#include "core/ui/MsgForm.h"

namespace kastelo
{

// Client is kept by reference for the file browser, so it must outlive the form.
TBackupForm::TBackupForm(TSekvarClient& Client, QWidget* Parent) : vcl::TForm(Parent), client_(Client)
{
    setObjectName("BackupForm");
    setWindowTitle(tr(Caption));
    SetHelpContext(HelpContextId);
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(tr("Backup file name on server computer:"), this);
    layout->addWidget(label);
    auto* row = new QHBoxLayout;
    edBackupFile = new QLineEdit(this);
    edBackupFile->setObjectName("edBackupFile");
    label->setBuddy(edBackupFile);
    btBrowse = new QToolButton(this);
    btBrowse->setObjectName("btBrowse");
    btBrowse->setText("...");
    btBrowse->setToolTip(tr("Browse"));
    row->addWidget(edBackupFile, 1);
    row->addWidget(btBrowse);
    layout->addLayout(row);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btBrowse, &QToolButton::clicked, this,
            [this] { TryAndShow([this] { edBackupFileButtonClick(); }); });
    setMinimumWidth(420);
}

// The text exactly as it stands in the edit: OK accepts without checking it, so it can be empty or
// lack an extension.
std::string TBackupForm::FileName() const
{
    return edBackupFile->text().toStdString();
}

void TBackupForm::edBackupFileButtonClick()
{
    std::string path;
    // A cancelled browser or an empty path leaves the typed name untouched.
    if (!SelectRemoteFile(client_, tr(BrowseCaption).toStdString(), FileName(), BackupMask, path, 0, this) ||
        path.empty())
        return;
    // Only the part after the last separator is searched for a dot, so folder names do not count:
    // "D:\v1.2\all" becomes "D:\v1.2\all.bak", while "all.old" stays as it is.
    const size_t slash = path.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.find('.') == std::string::npos) path += BackupExtension;
    edBackupFile->setText(QString::fromStdString(path));
}

} // namespace kastelo
