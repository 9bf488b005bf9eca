// Batches of lines read ahead: what the reader's side adds comes back on the caller's side once
// sealed, line numbers and bytes read included, over a batch used again with fewer lines; a line
// too far from the batch's first for its entry is refused, not cut. The reader on a thread of its
// own delivers what it delivers on the caller's thread, line for line, while the caller keeps
// batches a while.
#include "exchange/text/DelimitedReadAhead.h"
#include "exchange/text/DelimitedChunkRead.h"
#include "platform/rtl/Classes.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kastelo
{
namespace
{

struct TAdded {
    std::vector<std::string> Values;
    TDelimitedMode Mode;
    int64_t Line, BytesRead;
};

void AddAll(TDelimitedLineBatch& B, const std::vector<TAdded>& Lines)
{
    for (const TAdded& l : Lines) {
        ASSERT_TRUE(B.Takes(l.Line, l.BytesRead)) << l.Line;
        const std::vector<std::string_view> v(l.Values.begin(), l.Values.end());
        B.Add(v, l.Mode, l.Line, l.BytesRead);
    }
}

void ExpectSealed(const TDelimitedLineBatch& B, const std::vector<TAdded>& Lines)
{
    ASSERT_EQ(B.Lines().size(), Lines.size());
    std::vector<std::string_view> values;
    for (std::size_t i = 0; i < Lines.size(); ++i) {
        const TDelimitedLineBatch::TLine& l = B.Lines()[i];
        B.ValuesOf(l, values);
        EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()), Lines[i].Values) << "line " << i;
        EXPECT_EQ(l.Mode, Lines[i].Mode) << "line " << i;
        EXPECT_EQ(B.LineOf(l), Lines[i].Line) << "line " << i;
        EXPECT_EQ(B.BytesReadOf(l), Lines[i].BytesRead) << "line " << i;
    }
}

TEST(DelimitedLineBatch, LinesComeBackOnceSealedAlsoWhenTheBatchIsUsedAgain)
{
    TDelimitedLineBatch b;
    std::vector<TAdded> first;
    const int64_t start = int64_t(1) << 40; // far into a file: the steps from it are what counts
    for (int i = 0; i < 700; ++i)
        first.push_back(
            {{"title " + std::to_string(i), std::string(std::size_t(i % 70), 'x'), "", "\xC3\xA9"},
             TDelimitedMode::Value,
             start + 2 * i,
             start * 3 + 111 * i});
    first.push_back({{"Folder\\Sub"}, TDelimitedMode::Folder, start + 1400, start * 3 + 80000});
    first.push_back({{}, TDelimitedMode::FieldName, start + 1401, start * 3 + 80001});
    AddAll(b, first);
    EXPECT_TRUE(b.Lines().empty()) << "nothing on the caller's side before Seal";
    b.Seal();
    ExpectSealed(b, first);

    // Used again for fewer, shorter lines: only they come back.
    b.Reset();
    EXPECT_EQ(b.LineCount(), 0u);
    const std::vector<TAdded> second = {{{"a", "b"}, TDelimitedMode::Value, 5, 10},
                                        {{"c"}, TDelimitedMode::Value, 6, 12}};
    AddAll(b, second);
    b.Seal();
    ExpectSealed(b, second);
}

TEST(DelimitedLineBatch, ALineTooFarFromTheFirstIsRefused)
{
    TDelimitedLineBatch b;
    const std::vector<std::string_view> v = {"x"};
    EXPECT_TRUE(b.Takes(INT64_MAX / 2, 0)) << "an empty batch takes any line";
    b.Add(v, TDelimitedMode::Value, 10, 1000);
    const int64_t far = int64_t(UINT32_MAX) + 1;
    EXPECT_TRUE(b.Takes(10 + far - 1, 1000 + far - 1));
    EXPECT_FALSE(b.Takes(10 + far, 1000)) << "lines";
    EXPECT_FALSE(b.Takes(10, 1000 + far)) << "bytes";
    EXPECT_FALSE(b.Takes(9, 1000)) << "a line before the first";
    EXPECT_THROW(b.Add(v, TDelimitedMode::Value, 10 + far, 1000), Exception);
    EXPECT_EQ(b.LineCount(), 1u) << "the refused line is not added";
    b.Seal();
    ExpectSealed(b, {{{"x"}, TDelimitedMode::Value, 10, 1000}});
}

// What a reader delivers of Bytes, line by line, on the caller's thread or through the read-ahead.
struct TDelivered {
    std::vector<std::string> Values;
    TDelimitedMode Mode;
    int64_t Line, BytesRead;
    bool operator==(const TDelivered&) const = default;
};

std::unique_ptr<TMemoryStream> StreamOf(const std::string& Bytes)
{
    auto m = std::make_unique<TMemoryStream>();
    m->Write(Bytes.data(), int64_t(Bytes.size()));
    m->Seek(0, 0);
    return m;
}

std::vector<TDelivered> ReadDirect(const std::string& Bytes, int CodePage, int StartLine, std::string& Error)
{
    auto m = StreamOf(Bytes);
    TTextLineSource source(*m, CodePage);
    TDelimitedReader reader(source, ";", StartLine);
    std::vector<TDelivered> out;
    try {
        reader.ReadLines([&](const std::vector<std::string_view>& v, TDelimitedMode mode) {
            out.push_back({{v.begin(), v.end()}, mode, reader.CurrentLine(), source.BytesRead()});
            return true;
        });
    } catch (const EDelimitedError& e) {
        Error = e.Message();
    }
    return out;
}

// The lines of Batches (a read-ahead); the caller keeps each batch a while now and then, so that
// the readers run ahead as far as they can.
template <class TBatches> std::vector<TDelivered> Take(TBatches& Batches, std::string& Error)
{
    std::vector<TDelivered> out;
    std::vector<std::string_view> values;
    try {
        int n = 0;
        while (const TDelimitedLineBatch* batch = Batches.Next()) {
            if (++n % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            for (const TDelimitedLineBatch::TLine& l : batch->Lines()) {
                batch->ValuesOf(l, values);
                out.push_back(
                    {{values.begin(), values.end()}, l.Mode, batch->LineOf(l), batch->BytesReadOf(l)});
            }
            Batches.Release(batch);
        }
    } catch (const EDelimitedError& e) {
        Error = e.Message();
    }
    return out;
}

std::vector<TDelivered> ReadAhead(const std::string& Bytes, int CodePage, int StartLine, std::string& Error)
{
    auto m = StreamOf(Bytes);
    TTextLineSource source(*m, CodePage);
    TDelimitedReader reader(source, ";", StartLine);
    TDelimitedReadAhead ahead(reader, source);
    return Take(ahead, Error);
}

// Through the reading in parts, of the file Name holding the bytes; InParts: whether the parts gave
// every line.
std::vector<TDelivered> ReadInParts(const std::string& Name, int CodePage, int StartLine, std::string& Error,
                                    bool& InParts)
{
    TFileStream f(Name, fmOpenRead | fmShareDenyNone);
    TTextLineSource source(f, CodePage);
    TDelimitedReader reader(source, ";", StartLine);
    TDelimitedChunkRead parts(reader, source, {f.Handle(), CodePage, ";", StartLine});
    std::vector<TDelivered> out = Take(parts, Error);
    InParts = parts.InParts();
    return out;
}

std::string RandomValue(std::mt19937& rng, const std::string& Letter, bool Stray)
{
    static const char plain[] = "abcdefghijklmnopqrstuvwxyz0123456789 .-_";
    std::string v(rng() % 40, ' ');
    for (char& c : v)
        c = plain[rng() % (sizeof plain - 1)];
    if (Stray && rng() % 9 == 0) return v + "\"" + v; // a quote inside a value that is not quoted
    switch (rng() % 12) {
    case 0:
        return "\"" + v + "\r\n" + v + "\""; // a quoted value over two lines
    case 1:
        return "\"" + v + "\"\"quoted\"\"\""; // pairs of quotes
    case 2:
        return v + "\\n" + v; // an escape
    case 3:
        return "Caf" + Letter + " " + v; // a letter beyond ASCII
    case 4:
        return "\"" + v + "\nsecond\""; // a line break alone inside quotes
    default:
        return v;
    }
}

// Lines of every kind the reader knows, their ends mixed, some longer than the source reads at a
// time and one longer than the block scan takes.
std::string MixedFile(unsigned Seed, int Lines, const std::string& Letter = "\xE9", bool Stray = false)
{
    std::mt19937 rng(Seed);
    std::string f;
    const char* const ends[] = {"\r\n", "\n", "\r"};
    for (int i = 0; i < Lines; ++i) {
        const unsigned kind = rng() % 200;
        if (kind == 0) {
            f += "\r\n[Folder " + std::to_string(i) + "\\Sub]\r\n";
            continue;
        }
        if (kind == 1) {
            f += "Name;User;Notes\r\n>>>\r\n";
            continue;
        }
        const int values = 1 + int(rng() % 6);
        for (int v = 0; v < values; ++v) {
            if (v) f += ';';
            f += RandomValue(rng, Letter, Stray);
        }
        if (kind == 2) f += ";" + std::string(70000 + rng() % 10000, 'L'); // past a read of the source
        if (kind == 3 && i % 7 == 0) f += ";" + std::string(300000, 'B');  // past the block scan
        f += ends[rng() % 3];
    }
    return f;
}

// A file of many lines with a quoted value of Bytes bytes of data lines, quotes nowhere near,
// over the start of the third part.
std::string QuotedDataOverAPart(std::size_t Bytes)
{
    std::string f;
    while (f.size() < 2 * TDelimitedChunkRead::PartBytes - Bytes / 2)
        f += "title " + std::to_string(f.size()) + ";user\r\n";
    f += "inside;\"";
    while (f.size() < 2 * TDelimitedChunkRead::PartBytes + Bytes / 2)
        f += "c;d\r\n";
    f += "\"\r\n";
    return f + MixedFile(8, 5000);
}

TEST(DelimitedReadAhead, DeliversWhatTheReaderDeliversLineForLine)
{
    struct TCase {
        const char* Name;
        std::string Bytes;
        int CodePage = 1252;
        int StartLine = 1;
        int Fails = 0;       // 1: the reading fails; -1: it may
        bool InParts = true; // whether the parts give every line (when the reading may fail: they may)
    };
    const std::string mixed = MixedFile(1, 30000);
    const TCase cases[] = {
        {"mixed lines, code page 1252", mixed},
        {"the same after a start line", mixed, 1252, 2},
        {"a start line past the first part", mixed, 1252, 20000, 0, false},
        {"mixed lines after a UTF-8 mark", "\xEF\xBB\xBF" + MixedFile(2, 8000, "\xC3\xA9")},
        {"a file whose last line has no end", MixedFile(3, 5000) + "last;line"},
        {"a quoted value never closed, far in", MixedFile(4, 12000) + "x;\"open\r\nmore\r\n", 1252, 1, 1,
         false},
        // 0xAA has no character in code page 1253.
        {"a byte with no character, far in", MixedFile(6, 12000) + "x;\xAA;y\r\n" + MixedFile(7, 50), 1253, 1,
         1, false},
        {"a quoted value of data lines over a part's start", QuotedDataOverAPart(200000), 1252, 1, 0, false},
        {"quotes inside values that are not quoted", MixedFile(10, 30000, "\xE9", true), 1252, 1, -1},
        {"a file of one part", MixedFile(9, 100)},
        {"an empty file", ""},
    };
    const test::TempDir dir("kastelo-read-ahead");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string directError;
        const std::vector<TDelivered> direct = ReadDirect(c.Bytes, c.CodePage, c.StartLine, directError);
        if (c.Fails >= 0) {
            EXPECT_EQ(directError.empty(), c.Fails == 0) << directError;
        }
        std::string aheadError;
        const std::vector<TDelivered> ahead = ReadAhead(c.Bytes, c.CodePage, c.StartLine, aheadError);
        EXPECT_EQ(aheadError, directError);
        ASSERT_EQ(ahead.size(), direct.size());
        for (std::size_t i = 0; i < direct.size(); ++i)
            ASSERT_EQ(ahead[i], direct[i]) << "line " << direct[i].Line << ", delivered as " << i;

        const std::string name = (dir / "file.csv").string();
        {
            TFileStream f(name, fmCreate);
            f.WriteBuffer(c.Bytes.data(), int64_t(c.Bytes.size()));
        }
        std::string partsError;
        bool inParts = false;
        const std::vector<TDelivered> parts = ReadInParts(name, c.CodePage, c.StartLine, partsError, inParts);
        EXPECT_EQ(partsError, directError);
        const bool several =
            int64_t(c.Bytes.size()) >= 2 * TDelimitedChunkRead::Workers * TDelimitedChunkRead::PartBytes;
        if (c.Fails >= 0) {
            EXPECT_EQ(inParts, c.InParts && several &&
                                   std::thread::hardware_concurrency() > TDelimitedChunkRead::Workers);
        }
        ASSERT_EQ(parts.size(), direct.size());
        for (std::size_t i = 0; i < direct.size(); ++i)
            ASSERT_EQ(parts[i], direct[i]) << "line " << direct[i].Line << ", delivered as " << i;
    }
}

} // namespace
} // namespace kastelo
