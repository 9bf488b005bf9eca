/*
 * Tests the ini file class on real files in a temporary folder, mostly by comparing the whole file
 * byte by byte. Writes are collected in the object and merged into the file by UpdateFile or,
 * where a test only closes a scope, when the object is destroyed. That is why many tests put the
 * writer in its own block before they read the file back. The later tests cover failed commits,
 * several writers at once and a folder that cannot be written.
 */
#include "platform/win/IniFile.h"
#include "platform/rtl/CodePage.h"

#include "tests/support/FileCommitSpy.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kastelo::test
{
namespace
{

// Binary mode keeps line ends and byte-order marks as they are on disk. A file that does not exist
// reads as an empty string.
std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The temporary stream is closed at the end of the statement, so the content is in the file before
// the caller goes on.
void WriteAll(const std::filesystem::path& p, const std::string& s)
{
    std::ofstream(p, std::ios::binary) << s;
}

class IniFileTest : public ::testing::Test
{
protected:
    // Must stay ahead of the path below, whose initialiser uses it.
    TempDir dir{"kastelo-ini"};
    std::filesystem::path file = dir / "test.ini";
};

TEST_F(IniFileTest, ReadsWithProfileRules)
{
    WriteAll(file, "no section line\n"
                   "[Main]\n"
                   "  Key = spaced value  \n"
                   "quoted=\"  inner  \"\n"
                   "single='x'\n"
                   "half=\"x\n"
                   "dup=first\n"
                   "DUP=second\n"
                   "just a line\n"
                   "empty=\n"
                   "eq=a=b\n"
                   "[ main ]\n"
                   "other=from the duplicate section\n"
                   "[Second]\n"
                   "k=2\n");
    TIniFile ini(file.string());
    // Names match without regard to case or surrounding blanks. A matching pair of quotes is
    // removed and the blanks inside it stay, while a lone quote is part of the value. A line
    // splits at its first '=', so "eq=a=b" gives "a=b", and the first of two equal keys wins.
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"main", "KEY", "spaced value"},
        {"Main", "quoted", "  inner  "},
        {"Main", "single", "x"},
        {"Main", "half", "\"x"},
        {"Main", "dup", "first"},
        {"Main", "empty", ""},
        {"Main", "eq", "a=b"},
        {"Main", "other", "<def>"}, // only the first of two equal sections counts
        {"Main", "just a line", "<def>"},
        {"SECOND", "k", "2"},
        {"Third", "k", "<def>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.expected) << c.section << "/" << c.key;
    // Keys come in file order in their first spelling: DUP is not listed again, and a line without
    // '=' is no key.
    EXPECT_EQ(ini.ReadSection("main"),
              (std::vector<std::string>{"Key", "quoted", "single", "half", "dup", "empty", "eq"}));
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Main", "Second"}));
    EXPECT_TRUE(ini.SectionExists("SECOND"));
    EXPECT_TRUE(ini.ValueExists("main", "EMPTY"));
    EXPECT_FALSE(ini.ValueExists("main", "nothing"));
    EXPECT_EQ(ini.ReadInteger("Second", "k", -1), 2);
    // Text that is no number gives the default.
    EXPECT_EQ(ini.ReadInteger("Main", "Key", -1), -1);
}

TEST_F(IniFileTest, WritesKeepTheRestOfTheFile)
{
    WriteAll(file, "; comment\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n[a]\r\nz=3\r\n");
    {
        TIniFile ini(file.string());
        ini.WriteString("a", "X", "10");  // replaced in place, writer's case
        ini.WriteString("A", "new", "n"); // after the last key of the first [A]
        ini.WriteString("C", "c", "3");   // new section at the end
        ini.DeleteKey("B", "y");
        EXPECT_EQ(ini.ReadString("A", "x", ""), "10") << "reads see writes before UpdateFile";
        EXPECT_EQ(ReadAll(file).find("X=10"), std::string::npos)
            << "nothing reaches the file before UpdateFile";
        ini.UpdateFile();
    }
    // The new key goes above the blank line that ends the first [A], added lines take the file's
    // CR LF, and [B] stays although its only key is gone.
    EXPECT_EQ(ReadAll(file), "; comment\r\n[A]\r\nX=10\r\nnew=n\r\n\r\n[B]\r\n[a]\r\nz=3\r\n[C]\r\nc=3\r\n");
    {
        TIniFile ini(file.string());
        ini.EraseSection("a"); // every copy of the section goes
    }
    // The blank line below the erased section goes with it; the comment ahead of the first section
    // belongs to none and stays.
    EXPECT_EQ(ReadAll(file), "; comment\r\n[B]\r\n[C]\r\nc=3\r\n");
}

TEST_F(IniFileTest, RefusesNamesAndValuesThatBreakLines)
{
    TIniFile ini(file.string());
    // Each of these would read back as something else: a ']' ends the section name early, a '=' in
    // a key moves the split, a leading '[' turns the key into a section line, and a line break
    // starts a new line.
    EXPECT_THROW(ini.WriteString("S]x", "k", "v"), EIniFileException);
    EXPECT_THROW(ini.WriteString("S\n[Options]", "k", "v"), EIniFileException);
    EXPECT_THROW(ini.WriteString("S", "k=x", "v"), EIniFileException);
    EXPECT_THROW(ini.WriteString("S", "[k", "v"), EIniFileException);
    EXPECT_THROW(ini.WriteString("S", "", "v"), EIniFileException);
    EXPECT_THROW(ini.WriteString("S", "k", "line\r\n[Options]\r\nServer=evil"), EIniFileException);
    // The explicit length keeps the NUL in the string; without it the value would be a plain "a".
    EXPECT_THROW(ini.WriteString("S", "k", std::string("a\0b", 3)), EIniFileException);
    // The refused writes left nothing collected, so the update does not even create the file.
    ini.UpdateFile();
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(IniFileTest, EncodingsAreReadAndKept)
{
    // UTF-8 with a byte-order mark keeps it.
    WriteAll(file, "\xEF\xBB\xBF[S]\nk=\xC3\xA9t\xC3\xA9\n");
    {
        TIniFile ini(file.string());
        EXPECT_EQ(ini.ReadString("S", "k", ""), "\xC3\xA9t\xC3\xA9");
        ini.WriteString("S", "j", "1");
    }
    EXPECT_EQ(ReadAll(file), "\xEF\xBB\xBF[S]\nk=\xC3\xA9t\xC3\xA9\nj=1\n");

    // UTF-16LE with a byte-order mark, surrogate pair included.
    const std::string utf16 =
        std::string("\xFF\xFE", 2) + std::string("[\0S\0]\0\n\0k\0=\0\x3D\xD8\x00\xDE\n\0", 18);
    // The literals contain NULs, so their lengths are given: 18 bytes are nine UTF-16 units, two
    // of them the surrogate pair.
    WriteAll(file, utf16);
    {
        TIniFile ini(file.string());
        // The units D83D DE00 are U+1F600, which takes four bytes in UTF-8. Writing the same value
        // back must produce the same pair.
        EXPECT_EQ(ini.ReadString("S", "k", ""), "\xF0\x9F\x98\x80");
        ini.WriteString("S", "k", "\xF0\x9F\x98\x80");
        ini.WriteString("S", "j", "x");
    }
    EXPECT_EQ(ReadAll(file), utf16 + std::string("j\0=\0x\0\n\0", 8));

    // Not UTF-8: read in the ANSI code page (Windows-1252), written back as UTF-8.
    WriteAll(file, "[S]\nk=caf\xE9 \x80\n");
    {
        TIniFile ini(file.string());
        // E9 followed by a space is no UTF-8 sequence. In Windows-1252 it is é, and 80 is the euro
        // sign.
        EXPECT_EQ(ini.ReadString("S", "k", ""), "caf\xC3\xA9 \xE2\x82\xAC");
        ini.WriteString("S", "j", "1");
    }
    EXPECT_EQ(ReadAll(file), "[S]\nk=caf\xC3\xA9 \xE2\x82\xAC\nj=1\n");
}

TEST_F(IniFileTest, MalformedUtf8WrittenToUtf16FileLosesNoNeighbour)
{
    // Each byte that starts no well-formed sequence is taken in the ANSI code page (Windows-1252,
    // with its undefined places as the C1 controls); the characters after it stay.
    WriteAll(file, std::string("\xFF\xFE", 2) + std::string("[\0S\0]\0\n\0", 8));
    {
        TIniFile ini(file.string());
        // The literal is split because a hex escape takes in every hex digit after it: "\xC3A"
        // would be one escape. The bad parts are a lead byte without its continuation, a cut
        // three-byte sequence, an overlong form and a code point above U+10FFFF.
        ini.WriteString("S", "k",
                        "\xC3"
                        "A\xE2\x82"
                        "B\xC0\x80"
                        "C\xF4\x90\x80\x80");
    }
    // Writes the low byte first whatever the byte order of the machine, to match the FF FE mark.
    auto u16 = [](std::u16string_view s) {
        std::string out;
        for (const char16_t c : s) {
            out += static_cast<char>(c & 0xFF);
            out += static_cast<char>(c >> 8);
        }
        return out;
    };
    EXPECT_EQ(ReadAll(file), std::string("\xFF\xFE", 2) +
                                 u16(u"[S]\nk=\u00C3A\u00E2\u201AB\u00C0\u20ACC\u00F4\u0090\u20AC\u20AC\n"));
}

TEST_F(IniFileTest, OneValueNotUtf8LeavesEveryOtherValueIntact)
{
    const std::string zoe = "Zo\xC3\xAB", cafe = "caf\xC3\xA9", euro = "\xE2\x82\xAC 5";
    // Written through the class: a value with a Windows-1252 byte among UTF-8 values.
    {
        TIniFile ini(file.string());
        ini.WriteString("S", "name", zoe);
        ini.WriteString("S", "legacy", "caf\xE9");
        ini.WriteString("S", "price", euro);
    }
    EXPECT_TRUE(IsValidUtf8(ReadAll(file))) << "the file stays UTF-8";
    {
        TIniFile ini(file.string());
        EXPECT_EQ(ini.ReadString("S", "name", ""), zoe);
        EXPECT_EQ(ini.ReadString("S", "legacy", ""), cafe);
        EXPECT_EQ(ini.ReadString("S", "price", ""), euro);
    }
    // A UTF-8 file into which another program wrote such a byte reads the same, and the next
    // write repairs it.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"plain", "[S]\nname=" + zoe + "\nlegacy=caf\xE9\nprice=" + euro + "\n"},
        {"byte-order mark", "\xEF\xBB\xBF[S]\nname=" + zoe + "\nlegacy=caf\xE9\nprice=" + euro + "\n"},
    };
    for (const Case& c : cases) {
        WriteAll(file, c.bytes);
        {
            TIniFile ini(file.string());
            EXPECT_EQ(ini.ReadString("S", "name", ""), zoe) << c.what;
            EXPECT_EQ(ini.ReadString("S", "legacy", ""), cafe) << c.what;
            EXPECT_EQ(ini.ReadString("S", "price", ""), euro) << c.what;
            ini.WriteString("S", "more", "1");
        }
        const std::string after = ReadAll(file);
        EXPECT_TRUE(IsValidUtf8(after)) << c.what;
        // The stray byte is now proper UTF-8 although only the key "more" was written, since the
        // update writes the whole text anew.
        EXPECT_NE(after.find("name=" + zoe + "\nlegacy=" + cafe + "\n"), std::string::npos) << after;
    }
    // A file of another system (no UTF-8 sequence in it) is still read in the code page.
    WriteAll(file, "[S]\nname=Zo\xEB\nlegacy=caf\xE9\n");
    TIniFile ini(file.string());
    EXPECT_EQ(ini.ReadString("S", "name", ""), zoe);
    EXPECT_EQ(ini.ReadString("S", "legacy", ""), cafe);
}

TEST_F(IniFileTest, FailedCommitIsReportedAndLosesNothing)
{
    {
        TIniFile ini(file.string());
        ini.WriteString("S", "k", "old");
    }
    // Created after the first object has committed, so the folder syncs counted below belong to
    // the second object alone.
    FileCommitSpy spy;
    TIniFile ini(file.string());
    ini.WriteString("S", "k", "new");
    // A close can be the first call to report a failed write, so its error must stop the commit
    // before the old file is replaced.
    spy.FailFileClose(EIO);
    EXPECT_THROW(ini.UpdateFile(), EIniFileException);
    EXPECT_EQ(ReadAll(file), "[S]\nk=old\n");
    EXPECT_TRUE(ini.HasPendingChanges()) << "the writes stay collected";
    spy.FailFileClose(0);
    // The same object tries again without a second WriteString, using the writes it kept.
    ini.UpdateFile();
    EXPECT_EQ(ReadAll(file), "[S]\nk=new\n");
    // One sync for two attempts: the failed one did not get that far.
    EXPECT_EQ(spy.FolderSyncs(dir.path().string()), 1) << "the folder is synced after the rename";
}

TEST_F(IniFileTest, AnsiBytesTheCodePageRejectsReadAsWindows1252)
{
    // Under UTF-8 as the program's code page, invalid UTF-8 falls back to Windows-1252, with the
    // five undefined bytes as the C1 controls of the same value.
    const int saved = CodePage();
    SetCodePage(kCodePageUtf8);
    WriteAll(file, "[S]\nk=\x80\x81\x8D\x8F\x90\x9D\x9F\xFF\n");
    std::string value;
    // The code page is shared by the whole process, so it is put back on a throw as well;
    // otherwise later tests would run under UTF-8.
    try {
        TIniFile ini(file.string());
        value = ini.ReadString("S", "k", "");
    } catch (...) {
        SetCodePage(saved);
        throw;
    }
    SetCodePage(saved);
    // 80, 9F and FF become the euro sign, Ÿ and ÿ; the other five keep their value as U+0081 to
    // U+009D.
    EXPECT_EQ(value, "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC5\xB8\xC3\xBF");
}

TEST_F(IniFileTest, UpdateMergesChangesOfOtherWriters)
{
    TIniFile a(file.string()), b(file.string());
    a.WriteString("S", "fromA", "1");
    b.WriteString("S", "fromB", "2");
    b.WriteString("T", "t", "3");
    a.UpdateFile();
    // This object was opened before the other one wrote. Its update applies only its own changes
    // to the file as it now is, so fromA survives.
    b.UpdateFile();
    EXPECT_EQ(ReadAll(file), "[S]\nfromA=1\nfromB=2\n[T]\nt=3\n");
    // a sees b's change on its next read.
    EXPECT_EQ(a.ReadString("T", "t", ""), "3");
}

TEST_F(IniFileTest, TwoProcessesWritingAtOnceLoseNothing)
{
    constexpr int kRounds = 40;
    std::vector<pid_t> pids;
    for (const char tag : {'x', 'y'}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                TIniFile ini(file.string());
                for (int i = 0; i < kRounds; ++i) {
                    // The two children use different keys in one section, so a missing key means
                    // that one process overwrote the other's update.
                    ini.WriteString("Race", std::string(1, tag) + std::to_string(i), std::to_string(i));
                    // Updating in every round gives the processes 40 chances each to collide,
                    // where a single update at the end would give one.
                    ini.UpdateFile();
                }
            } catch (...) {
                _exit(3);
            }
            // Leaving by _exit keeps the child from returning into the test runner and from
            // destroying its copy of the fixture with the shared folder.
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    TIniFile ini(file.string());
    EXPECT_EQ(ini.ReadSection("Race").size(), static_cast<size_t>(2 * kRounds));
    for (const char tag : {'x', 'y'})
        for (int i = 0; i < kRounds; ++i)
            EXPECT_EQ(ini.ReadString("Race", std::string(1, tag) + std::to_string(i), ""), std::to_string(i));
}

// A file the user may write in a folder the user may not: rewritten in place.
TEST_F(IniFileTest, WritableFileInReadOnlyFolderIsRewrittenInPlace)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user 'nobody'";
    WriteAll(file, "[S]\nk=1\n");
    // Only the file changes hands. The folder keeps its owner and mode 0755, so the other user can
    // write the file but can neither create nor rename anything beside it.
    ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ::chmod(dir.path().c_str(), 0755);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        try {
            // The group goes first: once the user id is dropped, the process may no longer change
            // its group.
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(10);
            TIniFile ini(file.string());
            ini.WriteString("S", "j", "2");
            ini.UpdateFile();
        } catch (...) {
            code = 1;
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 10 means that the switch of user failed, 1 that the update threw.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadAll(file), "[S]\nk=1\nj=2\n");
}

} // namespace
} // namespace kastelo::test
