/*
 * Tests the registry emulation in two layers. The hive text tests turn key trees into text and
 * back in memory, including damaged, unsorted and very deep input. The fixture tests go through
 * TRegistry to hive files in temporary folders and then often read those files directly, to check
 * what reached the disk, with which modes and in which hive. Several fork children, because
 * merging between writers and refusal for an ordinary user show only across processes or user ids.
 * Children leave through _exit, so they do not run the test framework's remaining code a second
 * time.
 */
#include "platform/win/Registry.h"
#include "platform/win/CaseFold.h"

#include "tests/support/FileCommitSpy.h"
#include "tests/support/TempHives.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kastelo::test
{
namespace
{

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, without an error.
std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(RegistryHiveText, RoundTripsEveryTypeAndAwkwardNames)
{
    RegKeyNode root;
    RegKeyNode& k = EnsureKey(root, {"Software", "Odd [name] %25 \"q\"", "Leaf"});
    k.SetValue("sz", REG_SZ, "text with \"quotes\", %, [brackets], \\ and \xC3\xA9");
    // The explicit length is needed because a NUL inside would otherwise end the string. The
    // literal has eight characters, so nine takes in its terminating NUL too, and the data ends in
    // a NUL.
    k.SetValue("ctl", REG_SZ, std::string("a\r\nb\x01\x7f\0z", 9));
    k.SetValue("exp", REG_EXPAND_SZ, "$HOME/x");
    // The data is stored with the low byte first: 1a 00 00 80 is 0x8000001a, which the text below
    // must show as dword:8000001a.
    k.SetValue("dw", REG_DWORD, std::string("\x1a\x00\x00\x80", 4));
    k.SetValue("qw", REG_QWORD, std::string("\xff\xff\xff\xff\x01\x00\x00\x00", 8));
    // The literal is split because a hex escape takes as many hex digits as follow: unsplit, \x04
    // would swallow the a and \x01 the 1.
    k.SetValue("bin", REG_BINARY,
               std::string("L\x04"
                           "a\x01"
                           "1\x01\x05\xff",
                           8));
    k.SetValue("other", 7, "multi");
    k.SetValue("", REG_SZ, "default value");
    // The name holds the key separator and the sign between name and data, so both must survive
    // inside a quoted name; the data is empty.
    k.SetValue("back\\slash=name", REG_SZ, "");
    // A key without values or subkeys has nothing else to carry it, so it needs a key line of its
    // own or it is lost.
    EnsureKey(root, {"Software", "Empty"});
    // ParseHive refuses a value line that comes before a key line, so the root's own value needs a
    // different form in the text.
    root.SetValue("rootvalue", REG_DWORD, std::string("\x01\x00\x00\x00", 4));

    const std::string text = SerializeHive(root);
    EXPECT_NE(text.find("[Software\\Empty]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"dw\"=dword:8000001a"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << "control characters must be escaped";
    const RegKeyNode back = ParseHive(text, "test");
    EXPECT_EQ(back, root);
    // Writing the parsed tree again must give the same text, so loading and saving an unchanged
    // hive does not alter it.
    EXPECT_EQ(SerializeHive(back), text);
}

// Keys in any order, a key named again in another case, and a value named twice read into the tree
// that the same keys and values make one by one: subkeys in folded order, the first value wins.
TEST(RegistryHiveText, UnsortedKeysAndRepeatsReadAsTheyAreMadeOneByOne)
{
    std::string text = "KASTELO-REGISTRY 1\n";
    RegKeyNode expected;
    std::vector<std::string> names;
    // 379 and 600 share no factor, so the numbers 0 to 599 each turn up once, in scattered order:
    // 0, 379, 158 and so on.
    for (int i = 0; i < 600; ++i)
        names.push_back("Key" + std::to_string((i * 379) % 600));
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        const std::string value = "v" + std::to_string(i);
        text += "[Root\\" + n + "\\Sub]\n\"x\"=sz:\"" + value + "\"\n";
        // The expected tree is built one key at a time in the same scattered order. Root and the
        // numbered keys get no line of their own in the text, so the parser has to make them on
        // the way to Sub.
        EnsureKey(expected, {"Root", n, "Sub"}).SetValue("x", REG_SZ, value);
    }
    // The same key again in upper case, and a value named twice: neither replaces the first.
    text += "[ROOT\\KEY7\\SUB]\n\"X\"=sz:\"later\"\n\"y\"=sz:\"1\"\n\"Y\"=sz:\"2\"\n";
    // The repeated key adds just y to the existing Sub. X folds to the x that is already there, so
    // "later" is dropped, and Y="2" loses to y="1".
    EnsureKey(expected, {"Root", "Key7", "Sub"}).SetValue("y", REG_SZ, "1");

    const RegKeyNode back = ParseHive(text, "unsorted.reg");
    EXPECT_EQ(back, expected);
    const RegKeyNode* root = FindKey(back, {"root"});
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->SubKeys.size(), 600u);
    // Strictly ascending rules out two subkeys that differ only in case, as well as a wrong order.
    for (size_t i = 1; i < root->SubKeys.size(); ++i)
        EXPECT_LT(CompareFolded(root->SubKeys[i - 1].Name, root->SubKeys[i].Name), 0);
}

TEST(RegistryHiveText, DamagedTextRaisesWithLine)
{
    // Apart from the first row, the texts begin with a valid header, so they are refused for the
    // damage noted and not for the header.
    const char* cases[] = {
        "NOT-A-HIVE\n",
        "KASTELO-REGISTRY 1\n\"v\"=sz:\"x\"\n",        // value outside a key
        "KASTELO-REGISTRY 1\n[A\n",                    // unterminated key line
        "KASTELO-REGISTRY 1\n[A\\\\B]\n",              // empty key name
        "KASTELO-REGISTRY 1\n[A]\n\"v\"=sz:\"x\n",     // unterminated text
        "KASTELO-REGISTRY 1\n[A]\n\"v\"=sz:\"%4\"\n",  // short escape
        "KASTELO-REGISTRY 1\n[A]\n\"v\"=sz:\"%zz\"\n", // bad escape
        "KASTELO-REGISTRY 1\n[A]\n\"v\"=dword:123\n",  // short number
        "KASTELO-REGISTRY 1\n[A]\n\"v\"=qword:00000000000000000\n",
        "KASTELO-REGISTRY 1\n[A]\n\"v\"=blob:\"x\"\n", // unknown type
        "KASTELO-REGISTRY 1\n[A]\n\"v\"=type(99999999999):\"x\"\n",
        "KASTELO-REGISTRY 1\n[A]\n\"v\"=sz:\"x\" trailing\n",
        "KASTELO-REGISTRY 1\n[A]\nv=sz:\"x\"\n",
    };
    for (const char* text : cases) {
        try {
            ParseHive(text, "h.reg");
            // Reached only if the parser raised nothing. The failure is not fatal, so the
            // remaining texts are still tried.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const ERegistryException& e) {
            // The message must carry the source name passed to ParseHive and speak of a line, so
            // that a user can find the damage in the file.
            EXPECT_NE(e.Message().find("h.reg"), std::string::npos) << e.Message();
            EXPECT_NE(e.Message().find("line"), std::string::npos) << e.Message();
        }
    }
}

// A hive holding one value in a key nested depth levels below the root.
std::string DeepHive(size_t depth)
{
    std::string text = "KASTELO-REGISTRY 1\n[";
    // The separator goes before each name but the first: depth 3 gives [k\k\k].
    for (size_t i = 0; i < depth; ++i)
        text += i ? "\\k" : "k";
    return text + "]\n\"v\"=sz:\"x\"\n";
}

TEST(RegistryHiveText, NestingIsLimitedOnReadingAndWriting)
{
    // At the limit a hive loads and survives writing.
    const std::string atLimit = DeepHive(kMaxKeyDepth);
    const RegKeyNode root = ParseHive(atLimit, "deep.reg");
    // The text has a single key line, so equality also requires that parents which merely lead to
    // a subkey are written without a line of their own.
    EXPECT_EQ(SerializeHive(root), atLimit);

    // Deeper, also far deeper than any stack would take, it is refused naming the file.
    for (const size_t depth : {kMaxKeyDepth + 1, size_t(50000)}) {
        // The first depth pins the limit exactly, one level past it; the second must end in the
        // same exception and not in a stack overflow.
        try {
            ParseHive(DeepHive(depth), "deep.reg");
            ADD_FAILURE() << "accepted a key " << depth << " levels deep";
        } catch (const ERegistryException& e) {
            EXPECT_NE(e.Message().find("'deep.reg'"), std::string::npos) << e.Message();
            EXPECT_NE(e.Message().find("nested deeper than 512 levels"), std::string::npos) << e.Message();
        }
    }

    // Nothing writes a key that could not be read again.
    RegKeyNode built;
    const std::vector<std::string> path(kMaxKeyDepth + 1, "k");
    EXPECT_THROW(EnsureKey(built, path), ERegistryException);
    // The refusal must leave the tree untouched, without the part of the path that would still
    // have fitted.
    EXPECT_EQ(built, RegKeyNode{});
}

// Sets or clears environment variables for the life of the object.
class EnvOverride
{
public:
    void Set(const char* name, const char* value)
    {
        // The old value is copied into a string before the variable changes, because the pointer
        // from getenv may not survive setenv or unsetenv. A null value clears the variable.
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvOverride()
    {
        // Restored backwards because a name may be set more than once. With HOME cleared and then
        // set to "relative", the list holds the original first and "unset" second; going backwards
        // ends on the original, going forwards would leave HOME unset.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(RegistryHivePlace, WithoutHomeTheUserHiveFollowsThePasswdEntry)
{
    EnvOverride env;
    env.Set("KASTELO_HKCU_DIR", nullptr);
    env.Set("XDG_CONFIG_HOME", nullptr);
    env.Set("HOME", nullptr);
    const passwd* me = ::getpwuid(::geteuid());
    const std::filesystem::path folder = HiveFolder(HiveKind::CurrentUser);
    // The folder must not start with /tmp/, a place that other users can write to.
    EXPECT_NE(folder.string().rfind("/tmp/", 0), 0u) << folder;
    // The home folder from the passwd entry counts only if it is absolute. Otherwise the answer is
    // an empty path, and no substitute folder is made up.
    if (me && me->pw_dir && me->pw_dir[0] == '/')
        EXPECT_EQ(folder, std::filesystem::path(me->pw_dir) / ".config/kastelo/registry");
    else
        EXPECT_TRUE(folder.empty()) << folder;

    // A relative HOME or XDG_CONFIG_HOME is no place either.
    env.Set("HOME", "relative");
    env.Set("XDG_CONFIG_HOME", "also/relative");
    // Relative values are treated as if they were not set, so the result equals the one found
    // without them.
    EXPECT_EQ(HiveFolder(HiveKind::CurrentUser), folder);
}

// The framework builds a new fixture object for each test, so a test starts with its own TempHives
// and sees no keys of another.
class RegistryTest : public ::testing::Test
{
protected:
    TempHives hives;
};

TEST_F(RegistryTest, TypedValuesRoundTripAndMismatchesRaise)
{
    {
        // The writer lives in its own block and is gone before the reader is created, so the
        // reader cannot draw on its state.
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey("Software\\Tolvik\\Test", true));
        reg.WriteString("Str", "hello");
        reg.WriteExpandString("Exp", "$HOME");
        reg.WriteInteger("Int", -5);
        reg.WriteInt64("Big", 1LL << 40);
        reg.WriteBinaryData("Bin", std::string("\x00\x01\x02", 3));
        reg.WriteBool("Flag", true);
    }
    TRegistry reg(KEY_READ);
    // Key names match in any case, and the leading backslash means the path starts at the root
    // key. CurrentPath then gives the path as spelled here, without that backslash.
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\software\\TOLVIK\\test"));
    EXPECT_EQ(reg.CurrentPath(), "software\\TOLVIK\\test");
    EXPECT_EQ(reg.ReadString("str"), "hello");
    EXPECT_EQ(reg.ReadString("Exp"), "$HOME");
    EXPECT_EQ(reg.GetDataType("Exp"), rdExpandString);
    EXPECT_EQ(reg.ReadInteger("INT"), -5);
    // A 32-bit value may be read as 64 bits and keeps its sign: -5 stays -5 and does not become
    // 4294967291.
    EXPECT_EQ(reg.ReadInt64("Int"), -5);
    EXPECT_EQ(reg.ReadInt64("Big"), 1LL << 40);
    EXPECT_EQ(reg.GetDataType("Big"), rdInt64);
    EXPECT_EQ(reg.ReadBinaryData("Bin"), std::string("\x00\x01\x02", 3));
    EXPECT_EQ(reg.GetDataSize("Bin"), 3);
    EXPECT_EQ(reg.GetDataSize("Missing"), -1);
    EXPECT_TRUE(reg.ReadBool("Flag"));
    // A missing string reads as empty, while a missing integer raises, so callers of ReadInteger
    // have to check for the value first or catch.
    EXPECT_EQ(reg.ReadString("Missing"), "");
    EXPECT_THROW(reg.ReadInteger("Missing"), ERegistryException);
    EXPECT_THROW(reg.ReadInteger("Str"), ERegistryException);
    EXPECT_THROW(reg.ReadString("Int"), ERegistryException);
    EXPECT_THROW(reg.ReadBinaryData("Str"), ERegistryException);
    // The 64-bit value is refused, not cut: the low 32 bits of 1 << 40 are all zero, so cutting
    // would silently give 0.
    EXPECT_THROW(reg.ReadInteger("Big"), ERegistryException);
    try {
        reg.ReadInteger("Str");
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), "Invalid data type for 'Str'");
    }
    // Value names come back in the order they were first written, unlike key names, which are
    // sorted.
    const std::vector<std::string> names{"Str", "Exp", "Int", "Big", "Bin", "Flag"};
    EXPECT_EQ(reg.GetValueNames(), names);
    const std::vector<RegValue> values = reg.GetValues();
    ASSERT_EQ(values.size(), names.size());
    EXPECT_EQ(values[2].Type, REG_DWORD);
    // -5 is 0xfffffffb as a 32-bit number, stored low byte first.
    EXPECT_EQ(values[2].Data, std::string("\xfb\xff\xff\xff", 4));
    // Opened read-only: every change is refused.
    EXPECT_THROW(reg.WriteString("Str", "x"), ERegistryException);
    // Deleting reports the refusal by its result, where writing raises.
    EXPECT_FALSE(reg.DeleteValue("Str"));
    EXPECT_EQ(reg.ReadString("Str"), "hello");
}

TEST_F(RegistryTest, KeysOpenRelativeOrAbsoluteAndDeleteAsTrees)
{
    TRegistry reg;
    // Without permission to create, a missing key gives false and an error code, not an exception.
    EXPECT_FALSE(reg.OpenKey("A\\B", false));
    EXPECT_EQ(reg.LastError(), ERROR_FILE_NOT_FOUND);
    // The path holds two backslashes in a row, thus an empty key name, which is refused even when
    // creating is allowed.
    EXPECT_FALSE(reg.OpenKey("A\\\\B", true));
    EXPECT_EQ(reg.LastError(), ERROR_BAD_PATHNAME);
    ASSERT_TRUE(reg.OpenKey("A\\B", true));
    ASSERT_TRUE(reg.OpenKey("C", true)); // relative to A\B
    EXPECT_EQ(reg.CurrentPath(), "A\\B\\C");
    reg.WriteString("v", "1");
    ASSERT_TRUE(reg.OpenKey("\\A", false));
    // CreateKey works below the open key and leaves that key open: Alpha becomes a sibling of
    // zeta, not its child.
    EXPECT_TRUE(reg.CreateKey("zeta"));
    EXPECT_TRUE(reg.CreateKey("Alpha"));
    // Sorted without regard to case, although the keys were made in the order B, zeta, Alpha.
    EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"Alpha", "B", "zeta"}));
    EXPECT_TRUE(reg.KeyExists("b\\c"));
    EXPECT_TRUE(reg.DeleteKey("B"));
    // The subkey C went with B, so deleting does not require an empty key.
    EXPECT_FALSE(reg.KeyExists("B\\C"));
    EXPECT_FALSE(reg.DeleteKey("B"));
    EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"Alpha", "zeta"}));
    // Deleting the key that is open closes it.
    ASSERT_TRUE(reg.OpenKey("\\A\\zeta", false));
    // The open key lies below the deleted one. It must be closed too, or later calls would work on
    // a key that no longer exists.
    EXPECT_TRUE(reg.DeleteKey("\\A"));
    EXPECT_FALSE(reg.HasCurrentKey());
    EXPECT_FALSE(reg.KeyExists("\\A"));
}

TEST_F(RegistryTest, RootsMapToTheirHives)
{
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("Software\\Tolvik\\Kastelo", true));
    reg.WriteString("Server", "machine");
    reg.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey("Software\\Policies\\Tolvik\\Kastelo", true));
    reg.WriteInteger("DisableOptions", 1);
    // The leading backslash matters: without it the path would be taken relative to the policies
    // key opened above.
    ASSERT_TRUE(reg.OpenKey("\\Software\\Tolvik\\Kastelo", true));
    reg.WriteString("Server", "user");
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    EXPECT_FALSE(reg.OpenKeyReadOnly("x"));

    // The registry object is still alive here, so outside a batch each write must have reached its
    // file when the call returns.
    const std::string user = ReadAll(hives.CurrentUser() / "hive.reg");
    const std::string machine = ReadAll(hives.LocalMachine() / "hive.reg");
    const std::string policies = ReadAll(hives.UserPolicies() / "hive.reg");
    EXPECT_NE(user.find("\"Server\"=sz:\"user\""), std::string::npos) << user;
    EXPECT_EQ(user.find("Policies"), std::string::npos) << "per-user policies never go to the user's hive";
    EXPECT_NE(machine.find("\"Server\"=sz:\"machine\""), std::string::npos) << machine;
    EXPECT_NE(policies.find("[Software\\Policies\\Tolvik\\Kastelo]"), std::string::npos) << policies;
    struct stat st {
    };
    ASSERT_EQ(::stat(hives.CurrentUser().c_str(), &st), 0);
    // The user's folder and hive file are closed to group and others: 0700 and 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((hives.CurrentUser() / "hive.reg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, DamagedHiveRaisesAndIsNeverOverwritten)
{
    std::filesystem::create_directories(hives.CurrentUser());
    // The folder must be private, because a user hive in an open folder raises the same exception
    // type and would hide what is tested here.
    std::filesystem::permissions(hives.CurrentUser(), std::filesystem::perms::owner_all);
    const std::string damaged = "KASTELO-REGISTRY 1\n[A]\n\"v\"=sz:\"unterminated\n";
    std::ofstream(hives.CurrentUser() / "hive.reg") << damaged;
    TRegistry reg;
    // Asking to create the key must not turn into starting a fresh hive over the damaged one.
    EXPECT_THROW(reg.OpenKey("A", true), ERegistryException);
    EXPECT_THROW(reg.OpenKeyReadOnly("A"), ERegistryException);
    EXPECT_EQ(ReadAll(hives.CurrentUser() / "hive.reg"), damaged);
}

TEST_F(RegistryTest, BatchAppliesOnceAndMergesWithOtherWriters)
{
    TRegistry a, b;
    ASSERT_TRUE(a.OpenKey("K", true));
    ASSERT_TRUE(b.OpenKey("K", true));
    a.BeginUpdate();
    a.WriteString("fromA", "1");
    a.WriteInteger("n", 7);
    EXPECT_EQ(a.ReadString("fromA"), "1") << "reads see the collected writes";
    EXPECT_FALSE(b.ValueExists("fromA")) << "nothing is on disk before EndUpdate";
    b.WriteString("fromB", "2"); // another writer meanwhile
    // The delete is collected as well, and it finds the value written earlier in the same batch;
    // once applied, the pair leaves no trace of n.
    EXPECT_TRUE(a.DeleteValue("n"));
    a.EndUpdate();
    TRegistry c(KEY_READ);
    ASSERT_TRUE(c.OpenKeyReadOnly("K"));
    // The batch is applied to the hive as it is at EndUpdate, not as it was at BeginUpdate: fromB
    // is kept and comes first, and fromA is added after it.
    EXPECT_EQ(c.GetValueNames(), (std::vector<std::string>{"fromB", "fromA"}));
}

// Two processes write the same key of the same hive at once, one value per change and in
// batches; every value must be there afterwards.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing)
{
    constexpr int kSingles = 60, kBatches = 6, kPerBatch = 10;
    // Does not return: the child would otherwise go on with the parent's test. Exit code 2 means
    // the key did not open, 3 that something was raised.
    auto child = [&](char tag) {
        TRegistry reg;
        if (!reg.OpenKey("Software\\Race", true)) _exit(2);
        for (int i = 0; i < kSingles; ++i)
            reg.WriteInteger(std::string(1, tag) + std::to_string(i), i);
        for (int b = 0; b < kBatches; ++b) {
            reg.BeginUpdate();
            // The extra b keeps batch names apart from single ones: x5 is a single value and xb5 a
            // batch one. The last batch ends at 5 * 10 + 9, so xb59.
            for (int i = 0; i < kPerBatch; ++i)
                reg.WriteString(std::string(1, tag) + "b" + std::to_string(b * kPerBatch + i), "v");
            reg.EndUpdate();
        }
        _exit(0);
    };
    std::vector<pid_t> pids;
    // Both children are started before either is waited for; waiting inside this loop would run
    // them one after the other.
    for (const char tag : {'x', 'y'}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                child(tag);
            } catch (...) {
                _exit(3);
            }
        }
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed by a signal fails here, before its exit code is looked at.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    TRegistry reg(KEY_READ);
    ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Race"));
    // Each process writes 60 + 6 * 10 = 120 values, so 240 are expected. The loops below then
    // check them by name.
    EXPECT_EQ(reg.GetValueNames().size(), static_cast<size_t>(2 * (kSingles + kBatches * kPerBatch)));
    for (const char tag : {'x', 'y'}) {
        for (int i = 0; i < kSingles; ++i)
            EXPECT_EQ(reg.ReadInteger(std::string(1, tag) + std::to_string(i)), i);
        for (int i = 0; i < kBatches * kPerBatch; ++i)
            EXPECT_TRUE(reg.ValueExists(std::string(1, tag) + "b" + std::to_string(i)));
    }
}

// The machine hive and the per-user policies are maintained by root; an ordinary user reads them
// but cannot change them. Runs as an unprivileged user in a child when the test runs as root.
TEST_F(RegistryTest, OrdinaryUserCannotWriteMachineHiveOrPolicies)
{
    {
        // Set up by the user running the test, so the keys exist and a later refusal cannot be
        // mistaken for a missing key.
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey("Software\\Tolvik\\Kastelo", true));
        reg.WriteString("Server", "machine");
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey("Software\\Policies\\Tolvik\\Kastelo", true));
        reg.WriteInteger("DisableOptions", 1);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user 'nobody'";
    // The unprivileged user gets a writable hive of its own; the others stay root's (0755/0644).
    const auto userHive = hives.Root() / "nobody-hkcu";
    std::filesystem::create_directories(userHive);
    std::filesystem::permissions(userHive, std::filesystem::perms::owner_all);
    // The user hive's folder must belong to the user who opens it, so it is handed over while the
    // process is still root.
    ASSERT_EQ(::chown(userHive.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ::chmod(hives.Root().c_str(), 0755);
    ::chmod(hives.LocalMachine().c_str(), 0755);
    ::chmod(hives.UserPolicies().c_str(), 0755);
    const std::string before = ReadAll(hives.LocalMachine() / "hive.reg");

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A failed check sets its own bit, so one exit code can report several: 5 means that
        // checks 1 and 4 failed. The highest bit is 128, which still fits into an exit status.
        int code = 0;
        try {
            ::setenv("KASTELO_HKCU_DIR", userHive.c_str(), 1);
            // The group has to change first, since without root rights setgid to another group
            // would fail.
            if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(10);
            TRegistry reg;
            reg.SetRootKey(HKEY_LOCAL_MACHINE);
            // The key exists, so the refusal comes from the full access this object asks for by
            // default; opening it read-only further down works.
            if (reg.OpenKey("Software\\Tolvik\\Kastelo", false)) code |= 1; // full access refused
            if (reg.LastError() != ERROR_ACCESS_DENIED) code |= 2;
            if (!reg.OpenKeyReadOnly("Software\\Tolvik\\Kastelo")) code |= 4; // reading works
            if (reg.ReadString("Server") != "machine") code |= 8;
            reg.SetRootKey(HKEY_CURRENT_USER);
            if (reg.OpenKey("Software\\Policies\\Tolvik\\Kastelo", true)) code |= 16;
            if (!reg.OpenKeyReadOnly("Software\\Policies\\Tolvik\\Kastelo") ||
                reg.ReadInteger("DisableOptions") != 1)
                code |= 32;
            // Starts at the root again because the read-only policies key is still the open one.
            if (!reg.OpenKey("\\Software\\Tolvik\\Kastelo", true))
                code |= 64; // own hive: fine
            else
                reg.WriteString("Server", "mine");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
            code |= 128;
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadAll(hives.LocalMachine() / "hive.reg"), before);
    // Shows that the child's write went to its own hive, so the refusals above were not a general
    // failure to write.
    EXPECT_NE(ReadAll(userHive / "hive.reg").find("mine"), std::string::npos);
}

TEST_F(RegistryTest, UserHiveOutsideAPrivateFolderIsRefused)
{
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("A", true));
        reg.WriteString("v", "mine");
    }
    const std::string before = ReadAll(hives.CurrentUser() / "hive.reg");
    // Checks one reason for refusal: reading and creating both raise, the message names the folder
    // and the reason, and the hive file keeps its content.
    auto expectRefused = [&](const char* why) {
        TRegistry reg;
        try {
            reg.OpenKeyReadOnly("A");
            ADD_FAILURE() << "read from a folder that " << why;
        } catch (const ERegistryException& e) {
            EXPECT_NE(e.Message().find(hives.CurrentUser().string()), std::string::npos) << e.Message();
            EXPECT_NE(e.Message().find(why), std::string::npos) << e.Message();
        }
        EXPECT_THROW(reg.OpenKey("B", true), ERegistryException);
        EXPECT_EQ(ReadAll(hives.CurrentUser() / "hive.reg"), before);
    };
    ::chmod(hives.CurrentUser().c_str(), 0755);
    expectRefused("is open to other users");
    ::chmod(hives.CurrentUser().c_str(), 0700);
    {
        // With the mode back at 0700 the same hive opens again, so the refusal depended on the
        // mode alone and left nothing behind.
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKeyReadOnly("A"));
        EXPECT_EQ(reg.ReadString("v"), "mine");
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user 'nobody'";
    // The mode stays 0700 and root could read the file anyway, so the owner has to be checked in
    // its own right.
    ASSERT_EQ(::chown(hives.CurrentUser().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    expectRefused("belongs to another user");
}

TEST_F(RegistryTest, MissingFoldersOfTheUserHiveAreCreatedPrivate)
{
    // Takes the place of the fixture's user folder for this test, and puts the previous setting
    // back at the end.
    EnvOverride env;
    const auto folder = hives.Root() / "config" / "kastelo" / "registry";
    env.Set("KASTELO_HKCU_DIR", folder.c_str());
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("A", true));
    reg.WriteString("v", "1");
    // Three levels are missing at the start, and the intermediate ones have to be private too, not
    // just the folder holding the hive.
    for (const auto& f : {folder, folder.parent_path(), folder.parent_path().parent_path()}) {
        struct stat st {
        };
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
    }
}

TEST_F(RegistryTest, FailedCommitIsReportedAndTheHiveKept)
{
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("A", true));
        reg.WriteString("v", "old");
    }
    const std::string before = ReadAll(hives.CurrentUser() / "hive.reg");
    FileCommitSpy spy;
    // Makes closing the file fail with EIO, which stands for an error that surfaces only after the
    // writing itself seemed to work. Passing 0 ends this.
    spy.FailFileClose(EIO);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("A", false));
    EXPECT_THROW(reg.WriteString("v", "new"), ERegistryException);
    // The old content must survive byte for byte, so the hive file may be replaced only once the
    // new content has been closed without error.
    EXPECT_EQ(ReadAll(hives.CurrentUser() / "hive.reg"), before);
    spy.FailFileClose(0);
    // The same object and its open key stay usable after the failed write.
    reg.WriteString("v", "new");
    EXPECT_EQ(reg.ReadString("v"), "new");
    // Two writes were tried but one sync is expected: the failed attempt must stop before it gets
    // to the folder.
    EXPECT_EQ(spy.FolderSyncs(hives.CurrentUser().string()), 1) << "the folder is synced after the rename";
}

} // namespace
} // namespace kastelo::test
