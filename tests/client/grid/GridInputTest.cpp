// The data grid as the user drives it: quick search, multi-selection, editing and pick lists.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>

#include "tests/client/grid/GridFixture.h"

namespace kastelo
{
namespace
{

using namespace test;

// ---- quick search --------------------------------------------------------------------------

class QuickSearch : public GridFixture
{
protected:
    // Rebuilds the fixture's dataset with id and name, numbering the records 1 to 7 in the order
    // of the list. That order differs from the name order on purpose: abc is appended last as id 7
    // but sorts first, so the tests can tell a search in sort order from one in storage order.
    void SetUpNames()
    {
        Show(0, 10);
        // The dataset is closed before its field definitions are replaced, and CreateDataSet then
        // opens it empty with the new ones.
        ds.Close();
        ds.FieldDefs().Clear();
        ds.FieldDefs().Add("id", TFieldType::ftInteger);
        ds.FieldDefs().Add("name", TFieldType::ftString, 40);
        ds.CreateDataSet();
        int id = 0;
        for (const char* n : {"apple", "apricot", "banana", "blueberry", "avocado", "cherry", "abc"}) {
            ds.Append();
            ds.Fields(0).SetAsInteger(++id);
            ds.Fields(1).SetAsString(n);
            ds.Post();
        }
        ds.First();
        grid->SetSortedFields("name"); // abc apple apricot avocado banana blueberry cherry
        // Moves to the first record again, now in name order. The tests count on starting at abc,
        // while the earlier First was made before the sort.
        ds.First();
    }
    // Sends the keys to the grid itself and then moves the test clock by 10 ms. That is far below
    // the 1001 ms the tests use to let the search text expire, so consecutive calls build up one
    // search text.
    void Type(const char* s)
    {
        QTest::keyClicks(grid, s);
        clock.Advance(10);
    }
};

// Follows one cursor through a chain of searches, so each step depends on the record and text the
// previous one left. Inserting a step in the middle changes what the later ones start from.
TEST_F(QuickSearch, TypingFindsRefinesAndRestarts)
{
    SetUpNames();
    EXPECT_EQ(Name(), "abc");
    Type("b");
    EXPECT_EQ(Name(), "banana");
    // The text becomes "bl". The current record banana no longer matches, so the search moves on
    // to blueberry.
    Type("l");
    EXPECT_EQ(Name(), "blueberry");
    EXPECT_EQ(grid->QuickSearchText(), "bl");
    // No match drops the character and keeps the record.
    Type("x");
    // "blx" matches no name, so both the record and the text "bl" stay as they were.
    EXPECT_EQ(Name(), "blueberry");
    EXPECT_EQ(grid->QuickSearchText(), "bl");
    // After the delay a new search starts from the first record.
    clock.Advance(1001);
    Type("a");
    EXPECT_EQ(Name(), "abc");
    // Two characters keep the current record when it matches; one character starts at the top.
    Type("p");
    // The text is now "ap". The current abc does not match it, and apple is the first name below
    // that does.
    EXPECT_EQ(Name(), "apple");
    Type("r");
    // "apr" rules out apple, and the search goes one record down to apricot.
    EXPECT_EQ(Name(), "apricot");
    clock.Advance(1001);
    // The pause has expired "apr", so this is a new one-character search. It goes back up to abc
    // although the current apricot also begins with a.
    Type("a");
    EXPECT_EQ(Name(), "abc");
    // Backspace shortens the text and keeps the record.
    Type("v");
    EXPECT_EQ(Name(), "avocado");
    Key(Qt::Key_Backspace);
    EXPECT_EQ(grid->QuickSearchText(), "a");
    // avocado also begins with the remaining "a", yet so does abc at the top. Staying here shows
    // that Backspace does not run the one-character search again.
    EXPECT_EQ(Name(), "avocado");
    // The search never wraps: "ab" from avocado finds nothing below.
    Type("b");
    // The one name beginning with "ab" is abc, which lies above the current record.
    EXPECT_EQ(Name(), "avocado");
}

// Checks the search window, the length limit and the editing gate on one grid. The options are
// switched between the parts, so their order matters.
TEST_F(QuickSearch, LimitsAndGates)
{
    SetUpNames();
    grid->QuickSearch().ShowWindow = true;
    Type("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"); // nothing matches "aa": each is dropped
    // The first a finds abc and is kept. Every later one would make "aa", which no name begins
    // with. The clock moves after the whole string, so no key starts a new search.
    EXPECT_EQ(grid->QuickSearchText(), "a");
    ASSERT_NE(grid->QuickSearchWindow(), nullptr);
    // At the grid's left edge, its bottom on the bottom of the grid's client area.
    const QRect wr = grid->QuickSearchWindow()->geometry();
    EXPECT_EQ(wr.left(), grid->geometry().left());
    // The viewport's bottom is mapped into the form's coordinates because the window's geometry is
    // compared in those, as is the grid's left edge above.
    EXPECT_EQ(wr.bottom(), grid->mapTo(form.get(), grid->viewport()->geometry().bottomLeft()).y());
    EXPECT_EQ(grid->QuickSearchWindow()->findChild<QLabel*>("QuickSearchTitle")->text(), "Quick search");
    // With the window the text is not cleared by time.
    clock.Advance(5000);
    Type("p");
    // "ap" proves that the "a" typed before the 5000 ms is still there. Had it expired, the text
    // would be "p".
    EXPECT_EQ(grid->QuickSearchText(), "ap");
    EXPECT_EQ(grid->QuickSearchWindow()->findChild<QLineEdit*>("QuickSearchEdit")->text(), "ap");
    // Esc closes the window and clears the text.
    Key(Qt::Key_Escape);
    EXPECT_EQ(grid->QuickSearchWindow(), nullptr);
    EXPECT_EQ(grid->QuickSearchText(), "");
    // 32 characters at most.
    grid->QuickSearch().ShowWindow = false;
    ds.Close();
    ds.Open();
    ds.Append();
    ds.Fields(0).SetAsInteger(99);
    // The name is 40 characters long, the full size of the field, so the 33 typed below cannot run
    // past its end. The limit that stops them is the search's own.
    ds.Fields(1).SetAsString(std::string(40, 'z'));
    ds.Post();
    Type(std::string(33, 'z').c_str());
    // The first 32 characters are kept, as the name matches each prefix. The 33rd would match too,
    // but the text does not grow.
    EXPECT_EQ(grid->QuickSearchText().size(), 32);
    EXPECT_EQ(Id(), 99);
    // With editing on, typing does not search.
    clock.Advance(2000);
    ds.First();
    // dgRowSelect has to go in the same step, because the grid drops dgEditing while row selection
    // is on.
    grid->SetOptions((grid->Options() & ~DG(dgRowSelect)) | DG(dgEditing));
    grid->HideEditor();
    const int before = Id();
    QString t = "b";
    // The key handler is called directly, so its result shows the refusal itself and does not
    // depend on which widget would receive a typed key.
    EXPECT_FALSE(grid->QuickSearchKey(t[0]));
    EXPECT_EQ(Id(), before);
}

// ---- selection -----------------------------------------------------------------------------

class Selection : public GridFixture
{
};

// Grows and shrinks a range from record 3 in a view of five rows. The final check reads the ids
// back, since the right count alone would not show that the right rows were taken.
TEST_F(Selection, ShiftArrowsExtendAndShrinkAcrossScrolledRows)
{
    Show(30, 5, kDefaultGridOptions | DG(dgMultiSelect));
    ds.SetRecNo(3);
    for (int i = 0; i < 3; ++i)
        Key(Qt::Key_Down, Qt::ShiftModifier);
    // Record 3, where the range starts, counts as well: three steps down give 3, 4, 5 and 6.
    EXPECT_EQ(SelectedCount(), 4);
    Key(Qt::Key_Up, Qt::ShiftModifier);
    // The step back takes record 6 out again and leaves 3 to 5.
    EXPECT_EQ(SelectedCount(), 3);
    // Past the visible rows: the view scrolls and the selection goes on.
    for (int i = 0; i < 6; ++i)
        Key(Qt::Key_Down, Qt::ShiftModifier);
    // Six more steps lead from record 5 to 11, so the range 3 to 11 holds nine records.
    EXPECT_EQ(SelectedCount(), 9);
    EXPECT_GT(grid->TopRecord(), 0);
    std::vector<int> ids;
    for (int i = 0; i < SelectedCount(); ++i) {
        // GotoItem moves the dataset to the stored record, which is why Id() can read it. The ids
        // are sorted afterwards so that the test does not depend on the order the selection keeps.
        ASSERT_TRUE(grid->SelectedRows().GotoItem(i));
        ids.push_back(Id());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // A move without Shift clears it.
    Key(Qt::Key_Down);
    EXPECT_EQ(SelectedCount(), 0);
}

// Runs one selection through the different clicks. The expected counts build on each other: rows
// 1, 2, 4, then 1 and 4, then 1, 4, 5 and 6, then none.
TEST_F(Selection, CtrlClickTogglesPlainClickClearsRightClickKeeps)
{
    Show(20, 10, kDefaultGridOptions | DG(dgMultiSelect));
    Click(1, 2, Qt::ControlModifier);
    Click(1, 4, Qt::ControlModifier);
    EXPECT_EQ(SelectedCount(), 3); // the current row was selected first
    // A second Ctrl+click on row 2 takes it out and leaves rows 1 and 4.
    Click(1, 2, Qt::ControlModifier);
    EXPECT_EQ(SelectedCount(), 2);
    Click(1, 4, Qt::NoModifier, Qt::RightButton);
    EXPECT_EQ(SelectedCount(), 2);
    // The range starts at row 4, where the right click was, and not at row 2, where the last
    // Ctrl+click was. Row 1 stays selected outside the range.
    Click(1, 6, Qt::ShiftModifier);
    EXPECT_EQ(SelectedCount(), 4); // rows 4..6 with row 1
    Click(1, 5);
    // A plain click makes row 5 current but does not select it. The count covers marked rows, so
    // it is zero although there is a current record.
    EXPECT_EQ(SelectedCount(), 0);
    EXPECT_EQ(Id(), 5);
    // Ctrl+Space toggles and does not start a quick search.
    Key(Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(SelectedCount(), 1);
    EXPECT_EQ(grid->QuickSearchText(), "");
    // The dataset is closed inside the block because selecting needs an open one. It comes last in
    // the test, as nothing after it could use the rows.
    EXPECT_THROW(
        {
            ds.Close();
            grid->SelectedRows().SelectAll();
        },
        vcl::EInvalidGridOperation);
}

// Shows that the selection belongs to records and not to row numbers. It is checked by id after a
// sort, then after a deletion, then after the data has been loaded again.
TEST_F(Selection, SurvivesResortAndDropsDeletedRows)
{
    Show(20, 10, kDefaultGridOptions | DG(dgMultiSelect));
    for (int r : {2, 5, 7})
        Click(1, r, Qt::ControlModifier);
    // Three Ctrl+clicks give four rows, because the first one also takes in the current row 1.
    EXPECT_EQ(SelectedCount(), 4);
    Click(1, 0); // sort by name: the rows reverse
    EXPECT_EQ(SelectedCount(), 4);
    std::vector<int> ids;
    for (int i = 0; i < SelectedCount(); ++i) {
        ASSERT_TRUE(grid->SelectedRows().GotoItem(i));
        ids.push_back(Id());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 5, 7}));
    // Painting finds them in their new rows.
    ds.First();
    // The fixture names the records backwards: of 20, id 1 is n020 and id 5 is n016. Sorted by
    // name, id 5 is therefore the sixteenth record, at zero-based position 15.
    EXPECT_TRUE(grid->SelectedRows().RowSelected(20 - 5));
    // A selected record deleted through the dataset is dropped.
    ASSERT_TRUE(ds.Locate("id", {TDbValue::FromInt(5)}));
    ds.Delete();
    // True goes with a dropped record here. Further down, false goes with a selection that has
    // come through the reload whole.
    EXPECT_TRUE(grid->SelectedRows().Validate());
    EXPECT_EQ(SelectedCount(), 3);
    // Without a unique id a full reload drops the selection; with one it survives.
    grid->SetUniqueIdFieldName("id");
    grid->SelectedRows().Clear();
    ds.First();
    Key(Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(SelectedCount(), 2);
    const Variant data = ds.Data();
    // The dataset's own data is loaded back, so the records are the same but have been read anew.
    // The selection then has to find them by the id field named above.
    ds.SetData(data);
    EXPECT_FALSE(grid->SelectedRows().Validate());
}

TEST_F(Selection, DeleteRecordsAndSelectAll)
{
    Show(10, 10, kDefaultGridOptions | DG(dgMultiSelect));
    grid->SelectedRows().SelectAll();
    EXPECT_EQ(SelectedCount(), 10);
    // Without clearing first, the Ctrl+clicks below would take rows out of the full selection
    // instead of adding them to an empty one.
    grid->SelectedRows().Clear();
    Click(1, 2, Qt::ControlModifier);
    Click(1, 3, Qt::ControlModifier);
    grid->SelectedRows().DeleteRecords();
    EXPECT_EQ(SelectedCount(), 0);
    // Rows 2 and 3 were clicked and the current row 1 came with them, so three of the ten records
    // go.
    EXPECT_EQ(ds.RecordCount(), 7);
}

// ---- editing -------------------------------------------------------------------------------

class Editing : public GridFixture
{
protected:
    // Shows a grid ten rows high that can be edited. dgRowSelect is removed because the grid
    // refuses dgEditing together with it.
    void ShowEditable(int Rows) { Show(Rows, 10, (kDefaultGridOptions & ~DG(dgRowSelect)) | DG(dgEditing)); }
    QLineEdit* Editor() { return grid->InplaceEditor(); }
};

// Covers the two ways out of the editor: leaving the row, which posts, and Esc, which needs two
// presses to undo everything. Keys meant for the open editor are sent to it and not to the grid.
TEST_F(Editing, EditorPostsAndEscapeRestores)
{
    ShowEditable(10);
    Key(Qt::Key_Right); // the name column
    Key(Qt::Key_F2);
    ASSERT_NE(Editor(), nullptr);
    ASSERT_TRUE(Editor()->isVisible());
    EXPECT_EQ(Editor()->text(), "n010");
    // The typed x replaces the whole of n010, as the value read back below is "x". It also puts
    // the dataset into edit state before anything is written.
    QTest::keyClicks(Editor(), "x");
    EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
    QTest::keyClick(Editor(), Qt::Key_Down); // leaves the row: written and posted
    ds.First();
    EXPECT_EQ(Name(), "x");
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    // Esc: first the typed text goes, then the record edit.
    ds.SetRecNo(2);
    Key(Qt::Key_F2);
    QTest::keyClicks(Editor(), "yy");
    int hides = 0;
    grid->OnEditorHide = [&](TDBDataGrid&) { ++hides; };
    QTest::keyClick(Editor(), Qt::Key_Escape); // also hides the editor
    EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
    // The first Esc discards "yy" before it reaches the field. The record stays in edit state
    // until the second Esc, which is sent to the grid.
    EXPECT_EQ(Name(), "n009");
    Key(Qt::Key_Escape);
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(Name(), "n009");
    EXPECT_FALSE(grid->EditorMode());
    // The second Esc finds the editor already hidden, so the event is not raised again.
    EXPECT_EQ(hides, 1);
}

// Walks the cursor beyond the last record and back. The record count returns to 3 after each way
// of giving up the new record.
TEST_F(Editing, AppendAtTheEndAndCancelOnExit)
{
    ShowEditable(3);
    ds.Last();
    Key(Qt::Key_Down);
    EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
    // One title row, three records and the appended one make five.
    EXPECT_EQ(grid->RowCount(), 5);
    Key(Qt::Key_Down); // an unmodified appended record: nothing
    EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
    Key(Qt::Key_Up); // cancels it
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(ds.RecordCount(), 3);
    grid->SetOptions(grid->Options() | DG(dgNoAppendRecords));
    // The cursor is on the last record again, where the same key appended a record before. With
    // the option set it leaves the dataset browsing.
    Key(Qt::Key_Down);
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    // Leaving the grid right after inserting removes the empty record.
    grid->SetOptions(grid->Options() & ~DG(dgNoAppendRecords));
    Key(Qt::Key_Insert);
    EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
    // A local child of the form. It is destroyed at the end of the test, before the form, and
    // takes itself off the form's list of children, so it is not deleted twice.
    QLineEdit other(form.get());
    other.show();
    other.setFocus();
    // The focus change is let through before the state is read, since losing the focus is what
    // cancels the new record.
    QCoreApplication::processEvents();
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(ds.RecordCount(), 3);
}

// Tries the same key twice on an empty dataset and changes just the append option between, so the
// different results come from that option.
TEST_F(Editing, EmptyDatasetTakesAnEditorOnlyWhenRecordsCanBeAppended)
{
    ShowEditable(0);
    grid->SetOptions(grid->Options() | DG(dgNoAppendRecords));
    grid->SelectColumn(1);
    Key(Qt::Key_F2);
    EXPECT_FALSE(grid->EditorMode());
    grid->SetOptions(grid->Options() & ~DG(dgNoAppendRecords));
    Key(Qt::Key_F2);
    ASSERT_TRUE(grid->EditorMode());
    QTest::keyClicks(grid->InplaceEditor(), "new");
    EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
    QTest::keyClick(grid->InplaceEditor(), Qt::Key_Return);
    // Return hands the text to the field, and the record is then posted by the test itself.
    ds.Post();
    EXPECT_EQ(ds.RecordCount(), 1);
    EXPECT_EQ(Name(), "new");
}

// Tells the editor's kinds apart by EditStyle: 2 for a column with a pick list, 0 for one without
// a button. The ellipsis and lookup tests below expect 1 and 3.
TEST_F(Editing, PickListChoosesAndSizesItself)
{
    ShowEditable(5);
    auto& cols = grid->Columns();
    cols.BeginUpdate();
    // The columns added here take the place of those the grid makes from the fields. That is why a
    // single Key_Right from id reaches city.
    cols.Add().SetFieldName("id");
    TDBDataGridColumn& city = cols.Add();
    city.SetFieldName("city");
    city.PickList() << "Bergen"
                    << "Narvik"
                    << "Oslo";
    cols.EndUpdate();
    Key(Qt::Key_Right);
    Key(Qt::Key_F2);
    auto* ed = static_cast<TDBDataGridInplaceEdit*>(grid->InplaceEditor());
    ASSERT_TRUE(ed && ed->isVisible());
    EXPECT_EQ(ed->EditStyle(), 2);
    QTest::keyClick(ed, Qt::Key_Down, Qt::AltModifier);
    ASSERT_TRUE(ed->ListVisible());
    TPopupListbox* list = ed->PickList();
    // Three items give three rows. The extra 4 pixels are the same for the longer list below.
    EXPECT_EQ(list->height(), 3 * list->ItemHeight() + 4);
    EXPECT_EQ(list->currentItem()->text(), "Oslo"); // the field's text
    QTest::keyClick(ed, Qt::Key_N);                 // type-ahead
    EXPECT_EQ(list->currentItem()->text(), "Narvik");
    QTest::keyClick(ed, Qt::Key_Return);
    EXPECT_FALSE(ed->ListVisible());
    EXPECT_EQ(ds.FieldByName("city").AsString(), "Narvik");
    // The choice is in the field but not yet posted, so the dataset is still in edit state.
    EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
    // Many items: DropDownRows rows.
    for (int i = 0; i < 17; ++i)
        city.PickList() << QString("City %1").arg(i);
    QTest::keyClick(ed, Qt::Key_Down, Qt::AltModifier);
    // The list now has 3 + 17 = 20 items, but its height stops at seven rows.
    EXPECT_EQ(list->height(), 7 * list->ItemHeight() + 4);
    QTest::keyClick(ed, Qt::Key_Escape);
    EXPECT_FALSE(ed->ListVisible());
    // A read-only column gets no button.
    city.SetReadOnly(true);
    // The editor is already open when the column turns read-only, so it is told to read the column
    // again before its style is checked.
    ed->UpdateContents();
    EXPECT_EQ(ed->EditStyle(), 0);
}

// The one added column is name, so F2 opens the editor there without moving first. Key and mouse
// have to raise the same event, which the running count shows.
TEST_F(Editing, EllipsisButtonAndCtrlEnter)
{
    ShowEditable(5);
    int clicks = 0;
    grid->OnEditButtonClick = [&](TDBDataGrid&) { ++clicks; };
    grid->Columns().BeginUpdate();
    TDBDataGridColumn& name = grid->Columns().Add();
    name.SetFieldName("name");
    name.SetButtonStyle(TCustomColumnButtonStyle::cbsEllipsis);
    grid->Columns().EndUpdate();
    Key(Qt::Key_F2);
    auto* ed = static_cast<TDBDataGridInplaceEdit*>(grid->InplaceEditor());
    ASSERT_TRUE(ed && ed->isVisible());
    EXPECT_EQ(ed->EditStyle(), 1);
    QTest::keyClick(ed, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(clicks, 1);
    // ButtonRect is used as a position within the editor, so the click goes to the editor and not
    // to the grid's viewport.
    QTest::mouseClick(ed, Qt::LeftButton, Qt::NoModifier, ed->ButtonRect().center());
    EXPECT_EQ(clicks, 2);
}

} // namespace
} // namespace kastelo

namespace kastelo
{
namespace
{

using namespace test;

class GridMouse : public GridFixture
{
};

// Drags a column boundary and then double-clicks it. Press, move and release are sent apart
// because the grid has to follow the drag between them.
TEST_F(GridMouse, SizingByDragAndAutoSizeByDoubleClick)
{
    Show(20, 10);
    int changes = 0;
    grid->OnColWidthsChanged = [&](TDBDataGrid&) { ++changes; };
    const QRect title = grid->CellRect(1, 0);
    // QRect::right() is the last pixel inside the rectangle, so one more is the first pixel past
    // the title, on the boundary. The height is the middle of the title row.
    const QPoint edge(title.right() + 1, title.center().y());
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, edge);
    QTest::mouseMove(grid->viewport(), edge + QPoint(40, 0));
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, edge + QPoint(40, 0));
    // The whole drag counts as one change, reported once and not for each move.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(grid->Columns()[1].Width(), title.width() + 40);
    EXPECT_EQ(grid->ColWidth(1), title.width() + 40);
    EXPECT_EQ(grid->SortedFields(), "id"); // sizing is no title click
    // A double-click on the boundary fits the column to the widest visible text + 5.
    const QRect t2 = grid->CellRect(1, 0);
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier,
                       QPoint(t2.right() + 1, t2.center().y()));
    // The names are an n with three digits, so one of them serves to measure the others as long as
    // the font's digits are equally wide.
    const int text = QFontMetrics(grid->font()).horizontalAdvance("n020");
    EXPECT_EQ(grid->Columns()[1].Width(), text + 5);
}

TEST_F(GridMouse, EnterAndDoubleClickFireOnDblClick)
{
    Show(20, 10);
    std::vector<std::pair<int, int>> calls;
    grid->OnDblClick = [&](TDBDataGrid&, int x, int y) { calls.emplace_back(x, y); };
    Key(Qt::Key_Return);
    ASSERT_EQ(calls.size(), 1u);
    // With Enter there is no mouse position, so the event carries the current cell.
    EXPECT_EQ(calls[0], std::make_pair(grid->Col(), grid->Row()));
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, CellCenter(2, 4));
    QCoreApplication::processEvents(); // posted
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], std::make_pair(2, 4));
    // Cell and title clicks.
    int cells = 0, titles = 0;
    grid->OnCellClick = [&](TDBDataGridColumn*) { ++cells; };
    grid->OnTitleClick = [&](TDBDataGridColumn* c) {
        ++titles;
        EXPECT_EQ(c->FieldName(), "city");
    };
    Click(1, 3);
    Click(2, 0);
    EXPECT_EQ(cells, 1);
    EXPECT_EQ(titles, 1);
    // The cell click went to record 3, and the title click after it has not moved the cursor.
    EXPECT_EQ(Id(), 3);
}

// Uses the test clock to pass the hint delay, so the same mouse move can be checked just before
// and just after it without real waiting.
TEST_F(GridMouse, HintShowsTextThatDoesNotFit)
{
    Show(5, 10);
    ds.Edit();
    ds.FieldByName("name").SetAsString("a rather long name");
    ds.Post();
    // 30 pixels are too few for the long name, which is what makes the hint due.
    grid->Columns()[1].SetWidth(30);
    QTest::mouseMove(grid->viewport(), CellCenter(1, 1));
    EXPECT_EQ(grid->HintWindow(), nullptr);
    clock.Advance(grid->HintPauseMs);
    ASSERT_NE(grid->HintWindow(), nullptr);
    EXPECT_EQ(static_cast<QLabel*>(grid->HintWindow())->text(), "a rather long name");
    // A text that fits gets none; a key press hides it.
    Key(Qt::Key_Down);
    EXPECT_EQ(grid->HintWindow(), nullptr);
    QTest::mouseMove(grid->viewport(), CellCenter(0, 2));
    clock.Advance(grid->HintPauseMs);
    EXPECT_EQ(grid->HintWindow(), nullptr);
    // The owner's hint wins.
    grid->SetCellAttributes = [](TDBDataGrid&, int, int, TDBDataGridColumn*, TCanvas&, TGridDrawState,
                                 TCellAttribs& a) { a.Hint = "owner's hint"; };
    // The id in this column fits its cell, as the one above did that got no hint. The text shown
    // can therefore come from the callback alone.
    QTest::mouseMove(grid->viewport(), CellCenter(0, 3));
    clock.Advance(grid->HintPauseMs);
    ASSERT_NE(grid->HintWindow(), nullptr);
    EXPECT_EQ(static_cast<QLabel*>(grid->HintWindow())->text(), "owner's hint");
}

TEST_F(GridMouse, OptionsLayoutAndTheLastColumnStretch)
{
    Show(5, 10);
    EXPECT_EQ(grid->TitleRows(), 1);
    grid->SetOptions(grid->Options() & ~DG(dgTitles));
    EXPECT_EQ(grid->TitleRows(), 0);
    EXPECT_EQ(grid->FixedRows(), 0);
    grid->SetOptions(grid->Options() | DG(dgTitles) | DG(dgIndicator));
    EXPECT_EQ(grid->TitleRows(), 1);
    // With the indicator on, grid column 0 is the indicator, 11 pixels wide. Columns() does not
    // count it, so its index 0 is still id and the two numberings are one apart.
    EXPECT_EQ(grid->ColWidth(0), 11);
    EXPECT_EQ(grid->Columns()[0].FieldName(), "id");
    // Row select takes editing away.
    grid->SetOptions(grid->Options() | DG(dgEditing) | DG(dgRowSelect));
    EXPECT_FALSE(grid->HasOption(dgEditing));
    // The last column takes the free width.
    grid->SetOptions(grid->Options() | DG(dgAutoLastColumn));
    int sum = 0;
    for (int c = 0; c < grid->ColCount(); ++c)
        sum += grid->ColWidth(c);
    EXPECT_EQ(sum, grid->viewport()->width());
    // The stretched width lives in the grid's layout alone. The column keeps its default width, so
    // the free space of one window size does not become its own setting.
    EXPECT_EQ(grid->Columns()[3].Width(), grid->Columns()[3].DefaultWidth()); // not written back
}

// Compares pictures pixel by pixel: the dataset moves to record 25 while the grid is detached, and
// a forced repaint must still give the old image.
TEST_F(GridMouse, FrozenViewKeepsThePicture)
{
    Show(30, 10);
    const QImage before = grid->viewport()->grab().toImage();
    grid->DetachDataSet();
    EXPECT_EQ(grid->DataSet(), &ds);
    ds.SetRecNo(25);
    grid->viewport()->repaint();
    EXPECT_EQ(grid->viewport()->grab().toImage(), before);
    grid->ReattachDataSet();
    // Once attached again, the grid follows the dataset. Record 25 is position 24, as the grid
    // counts records from zero.
    EXPECT_EQ(grid->RecordOfGridRow(grid->Row()), 24);
}

} // namespace
} // namespace kastelo

#include <QDialog>
#include <QPlainTextEdit>

#include "platform/vcl/ModalSeam.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

using namespace test;

class EditErrors : public GridFixture
{
};

// Moves the focus away while the editor holds a value the field refuses. The write fails inside
// the focus change, so the error dialog opens in the middle of event handling.
TEST_F(EditErrors, FailingWriteBackKeepsTheFocusAndShowsTheError)
{
    Show(5, 10, (kDefaultGridOptions & ~DG(dgRowSelect)) | DG(dgEditing));
    grid->SelectColumn(0); // an integer field: a value beyond its range cannot be written

    Key(Qt::Key_F2);
    QLineEdit* ed = grid->InplaceEditor();
    ASSERT_TRUE(ed && ed->isVisible());
    // Selects the old text so that the digits replace it and are not added to it.
    ed->selectAll();
    QTest::keyClicks(ed, "99999999999");
    std::string shown;
    // The answer is registered before the focus moves, because a modal dialog would otherwise wait
    // for a user. It copies the message out and then closes the dialog.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        if (auto* t = d.findChild<QPlainTextEdit*>("MsgText")) shown = t->toPlainText().toStdString();
        d.reject();
    });
    QLineEdit other(form.get());
    other.show();
    other.setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(shown, "Value of field \"id\" is out of range.");
    // Another round of events comes before the focus check, so a focus change still queued after
    // the dialog can take effect.
    QCoreApplication::processEvents();
    EXPECT_TRUE(form->focusWidget() == grid || form->focusWidget() == ed);
    EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
    ExpectAllDialogsAnswered();
    // Gives up the edit that the failed write left open, so the refused value is not tried again.
    ds.Cancel();
}

// Builds form, dataset and grid by itself instead of calling Show, because the lookup field has to
// exist before the dataset is created.
TEST_F(EditErrors, LookupListSetsTheKeyField)
{
    TClientDataSet users;
    users.FieldDefs().Add("user_id", TFieldType::ftInteger);
    users.FieldDefs().Add("user_name", TFieldType::ftString, 20);
    users.CreateDataSet();
    for (int i = 1; i <= 3; ++i) {
        users.Append();
        users.Fields(0).SetAsInteger(i);
        users.Fields(1).SetAsString("user" + std::to_string(i));
        users.Post();
    }
    form = std::make_unique<QWidget>();
    ds.AddField<TIntegerField>("id");
    ds.AddField<TIntegerField>("owner_id");
    // The lookup field shows the user_name whose user_id equals owner_id. It is not stored, so it
    // gets no field definition below, while id and owner_id do.
    auto& owner = ds.AddField<TStringField>("owner", 20, TFieldKind::fkLookup);
    owner.SetLookupDataSet(&users);
    owner.SetKeyFields("owner_id");
    owner.SetLookupKeyFields("user_id");
    owner.SetLookupResultField("user_name");
    ds.FieldDefs().Add("id", TFieldType::ftInteger);
    ds.FieldDefs().Add("owner_id", TFieldType::ftInteger);
    ds.CreateDataSet();
    ds.Append();
    ds.Fields(0).SetAsInteger(1);
    ds.Fields(1).SetAsInteger(2);
    ds.Post();
    form->resize(400, 300);
    grid = new TDBDataGrid(form.get());
    grid->setGeometry(0, 0, 400, 300);
    grid->SetOptions((kDefaultGridOptions & ~DG(dgRowSelect)) | DG(dgEditing));
    grid->SetDataSet(&ds);
    form->show();
    grid->setFocus();
    grid->SelectColumn(2);
    Key(Qt::Key_F2);
    auto* ed = static_cast<TDBDataGridInplaceEdit*>(grid->InplaceEditor());
    ASSERT_TRUE(ed && ed->isVisible());
    EXPECT_EQ(ed->EditStyle(), 3);
    EXPECT_EQ(ed->text(), "user2");
    QTest::keyClick(ed, Qt::Key_Down, Qt::AltModifier);
    ASSERT_TRUE(ed->ListVisible());
    EXPECT_EQ(ed->PickList()->count(), 3);
    // owner_id is 2, so user2 is preselected, which is row 1 counted from zero.
    EXPECT_EQ(ed->PickList()->currentRow(), 1);
    QTest::keyClick(ed, Qt::Key_U);
    QTest::keyClick(ed, Qt::Key_S);
    QTest::keyClick(ed, Qt::Key_E);
    QTest::keyClick(ed, Qt::Key_R);
    // The three names share "user", so the last key decides. Row 2 is reached only if the keys are
    // gathered into one text.
    QTest::keyClick(ed, Qt::Key_3);
    EXPECT_EQ(ed->PickList()->currentRow(), 2);
    QTest::keyClick(ed, Qt::Key_Return);
    // The choice writes the key and not the name: owner_id becomes 3, and the lookup field follows
    // it to user3.
    EXPECT_EQ(ds.FieldByName("owner_id").AsInteger(), 3);
    EXPECT_EQ(owner.AsString(), "user3");
    // The grid goes while users still exists. users is local and is destroyed at the end of the
    // test, before the fixture's dataset whose lookup field points to it. The pointer is cleared
    // because the fixture shares it.
    delete grid;
    grid = nullptr;
}

} // namespace
} // namespace kastelo

namespace kastelo
{
namespace
{

using namespace test;

class GridKeys : public GridFixture
{
};

TEST_F(GridKeys, TabWrapsIntoTheNextRecordAndSkipsHiddenColumns)
{
    // Row selection is switched off so that the current column can move.
    Show(5, 10, kDefaultGridOptions & ~DG(dgRowSelect));
    // Hiding does not renumber the columns: city keeps index 2, so the cursor jumps from 1 to 3
    // and back.
    grid->Columns()[2].SetVisible(false);
    EXPECT_EQ(grid->Col(), 0);
    Key(Qt::Key_Tab);
    EXPECT_EQ(grid->Col(), 1);
    Key(Qt::Key_Tab); // city is hidden
    EXPECT_EQ(grid->Col(), 3);
    Key(Qt::Key_Tab); // past the last column: the next record, first column
    EXPECT_EQ(Id(), 2);
    EXPECT_EQ(grid->Col(), 0);
    Key(Qt::Key_Backtab);
    EXPECT_EQ(Id(), 1);
    // Shift+Tab from the first column goes to the last one of the record before, the reverse of
    // the step above.
    EXPECT_EQ(grid->Col(), 3);
    Key(Qt::Key_Left); // the hidden column is skipped by the arrows too
    EXPECT_EQ(grid->Col(), 1);
    Key(Qt::Key_Home);
    EXPECT_EQ(grid->Col(), 0);
    Key(Qt::Key_End);
    EXPECT_EQ(grid->Col(), 3);
}

// In a window with other controls, Tab (with Ctrl too) still moves between the columns, and
// the in-place editor's Tab too; without dgTabs Tab goes to the next control.
TEST_F(GridKeys, TabStaysInTheGridAmongOtherControls)
{
    Show(5, 10, (kDefaultGridOptions & ~DG(dgRowSelect)) | DG(dgEditing));
    auto* before = new QLineEdit(form.get());
    auto* after = new QLineEdit(form.get());
    // The grid is put between the two edits, so a Tab it does not use has somewhere to go and the
    // test can see where the focus went.
    QWidget::setTabOrder(before, grid);
    QWidget::setTabOrder(grid, after);
    before->show();
    after->show();
    grid->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(grid->hasFocus());
    Key(Qt::Key_Tab);
    EXPECT_EQ(grid->Col(), 1);
    EXPECT_TRUE(grid->hasFocus());
    Key(Qt::Key_Tab);
    EXPECT_EQ(grid->Col(), 2);
    Key(Qt::Key_Backtab);
    EXPECT_EQ(grid->Col(), 1);
    EXPECT_TRUE(grid->hasFocus());
    // From the open in-place editor.
    Key(Qt::Key_F2);
    ASSERT_TRUE(grid->EditorMode());
    QTest::keyClick(grid->InplaceEditor(), Qt::Key_Tab);
    EXPECT_EQ(grid->Col(), 2);
    EXPECT_FALSE(after->hasFocus());
    // Puts the focus back on the grid itself, so that the next key does not depend on what the
    // editor left behind.
    grid->setFocus();
    Key(Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(grid->Col(), 3);
    EXPECT_TRUE(grid->hasFocus());
    // Goes back to column 2, so there is a further column on the right. The Tab below leaves it
    // unused, which shows that the grid did not take the key.
    Key(Qt::Key_Left);
    // Without dgTabs Tab is the window's.
    grid->SetOptions(grid->Options() & ~DG(dgTabs));
    grid->setFocus();
    Key(Qt::Key_Tab);
    EXPECT_TRUE(after->hasFocus());
    EXPECT_EQ(grid->Col(), 2);
}

// Drives the scroll bar by its actions and checks view and cursor together. Positions count from
// zero and ids from 1, so the record on the top row has id TopRecord + 1.
TEST_F(GridKeys, ScrollBarActions)
{
    Show(100, 10);
    QScrollBar* v = grid->verticalScrollBar();
    v->triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(grid->TopRecord(), 9); // visible rows - 1
    EXPECT_EQ(Id(), 10);             // the cursor keeps its screen row
    v->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(grid->TopRecord(), 10);
    // The view now starts at position 10, which is id 11. Record 10 has left the view at the top,
    // so the cursor is pushed on to the first visible one.
    EXPECT_EQ(Id(), 11); // kept on the edge row
    v->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(Id(), 100);
    // 100 records less the 10 visible rows: the bar's value is the top position and not the
    // cursor's.
    EXPECT_EQ(v->value(), 90);
    v->triggerAction(QAbstractSlider::SliderToMinimum);
    EXPECT_EQ(Id(), 1);
    EXPECT_EQ(v->value(), 0);
    // Dragging the thumb without thumb tracking acts on release.
    v->setSliderDown(true);
    v->setSliderPosition(50);
    // The thumb stands at 50 but is still held, so the view has not moved.
    EXPECT_EQ(grid->TopRecord(), 0);
    v->setSliderDown(false);
    EXPECT_EQ(grid->TopRecord(), 50);
    EXPECT_EQ(Id(), 51);
}

TEST_F(GridKeys, ColumnPopupMenuOnRightClick)
{
    Show(5, 10);
    QMenu menu;
    menu.addAction("Copy");
    grid->Columns()[1].SetPopupMenu(&menu);
    Click(1, 2, Qt::NoModifier, Qt::RightButton);
    EXPECT_TRUE(menu.isVisible());
    // The menu is closed first, so the check after the next click can see only what that click
    // did. The column clicked there has no menu.
    menu.hide();
    Click(2, 2, Qt::NoModifier, Qt::RightButton);
    EXPECT_FALSE(menu.isVisible());
}

} // namespace
} // namespace kastelo

namespace kastelo
{
namespace
{

using namespace test;

// Presses on a row and drags below the viewport without letting go. After that the test clock
// alone moves the cursor, until the button is released.
TEST_F(GridKeys, HoldingTheButtonBeyondTheBottomScrollsOnATimer)
{
    Show(50, 10);
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, CellCenter(1, 5));
    EXPECT_EQ(Id(), 5);
    // The event is built by hand so that it carries the left button as held and a point 5 pixels
    // below the viewport.
    QMouseEvent move(QEvent::MouseMove, QPointF(50, grid->viewport()->height() + 5),
                     grid->viewport()->mapToGlobal(QPointF(50, grid->viewport()->height() + 5)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid->viewport(), &move);
    clock.Advance(60);
    EXPECT_EQ(Id(), 11); // the record below the last visible one
    // Ten rows are visible, so showing record 11 at the bottom puts record 2, position 1, at the
    // top.
    EXPECT_EQ(grid->TopRecord(), 1);
    clock.Advance(120);
    // 60 ms gave one step and 180 ms in total give three: 11, 12, 13.
    EXPECT_EQ(Id(), 13);
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, CellCenter(1, 5));
    // The release must stop the timer. The wait is ten times as long as the one that gave the
    // first step, and the cursor stays.
    clock.Advance(600);
    EXPECT_EQ(Id(), 13);
}

} // namespace
} // namespace kastelo

namespace kastelo
{
namespace
{

using namespace test;

// A plain click clears the selection, but a press on a selected row might begin a drag of those
// rows. The test checks the selection at the press, before any movement has decided between the
// two.
TEST_F(Selection, AutomaticDragKeepsTheSelectionAndStartsOnce)
{
    Show(20, 10, kDefaultGridOptions | DG(dgMultiSelect));
    grid->DragModeAutomatic = true;
    int drags = 0;
    grid->OnStartDrag = [&](TDBDataGrid&) { ++drags; };
    Click(1, 2, Qt::ControlModifier);
    Click(1, 3, Qt::ControlModifier);
    EXPECT_EQ(SelectedCount(), 3);
    // A press on a selected row keeps the selection; moving starts the drag.
    const QPoint p = CellCenter(1, 3);
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, p);
    EXPECT_EQ(SelectedCount(), 3);
    // One pixel more than the platform's drag distance is enough to start. The second move goes
    // further in the same press and must not start another drag.
    QTest::mouseMove(grid->viewport(), p + QPoint(QApplication::startDragDistance() + 1, 0));
    QTest::mouseMove(grid->viewport(), p + QPoint(2 * QApplication::startDragDistance() + 2, 0));
    EXPECT_EQ(drags, 1);
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, p);
    // Shift or Ctrl never drags.
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::ControlModifier, CellCenter(1, 5));
    QTest::mouseMove(grid->viewport(), CellCenter(1, 5) + QPoint(30, 0));
    EXPECT_EQ(drags, 1);
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::ControlModifier, CellCenter(1, 5));
    // A cancelled drag ending over the current row clears the selection.
    EXPECT_GT(SelectedCount(), 0);
    // The end of the drag is reported by calling the grid directly, with a point on the current
    // row as the place where it ended.
    grid->DragCanceled(CellCenter(1, grid->Row()));
    EXPECT_EQ(SelectedCount(), 0);
}

} // namespace
} // namespace kastelo
