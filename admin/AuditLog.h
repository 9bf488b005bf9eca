#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/ole/Variant.h"

#include <QWidget>

class QCheckBox;
class QLabel;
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

// The audit log of an object as a list of its entries ("GetActions"), each with its child
// entries below it. The main window keeps one in its docked panel and one as the system log page.
class TAuditLogForm : public QWidget
{
    Q_OBJECT
public:
    static constexpr const char* LogTitle = "Audit log";

    explicit TAuditLogForm(TSekvarClient& Client, QWidget* Parent = nullptr);
    ~TAuditLogForm() override;

    // One entry of the log.
    struct TEntry {
        int ActionId = 0;
        Variant ParentAction;
        double Time = 0;
        int Action = 0, ObjectType = 0;
        std::string ObjectId, Title, UserName, Ip, Host;
    };

    QLabel* txCaption;
    QCheckBox* cbChildActions;
    QTreeWidget* tvLog;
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

    void SetLogObject(const Variant& ObjectId, const std::string& Name, int Kind);
    void ClearLog();
    void LoadActions(bool SelectLast);
    // The filter dialog; OK loads the entries. False when cancelled.
    bool EditFilter();
    void UpdateMainActions(vcl::TAction* acLocate, vcl::TAction* acAuditLog);
    // Takes the main window to the selected entry's object (Quiet: no message when gone).
    bool LocateObject(bool Quiet);
    void ShowSelectedObjectLog();
    // The object of the focused entry or, above it, of its parent: false when none.
    bool GetSelectedObject(Variant& ObjectId, int& Type, std::string& Title) const;

    const Variant& ObjectId() const { return objectId_; }
    int Kind() const { return kind_; }
    bool HasData() const { return !entries_.empty(); }
    const std::vector<TEntry>& Entries() const { return entries_; }
    TAuditLogFilterForm& Filter() { return *filter_; }

private:
    const TEntry* EntryOf(const QTreeWidgetItem* Item) const;
    QTreeWidgetItem* AddNode(QTreeWidgetItem* Parent, size_t Index);

    Variant objectId_;
    int kind_ = alkSystem;
    std::vector<TEntry> entries_;
    TAuditLogFilterForm* filter_;
};

} // namespace kastelo
