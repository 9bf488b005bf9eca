/*
 * Tests how modal dialogs are answered by code instead of a user, and the screen-wide DPI and
 * cursor settings. Handlers queued with AnswerNext are used up in order, one for each
 * TModalSeam::Exec, and a dialog that no handler closes is closed and its name recorded. These
 * records are static, so they last until they are reset.
 */
#include "platform/vcl/ModalSeam.h"

#include <QDialog>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/vcl/Form.h"
#include "platform/vcl/Screen.h"
#include "tests/support/QtTestApp.h"

namespace kastelo::vcl
{
namespace
{

TEST(ModalSeam, HandlersAnswerDialogsInOrderAndNest)
{
    QDialog outer;
    outer.setObjectName("Outer");
    auto* open = new QPushButton("Open", &outer);
    open->setObjectName("btOpen");
    int innerResult = -1;
    QObject::connect(open, &QPushButton::clicked, &outer, [&]() {
        QDialog inner;
        inner.setObjectName("Inner");
        // This Exec runs inside the click handler of the outer dialog, so it takes the second
        // queued handler at depth 2. Only after it returns 9 does the outer dialog finish with 5.
        innerResult = TModalSeam::Exec(inner);
        outer.done(5);
    });
    std::vector<std::string> seen;
    TModalSeam::AnswerNext([&](QDialog& d) {
        seen.push_back(d.objectName().toStdString());
        EXPECT_TRUE(d.isVisible());
        EXPECT_TRUE(d.isModal());
        EXPECT_EQ(TModalSeam::Depth(), 1);
        QTest::mouseClick(d.findChild<QPushButton*>("btOpen"), Qt::LeftButton);
    });
    TModalSeam::AnswerNext([&](QDialog& d) {
        seen.push_back(d.objectName().toStdString());
        EXPECT_EQ(TModalSeam::Depth(), 2);
        d.done(9);
    });
    EXPECT_EQ(TModalSeam::Exec(outer), 5);
    EXPECT_EQ(innerResult, 9);
    EXPECT_EQ(seen, (std::vector<std::string>{"Outer", "Inner"}));
    EXPECT_EQ(TModalSeam::Depth(), 0);
    test::ExpectAllDialogsAnswered();
}

TEST(ModalSeam, StrictModeClosesUnansweredDialogsAndReportsThem)
{
    QDialog d;
    d.setObjectName("Nobody");
    // With no handler queued, Exec returns 0 instead of blocking.
    EXPECT_EQ(TModalSeam::Exec(d), 0);
    EXPECT_EQ(TModalSeam::Unanswered(), "Nobody");
    // A handler that leaves its dialog open is reported too.
    TModalSeam::AnswerNext([](QDialog&) {});
    QDialog e;
    e.setObjectName("LeftOpen");
    EXPECT_EQ(TModalSeam::Exec(e), 0);
    // Names add up in the order the dialogs ran, until Reset empties the list.
    EXPECT_EQ(TModalSeam::Unanswered(), "Nobody, LeftOpen");
    TModalSeam::Reset();
    EXPECT_EQ(TModalSeam::Unanswered(), "");
}

TEST(Screen, DpiOverrideAndBusyCursor)
{
    const int real = TScreen::PixelsPerInch();
    EXPECT_GT(real, 0);
    TScreen::SetPixelsPerInchOverride(144);
    EXPECT_EQ(TScreen::PixelsPerInch(), 144);
    // Zero removes the override, and the real value is back.
    TScreen::SetPixelsPerInchOverride(0);
    EXPECT_EQ(TScreen::PixelsPerInch(), real);
    TScreen::SetBusyCursor(true);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    TScreen::SetBusyCursor(true);
    // Switching on is not counted: one call with false ends two calls with true.
    TScreen::SetBusyCursor(false);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "one override, however often it was switched on";
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
}

} // namespace
} // namespace kastelo::vcl
