/*
 * Replays a change log recorded in one dataset onto a second one and checks that the second ends
 * up with the same rows, or stays as it was when a step fails. Each test loads both sides with
 * equal base rows first, then edits the client, so that the delta holds just the client's changes.
 * The delta is read back through TDeltaReader or handed to ApplyDelta, and Rows turns a dataset
 * into text for the comparison.
 */
#include "platform/db/ApplyDelta.h"

#include <gtest/gtest.h>

#include "tests/platform/db/DbTestUtil.h"

namespace kastelo
{
namespace
{

using namespace kastelo::test;

// All rows with all values, in id order, as text.
std::vector<std::string> Rows(TClientDataSet& ds)
{
    // Sorting by id makes two datasets comparable whatever order they held before. The order stays
    // set and the cursor is left at the end.
    ds.SetIndexFieldNames("id");
    std::vector<std::string> out;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        std::string r;
        for (int i = 0; i < ds.FieldCount(); ++i)
            r += (ds.Fields(i).IsNull() ? "<null>" : ds.Fields(i).AsString()) + "|";
        out.push_back(r);
    }
    return out;
}

TEST(ApplyDelta, ServerCopyEndsWithTheClientsRows)
{
    // Five logged changes become four delta entries: the insert of row 6 and its later edit count
    // as one, and entries follow the order in which rows were first touched.
    TClientDataSet client;
    MakePeople(client);
    TClientDataSet server;
    server.SetData(client.Data()); // the original packet

    client.Locate("id", {I(2)});
    client.Edit();
    client.FieldByName("city").SetAsString("Rome");
    client.FieldByName("score").Clear();
    client.Post();
    client.Locate("id", {I(3)});
    client.Delete();
    AddRow(client, {I(6), S("fay"), N(), D(7.25)});
    client.Locate("id", {I(6)});
    client.Edit();
    client.FieldByName("name").SetAsString("Fay"); // insert then edit: still one insert
    client.Post();
    client.Locate("id", {I(1)});
    client.Edit();
    client.FieldByName("id").SetAsInteger(10); // the key itself changes
    client.Post();

    const Variant delta = client.Delta();
    const TDeltaReader reader(delta);
    ASSERT_EQ(reader.Count(), 4);
    EXPECT_EQ(reader.UpdateKind(0), TUpdateKind::ukModify);
    EXPECT_EQ(reader.OldValue(0, "id").Int(), 2);
    EXPECT_EQ(reader.NewValue(0, "id").Int(), 2); // unchanged: the old value
    EXPECT_FALSE(reader.FieldChanged(0, "name"));
    EXPECT_TRUE(reader.FieldChanged(0, "score"));
    EXPECT_TRUE(reader.NewValue(0, "score").IsNull());
    EXPECT_EQ(reader.UpdateKind(1), TUpdateKind::ukDelete);
    EXPECT_EQ(reader.OldValue(1, "name").Text(), "carl");
    EXPECT_TRUE(reader.NewValue(1, "name").IsNull());
    EXPECT_EQ(reader.UpdateKind(2), TUpdateKind::ukInsert);
    EXPECT_EQ(reader.NewValue(2, "name").Text(), "Fay");
    EXPECT_EQ(reader.UpdateKind(3), TUpdateKind::ukModify);
    EXPECT_EQ(reader.NewValue(3, "id").Int(), 10);

    // With logging off the applied rows become base data, which is why ChangeCount is 0 below.
    server.SetLogChanges(false);
    server.SetFilter("id=5"); // a filtered model still finds every row
    server.SetFiltered(true);
    EXPECT_EQ(ApplyDelta(server, delta, "id"), 4);
    EXPECT_TRUE(server.Filtered());
    server.SetFiltered(false);
    EXPECT_EQ(server.ChangeCount(), 0);
    EXPECT_EQ(Rows(server), Rows(client));
    // Five rows, less row 3, plus row 6.
    EXPECT_EQ(server.RecordCount(), 5);
}

TEST(ApplyDelta, MissingRowUndoesEverything)
{
    TClientDataSet client;
    MakePeople(client);
    TClientDataSet server;
    server.SetData(client.Data());
    server.SetLogChanges(false);
    const auto before = Rows(server);

    AddRow(client, {I(7), S("g"), N(), N()});
    client.Locate("id", {I(4)});
    client.Delete();
    // Someone else removed row 4 on the server meanwhile.
    server.Locate("id", {I(4)});
    // Logging is off on the server, so this delete leaves no log entry.
    server.Delete();
    const auto afterOther = Rows(server);
    try {
        // The insert of row 7 comes first in the delta and succeeds; the delete of row 4 then
        // finds no row.
        ApplyDelta(server, client.Delta(), "id");
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), kRecordChangedMessage);
    }
    EXPECT_EQ(Rows(server), afterOther); // the insert was rolled back
    // The caller's logging setting must survive the failure too.
    EXPECT_FALSE(server.LogChanges());
    EXPECT_NE(before, afterOther);
}

TEST(ApplyDelta, NullDeltaAndBadKeys)
{
    TClientDataSet server;
    MakePeople(server);
    EXPECT_EQ(ApplyDelta(server, Variant::Null(), "id"), 0);
    TClientDataSet client;
    client.SetData(server.Data());
    AddRow(client, {I(8), S("h"), N(), N()});
    EXPECT_THROW(ApplyDelta(server, client.Delta(), "nope"), EDatabaseError);
    EXPECT_THROW(ApplyDelta(server, client.Delta(), ""), EDatabaseError);
    EXPECT_THROW(TDeltaReader(VarByteArrayOf(std::string_view("xx"))), EDataPacketError);
    // Logging model: the applied rows stay in its change log.
    EXPECT_EQ(ApplyDelta(server, client.Delta(), "id"), 1);
    // The three refused calls above added nothing to the log.
    EXPECT_EQ(server.ChangeCount(), 1);
}

} // namespace
} // namespace kastelo
