/*
 * Covers small text and version helpers: command-line switches, truncation, the first day of the
 * week, a growing string buffer, packed version numbers and splitting. Expected values are mostly
 * fixed, but some checks depend on the running program or the machine's locale and therefore test
 * only what holds everywhere.
 */
#include "core/common/StrUtils.h"
#include "core/common/Versions.h"

#include <gtest/gtest.h>

namespace kastelo::test
{
namespace
{

TEST(GetSwitchValue, Table)
{
    const std::vector<std::string> params = {"C:/path/file.txt",     "-min",  "/intaction:5", "-IntActionX:7",
                                             "-Integration : check", "plain", "-user:",       "-folder:A:B"};
    struct Case {
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        {"IntAction", true, "5"},        // "/" prefix, case-insensitive
        {"min", true, ""},               // empty rest
        {"mi", false, ""},               // "n" is neither ":" nor empty
        {"Integration", true, " check"}, // spaces before the colon are trimmed, the value is kept
        {"user", true, ""},
        {"folder", true, "A:B"},
        {"plain", false, ""}, // no switch prefix
        {"path", false, ""},  // "C:/path" does not start with a prefix
        {"quit", false, ""},
    };
    for (const auto& c : cases) {
        // Starts with leftover text to show that a failed search overwrites the caller's string
        // too.
        std::string value = "stale";
        EXPECT_EQ(GetSwitchValue(params, c.name, value), c.found) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
}

TEST(GetSwitchValue, FirstMatchWinsAndIntActionXIsSkipped)
{
    std::string value;
    // -IntActionX begins with the wanted name but goes on with X, so the search continues. The
    // first full match gives 2, and the later 3 is not reached.
    EXPECT_TRUE(GetSwitchValue({"-IntActionX", "-intaction:2", "-IntAction:3"}, "IntAction", value));
    EXPECT_EQ(value, "2");
}

TEST(GetSwitchValue, ReadsOwnCommandLine)
{
    // CTest starts the runner with "--gtest_brief=1": "=1" is neither ":" nor empty, so no match.
    std::string value = "stale";
    EXPECT_FALSE(GetSwitchValue("-gtest_brief", value));
    EXPECT_EQ(value, "");
    // The program's own path is not among the parameters.
    for (const auto& p : GetCommandLineParams())
        EXPECT_EQ(p.find("test_common_strutils"), std::string::npos) << p;
}

// The limit counts the characters kept, and the dots come on top: "abcd" with limit 3 gives six
// characters.
TEST(TruncateWithEllipsis, Table)
{
    EXPECT_EQ(TruncateWithEllipsis("abc", 3), "abc");
    EXPECT_EQ(TruncateWithEllipsis("abcd", 3), "abc...");
    EXPECT_EQ(TruncateWithEllipsis("", 0), "");
    EXPECT_EQ(TruncateWithEllipsis("a", 0), "...");
    EXPECT_EQ(TruncateWithEllipsis("äöüß", 4), "äöüß");  // counts characters, not bytes
    EXPECT_EQ(TruncateWithEllipsis("äöüß", 2), "äö..."); // never cuts inside a character
}

TEST(FirstDayOfWeek, FromLocaleValues)
{
    // glibc: week_1stday 19971130 is a Sunday, 19971201 a Monday.
    EXPECT_EQ(FirstDayOfWeekFrom(1, 19971130), 1); // en_US: Sunday
    EXPECT_EQ(FirstDayOfWeekFrom(2, 19971130), 2); // de_DE: Monday
    EXPECT_EQ(FirstDayOfWeekFrom(7, 19971130), 7); // Saturday
    EXPECT_EQ(FirstDayOfWeekFrom(1, 19971201), 2); // Monday-based table, first day Monday
    // Days run from 1 for Sunday to 7 for Saturday. A Monday-based table shifts the number by one,
    // so 7 becomes 8 and wraps round to 1.
    EXPECT_EQ(FirstDayOfWeekFrom(7, 19971201), 1); // ... seventh day is Sunday
    EXPECT_EQ(FirstDayOfWeekFrom(0, 19971130), 1); // nonsense falls back to Sunday
    // The locale of the machine is unknown, so only the range and a repeatable answer can be
    // checked.
    int d = FirstDayOfWeek();
    EXPECT_GE(d, 1);
    EXPECT_LE(d, 7);
    EXPECT_EQ(FirstDayOfWeek(), d);
}

TEST(BufString, GrowthAndFinish)
{
    // Str.size() is the room reserved and Len the part in use. Growing reserves the needed length
    // plus a fifth, rounded down, plus one: 5 gives 7, and 8 gives 10. BufStrFinish cuts the
    // string to Len.
    TBufString b;
    BufStrAppend(b, "hello");
    EXPECT_EQ(b.Len, 5);
    EXPECT_EQ(b.Str.size(), 5u * 120 / 100 + 1);
    BufStrAppendChar(b, '!');
    EXPECT_EQ(b.Str.size(), 7u); // 6 fits in 7
    BufStrAppend(b, "ab");
    EXPECT_EQ(b.Str.size(), 8u * 120 / 100 + 1);
    EXPECT_EQ(BufStrFinish(b), "hello!ab");
    BufStrClear(b);
    EXPECT_EQ(b.Len, 0);
    EXPECT_EQ(BufStrFinish(b), "");
}

TEST(Versions, MakeVersionMasksAndText)
{
    // The parts keep 8, 8 and 16 bits, and higher bits are dropped: 300 - 256 = 44 and 70000 -
    // 65536 = 4464.
    EXPECT_EQ(MakeVersion(2, 300, 70000), (2u << 24) | (44u << 16) | 4464u);
    EXPECT_EQ(VersionToStr(MakeVersion(2, 300, 70000)), "2.44.4464");
    EXPECT_EQ(VersionToStr(MakeVersion(255, 255, 65535)), "255.255.65535");
    EXPECT_EQ(VersionToStr(0), "0.0.0");
}

TEST(Versions, OwnProgramHasTheBuildVersion)
{
    std::uint32_t ms = 1, ls = 1;
    EXPECT_TRUE(GetFileVersionNumbers("", ms, ls));
    // ms holds the first number in its upper 16 bits and the second in its lower; the third is the
    // lower half of ls.
    EXPECT_EQ(GetPackedFileVersion(""), MakeVersion(ms >> 16, ms & 0xFFFF, ls & 0xFFFF));
    EXPECT_NE(GetPackedFileVersion(""), 0u);
    EXPECT_EQ(GetPackedFileVersion("/proc/self/exe"), GetPackedFileVersion(""));
    // ms and ls still hold this program's version here, so the zeros below show that a failed call
    // clears them.
    EXPECT_FALSE(GetFileVersionNumbers("/bin/sh", ms, ls));
    EXPECT_EQ(ms, 0u);
    EXPECT_EQ(ls, 0u);
    EXPECT_EQ(GetPackedFileVersion("/no/such/file"), 0u);
}

TEST(SplitKeepingEmpty, KeepsEveryPartBetweenSeparators)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(SplitKeepingEmpty("C:\\Backup\\x.bak", "\\"), (V{"C:", "Backup", "x.bak"}));
    // Three separators always make four parts, so neighbouring and trailing ones give empty
    // strings.
    EXPECT_EQ(SplitKeepingEmpty("a\\\\b\\", "\\"), (V{"a", "", "b", ""}));
    EXPECT_EQ(SplitKeepingEmpty("a/b\\c", "/\\"), (V{"a", "b", "c"}));
    EXPECT_EQ(SplitKeepingEmpty("a/b", "\\"), (V{"a/b"})) << "only the given separators split";
    EXPECT_EQ(SplitKeepingEmpty("", "/"), (V{""}));
}

} // namespace
} // namespace kastelo::test
