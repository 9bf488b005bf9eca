// The data grid: colours, wrapping, column defaults, the sort plan, the vertical model over the
// data link's window, sorting by title clicks and the drawing.
#include <QFontMetrics>
#include <QImage>
#include <QMouseEvent>

#include "tests/client/grid/GridFixture.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

using namespace test;
using vcl::clr::clWindow;

int R(TColor c)
{
    return c & 0xFF;
}
int G(TColor c)
{
    return (c >> 8) & 0xFF;
}
int B(TColor c)
{
    return (c >> 16) & 0xFF;
}

TEST(ShadeColor, BrightAndDarkColours)
{
    struct Case {
        TColor color;
        int delta;
        int r, g, b;
    } cases[] = {
        {0xFFFFFF, -48, 207, 207, 207}, // white darker
        {0x000000, 16, 80, 80, 80},     // brightness 0: step 16 x 5
        {0xFAFAFA, 16, 234, 234, 234},  // 250 + 16 leaves the range: -16 instead
        {0x404040, -16, 16, 16, 16},    // brightness 64: step -16 x 3
    };
    for (const Case& c : cases) {
        const TColor s = ShadeColor(c.color, c.delta);
        EXPECT_EQ(R(s), c.r) << std::hex << c.color;
        EXPECT_EQ(G(s), c.g);
        EXPECT_EQ(B(s), c.b);
    }
}

// A fixed-width measure: 10 pixels a character, 12 high.
QSize Measure(const QString& s)
{
    return QSize(10 * static_cast<int>(s.size()), 12);
}

QStringList Wrap(const QString& text, int width, TWrapMode mode, int* height = nullptr)
{
    QStringList out;
    const int h = WrapText(
        text, Measure, width, [&](const TWrappedLine& l) { out << l.Text; }, mode);
    if (height) *height = h;
    return out;
}

TEST(WrapText, LinesWordsAndHyphens)
{
    int h = 0;
    EXPECT_EQ(Wrap("one two", 50, wmWordWrap, &h), QStringList({"one", "two"}));
    EXPECT_EQ(h, 24);
    // One long word overflows with word wrap only.
    EXPECT_EQ(Wrap("abcdefghij", 50, wmWordWrap), QStringList({"abcdefghij"}));
    // Character wrap cuts it.
    EXPECT_EQ(Wrap("abcdefghij", 50, wmWordWrap | wmCharWrap), QStringList({"abcde", "fghij"}));
    // Breaks at CR LF, CR and LF; no wrap mode keeps long lines whole.
    EXPECT_EQ(Wrap("a\r\nb\rc\nd", 50, 0), QStringList({"a", "b", "c", "d"}));
    EXPECT_EQ(Wrap("a long line", 20, 0), QStringList({"a long line"}));
    // Hyphenation after a vowel followed by a consonant and a vowel.
    const QStringList hy = Wrap("banana", 50, wmWordBreak);
    ASSERT_EQ(hy.size(), 2);
    EXPECT_TRUE(hy[0].endsWith('-')) << hy[0].toStdString();
    EXPECT_EQ(hy[0].chopped(1) + hy[1], "banana");
    EXPECT_EQ(Wrap("", 50, wmWordWrap), QStringList());
    EXPECT_EQ(Wrap("abc", 0, wmWordWrap), QStringList());
}

TEST(GridColumn, DefaultsWithoutGridOrField)
{
    TDBDataGridColumns cols(nullptr);
    TDBDataGridColumn& c = cols.Add();
    EXPECT_EQ(c.Width(), 64);
    EXPECT_EQ(c.Color(), clWindow);
    EXPECT_EQ(c.Alignment(), TAlignment::taLeftJustify);
    EXPECT_EQ(c.DropDownRows(), 7);
    EXPECT_EQ(c.Title().Alignment(), TAlignment::taCenter);
    EXPECT_EQ(c.Title().VerticalAlignment(), TTextLayout::tlCenter);
    EXPECT_EQ(c.Title().ImageIndex(), -1);
    EXPECT_EQ(c.ImageAlignment(), TImageAlignment::ialCellLeft);
    // A negative width is ignored; the default width leaves the width unassigned.
    c.SetWidth(-1);
    EXPECT_EQ(c.Width(), 64);
    c.SetWidth(64);
    EXPECT_FALSE(c.AssignedValues() & TDBDataGridColumn::cvWidth);
    c.SetWidth(80);
    EXPECT_EQ(c.Width(), 80);
    EXPECT_TRUE(c.AssignedValues() & TDBDataGridColumn::cvWidth);
}

TEST(GridColumn, CaptionLinesAndRestoreDefaults)
{
    TDBDataGridColumns cols(nullptr);
    TDBDataGridColumn& c = cols.Add();
    c.SetFieldName("x");
    EXPECT_EQ(c.Title().Caption(), "x");
    c.Title().SetLines({"A", "B"});
    EXPECT_EQ(c.Title().Caption(), "A\nB"); // only the final break is removed
    c.Title().SetWrapMode(wmWordWrap);
    c.SetColor(0x123456);
    c.Title().RestoreDefaults();
    EXPECT_EQ(c.Title().Caption(), "x");
    EXPECT_TRUE(c.AssignedValues() & TDBDataGridColumn::cvTitleWrapMode);
    c.RestoreDefaults();
    EXPECT_EQ(c.AssignedValues(), 0u);
    EXPECT_EQ(c.Title().WrapMode(), 0u);
}

class GridModel : public GridFixture
{
};

TEST_F(GridModel, RowsAndScrollRangeFollowTheRecords)
{
    Show(1000, 20);
    EXPECT_EQ(grid->VisibleDataRows(), 20);
    EXPECT_EQ(grid->RowCount(), 1001);
    QScrollBar* v = grid->verticalScrollBar();
    EXPECT_EQ(v->minimum(), 0);
    EXPECT_EQ(v->maximum(), 980); // the platform's 0..999 with page 20
    EXPECT_EQ(v->pageStep(), 20);
    // Only the window is buffered: the visible rows and one more.
    EXPECT_EQ(grid->DataLink().BufferCount(), 21);
    EXPECT_EQ(grid->DataLink().RecordCount(), 21);
}

TEST_F(GridModel, EmptyAndClosedDatasetShowOneEmptyRow)
{
    Show(0, 10);
    EXPECT_EQ(grid->RowCount(), 2);
    EXPECT_EQ(grid->verticalScrollBar()->maximum(), 0);
    ds.Close();
    EXPECT_EQ(grid->RowCount(), 2);
    EXPECT_EQ(grid->verticalScrollBar()->maximum(), 0);
}

TEST_F(GridModel, DefaultColumnsComeFromTheFields)
{
    Show(5, 10);
    ASSERT_EQ(grid->Columns().Count(), 4);
    EXPECT_TRUE(grid->Columns()[0].IsPassthrough());
    EXPECT_EQ(grid->Columns()[1].FieldName(), "name");
    // Default width: "0" times the display width plus 4.
    const int zero = QFontMetrics(grid->font()).horizontalAdvance('0');
    EXPECT_EQ(grid->Columns()[1].Width(), zero * ds.FieldByName("name").DisplayWidth() + 4);
    // The default sort is the first column.
    EXPECT_EQ(grid->SortedFields(), "id");
    EXPECT_EQ(grid->SortColumn(), 0);
}

TEST_F(GridModel, CustomColumnWithMissingFieldMapsToNothing)
{
    Show(5, 10);
    grid->Columns().BeginUpdate();
    grid->Columns().Add().SetFieldName("name");
    grid->Columns().Add().SetFieldName("nosuchfield");
    grid->Columns().EndUpdate();
    ASSERT_EQ(grid->DataLink().MappingCount(), 2);
    EXPECT_EQ(grid->DataLink().Mapping(0), 1);
    EXPECT_EQ(grid->DataLink().Mapping(1), -1);
    EXPECT_EQ(grid->Columns()[1].Field(), nullptr);
    // A hidden column gets no width.
    grid->Columns()[0].SetVisible(false);
    EXPECT_EQ(grid->ColWidth(0), 0);
}

// A reload frees the dataset's fields and makes new ones while the controls are disabled (as
// the records view loads): the columns, painted and sorted in between, find the new fields.
TEST_F(GridModel, ColumnsFollowFieldsAcrossAReload)
{
    Show(5, 10);
    grid->Columns().BeginUpdate();
    grid->Columns().Add().SetFieldName("name");
    grid->Columns().Add().SetFieldName("city");
    grid->Columns().EndUpdate();
    grid->viewport()->repaint();
    TField* oldName = grid->Columns()[0].Field();
    ASSERT_EQ(oldName, ds.FindField("name"));
    ds.DisableControls();
    ds.Close();
    ds.FieldDefs().Clear();
    ds.FieldDefs().Add("city", TFieldType::ftString, 20);
    ds.FieldDefs().Add("name", TFieldType::ftString, 30);
    ds.CreateDataSet();
    for (const char* n : {"zeta", "alpha"}) {
        ds.Append();
        ds.FieldByName("name").SetAsString(n);
        ds.FieldByName("city").SetAsString("Oslo");
        ds.Post();
    }
    grid->viewport()->repaint();
    EXPECT_EQ(grid->Columns()[0].Field(), ds.FindField("name"));
    EXPECT_EQ(grid->Columns()[1].Field(), ds.FindField("city"));
    ds.EnableControls();
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, CellCenter(0, 0));
    EXPECT_EQ(grid->SortedFields(), "name");
    ds.First();
    EXPECT_EQ(Name(), "alpha");
    EXPECT_EQ(grid->Columns()[0].Field(), ds.FindField("name"));
}

// A default column widened with the mouse keeps its width (to the character, through its
// field) when the dataset closes and opens again and the default columns are made anew.
TEST_F(GridModel, DefaultColumnResizedWithTheMouseKeepsItsWidth)
{
    ds.AddField<TField>(TFieldType::ftInteger, "id");
    ds.AddField<TField>(TFieldType::ftString, "name", 20);
    ds.AddField<TField>(TFieldType::ftString, "city", 20);
    ds.AddField<TField>(TFieldType::ftMemo, "notes");
    Show(5, 10);
    ASSERT_TRUE(grid->Columns()[1].IsPassthrough());
    const int before = grid->Columns()[1].Width();
    const int zero = QFontMetrics(grid->font()).horizontalAdvance('0');
    const QRect title = grid->CellRect(1, 0);
    const QPoint edge(title.right(), title.center().y());
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, edge);
    QMouseEvent move(QEvent::MouseMove, edge + QPoint(10 * zero, 0), grid->viewport()->mapToGlobal(edge),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grid->viewport(), &move);
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, edge + QPoint(10 * zero, 0));
    const int dragged = grid->Columns()[1].Width();
    ASSERT_GE(dragged, before + 9 * zero);
    EXPECT_EQ(grid->ColWidth(1), dragged);
    ds.Close();
    ds.Open();
    ASSERT_EQ(grid->Columns().Count(), 4);
    EXPECT_TRUE(grid->Columns()[1].IsPassthrough());
    EXPECT_GT(grid->Columns()[1].Width(), dragged - zero);
    EXPECT_LE(grid->Columns()[1].Width(), dragged);
    EXPECT_EQ(grid->ColWidth(1), grid->Columns()[1].Width());
}

TEST_F(GridModel, WheelKeepsTheRecordUntilItLeavesTheView)
{
    Show(100, 10);
    EXPECT_EQ(Id(), 1);
    QTest::mouseMove(grid->viewport(), CellCenter(1, 3));
    QWheelEvent down(QPointF(50, 50), grid->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120),
                     Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    for (int i = 0; i < 3; ++i)
        QApplication::sendEvent(grid->viewport(), &down);
    EXPECT_EQ(grid->TopRecord(), 3);
    EXPECT_EQ(Id(), 4); // the cursor stays on the top edge row
    EXPECT_EQ(grid->Row(), 1);
    EXPECT_TRUE(grid->ScrollBy(1, true));
    EXPECT_EQ(grid->TopRecord(), 4);
    EXPECT_EQ(Id(), 5);
}

TEST_F(GridModel, AtTheEndWheelFailsAndPageDownGoesToTheLastRecord)
{
    Show(30, 10);
    ds.Last();
    EXPECT_EQ(grid->TopRecord(), 20);
    EXPECT_EQ(grid->Row(), 10); // the last full row
    EXPECT_FALSE(grid->ScrollBy(1, true));
    ds.MoveBy(-5);
    EXPECT_EQ(Id(), 25);
    Key(Qt::Key_PageDown);
    EXPECT_EQ(Id(), 30);
    EXPECT_EQ(grid->TopRecord(), 20);
    // Page Up keeps the screen row.
    Key(Qt::Key_PageUp);
    EXPECT_EQ(grid->TopRecord(), 11);
    EXPECT_EQ(Id(), 21);
    EXPECT_EQ(grid->verticalScrollBar()->value(), 11);
}

TEST_F(GridModel, ArrowsScrollOneRowAtTheEdges)
{
    Show(50, 10);
    for (int i = 0; i < 9; ++i)
        Key(Qt::Key_Down);
    EXPECT_EQ(grid->TopRecord(), 0);
    EXPECT_EQ(grid->Row(), 10);
    Key(Qt::Key_Down);
    EXPECT_EQ(Id(), 11);
    EXPECT_EQ(grid->TopRecord(), 1);
    EXPECT_EQ(grid->Row(), 10);
    for (int i = 0; i < 10; ++i)
        Key(Qt::Key_Up);
    EXPECT_EQ(Id(), 1);
    EXPECT_EQ(grid->TopRecord(), 0);
    EXPECT_EQ(grid->Row(), 1);
    Key(Qt::Key_End);
    EXPECT_EQ(Id(), 50);
    EXPECT_EQ(grid->TopRecord(), 40);
    Key(Qt::Key_Up);
    EXPECT_EQ(grid->TopRecord(), 40);
    EXPECT_EQ(grid->Row(), 9);
}

TEST_F(GridModel, RecordsInsertedOrDeletedElsewhereMoveTheGrid)
{
    Show(30, 10);
    ds.SetRecNo(15);
    const int top = grid->TopRecord();
    const int row = grid->Row();
    EXPECT_EQ(grid->RecordOfGridRow(row), 14);
    // Delete the record above the view's top through the dataset.
    TClientDataSet other;
    other.CloneCursor(ds, true);
    other.SetRecNo(1);
    other.Delete();
    ds.Resync();
    EXPECT_EQ(grid->RowCount(), 30);
    EXPECT_EQ(grid->RecordOfGridRow(grid->Row()), ds.RecNo() - 1);
    // Deleting the current record moves the cursor to the next one in place.
    const int before = Id();
    ds.Delete();
    EXPECT_NE(Id(), before);
    EXPECT_EQ(grid->RowCount(), 29);
    EXPECT_EQ(grid->RecordOfGridRow(grid->Row()), ds.RecNo() - 1);
    // Inserting shows the new record in the current row, the others below it.
    ds.Insert();
    EXPECT_EQ(grid->RowCount(), 30);
    EXPECT_EQ(grid->RecordOfGridRow(grid->Row()), ds.InsertPosition());
    ds.FieldByName("id").SetAsInteger(999);
    ds.FieldByName("name").SetAsString("zzz");
    ds.Post();
    EXPECT_EQ(Id(), 999);
    EXPECT_EQ(grid->RecordOfGridRow(grid->Row()), ds.RecNo() - 1);
    (void)top;
}

TEST_F(GridModel, LockedLinkLeavesThePictureUntilTheNextRefresh)
{
    Show(50, 10);
    const QImage before = grid->viewport()->grab().toImage();
    grid->LockDataLink();
    ds.SetRecNo(40);
    ds.First();
    ds.MoveBy(30);
    EXPECT_EQ(grid->TopRecord(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(grid->viewport()->grab().toImage(), before);
    grid->UnlockDataLink();
    ds.Resync();
    EXPECT_EQ(grid->RecordOfGridRow(grid->Row()), 30);
}

// ---- sorting -------------------------------------------------------------------------------

class GridSort : public GridFixture
{
};

TEST_F(GridSort, SortPlanUsesExplicitItemsThenVisibleColumns)
{
    Show(3, 5);
    // Columns a..f over fields of the dataset: use a custom layout of the four fields and two
    // names the dataset lacks.
    auto& cols = grid->Columns();
    cols.BeginUpdate();
    for (const char* n : {"id", "name", "city", "notes", "e", "f"})
        cols.Add().SetFieldName(n);
    cols.EndUpdate();
    struct Case {
        QString fields;
        int max;
        QString order;
        int sortColumn;
    } cases[] = {
        {"name;city", 5, "name;city;id", 1},  // the memo is never added; e, f have no field
        {"name", 0, "name", 1},               // only explicit items
        {"notes;name", 5, "name;id;city", 3}, // an explicit memo is skipped but still finds its column
        {"city DESC", 1, "city DESC", 2},     // the DESC item is the sort column and not added again
        {"x;id", 1, "x;id", 0},               // explicit items always, beyond the maximum
    };
    for (const Case& c : cases) {
        grid->SetSorted(false);
        grid->SetMaxSortedFields(c.max);
        grid->SetSortedFields(c.fields);
        const TSortPlan plan = grid->BuildSortPlan();
        EXPECT_EQ(plan.OrderText, c.order) << c.fields.toStdString();
        EXPECT_EQ(plan.SortColumn, c.sortColumn) << c.fields.toStdString();
    }
}

std::vector<int> OrderOf(TClientDataSet& ds)
{
    std::vector<int> ids;
    for (int r = 0; r < ds.RecordCount(); ++r) {
        TClientDataSet::TRowScope s(ds, r);
        ids.push_back(ds.FieldByName("id").AsInteger());
    }
    return ids;
}

TEST_F(GridSort, TitleClicksSortAndFlipTheOrder)
{
    Show(6, 10);
    EXPECT_EQ(OrderOf(ds), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // name is "n006".."n001": ascending by name reverses the ids.
    Click(1, 0);
    EXPECT_EQ(grid->SortedFields(), "name");
    EXPECT_EQ(grid->SortColumn(), 1);
    EXPECT_EQ(OrderOf(ds), (std::vector<int>{6, 5, 4, 3, 2, 1}));
    Click(1, 0);
    EXPECT_EQ(grid->SortOrder(), TSortOrder::dsDescending);
    EXPECT_EQ(OrderOf(ds), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    Click(1, 0);
    EXPECT_EQ(OrderOf(ds), (std::vector<int>{6, 5, 4, 3, 2, 1}));
    // Another title starts from the default order: cities Oslo, Bergen, Narvik repeating, ties by
    // the remaining columns (id).
    grid->SetDefaultSortOrder(TSortOrder::dsAscending);
    Click(2, 0);
    EXPECT_EQ(grid->SortOrder(), TSortOrder::dsAscending);
    EXPECT_EQ(OrderOf(ds), (std::vector<int>{2, 5, 3, 6, 1, 4}));
    // A press on one title released over another does not sort.
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, CellCenter(0, 0));
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, CellCenter(1, 0));
    EXPECT_EQ(grid->SortedFields(), "city");
}

TEST_F(GridSort, DescItemsAndSortedOff)
{
    Show(6, 10);
    grid->SetSortedFields("city DESC;id");
    EXPECT_EQ(grid->SortColumn(), 2);
    EXPECT_EQ(OrderOf(ds), (std::vector<int>{1, 4, 3, 6, 2, 5}));
    grid->SetSortedFields("city ASC;id");
    EXPECT_EQ(OrderOf(ds), (std::vector<int>{2, 5, 3, 6, 1, 4}));
    // Descending makes every field descending except an item with another word (ASC).
    grid->SetSortOrder(TSortOrder::dsDescending);
    EXPECT_EQ(OrderOf(ds), (std::vector<int>{5, 2, 6, 3, 4, 1}));
    grid->SetSortedFields("name");
    EXPECT_EQ(OrderOf(ds), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    grid->SetSorted(false);
    EXPECT_EQ(grid->SortColumn(), -1);
    EXPECT_EQ(OrderOf(ds), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(ds.IndexName(), "");
}

TEST_F(GridSort, SortKeepsTheCurrentRecordAndFollowsMovedColumns)
{
    Show(30, 10);
    grid->SetOptions(grid->Options() | DG(dgColMoving));
    ds.SetRecNo(12);
    Click(1, 0);
    EXPECT_EQ(Id(), 12);
    EXPECT_EQ(grid->RecordOfGridRow(grid->Row()), ds.RecNo() - 1);
    // Drag the sorted column's title onto the first column: 3 pixels do not start a drag, 4 do.
    const QPoint from = CellCenter(1, 0);
    QTest::mousePress(grid->viewport(), Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(grid->viewport(), from + QPoint(3, 0));
    EXPECT_FALSE(grid->TitleDragging());
    QTest::mouseMove(grid->viewport(), from + QPoint(4, 0));
    EXPECT_TRUE(grid->TitleDragging());
    QTest::mouseMove(grid->viewport(), CellCenter(0, 0));
    QTest::mouseRelease(grid->viewport(), Qt::LeftButton, Qt::NoModifier, CellCenter(0, 0));
    EXPECT_EQ(grid->Columns()[0].FieldName(), "name");
    EXPECT_EQ(grid->SortColumn(), 0);
    EXPECT_EQ(grid->SortedFields(), "name"); // the move did not sort
}

// ---- drawing -------------------------------------------------------------------------------

class GridDrawing : public GridFixture
{
};

TEST_F(GridDrawing, HighlightBlendAndDefaultDrawing)
{
    Show(5, 10);
    grid->SetOptions(grid->Options() | DG(dgAlwaysShowSelection));
    auto pixelIn = [&](int col, int row) {
        const QImage img = grid->viewport()->grab().toImage();
        const QRect r = grid->CellRect(col, row);
        return img.pixelColor(r.right() - 3, r.center().y());
    };
    const QColor hl = vcl::ToQColor(vcl::clr::clHighlight), win = vcl::ToQColor(vcl::clr::clWindow);
    grid->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(pixelIn(1, 1), hl);
    EXPECT_EQ(pixelIn(1, 2), win);
    // Unfocused with dgAlwaysShowSelection: the blend of highlight and window.
    grid->clearFocus();
    QCoreApplication::processEvents();
    const QColor blend(hl.red() / 2 + win.red() / 2, hl.green() / 2 + win.green() / 2,
                       hl.blue() / 2 + win.blue() / 2);
    EXPECT_EQ(pixelIn(1, 1), blend);
    // Without default drawing the grid leaves data cells to the owner.
    int drawn = 0;
    grid->OnDrawColumnCell = [&](TDBDataGrid&, const QRect&, int, int row, TDBDataGridColumn*,
                                 TGridDrawState) {
        if (row >= 0) ++drawn;
    };
    grid->SetDefaultDrawing(false);
    grid->viewport()->repaint();
    EXPECT_GT(drawn, 0);
    // Rows below the last record get the column colour.
    const QRect last = grid->CellRect(1, 5);
    EXPECT_EQ(
        grid->viewport()->grab().toImage().pixelColor(last.center().x(), last.bottom() + 2 * last.height()),
        win);
}

TEST_F(GridDrawing, CellAttributesSeeTheRecordPosition)
{
    Show(40, 10);
    std::vector<int> rows;
    grid->SetCellAttributes = [&](TDBDataGrid&, int col, int row, TDBDataGridColumn*, TCanvas&,
                                  TGridDrawState, TCellAttribs& a) {
        if (col == 1) rows.push_back(row);
        EXPECT_EQ(a.TextLeft, 2);
        EXPECT_EQ(a.DrawParts, 7u);
    };
    ds.SetRecNo(30);
    grid->viewport()->repaint();
    ASSERT_FALSE(rows.empty());
    const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
    EXPECT_EQ(*lo, grid->TopRecord());
    EXPECT_LE(*hi, grid->TopRecord() + grid->DataLink().BufferCount() - 1);
}

} // namespace
} // namespace kastelo

namespace kastelo
{
namespace
{

using namespace test;

TEST_F(GridSort, GridsSharingADatasetComeAndGoInAnyOrder)
{
    Show(6, 10);
    int ownOpens = 0, ownCloses = 0;
    ds.BeforeOpen = [&](TClientDataSet&) { ++ownOpens; };
    ds.BeforeClose = [&](TClientDataSet&) { ++ownCloses; };
    // Attach again so that the grid sees the dataset's own handlers.
    grid->SetDataSet(nullptr);
    grid->SetDataSet(&ds);
    auto* second = new TDBDataGrid(form.get());
    second->SetDataSet(&ds);
    second->SetSortedFields("name");
    delete grid; // the first goes first
    grid = nullptr;
    const Variant data = ds.Data();
    ds.SetData(data); // closes and opens
    EXPECT_EQ(ownCloses, 1);
    EXPECT_EQ(ownOpens, 1);
    EXPECT_EQ(OrderOf(ds), (std::vector<int>{6, 5, 4, 3, 2, 1})); // sorted again on opening
    delete second;
    // The dataset's own handlers are back, in the natural order.
    ds.SetData(data);
    EXPECT_EQ(ownCloses, 2);
    EXPECT_EQ(ownOpens, 2);
    EXPECT_EQ(OrderOf(ds), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(GridLifetime, DatasetDestroyedBeforeTheGrid)
{
    vcl::TManualUiClock clock;
    vcl::TScopedUiClock use(clock);
    QWidget form;
    auto* grid = new TDBDataGrid(&form);
    {
        TClientDataSet ds;
        MakeNumbered(ds, 5);
        grid->SetDataSet(&ds);
        form.show();
        EXPECT_EQ(grid->RowCount(), 6);
    }
    EXPECT_EQ(grid->DataSet(), nullptr);
    EXPECT_EQ(grid->RowCount(), 2);
    TClientDataSet other;
    MakeNumbered(other, 3);
    grid->SetDataSet(&other);
    EXPECT_EQ(grid->RowCount(), 4);
    delete grid;
}

} // namespace
} // namespace kastelo

namespace kastelo
{
namespace
{

using namespace test;

TEST_F(GridDrawing, WrappedTitlesAndHotTitles)
{
    Show(5, 10);
    const int oneLine = grid->RowHeight(0);
    TDBDataGridColumn& c = grid->Columns()[1];
    c.Title().SetCaption("First line\nsecond");
    EXPECT_EQ(c.Title().Wrapped.size(), 2u);
    const int lineH = QFontMetrics(c.Title().Font()).height();
    EXPECT_EQ(grid->RowHeight(0), 2 * lineH + 4);
    // Word wrap in a narrow column makes more lines.
    c.Title().SetCaption("alpha beta gamma");
    c.SetWidth(QFontMetrics(c.Title().Font()).horizontalAdvance("gamma") + 12);
    c.Title().SetWrapMode(wmWordWrap);
    EXPECT_EQ(c.Title().Wrapped.size(), 3u);
    EXPECT_EQ(grid->RowHeight(0), 3 * lineH + 4);
    c.Title().SetWrapMode(0);
    c.Title().SetCaption("x");
    EXPECT_EQ(grid->RowHeight(0), oneLine);
    // The title under the pointer is hot; leaving the grid forgets it.
    QTest::mouseMove(grid->viewport(), CellCenter(2, 0));
    EXPECT_EQ(grid->HotCol(), 2);
    EXPECT_EQ(grid->HotRow(), 0);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(grid, &leave);
    EXPECT_EQ(grid->HotCol(), -1);
}

} // namespace
} // namespace kastelo

namespace kastelo
{
namespace
{

using namespace test;

TEST_F(GridModel, ResizingKeepsTheCurrentRecordVisibleAndFillsTheWindow)
{
    Show(30, 10);
    ds.Last();
    EXPECT_EQ(grid->TopRecord(), 20);
    SetVisibleRows(15); // taller at the end: the top comes up so the records fill the window
    EXPECT_EQ(grid->TopRecord(), 15);
    EXPECT_EQ(grid->RecordOfGridRow(grid->Row()), 29);
    SetVisibleRows(5); // shorter: the current record stays in view
    EXPECT_EQ(grid->RecordOfGridRow(grid->Row()), 29);
    EXPECT_EQ(grid->TopRecord(), 25);
    ds.SetRecNo(10);
    SetVisibleRows(40); // everything fits
    EXPECT_EQ(grid->TopRecord(), 0);
    EXPECT_EQ(grid->Row(), 10);
    EXPECT_EQ(grid->verticalScrollBar()->maximum(), 0);
}

} // namespace
} // namespace kastelo
