#pragma once
#include <string>

#include "platform/vcl/Form.h"

class QLineEdit;
class QPushButton;
class QToolButton;

namespace kastelo
{

class TSekvarClient;

// "Backup all data": the name of a backup file on the server computer, with a browser of the
// server's files. The restore command shows it retitled.
class TBackupForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* Caption = "Backup all data";
    static constexpr const char* RestoreCaption = "Restore data from backup";
    static constexpr const char* BrowseCaption = "Select backup file";
    static constexpr const char* BackupMask = "*.bak";
    static constexpr const char* BackupExtension = ".bak";
    static constexpr int HelpContextId = 70;

    TBackupForm(TSekvarClient& Client, QWidget* Parent = nullptr);

    void edBackupFileButtonClick();
    std::string FileName() const;

    QLineEdit* edBackupFile;
    QToolButton* btBrowse;
    QPushButton* btOk;
    QPushButton* btCancel;

private:
    TSekvarClient& client_;
};

} // namespace kastelo
