#pragma once
#include <functional>
#include <string>

#include "core/settings/SettingsSection.h"
#include "core/ui/CustomOptionsForm.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;

namespace kastelo
{

class TSekvarClient;
class TMFAOptionsPage;

// The "System options" dialog: the options the server keeps for the whole installation, read
// per group with "GetOptions" when the dialog opens or a page is first shown, and sent back with
// "SetOptions" on OK for the groups that changed.
class TGlobalOptionsForm : public TCustomOptionsForm
{
    Q_OBJECT
public:
    static constexpr const char* Caption = "System options";
    static constexpr const char* TaskCaption = "Task properties";
    static constexpr const char* DeleteTaskQuestion = "Are you sure you want to delete task '%s'?";
    static constexpr const char* RemoveBackupServerQuestion =
        "Are you sure you want to remove backup server '%s'?";
    static constexpr const char* RemoveLdapServerQuestion =
        "Are you sure you want to remove LDAP server '%s'?";
    static constexpr const char* LdapServerExistsMessage = "The LDAP server '%s' is already in the list.";
    static constexpr int DefaultServerPort = 79;

    explicit TGlobalOptionsForm(TSekvarClient& Client, QWidget* Owner = nullptr);
    ~TGlobalOptionsForm() override;

    // The Web interface page, built elsewhere, goes into WebPage. On the page's first visit the
    // dialog loads the "Web" group and calls Load with it and the default port; on OK it calls
    // Save and sends the group when that changed it. Shown tells whether the page is current
    // (for a status refresh of its own).
    struct TWebPageHooks {
        std::function<void(TSettingsSection& Web, int DefaultPort)> Load;
        std::function<void(TSettingsSection& Web)> Save;
        std::function<void(bool Current)> Shown;
    };
    void AttachWebPage(QWidget* Page, TWebPageHooks Hooks);

    void EditTask(bool Existing);
    void DeleteTask();
    void EditLdapServer(bool Existing);
    void DeleteLdapServer();
    void RemoveBackupServer();
    void btOKClick();
    void UpdateActions();
    // A page visited since the dialog opened (its Tag is 1).
    static bool Visited(const QWidget* Page);

    // Pages (the backup pages and the multi-factor page exist only where the server has them).
    QWidget* pgGeneral;
    QWidget* pgSecurity;
    QWidget* pgTasks;
    QWidget* pgLdap;
    TMFAOptionsPage* pgMFA = nullptr;
    QWidget* WebPage;
    QWidget* pgBackupServer = nullptr;
    QWidget* pgBackupServers = nullptr;

    // Security.
    QCheckBox* cbStrongPasswords;
    QCheckBox* cbWinStrongPasswords;
    QCheckBox* cbRemovableKeyFile;
    QCheckBox* cbDisconnectInactive;
    QSpinBox* edDisconnectInactive;
    QCheckBox* cbPortableExpireDays;
    QSpinBox* edPortableExpireDays;
    QCheckBox* cbPortableDelExpired;
    QCheckBox* cbAllowPortablePrint;
    QCheckBox* cbPortableExportCheck;
    QCheckBox* cbLockUsers;
    QLabel* lbLockFailedLogins;
    QSpinBox* edLockFailedLogins;
    // General.
    QSpinBox* edMaxAttachment;
    QCheckBox* cbHomeWebAccess;
    QCheckBox* cbHomePrivate;
    QCheckBox* cbLogInfo;
    // Multi-factor authentication and Backup server.
    QCheckBox* cbUseMFALocalAdmin;
    QCheckBox* cbBackupAlwaysAcceptRemote = nullptr;
    // Lists and their buttons.
    QTreeWidget* lvTasks;
    QPushButton* btAddTask;
    QPushButton* btEditTask;
    QPushButton* btDelTask;
    QTreeWidget* lvLdapServers;
    QPushButton* btAddLdapServer;
    QPushButton* btEditLdapServer;
    QPushButton* btDelLdapServer;
    QTreeWidget* lvBackupServers = nullptr;
    QPushButton* btRemoveBackupServer = nullptr;

    // The option groups as loaded (and changed).
    TSettingsSection& OptionsGroup() { return options_; }
    TSettingsSection& TasksGroup() { return tasks_; }

protected:
    void FormCreate() override;

private:
    void BuildSecurityPage();
    void BuildGeneralPage();
    void BuildTasksPage();
    void BuildLdapPage();
    void BuildBackupPages(bool IsBackupServer);
    void LoadGroup(const char* Name, TSettingsSection& Group);
    void SendGroup(const char* Name, TSettingsSection& Group);
    void PagesChanging(QWidget* Page);
    void LoadPage(QWidget* Page);
    void ApplyEnabling();
    void UpdateTaskItem(QTreeWidgetItem* Item, const TSettingsSection& Record);
    bool AtLeast(unsigned Build) const;
    QWidget* NewPage(const char* Name);

    TSekvarClient& client_;
    TSettingsSection options_, tasks_, web_, backupServers_, ldapServers_;
    bool webLoaded_ = false, backupServersLoaded_ = false, ldapLoaded_ = false;
    bool maxAttachmentStored_ = false;
    int maxAttachmentShown_ = 0;
    TWebPageHooks webHooks_;
};

// Opens the dialog modally, on the page of that object name when given; true after OK.
bool ShowSystemOptions(TSekvarClient& Client, QWidget* Owner, const std::string& PageName);

// The nested record of a group's item as a section of its own (false, and empty, when its text
// is damaged), and back.
bool ReadGroupRecord(TSettingsSection& Group, const std::string& Name, TSettingsSection& Record);
void WriteGroupRecord(TSettingsSection& Group, const std::string& Name, const TSettingsSection& Record);

} // namespace kastelo
