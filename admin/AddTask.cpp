/*
 * Edits one scheduled task in a dialog that works on task_, its own copy of the record. LoadTask
 * copies the record, fills the common controls and calls cbTaskTypeChange, which fills and shows
 * the page of the chosen type. On OK, btOkClick checks the input, writes the common values and
 * those of the current type into task_ and accepts; the caller then takes the record from Task().
 * The server is asked for its default backup path when the backup page is first needed.
 */
#include "admin/AddTask.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "admin/Scheduler.h"
#include "core/common/StrCipher.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "core/ui/SettingsLink.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Wipe.h"

namespace kastelo
{

namespace
{

// One function shared by all dialogs. The constructor reads it to show or hide the browse button,
// so SetFolderBrowser has to run before the dialog is created.
TAddTaskForm::TFolderBrowser& FolderBrowser()
{
    static TAddTaskForm::TFolderBrowser browser;
    return browser;
}

} // namespace

void TAddTaskForm::SetFolderBrowser(TFolderBrowser Browser)
{
    FolderBrowser() = std::move(Browser);
}

TAddTaskForm::TAddTaskForm(TSekvarClient& Client, QWidget* Owner) : vcl::TForm(Owner), client_(Client)
{
    setObjectName("AddTaskForm");
    setWindowTitle(tr(NewCaption));
    SetHelpContext(280);
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QFormLayout;
    edTaskName = new QLineEdit(this);
    edTaskName->setObjectName("edTaskName");
    top->addRow(tr("Task name:"), edTaskName);
    cbTaskType = new QComboBox(this);
    cbTaskType->setObjectName("cbTaskType");
    cbTaskType->addItems({tr("Backup"), tr("Get primary server data")});
    top->addRow(tr("Task type:"), cbTaskType);
    cbTaskEnabled = new QCheckBox(tr("Task enabled"), this);
    cbTaskEnabled->setObjectName("cbTaskEnabled");
    cbTaskEnabled->setChecked(true);
    top->addRow(cbTaskEnabled);
    layout->addLayout(top);
    auto* schedule = new QGroupBox(tr("Schedule"), this);
    auto* sl = new QVBoxLayout(schedule);
    frmScheduler = new TfrmShcheduler(schedule);
    sl->addWidget(frmScheduler);
    layout->addWidget(schedule, 1);

    pgTaskType = new QStackedWidget(this);
    pgTaskType->setObjectName("pgTaskType");
    // The first page added is the current one, so the stack starts on this blank page until
    // cbTaskTypeChange picks another.
    pgNone = new QWidget(pgTaskType);
    pgTaskType->addWidget(pgNone);
    pgBackup = new QWidget(pgTaskType);
    pgBackup->setObjectName("pgBackup");
    auto* bl = new QFormLayout(pgBackup);
    edBackupCnt = new QSpinBox(pgBackup);
    edBackupCnt->setObjectName("edBackupCnt");
    edBackupCnt->setRange(1, 999);
    bl->addRow(tr("Number of backup copies:"), edBackupCnt);
    auto* pathRow = new QHBoxLayout;
    edBackupPath = new QLineEdit(pgBackup);
    edBackupPath->setObjectName("edBackupPath");
    btBackupPath = new QPushButton(tr("Browse..."), pgBackup);
    btBackupPath->setObjectName("btBackupPath");
    btBackupPath->setVisible(static_cast<bool>(FolderBrowser()));
    pathRow->addWidget(edBackupPath, 1);
    pathRow->addWidget(btBackupPath);
    bl->addRow(tr("Backup path on server computer:"), pathRow);
    pgTaskType->addWidget(pgBackup);
    pgPrimary = new QWidget(pgTaskType);
    pgPrimary->setObjectName("pgPrimary");
    auto* pl = new QFormLayout(pgPrimary);
    edPrimaryServer = new QLineEdit(pgPrimary);
    edPrimaryServer->setObjectName("edPrimaryServer");
    edPrimaryServer->setReadOnly(true);
    pl->addRow(tr("Primary server:"), edPrimaryServer);
    edPrimaryUser = new QLineEdit(pgPrimary);
    edPrimaryUser->setObjectName("edPrimaryUser");
    pl->addRow(tr("User name:"), edPrimaryUser);
    edPrimaryPassword = new QLineEdit(pgPrimary);
    edPrimaryPassword->setObjectName("edPrimaryPassword");
    edPrimaryPassword->setEchoMode(QLineEdit::Password);
    pl->addRow(tr("Password:"), edPrimaryPassword);
    pgTaskType->addWidget(pgPrimary);
    layout->addWidget(pgTaskType);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;

    frmScheduler->LoadSchedule(task_);
    // Connected after the list is filled: adding the first item changes the index and would
    // otherwise run the handler, with its server call, during construction.
    connect(cbTaskType, &QComboBox::currentIndexChanged, this,
            [this] { TryAndShow([this] { cbTaskTypeChange(); }); });
    connect(btBackupPath, &QPushButton::clicked, this,
            [this] { TryAndShow([this] { edBackupPathButtonClick(); }); });
    connect(btOk, &QPushButton::clicked, this, [this] { TryAndShow([this] { btOkClick(); }); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Empties the password box before the child widgets are destroyed.
TAddTaskForm::~TAddTaskForm()
{
    edPrimaryPassword->clear();
}

void TAddTaskForm::LoadTask(const TSettingsSection& Record)
{
    task_.Assign(Record);
    frmScheduler->LoadSchedule(task_);
    edTaskName->setText(QString::fromStdString(ReadSectionString(task_, "TaskName", {})));
    cbTaskEnabled->setChecked(ReadSectionBool(task_, "TaskEnabled", true));
    // Stored types start at 1 and list entries at 0: TaskType 2 becomes index 1. A value outside
    // the list, such as 7, gives 6 and then -1, which shows the blank page.
    const int type = static_cast<int>(ReadSectionInteger(task_, "TaskType", Backup)) - 1;
    {
        // The signal is blocked and the handler called directly below, so it runs exactly once,
        // even when the index does not change.
        const QSignalBlocker block(cbTaskType);
        cbTaskType->setCurrentIndex(type >= 0 && type < cbTaskType->count() ? type : -1);
    }
    cbTaskTypeChange();
}

// Fills the page from task_, not from what was typed: switching to the other type and back shows
// the recorded values again.
void TAddTaskForm::cbTaskTypeChange()
{
    switch (cbTaskType->currentIndex() + 1) {
    case Backup:
        if (!pathKnown_) {
            TBusyCursor busy;
            defaultPath_ = VarToStr(client_.CallNoParams("GetBackupPath"));
            // Set only after the call succeeds, so a failure is tried again at the next change to
            // this type; afterwards the path is kept for the life of the dialog.
            pathKnown_ = true;
        }
        edBackupCnt->setValue(static_cast<int>(ReadSectionInteger(task_, "BackupCopies", 5)));
        edBackupPath->setText(QString::fromStdString(ReadSectionString(task_, "BackupPath", defaultPath_)));
        pgTaskType->setCurrentWidget(pgBackup);
        break;
    case PrimaryData:
        edPrimaryServer->setText(QString::fromStdString(ReadSectionString(task_, "SyncServer", {})));
        edPrimaryUser->setText(QString::fromStdString(ReadSectionString(task_, "SyncUser", {})));
        // The mask appears in place of the password, and btOkClick takes an unchanged mask as
        // leaving SyncPassword alone.
        edPrimaryPassword->setText(PasswordMask);
        pgTaskType->setCurrentWidget(pgPrimary);
        break;
    default:
        pgTaskType->setCurrentWidget(pgNone);
        break;
    }
}

// The path goes in as the current text and comes back as the choice; the field changes only when
// the browser returns true.
void TAddTaskForm::edBackupPathButtonClick()
{
    if (!FolderBrowser()) return;
    std::string path = edBackupPath->text().toStdString();
    if (FolderBrowser()(client_, SelectPathCaption, path))
        edBackupPath->setText(QString::fromStdString(path));
}

bool TAddTaskForm::Fail(QWidget* Field, const char* Message)
{
    Field->setFocus();
    MsgBox(Message, MB_OK | MB_ICONERROR);
    return false;
}

// Runs the checks in order and stops at the first failure with the dialog still open. The schedule
// is saved before the type's own checks, and task_ may hold part of the changes after a refused
// OK; it is complete only after accept().
void TAddTaskForm::btOkClick()
{
    if (Trim(edTaskName->text().toStdString()).empty()) {
        Fail(edTaskName, NoNameMessage);
        return;
    }
    frmScheduler->SaveSchedule();
    const int type = cbTaskType->currentIndex() + 1;
    if (type == Backup) {
        const std::string path = edBackupPath->text().toStdString();
        if (Trim(path).empty()) {
            Fail(edBackupPath, NoPathMessage);
            return;
        }
        task_.WriteValue("BackupCopies", Variant(int32_t(edBackupCnt->value())));
        task_.WriteValue("BackupPath", Variant(path));
    } else if (type == PrimaryData) {
        const std::string user = Trim(edPrimaryUser->text().toStdString());
        if (user.empty()) {
            Fail(edPrimaryUser, NoUserMessage);
            return;
        }
        const QByteArray typed = edPrimaryPassword->text().toUtf8();
        std::string password(typed.constData(), static_cast<size_t>(typed.size()));
        if (Trim(password).empty()) {
            WipeString(password);
            Fail(edPrimaryPassword, NoPasswordMessage);
            return;
        }
        task_.WriteValue("SyncUser", Variant(user));
        // The password is stored as typed: blanks around it belong to it (the emptiness check
        // alone ignores them), so that the primary server gets the password it expects.
        if (password != PasswordMask)
            task_.WriteValue("SyncPassword", Variant(EncryptStr(password, SyncPassphrase)));
        WipeString(password);
    }
    task_.WriteValue("TaskType", Variant(int32_t(type)));
    task_.WriteValue("TaskName", Variant(edTaskName->text().toStdString()));
    task_.WriteValue("TaskEnabled", Variant(cbTaskEnabled->isChecked()));
    accept();
}

} // namespace kastelo
