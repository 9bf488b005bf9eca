// The demonstration window with titles, a sort arrow, an image column and a selection. With
// KASTELO_SCREENSHOT_DIR set (tools/screenshots.sh) the picture is saved there.
#include <QImage>
#include <QPixmap>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>

#include "tests/client/grid/GridDemo.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"

namespace kastelo
{
namespace
{

TEST(GridScreenshot, RecordsGrid)
{
    test::TGridDemoWindow w(100000);
    w.resize(720, 420);
    w.show();
    QApplication::setActiveWindow(&w);
    TDBDataGrid& g = w.Grid();
    g.setFocus();
    QCoreApplication::processEvents();
    // Sort by title descending with two clicks, then select three records.
    const QPoint title = g.CellRect(2, 0).center();
    QTest::mouseClick(g.viewport(), Qt::LeftButton, Qt::NoModifier, title);
    QTest::mouseClick(g.viewport(), Qt::LeftButton, Qt::NoModifier, title);
    EXPECT_EQ(g.SortColumn(), 1);
    EXPECT_EQ(g.SortOrder(), TSortOrder::dsDescending);
    QTest::mouseClick(g.viewport(), Qt::LeftButton, Qt::NoModifier, g.CellRect(2, 3).center());
    QTest::mouseClick(g.viewport(), Qt::LeftButton, Qt::ControlModifier, g.CellRect(2, 5).center());
    QTest::mouseClick(g.viewport(), Qt::LeftButton, Qt::ControlModifier, g.CellRect(2, 6).center());
    EXPECT_EQ(g.SelectedRows().Count(), 3);
    QCoreApplication::processEvents();
    const QPixmap shot = w.grab();
    test::KeepScreenshot(shot, "data-grid.png");
}

} // namespace
} // namespace kastelo
