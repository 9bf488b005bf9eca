/*
 * Builds the dialog that narrows an audit log and keeps what was picked between openings. Each of
 * the five choice boxes opens a list, filled either from a fixed table or from a server query; an
 * accepted list ends in ChooseItems, which stores the codes in the form's selection and writes
 * their texts into the box. The codes are what count for filtering, as the box text is display
 * only. DbId, ObjectId and Client are read at the moment a list is opened, so the owner must have
 * set them by then. SelectionParam and the two day functions turn the state into values for a
 * request.
 */
#include "admin/AuditLogFilter.h"

#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "platform/db/ClientDataSet.h"
#include "platform/vcl/UiClock.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace kastelo
{

namespace
{

// Day 0 of the day numbers used here; 31 Dec 1899 is day 1 and 1 Jan 2024 is day 45292.
const QDate kDayZero(1899, 12, 30);

// The clock's value carries the time of day as its fraction, so it is floored: 45292.75 (18:00)
// gives day 45292, 1 Jan 2024.
QDate Today()
{
    return kDayZero.addDays(static_cast<qint64>(std::floor(vcl::TUiClock::Current().Now())));
}

} // namespace

// Shared by all filter forms. While it is unset, ChooseItems returns at once and the choice boxes
// do nothing.
TAuditLogFilterForm::TChooseItems TAuditLogFilterForm::ChooseItemsDialog;

TAuditChoiceBox::TAuditChoiceBox(QWidget* Parent) : QWidget(Parent)
{
    auto* lay = new QHBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    Edit = new QLineEdit(this);
    Edit->setReadOnly(true);
    Button = new QToolButton(this);
    Button->setText("...");
    // The button stays out of the tab order and a click leaves the focus where it was; keyboard
    // users open the list with Space in the edit instead.
    Button->setFocusPolicy(Qt::NoFocus);
    lay->addWidget(Edit, 1);
    lay->addWidget(Button);
    setFocusProxy(Edit);
    Edit->installEventFilter(this);
    connect(Button, &QToolButton::clicked, this, [this] {
        if (OnChoose) OnChoose();
    });
}

// Sees the edit's events before the edit does. Returning true consumes the Space that opened the
// list; without an OnChoose handler the key takes its normal way.
bool TAuditChoiceBox::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == Edit && Event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(Event)->key() == Qt::Key_Space && OnChoose) {
        OnChoose();
        return true;
    }
    return QWidget::eventFilter(Watched, Event);
}

TAuditLogFilterForm::TAuditLogFilterForm(QWidget* Owner)
    : vcl::TForm(Owner), DbId(Variant::Null()), ObjectId(Variant::Null())
{
    setObjectName("AuditLogFilterForm");
    setWindowTitle(tr(Caption));
    SetHelpContext(131);
    auto* lay = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    cbDateFrom = new QCheckBox(tr("Date from:"), this);
    cbDateFrom->setObjectName("cbDateFrom");
    edDateFrom = new QDateEdit(this);
    edDateFrom->setObjectName("edDateFrom");
    edDateFrom->setCalendarPopup(true);
    cbDateTo = new QCheckBox(tr("to:"), this);
    cbDateTo->setObjectName("cbDateTo");
    edDateTo = new QDateEdit(this);
    edDateTo->setObjectName("edDateTo");
    edDateTo->setCalendarPopup(true);
    auto* dates = new QHBoxLayout();
    dates->addWidget(edDateFrom, 1);
    dates->addWidget(cbDateTo);
    dates->addWidget(edDateTo, 1);
    grid->addWidget(cbDateFrom, 0, 0);
    grid->addLayout(dates, 0, 1);
    int row = 1;
    // Adds one labelled choice box and moves row on, so the order of the calls is the order on
    // screen. The five calls use rows 1 to 5 and leave row at 6 for the search text.
    auto choice = [&](const char* name, const char* label) {
        auto* box = new TAuditChoiceBox(this);
        box->setObjectName(name);
        auto* l = new QLabel(tr(label), this);
        l->setBuddy(box->Edit);
        grid->addWidget(l, row, 0);
        grid->addWidget(box, row, 1);
        ++row;
        return box;
    };
    edUser = choice("edUser", "User:");
    edAction = choice("edAction", "Action:");
    edObject = choice("edObject", "Object:");
    edHost = choice("edHost", "Host:");
    edIpAddress = choice("edIpAddress", "IP address:");
    edSearchText = new QLineEdit(this);
    edSearchText->setObjectName("edSearchText");
    grid->addWidget(new QLabel(tr("Search text:"), this), row, 0);
    grid->addWidget(edSearchText, row, 1);
    lay->addLayout(grid);
    const auto buttons = vcl::AddDialogButtons(*this, *lay);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    btClear = new QPushButton(tr("Clear"), this);
    btClear->setObjectName("btClear");
    // Otherwise Clear would become the default button while focused, and Enter would wipe the
    // filter instead of accepting it.
    btClear->setAutoDefault(false);
    // The button row is taken to be the last item AddDialogButtons put into the layout; Clear is
    // inserted just before Cancel. This must therefore run before anything else is added to lay.
    if (auto* row = qobject_cast<QBoxLayout*>(lay->itemAt(lay->count() - 1)->layout()))
        row->insertWidget(row->indexOf(btCancel), btClear);
    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btClear, &QPushButton::clicked, this, [this] { btClearClick(); });
    connect(cbDateFrom, &QCheckBox::toggled, edDateFrom, &QWidget::setEnabled);
    connect(cbDateTo, &QCheckBox::toggled, edDateTo, &QWidget::setEnabled);
    // The list items are built inside the handlers, not here, because DbId is still Null during
    // construction and decides which items apply.
    edUser->OnChoose = [this] {
        TryAndShow([this] { ChooseFromDictionary(Users, "Choose users", Variant::Null(), *edUser); });
    };
    edHost->OnChoose = [this] {
        TryAndShow([this] { ChooseFromDictionary(Hosts, "Choose hosts", Variant(int32_t(4)), *edHost); });
    };
    edIpAddress->OnChoose = [this] {
        TryAndShow([this] {
            ChooseFromDictionary(IpAddresses, "Choose IP addresses", Variant(int32_t(3)), *edIpAddress);
        });
    };
    edAction->OnChoose = [this] {
        TryAndShow([this] { ChooseItems(Actions, ActionItems(), *edAction, "Choose actions"); });
    };
    edObject->OnChoose = [this] {
        TryAndShow([this] { ChooseItems(Objects, ObjectItems(), *edObject, "Choose objects"); });
    };
    // Must stay last: it touches the widgets created above and gives the form its starting state.
    btClearClick();
}

// Resets the visible fields and the stored selections together, since clearing only the boxes
// would leave the old codes filtering unseen. DbId, ObjectId and Client are kept.
void TAuditLogFilterForm::btClearClick()
{
    edDateFrom->setDate(Today());
    edDateTo->setDate(Today());
    cbDateFrom->setChecked(false);
    cbDateTo->setChecked(false);
    // Set directly because toggled is sent only on a change: in the constructor the boxes are
    // already unchecked, so the connected slots would not run and the date edits would stay
    // enabled.
    edDateFrom->setEnabled(false);
    edDateTo->setEnabled(false);
    for (TAuditChoiceBox* b : {edUser, edAction, edObject, edHost, edIpAddress}) {
        b->Edit->clear();
        b->Edit->setToolTip(QString());
    }
    Users.reset();
    Actions.reset();
    Objects.reset();
    Hosts.reset();
    IpAddresses.reset();
    edSearchText->clear();
}

// Gives a day even while cbDateFrom is unchecked; the caller has to look at the check box to know
// whether the limit applies. The same goes for DateToDay and cbDateTo.
int64_t TAuditLogFilterForm::DateFromDay() const
{
    return kDayZero.daysTo(edDateFrom->date());
}

int64_t TAuditLogFilterForm::DateToDay() const
{
    return kDayZero.daysTo(edDateTo->date());
}

// The codes {1, 3} become an array with bounds 0 to 1. An empty but present selection gets bounds
// 0 to -1, an array without elements, which stays distinct from the Null of no selection.
Variant TAuditLogFilterForm::SelectionParam(const TSelection& Selection)
{
    if (!Selection) return Variant::Null();
    Variant a = VarArrayCreate({0, static_cast<int32_t>(Selection->size()) - 1}, varInteger);
    for (size_t i = 0; i < Selection->size(); ++i)
        VarArrayPut(a, Variant(int32_t((*Selection)[i])), {static_cast<int32_t>(i)});
    return a;
}

// A Null DbId gives the actions of the system log, otherwise those of a database log. Codes found
// in both lists (1, 2, 3 and 15) carry the same text, so a selection can survive a change of DbId
// in part.
std::vector<TAuditChoiceItem> TAuditLogFilterForm::ActionItems() const
{
    if (DbId.IsNull())
        return {{"Insert", 1},   {"Update", 2},  {"Delete", 3},   {"Log on", 12},
                {"Log off", 13}, {"Backup", 10}, {"Restore", 11}, {"Clean up", 15}};
    return {{"Insert", 1},       {"Update", 2},         {"Delete", 3},         {"Copy", 255},
            {"Move", 254},       {"View protected", 4}, {"Export", 5},         {"Print", 6},
            {"Extract file", 7}, {"Form fill", 8},      {"Portable mode", 14}, {"Clean up", 15}};
}

std::vector<TAuditChoiceItem> TAuditLogFilterForm::ObjectItems() const
{
    if (DbId.IsNull())
        return {{"Database", 1},   {"User/group account", 2}, {"Group member", 4},
                {"Permission", 3}, {"Information", 13},       {"Audit log", 14}};
    return {{"Record", 6},     {"Folder", 5},          {"File", 10},
            {"Field", 7},      {"Section", 8},         {"Image", 9},
            {"Permission", 3}, {"Form fill data", 11}, {"Form fill fields", 12},
            {"Audit log", 14}};
}

// Asks the server anew on each opening, so the list follows the current DbId and ObjectId. Without
// a session nothing happens.
void TAuditLogFilterForm::ChooseFromDictionary(TSelection& Selection, const std::string& Caption,
                                               const Variant& Kind, TAuditChoiceBox& Box)
{
    if (!Client) return;
    std::vector<TAuditChoiceItem> items;
    {
        // The inner block ends the busy cursor and releases the data set before the list opens and
        // waits for the user.
        TBusyCursor busy;
        TClientDataSet work;
        work.SetData(Client->Call("GetADic", std::vector<Variant>{DbId, Kind, ObjectId}));
        // Column 0 holds the code and column 1 the text. A reply with fewer columns gives an empty
        // list, which is still shown.
        if (work.FieldCount() >= 2)
            for (work.First(); !work.Eof(); work.Next())
                items.push_back({work.Fields(1).AsString(), work.Fields(0).AsInteger()});
    }
    ChooseItems(Selection, items, Box, Caption);
}

// Works on a copy of the codes, so a cancelled dialog leaves both the selection and the box as
// they were, including codes no longer offered. After OK the selection is always present, even
// with no codes in it.
void TAuditLogFilterForm::ChooseItems(TSelection& Selection, const std::vector<TAuditChoiceItem>& Items,
                                      TAuditChoiceBox& Box, const std::string& Caption)
{
    if (!ChooseItemsDialog) return;
    // Codes the items no longer offer are dropped.
    std::vector<int> chosen;
    // With stored codes {2, 99} and items that offer only 1 and 2, the dialog starts with {2}. The
    // break keeps a code from being added twice when two items share it.
    if (Selection)
        for (int code : *Selection)
            for (const auto& item : Items)
                if (item.Code == code) {
                    chosen.push_back(code);
                    break;
                }
    if (!ChooseItemsDialog(this, Caption, Items, chosen)) return;
    Selection = chosen;
    std::string text;
    // The text follows the order of the chosen codes, not of the items: {2, 1} over the action
    // items reads "Update, Insert".
    for (int code : chosen)
        for (const auto& item : Items)
            if (item.Code == code) {
                text += (text.empty() ? "" : ", ") + item.Text;
                break;
            }
    Box.Edit->setText(QString::fromStdString(text));
    // The tool tip repeats the text because a long list does not fit the box.
    Box.Edit->setToolTip(QString::fromStdString(text));
}

} // namespace kastelo
