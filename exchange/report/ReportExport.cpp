/*
 * Renders the collected report as one string in HTML, spreadsheet XML or RTF and writes that
 * string to a file. ExportReport picks the renderer by its index in ReportExportFilters. Report
 * text passes through ForEachChar, by way of Markup for the two XML formats and RtfText for RTF,
 * so bad bytes and line breaks are treated alike in all three. The title, the counts and the
 * lookup of a cell are shared helpers too, which keeps the three outputs the same in content.
 */
#include "exchange/report/ReportExport.h"

#include "exchange/pwdbase/FileStreamEx.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

#include <filesystem>

namespace kastelo
{

namespace
{

constexpr uint32_t kReplacement = 0xFFFD;

// Calls Put for every code point of UTF-8 text, a line break (CR LF, LF or CR) as '\n', a byte
// that is no UTF-8 and a control character other than the tab as U+FFFD.
template <class F> void ForEachChar(std::string_view S, F Put)
{
    for (std::size_t pos = 0; pos < S.size();) {
        // The start is kept because a failed decoding goes on from the byte after it: each bad
        // byte gives one U+FFFD and the text behind it is read normally. "a", 0xFF, "b" comes out
        // as "a", U+FFFD, "b".
        const std::size_t at = pos;
        int32_t c = DecodeUtf8(S, pos);
        if (c < 0) {
            pos = at + 1;
            c = int32_t(kReplacement);
        }
        if (c == '\r') {
            // CR LF counts as one break, while a CR alone, also at the very end, is a break of its
            // own.
            if (pos < S.size() && S[pos] == '\n') ++pos;
            c = '\n';
        }
        // XML 1.0 allows no control character below 0x20 but the tab, LF and CR, and neither
        // U+FFFE nor U+FFFF; one of them in a value would stop the whole file from being read.
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || (c >= 0xFFFE && c <= 0xFFFF))
            c = int32_t(kReplacement);
        Put(uint32_t(c));
    }
}

// Markup text: the five characters that markup gives a meaning escaped; a line break as Break.
std::string Markup(std::string_view S, std::string_view Break)
{
    std::string out;
    out.reserve(S.size());
    ForEachChar(S, [&](uint32_t c) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            // The numeric form is used since HTML 4 does not define &apos;.
            out += "&#39;";
            break;
        case '\n':
            // Break goes out unescaped, so a caller must pass finished markup, such as "<br/>" or
            // "&#10;".
            out += Break;
            break;
        default:
            AppendUtf8(out, c);
        }
    });
    return out;
}

// RTF text: the three characters that RTF gives a meaning escaped, the tab and the line breaks as
// control words, and everything beyond ASCII as \u with the code unit as a signed 16-bit number
// (a character beyond the basic plane as its two surrogates), "?" for readers without Unicode.
std::string RtfText(std::string_view S)
{
    std::string out;
    out.reserve(S.size());
    auto unit = [&](uint32_t u) { out += "\\u" + std::to_string(int16_t(uint16_t(u))) + "?"; };
    ForEachChar(S, [&](uint32_t c) {
        if (c == '\\' || c == '{' || c == '}') {
            out += '\\';
            out += char(c);
        } else if (c == '\t') {
            // The space ends the control word and is swallowed by the reader; without it, letters
            // that follow would be read as part of the word.
            out += "\\tab ";
        } else if (c == '\n') {
            out += "\\line ";
        } else if (c < 0x80) {
            out += char(c);
        } else if (c < 0x10000) {
            unit(c);
        } else {
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        }
    });
    return out;
}

// The order of choice is the same as in TRecordsReport::Html; the two have to change together, or
// a file and a print would carry different titles.
std::string TitleOf(const TRecordsReportData& D, const TPrintTemplate& T)
{
    return !T.Title.empty() ? T.Title : !D.Title.empty() ? D.Title : T.Name;
}

std::string RecordsCount(const TRecordsReportData& D)
{
    return "Records count: " + std::to_string(D.Records);
}

std::string FoldersCount(const TRecordsReportData& D)
{
    return "Folders count: " + std::to_string(D.Folders.size());
}

// Only the column is checked, so Row must be a valid index. The empty text is static because a
// reference to it is returned, and ReportToRtf keeps the addresses of these results in a list.
const std::string& Cell(const TReportTable& T, std::size_t Row, std::size_t Column)
{
    static const std::string none;
    return Column < T.Rows[Row].size() ? T.Rows[Row][Column] : none;
}

} // namespace

// ExportReport chooses by position in this list, so a new or moved entry needs the same change
// there.
const std::vector<TReportExportFilter>& ReportExportFilters()
{
    static const std::vector<TReportExportFilter> filters = {
        {"HTML file", "*.htm"}, {"Spreadsheet XML file", "*.xml"}, {"RTF file", "*.rtf"}};
    return filters;
}

// Well-formed XHTML, so that any XML reader can read it back as well as a browser.
std::string ReportToHtml(const TRecordsReportData& D, const TPrintTemplate& T)
{
    // With a single folder neither its heading nor the folder count is written.
    const bool headings = D.Folders.size() > 1;
    std::string h =
        "<!DOCTYPE html>\r\n<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n<head>\r\n"
        "<meta charset=\"utf-8\"/>\r\n<title>" +
        Markup(TitleOf(D, T), " ") +
        "</title>\r\n<style>body { font-family: sans-serif; font-size: 9pt; } "
        "table { border-collapse: collapse; margin-bottom: 1em; } "
        "th, td { border: 1px solid #808080; padding: 3px; text-align: left; vertical-align: top; } "
        "th { background: #C8C8C8; } tr.alt td { background: #E0E0E0; }</style>\r\n"
        "</head>\r\n<body>\r\n<h1>" +
        Markup(TitleOf(D, T), "<br/>") + "</h1>\r\n";
    for (const auto& f : D.Folders) {
        if (headings && !f.Path.empty()) h += "<h2>" + Markup(f.Path, "<br/>") + "</h2>\r\n";
        h += "<table>\r\n<thead><tr>";
        for (const auto& c : f.Captions)
            h += "<th>" + Markup(c, "<br/>") + "</th>";
        h += "</tr></thead>\r\n<tbody>\r\n";
        for (std::size_t r = 0; r < f.Rows.size(); ++r) {
            h += T.AlternateColors && r % 2 == 1 ? "<tr class=\"alt\">" : "<tr>";
            // The loop runs over the captions, so each row has as many cells as the header; Cell
            // supplies an empty text where a record is short.
            for (std::size_t c = 0; c < f.Captions.size(); ++c)
                h += "<td>" + Markup(Cell(f, r, c), "<br/>") + "</td>";
            h += "</tr>\r\n";
        }
        h += "</tbody>\r\n</table>\r\n";
    }
    h += "<p>" + Markup(RecordsCount(D), "");
    if (headings) h += "<br/>" + Markup(FoldersCount(D), "");
    h += "</p>\r\n</body>\r\n</html>\r\n";
    return h;
}

// The 2003 spreadsheet XML: one worksheet laid out as the report (title, folder headings, column
// titles, records, counts); every cell of type String.
std::string ReportToSpreadsheetXml(const TRecordsReportData& D, const TPrintTemplate& T)
{
    const bool headings = D.Folders.size() > 1;
    // Without a style the attribute is left out and the cell takes the Default style. Style names
    // must be among the ss:ID values declared below. The line break is a character reference,
    // which keeps it inside the cell's text.
    auto cell = [](const std::string& Text, const char* Style = nullptr) {
        std::string c = "<Cell";
        if (Style) c += std::string(" ss:StyleID=\"") + Style + "\"";
        return c + "><Data ss:Type=\"String\">" + Markup(Text, "&#10;") + "</Data></Cell>";
    };
    // The widest folder sets the number of column definitions: folders of 3 and 5 columns give 5.
    // Starting at 1 leaves a column for the title when there are no folders.
    std::size_t columns = 1;
    for (const auto& f : D.Folders)
        columns = std::max(columns, f.Captions.size());
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                    "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
                    "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\">\r\n"
                    "<Styles>\r\n"
                    "<Style ss:ID=\"Default\" ss:Name=\"Normal\"><Alignment ss:Vertical=\"Top\" "
                    "ss:WrapText=\"1\"/></Style>\r\n"
                    "<Style ss:ID=\"title\"><Font ss:Bold=\"1\" ss:Size=\"14\"/></Style>\r\n"
                    "<Style ss:ID=\"folder\"><Font ss:Bold=\"1\" ss:Size=\"11\"/></Style>\r\n"
                    "<Style ss:ID=\"head\"><Font ss:Bold=\"1\"/><Interior ss:Color=\"#C8C8C8\" "
                    "ss:Pattern=\"Solid\"/></Style>\r\n"
                    "<Style ss:ID=\"alt\"><Interior ss:Color=\"#E0E0E0\" ss:Pattern=\"Solid\"/></Style>\r\n"
                    "</Styles>\r\n<Worksheet ss:Name=\"Records\">\r\n<Table>\r\n";
    for (std::size_t i = 0; i < columns; ++i)
        x += "<Column ss:Width=\"120\"/>";
    x += "\r\n<Row>" + cell(TitleOf(D, T), "title") + "</Row>\r\n";
    for (const auto& f : D.Folders) {
        // An empty row sets each folder's table off from the title or the table before it.
        x += "<Row/>\r\n";
        if (headings && !f.Path.empty()) x += "<Row>" + cell(f.Path, "folder") + "</Row>\r\n";
        x += "<Row>";
        for (const auto& c : f.Captions)
            x += cell(c, "head");
        x += "</Row>\r\n";
        for (std::size_t r = 0; r < f.Rows.size(); ++r) {
            const char* style = T.AlternateColors && r % 2 == 1 ? "alt" : nullptr;
            x += "<Row>";
            for (std::size_t c = 0; c < f.Captions.size(); ++c)
                x += cell(Cell(f, r, c), style);
            x += "</Row>\r\n";
        }
    }
    x += "<Row/>\r\n<Row>" + cell(RecordsCount(D)) + "</Row>\r\n";
    if (headings) x += "<Row>" + cell(FoldersCount(D)) + "</Row>\r\n";
    x += "</Table>\r\n</Worksheet>\r\n</Workbook>\r\n";
    return x;
}

// RTF with the template's paper and margins; each folder's records as a table of equal columns.
std::string ReportToRtf(const TRecordsReportData& D, const TPrintTemplate& T)
{
    const TPageSetupValues& p = T.Page;
    // Paper in tenths of a millimetre, margins in units of 36 per centimetre; RTF counts twips.
    auto twipsOfTenthMm = [](int v) { return int(std::lround(v * 567.0 / 100.0)); };
    // A centimetre is about 567 twips, so a margin of 36 units gives 567, and a paper width of
    // 2100 tenths of a millimetre gives 11907.
    auto twipsOfMargin = [](int v) { return int(std::lround(v * 567.0 / 36.0)); };
    // A width or length of zero or less falls back to the A4 measure.
    int width = twipsOfTenthMm(p.Width > 0 ? p.Width : 2100),
        height = twipsOfTenthMm(p.Length > 0 ? p.Length : 2970);
    // The sides are swapped only when they disagree with the orientation: 11907 x 16840 in
    // landscape becomes 16840 x 11907, while paper already stored wider than high stays as it is.
    if ((p.Orientation == 1) != (width > height)) std::swap(width, height);
    const int left = twipsOfMargin(p.LeftMargin), right = twipsOfMargin(p.RightMargin);
    // Default margins on A4 leave 11907 - 567 - 567 = 10773 twips. The floor of 1440, one inch,
    // keeps the cell edges positive and rising when the margins take up the paper.
    const int usable = std::max(1440, width - left - right);
    const bool headings = D.Folders.size() > 1;
    // The colour table starts with an empty entry, number 0, for the automatic colour. Entries 1
    // and 2 are the greys of the header and the alternate rows, and row() refers to them by these
    // numbers.
    std::string r = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\r\n{\\fonttbl{\\f0\\fswiss Arial;}}\r\n"
                    "{\\colortbl;\\red200\\green200\\blue200;\\red224\\green224\\blue224;}\r\n";
    // Font sizes count in half points: \fs18 is 9 points, and the \fs28 and \fs22 used below are
    // 14 and 11.
    r += "\\paperw" + std::to_string(width) + "\\paperh" + std::to_string(height) + "\\margl" +
         std::to_string(left) + "\\margr" + std::to_string(right) + "\\margt" +
         std::to_string(twipsOfMargin(p.TopMargin)) + "\\margb" +
         std::to_string(twipsOfMargin(p.BottomMargin)) + (p.Orientation == 1 ? "\\landscape" : "") +
         "\r\n\\f0\\fs18\r\n";
    // The braces limit bold and size to this paragraph.
    r += "{\\pard\\sb0\\sa120\\b\\fs28 " + RtfText(TitleOf(D, T)) + "\\par}\r\n";
    for (const auto& f : D.Folders) {
        if (headings && !f.Path.empty())
            r += "{\\pard\\sb120\\sa60\\b\\fs22 " + RtfText(f.Path) + "\\par}\r\n";
        // At least one cell per row, as n is a divisor below.
        const std::size_t n = std::max<std::size_t>(1, f.Captions.size());
        // Writes one table row: first the definition of all n cells, then their n contents. Both
        // loops must run to the same n, since a reader matches contents to definitions by order.
        auto row = [&](const std::vector<const std::string*>& Cells, int Shade, bool Bold) {
            r += "\\trowd\\trgaph60";
            for (std::size_t c = 0; c < n; ++c) {
                r += "\\clbrdrt\\brdrs\\brdrw10\\clbrdrl\\brdrs\\brdrw10\\clbrdrb\\brdrs\\brdrw10"
                     "\\clbrdrr\\brdrs\\brdrw10";
                if (Shade) r += "\\clcbpat" + std::to_string(Shade);
                // The number is the cell's right edge, not its width. Each is worked out from the
                // full width, so rounding does not add up: 10773 over 4 columns gives 2693, 5386,
                // 8079 and exactly 10773.
                r += "\\cellx" + std::to_string(int(usable * (c + 1) / n));
            }
            r += "\r\n\\pard\\intbl";
            r += Bold ? "\\b " : " ";
            for (std::size_t c = 0; c < n; ++c)
                r += (c < Cells.size() ? RtfText(*Cells[c]) : std::string()) + "\\cell ";
            r += Bold ? "\\b0\\row\r\n" : "\\row\r\n";
        };
        // The list holds addresses into the report data, so no text is copied until row() escapes
        // it; row() uses them at once, before the list is cleared for the next record.
        std::vector<const std::string*> cells;
        for (const auto& c : f.Captions)
            cells.push_back(&c);
        row(cells, 1, true);
        for (std::size_t i = 0; i < f.Rows.size(); ++i) {
            cells.clear();
            for (std::size_t c = 0; c < f.Captions.size(); ++c)
                cells.push_back(&Cell(f, i, c));
            row(cells, T.AlternateColors && i % 2 == 1 ? 2 : 0, false);
        }
        // A plain paragraph outside the table ends it, so that the next folder's rows do not join
        // on.
        r += "\\pard\\par\r\n";
    }
    r += "{\\pard " + RtfText(RecordsCount(D));
    if (headings) r += "\\line " + RtfText(FoldersCount(D));
    r += "\\par}\r\n}\r\n";
    return r;
}

void ExportReport(std::size_t Index, const TRecordsReportData& Data, const TPrintTemplate& Template,
                  const std::string& FileName)
{
    if (Index >= ReportExportFilters().size()) throw Exception("Unknown export format.");
    // The whole text is built before a file is opened, so a failure while rendering leaves nothing
    // on disk.
    const std::string bytes = Index == 0   ? ReportToHtml(Data, Template)
                              : Index == 1 ? ReportToSpreadsheetXml(Data, Template)
                                           : ReportToRtf(Data, Template);
    const std::string temp = FileName + ".part";
    try {
        // The stream's scope ends with the try block, so it is destroyed before the rename below.
        TFileStreamEx file(temp, kFileStreamExCreate);
        file.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    } catch (...) {
        // A local error code keeps a failed removal from replacing the exception that is passed
        // on.
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        throw;
    }
    std::error_code ec;
    std::filesystem::rename(temp, FileName, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        throw Exception(Format(kCannotCreateFile, {FileName}) + "\r\n" + ec.message());
    }
}

} // namespace kastelo
