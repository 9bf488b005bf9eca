/*
 * Opens real message boxes and checks their layout, their results and the error display that is
 * built on them. Showing a box blocks the caller until it closes, so a test first queues a
 * callback with TModalSeam::AnswerNext; the callback receives the open dialog, examines it and
 * closes it, and only then does the call under test return its result. ExpectAllDialogsAnswered
 * afterwards checks that the queued answers were used. The wait cursor level, the dpi override and
 * the help handler outlive a single test, so the tests that change them also put them back.
 */
#include "core/ui/MsgForm.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ui/UiUtils.h"
#include "platform/rtl/Exception.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/Screen.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

using vcl::TModalSeam;

// What a shown message box looked like.
struct TSeen {
    // Button texts in the order of TMsgForm::Buttons, so that index 0 belongs to the button named
    // "Btn0".
    std::vector<std::string> captions;
    std::string title;
    int icon = -1; // -1: no icon
    // Object name of the default button, such as "Btn1"; it stays empty if no button is the
    // default.
    std::string focused;
    bool vertical = false;
    bool detailsButton = false;
    std::string text;
};

// Has to run while the box is still open, since it reads live widgets. The cast to a reference
// throws std::bad_cast when the open dialog is not a TMsgForm, so another dialog can't pass as a
// box with empty fields.
TSeen Inspect(QDialog& d)
{
    TSeen s;
    auto& form = dynamic_cast<TMsgForm&>(d);
    for (auto* b : form.Buttons)
        s.captions.push_back(b->text().toStdString());
    s.title = d.windowTitle().toStdString();
    // A box without an icon has a null MsgIcon and leaves the value at -1, which is what kNone
    // stands for in the table below.
    if (form.MsgIcon) s.icon = form.MsgIcon->property("IconKind").toInt();
    // Looks at isDefault(), the button that Enter presses, and not at the keyboard focus. Were two
    // buttons marked, the last one would win.
    for (auto* b : form.Buttons)
        if (b->isDefault()) s.focused = b->objectName().toStdString();
    s.vertical = form.VerticalButtons();
    s.detailsButton = form.DetailsButton != nullptr;
    s.text = form.MsgText->toPlainText().toStdString();
    return s;
}

// Shows a box, records it and clicks the named button.
int ShowAndClick(const std::function<int()>& show, const std::string& button, TSeen* seen = nullptr)
{
    // Queued before show() runs, because show() doesn't come back until something has closed the
    // box.
    TModalSeam::AnswerNext([&](QDialog& d) {
        // Recorded ahead of the click: the click ends the dialog, and its widgets may not be read
        // after that.
        if (seen) *seen = Inspect(d);
        auto* b = d.findChild<QPushButton*>(QString::fromStdString(button));
        // ASSERT_NE returns from this callback only, not from the test; it keeps a wrong button
        // name from becoming a click on a null pointer.
        ASSERT_NE(b, nullptr) << button;
        QTest::mouseClick(b, Qt::LeftButton);
    });
    const int r = show();
    test::ExpectAllDialogsAnswered();
    return r;
}

// One row of the table: the flags given to MsgBox and what the box must then show. The icon is
// kNone or a TMsgIcon value as int, and defaultButton is an object name, not a caption.
struct TFlagCase {
    int flags;
    std::vector<std::string> captions;
    int icon;
    std::string title;
    std::string defaultButton;
};

class MsgBoxFlags : public ::testing::TestWithParam<TFlagCase>
{
};

// Clicks "Btn0" in every case, as each button set has at least one button. The result is ignored
// here; the expectations rest on what Inspect recorded before the click.
TEST_P(MsgBoxFlags, ButtonsIconTitleAndDefault)
{
    const auto& c = GetParam();
    TSeen seen;
    ShowAndClick([&] { return MsgBox("Text", c.flags); }, "Btn0", &seen);
    EXPECT_EQ(seen.captions, c.captions);
    EXPECT_EQ(seen.icon, c.icon);
    EXPECT_EQ(seen.title, c.title);
    EXPECT_EQ(seen.focused, c.defaultButton);
    EXPECT_FALSE(seen.vertical);
}

// The enum values are turned into int so that they can be compared with the "IconKind" property
// that Inspect reads.
const int kNone = -1, kErr = static_cast<int>(TMsgIcon::Error), kQue = static_cast<int>(TMsgIcon::Question),
          kWarn = static_cast<int>(TMsgIcon::Warning), kInfo = static_cast<int>(TMsgIcon::Information);

// The low hex digit picks the button set, the next one the icon and title, and the third the
// default button. So 292 is 0x124: 4 gives Yes and No, 0x20 the question icon with "Confirm", and
// 0x100 makes the second button, "Btn1", the default. Icon values from 0x50 up must still give an
// icon: 80 (0x50) looks like 16, and 0x80 like 64. With 0x400 on Yes, No and Help, the default is
// the last button, "Btn2".
INSTANTIATE_TEST_SUITE_P(
    Table, MsgBoxFlags,
    ::testing::Values(
        TFlagCase{0, {"OK"}, kNone, "", "Btn0"}, TFlagCase{1, {"OK", "Cancel"}, kNone, "", "Btn0"},
        TFlagCase{2, {"Abort", "Retry", "Ignore"}, kNone, "", "Btn0"},
        TFlagCase{3, {"Yes", "No", "Cancel"}, kNone, "", "Btn0"},
        TFlagCase{4, {"Yes", "No"}, kNone, "", "Btn0"}, TFlagCase{5, {"Retry", "Cancel"}, kNone, "", "Btn0"},
        TFlagCase{16, {"OK"}, kErr, "Error", "Btn0"}, TFlagCase{48, {"OK"}, kWarn, "Warning", "Btn0"},
        TFlagCase{64, {"OK"}, kInfo, "Information", "Btn0"}, TFlagCase{80, {"OK"}, kErr, "Error", "Btn0"},
        TFlagCase{0x60, {"OK"}, kQue, "Confirm", "Btn0"}, TFlagCase{0x70, {"OK"}, kWarn, "Warning", "Btn0"},
        TFlagCase{0x80, {"OK"}, kInfo, "Information", "Btn0"},
        TFlagCase{292, {"Yes", "No"}, kQue, "Confirm", "Btn1"},
        TFlagCase{291, {"Yes", "No", "Cancel"}, kQue, "Confirm", "Btn1"},
        TFlagCase{0x203, {"Yes", "No", "Cancel"}, kNone, "", "Btn2"},
        // Help follows the real buttons of every type.
        TFlagCase{MB_HELP | 0, {"OK", "Help"}, kNone, "", "Btn0"},
        TFlagCase{MB_HELP | 1, {"OK", "Cancel", "Help"}, kNone, "", "Btn0"},
        TFlagCase{MB_HELP | 2, {"Abort", "Retry", "Ignore", "Help"}, kNone, "", "Btn0"},
        TFlagCase{MB_HELP | 4 | 0x400, {"Yes", "No", "Help"}, kNone, "", "Btn2"},
        TFlagCase{MB_HELP | 5, {"Retry", "Cancel", "Help"}, kNone, "", "Btn0"}));

// Button names go by position, so the same name gives different results in different sets: "Btn1"
// is No for 292, and "Btn2" is Ignore for set 2.
TEST(MsgBox, ReturnsTheClickedButtonsResult)
{
    EXPECT_EQ(ShowAndClick([] { return MsgBox("Q?", 292); }, "Btn0"), IDYES);
    EXPECT_EQ(ShowAndClick([] { return MsgBox("Q?", 292); }, "Btn1"), IDNO);
    EXPECT_EQ(ShowAndClick([] { return MsgBox("Q?", 2); }, "Btn2"), IDIGNORE);
}

// Yes and No take "Btn0" and "Btn1", which leaves "Btn2" for Help. Its click must do two things:
// pass the topic, 77, to the help handler and end the box with IDHELP.
TEST(MsgBox, HelpButtonOpensTheTopicAndCloses)
{
    int topic = 0;
    vcl::TScreen::SetHelpHandler([&](int t) { topic = t; });
    EXPECT_EQ(ShowAndClick([] { return MsgBox("Q?", MB_HELP | MB_YESNO, 77); }, "Btn2"), IDHELP);
    EXPECT_EQ(topic, 77);
    // The handler holds a reference to the local topic, so it has to be removed before this
    // function returns.
    vcl::TScreen::SetHelpHandler(nullptr);
}

// Escape gives IDCANCEL even for sets without a Cancel button, such as MB_OK and MB_YESNO. Callers
// should therefore compare with IDYES; code that only tests for "not IDNO" would take Escape as
// consent.
TEST(MsgBox, EscapeOnYesNoAnswersCancelNeverYes)
{
    for (int flags : {292, MB_YESNO, MB_OK, MB_YESNOCANCEL}) {
        TModalSeam::AnswerNext([](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); });
        const int r = MsgBox("Delete it?", flags);
        test::ExpectAllDialogsAnswered();
        EXPECT_EQ(r, IDCANCEL) << flags;
        EXPECT_NE(r, IDYES);
    }
}

// Covers the layout with details: buttons in a column at the right edge, the details button below
// the others, and a hidden pane that one click opens by making the form taller.
TEST(MsgBox, DetailsGiveVerticalButtonsAndAPaneThatOpensOnce)
{
    TModalSeam::AnswerNext([](QDialog& d) {
        auto& f = dynamic_cast<TMsgForm&>(d);
        ASSERT_TRUE(f.VerticalButtons());
        ASSERT_NE(f.DetailsButton, nullptr);
        EXPECT_EQ(f.DetailsButton->text(), "Details >");
        // The buttons stand at the right, one under the other, and right of the message.
        ASSERT_EQ(f.Buttons.size(), 1u);
        EXPECT_EQ(f.Buttons[0]->x(), f.DetailsButton->x());
        EXPECT_GT(f.DetailsButton->y(), f.Buttons[0]->y());
        EXPECT_GE(f.Buttons[0]->x(), f.MsgText->x() + f.MsgText->width());
        EXPECT_EQ(f.Buttons[0]->x() + f.Buttons[0]->width(), f.width() - f.HorzMargin());
        // isVisibleTo(&f) tells whether the pane itself is hidden, independent of whether the form
        // is on screen.
        EXPECT_FALSE(f.DetailsText->isVisibleTo(&f));
        // Taken before the click, as opening the pane changes the height.
        const int before = f.height();
        QTest::mouseClick(f.DetailsButton, Qt::LeftButton);
        EXPECT_TRUE(f.DetailsText->isVisibleTo(&f));
        // The button is disabled once the pane is open, so a second click can't add the height
        // again.
        EXPECT_FALSE(f.DetailsButton->isEnabled());
        // The form grows by exactly the pane and one vertical margin; nothing else may move into
        // that space.
        EXPECT_EQ(f.height(), before + f.DetailsText->height() + f.VertMargin());
        EXPECT_GE(f.DetailsText->y(), f.MsgText->y() + f.MsgText->height());
        EXPECT_EQ(f.DetailsText->toPlainText(), "line 1\nline 2");
        EXPECT_EQ(f.MsgText->toPlainText(), "Saving failed.");
        QTest::mouseClick(f.Buttons[0], Qt::LeftButton);
    });
    // The part before kDetailsMarker becomes the message and the part after it the details. The
    // lone \r between the two lines must show up as a line break, which toPlainText gives as \n.
    ShowErrorText(std::string("Saving failed.") + kDetailsMarker + "line 1\rline 2");
    test::ExpectAllDialogsAnswered();
}

// A message of a megabyte (a broken or hostile server's error text) shows its start in the box and
// as much as the details hold under "Details >"; the box opens and closes at once.
TEST(MsgBox, AHugeMessageShowsItsStartAndKeepsTheRestInTheDetails)
{
    // The recognisable beginning lets the checks below prove that both texts are cut at the end
    // and not at the front.
    std::string huge = "Start of the message. ";
    // Each repeat is 11 bytes and holds a two-byte é, so a cut at a fixed byte count may land
    // inside a character.
    while (huge.size() < 1024 * 1024)
        huge += "caf\xC3\xA9 line\r";
    TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TMsgForm&>(d);
        const std::string shown = f.MsgText->toPlainText().toStdString();
        // The limit counts the bytes kept from the message; the 3 extra bytes are the UTF-8 form
        // of the ellipsis that marks the cut.
        EXPECT_LE(shown.size(), kMsgTextLimit + 3);
        // rfind with position 0 can match only at the very start, which makes it a "starts with"
        // test.
        EXPECT_EQ(shown.rfind("Start of the message. ", 0), 0u);
        EXPECT_EQ(shown.substr(shown.size() - 3), "\xE2\x80\xA6");
        ASSERT_NE(f.DetailsButton, nullptr);
        const std::string details = f.DetailsText->toPlainText().toStdString();
        EXPECT_LE(details.size(), kMsgDetailsLimit + 3);
        // The lower bound shows that the details are filled nearly to their limit; up to 15 bytes
        // may be missing, for instance where the cut steps back to a whole character.
        EXPECT_GT(details.size(), kMsgDetailsLimit - 16);
        // The details repeat the message from its first word rather than going on where the box
        // text stops.
        EXPECT_EQ(details.rfind("Start of the message. ", 0), 0u);
        // Finds a line end directly followed by the next line, so each \r became a single break
        // and the é came through whole.
        EXPECT_NE(details.find("line\ncaf\xC3\xA9"), std::string::npos);
        QTest::mouseClick(f.Buttons[0], Qt::LeftButton);
    });
    ShowErrorText(huge);
    test::ExpectAllDialogsAnswered();
}

// The layout without details: one row whose bottom edge lies a vertical margin above the form's,
// with a fixed gap between neighbours and equal space on both sides.
TEST(MsgBox, WithoutDetailsTheButtonsFormACentredRowAtTheBottom)
{
    TModalSeam::AnswerNext([](QDialog& d) {
        auto& f = dynamic_cast<TMsgForm&>(d);
        EXPECT_FALSE(f.VerticalButtons());
        EXPECT_EQ(f.DetailsButton, nullptr);
        ASSERT_EQ(f.Buttons.size(), 3u);
        EXPECT_EQ(f.Buttons[0]->y(), f.Buttons[2]->y());
        EXPECT_EQ(f.Buttons[0]->y() + f.Buttons[0]->height(), f.height() - f.VertMargin());
        EXPECT_EQ(f.Buttons[1]->x() - (f.Buttons[0]->x() + f.Buttons[0]->width()), f.HorzGap());
        const int left = f.Buttons[0]->x(), right = f.width() - (f.Buttons[2]->x() + f.Buttons[2]->width());
        // An odd number of spare pixels can't be halved evenly, so the two sides may differ by
        // one.
        EXPECT_LE(std::abs(left - right), 1);
        EXPECT_GE(f.Buttons[0]->width(), 75);
        EXPECT_EQ(f.Buttons[0]->height(), 23);
        QTest::mouseClick(f.Buttons[0], Qt::LeftButton);
    });
    MsgBox("Three buttons", MB_YESNOCANCEL);
    test::ExpectAllDialogsAnswered();
}

// MB_DETAILSOPEN shows the pane at once and creates no details button, as there is nothing left to
// open. MB_VERTICALBUTTONS gives the column of buttons even with no details text.
TEST(MsgBox, VerticalFlagAndDetailsOpenFromTheStart)
{
    TModalSeam::AnswerNext([](QDialog& d) {
        auto& f = dynamic_cast<TMsgForm&>(d);
        EXPECT_TRUE(f.VerticalButtons());
        EXPECT_EQ(f.DetailsButton, nullptr);
        EXPECT_TRUE(f.DetailsText->isVisibleTo(&f));
        // done() closes the box with a given result, which is enough where the test is about the
        // layout and not about a button.
        d.done(IDOK);
    });
    MsgBoxEx("Message", "Caption", "Details", "", 0, MB_OK | MB_DETAILSOPEN);
    TModalSeam::AnswerNext([](QDialog& d) {
        auto& f = dynamic_cast<TMsgForm&>(d);
        EXPECT_TRUE(f.VerticalButtons());
        EXPECT_EQ(d.windowTitle(), "Caption");
        d.done(IDOK);
    });
    MsgBoxEx("Message", "Caption", "", "", 0, MB_OKCANCEL | MB_VERTICALBUTTONS);
    test::ExpectAllDialogsAnswered();
}

// MsgBoxCheck takes the tick through its bool in both directions and returns a plain result, while
// MsgBoxEx reports it as an extra bit in the result. Code that calls MsgBoxEx with a check text
// has to mask that bit before comparing with an ID.
TEST(MsgBox, CheckBoxBitAndMsgBoxCheck)
{
    // The check box starts checked; the user unticks it.
    bool checked = true;
    TModalSeam::AnswerNext([](QDialog& d) {
        auto* box = d.findChild<QCheckBox*>("CheckBox");
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_TRUE(box->isChecked());
        EXPECT_EQ(box->text(), "Do not ask again");
        QTest::mouseClick(box, Qt::LeftButton);
        QTest::mouseClick(d.findChild<QPushButton*>("Btn0"), Qt::LeftButton);
    });
    EXPECT_EQ(MsgBoxCheck("Q?", 292, 0, "Do not ask again", checked), IDYES);
    EXPECT_FALSE(checked);

    // Unchecked on entry, ticked: the raw result carries 0x80.
    TModalSeam::AnswerNext([](QDialog& d) {
        auto* box = d.findChild<QCheckBox*>("CheckBox");
        EXPECT_FALSE(box->isChecked());
        QTest::mouseClick(box, Qt::LeftButton);
        QTest::mouseClick(d.findChild<QPushButton*>("Btn1"), Qt::LeftButton);
    });
    // IDNO is 7, so with the bit set the whole result is 0x87.
    EXPECT_EQ(MsgBoxEx("Q?", "", "", "Remember", 0, MB_YESNO), IDNO | kCheckedResultBit);

    // Escape with a checked box.
    checked = true;
    TModalSeam::AnswerNext([](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); });
    // Cancelling doesn't discard the tick: the result is a plain IDCANCEL and the variable stays
    // true.
    EXPECT_EQ(MsgBoxCheck("Q?", MB_YESNO, 0, "Remember", checked), IDCANCEL);
    EXPECT_TRUE(checked);

    // No check text: no box, no bit.
    TModalSeam::AnswerNext([](QDialog& d) {
        // The check box object exists in the form even without a text and is merely hidden, so
        // finding it proves nothing about the user seeing it.
        EXPECT_FALSE(d.findChild<QCheckBox*>("CheckBox")->isVisibleTo(&d));
        QTest::mouseClick(d.findChild<QPushButton*>("Btn0"), Qt::LeftButton);
    });
    // MB_CHECKED is ignored when there is no check text; otherwise the user would return a tick
    // that was never shown.
    EXPECT_EQ(MsgBoxEx("Q?", "", "", "", 0, MB_OK | MB_CHECKED), IDOK);
    test::ExpectAllDialogsAnswered();
}

// The list holds pairs of caption and result. The pair with the empty caption ends it, so "Never"
// gets no button although it has a caption of its own.
TEST(MsgBox, CustomButtonsEndAtTheFirstEmptyCaptionAndTakeTheDefaultBit)
{
    TSeen seen;
    const int r = ShowAndClick(
        [] {
            return MsgBoxButtons("Choose", "", "", "", 0, 0x20,
                                 {std::string("Move"), 10, std::string("Copy"), 11 | kDefaultButtonBit,
                                  std::string(""), 12, std::string("Never"), 13});
        },
        "Btn1", &seen);
    // kDefaultButtonBit only marks the default button and is removed from the result: 11 comes
    // back, not 11 with the bit.
    EXPECT_EQ(r, 11);
    EXPECT_EQ(seen.captions, (std::vector<std::string>{"Move", "Copy"}));
    EXPECT_EQ(seen.focused, "Btn1");
    // The caption argument is empty, so the title comes from the icon flag 0x20.
    EXPECT_EQ(seen.title, "Confirm");
}

// The list must be non-empty and of even length, with a string and an integer in turn. No answer
// is queued, because the error has to come before a box is opened.
TEST(MsgBox, InvalidButtonDescriptions)
{
    auto expectError = [](const TMsgButtons& b, const std::string& msg) {
        try {
            MsgBoxButtons("x", "", "", "", 0, 0, b);
            ADD_FAILURE() << "no error for " << msg;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), msg);
        }
    };
    // Lengths 0, 1 and 3 fail on the count, before the types of the entries matter.
    expectError({}, kInvalidButtonCount);
    expectError({std::string("OK")}, kInvalidButtonCount);
    expectError({std::string("OK"), 1, std::string("No")}, kInvalidButtonCount);
    // Positions in the message count from 1. Here the first entry is a number where a caption
    // belongs; in the next case the fourth is the string "7", which isn't accepted as a number.
    expectError({1, 1}, "CustomMsgBox: Invalid button description parameter (#1).");
    expectError({std::string("OK"), 1, std::string("No"), std::string("7")},
                "CustomMsgBox: Invalid button description parameter (#4).");
    test::ExpectAllDialogsAnswered();
}

// Each direction is limited separately: one line of 3000 letters without a space gets just the
// horizontal bar, and 400 short lines get just the vertical one.
TEST(MsgBox, LongTextIsCutToTwoThirdsOfTheMonitorAndScrolls)
{
    const QRect monitor = vcl::TScreen::MonitorBounds(nullptr);
    TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TMsgForm&>(d);
        EXPECT_EQ(f.MsgText->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        EXPECT_EQ(f.MsgText->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_LE(f.MsgText->width(), monitor.width() * 2 / 3 + 8);
        d.done(IDOK);
    });
    MsgBox(std::string(3000, 'W'), 0);
    TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TMsgForm&>(d);
        EXPECT_EQ(f.MsgText->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        EXPECT_EQ(f.MsgText->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_LE(f.MsgText->height(), monitor.height() * 2 / 3);
        d.done(IDOK);
    });
    std::string many;
    for (int i = 0; i < 400; ++i)
        many += "line\n";
    MsgBox(many, 0);
    test::ExpectAllDialogsAnswered();
}

// 144 dpi is one and a half times 96. The button height of 23 pixels would become 34.5 and is cut
// to 34.
TEST(MsgBox, DistancesFollowTheScreenDpi)
{
    vcl::TScreen::SetPixelsPerInchOverride(144);
    TModalSeam::AnswerNext([](QDialog& d) {
        auto& f = dynamic_cast<TMsgForm&>(d);
        EXPECT_EQ(f.HorzMargin(), 15);
        EXPECT_EQ(f.VertGap(), 6);
        EXPECT_EQ(f.Buttons[0]->height(), 34);
        d.done(IDOK);
    });
    MsgBox("Scaled", 0);
    // Zero removes the override; left in place, it would scale the forms of later tests.
    vcl::TScreen::SetPixelsPerInchOverride(0);
    test::ExpectAllDialogsAnswered();
}

// Only the first marker splits; a later one stays in the details as ordinary text.
TEST(ErrorDisplay, SplitErrorDetails)
{
    std::string text, details;
    SplitErrorDetails(std::string("Head") + kDetailsMarker + "Body" + kDetailsMarker + "More", text, details);
    EXPECT_EQ(text, "Head");
    EXPECT_EQ(details, std::string("Body") + kDetailsMarker + "More");
    // Reuses the filled variables to show that details is emptied when there is no marker. The
    // text comes back byte for byte, with its no-break space and \r.
    SplitErrorDetails("No marker\xC2\xA0\r here", text, details);
    EXPECT_EQ(text, "No marker\xC2\xA0\r here");
    EXPECT_EQ(details, "");
}

// ShowCurrentException finds the exception by itself, so it has to be called inside a catch block.
TEST(ErrorDisplay, ShowCurrentExceptionResetsTheCursorAndShowsTheMessageWithDetails)
{
    // Two levels are opened so that ending just one would leave the cursor busy; the error display
    // must drop to zero in one step.
    BeginWaitCursor();
    BeginWaitCursor();
    TSeen seen;
    std::string details;
    TModalSeam::AnswerNext([&](QDialog& d) {
        seen = Inspect(d);
        details = dynamic_cast<TMsgForm&>(d).DetailsText->toPlainText().toStdString();
        d.done(IDOK);
    });
    try {
        throw Exception(std::string("Top") + kDetailsMarker + "Inner");
    } catch (...) {
        ShowCurrentException();
    }
    EXPECT_FALSE(IsWaitCursor());
    EXPECT_FALSE(vcl::TScreen::BusyCursorShown());
    EXPECT_EQ(seen.text, "Top");
    EXPECT_EQ(details, "Inner");
    EXPECT_EQ(seen.title, "Error");
    EXPECT_EQ(seen.icon, kErr);
    EXPECT_EQ(seen.captions, std::vector<std::string>{"OK"});

    TModalSeam::AnswerNext([&](QDialog& d) {
        seen = Inspect(d);
        details = dynamic_cast<TMsgForm&>(d).DetailsText->toPlainText().toStdString();
        d.done(IDOK);
    });
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        // The given text becomes the message and the exception's own text moves to the details. A
        // standard exception works as well as our own type.
        ShowCurrentExceptionWithText("Could not save.");
    }
    EXPECT_EQ(seen.text, "Could not save.");
    EXPECT_EQ(details, "disk full");
    // Outside a handler nothing is shown.
    ShowCurrentException();
    test::ExpectAllDialogsAnswered();
}

// \r, \n and \r\n each count as one break and become \r\n. The order \n\r is not a pair: "d\n\re"
// yields two breaks, hence an empty line.
TEST(Text, NormalizeLineBreaks)
{
    EXPECT_EQ(NormalizeLineBreaks("a\rb\nc\r\nd\n\re"), "a\r\nb\r\nc\r\nd\r\n\r\ne");
    EXPECT_EQ(NormalizeLineBreaks(""), "");
}

// Begin and end return the level after the change. The busy cursor stays until the outermost level
// ends, a surplus end leaves the level at 0, and a reset drops all levels together.
TEST(WaitCursor, NestsAndNeverGoesBelowZero)
{
    EXPECT_EQ(BeginWaitCursor(), 1);
    EXPECT_EQ(BeginWaitCursor(), 2);
    EXPECT_EQ(EndWaitCursor(), 1);
    EXPECT_TRUE(IsWaitCursor());
    EXPECT_TRUE(vcl::TScreen::BusyCursorShown());
    EXPECT_EQ(EndWaitCursor(), 0);
    EXPECT_FALSE(vcl::TScreen::BusyCursorShown());
    EXPECT_EQ(EndWaitCursor(), 0);
    EXPECT_FALSE(IsWaitCursor());
    EXPECT_EQ(BeginWaitCursor(), 1);
    EXPECT_EQ(BeginWaitCursor(), 2);
    EXPECT_EQ(ResetWaitCursor(), 0);
    EXPECT_FALSE(vcl::TScreen::BusyCursorShown());
}

// However a guarded scope is left, it ends only its own level: an outer busy scope stays busy.
TEST(WaitCursor, GuardEndsItsOwnLevelHoweverTheScopeIsLeft)
{
    // Starts from a known level, since the checks below depend on exact counts.
    ResetWaitCursor();
    {
        TBusyCursor outer;
        try {
            TBusyCursor inner;
            // Leaving by exception runs the destructor of inner, which must take back one level
            // and not reset them all.
            throw std::runtime_error("failed inside");
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(IsWaitCursor());
        EXPECT_TRUE(vcl::TScreen::BusyCursorShown());
        {
            TBusyCursor early;
            early.End();
            // A second End(), and the destructor after it, must do nothing. Were each to take a
            // level, the count would go from 1 to 0 and outer would lose its busy cursor.
            early.End();
            EXPECT_TRUE(IsWaitCursor());
        }
        EXPECT_EQ(BeginWaitCursor(), 2) << "the outer level alone is left";
        EXPECT_EQ(EndWaitCursor(), 1);
    }
    EXPECT_FALSE(IsWaitCursor());
    EXPECT_FALSE(vcl::TScreen::BusyCursorShown());
    try {
        TBusyCursor only;
        throw Exception("failed");
    } catch (const Exception&) {
    }
    EXPECT_FALSE(IsWaitCursor());
    EXPECT_FALSE(vcl::TScreen::BusyCursorShown());
}

// The exception ends at TryAndShow: it is shown, the wait cursor is reset and the caller goes on.
// A body that doesn't throw runs once and opens no box.
TEST(ErrorDisplay, TryAndShowShowsWhatTheBodyThrowsAndGoesOn)
{
    BeginWaitCursor();
    TSeen seen;
    TModalSeam::AnswerNext([&](QDialog& d) {
        seen = Inspect(d);
        d.done(IDOK);
    });
    TryAndShow([] { throw Exception("Cannot do it."); });
    EXPECT_EQ(seen.text, "Cannot do it.");
    EXPECT_EQ(seen.icon, kErr);
    EXPECT_FALSE(IsWaitCursor());
    int runs = 0;
    TryAndShow([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    test::ExpectAllDialogsAnswered();
}

} // namespace
} // namespace kastelo
