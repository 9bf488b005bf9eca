/*
 * Manages the print templates of one folder: a list window to create, edit and delete them, and a
 * set-up window that edits one template against real report data. The list loads a template,
 * collects the data, passes both to the set-up's Init, shows it and calls Store after it closes.
 * While open, the set-up works on its own copy, template_, and greys the grid columns that start
 * beyond the page width. Its name_ holds the name the template is stored under, while
 * template_.Name follows the name field; Store brings the two together. Errors are shown at the
 * button actions through TryAndShow, so the windows stay usable.
 */
#include "client/main/PrintTemplatesForm.h"

#include "client/main/PrintForms.h"
#include "core/common/FileUtils.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ModalSeam.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPageSetupDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace kastelo
{

namespace
{

// Background of every second row when alternate colours are on; kSilver marks columns beyond the
// page width.
const QColor kAlternate(224, 224, 224);
const QColor kSilver(192, 192, 192);

} // namespace

TRecordsPrintSetupForm::TRecordsPrintSetupForm(QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("RecordsPrintSetupForm");
    setWindowTitle(tr("Print setup"));
    auto* lay = new QVBoxLayout(this);
    auto* g = new QGridLayout();
    g->addWidget(new QLabel(tr("Template name:"), this), 0, 0);
    edTemplateName = new QLineEdit(this);
    edTemplateName->setObjectName("edTemplateName");
    g->addWidget(edTemplateName, 0, 1);
    g->addWidget(new QLabel(tr("Title:"), this), 1, 0);
    edReportTitle = new QLineEdit(this);
    edReportTitle->setObjectName("edReportTitle");
    g->addWidget(edReportTitle, 1, 1);
    cbAlterColors = new QCheckBox(tr("Alternate colors of rows"), this);
    cbAlterColors->setObjectName("cbAlterColors");
    g->addWidget(cbAlterColors, 2, 0, 1, 2);
    g->addWidget(new QLabel(tr("Fields structure:"), this), 3, 0);
    cbFields = new QComboBox(this);
    cbFields->setObjectName("cbFields");
    g->addWidget(cbFields, 3, 1);
    lay->addLayout(g);
    PrnGrid = new QTableWidget(this);
    PrnGrid->setObjectName("PrnGrid");
    PrnGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Dragging a header changes only the visual order; the logical index still names the same
    // column of the data, so ColumnPrintable has to translate between the two.
    PrnGrid->horizontalHeader()->setSectionsMovable(true);
    PrnGrid->verticalHeader()->hide();
    lay->addWidget(PrnGrid, 1);
    auto* row = new QHBoxLayout();
    btPageSetup = new QPushButton(tr("Page setup"), this);
    btPageSetup->setObjectName("btPageSetup");
    btPreview = new QPushButton(tr("Print preview"), this);
    btPreview->setObjectName("btPreview");
    btClose = new QPushButton(tr("Close"), this);
    btClose->setObjectName("btClose");
    row->addWidget(btPageSetup);
    row->addWidget(btPreview);
    row->addStretch(1);
    row->addWidget(btClose);
    lay->addLayout(row);
    // Return closes the set-up; it never opens the page set-up.
    btPageSetup->setAutoDefault(false);
    btPreview->setAutoDefault(false);
    btClose->setDefault(true);
    connect(edTemplateName, &QLineEdit::editingFinished, this, [this] { edTemplateNameExit(); });
    connect(edTemplateName, &QLineEdit::textChanged, this,
            [this](const QString& t) { setWindowTitle(tr("Print setup") + " - " + t); });
    connect(cbAlterColors, &QCheckBox::toggled, this, [this](bool on) {
        template_.AlternateColors = on;
        UpdatePrintableColumns();
    });
    connect(cbFields, &QComboBox::currentIndexChanged, this, [this](int i) { ShowTable(i); });
    connect(PrnGrid->horizontalHeader(), &QHeaderView::sectionResized, this,
            [this] { UpdatePrintableColumns(); });
    connect(PrnGrid->horizontalHeader(), &QHeaderView::sectionMoved, this,
            [this] { UpdatePrintableColumns(); });
    connect(btPageSetup, &QPushButton::clicked, this, [this] {
        TryAndShow([this] {
            QPrinter printer(QPrinter::HighResolution);
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setPageLayout(ToPageLayout(template_.Page));
            QPageSetupDialog d(&printer, this);
            // Cancel leaves the page of the template as it was. An accepted layout can change the
            // print width, hence the recolouring below.
            if (vcl::TModalSeam::Exec(d) != QDialog::Accepted) return;
            template_.Page = FromPageLayout(printer.pageLayout());
            UpdatePrintableColumns();
        });
    });
    connect(btPreview, &QPushButton::clicked, this, [this] {
        TryAndShow([this] {
            // Previews a copy, because the title field reaches the stored template only in Store.
            // The preview window refers to report without owning it, so report is declared first
            // and destroyed last.
            TPrintTemplate t = template_;
            t.Title = Trim(edReportTitle->text().toStdString());
            TRecordsReport report(data_, t);
            auto p = vcl::CreateForm<TPrintPreviewForm>(report, this);
            p->ShowModal();
        });
    });
    connect(btClose, &QPushButton::clicked, this, &QDialog::accept);
    resize(720, 520);
}

TRecordsPrintSetupForm::~TRecordsPrintSetupForm() = default;

void TRecordsPrintSetupForm::Init(std::string Folder, TPrintTemplate Template, TRecordsReportData Data)
{
    folder_ = std::move(Folder);
    template_ = std::move(Template);
    data_ = std::move(Data);
    name_ = template_.Name;
    edTemplateName->setText(QString::fromStdString(name_));
    edReportTitle->setText(QString::fromStdString(template_.Title.empty() ? name_ : template_.Title));
    cbAlterColors->setChecked(template_.AlternateColors);
    // Without the blocker the first addItem would make index 0 current and fill the grid through
    // the signal, and the direct ShowTable call would fill it again. That call is still needed, as
    // no signal arrives while blocked.
    const QSignalBlocker block(cbFields);
    cbFields->clear();
    for (const auto& t : data_.Folders)
        cbFields->addItem(t.Path.empty() ? tr("(database)") : QString::fromStdString(t.Path));
    cbFields->setEnabled(cbFields->count() > 1);
    ShowTable(0);
}

void TRecordsPrintSetupForm::ShowTable(int Index)
{
    // clear() drops the items but keeps the grid's size, so both counts are reset too. An index
    // outside the folders, such as 0 when there are none, then leaves an empty grid.
    PrnGrid->clear();
    PrnGrid->setRowCount(0);
    PrnGrid->setColumnCount(0);
    if (Index < 0 || std::size_t(Index) >= data_.Folders.size()) return;
    const TReportTable& t = data_.Folders[std::size_t(Index)];
    PrnGrid->setColumnCount(int(t.Captions.size()));
    QStringList captions;
    for (const auto& c : t.Captions)
        captions << QString::fromStdString(c);
    PrnGrid->setHorizontalHeaderLabels(captions);
    PrnGrid->setRowCount(int(t.Rows.size()));
    // Columns follow the captions, not the row: with three captions a row of two values gets an
    // empty third cell, and values past the last caption are not shown.
    for (std::size_t r = 0; r < t.Rows.size(); ++r)
        for (std::size_t c = 0; c < t.Captions.size(); ++c) {
            // Line breaks show as spaces, as in the records list.
            QString text = c < t.Rows[r].size() ? QString::fromStdString(t.Rows[r][c]) : QString();
            // The pair goes first so that it becomes one space; replacing the single line feed
            // first would leave a carriage return behind.
            text.replace("\r\n", " ").replace('\n', ' ');
            PrnGrid->setItem(int(r), int(c), new QTableWidgetItem(text));
        }
    UpdatePrintableColumns();
}

int TRecordsPrintSetupForm::PrintWidth() const
{
    return int(ToPageLayout(template_.Page).paintRect(QPageLayout::Inch).width() * 96);
}

// A column counts as printable when its left edge lies within the page, even if its right edge
// does not. With a width of 720 and four columns of 300, the offsets are 0, 300, 600 and 900: the
// third still counts, the fourth does not. Hidden columns take no room and give false.
bool TRecordsPrintSetupForm::ColumnPrintable(int C) const
{
    const QHeaderView* h = PrnGrid->horizontalHeader();
    // The offset in the order the user sees, from the first visible column.
    int offset = 0;
    for (int v = 0; v < h->count(); ++v) {
        const int logical = h->logicalIndex(v);
        if (h->isSectionHidden(logical)) continue;
        if (logical == C) return offset < PrintWidth();
        offset += h->sectionSize(logical);
    }
    return false;
}

// Runs after each change of page, column width, column order or row colouring. Silver wins over
// the alternate colour, which falls on rows 1, 3, 5 counted from 0; an empty brush gives a header
// its normal look back.
void TRecordsPrintSetupForm::UpdatePrintableColumns()
{
    for (int c = 0; c < PrnGrid->columnCount(); ++c) {
        const bool printable = ColumnPrintable(c);
        if (QTableWidgetItem* h = PrnGrid->horizontalHeaderItem(c))
            h->setBackground(printable ? QBrush() : QBrush(kSilver));
        for (int r = 0; r < PrnGrid->rowCount(); ++r)
            if (QTableWidgetItem* i = PrnGrid->item(r, c))
                i->setBackground(!printable                                ? QBrush(kSilver)
                                 : template_.AlternateColors && r % 2 == 1 ? QBrush(kAlternate)
                                                                           : QBrush(Qt::white));
    }
}

// Runs when the name field loses focus or Return is pressed, and again from Store. An empty name
// falls back to the previous one. Renaming "Invoices" to "Bills" turns a title "Invoices" into
// "Bills" but leaves "First quarter" alone; the title is compared with the old name, so this must
// happen before template_.Name changes. Setting the text from code does not emit editingFinished,
// so the method does not call itself.
void TRecordsPrintSetupForm::edTemplateNameExit()
{
    const std::string typed = MakeValidFileName(Trim(edTemplateName->text().toStdString()));
    const std::string old = template_.Name;
    const std::string name = typed.empty() ? old : typed;
    // A title that was the template's name follows the name.
    if (Trim(edReportTitle->text().toStdString()) == old)
        edReportTitle->setText(QString::fromStdString(name));
    template_.Name = name;
    if (edTemplateName->text().toStdString() != name) edTemplateName->setText(QString::fromStdString(name));
}

// Returns the name the template ends up with, so that the caller can select it in the list.
std::string TRecordsPrintSetupForm::Store()
{
    edTemplateNameExit();
    const std::string title = Trim(edReportTitle->text().toStdString());
    TPrintTemplate t = template_;
    // SaveTemplate gets no second name, so the changes go under the stored name first and the
    // rename then moves them; saving under the new name would leave the old template beside it.
    t.Name = name_;
    // A title equal to the name is not stored: it follows later renames.
    t.Title = title == template_.Name ? std::string() : title;
    t.AlternateColors = cbAlterColors->isChecked();
    SaveTemplate(folder_, t);
    if (template_.Name != name_) {
        RenameTemplate(folder_, name_, template_.Name);
        // Updated only after the rename has succeeded, so that name_ keeps naming what is stored
        // if it throws.
        name_ = template_.Name;
    }
    return name_;
}

TPrintTemplatesForm::TPrintTemplatesForm(QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("PrintTemplatesForm");
    setWindowTitle(tr("Print templates"));
    auto* lay = new QHBoxLayout(this);
    lstTemplates = new QListWidget(this);
    lstTemplates->setObjectName("lstTemplates");
    lay->addWidget(lstTemplates, 1);
    auto* col = new QVBoxLayout();
    btNew = new QPushButton(tr("New..."), this);
    btNew->setObjectName("btNew");
    btEdit = new QPushButton(tr("Edit..."), this);
    btEdit->setObjectName("btEdit");
    btDelete = new QPushButton(tr("Delete"), this);
    btDelete->setObjectName("btDelete");
    btClose = new QPushButton(tr("Close"), this);
    btClose->setObjectName("btClose");
    for (QPushButton* b : {btNew, btEdit, btDelete})
        col->addWidget(b);
    col->addStretch(1);
    col->addWidget(btClose);
    lay->addLayout(col);
    connect(lstTemplates, &QListWidget::currentRowChanged, this, [this] { UpdateButtons(); });
    connect(lstTemplates, &QListWidget::itemDoubleClicked, this, [this] {
        if (btEdit->isEnabled()) btEditClick();
    });
    connect(btNew, &QPushButton::clicked, this, [this] { btNewClick(); });
    connect(btEdit, &QPushButton::clicked, this, [this] { btEditClick(); });
    connect(btDelete, &QPushButton::clicked, this, [this] { btDeleteClick(); });
    connect(btClose, &QPushButton::clicked, this, &QDialog::accept);
    resize(420, 300);
}

TPrintTemplatesForm::~TPrintTemplatesForm() = default;

// Collect is kept and called anew for each template opened, so whatever it refers to must live as
// long as this window. An empty function gives a set-up without data.
void TPrintTemplatesForm::Init(std::string Folder, std::function<TRecordsReportData()> Collect)
{
    folder_ = std::move(Folder);
    collect_ = std::move(Collect);
    RefreshList();
}

void TPrintTemplatesForm::RefreshList(const std::string& Select)
{
    lstTemplates->clear();
    for (const auto& n : GetTemplates(folder_))
        lstTemplates->addItem(QString::fromStdString(n));
    const auto found = lstTemplates->findItems(QString::fromStdString(Select), Qt::MatchExactly);
    if (!found.isEmpty()) lstTemplates->setCurrentItem(found.first());
    // Called directly because no row change need be signalled when Select matches no template.
    UpdateButtons();
}

void TPrintTemplatesForm::UpdateButtons()
{
    const bool selected = lstTemplates->currentItem() != nullptr;
    btEdit->setEnabled(selected);
    btDelete->setEnabled(selected);
}

void TPrintTemplatesForm::btNewClick()
{
    // SameText ignores case, so names differing only in case count as taken. With the plain name
    // and its "(2)" form both listed, the loop below stops at "(3)".
    auto taken = [this](const std::string& n) {
        for (int i = 0; i < lstTemplates->count(); ++i)
            if (SameText(lstTemplates->item(i)->text().toStdString(), n)) return true;
        return false;
    };
    std::string name = NewTemplateName;
    for (int n = 2; taken(name); ++n)
        name = std::string(NewTemplateName) + " (" + std::to_string(n) + ")";
    EditTemplate(name, true);
}

void TPrintTemplatesForm::btEditClick()
{
    if (QListWidgetItem* i = lstTemplates->currentItem()) EditTemplate(i->text().toStdString(), false);
}

void TPrintTemplatesForm::btDeleteClick()
{
    QListWidgetItem* i = lstTemplates->currentItem();
    if (!i) return;
    const std::string name = i->text().toStdString();
    if (MsgBox("Delete template '" + name + "'?", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
        return;
    TryAndShow([&] {
        // The stored template goes first: if that throws, the entry stays in the list. takeItem
        // hands the item over to the caller, who has to delete it.
        DeleteTemplate(folder_, name);
        delete lstTemplates->takeItem(lstTemplates->row(i));
    });
    UpdateButtons();
}

// The result of ShowModal is not looked at, so leaving with Escape stores the template as well. If
// loading, collecting or storing throws, the rest is skipped and stored keeps the old name; the
// list is read again in either case.
void TPrintTemplatesForm::EditTemplate(const std::string& Name, bool IsNew)
{
    std::string stored = Name;
    TryAndShow([&] {
        TPrintTemplate t = LoadTemplate(folder_, Name);
        TRecordsReportData data;
        {
            // The inner block ends the busy cursor before the set-up window opens.
            TBusyCursor busy;
            if (collect_) data = collect_();
        }
        auto f = vcl::CreateForm<TRecordsPrintSetupForm>(this);
        f->Init(folder_, t, std::move(data));
        if (IsNew) {
            f->edTemplateName->setFocus();
            f->edTemplateName->selectAll();
        }
        f->ShowModal();
        // Closing the set-up keeps what it shows, as closing a document window does.
        stored = f->Store();
    });
    RefreshList(stored);
}

} // namespace kastelo
