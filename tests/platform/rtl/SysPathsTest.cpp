/*
 * Checks how the user's home and XDG folders are found, how private folders are made and verified,
 * and a few facts about the running process. The environment is shared by the whole process, so
 * the fixture clears the variables involved before a test and puts them back afterwards. Expected
 * fallbacks are read from the password database, independently of the functions under test. The
 * check for a foreign owner needs root and is skipped without it.
 */
#include "platform/rtl/SysPaths.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kastelo::test
{
namespace
{

namespace fs = std::filesystem;

class SysPathsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            const char* old = std::getenv(v);
            // The optional keeps an unset variable apart from one set to an empty string, so
            // TearDown can restore either state exactly.
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(v);
        }
        const passwd* me = ::getpwuid(::geteuid());
        // A missing or relative entry leaves passwdHome_ empty, and the table below then expects
        // empty results too.
        if (me && me->pw_dir && me->pw_dir[0] == '/') passwdHome_ = me->pw_dir;
    }
    void TearDown() override
    {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    TempDir dir{"kastelo-paths"};
    std::string passwdHome_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SysPathsTest, HomeAndXdgFoldersNeverFallBackToASharedFolder)
{
    const std::string home = dir.path().string();
    // A relative value counts as unset: with HOME "relative/home" and XDG_CONFIG_HOME
    // "relative/cfg", the expected answers are the password database's home and its .config
    // folder. An absolute XDG value wins over the home folder.
    struct Case {
        const char* home;       // nullptr: unset
        const char* configHome; // nullptr: unset
        std::string expectHome, expectConfig;
    } cases[] = {
        {nullptr, nullptr, passwdHome_, passwdHome_.empty() ? "" : passwdHome_ + "/.config"},
        {"relative/home", "relative/cfg", passwdHome_, passwdHome_.empty() ? "" : passwdHome_ + "/.config"},
        {home.c_str(), nullptr, home, home + "/.config"},
        {home.c_str(), "/etc/xdg-test", home, "/etc/xdg-test"},
    };
    for (const Case& c : cases) {
        // Both variables are set or unset in each round, so nothing carries over from the case
        // before.
        if (c.home)
            ::setenv("HOME", c.home, 1);
        else
            ::unsetenv("HOME");
        if (c.configHome)
            ::setenv("XDG_CONFIG_HOME", c.configHome, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(UserHomeFolder(), c.expectHome) << (c.home ? c.home : "(unset)");
        EXPECT_EQ(XdgBaseFolder("XDG_CONFIG_HOME", ".config"), c.expectConfig)
            << (c.home ? c.home : "(unset)");
        // rfind from position 0 can match only at the start, so 0 would mean a path beginning with
        // /tmp/.config.
        EXPECT_NE(XdgBaseFolder("XDG_CONFIG_HOME", ".config").rfind("/tmp/.config", 0), 0u);
    }
}

TEST_F(SysPathsTest, PrivateFoldersAreCreatedClosedAndCheckedLikeTheRuntimeFolder)
{
    const fs::path made = dir / "a" / "b";
    ForcePrivateFolder(made.string());
    // Both levels were missing, so both have to come out closed, not just the last one.
    for (const fs::path& p : {made, made.parent_path()}) {
        struct stat st {
        };
        ASSERT_EQ(::lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    EXPECT_TRUE(CheckPrivateFolder(made.string()));
    // A missing folder gives false, while an existing one that breaks the rules, such as a link,
    // throws.
    EXPECT_FALSE(CheckPrivateFolder((dir / "missing").string()));

    ::chmod(made.c_str(), 0750);
    // The folder belongs to the caller, yet group access alone is enough to refuse it.
    EXPECT_THROW(ForcePrivateFolder(made.string()), EPrivateFolderError);
    ::chmod(made.c_str(), 0700);
    fs::create_directory_symlink(made, dir / "link");
    // The link's target is private again by now, so the refusal can come only from the link
    // itself.
    EXPECT_THROW(CheckPrivateFolder((dir / "link").string()), EPrivateFolderError);
    EXPECT_THROW(ForcePrivateFolder("relative/folder"), EPrivateFolderError);
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user 'nobody'";
    ASSERT_EQ(::chown(made.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    try {
        CheckPrivateFolder(made.string());
        ADD_FAILURE() << "accepted another user's folder";
    } catch (const EPrivateFolderError& e) {
        EXPECT_EQ(e.Message(), "The folder " + made.string() + " belongs to another user.");
    }
}

TEST(SysPaths, ProcessFacts)
{
    EXPECT_EQ(ProgramFileName(), fs::read_symlink("/proc/self/exe").string());
    const std::vector<std::string> args = ProcessArguments();
    ASSERT_FALSE(args.empty());
    // args[0] may be a relative path or a bare name, so just the last part is compared.
    EXPECT_EQ(fs::path(args[0]).filename(), fs::path(ProgramFileName()).filename());
    EXPECT_FALSE(IsOnRemovableDevice("/nonexistent/file"));
}

} // namespace
} // namespace kastelo::test
