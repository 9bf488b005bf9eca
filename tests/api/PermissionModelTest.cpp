// The permission vocabulary: names and ids, display texts, validity.
#include <gtest/gtest.h>

#include "api/PermissionModel.h"
#include "tests/support/ErrorText.h"

namespace kastelo::api
{
namespace
{

using test::MessageOf;

// Pins the permission tables and the functions that translate between script names, numeric ids
// and display texts. An id is a base right plus an optional scope: 356, 612 and 1380 are right 100
// plus 256, 512 and 1280. The tests cover the tables, both directions of translation, and which
// ids are valid on a database, a folder or a record.
TEST(PermissionModel, Tables)
{
    EXPECT_EQ(SystemRights().size(), 5u);
    EXPECT_EQ(DatabaseRights().size(), 15u);
    EXPECT_STREQ(DatabaseRights()[7].ApiName, "export");
    EXPECT_EQ(DatabaseRights()[7].Id, 110);
}

// Names match without regard to case or to blanks at the ends and around the colon: " ACCESS :
// records" gives 612.
TEST(PermissionModel, NamesToIds)
{
    struct Case {
        const char* Name;
        int Id;
    } cases[] = {{"Access:Folders ", 356}, {"access:this", 1380}, {" ACCESS : records", 612},
                 {"owner:this", 1381},     {"insert:this", 1391}, {"view-protected", 114}};
    for (const auto& c : cases)
        EXPECT_EQ(PermissionIdOfName(c.Name, DatabaseRights()), c.Id) << c.Name;
    EXPECT_EQ(PermissionIdOfName("Sys-Admin", SystemRights()), 1);
    // The error quotes just the part that failed: the scope when the right before the colon is
    // known, the whole text when there is no colon.
    EXPECT_EQ(MessageOf([] { PermissionIdOfName("access:child", DatabaseRights()); }),
              "Invalid value \"child\".");
    EXPECT_EQ(MessageOf([] { PermissionIdOfName("acces", DatabaseRights()); }), "Invalid value \"acces\".");
    EXPECT_EQ(MessageOf([] { PermissionIdOfName("web", SystemRights()); }), "Invalid value \"web\".");
}

TEST(PermissionModel, IdsToNamesAndTexts)
{
    EXPECT_EQ(PermissionNameOfId(612, DatabaseRights(), TPermObject::Folder), "access:records");
    EXPECT_EQ(PermissionNameOfId(612, DatabaseRights(), TPermObject::Database), "access:records");
    // On a record the child-records scope goes unnamed, so 612 reads as plain "access".
    EXPECT_EQ(PermissionNameOfId(612, DatabaseRights(), TPermObject::Record), "access");
    EXPECT_EQ(PermissionNameOfId(999, DatabaseRights(), TPermObject::Folder), "?");
    EXPECT_EQ(PermissionDisplayText(1380), "Access (This folder only)");
    EXPECT_EQ(PermissionDisplayText(356), "Access (Child folders)");
    EXPECT_EQ(PermissionDisplayText(113 | kScopeRecords), "Delete data (Child records)");
    EXPECT_EQ(PermissionDisplayText(5), "Access via API");
    // An id without a display text shows as its number, whereas the name lookup above gives "?".
    EXPECT_EQ(PermissionDisplayText(107), "107");
    EXPECT_EQ(ActionName(1), "allow");
    EXPECT_EQ(ActionName(2), "deny");
    EXPECT_EQ(ActionName(3), "?");
    EXPECT_EQ(MainAccessRight(false, TPermObject::Record), 100);
    EXPECT_EQ(MainAccessRight(true, TPermObject::Folder), 1380);
    EXPECT_EQ(MainAccessRight(true, TPermObject::Record), 612);
}

// Scope and object both count: 612 holds on a record but 1380 does not, and 114 is refused with
// either scope tried. Ids 1 (a system right) and 107 fail on all three objects.
TEST(PermissionModel, Validity)
{
    struct Case {
        int Id;
        bool Database, Folder, Record;
    } cases[] = {
        {100, true, true, true},
        {1380, true, true, false},
        {612, true, true, true},
        {102, true, false, false},
        {106, true, false, false},
        {111, true, true, false},
        {111 | kScopeRecords, true, true, false},
        {114, true, true, true},
        {114 | kScopeRecords, false, false, false},
        {114 | kScopeThis, false, false, false},
        {112 | kScopeRecords, true, true, true},
        {107, false, false, false},
        {1, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidRight(c.Id, TPermObject::Database), c.Database) << c.Id;
        EXPECT_EQ(IsValidRight(c.Id, TPermObject::Folder), c.Folder) << c.Id;
        EXPECT_EQ(IsValidRight(c.Id, TPermObject::Record), c.Record) << c.Id;
    }
}

} // namespace
} // namespace kastelo::api
