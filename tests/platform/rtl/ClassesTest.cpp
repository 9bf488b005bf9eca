/*
 * Pins down how the stream classes and TStringList behave at their edges, such as short transfers,
 * moves past the end, failed opens, duplicate entries and mixed line breaks. A small stream with a
 * set limit drives the buffer calls of the base class, which repeat Read or Write until the count
 * is met and raise when it cannot be. The file tests work in a temporary folder, and a TFileStream
 * is closed by ending its scope before its path is opened again.
 */
#include "platform/rtl/Classes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "tests/support/TempDir.h"

using namespace kastelo;

namespace
{

// A stream that hands out at most Chunk bytes per call and stops after Limit bytes.
class TTrickleStream : public TStream
{
public:
    TTrickleStream(int64_t Limit, int64_t Chunk) : limit_(Limit), chunk_(Chunk) {}
    int64_t Read(void* Buffer, int64_t Count) override
    {
        // After a Seek past the limit, limit_ - pos_ is negative, so n is clamped to 0 before use:
        // cast to size_t, a negative count would send memset far past the buffer. At position 9 of
        // 10 with chunk 3, a request for 8 gives min(8, 3, 1) = 1.
        int64_t n = std::min({Count, chunk_, limit_ - pos_});
        std::memset(Buffer, 'r', static_cast<size_t>(std::max<int64_t>(n, 0)));
        pos_ += std::max<int64_t>(n, 0);
        return std::max<int64_t>(n, 0);
    }
    int64_t Write(const void*, int64_t Count) override
    {
        int64_t n = std::min({Count, chunk_, limit_ - pos_});
        pos_ += std::max<int64_t>(n, 0);
        return std::max<int64_t>(n, 0);
    }
    int64_t Seek(int64_t Offset, int Origin) override
    {
        pos_ = Origin == soBeginning ? Offset : (Origin == soCurrent ? pos_ + Offset : limit_ + Offset);
        return pos_;
    }

private:
    int64_t limit_, chunk_, pos_ = 0;
};

TEST(TStream, BufferTransfersLoopAndRaiseOnShortTransfer)
{
    TTrickleStream s(10, 3);
    char buf[16];
    s.ReadBuffer(buf, 10); // four short reads make up the count
    EXPECT_EQ(s.Position(), 10);
    s.SetPosition(0);
    // The calls give 3, 3, 3, 1 and then 0; that zero has to end the loop with an error, or it
    // would repeat for ever.
    EXPECT_THROW(s.ReadBuffer(buf, 11), EReadError);
    s.SetPosition(0);
    s.WriteBuffer(buf, 10);
    s.SetPosition(5);
    try {
        s.WriteBuffer(buf, 6);
        FAIL();
    } catch (const EWriteError& e) {
        EXPECT_STREQ(e.what(), "Stream write error");
    }
    // SetSize is not overridden above, so this reaches the base class version, which raises.
    EXPECT_THROW(s.SetSize(3), EStreamError);
}

TEST(TMemoryStream, ReadWriteSeekSize)
{
    TMemoryStream m;
    m.WriteBuffer("hello world", 11);
    EXPECT_EQ(m.Size(), 11);
    EXPECT_EQ(m.Position(), 11);
    m.Seek(-5, soEnd);
    char buf[8] = {};
    EXPECT_EQ(m.Read(buf, 8), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(m.Read(buf, 1), 0);
    m.SetPosition(20); // writing past the end fills the gap with zeros
    m.WriteBuffer("!", 1);
    EXPECT_EQ(m.Size(), 21);
    EXPECT_EQ(m.Memory()[15], 0);
    // Cutting the size below the current position, 21, also moves the position back to the new
    // end.
    m.SetSize(5);
    EXPECT_EQ(m.Position(), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), 5), "hello");
    EXPECT_THROW(m.Seek(-1, soBeginning), EStreamError);
    m.Clear();
    EXPECT_EQ(m.Size(), 0);

    TMemoryStream src, dst;
    src.WriteBuffer("abcdef", 6);
    src.SetPosition(2);
    EXPECT_EQ(dst.CopyFrom(src, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dst.Memory()), 3), "cde");
    // The first copy left src at 5, so a single byte remains where five are asked for.
    EXPECT_THROW(dst.CopyFrom(src, 5), EReadError);
    TMemoryStream all;
    EXPECT_EQ(all.CopyFrom(src, 0), 6); // 0 copies the whole source from its start
}

TEST(TFileStream, CreateOpenAndErrors)
{
    kastelo::test::TempDir dir;
    std::string name = (dir / "data.bin").string();
    {
        // Mode 0600 has no group or other bits, so a umask that clears only those cannot change
        // the result checked below.
        TFileStream f(name, fmCreate, 0600);
        std::string big(100000, 'x');
        f.WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
        EXPECT_EQ(f.Size(), 100000);
    }
    struct stat st {
    };
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        TFileStream f(name, fmOpenRead);
        TMemoryStream m;
        m.CopyFrom(f, 0);
        EXPECT_EQ(m.Size(), 100000);
        // Write reports this failure as a count of 0, which WriteBuffer turns into EWriteError;
        // Read, tested below, raises by itself.
        EXPECT_EQ(f.Write("x", 1), 0); // read-only handle
        EXPECT_THROW(f.WriteBuffer("x", 1), EWriteError);
    }
    {
        // A read that fails says so: it is not the end of the file.
        TFileStream f(name, fmOpenWrite);
        char b[10];
        try {
            f.Read(b, sizeof b);
            FAIL() << "no error";
        } catch (const EReadError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Stream read error: ") + std::strerror(EBADF));
        }
    }
    {
        TFileStream f(name, fmOpenReadWrite);
        f.SetSize(10);
        EXPECT_EQ(f.Size(), 10);
    }
    try {
        TFileStream f((dir / "missing").string(), fmOpenRead);
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot open file \"" + (dir / "missing").string() + "\"."),
                  std::string::npos);
    }
    EXPECT_THROW(TFileStream((dir / "no" / "such").string(), fmCreate), EFCreateError);
    // A read-only open() of a folder succeeds on POSIX systems, so this error cannot come from a
    // failed open() alone.
    EXPECT_THROW(TFileStream(dir.path().string(), fmOpenRead), EFOpenError);
    TMemoryStream m;
    m.WriteBuffer("abc", 3);
    // The file still holds ten bytes from SetSize, so reading back a size of 3 shows that saving
    // drops the old rest.
    m.SaveToFile(name);
    TMemoryStream n;
    n.LoadFromFile(name);
    EXPECT_EQ(n.Size(), 3);
}

// Parts of one open file read side by side: each gets its own bytes and the end of its part, the
// descriptor's position stays where it was, and a read that fails says so instead of ending.
TEST(TFilePartStream, PartsReadTheirBytesAndLeaveThePosition)
{
    kastelo::test::TempDir dir;
    const std::string name = (dir / "parts.bin").string();
    std::string bytes;
    // Running numbers make the content vary from place to place, so that bytes taken from a wrong
    // offset show up.
    for (int i = 0; i < 3000; ++i)
        bytes += std::to_string(i) + ";";
    {
        TFileStream f(name, fmCreate);
        f.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    }
    TFileStream f(name, fmOpenRead);
    f.Seek(5, soBeginning);
    EXPECT_EQ(TFilePartStream::FileSize(f.Handle()), int64_t(bytes.size()));
    // The parts adjoin: a covers offsets 100 to 1099, b the rest from 1100. Both read through the
    // descriptor of f, which has to stay open meanwhile.
    TFilePartStream a(f.Handle(), 100, 1000), b(f.Handle(), 1100, int64_t(bytes.size()) - 1100);
    std::string got(2000, '\0');
    // Reading a, then b, then a again shows that each part keeps its own position. The first 1000
    // bytes of got come from a and the next 300 from b.
    EXPECT_EQ(a.Read(got.data(), 600), 600);
    EXPECT_EQ(b.Read(got.data() + 1000, 300), 300);
    EXPECT_EQ(a.Read(got.data() + 600, 900), 400) << "the part ends";
    EXPECT_EQ(a.Read(got.data(), 10), 0);
    EXPECT_EQ(got.substr(0, 1300), bytes.substr(100, 1300));
    EXPECT_EQ(a.Size(), 1000);
    EXPECT_EQ(f.Position(), 5) << "the descriptor's position";
    EXPECT_THROW(a.Write("x", 1), EWriteError);
    // Building a part on a bad handle does not raise; the first Read does.
    TFilePartStream closed(-1, 0, 10);
    EXPECT_THROW(closed.Read(got.data(), 10), EReadError);
    EXPECT_THROW(TFilePartStream::FileSize(-1), EStreamError);
}

TEST(TStringList, TextAndNameValue)
{
    TStringList l;
    // CR LF, LF and a lone CR each end one line, and the last line needs no break. Text() then
    // writes CR LF after each line.
    l.SetText("a=1\r\nb=2\nc\rlast");
    ASSERT_EQ(l.Count(), 4);
    EXPECT_EQ(l[3], "last");
    EXPECT_EQ(l.Text(), "a=1\r\nb=2\r\nc\r\nlast\r\n");
    EXPECT_EQ(l.Values("B"), "2"); // names compare without case
    EXPECT_EQ(l.Names(0), "a");
    EXPECT_EQ(l.Names(2), "");
    EXPECT_EQ(l.ValueFromIndex(1), "2");
    l.SetValue("d", "4");
    EXPECT_EQ(l.IndexOfName("d"), 4);
    // Setting an empty value removes the whole line instead of leaving "a=".
    l.SetValue("a", "");
    EXPECT_EQ(l.IndexOfName("a"), -1);
    EXPECT_THROW(l.Get(10), EStringListError);
    l.SetText("x\r\n");
    EXPECT_EQ(l.Count(), 1);
    l.SetText("");
    EXPECT_EQ(l.Count(), 0);
}

TEST(TStringList, DelimitedText)
{
    struct Case {
        const char* text;
        bool strict;
        std::vector<std::string> items;
    };
    // Without strict, blanks separate items as commas do and are trimmed around them; with it,
    // only the comma splits. Quotes protect blanks, a doubled quote stands for one, and a comma at
    // the very end adds an empty item.
    const Case cases[] = {
        {"a,b,c", false, {"a", "b", "c"}},
        {"host1 host2,host3", false, {"host1", "host2", "host3"}},
        {"\"a b\",\"x\"\"y\",", false, {"a b", "x\"y", ""}},
        {"  a , b ", false, {"a", "b"}},
        {"a b,c", true, {"a b", "c"}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        TStringList l;
        l.StrictDelimiter = c.strict;
        l.SetDelimitedText(c.text);
        std::vector<std::string> got;
        for (int i = 0; i < l.Count(); ++i)
            got.push_back(l[i]);
        EXPECT_EQ(got, c.items) << c.text;
    }
    {
        // A NUL counts as a blank (it once stopped the scanner without consuming it).
        TStringList n;
        n.SetDelimitedText(std::string_view("a\0b,\0", 5));
        ASSERT_EQ(n.Count(), 2); // as "a b, ": blanks after the last delimiter add nothing
        EXPECT_EQ(n[1], "b");
    }
    TStringList l;
    l.Add("plain");
    l.Add("with space");
    l.Add("q\"uote");
    l.Add("");
    // The last item is empty and written as nothing after the final comma; reading it back relies
    // on that comma to give four items again.
    EXPECT_EQ(l.CommaText(), "plain,\"with space\",\"q\"\"uote\",");
    TStringList back;
    back.SetCommaText(l.CommaText());
    EXPECT_EQ(back.Count(), 4);
    EXPECT_EQ(back[2], "q\"uote");
}

TEST(TStringList, SortedFindDuplicatesObjects)
{
    TStringList l;
    l.SetSorted(true);
    l.AddObject("beta", 2);
    l.AddObject("Alpha", 1);
    l.AddObject("gamma", 3);
    EXPECT_EQ(l[0], "Alpha");
    EXPECT_EQ(l.Objects(2), 3);
    EXPECT_EQ(l.Add("ALPHA"), 0); // dupIgnore: the existing index
    EXPECT_EQ(l.Count(), 3);
    l.Duplicates = dupError;
    EXPECT_THROW(l.Add("BETA"), EStringListError);
    int idx;
    EXPECT_TRUE(l.Find("GAMMA", idx));
    EXPECT_EQ(idx, 2);
    // On a miss, Find sets idx to the place for inserting: "b" sorts after "Alpha" and before
    // "beta", so 1.
    EXPECT_FALSE(l.Find("b", idx));
    EXPECT_EQ(idx, 1);
    EXPECT_THROW(l.Insert(0, "x"), EStringListError);
    EXPECT_EQ(l.IndexOfObject(2), 1);
    l.SetCaseSensitive(true);
    EXPECT_EQ(l.IndexOf("alpha"), -1);
    int changes = 0;
    l.OnChange = [&] { ++changes; };
    // Changes between BeginUpdate and EndUpdate are gathered, so two deletions give one OnChange
    // call.
    l.BeginUpdate();
    l.Delete(0);
    l.Delete(0);
    l.EndUpdate();
    EXPECT_EQ(changes, 1);
    TStringList copy = l;
    EXPECT_EQ(copy.Count(), 1);
    EXPECT_TRUE(copy.Sorted());
}

TEST(TStringList, FilesSkipByteOrderMark)
{
    kastelo::test::TempDir dir;
    std::string name = (dir / "list.txt").string();
    {
        TFileStream f(name, fmCreate);
        // The count of 10 is three bytes of mark plus the seven of "one\ntwo".
        f.WriteBuffer("\xEF\xBB\xBFone\ntwo", 10);
    }
    TStringList l;
    l.LoadFromFile(name);
    ASSERT_EQ(l.Count(), 2);
    EXPECT_EQ(l[0], "one");
    l.SaveToFile(name);
    TStringList r;
    r.LoadFromFile(name);
    EXPECT_EQ(r.Text(), "one\r\ntwo\r\n");
}

} // namespace
