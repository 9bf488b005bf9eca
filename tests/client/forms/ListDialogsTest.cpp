// The two-list dialogs, the quick-search pop-up and the column dialogs as a user works them.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

#include "client/forms/ColumnProps.h"
#include "client/forms/ColumnsSetup.h"
#include "client/forms/IncrSearch.h"
#include "client/forms/MultiSelPos.h"
#include "client/forms/MultiSelect.h"
#include "tests/client/MessageText.h"
#include "tests/support/QtTestApp.h"

namespace kastelo::test
{
namespace
{

// Row order is kept, so a comparison with the result checks sorting and position as well as
// content.
QStringList Texts(QListWidget* L)
{
    QStringList out;
    for (int i = 0; i < L->count(); ++i)
        out << L->item(i)->text();
    return out;
}

// Replaces the selection with the rows whose text is in the given list. The match is exact and
// case-sensitive, a text without a row is ignored, and rows with equal text are all selected.
void Select(QListWidget* L, const QStringList& Texts)
{
    L->clearSelection();
    for (int i = 0; i < L->count(); ++i)
        if (Texts.contains(L->item(i)->text())) L->item(i)->setSelected(true);
}

TEST(MultiSelect, ItemsTravelWithTheirObjectsSortedWithoutCase)
{
    auto f = vcl::CreateForm<TMultiSelectForm>();
    // Added out of order on purpose: the list has to come out sorted, with each number still
    // attached to its text.
    for (auto [t, o] : {std::pair{"beta", 2}, std::pair{"Alpha", 1}, std::pair{"gamma", 3}})
        TMultiSelectForm::AddItem(f->SrcList, t, o);
    EXPECT_EQ(Texts(f->SrcList), QStringList({"Alpha", "beta", "gamma"}));
    f->UpdateButtons();
    EXPECT_FALSE(f->IncBtn->isEnabled()) << "nothing selected";
    // The chosen list is still empty, so there is nothing to take back.
    EXPECT_FALSE(f->ExclAllBtn->isEnabled());
    Select(f->SrcList, {"gamma", "Alpha"});
    f->UpdateButtons();
    ASSERT_TRUE(f->IncBtn->isEnabled());
    QTest::mouseClick(f->IncBtn, Qt::LeftButton);
    EXPECT_EQ(Texts(f->DstList), QStringList({"Alpha", "gamma"}));
    // Row 1 of the chosen list is "gamma", whose object is 3. The same number is checked again
    // after the way back, so neither move may lose it.
    EXPECT_EQ(TMultiSelectForm::ItemObject(f->DstList->item(1)).toInt(), 3);
    EXPECT_EQ(Texts(f->SrcList), QStringList({"beta"}));
    Select(f->DstList, {"gamma"});
    QTest::mouseClick(f->ExclBtn, Qt::LeftButton);
    EXPECT_EQ(Texts(f->SrcList), QStringList({"beta", "gamma"}));
    EXPECT_EQ(TMultiSelectForm::ItemObject(f->SrcList->item(1)).toInt(), 3);
    ExpectAllDialogsAnswered();
}

TEST(MultiSelect, TheLimitRefusesTooManyAndAcceptsWhatFits)
{
    auto f = vcl::CreateForm<TMultiSelectForm>();
    f->MaxItems = 3;
    for (const char* t : {"a", "b", "c", "d"})
        TMultiSelectForm::AddItem(f->SrcList, t, 0);
    for (const char* t : {"x", "y"})
        TMultiSelectForm::AddItem(f->DstList, t, 0);
    std::string said;
    vcl::TModalSeam::AnswerNext([&](QDialog& box) {
        said = MessageText(box);
        box.accept();
    });
    // Two items are chosen already, and 2 + 2 = 4 exceeds the limit of 3. The whole move is
    // refused: not even the one item that would fit is taken. Adding "c" alone gives exactly 3,
    // which is allowed.
    Select(f->SrcList, {"a", "b"});
    EXPECT_FALSE(f->AddSelected());
    EXPECT_EQ(said, "You can not choose more than 3 items.");
    EXPECT_EQ(f->DstList->count(), 2);
    Select(f->SrcList, {"c"});
    EXPECT_TRUE(f->AddSelected());
    EXPECT_EQ(Texts(f->DstList), QStringList({"c", "x", "y"}));
    // ">>" checks all available items against the limit.
    vcl::TModalSeam::AnswerNext([](QDialog& box) { box.accept(); });
    // Three items are chosen and a, b and d are left. Those three alone would fit the limit, so
    // the refusal shows that the chosen ones count too: 3 + 3 = 6.
    EXPECT_FALSE(f->AddAll());
    ExpectAllDialogsAnswered();
}

TEST(MultiSelect, TypingSearchesTheAvailableListAndAMissPutsTheTextBack)
{
    auto f = vcl::CreateForm<TMultiSelectForm>();
    for (const char* t : {"Apple", "ABBA", "abc", "Banana"})
        TMultiSelectForm::AddItem(f->SrcList, t, 0);
    f->show();
    // Keyboard focus needs a shown and active window, so both come before setFocus().
    QApplication::setActiveWindow(f.get());
    f->SrcList->setFocus();
    QTest::keyClick(f->SrcList, Qt::Key_A);
    // The first key creates the pop-up as a child of the form and becomes its first search letter.
    // From here on the keys go to the pop-up's edit and no longer to the list.
    auto* popup = f->findChild<TIncrementalSearchForm*>();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->edSearchText->text(), "a");
    QTest::keyClick(popup->edSearchText, Qt::Key_B);
    EXPECT_EQ(f->SrcList->currentItem()->text(), "ABBA") << "first item starting with \"ab\", any case";
    // Nothing starts with "abz", so the letter is taken back: the text returns to "ab" with the
    // cursor behind it, and the current item stays. The next key, "c", therefore searches for
    // "abc".
    QTest::keyClick(popup->edSearchText, Qt::Key_Z);
    EXPECT_EQ(popup->edSearchText->text(), "ab");
    EXPECT_EQ(popup->edSearchText->cursorPosition(), 2);
    EXPECT_EQ(f->SrcList->currentItem()->text(), "ABBA");
    QTest::keyClick(popup->edSearchText, Qt::Key_C);
    EXPECT_EQ(f->SrcList->currentItem()->text(), "abc");
    // A QPointer turns null when its object is destroyed, so it can be checked after the raw
    // pointer has become invalid.
    QPointer<TIncrementalSearchForm> alive(popup);
    QTest::keyClick(popup->edSearchText, Qt::Key_Escape);
    // No event loop runs here to carry out a deleteLater(), so the pending deletions are delivered
    // by hand. Without this the pop-up could still exist at the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull()) << "Esc closes and frees the pop-up";
    ExpectAllDialogsAnswered();
}

TEST(MultiSelPos, MovesKeepTheOrderAndStopAtTheEdges)
{
    auto f = vcl::CreateForm<TMultiSelPosForm>();
    for (const char* t : {"one", "two", "three", "four"})
        TMultiSelectForm::AddItem(f->DstList, t, 0);
    EXPECT_EQ(Texts(f->DstList), QStringList({"one", "two", "three", "four"})) << "not sorted";
    // "one" is already at the top, which blocks the whole selection: "three" stays too, although
    // it has room above it.
    Select(f->DstList, {"one", "three"});
    QTest::mouseClick(f->btUp, Qt::LeftButton);
    EXPECT_EQ(Texts(f->DstList), QStringList({"one", "two", "three", "four"}))
        << "first selected: nothing moves";
    // Rows 1 and 3 each change places with the row above. The selection travels with the items, so
    // btDown can undo the move without a new Select().
    Select(f->DstList, {"two", "four"});
    QTest::mouseClick(f->btUp, Qt::LeftButton);
    EXPECT_EQ(Texts(f->DstList), QStringList({"two", "one", "four", "three"}));
    QTest::mouseClick(f->btDown, Qt::LeftButton);
    EXPECT_EQ(Texts(f->DstList), QStringList({"one", "two", "three", "four"}));
    // A drag within the list by two places down; the last selected item stops the move.
    Select(f->DstList, {"one", "two"});
    f->DragStartIndex = 0;
    // The shift is the drop row less DragStartIndex, 2 - 0 = 2. Rows 0 and 1 become rows 2 and 3,
    // keeping their order.
    f->HandleDrop(f->DstList, f->DstList, 2);
    EXPECT_EQ(Texts(f->DstList), QStringList({"three", "four", "one", "two"}));
    // A drop from the available list lands at the row under the pointer.
    TMultiSelectForm::AddItem(f->SrcList, "five", 5);
    Select(f->SrcList, {"five"});
    f->HandleDrop(f->DstList, f->SrcList, 1);
    EXPECT_EQ(Texts(f->DstList), QStringList({"three", "five", "four", "one", "two"}));
    ExpectAllDialogsAnswered();
}

// Builds a fresh layout on each call, so a test can change one list without touching another. It
// has three visible columns and a hidden one, "url", and only "title" is mandatory.
TSetupColumns Layout()
{
    TSetupColumns c;
    const struct {
        const char* Field;
        const char* Caption;
        bool Visible;
        unsigned Options;
    } rows[] = {{"title", "Title", true, scoDefault | scoMandatory},
                {"user", "User", true, scoDefault},
                {"url", "Address", false, 0},
                {"notes", "Notes", true, 0}};
    for (const auto& r : rows) {
        TSetupColumn& s = c.Add();
        s.FieldName = r.Field;
        s.Caption = r.Caption;
        s.Visible = r.Visible;
        s.Options = r.Options;
        s.Width = 12;
    }
    return c;
}

TEST(ColumnsSetup, MandatoryColumnsStayAndAnEmptyLayoutIsRefused)
{
    auto d = vcl::CreateForm<TdlgColumnsSetup>();
    d->ColumnList = Layout();
    // Cleared so that the options expected after Prepare() can only have come from DefaultList.
    for (int i = 0; i < d->ColumnList.Count(); ++i)
        d->ColumnList[i].Options = 0;
    d->DefaultList = Layout();
    // Prepare() fills the two lists from the layouts, visible columns on the chosen side and
    // hidden ones on the available side, so both layouts must be assigned first.
    d->Prepare();
    EXPECT_EQ(Texts(d->DstList), QStringList({"Title", "User", "Notes"}));
    EXPECT_EQ(Texts(d->SrcList), QStringList({"Address"}));
    EXPECT_FALSE(d->btDefault->isHidden()) << "shown with defaults";
    // Found although the field is stored as "title": the lookup ignores case.
    EXPECT_EQ(d->ColumnList.FindColumn("TITLE")->Options, unsigned(scoDefault | scoMandatory))
        << "options come from the defaults";
    // Removing everything skips the mandatory column without a message, and so does removing it by
    // name below.
    d->RemoveAll();
    EXPECT_EQ(Texts(d->DstList), QStringList({"Title"}));
    Select(d->DstList, {"Title"});
    d->RemoveSelected();
    EXPECT_EQ(Texts(d->DstList), QStringList({"Title"})) << "a mandatory column is never removed";

    // Without mandatory columns everything can go, and OK is refused then.
    auto e = vcl::CreateForm<TdlgColumnsSetup>();
    e->ColumnList = Layout();
    // No DefaultList is assigned to this dialog, so clearing the option in the layout itself is
    // enough to make "title" removable.
    e->ColumnList[0].Options = 0;
    e->Prepare();
    e->RemoveAll();
    ASSERT_EQ(e->DstList->count(), 0);
    std::string said;
    vcl::TModalSeam::AnswerNext([&](QDialog& box) {
        said = MessageText(box);
        box.accept();
    });
    QTest::mouseClick(e->btOk, Qt::LeftButton);
    EXPECT_EQ(said, "At least one visible column should be specified.");
    EXPECT_NE(e->result(), QDialog::Accepted);
    ExpectAllDialogsAnswered();
}

TEST(ColumnsSetup, OkTakesTheOrderAndVisibilityAndDefaultsMarkEveryColumnModified)
{
    auto d = vcl::CreateForm<TdlgColumnsSetup>();
    d->ColumnList = Layout();
    d->Prepare();
    Select(d->SrcList, {"Address"});
    // The argument is the row to insert at: "Address" lands above "Title", which makes "url" the
    // first field after OK.
    d->AddSelected(0);
    Select(d->DstList, {"Notes"});
    d->RemoveSelected();
    QTest::mouseClick(d->btOk, Qt::LeftButton);
    ASSERT_EQ(d->result(), QDialog::Accepted);
    QStringList order;
    for (int i = 0; i < d->ColumnList.Count(); ++i)
        order << d->ColumnList[i].FieldName + (d->ColumnList[i].Visible ? "+" : "-");
    // The shown columns come first, in list order, and the hidden one follows them.
    EXPECT_EQ(order, QStringList({"url+", "title+", "user+", "notes-"}));

    auto e = vcl::CreateForm<TdlgColumnsSetup>();
    e->ColumnList = Layout();
    // The layout is made to differ from the defaults in caption and visibility, so that btDefault
    // has something to undo: "Login" must become "User" and be shown again.
    e->ColumnList[1].Caption = "Login";
    e->ColumnList[1].Visible = false;
    e->DefaultList = Layout();
    e->Prepare();
    QTest::mouseClick(e->btDefault, Qt::LeftButton);
    EXPECT_EQ(Texts(e->DstList), QStringList({"Title", "User", "Notes"}));
    // All columns are marked, including those that already matched their defaults.
    for (int i = 0; i < e->ColumnList.Count(); ++i)
        EXPECT_TRUE(e->ColumnList[i].Modified) << i;
    ExpectAllDialogsAnswered();
}

TEST(ColumnsSetup, PropertiesChangeTheColumnAndAWidthChangeMarksIt)
{
    auto d = vcl::CreateForm<TdlgColumnsSetup>();
    d->ColumnList = Layout();
    d->SetOptions(TdlgColumnsSetup::OptCaption | TdlgColumnsSetup::OptWidth);
    d->Prepare();
    // ClearAndSelect makes row 1 the only selected row as well as the current one.
    d->DstList->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
    vcl::TModalSeam::AnswerNext([](QDialog& p) {
        auto& f = dynamic_cast<TColumnPropsForm&>(p);
        EXPECT_EQ(f.edCaption->text(), "User");
        EXPECT_FALSE(f.cbAlgnment->isEnabled()) << "alignment not allowed";
        EXPECT_FALSE(f.btUseDefault->isVisible());
        f.edCaption->setText("Login");
        f.edWidth->setValue(20);
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    QTest::mouseClick(d->btProperties, Qt::LeftButton);
    // The caption and width are taken over as soon as the inner dialog is accepted. The setup
    // dialog itself has not been confirmed at this point.
    EXPECT_EQ(d->DstList->item(1)->text(), "Login");
    EXPECT_EQ(d->ColumnList[1].Width, 20);
    EXPECT_TRUE(d->ColumnList[1].Modified);
    EXPECT_FALSE(d->ColumnList[0].Modified);
    ExpectAllDialogsAnswered();
}

TEST(ColumnProps, AnEmptyTitleIsRefusedAndDefaultsFillTheEnabledControls)
{
    // Declared before the form that receives it, so it also outlives the form.
    TColumnDefaults defaults{"Title", 30, TAlignment::taRightJustify, 0x0000FF, 0xFFFFFF};
    auto f = vcl::CreateForm<TColumnPropsForm>(nullptr, defaults);
    f->edCaption->setText("   ");
    std::string said;
    vcl::TModalSeam::AnswerNext([&](QDialog& box) {
        said = MessageText(box);
        box.accept();
    });
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_EQ(said, "No title was specified.");
    EXPECT_NE(f->result(), QDialog::Accepted);
    f->edWidth->setEnabled(false);
    // Differs from the default width of 30, so an unchanged 5 shows that the disabled edit was
    // skipped while the enabled controls took their defaults.
    f->edWidth->setValue(5);
    QTest::mouseClick(f->btUseDefault, Qt::LeftButton);
    EXPECT_EQ(f->edCaption->text(), "Title");
    EXPECT_EQ(f->edWidth->value(), 5) << "a disabled control keeps its value";
    EXPECT_EQ(f->Alignment(), TAlignment::taRightJustify);
    EXPECT_EQ(f->TextColor(), 0x0000FF);
    EXPECT_EQ(f->SamplePanel->text(), "Title");
    // A colour outside the list becomes an entry of its own.
    f->SetBkgColor(0x123456);
    EXPECT_EQ(f->BkgColor(), 0x123456);
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_EQ(f->result(), QDialog::Accepted);
    ExpectAllDialogsAnswered();
}

} // namespace
} // namespace kastelo::test
