/*
 * Runs the INI-file store and the registry store through one shared set of parameterized tests,
 * then checks the raw format each of them writes. A test usually opens a section, edits the
 * working copy, saves it and, with a read-write cache, flushes it. Results are mostly read through
 * a second, fresh store, so that what counts is what reached the backing file. Other tests damage
 * that file, let two writers overlap or fork two processes, to check that errors and concurrent
 * saves lose no data.
 */
#include "core/settings/IniSettings.h"
#include "core/settings/RegSettings.h"

#include "tests/support/TempHives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kastelo::test
{
namespace
{

// Registry tests build raw key paths from this constant as well, so the store and the direct look
// into the registry have to share it.
constexpr const char* kBaseKey = "Software\\Tolvik\\Kastelo\\Client\\Settings";

// Binary mode returns the bytes unchanged, which the comparisons of escaped text need. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

enum class Kind { Ini, Reg };

class SettingsBackEndTest : public ::testing::TestWithParam<Kind>
{
protected:
    TempHives hives;
    TempDir dir{"kastelo-settings"};
    // Built from dir, so it has to be declared after it: members are initialized in order of
    // declaration.
    std::filesystem::path iniFile = dir / "client.ini";

    // Each call returns an independent object on the same file or base key, so a second one can
    // play another writer or a fresh reader. With the default ctNone a save goes straight to the
    // backing store; with ctReadWrite it waits for FlushCache.
    std::unique_ptr<TCustomSettings> NewStore(TCacheType cache = ctNone)
    {
        std::unique_ptr<TCustomSettings> s;
        if (GetParam() == Kind::Ini)
            s = std::make_unique<TIniSettings>(iniFile.string());
        else
            s = std::make_unique<TRegSettings>(kBaseKey, HKEY_CURRENT_USER);
        s->SetCacheType(cache);
        return s;
    }

    // Breaks the backing file so that the next read or write of it fails.
    void BreakBackingFile()
    {
        if (GetParam() == Kind::Ini) {
            // A directory in the file's place can be neither read nor written as an INI file. The
            // file has to go first, as a directory cannot be created over it; removing a file that
            // does not exist yet is no error.
            std::filesystem::remove(iniFile);
            std::filesystem::create_directory(iniFile);
        } else {
            // A test may get here before anything was saved, so the hive's directory is created if
            // needed. Opening the stream truncates an existing hive.reg, which leaves the damaged
            // text as its whole content.
            std::filesystem::create_directories(hives.CurrentUser());
            std::filesystem::permissions(hives.CurrentUser(), std::filesystem::perms::owner_all);
            std::ofstream(hives.CurrentUser() / "hive.reg") << "damaged\n";
        }
    }

    bool SectionExistsInBackEnd(const std::string& path)
    {
        // The INI section name is the path as given, with any leading backslash. For the registry
        // that backslash is dropped, because the separator after the base key is already there:
        // "\Options" and "Options" name the same key.
        if (GetParam() == Kind::Ini) return TIniFile(iniFile.string()).SectionExists(path);
        TRegistry reg(KEY_READ);
        return reg.KeyExists(std::string("\\") + kBaseKey + "\\" + (path[0] == '\\' ? path.substr(1) : path));
    }
};

INSTANTIATE_TEST_SUITE_P(Stores, SettingsBackEndTest, ::testing::Values(Kind::Ini, Kind::Reg),
                         [](const auto& info) { return info.param == Kind::Ini ? "Ini" : "Registry"; });

// Writes one item of each kind with one store and reads them back with another, so that types as
// well as values have to survive in the stored form.
TEST_P(SettingsBackEndTest, EveryItemTypeRoundTrips)
{
    TStringList list;
    list.AddObject("entry one", 1);
    // The line break inside the entry must not split it: the list has to come back with two
    // entries, not three.
    list.AddObject("x\r\ny", -2);
    // The fraction .123456789 of a day is about 10666.67 seconds. The registry keeps 10666 of
    // them, that is 02:57:46, hence the floor in the check below.
    const TDateTime date = 45000.123456789; // registry: whole seconds only
    {
        auto s = NewStore();
        EXPECT_FALSE(s->OpenSection("Types"));
        TSettingsSection& t = s->Section();
        t.WriteValue("Int", Variant(int32_t(-12)));
        t.WriteValue("Big", Variant(int64_t(5000000000LL)));
        t.WriteValue("Float", Variant(3.25));
        t.WriteValue("Date", Variant::FromDate(date));
        t.WriteValue("True", Variant(true));
        t.WriteValue("False", Variant(false));
        t.WriteValue("Text", Variant("plain text"));
        t.WriteValue("CRLF", Variant("line 1\r\nline 2\r\n"));
        // The literal is split because a hex escape takes every hex digit that follows: "\x7fb"
        // would be read as one oversized character.
        t.WriteValue("Del", Variant("a\x7f"
                                    "b"));
        t.WriteValue("Ctl", Variant(std::string("\x01\x1f\t", 3)));
        t.WriteValue("Null", Variant::Null());
        t.WriteValue("Padded", Variant("  both ends  "));
        // This text and "{f}:1" look like the registry's own notation for a boolean and a float.
        // They must come back as text, not as those types.
        t.WriteValue("WordTrue", Variant("True"));
        t.WriteValue("Quoted", Variant("\"q\""));
        t.WriteValue("Prefix", Variant("{f}:1"));
        t.WriteValue("Unicode", Variant("\xC3\xA9\xE2\x82\xAC"));
        t.WriteList("List", list);
        s->SaveCurrentSection();
    }
    auto s = NewStore();
    ASSERT_TRUE(s->OpenSection("types"));
    const TSettingsSection& t = s->Section();
    EXPECT_EQ(t.State, kSectionExists);
    EXPECT_EQ(t.ReadValue("Int"), Variant(int32_t(-12)));
    EXPECT_EQ(t.ReadValue("Big"), Variant(int64_t(5000000000LL))) << "values above 2^31-1 stay readable";
    EXPECT_EQ(t.ReadValue("Float"), Variant(3.25));
    const Variant d = t.ReadValue("Date");
    EXPECT_EQ(d.VarType(), varDate);
    if (GetParam() == Kind::Ini)
        EXPECT_NEAR(d.AsDate(), date, 1e-9) << "the INI store keeps 15 digits";
    else
        EXPECT_NEAR(d.AsDate(), std::floor(date * 86400) / 86400, 1e-9) << "the registry keeps whole seconds";
    EXPECT_EQ(t.ReadValue("True"), Variant(true));
    EXPECT_EQ(t.ReadValue("False"), Variant(false));
    EXPECT_EQ(t.ReadValue("Text"), Variant("plain text"));
    EXPECT_EQ(t.ReadValue("CRLF"), Variant("line 1\r\nline 2\r\n"));
    EXPECT_EQ(t.ReadValue("Del"), Variant("a\x7f"
                                          "b"));
    EXPECT_EQ(t.ReadValue("Ctl"), Variant(std::string("\x01\x1f\t", 3)));
    // A null is stored as empty text. After a reload it therefore differs from an absent item,
    // which ReadValue returns as null.
    EXPECT_EQ(t.ReadValue("Null"), Variant(""));
    EXPECT_EQ(t.ReadValue("Padded"), Variant("  both ends  "));
    EXPECT_EQ(t.ReadValue("WordTrue"), Variant("True"));
    EXPECT_EQ(t.ReadValue("Quoted"), Variant("\"q\""));
    EXPECT_EQ(t.ReadValue("Prefix"), Variant("{f}:1"));
    EXPECT_EQ(t.ReadValue("Unicode"), Variant("\xC3\xA9\xE2\x82\xAC"));
    // ReadList hands out a modifiable list while t is a const reference, so the list is read from
    // a copy. Assign thus has to carry the entries and their objects along.
    TSettingsSection copy;
    copy.Assign(t);
    TStringList& back = copy.ReadList("List");
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back[1], "x\r\ny");
    EXPECT_EQ(back.Objects(1), -2);
}

TEST_P(SettingsBackEndTest, UnchangedValueWritesNothing)
{
    {
        auto s = NewStore();
        s->OpenSection("Options");
        s->Section().WriteValue("Width", Variant(10));
        s->SaveCurrentSection();
    }
    // This store loads Width as 10 before the other writer changes it to 20, so its copy is out of
    // date when it saves.
    auto s = NewStore();
    s->OpenSection("Options");
    // Another writer changes the section meanwhile; saving an unchanged value must not undo it.
    {
        auto other = NewStore();
        other->OpenSection("Options");
        other->Section().WriteValue("Width", Variant(20));
        other->SaveCurrentSection();
    }
    // Writing 10 over a loaded 10 does not set Modified, so the save below leaves the stored 20
    // alone. If every write counted as a change, the result would be 10.
    s->Section().WriteValue("Width", Variant(10));
    EXPECT_FALSE(s->Section().Modified);
    s->SaveCurrentSection();
    auto check = NewStore();
    EXPECT_EQ(check->ReadValue("Options\\Width"), Variant(20));
}

// A save changes only what changed in this copy of the section since it was read or written:
// what another store saved meanwhile stays, what was deleted here goes.
TEST_P(SettingsBackEndTest, SavesMergeWithOtherWriters)
{
    for (const TCacheType cache : {ctNone, ctReadWrite}) {
        SCOPED_TRACE(cache);
        auto a = NewStore(cache);
        a->OpenSection("Merge");
        a->Section().WriteValue("Keep", Variant(1));
        a->Section().WriteValue("Gone", Variant(1));
        a->Section().WriteValue("Both", Variant("a0"));
        a->SaveCurrentSection();
        // With ctReadWrite this flush is what makes the first items visible to b; without it b
        // would start from an empty section.
        a->FlushCache();
        a->OpenSection("Merge");
        {
            auto b = NewStore();
            b->OpenSection("Merge");
            b->Section().WriteValue("FromB", Variant(2));
            b->Section().WriteValue("Both", Variant("b"));
            b->SaveCurrentSection();
        }
        a->OpenSection("Merge"); // the copy a has is the one it wrote
        a->Section().DeleteValue("Gone");
        a->Section().WriteValue("FromA", Variant(3));
        a->Section().WriteValue("Both", Variant("a"));
        a->SaveCurrentSection();
        a->FlushCache();
        auto check = NewStore();
        ASSERT_TRUE(check->OpenSection("Merge"));
        const TSettingsSection& t = check->Section();
        EXPECT_EQ(t.ReadValue("Keep"), Variant(1));
        // FromB is not in a's copy either, but it was never there, so its absence does not count
        // as a deletion. Gone was in the copy and was deleted from it, so it is removed from the
        // store.
        EXPECT_EQ(t.ReadValue("FromB"), Variant(2));
        EXPECT_EQ(t.ReadValue("FromA"), Variant(3));
        EXPECT_EQ(t.ReadValue("Both"), Variant("a")) << "an item both changed: the later save";
        EXPECT_TRUE(t.ReadValue("Gone").IsNull());
        // Empties the section again so that the round with the other cache type starts from
        // nothing.
        check->Section().Clear();
        check->SaveCurrentSection();
    }
}

TEST_P(SettingsBackEndTest, ReadWriteCacheReachesTheStoreOnlyOnFlush)
{
    auto s = NewStore(ctReadWrite);
    s->OpenSection("Grid");
    s->Section().WriteValue("Cols", Variant(4));
    s->SaveCurrentSection();
    EXPECT_TRUE(NewStore()->ReadValue("Grid\\Cols").IsNull());
    s->FlushCache();
    EXPECT_EQ(NewStore()->ReadValue("Grid\\Cols"), Variant(4));
    s->OpenSection("Grid");
    s->Section().WriteValue("Cols", Variant(5));
    s->SaveCurrentSection();
    // Destroying the store drops pending sections without writing them: the 5 is lost and the
    // flushed 4 remains. A caller that wants its last saves kept has to call FlushCache first.
    s.reset(); // freed without a flush
    EXPECT_EQ(NewStore()->ReadValue("Grid\\Cols"), Variant(4));
}

TEST_P(SettingsBackEndTest, EmptiedSectionIsDeletedInTheStore)
{
    auto s = NewStore();
    s->OpenSection("Folders\\ABC");
    s->Section().WriteValue("v", Variant(1));
    s->SaveCurrentSection();
    ASSERT_TRUE(SectionExistsInBackEnd("Folders\\ABC"));
    // The section stays current after a save, so it can be cleared without being reopened. Saving
    // it empty removes the section from the store and sets State back to missing.
    s->Section().Clear();
    s->SaveCurrentSection();
    EXPECT_EQ(s->Section().State, kSectionMissing);
    EXPECT_FALSE(SectionExistsInBackEnd("Folders\\ABC"));
    EXPECT_FALSE(NewStore()->OpenSection("Folders\\ABC"));
    // Emptying a section that was never stored is no error.
    s->OpenSection("Never");
    s->Section().WriteValue("v", Variant(1));
    s->Section().DeleteValue("v");
    EXPECT_NO_THROW(s->SaveCurrentSection());
}

TEST_P(SettingsBackEndTest, AbsoluteAndRelativeOptions)
{
    auto s = NewStore();
    // The path holds section and item name together, and the write leaves that section as the
    // current one. It still needs SaveCurrentSection to reach the store.
    s->WriteValue("Options\\Where", Variant("relative"));
    s->SaveCurrentSection();
    s->WriteValue("\\Options\\Where", Variant("absolute"));
    s->SaveCurrentSection();
    auto check = NewStore();
    if (GetParam() == Kind::Ini) {
        EXPECT_EQ(check->ReadValue("Options\\Where"), Variant("relative")) << "two INI sections";
        EXPECT_EQ(check->ReadValue("\\Options\\Where"), Variant("absolute"));
        EXPECT_NE(ReadAll(iniFile).find("[\\Options]"), std::string::npos);
    } else {
        EXPECT_EQ(check->ReadValue("Options\\Where"), Variant("absolute")) << "one registry key";
        EXPECT_EQ(check->ReadValue("\\Options\\Where"), Variant("absolute"));
    }
}

TEST_P(SettingsBackEndTest, GetTreeListsSectionsBelow)
{
    auto s = NewStore();
    for (const char* path : {"Folders\\A", "Folders\\B", "Folders\\B\\Deep", "FoldersX\\C", "Other"}) {
        s->OpenSection(path);
        s->Section().WriteValue("v", Variant(1));
        s->SaveCurrentSection();
    }
    TStringList tree;
    // With true, only direct children are listed, so "Folders\B\Deep" is left out; with false the
    // whole branch follows. Either way the paths are complete, not relative to "Folders".
    s->GetTree("Folders", tree, true);
    EXPECT_EQ(tree.Text(), "Folders\\A\r\nFolders\\B\r\n");
    s->GetTree("Folders", tree, false);
    EXPECT_EQ(tree.Text(), "Folders\\A\r\nFolders\\B\r\nFolders\\B\\Deep\r\n");
}

TEST_P(SettingsBackEndTest, TreeOperationsAreNotImplemented)
{
    auto s = NewStore(ctRead);
    // The name in each pair is the one expected in the message, not always the method called:
    // RenameSection to another path reports MoveTree.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"DeleteLevel", [&] { s->DeleteLevel("A"); }},
        {"CopyTree", [&] { s->CopyTree("A", "B"); }},
        {"MoveTree", [&] { s->MoveTree("A", "B"); }},
        {"MoveTree", [&] { s->RenameSection("A", "B\\C"); }},
    };
    for (const auto& [name, call] : calls) {
        try {
            call();
            ADD_FAILURE() << name;
        } catch (const ESettingsError& e) {
            EXPECT_EQ(e.Message(), std::string("Method '") + name + "' is not implemented.");
        }
    }
}

TEST_P(SettingsBackEndTest, FailedReadIsStateThreeAndNeverWritten)
{
    {
        auto s = NewStore();
        s->WriteValue("Options\\v", Variant(1));
        s->SaveCurrentSection();
    }
    BreakBackingFile();
    // Taken after the damage, so that the last check can show the store left the damaged hive byte
    // for byte as it was.
    const std::string broken = GetParam() == Kind::Ini ? "" : ReadAll(hives.CurrentUser() / "hive.reg");
    auto s = NewStore(ctReadWrite);
    try {
        s->OpenSection("Options");
        ADD_FAILURE() << "no exception";
    } catch (const ESettingsError& e) {
        // The text after "\r" follows an earlier part of the message, so it is searched for and
        // not compared as a whole.
        EXPECT_NE(e.Message().find("\rUnable to load section 'Options'"), std::string::npos) << e.Message();
    }
    // The section is current although opening it threw. This state makes the save below do
    // nothing, since a copy that was never loaded says nothing about what the store holds.
    EXPECT_EQ(s->Section().State, kSectionReadFailed);
    s->Section().WriteValue("v", Variant(2));
    s->SaveCurrentSection();
    // Had the save put the section into the cache, this flush would try to write it to the broken
    // file and throw.
    EXPECT_NO_THROW(s->FlushCache()) << "nothing was cached";
    if (GetParam() == Kind::Reg) {
        EXPECT_EQ(ReadAll(hives.CurrentUser() / "hive.reg"), broken);
    }
}

TEST_P(SettingsBackEndTest, FailedFlushKeepsLaterSectionsPending)
{
    auto s = NewStore(ctReadWrite);
    for (const char* path : {"One", "Two"}) {
        s->OpenSection(path);
        s->Section().WriteValue("v", Variant(path));
        s->SaveCurrentSection();
    }
    // Broken after the saves, which went to the cache alone, so the flush is the first step to
    // meet the fault.
    BreakBackingFile();
    try {
        s->FlushCache();
        ADD_FAILURE() << "no exception";
    } catch (const ESettingsError& e) {
        EXPECT_NE(e.Message().find("\rUnable to save section 'One'"), std::string::npos) << e.Message();
    }
    // One stays pending because its write failed, Two because the flush stopped before reaching
    // it. Clearing either mark early would lose that section in the retry below.
    EXPECT_TRUE(s->FindCached("One")->Pending);
    EXPECT_TRUE(s->FindCached("Two")->Pending);
    // Repaired: the next flush writes both.
    if (GetParam() == Kind::Ini)
        std::filesystem::remove(iniFile);
    else
        std::filesystem::remove(hives.CurrentUser() / "hive.reg");
    s->FlushCache();
    auto check = NewStore();
    EXPECT_EQ(check->ReadValue("One\\v"), Variant("One"));
    EXPECT_EQ(check->ReadValue("Two\\v"), Variant("Two"));
}

TEST(IniSettingsTest, FileTextOfEscapedValues)
{
    TempDir dir("kastelo-ini");
    const auto file = dir / "s.ini";
    {
        TIniSettings s(file.string());
        s.OpenSection("\\Options");
        s.Section().WriteValue("Text", Variant("a\r\nb"));
        s.Section().WriteValue("Del", Variant("x\x7fy"));
        s.Section().WriteValue("Trail", Variant("t "));
        // The list written under the same name below replaces this text, so the file has one
        // "List" line, of type L.
        s.Section().WriteValue("List", Variant("plain"));
        TStringList l;
        l.AddObject("e", 3);
        s.Section().WriteList("List", l);
        s.SaveCurrentSection();
    }
    // The letter after "=" is the item's type. Byte 127 starts an escape, and the character after
    // it stands for its code minus 65: a trailing blank, 32, becomes "a", 97, and 127 itself
    // becomes 192, which is C3 80 in UTF-8. CR and LF are first turned into 6 and 7, hence G and
    // H. Literals are split where the next letter is a hex digit.
    EXPECT_EQ(ReadAll(file), "[\\Options]\n"
                             "Text=Sa\x7fG\x7fHb\n"
                             "Del=Sx\x7f\xC3\x80y\n"
                             "Trail=St\x7f"
                             "a\n"
                             "List=L\x7f"
                             "Ee\x7f"
                             "B3\x7f"
                             "B\x7f"
                             "F\n");
    // Undoes the escape alone: the result is 6 and 7, and turning these back into CR and LF is a
    // separate step.
    EXPECT_EQ(TIniSettings::UnescapeValue("\x7fG\x7fH"), "\x06\x07");
    EXPECT_EQ(TIniSettings::UnescapeValue("\x7f\xC3\x80"), "\x7f");
    // An escape with nothing after it is dropped.
    EXPECT_EQ(TIniSettings::UnescapeValue("end\x7f"), "end");
    // A malformed sequence after the escape is one byte; what follows it stays.
    EXPECT_EQ(TIniSettings::UnescapeValue("\x7f\xE2"
                                          "AB"),
              "\xC2\xA1"
              "AB");
    // 192 - 65 = 127, the same result as for the UTF-8 form. Likewise E2 above gives 226 - 65 =
    // 161, written as C2 A1.
    EXPECT_EQ(TIniSettings::UnescapeValue("\x7f\xC0y"), "\x7fy");

    // A file written elsewhere in the ANSI code page: 127 followed by the byte 192.
    std::ofstream(file, std::ios::binary) << "[Options]\nDel=Sx\x7f\xC0y\nkey = Spadded  \n";
    TIniSettings s(file.string());
    s.OpenSection("Options");
    EXPECT_EQ(s.Section().ReadValue("Del"), Variant("x\x7fy"));
    // Blanks around the name and at the end of the line are trimmed, which is why a trailing blank
    // that matters has to be escaped when written.
    EXPECT_EQ(s.Section().ReadValue("KEY"), Variant("padded"));
}

TEST(RegSettingsTest, RegistryTypesOfItems)
{
    TempHives hives;
    {
        TRegSettings s(kBaseKey, HKEY_CURRENT_USER);
        s.OpenSection("Map");
        TSettingsSection& t = s.Section();
        t.WriteValue("S", Variant("text"));
        t.WriteValue("B1", Variant(true));
        t.WriteValue("B0", Variant(false));
        t.WriteValue("I", Variant(-5));
        t.WriteValue("IMax", Variant(int64_t(2147483647)));
        // One above the largest signed 32-bit number, so it no longer fits a REG_DWORD and is
        // stored as binary text with its type letter in front.
        t.WriteValue("IBig", Variant(int64_t(2147483648LL)));
        t.WriteValue("F", Variant(1.5));
        // Noon plus a third of a second; the stored text ends at the whole second, 12:00:00.
        t.WriteValue("D", Variant::FromDate(45000.5 + 1.0 / 86400 / 3));
        // As a plain REG_SZ this would read back as a boolean, so it goes into a binary value with
        // the letter S.
        t.WriteValue("STrue", Variant("true"));
        // Text that is no number is stored as 0 under type I. The type letter Q below has no
        // registry form of its own here and is kept in front of the data.
        t.WriteTypedText("INaN", "abc", 'I');
        t.WriteTypedText("Q", "other", 'Q');
        t.WriteTypedText("Empty", "", 'S');
        s.SaveCurrentSection();
    }
    TRegistry reg(KEY_READ);
    ASSERT_TRUE(reg.OpenKeyReadOnly(std::string(kBaseKey) + "\\Map"));
    struct Expect {
        const char* name;
        uint32_t type;
        // For REG_DWORD these are the four bytes in little-endian order: -5 is FFFFFFFB, so the
        // first byte is FB.
        std::string data;
    } cases[] = {
        {"S", REG_SZ, "text"},
        {"B1", REG_SZ, "True"},
        {"B0", REG_SZ, "False"},
        {"I", REG_DWORD, std::string("\xfb\xff\xff\xff", 4)},
        {"IMax", REG_DWORD, std::string("\xff\xff\xff\x7f", 4)},
        {"IBig", REG_BINARY, "I2147483648"},
        {"F", REG_SZ, "{f}:1.5"},
        {"D", REG_SZ, "{t}:2023-03-15 12:00:00"},
        {"STrue", REG_BINARY, "Strue"},
        {"INaN", REG_DWORD, std::string(4, '\0')},
        {"Q", REG_BINARY, "Qother"},
        {"Empty", REG_SZ, ""},
    };
    for (const Expect& e : cases) {
        RegValue v;
        ASSERT_TRUE(reg.ReadRaw(e.name, v)) << e.name;
        EXPECT_EQ(v.Type, e.type) << e.name;
        EXPECT_EQ(v.Data, e.data) << e.name;
    }
}

TEST(RegSettingsTest, ReadingRegistryValues)
{
    TempHives hives;
    {
        TRegistry reg;
        // Puts values straight into the registry, with blanks, mixed case and types the store
        // itself would not write, to check how tolerant reading is.
        ASSERT_TRUE(reg.OpenKey(std::string(kBaseKey) + "\\Hand", true));
        reg.WriteString("t", " TRUE ");
        reg.WriteString("f", "false");
        reg.WriteString("fl", "{f}: 2.5 ");
        reg.WriteString("dt", "{t}:2024-01-02 03:04:05");
        // After "{t}:" a plain day number is accepted as well as a written date.
        reg.WriteString("dn", "{t}:45000.25");
        reg.WriteString("dbad", "{t}:yesterday");
        // Read without expanding the variable, but trimmed like other text.
        reg.WriteExpandString("ex", "  $HOME  ");
        reg.WriteInteger("neg", -7);
        reg.WriteInt64("q", 5);
        reg.WriteBinaryData("bin", "I3000000000");
        reg.WriteBinaryData("nobin", "");
    }
    TRegSettings s(kBaseKey, HKEY_CURRENT_USER);
    ASSERT_TRUE(s.OpenSection("Hand"));
    const TSettingsSection& t = s.Section();
    std::string typed;
    // Returns the type letter followed by the text. The marker keeps an item that was left out
    // apart from one with empty text, which would give "S".
    auto typedOf = [&](const char* name) {
        return t.ReadTypedText(name, typed) ? typed : std::string("<absent>");
    };
    EXPECT_EQ(typedOf("t"), "B1");
    EXPECT_EQ(typedOf("f"), "B0");
    EXPECT_EQ(typedOf("fl"), "F2.5");
    EXPECT_EQ(typedOf("dn"), "D45000.25");
    EXPECT_EQ(typedOf("dbad"), "<absent>") << "a date that cannot be parsed is left out";
    EXPECT_EQ(typedOf("ex"), "S$HOME");
    EXPECT_EQ(typedOf("neg"), "I-7");
    EXPECT_EQ(typedOf("q"), "<absent>") << "other registry types are left out";
    EXPECT_EQ(typedOf("nobin"), "<absent>");
    EXPECT_EQ(t.ReadValue("bin"), Variant(int64_t(3000000000LL)));
    int y, m, d, h, n, sec, ms;
    // Compared by its parts because 03:04:05 is not an exact binary fraction of a day.
    const TDateTime dt = t.ReadValue("dt").AsDate();
    DecodeDate(dt, y, m, d);
    DecodeTime(dt, h, n, sec, ms);
    EXPECT_EQ((std::vector<int>{y, m, d, h, n, sec}), (std::vector<int>{2024, 1, 2, 3, 4, 5}));

    // A locale with "," reads "{f}:" texts with "," back as ".".
    const char saved = FormatSettings.DecimalSeparator;
    // FormatSettings is global, so it is restored below for the tests that run later in this
    // process. The checks in between are EXPECT, which do not return from the test when they fail.
    FormatSettings.DecimalSeparator = ',';
    RegValue v{"x", REG_SZ, "{f}:1,5"};
    std::string out;
    EXPECT_TRUE(TRegSettings::TypedTextOfRegValue(v, out));
    EXPECT_EQ(out, "F1.5");
    FormatSettings.DecimalSeparator = saved;
}

// Two processes save their own sections and one shared section in the same registry hive at
// once; nothing is lost.
TEST(RegSettingsTest, TwoProcessesSavingAtOnceLoseNothing)
{
    // Created before the fork, so both children and the parent work on the same hive.
    TempHives hives;
    constexpr int kSaves = 25;
    std::vector<pid_t> pids;
    for (const char* who : {"P1", "P2"}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child has to end in _exit on every path: returning would run the rest of the
            // test suite twice, and a normal exit could clean up what the parent still uses. Exit
            // code 3 reports an exception to the parent.
            try {
                TRegSettings s(kBaseKey, HKEY_CURRENT_USER);
                // The shared section stays open: each save writes this process's copy of it.
                s.OpenSection("Shared");
                for (int i = 0; i < kSaves; ++i) {
                    // The process name in the item keeps the two sets apart. Neither copy is
                    // reloaded, so each save has to merge with the other's items in the hive and
                    // not replace them.
                    s.Section().WriteValue(std::string(who) + "_" + std::to_string(i), Variant(i));
                    s.SaveCurrentSection();
                }
                for (int i = 0; i < kSaves; ++i) {
                    // Here the section is opened anew before each save, so reads also overlap with
                    // the other process's writes.
                    s.OpenSection(std::string("Own\\") + who);
                    s.Section().WriteValue("n" + std::to_string(i), Variant(i));
                    s.SaveCurrentSection();
                }
            } catch (...) {
                _exit(3);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    // Both children have to be finished before the hive is read, or the counts could be taken too
    // early.
    for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    TRegSettings s(kBaseKey, HKEY_CURRENT_USER);
    ASSERT_TRUE(s.OpenSection("Own\\P1"));
    EXPECT_EQ(s.Section().Count(), kSaves);
    ASSERT_TRUE(s.OpenSection("Own\\P2"));
    EXPECT_EQ(s.Section().Count(), kSaves);
    ASSERT_TRUE(s.OpenSection("Shared")) << "both processes saved their items in one section";
    // 25 items from each process make 50; a smaller count means that one save overwrote another.
    EXPECT_EQ(s.Section().Count(), 2 * kSaves);
}

} // namespace
} // namespace kastelo::test
