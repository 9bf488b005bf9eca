/*
 * Checks the in-memory store through one TMemorySettings object per test. Each test edits the
 * working section, saves it and then opens another path, so a later hit must come from what the
 * store kept and not from the working copy.
 */
#include "core/settings/MemorySettings.h"

#include <gtest/gtest.h>

namespace kastelo::test
{
namespace
{

TEST(MemorySettingsTest, SectionsAreKeptWithTheirTypesUntilDeleted)
{
    TMemorySettings s;
    EXPECT_FALSE(s.OpenSection("Grid"));
    EXPECT_EQ(s.Section().State, kSectionMissing);
    s.Section().WriteValue("Cols", Variant(4));
    s.Section().WriteValue("Ratio", Variant(0.25));
    s.Section().WriteValue("Shown", Variant(true));
    s.SaveCurrentSection();
    s.OpenSection("Other"); // the working section now holds another one
    ASSERT_TRUE(s.OpenSection("GRID")) << "paths are matched without regard to case";
    EXPECT_EQ(s.Section().State, kSectionExists);
    EXPECT_EQ(s.Section().ReadValue("Cols"), Variant(4));
    EXPECT_EQ(s.Section().ReadValue("Ratio").VarType(), varDouble);
    EXPECT_EQ(s.Section().ReadValue("Shown"), Variant(true));
    s.Section().Clear();
    s.SaveCurrentSection();
    s.OpenSection("Other");
    EXPECT_FALSE(s.OpenSection("Grid")) << "an emptied section is deleted";
}

TEST(MemorySettingsTest, GetTreeListsSectionsBelow)
{
    TMemorySettings s;
    // "FoldersX\C" starts with the letters of "Folders" but lies outside it, so a plain prefix
    // comparison would list it by mistake.
    for (const char* path : {"Folders\\A", "Folders\\B", "Folders\\B\\Deep", "FoldersX\\C", "Other"}) {
        s.OpenSection(path);
        s.Section().WriteValue("v", Variant(1));
        s.SaveCurrentSection();
    }
    TStringList tree;
    s.GetTree("Folders", tree, true);
    EXPECT_EQ(tree.Text(), "Folders\\A\r\nFolders\\B\r\n");
    // The list is refilled, not appended to, and paths keep their stored spelling.
    s.GetTree("folders", tree, false);
    EXPECT_EQ(tree.Text(), "Folders\\A\r\nFolders\\B\r\nFolders\\B\\Deep\r\n");
}

} // namespace
} // namespace kastelo::test
