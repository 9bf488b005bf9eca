#include "core/ui/FormEx.h"

#include <gtest/gtest.h>

#include "platform/vcl/Screen.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

class TSampleForm : public TFormEx
{
public:
    explicit TSampleForm(vcl::TBorderStyle style = vcl::TBorderStyle::bsSizeable)
    {
        setObjectName("SampleForm");
        SetBorderStyle(style);
        resize(300, 200);
        move(10, 20);
    }
};

struct FormEx : ::testing::Test {
    TMemorySettingsStore store;
};

TEST_F(FormEx, NormalPositionIsSavedAndRestored)
{
    {
        TSampleForm f;
        f.move(100, 120);
        f.resize(320, 210);
        f.SavePosition(&store);
    }
    auto& s = store.Section("SampleForm");
    EXPECT_EQ(s.ReadInteger("Top", -1), 120);
    EXPECT_EQ(s.ReadInteger("Left", -1), 100);
    EXPECT_EQ(s.ReadInteger("Width", -1), 320);
    EXPECT_EQ(s.ReadInteger("Height", -1), 210);
    EXPECT_EQ(s.ReadInteger("State", -1), 0);
    TSampleForm g;
    EXPECT_TRUE(g.LoadPosition(&store));
    EXPECT_EQ(g.pos(), QPoint(100, 120));
    EXPECT_EQ(g.size(), QSize(320, 210));
    // The remembered store and name are used when saving again.
    g.move(50, 60);
    g.SavePosition();
    EXPECT_EQ(s.ReadInteger("Left", -1), 50);
}

TEST_F(FormEx, FixedBordersKeepTheirSize)
{
    auto& s = store.Section("Fixed");
    s.WriteInteger("Top", 5);
    s.WriteInteger("Left", 6);
    s.WriteInteger("Width", 999);
    s.WriteInteger("Height", 999);
    TSampleForm f(vcl::TBorderStyle::bsDialog);
    EXPECT_TRUE(f.LoadPosition(&store, "Fixed"));
    EXPECT_EQ(f.pos(), QPoint(6, 5));
    EXPECT_EQ(f.size(), QSize(300, 200));
}

TEST_F(FormEx, MaximisedOpensMaximisedWithoutReadingItsSize)
{
    {
        TSampleForm f;
        f.move(100, 120);
        f.SavePosition(&store);
        f.setWindowState(Qt::WindowMaximized);
        f.SavePosition(&store);
    }
    auto& s = store.Section("SampleForm");
    EXPECT_EQ(s.ReadInteger("State", -1), 2);
    EXPECT_EQ(s.ReadInteger("Left", -1), 100) << "positions are written in the normal state only";
    s.WriteInteger("Width", 640);
    TSampleForm g;
    EXPECT_TRUE(g.LoadPosition(&store));
    EXPECT_TRUE(g.windowState() & Qt::WindowMaximized);
    EXPECT_EQ(g.size(), QSize(300, 200));
}

TEST_F(FormEx, MinimisedIsStoredAsNormal)
{
    {
        TSampleForm f;
        f.move(70, 80);
        f.SavePosition(&store);
        f.setWindowState(Qt::WindowMinimized);
        f.move(1, 1);
        f.SavePosition(&store);
    }
    auto& s = store.Section("SampleForm");
    EXPECT_EQ(s.ReadInteger("State", -1), 0);
    EXPECT_EQ(s.ReadInteger("Left", -1), 70);
    TSampleForm g;
    EXPECT_TRUE(g.LoadPosition(&store));
    EXPECT_FALSE(g.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized));
    EXPECT_EQ(g.pos(), QPoint(70, 80));
}

TEST_F(FormEx, MissingSectionKeepsTheDesignedPosition)
{
    TSampleForm f;
    EXPECT_FALSE(f.LoadPosition(&store, "Nothing"));
    EXPECT_EQ(f.pos(), QPoint(10, 20));
    EXPECT_EQ(f.size(), QSize(300, 200));
}

TEST_F(FormEx, DefaultPositionIsCentredAndKeptInsideTheWorkArea)
{
    store.Section("SampleForm").WriteInteger("State", 0);
    TSampleForm f;
    EXPECT_TRUE(f.LoadPosition(&store));
    const QRect screen = vcl::TScreen::MonitorBounds(&f);
    EXPECT_EQ(f.x(), (screen.width() - 300) / 2);
    EXPECT_EQ(f.y(), (screen.height() - 200) / 2);

    auto& s = store.Section("Far");
    s.WriteInteger("Left", 100000);
    s.WriteInteger("Top", -500);
    TSampleForm g;
    EXPECT_TRUE(g.LoadPosition(&store, "Far"));
    const QRect area = vcl::TScreen::WorkArea(&g);
    EXPECT_EQ(g.x() + g.width(), area.x() + area.width());
    EXPECT_EQ(g.y(), area.y());
}

TEST_F(FormEx, OwnValuesTravelWithThePosition)
{
    TSampleForm f;
    f.Section().WriteBool("FileExecuteWarning", false);
    f.SavePosition(&store, "Main");
    TSampleForm g;
    g.LoadPosition(&store, "Main");
    EXPECT_FALSE(g.Section().ReadBool("FileExecuteWarning", true));
}

} // namespace
} // namespace kastelo
