/*
 * Checks the private temporary folder of a user and the files made in it, by looking at names and
 * permission bits on disk. The folder's name ends in the effective user id, and it is created
 * below TMPDIR, which the fixture redirects before a test and restores afterwards. Folder paths
 * come back with a trailing slash, so a file's expected start is plain concatenation. The tests
 * then cover refusal of unsuitable folders, and removal and renewal.
 */
#include "platform/rtl/TempFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TempDir.h"

using namespace kastelo;

namespace
{

// Points TMPDIR at a scratch folder for one test.
class TempFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* old = std::getenv("TMPDIR");
        saved_ = old ? old : "";
        // Kept apart from the text, because an unset variable and an empty one both leave saved_
        // empty.
        had_ = old != nullptr;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (had_)
            setenv("TMPDIR", saved_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    kastelo::test::TempDir dir_;
    std::string saved_;
    bool had_ = false;
};

mode_t ModeOf(const std::string& p)
{
    struct stat st {
    };
    // EXPECT is used because ASSERT needs a function returning void. If lstat fails, the zeroed
    // struct yields mode 0, which matches none of the expected modes.
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST_F(TempFilesTest, PrivateFolderAndUniqueFiles)
{
    std::string folder = GetTempFolder();
    EXPECT_EQ(folder, (dir_.path() / ("kastelo-" + std::to_string(geteuid()))).string() + "/");
    EXPECT_EQ(ModeOf(folder), 0700u);
    std::string a = CreateTempFile("MIO");
    std::string b = CreateTempFile("MIO");
    EXPECT_NE(a, b);
    // rfind from position 0 is a test for the prefix.
    EXPECT_EQ(a.rfind(folder + "MIO", 0), 0u);
    EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
    EXPECT_EQ(ModeOf(a), 0600u);
    std::string sub = CreateTempFolder("work");
    EXPECT_EQ(ModeOf(sub), 0700u);
    EXPECT_EQ(sub.back(), '/');
    std::string inSub = CreateTempFile("x", sub);
    EXPECT_EQ(inSub.rfind(sub, 0), 0u);
}

TEST_F(TempFilesTest, RefusesFoldersThatAreNotPrivate)
{
    // The same name GetTempFolder would use, occupied beforehand by something it has to refuse.
    std::string name = (dir_.path() / ("kastelo-" + std::to_string(geteuid()))).string();
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    EXPECT_THROW(GetTempFolder(), ETempFileError);
    rmdir(name.c_str());
    std::string elsewhere = (dir_.path() / "elsewhere").string();
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    // The target is private and belongs to this user, so the link itself is the reason for the
    // refusal.
    ASSERT_EQ(symlink(elsewhere.c_str(), name.c_str()), 0);
    EXPECT_THROW(GetTempFolder(), ETempFileError);
    EXPECT_THROW(CreateTempFile("x", (dir_.path() / "missing").string()), ETempFileError);
}

// The folder goes with the last instance that ends when it is empty; a file that another
// instance still uses keeps it, and a folder removed meanwhile is made again for a new file.
TEST_F(TempFilesTest, TheFolderIsRemovedOnlyWhenEmptyAndMadeAgainWhenGone)
{
    const std::string folder = GetTempFolder();
    const std::string used = CreateTempFile("MIO");
    // The folder still holds a file, so this call must leave both in place.
    RemoveTempFolderIfEmpty();
    EXPECT_TRUE(std::filesystem::exists(used)) << "another instance's file stays";
    std::filesystem::remove(used);
    RemoveTempFolderIfEmpty();
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The folder is gone at this point. Unlike the missing folder in the test above, this one is
    // created again, with its closed mode.
    const std::string again = CreateTempFile("MIO", folder);
    EXPECT_EQ(again.rfind(folder, 0), 0u);
    EXPECT_EQ(ModeOf(folder), 0700u);
}

} // namespace
