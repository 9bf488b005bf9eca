/*
 * Checks a restartable timer and a combo box bound to a data field, without a database or real
 * waiting. The timer runs on a manual clock that the test advances, so firing times can be
 * compared exactly. The combo is driven from both ends: loading a value into the link selects an
 * item, while edited text goes back to the link through UpdateData once the link is in its editing
 * state.
 */
#include <QTest>
#include <gtest/gtest.h>

#include "client/forms/DBDicCombo.h"
#include "client/forms/RefreshTimer.h"
#include "core/ui/UiUtils.h"
#include "platform/vcl/UiClock.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

TEST(RefreshTimer, ABurstGivesOneTickOneIntervalAfterTheLast)
{
    // The clock is installed before the timer exists and, being declared first, outlives it.
    vcl::TManualUiClock clock;
    vcl::TScopedUiClock scoped(clock);
    TRefreshTimer timer;
    EXPECT_EQ(timer.Interval(), 300);
    std::vector<int64_t> refreshes, ticks;
    timer.OnRefresh = [&]() {
        EXPECT_FALSE(timer.Enabled()) << "the timer disables itself first";
        refreshes.push_back(clock.NowMs());
    };
    const int64_t start = clock.NowMs();
    for (int i = 0; i < 10; ++i) {
        timer.Restart();
        clock.Advance(50);
    }
    // The last of ten restarts comes at start + 450, and the gaps of 50 are too short for the 300
    // interval to run out. The one refresh is therefore due at start + 750, inside the following
    // advance of 1000.
    const int64_t last = start + 9 * 50;
    clock.Advance(1000);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0], last + 300);
    // OnTimer joins OnRefresh rather than replacing it: the next expiry raises both counts.
    timer.OnTimer = [&]() { ticks.push_back(clock.NowMs()); };
    timer.Restart();
    clock.Advance(300);
    EXPECT_EQ(refreshes.size(), 2u);
    EXPECT_EQ(ticks.size(), 1u);
}

TEST(DBDicCombo, ShowsTheItemOfTheValueAndStoresTheValueOfTheText)
{
    TValueFieldLink link(TLinkFieldKind::Integer);
    TDBDicCombo combo;
    combo.AddObject("Low", 1);
    combo.AddObject("High", 10);
    combo.SetFieldLink(&link);
    EXPECT_EQ(combo.currentIndex(), -1);
    link.Load(10);
    EXPECT_EQ(combo.currentText(), "High");
    EXPECT_EQ(GetComboObject(&combo).toInt(), 10);
    // A value that no item has shows nothing.
    link.Load(7);
    EXPECT_EQ(combo.currentIndex(), -1);
    EXPECT_EQ(combo.currentText(), "");

    combo.setEditable(true);
    link.Edit();
    combo.setEditText("low");
    combo.UpdateData();
    EXPECT_EQ(*link.Value(), 1) << "texts compare without regard to case";
    combo.setEditText("nothing like it");
    combo.UpdateData();
    EXPECT_EQ(*link.Value(), 1) << "an unknown text leaves the field";
}

TEST(DBDicCombo, TypingWithoutAFieldBeepsAndAFullListRefuses)
{
    TValueFieldLink link;
    link.SetHasField(false);
    TDBDicCombo combo;
    combo.setEditable(true);
    combo.SetFieldLink(&link);
    combo.show();
    // Without a field both keys are refused, giving one beep per key and no text.
    QTest::keyClicks(&combo, "ab");
    EXPECT_EQ(combo.BeepCount(), 2);
    EXPECT_EQ(combo.currentText(), "");
    combo.setMaxCount(1);
    combo.AddObject("One", 1);
    try {
        combo.AddObject("Two", 2);
        // Reached only if the second insert did not throw; FAIL then ends the test.
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Unable to insert a line");
    }
    combo.setEditText("kept");
    combo.ClearItems();
    EXPECT_EQ(combo.count(), 0);
    EXPECT_EQ(combo.currentText(), "kept");
}

TEST(DBDicCombo, EscapeResetsToTheFieldsValue)
{
    TValueFieldLink link;
    link.Load(2);
    TDBDicCombo combo;
    combo.setEditable(true);
    combo.AddObject("One", 1);
    combo.AddObject("Two", 2);
    combo.SetFieldLink(&link);
    combo.show();
    link.Edit();
    // The new text is never stored, so Escape has the loaded value 2 to go back to.
    combo.setEditText("One");
    QTest::keyClick(&combo, Qt::Key_Escape);
    EXPECT_EQ(combo.currentText(), "Two");
}

} // namespace
} // namespace kastelo
