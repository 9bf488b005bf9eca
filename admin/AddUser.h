#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/ui/FormEx.h"
#include "platform/db/ClientDataSet.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QToolButton;
class QTreeWidget;

namespace kastelo
{

class TfrmPerm;
class TfrmUserMFA;
class TfrmUsers;

// A verified account beyond the first of several names: its name and its SID as Base64 text.
struct TAccountInfo {
    std::string Name;
    std::string Sid;
};
using TAccountsList = std::vector<TAccountInfo>;

// The account dialog: one user, group, organisational unit or backup-server account, edited in
// the current record of the users frame's accounts, with its memberships and system rights.
class TAddUserForm : public TFormEx
{
    Q_OBJECT
public:
    static constexpr const char* PasswordPlaceholder = "******";
    static constexpr const char* NoGroupNameMessage = "No group name has been specified.";
    static constexpr const char* NoUserNameMessage = "No user name has been specified.";
    static constexpr const char* EmptyPasswordMessage = "The password must not be empty.";
    static constexpr const char* MismatchMessage = "Entered passwords do not match.";
    static constexpr const char* NotGroupMessage = "'%s' is not a Windows domain group.";
    static constexpr const char* NotUserMessage = "'%s' is not a Windows domain user.";
    static constexpr const char* CannotCheckMessage = "Cannot check account '%s' in the Windows domain.";
    static constexpr const char* RemoveQuestion = "Do you wish to remove invalid account name from the list?";
    static constexpr const char* InvalidLdapMessage = "Invalid LDAP account.";
    static constexpr const char* CannotVerifyLdapMessage = "Cannot verify LDAP account '%s'.";
    static constexpr const char* NoLdapServersMessage =
        "To use LDAP accounts it is needed to configure LDAP servers.\rDo you wish to open LDAP options?";
    static constexpr const char* PrivateDatabasesCaption = "Private user databases";
    static constexpr int MinWidth = 550;
    // Account types of cbAccount.
    static constexpr int atInternal = 0, atWindows = 8, atLdap = 256;

    TAddUserForm(TfrmUsers& Frame, QWidget* parent = nullptr);
    ~TAddUserForm() override;

    TfrmUsers& Frame;
    QTabWidget* pcPages;
    QWidget *tabGeneral, *tabPermissions, *tabMembers, *tabMFA;
    QLineEdit* edUserName;
    QToolButton* btUserNameBrowse;
    QLabel* lbAccount;
    QComboBox* cbAccount;
    QCheckBox* cbKeyFile;
    QLabel *lbPassword1, *lbPassword2;
    QLineEdit *edPassword1, *edPassword2;
    QCheckBox* cbChangePassword;
    QCheckBox* cbPrivTransfer;
    QLineEdit* edFullName;
    QLabel* lbOrgUnit;
    QLineEdit* edOrgUnit;
    QToolButton* btOrgUnit;
    QLineEdit* edDescr;
    QCheckBox* cbCreateHomeDb;
    QCheckBox* cbUserDisabled;
    // The account's system rights and, per database, its access and the database's own rights.
    TfrmPerm* frmPerm;
    // The account's multi-factor method and enrolment (none without a session).
    TfrmUserMFA* frmUserMFA = nullptr;
    QTreeWidget* gMembers;
    QPushButton *btAddMember, *btRemoveMember;
    QPushButton *btOk, *btCancel;

    TClientDataSet cdsMembers, cdsMembersOld, cdsRights;
    TAccountsList Accounts;
    bool EditExisting = false;
    bool ReadOnlyAccount = false;
    bool IsNT = false; // domain accounts can be checked here
    bool LdapServersChecked = false;
    std::string OrgUnitId;
    // Whether a page loaded its data (only loaded pages send anything).
    bool RightsLoaded() const { return rightsLoaded_; }
    bool MembersLoaded() const { return membersLoaded_; }
    bool MfaLoaded() const { return mfaLoaded_; }
    // The caller hides the multi-factor page for accounts that have none; the dialog hides it
    // too when the server offers no multi-factor authentication.
    void HideMfaPage();
    bool MfaPageVisible() const;
    // OK is enabled when the logged-on user may change the account.
    bool IsUser() const;
    bool IsGroup() const;

    void ShowForm(); // the dialog's own showing steps, before it runs
    void cbAccountChange();
    void UpdatePasswordControls();
    void btUserNameBrowseClick();
    // The search for LDAP accounts through the server (owner, title, groups, several): the names
    // picked joined by ";", empty when cancelled. Installed by the LDAP search; without it the
    // browse button stays disabled.
    static std::function<std::string(QWidget*, const std::string&, bool, bool)>& LdapAccountPicker();
    void btOrgUnitClick();
    void LoadMembers();
    void btAddMemberClick();
    void btRemoveMemberClick();
    void LoadRights();
    void btOkClick();
    // The id of the edited account ("-" for a new one).
    std::string AccountId() const;
    // What a check of a name decided: accepted, dropped by the user, or OK ends silently. A name
    // that may not be dropped raises its error.
    enum TCheckResult { crAccepted, crDropped, crStop };
    // Checks a name in the domain's directory: accepted with the canonical name in Name and the SID.
    TCheckResult CheckWindowsAccount(std::string& Name, std::string& Sid, bool AllowRemove);
    TCheckResult CheckLdapAccount(std::string& Name, bool AllowRemove);
    // Shows Text; with AllowRemove asks whether the name is dropped or OK ends; without it raises
    // the text.
    TCheckResult ReportAccountError(const std::string& Text, bool AllowRemove);
    void LoadMfa();

private:
    void FillMembers();
    void PageShown(int Index);
    bool CheckNames(bool Windows);
    bool rightsLoaded_ = false;
    bool membersLoaded_ = false;
    bool mfaLoaded_ = false;
    bool okEnabled_ = true;
};

} // namespace kastelo
