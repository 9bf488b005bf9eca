#pragma once
// The records report written as a file of another program's format: HTML, spreadsheet XML and RTF.
// Each holds what the printed report shows (the title, a heading per folder when more than one
// folder is written, the column titles, the records and the counts), with every value as text:
// a value is never read as a number or a formula, so "0012" or "=1+1" stays as it was. Text is
// written as Unicode (UTF-8, or RTF's \u escapes), so no value loses a character. A character the
// format cannot carry (a control character other than the tab and the line breaks) becomes U+FFFD.
// The file is written beside its name first and takes its place only when it is whole.
#include "exchange/report/RecordsReport.h"

#include <string>
#include <vector>

namespace kastelo
{

struct TReportExportFilter {
    const char* Description; // the save dialog's text
    const char* Mask;        // "*.htm"
};

// The filters in the order the export dialog offers them after its own two formats.
const std::vector<TReportExportFilter>& ReportExportFilters();

std::string ReportToHtml(const TRecordsReportData& Data, const TPrintTemplate& Template);
std::string ReportToSpreadsheetXml(const TRecordsReportData& Data, const TPrintTemplate& Template);
std::string ReportToRtf(const TRecordsReportData& Data, const TPrintTemplate& Template);

// Writes the report with filter Index (0-based in ReportExportFilters()).
void ExportReport(std::size_t Index, const TRecordsReportData& Data, const TPrintTemplate& Template,
                  const std::string& FileName);

} // namespace kastelo
