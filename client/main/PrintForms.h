#pragma once
// The print dialog of the records list (template, scope, printer or PDF file, copies) and the
// print preview window. Departure: one dialog of our own in place of the print parameters and the
// printer dialogs; protected values print as the records list shows them.
#include "exchange/report/RecordsReport.h"
#include "platform/vcl/Form.h"

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPrintPreviewWidget;
class QPushButton;
class QSpinBox;

namespace kastelo
{

class TPrintParamsForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* PdfPrinter = "PDF file";

    explicit TPrintParamsForm(QWidget* Owner = nullptr);
    ~TPrintParamsForm() override;
    // Preview: no printer choice; Selected: two or more records are selected.
    void Init(const std::vector<std::string>& Templates, bool Preview, bool Selected);

    QComboBox* cbTemplate;
    QPushButton* btTemplates;
    // "Manage templates...": opens the template list; the dialog then lists the templates again.
    std::function<void()> OnManageTemplates;
    // Refills the template list, keeping the chosen template when it still exists.
    void RefreshTemplates(const std::vector<std::string>& Templates);
    QCheckBox* cbSubFolders;
    QCheckBox* cbSelectedRecords;
    QComboBox* cbPrinter;
    QLineEdit* edFileName;
    QSpinBox* edCopies;
    QPushButton* btOK;
    QPushButton* btCancel;

    bool ToPdf() const;
    // The report to the chosen PDF file, or on the chosen printer with the page and copies.
    void Output(TRecordsReport& Report, const TPageSetupValues& Page) const;
    void btOKClick();
};

class TPrintPreviewForm : public vcl::TForm
{
    Q_OBJECT
public:
    explicit TPrintPreviewForm(const TRecordsReport& Report, QWidget* Owner = nullptr);
    ~TPrintPreviewForm() override;
    QPrintPreviewWidget* Preview;
    QLabel* txPages;
    QPushButton* btClose;
    int PageCount() const;

private:
    const TRecordsReport& report_;
    std::unique_ptr<class QPrinter> printer_;
};

} // namespace kastelo
