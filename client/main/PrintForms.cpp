/*
 * Gathers the choices for printing a report and carries them out, or shows the report in a preview
 * window. The caller runs Init to fill the lists; OK closes the dialog once a needed file name is
 * present, and Output then reads the controls to write the PDF file or drive the printer. The PDF
 * choice shares the printer list with the real printers and is recognised only by being its last
 * entry. The preview window is independent of this: it has the report paint on a printer object
 * behind QPrintPreviewWidget.
 */
#include "client/main/PrintForms.h"

#include "core/ui/MsgForm.h"
#include "exchange/report/PageSetup.h"
#include "platform/rtl/SysUtils.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace kastelo
{

TPrintParamsForm::TPrintParamsForm(QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("PrintParamsForm");
    setWindowTitle(tr("Print"));
    auto* g = new QGridLayout(this);
    g->addWidget(new QLabel(tr("Template:"), this), 0, 0);
    cbTemplate = new QComboBox(this);
    cbTemplate->setObjectName("cbTemplate");
    g->addWidget(cbTemplate, 0, 1);
    btTemplates = new QPushButton(tr("Manage templates..."), this);
    btTemplates->setObjectName("btTemplates");
    g->addWidget(btTemplates, 0, 2);
    cbSubFolders = new QCheckBox(tr("Include nested folders"), this);
    cbSubFolders->setObjectName("cbSubFolders");
    cbSelectedRecords = new QCheckBox(tr("Print selected records only"), this);
    cbSelectedRecords->setObjectName("cbSelectedRecords");
    g->addWidget(cbSubFolders, 1, 0, 1, 2);
    g->addWidget(cbSelectedRecords, 2, 0, 1, 2);
    g->addWidget(new QLabel(tr("Printer:"), this), 3, 0);
    cbPrinter = new QComboBox(this);
    cbPrinter->setObjectName("cbPrinter");
    g->addWidget(cbPrinter, 3, 1);
    g->addWidget(new QLabel(tr("File name:"), this), 4, 0);
    edFileName = new QLineEdit(this);
    edFileName->setObjectName("edFileName");
    g->addWidget(edFileName, 4, 1);
    g->addWidget(new QLabel(tr("Copies:"), this), 5, 0);
    edCopies = new QSpinBox(this);
    edCopies->setObjectName("edCopies");
    edCopies->setRange(1, 999);
    g->addWidget(edCopies, 5, 1);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    btOK = new QPushButton(tr("OK"), this);
    btOK->setObjectName("btOK");
    btOK->setDefault(true);
    btCancel = new QPushButton(tr("Cancel"), this);
    btCancel->setObjectName("btCancel");
    row->addWidget(btOK);
    row->addWidget(btCancel);
    g->addLayout(row, 6, 0, 1, 3);
    connect(cbPrinter, &QComboBox::currentIndexChanged, this, [this] { edFileName->setEnabled(ToPdf()); });
    // The callback is looked up at the click, so it may be set after construction; while it is
    // empty the button does nothing.
    connect(btTemplates, &QPushButton::clicked, this, [this] {
        if (OnManageTemplates) OnManageTemplates();
    });
    connect(btOK, &QPushButton::clicked, this, [this] { btOKClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(380, 230);
}

TPrintParamsForm::~TPrintParamsForm() = default;

void TPrintParamsForm::Init(const std::vector<std::string>& Templates, bool Preview, bool Selected)
{
    RefreshTemplates(Templates);
    cbSelectedRecords->setEnabled(Selected);
    cbSelectedRecords->setChecked(Selected);
    // Without a printer (or with none set up) the report goes to a PDF file.
    for (const QString& p : QPrinterInfo::availablePrinterNames())
        cbPrinter->addItem(p);
    cbPrinter->addItem(tr(PdfPrinter));
    const QString def = QPrinterInfo::defaultPrinterName();
    // The PDF entry was added last, so without a default printer count - 1 selects it: with two
    // printers that is index 2 of 3 entries.
    cbPrinter->setCurrentIndex(def.isEmpty() ? cbPrinter->count() - 1 : cbPrinter->findText(def));
    // The signal alone is not enough. The first name added becomes current while count is 1, so
    // ToPdf is true and the field is enabled; if the default printer is also index 0,
    // setCurrentIndex changes nothing and the field would stay enabled.
    edFileName->setEnabled(ToPdf());
    if (Preview) {
        setWindowTitle(tr("Print preview"));
        cbPrinter->setEnabled(false);
        edFileName->setEnabled(false);
        edCopies->setEnabled(false);
    }
}

void TPrintParamsForm::RefreshTemplates(const std::vector<std::string>& Templates)
{
    // The choice is kept by item data, since the caption of the first entry is translated. If that
    // template is gone, findData gives -1 and max turns it into 0, the default entry.
    const QString keep = cbTemplate->currentData().toString();
    cbTemplate->clear();
    cbTemplate->addItem(tr(kDefaultTemplateName), QString());
    for (const auto& t : Templates)
        if (t != kDefaultTemplateName)
            cbTemplate->addItem(QString::fromStdString(t), QString::fromStdString(t));
    cbTemplate->setCurrentIndex(std::max(0, cbTemplate->findData(keep)));
}

bool TPrintParamsForm::ToPdf() const
{
    // Position decides, not text, so nothing may be added after the PDF entry. An empty list
    // compares -1 with -1, so the answer is true before Init.
    return cbPrinter->currentIndex() == cbPrinter->count() - 1;
}

void TPrintParamsForm::Output(TRecordsReport& Report, const TPageSetupValues& Page) const
{
    if (ToPdf()) {
        Report.WritePdf(Trim(edFileName->text().toStdString()));
        return;
    }
    QPrinter printer(QPrinter::HighResolution);
    printer.setPrinterName(cbPrinter->currentText());
    if (!printer.isValid())
        throw Exception("The printer " + cbPrinter->currentText().toStdString() + " cannot print.");
    printer.setPageLayout(ToPageLayout(Page));
    printer.setCopyCount(edCopies->value());
    Report.Print(printer);
}

void TPrintParamsForm::btOKClick()
{
    // For a preview Init has disabled the printer list, so a missing file name does not hold up OK
    // there. Trimming as in Output makes blanks alone count as empty.
    if (cbPrinter->isEnabled() && ToPdf() && Trim(edFileName->text().toStdString()).empty()) {
        edFileName->setFocus();
        MsgBox("No file name specified.", MB_OK | MB_ICONERROR);
        return;
    }
    accept();
}

// The report is kept by reference and painted again whenever the preview asks for it, so it must
// outlive this window.
TPrintPreviewForm::TPrintPreviewForm(const TRecordsReport& Report, QWidget* Owner)
    : vcl::TForm(Owner), report_(Report), printer_(std::make_unique<QPrinter>(QPrinter::HighResolution))
{
    setObjectName("PrintPreviewForm");
    setWindowTitle(tr("Print preview"));
    printer_->setPageLayout(ToPageLayout(Report.Template().Page));
    printer_->setOutputFormat(QPrinter::PdfFormat); // never sent anywhere: the preview paints on it
    auto* lay = new QVBoxLayout(this);
    Preview = new QPrintPreviewWidget(printer_.get(), this);
    Preview->setObjectName("Preview");
    connect(Preview, &QPrintPreviewWidget::paintRequested, this, [this](QPrinter* p) {
        // Qt does not support exceptions leaving a slot called from its signal code, so a failing
        // report is shown to the user here.
        try {
            report_.Print(*p);
        } catch (...) {
            ShowCurrentException();
        }
    });
    lay->addWidget(Preview, 1);
    auto* row = new QHBoxLayout();
    txPages = new QLabel(this);
    txPages->setObjectName("txPages");
    row->addWidget(txPages);
    row->addStretch(1);
    btClose = new QPushButton(tr("Close"), this);
    btClose->setObjectName("btClose");
    row->addWidget(btClose);
    lay->addLayout(row);
    connect(btClose, &QPushButton::clicked, this, &QDialog::accept);
    // Paints the report at once through paintRequested: the connection must be made before this
    // call, and the page count is read after it.
    Preview->updatePreview();
    txPages->setText(tr("Pages: %1").arg(Preview->pageCount()));
    resize(760, 860);
}

TPrintPreviewForm::~TPrintPreviewForm() = default;

int TPrintPreviewForm::PageCount() const
{
    return Preview->pageCount();
}

} // namespace kastelo
