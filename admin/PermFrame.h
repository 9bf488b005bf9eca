#pragma once
#include <QTreeWidget>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/db/ClientDataSet.h"

namespace kastelo
{

class TSekvarClient;
class TUserRights;

// One right of the permission tree: its id (0 for caption nodes), the state shown (0 not set,
// 1 allow, 2 deny, 3 the stored "none"), what the object inherits, and where the state comes from.
class TPermNode : public QTreeWidgetItem
{
public:
    std::string Caption;
    int Id = 0;
    int State = 0;
    int InheritedState = 0;
    bool IsInherited = false;
    std::string Source;   // the object the state comes from ("-": the inherited action of the own row)
    std::string ObjectId; // "" for the database level and for system rights
    std::string AccountText;
    int AccountOptions = 0;
    int Order = 0;
    // A database node of the account dialog: its rights below are loaded when it is expanded
    // (or denied) into Rows, the database's rows seen through the account they were loaded for.
    bool DatabaseNode = false;
    std::unique_ptr<TClientDataSet> Rows;
    std::string RowsUser;
    QVariant data(int Column, int Role) const override;
    bool operator<(const QTreeWidgetItem& Other) const override;
};

// The permission frame: the rights of one account as a tree with an Allow and a Deny column,
// turning clicks into permission rows (rec_id, user_id, object_id, permission_id, action,
// inh_action). In effective mode it shows, read-only, the state of each right for the account
// and the account whose entry decides it.
class TfrmPerm : public QWidget
{
    Q_OBJECT
public:
    static constexpr const char* PermissionCaption = "Permission";
    static constexpr const char* AllowCaption = "Allow";
    static constexpr const char* DenyCaption = "Deny";
    static constexpr const char* AccountCaption = "Account";
    static constexpr int CheckBoxSize = 12;
    static constexpr const char* ApplyRightsFailedMessage =
        "An error occured while updating user permissions for database '%s'.";

    explicit TfrmPerm(QWidget* Parent = nullptr);
    ~TfrmPerm() override;

    // The display text of a right, with its scope as "%s (%s)"; an unknown id as its number.
    static std::string RightCaption(int Id);
    // From the current row on: whether some row's permission_id has scope bits.
    static bool HasAdvancedPermissions(TClientDataSet& DataSet);

    // The session whose rights, version and calls the frame uses.
    void SetClient(TSekvarClient* Client) { client_ = Client; }
    void SetUserId(const std::string& UserId);
    const std::string& UserId() const { return userId_; }
    void SetReadOnly(bool Value);
    bool ReadOnly() const { return readOnly_; }
    void SetEffectiveMode(bool Value);
    bool EffectiveMode() const { return effective_; }
    // Effective mode: the database and the accounts looked up for the deciding account's name.
    void SetDatabaseId(const std::string& Id) { databaseId_ = Id; }
    void SetUsers(TClientDataSet* Users) { users_ = Users; }

    bool InheritMode = false;
    bool ShowAccess = false;
    bool IsFolder = true;
    bool KeepZero = false;

    void Clear();
    void AddSystemRightNodes(TPermNode* Parent, TClientDataSet* DataSet);
    void AddRightNodes(TPermNode* Parent, TClientDataSet* DataSet, int Scope, bool AtDatabase,
                       const std::string& ObjectId);
    void AddScopedRightNodes(TPermNode* Parent, TClientDataSet* DataSet, bool AtDatabase,
                             const std::string& ObjectId);
    TPermNode* AddRightNode(TPermNode* Parent, TClientDataSet* DataSet, const std::string& AccountText,
                            const std::string& ObjectId, int Id, const std::string& Caption);
    // Writes the states of the account's nodes into its rows of DataSet; a database node's rights
    // go into its own rows.
    void SaveToDataSet(TClientDataSet& DataSet, bool KeepMainAccess);
    // A database node of the account dialog: shown with the expand mark, loaded on demand.
    TPermNode* AddDatabaseNode(TPermNode* Parent, TClientDataSet* DataSet, const std::string& DatabaseId,
                               const std::string& Caption);
    // Loads a database node's rows ("GetPermissions") and adds its right nodes, once.
    void LoadDatabaseNode(TPermNode* Node);
    // Sends the changed rows of every loaded database node ("ApplyPermissions"), for the frame's
    // account; a failing database is reported and the next one goes on.
    void ApplyDatabaseRights();
    // A click on the Allow (1) or Deny (2) column of a node.
    void ToggleRight(TPermNode* Node, int Column);
    bool IsMainAccess(int Id) const;
    // The rights of the frame's account: general for an empty ObjectId, else the database's.
    std::shared_ptr<TUserRights> GetRightsFor(const std::string& DatabaseId, const std::string& ObjectId);

    // The node of a right (with this object), or none.
    TPermNode* FindNode(int Id, const std::string& ObjectId = {}) const;
    TPermNode* FindCaption(const std::string& Caption) const;
    // The rectangle of a node's check box in column 1 or 2, in viewport coordinates.
    QRect CheckBoxRect(TPermNode* Node, int Column) const;

    QTreeWidget* tvPerm;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    bool HitCheckBox(TPermNode* Node, int Column, const QPoint& Pos) const;
    void SaveNodes(QTreeWidgetItem* Parent, TClientDataSet& DataSet, bool KeepMainAccess,
                   std::vector<std::string>& Collected);
    void SaveLevel(QTreeWidgetItem* Parent, TClientDataSet& DataSet, bool KeepMainAccess, bool DatabaseLevel);
    static void ClearRights(QTreeWidgetItem* Parent);

    TSekvarClient* client_ = nullptr;
    std::string userId_;
    bool readOnly_ = false;
    bool effective_ = false;
    std::string databaseId_;
    TClientDataSet* users_ = nullptr;
    int order_ = 0;
    std::shared_ptr<TUserRights> objectRights_, generalRights_;
    std::string objectRightsId_;
};

} // namespace kastelo
