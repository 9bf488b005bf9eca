// Start modes and registration of the automation server.
#include <gtest/gtest.h>

#include <fstream>

#include "api/ApiMain.h"
#include "api/TypeLib.h"
#include "platform/win/Registry.h"
#include "tests/api/ApiProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TempHives.h"

namespace kastelo::api
{
namespace
{

namespace fs = std::filesystem;

// A switch may start with a dash or a slash and in any letter case. A bare word, a double dash or
// an unknown switch is passed over without an error and leaves Standalone. Where a row names two
// modes, the later one is expected: "-unregserver", "-regserver" gives Register.
TEST(ApiStartOptions, SwitchesAndTheirOrder)
{
    struct Case {
        std::vector<std::string> Args;
        TStartMode Mode;
        bool Global;
    } cases[] = {
        {{}, TStartMode::Standalone, false},
        {{"-Embedding"}, TStartMode::Automation, false},
        {{"/AUTOMATION"}, TStartMode::Automation, false},
        {{"-regserver"}, TStartMode::Register, false},
        {{"/RegServer", "-GLOBAL"}, TStartMode::Register, true},
        {{"-unregserver", "/global"}, TStartMode::Unregister, true},
        {{"/UNREGSERVER"}, TStartMode::Unregister, false},
        {{"-unregserver", "-regserver"}, TStartMode::Register, false},
        {{"-regserver", "-embedding"}, TStartMode::Automation, false},
        {{"regserver"}, TStartMode::Standalone, false},
        {{"--regserver"}, TStartMode::Standalone, false},
        {{"-other", "x"}, TStartMode::Standalone, false},
    };
    for (const auto& c : cases) {
        const TStartOptions o = ParseStartOptions(c.Args);
        // The rows have no names, so the joined arguments identify the failing one in the message.
        std::string args;
        for (const auto& a : c.Args)
            args += a + " ";
        EXPECT_EQ(o.Mode, c.Mode) << args;
        EXPECT_EQ(o.Global, c.Global) << args;
    }
}

// Redirects what registration writes into temporary places, for the test itself and for the
// programs it starts, which inherit the variables. Members are destroyed in reverse order, so env
// puts the variables back before dir and hives go.
class ApiRegistration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(dir / "data");
        // The per-user service file is expected below this directory, so the tests leave the real
        // home alone.
        env.Set("XDG_DATA_HOME", (dir / "data").string());
        env.Set("KASTELO_DBUS_SERVICES_DIR", (dir / "machine-services").string());
        clsid = GuidToRegString(CoClassOf("Connection").Clsid);
    }
    // Key is given without a leading backslash, which is added here.
    bool KeyExists(HKEY Root, const std::string& Key)
    {
        TRegistry r(KEY_READ);
        r.SetRootKey(Root);
        return r.KeyExists("\\" + Key);
    }
    // A key that cannot be opened gives a marker that equals no class id or path, so a failed
    // comparison shows the cause.
    std::string ReadDefault(HKEY Root, const std::string& Key)
    {
        TRegistry r(KEY_READ);
        r.SetRootKey(Root);
        if (!r.OpenKeyReadOnly("\\" + Key)) return "<missing>";
        return r.ReadString("");
    }
    test::TempHives hives;
    test::TempDir dir;
    test::TScopedEnv env;
    std::string clsid;
};

// The class keys belong to the chosen hive, but the kill bit is looked for in the machine hive
// even though this registration is per user. Removal must therefore clean up both hives and the
// service file.
TEST_F(ApiRegistration, PerUserRegistrationAndRemoval)
{
    RegisterServer(false, "/opt/kastelo/KasteloAPI");
    EXPECT_EQ(ReadDefault(HKEY_CURRENT_USER, "Software\\Classes\\Kastelo_API.Connection\\CLSID"), clsid);
    EXPECT_EQ(ReadDefault(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\" + clsid + "\\LocalServer32"),
              "/opt/kastelo/KasteloAPI");
    EXPECT_EQ(ReadDefault(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\" + clsid + "\\ProgID"),
              "Kastelo_API.Connection");
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\" + clsid));
    {
        TRegistry r(KEY_READ);
        r.SetRootKey(HKEY_LOCAL_MACHINE);
        // Stops the test here, since reading the flag makes sense only with the key open.
        ASSERT_TRUE(r.OpenKeyReadOnly("\\" + std::string(kKillBitKeyPrefix) + clsid));
        EXPECT_EQ(r.ReadInteger("Compatibility Flags"), 1024);
    }
    // The whole file is compared, so an extra or missing line fails. A file that is absent reads
    // as empty text and fails too.
    std::ifstream in(UserServiceFile());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The -Embedding switch makes a start by the bus select Automation mode.
    EXPECT_EQ(text, "[D-BUS Service]\nName=org.kastelo.API\nExec=/opt/kastelo/KasteloAPI -Embedding\n");
    EXPECT_EQ(UserServiceFile(), (dir / "data/dbus-1/services/org.kastelo.API.service").string());

    UnregisterServer(false);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Classes\\Kastelo_API.Connection"));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\" + clsid));
    // The per-user removal has to take the kill bit out of the machine hive as well.
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::string(kKillBitKeyPrefix) + clsid));
    EXPECT_FALSE(fs::exists(UserServiceFile()));
}

// With both registrations in place, removing one must not touch the other. The user's goes first
// and the machine's entries have to survive it; only the global removal takes them away.
TEST_F(ApiRegistration, GlobalRegistrationAndRemovalOfBoth)
{
    RegisterServer(true, "/usr/bin/KasteloAPI");
    RegisterServer(false, "/usr/bin/KasteloAPI");
    EXPECT_EQ(ReadDefault(HKEY_LOCAL_MACHINE, "Software\\Classes\\Kastelo_API.Connection\\CLSID"), clsid);
    EXPECT_TRUE(fs::exists(MachineServiceFile()));
    UnregisterServer(false);
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\Classes\\Kastelo_API.Connection")) << "user only";
    EXPECT_TRUE(fs::exists(MachineServiceFile()));
    UnregisterServer(true);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Software\\Classes\\Kastelo_API.Connection"));
    EXPECT_FALSE(fs::exists(MachineServiceFile()));
}

TEST_F(ApiRegistration, KillBitFallsBackToTheUserWhenTheMachineIsNotWritable)
{
    // A plain file stands where a parent directory would be needed, so the hive directory below it
    // cannot be created. Unlike permission bits, this holds for root as well.
    std::ofstream(dir / "file") << "x";
    env.Set("KASTELO_HKLM_DIR", (dir / "file" / "hklm").string());
    SetApiKillBit();
    TRegistry r(KEY_READ);
    r.SetRootKey(HKEY_CURRENT_USER);
    // The fallback has its own key prefix and value name, different from those in the machine
    // hive.
    ASSERT_TRUE(r.OpenKeyReadOnly("\\" + std::string(kKillBitUserKeyPrefix) + clsid));
    EXPECT_EQ(r.ReadInteger("Flags"), 1);
    // The machine hive is still out of reach here, so clearing has to find the user's key.
    ClearApiKillBit();
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, std::string(kKillBitUserKeyPrefix) + clsid));
}

TEST_F(ApiRegistration, TheProgramTellsAnInstallerWhetherRegistrationWorked)
{
    // The log is expected in Documents below HOME, so that directory must exist before the old log
    // can be planted.
    fs::create_directories(dir / "home/Documents");
    env.Set("HOME", (dir / "home").string());
    env.Set("XDG_CONFIG_HOME", (dir / "home/.config").string());
    const fs::path log = dir / "home/Documents/Kastelo-API.log";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // program starts.
    std::ofstream(log) << "old";

    // No switch: ends at once, the log stays.
    EXPECT_EQ(test::Run({test::ApiProgram()}).ExitCode, 0);
    EXPECT_TRUE(fs::exists(log));

    EXPECT_EQ(test::Run({test::ApiProgram(), "-RegServer"}).ExitCode, 0);
    EXPECT_FALSE(fs::exists(log)) << "the log file is deleted at start";
    EXPECT_TRUE(fs::exists(UserServiceFile()));
    EXPECT_EQ(test::Run({test::ApiProgram(), "/unregserver"}).ExitCode, 0);
    EXPECT_FALSE(fs::exists(UserServiceFile()));

    // A user hive that is refused (open to others) fails registration with a non-zero code.
    fs::create_directories(dir / "open-hive");
    // Set explicitly because the umask can strip bits from a newly created directory, and the
    // refusal depends on it being open to others.
    fs::permissions(dir / "open-hive", fs::perms::all);
    env.Set("KASTELO_HKCU_DIR", (dir / "open-hive").string());
    const auto r = test::Run({test::ApiProgram(), "-regserver"});
    EXPECT_EQ(r.ExitCode, kExitRegistrationFailed) << r.Out;
    // Run collects both output streams, so the message is found whichever one it was written to.
    EXPECT_NE(r.Out.find("KasteloAPI:"), std::string::npos) << r.Out;
}

TEST_F(ApiRegistration, AStartByTheBusLeavesTheRegistrationAsItIsAndAFailedStartIsNotSuccess)
{
    fs::create_directories(dir / "home/Documents");
    env.Set("HOME", (dir / "home").string());
    env.Set("XDG_CONFIG_HOME", (dir / "home/.config").string());
    // No bus to be had.
    env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    // Registering and then unregistering gives a known, empty state. If the automation start below
    // registered itself again, the checks for the service file and the keys would fail.
    ASSERT_EQ(test::Run({test::ApiProgram(), "-regserver"}).ExitCode, 0);
    ASSERT_EQ(test::Run({test::ApiProgram(), "-unregserver"}).ExitCode, 0);

    // The socket path names nothing inside the temporary directory, so connecting fails at once
    // and no real session bus is involved.
    const auto r = test::Run({test::ApiProgram(), "-Embedding"});
    EXPECT_EQ(r.ExitCode, kExitStartFailed) << r.Out;
    EXPECT_NE(r.Out.find("KasteloAPI: Cannot connect to the session bus"), std::string::npos) << r.Out;
    EXPECT_FALSE(fs::exists(UserServiceFile())) << "the unregistration stands";
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, "Software\\Classes\\Kastelo_API.Connection"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::string(kKillBitKeyPrefix) + clsid));

    // The failure is in the program's log.
    std::ifstream in(dir / "home/Documents/Kastelo-API.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The leading space means that the message does not open the line: something else comes before
    // it.
    EXPECT_NE(log.find(" Cannot connect to the session bus"), std::string::npos) << log;
    EXPECT_EQ(log.back(), '\n');
    // The first newline must also be the last character. In a log of 60 characters it has to be
    // found at index 59; a second line would put the first newline earlier.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
}

// A plain path stays bare, while a space, a quote or a shell character puts the whole path in
// double quotes. Inside them a double quote, dollar or backtick gets two backslashes and a
// backslash becomes four, as if escaped twice: $HOME turns into \$HOME, then into \\$HOME.
TEST(ApiServiceFile, ExecQuotesAPathWithReservedCharacters)
{
    struct Case {
        std::string Path, Exec;
    } cases[] = {
        {"/opt/kastelo/KasteloAPI", "/opt/kastelo/KasteloAPI"},
        {"/opt/My Apps/KasteloAPI", "\"/opt/My Apps/KasteloAPI\""},
        {"/opt/it's/KasteloAPI", "\"/opt/it's/KasteloAPI\""},
        {R"(/opt/"q"/$HOME/`x`/a\b)", R"("/opt/\\"q\\"/\\$HOME/\\`x\\`/a\\\\b")"},
        {"/opt/a;b&c|d<e>f(g)h*i?j#k~l", "\"/opt/a;b&c|d<e>f(g)h*i?j#k~l\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuoteExecArgument(c.Path), c.Exec) << c.Path;
    // Control characters are refused, not escaped. A newline would end the Exec line early and
    // start another one in the service file.
    EXPECT_THROW(QuoteExecArgument("/opt/line\nbreak"), std::exception);
    EXPECT_THROW(QuoteExecArgument("/opt/tab\there"), std::exception);
}

} // namespace
} // namespace kastelo::api
