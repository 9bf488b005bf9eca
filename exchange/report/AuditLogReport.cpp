/*
 * Turns audit log data into one HTML table, which the records report base class receives through
 * the Html override. Page texts go to that base at construction, while the full log stays in the
 * object and is read again whenever Html is called. Each entry gives a row of cells and, if it has
 * changed fields, a second row with a nested table.
 */
#include "exchange/report/AuditLogReport.h"

namespace kastelo
{

namespace
{

// Escaping comes first, or the inserted breaks would be escaped too. The pair "\r\n" is replaced
// before its single characters, so it gives one break and not two.
QString Escaped(const std::string& s)
{
    return QString::fromStdString(s)
        .toHtmlEscaped()
        .replace("\r\n", "<br>")
        .replace("\n", "<br>")
        .replace("\r", "<br>");
}

TRecordsReportData PageTexts(const TAuditLogReportData& D)
{
    TRecordsReportData p;
    p.Title = D.Title;
    p.PrintedBy = D.PrintedBy;
    p.PrintedAt = D.PrintedAt;
    return p;
}

} // namespace

// The base class is initialised before log_, so PageTexts copies its texts while Data is still
// whole; only then is Data moved.
TAuditLogReport::TAuditLogReport(TAuditLogReportData Data, TPrintTemplate Template)
    : TRecordsReport(PageTexts(Data), std::move(Template)), log_(std::move(Data))
{
}

QString TAuditLogReport::Html() const
{
    QString h = "<html><body style=\"font-family: sans-serif; font-size: 8pt;\">";
    h += "<p style=\"font-size: 14pt; font-weight: bold;\">" + Escaped(log_.Title) + "</p>";
    h += "<table width=\"100%\" border=\"1\" cellspacing=\"0\" cellpadding=\"2\" "
         "style=\"border-collapse: collapse; border-color: #808080;\"><thead><tr>";
    for (const auto& c : log_.Columns)
        h += "<th align=\"left\" bgcolor=\"#C8C8C8\">" + Escaped(c) + "</th>";
    h += "</tr></thead>";
    const int span = static_cast<int>(log_.Columns.size());
    for (const auto& e : log_.Entries) {
        // Top-level entries on a shaded row, their child entries plain and indented.
        h += e.Child ? "<tr>" : "<tr bgcolor=\"#E8E8E8\">";
        for (std::size_t c = 0; c < log_.Columns.size(); ++c) {
            // A row shorter than the header is filled with empty cells, and cells beyond the
            // columns are not printed.
            const QString cell = c < e.Cells.size() ? Escaped(e.Cells[c]) : QString();
            h += c == 0 && e.Child
                     ? QString("<td style=\"padding-left: %1px;\">").arg(ChildIndent) + cell + "</td>"
                     : "<td>" + cell + "</td>";
        }
        h += "</tr>";
        if (e.Fields.empty()) continue;
        // The details span all columns, indented by 16 pixels, or 32 below a child entry.
        h += QString("<tr><td colspan=\"%1\" style=\"padding-left: %2px;\">")
                 .arg(span)
                 .arg(e.Child ? 2 * ChildIndent : ChildIndent);
        h += "<table cellspacing=\"0\" cellpadding=\"1\">";
        for (const auto& f : e.Fields) {
            h += "<tr><td valign=\"top\"><b>" + Escaped(f.Name + ":") + "</b></td><td>";
            if (!f.OldValue.empty())
                h += "<i>" + Escaped(OldValueMark) + "</i> " + Escaped(f.OldValue) +
                     (f.NewValue.empty() ? QString() : QString("<br>"));
            if (!f.NewValue.empty()) h += "<i>" + Escaped(NewValueMark) + "</i> " + Escaped(f.NewValue);
            h += "</td></tr>";
        }
        h += "</table></td></tr>";
    }
    h += "</table>";
    h += "<p>" + Escaped("Entries: " + std::to_string(log_.Entries.size())) + "</p></body></html>";
    return h;
}

} // namespace kastelo
