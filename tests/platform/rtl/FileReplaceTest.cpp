/*
 * Tests that ReplaceFileContents swaps in new content as a whole or leaves the old file untouched.
 * FileCommitSpy counts folder syncs and makes a close or sync fail on demand, while small helpers
 * read back content, mode and the number of folder entries. Each case works in its own temporary
 * folder, so one entry means that no temporary file stayed behind.
 */
#include "platform/rtl/FileReplace.h"

#include "tests/support/FileCommitSpy.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace kastelo::test
{
namespace
{

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so comparing with non-empty text also catches a
// missing file.
std::string ReadAll(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

unsigned ModeOf(const fs::path& p)
{
    struct stat st {
    };
    // 0xFFFF has bits outside 07777, so a failed stat can never pass for a real mode.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

size_t Entries(const fs::path& folder)
{
    // Directory iteration leaves out "." and "..", so an empty folder counts as 0.
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(FileReplaceTest, ReplacesDurablyKeepingTheMode)
{
    TempDir dir{"kastelo-replace"};
    const fs::path file = dir / "data.txt";
    FileCommitSpy spy;
    TFileReplaceOptions options;
    options.NewFileMode = 0640;
    ReplaceFileContents(file.string(), "first", options);
    EXPECT_EQ(ReadAll(file), "first");
    EXPECT_EQ(ModeOf(file), 0640u);
    EXPECT_EQ(spy.FolderSyncs(dir.path().string()), 1) << "the rename reaches the disk with the folder";

    ::chmod(file.c_str(), 0604);
    // The explicit length, 6 + 1 + 8 = 15, carries the text past its NUL.
    ReplaceFileContents(file.string(), std::string("second\0with nul", 15), options);
    EXPECT_EQ(ReadAll(file), std::string("second\0with nul", 15));
    EXPECT_EQ(ModeOf(file), 0604u) << "a file that exists keeps its mode";
    EXPECT_EQ(spy.FolderSyncs(dir.path().string()), 2);
    EXPECT_EQ(Entries(dir.path()), 1u) << "no temporary file is left";
}

TEST(FileReplaceTest, FailedCommitKeepsTheOldFileAndLeavesNothing)
{
    struct Case {
        const char* step;
        bool failClose;
        int err;
    } cases[] = {{"close", true, EIO}, {"sync", false, ENOSPC}};
    for (const Case& c : cases) {
        TempDir dir{"kastelo-replace"};
        const fs::path file = dir / "data.txt";
        // The old content is written before the spy exists, so the failure set below hits only the
        // second replacement.
        ReplaceFileContents(file.string(), "old");
        FileCommitSpy spy;
        if (c.failClose)
            spy.FailFileClose(c.err);
        else
            spy.FailFileSync(c.err);
        try {
            ReplaceFileContents(file.string(), "new");
            ADD_FAILURE() << "a failed " << c.step << " was reported as success";
        } catch (const EFileReplaceError& e) {
            EXPECT_EQ(e.Errno(), c.err) << c.step;
            EXPECT_EQ(e.Message(), "Cannot write '" + file.string() + "': " + std::strerror(c.err));
        }
        EXPECT_EQ(ReadAll(file), "old") << c.step;
        EXPECT_EQ(Entries(dir.path()), 1u) << c.step << ": no temporary file is left";
    }
}

TEST(FileReplaceTest, MissingFolderIsAnError)
{
    TempDir dir{"kastelo-replace"};
    // The parent folder is not created on demand; the call fails with ENOENT.
    const fs::path file = dir / "missing" / "data.txt";
    try {
        ReplaceFileContents(file.string(), "x");
        ADD_FAILURE() << "wrote into a folder that does not exist";
    } catch (const EFileReplaceError& e) {
        EXPECT_EQ(e.Errno(), ENOENT);
    }
}

} // namespace
} // namespace kastelo::test
