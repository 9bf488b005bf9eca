#pragma once
#include <cstdint>
#include <functional>

#include "platform/rtl/Classes.h"
#include <QTreeWidget>
#include <functional>
#include <map>
#include <string>

#include "client/app/DMImages.h"
#include "core/session/ClientUtils.h"
#include "core/ui/FormEx.h"
#include "platform/db/ClientDataSet.h"

namespace kastelo
{

class TSekvarClient;

// "Integer", "Float", "String", "Date and Time", "Date", "Checkbox"; "?" for anything else.
std::string FieldDataTypeName(int DataType);
// "Predefined", or the kind word followed by the set flags, joined by ",".
std::string FieldOptionsText(int Options);
// Loose: not a check box and not predefined. Strict: a string that is neither a URL nor
// multi-line text and not predefined.
bool IsHotkeyAllowed(int DataType, int Options, bool Strict);
// The copy hot key of Options: 1 to 9, 0 for "Auto" (values above 9 count as 0).
int FieldHotkey(int Options);

// Puts Dest in edit state unless it edits or inserts, then copies every data field of Source's
// current row into Dest's field of the same name (case ignored); missing fields are skipped.
void CopyRecordFields(TDataSet& Source, TDataSet& Dest);

// Fills Strings with one line per row of DataSet: the text field's value (empty without one) and
// the object field's integer value (0 without one); Callback may change both first. The
// dataset's controls are off meanwhile and its position is restored.
using TFillStringsCallback = std::function<void(TDataSet& DataSet, std::string& Text, intptr_t& Object)>;
bool FillStringsFromDataSet(TDataSet& DataSet, TStringList& Strings, const std::string& TextFieldName,
                            const TFillStringsCallback& Callback, const std::string& ObjectFieldName);

} // namespace kastelo

class QPushButton;

namespace kastelo
{

inline constexpr const char* kNoNameSpecified = "No name specified.";
inline constexpr const char* kSectionNameExists = "Section '%s' already exists.";
inline constexpr const char* kSectionNotFound = "section id not found";
inline constexpr const char* kNewSectionName = "New section";

// A node of the fields tree: a section or a field.
struct TFieldData {
    std::string Id;
    bool IsSection = false;
    std::string Name;
    int DataType = 0;
    int Options = 0;
    bool NameChanged = false;
};

// "Customize fields": the sections and fields of one folder's structure, edited in a working copy
// that the caller sends with "ApplyFields".
class TFieldsSetupForm : public TFormEx
{
    Q_OBJECT
public:
    explicit TFieldsSetupForm(QWidget* Owner = nullptr);
    ~TFieldsSetupForm() override;

    QTreeWidget* tvFields;
    QPushButton* btNewField;
    QPushButton* btNewSection;
    QPushButton* btEdit;
    QPushButton* btDelete;
    QPushButton* btUp;
    QPushButton* btDown;
    QPushButton* btOk;
    QPushButton* btCancel;
    TClientDataSet cdsFields;
    TClientDataSet cdsSections;

    // "GetFields" and "GetSections" for the folder that owns the structure.
    void LoadFields(const std::string& DbId, const std::string& FolderId, const TServerCall& Call);
    // The same from packets at hand.
    void LoadPackets(const Variant& Fields, const Variant& Sections, const std::string& FolderId);
    // Gives the structure to another folder: every row becomes a new one of that folder.
    void CopyToFolder(const std::string& FolderId);

    TFieldData* NodeData(QTreeWidgetItem* Node);
    QTreeWidgetItem* TitleNode() const { return titleNode_; }
    // Every node in tree order.
    std::vector<QTreeWidgetItem*> Nodes() const;

    void UpdateActions();
    void MoveNode(int Direction);
    void AddSection();
    void EditField(bool IsNew);
    void DeleteNode();
    // Raises on an empty name or a section name in use; the node keeps its name then.
    void RenameNode(QTreeWidgetItem* Node, const std::string& Text);
    bool IsSectionNameFree(const std::string& Name, const std::string& ExceptId) const;
    bool IsFieldNameTaken(QTreeWidgetItem* Section, QTreeWidgetItem* Node, const std::string& Name);
    void StoreOrder();
    void btOkClick();

private:
    QTreeWidgetItem* AddFieldNode(QTreeWidgetItem* Section, int Index);
    void ShowNode(QTreeWidgetItem* Node);
    void MoveTitleFirst();
    void Select(QTreeWidgetItem* Node);

    std::string folderId_;
    QTreeWidgetItem* titleNode_ = nullptr;
    std::map<QTreeWidgetItem*, TFieldData> data_;
    bool renaming_ = false;
};

// Sends the changes of a closed "Customize fields" dialog; returns the server's warning text.
std::string ApplyFieldChanges(TFieldsSetupForm& Form, const std::string& DbId, const TServerCall& Call);
// The same through a session, with the long reply time-out the call needs (the server rewrites
// the folder's records).
inline constexpr int kApplyFieldsTimeout = 6000000;
std::string ApplyFieldChanges(TFieldsSetupForm& Form, const std::string& DbId, TSekvarClient& Client);

} // namespace kastelo
