#pragma once
// The audit log report: one row per log entry with the log's columns, each followed by the
// entry's changed fields with their old and new values; on the pages of the records report
// (page number, who printed it and when, the product line).
#include "exchange/report/RecordsReport.h"

#include <string>
#include <vector>

namespace kastelo
{

struct TAuditReportField {
    std::string Name;
    std::string OldValue, NewValue; // empty: not printed
};

struct TAuditReportEntry {
    bool Child = false; // a child entry, indented below its parent
    std::vector<std::string> Cells;
    std::vector<TAuditReportField> Fields;
};

struct TAuditLogReportData {
    std::string Title;
    std::string PrintedBy;
    std::string PrintedAt;
    std::vector<std::string> Columns;
    std::vector<TAuditReportEntry> Entries;
};

class TAuditLogReport : public TRecordsReport
{
public:
    static constexpr const char* OldValueMark = "Old:";
    static constexpr const char* NewValueMark = "New:";
    static constexpr int ChildIndent = 16;

    TAuditLogReport(TAuditLogReportData Data, TPrintTemplate Template);
    QString Html() const override;
    const TAuditLogReportData& Data() const { return log_; }

private:
    TAuditLogReportData log_;
};

} // namespace kastelo
