/*
 * Checks where the connection settings and policies come from and which source wins. Tests write
 * values into temporary registry hives and an INI file, then let TBaseAppConfig load them or call
 * the policy readers, and compare the results. The sources have to be in place before Load, which
 * is when they are combined. PortableMode and OfflineMode are global switches shared by the whole
 * process, so the fixture resets them after each test.
 */
#include "core/settings/BaseAppConfig.h"

#include "core/settings/IniSettings.h"
#include "core/settings/Policies.h"
#include "core/settings/RegSettings.h"
#include "core/settings/RunMode.h"
#include "platform/win/Registry.h"
#include "tests/support/TempHives.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kastelo::test
{
namespace
{

// The three places searched for a policy: kPolicyKey under the current user, the same key under
// the local machine, and kUserPolicyKey under the current user. They are listed in search order,
// and the first place that has the value decides.
enum Place { UserPolicy, MachinePolicy, UserPoliciesKey };

struct PolicyValue {
    Place place;
    std::string name; // may hold "Sub\Value"
    Variant value;    // string -> REG_SZ, integer -> REG_DWORD
};

// The value's type picks the registry type, which lets tests store a policy with the wrong type on
// purpose. A failed ASSERT leaves just this function; the calling test is marked as failed but
// goes on.
void WriteRegValue(HKEY root, const std::string& key, const std::string& name, const Variant& value)
{
    TRegistry reg;
    reg.SetRootKey(root);
    // The hives start out without the key, so it has to be created on opening.
    ASSERT_TRUE(reg.OpenKey(key, true)) << key;
    if (VarIsStr(value))
        reg.WriteString(name, value.AsString());
    else
        reg.WriteInteger(name, value.AsInteger());
}

void WritePolicy(const PolicyValue& p)
{
    std::string key = p.place == UserPoliciesKey ? kUserPolicyKey : kPolicyKey;
    std::string name = p.name;
    // Splits at the last backslash: "ExclFormFill\Path3" adds "\ExclFormFill" to the key and
    // leaves "Path3" as the value name. The key has to be extended first, as the next line
    // overwrites the name.
    if (const size_t bs = name.rfind('\\'); bs != std::string::npos) {
        key += "\\" + name.substr(0, bs);
        name = name.substr(bs + 1);
    }
    WriteRegValue(p.place == MachinePolicy ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, key, name, p.value);
}

class AppConfigTest : public ::testing::Test
{
protected:
    // Runs after a failed assertion too, so a test that stops early does not pass its modes on to
    // the next one.
    void TearDown() override
    {
        PortableMode = false;
        OfflineMode = false;
    }

    // Redirects the registry for the duration of a test.
    TempHives hives;
    TempDir dir{"kastelo-config"};
    // Must be declared after dir, because members are initialised in the order of declaration.
    std::string ini = (dir / "client.ini").string();
};

// The sources for one run of Load and the three values expected from it.
struct LoadCase {
    const char* what;
    bool portable = false;
    bool offline = false;
    std::vector<std::pair<std::string, std::string>> machine; // HKLM Software\Tolvik\Kastelo
    std::vector<std::pair<std::string, Variant>> stored;      // section "Options"
    // Written through WritePolicy, so the order in the list has no effect on which place wins.
    std::vector<PolicyValue> policies;
    const char* server;
    const char* port; // nullptr: a fresh 26-character port name
    const char* fingerprint;
};

// The whole order of Load: defaults, portable mode, machine defaults, stored items, policies.
TEST_F(AppConfigTest, LoadOrder)
{
    // The machine key calls the value "ServerFingerprint", whereas the stored item and the policy
    // are called "Fingerprint".
    const std::vector<std::pair<std::string, std::string>> machineAll = {
        {"Server", "mhost"}, {"Port", "1001"}, {"ServerFingerprint", "MFP"}};
    // In "machine policy over stored", the server goes from "localhost" to "mhost", "shost" and
    // finally "phost". The port stays at the machine default 1001, as neither the stored items nor
    // the policies have one, and the fingerprint goes from "MFP" to "PFP".
    const LoadCase cases[] = {
        {"nothing anywhere", false, false, {}, {}, {}, "localhost", "24780", ""},
        {"machine defaults", false, false, machineAll, {}, {}, "mhost", "1001", "MFP"},
        {"machine fingerprint, empty stored fingerprint",
         false,
         false,
         machineAll,
         {{"Fingerprint", Variant("")}, {"Server", Variant("shost")}},
         {},
         "shost",
         "1001",
         "MFP"},
        {"stored items over machine defaults",
         false,
         false,
         machineAll,
         {{"Server", Variant("a;b")}, {"Port", Variant("2002")}, {"Fingerprint", Variant("SFP")}},
         {},
         "a;b",
         "2002",
         "SFP"},
        {"stored port as an integer item",
         false,
         false,
         {},
         {{"Port", Variant(8080)}},
         {},
         "localhost",
         "8080",
         ""},
        {"machine policy over stored",
         false,
         false,
         machineAll,
         {{"Server", Variant("shost")}},
         {{MachinePolicy, "Server", Variant("phost")}, {MachinePolicy, "Fingerprint", Variant("PFP")}},
         "phost",
         "1001",
         "PFP"},
        {"per-user policy wins over machine policy",
         false,
         false,
         {},
         {},
         {{MachinePolicy, "Server", Variant("machine")}, {UserPolicy, "Server", Variant("user")}},
         "user",
         "24780",
         ""},
        {"user Policies key when both policy keys lack it",
         false,
         false,
         {},
         {{"Port", Variant("2002")}},
         {{UserPoliciesKey, "Port", Variant("3003")}},
         "localhost",
         "3003",
         ""},
        {"user Policies key looked at last",
         false,
         false,
         {},
         {},
         {{UserPoliciesKey, "Server", Variant("last")}, {MachinePolicy, "Server", Variant("machine")}},
         "machine",
         "24780",
         ""},
        {"a policy of the wrong type is absent and stops the search",
         false,
         false,
         {},
         {{"Server", Variant("shost")}},
         {{UserPolicy, "Server", Variant(1)}, {MachinePolicy, "Server", Variant("machine")}},
         "shost",
         "24780",
         ""},
        {"portable: stored port only",
         true,
         false,
         machineAll,
         {{"Port", Variant("LOCALPORT")}, {"Server", Variant("shost")}, {"Fingerprint", Variant("SFP")}},
         {{MachinePolicy, "Server", Variant("phost")}},
         "localhost",
         "LOCALPORT",
         ""},
        {"portable without a port", true, false, {}, {}, {}, "localhost", nullptr, ""},
        {"portable with a blank port",
         true,
         false,
         {},
         {{"Port", Variant("  ")}},
         {},
         "localhost",
         nullptr,
         ""},
        {"portable and offline: still no machine defaults or policies",
         true,
         true,
         machineAll,
         {{"Port", Variant("P")}},
         {{MachinePolicy, "Port", Variant("9")}},
         "localhost",
         "P",
         ""},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh hives for each case; otherwise policies and machine defaults of an earlier case
        // would still be found.
        TempHives caseHives;
        // The file may not exist yet; remove then just returns false.
        std::filesystem::remove(ini);
        for (const auto& [name, value] : c.machine)
            WriteRegValue(HKEY_LOCAL_MACHINE, kMachineKey, name, Variant(value));
        for (const PolicyValue& p : c.policies)
            WritePolicy(p);
        {
            // The block ends this store before the configuration opens the file with a store of
            // its own, so the values travel through the file and not through memory.
            TIniSettings store(ini);
            store.OpenSection(kOptionsSection);
            for (const auto& [name, value] : c.stored)
                store.Section().WriteValue(name, value);
            store.SaveCurrentSection();
        }
        // Both modes are assigned in each case, which keeps the settings of the previous case out.
        PortableMode = c.portable;
        OfflineMode = c.offline;
        TBaseAppConfig config(std::make_unique<TIniSettings>(ini));
        config.Load();
        EXPECT_EQ(config.Server, c.server);
        if (c.port) {
            EXPECT_EQ(config.Port, c.port);
        } else {
            EXPECT_EQ(config.Port.size(), 26u) << config.Port;
            EXPECT_EQ(config.Port.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos)
                << config.Port;
        }
        EXPECT_EQ(config.Fingerprint, c.fingerprint);
    }
}

TEST_F(AppConfigTest, PortableStoreWithoutPortGetsAFreshNameEachStart)
{
    PortableMode = true;
    // Neither configuration finds a port, as the INI file does not exist, so each must make up its
    // own name.
    TBaseAppConfig a(std::make_unique<TIniSettings>(ini)), b(std::make_unique<TIniSettings>(ini));
    a.Load();
    b.Load();
    EXPECT_NE(a.Port, b.Port);
    a.Save();
    EXPECT_FALSE(std::filesystem::exists(ini)) << "portable mode saves nothing";
}

TEST_F(AppConfigTest, MachineDefaultOfAnotherTypeRaises)
{
    // Writes a REG_DWORD where a string is expected. Machine defaults are strict about this, while
    // a policy of the wrong type is ignored and a stored integer port is turned into text.
    WriteRegValue(HKEY_LOCAL_MACHINE, kMachineKey, "Port", Variant(24780));
    TBaseAppConfig config(std::make_unique<TIniSettings>(ini));
    EXPECT_THROW(config.Load(), ERegistryException);
}

TEST_F(AppConfigTest, SaveWritesTheConnectionItems)
{
    TBaseAppConfig config(std::make_unique<TIniSettings>(ini));
    config.Load();
    config.Server = "h1;h2";
    config.Port = "443";
    config.Save();
    // Opened after Save, so it sees what reached the file and not the state of config.
    TIniSettings check(ini);
    EXPECT_EQ(check.ReadValue("Options\\Server"), Variant("h1;h2"));
    EXPECT_EQ(check.ReadValue("Options\\Port"), Variant("443"));
    // The fingerprint was not set, yet its item is written as well.
    EXPECT_EQ(check.ReadValue("Options\\Fingerprint"), Variant(""));
}

TEST_F(AppConfigTest, ApplyToClientSetsHostsPortAndFingerprint)
{
    // Records what it is given, so the test needs no connection.
    struct FakeClient : TConfigurableClient {
        std::string host, port, fp;
        void SetHost(const std::string& h) override { host = h; }
        void SetPort(const std::string& p) override { port = p; }
        void SetServerFingerprint(const std::string& f) override { fp = f; }
    } client;
    TBaseAppConfig config(std::make_unique<TIniSettings>(ini));
    config.Server = "a;b";
    config.Port = "1";
    config.Fingerprint = "F";
    config.ApplyToClient(client);
    // The host list is passed on whole; splitting it at the semicolon is not the configuration's
    // job.
    EXPECT_EQ(client.host, "a;b");
    EXPECT_EQ(client.port, "1");
    EXPECT_EQ(client.fp, "F");
}

TEST_F(AppConfigTest, StoreChoice)
{
    const std::string folder = dir.path().string();
    // The folder has no client.ini yet, so the registry is chosen.
    EXPECT_NE(dynamic_cast<TRegSettings*>(TBaseAppConfig::CreateDefaultSettings(folder).get()), nullptr);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next choice is made.
    std::ofstream(ini) << "[Options]\n";
    auto store = TBaseAppConfig::CreateDefaultSettings(folder);
    // Points into the object that store owns, so store has to stay alive while it is used.
    auto* iniStore = dynamic_cast<TIniSettings*>(store.get());
    ASSERT_NE(iniStore, nullptr);
    EXPECT_EQ(iniStore->FileName(), ini);
    // The policy outranks the INI file, which still exists at this point.
    WritePolicy({MachinePolicy, "RegSettings", Variant(1)});
    auto reg = TBaseAppConfig::CreateDefaultSettings(folder);
    auto* regStore = dynamic_cast<TRegSettings*>(reg.get());
    ASSERT_NE(regStore, nullptr);
    EXPECT_EQ(regStore->BaseKeyPath(), kSettingsKey);
    EXPECT_EQ(regStore->RootKey(), HKEY_CURRENT_USER);
}

TEST_F(AppConfigTest, PolicyReaders)
{
    WritePolicy({UserPolicy, "DisableOptions", Variant(1)});
    WritePolicy({MachinePolicy, "DisableOptions", Variant(0)});
    WritePolicy({MachinePolicy, "HideSecurityPage", Variant("1")}); // a Boolean stored as a string
    WritePolicy({MachinePolicy, "DefSearchScope", Variant(3)});
    WritePolicy({MachinePolicy, "Logo", Variant("/usr/share/logo.png")});
    WritePolicy({UserPolicy, "ExclFormFill\\Path3", Variant("*.bank.example")});
    WritePolicy({UserPolicy, "AutoStart", Variant(0)});
    WritePolicy({UserPolicy, "CurWinUserLogon", Variant("yes")}); // wrong type in the first place...
    WritePolicy({MachinePolicy, "CurWinUserLogon", Variant(1)});  // ...hides the right one
    WritePolicy({UserPoliciesKey, "DisableFormFill", Variant(1)});

    EXPECT_TRUE(GetPolicyBool("DisableOptions", false));
    // Asked with both defaults: each comes back unchanged, which shows that the string "1" is not
    // converted to a Boolean.
    EXPECT_FALSE(GetPolicyBool("HideSecurityPage", false));
    EXPECT_TRUE(GetPolicyBool("HideSecurityPage", true));
    EXPECT_EQ(GetPolicyInt("DefSearchScope", 2), 3);
    EXPECT_EQ(GetPolicyInt("Missing", 2), 2);
    EXPECT_EQ(GetPolicyStr("Logo", ""), "/usr/share/logo.png");
    // The integer 3 is not turned into text; the default is returned.
    EXPECT_EQ(GetPolicyStr("DefSearchScope", "x"), "x");
    EXPECT_EQ(GetPolicyStr("ExclFormFill\\Path3", "-"), "*.bank.example");
    EXPECT_EQ(GetPolicyStr("ExclFormFill\\Path4", "-"), "-");
    EXPECT_TRUE(PolicyExists("AutoStart"));
    // The default is true, so false can come from nowhere but the stored 0.
    EXPECT_FALSE(GetPolicyBool("AutoStart", true));
    EXPECT_FALSE(PolicyExists("NoSuchPolicy"));
    EXPECT_FALSE(GetPolicyBool("CurWinUserLogon", false));
    // Found in the last place, as the two policy keys do not have it.
    EXPECT_TRUE(GetPolicyBool("DisableFormFill", false));

    PortableMode = true;
    EXPECT_FALSE(GetPolicyBool("DisableOptions", false)) << "no policies in portable mode";
    EXPECT_FALSE(PolicyExists("AutoStart"));
    // Offline mode brings the policy readers back, although Load with both modes set still applies
    // no policies, as LoadOrder shows.
    OfflineMode = true;
    EXPECT_TRUE(GetPolicyBool("DisableOptions", false)) << "offline work reads them again";
}

} // namespace
} // namespace kastelo::test
