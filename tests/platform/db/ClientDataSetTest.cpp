/*
 * Pins down how TClientDataSet navigates, edits, sorts, filters, logs and serializes its rows.
 * Many tests start from the five rows of the People fixture, others build their own columns with
 * FieldDefs or AddField. A change follows one path: Edit, Insert or Append opens a pending row,
 * field setters fill it, and Post stores it and, while logging is on, adds it to the change log.
 * Field objects read the current row, so moving the cursor changes what they return. Data packs
 * rows together with the log, Delta packs the net changes alone, and RowsData packs the current
 * view without a log.
 */
#include "platform/db/ClientDataSet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "platform/db/DataPacket.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Wipe.h"
#include "tests/platform/db/DbTestUtil.h"

namespace kastelo
{
namespace
{

using namespace kastelo::test;
using V = std::vector<int>;
using packet::dsRecModified;
using packet::dsRecOrg;

// Gives each test a fresh dataset with columns id, name, city and score. The ids are 1 to 5 in
// load order; Bert (2) has a null city and Dora (4) a null score, and many expected lists below
// depend on this.
class People : public ::testing::Test
{
protected:
    void SetUp() override { MakePeople(ds); }
    TClientDataSet ds;
    // The field is looked up on each call, so a test keeps no reference across a reload.
    TField& id() { return ds.FieldByName("id"); }
    TField& name() { return ds.FieldByName("name"); }
};

// ---- navigation ----

TEST_F(People, Navigation)
{
    // One cursor move with the state expected after it. Arg matters only for moveby and recno.
    struct Step {
        const char* Op;
        int Arg;
        // Signed number of rows the cursor really travelled, which can be less than Arg asks for.
        int Moved;
        int RecNo;
        bool Bof, Eof;
    };
    // The steps form one walk: each starts where the one before ended. From row 4, moveby 5 can
    // travel only 1 row, so it stops at row 5 and raises Eof; later moveby -9 from row 4 travels
    // -3 and raises Bof.
    const Step steps[] = {
        {"first", 0, 0, 1, true, false},    {"next", 0, 1, 2, false, false},
        {"moveby", 2, 2, 4, false, false},  {"moveby", 5, 1, 5, false, true},
        {"next", 0, 0, 5, false, true},     {"prior", 0, -1, 4, false, false},
        {"moveby", -9, -3, 1, true, false}, {"last", 0, 0, 5, false, true},
        {"recno", 2, 0, 2, false, false},
    };
    for (const Step& s : steps) {
        int moved = 0;
        // Next and Prior are measured by the change in RecNo, while MoveBy reports its own
        // distance.
        const int before = ds.RecNo();
        if (!std::strcmp(s.Op, "first"))
            ds.First();
        else if (!std::strcmp(s.Op, "last"))
            ds.Last();
        else if (!std::strcmp(s.Op, "next")) {
            ds.Next();
            moved = ds.RecNo() - before;
        } else if (!std::strcmp(s.Op, "prior")) {
            ds.Prior();
            moved = ds.RecNo() - before;
        } else if (!std::strcmp(s.Op, "recno"))
            ds.SetRecNo(s.Arg);
        else
            moved = ds.MoveBy(s.Arg);
        EXPECT_EQ(moved, s.Moved) << s.Op << " " << s.Arg;
        EXPECT_EQ(ds.RecNo(), s.RecNo) << s.Op << " " << s.Arg;
        EXPECT_EQ(ds.Bof(), s.Bof) << s.Op << " " << s.Arg;
        EXPECT_EQ(ds.Eof(), s.Eof) << s.Op << " " << s.Arg;
        // In the fixture's load order the id equals the row number, so this proves that the fields
        // follow the cursor.
        EXPECT_EQ(id().AsInteger(), s.RecNo);
    }
    EXPECT_EQ(ds.RecordCount(), 5);
    EXPECT_FALSE(ds.IsEmpty());
}

// Arriving on the fifth row must leave Eof false, or the loop would miss emil. Only the Next after
// it raises Eof.
TEST_F(People, WalkWithEof)
{
    std::vector<std::string> names;
    for (ds.First(); !ds.Eof(); ds.Next())
        names.push_back(name().AsString());
    EXPECT_EQ(names, (std::vector<std::string>{"anna", "Bert", "carl", "Dora", "emil"}));
}

TEST_F(People, ReadsRowIWithoutMovingTheCursor)
{
    ds.SetRecNo(2);
    int scrolls = 0;
    // Counts scroll events, so that a hidden cursor move inside the row scope would show up.
    ds.AfterScroll = [&](TClientDataSet&) { ++scrolls; };
    {
        // The row index starts at 0 while RecNo starts at 1: index 3 is Dora, whose RecNo is 4.
        // The scope redirects the field objects to that row until it ends.
        TClientDataSet::TRowScope row(ds, 3);
        EXPECT_EQ(name().AsString(), "Dora");
        EXPECT_EQ(name().DisplayText(), "Dora");
    }
    EXPECT_EQ(ds.ValueAt(4, name()).Text(), "emil");
    // After the scope the fields answer from row 2 again, and no scroll event has fired.
    EXPECT_EQ(ds.RecNo(), 2);
    EXPECT_EQ(name().AsString(), "Bert");
    EXPECT_EQ(scrolls, 0);
    // Valid indexes are 0 to 4 here; one past the last row throws.
    EXPECT_THROW(TClientDataSet::TRowScope(ds, 5), EDatabaseError);
}

TEST_F(People, EmptyAndClosedDataSets)
{
    // Emptying removes the rows but keeps the dataset open, so reads still work: no current row
    // means null fields and a RecNo of 0.
    ds.EmptyDataSet();
    EXPECT_TRUE(ds.IsEmpty());
    EXPECT_TRUE(ds.Bof());
    EXPECT_TRUE(ds.Eof());
    EXPECT_EQ(ds.RecNo(), 0);
    EXPECT_TRUE(id().IsNull());
    // Moving in an empty dataset is harmless and travels 0 rows, whereas Delete needs a row and
    // throws.
    EXPECT_EQ(ds.MoveBy(3), 0);
    EXPECT_THROW(ds.Delete(), EDatabaseError);
    ds.Close();
    EXPECT_FALSE(ds.Active());
    // A closed dataset still answers RecordCount with 0, but navigation throws.
    EXPECT_EQ(ds.RecordCount(), 0);
    EXPECT_THROW(ds.First(), EDatabaseError);
}

// ---- editing ----

TEST_F(People, EditPostCancelAndStates)
{
    // Walks the state machine: browse to edit, back by Cancel, then again to edit and back by
    // Post.
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    EXPECT_THROW(name().SetAsString("x"), EDatabaseError); // not in edit mode
    ds.Edit();
    EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
    // Edit alone does not count as a modification; the first field write does.
    EXPECT_FALSE(ds.Modified());
    name().SetAsString("Anne");
    EXPECT_TRUE(ds.Modified());
    EXPECT_EQ(name().AsString(), "Anne");
    // OldValue gives the value from before the edit while the field itself already shows the
    // pending one.
    EXPECT_EQ(name().OldValue().Text(), "anna");
    ds.Cancel();
    EXPECT_EQ(name().AsString(), "anna");
    // A cancelled edit never reaches the change log.
    EXPECT_EQ(ds.ChangeCount(), 0);
    ds.Edit();
    name().SetAsString("Anne");
    ds.Post();
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(name().AsString(), "Anne");
    // Even after Post the old value remains the original, because the logged change still
    // remembers it.
    EXPECT_EQ(name().OldValue().Text(), "anna");
    EXPECT_EQ(ds.UpdateStatus(), TUpdateStatus::usModified);
    EXPECT_EQ(ds.ChangeCount(), 1);
}

TEST_F(People, InsertPlacesBeforeTheCurrentRowAppendAtTheEnd)
{
    // The current row is id 3, so the new row takes position 3 and pushes ids 3, 4 and 5 down by
    // one.
    ds.SetRecNo(3);
    ds.Insert();
    EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
    // A new row starts with null fields, not with a copy of the row it was opened on.
    EXPECT_TRUE(id().IsNull());
    id().SetAsInteger(10);
    ds.Post();
    EXPECT_EQ(ds.RecNo(), 3);
    EXPECT_EQ(Ids(ds), (V{1, 2, 10, 3, 4, 5}));
    ds.Append();
    id().SetAsInteger(11);
    ds.Post();
    // Append ignores the cursor: six rows exist by now, so the new one becomes number 7.
    EXPECT_EQ(ds.RecNo(), 7);
    EXPECT_EQ(Ids(ds), (V{1, 2, 10, 3, 4, 5, 11}));
    EXPECT_EQ(ds.UpdateStatus(), TUpdateStatus::usInserted);
}

TEST_F(People, CancelOfAnUnmodifiedInsertLeavesNothing)
{
    ds.SetRecNo(2);
    ds.Insert();
    // Opening an insert does not mark it modified. That flag decides below whether CheckBrowseMode
    // drops or keeps the row.
    EXPECT_FALSE(ds.Modified());
    ds.Cancel();
    EXPECT_EQ(ds.RecordCount(), 5);
    EXPECT_EQ(ds.ChangeCount(), 0);
    // Cancel puts the cursor back on the row where the insert was opened.
    EXPECT_EQ(ds.RecNo(), 2);
    // CheckBrowseMode cancels an unmodified insert and posts a modified one.
    ds.Append();
    ds.CheckBrowseMode();
    EXPECT_EQ(ds.RecordCount(), 5);
    ds.Append();
    // One field write is enough to turn the row into a modified insert, which CheckBrowseMode then
    // posts.
    id().SetAsInteger(6);
    ds.CheckBrowseMode();
    EXPECT_EQ(ds.RecordCount(), 6);
    EXPECT_EQ(ds.ChangeCount(), 1);
    // Moving posts a pending edit.
    ds.First();
    ds.Edit();
    name().SetAsString("Ann");
    ds.Next();
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    // The cursor has moved on to row 2, so the posted value is read by index from row 0.
    EXPECT_EQ(ds.ValueAt(0, name()).Text(), "Ann");
}

// With no row to change, Edit opens a new one instead of throwing, so callers end up in dsInsert.
TEST_F(People, EditOnAnEmptyDataSetInserts)
{
    ds.EmptyDataSet();
    ds.Edit();
    EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
}

// After a delete the cursor takes the row that followed: removing Bert lands on carl. Removing the
// last row, emil, leaves nothing after it, so the cursor falls back to Dora.
TEST_F(People, DeleteMovesToTheNextRow)
{
    ds.SetRecNo(2);
    ds.Delete();
    EXPECT_EQ(id().AsInteger(), 3);
    ds.Last();
    ds.Delete();
    EXPECT_EQ(id().AsInteger(), 4);
    EXPECT_EQ(Ids(ds), (V{1, 3, 4}));
    EXPECT_EQ(ds.ChangeCount(), 2);
    // Here both counts agree because each deleted row was changed only once.
    EXPECT_EQ(ds.ChangedRowCount(), 2);
}

// ChangeCount counts logged changes, ChangedRowCount the distinct rows behind them. Editing row 1
// twice adds 2 to the first and 1 to the second.
TEST_F(People, ChangedRowsCountEachRowOnce)
{
    EXPECT_EQ(ds.ChangedRowCount(), 0);
    for (const char* n : {"Ann", "Anny"}) {
        ds.First();
        ds.Edit();
        name().SetAsString(n);
        ds.Post();
    }
    ds.Append();
    id().SetAsInteger(6);
    ds.Post();
    // The cursor is still on the row just inserted, so this edit adds a fourth change but no
    // further changed row.
    ds.Edit();
    name().SetAsString("new");
    ds.Post();
    EXPECT_EQ(ds.ChangeCount(), 4);
    EXPECT_EQ(ds.ChangedRowCount(), 2) << "two edits of row 1, an insert and an edit of row 6";
    ds.SetRecNo(2);
    // Row 2 was untouched until now, so its delete raises the row count from 2 to 3.
    ds.Delete();
    EXPECT_EQ(ds.ChangedRowCount(), 3);
    // Merging turns the changes into base data, after which no row counts as changed.
    ds.MergeChangeLog();
    EXPECT_EQ(ds.ChangedRowCount(), 0);
}

TEST_F(People, RequiredAndReadOnly)
{
    // A read-only dataset refuses to enter an editing state at all; a read-only field, further
    // down, refuses only the write.
    ds.SetReadOnly(true);
    EXPECT_THROW(ds.Edit(), EDatabaseError);
    EXPECT_THROW(ds.Append(), EDatabaseError);
    ds.SetReadOnly(false);
    id().SetRequired(true);
    ds.Append();
    name().SetAsString("x");
    // The id was left null, and a required field is checked at Post, not when the row is opened.
    EXPECT_THROW(ds.Post(), EDatabaseError);
    // The refused row stays pending, so it can be completed or cancelled.
    EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
    ds.Cancel();
    name().SetReadOnly(true);
    ds.Edit();
    // Edit itself succeeded, since only this one field is locked.
    EXPECT_THROW(name().SetAsString("y"), EDatabaseError);
    ds.Cancel();
}

// ---- fields ----

TEST_F(People, FieldValuesAndConversions)
{
    // Values convert on reading: 3.5 becomes the text 3.5 or the integer 4.
    TField& score = ds.FieldByName("score");
    EXPECT_EQ(score.AsString(), "3.5");
    EXPECT_EQ(score.AsInteger(), 4); // rounds
    EXPECT_EQ(id().AsString(), "1");
    EXPECT_EQ(id().AsFloat(), 1.0);
    EXPECT_EQ(id().AsLargeInt(), 1);
    ds.Edit();
    // Text is parsed when it is set, so a text that is not a number throws here rather than at
    // Post.
    id().SetAsString("42");
    EXPECT_EQ(id().AsInteger(), 42);
    EXPECT_THROW(id().SetAsString("x1"), EDatabaseError);
    // An empty text clears a numeric field. A null number then reads as 0.0 or as an empty text,
    // so IsNull is the only way to tell it from a real zero.
    score.SetAsString("");
    EXPECT_TRUE(score.IsNull());
    EXPECT_EQ(score.AsFloat(), 0.0);
    EXPECT_EQ(score.AsString(), "");
    // A string field takes a number as its decimal text.
    name().SetAsInteger(7);
    EXPECT_EQ(name().AsString(), "7");
    name().SetAsString("");
    EXPECT_TRUE(name().IsNull()); // an empty text is null
    name().SetValue(S(""));
    EXPECT_FALSE(name().IsNull());                                          // unless set as an empty value
    EXPECT_THROW(name().SetAsString(std::string(21, 'x')), EDatabaseError); // wider than 20
    ds.Cancel();
    // FieldByName throws for an unknown name, and FindField returns null instead. Both ignore
    // case, so NAME finds the very same field object.
    EXPECT_THROW(ds.FieldByName("nope"), EDatabaseError);
    EXPECT_EQ(ds.FindField("NAME"), &name());
}

// Covers the types the fixture lacks. The blob is never set and stays null.
TEST(DataSetFields, TypedFieldsAndDisplay)
{
    TClientDataSet ds;
    ds.FieldDefs().Add("b", TFieldType::ftBoolean);
    ds.FieldDefs().Add("dt", TFieldType::ftDateTime);
    ds.FieldDefs().Add("memo", TFieldType::ftMemo);
    ds.FieldDefs().Add("big", TFieldType::ftLargeint);
    ds.FieldDefs().Add("small", TFieldType::ftSmallint);
    ds.FieldDefs().Add("blob", TFieldType::ftBlob);
    ds.CreateDataSet();
    ds.Append();
    ds.FieldByName("b").SetAsBoolean(true);
    // Whole days plus a fraction of a day, so .5 is noon.
    ds.FieldByName("dt").SetAsDateTime(45000.5);
    ds.FieldByName("memo").SetAsString("some text");
    // Larger than 32 bits can hold, so reading it with AsInteger below must throw instead of
    // cutting it off.
    ds.FieldByName("big").SetAsLargeInt(INT64_C(5000000000));
    ds.FieldByName("small").SetAsInteger(-5);
    ds.Post();
    EXPECT_TRUE(ds.FieldByName("b").AsBoolean());
    EXPECT_EQ(ds.FieldByName("b").AsString(), "True");
    EXPECT_DOUBLE_EQ(ds.FieldByName("dt").AsDateTime(), 45000.5);
    // DisplayText shows a placeholder for memo and blob fields, while Text returns the real
    // content.
    EXPECT_EQ(ds.FieldByName("memo").DisplayText(), "(MEMO)");
    EXPECT_EQ(ds.FieldByName("memo").Text(), "some text");
    EXPECT_EQ(ds.FieldByName("blob").DisplayText(), "(blob)");
    EXPECT_EQ(ds.FieldByName("big").AsLargeInt(), INT64_C(5000000000));
    EXPECT_THROW(ds.FieldByName("big").AsInteger(), EDatabaseError);
    EXPECT_EQ(ds.FieldByName("small").AsInteger(), -5);
    ds.Edit();
    // A 16-bit field ends at 32767, so 70000 is refused when set.
    EXPECT_THROW(ds.FieldByName("small").SetAsInteger(70000), EDatabaseError);
    ds.Cancel();
    // Five characters are just enough for the text False, and six for -32768, the longest small
    // integer.
    EXPECT_EQ(ds.FieldByName("b").DisplayWidth(), 5);
    EXPECT_EQ(ds.FieldByName("small").DisplayWidth(), 6);
    EXPECT_EQ(ds.FieldByName("small").Alignment(), TAlignment::taRightJustify);
}

TEST_F(People, FieldPresentation)
{
    // Without a label of its own the field shows its name, and its default width is the declared
    // size of 20.
    EXPECT_EQ(name().DisplayLabel(), "name");
    name().SetDisplayLabel("Name");
    EXPECT_EQ(name().DisplayLabel(), "Name");
    EXPECT_EQ(name().DisplayWidth(), 20);
    name().SetDisplayWidth(7);
    EXPECT_EQ(name().DisplayWidth(), 7);
    name().SetTag(99);
    EXPECT_EQ(name().Tag(), 99);
    name().SetVisible(false);
    EXPECT_FALSE(name().Visible());
    EXPECT_EQ(name().Index(), 1);
    // Field positions start at 0. Moving name from 1 to 3 changes what Fields(3) returns, but the
    // field stays bound to its column.
    name().SetIndex(3);
    EXPECT_EQ(name().Index(), 3);
    EXPECT_EQ(&ds.Fields(3), &name());
    EXPECT_EQ(name().AsString(), "anna"); // the column does not move with the field
    // One handler serves both texts: display is true for DisplayText and false for Text. It may
    // call AsString because that reads the value without coming back to the handler.
    name().OnGetText = [](TField& f, std::string& text, bool display) {
        text = display ? "<" + f.AsString() + ">" : f.AsString();
    };
    EXPECT_EQ(name().DisplayText(), "<anna>");
    EXPECT_EQ(name().Text(), "anna");
    EXPECT_TRUE(name().HasGetTextHandler());
}

// Fields added by hand before loading persist: they keep their identity and settings across
// reloads, and their presence stops the dataset from making fields for the remaining columns.
TEST(DataSetFields, PersistentFieldsSurviveReloadsAndRunTimeFieldsComeAndGo)
{
    TClientDataSet src;
    MakePeople(src);
    const Variant packet = src.Data();

    TClientDataSet ds;
    TField& pid = ds.AddField<TIntegerField>("id");
    TField& pname = ds.AddField<TStringField>("name", 20);
    // An internal calculated field needs no matching column in the packet, so loading leaves it
    // null.
    TField& calc = ds.AddField<TStringField>("sort_helper", 50, TFieldKind::fkInternalCalc);
    pname.SetDisplayLabel("Name");
    ds.SetData(packet);
    // The packet has four columns, but only id, name and the helper exist as fields; city and
    // score get none.
    EXPECT_EQ(ds.FieldCount(), 3); // columns without a field get none
    EXPECT_EQ(pid.AsInteger(), 1);
    // Null data closes the dataset, yet the field objects survive, as the address check after the
    // next load shows.
    ds.SetData(Variant::Null());
    EXPECT_FALSE(ds.Active());
    ds.SetData(packet);
    EXPECT_EQ(&ds.FieldByName("name"), &pname);
    EXPECT_EQ(pname.DisplayLabel(), "Name");
    EXPECT_TRUE(calc.IsNull());
    ds.Close();
    // A field made at run time for a column, then freed again.
    TField& city = ds.AddField<TStringField>("city", 20);
    ds.SetData(packet);
    EXPECT_EQ(city.AsString(), "Oslo");
    ds.Close();
    // Removed while closed. The reference city is dead from here on, and the next load does not
    // bring the field back.
    ds.RemoveField(city);
    ds.SetData(packet);
    EXPECT_EQ(ds.FindField("city"), nullptr);
    ds.Close();
    // A persistent data field whose column is missing.
    ds.AddField<TStringField>("missing", 10);
    // A data field without its column makes the whole load fail and leaves the dataset closed.
    EXPECT_THROW(ds.SetData(packet), EDatabaseError);
    EXPECT_FALSE(ds.Active());
    EXPECT_THROW(ds.AddField<TStringField>("name", 5), EDatabaseError); // duplicate
    // A persistent field of another kind of type than its column.
    TClientDataSet typed;
    typed.AddField<TStringField>("score", 10);
    try {
        typed.SetData(packet);
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        // The expected type is that of the field, the actual one that of the column.
        EXPECT_EQ(e.Message(), "Type mismatch for field 'score', expecting: String actual: Float.");
    }
}

// Internal calculated values are stored with the row, so they can be sorted on, but they stay out
// of the change log and out of saved packets.
TEST(DataSetFields, InternalCalcFieldsAreStoredUnloggedAndSortable)
{
    TClientDataSet src;
    MakePeople(src);
    TClientDataSet ds;
    ds.AddField<TIntegerField>("id");
    ds.AddField<TStringField>("name", 20);
    TField& helper = ds.AddField<TStringField>("sort_helper", 50, TFieldKind::fkInternalCalc);
    TField& image = ds.AddField<TSmallintField>("image_index", 0, TFieldKind::fkInternalCalc);
    ds.SetData(src.Data());
    // Handed out in load order, so id 1 gets e and id 5 gets a; sorting on them must reverse the
    // rows.
    const char* keys[] = {"e", "d", "c", "b", "a"};
    int k = 0;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        ds.Edit();
        helper.SetAsString(keys[k++]);
        image.SetAsInteger(2);
        ds.Post();
    }
    // Five posts took place, but they touched only helper columns, so there is nothing to log.
    EXPECT_EQ(ds.ChangeCount(), 0);
    EXPECT_TRUE(ds.Delta().IsNull());
    ds.SetIndexFieldNames("sort_helper");
    EXPECT_EQ(Ids(ds), (V{5, 4, 3, 2, 1}));
    ds.First();
    EXPECT_EQ(helper.AsString(), "a");
    EXPECT_EQ(image.AsInteger(), 2);
    // Not part of the packet.
    const TDataPacket p = ds.SavePacket();
    EXPECT_EQ(p.FieldIndex("sort_helper"), -1);

    // Field definitions may declare them too.
    TClientDataSet defs;
    defs.FieldDefs().Add("id", TFieldType::ftInteger);
    // Add returns the new definition, so the flag can be set on it before CreateDataSet makes the
    // fields.
    defs.FieldDefs().Add("helper", TFieldType::ftString, 10).InternalCalcField = true;
    defs.CreateDataSet();
    ASSERT_EQ(defs.FieldCount(), 2);
    EXPECT_EQ(defs.FieldByName("helper").FieldKind(), TFieldKind::fkInternalCalc);
    AddRow(defs, {I(1), S("k")});
    EXPECT_EQ(defs.FieldByName("helper").AsString(), "k");
    // The inserted row is logged, but its delta has only the id column.
    EXPECT_EQ(defs.DeltaPacket().Fields.size(), 1u);
}

// Calculated fields are filled by OnCalcFields, which runs with the row in place, so the handler
// can read the data fields and write only the calculated ones.
TEST(DataSetFields, CalculatedFieldsAreFilledPerRow)
{
    TClientDataSet src;
    MakePeople(src);
    TClientDataSet ds;
    TField& pid = ds.AddField<TIntegerField>("id");
    TField& pname = ds.AddField<TStringField>("name", 20);
    TField& label = ds.AddField<TStringField>("label", 30, TFieldKind::fkCalculated);
    int calls = 0;
    // The handler is set before SetData, so loading already runs it, once for each of the five
    // rows.
    ds.OnCalcFields = [&](TClientDataSet& d) {
        ++calls;
        EXPECT_EQ(d.State(), TDataSetState::dsCalcFields);
        label.SetAsString(pid.AsString() + ":" + pname.AsString());
        EXPECT_THROW(pname.SetAsString("x"), EDatabaseError); // data fields stay as they are
    };
    ds.SetData(src.Data());
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(label.AsString(), "1:anna");
    // Outside the handler a calculated field cannot be written.
    EXPECT_FALSE(label.CanModify());
    ds.Edit();
    pname.SetAsString("Ann");
    ds.Post();
    // Posting ran the handler again, so the label follows the new name.
    EXPECT_EQ(label.AsString(), "1:Ann");
    EXPECT_EQ(ds.ValueAt(4, label).Text(), "5:emil");
    EXPECT_EQ(ds.SavePacket().FieldIndex("label"), -1);
}

// ---- data, append, nested packets ----

TEST_F(People, DataCarriesTheChangeLogToAnotherDataSet)
{
    // Three changes of different kinds go into the log: a modified row 1, a deleted row 5 and an
    // inserted row 9.
    ds.Edit();
    name().SetAsString("Anne");
    ds.Post();
    ds.Last();
    ds.Delete();
    AddRow(ds, {I(9), S("zed"), N(), N()});
    TClientDataSet copy;
    copy.SetData(ds.Data());
    // Five rows, less emil, plus zed.
    EXPECT_EQ(copy.RecordCount(), 5);
    EXPECT_EQ(copy.ChangeCount(), 3);
    EXPECT_EQ(Ids(copy), Ids(ds));
    // Comparing the written bytes shows that the log came across with its order and values, not
    // just its length.
    const auto a = ds.DeltaPacket().Write(), b = copy.DeltaPacket().Write();
    EXPECT_EQ(a, b);
    // The copy can undo changes it never made, because the packet also carries the original values
    // and the deleted row.
    copy.CancelUpdates();
    EXPECT_EQ(Ids(copy), (V{1, 2, 3, 4, 5}));
    copy.First();
    EXPECT_EQ(copy.FieldByName("name").AsString(), "anna");
}

TEST_F(People, RowsDataAnswersFromAView)
{
    ds.Edit();
    name().SetAsString("Anne"); // pending change: the answer holds the current value, unlogged
    ds.Post();
    // Drops Bert, the only row with a null city.
    ds.SetFilter("city is not null");
    ds.SetFiltered(true);
    ds.SetIndexFieldNames("city;id");
    TClientDataSet answer;
    answer.SetData(ds.RowsData());
    EXPECT_EQ(Ids(answer), (V{3, 1, 5, 4})); // Bergen, Oslo, Oslo, oslo
    EXPECT_EQ(answer.ChangeCount(), 0);
    // Skips one row and takes two, counted in the filtered and sorted view: out of 3, 1, 5, 4 this
    // leaves 1 and 5.
    answer.SetData(ds.RowsData(1, 2));
    EXPECT_EQ(Ids(answer), (V{1, 5}));
    answer.First();
    EXPECT_EQ(answer.FieldByName("name").AsString(), "Anne");
    // A start beyond the last row gives an empty answer that still describes all four columns.
    answer.SetData(ds.RowsData(9));
    EXPECT_TRUE(answer.IsEmpty());
    EXPECT_EQ(answer.FieldCount(), 4);
}

TEST_F(People, AppendDataAddsRowsAsBaseData)
{
    TClientDataSet more;
    // Only two of the four columns exist here, so the appended rows get a null city and score.
    more.FieldDefs().Add("id", TFieldType::ftInteger);
    more.FieldDefs().Add("name", TFieldType::ftString, 20);
    more.CreateDataSet();
    AddRow(more, {I(6), S("fay")});
    AddRow(more, {I(7), S("gus")});
    // Merged first, so the packet carries plain rows and no inserts.
    more.MergeChangeLog();
    // Taken before the append: 5 + 1 = 6 is the position of the first added row.
    const int n = ds.RecordCount() + 1;
    ds.AppendData(more.Data());
    EXPECT_EQ(ds.RecordCount(), 7);
    // Appended rows count as base data, so CancelUpdates would not remove them.
    EXPECT_EQ(ds.ChangeCount(), 0);
    ds.SetRecNo(n);
    EXPECT_EQ(id().AsInteger(), 6);
    EXPECT_TRUE(ds.FieldByName("city").IsNull());
}

TEST(DataSetData, LoadsANestedPacketFromABlobField)
{
    TClientDataSet inner;
    MakePeople(inner);
    TClientDataSet outer;
    outer.FieldDefs().Add("db_id", TFieldType::ftString, 26);
    outer.FieldDefs().Add("records", TFieldType::ftBlob);
    outer.CreateDataSet();
    outer.Append();
    outer.FieldByName("db_id").SetAsString("DB1");
    // The whole inner packet goes into the blob as a byte array.
    outer.FieldByName("records").SetAsVariant(inner.Data());
    outer.Post();
    TClientDataSet records;
    records.LoadFromBlob(outer.FieldByName("records"));
    EXPECT_EQ(Ids(records), (V{1, 2, 3, 4, 5}));
    outer.Edit();
    // Any bytes can be stored in a blob; the packet format is checked only when the blob is loaded
    // as a dataset.
    outer.FieldByName("records").SetAsString("garbage");
    outer.Post();
    EXPECT_THROW(records.LoadFromBlob(outer.FieldByName("records")), EDataPacketError);
}

TEST(DataSetData, NullAndBadData)
{
    TClientDataSet ds;
    // A dataset that was never opened has null Data and Delta, and reading them does not throw.
    EXPECT_TRUE(ds.Data().IsNull());
    EXPECT_TRUE(ds.Delta().IsNull());
    // Open has neither data nor field definitions to work from.
    EXPECT_THROW(ds.Open(), EDatabaseError);
    EXPECT_THROW(ds.SetData(VarByteArrayOf(std::string_view("not a packet"))), EDataPacketError);
    // The failed load must not leave the dataset half open.
    EXPECT_FALSE(ds.Active());
    // An integer is no byte array. Only the base exception type is required here.
    EXPECT_THROW(ds.SetData(Variant(int32_t{5})), Exception);
}

// ---- bookmarks ----

TEST_F(People, BookmarksSurviveReSortAndDieWithTheRow)
{
    ds.SetRecNo(3); // carl
    const TBookmark carl = ds.GetBookmark();
    ds.SetRecNo(5);
    const TBookmark emil = ds.GetBookmark();
    // Bookmarks compare by position: carl is third and emil fifth, so the result is negative.
    EXPECT_LT(ds.CompareBookmarks(carl, emil), 0);
    ds.AddIndex("byNameDesc", "name", ixCaseInsensitive | ixDescending);
    ds.SetIndexName("byNameDesc");
    EXPECT_EQ(Ids(ds), (V{5, 4, 3, 2, 1}));
    EXPECT_TRUE(ds.BookmarkValid(carl));
    EXPECT_GT(ds.CompareBookmarks(carl, emil), 0); // by position in the current order
    EXPECT_EQ(ds.CompareBookmarks(carl, carl), 0);
    // Identity ignores the order: it tells whether two bookmarks name the same row, and is 0 only
    // if they do.
    EXPECT_NE(TClientDataSet::CompareBookmarkIdentity(carl, emil), 0);
    ds.GotoBookmark(carl);
    EXPECT_EQ(name().AsString(), "carl");
    EXPECT_EQ(TClientDataSet::CompareBookmarkIdentity(carl, ds.GetBookmark()), 0);
    // Carl is the middle row of five, so he is third in either direction; the name check above is
    // what proves the jump.
    EXPECT_EQ(ds.RecNo(), 3);
    ds.Delete();
    // A bookmark names the row, not its position, so it does not slide to the next row. It becomes
    // valid again once the row is restored.
    EXPECT_FALSE(ds.BookmarkValid(carl));
    EXPECT_THROW(ds.GotoBookmark(carl), EDatabaseError);
    ds.CancelUpdates(); // the row is back
    EXPECT_TRUE(ds.BookmarkValid(carl));
    // Even identical data makes new rows, so bookmarks taken earlier no longer match.
    ds.SetData(ds.Data()); // a reload invalidates every bookmark
    EXPECT_FALSE(ds.BookmarkValid(emil));
    EXPECT_FALSE(ds.BookmarkValid(""));
}

// ---- locate ----

TEST_F(People, Locate)
{
    struct Case {
        const char* Fields;
        std::vector<TDbValue> Values;
        unsigned Options;
        int Id; // 0 = not found
    };
    // Keys convert to the type of the field: the text 4 finds id 4, while the text four matches
    // nothing and is no error. A null key finds the first null. With Oslo and 2, row 1 has the
    // right city but score 3.5, so row 5 is the match.
    const Case cases[] = {
        {"id", {I(4)}, 0, 4},
        {"id", {S("4")}, 0, 4},
        {"id", {S("four")}, 0, 0},
        {"name", {S("bert")}, 0, 0},
        {"name", {S("bert")}, loCaseInsensitive, 2},
        {"name", {S("Do")}, loPartialKey, 4},
        {"name", {S("do")}, loPartialKey, 0},
        {"name", {S("do")}, loPartialKey | loCaseInsensitive, 4},
        {"city;score", {S("Oslo"), D(2)}, 0, 5},
        {"city;score", {S("oslo"), D(2)}, 0, 0},
        {"city;score", {S("Oslo"), I(2)}, 0, 5},
        {"city", {N()}, 0, 2},
        {"score", {N()}, 0, 4},
    };
    for (const Case& c : cases) {
        // Starting on row 3, which no case expects to find, makes a cursor moved by a failed
        // search visible.
        ds.SetRecNo(3);
        const bool found = ds.Locate(c.Fields, c.Values, c.Options);
        EXPECT_EQ(found, c.Id != 0) << c.Fields;
        EXPECT_EQ(id().AsInteger(), c.Id ? c.Id : 3) << c.Fields; // not found: cursor stays
    }
    EXPECT_THROW(ds.Locate("nope", {I(1)}), EDatabaseError);
    // The number of values must equal the number of fields, here two against one.
    EXPECT_THROW(ds.Locate("id;name", {I(1)}), EDatabaseError);
    EXPECT_TRUE(ds.Locate("id;name", VarArrayOf({Variant(int32_t{5}), Variant("emil")})));
    EXPECT_EQ(ds.RecNo(), 5);
    // Lookup returns the wanted fields of the matching row as a list and leaves the cursor on row
    // 5.
    const auto r = ds.Lookup("id", {I(2)}, "name;city");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].Text(), "Bert");
    EXPECT_TRUE(r[1].IsNull());
    EXPECT_EQ(ds.RecNo(), 5);
}

TEST(DataSetText, SingleByteTextFromAnotherWriterIsFoundAndShown)
{
    // 2024-02-29 13:45, counted in milliseconds from day 1 = 0001-01-01.
    const double ms = 738945.0 * 86400000.0 + 49500000.0;
    // Row 1 lies one day earlier, so its count is 86400000 ms lower and its day is 738944. The
    // names are code page bytes: E9 is e acute and 80 the euro sign in Windows-1252.
    const std::vector<uint8_t> b = HandPacket(
        {{1, "Cafe", ms - 86400000.0, 738944}, {2, "Caf\xE9", ms, 738945}, {3, "Caf\xE9s \x80", ms, 738945}});
    // Text is converted to UTF-8 on loading, so searches and reads use UTF-8 and only the packet
    // keeps single bytes.
    TClientDataSet ds;
    ds.SetDataBytes(b.data(), b.size());
    TField& name = ds.FieldByName("name");
    struct Case {
        const char* Key;
        unsigned Options;
        int Id; // 0 = not found
    };
    const Case cases[] = {
        {"Caf\xC3\xA9", 0, 2},
        {"CAF\xC3\x89", loCaseInsensitive, 2},
        {"Caf\xC3\xA9s", loPartialKey, 3},
        {"Caf\xC3\xA9s \xE2\x82\xAC", 0, 3},
        {"Caf\xE9", 0, 0}, // the code-page bytes are not what the dataset holds
        {"CAF\xC3\x89", 0, 0},
    };
    for (const Case& c : cases) {
        // Every search starts on row 1, so a miss must still show id 1.
        ds.First();
        EXPECT_EQ(ds.Locate("name", {S(c.Key)}, c.Options), c.Id != 0) << c.Key;
        EXPECT_EQ(ds.FieldByName("id").AsInteger(), c.Id ? c.Id : 1) << c.Key;
    }
    ASSERT_TRUE(ds.Locate("id", {I(2)}));
    EXPECT_EQ(name.AsString(), "Caf\xC3\xA9");
    // Column names are converted as well. The literal is split because the letter e would
    // otherwise be read as a further digit of the hex escape.
    EXPECT_EQ(ds.FieldByName("Stra\xC3\x9F"
                             "e")
                  .AsDateTime(),
              EncodeDate(2024, 2, 29));
    int h, mi, sec, msec;
    DecodeTime(ds.FieldByName("created").AsDateTime(), h, mi, sec, msec);
    // 49500000 ms are 13.75 hours, which gives 13:45.
    EXPECT_EQ((V{h, mi, sec, msec}), (V{13, 45, 0, 0}));
    // Merged edits go out in the code page again.
    ds.Edit();
    name.SetAsString("Caf\xC3\xA9 \xC3\x9C");
    ds.Post();
    ds.MergeChangeLog();
    const std::vector<uint8_t> out = ds.DataBytes();
    const std::string wire(out.begin(), out.end());
    // Six bytes follow, in line with the leading 06; as UTF-8 the name would take eight. The
    // literal is split because C is a hex digit.
    EXPECT_NE(wire.find("\x06"
                        "Caf\xE9 \xDC"),
              std::string::npos);
    // The column name goes back to the code page too.
    EXPECT_NE(wire.find("\x06Stra\xDF"
                        "e"),
              std::string::npos);
}

// A plain string field is limited to what its code page can hold, and the check happens when the
// value is set, not when the packet is written.
TEST(DataSetText, TextTheCodePageCannotHoldIsRefusedWithAClearError)
{
    TClientDataSet ds;
    ds.FieldDefs().Add("name", TFieldType::ftString, 20);
    ds.FieldDefs().Add("wide", TFieldType::ftWideString, 20);
    ds.CreateDataSet();
    ds.Append();
    try {
        ds.FieldByName("name").SetAsString("\xE4\xB8\xAD\xE6\x96\x87"); // 中文
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(),
                  "Value of field \"name\" has a character that code page 1252 cannot represent.");
    }
    ds.FieldByName("wide").SetAsString("\xE4\xB8\xAD\xE6\x96\x87"); // a wide string holds it
    // The refused value did not end the pending insert, so the same row can still be filled and
    // posted.
    ds.FieldByName("name").SetAsString("Caf\xC3\xA9");
    ds.Post();
    TClientDataSet copy;
    // The round trip shows that both kinds of text survive in one packet.
    copy.SetData(ds.Data());
    EXPECT_EQ(copy.FieldByName("name").AsString(), "Caf\xC3\xA9");
    EXPECT_EQ(copy.FieldByName("wide").AsString(), "\xE4\xB8\xAD\xE6\x96\x87");
}

// ---- cloned cursors ----

TEST_F(People, CloneCursorSharesTheRows)
{
    TClientDataSet clone;
    // A clone works on the same rows and the same change log but has its own cursor and order.
    // Passing true starts it in the default order, passing false below takes over those of the
    // source.
    clone.CloneCursor(ds, true);
    EXPECT_EQ(Ids(clone), (V{1, 2, 3, 4, 5}));
    clone.SetIndexFieldNames("score;id");
    // The null score of row 4 comes first, then 1.0, 2 and 3.5; rows 1 and 3 tie on 3.5 and are
    // split by id.
    EXPECT_EQ(Ids(clone), (V{4, 2, 5, 1, 3}));
    EXPECT_EQ(Ids(ds), (V{1, 2, 3, 4, 5})); // own order
    ds.SetRecNo(2);
    clone.Locate("id", {I(1)});
    clone.Edit();
    clone.FieldByName("name").SetAsString("Ann");
    clone.Post();
    // The edit went through the clone, so this cursor stays on row 2 while the new value and the
    // log entry are visible here.
    EXPECT_EQ(ds.RecNo(), 2);
    EXPECT_EQ(ds.ValueAt(0, name()).Text(), "Ann");
    EXPECT_EQ(ds.ChangeCount(), 1); // one change log
    ds.Delete();                    // Bert
    EXPECT_EQ(Ids(clone), (V{4, 5, 1, 3}));
    // The deleted row stood before the clone's current row, which therefore changes its position
    // but not its record.
    EXPECT_EQ(clone.FieldByName("id").AsInteger(), 1); // the clone keeps its row
    TClientDataSet second;
    second.CloneCursor(clone, false); // keeps the clone's order and position
    EXPECT_EQ(Ids(second), (V{4, 5, 1, 3}));
    EXPECT_EQ(second.FieldByName("id").AsInteger(), 1);
}

// ---- indexes ----

TEST(DataSetIndex, DescendingMultiFieldIndexWithNullsAndEqualKeys)
{
    TClientDataSet ds;
    ds.FieldDefs().Add("id", TFieldType::ftInteger);
    ds.FieldDefs().Add("grp", TFieldType::ftString, 10);
    ds.FieldDefs().Add("n", TFieldType::ftInteger);
    ds.CreateDataSet();
    AddRow(ds, {I(1), S("b"), I(1)});
    AddRow(ds, {I(2), N(), I(5)});
    AddRow(ds, {I(3), S("a"), I(2)});
    AddRow(ds, {I(4), S("b"), N()});
    AddRow(ds, {I(5), S("a"), I(2)});
    AddRow(ds, {I(6), S("B"), I(1)});
    AddRow(ds, {I(7), N(), I(5)});
    // Options apply to all fields of the index, while Desc and CaseIns name single fields to
    // reverse or to compare without case.
    struct Case {
        const char* Fields;
        unsigned Options;
        const char* Desc;
        const char* CaseIns;
        V Expect;
    };
    // In the last case n runs downwards: 2 and 7 have 5, 3 and 5 have 2, 1 and 6 have 1, and the
    // null of row 4 comes last. As grp ignores case there, B and b tie and load order puts 1
    // before 6.
    const Case cases[] = {
        // Ascending: nulls first, "a" < "B" < "b" (case-sensitive), ties in load order.
        {"grp;n", 0, "", "", {2, 7, 3, 5, 6, 4, 1}},
        // Case-insensitive: "B" and "b" are equal, so n then load order decide.
        {"grp;n", ixCaseInsensitive, "", "", {2, 7, 3, 5, 4, 1, 6}},
        // Everything descending: nulls last, equal keys still in load order.
        {"grp;n", ixDescending, "", "", {1, 4, 6, 3, 5, 2, 7}},
        // Only grp descending, n ascending.
        {"grp;n", 0, "grp", "", {4, 1, 6, 3, 5, 2, 7}},
        {"n;grp", 0, "n", "grp", {2, 7, 3, 5, 1, 6, 4}},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string name = "ix" + std::to_string(k++);
        ds.AddIndex(name, c.Fields, c.Options, c.Desc, c.CaseIns);
        ds.SetIndexName(name);
        EXPECT_EQ(Ids(ds), c.Expect) << name;
    }
    // An empty index name returns to load order, as does the built-in default index.
    ds.SetIndexName("");
    EXPECT_EQ(Ids(ds), (V{1, 2, 3, 4, 5, 6, 7}));
    ds.SetIndexName(TClientDataSet::kDefaultOrderIndex);
    EXPECT_EQ(Ids(ds), (V{1, 2, 3, 4, 5, 6, 7}));
    // Sorting by field names replaces a named index, so IndexName becomes empty.
    ds.SetIndexFieldNames("n;id");
    EXPECT_EQ(Ids(ds), (V{4, 1, 6, 3, 5, 2, 7}));
    EXPECT_TRUE(ds.IndexName().empty());
    // A new row takes its place in the index.
    AddRow(ds, {I(8), S("c"), I(0)});
    // The n of 0 sorts after the null of row 4 and before the ones.
    EXPECT_EQ(Ids(ds), (V{4, 8, 1, 6, 3, 5, 2, 7}));
    EXPECT_EQ(ds.FieldByName("id").AsInteger(), 8);
    // An edit moves its row and the cursor follows it.
    ds.Edit();
    ds.FieldByName("n").SetAsInteger(9);
    ds.Post();
    // With 9 the row has the largest n of all eight and moves to the end.
    EXPECT_EQ(ds.RecNo(), 8);
}

// A walk that edits and posts every row (as a re-sort helper does) visits each row once and leaves
// the order as it was, with and without an index; a posted key change still moves its row.
TEST(DataSetIndex, RowsPostedInAWalkKeepTheirPlaces)
{
    TClientDataSet ds;
    ds.FieldDefs().Add("id", TFieldType::ftInteger);
    ds.FieldDefs().Add("grp", TFieldType::ftString, 10);
    ds.FieldDefs().Add("n", TFieldType::ftInteger);
    ds.CreateDataSet();
    AddRow(ds, {I(1), S("b"), I(1)});
    AddRow(ds, {I(2), N(), I(5)});
    AddRow(ds, {I(3), S("a"), I(2)});
    AddRow(ds, {I(4), S("b"), I(1)});
    AddRow(ds, {I(5), S("a"), I(2)});
    // The first pass runs without an index and the second with one. Each pass adds 100 to every
    // id, so row 1 ends up as 201.
    for (const char* index : {"", "grp;n"}) {
        ds.SetIndexFieldNames(index);
        V before = Ids(ds);
        int visited = 0;
        for (ds.First(); !ds.Eof(); ds.Next()) {
            ds.Edit();
            // The id is no part of the sort key, so posting must not move the row; a moved row
            // would be skipped or visited twice.
            ds.FieldByName("id").SetAsInteger(ds.FieldByName("id").AsInteger() + 100);
            ds.Post();
            ++visited;
        }
        EXPECT_EQ(visited, 5) << index;
        // The expected list gets the same 100 added, so the comparison is about order alone.
        for (int& id : before)
            id += 100;
        EXPECT_EQ(Ids(ds), before) << index;
    }
    EXPECT_EQ(Ids(ds), (V{202, 203, 205, 201, 204}));
    ds.First(); // 202, null group: goes after the "a" rows
    ds.Edit();
    ds.FieldByName("grp").SetAsString("a");
    ds.Post();
    // Row 202 has n = 5, so within group a it comes after 203 and 205, which have 2.
    EXPECT_EQ(Ids(ds), (V{203, 205, 202, 201, 204}));
    EXPECT_EQ(ds.RecNo(), 3);
}

TEST(DataSetIndex, Errors)
{
    TClientDataSet ds;
    ds.FieldDefs().Add("id", TFieldType::ftInteger);
    ds.FieldDefs().Add("memo", TFieldType::ftMemo);
    ds.CreateDataSet();
    EXPECT_THROW(ds.SetIndexFieldNames("nope"), EDatabaseError);
    // A memo column exists but cannot serve as a sort key.
    EXPECT_THROW(ds.SetIndexFieldNames("memo"), EDatabaseError);
    EXPECT_TRUE(ds.IndexFieldNames().empty());
    // An order that cannot be applied leaves the previous one.
    ds.SetIndexFieldNames("id");
    EXPECT_THROW(ds.SetIndexFieldNames("memo"), EDatabaseError);
    EXPECT_EQ(ds.IndexFieldNames(), "id");
    EXPECT_TRUE(ds.IndexName().empty());
    ds.SetIndexFieldNames("");
    EXPECT_THROW(ds.SetIndexName("unknown"), EDatabaseError);
    EXPECT_THROW(ds.AddIndex("x", "nope", 0), EDatabaseError);
    ds.AddIndex("DGIdx1", "id", ixCaseInsensitive);
    // Index names are compared without regard to case.
    EXPECT_THROW(ds.AddIndex("dgidx1", "id", 0), EDatabaseError);
    ds.IndexDefs().Update();
    EXPECT_GE(ds.IndexDefs().IndexOf("DGIdx1"), 0);
    ds.SetIndexName("DGIdx1");
    ds.DeleteIndex("DGIdx1");
    // Deleting the active index also deselects it.
    EXPECT_TRUE(ds.IndexName().empty());
}

// ---- filters ----

TEST_F(People, FilterTexts)
{
    // A filter text, its options and the ids it must let through in load order.
    struct Case {
        const char* Filter;
        unsigned Options;
        V Expect;
    };
    // A comparison with null lets no row through: city<>'Oslo' gives 3 and 4 but not Bert, whose
    // city is null, so only is null finds him. Inside a text a doubled quote stands for one quote,
    // and brackets may enclose a field name.
    const Case cases[] = {
        {"city='Oslo'", 0, {1, 5}},
        {"city='Oslo'", foCaseInsensitive, {1, 4, 5}},
        {"upper(city)='OSLO'", 0, {1, 4, 5}},
        {"city<>'Oslo'", 0, {3, 4}},
        {"city is null", 0, {2}},
        {"city is not null and score is null", 0, {4}},
        {"score=3.5 or id=2", 0, {1, 2, 3}},
        {"id<>2 and (score>=2 or name='Dora')", 0, {1, 3, 4, 5}},
        {"not (id < 3)", 0, {3, 4, 5}},
        {"id=-1", 0, {}},
        {"name='it''s'", 0, {}},
        {"[name] = 'emil'", 0, {5}},
        {"id <> 3 and upper(name) = 'BERT'", 0, {2}},
    };
    for (const Case& c : cases) {
        // Filtering is off while text and options change, so the rows are never filtered by a mix
        // of old and new settings.
        ds.SetFiltered(false);
        ds.SetFilter(c.Filter);
        ds.SetFilterOptions(c.Options);
        ds.SetFiltered(true);
        EXPECT_EQ(Ids(ds), c.Expect) << c.Filter;
        // RecordCount counts the rows that pass the filter, not all rows held.
        EXPECT_EQ(ds.RecordCount(), static_cast<int>(c.Expect.size())) << c.Filter;
    }
    ds.SetFiltered(false);
    EXPECT_EQ(ds.RecordCount(), 5);
    // Bad texts are refused by SetFilter itself, although filtering is switched off at this point.
    for (const char* bad : {"city=", "city = 'x", "nope=1", "(id=1", "id=1 and", "id ~ 1", "city is 5"})
        EXPECT_THROW(ds.SetFilter(bad), EDatabaseError) << bad;
}

TEST_F(People, FilteredRowsFollowEditsAndRecordFilters)
{
    ds.SetFilter("city='Oslo'");
    ds.SetFiltered(true);
    ds.First();
    ds.Edit();
    // The row stops matching and leaves the view at Post, while the new row 6 below matches and
    // joins it.
    ds.FieldByName("city").SetAsString("Rome");
    ds.Post();
    EXPECT_EQ(Ids(ds), (V{5}));
    AddRow(ds, {I(6), S("fay"), S("Oslo"), N()});
    EXPECT_EQ(Ids(ds), (V{5, 6}));
    ds.SetFiltered(false);
    // The text filter is cleared so that the callback alone decides.
    ds.SetFilter("");
    int minId = 3;
    ds.OnFilterRecord = [&](TClientDataSet& d, bool& accept) {
        accept = d.FieldByName("id").AsInteger() >= minId;
    };
    ds.SetFiltered(true);
    EXPECT_EQ(Ids(ds), (V{3, 4, 5, 6}));
    // The callback sees the new limit, but the dataset cannot know that it changed. Without
    // Refilter the old selection would stay.
    minId = 5;
    ds.Refilter();
    EXPECT_EQ(Ids(ds), (V{5, 6}));
}

// ---- change log ----

TEST_F(People, DeltaHoldsExactlyTheLoggedRows)
{
    // Modify Bert, delete carl, insert fay, insert and delete a row that then leaves no trace.
    ds.Locate("id", {I(2)});
    ds.Edit();
    ds.FieldByName("city").SetAsString("Rome");
    ds.Post();
    // A second post for the same row: two log entries, but one net change in the delta.
    ds.Edit();
    ds.FieldByName("score").Clear();
    ds.Post();
    ds.Locate("id", {I(3)});
    ds.Delete();
    AddRow(ds, {I(6), S("fay"), N(), D(1)});
    AddRow(ds, {I(7), S("gone"), N(), N()});
    // The cursor is still on the row just added, so this removes row 7 and its insert with it.
    ds.Delete();
    // Two edits, one delete and one insert remain; row 7 counts neither as an insert nor as a
    // delete.
    EXPECT_EQ(ds.ChangeCount(), 4);
    const TDataPacket d =
        TDataPacket::Read(VarArrayBytes(ds.Delta()).data(), VarArrayBytes(ds.Delta()).size());
    EXPECT_TRUE(d.IsDelta());
    // Also four, but made up differently: a modified row takes two rows, the original and the
    // changes, while a delete and an insert take one each.
    ASSERT_EQ(d.Rows.size(), 4u);
    EXPECT_EQ(d.Rows[0].Status, packet::dsRecOrg);
    EXPECT_EQ(d.Rows[0].Values[0].Int(), 2);
    EXPECT_TRUE(d.Rows[0].Values[2].IsNull());
    EXPECT_EQ(d.Rows[0].Values[3].Float(), 1.0);
    EXPECT_EQ(d.Rows[1].Status, packet::dsRecModified);
    // Untouched columns carry a marker of their own, so that a value changed to null, like the
    // score below, can be told from one left alone.
    EXPECT_TRUE(d.Rows[1].Values[0].IsNotChanged());
    EXPECT_TRUE(d.Rows[1].Values[1].IsNotChanged());
    EXPECT_EQ(d.Rows[1].Values[2].Text(), "Rome");
    EXPECT_TRUE(d.Rows[1].Values[3].IsNull()); // changed to null
    EXPECT_EQ(d.Rows[2].Status, packet::dsRecDeleted);
    EXPECT_EQ(d.Rows[2].Values[1].Text(), "carl");
    EXPECT_EQ(d.Rows[3].Status, packet::dsRecNew);
    EXPECT_EQ(d.Rows[3].Values[1].Text(), "fay");
}

TEST_F(People, MergeChangeLogLeavesAnEmptyDelta)
{
    ds.Edit();
    name().SetAsString("x");
    ds.Post();
    // Removes the row that was just edited, so the log holds a modified and then deleted row.
    ds.Delete();
    AddRow(ds, {I(8), S("h"), N(), N()});
    ds.MergeChangeLog();
    EXPECT_EQ(ds.ChangeCount(), 0);
    EXPECT_TRUE(ds.Delta().IsNull());
    EXPECT_TRUE(ds.DeltaPacket().Rows.empty());
    EXPECT_EQ(Ids(ds), (V{2, 3, 4, 5, 8}));
    EXPECT_EQ(ds.UpdateStatus(), TUpdateStatus::usUnmodified);
    // Merging made the current rows the base data, so the removed row 1 cannot come back.
    ds.CancelUpdates(); // nothing left to cancel
    EXPECT_EQ(Ids(ds), (V{2, 3, 4, 5, 8}));
}

TEST_F(People, CancelUpdatesAfterEditsAndDeletes)
{
    ds.Edit();
    name().SetAsString("x");
    ds.Post();
    ds.Edit();
    name().SetAsString("y");
    ds.Post();
    ds.SetRecNo(3);
    ds.Delete();
    // The first delete moved the cursor from carl to Dora, so this one removes her.
    ds.Delete();
    AddRow(ds, {I(9), S("new"), N(), N()});
    // Rows 1, 2, 5 and 9 are left, so this is Bert, who has no logged change yet.
    ds.SetRecNo(2);
    ds.Edit(); // pending edit is dropped too
    name().SetAsString("z");
    ds.CancelUpdates();
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(ds.ChangeCount(), 0);
    // The inserted row 9 is gone and both deleted rows are back in their old places.
    EXPECT_EQ(Ids(ds), (V{1, 2, 3, 4, 5}));
    std::vector<std::string> names;
    for (ds.First(); !ds.Eof(); ds.Next())
        names.push_back(name().AsString());
    EXPECT_EQ(names, (std::vector<std::string>{"anna", "Bert", "carl", "Dora", "emil"}));
}

TEST_F(People, EmptiedDataSetHasAnEmptyChangeLog)
{
    ds.Edit();
    name().SetAsString("x");
    ds.Post();
    AddRow(ds, {I(9), S("new"), N(), N()});
    // Emptying drops the log together with the rows. The removed rows are not logged as deletes,
    // so there is nothing to send.
    ds.EmptyDataSet();
    EXPECT_EQ(ds.ChangeCount(), 0);
    EXPECT_TRUE(ds.Delta().IsNull());
    EXPECT_EQ(ds.RecordCount(), 0);
}

TEST_F(People, UnloggedChangesBecomeBaseData)
{
    ds.Edit();
    name().SetAsString("logged");
    ds.Post();
    // From here on posts go straight into the base data, even for a row that already has a logged
    // change.
    ds.SetLogChanges(false);
    ds.Edit();
    ds.FieldByName("city").SetAsString("echo"); // e.g. a value the server sent back
    ds.Post();
    AddRow(ds, {I(9), S("quiet"), N(), N()});
    ds.SetLogChanges(true);
    // Only the edit of the name counts, not the city or the new row.
    EXPECT_EQ(ds.ChangeCount(), 1);
    const TDataPacket d = ds.DeltaPacket();
    ASSERT_EQ(d.Rows.size(), 2u);
    EXPECT_EQ(d.Rows[0].Values[2].Text(), "echo"); // part of the original now
    // The unlogged city must not show up as a change of this row.
    EXPECT_TRUE(d.Rows[1].Values[2].IsNotChanged());
    EXPECT_EQ(d.Rows[1].Values[1].Text(), "logged");
    ds.CancelUpdates();
    // Row 9 was never logged, so cancelling keeps it: 5 + 1 = 6.
    EXPECT_EQ(ds.RecordCount(), 6);
    ds.First();
    // The logged name is taken back, while the unlogged city stays.
    EXPECT_EQ(name().AsString(), "anna");
    EXPECT_EQ(ds.FieldByName("city").AsString(), "echo");
}

TEST_F(People, PostWithoutChangesLogsNothing)
{
    ds.Edit();
    // Post compares values, so writing back the same one is no change.
    name().SetAsString("anna"); // same value
    ds.Post();
    EXPECT_EQ(ds.ChangeCount(), 0);
}

TEST_F(People, UndoLastChangeAndRevertRecord)
{
    ds.Edit();
    name().SetAsString("a1");
    ds.Post();
    ds.Edit();
    name().SetAsString("a2");
    ds.Post();
    ds.SetRecNo(4);
    ds.Delete();
    EXPECT_EQ(ds.ChangeCount(), 3);
    // Undo works on the newest entry of the whole log, here the delete of row 4 rather than an
    // edit of the current row. Passing true moves the cursor to the row concerned.
    EXPECT_TRUE(ds.UndoLastChange(true));
    EXPECT_EQ(ds.RecordCount(), 5);
    EXPECT_EQ(id().AsInteger(), 4); // followed the restored row
    ds.First();
    EXPECT_EQ(name().AsString(), "a2");
    // RevertRecord removes both remaining entries of this row at once, whereas undo takes one at a
    // time.
    ds.RevertRecord();
    EXPECT_EQ(name().AsString(), "anna");
    EXPECT_EQ(ds.ChangeCount(), 0);
    // With an empty log there is nothing to undo, and the result says so.
    EXPECT_FALSE(ds.UndoLastChange(false));
}

// Every row in load order: its values and update status (moves the cursor).
std::vector<std::string> Rows(TClientDataSet& ds)
{
    std::vector<std::string> out;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        // The update status leads the line, so two datasets with equal values but different change
        // states compare as different.
        std::string line = std::to_string(static_cast<int>(ds.UpdateStatus()));
        for (int f = 0; f < ds.FieldCount(); ++f)
            line += "|" + (ds.Fields(f).IsNull() ? std::string("null") : ds.Fields(f).AsString());
        out.push_back(line);
    }
    return out;
}

// A saved packet keeps each step of a row's history, so the receiver can undo step by step instead
// of only back to the original.
TEST_F(People, DataKeepsEveryLoggedChangeOfARow)
{
    ds.Edit();
    name().SetAsString("a1");
    ds.Post();
    ds.Edit();
    name().SetAsString("a2");
    ds.FieldByName("city").SetAsString("Rome");
    ds.Post();
    TClientDataSet copy;
    copy.SetData(ds.Data());
    EXPECT_EQ(copy.ChangeCount(), 2);
    EXPECT_TRUE(copy.UndoLastChange(true));
    EXPECT_EQ(copy.ChangeCount(), 1);
    EXPECT_EQ(copy.FieldByName("id").AsInteger(), 1);
    EXPECT_EQ(copy.FieldByName("name").AsString(), "a1");
    // The second edit changed name and city together, so one undo takes both back.
    EXPECT_EQ(copy.FieldByName("city").AsString(), "Oslo");
    // One change is left after the first undo, so the row still counts as modified.
    EXPECT_EQ(copy.UpdateStatus(), TUpdateStatus::usModified);
    EXPECT_TRUE(copy.UndoLastChange(true));
    EXPECT_EQ(copy.FieldByName("name").AsString(), "anna");
    EXPECT_EQ(copy.UpdateStatus(), TUpdateStatus::usUnmodified);
    EXPECT_FALSE(copy.UndoLastChange(true));

    // One CHANGE_LOG triple per change: the original (row 1), then a row per modification,
    // each naming the version before it; unchanged values equal that version.
    const TDataPacket p = ds.SavePacket();
    ASSERT_GE(p.Rows.size(), 3u);
    EXPECT_EQ(p.Rows[0].Status, dsRecOrg);
    EXPECT_EQ(p.Rows[1].Status, dsRecModified);
    EXPECT_EQ(p.Rows[1].Values[1].Text(), "a1");
    EXPECT_TRUE(p.Rows[1].Values[2].IsNotChanged());
    EXPECT_EQ(p.Rows[2].Status, dsRecModified);
    EXPECT_EQ(p.Rows[2].Values[1].Text(), "a2");
    EXPECT_EQ(p.Rows[2].Values[2].Text(), "Rome");
    ASSERT_NE(p.FindProp(packet::kPropChangeLog), nullptr);
    // In each triple the first number is a packet row and the second the row it replaces, both
    // counted from 1: row 2 follows row 1, and row 3 follows row 2.
    EXPECT_EQ(p.FindProp(packet::kPropChangeLog)->AsUInt32Array(), (std::vector<uint32_t>{2, 1, 8, 3, 2, 8}));
    // The delta still holds the net change of the row.
    copy.SetData(ds.Data());
    EXPECT_EQ(copy.DeltaBytes(), ds.DeltaBytes());
    // The delta merges the steps into two rows, the original and the final state, where the saved
    // packet needs three for this row.
    EXPECT_EQ(copy.DeltaPacket().Rows.size(), 2u);
}

TEST_F(People, DataKeepsMixedChangesInTheirOrderForUndo)
{
    // Interleaved changes of several rows: each undo step of the copy matches the original's.
    auto edit = [&](int key, const char* field, TDbValue v) {
        // A failed ASSERT leaves only this lambda, not the test around it.
        ASSERT_TRUE(ds.Locate("id", {I(key)}));
        ds.Edit();
        ds.FieldByName(field).SetValue(v);
        ds.Post();
    };
    edit(1, "name", S("a1"));
    AddRow(ds, {I(6), S("fay"), N(), N()});
    edit(2, "city", S("Rome"));
    edit(1, "score", N());
    edit(6, "city", S("Lima"));
    edit(3, "name", S("c1"));
    // This row gets two log entries, its edit and then its delete, and undo must bring it back in
    // the edited state first.
    ASSERT_TRUE(ds.Locate("id", {I(3)}));
    ds.Delete(); // a modified row
    ASSERT_TRUE(ds.Locate("id", {I(4)}));
    ds.Delete(); // an unchanged row
    edit(1, "name", S("a2"));
    edit(6, "score", D(9));
    // Seven edits, one insert and two deletes.
    ASSERT_EQ(ds.ChangeCount(), 10);
    TClientDataSet copy;
    copy.SetData(ds.Data());
    EXPECT_EQ(copy.DataBytes(), ds.DataBytes());
    // Runs eleven times. The last pass, with 0 left, checks that both datasets are back at the
    // base data and that undo then returns false.
    for (int left = 10; left >= 0; --left) {
        SCOPED_TRACE(left);
        ASSERT_EQ(copy.ChangeCount(), left);
        EXPECT_EQ(Rows(copy), Rows(ds));
        EXPECT_EQ(copy.DeltaBytes(), ds.DeltaBytes());
        // The copy and then the original each go back one step, so both stand at the same point
        // for the next pass.
        EXPECT_EQ(copy.UndoLastChange(false), left > 0);
        ds.UndoLastChange(false);
    }
    EXPECT_EQ(Ids(copy), (V{1, 2, 3, 4, 5}));
}

TEST_F(People, AChangeLogOutOfOrderIsRefused)
{
    ds.Edit();
    name().SetAsString("a1");
    ds.Post();
    ds.Edit();
    name().SetAsString("a2");
    ds.Post();
    TDataPacket p = ds.SavePacket();
    // The two triples are swapped, so row 3 refers to row 2 before row 2 has been introduced.
    p.SetProp(TPacketProperty::UInt32Array(packet::kPropChangeLog, {3, 2, 8, 2, 1, 8}));
    const std::vector<uint8_t> b = p.Write();
    TClientDataSet copy;
    try {
        copy.SetDataBytes(b.data(), b.size());
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        EXPECT_NE(e.Message().find("out of order"), std::string::npos) << e.Message();
    }
    // The refusal comes while loading, and the copy must stay closed.
    EXPECT_FALSE(copy.Active());
}

// ---- controls ----

TEST_F(People, ProtectedValuesAreWipedOnRelease)
{
    // These are static because the hook below captures nothing and can reach only variables with
    // static storage.
    static std::mutex m;
    static size_t bigBlocks = 0;
    static const std::string kSecret = "correct horse battery staple, but longer than any inline buffer";
    TClientDataSet secret;
    secret.FieldDefs().Add("value", TFieldType::ftMemo);
    secret.CreateDataSet();
    AddRow(secret, {S(kSecret)});
    // Reset right before the hook is set, so only releases from here on count.
    bigBlocks = 0;
    SetWipeReleaseHook([](const void*, size_t n) {
        // The lock keeps the count correct if blocks are released on several threads.
        std::lock_guard<std::mutex> g(m);
        // A block that holds the text and its terminator is larger than the text alone, so smaller
        // releases are ignored.
        if (n > kSecret.size()) ++bigBlocks;
    });
    secret.Close(); // the only row, and its text, go here
    // Removed at once, so that releases in the rest of the run do not reach this counter.
    SetWipeReleaseHook(nullptr);
    // At least one, since the dataset may hold more than one copy of the value.
    EXPECT_GE(bigBlocks, 1u);
}

} // namespace
} // namespace kastelo
