// Reads arbitrary bytes as a delimited file (the first byte picks the delimiter, the code page and
// the start line), checks that the block scans deliver what the line-by-line reading delivers,
// and that values the writer encodes read back unchanged.
#include "exchange/text/DelimitedText.h"

#include "platform/rtl/CodePage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace kastelo;

namespace
{

// Every delivery with the positions at that moment, and how the reading ended, in one scan.
std::string Trace(std::string_view Body, const std::string& Delim, int Cp, int Start, TDelimitedScan Scan)
{
    // The scan is a shared setting, not an argument of the reader, so it is set before reading and
    // put back to Best for the reads that follow.
    SetDelimitedScan(Scan);
    TMemoryStream in;
    in.WriteBuffer(Body.data(), int64_t(Body.size()));
    in.Seek(0, soBeginning);
    TTextLineSource src(in, Cp, 4096);
    TDelimitedReader r(src, Delim, Start);
    std::string t;
    int calls = 0;
    try {
        r.ReadLines([&](const std::vector<std::string_view>& v, TDelimitedMode m) {
            t += std::to_string(int(m)) + "@" + std::to_string(r.CurrentLine()) + "/" +
                 std::to_string(src.LineNumber()) + "/" + std::to_string(src.BytesRead());
            // The separator before each value keeps {"ab"} apart from {"a", "b"}, and no values
            // apart from one empty value.
            for (const std::string_view x : v)
                t.append("\x1F").append(x);
            t += '\n';
            return ++calls < 2000;
        });
    } catch (const EDelimitedError& e) {
        t += e.Message() + "@" + std::to_string(e.Line());
    }
    t += "/" + std::to_string(r.MaxFieldCount()) + "/" + std::to_string(src.LineNumber()) + "/" +
         std::to_string(src.BytesRead());
    SetDelimitedScan(TDelimitedScan::Best);
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size == 0) return 0;
    static const char* const delims[] = {";", ",", "\t", "|", "||", "\""};
    static const int pages[] = {1252, 65001, 1253, 1251};
    const uint8_t sel = Data[0];
    const std::string delim = delims[sel % 6];
    const int cp = pages[(sel >> 3) % 4];
    const int start = 1 + ((sel >> 5) & 3);
    std::string_view body(reinterpret_cast<const char*>(Data + 1), Size - 1);

    const std::string byLines = Trace(body, delim, cp, start, TDelimitedScan::Lines);
    if (Trace(body, delim, cp, start, TDelimitedScan::Portable) != byLines) std::abort();
    if (Trace(body, delim, cp, start, TDelimitedScan::Best) != byLines) std::abort();

    TMemoryStream in;
    in.WriteBuffer(body.data(), int64_t(body.size()));
    in.Seek(0, soBeginning);
    // The last row is the open one: an index below zero closes it by adding another. So one row
    // too many is left at the end, empty or cut short by an error, and is popped before comparing.
    std::vector<std::vector<std::string>> rows(1);
    try {
        TTextLineSource src(in, cp, 4096);
        TDelimitedReader r(src, delim, start);
        r.Read([&](const std::string& v, int i, TDelimitedMode m) {
            if (!IsValidUtf8(v)) std::abort();
            if (m == TDelimitedMode::Value) {
                if (i < 0)
                    rows.emplace_back();
                else
                    rows.back().push_back(v);
            }
            return rows.size() < 2000;
        });
    } catch (const EDelimitedError&) {
    }
    rows.pop_back();

    // A single ASCII line with nothing special about it reads as ExtractCsvField splits it.
    std::string_view trimmed = body;
    // Whole delimiters come off the end, so that "[a];;" is tested below as "[a]".
    while (trimmed.size() >= delim.size() && trimmed.substr(trimmed.size() - delim.size()) == delim)
        trimmed.remove_suffix(delim.size());
    // ExtractCsvField is given the raw bytes, so the comparison is kept to ASCII, which the four
    // code pages encode alike.
    const bool plain = start == 1 && body.find_first_of("\r\n") == std::string_view::npos &&
                       std::all_of(body.begin(), body.end(), [](char c) { return (c & 0x80) == 0; }) &&
                       !trimmed.empty() && trimmed != ">>>" &&
                       !(trimmed.front() == '[' && trimmed.back() == ']');
    if (plain) {
        std::vector<std::string> want;
        std::vector<bool> quoted;
        std::size_t pos = 0;
        bool closed = true;
        for (bool last = false; !last;) {
            std::string v;
            bool q = false;
            if (!ExtractCsvField(body, pos, delim, v, last, &q)) {
                closed = false;
                break;
            }
            want.push_back(v);
            quoted.push_back(q);
        }
        // Empty unquoted fields at the end are not expected from the reader, but a quoted one is:
        // a;""; leaves a and one empty value.
        while (!want.empty() && want.back().empty() && !quoted.back()) {
            want.pop_back();
            quoted.pop_back();
        }
        if (closed && (rows.size() != 1 || rows[0] != want)) std::abort();
    }

    // Round trip: the values read (all valid UTF-8) written as UTF-8 and read again.
    if (delim == "\"") return 0;
    std::vector<std::vector<std::string>> kept;
    for (auto& row : rows) {
        // Here quoting is no longer known, so all trailing empty values go: {"a", "", ""} is kept
        // as {"a"}, and {""} not at all.
        while (!row.empty() && row.back().empty())
            row.pop_back();
        if (!row.empty()) kept.push_back(row);
    }
    TMemoryStream out;
    TDelimitedWriter w(out, delim, TTextEncoding::Utf8);
    for (const auto& row : kept)
        w.WriteValues(row);
    w.Flush();
    out.Seek(0, soBeginning);
    std::vector<std::vector<std::string>> back(1);
    // The source still gets cp although the text is UTF-8, so with page 1252 non-ASCII values
    // return unchanged only if the source recognises the encoding itself.
    TTextLineSource src2(out, cp);
    TDelimitedReader r2(src2, delim);
    r2.Read([&](const std::string& v, int i, TDelimitedMode m) {
        // Values such as ">>>" or "[x]" must be written so that they come back as values, not in
        // another mode. No error is caught here either: one would end the run as a failure.
        if (m != TDelimitedMode::Value) std::abort();
        if (i < 0)
            back.emplace_back();
        else
            back.back().push_back(v);
        return true;
    });
    back.pop_back();
    if (back != kept) std::abort();
    return 0;
}
