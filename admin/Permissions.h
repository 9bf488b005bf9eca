#pragma once
#include <map>
#include <set>
#include <string>

#include "core/ui/FormEx.h"
#include "platform/db/ClientDataSet.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QWidget;

namespace kastelo
{

class TfrmPerm;
class TSekvarClient;

// "Permissions": the accounts that have rights on one database, folder or record, each account's
// rights in the permission frame, the inheritance and model switches and the reset of the
// children; a second page shows the effective rights of any account. The opener fills the
// datasets before showing it and sends the results after OK.
class TPermissionsForm : public TFormEx
{
    Q_OBJECT
public:
    static constexpr const char* Caption = "Permissions";
    static constexpr const char* InheritCaption = "Permissions are inherited from parent folder";
    static constexpr const char* AdvancedCaption = "Use advanced permission model";
    static constexpr const char* ResetCaption = "Reset permissions of child objects";
    static constexpr int HelpContextId = 140;
    static constexpr int DefaultUsersHeight = 130;

    explicit TPermissionsForm(TSekvarClient& Client, QWidget* Owner = nullptr);
    ~TPermissionsForm() override;

    // Set by the opener.
    std::string DatabaseId;
    std::string ObjectId; // "" for the database itself
    std::string SourceId; // the object whose rows apply ("" = the database)
    bool DatabaseMode = false;
    bool InheritedAdvancedFlag = false;
    void SetIsFolder(bool Value);
    bool GetIsFolder() const;

    // Whether the dialog now holds rows of the object's own.
    bool HasOwnPermissions();
    // Merges the dialog object's rows of Source into Dest as rows of ObjectId.
    void MergePermissions(TClientDataSet& Source, TClientDataSet& Dest, const std::string& ObjectId);
    // The listed account's "atype": 1 when its rights there come from inheritance.
    int AccountType(const std::string& UserId) const;
    void SetAccountType(const std::string& UserId, int Type) { atype_[UserId] = Type; }
    // Rebuilds the account list from cdsUsers.
    void ReloadUsers();

    TClientDataSet cdsUsersAll, cdsUsers, cdsPerm;

    QTabWidget* pages;
    QWidget* tabPerm;
    QWidget* tabEffectivePerm;
    QTreeWidget* gUsers;
    QPushButton* btAdd;
    QPushButton* btRemove;
    TfrmPerm* frmPermissions;
    QCheckBox* cbInherit;
    QCheckBox* cbAdvancedPerm;
    QCheckBox* cbReset;
    QSplitter* splitter;
    QLineEdit* edCurUser;
    QToolButton* btCurUser;
    TfrmPerm* frmEPerm;
    QPushButton* btOk;
    QPushButton* btCancel;

    // The account shown in the frame ("" when none).
    const std::string& CurrentUser() const { return current_; }
    void ShowUser(const std::string& UserId);

protected:
    void showEvent(QShowEvent* Event) override;

private:
    void FormShow();
    void UpdateButtons();
    void CheckUsersComplete();
    void AddClick();
    void RemoveClick();
    void cbInheritClick();
    void cbAdvancedPermClick();
    void ConvertModel(bool Advanced);
    void PrepareForApply();
    bool NormalizeUserAccessScope(const std::string& UserId, int Scope);
    void AddAccessRows(const std::string& UserId, int Action, bool Overwrite);
    void EnsureAccessScope(const std::string& UserId, int Scope, int Action, bool Overwrite);
    void AddRightRow(const std::string& UserId, int PermissionId, int InhAction, int Action);
    void ShowEffective();
    void ChooseEffectiveUser();
    bool Advanced() const;

    TSekvarClient& client_;
    bool initialInherit_ = false;
    bool initialAdvanced_ = false;
    bool canAddMore_ = false;
    bool shown_ = false;
    bool loading_ = false;
    std::string current_;
    std::string effectiveBuiltFor_;
    std::map<std::string, int> atype_;
};

} // namespace kastelo
