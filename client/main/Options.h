#pragma once
#include "core/ui/CustomOptionsForm.h"
#include "platform/db/ClientDataSet.h"

#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace kastelo
{

class TXSpinEdit;

// The user's own options: general, appearance, security, the browser integration (browsers, form
// filling, hot keys), offline access and the connection to the main server. OK checks and stores
// them; the caller applies them (TMainForm::ShowOptions).
class TOptionsForm : public TCustomOptionsForm
{
    Q_OBJECT
public:
    static constexpr const char* kClientKey = "Software\\Tolvik\\Kastelo\\Client"; // HKCU
    static constexpr const char* kBrowsersKey = "Software\\Tolvik\\Kastelo\\Client\\Browsers";
    static constexpr const char* NoServerMessage = "No server name specified.";
    static constexpr const char* NoFingerprintMessage = "The server TLS fingerprint is not set.";
    static constexpr const char* NoDatabasesMessage = "No databases selected.";
    static constexpr const char* NoPortableRightsText =
        "You have no permissions to create portable databases.";
    static constexpr const char* NoBrowsersText = "No supported browsers have been found on this computer.";
    static constexpr const char* DeleteOfflineQuestion =
        "Offline access is switched off: the offline copies of your databases will be deleted. "
        "Continue?";
    static constexpr const char* DeleteWritableOfflineQuestion =
        "Offline access is switched off: the offline copies of your databases will be deleted. "
        "Changes made in them while offline and not synchronised yet are lost. Continue?";
    // Form-filling modes as stored: list position 0 is 1 (Yes), 1 is 0 (No), 2 is 2 (Ask).
    static int FormFillValueOfIndex(int Index);
    static int FormFillIndexOfValue(int Value);

    explicit TOptionsForm(QWidget* Owner = nullptr);
    ~TOptionsForm() override;

    QWidget *pgGeneral, *pgAppearance, *pgSecurity, *pgBrowsers, *pgFormFill, *pgHotkeys, *pgOffline,
        *pgConnection;
    QLabel* txUILang;
    QComboBox* cbUILang;
    QCheckBox *cbRememberLastFolder, *cbAutoStart, *cbConfirmMoveDragDrop, *cbConfirmMoveClipboard,
        *cbShowReminders;
    QCheckBox *cbTrayIconVisible, *cbTrayHide, *cbCloseToTray, *cbSimpleAppearance, *cbAlternateColors;
    QCheckBox* cbLogoffInactive;
    TXSpinEdit* edLogoffInactive;
    QLabel* txMinutes;
    QCheckBox *cbLogoffWhenMinimize, *cbWarnClipboardMonitors, *cbSecureClipboard, *cbRememberLastUser,
        *cbSearchHistory, *cbAutoLogon;
    QLabel* txBrowserIntegration;
    QCheckBox* cbBrowser1;
    QLabel* txAdmin;
    QComboBox *cbAutoFormFill, *cbAutoFormSave, *cbAutoFormUpdate;
    QTreeWidget* lvHotkeys;
    QLabel* txNoHotkeys = nullptr; // shown when the desktop offers no global hot keys
    QCheckBox* cbOfflineMode;
    QTreeWidget* lvOfflineDBs;
    QLabel* panNoPortableRights = nullptr;
    QCheckBox *cbReadOnlyOfflineDBs, *cbAutoSyncDBs;
    TXSpinEdit* edSyncInterval;
    QLabel* txHours;
    QLabel* txServer;
    QLineEdit* edServer;
    QLabel* txPort;
    TXSpinEdit* edPort;
    QLabel* txFingerprint;
    QLineEdit* edFingerprint;
    QLabel* txOptionsLogoff;
    QPushButton* btConnDefaults;

    // The answer of "GetDatabases"; closed until the offline page was loaded.
    TClientDataSet cdsDatabases;
    // The browser names of the browser check boxes (Tag - 1 indexes it).
    std::vector<std::string> Browsers;
    // The language chosen on OK differs from the one in use before.
    bool LanguageChanged = false;

    void LoadBrowsers();
    void EditHotkey();
    void PagesChanging(QWidget* Page);
    void btOKClick();
    void btConnDefaultsClick();
    void cbLogoffInactiveClick();
    void cbRememberLastUserClick();
    void cbOfflineModeClick();
    void cbAutoSyncDBsClick();
    // Sets every text again in the language in use (on a language change while the dialog is open).
    void RetranslateUi();

protected:
    void FormCreate() override;
    void changeEvent(QEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    struct TLock {
        QCheckBox* Box;
        bool TAppOptionsRef;
    };
    void LoadOfflinePage();
    bool StoreOffline();
    // Shows the message on Page with the focus on Control; the dialog stays open.
    void Fail(QWidget* Page, QWidget* Control, const std::string& Message);
    std::string OfflineSection() const;
    bool formFillDisabled_ = false;
    bool offlineWasEnabled_ = false;
};

} // namespace kastelo
