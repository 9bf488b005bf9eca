/*
 * Runs the import wizard from choosing a source to reporting the outcome. CanLeavePage and
 * BeforeShowPage steer one set of pages along two routes: a delimited text file goes straight to
 * its preview page, while a database of the sister product passes through search, password and
 * options. On the text route RefreshPreview fills columnNames_, offered_ and tags_, and
 * ImportTextFile hands the names or the tags to the importer. On the database route source_ is
 * created for the password page, opened on leaving it and read by ImportPwdBase. Init has to
 * supply the server call, the target ids and the rights before the wizard is of use.
 */
#include "client/main/ImportForm.h"

#include "client/forms/PasswordGenerator.h"
#include "core/session/ClientUtils.h"
#include "core/ui/MsgForm.h"
#include "core/ui/ProgressForm.h"
#include "exchange/pwdbase/CryptStream.h"
#include "exchange/pwdbase/FileStreamEx.h"
#include "exchange/pwdbase/PwdBase.h"
#include "exchange/transfer/PwdBaseImport.h"
#include "platform/db/ClientDataSet.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ModalSeam.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kastelo
{

// Builds the pages first and connects the signals of the file page afterwards, so that filling the
// delimiter list and setting the line range here does not start a preview. The widgets have Qt
// parents and are freed with the form.
TImportForm::TImportForm(QWidget* Owner) : TWizardForm(Owner)
{
    setObjectName("ImportForm");
    setWindowTitle(tr("Import"));
    setSizeGripEnabled(true);

    pgSource = new QWidget(this);
    pgSource->setObjectName("pgSource");
    auto* sl = new QVBoxLayout(pgSource);
    txSource = new QLabel(tr("%1 can import data from the following sources:").arg("Kastelo"), pgSource);
    rbImpTextFile = new QRadioButton(tr("Text or CSV file"), pgSource);
    rbImpTextFile->setObjectName("rbImpTextFile");
    rbImpSekvar = new QRadioButton(tr("Tessaryvaultwardens database"), pgSource);
    rbImpSekvar->setObjectName("rbImpSekvar");
    rbImpLUM = new QRadioButton(tr("Lumara database"), pgSource);
    rbImpLUM->setObjectName("rbImpLUM");
    rbImpTextFile->setChecked(true);
    sl->addWidget(txSource);
    sl->addWidget(rbImpTextFile);
    sl->addWidget(rbImpSekvar);
    sl->addWidget(rbImpLUM);
    sl->addStretch(1);
    AddPage(pgSource, tr("Data source"));

    pgChooseSekvarDB = new QWidget(this);
    pgChooseSekvarDB->setObjectName("pgChooseSekvarDB");
    auto* cl = new QVBoxLayout(pgChooseSekvarDB);
    // Departure: the sister product's configured locations (its registry keys) do not exist here;
    // the wizard searches the folder typed in.
    cl->addWidget(new QLabel(tr("Search in the specified folder:"), pgChooseSekvarDB));
    edSekvarDbPath = new QLineEdit(pgChooseSekvarDB);
    edSekvarDbPath->setObjectName("edSekvarDbPath");
    cl->addWidget(edSekvarDbPath);
    txSekvarDatabases_ = new QLabel(tr("Tessaryvaultwardens databases:"), pgChooseSekvarDB);
    cl->addWidget(txSekvarDatabases_);
    lstDatabases = new QListWidget(pgChooseSekvarDB);
    lstDatabases->setObjectName("lstDatabases");
    cl->addWidget(lstDatabases, 1);
    AddPage(pgChooseSekvarDB, tr("Choose a Tessaryvaultwardens database"));
    // The folder is searched again on each change of the text, so the list follows the typing. A
    // path that is still incomplete simply yields an empty list.
    connect(edSekvarDbPath, &QLineEdit::textChanged, this, [this] { RefreshDatabaseList(); });

    pgOpenDB = new QWidget(this);
    pgOpenDB->setObjectName("pgOpenDB");
    auto* ol = new QVBoxLayout(pgOpenDB);
    txOpenDb = new QLabel(pgOpenDB);
    txOpenDb->setObjectName("txOpenDb");
    edDbPassword = new QLineEdit(pgOpenDB);
    edDbPassword->setObjectName("edDbPassword");
    edDbPassword->setEchoMode(QLineEdit::Password);
    ol->addWidget(txOpenDb);
    ol->addWidget(edDbPassword);
    ol->addStretch(1);
    AddPage(pgOpenDB, tr("Open Tessaryvaultwardens database"));

    pgSekvarOptions = new QWidget(this);
    pgSekvarOptions->setObjectName("pgSekvarOptions");
    auto* so = new QVBoxLayout(pgSekvarOptions);
    cbImportUsers = new QCheckBox(tr("Import user accounts and object permissions"), pgSekvarOptions);
    cbImportUsers->setObjectName("cbImportUsers");
    cbImportFiles = new QCheckBox(tr("Import files"), pgSekvarOptions);
    cbImportFiles->setObjectName("cbImportFiles");
    cbImportFormFill = new QCheckBox(tr("Import form filling bindings"), pgSekvarOptions);
    cbImportFormFill->setObjectName("cbImportFormFill");
    so->addWidget(cbImportUsers);
    so->addWidget(cbImportFiles);
    so->addWidget(cbImportFormFill);
    so->addStretch(1);
    AddPage(pgSekvarOptions, tr("Options"));

    pgImportFile = new QWidget(this);
    pgImportFile->setObjectName("pgImportFile");
    auto* g = new QGridLayout(pgImportFile);
    g->addWidget(new QLabel(tr("File:"), pgImportFile), 0, 0);
    edImportFile = new QLineEdit(pgImportFile);
    edImportFile->setObjectName("edImportFile");
    btImportFile = new QPushButton(tr("..."), pgImportFile);
    btImportFile->setObjectName("btImportFile");
    g->addWidget(edImportFile, 0, 1, 1, 3);
    g->addWidget(btImportFile, 0, 4);
    cbNewDatabase = new QCheckBox(tr("Create new database"), pgImportFile);
    cbNewDatabase->setObjectName("cbNewDatabase");
    g->addWidget(cbNewDatabase, 1, 0, 1, 2);
    g->addWidget(new QLabel(tr("Fields delimiter:"), pgImportFile), 2, 0);
    cbDelimiter = new QComboBox(pgImportFile);
    cbDelimiter->setObjectName("cbDelimiter");
    cbDelimiter->setEditable(true);
    // The list is editable, so another delimiter can be typed. The text itself, "TAB" included, is
    // what the preview passes to DelimiterFromText and what the import receives as its delimiter.
    cbDelimiter->addItems({";", ",", "TAB", "|"});
    g->addWidget(cbDelimiter, 2, 1);
    g->addWidget(new QLabel(tr("Import from line:"), pgImportFile), 2, 2);
    edImpLine = new QSpinBox(pgImportFile);
    edImpLine->setObjectName("edImpLine");
    edImpLine->setRange(1, 999999);
    g->addWidget(edImpLine, 2, 3);
    tvPreview = new QTreeWidget(pgImportFile);
    tvPreview->setObjectName("tvPreview");
    tvPreview->setRootIsDecorated(false);
    tvPreview->header()->setSectionsClickable(true);
    tvPreview->header()->setSectionsMovable(false);
    g->addWidget(tvPreview, 3, 0, 1, 5);
    txPreviewError = new QLabel(pgImportFile);
    txPreviewError->setObjectName("txPreviewError");
    txPreviewError->setWordWrap(true);
    txPreviewError->hide();
    g->addWidget(txPreviewError, 4, 0, 1, 5);
    g->setRowStretch(3, 1);
    AddPage(pgImportFile, tr("Import from file"));
    pmFields = new QMenu(this);
    pmFields->setObjectName("pmFields");

    connect(btImportFile, &QPushButton::clicked, this, [this] {
        QFileDialog d(this, tr("Import from file"));
        d.setObjectName("OpenImportFileDialog");
        d.setOption(QFileDialog::DontUseNativeDialog, true);
        d.setFileMode(QFileDialog::ExistingFile);
        d.setNameFilters(
            {tr("Text files") + " (*.txt)", tr("CSV files") + " (*.csv)", tr("All files") + " (*)"});
        if (!edImportFile->text().isEmpty()) d.selectFile(edImportFile->text());
        if (vcl::TModalSeam::Exec(d) == QDialog::Accepted && !d.selectedFiles().isEmpty())
            edImportFile->setText(d.selectedFiles().first());
    });
    connect(edImportFile, &QLineEdit::textChanged, this, [this] { FileChanged(); });
    // Another delimiter splits the first line differently, so names found with the old one are
    // worthless. Setting fileChanged_ makes RefreshPreview drop them and look for names again.
    connect(cbDelimiter, &QComboBox::currentTextChanged, this, [this] {
        fileChanged_ = true;
        RefreshPreview();
    });
    // A new start line leaves fileChanged_ alone, so the column names already found survive. The
    // inFileChange_ test keeps out the value changes that FileChanged and RefreshPreview make
    // themselves, which would otherwise start a preview inside another.
    connect(edImpLine, &QSpinBox::valueChanged, this, [this] {
        if (!inFileChange_) RefreshPreview();
    });
    connect(cbNewDatabase, &QCheckBox::toggled, this, [this] { RefreshPreview(); });
    // A click on a column header offers the target fields for that column, with the present choice
    // ticked. With a new database there is nothing to assign, and a header without a tag, such as
    // the single column shown for an empty preview, is ignored.
    connect(tvPreview->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        if (cbNewDatabase->isChecked() || column >= int(tags_.size())) return;
        pmFields->clear();
        auto add = [&](const QString& caption, const std::string& id) {
            QAction* a = pmFields->addAction(caption);
            a->setCheckable(true);
            a->setChecked(tags_[std::size_t(column)] == id);
            // popup() returns at once and the choice arrives later, so column and id are captured
            // by value; references to the locals of this handler would be dead by then.
            connect(a, &QAction::triggered, this, [this, column, id] { AssignColumn(column, id); });
        };
        add(tr(SkipCaption), "");
        for (const auto& f : offered_)
            add(QString::fromStdString(f.Name), f.Id);
        // The menu opens at the left edge of the clicked section, directly below the header. The
        // viewport position takes horizontal scrolling into account.
        const int x = tvPreview->header()->sectionViewportPosition(column);
        pmFields->popup(tvPreview->header()->mapToGlobal(QPoint(x, tvPreview->header()->height())));
    });
    resize(640, 460);
}

TImportForm::~TImportForm()
{
    // The signature is the reader's for the whole program: the sister product's again.
    SetPwdByteSignature(kTessarySignature);
}

// Stores the target and turns the two rights into the sources and modes on offer. It sets the
// check boxes without looking at the page, since RefreshPreview returns early while the file page
// is not showing.
void TImportForm::Init(TTransferCall Call, const std::string& DbId, const std::string& FolderId,
                       const std::string& FieldsFolderId, bool CanInsert, bool CanCreateDatabases,
                       TPwdImportFiles Files)
{
    call_ = std::move(Call);
    files_ = std::move(Files);
    dbId_ = DbId;
    folderId_ = FolderId;
    fieldsFolderId_ = FieldsFolderId;
    rbImpTextFile->setEnabled(CanInsert || CanCreateDatabases);
    // Both sister sources create a new database.
    rbImpSekvar->setEnabled(CanCreateDatabases);
    rbImpLUM->setEnabled(CanCreateDatabases);
    if (!rbImpTextFile->isEnabled() && rbImpLUM->isEnabled()) rbImpLUM->setChecked(true);
    // The user has a choice only when holding both rights. With insert alone the box is off and
    // locked, with create alone it is on and locked, and with both it starts off but can be
    // changed.
    cbNewDatabase->setEnabled(CanInsert && CanCreateDatabases);
    cbNewDatabase->setChecked(!CanInsert && CanCreateDatabases);
    btNext->setEnabled(rbImpTextFile->isEnabled() || rbImpSekvar->isEnabled());
}

// Switches signature and captions between the two database sources. It has to run before
// RefreshDatabaseList, because the files are probed under the signature set here.
void TImportForm::ApplyProfile(bool FreeEdition)
{
    const QString product = FreeEdition ? "Lumara" : "Tessaryvaultwardens";
    SetPwdByteSignature(FreeEdition ? kLumaraSignature : kTessarySignature);
    // The captions are changed by replacing the product name they contain now, which product_
    // remembers. Going back and choosing the other source therefore works repeatedly, as long as
    // product_ is updated after the last replacement.
    for (QWidget* page : {pgChooseSekvarDB, pgOpenDB})
        page->setWindowTitle(page->windowTitle().replace(product_, product));
    txSekvarDatabases_->setText(txSekvarDatabases_->text().replace(product_, product));
    product_ = product;
}

// Resets what depended on the previous file: the names are marked stale and the start line returns
// to 1. A ".csv" name, in upper or lower case, also selects ";", while other names leave the
// delimiter as it is. The guard holds back the spin box handler until the explicit refresh at the
// end.
void TImportForm::FileChanged()
{
    fileChanged_ = true;
    inFileChange_ = true;
    if (edImportFile->text().endsWith(".csv", Qt::CaseInsensitive)) cbDelimiter->setCurrentText(";");
    edImpLine->setValue(1);
    inFileChange_ = false;
    RefreshPreview();
}

// Finds databases by trying to open them: a "*.dat" file is listed when opening it with an empty
// password raises no Exception. BeforeShowPage uses the selected row as an index into dbPaths_, so
// the paths must stay in the order of the list.
void TImportForm::RefreshDatabaseList()
{
    TBusyCursor busy;
    lstDatabases->clear();
    dbPaths_.clear();
    const QString folder = edSekvarDbPath->text().trimmed();
    if (folder.isEmpty()) return;
    // The ciphers are registered before the first probe, since the probes below open the files.
    RegisterSisterCiphers();
    const QStringList files = QDir(folder).entryList({"*.dat"}, QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QString& f : files) {
        const std::string path = QDir(folder).filePath(f).toStdString();
        try {
            TPwdBase probe;
            probe.SetFileName(path);
            probe.OpenWithPassword("");
            dbPaths_.push_back(path);
            lstDatabases->addItem(QString::fromStdString(probe.GetName()));
        } catch (const Exception&) {
            // Not a database of the sister product: left out.
        }
    }
    // The first hit is preselected, so Next works without a click. With no hit the current row
    // stays -1, which CanLeavePage reports as no database selected.
    if (lstDatabases->count() > 0) lstDatabases->setCurrentRow(0);
}

// Checks the page being left and does the work that the next page relies on; a false result keeps
// the wizard where it is. A positive direction means forward, a negative one back.
bool TImportForm::CanLeavePage(QWidget* page, int direction)
{
    // The text file route jumps over the three database pages. The matching jump back to pgSource
    // is made further down, when the file page is left backwards.
    if (page == pgSource && direction > 0 && rbImpTextFile->isChecked()) SetActivePage(pgImportFile);
    // The list is rebuilt even if the folder is unchanged, because the signature may have changed
    // with the source and another set of files may then open.
    if (page == pgSource && direction > 0 && !rbImpTextFile->isChecked()) {
        ApplyProfile(rbImpLUM->isChecked());
        RefreshDatabaseList();
    }
    if (page == pgChooseSekvarDB && direction > 0 && lstDatabases->currentRow() < 0) {
        MsgBox("No database selected.", MB_OK | MB_ICONERROR);
        return false;
    }
    // Going back from the password page gives up the database object; BeforeShowPage creates a
    // fresh one for whatever row is chosen next.
    if (page == pgOpenDB && direction < 0) source_.reset();
    if (page == pgOpenDB && direction > 0) {
        // The password is copied out and the box emptied before the attempt, so it does not remain
        // on the page whether the database opens or not. Focus returns to the box for another try.
        const std::string password = edDbPassword->text().toStdString();
        edDbPassword->clear();
        edDbPassword->setFocus();
        try {
            // The busy cursor belongs to the try block, so it has ended by the time the catch
            // block shows its message.
            TBusyCursor busy;
            source_->OpenWithPassword(password);
        } catch (const Exception& e) {
            MsgBox(e.Message(), MB_OK | MB_ICONERROR);
            return false;
        }
    }
    if (page == pgImportFile && direction < 0) SetActivePage(pgSource);
    // A name made of blanks counts as missing, in line with ImportTextFile, which trims the name
    // before using it.
    if (page == pgImportFile && direction > 0 && Trim(edImportFile->text().toStdString()).empty()) {
        MsgBox("No file name specified.", MB_OK | MB_ICONERROR);
        edImportFile->setFocus();
        return false;
    }
    return true;
}

// Prepares the page about to be shown and decides whether it is the last step. A false result
// refuses the page; the password and options pages refuse when approached backwards, so the wizard
// does not stop on them on the way back.
bool TImportForm::BeforeShowPage(QWidget* page, int direction)
{
    if (page == pgImportFile) {
        SetLastStep(true);
        RefreshPreview();
    } else if (page == pgOpenDB) {
        if (direction < 0) return false;
        // The row is checked against dbPaths_ before it is used as an index; without a valid
        // selection the password page is refused.
        const int row = lstDatabases->currentRow();
        if (row < 0 || row >= int(dbPaths_.size())) return false;
        txOpenDb->setText(
            tr("Please enter a password to open database '%1':").arg(lstDatabases->item(row)->text()));
        edDbPassword->clear();
        source_ = std::make_unique<TPwdBase>();
        source_->SetFileName(dbPaths_[std::size_t(row)]);
        // Departure: the log-on page is not built: the copy reads under the account the password
        // opens. The free edition's copy ends here (no options).
        SetLastStep(rbImpLUM->isChecked());
    } else if (page == pgSekvarOptions) {
        // The options need a database that CanLeavePage has opened, as the counts below are read
        // from it. The free edition has no options, and for it the password page was already
        // marked as the last step.
        if (direction < 0 || !source_ || rbImpLUM->isChecked()) return false;
        // Accounts can be copied when the source holds more than one user and the person logged on
        // is a system administrator. The box starts ticked exactly when it is enabled, so a
        // disabled box cannot carry a choice into the import.
        cbImportUsers->setEnabled(source_->Users().Count() > 1 && sysAdmin_);
        cbImportUsers->setChecked(cbImportUsers->isEnabled());
        // Files need both a non-empty archive in the source and an Offer callback in files_ to
        // pass them on to.
        cbImportFiles->setEnabled(source_->FilesArchive().Count() > 0 && bool(files_.Offer));
        cbImportFiles->setChecked(cbImportFiles->isEnabled());
        cbImportFormFill->setChecked(true);
        SetLastStep(true);
    } else {
        SetLastStep(false);
    }
    return true;
}

// An index outside the preview yields an empty string, the same answer as for a column that is
// skipped.
std::string TImportForm::ColumnTag(int Column) const
{
    return Column >= 0 && Column < int(tags_.size()) ? tags_[std::size_t(Column)] : std::string();
}

// Sets the tag, which the import uses, and the header text, which the user sees. An empty id is
// not among the offered fields, so the caption falls back to the skip text.
void TImportForm::AssignColumn(int Column, const std::string& FieldId)
{
    if (Column < 0 || Column >= int(tags_.size())) return;
    tags_[std::size_t(Column)] = FieldId;
    QString caption = tr(SkipCaption);
    for (const auto& f : offered_)
        if (f.Id == FieldId) caption = QString::fromStdString(f.Name);
    tvPreview->headerItem()->setText(Column, caption);
}

// Reads the start of the file, works out the column names, loads the fields of the target and
// matches the two. The tags are rebuilt from scratch on each pass, so assignments made by hand do
// not outlast a change of file, delimiter, line or mode.
void TImportForm::RefreshPreview()
{
    const std::string file = edImportFile->text().toStdString();
    // While the page is not showing nothing is read and fileChanged_ stays set, so the names are
    // still looked for when BeforeShowPage or a later change asks again.
    if (file.empty() || !isVisible() || Pages->currentWidget() != pgImportFile) return;
    TBusyCursor busy;
    tvPreview->setUpdatesEnabled(false);
    // Repainting is switched on again by a destructor, so an exception in the middle of the pass
    // cannot leave the tree frozen.
    struct TRestore {
        QWidget* W;
        ~TRestore() { W->setUpdatesEnabled(true); }
    } restore{tvPreview};
    if (fileChanged_) columnNames_.clear();
    tvPreview->clear();
    txPreviewError->hide();
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> names;
    try {
        TFileStreamEx stream(file, 0);
        TTextLineSource source(stream);
        TDelimitedReader reader(source,
                                TDelimitedReader::DelimiterFromText(cbDelimiter->currentText().toStdString()),
                                edImpLine->value());
        reader.Read([&](const std::string& v, int i, TDelimitedMode m) {
            if (m == TDelimitedMode::FieldName) {
                if (!lines.empty()) return false;
                if (i == 0) names.clear();
                if (i >= 0) names.push_back(v);
                return true;
            }
            if (m != TDelimitedMode::Value || i < 0) return true;
            if (i == 0) {
                if (int(lines.size()) >= PreviewLines) return false;
                lines.emplace_back();
            }
            if (!lines.empty()) lines.back().push_back(v);
            return true;
        });
        maxFields_ = reader.MaxFieldCount();
    } catch (const Exception& e) {
        txPreviewError->setText(QString::fromStdString(e.Message()));
        txPreviewError->show();
        // The lines read before the error are still shown. The width is counted from them, since
        // the value left in maxFields_ belongs to an earlier pass.
        maxFields_ = 0;
        for (const auto& l : lines)
            maxFields_ = std::max(maxFields_, int(l.size()));
    }
    // Names from the file replace the known ones only after a change of file or delimiter. When
    // just the start line moves, the names found earlier stay in force.
    if (!names.empty() && fileChanged_) columnNames_ = names;
    for (const auto& l : lines)
        maxFields_ = std::max(maxFields_, int(l.size()));
    maxFields_ = std::max(maxFields_, int(columnNames_.size()));

    offered_.clear();
    const bool newDb = cbNewDatabase->isChecked();
    std::string title;
    if (newDb) {
        // A new database needs a name for each column. Without names in the file, three columns
        // become "Field 1", "Field 2" and "Field 3".
        if (columnNames_.empty())
            for (int i = 0; i < maxFields_; ++i)
                columnNames_.push_back(Format("Field %d", {i + 1}));
    } else if (call_) {
        TClientDataSet defs;
        try {
            // If the fields cannot be loaded, the message takes the place under the preview and
            // defs stays inactive. The lines are then still shown, with no fields offered.
            defs.SetData(call_("GetFields", {Variant(dbId_), Variant(fieldsFolderId_)}));
        } catch (const Exception& e) {
            txPreviewError->setText(QString::fromStdString(e.Message()));
            txPreviewError->show();
        }
        int count = 0;
        if (defs.Active())
            for (defs.First(); !defs.Eof(); defs.Next()) {
                // Counted before the predefined kinds are sorted out, so the threshold for a
                // header line below refers to the complete set of fields. Creation time,
                // modification time and user name are not offered as targets.
                ++count;
                const int kind = defs.FieldByName("options").AsInteger() & foPredefinedMask;
                if (kind == rcTimeCreated || kind == rcTimeModified || kind == rcUserName) continue;
                // The title is addressed by the fixed tag "record_title" instead of its field id.
                // The same value in title notes that a column for it is still wanted.
                const std::string id =
                    kind == rcTitle ? std::string("record_title") : defs.FieldByName("field_id").AsString();
                offered_.push_back({defs.FieldByName("field_name").AsString(), id});
                if (kind == rcTitle) title = id;
            }
        // A first line that names enough of the fields is taken for the field names.
        if (fileChanged_ && columnNames_.empty() && lines.size() > 1 && edImpLine->value() == 1) {
            int matches = 0;
            for (const auto& v : lines.front())
                for (const auto& f : offered_)
                    if (SameText(v, f.Name)) {
                        ++matches;
                        break;
                    }
            // The division is in whole numbers: with 10 fields two matches are enough, while with
            // 3 fields the quotient is 0 and the first condition still demands one.
            if (matches > 0 && matches >= count / 4) {
                columnNames_ = lines.front();
                // The line leaves the preview, and the start line moves to 2 so that the import
                // skips it as well. The guard prevents the spin box from starting a second preview
                // within this one.
                lines.erase(lines.begin());
                inFileChange_ = true;
                edImpLine->setValue(2);
                inFileChange_ = false;
            }
        }
    }
    tvPreview->setColumnCount(std::max(maxFields_, 1));
    tags_.assign(std::size_t(maxFields_), std::string());
    QStringList headers;
    for (int i = 0; i < maxFields_; ++i) {
        const std::string name = i < int(columnNames_.size()) ? columnNames_[std::size_t(i)] : std::string();
        QString header = tr(SkipCaption);
        if (newDb) {
            if (!name.empty()) {
                header = QString::fromStdString(name);
                // For a new database the tag merely marks a named column; ImportTextFile passes
                // columnNames_ in this mode and leaves the tags out.
                tags_[std::size_t(i)].assign(1, '1');
            }
        } else {
            for (const auto& f : offered_)
                if (!name.empty() && SameText(name, f.Name)) {
                    header = QString::fromStdString(f.Name);
                    tags_[std::size_t(i)] = f.Id;
                    // Clearing title records that a column has been matched to it by name, which
                    // switches off the fallback after the loop.
                    if (f.Id == title) title.clear();
                    break;
                }
        }
        headers << header;
    }
    tvPreview->setHeaderLabels(headers);
    // If no column was matched to the title, the first unassigned one gets it. With columns
    // "Login" (matched) and "X" (unknown), "X" becomes the title. This must follow
    // setHeaderLabels, which would overwrite the caption set by AssignColumn.
    if (!newDb && !title.empty())
        for (int i = 0; i < maxFields_; ++i)
            if (tags_[std::size_t(i)].empty()) {
                AssignColumn(i, title);
                break;
            }
    for (const auto& l : lines) {
        auto* item = new QTreeWidgetItem(tvPreview);
        for (std::size_t c = 0; c < l.size(); ++c)
            item->setText(int(c), QString::fromStdString(l[c]));
    }
    tvPreview->header()->setEnabled(true);
    // Cleared at the very end, because several steps above ask whether this is the first pass over
    // a new file or delimiter.
    fileChanged_ = false;
}

void TImportForm::Finish()
{
    if ((rbImpSekvar->isChecked() || rbImpLUM->isChecked()) && source_)
        ImportPwdBase();
    else
        ImportTextFile();
}

// Copies the opened database and keeps its outcome for the caller. On an exception it returns
// before imported_ and result_ are touched, so a failed attempt does not count as an import.
void TImportForm::ImportPwdBase()
{
    TPwdImportResult r;
    try {
        TBusyCursor busy;
        // The free edition's copy takes no attached files.
        TPwdImportOptions o;
        // The check boxes belong to a page that the free edition does not show, so their state is
        // ignored for that source.
        o.Users = !rbImpLUM->isChecked() && cbImportUsers->isChecked();
        o.FormFill = !rbImpLUM->isChecked() && cbImportFormFill->isChecked();
        o.LogonName = logonName_;
        // Passed as a callback so that the copy can ask for passwords as it needs them; a call
        // generates 20 characters from the four character classes.
        o.NewPassword = [] {
            return GeneratePassword(20, kPwdUpperCase | kPwdLowerCase | kPwdDigits | kPwdSymbols, "", "", "");
        };
        const bool withFiles = !rbImpLUM->isChecked() && cbImportFiles->isChecked();
        o.Files = withFiles;
        r = kastelo::ImportPwdBase(call_, *source_, files_, o);
    } catch (const Exception& e) {
        MsgBox(e.Message(), MB_OK | MB_ICONERROR);
        return;
    }
    imported_ = true;
    result_.DbId = r.DbId;
    result_.Records = r.Records;
    result_.Folders = r.Folders;
    std::string text = "The import is complete.\r\rRecords: " + std::to_string(r.Records) +
                       "\rFolders: " + std::to_string(r.Folders);
    // The file count appears only when files were to be copied, so a zero there means that none
    // arrived and not that they were left out.
    if (files_.Offer && !rbImpLUM->isChecked() && cbImportFiles->isChecked())
        text += "\rFiles: " + std::to_string(r.Files);
    if (!r.Skipped.empty()) {
        text += "\r\rThe following files are corrupted and have been skipped:";
        for (const auto& n : r.Skipped)
            text += "\r" + n;
    }
    MsgBox(text, MB_OK | MB_ICONINFORMATION);
}

// Gathers the settings from the page and runs the import. StartLine already accounts for a header
// line that the preview recognised, since the preview moved the spin box past it.
void TImportForm::ImportTextFile()
{
    TTextImportOptions o;
    o.FileName = Trim(edImportFile->text().toStdString());
    o.Delimiter = cbDelimiter->currentText().toStdString();
    o.StartLine = edImpLine->value();
    o.NewDatabase = cbNewDatabase->isChecked();
    o.DbId = dbId_;
    o.FolderId = folderId_;
    // A new database is built from column names, an existing one is filled through field tags; the
    // options receive one or the other.
    if (o.NewDatabase)
        o.ColumnNames = columnNames_;
    else
        o.ColumnFields = tags_;
    TTextImport import(call_, o);
    try {
        TBusyCursor busy;
        const TLongOperation running;
        // result_ and imported_ are set only once Run has returned. The cursor and the
        // long-operation marker end with the block, before the summary appears.
        result_ = import.Run();
        imported_ = true;
    } catch (const Exception& e) {
        MsgBox(e.Message(), MB_OK | MB_ICONERROR);
        return;
    }
    MsgBox(TTextImport::Summary(result_), MB_OK | MB_ICONINFORMATION);
}

} // namespace kastelo
