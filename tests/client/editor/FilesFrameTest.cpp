/*
 * Checks how attachment names become plain base names and how an extraction writes them to disk.
 * The name functions are tested directly with hostile, reserved and clashing names. The extraction
 * tests put rows into an in-memory dataset and pass their bookmarks to the extractor, which calls
 * back into the fixture to write the contents. Real temporary folders then show which files exist
 * and what they hold. Clash questions are answered by callbacks, so no dialog takes part.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>

#include "client/editor/FilesFrame.h"
#include "platform/db/Field.h"
#include "tests/support/TempDir.h"

namespace kastelo::test
{
namespace
{

// Both slash styles count as separators, and a name with nothing left after the last one becomes
// "file". CON and lpt1 are Windows device names even with an extension, so they get an underscore,
// while com10 is not one and stays. The literal with \x01 is split in two because the b after it
// would otherwise be read as another hex digit.
TEST(AttachmentNames, ServerNamesBecomeSafeBaseNames)
{
    const struct {
        const char* Given;
        const char* Safe;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../x", "x"},
        {"..\\..\\boot.ini", "boot.ini"},
        {"/etc/passwd", "passwd"},
        {"..", "file"},
        {".", "file"},
        {"", "file"},
        {"a\x01"
         "b\nc.txt",
         "abc.txt"},
        {"c:evil.exe", "evil.exe"},
        {"CON", "_CON"},
        {"lpt1.txt", "_lpt1.txt"},
        {"com10.txt", "com10.txt"},
        {"name. . ", "name"},
        {"dir/", "file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SafeFileName(c.Given), c.Safe) << c.Given;
}

TEST(AttachmentNames, OtherNameAndTargetPath)
{
    // Numbering starts at 2, so with "a (2).txt" taken the answer is "a (3).txt". The number goes
    // before the extension, but the leading dot of ".profile" does not start one.
    std::set<std::string> taken = {"a (2).txt"};
    auto isTaken = [&taken](const std::string& n) { return taken.count(n) > 0; };
    EXPECT_EQ(OtherFileName("a.txt", isTaken), "a (3).txt");
    EXPECT_EQ(OtherFileName("README", isTaken), "README (2)");
    EXPECT_EQ(OtherFileName(".profile", isTaken), ".profile (2)");
    TempDir dir("kastelo-files");
    // The expected path is canonicalised too, since a temporary folder may itself be reached
    // through a symbolic link.
    EXPECT_EQ(TargetPathInside(dir.path(), "x"), std::filesystem::weakly_canonical(dir.path()) / "x");
    EXPECT_THROW(TargetPathInside(dir.path(), ".."), Exception);
    EXPECT_THROW(TargetPathInside(dir.path(), "a/b"), Exception);
}

// Attachment rows and a stand-in for the server's stored contents.
struct TFiles {
    TClientDataSet Files;
    std::map<std::string, std::string> Contents;
    std::vector<std::string> Calls;
    TFiles()
    {
        Files.FieldDefs().Add("file_id", TFieldType::ftString, 26);
        Files.FieldDefs().Add("file_name", TFieldType::ftString, 250);
        Files.FieldDefs().Add("file_data", TFieldType::ftString, 50);
        Files.CreateDataSet();
    }
    TBookmark Add(const std::string& id, const std::string& name, const std::string& content,
                  bool stored = true)
    {
        Files.Append();
        Files.FieldByName("file_id").SetAsString(id);
        Files.FieldByName("file_name").SetAsString(name);
        // A value in file_data marks the row as not yet on the server. The extraction test expects
        // such a row to be left out of the result.
        if (!stored) Files.FieldByName("file_data").SetAsString("upload-1");
        Files.Post();
        Contents[id] = content;
        return Files.GetBookmark();
    }
    TFilesExtractor Extractor()
    {
        TFilesExtractor x;
        // Writes to exactly the name it is given, so a name the extractor failed to reduce would
        // really land outside the folder. The lambda keeps this, so the TFiles must outlive the
        // extractor.
        x.Extract = [this](const std::string& id, const std::string& name, const std::string& folder) {
            Calls.push_back(id + ">" + name);
            std::ofstream(std::filesystem::path(folder) / name, std::ios::binary) << Contents.at(id);
        };
        return x;
    }
};

std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FilesExtractor, LargeFileAndHostileNamesStayInsideTheFolder)
{
    TempDir root("kastelo-extract");
    const auto folder = root.path() / "one" / "two" / "target";
    std::filesystem::create_directories(folder);
    TFiles f;
    std::string big(5 * 1024 * 1024, '\0');
    // The fixed seed gives the same 5 MiB on each run, with zero bytes and line ends among them,
    // which a text-mode or string-based copy would damage.
    std::mt19937 rng(7);
    for (char& c : big)
        c = static_cast<char>(rng());
    const auto a = f.Add("f1", "big.bin", big);
    const auto b = f.Add("f2", "../../x", "escape");
    const auto c = f.Add("f3", "not-sent.txt", "pending", false);
    auto x = f.Extractor();
    const auto written = x.ExtractFiles(f.Files, {a, b, c}, folder);
    EXPECT_EQ(written, (std::vector<std::string>{"big.bin", "x"}));
    EXPECT_EQ(ReadAll(folder / "big.bin"), big);
    EXPECT_EQ(ReadAll(folder / "x"), "escape");
    std::vector<std::string> files;
    // The walk starts at the root, not at the target: "../../x" taken literally would end up as
    // one/x, which this listing would show.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path()))
        if (e.is_regular_file()) files.push_back(std::filesystem::relative(e.path(), root.path()).string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"one/two/target/big.bin", "one/two/target/x"}));
}

TEST(FilesExtractor, ClashesAskOnceForAllAndEqualNamesDiffer)
{
    TempDir root("kastelo-extract");
    TFiles f;
    std::ofstream(root.path() / "a.txt") << "old a";
    std::ofstream(root.path() / "b.txt") << "old b";
    const auto a = f.Add("f1", "a.txt", "new a");
    const auto b = f.Add("f2", "b.txt", "new b");
    const auto c = f.Add("f3", "c.txt", "new c");
    // Reduced to its base name this is a second c.txt, so it clashes with a file written by the
    // same extraction, not with an older one.
    const auto c2 = f.Add("f4", "sub/c.txt", "other c");
    auto x = f.Extractor();
    int asked = 0;
    x.AskClash = [&asked](const std::string& name, bool offerAll, bool& all) {
        ++asked;
        EXPECT_EQ(name, "a.txt");
        EXPECT_TRUE(offerAll);
        // Setting all makes this answer hold for b.txt as well. A second question would fail both
        // the name check here and the count below.
        all = true;
        return TClashAction::OtherName;
    };
    const auto written = x.ExtractFiles(f.Files, {a, b, c, c2}, root.path());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(written, (std::vector<std::string>{"a (2).txt", "b (2).txt", "c.txt", "c (2).txt"}));
    EXPECT_EQ(ReadAll(root.path() / "a.txt"), "old a");
    EXPECT_EQ(ReadAll(root.path() / "c (2).txt"), "other c");

    // Skip, then Cancel ends the extraction.
    TFiles g;
    const auto ga = g.Add("g1", "a.txt", "x");
    const auto gb = g.Add("g2", "b.txt", "y");
    const auto gz = g.Add("g3", "z.txt", "z");
    auto y = g.Extractor();
    std::vector<TClashAction> answers = {TClashAction::Skip, TClashAction::Cancel};
    // Hands out one answer per clash: Skip for a.txt, then Cancel for b.txt. There are only two
    // answers, so z.txt must not ask; it has no clash, yet Cancel must keep it from being written.
    y.AskClash = [&answers](const std::string&, bool, bool&) {
        const TClashAction r = answers.front();
        answers.erase(answers.begin());
        return r;
    };
    EXPECT_TRUE(y.ExtractFiles(g.Files, {ga, gb, gz}, root.path()).empty());
    EXPECT_FALSE(std::filesystem::exists(root.path() / "z.txt"));
    EXPECT_EQ(ReadAll(root.path() / "a.txt"), "old a");
}

} // namespace
} // namespace kastelo::test
