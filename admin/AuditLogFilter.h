#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/ole/Variant.h"
#include "platform/vcl/Form.h"

class QCheckBox;
class QDateEdit;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace kastelo
{

class TSekvarClient;

// One item of a choice: its text and its code.
struct TAuditChoiceItem {
    std::string Text;
    int Code = 0;
};

// A box that shows the chosen items' texts and cannot be typed into; its ellipsis button, or
// Space while it has the focus, opens the choice.
class TAuditChoiceBox : public QWidget
{
    Q_OBJECT
public:
    explicit TAuditChoiceBox(QWidget* Parent);
    QLineEdit* Edit;
    QToolButton* Button;
    std::function<void()> OnChoose;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;
};

// What an audit log shows: a range of days, the users, actions, object types, hosts and IP
// addresses chosen, and a search text. Kept by its log for the log's lifetime.
class TAuditLogFilterForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* Caption = "Audit log filter";
    // Nothing chosen means no filter (nullopt); an empty choice is sent as an empty array.
    using TSelection = std::optional<std::vector<int>>;
    // The two-list dialog the choices open (the program's own, set by the main window): the
    // caption, the items in order, the codes chosen so far (in, the chosen codes out); false
    // when the user did not press OK.
    using TChooseItems =
        std::function<bool(QWidget* Owner, const std::string& Caption,
                           const std::vector<TAuditChoiceItem>& Items, std::vector<int>& Chosen)>;
    static TChooseItems ChooseItemsDialog;

    explicit TAuditLogFilterForm(QWidget* Owner = nullptr);

    QCheckBox* cbDateFrom;
    QDateEdit* edDateFrom;
    QCheckBox* cbDateTo;
    QDateEdit* edDateTo;
    TAuditChoiceBox* edUser;
    TAuditChoiceBox* edAction;
    TAuditChoiceBox* edObject;
    TAuditChoiceBox* edHost;
    TAuditChoiceBox* edIpAddress;
    QLineEdit* edSearchText;
    QPushButton* btOk;
    QPushButton* btClear;
    QPushButton* btCancel;

    // The log's database id (Null: the system log) and object id; the dictionary queries use them.
    Variant DbId;
    Variant ObjectId;
    // The session the dictionaries come from.
    TSekvarClient* Client = nullptr;

    TSelection Users, Actions, Objects, Hosts, IpAddresses;

    // Both dates today and unchecked, no choices, no search text.
    void btClearClick();
    // Whole day numbers (days since 30 Dec 1899) of the chosen dates.
    int64_t DateFromDay() const;
    int64_t DateToDay() const;
    // A selection as the server takes it: Null or an integer array.
    static Variant SelectionParam(const TSelection& Selection);

    // The items of the action and object type choices for this dialog's log.
    std::vector<TAuditChoiceItem> ActionItems() const;
    std::vector<TAuditChoiceItem> ObjectItems() const;
    // A choice over a server dictionary (Kind Null: users, 4 hosts, 3 IP addresses).
    void ChooseFromDictionary(TSelection& Selection, const std::string& Caption, const Variant& Kind,
                              TAuditChoiceBox& Box);
    void ChooseItems(TSelection& Selection, const std::vector<TAuditChoiceItem>& Items, TAuditChoiceBox& Box,
                     const std::string& Caption);
};

} // namespace kastelo
