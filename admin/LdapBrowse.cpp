/*
 * Lets the user search a directory through the server and pick accounts from the hits.
 * SelectLdapAccount creates the form, sets the selection mode, loads the server list and shows the
 * form, then reads the picked rows back as one string. Each search sends an LdapSearch call and
 * turns the reply entries into rows whose first column is the dn, the text that Names later joins.
 * LoadServers has to run before a search, because SearchClick takes both server and base from the
 * current line of cbServer.
 */
#include "admin/LdapBrowse.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "admin/LdapServer.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

constexpr size_t NameLength = 200;
constexpr size_t FullNameLength = 250;

} // namespace

TLdapBrowseForm::TLdapBrowseForm(TSekvarClient& Client, bool Groups, QWidget* Owner)
    : vcl::TForm(Owner), client_(Client), groups_(Groups)
{
    setObjectName("LdapBrowseForm");
    SetBorderStyle(vcl::TBorderStyle::bsSizeable);
    auto* layout = new QVBoxLayout(this);
    cbServer = new QComboBox(this);
    cbServer->setObjectName("cbServer");
    layout->addWidget(cbServer);
    auto* row = new QHBoxLayout;
    edSearch = new QLineEdit(this);
    edSearch->setObjectName("edSearch");
    btSearch = new QPushButton(tr("Search"), this);
    btSearch->setObjectName("btSearch");
    row->addWidget(edSearch, 1);
    row->addWidget(btSearch);
    layout->addLayout(row);
    gResults = new QTreeWidget(this);
    gResults->setObjectName("gResults");
    gResults->setColumnCount(2);
    gResults->setHeaderLabels({tr("Name"), tr("Full name")});
    gResults->setRootIsDecorated(false);
    gResults->setSortingEnabled(true);
    gResults->sortByColumn(0, Qt::AscendingOrder);
    layout->addWidget(gResults);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(btSearch, &QPushButton::clicked, this, [this] { TryAndShow([this] { SearchClick(); }); });
    connect(btOk, &QPushButton::clicked, this, [this] { TryAndShow([this] { OkClick(); }); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    // A double click presses OK, so it goes through the same check in OkClick as the button does.
    connect(gResults, &QTreeWidget::itemDoubleClicked, this, [this] { btOk->click(); });
    // "Search" is the default button while the search text has the focus.
    edSearch->installEventFilter(this);
    resize(520, 380);
}

TLdapBrowseForm::~TLdapBrowseForm() = default;

bool TLdapBrowseForm::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == edSearch) {
        if (Event->type() == QEvent::FocusIn) {
            // Without the swap, Enter in the search field would press OK and could close the
            // dialog before the search had run.
            btOk->setDefault(false);
            btSearch->setDefault(true);
        } else if (Event->type() == QEvent::FocusOut) {
            btSearch->setDefault(false);
            btOk->setDefault(true);
        }
    }
    // Returning true here would keep the field from seeing its own focus changes, so the base
    // class decides.
    return vcl::TForm::eventFilter(Watched, Event);
}

void TLdapBrowseForm::LoadServers()
{
    const std::string text = VarToStr(client_.CallNoParams("LdapGetServers"));
    cbServer->clear();
    size_t start = 0;
    // Blank lines are skipped and the last line needs no line break: "a: dc=x", an empty line and
    // "b: dc=y" give two items.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        if (!line.empty()) cbServer->addItem(QString::fromStdString(line));
        start = end + 1;
    }
    // The exception leaves SelectLdapAccount before the dialog has been shown.
    if (cbServer->count() == 0) throw Exception(NoServersMessage);
    cbServer->setCurrentIndex(0);
}

void TLdapBrowseForm::SearchClick()
{
    TBusyCursor busy;
    const std::string line = cbServer->currentText().toStdString();
    const auto colon = line.find(':');
    // The first colon splits the line: "ldap1: dc=example,dc=org" gives the server "ldap1" and the
    // base "dc=example,dc=org". A line without a colon is taken whole as the base, and the server
    // name stays empty.
    const std::string server = colon == std::string::npos ? std::string() : Trim(line.substr(0, colon));
    const std::string base = Trim(colon == std::string::npos ? line : line.substr(colon + 1));
    // The text goes as it was typed: the server puts it into its filter as a value.
    const std::string query = std::string(groups_ ? "@g=" : "@u=") + edSearch->text().toStdString();
    const Variant reply = client_.Call(
        "LdapSearch",
        {Variant(server), Variant(std::string()), Variant(query), Variant(base), Variant(int32_t(2)),
         ngVarArray({Variant(std::string("cn")), Variant(std::string("displayName")),
                     Variant(std::string("givenName")), Variant(std::string("sn"))})});
    // The old rows go only after the call has returned, so a search that throws leaves them in
    // place.
    gResults->clear();
    for (const auto& e : reply.IsArray() ? ngArrayItems(reply) : std::vector<Variant>{}) {
        const std::string entry = ngVarToStr(e);
        std::string full = EntryValue(entry, "displayName");
        // Trim removes the joining space, so "Ann" without an sn gives "Ann", and an entry with
        // neither name gives an empty string that lets cn step in.
        if (full.empty()) full = Trim(EntryValue(entry, "givenName") + " " + EntryValue(entry, "sn"));
        if (full.empty()) full = EntryValue(entry, "cn");
        auto* item = new QTreeWidgetItem(gResults);
        // Sorting is on, so the row may move while its texts are set. The code holds the item
        // pointer, which stays valid, and not a row number.
        item->setText(0, QString::fromStdString(EntryValue(entry, "dn").substr(0, NameLength)));
        item->setText(1, QString::fromStdString(full.substr(0, FullNameLength)));
    }
    // The first row in sort order becomes current, so OK straight after a search has an entry to
    // return.
    if (gResults->topLevelItemCount() > 0) gResults->setCurrentItem(gResults->topLevelItem(0));
}

void TLdapBrowseForm::OkClick()
{
    if (gResults->topLevelItemCount() == 0) {
        MsgBox(NoAccountMessage, MB_OK | MB_ICONERROR);
        gResults->setFocus();
        return;
    }
    accept();
}

std::string TLdapBrowseForm::Names() const
{
    std::string out;
    const auto selected = gResults->selectedItems();
    if (selected.isEmpty())
        return gResults->currentItem() ? gResults->currentItem()->text(0).toStdString() : "";
    // Going through the rows from top to bottom puts the names in display order, whatever order
    // they were clicked in.
    for (int i = 0; i < gResults->topLevelItemCount(); ++i) {
        auto* item = gResults->topLevelItem(i);
        if (!item->isSelected()) continue;
        if (!out.empty()) out += ";";
        out += item->text(0).toStdString();
    }
    return out;
}

bool SelectLdapAccount(TSekvarClient& Client, const std::string& Caption, bool Groups, bool MultiSelect,
                       std::string& Names, QWidget* Owner)
{
    // Cleared first, so that a cancelled dialog or an exception never leaves old names with the
    // caller.
    Names.clear();
    TBusyCursor busy;
    auto f = vcl::CreateForm<TLdapBrowseForm>(Client, Groups, Owner);
    f->gResults->setSelectionMode(MultiSelect ? QAbstractItemView::ExtendedSelection
                                              : QAbstractItemView::SingleSelection);
    f->LoadServers();
    f->setWindowTitle(QString::fromStdString(Caption));
    // The busy state covers loading only; otherwise it would last for as long as the dialog is
    // open.
    busy.End();
    if (f->ShowModal() != QDialog::Accepted) return false;
    Names = f->Names();
    return !Names.empty();
}

} // namespace kastelo
