/*
 * Checks path handling, caching and error handling of TCustomSettings through a back end that
 * lives in memory. Opening a section fills one working section, values are read and changed there,
 * and a save hands it to the back end or, with ctReadWrite, to the cache until FlushCache. The
 * back end keeps section texts under folded paths, counts its calls and throws for chosen paths,
 * so tests can tell a cache hit from a read and a delayed write from a direct one. Changes that
 * are not saved do not reach the store.
 */
#include "core/settings/CustomSettings.h"

#include "platform/win/CaseFold.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kastelo::test
{
namespace
{

// A store over an in-memory map of section texts, counting back-end calls and failing on demand.
class TMemorySettings : public TCustomSettings
{
public:
    std::map<std::string, std::string> Store; // folded path -> section text
    // Reads counts attempts, failed ones included, while Writes counts just the writes that
    // succeeded.
    int Reads = 0, Writes = 0, Deletes = 0;
    // Looked up with the folded path, so names must be inserted in folded form.
    std::set<std::string> FailRead, FailWrite; // folded paths

    void WriteSection(const std::string& Path) override
    {
        // Thrown before the counter and the store are touched, so a failed write leaves no trace.
        if (FailWrite.count(FoldCase(Path))) throw Exception("disk full");
        ++Writes;
        Store[FoldCase(Path)] = Section().Text();
        // Once written, the section is known to exist in the back end.
        Section().State = kSectionExists;
    }
    bool ReadSection(const std::string& Path) override
    {
        ++Reads;
        if (FailRead.count(FoldCase(Path))) {
            // Leaves partial content behind before failing, as a broken read might. Tests look for
            // "half" to make sure that this content is not reused.
            Section().SetTextStr("half=Sread");
            throw Exception("bad sector");
        }
        const auto it = Store.find(FoldCase(Path));
        if (it == Store.end()) {
            // The working section still holds the section opened before, so it has to be emptied
            // when the new one is missing.
            Section().SetTextStr("");
            Section().State = kSectionMissing;
            return false;
        }
        Section().SetTextStr(it->second);
        Section().State = kSectionExists;
        return true;
    }
    void DeleteSection(const std::string& Path) override
    {
        // The base class empties the section in memory, in the cache and as the current one; the
        // erase below removes the stored text. Both are needed, or the old values would survive on
        // one side.
        TCustomSettings::DeleteSection(Path);
        ++Deletes;
        Store.erase(FoldCase(Path));
    }
    // Reports no sections, so tree tests look at the cache and not at Store.
    void GetTree(const std::string&, TStringList&, bool) override {}

    std::string Stored(const std::string& Path) const
    {
        const auto it = Store.find(FoldCase(Path));
        return it == Store.end() ? "<none>" : it->second;
    }
};

TEST(SettingsPathTest, ExpandPath)
{
    // Each leading ".." removes one name, and no backslash is needed after it: "....x" on "A\B\C"
    // removes C and B and gives "A\x". More steps than names end at the root "\".
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    } cases[] = {
        {"A\\B", "", "A\\B"},
        {"A\\B\\", ".", "A\\B"},
        {"A\\B", "\\X\\Y", "\\X\\Y"},
        {"A\\B", "\\", "\\"},
        {"A\\B", ".\\X", "A\\B\\X"},
        {"A\\B", "X\\", "A\\B\\X"},
        {"", "X", "X"},
        {"", "", ""},
        {"A\\B\\C", "..\\D", "A\\B\\D"},
        {"A\\B\\C\\", "..\\..\\D", "A\\D"}, // each ".." removes one name
        {"A\\B\\C", "..\\..\\..\\D", "\\D"},
        {"A\\B\\C", "..\\..\\..\\..\\D", "\\D"},
        {"A\\B", "..", "A"},
        {"A\\B", "..x", "A\\x"}, // "..x" keeps the "x"
        {"A\\B\\C", "....x", "A\\x"},
        {"\\A", "..", "\\"},
        {"\\A\\B", "..\\C", "\\A\\C"},
        {"", "..\\X", "\\X"},
        {"A", ".x", "A\\.x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TCustomSettings::ExpandPath(c.base, c.path), c.expected)
            << "'" << c.base << "' + '" << c.path << "'";
}

TEST(SettingsPathTest, SplitPathAndRoot)
{
    // The folder part keeps its trailing backslash, so joining both parts gives the path back.
    EXPECT_EQ(TCustomSettings::SplitPath("A\\B\\C"), (std::pair<std::string, std::string>{"A\\B\\", "C"}));
    EXPECT_EQ(TCustomSettings::SplitPath("\\C"), (std::pair<std::string, std::string>{"\\", "C"}));
    EXPECT_EQ(TCustomSettings::SplitPath("C"), (std::pair<std::string, std::string>{"", "C"}));
    EXPECT_EQ(TCustomSettings::SplitPath("A\\"), (std::pair<std::string, std::string>{"A\\", ""}));

    TMemorySettings s;
    EXPECT_EQ(s.RootPath(), "");
    // No section has been opened yet.
    EXPECT_TRUE(s.Invalid());
    s.SetRootPath("Users\\Bob");
    EXPECT_EQ(s.RootPath(), "Users\\Bob\\");
    s.OpenSection("Grid");
    EXPECT_EQ(s.CurrentPath(), "Users\\Bob\\Grid");
    // Relative paths start from the root path and not from the current section: "Users\Bob\" with
    // "..\Ann\Grid" gives "Users\Ann\Grid". The empty path below is the exception and means the
    // current section.
    EXPECT_EQ(s.FullPath("..\\Ann\\Grid"), "Users\\Ann\\Grid");
    EXPECT_EQ(s.FullPath("\\Abs"), "\\Abs");
    EXPECT_EQ(s.FullPath(""), "Users\\Bob\\Grid");
    // A relative root is resolved against the old root.
    s.SetRootPath("..\\Ann");
    EXPECT_EQ(s.RootPath(), "Users\\Ann\\");
    EXPECT_EQ(s.CurrentSectionName(), "") << "a root change forgets the current section";
    EXPECT_TRUE(s.Invalid());
}

TEST(CustomSettingsTest, ValuePathsOpenTheirSection)
{
    TMemorySettings s;
    s.Store["options"] = "Server=Shost\r\n";
    s.Store["grid\\cols"] = "Width=I10\r\n";
    EXPECT_EQ(s.ReadValue("Options\\Server"), Variant("host"));
    EXPECT_EQ(s.Reads, 1);
    EXPECT_EQ(s.ReadValue("Server"), Variant("host")) << "a bare name reads the current section";
    EXPECT_EQ(s.Reads, 1) << "without reading it again";
    // The last backslash separates the value name, so "Grid\Cols" is opened and "Width" is read
    // from it.
    EXPECT_EQ(s.ReadValue("Grid\\Cols\\Width"), Variant(10));
    EXPECT_EQ(s.CurrentSectionName(), "Grid\\Cols");
    // A missing section reads like a missing value and raises nothing.
    EXPECT_TRUE(s.ReadValue("Nowhere\\X").IsNull());
    EXPECT_EQ(s.ReadValueDef("Nowhere\\X", Variant(3)), Variant(3));
    // Switches to Options first; the change then stays in the working section until the save.
    s.WriteValue("Options\\Port", Variant(24780));
    s.SaveCurrentSection();
    EXPECT_EQ(s.Stored("Options"), "Server=Shost\r\nPort=I24780\r\n");
    s.DeleteValue("Options\\Server");
    s.SaveCurrentSection();
    EXPECT_EQ(s.Stored("Options"), "Port=I24780\r\n");
    // "\X" with the folder "\" alone.
    s.WriteValue("\\Top", Variant(true));
    // The section "\" is stored under its own name, not under an empty one.
    s.SaveCurrentSection();
    EXPECT_EQ(s.Stored("\\"), "Top=B1\r\n");
}

TEST(CustomSettingsTest, UnchangedSectionIsNotWritten)
{
    TMemorySettings s;
    s.OpenSection("A");
    s.Section().WriteValue("x", Variant(1));
    s.SaveCurrentSection();
    EXPECT_EQ(s.Writes, 1);
    s.OpenSection("A");
    s.Section().WriteValue("x", Variant(1));
    s.SaveCurrentSection();
    EXPECT_EQ(s.Writes, 1) << "writing an unchanged value leaves the section unmodified";
}

TEST(CustomSettingsTest, EmptiedSectionIsDeleted)
{
    TMemorySettings s;
    s.Store["a"] = "x=S1\r\n";
    ASSERT_TRUE(s.OpenSection("A"));
    // Removes the only value. The save then deletes the section instead of writing an empty text.
    s.Section().DeleteValue("x");
    s.SaveCurrentSection();
    EXPECT_EQ(s.Deletes, 1);
    EXPECT_EQ(s.Stored("A"), "<none>");
    EXPECT_EQ(s.Section().State, kSectionMissing);
    EXPECT_FALSE(s.OpenSection("A"));
}

TEST(CustomSettingsTest, CacheNoneWritesThrough)
{
    TMemorySettings s;
    EXPECT_FALSE(s.OpenSection("A"));
    EXPECT_EQ(s.Section().State, kSectionMissing);
    s.Section().WriteValue("v", Variant(1));
    // Without a cache the save goes straight to the back end.
    s.SaveCurrentSection();
    EXPECT_EQ(s.Stored("A"), "v=I1\r\n");
    s.OpenSection("B");
    s.OpenSection("A");
    // A, B and A again make three; the save itself reads nothing.
    EXPECT_EQ(s.Reads, 3) << "every open of another section reads";
    EXPECT_EQ(s.CachedCount(), 0);
}

TEST(CustomSettingsTest, CacheReadServesKnownSectionsFromMemory)
{
    TMemorySettings s;
    s.SetCacheType(ctRead);
    s.Store["a"] = "v=I1\r\n";
    EXPECT_TRUE(s.OpenSection("A"));
    s.Section().WriteValue("v", Variant(2));
    s.SaveCurrentSection();
    EXPECT_EQ(s.Stored("A"), "v=I2\r\n") << "ctRead writes through";
    EXPECT_FALSE(s.OpenSection("B"));
    // Cache lookups fold the path too, so "a" finds the section opened as "A".
    EXPECT_TRUE(s.OpenSection("a"));
    EXPECT_FALSE(s.OpenSection("b")) << "a cached missing section still does not exist";
    // One read for A and one for B. That B is missing is remembered as well, so its second open
    // costs no read.
    EXPECT_EQ(s.Reads, 2) << "later opens are served from memory";
    s.OpenSection("A");
    EXPECT_EQ(s.Section().ReadValue("v"), Variant(2));
}

TEST(CustomSettingsTest, CacheReadWriteKeepsChangesUntilFlush)
{
    TMemorySettings s;
    s.SetCacheType(ctReadWrite);
    s.OpenSection("A");
    s.Section().WriteValue("v", Variant("new"));
    s.SaveCurrentSection();
    s.OpenSection("B");
    s.Section().WriteValue("w", Variant(1));
    s.SaveCurrentSection();
    // With ctReadWrite two saves have been made, yet nothing has reached the store.
    EXPECT_EQ(s.Writes, 0) << "saves only reach the cache";
    EXPECT_TRUE(s.OpenSection("A"));
    EXPECT_EQ(s.Section().ReadValue("v"), Variant("new"));
    s.FlushCache();
    // A flush also drops the current section, so it must be opened again before further use.
    EXPECT_TRUE(s.Invalid());
    EXPECT_EQ(s.Writes, 2);
    EXPECT_EQ(s.Stored("A"), "v=Snew\r\n");
    EXPECT_EQ(s.Stored("B"), "w=I1\r\n");
    s.FlushCache();
    EXPECT_EQ(s.Writes, 2) << "a flushed section is no longer pending";

    // Freed without a flush: the change is lost.
    {
        TMemorySettings t;
        t.SetCacheType(ctReadWrite);
        t.Store = s.Store;
        t.OpenSection("A");
        t.Section().WriteValue("v", Variant("lost"));
        t.SaveCurrentSection();
        // t.Store ends with t, so it is copied out first. It still holds the old text because the
        // save went to the cache alone.
        s.Store = t.Store;
    }
    EXPECT_EQ(s.Stored("A"), "v=Snew\r\n");
}

// Switching sections caches the working section as it is, saved or not: an abandoned edit comes
// back on the next open and is written by a later save.
TEST(CustomSettingsTest, CacheKeepsAbandonedEdits)
{
    TMemorySettings s;
    s.SetCacheType(ctRead);
    s.Store["a"] = "v=I1\r\n";
    s.OpenSection("A");
    s.Section().WriteValue("v", Variant(99)); // never saved
    // Leaving A puts the working section with 99 into the cache, although it was never saved.
    s.OpenSection("B");
    s.OpenSection("A");
    EXPECT_EQ(s.Section().ReadValue("v"), Variant(99));
    EXPECT_EQ(s.Stored("A"), "v=I1\r\n");
    // This save needs no new edit: the change came back from the cache still marked as unsaved.
    s.SaveCurrentSection();
    EXPECT_EQ(s.Stored("A"), "v=I99\r\n");
}

TEST(CustomSettingsTest, SaveUnderAnotherPath)
{
    TMemorySettings s;
    s.SetCacheType(ctReadWrite);
    s.Store["a"] = "v=I1\r\n";
    s.OpenSection("A");
    EXPECT_EQ(s.Section().State, kSectionExists);
    s.Section().WriteValue("v", Variant(2));
    // The target becomes the current section, and the edited value goes there; the stored A keeps
    // 1.
    s.SaveSection("Copy");
    EXPECT_EQ(s.Section().State, kSectionNew) << "the cache has no copy of the target";
    EXPECT_EQ(s.CurrentSectionName(), "Copy");
    s.FlushCache();
    EXPECT_EQ(s.Stored("Copy"), "v=I2\r\n");
    EXPECT_EQ(s.Stored("A"), "v=I1\r\n");
    ASSERT_NE(s.FindCached("copy"), nullptr);
    // The flush wrote the section, so its cached copy moves from new to existing.
    EXPECT_EQ(s.FindCached("copy")->State, kSectionExists);
}

// A section that failed to read is never saved, cached or flushed, and the store reads the
// current section again afterwards.
TEST(CustomSettingsTest, FailedReadBlocksSavingAndFlushing)
{
    for (const TCacheType cache : {ctNone, ctRead, ctReadWrite}) {
        SCOPED_TRACE(cache);
        TMemorySettings s;
        s.SetCacheType(cache);
        s.Store["good"] = "g=S1\r\n";
        s.Store["bad"] = "b=Soriginal\r\n";
        s.FailRead.insert("bad");
        // Opened first so that the return to it after the failure can be checked.
        ASSERT_TRUE(s.OpenSection("Good"));
        try {
            s.OpenSection("Bad");
            ADD_FAILURE() << "no exception";
        } catch (const ESettingsError& e) {
            // The back end's own message comes first, then a carriage return and the path as the
            // caller wrote it.
            EXPECT_EQ(e.Message(), "bad sector\rUnable to load section 'Bad'");
        }
        EXPECT_EQ(s.Section().State, kSectionReadFailed);
        // The edit and the three ways to save it below must have no effect; otherwise a partly
        // read section could replace the good stored one.
        s.Section().WriteValue("b", Variant("overwrite"));
        s.SaveCurrentSection();
        s.SaveSection("Bad");
        s.FlushCache();
        EXPECT_EQ(s.Writes, 0);
        EXPECT_EQ(s.Stored("Bad"), "b=Soriginal\r\n");
        EXPECT_EQ(s.FindCached("Bad"), nullptr);
        // The previous section is read again, not taken from the half-read working section.
        ASSERT_TRUE(s.OpenSection("Good"));
        EXPECT_EQ(s.Section().Text(), "g=S1\r\n");
        EXPECT_TRUE(s.Section().ReadValue("half").IsNull());
        // A later good read replaces the failed state.
        s.FailRead.clear();
        ASSERT_TRUE(s.OpenSection("Bad"));
        EXPECT_EQ(s.Section().State, kSectionExists);
        s.Section().WriteValue("b", Variant("fixed"));
        s.SaveCurrentSection();
        // With ctReadWrite the save above stops at the cache, so the flush is what writes it.
        s.FlushCache();
        EXPECT_EQ(s.Stored("Bad"), "b=Sfixed\r\n");
    }
}

TEST(CustomSettingsTest, FailedFlushLeavesLaterSectionsPending)
{
    TMemorySettings s;
    s.SetCacheType(ctReadWrite);
    // Sections are flushed in the order in which they were first cached, not by name: sorted by
    // name, Three would be written before Two.
    for (const char* name : {"One", "Two", "Three"}) {
        s.OpenSection(name);
        s.Section().WriteValue("v", Variant(name));
        s.SaveCurrentSection();
    }
    s.FailWrite.insert("two");
    try {
        // Stops at the first failure: One is already written and no longer pending, while Two and
        // Three remain for the next flush.
        s.FlushCache();
        ADD_FAILURE() << "no exception";
    } catch (const ESettingsError& e) {
        EXPECT_EQ(e.Message(), "disk full\rUnable to save section 'Two'");
    }
    EXPECT_TRUE(s.Invalid());
    EXPECT_EQ(s.Stored("One"), "v=SOne\r\n");
    EXPECT_EQ(s.Stored("Two"), "<none>");
    EXPECT_EQ(s.Stored("Three"), "<none>");
    EXPECT_FALSE(s.FindCached("One")->Pending);
    EXPECT_TRUE(s.FindCached("Two")->Pending);
    EXPECT_TRUE(s.FindCached("Three")->Pending);
    s.FailWrite.clear();
    s.FlushCache();
    EXPECT_EQ(s.Stored("Two"), "v=STwo\r\n");
    EXPECT_EQ(s.Stored("Three"), "v=SThree\r\n");
    // One from the first flush and two from the second; the failed attempt is not counted, and One
    // is not written again.
    EXPECT_EQ(s.Writes, 3);
}

TEST(CustomSettingsTest, FailedSaveNamesTheSection)
{
    TMemorySettings s;
    s.FailWrite.insert("x");
    s.OpenSection("X");
    s.Section().WriteValue("v", Variant(1));
    try {
        // Without a cache the error appears at the save itself and not later at a flush.
        s.SaveCurrentSection();
        ADD_FAILURE() << "no exception";
    } catch (const ESettingsError& e) {
        EXPECT_EQ(e.Message(), "disk full\rUnable to save section 'X'");
    }
}

TEST(CustomSettingsTest, DeleteSectionAndLevelEmptyTheCache)
{
    TMemorySettings s;
    s.SetCacheType(ctReadWrite);
    // TX begins with the same letter as T but does not lie below it, so it must survive the
    // deletion of the level T.
    for (const char* name : {"T", "T\\A", "T\\A\\B", "TX"}) {
        s.OpenSection(name);
        s.Section().WriteValue("v", Variant(1));
        s.SaveCurrentSection();
    }
    s.OpenSection("T\\A\\B");
    s.DeleteSection("T\\A\\B"); // the current section
    EXPECT_EQ(s.Section().Count(), 0);
    EXPECT_EQ(s.Section().State, kSectionMissing);
    EXPECT_FALSE(s.Section().Pending);
    // The cached copy stays in place but is emptied, so it can no longer bring the old values
    // back.
    EXPECT_EQ(s.FindCached("T\\A\\B")->Count(), 0);
    s.DeleteLevel("T");
    EXPECT_EQ(s.FindCached("T")->Count(), 0);
    EXPECT_EQ(s.FindCached("T\\A")->Count(), 0);
    EXPECT_EQ(s.FindCached("TX")->Count(), 1) << "only the tree below the path";
    s.FlushCache();
    EXPECT_EQ(s.Stored("TX"), "v=I1\r\n");
    EXPECT_EQ(s.Stored("T"), "<none>");
}

TEST(CustomSettingsTest, CopyAndMoveTreeActOnTheCache)
{
    TMemorySettings s;
    s.SetCacheType(ctRead);
    for (const char* name : {"Src", "Src\\Sub", "Dst\\Src", "Dst\\Src\\Old"}) {
        s.OpenSection(name);
        s.Section().WriteValue("n", Variant(name));
        s.SaveCurrentSection();
    }
    // Makes a section inside the destination current, which the copy must then invalidate.
    s.OpenSection("Dst\\Src\\Old");
    // The trailing backslash means "into this folder": the target is "Dst\Src". Cached sections
    // there are dropped, as they no longer match the store after a copy.
    s.CopyTree("Src", "Dst\\");
    EXPECT_TRUE(s.Invalid()) << "the current section lay in the destination";
    EXPECT_EQ(s.FindCached("Dst\\Src"), nullptr);
    EXPECT_EQ(s.FindCached("Dst\\Src\\Old"), nullptr);
    ASSERT_NE(s.FindCached("Src\\Sub"), nullptr);

    s.OpenSection("Src\\Sub");
    // Cached sections move along under their new paths with their content unchanged, which is why
    // "n" still holds the old name below.
    s.RenameSection("Src", "Moved\\New");
    EXPECT_TRUE(s.Invalid());
    EXPECT_EQ(s.FindCached("Src"), nullptr);
    ASSERT_NE(s.FindCached("Moved\\New\\Sub"), nullptr);
    EXPECT_EQ(s.FindCached("Moved\\New\\Sub")->ReadValue("n"), Variant("Src\\Sub"));
    ASSERT_NE(s.FindCached("Moved\\New"), nullptr);

    TMemorySettings none;
    none.OpenSection("A");
    // A is the current section here, and without a cache it stays usable.
    none.MoveTree("A", "B");
    EXPECT_FALSE(none.Invalid()) << "ctNone: nothing happens";
}

TEST(CustomSettingsTest, StoreSectionKeepsTheOpenedState)
{
    TMemorySettings s;
    s.Store["t"] = "old=S1\r\n";
    // A separate section that belongs to no store.
    TSettingsSection src;
    src.WriteValue("a", Variant(1));
    // Replaces the stored content as a whole: "old" is gone and not merged with "a".
    s.StoreSection(src, "T");
    EXPECT_EQ(s.Stored("T"), "a=I1\r\n");
    EXPECT_EQ(s.Section().State, kSectionExists);
}

} // namespace
} // namespace kastelo::test
