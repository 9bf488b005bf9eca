/*
 * Checks the file helpers against a real file system: name and path rules by table, then wiping
 * and deleting, then the lookup of per-user folders. The wipe tests open a stream before the
 * deletion and read it afterwards, because an unlinked file stays readable through an open
 * descriptor. Links are checked from the other end, by reading what they point to. The folder
 * tests change the environment and the application folder name, which the whole process shares, so
 * their fixture saves both and puts them back.
 */
#include "core/common/FileUtils.h"

#include "platform/rtl/Exception.h"
#include "platform/rtl/SysPaths.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kastelo::test
{
namespace
{

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller goes on.
void WriteFile(const fs::path& p, const std::string& data)
{
    std::ofstream(p, std::ios::binary) << data;
}

// A missing file reads as an empty text here, so comparing with a non-empty text also proves that
// the file exists.
std::string Contents(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MakeValidFileName, Table)
{
    // Nine characters each become one underscore, as does NUL, while a tab and \x01 stay. Empty,
    // "." and ".." become "_", but "..." is an ordinary name. The NUL row gives its length, 8,
    // since the literal would otherwise end at the NUL.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"tab\tand\x01"
         "ctl",
         "tab\tand\x01"
         "ctl"},
        {"", "_"},
        {".", "_"},
        {"..", "_"},
        {"...", "..."},
        {"../etc", ".._etc"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"ümlaut", "ümlaut"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeValidFileName(c.in), c.out) << c.in;
}

TEST(IsDeletablePath, Table)
{
    // Spaces around the path don't count, so " .. " is refused like "..". A bare drive, the root
    // and paths ending in "." or ".." are refused too; "./x" names something below and passes.
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {
        {"", false},     {"   ", false},   {".", false},      {"..", false}, {" .. ", false},
        {"C:", false},   {"c:\\", false},  {" C: \\", false}, {"/", false},  {"//", false},
        {"/.", false},   {"/a/..", false}, {"/tmp/x", true},  {"x", true},   {"./x", true},
        {"C:\\x", true}, {"/tmp/", true},
    };
    // The quotes make blank paths visible in a failure message.
    for (const auto& c : cases)
        EXPECT_EQ(IsDeletablePath(c.path), c.ok) << '"' << c.path << '"';
}

class WipeTest : public ::testing::Test
{
protected:
    TempDir dir{"kastelo-wipe"};
};

TEST_F(WipeTest, MissingFileIsSuccess)
{
    // The result means that the file is gone, so a missing one is a success and raises nothing
    // even with the raise flag set.
    EXPECT_TRUE(WipeAndDeleteFile((dir / "none").string(), true));
}

TEST_F(WipeTest, OverwritesBeforeDeleting)
{
    // A second descriptor keeps the inode alive and shows what the wipe wrote.
    fs::path f = dir / "secret";
    std::string data(200000, 'S');
    WriteFile(f, data);
    // Must be opened before the wipe, while the name still exists, and is read only afterwards, so
    // it shows the new content.
    std::ifstream keep(f, std::ios::binary);
    ASSERT_TRUE(WipeAndDeleteFile(f.string(), true));
    EXPECT_FALSE(fs::exists(f));
    std::string after((std::istreambuf_iterator<char>(keep)), std::istreambuf_iterator<char>());
    // Comparing the whole text also checks the length: 200000 zeros, neither cut short nor
    // extended.
    EXPECT_EQ(after, std::string(data.size(), '\0'));
}

TEST_F(WipeTest, SymlinkIsRemovedNotFollowed)
{
    fs::path target = dir / "target", link = dir / "link";
    WriteFile(target, "keep me");
    fs::create_symlink(target, link);
    EXPECT_TRUE(WipeAndDeleteFile(link.string(), true));
    // Asks about the link itself; fs::exists would follow it and answer for the target.
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(Contents(target), "keep me");
}

TEST_F(WipeTest, HardLinkedFileIsDeletedNotOverwritten)
{
    fs::path a = dir / "a", b = dir / "b";
    WriteFile(a, "shared data");
    // Both names share one inode, so zeros written through a would show up in b.
    fs::create_hard_link(a, b);
    EXPECT_TRUE(WipeAndDeleteFile(a.string(), true));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(Contents(b), "shared data");
}

TEST_F(WipeTest, FifoIsDeletedWithoutOpening)
{
    fs::path f = dir / "fifo";
    // Opening a FIFO for writing blocks until a reader comes, so a wipe that opened it could hang
    // the test.
    ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
    EXPECT_TRUE(WipeAndDeleteFile(f.string(), true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(f)));
}

// Runs WipeAndDeleteFile in a child whose file-size limit makes the overwrite fail part-way
// (EFBIG, also for root). Exit code: 0 false, 1 true, 2 raised.
int WipeWithSizeLimit(const fs::path& f, bool raise)
{
    // The limit applies to a whole process, and a lowered hard limit can't be raised again without
    // privileges, so only a child gets it.
    pid_t pid = fork();
    if (pid == 0) {
        // By default this signal kills the process; ignored, it lets the write fail with EFBIG
        // instead.
        signal(SIGXFSZ, SIG_IGN);
        // 65536 bytes is well below the 300000 of the test file, so the overwrite starts and then
        // fails.
        rlimit lim{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &lim);
        try {
            // _exit skips the exit handlers and stream buffers copied from the parent, which would
            // otherwise run or be written twice.
            _exit(WipeAndDeleteFile(f.string(), raise) ? 1 : 0);
        } catch (const Exception&) {
            _exit(2);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no expected result matches.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(WipeTest, FailedOverwriteFailsOrRaisesAndStillDeletes)
{
    fs::path f = dir / "big";
    WriteFile(f, std::string(300000, 'x'));
    EXPECT_EQ(WipeWithSizeLimit(f, false), 0);
    EXPECT_FALSE(fs::exists(f));
    // The first run deleted the file despite its failure, so the second needs a new one. The
    // parent writes it, as it has no size limit.
    WriteFile(f, std::string(300000, 'x'));
    EXPECT_EQ(WipeWithSizeLimit(f, true), 2);
    EXPECT_FALSE(fs::exists(f));
}

TEST_F(WipeTest, DeleteFolderTreeWipesSubfoldersEvenWithoutWipe)
{
    fs::path root = dir / "tree";
    fs::create_directories(root / "sub" / "deeper");
    WriteFile(root / "top.txt", "top");
    WriteFile(root / "sub" / "deeper" / "inner.txt", "inner secret");
    // Both streams must be open before the tree goes, as the names are gone afterwards.
    std::ifstream topKeep(root / "top.txt", std::ios::binary);
    std::ifstream innerKeep(root / "sub" / "deeper" / "inner.txt", std::ios::binary);
    EXPECT_TRUE(DeleteFolderTree(root.string(), false));
    EXPECT_FALSE(fs::exists(root));
    std::string top((std::istreambuf_iterator<char>(topKeep)), std::istreambuf_iterator<char>());
    std::string inner((std::istreambuf_iterator<char>(innerKeep)), std::istreambuf_iterator<char>());
    EXPECT_EQ(top, "top");                   // top level: plain delete
    EXPECT_EQ(inner, std::string(12, '\0')); // subfolders: always wiped
}

TEST_F(WipeTest, DeleteFolderTreeNeverFollowsLinks)
{
    fs::path outside = dir / "outside", root = dir / "tree";
    fs::create_directories(outside / "d");
    WriteFile(outside / "file", "outside file");
    WriteFile(outside / "d" / "f", "outside dir file");
    fs::create_directories(root);
    // Three ways out of the tree: a file link, a folder link and a hard link. Wiping is on, so
    // following one of them would leave zeros in the outside files.
    fs::create_symlink(outside / "file", root / "filelink");
    fs::create_directory_symlink(outside / "d", root / "dirlink");
    fs::create_hard_link(outside / "file", root / "hardlink");
    EXPECT_TRUE(DeleteFolderTree(root.string(), true));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(Contents(outside / "file"), "outside file");
    EXPECT_EQ(Contents(outside / "d" / "f"), "outside dir file");

    // A link given as the folder itself: only the link goes, also with a trailing slash.
    fs::create_directory_symlink(outside / "d", dir / "toplink");
    // With a trailing slash the system resolves the link to its folder, so the slash has to be
    // dealt with before the path is examined.
    EXPECT_TRUE(DeleteFolderTree((dir / "toplink").string() + "/", true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "toplink")));
    EXPECT_EQ(Contents(outside / "d" / "f"), "outside dir file");
}

TEST_F(WipeTest, DeleteFolderTreeRefusals)
{
    // A missing folder counts as deleted, while the root and an empty path are refused with false,
    // not with an exception.
    EXPECT_TRUE(DeleteFolderTree((dir / "missing").string(), true));
    EXPECT_FALSE(DeleteFolderTree("/", false));
    EXPECT_FALSE(DeleteFolderTree("", false));
    WriteFile(dir / "plain", "x");
    EXPECT_TRUE(DeleteFolderTree((dir / "plain").string(), true)); // not a folder: untouched
    EXPECT_TRUE(fs::exists(dir / "plain"));
}

TEST_F(WipeTest, ReadFileToString)
{
    // The explicit length keeps the NUL in the data; the CR LF pair shows that line ends aren't
    // translated.
    std::string data("a\0b\r\nc", 6);
    WriteFile(dir / "f", data);
    EXPECT_EQ(ReadFileToString((dir / "f").string()), data);
    EXPECT_THROW(ReadFileToString((dir / "missing").string()), Exception);
}

class SpecialFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR"}) {
            const char* old = std::getenv(v);
            // Keeps unset apart from set but empty, so TearDown can restore either. The value is
            // copied before unsetenv, which may invalidate the pointer from getenv.
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(v);
        }
        // Comes after the loop, which also removes HOME; from here on the lookups end up in the
        // temporary folder.
        setenv("HOME", dir.path().c_str(), 1);
        folderName_ = GetAppFolderName();
    }
    void TearDown() override
    {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        SetAppFolderName(folderName_);
    }
    TempDir dir{"kastelo-home"};
    std::string folderName_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SpecialFolderTest, XdgFoldersWithDefaults)
{
    std::string home = dir.path().string();
    EXPECT_EQ(GetSpecialFolder(CSIDL_APPDATA), home + "/.config/");
    EXPECT_EQ(GetSpecialFolder(CSIDL_LOCAL_APPDATA), home + "/.local/share/");
    EXPECT_EQ(GetSpecialFolder(CSIDL_PERSONAL), home + "/Documents/");
    // The lookup itself created this folder, as nothing in the test did. The data folder was made
    // the same way, open to its owner only.
    EXPECT_TRUE(fs::is_directory(home + "/Documents"));
    EXPECT_EQ(fs::status(home + "/.local/share").permissions() & fs::perms::all, fs::perms::owner_all);
    // An unknown number gives the fallback unchanged, or the program folder if none was passed.
    EXPECT_EQ(GetSpecialFolder(9999, "/fallback/"), "/fallback/");
    EXPECT_EQ(GetSpecialFolder(9999), GetProgramFolder());
}

TEST_F(SpecialFolderTest, XdgVariablesAndUserDirs)
{
    std::string home = dir.path().string();
    setenv("XDG_CONFIG_HOME", (home + "/cfg").c_str(), 1);
    // A relative path in this variable is ignored, so the default below HOME is expected.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    fs::create_directories(home + "/cfg");
    // The file is looked for in the folder named by XDG_CONFIG_HOME. Its comment line is skipped
    // and $HOME is expanded, which gives Dokumente instead of Documents.
    WriteFile(home + "/cfg/user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(GetSpecialFolder(CSIDL_APPDATA), home + "/cfg/");
    EXPECT_EQ(GetSpecialFolder(CSIDL_LOCAL_APPDATA), home + "/.local/share/");
    EXPECT_EQ(GetSpecialFolder(CSIDL_PERSONAL), home + "/Dokumente/");
}

TEST_F(SpecialFolderTest, AppDataFolderAndIniFile)
{
    std::string home = dir.path().string();
    SetAppFolderName(std::string(kProductFolderName));
    EXPECT_EQ(GetAppDataFolder(), home + "/.config/Kastelo/");
    EXPECT_TRUE(fs::is_directory(home + "/.config/Kastelo"));
    // The ini file is named after the program without its extension, not after the application
    // folder.
    std::string exe = fs::path(GetProgramFileName()).stem().string();
    EXPECT_EQ(GetIniFileName(), home + "/.config/Kastelo/" + exe + ".ini");
    struct stat st = {};
    ASSERT_EQ(stat((home + "/.config/Kastelo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A settings folder that others may enter is refused, as the runtime folder is.
    chmod((home + "/.config/Kastelo").c_str(), 0755);
    // The wrong mode isn't corrected but raises, and the ini file name fails as well because it
    // lies in that folder.
    EXPECT_THROW(GetAppDataFolder(), EPrivateFolderError);
    EXPECT_THROW(GetIniFileName(), EPrivateFolderError);
}

TEST(AppFolderName, StartsAsProgramFileName)
{
    // Holds only while the name is unchanged, which is why SpecialFolderTest restores it. The
    // extension, if there is one, stays in this name.
    EXPECT_EQ(GetAppFolderName(), fs::path(GetProgramFileName()).filename().string());
}

} // namespace
} // namespace kastelo::test
