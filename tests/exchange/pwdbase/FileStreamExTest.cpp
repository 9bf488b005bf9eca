// The line-reading file stream: delimiters across refills, the length limit, end of file, and
// the system's error texts.
#include "exchange/pwdbase/FileStreamEx.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace kastelo::test
{
namespace
{

// Feeds small files through the stream line by line and compares the lines, the ended-by-delimiter
// flags and the positions that come back. Input goes through Make into the fixture's temporary
// directory; Lines drains a stream over it, while the checks on defaults, seeks and failures drive
// a TFileStreamEx directly. Make reuses one file name, so a second call in the same test replaces
// the content written by the first.
class FileStreamExTest : public ::testing::Test
{
protected:
    std::string Make(const std::string& content)
    {
        const std::string path = (dir / "f.txt").string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned. Binary mode keeps CR LF as written.
        std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
        return path;
    }
    // All lines until Eof, with the ended-by-delimiter flags.
    std::vector<std::string> Lines(const std::string& content, std::size_t max = 131072,
                                   std::vector<bool>* ended = nullptr)
    {
        TFileStreamEx f(Make(content), fmOpenRead | fmShareDenyNone);
        f.SetMaxLineLength(max);
        std::vector<std::string> out;
        // The guard turns a stream that never reports Eof into a failed comparison instead of an
        // endless loop.
        for (int guard = 0; !f.Eof() && guard < 100000; ++guard) {
            std::string line;
            f.ReadLine(line);
            out.push_back(line);
            if (ended) ended->push_back(f.LastLineEnded());
        }
        return out;
    }
    TempDir dir{"fsex"};
};

TEST_F(FileStreamExTest, LinesAndEndOfFile)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(Lines("a\r\nbb\r\nccc"), (V{"a", "bb", "ccc"}));
    EXPECT_EQ(Lines("a\r\nbb\r\n"), (V{"a", "bb"})); // no extra empty line
    EXPECT_EQ(Lines(""), V{});
    EXPECT_EQ(Lines("\r\n\r\nx"), (V{"", "", "x"}));
    // Unix line ends read line by line; a lone CR stays in the line.
    EXPECT_EQ(Lines("one\ntwo\r\nthree\rx\n"), (V{"one", "two", "three\rx"}));
    TFileStreamEx empty(Make(""), fmOpenRead);
    EXPECT_TRUE(empty.Eof());
    std::string line = "junk";
    empty.ReadLine(line);
    EXPECT_EQ(line, "");
}

TEST_F(FileStreamExTest, DelimiterSplitAcrossRefillsIsFound)
{
    // With kLineReadAhead - 1 letters the CR is the last byte before the read-ahead size and the
    // LF the first one after it. The other lengths put the pair just before or just after that
    // point.
    for (std::size_t at : {kLineReadAhead - 2, kLineReadAhead - 1, kLineReadAhead, kLineReadAhead + 1}) {
        const std::string first(at, 'a');
        const auto lines = Lines(first + "\r\nsecond\r\n");
        ASSERT_EQ(lines.size(), 2u) << at;
        EXPECT_EQ(lines[0], first) << at;
        EXPECT_EQ(lines[1], "second");
    }
}

TEST_F(FileStreamExTest, LongLinesAreCutAtTheLimit)
{
    std::vector<bool> ended;
    // Nothing is lost at the cut: 200000 - 131072 leaves 68928 for the second line, which does
    // meet its delimiter. A false flag therefore means either a cut or the end of the file.
    const auto lines = Lines(std::string(200000, 'x') + "\r\nnext", 131072, &ended);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 131072u);
    EXPECT_FALSE(ended[0]);
    EXPECT_EQ(lines[1].size(), 68928u);
    EXPECT_TRUE(ended[1]);
    EXPECT_EQ(lines[2], "next");
    EXPECT_FALSE(ended[2]);
    // The default limit is 512 bytes; a custom delimiter.
    TFileStreamEx f(Make(std::string(600, 'y') + "|z"), fmOpenRead);
    std::string line;
    f.ReadLine(line);
    EXPECT_EQ(line.size(), 512u);
    f.SetDelimiter("|");
    f.ReadLine(line);
    EXPECT_EQ(line, std::string(88, 'y'));
    f.ReadLine(line);
    EXPECT_EQ(line, "z");
    EXPECT_TRUE(f.Eof());
}

TEST_F(FileStreamExTest, ReadsAndSeeksMarkTheBufferStale)
{
    TFileStreamEx f(Make("abc\r\ndef\r\nghi"), fmOpenRead);
    std::string line;
    f.ReadLine(line);
    // The position counts consumed bytes, three letters plus CR LF, and not how far the buffer has
    // read ahead.
    EXPECT_EQ(f.Position(), 5);
    char c;
    f.Read(&c, 1);
    EXPECT_EQ(c, 'd');
    f.ReadLine(line);
    EXPECT_EQ(line, "ef");
    // The position is 10 after "ef" and its delimiter, so two back is 8, the CR.
    f.Seek(-2, soCurrent);
    f.ReadLine(line);
    EXPECT_EQ(line, ""); // back at the CR LF: an empty line
    f.ReadLine(line);
    EXPECT_EQ(line, "ghi");
    EXPECT_TRUE(f.Eof());
}

TEST_F(FileStreamExTest, FailuresCarryTheSystemText)
{
    const std::string missing = (dir / "none" / "x.txt").string();
    try {
        TFileStreamEx f(missing, fmOpenRead);
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), "Cannot open file " + missing + "\r\nNo such file or directory");
    }
    try {
        TFileStreamEx f(missing, kFileStreamExCreate);
        FAIL();
    } catch (const EFCreateError& e) {
        EXPECT_EQ(e.Message(), "Cannot create file " + missing + "\r\nNo such file or directory");
    }
    const std::string path = (dir / "new.txt").string();
    {
        TFileStreamEx f(path, kFileStreamExCreate);
        f.WriteBuffer("hi\r\n", 4);
    }
    TFileStreamEx r(path, fmOpenRead);
    std::string line;
    r.ReadLine(line);
    EXPECT_EQ(line, "hi");
    EXPECT_TRUE(r.Eof());
}

} // namespace
} // namespace kastelo::test
