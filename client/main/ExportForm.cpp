/*
 * Builds the export dialog and turns its widgets into one export run. The caller passes the data
 * in through Init, and the report's texts through SetReportInfo, before the user presses OK. The
 * OK handler then checks the input, gathers a TExportOptions and writes the file while the dialog
 * is still open, so that a failed export can be corrected and repeated. The index in the format
 * list decides the path: 0 and 1 are written by ExportRecords, higher ones by ExportReport. The
 * scope comes from three check boxes that cbCurFolderClick keeps consistent with each other.
 */
#include "client/main/ExportForm.h"

#include "core/ui/MsgForm.h"
#include "exchange/report/ReportExport.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ModalSeam.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace kastelo
{

TExportForm::TExportForm(QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("ExportForm");
    setWindowTitle(tr("Export"));
    auto* g = new QGridLayout(this);
    cbCurFolder = new QCheckBox(tr("Export current folder only"), this);
    cbCurFolder->setObjectName("cbCurFolder");
    cbCurFolder->setChecked(true);
    cbSubFolders = new QCheckBox(tr("Include nested folders"), this);
    cbSubFolders->setObjectName("cbSubFolders");
    cbSelectedRecords = new QCheckBox(tr("Export selected records only"), this);
    cbSelectedRecords->setObjectName("cbSelectedRecords");
    g->addWidget(cbCurFolder, 0, 0, 1, 3);
    g->addWidget(cbSubFolders, 1, 0, 1, 3);
    g->addWidget(cbSelectedRecords, 2, 0, 1, 3);
    g->addWidget(new QLabel(tr("Export to:"), this), 3, 0);
    edExportTo = new QLineEdit(this);
    edExportTo->setObjectName("edExportTo");
    btBrowse = new QPushButton(tr("..."), this);
    btBrowse->setObjectName("btBrowse");
    g->addWidget(edExportTo, 3, 1);
    g->addWidget(btBrowse, 3, 2);
    g->addWidget(new QLabel(tr("Format:"), this), 4, 0);
    cbFormat = new QComboBox(this);
    cbFormat->setObjectName("cbFormat");
    // The item data is the extension with its dot, which the handlers below put on file names. A
    // report format gets it from its mask without the star, so "*.abc" gives ".abc". The order of
    // the items matters: other code tests for index 1 as CSV and for indexes below 2 as text.
    cbFormat->addItem(tr("Text file with delimiters") + " (*.txt)", ".txt");
    cbFormat->addItem(tr("CSV file") + " (*.csv)", ".csv");
    // The report's formats follow the two own ones.
    for (const TReportExportFilter& r : ReportExportFilters())
        cbFormat->addItem(tr(r.Description) + " (" + r.Mask + ")", QString(r.Mask).mid(1));
    g->addWidget(cbFormat, 4, 1, 1, 2);
    g->addWidget(new QLabel(tr("Fields delimiter:"), this), 5, 0);
    cbDelimiter = new QComboBox(this);
    cbDelimiter->setObjectName("cbDelimiter");
    cbDelimiter->setEditable(true);
    cbDelimiter->addItems({";", ",", "TAB", "|"});
    g->addWidget(cbDelimiter, 5, 1, 1, 2);
    cbFolderNames = new QCheckBox(tr("Export folder names"), this);
    cbFolderNames->setObjectName("cbFolderNames");
    cbFolderNames->setChecked(true);
    cbFieldsNames = new QCheckBox(tr("Export field names"), this);
    cbFieldsNames->setObjectName("cbFieldsNames");
    cbFieldsNames->setChecked(true);
    cbUtf8 = new QCheckBox(tr("Write UTF-8 text"), this);
    cbUtf8->setObjectName("cbUtf8");
    g->addWidget(cbFolderNames, 6, 0, 1, 3);
    g->addWidget(cbFieldsNames, 7, 0, 1, 3);
    g->addWidget(cbUtf8, 8, 0, 1, 3);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    btOK = new QPushButton(tr("OK"), this);
    btOK->setObjectName("btOK");
    btOK->setDefault(true);
    btCancel = new QPushButton(tr("Cancel"), this);
    btCancel->setObjectName("btCancel");
    row->addWidget(btOK);
    row->addWidget(btCancel);
    g->addLayout(row, 9, 0, 1, 3);
    // The clicked signal comes from the user and not from setChecked, so the ticks that
    // cbCurFolderClick changes itself do not call it again.
    connect(cbCurFolder, &QCheckBox::clicked, this, [this] { cbCurFolderClick(); });
    connect(cbSubFolders, &QCheckBox::clicked, this, [this] { cbCurFolderClick(); });
    // Connected after the items were added, so the automatic selection of the first item does not
    // run this handler.
    connect(cbFormat, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (cbFormat->itemData(i).toString() == ".csv") cbDelimiter->setCurrentText(";");
        // The delimiter and the name lines belong to the text formats.
        for (QWidget* w : std::initializer_list<QWidget*>{cbDelimiter, cbFolderNames, cbFieldsNames, cbUtf8})
            w->setEnabled(i < 2);
        // Swaps the extension when the format changes. A dot counts only after the last slash:
        // "/a/list.txt" becomes "/a/list.csv", while "/a.b/list" has its last dot inside a folder
        // name and stays as it is.
        QString name = edExportTo->text();
        const int dot = name.lastIndexOf('.');
        if (!name.isEmpty() && dot > name.lastIndexOf('/'))
            edExportTo->setText(name.left(dot) + cbFormat->itemData(i).toString());
    });
    connect(btBrowse, &QPushButton::clicked, this, [this] {
        QFileDialog d(this, tr("Export"));
        d.setObjectName("ExportDialog");
        d.setOption(QFileDialog::DontUseNativeDialog, true);
        d.setAcceptMode(QFileDialog::AcceptSave);
        QStringList filters;
        for (int i = 0; i < cbFormat->count(); ++i)
            filters << cbFormat->itemText(i);
        d.setNameFilters(filters);
        d.selectNameFilter(cbFormat->currentText());
        if (!edExportTo->text().isEmpty()) d.selectFile(edExportTo->text());
        if (vcl::TModalSeam::Exec(d) != QDialog::Accepted || d.selectedFiles().isEmpty()) return;
        // The filters were added in the order of the format list, so a filter's position is also
        // its format index. A filter that is not found gives -1, which becomes the first format.
        const int format = std::max(0, int(filters.indexOf(d.selectedNameFilter())));
        const bool csv = format == 1;
        QString name = d.selectedFiles().first();
        // The file takes the extension of the chosen format; a CSV file gets ";".
        const QString ext = cbFormat->itemData(format).toString();
        if (!name.endsWith(ext, Qt::CaseInsensitive)) name += ext;
        edExportTo->setText(name);
        cbFormat->setCurrentIndex(format);
        // Needed besides the handler of cbFormat: when CSV was already the current format,
        // setCurrentIndex emits no signal and a delimiter typed earlier would stay.
        if (csv) cbDelimiter->setCurrentText(";");
    });
    connect(btOK, &QPushButton::clicked, this, [this] { btOKClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(420, 300);
}

TExportForm::~TExportForm() = default;

// Stores the data of the run and sets the scope boxes to match. The ids must be in selected_
// before the size is tested here and in cbCurFolderClick. With two or more ids the selected
// records become the default scope; with none or one the box is unticked and disabled.
void TExportForm::Init(TTransferCall Call, const std::string& DbId, const std::string& FolderId,
                       std::vector<std::string> SelectedIds)
{
    call_ = std::move(Call);
    dbId_ = DbId;
    folderId_ = FolderId;
    selected_ = std::move(SelectedIds);
    cbSelectedRecords->setEnabled(selected_.size() > 1);
    cbSelectedRecords->setChecked(selected_.size() > 1);
    cbCurFolderClick();
}

void TExportForm::SetReportInfo(std::string Title, std::string PrintedBy)
{
    title_ = std::move(Title);
    printedBy_ = std::move(PrintedBy);
}

// The two dependent boxes are unticked and not just disabled, because Scope reads their ticks and
// ignores whether they are enabled. Ticking the folder box again enables them but does not bring
// the old ticks back.
void TExportForm::cbCurFolderClick()
{
    if (!cbCurFolder->isChecked()) {
        cbSelectedRecords->setChecked(false);
        cbSubFolders->setChecked(false);
    }
    cbSubFolders->setEnabled(cbCurFolder->isChecked());
    cbSelectedRecords->setEnabled(cbCurFolder->isChecked() && selected_.size() > 1);
}

// Turns the boxes into flags. Selected records take precedence, so nested folders are not added to
// them; without the folder box the result is esExportMode alone, which stands for the whole
// database.
int TExportForm::Scope() const
{
    if (cbSelectedRecords->isChecked()) return esSelectedRecords | esCurrentFolder;
    if (!cbCurFolder->isChecked()) return esExportMode;
    return esCurrentFolder | esExportMode | (cbSubFolders->isChecked() ? esNestedFolders : 0);
}

void TExportForm::btOKClick()
{
    const std::string file = Trim(edExportTo->text().toStdString());
    if (file.empty()) {
        edExportTo->setFocus();
        MsgBox("No file name specified.", MB_OK | MB_ICONERROR);
        return;
    }
    const int format = cbFormat->currentIndex();
    // The check below works on the converted delimiter, not on the typed text: it must hold one to
    // three bytes. The report formats skip it, as their delimiter list is disabled.
    const std::string delimiter =
        TDelimitedReader::DelimiterFromText(Trim(cbDelimiter->currentText().toStdString()));
    if (format < 2 && (delimiter.empty() || delimiter.size() > 3)) {
        cbDelimiter->setFocus();
        MsgBox("No delimiter specified.", MB_OK | MB_ICONERROR);
        return;
    }
    TExportOptions o;
    o.DbId = dbId_;
    o.FolderId = folderId_;
    o.Scope = Scope();
    o.SelectedIds = selected_;
    o.Delimiter = delimiter;
    o.FolderNames = cbFolderNames->isChecked();
    o.FieldNames = cbFieldsNames->isChecked();
    o.Encoding = cbUtf8->isChecked() ? TTextEncoding::Utf8 : TTextEncoding::CodePage;
    try {
        // Declared inside the try block, so the busy cursor's scope has ended by the time the
        // handler shows its message.
        TBusyCursor busy;
        if (format >= 2) {
            // The records report in another program's format: its values as the records list
            // shows them, as when it is printed.
            TRecordsReportData data = CollectRecordsReport(call_, o);
            data.Title = title_;
            data.PrintedBy = printedBy_;
            data.PrintedAt = FormatDateTime("yyyy-mm-dd hh:nn", Now());
            // Set before the file is written, so the result counts only once the dialog has been
            // accepted.
            result_ = {data.Records, int(data.Folders.size())};
            TPrintTemplate t;
            t.Name = kDefaultTemplateName;
            // The report filters start at index 2 of the list, so format 2 is filter 0 and format
            // 5 is filter 3.
            ExportReport(std::size_t(format - 2), data, t, file);
        } else {
            result_ = ExportRecords(call_, o, file);
        }
    } catch (const Exception& e) {
        MsgBox(e.Message(), MB_OK | MB_ICONERROR);
        return;
    }
    accept();
}

} // namespace kastelo
