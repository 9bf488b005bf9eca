#pragma once
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "platform/vcl/ActionList.h"

#include <QTreeWidget>
#include <QWidget>

class QLabel;
class QMimeData;
class QMenu;
class QPushButton;

namespace kastelo
{

class TSekvarClient;
namespace vcl
{
class TImageList;
}

// Bits of an account's options.
enum : int {
    uoGroup = 0x001,
    uoDisabled = 0x002,
    uoChangePassword = 0x004,
    uoWindows = 0x008,
    uoBuiltIn = 0x010,
    uoKeyFile = 0x020,
    uoBackupServer = 0x040,
    uoPrivTransfer = 0x080,
    uoLdap = 0x100,
    uoHomeDb = 0x200,
    uoOrgUnit = 0x400,
    uoTypeMask = uoWindows | uoLdap,
    uoOrgUnitOptions = uoOrgUnit | uoGroup, // an organisational unit's options, exactly
};

// The image of an account: unit, group, disabled account, user.
int AccountImageIndex(int Options);

// One node of the accounts tree; sorts itself by the frame's rules.
class TUserNode : public QTreeWidgetItem
{
public:
    TUserNode(class TfrmUsers& Frame, const std::string& Id, int Options);
    std::string Id;
    int Options;
    bool operator<(const QTreeWidgetItem& Other) const override;

private:
    class TfrmUsers& frame_;
};

// The server's accounts: users, groups and organisational units in a column tree, accounts nested
// under their units, with the commands that change them (each change is sent at once).
class TfrmUsers : public QWidget
{
    Q_OBJECT
public:
    static constexpr const char* SummaryFormat = "Users: %d; Groups: %d; Organizational units: %d.";
    static constexpr const char* InvalidOuMessage = "Invalid OU ID.";
    static constexpr const char* NoInvalidMessage = "No invalid accounts have been found.";
    static constexpr const char* DeleteGroupQuestion = "Are you sure you want to delete group '%s'?";
    static constexpr const char* DeleteUserQuestion = "Are you sure you want to delete user '%s'?";
    static constexpr const char* DeleteSomeQuestion = "Are you sure you want to delete %d selected accounts?";
    static constexpr const char* HomeDbQuestion =
        "User account '%s' is about to be deleted.\r\rDo you wish to also delete its home database '%s'?";
    static constexpr const char* HomeDbApplyAll = "Apply this choice to all remaining home databases";
    static constexpr const char* KeyFileTitle = "Save key file for user '%s'";
    static constexpr const char* MoveQuestion = "Are you sure you want to move selected accounts to '%s'?";
    static constexpr const char* DragFormat = "application/x-kastelo-accounts";
    static constexpr int KeyFileMinLength = 32, KeyFileLengthRange = 1024;
    static constexpr const char* BackupServerDescription =
        "This account is used to serve connections from backup servers.";
    static constexpr int ColAccount = 0, ColType = 1, ColFullName = 2, ColDescription = 3;

    explicit TfrmUsers(QWidget* parent = nullptr);
    ~TfrmUsers() override;

    // The server the accounts belong to; set before LoadUsers.
    TSekvarClient* Client = nullptr;
    const vcl::TImageList* Images = nullptr;
    TClientDataSet cdsUsers;
    QTreeWidget* tvUsers;
    QWidget* panFilter;
    QLabel* txFilter;
    QPushButton* lnkShowAll;
    QMenu* pmUsers;
    vcl::TActionList Actions;
    vcl::TAction *acAddUser, *acAddGroup, *acAddOrgUnit, *acAddBackupServer, *acProperties, *acDelUser;
    vcl::TAction *acViewAll, *acViewInvalid, *acCreateKeyFile;

    // Settings of an embedding pick dialog.
    bool SelectMode = false;
    bool AllowOrgUnits = false;
    bool ShowNoneEntry = false;
    std::function<void(TUserNode*)> OnAccountDblClick;
    // The status bar of the main window (NotifyChanged).
    std::function<void()> OnChanged;
    // The main window's database list: the name of a database it holds (empty when it holds
    // none of that id), and the deletion of one (sent to the server, its node removed).
    std::function<std::string(const std::string& DbId)> HomeDatabaseName;
    std::function<void(const std::string& DbId)> DeleteHomeDatabase;

    void SetSelectMode(bool On);
    void SetMultiSelect(bool On);
    void LoadUsers(bool Reload, const std::string& Param = {});
    void Rebuild();
    std::string GetSummaryText() const;
    bool TreeMode() const { return treeMode_; }
    bool HasPath() const;
    TUserNode* FindNodeById(const std::string& Id) const;
    std::string GetNodeId(QTreeWidgetItem* Node) const;
    bool LocateNodeRecord(QTreeWidgetItem* Node);
    void SelectNode(QTreeWidgetItem* Node);
    TUserNode* FocusedNode() const;
    void MoveToOrgUnit(TUserNode* Node, const std::string& OrgUnitId, TUserNode* TargetNode);
    void RewriteChildPaths(const std::string& OldPath, const std::string& NewPath);
    void NotifyChanged();
    // Creating and editing accounts (EditAccount.cpp).
    void EditAccount(bool Edit, int Options);
    void DeleteAccounts();
    // A new key file for the focused user, registered on the server ("UserUseKey").
    void CreateKeyFile();
    // Drag and drop in tree mode: what a drag of the selected accounts carries (none when they may
    // not be dragged), whether Data may be dropped on Target (none: the top level), and the drop,
    // which moves the accounts into that unit after asking.
    std::unique_ptr<QMimeData> DragData() const;
    bool CanDrop(const QMimeData& Data, TUserNode* Target) const;
    void DropAccounts(const QMimeData& Data, TUserNode* Target);
    void ViewInvalid();
    void ViewAll();
    // The commands' states; CachedRightsOnly (at idle moments) asks no server.
    void UpdateActions(bool CachedRightsOnly = false);
    // The node's texts from the current record.
    void FillNodeData(TUserNode& Node);
    static QString TypeText(int Options);
    // The general right "User management" of the logged-on user.
    bool CanManage(bool CachedOnly = false) const;

private:
    void UpdateTreeMode();
    void SaveSelection();
    TUserNode* AddNode(QTreeWidgetItem* Parent);
    void HeaderClicked(int Column);
    bool treeMode_ = false;
    bool rebuilding_ = false;
    std::vector<std::string> invalidFilter_; // sorted; present while the invalid view is on
    bool invalidView_ = false;
    std::set<std::string> savedSelection_;
    std::string savedFocus_;
    int sortColumn_ = 0;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
};

} // namespace kastelo
