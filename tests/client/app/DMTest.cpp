// Start-up decisions of the data module, the options and the command-line hand-over.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/grid/DBDataGrid.h"
#include "core/common/FileUtils.h"
#include "core/common/StrCipher.h"
#include "core/settings/IniSettings.h"
#include "core/settings/Policies.h"
#include "core/settings/RegSettings.h"
#include "core/settings/RunMode.h"
#include "platform/win/Registry.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/app/AppHooks.h"

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;

// Policies are read from the machine's root key. Tests of start-up decisions call this before
// Startup, while the auto-start test changes the value between calls. The Variant's type decides
// whether a string or an integer is stored.
void WriteMachinePolicy(const std::string& Name, const Variant& Value)
{
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    // The second argument creates the key if it is missing. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    ASSERT_TRUE(reg.OpenKey(kPolicyKey, true));
    if (VarIsStr(Value))
        reg.WriteString(Name, Value.AsString());
    else
        reg.WriteInteger(Name, Value.AsInteger());
}

// The user's ini file is named after the running program, here the test binary, so the name is
// worked out rather than written down.
std::string ProgramName()
{
    return fs::path(GetProgramFileName()).stem().string();
}

class DMTest : public ::testing::Test
{
protected:
    // The hooks are shared by the whole process, so they are reset on both sides of a test and one
    // left set cannot reach the next.
    void SetUp() override { test::ResetAppHooks(); }
    void TearDown() override { test::ResetAppHooks(); }
    // Built before SetUp and destroyed after the test body, so it outlives each data module a test
    // creates as a local.
    test::TClientEnvironment env;
};

TEST_F(DMTest, WithoutASettingsFileTheRegistryStoreIsUsed)
{
    TDM dm({});
    ASSERT_TRUE(dm.Startup());
    // The cast gives null for any other store, so this checks which class Startup chose.
    EXPECT_NE(dynamic_cast<TRegSettings*>(&AppSettings()), nullptr);
    EXPECT_FALSE(PortableMode);
    ASSERT_EQ(ServerList().size(), 1u);
    EXPECT_TRUE(MainServer().IsMain);
    EXPECT_EQ(MainServer().Name, TServerInfo::MainServerName);
    EXPECT_EQ(&ActiveClient(), &MainClient());
    EXPECT_EQ(MainClient().GetPort(), kDefaultPort);
    EXPECT_EQ(LocalDataFolder(), (env.Root() / "data" / "Kastelo").string() + "/");
    EXPECT_EQ(OfflineDataRoot(), LocalDataFolder() + "Offline");
    // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
    // path differs per instance.
    EXPECT_TRUE(TempFolder().rfind(LocalDataFolder() + "temp/", 0) == 0);
}

TEST_F(DMTest, TheUserIniFileConfiguresTheMainServer)
{
    // The file must exist before Startup, which chooses the store and fills the main server from
    // it.
    env.WriteOptions(env.UserIniFile(ProgramName()),
                     {{"Server", "srv.example"}, {"Port", "4242"}, {"Fingerprint", "AAAAA-BBBBB"}});
    TDM dm({});
    ASSERT_TRUE(dm.Startup());
    EXPECT_NE(dynamic_cast<TIniSettings*>(&AppSettings()), nullptr);
    EXPECT_EQ(MainClient().GetHost(), "srv.example");
    EXPECT_EQ(MainClient().GetPort(), "4242");
    EXPECT_EQ(MainClient().ServerFingerprint, "AAAAA-BBBBB");
}

TEST_F(DMTest, PortableFlagWithoutTheLocalServerIsNotPortable)
{
    const fs::path ini = env.UserIniFile(ProgramName());
    env.WriteOptions(ini, {});
    {
        // The flag is appended as raw text. The block closes the stream, so the line is on disk
        // before Startup reads the file.
        std::ofstream out(ini, std::ios::app);
        out << "Portable=B1\n";
    }
    TDM dm({});
    ASSERT_TRUE(dm.Startup());
    EXPECT_FALSE(PortableMode);
    EXPECT_NE(dynamic_cast<TIniSettings*>(&AppSettings()), nullptr);
}

TEST_F(DMTest, RegSettingsPolicyDropsTheIniStore)
{
    env.WriteOptions(env.UserIniFile(ProgramName()), {{"Server", "from-ini"}});
    // The policy wins even though an ini file is present: the registry store is used, and the host
    // from the file is not taken over.
    WriteMachinePolicy("RegSettings", Variant(int32_t(1)));
    TDM dm({});
    ASSERT_TRUE(dm.Startup());
    EXPECT_NE(dynamic_cast<TRegSettings*>(&AppSettings()), nullptr);
    EXPECT_NE(MainClient().GetHost(), "from-ini");
}

TEST_F(DMTest, QuitWithoutARunningInstanceEndsAtOnceAndLeavesNothing)
{
    {
        TDM dm({"-quit"});
        // False here means only that this instance should not go on running. The exit code 0 tells
        // it from a failed start.
        EXPECT_FALSE(dm.Startup());
        EXPECT_EQ(dm.ExitCode(), 0);
    }
    // The event set for nobody does not outlive the process's handles: the next start does not
    // close itself.
    TDM next({});
    ASSERT_TRUE(next.Startup());
    EXPECT_FALSE(next.CloseRequested());
}

TEST_F(DMTest, ASecondInstanceStartedMinimisedEndsAtOnce)
{
    // The first instance stays alive to the end of the test, so the second one finds it running.
    TDM first({});
    ASSERT_TRUE(first.Startup());
    // A marker rather than an empty string, so that a hand-over with empty text would also be
    // noticed.
    std::string handedOver = "nothing";
    test::TScopedHook deliver(TDM::DeliverHandOver, [&](const std::string& text) {
        handedOver = text;
        return true;
    });
    // The minimised switch takes precedence over the user given with it. Switches may start with a
    // slash and be in upper case.
    TDM second({"/MIN", "-user:bob"});
    EXPECT_FALSE(second.Startup());
    EXPECT_EQ(second.ExitCode(), 0);
    EXPECT_EQ(handedOver, "nothing");
}

TEST_F(DMTest, ASecondInstanceHandsItsSwitchesEnciphered)
{
    TDM first({});
    ASSERT_TRUE(first.Startup());
    std::string handedOver;
    {
        // Returning true reports the text as delivered. The second instance and both hooks end
        // with this block, while the first instance lives on.
        test::TScopedHook deliver(TDM::DeliverHandOver, [&](const std::string& text) {
            handedOver = text;
            return true;
        });
        test::TScopedHook rule(TDM::ProcessCommandLine, [](TDM&) { return false; });
        TDM second({"-user:bob", "-password:pw"});
        EXPECT_FALSE(second.Startup());
    }
    ASSERT_FALSE(handedOver.empty());
    // The receiver must decipher with the same passphrase kind. The plain text has one name=value
    // line per switch and ends with running=1.
    const SecureString plain = DecryptStr(handedOver, TPassphraseKind::HandOver);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "user=bob\r\npassword=pw\r\nrunning=1\r\n");
    // The password must not be readable in the text that passes between the instances.
    EXPECT_EQ(handedOver.find("pw"), std::string::npos);
}

TEST(HandOverText, LinesByTheSwitchesGiven)
{
    // The lines come in the fixed order folder, user, password, whatever the order of the
    // switches. Values are trimmed, and the user switch is recognised in any case. The closing
    // running=1 appears only when there is something to hand over, so {"-min"} gives an empty
    // text.
    struct Case {
        std::vector<std::string> params;
        std::string expected;
    } cases[] = {
        {{}, ""},
        {{"-min"}, ""},
        {{"-password:secret"}, ""}, // a password without a user is not handed over
        {{"-user:bob"}, "user=bob\r\nrunning=1\r\n"},
        {{"/USER: bob "}, "user=bob\r\nrunning=1\r\n"},
        {{"-folder:Db\\Web", "-password:x", "-user:amy"},
         "folder=Db\\Web\r\nuser=amy\r\npassword=x\r\nrunning=1\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildHandOverText(c.params), c.expected) << testing::PrintToString(c.params);
}

TEST_F(DMTest, ExecFoldersAreRemovedAtStart)
{
    const fs::path local = env.Root() / "data" / "Kastelo";
    fs::create_directories(local / "exec-1234");
    fs::create_directories(local / "keep" / "exec-5");
    fs::create_directories(local / "keep" / "other");
    // A file inside shows that the folder is removed with its contents.
    std::ofstream(local / "exec-1234" / "secret.txt") << "x";
    // Temporary folders of instances: a live one keeps its opened attachments.
    char live[32], dead[32];
    // An instance's folder is named after its process id in hex. The test's own id is certain to
    // be alive.
    std::snprintf(live, sizeof live, "%x", static_cast<unsigned>(::getpid()));
    // This number is far above the largest process id Linux gives out (4194304), so it belongs to
    // no running process.
    std::snprintf(dead, sizeof dead, "%x", 0x7ffffff0u);
    fs::create_directories(local / "temp" / live / "exec-7");
    fs::create_directories(local / "temp" / dead / "exec-8");
    TDM dm({});
    ASSERT_TRUE(dm.Startup());
    EXPECT_FALSE(fs::exists(local / "exec-1234"));
    // The search goes below the first level and removes only folders with the exec- prefix; the
    // sibling "other" stays.
    EXPECT_FALSE(fs::exists(local / "keep" / "exec-5"));
    EXPECT_TRUE(fs::exists(local / "keep" / "other"));
    EXPECT_TRUE(fs::exists(local / "temp" / live / "exec-7"));
    EXPECT_FALSE(fs::exists(local / "temp" / dead)) << "a gone instance's whole folder";
}

TEST_F(DMTest, TheLocalDataFolderIsMadePrivate)
{
    // As an earlier version left it, with the umask's mode.
    const fs::path local = env.Root() / "data" / "Kastelo";
    // The folder is there before the start, so Startup must tighten an existing one, not just
    // create a new one correctly. The chmod makes the mode 0755 whatever the umask is.
    fs::create_directories(local);
    ::chmod(local.c_str(), 0755);
    TDM dm({});
    ASSERT_TRUE(dm.Startup());
    EXPECT_EQ(fs::status(local).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
}

TEST_F(DMTest, ShutDownWipesTheTemporaryFolderAndSavesTheOptions)
{
    std::string temp;
    {
        TDM dm({});
        ASSERT_TRUE(dm.Startup());
        // Noted while the data module runs, for the check after it is gone. The path ends with a
        // separator, so a file name can be appended directly.
        temp = TempFolder();
        fs::create_directories(temp);
        std::ofstream(temp + "left.txt") << "secret";
        // Changed in memory only; destroying the data module at the end of the block has to write
        // it to the store.
        AppOptions().CloseToTray = true;
    }
    EXPECT_FALSE(fs::exists(temp));
    TDM again({});
    ASSERT_TRUE(again.Startup());
    EXPECT_TRUE(AppOptions().CloseToTray);
}

TEST_F(DMTest, OptionsFollowTheirDefaultAndForcingPolicies)
{
    // Names with the Def prefix give a value only while none is stored. RememberLastUser has no
    // prefix and forces its value.
    WriteMachinePolicy("DefShowReminders", Variant(int32_t(0)));
    WriteMachinePolicy("DefCloseToTray", Variant(int32_t(1)));
    WriteMachinePolicy("RememberLastUser", Variant(int32_t(0)));
    WriteMachinePolicy("DefLogoffInactiveTime", Variant(int32_t(12)));
    {
        TDM dm({});
        ASSERT_TRUE(dm.Startup());
        TAppOptions& o = AppOptions();
        EXPECT_FALSE(o.ShowReminders);
        EXPECT_TRUE(o.CloseToTray);
        EXPECT_FALSE(o.RememberLastUser);
        EXPECT_EQ(o.LogoffInactiveTime, 12);
        // No policy is set for this one, so it shows the built-in default.
        EXPECT_TRUE(o.SecureClipboard);
        // Both options are turned against their policies and saved when the block ends. On the
        // next start only ShowReminders keeps the change.
        o.ShowReminders = true;
        o.RememberLastUser = true;
    }
    // A stored value beats the default policy; a forcing policy beats the stored value.
    TDM dm({});
    ASSERT_TRUE(dm.Startup());
    EXPECT_TRUE(AppOptions().ShowReminders);
    EXPECT_FALSE(AppOptions().RememberLastUser);
}

TEST(ShadeColor, Examples)
{
    // The shift applies to each colour channel: 255 - 48 = 207, which is 0xCF.
    EXPECT_EQ(ShadeColor(0xFFFFFF, -48), 0xCFCFCF);
    // Black moves by 80 (0x50) per channel, not by 16, so a dark colour gets a stronger shift.
    EXPECT_EQ(ShadeColor(0x000000, 16), 0x505050);
    // 250 + 16 would pass 255, so the direction is reversed: 250 - 16 = 234, which is 0xEA.
    EXPECT_EQ(ShadeColor(0xFAFAFA, 16), 0xEAEAEA);
}

} // namespace
} // namespace kastelo

namespace kastelo
{
namespace
{

TEST_F(DMTest, AutoStartEntryFollowsItsPolicy)
{
    const fs::path entry = env.Root() / "config" / "autostart" / "kastelo.desktop";
    EXPECT_FALSE(IsAutoStartEnabled());
    SetAutoStart(true);
    EXPECT_TRUE(IsAutoStartEnabled());
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The path is quoted because it may contain spaces, and /min makes the automatic start a
    // minimised one.
    EXPECT_NE(text.find("Exec=\"" + GetProgramFileName() + "\" /min\n"), std::string::npos) << text;
    SyncAutoStart(); // no policy: left as it is
    EXPECT_TRUE(IsAutoStartEnabled());
    // With a policy present the user's choice no longer counts: 0 removes the entry just made, and
    // 1 creates it again without a call to SetAutoStart.
    WriteMachinePolicy("AutoStart", Variant(int32_t(0)));
    SyncAutoStart();
    EXPECT_FALSE(IsAutoStartEnabled());
    EXPECT_FALSE(fs::exists(entry));
    WriteMachinePolicy("AutoStart", Variant(int32_t(1)));
    SyncAutoStart();
    EXPECT_TRUE(IsAutoStartEnabled());
}

} // namespace
} // namespace kastelo
