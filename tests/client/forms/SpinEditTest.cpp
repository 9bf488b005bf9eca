/*
 * Checks a numeric edit with up and down stepping, its two-part button, and the variant bound to a
 * data field. The edit's value is read from its text, so tests set text, type or step and then
 * compare both sides, including the rounding that display formats cause. Setting text directly
 * skips the clamping, which UpdateDisplay applies as leaving the edit would. Button repeats run on
 * a manual clock. The bound variant takes values from a link and writes back on CommitEdit, or at
 * once when stepped; an empty text stands for null.
 */
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include "client/forms/DBSpinEdit.h"
#include "client/forms/SPINS.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/UiClock.h"
#include "tests/support/NumericLocale.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

TEST(SpinEdit, ClampsOnLeavingAndEqualBoundsMeanNone)
{
    TXSpinEdit e;
    EXPECT_EQ(e.text(), "0");
    e.SetMinValue(1);
    e.SetMaxValue(65535);
    EXPECT_EQ(e.text(), "1") << "the bounds rewrite the value";
    e.setText("70000");
    EXPECT_EQ(e.text(), "70000") << "typed text stays until the edit is left";
    // UpdateDisplay does what leaving the edit does: 70000 comes down to the maximum 65535, and
    // below, -3 comes up to the minimum 1.
    e.UpdateDisplay();
    EXPECT_EQ(e.text(), "65535");
    e.setText("-3");
    e.UpdateDisplay();
    EXPECT_EQ(e.text(), "1");

    // Neither bound is set here, so they are equal and no limit applies to large or negative
    // values.
    TXSpinEdit free;
    free.SetValue(-5000000);
    EXPECT_EQ(free.text(), "-5000000");
    free.SetValue(1e9);
    EXPECT_EQ(free.GetAsInteger(), 1000000000);
}

TEST(SpinEdit, UnreadableTextReadsAsTheMinimum)
{
    TXSpinEdit e;
    e.SetMinValue(3);
    e.SetMaxValue(10);
    // In integer mode "1.5" is as unreadable as "abc": it is neither rounded nor cut to 1, and the
    // value falls back to the minimum 3.
    for (const char* t : {"abc", "", "1.5", "--"}) {
        e.setText(t);
        EXPECT_EQ(e.Value(), 3) << t;
    }
    e.SetValueType(TValueType::vtFloat);
    e.setText("7.25");
    EXPECT_DOUBLE_EQ(e.Value(), 7.25);
}

TEST(SpinEdit, BlankTextStandsForTheBlankValue)
{
    TXSpinEdit e;
    e.SetBlankText("Auto");
    e.SetBlankValue(0);
    e.SetBlankIfValue(true);
    EXPECT_EQ(e.text(), "Auto");
    // The text "Auto" is no number, yet it reads back as the blank value 0.
    EXPECT_EQ(e.Value(), 0);
    e.SetValue(4);
    EXPECT_EQ(e.text(), "4");
    e.SetValue(0);
    EXPECT_EQ(e.text(), "Auto");
    e.SetBlankIfValue(false);
    EXPECT_EQ(e.text(), "0");
}

TEST(SpinEdit, IntegersRoundHalfToEvenFloatsUseTheDisplayFormat)
{
    TXSpinEdit e;
    // Ties go to the even neighbour, so 2.5 shows 2 but 3.5 shows 4. A small negative such as -0.4
    // must show "0", without a minus sign.
    struct {
        double v;
        const char* shown;
    } cases[] = {{2.5, "2"}, {3.5, "4"}, {-2.5, "-2"}, {0.5, "0"}, {2.6, "3"}, {-0.4, "0"}};
    for (const auto& c : cases) {
        e.SetValue(c.v);
        EXPECT_EQ(e.text().toStdString(), c.shown) << c.v;
    }
    e.SetValueType(TValueType::vtFloat);
    e.SetValue(2.25);
    // The default float format keeps one decimal and rounds this tie away from zero, unlike
    // integer mode. The lost digit is gone for good: the next format change starts from 2.3, so
    // 2.25 has to be set again.
    EXPECT_EQ(e.text(), "2.3");
    e.SetFloatDisplayFormat("0.00");
    EXPECT_EQ(e.text(), "2.30") << "a format change rewrites the value read from the text";
    e.SetValue(2.25);
    EXPECT_EQ(e.text(), "2.25");
    e.SetFloatDisplayFormat("0.##");
    e.SetValue(2);
    EXPECT_EQ(e.text(), "2");
    // The two hooks must mirror each other: one adds a suffix to the shown text, the other has to
    // read a number from text carrying it. For "5 px" the length 4 passes the size check, and stod
    // stops at the space and gives 5.
    e.OnSetValue = [](TXCustomSpinEdit&, std::string& text, double) { text += " px"; };
    e.OnGetValue = [](TXCustomSpinEdit&, const std::string& text, double& value) {
        if (text.size() > 3 && text.substr(text.size() - 3) == " px") value = std::stod(text);
    };
    e.SetValue(5);
    EXPECT_EQ(e.text(), "5 px");
    EXPECT_EQ(e.Value(), 5);
}

// The program's format settings of a locale for one test.
class TScopedFormatSettings
{
public:
    // The settings are program-wide, so the old ones are copied before the separators change, and
    // the destructor puts them back even when a fatal assertion leaves the test early.
    TScopedFormatSettings(char decimal, char thousand) : saved_(FormatSettings)
    {
        FormatSettings.DecimalSeparator = decimal;
        FormatSettings.ThousandSeparator = thousand;
    }
    ~TScopedFormatSettings() { FormatSettings = saved_; }

private:
    TFormatSettings saved_;
};

// A user types into a decimal spin edit and leaves it with Tab. The C library runs in the same
// locale where it can be set up, as the toolkit sets it at start.
TEST(SpinEdit, DecimalsAreTypedAndShownWithTheProgramsSeparator)
{
    // A refused separator beeps and is dropped while the digits stay, so "2.5" under de_DE becomes
    // 25. Steps start from the rounded text, not from the typed value: -0,25 is shown as -0,3, and
    // adding 0.5 gives 0,2 rather than 0,25.
    struct {
        const char* locale;
        char decimal, thousand;
        const char* typed;
        double value;
        const char* shown;   // after leaving the edit
        const char* stepped; // after one Up arrow with Increment 0.5
        int beeps;
    } cases[] = {
        {"de_DE", ',', '.', "2,5", 2.5, "2,5", "3,0", 0},
        {"de_DE", ',', '.', "-0,25", -0.25, "-0,3", "0,2", 0},
        {"de_DE", ',', '.', "2.5", 25, "25,0", "25,5", 1}, // the point is no decimal separator there
        {"en_US", '.', ',', "2.5", 2.5, "2.5", "3.0", 0},
        {"en_US", '.', ',', "1234.75", 1234.75, "1234.8", "1235.3", 0},
        {"en_US", '.', ',', "2,5", 25, "25.0", "25.5", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.typed);
        // Both scopes are declared before the window and so outlast it; the edit never sees the
        // separators change during its life.
        TScopedFormatSettings settings(c.decimal, c.thousand);
        test::TScopedNumericLocale cLocale(c.locale);
        QWidget window;
        auto* e = new TXSpinEdit(&window);
        e->SetValueType(TValueType::vtFloat);
        e->SetIncrement(0.5);
        auto* next = new QLineEdit(&window);
        next->move(0, 40);
        window.show();
        // Keyboard focus needs an active window; without it the Tab and hasFocus checks would not
        // be dependable.
        QApplication::setActiveWindow(&window);
        e->setFocus();
        // Removes the initial number, so the typed characters form the whole text.
        e->clear();
        QTest::keyClicks(e, c.typed);
        EXPECT_EQ(e->BeepCount(), c.beeps);
        // Before Tab the value still has the typed precision, such as 1234.75; leaving the edit
        // then rounds the text to 1234.8.
        EXPECT_DOUBLE_EQ(e->Value(), c.value);
        QTest::keyClick(e, Qt::Key_Tab);
        EXPECT_TRUE(next->hasFocus());
        EXPECT_EQ(e->text().toStdString(), c.shown);
        e->setFocus();
        QTest::keyClick(e, Qt::Key_Up);
        EXPECT_EQ(e->text().toStdString(), c.stepped);
    }
}

TEST(SpinEdit, KeysFilterCharactersAndStep)
{
    TXSpinEdit e;
    e.show();
    e.setFocus();
    e.clear();
    QTest::keyClicks(&e, "1a2");
    EXPECT_EQ(e.text(), "12");
    EXPECT_EQ(e.BeepCount(), 1);
    QTest::keyClicks(&e, ".");
    EXPECT_EQ(e.text(), "12") << "no decimal separator for integers";
    int changes = 0;
    // Connected after the typing, so the count covers the Up key alone.
    QObject::connect(&e, &TXCustomSpinEdit::Change, [&]() { ++changes; });
    QTest::keyClick(&e, Qt::Key_Up);
    EXPECT_EQ(e.text(), "13");
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(e.isModified());
    QTest::keyClick(&e, Qt::Key_Down);
    QTest::keyClick(&e, Qt::Key_Down);
    EXPECT_EQ(e.text(), "11");
    e.setReadOnly(true);
    // Compared as a difference, so that beeps from earlier refused keys do not matter.
    const int beeps = e.BeepCount();
    QTest::keyClick(&e, Qt::Key_Up);
    EXPECT_EQ(e.text(), "11");
    EXPECT_EQ(e.BeepCount(), beeps + 1);
    e.setReadOnly(false);
    // This differs from read-only: typing and Backspace leave 11 alone, but stepping still works.
    e.SetEditorEnabled(false);
    QTest::keyClicks(&e, "5");
    QTest::keyClick(&e, Qt::Key_Backspace);
    EXPECT_EQ(e.text(), "11");
    QTest::keyClick(&e, Qt::Key_Up);
    EXPECT_EQ(e.text(), "12") << "the button and arrows still work";
}

TEST(SpinButton, RepeatsAfter400ThenEvery100Milliseconds)
{
    vcl::TManualUiClock clock;
    vcl::TScopedUiClock scoped(clock);
    TXSpinEdit e;
    e.resize(80, 24);
    e.show();
    TXSpinButton* b = e.Button();
    // A point 2 pixels from the top edge hits the upper half. The press itself steps once, from 0
    // to 1, before any repeat is due.
    QTest::mousePress(b, Qt::LeftButton, {}, QPoint(b->width() / 2, 2));
    EXPECT_EQ(e.text(), "1");
    clock.Advance(399);
    EXPECT_EQ(e.text(), "1");
    clock.Advance(1);
    EXPECT_EQ(e.text(), "2");
    clock.Advance(99);
    EXPECT_EQ(e.text(), "2");
    clock.Advance(1);
    EXPECT_EQ(e.text(), "3");
    // The fast phase goes on: 300 ms hold three repeats, taking 3 to 6.
    clock.Advance(300);
    EXPECT_EQ(e.text(), "6");
    QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(b->width() / 2, 2));
    EXPECT_FALSE(b->RepeatRunning());
    clock.Advance(1000);
    EXPECT_EQ(e.text(), "6");

    // Near the bottom edge the press steps down, 6 to 5. The next 500 ms hold repeats at 400 and
    // 500, which gives 3.
    QTest::mousePress(b, Qt::LeftButton, {}, QPoint(b->width() / 2, b->height() - 2));
    EXPECT_EQ(e.text(), "5");
    clock.Advance(500);
    EXPECT_EQ(e.text(), "3");
    QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(b->width() / 2, b->height() - 2));
}

TEST(SpinEdit, GrowsToItsMinimumHeightAndKeepsTheButtonAtTheRight)
{
    TXSpinEdit e;
    e.show();
    const int fh = e.fontMetrics().height();
    // Integer division applies: a font height of 18 would give 4 + 18 + 4 + 1 = 27.
    EXPECT_EQ(e.MinHeight(), 4 + fh + fh / 4 + 1);
    e.resize(80, 3);
    EXPECT_EQ(e.height(), e.MinHeight());
    e.resize(100, 30);
    // The button's right edge stays 3 pixels inside the edit, at 97 for a width of 100.
    EXPECT_EQ(e.Button()->x() + e.Button()->width(), 100 - 3);
    EXPECT_LE(e.Button()->height(), 30);
    // The text ends left of the button.
    EXPECT_GE(e.textMargins().right(), 100 - e.Button()->x());
}

TEST(SpinButton, PressedLookFollowsTheDiagonal)
{
    TXSpinButton b;
    // On a square of 20 the tested points fit a diagonal from bottom left to top right: (4, 4) and
    // (3, 10) have sums below 20 and count as top, (15, 15) with 30 lies beyond it.
    b.resize(20, 20);
    b.show();
    int top = 0;
    b.OnTopClick = [&]() { ++top; };
    QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_EQ(top, 1);
    EXPECT_EQ(b.Pressed(), TXSpinButton::THalf::Top);
    EXPECT_TRUE(b.PressedLook());
    QTest::mouseMove(&b, QPoint(15, 15));
    // A move event names no button of its own; the held left button is passed in the buttons
    // argument, so the control sees a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(15, 15), QPointF(15, 15), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&b, &move);
    EXPECT_FALSE(b.PressedLook());
    QMouseEvent back(QEvent::MouseMove, QPointF(3, 10), QPointF(3, 10), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&b, &back);
    EXPECT_TRUE(b.PressedLook()) << "left of the diagonal counts as the top half";
    // Dragging off the button lifts the pressed look; the release below is what ends the press.
    QMouseEvent outside(QEvent::MouseMove, QPointF(-5, 2), QPointF(-5, 2), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(&b, &outside);
    EXPECT_FALSE(b.PressedLook());
    QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_EQ(b.Pressed(), TXSpinButton::THalf::None);
}

TEST(DBSpinEdit, NullShowsEmptyAndEmptyStoresNull)
{
    TValueFieldLink link(TLinkFieldKind::Integer);
    TDBSpinEdit e;
    e.SetFieldLink(&link);
    EXPECT_EQ(e.text(), "");
    link.Load(42);
    EXPECT_EQ(e.text(), "42");
    // The user empties the field: null, not 0.
    e.selectAll();
    QTest::keyClick(&e, Qt::Key_Backspace);
    // The keystroke alone has put the link into editing; the value is written by the CommitEdit
    // that follows.
    EXPECT_TRUE(link.Editing());
    e.CommitEdit();
    EXPECT_FALSE(link.Value().has_value());
    EXPECT_EQ(e.text(), "");
    // Typed digits are stored on leaving.
    QTest::keyClicks(&e, "17");
    e.CommitEdit();
    ASSERT_TRUE(link.Value().has_value());
    EXPECT_EQ(*link.Value(), 17);
}

TEST(DBSpinEdit, StepsWriteAtOnceAndDefaultsFillNullsWhileEditing)
{
    TValueFieldLink link(TLinkFieldKind::Float);
    link.SetFormats("0.00", "");
    link.Load(1.5);
    TDBSpinEdit e;
    e.SetValueType(TValueType::vtFloat);
    e.SetIncrement(0.25);
    e.SetFieldLink(&link);
    EXPECT_EQ(e.text(), "1.50") << "a float field's edit format";
    // No CommitEdit follows: the step itself must write 1.5 + 0.25 to the link.
    e.UpClick();
    ASSERT_TRUE(link.Value().has_value());
    EXPECT_DOUBLE_EQ(*link.Value(), 1.75);

    TValueFieldLink ints(TLinkFieldKind::Integer);
    TDBSpinEdit d;
    d.SetDefaultValue(8);
    d.SetUseDefaultValue(true);
    d.SetFieldLink(&ints);
    EXPECT_EQ(d.text(), "8");
    EXPECT_FALSE(ints.Value().has_value()) << "browsing does not write the default";
    // Order matters: the link is put into editing before null is loaded, so this time the default
    // 8 is written to the field and not merely shown.
    ints.Edit();
    ints.Load(std::nullopt);
    ASSERT_TRUE(ints.Value().has_value());
    EXPECT_EQ(*ints.Value(), 8);
}

TEST(DBSpinEdit, InactiveLinkDisablesAndReadOnlyDatasetsRefuseSteps)
{
    TValueFieldLink link;
    link.Load(3);
    TDBSpinEdit e;
    e.SetFieldLink(&link);
    EXPECT_TRUE(e.isEnabled());
    link.SetActive(false);
    EXPECT_FALSE(e.isEnabled());
    EXPECT_EQ(e.text(), "");
    // Two conditions are combined: the control is enabled only with an active link and its own
    // flag set. Clearing the flag while the link is inactive shows that reactivating the link does
    // not override it.
    e.SetEnabledFlag(false);
    link.SetActive(true);
    EXPECT_FALSE(e.isEnabled()) << "its own flag keeps it disabled";
    e.SetEnabledFlag(true);
    EXPECT_TRUE(e.isEnabled());
    link.SetCanModify(false);
    e.UpClick();
    EXPECT_EQ(*link.Value(), 3) << "a dataset that cannot be edited keeps its value";
}

} // namespace

// A link that goes before its control leaves the control unbound, and a control that lets go of a
// link never unhooks the control that took it over.
TEST(DBSpinEdit, ALinkAndItsControlUnhookThemselves)
{
    {
        // The link goes first: the control is left unbound, disabled, and still usable.
        TDBSpinEdit e;
        // Held by pointer so that the link can be destroyed while the control lives on.
        auto link = std::make_unique<TValueFieldLink>(TLinkFieldKind::Integer);
        e.SetFieldLink(link.get());
        link->SetHasField(true);
        link->SetCanModify(true);
        link->SetActive(true);
        link->Load(42);
        EXPECT_EQ(e.text(), "42");
        link.reset();
        EXPECT_EQ(e.FieldLink(), nullptr);
        EXPECT_FALSE(e.isEnabled());
        // Losing the link disabled the control, so it is enabled again to let the keys reach it.
        // Typing, committing and stepping have no expectations here; they only have to run without
        // a link.
        e.setEnabled(true);
        QTest::keyClicks(&e, "7");
        e.CommitEdit();
        e.UpClick();
    }
    {
        // A second control takes the link over; the first one's handlers are gone with it.
        TValueFieldLink link(TLinkFieldKind::Integer);
        // Declared after the link, so both controls are destroyed before it, the reverse of the
        // case above.
        TDBSpinEdit first, second;
        first.SetFieldLink(&link);
        second.SetFieldLink(&link);
        link.Load(9);
        EXPECT_EQ(second.text(), "9");
        first.SetFieldLink(nullptr); // must not unhook the second control
        link.Load(10);
        EXPECT_EQ(second.text(), "10");
    }
}

} // namespace kastelo
