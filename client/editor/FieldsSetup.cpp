/*
 * Lets the user rearrange a folder's sections and fields in a two-level tree. LoadPackets fills
 * two client datasets and builds the tree, with data_ holding the values behind each node. Edits,
 * additions and deletions reach the datasets at once, but MoveNode changes just the tree, so
 * btOkClick runs StoreOrder to write positions and section ids before closing. CopyToFolder can
 * then turn the rows into new ones for another folder, and ApplyFieldChanges sends both sets of
 * changes in one server call. The free functions at the top decode field options and copy dataset
 * rows.
 */
#include "client/editor/FieldsSetup.h"

#include "core/session/SekvarClient.h"

#include "core/session/ClientUtils.h"
#include "platform/db/Field.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

std::string FieldDataTypeName(int DataType)
{
    switch (DataType) {
    case fdtInteger:
        return "Integer";
    case fdtFloat:
        return "Float";
    case fdtString:
        return "String";
    case fdtDateTime:
        return "Date and Time";
    case fdtDate:
        return "Date";
    case fdtCheckBox:
        return "Checkbox";
    default:
        return "?";
    }
}

std::string FieldOptionsText(int Options)
{
    // A predefined field shows this one word; its kind and flags are left out.
    if ((Options & foPredefinedMask) != 0) return "Predefined";
    std::string s;
    auto add = [&s](const char* word) {
        if (!s.empty()) s += ',';
        s += word;
    };
    // The kind is one value within foKindMask, so at most one word comes from it, while the flags
    // below are separate bits that add up. A protected and required URL field gives
    // "URL,Protected,Required".
    switch (Options & foKindMask) {
    case foKindUrl:
        add("URL");
        break;
    case foKindMultiline:
        add("Multiline");
        break;
    case foKindDictionary:
        add("Predefined values");
        break;
    case foKindReminder:
        add("Reminder");
        break;
    default:
        break;
    }
    if (Options & foProtected) add("Protected");
    if (Options & foRequired) add("Required");
    if (Options & foHidden) add("Hidden");
    return s;
}

bool IsHotkeyAllowed(int DataType, int Options, bool Strict)
{
    if ((Options & foPredefinedMask) != 0) return false;
    // The loose answer ignores the kind, so a date or a URL field passes. ShowNode asks for the
    // strict answer to decide whether "Auto" is shown.
    if (!Strict) return DataType != fdtCheckBox;
    const int kind = Options & foKindMask;
    return DataType == fdtString && kind != foKindUrl && kind != foKindMultiline;
}

int FieldHotkey(int Options)
{
    // The number starts at bit 12: masked bits of 0x3000 give 3, while 0xA000 gives 10, which is
    // above 9 and is read as 0.
    const int key = (Options & foHotkeyMask) >> 12;
    return key > 9 ? 0 : key;
}

bool FillStringsFromDataSet(TDataSet& DataSet, TStringList& Strings, const std::string& TextFieldName,
                            const TFillStringsCallback& Callback, const std::string& ObjectFieldName)
{
    // Nothing else here puts the cursor back, so this object has to live until the loop is done.
    const TPlaceKept place(DataSet);
    Strings.Clear();
    // The field objects are looked up once and read the current row on each pass.
    TField* text = TextFieldName.empty() ? nullptr : &DataSet.FieldByName(TextFieldName);
    TField* object = ObjectFieldName.empty() ? nullptr : &DataSet.FieldByName(ObjectFieldName);
    for (DataSet.First(); !DataSet.Eof(); DataSet.Next()) {
        std::string t = text ? text->AsString() : std::string();
        intptr_t o = object && !object->IsNull() ? static_cast<intptr_t>(object->AsLargeInt()) : 0;
        // Runs before AddObject, so what it writes to t and o is what gets stored. It receives the
        // dataset the loop is walking and must leave the cursor on the same row, or rows would be
        // skipped or repeated.
        if (Callback) Callback(DataSet, t, o);
        Strings.AddObject(std::move(t), o);
    }
    return true;
}

void CopyRecordFields(TDataSet& Source, TDataSet& Dest)
{
    // The row is left in edit or insert state, so posting or cancelling is up to the caller.
    const TDataSetState st = Dest.State();
    if (st != TDataSetState::dsEdit && st != TDataSetState::dsInsert) Dest.Edit();
    for (int i = 0; i < Source.FieldCount(); ++i) {
        TField& src = Source.Fields(i);
        if (src.FieldKind() != TFieldKind::fkData) continue;
        TField* dst = nullptr;
        // Datasets with the same layout match at the same index, which saves the search by name.
        // The name is still compared, so a different column order falls back to FindField.
        if (i < Dest.FieldCount() && SameText(Dest.Fields(i).FieldName(), src.FieldName()))
            dst = &Dest.Fields(i);
        else
            dst = Dest.FindField(src.FieldName());
        if (!dst) continue;
        dst->SetValue(src.Value());
    }
}

} // namespace kastelo

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/editor/AddField.h"
#include "core/common/Guids.h"
#include "core/ui/MsgForm.h"

namespace kastelo
{

namespace
{

QString Qs(const std::string& s)
{
    return QString::fromStdString(s);
}

std::string NewId()
{
    return GuidToCode(NewGuid());
}

std::string Numbered(const std::string& Name, int N)
{
    return Name + " (" + std::to_string(N) + ")";
}

} // namespace

TFieldsSetupForm::TFieldsSetupForm(QWidget* Owner) : TFormEx(Owner)
{
    setObjectName("FieldsSetupForm");
    setWindowTitle(tr("Customize fields"));
    auto* lay = new QHBoxLayout(this);
    tvFields = new QTreeWidget(this);
    tvFields->setObjectName("tvFields");
    tvFields->setColumnCount(4);
    tvFields->setHeaderLabels({tr("Field name"), tr("Data type"), tr("Options"), tr("Hot key")});
    // The user cannot fold or unfold a section, so code that adds or moves one has to expand it
    // itself.
    tvFields->setItemsExpandable(false);
    tvFields->setRootIsDecorated(false);
    tvFields->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    tvFields->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    lay->addWidget(tvFields, 1);
    auto* side = new QVBoxLayout();
    auto button = [this, side](const char* name, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(name);
        // A Qt dialog lets a focused auto-default button take over the Enter key; switching this
        // off leaves Enter to btOk.
        b->setAutoDefault(false);
        side->addWidget(b);
        return b;
    };
    btNewField = button("btNewField", tr("New field..."));
    btNewSection = button("btNewSection", tr("New section"));
    btEdit = button("btEdit", tr("Edit"));
    btDelete = button("btDelete", tr("Delete"));
    btUp = button("btUp", tr("Move up"));
    btDown = button("btDown", tr("Move down"));
    side->addStretch(1);
    btOk = button("btOk", tr("OK"));
    btOk->setDefault(true);
    btCancel = button("btCancel", tr("Cancel"));
    lay->addLayout(side);
    connect(btNewField, &QPushButton::clicked, this, [this]() { EditField(true); });
    connect(btNewSection, &QPushButton::clicked, this, [this]() { AddSection(); });
    connect(btEdit, &QPushButton::clicked, this, [this]() {
        QTreeWidgetItem* n = tvFields->currentItem();
        if (!n) return;
        // A section has nothing but a name to edit, so it is renamed in place, while a field opens
        // its properties dialog.
        if (NodeData(n)->IsSection)
            tvFields->editItem(n, 0);
        else
            EditField(false);
    });
    connect(btDelete, &QPushButton::clicked, this, [this]() { DeleteNode(); });
    connect(btUp, &QPushButton::clicked, this, [this]() { MoveNode(-1); });
    connect(btDown, &QPushButton::clicked, this, [this]() { MoveNode(1); });
    connect(btOk, &QPushButton::clicked, this, [this]() { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(tvFields, &QTreeWidget::currentItemChanged, this, [this]() { UpdateActions(); });
    connect(tvFields, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* n, int) {
        if (n && !NodeData(n)->IsSection) EditField(false);
    });
    connect(tvFields, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* n, int column) {
        // Qt emits itemChanged for changes made by code as well, and ShowNode makes several of
        // them. renaming_ filters those out, so that a change of the name column made in the
        // tree's own editor reaches RenameNode.
        if (renaming_ || column != 0) return;
        const std::string text = n->text(0).toStdString();
        try {
            RenameNode(n, text);
        } catch (...) {
            // RenameNode updates data_ after its checks and the dataset write, so on a failure the
            // old name is still there and replaces the rejected text.
            ShowNode(n);
            ShowCurrentException();
        }
    });
    resize(560, 420);
    UpdateActions();
}

TFieldsSetupForm::~TFieldsSetupForm() = default;

// Unlike data_[Node], this adds no entry for an unknown node but returns null. std::map does not
// move its elements, so the pointer stays valid while other nodes come and go, until this entry is
// erased.
TFieldData* TFieldsSetupForm::NodeData(QTreeWidgetItem* Node)
{
    auto it = data_.find(Node);
    return it == data_.end() ? nullptr : &it->second;
}

// A section comes right before its own fields, so back() is the last field of the last section, or
// that section itself when it has none. EditField relies on this when no node is current.
std::vector<QTreeWidgetItem*> TFieldsSetupForm::Nodes() const
{
    std::vector<QTreeWidgetItem*> out;
    for (int i = 0; i < tvFields->topLevelItemCount(); ++i) {
        QTreeWidgetItem* s = tvFields->topLevelItem(i);
        out.push_back(s);
        for (int j = 0; j < s->childCount(); ++j)
            out.push_back(s->child(j));
    }
    return out;
}

// Redraws a node from its data_ entry, which has to be filled beforehand, since data_[Node] would
// otherwise create a blank field. renaming_ is set meanwhile because the setters raise
// itemChanged, which would come back as a rename.
void TFieldsSetupForm::ShowNode(QTreeWidgetItem* Node)
{
    const TFieldData& d = data_[Node];
    renaming_ = true;
    Node->setText(0, Qs(d.Name));
    Node->setFlags(Node->flags() | Qt::ItemIsEditable);
    if (d.IsSection) {
        QFont f = Node->font(0);
        f.setBold(true);
        for (int c = 0; c < 4; ++c) {
            Node->setFont(c, f);
            Node->setBackground(c, tvFields->palette().base().color().darker(107));
        }
    } else {
        Node->setText(1, Qs(FieldDataTypeName(d.DataType)));
        Node->setText(2, Qs(FieldOptionsText(d.Options)));
        const int key = FieldHotkey(d.Options);
        // A chosen key is shown as its text. Without one, a field that passes the strict test
        // shows "Auto" and the others show nothing.
        Node->setText(3, key != 0                                       ? Qs(FieldHotkeyText(key))
                         : IsHotkeyAllowed(d.DataType, d.Options, true) ? QStringLiteral("Auto")
                                                                        : QString());
        if (d.Options & foPredefinedMask)
            Node->setForeground(0, tvFields->palette().text().color().lighter(160));
    }
    renaming_ = false;
}

// Both replies are fetched before LoadPackets touches the form, so a call that throws leaves the
// present tree as it was.
void TFieldsSetupForm::LoadFields(const std::string& DbId, const std::string& FolderId,
                                  const TServerCall& Call)
{
    const Variant fields = Call("GetFields", {Variant(DbId), Variant(FolderId)});
    const Variant sections = Call("GetSections", {Variant(DbId), Variant(FolderId)});
    LoadPackets(fields, sections, FolderId);
}

// Builds the tree in one pass over the field rows, opening a section node whenever section_id
// differs from the row before. The rows must therefore come grouped by section: A, A, B gives two
// nodes, but A, B, A would give three. A section without fields gets no node.
void TFieldsSetupForm::LoadPackets(const Variant& Fields, const Variant& Sections,
                                   const std::string& FolderId)
{
    folderId_ = FolderId;
    cdsFields.SetData(Fields);
    cdsSections.SetData(Sections);
    tvFields->clear();
    // The keys of data_ and titleNode_ point to nodes that clear() has just deleted, so they have
    // to go as well.
    data_.clear();
    titleNode_ = nullptr;
    QTreeWidgetItem* section = nullptr;
    std::string last;
    for (cdsFields.First(); !cdsFields.Eof(); cdsFields.Next()) {
        const std::string sid = cdsFields.FieldByName("section_id").AsString();
        if (!section || sid != last) {
            last = sid;
            // A field whose section is not in the sections packet ends the load with an exception.
            if (!cdsSections.Locate("section_id", Variant(sid), 0)) throw Exception(kSectionNotFound);
            section = new QTreeWidgetItem(tvFields);
            // The entry must exist before ShowNode reads it. Data type and options mean nothing
            // for a section and stay 0.
            data_[section] = {sid, true, cdsSections.FieldByName("section_name").AsString(), 0, 0, false};
            ShowNode(section);
            section->setExpanded(true);
        }
        auto* n = new QTreeWidgetItem(section);
        data_[n] = {
            cdsFields.FieldByName("field_id").AsString(),   false,
            cdsFields.FieldByName("field_name").AsString(), cdsFields.FieldByName("data_type").AsInteger(),
            cdsFields.FieldByName("options").AsInteger(),   false};
        // The first field carrying the title code is remembered here; UpdateActions and
        // MoveTitleFirst use it to hold the title in the top place.
        if (!titleNode_ && (data_[n].Options & foPredefinedMask) == rcTitle) titleNode_ = n;
        ShowNode(n);
    }
    cdsFields.First();
    UpdateActions();
}

// Works out from the current node's place which buttons make sense. MoveNode and DeleteNode lean
// on the result, so this has to run after a change of the tree or of the current node.
void TFieldsSetupForm::UpdateActions()
{
    QTreeWidgetItem* n = tvFields->currentItem();
    TFieldData* d = n ? NodeData(n) : nullptr;
    bool up = false, down = false, del = false;
    if (d && d->IsSection) {
        const int i = tvFields->indexOfTopLevelItem(n);
        up = i > 0;
        down = i + 1 < tvFields->topLevelItemCount();
        // Deleting a section hands its fields to a neighbour, so there must be a second section;
        // being able to move up or down proves that there is one.
        del = up || down;
    } else if (d) {
        QTreeWidgetItem* s = n->parent();
        const int si = tvFields->indexOfTopLevelItem(s);
        const int fi = s->indexOfChild(n);
        const bool firstSection = si == 0;
        // The title stays put, and nothing may move above it. With Title, Phone, Mail in the first
        // section, Phone cannot go up but Mail can. In a later section even the first field can go
        // up, into the section before.
        up = n != titleNode_ && !(firstSection && fi == 0) &&
             !(firstSection && fi == 1 && s->child(0) == titleNode_);
        // The last field of a section may still go down into the next section; just the last field
        // of the last section has nowhere to go.
        down = n != titleNode_ && !(si + 1 == tvFields->topLevelItemCount() && fi + 1 == s->childCount());
        del = (d->Options & foPredefinedMask) == 0;
    }
    btEdit->setEnabled(d != nullptr);
    btUp->setEnabled(up);
    btDown->setEnabled(down);
    btDelete->setEnabled(del);
    // A new field needs a section to go into.
    btNewField->setEnabled(tvFields->topLevelItemCount() > 0);
}

// UpdateActions is called directly because Qt sends no currentItemChanged when Node is already
// current, although its place in the tree may have changed.
void TFieldsSetupForm::Select(QTreeWidgetItem* Node)
{
    if (!Node) return;
    tvFields->setCurrentItem(Node);
    Node->setSelected(true);
    UpdateActions();
}

// Restores the title as first field of the first section after sections were moved or deleted. It
// changes the tree alone; StoreOrder later writes the new section id and position.
void TFieldsSetupForm::MoveTitleFirst()
{
    if (!titleNode_ || tvFields->topLevelItemCount() == 0) return;
    QTreeWidgetItem* first = tvFields->topLevelItem(0);
    if (titleNode_->parent() == first && first->indexOfChild(titleNode_) == 0) return;
    // Taking the current node out makes Qt choose another current one, so the title is made
    // current again afterwards.
    const bool current = tvFields->currentItem() == titleNode_;
    titleNode_->parent()->removeChild(titleNode_);
    first->insertChild(0, titleNode_);
    if (current) tvFields->setCurrentItem(titleNode_);
}

// Moves the current node one step, up for -1 and down for 1, in the tree alone. The limits that
// protect the title's place are set through the buttons in UpdateActions and are not tested again
// for a field.
void TFieldsSetupForm::MoveNode(int Direction)
{
    QTreeWidgetItem* n = tvFields->currentItem();
    if (!n) return;
    if (NodeData(n)->IsSection) {
        const int i = tvFields->indexOfTopLevelItem(n);
        const int to = i + Direction;
        if (to < 0 || to >= tvFields->topLevelItemCount()) return;
        tvFields->takeTopLevelItem(i);
        tvFields->insertTopLevelItem(to, n);
        // A node taken out of the tree loses its expanded state, and the user could not open it
        // again.
        n->setExpanded(true);
        MoveTitleFirst();
    } else {
        QTreeWidgetItem* s = n->parent();
        const int si = tvFields->indexOfTopLevelItem(s);
        const int fi = s->indexOfChild(n);
        s->removeChild(n);
        if (Direction > 0) {
            // fi was read before the removal and childCount() after it. Of three fields, the
            // middle one has fi 1 against a count of 2 and goes in at 2; the last has fi 2 against
            // 2 and moves on to the top of the next section.
            if (fi < s->childCount()) {
                s->insertChild(fi + 1, n);
            } else if (si + 1 < tvFields->topLevelItemCount()) {
                tvFields->topLevelItem(si + 1)->insertChild(0, n);
            } else {
                s->insertChild(fi, n);
            }
        } else {
            if (fi > 0) {
                s->insertChild(fi - 1, n);
            } else if (si > 0) {
                QTreeWidgetItem* prev = tvFields->topLevelItem(si - 1);
                // Going up from the first place means becoming the last field of the section
                // before.
                prev->addChild(n);
            } else {
                s->insertChild(0, n);
            }
        }
        if (n->parent()) n->parent()->setExpanded(true);
    }
    Select(n);
}

// Compares without regard to case and leaves out the row with ExceptId, so that a section can be
// renamed from "notes" to "Notes". The scan moves the cursor of cdsSections, hence the const_cast
// and the bookmark.
bool TFieldsSetupForm::IsSectionNameFree(const std::string& Name, const std::string& ExceptId) const
{
    // Compared in code: a name is never part of a filter expression.
    auto& ds = const_cast<TClientDataSet&>(cdsSections);
    const TBookmark bm = ds.GetBookmark();
    bool free = true;
    for (ds.First(); !ds.Eof(); ds.Next())
        if (ds.FieldByName("section_id").AsString() != ExceptId &&
            UpperCase(ds.FieldByName("section_name").AsString()) == UpperCase(Name))
            free = false;
    // Failing to return to the old row is ignored, since the answer is already known by then.
    try {
        if (!bm.empty()) ds.GotoBookmark(bm);
    } catch (...) {
    }
    return free;
}

// Adds a section at the end under the first free name: "New section", then "New section (2)", "New
// section (3)" and so on. It must receive a field before OK, because StoreOrder deletes sections
// that are still empty.
void TFieldsSetupForm::AddSection()
{
    std::string name = kNewSectionName;
    for (int n = 2; !IsSectionNameFree(name, ""); ++n)
        name = Numbered(kNewSectionName, n);
    const std::string id = NewId();
    cdsSections.Append();
    cdsSections.FieldByName("section_id").SetAsString(id);
    if (!folderId_.empty()) cdsSections.FieldByName("folder_id").SetAsString(folderId_);
    cdsSections.FieldByName("section_name").SetAsString(name);
    // A placeholder, as StoreOrder assigns the real position.
    cdsSections.FieldByName("section_position").SetAsInteger(0);
    cdsSections.Post();
    auto* s = new QTreeWidgetItem(tvFields);
    data_[s] = {id, true, name, 0, 0, true};
    ShowNode(s);
    Select(s);
    // The name editor opens when the form is on screen; code that uses the form without showing it
    // just gets the section.
    if (isVisible()) tvFields->editItem(s, 0);
}

void TFieldsSetupForm::RenameNode(QTreeWidgetItem* Node, const std::string& Text)
{
    TFieldData& d = data_[Node];
    const std::string name = Trim(Text);
    // Also reached when the text differs by outer blanks alone; ShowNode then puts the trimmed
    // name back into the cell.
    if (name == d.Name) {
        ShowNode(Node);
        return;
    }
    if (name.empty()) throw Exception(kNoNameSpecified);
    // Section names must be unique at once. A field may take a name already in use in its section,
    // and StoreOrder settles that with a number.
    if (d.IsSection) {
        if (!IsSectionNameFree(name, d.Id)) {
            std::string msg = kSectionNameExists;
            msg.replace(msg.find("%s"), 2, name);
            throw Exception(msg);
        }
        if (!cdsSections.Locate("section_id", Variant(d.Id), 0)) throw Exception(kSectionNotFound);
        cdsSections.Edit();
        cdsSections.FieldByName("section_name").SetAsString(name);
        cdsSections.Post();
    } else {
        if (!cdsFields.Locate("field_id", Variant(d.Id), 0)) throw Exception("field id not found");
        cdsFields.Edit();
        cdsFields.FieldByName("field_name").SetAsString(name);
        cdsFields.Post();
    }
    // Set after the dataset accepted the name, so an exception above leaves the node's data as it
    // was.
    d.Name = name;
    d.NameChanged = true;
    ShowNode(Node);
}

// A negative Index, or one past the end, appends. The node comes back without text or data_ entry;
// EditField has to fill the entry and call ShowNode.
QTreeWidgetItem* TFieldsSetupForm::AddFieldNode(QTreeWidgetItem* Section, int Index)
{
    auto* n = new QTreeWidgetItem();
    if (Index < 0 || Index >= Section->childCount())
        Section->addChild(n);
    else
        Section->insertChild(Index, n);
    Section->setExpanded(true);
    return n;
}

// The dialog works directly on the current row of cdsFields, so the row is put into insert or edit
// state first and posted or cancelled afterwards. The tree is touched after the post, which means
// that cancelling needs no clean-up there.
void TFieldsSetupForm::EditField(bool IsNew)
{
    QTreeWidgetItem* focused = tvFields->currentItem();
    if (IsNew && tvFields->topLevelItemCount() == 0) return;
    if (!IsNew && (!focused || NodeData(focused)->IsSection)) return;
    auto f = vcl::CreateForm<TAddFieldForm>(cdsFields, this);
    QTreeWidgetItem* section = nullptr;
    if (IsNew) {
        // Without a current node the new field goes to the section of the last node in the tree.
        QTreeWidgetItem* n = focused ? focused : Nodes().back();
        section = NodeData(n)->IsSection ? n : n->parent();
        const std::string sid = data_[section].Id;
        if (!cdsSections.Locate("section_id", Variant(sid), 0)) throw Exception(kSectionNotFound);
        cdsFields.Append();
        cdsFields.FieldByName("field_id").SetAsString(NewId());
        if (!folderId_.empty()) cdsFields.FieldByName("folder_id").SetAsString(folderId_);
        cdsFields.FieldByName("section_id").SetAsString(sid);
        cdsFields.FieldByName("data_type").SetAsInteger(fdtString);
        cdsFields.FieldByName("options").SetAsInteger(0);
        // Not a real position; StoreOrder replaces it.
        cdsFields.FieldByName("field_position").SetAsInteger(-1);
    } else {
        f->setWindowTitle(tr("Field properties"));
        if (!cdsFields.Locate("field_id", Variant(data_[focused].Id), 0))
            throw Exception("field id not found");
        cdsFields.Edit();
    }
    if (f->ShowModal() != QDialog::Accepted) {
        // Drops a newly appended row altogether, or the edits made to an existing one.
        cdsFields.Cancel();
        return;
    }
    cdsFields.Post();
    QTreeWidgetItem* node = focused;
    if (IsNew) {
        // On a section the field goes to its end; on a field it goes right behind that field.
        const bool onSection = !focused || NodeData(focused)->IsSection;
        node =
            onSection ? AddFieldNode(section, -1) : AddFieldNode(section, section->indexOfChild(focused) + 1);
        data_[node].IsSection = false;
        data_[node].NameChanged = true;
    }
    TFieldData& d = data_[node];
    const std::string name = cdsFields.FieldByName("field_name").AsString();
    // A change of case alone is not counted here, matching the comparison in IsFieldNameTaken.
    if (UpperCase(name) != UpperCase(d.Name)) d.NameChanged = true;
    d.Id = cdsFields.FieldByName("field_id").AsString();
    d.Name = name;
    d.DataType = cdsFields.FieldByName("data_type").AsInteger();
    d.Options = cdsFields.FieldByName("options").AsInteger();
    ShowNode(node);
    Select(node);
    // One hot key belongs to one field.
    const int key = d.Options & foHotkeyMask;
    // The field just edited wins: if it took key 3, another field holding 3 has its key bits
    // cleared in both data_ and the dataset. Key 0 claims nothing and may be shared.
    if (key != 0) {
        for (QTreeWidgetItem* other : Nodes()) {
            TFieldData& o = data_[other];
            if (other == node || o.IsSection || (o.Options & foHotkeyMask) != key) continue;
            o.Options &= ~foHotkeyMask;
            if (cdsFields.Locate("field_id", Variant(o.Id), 0)) {
                cdsFields.Edit();
                cdsFields.FieldByName("options").SetAsInteger(o.Options);
                cdsFields.Post();
            }
            ShowNode(other);
        }
    }
}

void TFieldsSetupForm::DeleteNode()
{
    QTreeWidgetItem* n = tvFields->currentItem();
    // The button state stands for the rules in UpdateActions, so a predefined field or the sole
    // section is refused here too.
    if (!n || !btDelete->isEnabled()) return;
    const TFieldData d = data_[n];
    QTreeWidgetItem* neighbour = nullptr;
    if (d.IsSection) {
        const int i = tvFields->indexOfTopLevelItem(n);
        // Takes the next section, or the one before when this is the last. UpdateActions has made
        // sure that one of them exists.
        neighbour = i + 1 < tvFields->topLevelItemCount() ? tvFields->topLevelItem(i + 1)
                                                          : tvFields->topLevelItem(i - 1);
        const std::string to = data_[neighbour].Id;
        // Taking child 0 and appending it keeps the order: A, B joining a section that holds D
        // gives D, A, B. The rows get the new section id before their old section is deleted.
        while (n->childCount() > 0) {
            QTreeWidgetItem* c = n->takeChild(0);
            neighbour->addChild(c);
            if (cdsFields.Locate("field_id", Variant(data_[c].Id), 0)) {
                cdsFields.Edit();
                cdsFields.FieldByName("section_id").SetAsString(to);
                cdsFields.Post();
            }
        }
        if (cdsSections.Locate("section_id", Variant(d.Id), 0)) cdsSections.Delete();
        // The entry goes with its node, because a later node could be created at the same address
        // and would find the old values.
        data_.erase(n);
        delete n;
        neighbour->setExpanded(true);
        MoveTitleFirst();
    } else {
        QTreeWidgetItem* s = n->parent();
        const int i = s->indexOfChild(n);
        // Selects the next field, else the one before, else the section itself.
        neighbour = i + 1 < s->childCount() ? s->child(i + 1) : (i > 0 ? s->child(i - 1) : s);
        if (cdsFields.Locate("field_id", Variant(d.Id), 0)) cdsFields.Delete();
        data_.erase(n);
        delete n;
    }
    Select(neighbour);
}

// Looks within one section and ignores case. A field whose name was not changed does not give way
// to one that was: if an old "Phone" meets a new "Phone", the name counts as taken for the new
// field but not for the old one.
bool TFieldsSetupForm::IsFieldNameTaken(QTreeWidgetItem* Section, QTreeWidgetItem* Node,
                                        const std::string& Name)
{
    const bool changed = data_[Node].NameChanged;
    for (int i = 0; i < Section->childCount(); ++i) {
        QTreeWidgetItem* o = Section->child(i);
        if (o == Node) continue;
        const TFieldData& od = data_[o];
        if (UpperCase(od.Name) != UpperCase(Name)) continue;
        if (od.NameChanged && !changed) continue;
        return true;
    }
    return false;
}

// Writes the order of the tree into the datasets. Sections are numbered from 1 without counting
// empty ones, and field numbers run on across sections: two sections with 2 and 3 fields get 1, 2
// and 3, 4, 5.
void TFieldsSetupForm::StoreOrder()
{
    int sectionNo = 1, fieldNo = 1;
    std::vector<std::string> emptySections;
    for (int i = 0; i < tvFields->topLevelItemCount(); ++i) {
        QTreeWidgetItem* s = tvFields->topLevelItem(i);
        const std::string sid = data_[s].Id;
        if (s->childCount() == 0) {
            emptySections.push_back(sid);
            continue;
        }
        if (cdsSections.Locate("section_id", Variant(sid), 0)) {
            cdsSections.Edit();
            cdsSections.FieldByName("section_position").SetAsInteger(sectionNo++);
            cdsSections.Post();
        }
        for (int j = 0; j < s->childCount(); ++j) {
            QTreeWidgetItem* n = s->child(j);
            TFieldData& d = data_[n];
            std::string name = d.Name;
            // The number is added to the original name on each try, so "Phone" becomes "Phone (2)"
            // and then "Phone (3)", not "Phone (2) (3)".
            for (int k = 2; IsFieldNameTaken(s, n, name); ++k)
                name = Numbered(d.Name, k);
            if (cdsFields.Locate("field_id", Variant(d.Id), 0)) {
                cdsFields.Edit();
                if (cdsFields.FieldByName("field_name").AsString() != name)
                    cdsFields.FieldByName("field_name").SetAsString(name);
                if (cdsFields.FieldByName("field_position").AsInteger() != fieldNo)
                    cdsFields.FieldByName("field_position").SetAsInteger(fieldNo);
                // This is where a field moved by MoveNode or MoveTitleFirst gets its new section
                // id.
                if (cdsFields.FieldByName("section_id").AsString() != sid)
                    cdsFields.FieldByName("section_id").SetAsString(sid);
                cdsFields.Post();
            }
            ++fieldNo;
            // Stored at once, so that the fields still to come are compared with the final name.
            d.Name = name;
            ShowNode(n);
        }
    }
    for (const auto& sid : emptySections)
        if (cdsSections.Locate("section_id", Variant(sid), 0)) cdsSections.Delete();
}

void TFieldsSetupForm::btOkClick()
{
    // Must come before accept(), as the moves made in the tree are not in the datasets until then.
    StoreOrder();
    accept();
}

// Reads the rows into memory, empties each dataset and appends the rows again under the new
// folder. The tree and data_ keep the old ids, so StoreOrder has to run before this and not after
// it, which also gives the positions sorted by here.
void TFieldsSetupForm::CopyToFolder(const std::string& FolderId)
{
    // Sections in display order, each with a new id.
    std::map<std::string, std::string> newIds;
    std::vector<std::pair<int, int>> order; // (position, row)
    std::vector<std::vector<TDbValue>> rows;
    auto take = [](TClientDataSet& ds, const char* posField, std::vector<std::vector<TDbValue>>& out) {
        std::vector<std::pair<int, std::vector<TDbValue>>> r;
        for (ds.First(); !ds.Eof(); ds.Next()) {
            std::vector<TDbValue> v;
            for (int i = 0; i < ds.FieldCount(); ++i)
                v.push_back(ds.Fields(i).Value());
            r.emplace_back(ds.FieldByName(posField).AsInteger(), std::move(v));
        }
        // A stable sort keeps rows with equal positions in the order in which they were read.
        std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out.clear();
        for (auto& x : r)
            out.push_back(std::move(x.second));
        while (!ds.IsEmpty()) {
            ds.First();
            ds.Delete();
        }
    };
    // Sections go first, because the fields need the map from old to new section ids.
    take(cdsSections, "section_position", rows);
    for (const auto& v : rows) {
        cdsSections.Append();
        // Values go back by column index, which fits because the rows were read from the same
        // dataset.
        for (int i = 0; i < cdsSections.FieldCount(); ++i)
            cdsSections.Fields(i).SetValue(v[static_cast<size_t>(i)]);
        const std::string old = cdsSections.FieldByName("section_id").AsString();
        const std::string id = NewId();
        newIds[old] = id;
        cdsSections.FieldByName("section_id").SetAsString(id);
        cdsSections.FieldByName("folder_id").SetAsString(FolderId);
        cdsSections.Post();
    }
    take(cdsFields, "field_position", rows);
    for (const auto& v : rows) {
        cdsFields.Append();
        for (int i = 0; i < cdsFields.FieldCount(); ++i)
            cdsFields.Fields(i).SetValue(v[static_cast<size_t>(i)]);
        // Keeps the former id when the dataset has a column for it, before field_id is overwritten
        // with the same "-" in each row.
        if (TField* f = cdsFields.FindField("old_field_id"))
            f->SetAsString(cdsFields.FieldByName("field_id").AsString());
        cdsFields.FieldByName("field_id").SetAsString("-");
        cdsFields.FieldByName("folder_id").SetAsString(FolderId);
        const std::string sid = cdsFields.FieldByName("section_id").AsString();
        if (newIds.count(sid)) cdsFields.FieldByName("section_id").SetAsString(newIds[sid]);
        cdsFields.Post();
    }
}

// A dataset without changes is sent as null, and without any change the server is not called and
// the result is empty. A null or empty reply also gives an empty text.
std::string ApplyFieldChanges(TFieldsSetupForm& Form, const std::string& DbId, const TServerCall& Call)
{
    const Variant fields = Form.cdsFields.ChangeCount() > 0 ? Form.cdsFields.Delta() : Variant::Null();
    const Variant sections = Form.cdsSections.ChangeCount() > 0 ? Form.cdsSections.Delta() : Variant::Null();
    if (fields.IsNull() && sections.IsNull()) return {};
    const Variant r = Call("ApplyFields", {Variant(DbId), fields, sections});
    return r.IsNull() || r.IsEmpty() ? std::string() : r.AsString();
}

std::string ApplyFieldChanges(TFieldsSetupForm& Form, const std::string& DbId, TSekvarClient& Client)
{
    return ApplyFieldChanges(Form, DbId,
                             [&Client](const std::string& Method, const std::vector<Variant>& Params) {
                                 return Client.Call(Method, Params, true, kApplyFieldsTimeout);
                             });
}

} // namespace kastelo
