// Column layouts stored in a settings section and read back.
#include "client/grid/GridLayout.h"
#include "tests/client/grid/GridFixture.h"

namespace kastelo
{
namespace
{

using namespace test;

class GridLayout : public GridFixture
{
protected:
    TSettingsSection section;
    void ShowCustom()
    {
        Show(6, 10);
        auto& cols = grid->Columns();
        cols.BeginUpdate();
        for (const char* n : {"id", "name", "city"})
            cols.Add().SetFieldName(n);
        cols.EndUpdate();
    }
    std::string Stored(const char* name = "dgTest")
    {
        const Variant v = section.ReadValue(name);
        return v.IsNull() ? "<none>" : v.AsString();
    }
    void Put(const char* value, const char* name = "dgTest") { section.WriteValue(name, Variant(value)); }
};

TEST_F(GridLayout, ReadingAppliesEachPart)
{
    ShowCustom();
    auto& cols = grid->Columns();
    struct Case {
        const char* value;
        unsigned flags;
        std::function<void()> check;
    } cases[] = {
        {"name;20000|", glWidths, [&] { EXPECT_EQ(cols[1].Width(), 10000); }},
        {"name;1|city;0|", glWidths,
         [&] {
             EXPECT_EQ(cols[1].Width(), 10000);
             EXPECT_FALSE(cols[2].AssignedValues() & TDBDataGridColumn::cvWidth);
         }},
        {"city;;0", glVisibility | glWidths,
         [&] {
             EXPECT_FALSE(cols.FindColumn("city")->Visible());
             EXPECT_FALSE(cols.FindColumn("city")->AssignedValues() & TDBDataGridColumn::cvWidth);
         }},
        {"|||name;50|", glWidths, [&] { EXPECT_EQ(cols.FindColumn("name")->Width(), 50); }},
        {"city;;;0|", glOrder, [&] { EXPECT_EQ(cols[0].FieldName(), "city"); }},
        {"name;;;;Full name;1;2;255/65280|", glCaptions | glTitleAlignment | glAlignment | glColors,
         [&] {
             TDBDataGridColumn* c = cols.FindColumn("name");
             EXPECT_EQ(c->Title().Caption(), "Full name");
             EXPECT_EQ(c->Title().Alignment(), TAlignment::taRightJustify);
             EXPECT_EQ(c->Alignment(), TAlignment::taCenter);
             EXPECT_EQ(c->FontColor(), 255);
             EXPECT_EQ(c->Color(), 65280);
         }},
        {"name;x;y;z|", glWidths | glVisibility | glOrder,
         [&] { EXPECT_TRUE(cols.FindColumn("name")->Visible()); }},
    };
    for (const Case& c : cases) {
        Put(c.value);
        LoadGridLayout(*grid, section, c.flags);
        SCOPED_TRACE(c.value);
        c.check();
    }
}

TEST_F(GridLayout, ResultCountsMatchedColumnsOnce)
{
    ShowCustom();
    Put("id;40|name;40|city;40|");
    EXPECT_TRUE(LoadGridLayout(*grid, section, glWidths));
    Put("id;40|id;40|");
    EXPECT_FALSE(LoadGridLayout(*grid, section, glWidths));
    Put("zzz;40|");
    EXPECT_TRUE(LoadGridLayout(*grid, section, glWidths)); // none matched
    // Created columns do not count as matched.
    Put("id;40|name;40|city;40|notes;50|");
    EXPECT_TRUE(LoadGridLayout(*grid, section, glWidths | glCreateColumns));
    EXPECT_EQ(grid->Columns().Count(), 4);
    Put("other;50|");
    LoadGridLayout(*grid, section, glWidths | glCreateColumns | glCreateOnlyExisting);
    EXPECT_EQ(grid->Columns().Count(), 4);
}

// Against a defaults list, only what differs from a column's default entry is written; a
// column without an entry is written in full.
TEST_F(GridLayout, WritingAgainstDefaults)
{
    ShowCustom();
    auto& cols = grid->Columns();
    TSetupColumns defaults;
    for (int i = 0; i < 2; ++i) { // id and name; city has no entry
        TSetupColumn& d = defaults.Add();
        d.FieldName = cols[i].FieldName().toUpper(); // found without regard to case
        d.Caption = cols[i].Title().Caption();
        d.Width = 12;
        d.Alignment = cols[i].Alignment();
        d.Visible = true;
    }
    cols[0].SetWidth(cols[0].PixelsOfChars(12)); // the default width in characters
    cols[1].SetWidth(cols[1].PixelsOfChars(22));
    SaveGridLayout(*grid, section, 191, &defaults);
    EXPECT_EQ(Stored(), "name;" + std::to_string(cols[1].Width()) + "|city;;1;2;city|");
    cols[0].Title().SetCaption("ID"); // captions compare with case
    cols[0].SetAlignment(TAlignment::taCenter);
    cols[1].SetWidth(cols[1].PixelsOfChars(12));
    cols[1].SetVisible(false);
    cols[1].SetIndex(2); // id, city, name: both default entries keep or lose their place
    SaveGridLayout(*grid, section, 191, &defaults);
    EXPECT_EQ(Stored(), "id;;;;ID;;2|city;;1;1;city|name;;0;2|");
}

TEST_F(GridLayout, WritingAndTheSortValue)
{
    ShowCustom();
    auto& cols = grid->Columns();
    SaveGridLayout(*grid, section, glWidths);
    EXPECT_EQ(Stored(), "<none>"); // only names: nothing written
    Put("old|");
    SaveGridLayout(*grid, section, glWidths);
    EXPECT_EQ(Stored(), "<none>"); // and the old value is deleted
    cols[1].SetWidth(180);
    cols[2].SetVisible(false);
    SaveGridLayout(*grid, section, 191);
    EXPECT_EQ(Stored(), "id;;1;0;id|name;180;1;1;name|city;;0;2;city|");
    // Sorting by the first visible column ascending is the default: no sort value.
    EXPECT_EQ(Stored("dgTest_SortedField"), "<none>");
    grid->SetSortOrder(TSortOrder::dsDescending);
    SaveGridLayout(*grid, section, glSort);
    EXPECT_EQ(Stored("dgTest_SortedField"), "id|D");
    grid->SetSortOrder(TSortOrder::dsAscending);
    SaveGridLayout(*grid, section, glSort);
    EXPECT_EQ(Stored("dgTest_SortedField"), "<none>");
    // Reading a sort value: only "D" is descending.
    Put("name;city|d", "dgTest_SortedField");
    LoadGridLayout(*grid, section, glSort);
    EXPECT_EQ(grid->SortedFields(), "name;city");
    EXPECT_EQ(grid->SortOrder(), TSortOrder::dsAscending);
    Put("city|D", "dgTest_SortedField");
    LoadGridLayout(*grid, section, glSort);
    EXPECT_EQ(grid->SortedFields(), "city");
    EXPECT_EQ(grid->SortOrder(), TSortOrder::dsDescending);
    // A caption the format cannot hold is left out.
    cols[0].Title().SetCaption("a;b");
    SaveGridLayout(*grid, section, glCaptions);
    EXPECT_EQ(Stored(), "name;;;;name|city;;;;city|");
    cols[0].Title().SetCaption("id");
    // Colours are written only when they differ from the grid's.
    cols[0].SetColor(0x00FF00);
    SaveGridLayout(*grid, section, glColors);
    EXPECT_EQ(Stored(), "id;;;;;;;" + std::to_string(vcl::clr::clWindowText) + "/65280|");
}

TEST_F(GridLayout, RoundTripRestoresWidthsOrderAndSort)
{
    ShowCustom();
    auto& cols = grid->Columns();
    cols[2].SetWidth(123);
    cols.Move(2, 0);
    cols[1].SetVisible(false);
    grid->SetSortedFields("name");
    grid->SetSortOrder(TSortOrder::dsDescending);
    SaveGridLayout(*grid, section, 191);
    (void)cols;
    // A fresh grid over the same dataset.
    delete grid;
    grid = new TDBDataGrid(form.get());
    grid->setObjectName("dgTest");
    grid->SetDataSet(&ds);
    auto& c2 = grid->Columns();
    c2.BeginUpdate();
    for (const char* n : {"id", "name", "city"})
        c2.Add().SetFieldName(n);
    c2.EndUpdate();
    EXPECT_TRUE(LoadGridLayout(*grid, section, 191));
    EXPECT_EQ(c2[0].FieldName(), "city");
    EXPECT_EQ(c2[0].Width(), 123);
    EXPECT_FALSE(c2[1].Visible());
    EXPECT_EQ(grid->SortedFields(), "name");
    EXPECT_EQ(grid->SortOrder(), TSortOrder::dsDescending);
}

} // namespace
} // namespace kastelo
