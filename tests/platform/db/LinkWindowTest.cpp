// The data link's record window, lookup fields and key search on the current index.
#include <gtest/gtest.h>

#include "platform/db/DataSource.h"
#include "tests/platform/db/DbTestUtil.h"

namespace kastelo
{
namespace
{

using namespace test;

// Records what the link was told.
class RecordingLink : public TDataLink
{
public:
    std::vector<int> Scrolls;
    int Changes = 0;

protected:
    void DataSetScrolled(int Distance) override { Scrolls.push_back(Distance); }
    void DataSetChanged() override { ++Changes; }
};

void MakeRows(TClientDataSet& ds, int n)
{
    ds.FieldDefs().Add("id", TFieldType::ftInteger);
    ds.FieldDefs().Add("name", TFieldType::ftString, 20);
    ds.CreateDataSet();
    for (int i = 1; i <= n; ++i)
        AddRow(ds, {I(i), S("r" + std::to_string(100 - i))});
    ds.First();
}

TEST(LinkWindow, FollowsTheCursorAndReportsItsOwnShift)
{
    TClientDataSet ds;
    MakeRows(ds, 20);
    TDataSource src(&ds);
    RecordingLink link;
    link.SetBufferCount(5);
    link.SetDataSource(&src);
    EXPECT_EQ(link.FirstRecord(), 0);
    EXPECT_EQ(link.ActiveRecord(), 0);
    EXPECT_EQ(link.RecordCount(), 5);
    ds.MoveBy(3); // inside the window: no shift
    EXPECT_EQ(link.ActiveRecord(), 3);
    ds.MoveBy(3); // two beyond: the window moves by 2, the cursor in the last row
    EXPECT_EQ(link.FirstRecord(), 2);
    EXPECT_EQ(link.ActiveRecord(), 4);
    ds.Last();
    EXPECT_EQ(link.FirstRecord(), 15);
    EXPECT_EQ(link.RecordCount(), 5);
    ds.First();
    EXPECT_EQ(link.FirstRecord(), 0);
    EXPECT_EQ(link.Scrolls, (std::vector<int>{0, 2, 13, -15}));
    // Moving through the link is marked; the window rows are read without moving.
    EXPECT_EQ(link.MoveBy(2), 2);
    EXPECT_FALSE(link.MovingDataSet());
    link.SetActiveRecord(4);
    EXPECT_EQ(ds.FieldByName("id").AsInteger(), 5);
    link.SetActiveRecord(-1);
    EXPECT_EQ(ds.FieldByName("id").AsInteger(), 3);
    // Deleting keeps the current record's buffer row where the records allow it.
    ds.Delete();
    EXPECT_EQ(link.ActiveRecord(), 2);
    EXPECT_EQ(link.RecordCount(), 5);
    // A window near the end is filled from above.
    ds.SetRecNo(17);
    link.SetBufferCount(10);
    ds.Resync();
    EXPECT_EQ(link.FirstRecord() + link.RecordCount(), 19);
    EXPECT_EQ(link.RecordCount(), 10);
    // An inserted record counts at its place.
    ds.SetRecNo(5);
    const int active = link.ActiveRecord();
    ds.Insert();
    EXPECT_EQ(link.DataSetRows(), 20);
    EXPECT_EQ(link.DataSetPosition(), 4);
    EXPECT_EQ(link.ActiveRecord(), active);
    link.SetActiveRecord(active + 1); // the record that was current shows below the new one
    EXPECT_EQ(ds.FieldByName("id").AsInteger(), 6);
    link.SetActiveRecord(-1);
    ds.Cancel();
}

TEST(LinkWindow, LockedLinkKeepsItsWindow)
{
    TClientDataSet ds;
    MakeRows(ds, 20);
    TDataSource src(&ds);
    RecordingLink link;
    link.SetBufferCount(5);
    link.SetDataSource(&src);
    link.Lock();
    ds.SetRecNo(15);
    EXPECT_EQ(link.FirstRecord(), 0);
    EXPECT_TRUE(link.Scrolls.empty());
    link.Unlock();
    link.SyncWindow();
    EXPECT_EQ(link.FirstRecord(), 10);
    EXPECT_EQ(link.ActiveRecord(), 4);
}

TEST(LookupField, ValueFromTheLookupDatasetAndCache)
{
    TClientDataSet users;
    users.FieldDefs().Add("user_id", TFieldType::ftInteger);
    users.FieldDefs().Add("user_name", TFieldType::ftString, 20);
    users.CreateDataSet();
    AddRow(users, {I(1), S("anna")});
    AddRow(users, {I(2), S("bert")});
    TClientDataSet recs;
    recs.AddField<TIntegerField>("rec_id");
    recs.AddField<TIntegerField>("owner_id");
    auto& owner = recs.AddField<TStringField>("owner", 20, TFieldKind::fkLookup);
    owner.SetLookupDataSet(&users);
    owner.SetKeyFields("owner_id");
    owner.SetLookupKeyFields("user_id");
    owner.SetLookupResultField("user_name");
    recs.FieldDefs().Add("rec_id", TFieldType::ftInteger);
    recs.FieldDefs().Add("owner_id", TFieldType::ftInteger);
    recs.CreateDataSet();
    AddRow(recs, {I(10), I(2)});
    AddRow(recs, {I(11), I(7)});
    AddRow(recs, {I(12), N()});
    recs.First();
    EXPECT_EQ(owner.AsString(), "bert");
    EXPECT_FALSE(owner.CanModify());
    EXPECT_EQ(owner.LookupKeyField(), &recs.FieldByName("owner_id"));
    recs.Next();
    EXPECT_TRUE(owner.IsNull()); // no such user
    recs.Next();
    EXPECT_TRUE(owner.IsNull()); // no key
    // With the cache a changed lookup dataset shows only after a refresh of the list.
    owner.SetLookupCache(true);
    recs.First();
    EXPECT_EQ(owner.AsString(), "bert");
    users.Locate("user_id", {I(2)});
    users.Edit();
    users.FieldByName("user_name").SetAsString("berta");
    users.Post();
    EXPECT_EQ(owner.AsString(), "bert");
    owner.RefreshLookupList();
    EXPECT_EQ(owner.AsString(), "berta");
}

TEST(KeySearch, FindKeyAndFindNearestOnTheCurrentIndex)
{
    TClientDataSet ds;
    MakeRows(ds, 10);                                     // names r99 .. r90
    EXPECT_THROW(ds.FindKey({S("r95")}), EDatabaseError); // no index
    ds.AddIndex("byName", "name", ixCaseInsensitive);
    ds.SetIndexName("byName");
    EXPECT_TRUE(ds.FindKey({S("R95")}));
    EXPECT_EQ(ds.FieldByName("id").AsInteger(), 5);
    EXPECT_FALSE(ds.FindKey({S("r955")}));
    EXPECT_EQ(ds.FieldByName("id").AsInteger(), 5); // unchanged
    ds.FindNearest({S("r945")});
    EXPECT_EQ(ds.FieldByName("name").AsString(), "r95");
    ds.FindNearest({S("zzz")});
    EXPECT_EQ(ds.RecNo(), 10); // the last record
    // Descending and integer keys given as text.
    ds.AddIndex("byIdDesc", "id", ixDescending);
    ds.SetIndexName("byIdDesc");
    EXPECT_TRUE(ds.FindKey({S("3")}));
    EXPECT_EQ(ds.RecNo(), 8);
    ds.FindNearest({I(0)});
    EXPECT_EQ(ds.RecNo(), 10);
}

} // namespace
} // namespace kastelo
