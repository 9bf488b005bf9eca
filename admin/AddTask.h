#pragma once
#include <functional>
#include <string>

#include "core/settings/SettingsSection.h"
#include "platform/vcl/Form.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;

namespace kastelo
{

class TSekvarClient;
class TfrmShcheduler;

// One scheduled task of the server: a backup into a folder of the server computer or fetching
// the primary server's data, with its schedule. The dialog edits its own copy of the record.
class TAddTaskForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* NewCaption = "New task";
    static constexpr const char* NoNameMessage = "No task name specified.";
    static constexpr const char* NoPathMessage = "No backup path specified.";
    static constexpr const char* NoUserMessage = "No user name has been specified.";
    static constexpr const char* NoPasswordMessage = "The password must not be empty.";
    static constexpr const char* PasswordMask = "******";
    static constexpr const char* SyncPassphrase = "BlueHorse";
    static constexpr const char* SelectPathCaption = "Select backup path";
    enum TTaskType { Backup = 1, PrimaryData = 2 };

    // Browses the server computer for a folder (caption, path in and out); false when cancelled.
    // The button next to the backup path is shown only with a browser installed.
    using TFolderBrowser =
        std::function<bool(TSekvarClient& Client, const std::string& Caption, std::string& Path)>;
    static void SetFolderBrowser(TFolderBrowser Browser);

    explicit TAddTaskForm(TSekvarClient& Client, QWidget* Owner = nullptr);
    ~TAddTaskForm() override;

    void LoadTask(const TSettingsSection& Record);
    // The dialog's record (after OK: what the caller stores under the task's key).
    TSettingsSection& Task() { return task_; }

    QLineEdit* edTaskName;
    QCheckBox* cbTaskEnabled;
    QComboBox* cbTaskType;
    TfrmShcheduler* frmScheduler;
    QStackedWidget* pgTaskType;
    QWidget* pgNone;
    QWidget* pgBackup;
    QSpinBox* edBackupCnt;
    QLineEdit* edBackupPath;
    QPushButton* btBackupPath;
    QWidget* pgPrimary;
    QLineEdit* edPrimaryServer;
    QLineEdit* edPrimaryUser;
    QLineEdit* edPrimaryPassword;
    QPushButton* btOk;
    QPushButton* btCancel;

private:
    void cbTaskTypeChange();
    void edBackupPathButtonClick();
    void btOkClick();
    bool Fail(QWidget* Field, const char* Message);

    TSekvarClient& client_;
    TSettingsSection task_;
    std::string defaultPath_;
    bool pathKnown_ = false;
};

} // namespace kastelo
