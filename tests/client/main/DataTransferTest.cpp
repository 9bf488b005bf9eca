// The transfer helpers: safe and unique names for files from the server, array item removal,
// the file list offered on request only, and the wipe that keeps to the transfer's own files.
#include <gtest/gtest.h>

#include <QUrl>
#include <filesystem>
#include <fstream>

#include "client/main/DataTransfer.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;

TEST(DataTransferTest, ServerFileNamesBecomeSafeBaseNames)
{
    // Everything up to the last slash, backslash or drive colon is dropped, and an empty rest, "."
    // or ".." becomes "file". Control characters and "?" turn into "_", while a device name gets a
    // leading "_" even when an extension follows.
    const struct {
        const char* In;
        const char* Out;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../Documents/x.docx", "x.docx"},
        {"..\\..\\Windows\\x.docx", "x.docx"},
        {"C:\\boot.ini", "boot.ini"},
        {"C:boot.ini", "boot.ini"},
        {"/etc/passwd", "passwd"},
        {"..", "file"},
        {".", "file"},
        {"dir/", "file"},
        {"", "file"},
        {"a\tb\nc.txt", "a_b_c.txt"},
        {"what?.txt", "what_.txt"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"name. . ", "name"},
        {"  lead.txt", "lead.txt"},
        {"Grüße.txt", "Grüße.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SafeFileBaseName(c.In), c.Out) << c.In;
    // Long names are cut to 255 bytes, never inside a character.
    std::string longName;
    for (int i = 0; i < 200; ++i)
        longName += "\xC3\xA4"; // 400 bytes
    const std::string cut = SafeFileBaseName(longName);
    EXPECT_LE(cut.size(), 255u);
    // Each character here takes two bytes, so an odd size would mean that one was split. A plain
    // cut at 255 bytes would fail this check.
    EXPECT_EQ(cut.size() % 2, 0u);
}

TEST(DataTransferTest, EqualNamesBecomeUniqueWhateverTheirCase)
{
    // The set carries the names already given from call to call, so the order of the expectations
    // matters.
    std::set<std::string> used;
    EXPECT_EQ(UniqueFileName("a.txt", used), "a.txt");
    EXPECT_EQ(UniqueFileName("A.TXT", used), "A (2).TXT");
    // "a.txt" is taken, and "a (2).txt" differs from the given "A (2).TXT" only in case, so the
    // number goes on to 3.
    EXPECT_EQ(UniqueFileName("a.txt", used), "a (3).txt");
    // The number in the wanted name counts as part of the name: a new one is added after it, not
    // raised to 3.
    EXPECT_EQ(UniqueFileName("a (2).txt", used), "a (2) (2).txt");
    EXPECT_EQ(UniqueFileName("noext", used), "noext");
    EXPECT_EQ(UniqueFileName("noext", used), "noext (2)");
    // A leading dot does not start an extension, so the number below goes to the end.
    EXPECT_EQ(UniqueFileName(".hidden", used), ".hidden");
    EXPECT_EQ(UniqueFileName(".hidden", used), ".hidden (2)");
}

TEST(DataTransferTest, RemoveArrayItemKeepsTheOrderOfTheOthers)
{
    Variant a = VarArrayOf({Variant(std::string("x")), Variant(std::string("y")), Variant(std::string("x")),
                            Variant(std::string("z"))});
    RemoveArrayItem(a, Variant(std::string("x")));
    // Both "x" items are gone, not just the first; a high bound of 1 means two items, counted from
    // 0.
    ASSERT_EQ(VarArrayHighBound(a, 1), 1);
    EXPECT_EQ(VarToStr(a.GetElementAt(0)), "y");
    EXPECT_EQ(VarToStr(a.GetElementAt(1)), "z");
    RemoveArrayItem(a, Variant(std::string("none")));
    EXPECT_EQ(VarArrayHighBound(a, 1), 1);
    RemoveArrayItem(a, Variant(std::string("y")));
    RemoveArrayItem(a, Variant(std::string("z")));
    EXPECT_EQ(VarArrayHighBound(a, 1), -1) << "an empty array";
}

TEST(DataTransferTest, TheFileListIsExtractedOnlyWhenATargetAsksAndOnce)
{
    TTransferMimeData m;
    m.Files = {"/t/a.txt", "/t/b.txt"};
    int asked = 0;
    m.OnRetrieveFiles = [&] {
        ++asked;
        return true;
    };
    EXPECT_TRUE(m.hasFormat(UriListFormat));
    EXPECT_EQ(asked, 0) << "offering the format extracts nothing";
    ASSERT_EQ(m.urls().size(), 2);
    EXPECT_EQ(m.urls()[1], QUrl::fromLocalFile("/t/b.txt"));
    m.urls();
    EXPECT_EQ(asked, 1);

    TTransferMimeData failed;
    failed.Files = {"/t/a.txt"};
    // Files is filled here too, so the empty result comes from the callback's false.
    failed.OnRetrieveFiles = [] { return false; };
    EXPECT_TRUE(failed.urls().isEmpty()) << "a failed extraction offers no files";
}

TEST(DataTransferTest, TheWipeTouchesOnlyWhatTheTransferWroteInItsFolder)
{
    test::TempDir dir;
    const fs::path folder = dir.path() / "drag1";
    fs::create_directories(folder);
    const fs::path outside = dir.path() / "outside.txt";
    std::ofstream(outside) << "keep";
    {
        // The inner block ends the transfer's life, so that the removal of its folder can be
        // checked afterwards.
        TDataTransfer t;
        t.Folder = folder.string();
        // Without its directory part this name equals the next one, which therefore gets the
        // "(2)".
        const std::string a = t.AddFile("1", "../outside.txt");
        const std::string b = t.AddFile("2", "outside.txt");
        EXPECT_EQ(fs::path(a).parent_path(), folder);
        EXPECT_EQ(fs::path(a).filename(), "outside.txt");
        EXPECT_EQ(fs::path(b).filename(), "outside (2).txt");
        std::ofstream(a) << "x";
        std::ofstream(b) << "y";
        const fs::path foreign = folder / "other.txt"; // not written by the transfer
        std::ofstream(foreign) << "z";
        // The list is set by hand with a path outside the folder, to show that being listed is not
        // enough to be wiped.
        t.Written = {a, b, outside.string()};
        t.WipeFiles();
        EXPECT_FALSE(fs::exists(a));
        EXPECT_FALSE(fs::exists(b));
        EXPECT_TRUE(fs::exists(foreign));
        EXPECT_TRUE(fs::exists(outside)) << "a path outside the folder is never wiped";
        EXPECT_TRUE(fs::exists(folder)) << "a folder that still holds files stays";
        // The folder must be empty before the block ends, or it would stay as it did above.
        fs::remove(foreign);
        t.Written = {};
    }
    EXPECT_FALSE(fs::exists(folder)) << "the empty folder goes with the transfer";
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

} // namespace
} // namespace kastelo
