/*
 * Puts a live grid over a small numbered dataset and drives it with simulated keys and clicks, so
 * that tests can check the current record. Show comes before the input helpers, since it creates
 * the form and the grid they use. Key events go to the grid and mouse events to its viewport,
 * while Id and Name read the dataset's cursor.
 */
#pragma once
// A shown data grid over a small dataset, with a manual clock, for the grid tests.
#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "client/grid/DBDataGrid.h"
#include "platform/vcl/UiClock.h"
#include "tests/client/grid/GridDemo.h"

namespace kastelo::test
{

// id integer, name string(20), city string(20), notes memo; names "n000".. in reverse order.
inline void MakeNumbered(TClientDataSet& ds, int rows)
{
    ds.FieldDefs().Clear();
    ds.FieldDefs().Add("id", TFieldType::ftInteger);
    ds.FieldDefs().Add("name", TFieldType::ftString, 20);
    ds.FieldDefs().Add("city", TFieldType::ftString, 20);
    ds.FieldDefs().Add("notes", TFieldType::ftMemo);
    ds.CreateDataSet();
    static const char* cities[] = {"Oslo", "Bergen", "Narvik"};
    ds.DisableControls();
    for (int i = 0; i < rows; ++i) {
        ds.Append();
        ds.Fields(0).SetAsInteger(i + 1);
        char name[16];
        // Names run against the ids: with 6 rows, id 1 gets "n006" and id 6 gets "n001". Zero
        // padding keeps text order equal to number order up to 999 rows.
        std::snprintf(name, sizeof name, "n%03d", rows - i);
        ds.Fields(1).SetAsString(name);
        ds.Fields(2).SetAsString(cities[i % 3]);
        ds.Post();
    }
    ds.EnableControls();
    ds.MergeChangeLog();
    // Appending leaves the cursor on the last record, so it is moved back to id 1.
    ds.First();
}

class GridFixture : public ::testing::Test
{
protected:
    // Declared before useClock, which refers to it and so must be destroyed first.
    vcl::TManualUiClock clock;
    vcl::TScopedUiClock useClock{clock};
    std::unique_ptr<QWidget> form;
    TClientDataSet ds;
    TDBDataGrid* grid = nullptr;

    // A grid that shows exactly VisibleRows full data rows.
    void Show(int Rows, int VisibleRows = 10, TDBDataGridOptions Options = kDefaultGridOptions)
    {
        MakeNumbered(ds, Rows);
        form = std::make_unique<QWidget>();
        form->resize(640, 480);
        grid = new TDBDataGrid(form.get());
        grid->setObjectName("dgTest");
        grid->SetOptions(Options);
        grid->SetDataSet(&ds);
        form->show();
        QApplication::setActiveWindow(form.get());
        grid->setFocus();
        SetVisibleRows(VisibleRows);
        QCoreApplication::processEvents();
    }
    void SetVisibleRows(int VisibleRows)
    {
        const int frame = grid->height() - grid->viewport()->height();
        const int title = grid->TitleRows() ? grid->RowHeight(0) : 0;
        // With a frame of 2, a title of 20 and rows of 18, ten rows give 2 + 20 + 180 + 3 = 205.
        // The 3 spare pixels must stay less than a row.
        grid->setGeometry(0, 0, 600, frame + title + VisibleRows * grid->DefaultRowHeight() + 3);
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        // A test that deletes the grid itself must set the pointer to null, or it is deleted again
        // here.
        delete grid;
        grid = nullptr;
        form.reset();
    }
    int Id() { return ds.FieldByName("id").AsInteger(); }
    std::string Name() { return ds.FieldByName("name").AsString(); }
    QPoint CellCenter(int Col, int Row) { return grid->CellRect(Col, Row).center(); }
    void Key(int K, Qt::KeyboardModifiers M = Qt::NoModifier)
    {
        QTest::keyClick(grid, static_cast<Qt::Key>(K), M);
    }
    void Click(int Col, int Row, Qt::KeyboardModifiers M = Qt::NoModifier, Qt::MouseButton B = Qt::LeftButton)
    {
        QTest::mouseClick(grid->viewport(), B, M, CellCenter(Col, Row));
    }
    int SelectedCount() { return grid->SelectedRows().Count(); }
};

} // namespace kastelo::test
