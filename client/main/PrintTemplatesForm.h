#pragma once
// The print templates of the records report: the list with New, Edit and Delete, and the print
// set-up of one template (its name, title, row colours and page, over a grid of the records as
// they will print, the columns that start beyond the page's printable width in silver).
// Departure: the report sizes its columns itself, so the set-up grid's column widths are a guide
// to what fits on the page and are not stored; a template keeps no grid layout.
#include "exchange/report/RecordsReport.h"
#include "platform/vcl/Form.h"

#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTableWidget;

namespace kastelo
{

class TRecordsPrintSetupForm : public vcl::TForm
{
    Q_OBJECT
public:
    explicit TRecordsPrintSetupForm(QWidget* Owner = nullptr);
    ~TRecordsPrintSetupForm() override;
    // The templates folder, the template (loaded) and the records the set-up shows.
    void Init(std::string Folder, TPrintTemplate Template, TRecordsReportData Data);

    QLineEdit* edTemplateName;
    QLineEdit* edReportTitle;
    QCheckBox* cbAlterColors;
    QComboBox* cbFields;
    QTableWidget* PrnGrid;
    QPushButton* btPageSetup;
    QPushButton* btPreview;
    QPushButton* btClose;

    // The page's printable width in grid pixels (96 per inch).
    int PrintWidth() const;
    // Whether column C of the grid starts inside the printable width.
    bool ColumnPrintable(int C) const;
    void UpdatePrintableColumns();
    void edTemplateNameExit();
    // Writes the template and renames its file when the name changed; returns the name it has.
    std::string Store();
    const TPrintTemplate& Template() const { return template_; }

private:
    void ShowTable(int Index);
    std::string folder_, name_;
    TPrintTemplate template_;
    TRecordsReportData data_;
};

class TPrintTemplatesForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* NewTemplateName = "New template";

    explicit TPrintTemplatesForm(QWidget* Owner = nullptr);
    ~TPrintTemplatesForm() override;
    // Collect gives the records that the set-up of a template shows (the print scope).
    void Init(std::string Folder, std::function<TRecordsReportData()> Collect);

    QListWidget* lstTemplates;
    QPushButton* btNew;
    QPushButton* btEdit;
    QPushButton* btDelete;
    QPushButton* btClose;

    void RefreshList(const std::string& Select = {});
    void btNewClick();
    void btEditClick();
    void btDeleteClick();
    void EditTemplate(const std::string& Name, bool IsNew);

private:
    void UpdateButtons();
    std::string folder_;
    std::function<TRecordsReportData()> collect_;
};

} // namespace kastelo
