// The delimited-text reader and writer: the value rules, the file's elements, encodings, and files
// that are hostile (unbalanced quotes, very long lines, many lines, mixed line ends, bytes without a
// character).
#include "exchange/text/DelimitedText.h"

#include "exchange/pwdbase/FileStreamEx.h"
#include "platform/rtl/CodePage.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace kastelo
