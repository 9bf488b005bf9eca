/*
 * Gathers the records of an export walk into tables, turns them into one HTML text and paints that
 * text page by page with a footer. CollectRecordsReport fills the data, which TRecordsReport then
 * keeps together with the template. Print and PageCount each build the document anew through
 * Layout, which takes its content from the virtual Html, so a derived report changes only the
 * body. WritePdf runs the same Print on a PDF printer set to the template's page.
 */
#include "exchange/report/RecordsReport.h"

#include "platform/rtl/Exception.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QPainter>
#include <QPrinter>
#include <QTextDocument>

#include <filesystem>

namespace kastelo
{

namespace
{

// The escaping comes first, as it would otherwise escape the <br> tags too. CR LF is replaced
// before LF, so it gives one break and leaves no CR behind.
QString Escaped(const std::string& s)
{
    return QString::fromStdString(s).toHtmlEscaped().replace("\r\n", "<br>").replace("\n", "<br>");
}

} // namespace

// OnRecord appends to the last table, so a folder has to be announced before its first record. A
// table still empty when the next folder comes is dropped. Title, PrintedBy and PrintedAt are left
// empty here.
TRecordsReportData CollectRecordsReport(const TTransferCall& Call, const TExportOptions& Options)
{
    TRecordsReportData d;
    TExportVisitor v;
    v.OnFolder = [&](const std::string& Path, const std::vector<TExportColumn>& Columns, bool) {
        if (!d.Folders.empty() && d.Folders.back().Rows.empty()) d.Folders.pop_back();
        TReportTable t;
        t.Path = Path;
        for (const auto& c : Columns)
            t.Captions.push_back(c.Caption);
        d.Folders.push_back(std::move(t));
    };
    v.OnRecord = [&](const std::string&, const std::vector<std::string>& Values) {
        d.Folders.back().Rows.push_back(Values);
        ++d.Records;
    };
    WalkRecords(Call, Options, false, v);
    // No folder follows the last one, so it is checked for records after the walk.
    if (!d.Folders.empty() && d.Folders.back().Rows.empty()) d.Folders.pop_back();
    return d;
}

TRecordsReport::TRecordsReport(TRecordsReportData Data, TPrintTemplate Template)
    : data_(std::move(Data)), template_(std::move(Template))
{
}

QString TRecordsReport::Html() const
{
    const std::string title = !template_.Title.empty() ? template_.Title
                              : !data_.Title.empty()   ? data_.Title
                                                       : template_.Name;
    QString h = "<html><body style=\"font-family: sans-serif; font-size: 9pt;\">";
    // Sizes in points: heading levels would be sized for the screen, not the printer.
    h += "<p style=\"font-size: 14pt; font-weight: bold;\">" + Escaped(title) + "</p>";
    const bool headings = data_.Folders.size() > 1;
    for (const auto& f : data_.Folders) {
        if (headings && !f.Path.empty())
            h += "<p style=\"font-size: 11pt; font-weight: bold;\">" + Escaped(f.Path) + "</p>";
        h += "<table width=\"100%\" border=\"1\" cellspacing=\"0\" cellpadding=\"3\" "
             "style=\"border-collapse: collapse; border-color: #808080;\"><thead><tr>";
        for (const auto& c : f.Captions)
            h += "<th align=\"left\" bgcolor=\"#C8C8C8\">" + Escaped(c) + "</th>";
        h += "</tr></thead>";
        for (std::size_t r = 0; r < f.Rows.size(); ++r) {
            // Every second record of a folder on the alternate colour.
            h += template_.AlternateColors && r % 2 == 1 ? "<tr bgcolor=\"#E0E0E0\">" : "<tr>";
            // The captions set the number of cells: a short record is filled up with empty ones,
            // and values past the last caption are not shown.
            for (std::size_t c = 0; c < f.Captions.size(); ++c)
                h += "<td>" + (c < f.Rows[r].size() ? Escaped(f.Rows[r][c]) : QString()) + "</td>";
            h += "</tr>";
        }
        h += "</table>";
    }
    h += "<p>" + Escaped("Records count: " + std::to_string(data_.Records));
    if (headings) h += "<br>" + Escaped("Folders count: " + std::to_string(data_.Folders.size()));
    h += "</p></body></html>";
    return h;
}

void TRecordsReport::Layout(QTextDocument& Doc, QPrinter& Printer, double& BodyHeight) const
{
    // With the printer as paint device, point sizes are measured at its resolution and not at the
    // screen's.
    Doc.documentLayout()->setPaintDevice(&Printer);
    Doc.setHtml(Html());
    const QRectF area = Printer.pageLayout().paintRectPixels(Printer.resolution());
    QFont footer = Doc.defaultFont();
    footer.setPointSizeF(8);
    const double lineHeight = QFontMetricsF(footer, &Printer).height();
    // Three footer lines are kept free: with an area 1000 high and lines of 20 the body gets 940.
    // Half the area is the least, so lines of 200 leave 500, not 400.
    BodyHeight = std::max(area.height() - 3 * lineHeight, area.height() / 2);
    // Setting the page size keeps the document from adding its own page numbers and margins.
    Doc.setPageSize(QSizeF(area.width(), BodyHeight));
    Doc.setDocumentMargin(0);
}

int TRecordsReport::PageCount(QPrinter& Printer) const
{
    QTextDocument doc;
    double body = 0;
    Layout(doc, Printer, body);
    return doc.pageCount();
}

void TRecordsReport::Print(QPrinter& Printer) const
{
    QTextDocument doc;
    double body = 0;
    Layout(doc, Printer, body);
    QPainter p;
    if (!p.begin(&Printer)) throw Exception("The printer cannot print.");
    const QRectF area = Printer.pageLayout().paintRectPixels(Printer.resolution());
    const int pages = doc.pageCount();
    QFont footer = doc.defaultFont();
    footer.setPointSizeF(8);
    const double line = QFontMetricsF(footer, &Printer).height();
    for (int i = 0; i < pages; ++i) {
        // Beginning the painter has already opened the first page, so a new one is asked for only
        // from the second on.
        if (i > 0) Printer.newPage();
        p.save();
        // Page i starts at i * body in the document, and the shift brings it to the top: with a
        // body of 940, index 2 starts at 1880 and is drawn at 0. Save and restore keep the shift
        // off the footer.
        p.translate(0, -i * body);
        doc.drawContents(&p, QRectF(0, i * body, area.width(), body));
        p.restore();
        p.setFont(footer);
        p.setPen(Qt::black);
        // The first of the three reserved lines stays blank as a gap; the texts take the other
        // two.
        const QRectF first(0, body + line, area.width(), line),
            second(0, body + 2 * line, area.width(), line);
        p.drawText(first, Qt::AlignLeft,
                   QString::fromStdString(std::string(PrintedByText) + " " + data_.PrintedBy + "    " +
                                          data_.PrintedAt));
        p.drawText(first, Qt::AlignRight, QString(PageNoOf).arg(i + 1).arg(pages));
        p.drawText(second, Qt::AlignLeft, QString(BrandingText).arg("Kastelo"));
    }
    p.end();
}

void TRecordsReport::WritePdf(const std::string& FileName) const
{
    const std::string temp = FileName + ".part";
    {
        // The printer lives in this inner block so that it is destroyed, and done with the file,
        // before the rename.
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(temp));
        printer.setPageLayout(ToPageLayout(template_.Page));
        printer.setDocName(QString::fromStdString(template_.Name));
        try {
            Print(printer);
        } catch (...) {
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            throw;
        }
    }
    std::error_code ec;
    if (!std::filesystem::exists(temp, ec)) throw Exception("Cannot create file " + FileName);
    std::filesystem::rename(temp, FileName, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        throw Exception("Cannot create file " + FileName + "\r\n" + ec.message());
    }
}

} // namespace kastelo
