#pragma once
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "platform/vcl/UiClock.h"

class QTimer;

namespace kastelo
{

namespace vcl
{
class TImageList;
}
class TSekvarClient;
class TServerInfo;

// What every node of the folders tree carries.
struct TFolderData {
    std::string DbId;
    std::string FolderId; // "-" while a new folder is not stored yet
    std::string FieldsFolderId;
    std::string PermParentId;
    std::string Name;
    int ImageIndex = 0;
    TServerInfo* Server = nullptr; // server nodes: the entry (borrowed from the server list)
    bool IsPrivate = false;
    bool IsHome = false;
};

class TfrmFolders;

// A tree node: its data, and whether its children are still to be fetched.
class TFolderNode : public QTreeWidgetItem
{
public:
    TFolderData D;
    bool HasChildren = false;
    bool Loaded = false;
    TfrmFolders* Frame = nullptr;
    bool operator<(const QTreeWidgetItem& Other) const override;
    QVariant data(int Column, int Role) const override;
};

// The tree itself: in-place editing told apart as accepted or cancelled, "contains" incremental
// search and the Ctrl+plus / Ctrl+minus keys.
//
// Renaming in place starts with F2, the Rename command or a slow second click: a click on the
// node the user clicked before (the tree keeping the focus in between), later than a double
// click would be; the editor then opens once the double-click time has passed without a second
// click. A click that only brings the focus back to the tree, or lands on a node selected by
// the keyboard or by the program, never starts it. Typed keys within the keyboard input
// interval of each other add up to one search text. Times come from the current UI clock.
class TFolderTree : public QTreeWidget
{
    Q_OBJECT
public:
    explicit TFolderTree(TfrmFolders& Frame, QWidget* Parent);
    ~TFolderTree() override;
    void keyboardSearch(const QString& Search) override;
    bool IsEditing() const { return state() == QAbstractItemView::EditingState; }
    // Stores (or refuses, with its message) and closes an open name editor; called before the
    // nodes change under it.
    void EndEdit();
    // The text the incremental search looks for now.
    const QString& SearchText() const { return search_; }

protected:
    void commitData(QWidget* Editor) override;
    void closeEditor(QWidget* Editor, QAbstractItemDelegate::EndEditHint Hint) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void mousePressEvent(QMouseEvent* Event) override;
    void mouseReleaseEvent(QMouseEvent* Event) override;
    void mouseDoubleClickEvent(QMouseEvent* Event) override;
    void focusOutEvent(QFocusEvent* Event) override;
    bool edit(const QModelIndex& Index, EditTrigger Trigger, QEvent* Event) override;
    void rowsAboutToBeRemoved(const QModelIndex& Parent, int Start, int End) override;

private:
    void StartDelayedRename();
    // Nodes are being freed: an editor closed now is neither stored nor looked up.
    bool removing_ = false;
    bool ending_ = false;
    TfrmFolders& frame_;
    QString search_;
    int64_t lastSearchKey_ = 0;
    bool committed_ = false;
    bool failed_ = false;
    // Storing an editor's text may run an event loop (a server call, its error box) in which
    // another key closes the same editor and the view frees it; the close that was under way
    // before then must not touch it. Editors met while storing, each with a guard, until the
    // outermost close returns.
    std::vector<std::pair<QWidget*, QPointer<QWidget>>> editors_;
    int editDepth_ = 0;
    bool EditorFreed(QWidget* Editor) const;
    // The node of the last click and when it ended; whether the press under way is a slow
    // second click on it.
    QPersistentModelIndex lastClicked_;
    int64_t lastClickTime_ = 0;
    bool slowSecondClick_ = false;
    QPersistentModelIndex renameItem_;
    std::unique_ptr<vcl::TUiTimer> renameTimer_;
};

// Servers, databases and folders as one tree, fetched lazily, with a 250 ms selection timer.
class TfrmFolders : public QWidget
{
    Q_OBJECT
public:
    static constexpr int ImgServer = 7, ImgServerOff = 8, ImgPrivateGroup = 6, ImgAbandonedGroup = 9;
    static constexpr int ImgHomeDb = 5, ImgPrivateDb = 4, ImgDb = 0, ImgFolder = 1;
    static constexpr int SelectionInterval = 250;
    static constexpr const char* PrivateGroupName = "Private user databases";
    static constexpr const char* AbandonedGroupName = "Abandoned databases";
    static constexpr const char* NoFolderNameMessage = "No folder name has been specified.";

    explicit TfrmFolders(QWidget* Parent = nullptr);
    ~TfrmFolders() override;

    TFolderTree* tvFolders;
    // Database rows of the database commands (each command fetches the server's rows afresh).
    TClientDataSet cdsDatabases;
    TClientDataSet cdsFolders;
    QTimer* FoldersSelectionTimer;
    bool AccessibleOnly = false;

    // The host's handlers: a selection change (replaces tvFoldersChange when set; it should call
    // tvFoldersChange) and the selection timer.
    std::function<void(TFolderNode*)> OnChange;
    std::function<void()> OnSelectionTimer;
    // The image of a folder's image id (default ImgFolder).
    std::function<int(const std::string& ImageId, int Default)> FolderImage;
    // The images the nodes show (the data module's database images); none: no images.
    vcl::TImageList* Images = nullptr;
    // Selected rows while the tree has no focus.
    QColor UnfocusedSelectionColor;

    void RefreshTree(const std::string& SelectPath, TFolderNode* Node);
    TFolderNode* LoadChildren(TFolderNode* Node, const std::string& FolderId);
    TFolderData* GetCurrentNodeData() const;
    TFolderNode* CurrentNode() const;
    TFolderNode* FindDatabaseNode(const std::string& DbId) const;
    TFolderData* FindDatabaseNodeData(const std::string& DbId) const;
    // Fills a database node from the current row of Rows (db_id, db_name, options).
    void FillDatabaseNode(TFolderNode* N, TClientDataSet& Rows) const;
    // Adds a node for the current row of Rows below Parent (nullptr: the roots), inside the group
    // of abandoned databases (no users) or of private ones the user cannot open.
    TFolderNode* AddDatabaseNode(TFolderNode* Parent, TSekvarClient& Client, TClientDataSet& Rows);
    TFolderNode* FindFolderNode(const std::string& FolderId, const std::string& DbId) const;
    TFolderNode* FindServerNode(const TSekvarClient* Client) const;
    // What queued work keeps to find a node again (a node may be freed before the work runs):
    // the name of its server entry and its ids.
    struct TNodeKey {
        std::string Server;
        std::string DbId;
        std::string FolderId;
        bool IsServer = false;
    };
    TNodeKey KeyOf(const TFolderNode* Node) const;
    TFolderNode* FindByKey(const TNodeKey& Key) const; // nullptr when the node is gone
    TFolderNode* GetTopNode(TFolderNode* Node) const;
    TFolderNode* GetCurrentServerNode() const;
    TSekvarClient& GetNodeClient(TFolderNode* Node) const;
    TSekvarClient& GetCurrentClient() const { return GetNodeClient(CurrentNode()); }
    std::string GetNodePath(TFolderNode* Node) const;
    bool SelectPath(const std::string& Path, bool ById);
    bool LocateFolder(const std::string& DbId, const std::string& FolderId);
    void DeleteNode(TFolderNode* Node);
    void FocusNode(TFolderNode* Node);
    // Marks the node a drag would drop on (nullptr: none) and repaints the old and the new one.
    void SetDropTargetNode(TFolderNode* Node);
    TFolderNode* DropTargetNode() const;
    void ResetServerNode(TSekvarClient& Client);
    void Clear();
    // Adds a new folder below Node with FolderId "-" and starts editing its name.
    TFolderNode* AddNewFolder(TFolderNode* Parent, const std::string& Name);

    // The tree's handlers.
    void tvFoldersChange(TFolderNode* Node);
    bool tvFoldersEditing(TFolderNode* Node);
    void tvFoldersNewText(TFolderNode* Node, const std::string& Text);
    void tvFoldersEdited(TFolderNode* Node);
    void tvFoldersEditCancelled();
    bool Expanding(TFolderNode* Node);

    static bool IsServer(const TFolderNode* N) { return N && N->D.Server; }
    static bool IsGroup(const TFolderNode* N)
    {
        return N && N->D.DbId.empty() && !N->D.Server &&
               (N->D.ImageIndex == ImgPrivateGroup || N->D.ImageIndex == ImgAbandonedGroup);
    }
    static TFolderNode* Node(QTreeWidgetItem* I) { return static_cast<TFolderNode*>(I); }
    // Every live frame (a dropped connection resets its server node in each).
    static std::vector<TfrmFolders*>& Frames();

private:
    TFolderNode* NewNode(QTreeWidgetItem* Parent);
    void AddChildren(TFolderNode* Parent, int Count) const;
    void AddDatabases(TFolderNode* Parent, TSekvarClient& Client);
    void FillFolder(TFolderNode* N, TClientDataSet& Rows);
    bool MayOpen(TFolderNode* N, TSekvarClient& Client);
    void WalkPath(TFolderNode* From, const std::vector<std::string>& Fields, size_t K, TSekvarClient& Client);
    void CollectExpanded(QTreeWidgetItem* Item, std::vector<std::string>& Keys) const;
    void Reexpand(QTreeWidgetItem* Item, const std::vector<std::string>& Keys);
    std::string NodeKey(const TFolderNode* N) const;
    std::vector<TFolderNode*> AllNodes() const;
    int ChildCount(QTreeWidgetItem* Parent) const;
    QTreeWidgetItem* ChildAt(QTreeWidgetItem* Parent, int I) const;
    bool building_ = false;
    QPersistentModelIndex dropTarget_;
    friend class TFolderTree;
    friend class TFolderNode;
};

} // namespace kastelo
