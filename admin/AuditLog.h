#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/ole/Variant.h"

#include <QWidget>

class QAction;
class QIcon;
class QCheckBox;
class QLabel;
class QMenu;
class QSplitter;
class QTimer;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace kastelo
{

class TSekvarClient;
class TAuditLogFilterForm;
namespace vcl
{
class TAction;
}

// Object kinds of a log: the system, a database, a folder, a record.
enum : int { alkSystem = 0, alkDatabase = 1, alkFolder = 5, alkRecord = 6 };

std::string AuditActionName(int Action);
std::string AuditObjectTypeName(int Type);
// Image indexes of the program's 16-pixel images (-1: none) and the icons drawn for them.
int AuditActionImageIndex(int Action);
int AuditObjectImageIndex(int Type);
QIcon AuditImage(int Index);

// One changed field of an entry ("GetActionDetails"), with its values already turned into text.
struct TAuditDetail {
    int ActionId = 0;
    int ObjectType = 0;
    int SortOrder = 0;
    std::string FieldName, FieldNameOrig;
    std::string OldValue, NewValue;     // display text ("" for Null)
    Variant OldValueOrig, NewValueOrig; // as stored (ids of the objects named)
};

// The audit log of an object: the entries ("GetActions") as a tree of actions with their child
// actions, and the changed fields of the focused entry with old and new values. The main window
// keeps one in its docked panel and one as the system log page.
class TAuditLogForm : public QWidget
{
    Q_OBJECT
public:
    static constexpr const char* LogTitle = "Audit log";
    static constexpr const char* RevertQuestion = "Are you sure you want to revert selected changes?";
    static constexpr const char* CleanedUpText =
        "The Audit log has been cleaned up.\rOld entries deleted: %d.";
    static constexpr const char* NothingToCleanText = "Nothing to clean up.";
    static constexpr const char* RevertedText = "Changes reverted: %d.";
    // Detail row kinds.
    enum : int { dkFieldName = 0, dkValue = 1, dkOldValue = 2, dkNewValue = 3 };
    static constexpr int DetailsDelayMs = 300;

    explicit TAuditLogForm(TSekvarClient& Client, QWidget* Parent = nullptr);
    ~TAuditLogForm() override;

    // One entry of the log.
    struct TEntry {
        int ActionId = 0;
        Variant ParentAction;
        double Time = 0;
        int Action = 0, ObjectType = 0;
        std::string ObjectId, Title, UserName, Ip, Host;
        std::string TimeText;
    };

    QLabel* txCaption;
    QToolBar* tbLog;
    QAction* acFilter;
    QAction* acRevert;
    QAction* acPrint;
    QAction* acPrintPreview;
    QAction* acClearLog;
    QAction* acCopyToClipboard;
    QCheckBox* cbChildActions;
    QSplitter* splitter;
    QTreeWidget* tvLog;
    QWidget* pnInfo;
    QLabel* txInfoTitle;
    QLabel* txTime;
    QLabel* txUser;
    QLabel* txHost;
    QCheckBox* cbShowProtected;
    QTreeWidget* tvDetails;
    QMenu* pmLog;
    QMenu* pmDetails;
    QTimer* DetailsTimer;

    // The session the log reads from.
    TSekvarClient* Client;
    // Text of the current database id; Null for the system log.
    Variant DbId;
    // The main window's locate operation (database, folder, quiet, record) -> found.
    std::function<bool(const std::string&, const std::string&, bool, const std::string&)> OnLocateObject;
    // A double click on an entry: the main window's "Locate object".
    std::function<void()> OnLocateRequest;
    // The caption changed (the panel holding the log takes it).
    std::function<void(const QString&)> OnCaptionChanged;
    // The main window's report of a revert's result; true when something was reverted.
    std::function<bool(const Variant&)> OnRevertResult;
    // Prints the log: 1 print, 2 preview (the print layer lives above this library).
    std::function<void(int)> OnPrintLog;
    // The display text of a stored value of a field of an object type (field data types and
    // options, file sizes), set by the program; none keeps the text as sent.
    std::function<std::string(int, const std::string&, const std::string&)> ValueText;

    // Whether rows alternate their colour (the program's option); none: they do.
    std::function<bool()> AlternateColors;
    // The details panel's width moved by the user (the program keeps it).
    std::function<void(int)> OnDetailsWidthChanged;
    // The details panel's width, given when the log is next shown (0: as it is).
    void SetDetailsWidth(int Width);
    int DetailsWidth() const;

    // The main window's "Locate object" and "Audit log" in the tool bar and the pop-up menus.
    void SetMainActions(vcl::TAction* Locate, vcl::TAction* AuditLog);
    void SetLogObject(const Variant& ObjectId, const std::string& Name, int Kind);
    void ClearLog();
    void LoadActions(bool SelectLast);
    // The filter dialog; OK loads the entries. False when cancelled.
    bool EditFilter();
    void UpdateMainActions(vcl::TAction* acLocate, vcl::TAction* acAuditLog);
    // The enabled and visible states of the log's own commands.
    void UpdateActions();
    // Takes the main window to the selected entry's object (Quiet: no message when gone).
    bool LocateObject(bool Quiet);
    void ShowSelectedObjectLog();
    // The object of the focused entry or, above it, of its parent (or of the focused details
    // row naming a record or folder): false when none.
    bool GetSelectedObject(Variant& ObjectId, int& Type, std::string& Title) const;
    // The details of one or more actions ("GetActionDetails"), hidden rows left out and values
    // shown as text; HasProtected tells whether protected values were left out.
    std::vector<TAuditDetail> LoadActionDetails(const Variant& ActionIds, bool ShowProtected,
                                                bool* HasProtected = nullptr);
    // Refreshes the details of the focused entry now (the timer's work).
    void RefreshDetails();
    void PrintLog(int Mode);
    void RevertSelected();
    void CleanUp();
    void CopyToClipboard();

    const Variant& ObjectId() const { return objectId_; }
    int Kind() const { return kind_; }
    bool HasData() const { return !entries_.empty(); }
    const std::vector<TEntry>& Entries() const { return entries_; }
    const TEntry* EntryOf(const QTreeWidgetItem* Item) const;
    // The entries in tree order (each top-level entry followed by its children), as printed.
    std::vector<const TEntry*> EntriesInTreeOrder() const;
    TAuditLogFilterForm& Filter() { return *filter_; }
    // The caption shown for the log ("Audit log: Folder 'Name'").
    QString Caption() const { return caption_; }
    // The detail row's kind and full text.
    static int DetailKind(const QTreeWidgetItem* Item);
    static QString DetailText(const QTreeWidgetItem* Item);

protected:
    void showEvent(QShowEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

private:
    void ApplyDetailsWidth();
    void SortBy(int Column);
    void FillDetails(const TEntry& Entry, const std::vector<TAuditDetail>& Details);
    bool DetailsPending() const;

    Variant objectId_;
    int kind_ = alkSystem;
    std::vector<TEntry> entries_;
    std::vector<TAuditDetail> details_;
    TAuditLogFilterForm* filter_;
    QString caption_;
    int sortColumn_ = 0;
    bool sortAscending_ = true;
    int pendingWidth_ = 0;
};

} // namespace kastelo
