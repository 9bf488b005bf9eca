#pragma once
// The wizard that installs a portable version with chosen databases into a folder, usually on a
// removable device, and runs the portable installer in the foreground.
#include <memory>
#include <string>
#include <vector>

#include "admin/PortableInstaller.h"
#include "core/ui/WizardForm.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace kastelo
{

class TCustomSettings;
class TSekvarClient;

class TPortableWizardForm : public TWizardForm
{
    Q_OBJECT
public:
    static constexpr const char* SectionName = "PortableWizard";
    static constexpr const char* NoPermissionsText = "You have no permissions to create portable databases.";
    static constexpr const char* NoDeviceText = "No device selected.";
    static constexpr const char* NoDatabasesText = "No databases selected.";
    static constexpr const char* DefaultDestFolder = "Kastelo";

    // Settings: where the wizard remembers its choices; CurrentDb: checked when nothing is
    // remembered. Raises NoPermissionsText when the user may not copy any database.
    TPortableWizardForm(QWidget* Owner, TSekvarClient& Session, TCustomSettings& Settings,
                        TPortableEnvironment Environment, std::string CurrentDb);
    ~TPortableWizardForm() override;

    // Jumps to the installation when the remembered choices still apply.
    bool Quick = false;
    // What ended a failed installation (the wizard then closes with Cancel).
    std::string Failure;

    QWidget* pgWelcome;
    QLabel* txIntro;
    QWidget* pgDestination;
    QComboBox* cbDevice;
    QCheckBox* cbShowAll;
    QLineEdit* edDestFolder;
    QPushButton* btBrowse;
    QWidget* pgDatabases;
    QListWidget* lstDatabases;
    QCheckBox* cbSyncDB;
    QCheckBox* cbReadOnlyDB;
    QWidget* pgInstall;
    QLabel* txInstall;
    QLabel* txStep;
    QLabel* txPercent;
    QProgressBar* ProgressBar;
    QPushButton* lnkDstFolder;
    QPushButton* lnkViewErrors;

    std::string GetSelectedDatabases() const;
    // The data folder: the device's folder, the destination folder and "Kastelo Data", with "/".
    std::string GetDataFolder() const;
    // The chosen installation folder (the device's folder and the destination folder).
    std::string GetInstallFolder() const;
    bool RememberedChoicesApply() const { return remembered_; }
    void cbShowAllClick();
    void edDestFolderButtonClick();

protected:
    void FormCreate() override;
    void showEvent(QShowEvent* Event) override;
    bool BeforeShowPage(QWidget* Page, int Direction) override;
    void AfterShowPage(QWidget* Page, int Direction) override;
    bool CanLeavePage(QWidget* Page, int Direction) override;

private:
    void UpdateSyncOption();
    void RunInstall();
    void InstallProgress(const std::string& Text, int Kind, int64_t Value);
    void ListDevices(const std::string& Keep);

    TSekvarClient& session_;
    TCustomSettings& settings_;
    TPortableEnvironment env_;
    std::string currentDb_;
    std::vector<std::string> ids_;
    bool remembered_ = false;
    bool canceled_ = false;
    bool installing_ = false;
    std::string errorText_;
    int64_t position_ = 0, total_ = 0;
};

} // namespace kastelo
