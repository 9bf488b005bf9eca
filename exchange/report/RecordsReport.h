#pragma once
// The records report: the records of the print scope as one table per folder (a folder heading
// when more than one folder is printed), the title, the counts, and on every page the page
// number, who printed it and when, and the product line. Drawn through QPainter onto a QPrinter:
// a printer, a preview or a PDF file.
#include "exchange/report/PrintTemplates.h"
#include "exchange/transfer/RecordExport.h"

#include <string>
#include <vector>

class QPrinter;
class QTextDocument;

namespace kastelo
{

struct TReportTable {
    std::string Path; // empty: the database level
    std::vector<std::string> Captions;
    std::vector<std::vector<std::string>> Rows;
};

struct TRecordsReportData {
    std::string Title;
    std::string PrintedBy;
    std::string PrintedAt; // date and time text
    std::vector<TReportTable> Folders;
    int Records = 0;
};

// The records of the scope; protected values stay as the records list shows them. Folders without
// records are left out.
TRecordsReportData CollectRecordsReport(const TTransferCall& Call, const TExportOptions& Options);

class TRecordsReport
{
public:
    static constexpr const char* PageNoOf = "Page %1 of %2";
    static constexpr const char* PrintedByText = "Printed by:";
    static constexpr const char* BrandingText = "Printed using %1";

    TRecordsReport(TRecordsReportData Data, TPrintTemplate Template);
    virtual ~TRecordsReport() = default;
    // The report as the text document of one page's body (for tests and the preview's text);
    // other reports on the same pages give their own.
    virtual QString Html() const;
    // Paints every page onto the printer (its page layout as the caller set it).
    void Print(QPrinter& Printer) const;
    int PageCount(QPrinter& Printer) const;
    // Writes a PDF file (beside the file first, then in its place). No printer is needed.
    void WritePdf(const std::string& FileName) const;
    const TPrintTemplate& Template() const { return template_; }

private:
    void Layout(QTextDocument& Doc, QPrinter& Printer, double& BodyHeight) const;
    TRecordsReportData data_;
    TPrintTemplate template_;
};

} // namespace kastelo
