// The delimited-text reader and writer: the value rules, the file's elements, encodings, and files
// that are hostile (unbalanced quotes, very long lines, many lines, mixed line ends, bytes without a
// character).
#include "exchange/text/DelimitedText.h"

#include "exchange/pwdbase/FileStreamEx.h"
#include "platform/rtl/CodePage.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace kastelo
{
namespace
{

struct Element {
    int mode;
    int index;
    std::string value;
    bool operator==(const Element&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Element& e)
{
    return os << "{" << e.mode << "," << e.index << ",\"" << e.value << "\"}";
}

std::unique_ptr<TMemoryStream> MemStream(std::string_view bytes)
{
    auto s = std::make_unique<TMemoryStream>();
    s->WriteBuffer(bytes.data(), int64_t(bytes.size()));
    s->Seek(0, soBeginning);
    return s;
}

std::string BytesOf(TMemoryStream& s)
{
    return std::string(reinterpret_cast<const char*>(s.Memory()), std::size_t(s.Size()));
}

std::vector<Element> ReadAll(std::string_view bytes, const std::string& delim = ";", int start = 1,
                             int cp = 1252)
{
    auto s = MemStream(bytes);
    TTextLineSource src(*s, cp);
    TDelimitedReader r(src, delim, start);
    std::vector<Element> out;
    r.Read([&](const std::string& v, int i, TDelimitedMode m) {
        out.push_back({int(m), i, v});
        return true;
    });
    return out;
}

// The values of the data lines only, one vector per line.
std::vector<std::vector<std::string>> Rows(std::string_view bytes, const std::string& delim = ";",
                                           int cp = 1252)
{
    std::vector<std::vector<std::string>> rows(1);
    for (const auto& e : ReadAll(bytes, delim, 1, cp)) {
        if (e.mode != 0) continue;
        if (e.index < 0)
            rows.emplace_back();
        else
            rows.back().push_back(e.value);
    }
    rows.pop_back();
    return rows;
}

std::string ErrorOf(std::string_view bytes, int cp = 1252)
{
    try {
        ReadAll(bytes, ";", 1, cp);
    } catch (const EDelimitedError& e) {
        return e.Message();
    }
    return "";
}

using Row = std::vector<std::string>;

TEST(DelimitedValues, FieldRules)
{
    struct Case {
        const char* line;
        Row values;
    } cases[] = {
        {"a;\"b;c\";\"d\"\"e\"", {"a", "b;c", "d\"e"}},
        {"C:\\\\temp\\\\new", {"C:\\temp\\new"}},
        {"C:\\temp\\new", {"C:\\temp\new"}},
        {"x\\ry", {"x\ry"}},
        {"a;;;", {"a"}},
        {"a;\"\";", {"a", ""}},
        {"\"ab\"cd;e", {"\"ab\"cd", "e"}},
        {"\"\"\"\";z", {"\"", "z"}},
        {"Caf\xE9;\xA3", {"Caf\xC3\xA9", "\xC2\xA3"}}, // code page 1252
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rows(c.line), std::vector<Row>{c.values}) << c.line;
}

TEST(DelimitedValues, MultiCharacterAndTabDelimiters)
{
    EXPECT_EQ(Rows("a||b||\"c||d\"", "||"), (std::vector<Row>{{"a", "b", "c||d"}}));
    EXPECT_EQ(TDelimitedReader::DelimiterFromText("tab"), "\t");
    EXPECT_EQ(Rows("a\tb", TDelimitedReader::DelimiterFromText("TAB")), (std::vector<Row>{{"a", "b"}}));
}

// The values of one logical line by ExtractCsvField, with the reader's rule for trailing empties.
Row FieldsOf(std::string_view text, const std::string& delim)
{
    Row values;
    std::vector<bool> quoted;
    std::size_t pos = 0;
    for (;;) {
        std::string v;
        bool last = false, q = false;
        if (!ExtractCsvField(text, pos, delim, v, last, &q)) return {"(unclosed)"};
        values.push_back(v);
        quoted.push_back(q);
        if (last) break;
    }
    while (!values.empty() && values.back().empty() && !quoted.back()) {
        values.pop_back();
        quoted.pop_back();
    }
    return values;
}

TEST(DelimitedValues, LinesReadAsTheFieldRulesSayForEveryDelimiter)
{
    // Lines built from the characters that matter (delimiters, quotes, backslashes, escapes),
    // long enough to cross the reader's sixteen-byte steps: a record read from a file holds the
    // values that ExtractCsvField finds in its text (the lines of a quoted value joined by LF).
    const char alphabet[] = {'a', 'b', ';', ',', '\t', '"', '"', '\\', 'n', 'r', ' ', 'x'};
    std::mt19937 rng(11);
    for (const std::string delim : {";", ",", "\t", ";;"}) {
        for (int round = 0; round < 1500; ++round) {
            std::string text(rng() % 48, ' ');
            for (char& c : text)
                c = alphabet[rng() % sizeof alphabet];
            if (round % 3 == 0 && !text.empty()) text[rng() % text.size()] = '\n'; // within a quoted value?
            std::string_view trimmed(text);
            while (trimmed.size() >= delim.size() && trimmed.substr(trimmed.size() - delim.size()) == delim)
                trimmed.remove_suffix(delim.size());
            if (text.find('\n') != std::string::npos || trimmed.empty() || trimmed == ">>>" ||
                (trimmed.front() == '[' && trimmed.back() == ']'))
                continue; // a line break outside quotes, or a line of another element
            const Row want = FieldsOf(text, delim);
            if (want == Row{"(unclosed)"}) {
                EXPECT_THROW(ReadAll(text, delim), EDelimitedError) << text;
                continue;
            }
            const auto got = Rows(text + "\r\n", delim);
            if (want.empty()) {
                EXPECT_TRUE(got.empty()) << text;
            } else {
                ASSERT_EQ(got.size(), 1u) << text;
                EXPECT_EQ(got[0], want) << "[" << text << "] with [" << delim << "]";
            }
        }
    }
    // Quoted values across lines, with the escapes and pairs of quotes on either side.
    for (const std::string_view text : {"a;\"one\\\\\ntwo\"\"x\";b", "\"\n\";z", "q;\"a\\n\nb\\\"\",x\";t",
                                        "k;\"0123456789abcdef\n\"\"\"ghij\"x;y"}) {
        std::string file(text);
        const auto got = Rows(file + "\r\n");
        ASSERT_EQ(got.size(), 1u) << text;
        EXPECT_EQ(got[0], FieldsOf(text, ";")) << text;
    }
}

TEST(DelimitedFile, QuotedValueAcrossLinesAndMixedLineEnds)
{
    // A quoted value spans lines; the file mixes CR LF, LF and CR alone.
    EXPECT_EQ(Rows("t1;\"one\r\ntwo\";x\nt2;y\rt3;z\r\n"),
              (std::vector<Row>{{"t1", "one\r\ntwo", "x"}, {"t2", "y"}, {"t3", "z"}}));
    EXPECT_EQ(Rows("a;\"l1\nl2\nl3\"\n"), (std::vector<Row>{{"a", "l1\r\nl2\r\nl3"}}));
}

TEST(DelimitedFile, ElementsOfTheExportFormat)
{
    const std::string file = "Title;Login\r\n>>>\r\n\r\n[Web\\Mail]\r\nm1;u1\r\n\r\n[Bank]\r\nb1;u2\r\n";
    const std::vector<Element> want = {
        {2, 0, "Title"}, {2, 1, "Login"}, {2, -1, ""},  {1, -1, "Web\\Mail"}, {0, 0, "m1"}, {0, 1, "u1"},
        {0, -1, ""},     {1, -1, "Bank"}, {0, 0, "b1"}, {0, 1, "u2"},         {0, -1, ""},
    };
    EXPECT_EQ(ReadAll(file), want);
    // Start line 4: the skipped field-name line still comes first, then the folder.
    const std::vector<Element> fromFour = {
        {2, 0, "Title"}, {2, 1, "Login"}, {2, -1, ""},  {1, -1, "Web\\Mail"}, {0, 0, "m1"}, {0, 1, "u1"},
        {0, -1, ""},     {1, -1, "Bank"}, {0, 0, "b1"}, {0, 1, "u2"},         {0, -1, ""}};
    EXPECT_EQ(ReadAll(file, ";", 4), fromFour);
    // A start line of 3 skips two data lines.
    EXPECT_EQ(ReadAll("a\r\nb\r\nc\r\n", ";", 3), (std::vector<Element>{{0, 0, "c"}, {0, -1, ""}}));
}

TEST(DelimitedFile, DataLineRightBeforeAFolderLineIsKept)
{
    EXPECT_EQ(ReadAll("r1\r\n[F]\r\nr2\r\n"),
              (std::vector<Element>{{0, 0, "r1"}, {0, -1, ""}, {1, -1, "F"}, {0, 0, "r2"}, {0, -1, ""}}));
}

TEST(DelimitedFile, ByteOrderMarksChooseTheEncoding)
{
    EXPECT_EQ(Rows("\xEF\xBB\xBF"
                   "Caf\xC3\xA9;x"),
              (std::vector<Row>{{"Caf\xC3\xA9", "x"}}));
    const std::string le("\xFF\xFE"
                         "C\0a\0f\0\xE9\0;\0x\0\r\0\n\0y\0",
                         20);
    EXPECT_EQ(Rows(le), (std::vector<Row>{{"Caf\xC3\xA9", "x"}, {"y"}}));
    const std::string be("\xFE\xFF\0C\0\xE9\0\n\0z", 10);
    EXPECT_EQ(Rows(be), (std::vector<Row>{{"C\xC3\xA9"}, {"z"}}));
}

TEST(DelimitedFile, HostileInputGivesAMessageNamingTheLine)
{
    struct Case {
        std::string bytes;
        int cp;
        std::string message;
    } cases[] = {
        {"ok\r\nt;\"never closed\r\nmore\r\n", 1252,
         "Line 2: the quoted value that starts on this line is not closed."},
        {"ok\r\nx;\xFF", 65001, "Line 2 is not valid UTF-8 text (byte 3)."},
        {"\xEF\xBB\xBFok\nbad \xC3(\n", 1252, "Line 2 is not valid UTF-8 text (byte 5)."},
        // 0xAA has no character in code page 1253.
        {"a\r\nb\r\nx;y\xAA\r\n", 1253,
         "Line 3: the byte AA at position 4 has no character in code page 1253."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.bytes, c.cp), c.message) << c.bytes;
}

class DelimitedFiles : public ::testing::Test
{
protected:
    std::string Write(const std::string& name, const std::function<void(std::ofstream&)>& fill)
    {
        const std::string path = (dir / name).string();
        std::ofstream f(path, std::ios::binary);
        fill(f);
        return path;
    }
    test::TempDir dir{"kastelo-delimited"};
};

TEST_F(DelimitedFiles, TenMegabyteLineAndAMillionLines)
{
    const std::string big(10 * 1024 * 1024, 'x');
    const std::string path = Write("big.csv", [&](std::ofstream& f) {
        f << "t;" << big << "\r\n";
        for (int i = 0; i < 1000000; ++i)
            f << "r" << i << ";v\n";
    });
    TFileStreamEx s(path, 0);
    TTextLineSource src(s);
    TDelimitedReader r(src, ";");
    int64_t lines = 0;
    std::string last;
    r.Read([&](const std::string& v, int i, TDelimitedMode) {
        if (i == 1 && lines == 0) {
            EXPECT_EQ(v.size(), big.size());
        }
        if (i == 0) last = v;
        if (i == -1) ++lines;
        return true;
    });
    EXPECT_EQ(lines, 1000001);
    EXPECT_EQ(last, "r999999");
    EXPECT_EQ(src.BytesRead(), int64_t(big.size()) + 4 + 5888890 + 4 * 1000000);
}

TEST_F(DelimitedFiles, LineOverTheLimitIsRefused)
{
    const std::string path =
        Write("long.csv", [](std::ofstream& f) { f << "a\r\n"
                                                   << std::string(5000, 'y'); });
    TFileStreamEx s(path, 0);
    TTextLineSource src(s, 0, 4096);
    TDelimitedReader r(src, ";");
    try {
        r.Read([](const std::string&, int, TDelimitedMode) { return true; });
        FAIL() << "no error";
    } catch (const EDelimitedError& e) {
        EXPECT_EQ(e.Message(), "Line 2 is longer than 4096 bytes.");
        EXPECT_EQ(e.Line(), 2);
    }
}

TEST_F(DelimitedFiles, UnclosedQuoteOverAMillionLinesStopsAtTheLimit)
{
    const std::string path = Write("open.csv", [](std::ofstream& f) {
        f << "a;\"open\r\n";
        const std::string row(40, 'z');
        for (int i = 0; i < 1000000; ++i)
            f << row << "\r\n";
    });
    TFileStreamEx s(path, 0);
    TTextLineSource src(s);
    TDelimitedReader r(src, ";");
    try {
        r.Read([](const std::string&, int, TDelimitedMode) { return true; });
        FAIL() << "no error";
    } catch (const EDelimitedError& e) {
        EXPECT_EQ(e.Line(), 1);
        EXPECT_NE(e.Message().find("Line 1: the quoted value that starts on this line is not closed"),
                  std::string::npos);
    }
}

TEST(DelimitedWriter, EncodesValuesSoTheyReadBack)
{
    const std::vector<Row> rows = {
        {"plain", "with;delim", "quote\"d", "two\r\nlines"},
        {"C:\\new\\temp", "bare\nlf", "bare\rcr", "Caf\xC3\xA9"},
        {">>>"},
        {"[not", "a folder]"},
        {"", "", "last"},
    };
    TMemoryStream out;
    TDelimitedWriter w(out, ";", TTextEncoding::CodePage, 1252);
    w.WriteFieldNames({"Title", "Notes"});
    w.WriteFolder("Top\\Sub");
    for (const auto& r : rows)
        w.WriteValues(r);
    w.Flush();
    const std::string bytes = BytesOf(out);
    EXPECT_EQ(bytes.substr(0, 42), "Title;Notes\r\n>>>\r\n\r\n[Top\\Sub]\r\nplain;\"with");
    EXPECT_NE(bytes.find("Caf\xE9"), std::string::npos) << "written in code page 1252";
    EXPECT_EQ(Rows(bytes), rows);
    EXPECT_EQ(EncodeDelimitedValue("two\r\nlines", ";"), "\"two\nlines\"");
    EXPECT_EQ(EncodeDelimitedValue("q\"", ","), "\"q\"\"\"");
}

TEST(DelimitedWriter, CharacterOutsideTheCodePageIsRefusedAndUtf8WritesAMark)
{
    TMemoryStream out;
    TDelimitedWriter w(out, ";", TTextEncoding::CodePage, 1252);
    EXPECT_THROW(w.WriteValues({"\xD0\x96"}), ECodePageError); // Cyrillic Zhe
    TMemoryStream u;
    TDelimitedWriter wu(u, ";", TTextEncoding::Utf8, 1252);
    wu.WriteValues({"\xD0\x96"});
    wu.Flush();
    const std::string bytes = BytesOf(u);
    EXPECT_EQ(bytes, "\xEF\xBB\xBF\xD0\x96\r\n");
    EXPECT_EQ(Rows(bytes), (std::vector<Row>{{"\xD0\x96"}}));
}

// ---------------------------------------------------------------------------------------------
// The scans. KASTELO_DELIMITED_SCAN=portable or =lines runs every test of this file through that
// scan (CTest runs the file once per scan); the tests below compare the scans with each other.

TDelimitedScan ScanFromEnvironment()
{
    const char* v = std::getenv("KASTELO_DELIMITED_SCAN");
    const std::string_view s = v ? v : "";
    return s == "portable" ? TDelimitedScan::Portable
           : s == "lines"  ? TDelimitedScan::Lines
                           : TDelimitedScan::Best;
}

class ScanEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { SetDelimitedScan(ScanFromEnvironment()); }
};
const ::testing::Environment* const scanEnvironment =
    ::testing::AddGlobalTestEnvironment(new ScanEnvironment);

// Sets the scan for a scope.
struct ScanScope {
    explicit ScanScope(TDelimitedScan s) { SetDelimitedScan(s); }
    ~ScanScope() { SetDelimitedScan(ScanFromEnvironment()); }
};

TEST(DelimitedScan, TheEnvironmentChoosesTheScan)
{
    EXPECT_EQ(DelimitedScan(), ScanFromEnvironment());
}

struct ReadOptions {
    std::string delim = ";";
    int start = 1;
    int cp = 1252;
    std::size_t maxLine = kMaxDelimitedRecordBytes;
    int stopAfter = 0; // the callback stops the reading at that call (0: never)
};

// All a reading shows: each delivery with the reader's and the source's position at that moment,
// and how it ended.
struct Trace {
    std::vector<std::string> calls;
    std::string end;
};

Trace ReadTrace(const std::string& bytes, const ReadOptions& o)
{
    auto s = MemStream(bytes);
    TTextLineSource src(*s, o.cp, o.maxLine);
    TDelimitedReader r(src, o.delim, o.start);
    Trace t;
    int calls = 0;
    try {
        r.ReadLines([&](const std::vector<std::string_view>& v, TDelimitedMode m) {
            std::string c = std::to_string(int(m)) + " line " + std::to_string(r.CurrentLine()) + " at " +
                            std::to_string(src.LineNumber()) + "/" + std::to_string(src.BytesRead()) + ":";
            for (const std::string_view x : v)
                c.append("[").append(x).append("]");
            t.calls.push_back(c);
            return ++calls != o.stopAfter;
        });
        t.end = "end";
    } catch (const EDelimitedError& e) {
        t.end = e.Message() + " (" + std::to_string(e.Line()) + ")";
    }
    t.end += " max " + std::to_string(r.MaxFieldCount()) + " at " + std::to_string(src.LineNumber()) + "/" +
             std::to_string(src.BytesRead());
    return t;
}

void ExpectSameInEveryScan(const std::string& bytes, const ReadOptions& o, const std::string& what)
{
    Trace byLines, portable, best;
    {
        ScanScope scope(TDelimitedScan::Lines);
        byLines = ReadTrace(bytes, o);
    }
    {
        ScanScope scope(TDelimitedScan::Portable);
        portable = ReadTrace(bytes, o);
    }
    {
        ScanScope scope(TDelimitedScan::Best);
        best = ReadTrace(bytes, o);
    }
    EXPECT_EQ(portable.calls, byLines.calls) << what;
    EXPECT_EQ(portable.end, byLines.end) << what;
    EXPECT_EQ(best.calls, byLines.calls) << what;
    EXPECT_EQ(best.end, byLines.end) << what;
}

std::string Printable(const std::string& bytes)
{
    std::string out;
    for (const char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(static_cast<unsigned char>(c)));
            out += hex;
        } else
            out += c;
    }
    return out;
}

// Random files of the bytes that matter: quotes, delimiters, line ends of every kind, escapes, the
// marks of field-name and folder lines, bytes above 0x7F and a NUL, at lengths that cross the
// 64-byte blocks, with every delimiter, code page, start line, line limit and a callback that
// stops: the block scans deliver what the line-by-line reading delivers, at the same positions.
// Half the files are records of plain and quoted values (some with a byte out of place), half
// are any bytes.
TEST(DelimitedScan, RandomFilesReadAlikeInEveryScan)
{
    const std::string alphabet[] = {"a",           "b",   "x",    " ",        ";",    ",",
                                    "\t",          "|",   "\"",   "\"",       "\"\"", "\\",
                                    "n",           "r",   "\r",   "\n",       "\r\n", "[",
                                    "]",           ">>>", "\xE9", "\xC3\xA9", "\xFF", std::string(1, '\0'),
                                    "\xEF\xBB\xBF"};
    const std::string inQuotes[] = {"a", "b", "c", " ", "\"\"", "\r\n", "\n", "\r", "\\\\", "\\n", "\\", "x"};
    const std::string ends[] = {"\r\n", "\n", "\r"};
    const std::string lines[] = {"", ">>>", "[Folder]", "[", "]"};
    const std::string delims[] = {";", ",", "\t", "|", "||"};
    const int pages[] = {1252, 65001, 1253};
    std::mt19937 rng(35);
    auto pick = [&](const auto& from) -> const std::string& { return from[rng() % std::size(from)]; };
    for (int round = 0; round < 3000; ++round) {
        ReadOptions o;
        o.delim = pick(delims);
        o.cp = pages[rng() % std::size(pages)];
        o.start = 1 + int(rng() % 3);
        o.maxLine = rng() % 4 ? kMaxDelimitedRecordBytes : 24 + rng() % 64;
        o.stopAfter = rng() % 5 ? 0 : 1 + int(rng() % 4);
        std::string bytes;
        if (round % 17 == 0) bytes = "\xEF\xBB\xBF";
        if (round % 2) {
            const std::size_t parts = rng() % (round % 5 == 0 ? 400 : 60);
            for (std::size_t i = 0; i < parts; ++i) // mostly plain text
                bytes += rng() % 3 ? alphabet[rng() % 4] : pick(alphabet);
        } else {
            for (int r = int(rng() % 8); r > 0; --r) {
                if (rng() % 6 == 0) {
                    bytes += pick(lines) + pick(ends);
                    continue;
                }
                for (int f = 1 + int(rng() % 6); f > 0; --f) {
                    const int kind = int(rng() % 4);
                    std::string v;
                    for (int k = int(rng() % 40); k > 0; --k)
                        v += kind == 0 ? pick(inQuotes) : alphabet[rng() % 4];
                    if (kind == 0)
                        bytes += "\"" + v + "\"";
                    else if (kind == 1)
                        bytes += v + (rng() % 4 ? "" : "\\n");
                    else if (kind == 2)
                        bytes += v;
                    bytes += f > 1 || rng() % 4 == 0 ? o.delim : "";
                }
                bytes += pick(ends);
            }
            if (!bytes.empty() && rng() % 4 == 0) bytes.insert(rng() % bytes.size(), pick(alphabet));
        }
        ExpectSameInEveryScan(bytes, o, "[" + Printable(bytes) + "] with [" + Printable(o.delim) + "]");
        if (HasFailure()) return;
    }
}

// Records written by the writer, many of them, with values of every kind: the read crosses the
// source's 64 KB reads at every kind of place (inside a value, a quoted line break, a CR LF).
TEST(DelimitedScan, LargeFilesReadAlikeInEveryScan)
{
    std::mt19937 rng(7);
    const std::string pieces[] = {"plain",     "with;delim", "quote\"d", "two\r\nlines", "C:\\new",
                                  "",          "\"\"",       "bare\nlf", "Caf\xC3\xA9",  "x,y",
                                  "tab\there", "[not]",      ">>>"};
    for (int round = 0; round < 6; ++round) {
        TMemoryStream out;
        TDelimitedWriter w(out, round % 2 ? "," : ";",
                           round % 3 ? TTextEncoding::CodePage : TTextEncoding::Utf8, 1252);
        w.WriteFieldNames({"Title", "Notes"});
        for (int i = 0; i < 5000; ++i) {
            if (i % 1200 == 5) w.WriteFolder("Folder " + std::to_string(i));
            std::vector<std::string> values(1 + rng() % 6);
            for (auto& v : values) {
                const int k = 1 + int(rng() % 3);
                for (int j = 0; j < k; ++j)
                    v += pieces[rng() % std::size(pieces)];
            }
            w.WriteValues(values);
        }
        w.Flush();
        std::string bytes = BytesOf(out);
        if (round >= 4) {
            // Line ends of every kind and no line end at the end.
            for (std::size_t at = bytes.find("\r\n"); at != std::string::npos;
                 at = bytes.find("\r\n", at + 1)) {
                if (rng() % 3 == 0)
                    bytes.erase(at, 1);
                else if (rng() % 3 == 0)
                    bytes.erase(at + 1, 1);
            }
            while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r'))
                bytes.pop_back();
        }
        ASSERT_GT(bytes.size(), 3u * 65536) << "the file crosses several reads";
        ReadOptions o;
        o.delim = round % 2 ? "," : ";";
        o.start = round % 3 + 1;
        ExpectSameInEveryScan(bytes, o, "round " + std::to_string(round));
        if (HasFailure()) return;
    }
}

// Places where a block scan changes hands: the end of a 64-byte block, the end of the 64 KB read,
// a line the line-by-line reading takes (bytes of the code page, a stray quote, a field-name mark,
// a folder line, a blank line).
TEST(DelimitedScan, ValuesAtTheEdgesOfBlocksAndReads)
{
    // The closing quote of a pair as the first byte of a block, a CR LF inside quotes across two
    // blocks, and an opening quote as the last byte of a block.
    std::string file =
        std::string(62, 'a') + ";\"q" + "\"\"" + "z\";" + std::string(53, 'b') + ";\"x\r\ny\"\r\n";
    file += std::string(63, 'c') + "\"" + "\r\n";
    file += std::string(62, 'd') + ";\"" + "e\";f\r\n";
    EXPECT_EQ(Rows(file), (std::vector<Row>{{std::string(62, 'a'), "q\"z", std::string(53, 'b'), "x\r\ny"},
                                            {std::string(63, 'c') + "\""},
                                            {std::string(62, 'd'), "e", "f"}}));

    // The last byte of the source's first 64 KB read starts an edge: a CR LF or a CR ending a
    // record, a line break or a pair of quotes inside a quoted value.
    struct Edge {
        bool quoted;
        std::string edge, rest;
        std::vector<std::string> tail; // the values after the long one
        std::vector<Row> more;
    } edges[] = {
        {false, "\r\n", "next;1\r\n", {}, {{"next", "1"}}},
        {false, "\r", "next;1\r\n", {}, {{"next", "1"}}},
        {true, "\r\n", "q\";end\r\n", {"\r\nq", "end"}, {}},
        {true, "\"\"", "q\";end\r\n", {"\"q", "end"}, {}},
        {true, "\r\r\n", "q\";end\r\n", {"\r\n\r\nq", "end"}, {}},
    };
    for (const Edge& c : edges) {
        std::string bytes;
        std::vector<Row> want;
        while (bytes.size() < 65536 - 300) {
            want.push_back({"r" + std::to_string(want.size()), "v"});
            bytes += want.back()[0] + ";v\r\n";
        }
        const std::string head = c.quoted ? "t;\"" : "t;";
        const std::string long_(65535 - bytes.size() - head.size(), 'p');
        bytes += head + long_;
        ASSERT_EQ(bytes.size(), 65535u);
        bytes += c.edge + c.rest + "after\n";
        Row row{"t", long_};
        if (!c.tail.empty()) {
            row[1] += c.tail[0];
            row.insert(row.end(), c.tail.begin() + 1, c.tail.end());
        }
        want.push_back(row);
        want.insert(want.end(), c.more.begin(), c.more.end());
        want.push_back({"after"});
        EXPECT_EQ(Rows(bytes), want) << Printable(c.edge);
    }

    // Lines the block scan hands over, between records it reads.
    const std::string mixed =
        "a;1\r\nCaf\xE9;2\r\nb;3\r\nx\"y;4\r\nc;5\r\n>>>\r\nd;6\r\n\r\n[Top]\r\n;7\r\ne;\"8\r\n9\"\r\n";
    const std::vector<Element> want = {
        {0, 0, "a"}, {0, 1, "1"}, {0, -1, ""}, {0, 0, "Caf\xC3\xA9"}, {0, 1, "2"},
        {0, -1, ""}, {0, 0, "b"}, {0, 1, "3"}, {0, -1, ""},           {0, 0, "x\"y"},
        {0, 1, "4"}, {0, -1, ""}, {2, 0, "c"}, {2, 1, "5"},           {2, -1, ""},
        {0, 0, "d"}, {0, 1, "6"}, {0, -1, ""}, {1, -1, "Top"},        {0, 0, ""},
        {0, 1, "7"}, {0, -1, ""}, {0, 0, "e"}, {0, 1, "8\r\n9"},      {0, -1, ""},
    };
    EXPECT_EQ(ReadAll(mixed), want);
}

// Values that begin before the 4096th byte and end after it: the block scans index the bytes 4096
// at a time, and what a value holds before that edge counts as much as what it holds after.
TEST(DelimitedScan, ValuesAcrossTheEdgesOfTheIndex)
{
    const std::string a(4000, 'a'), b(300, 'b');
    struct Case {
        std::string file;
        int cp;
        Row want;
    } cases[] = {
        // A pair of quotes and a line feed before the edge, nothing to decode after it.
        {"t;\"" + a + "\"\"\n" + b + "\";z\r\n", 1252, {"t", a + "\"\r\n" + b, "z"}},
        // A pair of quotes before the edge and an escape after it.
        {"t;\"" + a + "\"\"" + b + "\\\\x\";z\r\n", 1252, {"t", a + "\"" + b + "\\x", "z"}},
        // An escape after the edge only.
        {"t;" + a + b + "\\n;z\r\n", 1252, {"t", a + b + "\n", "z"}},
        // A character of the code page before the edge.
        {"t;" + a + "\xE9" + b + ";z\r\n", 1252, {"t", a + "\xC3\xA9" + b, "z"}},
        {"t;" + a + "\xC3\xA9" + b + ";z\r\n", 1252, {"t", a + "\xC3\x83\xC2\xA9" + b, "z"}},
        {"t;" + a + "\xC3\xA9" + b + ";z\r\n", 65001, {"t", a + "\xC3\xA9" + b, "z"}},
    };
    for (const auto& c : cases) {
        const std::string file = "first;1\r\n" + c.file + "last;2\r\n";
        EXPECT_EQ(Rows(file, ";", c.cp), (std::vector<Row>{{"first", "1"}, c.want, {"last", "2"}}))
            << Printable(c.file.substr(4000, 16));
    }
}

// Records of a code page of one byte a character, read whole: each value is decoded as the line
// would be, escapes, pairs of quotes and line breaks included; a byte without a character still
// stops the reading at its line.
TEST(DelimitedScan, CodePageValuesAreDecodedAsTheirLine)
{
    const std::string file = "Caf\xE9;\"na\xEFve\r\nl\xE0\";x\r\n"
                             "\xA3;\"\"\"\xE9\"\"\";C:\\\\caf\xE9\r\n"
                             "plain;line\r\n";
    EXPECT_EQ(Rows(file, ";", 1252), (std::vector<Row>{{"Caf\xC3\xA9", "na\xC3\xAFve\r\nl\xC3\xA0", "x"},
                                                       {"\xC2\xA3", "\"\xC3\xA9\"", "C:\\caf\xC3\xA9"},
                                                       {"plain", "line"}}));
    // 0xAA has no character in code page 1253; the lines around it are read whole.
    EXPECT_EQ(ErrorOf("a;\xE1\r\nb;\"\xE2\n\"\r\nc;x\xAA\r\nd\r\n", 1253),
              "Line 4: the byte AA at position 4 has no character in code page 1253.");
}

} // namespace
} // namespace kastelo
