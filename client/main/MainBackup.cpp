// The main window's backup and restore of all server data, into and from a file of the server
// computer.
#include "admin/Backup.h"
#include "client/app/ServerInfo.h"
#include "client/main/Main.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "core/ui/ProgressForm.h"
#include "platform/rtl/SysUtils.h"

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>

namespace kastelo
{

namespace
{

// Runs backup and restore of the server's data as two similar dialogues with the user. Each
// proposes a path, remembered from last time or asked from the server, lets the user edit it, asks
// for confirmation where data would be lost, stores the path and then calls the server under a
// progress window. The path names a file on the server computer, so its existence is checked
// through a server call and not on the local disk. CreateBackupCommands ties both to their
// actions, with errors shown by TryAndShow.
constexpr const char* kBackupPathValue = "BackupPath";
constexpr const char* kBackupFileName = "backup.bak";
constexpr const char* kFileExistsQuestion = "File '%s' already exists.\r\rWhat action should be performed?";
constexpr const char* kRestoreQuestion =
    "The data will be restored from backup file '%s'.\rAll existing data WILL "
    "BE LOST!\r\rAre you sure you want to restore the data?";
constexpr const char* kBackupDone = "The backup is complete.";
constexpr const char* kRestoreDone = "The restore is complete.";
// Result code of the "Overwrite" button. Only this value lets the backup go on; another answer
// ends it.
constexpr int kOverwrite = 100;
constexpr int kProgressTotal = 1000;
constexpr int kRestoreSettleMs = 1000;

// Runs the server's backup or restore with the progress window, which closes also on an error.
void RunWithProgress(const std::string& Caption, const char* Method, const std::string& Path)
{
    TProgressForm& progress = StartProgress(Caption, ActiveProgressClient(), kProgressTotal);
    struct TEnd {
        TProgressForm& P;
        ~TEnd() { P.Finish(); }
    } end{progress};
    MainClient().Call(Method, {Variant(Path)});
}

} // namespace

void TMainForm::CreateBackupCommands()
{
    acBackupDB->OnExecute = [this](vcl::TAction&) { TryAndShow([this] { acBackupDBExecute(); }); };
    acRestoreDB->OnExecute = [this](vcl::TAction&) { TryAndShow([this] { acRestoreDBExecute(); }); };
}

void TMainForm::acBackupDBExecute()
{
    TSekvarClient& client = MainClient();
    TBusyCursor busy;
    auto form = vcl::CreateForm<TBackupForm>(client, this);
    std::string path = VarToStr(Section().ReadValueDef(kBackupPathValue, Variant(std::string())));
    // With no remembered path the server's folder is completed with the default name: "D:\Data"
    // becomes "D:\Data\backup.bak".
    if (path.empty()) path = VarToStr(client.CallNoParams("GetBackupPath")) + "\\" + kBackupFileName;
    form->edBackupFile->setText(QString::fromStdString(path));
    // Ends the wait cursor before the dialog opens, since the user has to work in it.
    busy.End();
    if (form->ShowModal() != QDialog::Accepted) return;
    path = form->FileName();
    const std::string caption = form->windowTitle().toStdString();
    // File name and caption have been copied by now, as the form is gone after this. Repainting at
    // once clears its traces before the calls below block the window.
    form.reset();
    repaint();
    bool exists = false;
    {
        TBusyCursor checking;
        // One entry: the file is there already.
        exists = ngArrayItems(client.Call("GetDirList", {Variant(path)})).size() == 1;
    }
    if (exists) {
        const TMsgButtons buttons{tr("Overwrite").toStdString(), kOverwrite, tr("Cancel").toStdString(),
                                  IDCANCEL};
        if (MsgBoxButtons(Format(kFileExistsQuestion, {path}), {}, {}, {}, 0, MB_ICONQUESTION, buttons) !=
            kOverwrite)
            return;
        repaint();
    }
    {
        TBusyCursor running;
        // Stored only after the confirmation, so cancelling keeps the old path, but before the
        // call, so the path is remembered even if the backup fails.
        Section().WriteValue(kBackupPathValue, Variant(path));
        RunWithProgress(caption, "Backup", path);
    }
    MsgBox(tr(kBackupDone).toStdString(), MB_OK | MB_ICONINFORMATION);
}

void TMainForm::acRestoreDBExecute()
{
    TSekvarClient& client = MainClient();
    TBusyCursor busy;
    auto form = vcl::CreateForm<TBackupForm>(client, this);
    form->setWindowTitle(tr(TBackupForm::RestoreCaption));
    std::string path = VarToStr(Section().ReadValueDef(kBackupPathValue, Variant(std::string())));
    // Unlike in the backup, no file name is added to the server's path.
    if (path.empty()) path = VarToStr(client.CallNoParams("GetBackupPath"));
    form->edBackupFile->setText(QString::fromStdString(path));
    busy.End();
    if (form->ShowModal() != QDialog::Accepted) return;
    path = form->FileName();
    const std::string caption = form->windowTitle().toStdString();
    form.reset();
    // "No" is the default button, so pressing Enter by habit does not start the restore. Leaving
    // here also keeps the remembered path unchanged.
    if (MsgBox(Format(kRestoreQuestion, {path}), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES) return;
    repaint();
    {
        TBusyCursor running;
        Section().WriteValue(kBackupPathValue, Variant(path));
        RunWithProgress(caption, "Restore", path);
    }
    // The server's notices about the restored data come in before the message.
    QApplication::processEvents();
    // A local event loop waits one second (1000 ms) while other events are still handled. The
    // timer has to be set before exec, which returns only on quit.
    QEventLoop pause;
    QTimer::singleShot(kRestoreSettleMs, &pause, &QEventLoop::quit);
    // Clicks and keys are held back during the pause, not lost; the processEvents call that
    // follows delivers them.
    pause.exec(QEventLoop::ExcludeUserInputEvents);
    QApplication::processEvents();
    MsgBox(tr(kRestoreDone).toStdString(), MB_OK | MB_ICONINFORMATION);
}

} // namespace kastelo
