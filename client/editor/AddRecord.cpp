/*
 * Builds and runs the editor of one record: a tab per section with an editor per field definition,
 * and a last tab for attached files. EditRecord hands over datasets, rights and server access,
 * then BuildEditors walks the definitions and CreateEditor makes the controls. The rights must be
 * set before that, since they decide what is enabled. Text editors write into the row as the user
 * types, while date pickers are read in btOkClick. Protected values are fetched on demand, and
 * ValueKnown tells whether a fetch is still needed. OK leaves the edited row for the caller to
 * post.
 */
#include "client/editor/AddRecord.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateEdit>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QTextDocument>
#include <QToolBar>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "client/app/DM.h"
#include "client/app/DMServices.h"
#include "client/app/ImageSelector.h"
#include "client/app/WatchedFiles.h"
#include "client/editor/ExtractFiles.h"
#include "client/editor/FieldsSetup.h"
#include "client/editor/FilesFrame.h"
#include "client/forms/DBSpinEdit.h"
#include "client/forms/DataFieldLink.h"
#include "client/forms/PasswordGenerator.h"
#include "client/forms/SPINS.h"
#include "client/grid/DBDataGrid.h"
#include "core/common/FileUtils.h"
#include "core/common/Guids.h"
#include "core/common/SqlText.h"
#include "core/rpc/ngErrors.h"
#include "core/session/ClientUtils.h"
#include "core/session/SekvarClient.h"
#include "core/settings/CustomSettings.h"
#include "core/ui/EditTextForm.h"
#include "core/ui/MsgForm.h"
#include "core/ui/ProgressForm.h"
#include "platform/db/Field.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/SysPaths.h"
#include "platform/rtl/Wipe.h"
#include "platform/vcl/Desktop.h"
#include "platform/vcl/ModalSeam.h"

namespace kastelo
{

namespace
{

constexpr int M = 8;
constexpr int G = 6;
constexpr int kMinLabelColumn = 100;

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Replaces the first "%s" and doesn't scan the inserted text, so a file or field name that
// contains "%s" comes through unchanged. A pattern without the marker is returned as it is.
std::string Fmt1(const char* pattern, const std::string& a)
{
    std::string s = pattern;
    const auto p = s.find("%s");
    if (p != std::string::npos) s.replace(p, 2, a);
    return s;
}

// In one pass: a "%s" in the inserted texts (a field's name, the server's message) stays as it is.
std::string Fmt2(const char* pattern, const std::string& a, const std::string& b)
{
    return FormatMessage(pattern, {a, b});
}

// Day 0 of TDateTime, whose whole part counts days from here and whose fraction is the time of
// day. 45000.75 is 15 March 2023, 18:00.
const QDate kDateBase(1899, 12, 30);

// Overwrites the text buffer a line edit or a memo holds in place (the copy shares it), then
// empties the control; used for protected values when the editor closes.
void WipeShared(const QString& t)
{
    // constData() is essential: data() would detach the shared string, and the wipe would then hit
    // a fresh copy while the original stayed in memory. The isMutable() test leaves out strings
    // over static data, which can't be written to.
    if (!t.isEmpty() && t.data_ptr().isMutable())
        WipeMemory(const_cast<QChar*>(t.constData()), static_cast<size_t>(t.size()) * sizeof(QChar));
}

void WipeControlText(QWidget* W)
{
    auto wipe = [](const QString& t) { WipeShared(t); };
    if (auto* ed = qobject_cast<QLineEdit*>(W)) {
        // With signals on, emptying a control would run the handlers set up in BindText, and a
        // memo's handler would write the empty text into the record's field.
        const QSignalBlocker block(ed);
        wipe(ed->text());
        ed->setText(QString());
        ed->setToolTip(QString());
    } else if (auto* memo = qobject_cast<QPlainTextEdit*>(W)) {
        const QSignalBlocker block(memo);
        memo->clear();
        // The undo history of a document keeps removed text, so it is dropped too.
        memo->document()->clearUndoRedoStacks();
    }
}

// A time of day typed as H:MM or H:MM:SS.
bool ParseTimeText(const std::string& Text, TDateTime& Result)
{
    // The formats are tried in order and the first that fits the whole text wins. "18:00" fits the
    // second and gives 64800000 / 86400000 = 0.75, while "6:00 PM" falls through to the last and
    // gives the same fraction.
    for (const char* f : {"H:mm:ss", "H:mm", "h:mm:ss AP", "h:mm AP"}) {
        const QTime t = QTime::fromString(QString::fromStdString(Text), QString::fromLatin1(f));
        if (t.isValid()) {
            Result = t.msecsSinceStartOfDay() / 86400000.0;
            return true;
        }
    }
    return false;
}

QDate ToQDate(TDateTime v)
{
    // floor rather than a cast, so that a time before day 0 also lands on its own day: -0.5
    // belongs to day -1, not to day 0.
    return kDateBase.addDays(static_cast<qint64>(std::floor(v)));
}
TDateTime FromQDate(const QDate& d)
{
    return static_cast<TDateTime>(kDateBase.daysTo(d));
}

// Where a control sits on its tab at the designed height, and how it follows the tab's size.
struct TPlaced {
    QWidget* W;
    QRect Base;
    int Entry;
    bool FollowsBottom; // moves with the bottom of its entry's memo
    bool Grows;         // the memo itself
    int Anchor;         // 0 none, 1 stretch to the right, 2 keep the right distance
    int Right;          // distance to the tab's right edge at design time
};

} // namespace

// Lays out one field tab: right anchors and the memos sharing the free height.
class TFieldTab : public QWidget
{
public:
    explicit TFieldTab(QWidget* parent) : QWidget(parent) {}
    std::vector<TPlaced> Placed;
    int DesignWidth = 0;
    int Bottom = 0;
    int Memos = 0;

    void Place(QWidget* w, const QRect& r, int entry, int anchor, bool followsBottom = false,
               bool grows = false)
    {
        w->setGeometry(r);
        // The distance to the right edge is taken at design width, so DesignWidth must be final
        // before the first control is placed. With a width of 400 and a right edge at 391 it is
        // 400 - 391 - 1 = 8, and Relayout keeps those 8 pixels at any width.
        Placed.push_back({w, r, entry, followsBottom, grows, anchor, DesignWidth - r.right() - 1});
        if (grows) ++Memos;
    }

    // Shares the height left below the designed content equally among the memos and moves what
    // follows them down. With Bottom 300, height 380 and two memos, each grows by 40, the entries
    // between them move by 40 and those after the second by 80. Positions are worked out from Base
    // each time, so repeated resizing doesn't add up errors.
    void Relayout()
    {
        const int free = std::max(0, height() - Bottom);
        const int share = Memos > 0 ? free / Memos : 0;
        int offset = 0;
        int lastEntry = -1;
        bool entryGrows = false;
        for (const TPlaced& p : Placed) {
            // The offset grows when the next entry starts, so all controls of one entry must have
            // been placed one after another. Entries that came mixed would be moved more than
            // once.
            if (p.Entry != lastEntry) {
                if (entryGrows) offset += share;
                lastEntry = p.Entry;
                entryGrows = false;
                // A look ahead over the whole entry, because a memo's button is placed before the
                // memo itself.
                for (const TPlaced& q : Placed)
                    if (q.Entry == p.Entry && q.Grows) entryGrows = true;
            }
            QRect r = p.Base;
            r.translate(0, offset + (p.FollowsBottom ? share : 0));
            if (p.Grows) r.setHeight(r.height() + share);
            if (p.Anchor == 1) r.setRight(width() - p.Right - 1);
            if (p.Anchor == 2) r.moveRight(width() - p.Right - 1);
            p.W->setGeometry(r);
        }
    }

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        QWidget::resizeEvent(e);
        Relayout();
    }
};

// One id shared by the whole program, handed out by reference so that callers can assign to it.
// OpenUrlClick sets it.
std::string& LastOpenedRecordId()
{
    static std::string id;
    return id;
}

// Replaces each %%name%% by the value of that field in the current record. An opening marker
// without a closing one stays as text, and an unknown name raises. The search moves the cursor of
// Fields, so callers can't count on its row afterwards.
std::string ExpandFieldMacros(const std::string& Text, TDataSet& Records, TDataSet& Fields,
                              const std::string& DbId, const TServerCall& Call)
{
    TBusyCursor end;
    std::string s = Text;
    size_t pos = 0;
    while (true) {
        const size_t open = s.find("%%", pos);
        if (open == std::string::npos) break;
        const size_t close = s.find("%%", open + 2);
        if (close == std::string::npos) break;
        const std::string name = Trim(std::string_view(s).substr(open + 2, close - open - 2));
        if (name.empty()) {
            // Two markers side by side: the second one goes.
            s.erase(close, 2);
            // The surviving pair is stepped over, so it stands for a literal: "%%%%" becomes "%%"
            // and is not taken as the start of a name.
            pos = open + 2;
            continue;
        }
        if (!Fields.Locate("field_name", Variant(name), loCaseInsensitive))
            throw Exception(Fmt1(kMacroFieldNotFound, name));
        const int options = Fields.FieldByName("options").AsInteger();
        const std::string fieldId = Fields.FieldByName("field_id").AsString();
        std::string value;
        // The row may hold a mask in place of a protected value, so the real one is asked from the
        // server. An ordinary value comes from the record as it is displayed.
        if (options & foProtected) {
            if (!Call) throw Exception("No server connection.");
            const Variant v =
                Call("GetProtectedField",
                     {Variant(DbId), Variant(Records.FieldByName("record_id").AsString()), Variant(fieldId)});
            value = v.IsNull() || v.IsEmpty() ? std::string() : v.AsString();
        } else {
            TField* f = Records.FindField(GetRecordColumnName(fieldId, options));
            if (!f) throw Exception(Fmt1(kMacroFieldNotFound, name));
            value = f->DisplayText();
        }
        s.replace(open, close + 2 - open, value);
        // The search goes on behind the inserted value, so markers inside a value aren't expanded.
        // In "a/%%login%%/b" with the value "ann", positions 2 to 10 are replaced and the search
        // resumes at 5.
        pos = open + value.size();
    }
    return s;
}

TCheckedDateEdit::TCheckedDateEdit(QWidget* Parent) : QWidget(Parent)
{
    auto* lay = new QHBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    Check = new QCheckBox(this);
    Check->setObjectName("Check");
    Edit = new QDateEdit(this);
    Edit->setObjectName("Date");
    Edit->setCalendarPopup(true);
    Edit->setDisplayFormat("yyyy-MM-dd");
    lay->addWidget(Check);
    lay->addWidget(Edit, 1);
    // The date part follows the box, and OnChange is told about both. It is empty until the owner
    // sets it, so filling in the first value calls nothing.
    connect(Check, &QCheckBox::toggled, this, [this](bool) {
        Edit->setEnabled(Check->isChecked() && Check->isEnabled());
        if (OnChange) OnChange();
    });
    connect(Edit, &QDateEdit::dateChanged, this, [this](const QDate&) {
        if (OnChange) OnChange();
    });
}

bool TCheckedDateEdit::Checked() const
{
    return Check->isChecked();
}
void TCheckedDateEdit::SetChecked(bool V)
{
    Check->setChecked(V);
    // setChecked emits toggled only if the state changes. This line covers the other case, where
    // the date part would keep an enabled state that doesn't match the box.
    Edit->setEnabled(V && Check->isEnabled());
}
TDateTime TCheckedDateEdit::Date() const
{
    return FromQDate(Edit->date());
}
void TCheckedDateEdit::SetDate(TDateTime V)
{
    Edit->setDate(ToQDate(V));
}

TAddRecordForm::TAddRecordForm(QWidget* Owner, TCustomSettings* Settings)
    : TFormEx(Owner), settings_(Settings)
{
    setObjectName("AddRecordForm");
    setWindowTitle(tr(kNewRecordCaption));
    dsRecords.SetAutoEdit(false);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(M, M, M, M);
    Page = new QTabWidget(this);
    Page->setObjectName("Page");
    tabFiles = new QWidget();
    tabFiles->setObjectName("tabFiles");
    // The files page is added first, and the section pages are later inserted before it. It
    // therefore stays the last page, and loops over field tabs stop at count() - 1.
    Page->addTab(tabFiles, tr("Files"));
    CreateFilesTab();
    lay->addWidget(Page, 1);
    const auto dialogButtons = vcl::AddDialogButtons(*this, *lay);
    btOk = dialogButtons.Ok;
    btCancel = dialogButtons.Cancel;
    connect(btOk, &QPushButton::clicked, this, [this]() { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(Page, &QTabWidget::currentChanged, this, [this](int) { PageChange(); });
    resize(520, 380);
}

// The order matters. Callbacks are cut off first, then the hooks go back, protected text is wiped,
// and the links are released while the controls and the data source still exist.
TAddRecordForm::~TAddRecordForm()
{
    // The children outlive this part of the form: nothing of theirs calls back into it.
    Page->disconnect(this);
    frmFiles->gFiles->viewport()->removeEventFilter(this);
    frmFiles->gFiles->OnDataChange = nullptr;
    frmFiles->gFiles->OnEditorHide = nullptr;
    frmFiles->gFiles->OnDblClick = nullptr;
    if (hooked_)
        if (TDM* dm = TDM::Instance()) {
            // The hooks were saved in showEvent and are put back as they were. Editors open at the
            // same time therefore have to close in the reverse order of opening.
            dm->WatchedFiles().Hooks.RecordEditorOpen = oldEditorOpen_;
            dm->WatchedFiles().Hooks.AttachFile = oldAttachFile_;
        }
    // Protected values do not stay in the controls' buffers once the editor is gone.
    for (auto& e : fields_)
        if (e.Protected() && e.Editor) WipeControlText(e.Editor);
    // The links go before the controls and the data source.
    for (auto& e : fields_) {
        // The spin edit holds a plain pointer to the link, so it has to let go before the link is
        // destroyed.
        if (auto* sp = qobject_cast<TDBSpinEdit*>(e.Editor)) sp->SetFieldLink(nullptr);
        e.Link.reset();
    }
    if (settings_) {
        // An exception leaving a destructor would end the program, and a window position that
        // can't be saved isn't worth that.
        try {
            SavePosition(settings_, objectName().toStdString());
        } catch (...) {
        }
    }
}

void TAddRecordForm::FormCreate()
{
    SetBorderStyle(vcl::TBorderStyle::bsSizeable);
}

// The OK button's enabled state is the read-only switch of the whole form. EditRecord sets it
// before BuildEditors, and changing it later wouldn't update the controls already made.
bool TAddRecordForm::Editable() const
{
    return btOk->isEnabled();
}

// Today can be set to supply another current date. The reminder arithmetic and the empty pickers
// go through here so that they agree on the same day.
TDateTime TAddRecordForm::TodayDate() const
{
    return Today ? Today() : Date();
}

// Gives the first entry of that name, compared exactly, or null. The pointer goes into fields_, so
// it is good until BuildEditors runs again.
TEditFieldData* TAddRecordForm::EntryByName(const std::string& FieldName)
{
    for (auto& e : fields_)
        if (e.FieldName == FieldName) return &e;
    return nullptr;
}

// One pass over the definitions makes tabs and editors together. dsRecords must have its dataset
// already, with the row in edit or insert state if defaults are to be filled in. Fields is kept as
// a pointer for the macros, so it must outlive the form.
void TAddRecordForm::BuildEditors(int Mode, const std::string& DbId, TDataSet& Sections, TDataSet& Fields)
{
    mode_ = Mode;
    dbId_ = DbId;
    fieldDefs_ = &Fields;
    TDataSet* records = dsRecords.DataSet();
    if (!records) throw Exception("The record editor has no records dataset.");
    Fields.First();
    Sections.First();
    const QFontMetrics fm(font());
    const int minEditor = 50 * fm.horizontalAdvance('A');
    const int designTab = std::max(Page->width() - 8, 400);

    // Count the fields first so that the entries never move once controls point at them.
    int count = 0;
    for (Fields.First(); !Fields.Eof(); Fields.Next())
        ++count;
    fields_.clear();
    fields_.reserve(static_cast<size_t>(count));

    std::string lastSection;
    bool first = true;
    TFieldTab* tab = nullptr;
    int top = M, L = M, E = 0, maxRight = 0, maxTop = 0;
    for (Fields.First(); !Fields.Eof(); Fields.Next()) {
        const std::string sectionId = Fields.FieldByName("section_id").AsString();
        // A tab starts when the section id differs from the previous row's. Fields must therefore
        // arrive grouped by section, as an id that came back later would open a second tab.
        if (first || sectionId != lastSection) {
            first = false;
            lastSection = sectionId;
            if (!Sections.Locate("section_id", Variant(sectionId), 0)) throw Exception(kSectionIdNotFound);
            if (tab) pageBottoms_.push_back(top);
            tab = new TFieldTab(nullptr);
            tab->setObjectName(Q("tab" + std::to_string(Page->count())));
            tab->DesignWidth = designTab;
            Page->insertTab(Page->count() - 1, tab, Q(Sections.FieldByName("section_name").AsString()));
            top = M;
            // Label column over this section's fields.
            int W = 0;
            {
                // The width is measured with the same cursor that drives the outer loop, so the
                // position is saved and restored around it. Check boxes carry their own caption
                // and don't count.
                const TBookmark bm = Fields.GetBookmark();
                for (Fields.First(); !Fields.Eof(); Fields.Next()) {
                    if (Fields.FieldByName("section_id").AsString() != sectionId) continue;
                    if (Fields.FieldByName("data_type").AsInteger() == fdtCheckBox) continue;
                    W = std::max(W,
                                 fm.horizontalAdvance(Q(Fields.FieldByName("field_name").AsString() + ":")));
                }
                Fields.GotoBookmark(bm);
            }
            // A section of check boxes alone has no label column. Otherwise a widest label of 60
            // gives 100 + 8 = 108, and one of 140 gives 140 + 16 = 156.
            L = W == 0 ? M : (W < kMinLabelColumn ? kMinLabelColumn + M : W + 2 * M);
            E = designTab - L - M;
            // Too narrow a tab is widened rather than the editors squeezed. With a tab of 700 and
            // L at 108, E is 584; if 600 is needed, the design width becomes 716 and still leaves
            // the right margin of 8.
            if (E < minEditor) {
                tab->DesignWidth += minEditor - E;
                E = minEditor;
            }
            labelColumns_.push_back(L);
        }
        const int index = static_cast<int>(fields_.size());
        fields_.emplace_back();
        TEditFieldData& e = fields_.back();
        e.Index = index;
        // The new tab sits just before the Files tab, which makes it the last but one.
        e.PageIndex = Page->count() - 2;
        e.DataType = Fields.FieldByName("data_type").AsInteger();
        e.Options = Fields.FieldByName("options").AsInteger();
        e.FieldName = Fields.FieldByName("field_name").AsString();
        e.FieldId = Fields.FieldByName("field_id").AsString();
        e.Field = &records->FieldByName(GetRecordColumnName(e.FieldId, e.Options));
        if (e.DataType < fdtInteger || e.DataType > fdtCheckBox) throw Exception(kUnknownFieldType);
        // Defaults go into the field before its editor is made, so that the editor shows them and
        // the checks for empty values in CreateEditor see them.
        if (Mode == kModeNew) {
            const std::string def =
                GetFieldDefaultValue(Fields.FieldByName("default_value").AsVariant(), e.DataType);
            // A default the column cannot take (a malformed server text) is left out rather
            // than keeping the record from being created.
            if (!def.empty()) {
                try {
                    e.Field->SetAsString(def);
                } catch (const Exception&) {
                    e.Field->Clear();
                }
            }
        }
        const Variant dict = Fields.FieldByName("dict").AsVariant();
        CreateEditor(e, tab, top, L, E, dict);
        maxRight = std::max(maxRight, tab->DesignWidth);
        maxTop = std::max(maxTop, top);
    }
    if (tab) pageBottoms_.push_back(top);
    // pageBottoms_ has one entry per section in tab order, pushed when the next section began or
    // after the loop, so both share the index.
    for (int i = 0; i + 1 < Page->count(); ++i)
        if (auto* t = dynamic_cast<TFieldTab*>(Page->widget(i)))
            t->Bottom = pageBottoms_[static_cast<size_t>(i)];
    // The form fits the widest tab and the tallest one.
    // What the dialog needs around a tab's client area: margins, the page frame, the tab row and
    // the button row (the pages have no geometry before the dialog is shown).
    constexpr int kPageFrame = 4;
    const int frameW = 2 * M + 2 * kPageFrame;
    const int frameH =
        2 * M + 2 * kPageFrame + Page->tabBar()->sizeHint().height() + G + btOk->sizeHint().height();
    const int w = std::max(maxRight + frameW, 360);
    // maxTop ends with the gap G after the last entry, and M - G turns that into a full margin:
    // 300 becomes 302. The frame is added on top.
    const int h = std::max(maxTop + M - G + frameH, 200);
    setMinimumSize(w, h);
    resize(w, h);
    // No real height equals -1, so FormResize can't skip this first layout.
    lastHeight_ = -1;
    FormResize();
    // Loaded after the computed size so that a position the user left earlier takes precedence.
    if (settings_) LoadPosition(settings_, objectName().toStdString());
    if (Page->count() > 1) Page->setCurrentIndex(0);
    if (firstEditor_ && firstEditor_->isEnabled()) firstEditor_->setFocus();
}

// Makes the controls of one entry at height Top and moves Top below them. The handlers capture the
// entry's index, not E itself, and look the entry up in fields_ when they run. The switch sets the
// editor and its rectangle; label, protection and binding follow for all types in common.
void TAddRecordForm::CreateEditor(TEditFieldData& E, QWidget* TabW, int& Top, int L, int EditorWidth,
                                  const Variant& Dict)
{
    auto* tab = static_cast<TFieldTab*>(TabW);
    const QFontMetrics fm(font());
    const bool editable = Editable();
    const int idx = E.Index;
    const int checkHeight = fm.height() + 4;
    const int editHeight = QLineEdit().sizeHint().height();
    QRect er(L, Top, EditorWidth, editHeight);
    int anchor = 1;
    int companionBottom = 0;
    int extra = 0;
    bool isMemo = false;
    bool needsLabel = true;
    QString objName = Q("ed_" + E.FieldId);

    auto setTag = [idx](QWidget* w) { w->setProperty("Tag", idx); };

    switch (E.DataType) {
    case fdtInteger:
    case fdtFloat: {
        auto* sp = new TDBSpinEdit(tab);
        sp->SetValueType(E.DataType == fdtFloat ? TValueType::vtFloat : TValueType::vtInteger);
        // Numeric editors talk to the field through their own link, so BindText is not used for
        // them further down.
        E.Link = std::make_unique<TDataFieldLink>();
        E.Link->SetDataSource(&dsRecords);
        E.Link->SetDataField(E.Field->FieldName());
        sp->SetFieldLink(E.Link.get());
        if (!editable) sp->setReadOnly(true);
        er.setWidth(15 * fm.horizontalAdvance('0') + 24);
        anchor = 0;
        E.Editor = sp;
        break;
    }
    case fdtString: {
        if (E.Kind() == foKindMultiline) {
            auto* memo = new QPlainTextEdit(tab);
            memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            memo->setReadOnly(!editable);
            er.setHeight(4 * fm.lineSpacing() + 8);
            E.Editor = memo;
            isMemo = true;
            auto* bt = new QPushButton(tr("Edit..."), tab);
            bt->setObjectName(Q("btEdit_" + E.FieldId));
            bt->setToolTip(tr("Edit text in separate window"));
            bt->setEnabled(editable);
            setTag(bt);
            E.Button = bt;
            const int bh = btOk->sizeHint().height();
            // The button's lower edge lines up with the memo's, and followsBottom keeps it there
            // when the memo grows.
            tab->Place(bt, QRect(M, er.bottom() + 1 - bh, std::max(L - 2 * M, 40), bh), idx, 0, true);
            connect(bt, &QPushButton::clicked, this, [this, idx]() {
                TEditFieldData& e = fields_[static_cast<size_t>(idx)];
                auto f = vcl::CreateForm<TEditTextForm>(this);
                f->setWindowTitle(Q(e.FieldName));
                f->edText->setPlainText(static_cast<QPlainTextEdit*>(e.Editor)->toPlainText());
                if (f->ShowModal() == QDialog::Accepted) {
                    // The memo's own change handler carries the accepted text into the record, so
                    // nothing is written to the field here.
                    static_cast<QPlainTextEdit*>(e.Editor)->setPlainText(f->edText->toPlainText());
                }
            });
        } else if (E.Kind() == foKindDictionary) {
            auto* cb = new QComboBox(tab);
            cb->addItem(QString());
            const std::string dict = Dict.IsNull() || Dict.IsEmpty() ? std::string() : Dict.AsString();
            size_t p = 0;
            while (p < dict.size()) {
                // Cuts at either line-break character and skips empty pieces. For "a\r\nb" the
                // first cut adds "a", the empty piece between the two characters is dropped, and
                // "b" follows.
                size_t n = dict.find_first_of("\r\n", p);
                if (n == std::string::npos) n = dict.size();
                if (n > p) cb->addItem(Q(dict.substr(p, n - p)));
                p = n + 1;
            }
            cb->setEnabled(editable);
            er.setHeight(cb->sizeHint().height());
            // A stored value missing from the list (the list was edited since) is shown as an
            // extra item and kept until the user picks another one; it is never erased unasked.
            const QString v = Q(E.Field->AsString());
            if (!E.Field->IsNull() && !v.isEmpty() && cb->findText(v, Qt::MatchFixedString) < 0)
                cb->addItem(v);
            E.Editor = cb;
        } else {
            auto* ed = new QLineEdit(tab);
            ed->setReadOnly(!editable);
            if (E.Predefined() == rcUserName) {
                ed->setReadOnly(true);
                ed->setBackgroundRole(QPalette::Window);
            }
            if (E.Protected()) ed->setEchoMode(QLineEdit::Password);
            E.Editor = ed;
            const bool isUrl = E.Kind() == foKindUrl;
            if (isUrl || (E.Kind() == foKindRegular && E.Protected())) {
                const int side = er.height();
                // Makes room for a square button without moving the right edge. With a width of
                // 600 and a side of 24 the text gets 572, then come a gap of 4 and the button.
                er.setWidth(er.width() - side - M / 2);
                auto* bt = new QPushButton(isUrl ? QString(">") : QString("..."), tab);
                bt->setObjectName(Q((isUrl ? "btOpen_" : "btGenerate_") + E.FieldId));
                setTag(bt);
                E.Button = bt;
                tab->Place(bt, QRect(er.right() + 1 + M / 2, Top, side, side), idx, 2);
                if (isUrl) {
                    // An empty address starts with the bare prefix so that the user can type on.
                    // btOkClick counts it as empty for a required field and blanks it before
                    // closing.
                    if (editable && E.Field->AsString().empty() && !E.Protected())
                        E.Field->SetAsString(kBareWebPrefix);
                    connect(bt, &QPushButton::clicked, this,
                            [this, idx]() { OpenUrlClick(fields_[static_cast<size_t>(idx)]); });
                } else {
                    bt->setToolTip(tr("Generate password"));
                    connect(bt, &QPushButton::clicked, this,
                            [this, idx]() { GeneratePasswordClick(fields_[static_cast<size_t>(idx)]); });
                }
            }
            if (E.Predefined() == rcTitle && !titleEditor_) {
                titleEditor_ = ed;
                if (Images) {
                    imageSelector_ = new TImageSelector(tab, Images);
                    imageSelector_->setObjectName("ImageSelector");
                    imageSelector_->setEnabled(editable);
                    TDataSet* rec = dsRecords.DataSet();
                    TField* img = rec->FindField("image_id");
                    Images->PrepareImageSelector(*imageSelector_, dbId_,
                                                 img ? img->AsVariant() : Variant::Null(), 2);
                    imageSelector_->OnSelect = [this](TImageSelector&) { imageChosen_ = true; };
                    const QSize sz = imageSelector_->sizeHint();
                    QRect sr(L, Top, sz.width(), er.height());
                    // A selector taller than the line keeps its own height, and the text is moved
                    // down by half the difference to sit at its middle. With 32 against 24, extra
                    // is 8 and the text moves by 4.
                    if (sz.height() > er.height()) {
                        extra = sz.height() - er.height();
                        sr.setHeight(sz.height());
                        er.translate(0, extra / 2);
                    }
                    tab->Place(imageSelector_, sr, idx, 0);
                    er.setLeft(sr.right() + 1 + G);
                }
                connect(ed, &QLineEdit::textChanged, this, [this]() { UpdateCaption(); });
            }
        }
        break;
    }
    case fdtDateTime:
    case fdtDate: {
        // These two are for reading only. A line edit instead of a picker sends them through
        // BindText and keeps btOkClick from treating them as dates to store.
        if (E.Predefined() == rcTimeCreated || E.Predefined() == rcTimeModified) {
            auto* ed = new QLineEdit(tab);
            ed->setReadOnly(true);
            ed->setBackgroundRole(QPalette::Window);
            E.Editor = ed;
            break;
        }
        anchor = 0;
        auto* dp = new TCheckedDateEdit(tab);
        dp->setEnabled(editable);
        const int pw = 2 * fm.horizontalAdvance(QDate::currentDate().toString("yyyy-MM-dd") + "0") + 24;
        er.setWidth(pw);
        er.setHeight(std::max(editHeight, dp->sizeHint().height()));
        E.Editor = dp;
        // A reminder shows the same date twice, as a day and as a number of days from today.
        // ReminderDateChange and DaysChange keep the two in step.
        if (E.Kind() == foKindReminder) {
            auto* in = new QLabel(tr("in:"), tab);
            const int inX = er.right() + 1 + M;
            tab->Place(in, QRect(inX, Top, fm.horizontalAdvance(in->text()) + 2, er.height()), idx, 0);
            auto* days = new TXSpinEdit(tab);
            days->setObjectName(Q("days_" + E.FieldId));
            days->SetMinValue(0);
            days->SetMaxValue(100000);
            const int dx = inX + fm.horizontalAdvance(in->text()) + 2 + M;
            const int dw = 8 * fm.horizontalAdvance('0') + 24;
            tab->Place(days, QRect(dx, Top, dw, er.height()), idx, 0);
            auto* lb = new QLabel(tr("days"), tab);
            tab->Place(lb, QRect(dx + dw + M, Top, fm.horizontalAdvance(lb->text()) + 2, er.height()), idx,
                       0);
            E.Companion = days;
            setTag(days);
            if (editable) {
                connect(days, &TXCustomSpinEdit::Change, this,
                        [this, idx]() { DaysChange(fields_[static_cast<size_t>(idx)]); });
            } else {
                days->setEnabled(false);
            }
        } else if (E.DataType == fdtDateTime) {
            auto* te = new QLineEdit(tab);
            te->setObjectName(Q("time_" + E.FieldId));
            const int tw = 12 * fm.horizontalAdvance('0') + 8;
            tab->Place(te, QRect(er.right() + 1 + M, Top, tw, er.height()), idx, 0);
            E.Companion = te;
            te->setReadOnly(!editable);
            setTag(te);
        }
        // The value goes in before OnChange is set. The direct call below then brings the
        // companion in line once: the day count of a reminder, or the enabled state of the time
        // box.
        ShowPickerValue(E);
        dp->OnChange = [this, idx]() {
            TEditFieldData& e = fields_[static_cast<size_t>(idx)];
            if (e.Kind() == foKindReminder)
                ReminderDateChange(e);
            else if (e.DataType == fdtDateTime)
                DateTimeChange(e);
        };
        if (editable) dp->OnChange();
        break;
    }
    case fdtCheckBox: {
        auto* cb = new QCheckBox(Q(E.FieldName), tab);
        er = QRect(L, Top, EditorWidth, checkHeight);
        cb->setEnabled(editable);
        // An empty check box field gets "0" at once, so a box left unticked is stored as a
        // definite "no" even if the user doesn't touch it.
        if (editable && E.Field->IsNull()) E.Field->SetAsString("0");
        E.Editor = cb;
        needsLabel = false;
        break;
    }
    default:
        throw Exception(kUnknownFieldType);
    }

    E.Editor->setObjectName(objName);
    setTag(E.Editor);
    tab->Place(E.Editor, er, idx, anchor, false, isMemo);
    if (!firstEditor_ && E.Editor->focusPolicy() != Qt::NoFocus) firstEditor_ = E.Editor;
    // Remembers the first editor worth typing in, skipping the predefined fields that can't be
    // edited. The protection rules below may still disable it, so PageChange checks again before
    // giving it the focus.
    if (!tab->property("FirstEditor").isValid() && E.Editor->isEnabled() && E.Predefined() != rcTimeCreated &&
        E.Predefined() != rcTimeModified && E.Predefined() != rcUserName)
        tab->setProperty("FirstEditor", QVariant::fromValue(static_cast<QObject*>(E.Editor)));
    if (!editable) E.Editor->setBackgroundRole(QPalette::Window);

    if (needsLabel) {
        auto* lb = new QLabel(Q(E.FieldName + ":"), tab);
        lb->setTextFormat(Qt::PlainText);
        setTag(lb);
        E.Label = lb;
        const int lh = fm.height();
        // Beside a memo the label stands near the top; beside a single line it is centred. For a
        // line of 24 and a label of 16 it starts 4 pixels lower.
        const int ly = isMemo ? Top + G / 2 : er.top() + (er.height() - lh) / 2;
        tab->Place(lb, QRect(M, ly, std::max(L - M, fm.horizontalAdvance(lb->text()) + 2), lh), idx, 0);
    }

    // Protected values: the "Show" box.
    if (E.DataType == fdtString && E.Protected()) {
        auto* show = new QCheckBox(Q(Fmt1("Show '%s'", E.FieldName)), tab);
        show->setObjectName(Q("show_" + E.FieldId));
        setTag(show);
        E.Companion = show;
        tab->Place(show, QRect(L, er.bottom() + 1 + G, EditorWidth, checkHeight), idx, 1, isMemo);
        companionBottom = er.bottom() + 1 + G + checkHeight;
        connect(show, &QCheckBox::clicked, this,
                [this, idx](bool) { ShowProtectedClick(fields_[static_cast<size_t>(idx)]); });
        const bool isNull = E.Field->IsNull();
        // A fetch is pointless for a new record, for an empty value, and for a value already
        // changed in this row. In the remaining cases the row still has what the server sent in
        // place of the real text. A copy's old values don't count as known.
        E.ValueKnown =
            mode_ == kModeNew || isNull || (mode_ == kModeEdit && !(E.Field->Value() == E.Field->OldValue()));
        // A memo has no password mode, so a value that is already known is on view from the start
        // and the box has nothing left to switch.
        if (isMemo && E.ValueKnown) {
            show->setChecked(true);
            show->setEnabled(false);
        }
        const bool empty = isNull || E.Field->AsString().empty();
        // Without the right to view, a stored value can't be typed over either. An empty one stays
        // open, so that such a user can still enter a first value.
        if (E.Editor->isEnabled() && !(FCanViewProtected || empty)) {
            E.Editor->setEnabled(false);
        }
        if (show->isEnabled()) show->setEnabled(FCanViewProtected || (empty && editable));
        if (E.Button && E.Kind() != foKindUrl) E.Button->setEnabled(editable && (FCanViewProtected || empty));
        // Every protected editor: its shown text must never reach the PRIMARY selection.
        E.Editor->installEventFilter(this);
        // A text area gets its mouse events on the viewport and its keys on the widget itself, so
        // both need the filter.
        if (auto* memo = qobject_cast<QPlainTextEdit*>(E.Editor)) memo->viewport()->installEventFilter(this);
    }

    // Spin edits already have their link and pickers are read on OK. Everything else, including
    // the read-only times, is bound as text.
    if (E.DataType == fdtString ||
        (E.DataType >= fdtDateTime && !dynamic_cast<TCheckedDateEdit*>(E.Editor)) ||
        E.DataType == fdtCheckBox)
        BindText(E);
    // Both calls read the editor's text, so they have to come after the binding has filled it.
    if (E.DataType == fdtString && E.Kind() == foKindUrl) UrlChange(E);
    if (titleEditor_ == E.Editor) UpdateCaption();

    int bottom = std::max(er.bottom() + 1, companionBottom);
    Top = bottom + extra + G;
    (void)extra;
}

// Ties an editor to its field in both directions: the link calls ShowValue when the field changes,
// and the control's signals call WriteValue. The Writing flag in the entry stops one direction
// from setting off the other.
void TAddRecordForm::BindText(TEditFieldData& E)
{
    E.Link = std::make_unique<TDataFieldLink>();
    E.Link->SetDataSource(&dsRecords);
    E.Link->SetDataField(E.Field->FieldName());
    const int idx = E.Index;
    E.Link->OnDataChange = [this, idx]() { ShowValue(fields_[static_cast<size_t>(idx)]); };
    // Shown before the signals are connected. Otherwise merely displaying a stored protected value
    // would mark it as known, and the real one would not be fetched.
    ShowValue(E);
    if (auto* ed = qobject_cast<QLineEdit*>(E.Editor)) {
        // textEdited fires for the user's input alone, so text set by code isn't written back. The
        // textChanged handler below covers both sources, which is what the known mark and the URL
        // button need.
        connect(ed, &QLineEdit::textEdited, this, [this, idx](const QString& t) {
            TEditFieldData& e = fields_[static_cast<size_t>(idx)];
            WriteValue(e, t.toStdString());
        });
        connect(ed, &QLineEdit::textChanged, this, [this, idx](const QString&) {
            TEditFieldData& e = fields_[static_cast<size_t>(idx)];
            if (e.Protected() && Editable()) MarkProtectedKnown(e, false);
            if (e.Kind() == foKindUrl) UrlChange(e);
        });
    } else if (auto* memo = qobject_cast<QPlainTextEdit*>(E.Editor)) {
        connect(memo, &QPlainTextEdit::textChanged, this, [this, idx]() {
            TEditFieldData& e = fields_[static_cast<size_t>(idx)];
            // A memo has no signal for user edits alone, so the flag has to tell its own refresh
            // from typing.
            if (e.Writing) return;
            if (e.Protected() && Editable()) MarkProtectedKnown(e, false);
            WriteValue(e, static_cast<QPlainTextEdit*>(e.Editor)->toPlainText().toStdString());
        });
    } else if (auto* cb = qobject_cast<QComboBox*>(E.Editor)) {
        connect(cb, &QComboBox::currentIndexChanged, this, [this, idx](int) {
            TEditFieldData& e = fields_[static_cast<size_t>(idx)];
            WriteValue(e, static_cast<QComboBox*>(e.Editor)->currentText().toStdString());
        });
    } else if (auto* ch = qobject_cast<QCheckBox*>(E.Editor)) {
        connect(ch, &QCheckBox::toggled, this,
                [this, idx](bool on) { WriteValue(fields_[static_cast<size_t>(idx)], on ? "1" : "0"); });
    }
}

void TAddRecordForm::ShowValue(TEditFieldData& E)
{
    if (E.Writing || !E.Editor) return;
    E.Writing = true;
    const std::string v = E.Field->IsNull()         ? std::string()
                          : E.DataType == fdtString ? E.Field->AsString()
                                                    : E.Field->DisplayText();
    if (auto* ed = qobject_cast<QLineEdit*>(E.Editor)) {
        // Setting equal text would still move the cursor to the end, so it is set only when it
        // differs.
        if (ed->text() != Q(v)) {
            // A protected value's old text does not stay behind in the released buffer.
            if (E.Protected()) WipeShared(ed->text());
            ed->setText(Q(v));
        }
    } else if (auto* memo = qobject_cast<QPlainTextEdit*>(E.Editor)) {
        if (memo->toPlainText() != Q(v)) memo->setPlainText(Q(v));
    } else if (auto* cb = qobject_cast<QComboBox*>(E.Editor)) {
        const int i = cb->findText(Q(v), Qt::MatchFixedString);
        // Text that isn't in the list selects the blank item at index 0. CreateEditor adds a
        // stored value missing from the list, so this is chiefly the case of an empty field.
        cb->setCurrentIndex(i < 0 ? 0 : i);
    } else if (auto* ch = qobject_cast<QCheckBox*>(E.Editor)) {
        ch->setChecked(!E.Field->IsNull() && E.Field->AsString() == "1");
    }
    E.Writing = false;
}

void TAddRecordForm::WriteValue(TEditFieldData& E, const std::string& Text)
{
    if (E.Writing) return;
    TDataSet* ds = dsRecords.DataSet();
    // A record shown for viewing isn't in edit state. Changes made by code in its controls are
    // dropped here instead of raising an error from the dataset.
    if (!ds || (ds->State() != TDataSetState::dsEdit && ds->State() != TDataSetState::dsInsert)) return;
    E.Writing = true;
    try {
        // Writing is up so that the field's change notice doesn't refresh the control under the
        // user's cursor. It has to come down on an error as well, or the entry would stop reacting
        // for good.
        E.Field->SetAsString(Text);
    } catch (...) {
        E.Writing = false;
        throw;
    }
    E.Writing = false;
}

std::string TAddRecordForm::EditorText(const TEditFieldData& E) const
{
    if (auto* ed = qobject_cast<QLineEdit*>(E.Editor)) return ed->text().toStdString();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(E.Editor)) return memo->toPlainText().toStdString();
    if (auto* cb = qobject_cast<QComboBox*>(E.Editor)) return cb->currentText().toStdString();
    return E.Field->AsString();
}

void TAddRecordForm::ShowPickerValue(TEditFieldData& E)
{
    auto* dp = static_cast<TCheckedDateEdit*>(E.Editor);
    // Date entries use ValueKnown as a guard against re-entry, not as a mark for fetched values.
    // While it is up, the reminder handlers return at once.
    E.ValueKnown = true;
    if (E.Field->IsNull()) {
        // An empty date shows today with the box unticked. Ticking it thus starts from a sensible
        // day, and btOkClick stores null as long as it stays unticked.
        dp->SetDate(TodayDate());
        dp->SetChecked(false);
    } else {
        const TDateTime v = E.Field->AsDateTime();
        dp->SetDate(v);
        dp->SetChecked(true);
        if (auto* te = qobject_cast<QLineEdit*>(E.Companion)) {
            const double frac = v - std::floor(v);
            // A time of exactly midnight can't be told from no time, so the box is left blank.
            // btOkClick reads a blank box as midnight again, and the value survives.
            if (frac > 0) te->setText(Q(TimeToStr(v)));
        }
    }
    E.ValueKnown = false;
}

void TAddRecordForm::ReminderDateChange(TEditFieldData& E)
{
    if (E.ValueKnown) return;
    E.ValueKnown = true;
    auto* dp = static_cast<TCheckedDateEdit*>(E.Editor);
    auto* days = static_cast<TXSpinEdit*>(E.Companion);
    days->setEnabled(dp->Checked());
    // Both sides are cut to whole days before subtracting: a date of day 45010 seen at 45000.75 is
    // 10 days away, not 9.25. The guard keeps this new count from setting the date in turn.
    days->SetValue(dp->Checked() ? std::floor(dp->Date()) - std::floor(TodayDate()) : 0);
    E.ValueKnown = false;
}

void TAddRecordForm::DaysChange(TEditFieldData& E)
{
    if (E.ValueKnown) return;
    E.ValueKnown = true;
    auto* dp = static_cast<TCheckedDateEdit*>(E.Editor);
    auto* days = static_cast<TXSpinEdit*>(E.Companion);
    // The reverse of ReminderDateChange: today's day number plus the count. With today at 45000
    // and 10 typed, the picker goes to day 45010.
    dp->SetDate(std::floor(TodayDate()) + days->Value());
    E.ValueKnown = false;
}

void TAddRecordForm::DateTimeChange(TEditFieldData& E)
{
    auto* dp = static_cast<TCheckedDateEdit*>(E.Editor);
    if (E.Companion) E.Companion->setEnabled(dp->Checked());
}

void TAddRecordForm::UpdateCaption()
{
    if (!titleEditor_) return;
    const std::string t = Trim(static_cast<QLineEdit*>(titleEditor_)->text().toStdString());
    setWindowTitle(t.empty() ? tr(kNewRecordCaption) : Q(t));
}

void TAddRecordForm::UrlChange(TEditFieldData& E)
{
    if (!E.Button) return;
    const std::string t = Trim(EditorText(E));
    const auto* show = qobject_cast<QCheckBox*>(E.Companion);
    QString hint;
    // The hint doubles as the state: no hint means nothing to open, and the button is disabled. A
    // protected address gets none until it is shown, so the tooltip doesn't give it away.
    if (!(t.empty() || t == kBareWebPrefix || (E.Protected() && show && !show->isChecked())))
        hint = Q(Fmt1("Open %s", t));
    E.Button->setToolTip(hint);
    E.Button->setEnabled(!hint.isEmpty());
}

void TAddRecordForm::OpenUrlClick(TEditFieldData& E)
{
    TDataSet* rec = dsRecords.DataSet();
    LastOpenedRecordId() = rec->FieldByName("record_id").AsString().substr(0, 26);
    // Opens what the editor shows, not what is stored. Macros are expanded just before opening, so
    // the address in the record keeps them.
    const std::string url = ExpandFieldMacros(Trim(EditorText(E)), *rec, *fieldDefs_, dbId_, ServerCall);
    OpenURLOrFile(url);
}

// Notes that the entry's text is now the user's own or the real one, so no later step fetches over
// it. Clear empties the editor first, for a key typed over a hidden value. The first call does the
// work and later ones return at once.
void TAddRecordForm::MarkProtectedKnown(TEditFieldData& E, bool Clear)
{
    if (E.ValueKnown) return;
    if (Clear) {
        if (auto* ed = qobject_cast<QLineEdit*>(E.Editor)) {
            WipeShared(ed->text());
            ed->clear();
        } else if (auto* memo = qobject_cast<QPlainTextEdit*>(E.Editor)) {
            memo->clear();
        }
    }
    E.ValueKnown = true;
    if (auto* show = qobject_cast<QCheckBox*>(E.Companion)) {
        if (qobject_cast<QPlainTextEdit*>(E.Editor)) {
            // The new text in a memo is readable anyway, so the box is ticked and locked. A line
            // edit still has its password mode to switch and gets the box enabled instead.
            show->setChecked(true);
            show->setEnabled(false);
        } else {
            show->setEnabled(true);
        }
    }
}

void TAddRecordForm::FetchProtectedValue(TEditFieldData& E)
{
    TBusyCursor end;
    if (!ServerCall) throw Exception("No server connection.");
    TDataSet* rec = dsRecords.DataSet();
    const Variant v =
        ServerCall("GetProtectedField",
                   {Variant(dbId_), Variant(rec->FieldByName("record_id").AsString()), Variant(E.FieldId)});
    E.FetchedValue = v;
    // A record open for viewing is in browse state, where a field can't be set. It is put in edit
    // state just for this value and posted again, on failure too, so that it is left as it was
    // found.
    const bool browse = rec->State() == TDataSetState::dsBrowse;
    if (browse) rec->Edit();
    try {
        E.Field->SetAsVariant(v);
    } catch (...) {
        if (browse) rec->Post();
        throw;
    }
    if (browse) rec->Post();
    // Kept as the column gives it back: the reply's string type (single-byte text from the wire)
    // differs from the column's, and OK compares the two with their types.
    E.FetchedValue = E.Field->AsVariant();
    E.ValueKnown = true;
}

void TAddRecordForm::ShowProtectedClick(TEditFieldData& E)
{
    auto* show = static_cast<QCheckBox*>(E.Companion);
    auto* ed = qobject_cast<QLineEdit*>(E.Editor);
    // Hiding only switches the display. ValueKnown stays set, so showing the value again takes no
    // second call to the server.
    if (!show->isChecked()) {
        if (ed) ed->setEchoMode(QLineEdit::Password);
        if (E.Kind() == foKindUrl) UrlChange(E);
        return;
    }
    if (!E.ValueKnown) {
        try {
            FetchProtectedValue(E);
        } catch (...) {
            // The box is unticked because nothing was shown. The handler hangs on clicked, which
            // setChecked doesn't emit, so it isn't run again.
            show->setChecked(false);
            ShowCurrentException();
            return;
        }
    }
    if (ed) {
        ed->setEchoMode(QLineEdit::Normal);
        ed->selectAll();
        TakeBackPrimary(E);
    } else {
        // A memo can't hide its text again, so its box stays ticked and locked after the first
        // use.
        show->setEnabled(false);
    }
    if (E.Editor->isEnabled()) E.Editor->setFocus();
    // The open button of a URL follows the box; the generate button of a plain protected text
    // keeps its hint and state.
    if (E.Kind() == foKindUrl) UrlChange(E);
}

void TAddRecordForm::GeneratePasswordClick(TEditFieldData& E)
{
    auto f = vcl::CreateForm<TPasswordGeneratorForm>(this, settings_);
    if (f->ShowModal() != QDialog::Accepted) return;
    // Marked before the field is set, as the generated text replaces the stored one. Otherwise
    // ticking "Show" or saving a copy could fetch the old value over it.
    E.ValueKnown = true;
    std::string pw = f->edGenPassword->text().toStdString();
    try {
        E.Field->SetAsString(pw);
    } catch (...) {
        // The local copy is overwritten on both ways out, before the error travels on or the
        // method goes on.
        WipeString(pw);
        throw;
    }
    WipeString(pw);
    if (E.Companion) E.Companion->setEnabled(true);
}

bool TAddRecordForm::eventFilter(QObject* Watched, QEvent* Event)
{
    // The hint about an updated file stays for at least a second, then goes at the next mouse move
    // over the list. A time of 0 means that no hint is up.
    if (Event->type() == QEvent::MouseMove && hintShownAt_ != 0 && Watched == frmFiles->gFiles->viewport() &&
        TicksSince(hintShownAt_, GetTickCount()) > 1000) {
        QToolTip::hideText();
        hintShownAt_ = 0;
    }
    if (Event->type() == QEvent::KeyPress && Editable()) {
        for (auto& e : fields_) {
            if (e.Editor != Watched || !e.Protected()) continue;
            auto* k = static_cast<QKeyEvent*>(Event);
            if (k->key() == Qt::Key_Escape) {
                btCancel->click();
                return true;
            }
            // Only a key that edits the text replaces the hidden value: Tab, Enter and other keys
            // that move on carry a control character as their text.
            const QString typed = k->text();
            const bool edits =
                (!typed.isEmpty() && typed.at(0).isPrint() &&
                 !(k->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) ||
                k->key() == Qt::Key_Backspace || k->key() == Qt::Key_Delete;
            // The hidden text is emptied before the editor sees the key, so the typed character
            // starts a new value instead of being added to the old one. Once the value is known
            // this does nothing, and later keys edit normally.
            if (edits) MarkProtectedKnown(e, true);
            break;
        }
    }
    if (!inSelectionEvent_ && SelectionEvent(Event->type()))
        for (auto& e : fields_) {
            if (!e.Protected()) continue;
            auto* memo = qobject_cast<QPlainTextEdit*>(e.Editor);
            if (e.Editor != Watched && !(memo && memo->viewport() == Watched)) continue;
            // The editor handles the event itself; a selection it offered as PRIMARY (shown
            // text selected with the mouse or the keyboard) is taken back before the event loop
            // can serve another program's request for it.
            inSelectionEvent_ = true;
            struct TEnd {
                bool& flag;
                ~TEnd() { flag = false; }
            } end{inSelectionEvent_};
            // The event is delivered from here so that there is a moment right after the editor
            // has handled it. Sending it runs this filter again, and inSelectionEvent_ lets that
            // inner pass through. Returning true then keeps the event from being delivered twice.
            QCoreApplication::sendEvent(Watched, Event);
            TakeBackPrimary(e);
            return true;
        }
    return TFormEx::eventFilter(Watched, Event);
}

// The events that may make an editor offer a selection: mouse, keys, and focus, since a line edit
// can select its text when it is tabbed into.
bool TAddRecordForm::SelectionEvent(QEvent::Type T)
{
    switch (T) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::FocusIn:
        return true;
    default:
        return false;
    }
}

void TAddRecordForm::TakeBackPrimary(const TEditFieldData& E)
{
    QClipboard* cb = QGuiApplication::clipboard();
    // PRIMARY exists only on some window systems, and a selection that belongs to another program
    // is left alone.
    if (!cb->supportsSelection() || !cb->ownsSelection()) return;
    const QMimeData* m = cb->mimeData(QClipboard::Selection);
    if (!m || !m->hasText()) return;
    const QString offered = m->text();
    const QString text = EditorQText(E);
    // Compares by content: "cret" offered while the editor holds "secret42" is cleared. A
    // selection made elsewhere in this program stays unless its text also occurs in this value.
    if (!offered.isEmpty() && text.contains(offered)) cb->clear(QClipboard::Selection);
}

QString TAddRecordForm::EditorQText(const TEditFieldData& E)
{
    if (auto* ed = qobject_cast<QLineEdit*>(E.Editor)) return ed->text();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(E.Editor)) return memo->toPlainText();
    return {};
}

void TAddRecordForm::FocusEntry(TEditFieldData& E, QWidget* W)
{
    // The page is switched first, because a control on a hidden page can't take the keyboard focus
    // at once.
    Page->setCurrentIndex(E.PageIndex);
    if (W && W->isEnabled()) W->setFocus();
}

// Brings the row up to date, checks it field by field and closes the form. On a problem it goes to
// the entry concerned and returns with the form still open; what was written for earlier fields
// stays in the row and is written again by the next OK.
void TAddRecordForm::btOkClick()
{
    btOk->setFocus();
    // Leaving the editor posts its pending text also when the window has no focus to move.
    for (auto& e : fields_)
        if (auto* sp = qobject_cast<TDBSpinEdit*>(e.Editor)) sp->CommitEdit();
    TDataSet* rec = dsRecords.DataSet();
    for (auto& e : fields_) {
        // 1. Dates.
        if ((e.DataType == fdtDateTime || e.DataType == fdtDate) && e.Predefined() != rcTimeCreated &&
            e.Predefined() != rcTimeModified) {
            auto* dp = static_cast<TCheckedDateEdit*>(e.Editor);
            if (!dp->Checked()) {
                e.Field->Clear();
            } else {
                // The day comes from the picker and the time is added as a fraction: 45000 with
                // "18:00" gives 45000.75. A reminder has no time box, its companion is the day
                // count, so it is stored as a whole day.
                TDateTime v = std::floor(dp->Date());
                if (e.DataType == fdtDateTime && e.Kind() != foKindReminder) {
                    auto* te = static_cast<QLineEdit*>(e.Companion);
                    const std::string t = Trim(te->text().toStdString());
                    if (!t.empty()) {
                        TDateTime tm = 0;
                        if (!ParseTimeText(t, tm)) {
                            FocusEntry(e, te);
                            MsgBox(Fmt1(kInvalidFieldValue, e.FieldName), MB_ICONERROR);
                            return;
                        }
                        v += tm;
                    }
                }
                e.Field->SetAsDateTime(v);
            }
        }
        // 2. A copy carries the real protected values.
        if (mode_ == kModeCopy && e.Protected() && !e.ValueKnown) {
            try {
                FetchProtectedValue(e);
                if (qobject_cast<QPlainTextEdit*>(e.Editor))
                    if (auto* show = qobject_cast<QCheckBox*>(e.Companion)) show->setChecked(true);
            } catch (...) {
                const std::string err = ExceptionMessage(std::current_exception());
                ResetWaitCursor();
                if (MsgBox(Fmt2(kProtectedFetchFailed, e.FieldName, err), MB_YESNO | MB_ICONWARNING) != IDYES)
                    return;
                e.Field->Clear();
                // Marked as known so that another OK, after a different field was refused, doesn't
                // ask about this one again.
                e.ValueKnown = true;
            }
        }
        // 3. An unchanged fetched value is not sent back.
        if (mode_ == kModeEdit && !e.FetchedValue.IsEmpty() && !e.FetchedValue.IsNull() &&
            VarEquals(e.Field->AsVariant(), e.FetchedValue))
            e.Field->SetValue(e.Field->OldValue());
        // 4. Required fields.
        if (e.Options & foRequired) {
            // Looks at the field after the steps above have settled it, not at the control. Blanks
            // alone count as empty, and so does an address that is still just the prefix.
            const std::string t = e.Field->IsNull() ? std::string() : Trim(e.Field->AsString());
            if (e.Field->IsNull() || t.empty() || (e.Kind() == foKindUrl && t == kBareWebPrefix)) {
                FocusEntry(e, e.Editor);
                MsgBox(Fmt1(kFieldMustHaveValue, e.FieldName), MB_ICONERROR);
                return;
            }
        }
    }
    // Done once all checks have passed, so a refused OK leaves the prefix in the editor for the
    // user to type on.
    for (auto& e : fields_)
        if (e.DataType == fdtString && e.Kind() == foKindUrl && !e.Field->IsNull() &&
            Trim(e.Field->AsString()) == kBareWebPrefix)
            e.Field->SetAsString("");
    // Only an image the user picked is written: the selector shows an id it does not know (its
    // database's images not loaded, or the image deleted since) as the default image.
    if (imageSelector_ && Images && imageChosen_) {
        if (TField* f = rec->FindField("image_id")) f->SetAsVariant(imageSelector_->SelectedId);
        if (TField* f = rec->FindField("image_index"))
            f->SetAsInteger(Images->GetImageIndex(imageSelector_->SelectedId, 2));
    }
    QApplication::processEvents();
    accept();
}

void TAddRecordForm::ShowAgain()
{
    // OK put unchanged fetched values back to the stored mask; the editor shown again shows the
    // plain values the user saw.
    TDataSet* rec = dsRecords.DataSet();
    // Without an open edit the row takes no input, and there is nothing to show again.
    if (!rec || (rec->State() != TDataSetState::dsEdit && rec->State() != TDataSetState::dsInsert)) return;
    // Only the editors show them again: the column keeps the stored value, so that the change
    // log of the row (posted by the failed save) gets no change of that field.
    for (auto& e : fields_) {
        if (mode_ != kModeEdit || e.FetchedValue.IsEmpty() || e.FetchedValue.IsNull() ||
            !(e.Field->Value() == e.Field->OldValue()))
            continue;
        const QString plain = Q(VarToStr(e.FetchedValue));
        // Writing is up while the text is set, so a memo's change handler doesn't carry the plain
        // value into the column.
        e.Writing = true;
        if (auto* ed = qobject_cast<QLineEdit*>(e.Editor))
            ed->setText(plain);
        else if (auto* memo = qobject_cast<QPlainTextEdit*>(e.Editor))
            memo->setPlainText(plain);
        e.Writing = false;
    }
}

void TAddRecordForm::PageChange()
{
    QWidget* tab = Page->currentWidget();
    // While the tab widget itself has the focus, it stays there, so that the user can go on
    // through the tabs with the arrow keys.
    if (!tab || Page->hasFocus()) return;
    if (auto* w = qobject_cast<QWidget*>(tab->property("FirstEditor").value<QObject*>()))
        if (w->isEnabled()) w->setFocus();
}

void TAddRecordForm::FormResize()
{
    // Only the height matters here, because it decides how the memos grow. A change of width
    // reaches each tab through its own resize event.
    if (height() == lastHeight_) return;
    for (int i = 0; i + 1 < Page->count(); ++i)
        if (auto* t = dynamic_cast<TFieldTab*>(Page->widget(i))) t->Relayout();
    lastHeight_ = height();
}

void TAddRecordForm::showEvent(QShowEvent* Event)
{
    TFormEx::showEvent(Event);
    // Set on showing, not in the constructor, because the rights are handed over in between.
    setAcceptDrops(FCanManageFiles);
    if (!hooked_)
        if (TDM* dm = TDM::Instance()) {
            // A watched attachment that changed while the editor is open is attached here.
            auto& hooks = dm->WatchedFiles().Hooks;
            oldEditorOpen_ = hooks.RecordEditorOpen;
            oldAttachFile_ = hooks.AttachFile;
            hooks.RecordEditorOpen = [] { return true; };
            // The hook is stored outside the form, so it holds a QPointer, which turns null when
            // the form is destroyed. A late call then does nothing.
            QPointer<TAddRecordForm> self(this);
            hooks.AttachFile = [self](const std::string& FileName) {
                if (self) self->RunFileAction([&] { self->AttachFiles({FileName}, true); });
            };
            hooked_ = true;
        }
    if (Page->currentWidget() != tabFiles && titleEditor_ && titleEditor_->isEnabled())
        titleEditor_->setFocus();
}

void TAddRecordForm::resizeEvent(QResizeEvent* Event)
{
    TFormEx::resizeEvent(Event);
    FormResize();
}

// ---------------------------------------------------------------------------------------------
// The Files tab

void TAddRecordForm::CreateFilesTab()
{
    auto* lay = new QVBoxLayout(tabFiles);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    tbFiles = new QToolBar(tabFiles);
    tbFiles->setObjectName("tbFiles");
    tbFiles->setToolButtonStyle(Qt::ToolButtonTextOnly);
    lay->addWidget(tbFiles);
    // The list's column layout lives in the main window's own section.
    TSettingsSection* layout = nullptr;
    if (TDM* dm = TDM::Instance(); dm && dm->WindowSection) layout = dm->WindowSection();
    frmFiles = new TfrmFiles(tabFiles, layout);
    lay->addWidget(frmFiles, 1);
    auto action = [this](const char* name, const char* caption, const QKeySequence& key,
                         void (TAddRecordForm::*run)()) {
        auto* a = new QAction(tr(caption), this);
        a->setObjectName(name);
        if (!key.isEmpty()) {
            a->setShortcut(key);
            // Limits Delete, Ctrl+A and F2 to the focus being inside the Files tab. With a
            // window-wide shortcut these keys would be taken away from the text editors on the
            // other tabs.
            a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        }
        connect(a, &QAction::triggered, this,
                [this, run] { RunFileAction([this, run] { (this->*run)(); }); });
        tabFiles->addAction(a);
        return a;
    };
    acAttachFile = action("acAttachFile", "Attach file", {}, &TAddRecordForm::acAttachFileExecute);
    acExtractFile = action("acExtractFile", "Extract", {}, &TAddRecordForm::acExtractFileExecute);
    acExecuteFile = action("acExecuteFile", "Execute", {}, &TAddRecordForm::acExecuteFileExecute);
    acRemoveFile =
        action("acRemoveFile", "Remove", QKeySequence(Qt::Key_Delete), &TAddRecordForm::acRemoveFileExecute);
    acSelectAll = action("acSelectAll", "Select all", QKeySequence(Qt::CTRL | Qt::Key_A),
                         &TAddRecordForm::acSelectAllExecute);
    acEditDescription = action("acEditDescription", "Edit description", QKeySequence(Qt::Key_F2),
                               &TAddRecordForm::acEditDescriptionExecute);
    for (QAction* a : {acAttachFile, acExtractFile, acExecuteFile, acRemoveFile, acEditDescription})
        tbFiles->addAction(a);
    pmFiles = new QMenu(this);
    pmFiles->setObjectName("pmFiles");
    for (QAction* a :
         {acExecuteFile, acExtractFile, acAttachFile, acRemoveFile, acEditDescription, acSelectAll})
        pmFiles->addAction(a);
    pmFiles->setDefaultAction(acExecuteFile);
    TDBDataGrid* g = frmFiles->gFiles;
    g->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(g, &QWidget::customContextMenuRequested, this, [this, g](const QPoint& at) {
        // What may be run depends on the number of selected rows, so the actions are refreshed
        // just before the menu opens.
        UpdateControls();
        pmFiles->popup(g->mapToGlobal(at));
    });
    g->OnDblClick = [this](TDBDataGrid& grid, int, int) {
        // Enter while a description is edited ends the edit; it never opens the file.
        if (grid.HasOption(dgEditing)) {
            grid.HideEditor();
            return;
        }
        if (grid.Row() > 0 && acExecuteFile->isEnabled()) acExecuteFile->trigger();
    };
    g->OnEditorHide = [this](TDBDataGrid& grid) {
        TDataSet& ds = frmFiles->Files();
        // Closing the description editor posts the row and turns whole-row selection back on. This
        // is the other half of the switch made in acEditDescriptionExecute.
        if (ds.State() == TDataSetState::dsEdit || ds.State() == TDataSetState::dsInsert) ds.Post();
        grid.SetOptions((grid.Options() & ~DG(dgEditing)) | DG(dgRowSelect));
    };
    g->OnDataChange = [this](TDBDataGrid&) { UpdateControls(); };
    g->viewport()->installEventFilter(this);
    connect(Page, &QTabWidget::currentChanged, this, [this](int) {
        // The list is loaded on the first visit to the tab, so a record whose files nobody looks
        // at costs no call for them.
        if (Page->currentWidget() == tabFiles) RunFileAction([this] { tabFilesShow(); });
        UpdateControls();
    });
    ChooseFilesToAttach = [this]() {
        QFileDialog d(this, tr("Attach file"));
        d.setObjectName("AttachFileDialog");
        d.setOption(QFileDialog::DontUseNativeDialog, true);
        d.setFileMode(QFileDialog::ExistingFiles);
        d.setNameFilter(tr("All files") + " (*)");
        std::vector<std::string> out;
        if (vcl::TModalSeam::Exec(d) == QDialog::Accepted)
            for (const QString& f : d.selectedFiles())
                out.push_back(f.toStdString());
        return out;
    };
    ChooseExtractFolder = [this](std::string& Folder) { return SelectExtractFolder(this, Folder); };
    MainSection = []() -> TSettingsSection* {
        TDM* dm = TDM::Instance();
        return dm && dm->WindowSection ? dm->WindowSection() : nullptr;
    };
    UpdateControls();
}

// Shows an error to the user instead of letting it pass into the Qt event loop, then refreshes the
// actions whether the work succeeded or not.
void TAddRecordForm::RunFileAction(const std::function<void()>& Action)
{
    TryAndShow(Action);
    UpdateControls();
}

void TAddRecordForm::SetFilesDataSet(TClientDataSet* Files)
{
    frmFiles->SetFilesDataSet(Files);
}

void TAddRecordForm::tabFilesShow()
{
    TClientDataSet& ds = frmFiles->Files();
    // An open list is left alone, since loading again would drop attachments and descriptions
    // changed but not yet saved.
    if (ds.Active()) return;
    frmFiles->repaint();
    frmFiles->SetDragEnabled(FCanExtractFiles);
    frmFiles->Client = Client;
    frmFiles->DbId = dbId_;
    TDataSet* records = dsRecords.DataSet();
    // Only a record being edited has files of its own. New and copied ones ask with "-", so a copy
    // doesn't list the files of its source.
    const std::string id =
        mode_ == kModeEdit && records ? records->FieldByName("record_id").AsString() : std::string("-");
    frmFiles->LoadFiles(Variant(id));
    UpdateControls();
}

void TAddRecordForm::UpdateControls()
{
    TClientDataSet& ds = frmFiles->Files();
    const bool f = ds.Active() && Page->currentWidget() == tabFiles;
    const bool any = f && !ds.IsEmpty();
    acAttachFile->setEnabled(f && FCanManageFiles);
    acSelectAll->setEnabled(any);
    acRemoveFile->setEnabled(any && FCanManageFiles);
    acEditDescription->setEnabled(acRemoveFile->isEnabled() && FCanManageFiles);
    // A value in file_data marks a file attached in this session, which can't be extracted from
    // the server yet. The test for any rows comes before it, because an empty list has no current
    // row to read.
    acExtractFile->setEnabled(f && FCanExtractFiles && any && ds.FieldByName("file_data").IsNull());
    // Execute works on the current row, so it is off when several rows are selected.
    acExecuteFile->setEnabled(acExtractFile->isEnabled() && frmFiles->gFiles->SelectedRows().Count() <= 1);
}

// Adds files to the list or replaces those of the same name. The tab is brought up and loaded
// first, because the search for existing names needs the loaded rows. Each file is posted on its
// own, so files done before an error or a cancel stay in the list.
void TAddRecordForm::AttachFiles(const std::vector<std::string>& FileNames, bool Silent)
{
    TDBDataGrid* g = frmFiles->gFiles;
    g->SelectedRows().Clear();
    raise();
    activateWindow();
    Page->setCurrentWidget(tabFiles);
    tabFilesShow();
    repaint();
    TClientDataSet& ds = frmFiles->Files();
    TDataSet* records = dsRecords.DataSet();
    const std::string recordId = records ? records->FieldByName("record_id").AsString() : std::string("-");
    for (const std::string& path : FileNames) {
        // Open for reading with sharing; a failure raises the system's error.
        TFileStream file(path, fmOpenRead | fmShareDenyNone);
        const int64_t size = file.Size();
        // The limit is the largest signed 32-bit number: a file of 2147483647 bytes still passes,
        // and one byte more is refused.
        if (size > 2147483647) throw Exception(Fmt1(kFileTooBig, path));
        const std::string name = std::filesystem::path(path).filename().string();
        bool found = false;
        // Names are compared without regard to case. The loop stops on the matching row, and the
        // cursor left there is what Edit() below works on, so nothing may move it in between.
        for (ds.First(); !ds.Eof(); ds.Next())
            if (SameText(ds.FieldByName("file_name").AsString(), name)) {
                found = true;
                break;
            }
        if (found) {
            if (!Silent) {
                const int r = MsgBoxButtons(
                    Fmt1(kFileExistsQuestion, name), {}, {}, {}, 0, MB_ICONQUESTION,
                    {std::string("Overwrite"), 10, std::string("Skip"), 12, std::string("Cancel"), IDCANCEL});
                // Skip goes on with the next file. Any other answer than Overwrite, closing the
                // box included, ends the whole batch.
                if (r == 12) continue;
                if (r != 10) break;
            }
            ds.Edit();
        } else {
            ds.Append();
            // Only a new row gets an id. Replacing a file keeps the id and the description of the
            // existing row.
            ds.FieldByName("file_id").SetAsString(GuidToCode(NewGuid()));
            ds.FieldByName("record_id").SetAsString(recordId);
        }
        if (!Client) {
            // Takes back the edit or the added row begun above, so the list isn't left with a
            // half-filled entry.
            ds.Cancel();
            throw Exception("Not connected.");
        }
        ds.FieldByName("file_data").SetAsString(Client->AddOutgoingFile(path));
        ds.FieldByName("file_name").SetAsString(name);
        ds.FieldByName("file_size").SetAsLargeInt(size);
        // The file system gives no creation time here: both start as now, and the last write
        // time replaces the change time.
        const TDateTime now = Now();
        ds.FieldByName("file_time_created").SetAsDateTime(now);
        ds.FieldByName("file_time_modified").SetAsDateTime(now);
        std::error_code ec;
        const auto written = std::filesystem::last_write_time(path, ec);
        if (!ec) {
            // Despite its name, secs holds milliseconds. Divided by 86400000 they become days, so
            // 43200000 adds half a day to the epoch before the change to local time.
            const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::file_clock::to_sys(written).time_since_epoch())
                                  .count();
            ds.FieldByName("file_time_modified")
                .SetAsDateTime(UTCToLocal(UnixToDateTime(0) + static_cast<double>(secs) / 86400000.0));
        }
        ds.Post();
        g->SelectedRows().SetCurrentRowSelected(true);
    }
    if (Silent && FileNames.size() == 1) {
        const std::string name = std::filesystem::path(FileNames.front()).filename().string();
        const QRect row = g->CellRect(0, g->Row());
        // The tooltip is given an hour, in effect until something closes it; eventFilter does so
        // once the mouse moves.
        QToolTip::showText(g->viewport()->mapToGlobal(QPoint(row.left() + 16, row.bottom())),
                           Q(NormalizeLineBreaks(Fmt1(kUpdatedFileHint, name))), g->viewport(), {}, 3600000);
        hintShownAt_ = GetTickCount();
        // The tick counter can be 0 at this very moment, and 0 stands for "no hint", so 1 is
        // stored instead.
        if (hintShownAt_ == 0) hintShownAt_ = 1;
    }
    UpdateControls();
}

void TAddRecordForm::acAttachFileExecute()
{
    const std::vector<std::string> names =
        ChooseFilesToAttach ? ChooseFilesToAttach() : std::vector<std::string>();
    if (!names.empty()) AttachFiles(names, false);
}

void TAddRecordForm::acRemoveFileExecute()
{
    TDBDataGrid* g = frmFiles->gFiles;
    TClientDataSet& ds = frmFiles->Files();
    auto& sel = g->SelectedRows();
    // The question names the file of the current row, so the cursor first goes to the selected
    // one. With nothing selected, the current row becomes the selection.
    if (sel.Count() > 0)
        sel.GotoItem(0);
    else
        sel.SetCurrentRowSelected(true);
    const std::string text = sel.Count() == 1
                                 ? Fmt1(kRemoveFileQuestion, ds.FieldByName("file_name").AsString())
                                 : std::string(kRemoveFilesQuestion);
    if (MsgBox(text, MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION) != IDYES) return;
    repaint();
    sel.DeleteRecords();
}

void TAddRecordForm::acEditDescriptionExecute()
{
    TDBDataGrid* g = frmFiles->gFiles;
    // Whole-row selection and cell editing take turns in the grid. OnEditorHide switches back when
    // the editor closes.
    g->SetOptions((g->Options() & ~DG(dgRowSelect)) | DG(dgEditing));
    auto& cols = g->Columns();
    for (int i = 0; i < cols.Count(); ++i)
        if (cols[i].FieldName() == "file_descr") g->SelectColumn(i);
    g->setFocus();
    g->ShowEditor();
}

void TAddRecordForm::acSelectAllExecute()
{
    frmFiles->gFiles->SelectedRows().SelectAll();
}

void TAddRecordForm::acExtractFileExecute()
{
    std::string folder;
    if (!ChooseExtractFolder || !ChooseExtractFolder(folder)) return;
    frmFiles->ExtractFiles(folder);
}

void TAddRecordForm::acExecuteFileExecute()
{
    TClientDataSet& ds = frmFiles->Files();
    if (!ds.Active() || ds.IsEmpty()) return;
    const std::string name = ds.FieldByName("file_name").AsString();
    TSettingsSection* section = MainSection ? MainSection() : nullptr;
    // Without a settings section there is nowhere to remember the answer, so the warning then
    // appears each time.
    const bool warn = !section || VarToBool(section->ReadValueDef("FileExecuteWarning", Variant(true)));
    if (warn) {
        bool dontAsk = false;
        const std::string text = Fmt2(kExecuteFileWarning, "Kastelo", name);
        if (MsgBoxCheck(text, MB_YESNO | MB_DEFBUTTON2 | MB_ICONWARNING, 0, kDoNotAskAgain, dontAsk) != IDYES)
            return;
        // Reached only after a Yes, so ticking the box and answering No doesn't turn the warning
        // off.
        if (dontAsk && section) section->WriteValue("FileExecuteWarning", Variant(false));
    }
    if (!Client) throw Exception("Not connected.");
    TBusyCursor endWait;
    // A folder of its own for each run: two runs within one tick get different folders, so the
    // end of one never wipes the other's file.
    std::string folder = TempFolder() + Format("exec-%x", {static_cast<int>(GetTickCount())});
    MakePrivateFolder(TempFolder()); // temp/<pid>: this user's alone (0700)
    // create_directory returns false if the folder is already there, and the loop then tries the
    // next name: after "exec-1a2b" comes "exec-1a2b-2". It makes only the last level, so the
    // parent has to exist by now.
    for (int n = 2; !std::filesystem::create_directory(folder); ++n)
        folder = TempFolder() + Format("exec-%x-%d", {static_cast<int>(GetTickCount()), n});
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    try {
        std::string path;
        {
            TProgressForm& progress = StartProgress(kExtractingFilesText, ActiveProgressClient(),
                                                    ds.FieldByName("file_size").AsLargeInt());
            try {
                path = Client->ExtractFile(dbId_, ds.FieldByName("file_id").AsString(), folder, {});
            } catch (...) {
                // The progress window is closed on both ways out, before an error message could
                // appear behind it.
                progress.Finish();
                throw;
            }
            progress.Finish();
        }
        if (!vcl::OpenWithDesktop(QUrl::fromLocalFile(Q(path))))
            throw Exception("Unable to open '" + path + "': the desktop has no program for it.");
        if (TDM* dm = TDM::Instance()) {
            TDataSet* records = dsRecords.DataSet();
            // The record id is passed on only if a changed file could be saved back: the user may
            // manage files and the record already exists. Otherwise it is empty.
            const std::string recordId = FCanManageFiles && mode_ == kModeEdit && records
                                             ? records->FieldByName("record_id").AsString()
                                             : std::string();
            std::string folderId;
            if (records)
                if (TField* f = records->FindField("folder_id"); f && !f->IsNull()) folderId = f->AsString();
            dm->WatchedFiles().AddWatchedFile(path, 0, recordId, folderId, dbId_, this);
        }
    } catch (...) {
        // On failure the folder goes with whatever was extracted. After success it has to stay,
        // because the program just started is still reading the file.
        DeleteFolderTree(folder, true);
        throw;
    }
}

void TAddRecordForm::dragEnterEvent(QDragEnterEvent* Event)
{
    // Only a drag that allows copying is taken, as attaching leaves the source file where it is.
    if (FCanManageFiles && Event->mimeData()->hasUrls() && (Event->possibleActions() & Qt::CopyAction)) {
        Event->setDropAction(Qt::CopyAction);
        Event->accept();
        return;
    }
    Event->ignore();
}

void TAddRecordForm::dropEvent(QDropEvent* Event)
{
    if (!FCanManageFiles || !Event->mimeData()->hasUrls()) return;
    std::vector<std::string> names;
    // Addresses that aren't local files are passed over, so a drop from a browser may leave
    // nothing to attach.
    for (const QUrl& u : Event->mimeData()->urls())
        if (u.isLocalFile()) names.push_back(u.toLocalFile().toStdString());
    Event->setDropAction(Qt::CopyAction);
    Event->accept();
    if (!names.empty()) RunFileAction([this, names] { AttachFiles(names, false); });
}

// Returns true if the user pressed OK; posting the row is then up to the caller. With Keep, the
// form outlives the call, so after a failed save the same call shows it again. The datasets must
// live as long as that form.
bool EditRecord(TDataSet& Records, TDataSet& Sections, TDataSet& Fields, const TEditRecordOptions& Options,
                std::shared_ptr<TAddRecordForm>* Keep)
{
    // Shown again after a failed save: the built controls, the typed and the fetched values stay.
    if (Keep && *Keep) {
        // Options are not looked at on this path: the form still has the rights and connections of
        // the first call.
        TAddRecordForm& again = **Keep;
        again.ShowAgain();
        return again.ShowModal() == QDialog::Accepted;
    }
    std::shared_ptr<TAddRecordForm> f = vcl::CreateForm<TAddRecordForm>(Options.Owner, Options.Settings);
    if (Keep) *Keep = f;
    f->dsRecords.SetDataSet(&Records);
    // Comes before everything that asks Editable(). The right to manage files is derived from it
    // too, so a read-only record can't take attachments.
    if (Options.ReadOnly) f->btOk->setEnabled(false);
    f->FCanManageFiles = f->btOk->isEnabled() && Options.CanManageFiles;
    f->FCanExtractFiles = Options.CanExtractFiles;
    f->FCanViewProtected = Options.CanViewProtected;
    f->ServerCall = Options.ServerCall;
    f->Images = Options.Images;
    f->Client = Options.Client;
    // The selector knows the database's custom images only once they are loaded (a folder
    // opened at log-on never loaded them); without them the record's image stays as stored.
    if (Options.Images && Options.ServerCall) {
        try {
            Options.Images->UpdateCustomImages(Options.DbId, Options.ServerCall);
        } catch (...) {
            // Not worth a message: the selector then shows the default image and OK keeps the
            // stored one unless the user picks another.
        }
    }
    if (Options.Files) f->SetFilesDataSet(Options.Files);
    f->BuildEditors(Options.Mode, Options.DbId, Sections, Fields);
    if (!Options.AttachFileNames.empty()) {
        // A file that can't be attached is reported and the editor opens all the same, since the
        // record can be edited without it.
        try {
            f->AttachFiles(Options.AttachFileNames, Options.SilentAttach);
        } catch (...) {
            ShowCurrentException();
        }
    } else {
        f->Page->setCurrentIndex(0);
    }
    return f->ShowModal() == QDialog::Accepted;
}

} // namespace kastelo
