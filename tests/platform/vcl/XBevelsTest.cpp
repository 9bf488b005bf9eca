/*
 * Checks where a bevelled label places its caption box: the offset of 16 from the aligned edge, 8
 * pixels added to the text width, and a height taken from the font.
 */
#include "platform/vcl/XBevels.h"

#include <QFontMetrics>
#include <gtest/gtest.h>

#include "tests/support/QtTestApp.h"

namespace kastelo::vcl
{
namespace
{

TEST(BeveledLabel, BoxFollowsOffsetMarginAndAlignment)
{
    TBeveledLabel label;
    label.resize(200, 2);
    EXPECT_EQ(label.TextBox().width(), 0);
    EXPECT_EQ(label.height(), QFontMetrics(label.font()).boundingRect("Xy").height());
    label.SetCaption("General");
    const int tw = QFontMetrics(label.font()).horizontalAdvance("General");
    EXPECT_EQ(label.TextBox(), QRect(16, 0, tw + 8, label.height()));
    label.SetAlignment(Qt::AlignRight);
    EXPECT_EQ(label.TextBox().left(), 200 - 16 - (tw + 8));
    label.SetAlignment(Qt::AlignHCenter);
    EXPECT_EQ(label.TextBox().left(), (200 - (tw + 8)) / 2);
    // Centring in a width of 10 would give a negative left edge, as tw + 8 exceeds 10.
    label.resize(10, label.height());
    EXPECT_EQ(label.TextBox().left(), 0) << "never left of 0";
}

} // namespace
} // namespace kastelo::vcl
