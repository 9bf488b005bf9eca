/*
 * Checks how a form saves its place, size and window state in a settings store and takes them
 * back, along with any values of its own. A form's object name is its section unless another name
 * is given, and a load or save remembers the store for later saves without arguments. Most tests
 * save from one form or write items directly, then load a second form and compare it with the
 * sample's designed geometry. The first fixture keeps its store in memory, while the second goes
 * through an INI file that is closed and opened again between steps.
 */
#include "core/ui/FormEx.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/settings/IniSettings.h"
#include "core/settings/MemorySettings.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/Screen.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

// A form designed at (10, 20) with a size of 300 by 200. Tests take these numbers as the sign that
// nothing was loaded.
class TSampleForm : public TFormEx
{
public:
    explicit TSampleForm(vcl::TBorderStyle style = vcl::TBorderStyle::bsSizeable,
                         const char* name = "SampleForm")
    {
        setObjectName(name);
        SetBorderStyle(style);
        resize(300, 200);
        move(10, 20);
    }
};

// What a store holds for an item: its type letter and text, or "<none>".
std::string StoredTyped(TCustomSettings& store, const std::string& section, const std::string& name)
{
    std::string typed;
    // Opening the section also makes it the store's current one, so later calls to Section() refer
    // to it. An integer 120 comes back as "I120".
    if (!store.OpenSection(section) || !store.Section().ReadTypedText(name, typed)) return "<none>";
    return typed;
}

struct FormEx : ::testing::Test {
    TMemorySettings store;
    int64_t Stored(const std::string& section, const std::string& name)
    {
        store.OpenSection(section);
        // A missing item reads as -1, a value no test stores.
        return ReadSectionInteger(store.Section(), name, -1);
    }
    void Put(const std::string& section, const std::string& name, const Variant& value)
    {
        store.WriteValue(section + "\\" + name, value);
        // The item is written by its full path, section and name, and saved at once, so a form can
        // load it next.
        store.SaveCurrentSection();
    }
};

TEST_F(FormEx, NormalPositionIsSavedAndRestored)
{
    {
        TSampleForm f;
        f.move(100, 120);
        f.resize(320, 210);
        f.SavePosition(&store);
    }
    EXPECT_EQ(Stored("SampleForm", "Top"), 120);
    EXPECT_EQ(Stored("SampleForm", "Left"), 100);
    EXPECT_EQ(Stored("SampleForm", "Width"), 320);
    EXPECT_EQ(Stored("SampleForm", "Height"), 210);
    EXPECT_EQ(Stored("SampleForm", "State"), 0);
    EXPECT_EQ(StoredTyped(store, "SampleForm", "Top"), "I120") << "positions are integer items";
    TSampleForm g;
    EXPECT_TRUE(g.LoadPosition(&store));
    EXPECT_EQ(g.pos(), QPoint(100, 120));
    EXPECT_EQ(g.size(), QSize(320, 210));
    // The remembered store and name are used when saving again.
    g.move(50, 60);
    // No store is passed: g saves to the one it was loaded from, under the same section.
    g.SavePosition();
    EXPECT_EQ(Stored("SampleForm", "Left"), 50);
}

TEST_F(FormEx, FixedBordersKeepTheirSize)
{
    Put("Fixed", "Top", 5);
    Put("Fixed", "Left", 6);
    Put("Fixed", "Width", 999);
    Put("Fixed", "Height", 999);
    // A dialog border cannot be resized, so the stored 999 by 999 is ignored while the position is
    // still used.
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
        // The second save changes State to 2 and leaves the position from the first in place.
        f.SavePosition(&store);
    }
    EXPECT_EQ(Stored("SampleForm", "State"), 2);
    EXPECT_EQ(Stored("SampleForm", "Left"), 100) << "positions are written in the normal state only";
    // The stored width is made different from the designed 300, so reading it by mistake would
    // show in the size.
    Put("SampleForm", "Width", 640);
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
        // This move happens while minimised and must not reach the store, so Left stays 70.
        f.move(1, 1);
        f.SavePosition(&store);
    }
    EXPECT_EQ(Stored("SampleForm", "State"), 0);
    EXPECT_EQ(Stored("SampleForm", "Left"), 70);
    TSampleForm g;
    EXPECT_TRUE(g.LoadPosition(&store));
    EXPECT_FALSE(g.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized));
    EXPECT_EQ(g.pos(), QPoint(70, 80));
}

TEST_F(FormEx, MissingSectionKeepsTheDesignedPosition)
{
    TSampleForm f;
    // With no section to read, the load fails and changes nothing, unlike a section that exists
    // but lacks the position, which centres the form.
    EXPECT_FALSE(f.LoadPosition(&store, "Nothing"));
    EXPECT_EQ(f.pos(), QPoint(10, 20));
    EXPECT_EQ(f.size(), QSize(300, 200));
    // A form without a name has no section of the store to read or write.
    TSampleForm nameless(vcl::TBorderStyle::bsSizeable, "");
    Put("Other", "Top", 1);
    EXPECT_FALSE(nameless.LoadPosition(&store));
    nameless.SavePosition();
    EXPECT_EQ(Stored("Other", "Top"), 1);
    // Put has left Other as the store's current section. Left still missing there shows that the
    // nameless form did not write into it.
    EXPECT_EQ(Stored("Other", "Left"), -1);
}

TEST_F(FormEx, DefaultPositionIsCentredAndKeptInsideTheWorkArea)
{
    // State alone makes the section exist, so the load succeeds and the missing position is worked
    // out by centring. On a screen of 1920 by 1080 that would be (810, 440).
    Put("SampleForm", "State", 0);
    TSampleForm f;
    EXPECT_TRUE(f.LoadPosition(&store));
    const QRect screen = vcl::TScreen::MonitorBounds(&f);
    EXPECT_EQ(f.x(), (screen.width() - 300) / 2);
    EXPECT_EQ(f.y(), (screen.height() - 200) / 2);

    // Left is far beyond the right edge and Top above the screen. The form is pulled back until
    // its right edge and its top touch the work area.
    Put("Far", "Left", 100000);
    Put("Far", "Top", -500);
    TSampleForm g;
    EXPECT_TRUE(g.LoadPosition(&store, "Far"));
    const QRect area = vcl::TScreen::WorkArea(&g);
    EXPECT_EQ(g.x() + g.width(), area.x() + area.width());
    EXPECT_EQ(g.y(), area.y());
}

TEST_F(FormEx, OwnValuesOfEveryTypeTravelWithThePosition)
{
    const TDateTime when = EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 0, 0);
    TSampleForm f;
    // Values put into the form's own section before saving are written out with the position, and
    // a load brings them back into the other form's section.
    f.Section().WriteValue("FileExecuteWarning", false);
    f.Section().WriteValue("Ratio", 2.5);
    f.Section().WriteValue("LastRun", Variant::FromDate(when));
    f.SavePosition(&store, "Main");
    TSampleForm g;
    ASSERT_TRUE(g.LoadPosition(&store, "Main"));
    EXPECT_FALSE(ReadSectionBool(g.Section(), "FileExecuteWarning", true));
    // The type must survive as well as the value: the number stays a double and the date a date.
    EXPECT_EQ(g.Section().ReadValue("Ratio").VarType(), varDouble);
    EXPECT_EQ(g.Section().ReadValue("Ratio").AsDouble(), 2.5);
    EXPECT_EQ(g.Section().ReadValue("LastRun").VarType(), varDate);
    // Dates are kept with 15 significant digits: well within a millisecond.
    EXPECT_NEAR(g.Section().ReadValue("LastRun").AsDate(), when, 1.0 / 86400000);
}

TEST_F(FormEx, ADamagedValueFallsBackToTheCurrentPosition)
{
    store.OpenSection("SampleForm");
    // Top claims to be an integer but holds no number, and Left is a string. Each falls back to
    // the form's current value by itself, so the sound Width is still used.
    store.Section().WriteTypedText("Top", "not a number", kTypeInteger);
    store.Section().WriteTypedText("Left", "also not", kTypeString);
    store.Section().WriteValue("Width", 333);
    store.SaveCurrentSection();
    TSampleForm f;
    EXPECT_TRUE(f.LoadPosition(&store));
    EXPECT_EQ(f.pos(), QPoint(10, 20));
    EXPECT_EQ(f.width(), 333);
}

// ---------------------------------------------------------------------------------------------
// Through the INI store, as the program keeps them.

struct FormExIni : ::testing::Test {
    // The directory is declared before the path built from it, since members are initialised in
    // this order.
    test::TempDir dir;
    const std::string file = (dir / "client.ini").string();
};

TEST_F(FormExIni, PositionsRoundTripThroughTheFile)
{
    {
        TIniSettings ini(file);
        TSampleForm f(vcl::TBorderStyle::bsSizeable, "RecordForm");
        // Nothing is stored yet, so the load returns false, but it still tells the form which
        // store to use for the SavePosition without arguments below.
        EXPECT_FALSE(f.LoadPosition(&ini));
        f.setGeometry(30, 40, 350, 250);
        f.SavePosition();
    }
    // A new store object reads the file again, so the geometry can only have come from disk.
    TIniSettings ini(file);
    TSampleForm g(vcl::TBorderStyle::bsSizeable, "RecordForm");
    ASSERT_TRUE(g.LoadPosition(&ini));
    EXPECT_EQ(g.geometry(), QRect(30, 40, 350, 250));
}

TEST_F(FormExIni, ALoadAndSaveKeepsEveryTypeAndDeletionsReachTheFile)
{
    const TDateTime when = EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 0, 0);
    // The typed texts are kept outside the blocks to be compared after the file has been closed
    // and opened twice.
    std::string ratio, lastRun, columns;
    {
        TIniSettings ini(file);
        ini.OpenSection("RecordForm");
        TSettingsSection& s = ini.Section();
        s.WriteValue("Top", 40);
        s.WriteValue("Ratio", 2.5);
        s.WriteValue("LastRun", Variant::FromDate(when));
        TStringList list;
        // Each string carries a number, which has to come back with it.
        list.AddObject("Name", 120);
        list.AddObject("Login", 80);
        s.WriteList("Columns", list);
        s.WriteValue("FileExecuteWarning", true);
        s.WriteValue("Obsolete", "old");
        ini.SaveCurrentSection();
        ratio = StoredTyped(ini, "RecordForm", "Ratio");
        lastRun = StoredTyped(ini, "RecordForm", "LastRun");
        columns = StoredTyped(ini, "RecordForm", "Columns");
    }
    ASSERT_EQ(ratio.front(), kTypeFloat);
    ASSERT_EQ(lastRun.front(), kTypeDate);
    ASSERT_EQ(columns.front(), kTypeList);
    {
        TIniSettings ini(file);
        TSampleForm f(vcl::TBorderStyle::bsSizeable, "RecordForm");
        ASSERT_TRUE(f.LoadPosition(&ini));
        // Only these two items are touched. The others must pass through the form's load and save
        // unchanged.
        f.Section().DeleteValue("Obsolete");
        f.Section().WriteValue("FileExecuteWarning", false);
        f.SavePosition();
    }
    TIniSettings ini(file);
    // The stored text itself is compared, so even a change in how a number or date is written
    // would show.
    EXPECT_EQ(StoredTyped(ini, "RecordForm", "Ratio"), ratio);
    EXPECT_EQ(StoredTyped(ini, "RecordForm", "LastRun"), lastRun);
    EXPECT_EQ(StoredTyped(ini, "RecordForm", "Columns"), columns);
    // B is the letter for a boolean and 0 is false: the value set in the form has replaced the
    // true written first.
    EXPECT_EQ(StoredTyped(ini, "RecordForm", "FileExecuteWarning"), "B0");
    EXPECT_EQ(StoredTyped(ini, "RecordForm", "Obsolete"), "<none>") << "a value deleted in the window";
    // The form loaded 40 as its top and saved the same number back.
    EXPECT_EQ(StoredTyped(ini, "RecordForm", "Top"), "I40");
    ini.OpenSection("RecordForm");
    const TStringList& back = ini.Section().ReadList("Columns");
    ASSERT_EQ(back.Count(), 2);
    EXPECT_EQ(back[1], "Login");
    EXPECT_EQ(back.Objects(1), 80);
}

} // namespace
} // namespace kastelo
