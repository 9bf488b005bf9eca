/*
 * Shows the server's multi-factor options and collects changes until they are saved. The working
 * copy is array_: item 0 is the options text, and after it come pairs of a method's key and its
 * record text. LoadMFAOptions fetches the array and fills the controls; adding, editing or
 * removing a method changes its pair and puts "*" before the key. SaveMFAOptions sends the options
 * and the marked pairs in one call, and does nothing before a first load. Rows refer to pairs by
 * index, so a removal empties the record and leaves the pair in place.
 */
#include "admin/MFAOptionsPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "admin/AddMFAProvider.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

constexpr int KeyRole = Qt::UserRole;

} // namespace

TMFAOptionsPage::TMFAOptionsPage(TSekvarClient& Client, QWidget* Parent) : QWidget(Parent), client_(Client)
{
    setObjectName("MFAOptionsPage");
    auto* layout = new QVBoxLayout(this);
    cbUseMFA = new QCheckBox(tr("Use multi-factor authentication (MFA)"), this);
    cbUseMFA->setObjectName("cbUseMFA");
    layout->addWidget(cbUseMFA);
    pnSettings = new QWidget(this);
    auto* settings = new QVBoxLayout(pnSettings);
    settings->setContentsMargins(0, 0, 0, 0);
    cbUseMFAWebOnly = new QCheckBox(tr("Use MFA only for Web interface"), pnSettings);
    cbUseMFAWebOnly->setObjectName("cbUseMFAWebOnly");
    cbUseMFAPortable = new QCheckBox(tr("Use MFA for portable version"), pnSettings);
    cbUseMFAPortable->setObjectName("cbUseMFAPortable");
    settings->addWidget(cbUseMFAWebOnly);
    settings->addWidget(cbUseMFAPortable);
    auto* timeoutRow = new QHBoxLayout;
    cbMFATimeout = new QCheckBox(tr("Prompt for MFA only once per:"), pnSettings);
    cbMFATimeout->setObjectName("cbMFATimeout");
    edMFATimeout = new QSpinBox(pnSettings);
    edMFATimeout->setObjectName("edMFATimeout");
    edMFATimeout->setRange(1, 9999);
    timeoutRow->addWidget(cbMFATimeout);
    timeoutRow->addWidget(edMFATimeout);
    timeoutRow->addWidget(new QLabel(tr("minutes"), pnSettings));
    timeoutRow->addStretch();
    settings->addLayout(timeoutRow);
    auto* defaultRow = new QHBoxLayout;
    defaultRow->addWidget(new QLabel(tr("Default MFA method:"), pnSettings));
    cbDefMFAMethod = new QComboBox(pnSettings);
    cbDefMFAMethod->setObjectName("cbDefMFAMethod");
    defaultRow->addWidget(cbDefMFAMethod, 1);
    settings->addLayout(defaultRow);
    auto* listRow = new QHBoxLayout;
    lvMFA = new QTreeWidget(pnSettings);
    lvMFA->setObjectName("lvMFA");
    lvMFA->setColumnCount(2);
    lvMFA->setHeaderLabels({tr("MFA method"), tr("Type")});
    lvMFA->setRootIsDecorated(false);
    listRow->addWidget(lvMFA, 1);
    auto* buttons = new QVBoxLayout;
    btAdd = new QPushButton(tr("Add..."), pnSettings);
    btAdd->setObjectName("btAddMFA");
    btEdit = new QPushButton(tr("Edit..."), pnSettings);
    btEdit->setObjectName("btEditMFA");
    btRemove = new QPushButton(tr("Remove"), pnSettings);
    btRemove->setObjectName("btRemoveMFA");
    for (auto* b : {btAdd, btEdit, btRemove})
        buttons->addWidget(b);
    buttons->addStretch();
    listRow->addLayout(buttons);
    settings->addLayout(listRow);
    layout->addWidget(pnSettings);
    pnSettings->setVisible(false);

    // The clicked signal ignores setChecked, so loading options with MFA turned on doesn't open
    // the dialog for a new method.
    connect(cbUseMFA, &QCheckBox::clicked, this, [this] {
        pnSettings->setVisible(cbUseMFA->isChecked());
        // Below three items there is the options text at most and no key and record pair, so the
        // user is asked for a first method right away.
        if (cbUseMFA->isChecked() && array_.size() < 3) TryAndShow([this] { EditMFAProvider(false); });
    });
    connect(cbUseMFAWebOnly, &QCheckBox::clicked, this, [this] {
        if (cbUseMFAWebOnly->isChecked()) {
            cbUseMFAPortable->setChecked(false);
            // This constructor doesn't create cbUseMFALocalAdmin, so the pointer is tested before
            // each use.
            if (cbUseMFALocalAdmin) cbUseMFALocalAdmin->setChecked(false);
        }
        WebOnlyRule();
    });
    connect(cbMFATimeout, &QCheckBox::toggled, edMFATimeout, &QWidget::setEnabled);
    connect(btAdd, &QPushButton::clicked, this, [this] { TryAndShow([this] { EditMFAProvider(false); }); });
    connect(btEdit, &QPushButton::clicked, this, [this] { TryAndShow([this] { EditMFAProvider(true); }); });
    connect(lvMFA, &QTreeWidget::itemDoubleClicked, this,
            [this] { TryAndShow([this] { EditMFAProvider(true); }); });
    connect(btRemove, &QPushButton::clicked, this, [this] { TryAndShow([this] { RemoveMFAProvider(); }); });
    connect(lvMFA, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });
    UpdateActions();
}

int TMFAOptionsPage::KeyValue(const std::string& Key)
{
    // The mark has to go before the conversion, as atoi gives 0 for "*12" but 12 for "12". An
    // empty key also gives 0, the number that the "none" entry carries.
    return std::atoi((!Key.empty() && Key[0] == '*' ? Key.substr(1) : Key).c_str());
}

void TMFAOptionsPage::WebOnlyRule()
{
    const bool webOnly = cbUseMFAWebOnly->isChecked();
    cbUseMFAPortable->setEnabled(!webOnly);
    if (cbUseMFALocalAdmin) cbUseMFALocalAdmin->setEnabled(!webOnly);
}

void TMFAOptionsPage::UpdateActions()
{
    auto* item = lvMFA->currentItem();
    // A tree can have a current item that isn't selected, so both are checked.
    const bool selected = item && item->isSelected();
    // A row whose type shows as "?" can be removed but not edited.
    btEdit->setEnabled(selected && item->text(1) != "?");
    btRemove->setEnabled(selected);
}

void TMFAOptionsPage::LoadMFAOptions()
{
    QCoreApplication::processEvents();
    TBusyCursor busy;
    nextKey_ = FirstNewKey;
    array_.clear();
    for (const auto& v : ngArrayItems(client_.CallNoParams("GetMFAOptions")))
        array_.push_back(ngVarToStr(v));
    // Item 0 must exist even after an empty reply, because it is read next and new pairs are
    // appended behind it.
    if (array_.empty()) array_.push_back({});
    options_.SetTextStr(array_[0]);
    options_.Modified = false;
    cbUseMFA->setChecked(VarToBool(options_.ReadValueDef("Enabled", Variant(false))));
    cbUseMFAWebOnly->setChecked(VarToBool(options_.ReadValueDef("WebOnly", Variant(false))));
    cbUseMFAPortable->setChecked(VarToBool(options_.ReadValueDef("Portable", Variant(true))));
    // The sign carries the check box and the amount carries the minutes: 30 means on with 30
    // minutes, -60 means off with 60 kept in the field for later.
    const int timeout = VarToInt(options_.ReadValueDef("TimeOut", Variant(int32_t(-60))));
    cbMFATimeout->setChecked(timeout > 0);
    edMFATimeout->setValue(std::abs(timeout));
    // Set directly because toggled fires only on a change: a box that was already unchecked would
    // leave the field enabled.
    edMFATimeout->setEnabled(timeout > 0);
    pnSettings->setVisible(cbUseMFA->isChecked());
    cbDefMFAMethod->clear();
    cbDefMFAMethod->addItem(QString::fromStdString("- " + tr("none").toStdString() + " -"), 0);
    lvMFA->clear();
    // Keys sit at odd positions, so five items give k = 1 and k = 3. A last key without a record
    // is ignored.
    for (size_t k = 1; k + 1 < array_.size(); k += 2) {
        TSettingsSection record;
        record.SetTextStr(array_[k + 1]);
        UpdateMFAItem(new QTreeWidgetItem(lvMFA), k, record);
    }
    // The default is applied after the rows are built, since the combo has no entry to find before
    // that and UpdateMFAItem preselects the first method. A key that isn't found falls back to
    // "none" at index 0.
    const int def = VarToInt(options_.ReadValueDef("Default", Variant(std::string("0"))));
    const int index = cbDefMFAMethod->findData(def);
    cbDefMFAMethod->setCurrentIndex(index < 0 ? 0 : index);
    if (cbUseMFAWebOnly->isChecked()) {
        // Web only excludes the other uses, so a stored "Portable" is overruled here just as it is
        // on a click.
        cbUseMFAPortable->setChecked(false);
        if (cbUseMFALocalAdmin) cbUseMFALocalAdmin->setChecked(false);
    }
    WebOnlyRule();
    loaded_ = true;
    added_ = false;
    UpdateActions();
}

void TMFAOptionsPage::UpdateMFAItem(QTreeWidgetItem* Item, size_t KeyIndex, TSettingsSection& Record)
{
    const std::string caption = VarToStr(Record.ReadValueDef("Name", Variant(std::string())));
    const int key = KeyValue(array_[KeyIndex]);
    // The entry is looked up by number, so a renamed method keeps its place and a marked key still
    // finds it.
    const int entry = cbDefMFAMethod->findData(key);
    if (entry < 0) {
        cbDefMFAMethod->addItem(QString::fromStdString(caption), key);
        // A count of 2 means "none" and this method, so the first method becomes the default by
        // itself.
        if (cbDefMFAMethod->count() == 2) cbDefMFAMethod->setCurrentIndex(1);
    } else {
        cbDefMFAMethod->setItemText(entry, QString::fromStdString(caption));
    }
    Item->setText(0, QString::fromStdString(caption));
    Item->setText(1, QString::fromStdString(TAddMFAProviderForm::ProviderName(
                         VarToStr(Record.ReadValueDef("Provider", Variant(std::string()))))));
    // The row keeps the position of its key in array_, not the key; this holds until the next load
    // rebuilds both.
    Item->setData(0, KeyRole, static_cast<qulonglong>(KeyIndex));
}

void TMFAOptionsPage::EditMFAProvider(bool Existing)
{
    QTreeWidgetItem* item = Existing ? lvMFA->currentItem() : nullptr;
    if (Existing && !item) return;
    auto f = vcl::CreateForm<TAddMFAProviderForm>(client_, this);
    size_t keyIndex = 0;
    if (item) {
        keyIndex = static_cast<size_t>(item->data(0, KeyRole).toULongLong());
        f->MethodKey = std::to_string(KeyValue(array_[keyIndex]));
        f->Section.SetTextStr(array_[keyIndex + 1]);
        f->cbType->setEnabled(false);
    } else {
        f->Section.WriteValue("Provider", Variant(std::string("totp")));
    }
    // Reset after the preset "totp" is written, so that the preset alone doesn't count as a change
    // by the user.
    f->Section.Modified = false;
    // OK without a change leaves the pair unmarked, and so it isn't sent.
    if (f->ShowModal() != QDialog::Accepted || !f->Section.Modified) return;
    if (!item) {
        // Counting down gives every method added since the last load a number different from the
        // others.
        array_.push_back(std::to_string(--nextKey_));
        array_.push_back({});
        // The new key is the last item but one: with only the options before it, the size is 3 and
        // the index 1.
        keyIndex = array_.size() - 2;
        item = new QTreeWidgetItem(lvMFA);
        lvMFA->setCurrentItem(item);
        added_ = true;
    }
    // A name another method has already gets a number.
    const std::string base = VarToStr(f->Section.ReadValueDef("Name", Variant(std::string())));
    std::string name = base;
    auto taken = [&](const std::string& n) {
        for (int i = 0; i < lvMFA->topLevelItemCount(); ++i) {
            auto* other = lvMFA->topLevelItem(i);
            // The row being edited is left out, or a method that keeps its name would clash with
            // itself.
            if (other != item && SameText(other->text(0).toStdString(), n)) return true;
        }
        return false;
    };
    // The number is always added to the original name: if "Mail" and "Mail (2)" are taken, the
    // result is "Mail (3)" and not "Mail (2) (3)".
    for (int n = 2; taken(name); ++n)
        name = Format("%s (%d)", {base, n});
    // The final name must be in the section before its text is copied into array_.
    f->Section.WriteValue("Name", Variant(name));
    array_[keyIndex + 1] = f->Section.Text();
    // One mark at most, because KeyValue and SaveMFAOptions each strip a single character.
    if (array_[keyIndex].empty() || array_[keyIndex][0] != '*') array_[keyIndex] = "*" + array_[keyIndex];
    UpdateMFAItem(item, keyIndex, f->Section);
    UpdateActions();
}

void TMFAOptionsPage::RemoveMFAProvider()
{
    QTreeWidgetItem* item = lvMFA->currentItem();
    if (!item) return;
    if (MsgBox(Format(tr(RemoveQuestion).toStdString(), {item->text(0).toStdString()}),
               MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
        return;
    const size_t keyIndex = static_cast<size_t>(item->data(0, KeyRole).toULongLong());
    if (array_[keyIndex].empty() || array_[keyIndex][0] != '*') array_[keyIndex] = "*" + array_[keyIndex];
    // The marked key with an empty record is what SaveMFAOptions sends for a removed method.
    // Erasing the pair would shift the indexes held by the rows after it.
    array_[keyIndex + 1].clear();
    const int entry = cbDefMFAMethod->findData(KeyValue(array_[keyIndex]));
    if (entry >= 0) {
        cbDefMFAMethod->removeItem(entry);
        cbDefMFAMethod->setCurrentIndex(std::min(entry, cbDefMFAMethod->count() - 1));
    }
    // Deleting the item also takes it out of the list; this comes last because its index is read
    // above.
    delete item;
    UpdateActions();
}

void TMFAOptionsPage::SaveMFAOptions()
{
    if (!loaded_) return;
    // MFA is never saved as enabled without a method, for instance when the user ticked the box
    // and then cancelled the dialog.
    options_.WriteValue("Enabled", Variant(cbUseMFA->isChecked() && lvMFA->topLevelItemCount() > 0));
    options_.WriteValue("WebOnly", Variant(cbUseMFAWebOnly->isChecked()));
    options_.WriteValue("Portable", Variant(cbUseMFAPortable->isChecked()));
    options_.WriteValue("Default", Variant(std::to_string(cbDefMFAMethod->currentData().toInt())));
    // The reverse of the sign rule in LoadMFAOptions: an unchecked box with 60 in the field is
    // written as -60.
    options_.WriteValue("TimeOut", Variant(int32_t(cbMFATimeout->isChecked() ? edMFATimeout->value()
                                                                             : -edMFATimeout->value())));
    std::vector<Variant> out{Variant(options_.Text())};
    bool methods = false;
    for (size_t k = 1; k + 1 < array_.size(); k += 2)
        if (!array_[k].empty() && array_[k][0] == '*') {
            // The mark is for this page only, so "*12" goes out as "12".
            out.push_back(Variant(array_[k].substr(1)));
            out.push_back(Variant(array_[k + 1]));
            methods = true;
        }
    // With no changed option and no marked or added method, the server isn't called at all.
    if (!options_.Modified && !methods && !added_) return;
    client_.Call("SetMFAOptions", {ngVarArray(out)});
    options_.Modified = false;
}

} // namespace kastelo
