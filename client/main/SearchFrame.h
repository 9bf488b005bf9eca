#pragma once
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"

namespace kastelo
{

namespace vcl
{
class TAction;
class TImageList;
} // namespace vcl

class TfrmRecords;
class TSekvarClient;
class TCustomSettings;
class TDBDataGrid;

// A column of a results group: its caption and the field of the group's records it shows.
struct TFolderColumn {
    std::string Caption;
    TField* Field = nullptr;
};

// What every node of the results tree carries.
struct TSearchData {
    std::string DbId;
    std::string FieldsFolderId;
    std::string Name;
    std::vector<TFolderColumn> Columns;
    std::unique_ptr<TClientDataSet> Records; // a group's records, owned by the group node
    int RecNo = 0;
    int ImageIndex = -1;
    int FolderImageIndex = -1;
    int Order = 0;
};

// The selected result: its database, fields folder, record (empty for a folder) and folder, and
// its group's records positioned on it.
struct TSearchRecordInfo {
    std::string DbId;
    std::string FieldsFolderId;
    std::string RecordId;
    std::string FolderId;
    TClientDataSet* Records = nullptr;
};

// A node of the results tree: a database, a group of one fields folder, or a found object.
class TSearchNode : public QTreeWidgetItem
{
public:
    enum TKind { DatabaseNode, GroupNode, RecordNode };
    TSearchNode(QTreeWidgetItem* Parent, TKind Kind);
    TSearchNode(QTreeWidget* Tree, TKind Kind);

    TKind Kind;
    TSearchData D;

    // The group node a record node belongs to (itself for a group, none for a database).
    TSearchNode* Group() const;
    // The text of a cell as the tree shows it.
    std::string CellText(int Column) const;
    QVariant data(int Column, int Role) const override;
    bool operator<(const QTreeWidgetItem& Other) const override;
};

// The tree of search results with its own incremental search (record nodes only, "contains").
class TResultsTree : public QTreeWidget
{
    Q_OBJECT
public:
    explicit TResultsTree(QWidget* Parent = nullptr);
    void keyboardSearch(const QString& Search) override;
    std::function<void(const QString&)> OnIncrementalSearch;

protected:
    void mousePressEvent(QMouseEvent* Event) override;
    void drawBranches(QPainter* Painter, const QRect& Rect, const QModelIndex& Index) const override;
};

// Draws the database rows (bold, framed) and the group rows (header look with the group's
// column captions).
class TSearchDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit TSearchDelegate(TResultsTree* Tree);
    void paint(QPainter* Painter, const QStyleOptionViewItem& Option,
               const QModelIndex& Index) const override;
    QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;

private:
    TResultsTree* tree_;
};

// Search results grouped by database and fields folder, each group with the columns and layout of
// its fields folder.
class TfrmSearch : public QWidget
{
    Q_OBJECT
public:
    static constexpr int FocusNodeMessage = 2024; // WM_USER + 1000
    static constexpr const char* FolderCaption = "Folder";
    static constexpr int FolderColumnWidth = 100;
    static constexpr int FoldersOnlyColumnWidth = 250;
    static constexpr unsigned LayoutFlags = 39;
    static constexpr int MaxHeaderEntries = 255;

    explicit TfrmSearch(QWidget* Parent = nullptr);
    ~TfrmSearch() override;

    TResultsTree* tvResults;
    int Count = 0;
    // Images of the nodes (the data module's database images) and the settings store of the
    // layouts (the program's when none).
    vcl::TImageList* Images = nullptr;
    TCustomSettings* Settings = nullptr;

    void LoadResults(const Variant& Data, TfrmRecords& Records, TSekvarClient* Client);
    void Clear();
    bool LocateRecord(const std::string& RecordId);
    void GetSelectedRecord(TSearchRecordInfo& Info);
    // While the tree has the focus: Locate is enabled with a focused node, AuditLog disabled, and
    // both act on the results (Tag 1).
    void UpdateActions(vcl::TAction* Locate, vcl::TAction* AuditLog);

    void tvResultsHeaderClick(int Column);
    void tvResultsClick();
    bool tvResultsIncrementalSearch(const QString& Text);
    // Focuses and selects a node (the posted focus request).
    void FocusNode(TSearchNode* Node);
    int SortColumn() const { return sortColumn_; }
    Qt::SortOrder SortDirection() const { return sortOrder_; }

    static TSearchNode* Node(QTreeWidgetItem* I) { return static_cast<TSearchNode*>(I); }

private:
    void tvResultsFocusChanging(QTreeWidgetItem* New, QTreeWidgetItem* Old);
    void PostFocus(TSearchNode* Node);
    std::vector<TSearchNode*> VisualOrder() const;
    TCustomSettings& Store() const;

    int sortColumn_ = -1;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
    int generation_ = 0;
    bool redirecting_ = false;
    QString incremental_;
    int64_t incrementalAt_ = -1000000;
};

} // namespace kastelo
