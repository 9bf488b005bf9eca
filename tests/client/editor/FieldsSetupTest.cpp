/*
 * Drives TFieldsSetupForm and its field dialog by clicks and keys, and checks both the tree and
 * the datasets behind it. A test opens the form on packets made in memory, picks a node by name,
 * presses a button and reads the changed row back. Modal dialogs block the click that opens them,
 * so their answers are queued before that click. Later tests send the changes through a recording
 * callback, build a record editor from the edited fields and check FillStringsFromDataSet.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "client/editor/AddField.h"
#include "client/editor/AddRecord.h"
#include "client/editor/DicValues.h"
#include "client/editor/FieldsSetup.h"
#include "core/session/ClientUtils.h"
#include "platform/db/Field.h"
#include "platform/vcl/ModalSeam.h"
#include "tests/client/app/AnswerBox.h"
#include "tests/support/QtTestApp.h"

namespace kastelo::test
{
namespace
{

// One field to put into a packet. Section holds the id of a section, not its caption, and Options
// the raw bits as stored.
struct TRow {
    std::string Section, Id, Name;
    int DataType, Options;
};

// Packets as "GetFields" and "GetSections" return them.
struct TPackets {
    Variant Fields, Sections;
    TPackets(const std::vector<std::pair<std::string, std::string>>& sections, const std::vector<TRow>& rows)
    {
        TClientDataSet s, f;
        s.FieldDefs().Add("section_id", TFieldType::ftString, 26);
        s.FieldDefs().Add("section_name", TFieldType::ftString, 60);
        s.FieldDefs().Add("section_position", TFieldType::ftInteger);
        s.FieldDefs().Add("folder_id", TFieldType::ftString, 26);
        s.CreateDataSet();
        // Sections are numbered from 1 in the order given. The fields below are numbered from 1
        // again, but across sections: in Standard, Notes gets 4 although it comes first in its
        // section.
        int pos = 1;
        for (const auto& [id, name] : sections) {
            s.Append();
            s.FieldByName("section_id").SetAsString(id);
            s.FieldByName("section_name").SetAsString(name);
            s.FieldByName("section_position").SetAsInteger(pos++);
            // The same folder id that Open passes to LoadPackets.
            s.FieldByName("folder_id").SetAsString("folder1");
            s.Post();
        }
        f.FieldDefs().Add("field_id", TFieldType::ftString, 26);
        f.FieldDefs().Add("section_id", TFieldType::ftString, 26);
        f.FieldDefs().Add("field_name", TFieldType::ftString, 60);
        f.FieldDefs().Add("field_position", TFieldType::ftInteger);
        f.FieldDefs().Add("data_type", TFieldType::ftInteger);
        f.FieldDefs().Add("options", TFieldType::ftInteger);
        f.FieldDefs().Add("default_value", TFieldType::ftString, 100);
        f.FieldDefs().Add("dict", TFieldType::ftMemo);
        f.FieldDefs().Add("field_descr", TFieldType::ftString, 200);
        f.FieldDefs().Add("folder_id", TFieldType::ftString, 26);
        f.FieldDefs().Add("old_field_id", TFieldType::ftString, 26);
        f.CreateDataSet();
        pos = 1;
        // The default value, dict, description and old_field_id stay null.
        for (const auto& r : rows) {
            f.Append();
            f.FieldByName("field_id").SetAsString(r.Id);
            f.FieldByName("section_id").SetAsString(r.Section);
            f.FieldByName("field_name").SetAsString(r.Name);
            f.FieldByName("field_position").SetAsInteger(pos++);
            f.FieldByName("data_type").SetAsInteger(r.DataType);
            f.FieldByName("options").SetAsInteger(r.Options);
            f.FieldByName("folder_id").SetAsString("folder1");
            f.Post();
        }
        // Without this the rows would still count as inserts of this client, and the change log of
        // the form could not be told from the setup.
        s.MergeChangeLog();
        f.MergeChangeLog();
        Sections = s.Data();
        Fields = f.Data();
    }
};

// The set most tests start from. General holds Title, User and Password, Extra holds Notes and
// Active, with positions 1 to 5. User carries 0x3000, which the tree shows as Ctrl+3.
TPackets Standard()
{
    return TPackets({{"s1", "General"}, {"s2", "Extra"}}, {{"s1", "t", "Title", fdtString, rcTitle},
                                                           {"s1", "u", "User", fdtString, 0x3000},
                                                           {"s1", "p", "Password", fdtString, foProtected},
                                                           {"s2", "n", "Notes", fdtString, foKindMultiline},
                                                           {"s2", "a", "Active", fdtCheckBox, 0}});
}

// Returns the form shown but not modal, so that the test can go on clicking in it. The caller owns
// it.
std::unique_ptr<TFieldsSetupForm> Open(const TPackets& p)
{
    auto f = vcl::CreateForm<TFieldsSetupForm>();
    f->LoadPackets(p.Fields, p.Sections, "folder1");
    f->show();
    return f;
}

// Looks through sections and fields alike and returns the first node with exactly this name, case
// included, or nullptr. The tree owns the node. After a rename it must be looked up by the new
// name.
QTreeWidgetItem* Find(TFieldsSetupForm& f, const std::string& name)
{
    for (QTreeWidgetItem* n : f.Nodes())
        if (f.NodeData(n)->Name == name) return n;
    return nullptr;
}

// Reads a column of the field row as text, so numbers come back as "0" or "3". It moves the
// current row of cdsFields.
std::string FieldRow(TFieldsSetupForm& f, const std::string& id, const char* column)
{
    // EXPECT is used because ASSERT cannot return from a function with a result. If the id is not
    // found, the test is marked as failed and the value read belongs to whatever row is current.
    EXPECT_TRUE(f.cdsFields.Locate("field_id", Variant(id), 0)) << id;
    return f.cdsFields.FieldByName(column).AsString();
}

TEST(FieldsSetup, TreeShowsSectionsAndFields)
{
    auto f = Open(Standard());
    ASSERT_EQ(f->tvFields->topLevelItemCount(), 2);
    QTreeWidgetItem* general = f->tvFields->topLevelItem(0);
    EXPECT_EQ(general->text(0), "General");
    EXPECT_TRUE(general->font(0).bold());
    ASSERT_EQ(general->childCount(), 3);
    EXPECT_EQ(general->child(0)->text(2), "Predefined");
    // The stored 0x3000 gives a fixed key, while Password below has no key bits and shows "Auto".
    EXPECT_EQ(general->child(1)->text(3), "Ctrl+3");
    EXPECT_EQ(general->child(2)->text(1), "String");
    EXPECT_EQ(general->child(2)->text(2), "Protected");
    EXPECT_EQ(general->child(2)->text(3), "Auto");
    QTreeWidgetItem* extra = f->tvFields->topLevelItem(1);
    EXPECT_EQ(extra->child(0)->text(3), ""); // multi-line text: no automatic hot key
    EXPECT_EQ(extra->child(1)->text(1), "Checkbox");
    // The same node is compared, not just the same text.
    EXPECT_EQ(f->TitleNode(), general->child(0));
}

TEST(FieldsSetup, ActionStates)
{
    auto f = Open(Standard());
    // The title can be neither moved nor deleted.
    f->tvFields->setCurrentItem(Find(*f, "Title"));
    EXPECT_FALSE(f->btUp->isEnabled());
    EXPECT_FALSE(f->btDown->isEnabled());
    EXPECT_FALSE(f->btDelete->isEnabled());
    f->tvFields->setCurrentItem(Find(*f, "User"));
    EXPECT_FALSE(f->btUp->isEnabled()); // the title stays first
    EXPECT_TRUE(f->btDown->isEnabled());
    EXPECT_TRUE(f->btDelete->isEnabled());
    f->tvFields->setCurrentItem(Find(*f, "Active"));
    // Active is the last field of the last section, so there is nowhere below to go.
    EXPECT_FALSE(f->btDown->isEnabled());
    f->tvFields->setCurrentItem(Find(*f, "General"));
    EXPECT_FALSE(f->btUp->isEnabled());
    EXPECT_TRUE(f->btDown->isEnabled());
    // A section that still has fields can be deleted as long as another section is there to take
    // them.
    EXPECT_TRUE(f->btDelete->isEnabled());
}

TEST(FieldsSetup, MovingTheFirstSectionDownKeepsTheTitleFirst)
{
    auto f = Open(Standard());
    f->tvFields->setCurrentItem(Find(*f, "General"));
    // The sections swap, and the title leaves General to head Extra. The tree is then Extra with
    // Title, Notes, Active and General with User, Password.
    QTest::mouseClick(f->btDown, Qt::LeftButton);
    QTreeWidgetItem* first = f->tvFields->topLevelItem(0);
    EXPECT_EQ(first->text(0), "Extra");
    EXPECT_EQ(first->child(0), f->TitleNode());
    // A field moving down past the end of its section becomes the first of the next one.
    f->tvFields->setCurrentItem(Find(*f, "Active"));
    QTest::mouseClick(f->btDown, Qt::LeftButton);
    EXPECT_EQ(Find(*f, "Active")->parent()->text(0), "General");
    EXPECT_EQ(Find(*f, "Active")->parent()->indexOfChild(Find(*f, "Active")), 0);
    // Active is still the current node after the move, so Up takes it straight back across the
    // section border.
    QTest::mouseClick(f->btUp, Qt::LeftButton);
    EXPECT_EQ(Find(*f, "Active")->parent()->text(0), "Extra");
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    // Title is now the first field of the first section, hence position 1 in s2, while User keeps
    // s1.
    EXPECT_EQ(FieldRow(*f, "t", "field_position"), "1");
    EXPECT_EQ(FieldRow(*f, "t", "section_id"), "s2");
    EXPECT_EQ(FieldRow(*f, "u", "section_id"), "s1");
    ASSERT_TRUE(f->cdsSections.Locate("section_id", Variant("s2"), 0));
    EXPECT_EQ(f->cdsSections.FieldByName("section_position").AsInteger(), 1);
}

TEST(FieldsSetup, DeletingASectionMovesItsFields)
{
    auto f = Open(Standard());
    f->tvFields->setCurrentItem(Find(*f, "Extra"));
    QTest::mouseClick(f->btDelete, Qt::LeftButton);
    ASSERT_EQ(f->tvFields->topLevelItemCount(), 1);
    // The three fields of General and the two that came from Extra.
    EXPECT_EQ(f->tvFields->topLevelItem(0)->childCount(), 5);
    // The rows change with the deletion itself; OK has not been pressed.
    EXPECT_EQ(FieldRow(*f, "n", "section_id"), "s1");
    f->tvFields->setCurrentItem(f->tvFields->topLevelItem(0));
    EXPECT_FALSE(f->btDelete->isEnabled()); // the last section stays
    EXPECT_FALSE(f->cdsSections.Locate("section_id", Variant("s2"), 0));
}

TEST(FieldsSetup, EmptySectionIsDroppedOnOk)
{
    auto f = Open(Standard());
    QTest::mouseClick(f->btNewSection, Qt::LeftButton);
    // New sections go to the end of the tree, after General and Extra, and a name already in use
    // gets a number.
    EXPECT_EQ(f->tvFields->topLevelItem(2)->text(0), "New section");
    QTest::mouseClick(f->btNewSection, Qt::LeftButton);
    EXPECT_EQ(f->tvFields->topLevelItem(3)->text(0), "New section (2)");
    // Both new sections have rows at once. OK then removes the two without fields, which brings 4
    // back to 2.
    EXPECT_EQ(f->cdsSections.RecordCount(), 4);
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_EQ(f->cdsSections.RecordCount(), 2);
}

TEST(FieldsSetup, RenameRules)
{
    auto f = Open(Standard());
    QTreeWidgetItem* extra = Find(*f, "Extra");
    try {
        // The name is trimmed and compared without regard to case, so " general " clashes with
        // "General". The message quotes the trimmed name.
        f->RenameNode(extra, " general ");
        // FAIL returns from the test and throws nothing, so the handler below does not catch it.
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Section 'general' already exists.");
    }
    try {
        // Nothing is left of this name after trimming.
        f->RenameNode(extra, "  ");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "No name specified.");
    }
    // A refused rename leaves the node as it was.
    EXPECT_EQ(extra->text(0), "Extra");
    // A name with quotes is compared as text, never read as an expression.
    f->RenameNode(extra, "'x' or 'a'='a");
    EXPECT_EQ(extra->text(0), "'x' or 'a'='a");
    EXPECT_TRUE(f->IsSectionNameFree("Other", ""));
    // The quoted name is found again even in capitals, so it counts as taken like any other.
    EXPECT_FALSE(f->IsSectionNameFree("'X' OR 'A'='A", ""));
    // Edited in place, as a user does.
    f->tvFields->setCurrentItem(extra);
    QTest::mouseClick(f->btEdit, Qt::LeftButton);
    // Qt places the editor of an item inside the viewport of the view, so it is searched for
    // there.
    QWidget* editor = f->tvFields->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(qobject_cast<QLineEdit*>(editor), nullptr);
    // Typing then replaces the old name instead of adding to it.
    qobject_cast<QLineEdit*>(editor)->selectAll();
    QTest::keyClicks(editor, "Logins");
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents(); // the view commits the edit after the key
    EXPECT_EQ(extra->text(0), "Logins");
    // The new name is in the section row without a click on OK.
    ASSERT_TRUE(f->cdsSections.Locate("section_id", Variant("s2"), 0));
    EXPECT_EQ(f->cdsSections.FieldByName("section_name").AsString(), "Logins");
}

// Unlike sections, fields may share a name while the form is open, and OK sorts it out. In both
// cases the earlier row gets the suffix and the later one keeps its name.
TEST(FieldsSetup, EqualNamesGetSuffixesOnOk)
{
    {
        TPackets p({{"s1", "General"}},
                   {{"s1", "a", "Login", fdtString, 0}, {"s1", "b", "Login", fdtString, 0}});
        auto f = Open(p);
        QTest::mouseClick(f->btOk, Qt::LeftButton);
        EXPECT_EQ(FieldRow(*f, "a", "field_name"), "Login (2)");
        EXPECT_EQ(FieldRow(*f, "b", "field_name"), "Login");
    }
    {
        TPackets p({{"s1", "General"}},
                   {{"s1", "a", "Mail", fdtString, 0}, {"s1", "b", "Login", fdtString, 0}});
        auto f = Open(p);
        // The rename is accepted although "Login" exists. OK compares without regard to case but
        // keeps the spelling, hence "login (2)".
        f->RenameNode(Find(*f, "Mail"), "login");
        QTest::mouseClick(f->btOk, Qt::LeftButton);
        EXPECT_EQ(FieldRow(*f, "a", "field_name"), "login (2)");
        EXPECT_EQ(FieldRow(*f, "b", "field_name"), "Login");
    }
}

// Answers the field dialog by running Fill and clicking OK.
void AnswerFieldDialog(std::function<void(TAddFieldForm&)> Fill)
{
    // This must be called before the click that opens the dialog, because that click does not
    // return until the dialog is closed. Variables that Fill captures by reference must live that
    // long too.
    vcl::TModalSeam::AnswerNext([Fill](QDialog& d) {
        auto* f = dynamic_cast<TAddFieldForm*>(&d);
        // Inside the lambda this leaves the lambda, not the test.
        ASSERT_NE(f, nullptr);
        Fill(*f);
        // Fill may have closed the dialog itself with reject(); OK is then not pressed.
        if (f->isVisible()) QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
}

TEST(FieldsSetup, HotKeyMovesToTheEditedField)
{
    auto f = Open(Standard());
    f->tvFields->setCurrentItem(Find(*f, "Password"));
    AnswerFieldDialog([](TAddFieldForm& d) {
        EXPECT_EQ(d.windowTitle(), "Field properties");
        EXPECT_TRUE(d.cbProtected->isChecked());
        // A protected field does not offer this choice.
        EXPECT_FALSE(d.cbDefHidden->isEnabled());
        // Entry 3 of the list is Ctrl+3, stored as 0x3000.
        d.cbHotkey->setCurrentIndex(3);
    });
    QTest::mouseClick(f->btEdit, Qt::LeftButton);
    EXPECT_EQ(Find(*f, "Password")->text(3), "Ctrl+3");
    EXPECT_EQ(Find(*f, "User")->text(3), "Auto");
    // A key belongs to one field at a time. User had 0x3000 and drops to 0, which the tree shows
    // as "Auto".
    EXPECT_EQ(FieldRow(*f, "u", "options"), "0");
    // The protected flag survives next to the new key.
    EXPECT_EQ(FieldRow(*f, "p", "options"), std::to_string(foProtected | 0x3000));
    ExpectAllDialogsAnswered();
}

TEST(FieldsSetup, DataTypeChangeAsksWhereDataMayBeLost)
{
    auto f = Open(Standard());
    f->tvFields->setCurrentItem(Find(*f, "User"));
    std::string shown;
    AnswerFieldDialog([&shown](TAddFieldForm& d) {
        d.cbDataType->setCurrentIndex(d.cbDataType->findData(fdtInteger));
        // Queued before the click, since the question comes up inside it.
        AnswerBox(shown, "Btn1"); // No
        QTest::mouseClick(d.btOk, Qt::LeftButton);
        // Answering No puts the old type back and leaves the dialog open, so it has to be rejected
        // by hand.
        EXPECT_EQ(d.DataType(), fdtString);
        d.reject();
    });
    QTest::mouseClick(f->btEdit, Qt::LeftButton);
    EXPECT_EQ(shown,
              "Changing of the field data type can lead to data loss.\n\nAre you sure you want to change the "
              "field's data type?");
    // 3 is the stored number of fdtString, so the row is unchanged.
    EXPECT_EQ(FieldRow(*f, "u", "data_type"), "3");
    // Anything to string asks nothing.
    f->tvFields->setCurrentItem(Find(*f, "Active"));
    AnswerFieldDialog([](TAddFieldForm& d) {
        // A checkbox can be neither required nor given a hot key.
        EXPECT_FALSE(d.cbRequired->isEnabled());
        EXPECT_FALSE(d.cbHotkey->isEnabled());
        d.cbDataType->setCurrentIndex(d.cbDataType->findData(fdtString));
    });
    QTest::mouseClick(f->btEdit, Qt::LeftButton);
    EXPECT_EQ(FieldRow(*f, "a", "data_type"), "3");
    ExpectAllDialogsAnswered();
}

TEST(FieldsSetup, CheckBoxKeepsNoHotKey)
{
    auto f = Open(Standard());
    f->tvFields->setCurrentItem(Find(*f, "User")); // Ctrl+3
    std::string question;
    AnswerFieldDialog([&question](TAddFieldForm& d) {
        EXPECT_EQ(d.cbHotkey->currentIndex(), 3);
        d.cbDataType->setCurrentIndex(d.cbDataType->findData(fdtCheckBox));
        // The list is disabled as soon as the type is chosen, before OK.
        EXPECT_FALSE(d.cbHotkey->isEnabled());
        // The question appears when AnswerFieldDialog presses OK after this lambda has returned.
        AnswerBox(question, "Btn0"); // Yes: change the type
    });
    QTest::mouseClick(f->btEdit, Qt::LeftButton);
    EXPECT_NE(question, "");
    EXPECT_EQ(FieldRow(*f, "u", "data_type"), "6");
    // The 0x3000 of the former key is cleared, and the tree shows an empty text, not "Auto".
    EXPECT_EQ(FieldRow(*f, "u", "options"), "0");
    EXPECT_EQ(Find(*f, "User")->text(3), "");
    ExpectAllDialogsAnswered();
}

TEST(FieldsSetup, DefaultValuesByType)
{
    // "%DATE%" is stored as typed, not replaced by a day. "1.5" is refused for an integer, while
    // "2.25" passes as a float.
    const struct {
        int Type;
        const char* Typed;
        const char* Stored; // nullptr: refused
    } cases[] = {
        {fdtDate, "%DATE%", "%DATE%"}, {fdtInteger, "12", "12"},         {fdtInteger, "1.5", nullptr},
        {fdtFloat, "2.25", "2.25"},    {fdtDate, "not a date", nullptr},
    };
    for (const auto& c : cases) {
        // A fresh form for each case, because an accepted case changes the type of Notes.
        auto f = Open(Standard());
        f->tvFields->setCurrentItem(Find(*f, "Notes"));
        std::string question, shown;
        AnswerFieldDialog([&](TAddFieldForm& d) {
            d.cbDataType->setCurrentIndex(d.cbDataType->findData(c.Type));
            d.edDefValue->setText(c.Typed);
            // The type question comes first and the complaint about the value second, so the
            // answers are queued in that order.
            AnswerBox(question, "Btn0"); // Yes: change the type
            if (!c.Stored) {
                AnswerBox(shown, "Btn0");
                QTest::mouseClick(d.btOk, Qt::LeftButton);
                EXPECT_EQ(shown, "An invalid default value for this data type specified.") << c.Typed;
                d.reject();
            }
        });
        QTest::mouseClick(f->btEdit, Qt::LeftButton);
        EXPECT_NE(question, "");
        if (c.Stored) {
            EXPECT_EQ(FieldRow(*f, "n", "default_value"), c.Stored) << c.Typed;
        } else {
            // A refused value also holds back the type change: Notes is still a string.
            EXPECT_EQ(FieldRow(*f, "n", "data_type"), "3") << c.Typed;
        }
        ExpectAllDialogsAnswered();
    }
}

TEST(FieldsSetup, NewFieldWithValuesIsSentAndSeenInANewRecord)
{
    auto f = Open(Standard());
    // The new field goes into the section of the current node, right after it.
    f->tvFields->setCurrentItem(Find(*f, "Notes"));
    AnswerFieldDialog([](TAddFieldForm& d) {
        EXPECT_EQ(d.windowTitle(), "New field");
        // The blanks around the name are trimmed, as the title of the values dialog shows.
        QTest::keyClicks(d.edFieldName, "  Colour ");
        d.cbOptions->setCurrentIndex(d.cbOptions->findData(foKindDictionary));
        EXPECT_TRUE(d.btDictionary->isVisible());
        EXPECT_FALSE(d.cbProtected->isEnabled());
        // The second dialog opens from inside the first, so its answer is queued here, ahead of
        // the click on btDictionary.
        vcl::TModalSeam::AnswerNext([](QDialog& v) {
            auto* dv = dynamic_cast<TDicValuesForm*>(&v);
            ASSERT_NE(dv, nullptr);
            EXPECT_EQ(dv->windowTitle(), "Values for field 'Colour'");
            QTest::keyClicks(dv->edDicValues, "red");
            QTest::keyClick(dv->edDicValues, Qt::Key_Return);
            QTest::keyClicks(dv->edDicValues, "Blue");
            QTest::keyClick(dv->edDicValues, Qt::Key_Return);
            QTest::keyClicks(dv->edDicValues, "green");
            QTest::mouseClick(dv->btSort, Qt::LeftButton);
            // One value per line, sorted by btSort; the last line was typed without Return.
            EXPECT_EQ(dv->edDicValues->toPlainText(), "Blue\ngreen\nred");
            QTest::mouseClick(dv->btOk, Qt::LeftButton);
        });
        QTest::mouseClick(d.btDictionary, Qt::LeftButton);
    });
    QTest::mouseClick(f->btNewField, Qt::LeftButton);
    QTreeWidgetItem* colour = Find(*f, "Colour");
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->parent()->text(0), "Extra");
    EXPECT_EQ(colour->parent()->indexOfChild(colour), 1); // after the focused field
    EXPECT_EQ(colour->text(2), "Predefined values");
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_EQ(f->result(), QDialog::Accepted);

    std::vector<Variant> sent;
    const std::string warning =
        ApplyFieldChanges(*f, "db1", [&sent](const std::string& m, const std::vector<Variant>& p) -> Variant {
            EXPECT_EQ(m, "ApplyFields");
            sent = p;
            return Variant::Null();
        });
    EXPECT_EQ(warning, "");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].AsString(), "db1");
    EXPECT_FALSE(sent[1].IsNull());
    TClientDataSet delta;
    // The second parameter is the change packet of the fields. It is loaded into a dataset of its
    // own and searched by name, as it need not hold the new field alone.
    delta.SetData(sent[1]);
    bool found = false;
    for (delta.First(); !delta.Eof(); delta.Next())
        if (delta.FieldByName("field_name").AsString() == "Colour") {
            found = true;
            EXPECT_EQ(delta.FieldByName("dict").AsString(), "Blue\ngreen\nred");
            // Colour follows Notes, which has position 4.
            EXPECT_EQ(delta.FieldByName("field_position").AsInteger(), 5);
        }
    EXPECT_TRUE(found);

    // A new record shows the field with its values.
    f->cdsFields.SetIndexFieldNames("field_position");
    TClientDataSet records;
    records.FieldDefs().Add("record_id", TFieldType::ftString, 26);
    // The record needs a column for each field, named by GetRecordColumnName from the field's id
    // and options. Here a checkbox gets an integer column and the rest get strings of 200.
    for (f->cdsFields.First(); !f->cdsFields.Eof(); f->cdsFields.Next())
        records.FieldDefs().Add(GetRecordColumnName(f->cdsFields.FieldByName("field_id").AsString(),
                                                    f->cdsFields.FieldByName("options").AsInteger()),
                                f->cdsFields.FieldByName("data_type").AsInteger() == fdtCheckBox
                                    ? TFieldType::ftInteger
                                    : TFieldType::ftString,
                                f->cdsFields.FieldByName("data_type").AsInteger() == fdtCheckBox ? 0 : 200);
    records.CreateDataSet();
    records.Append();
    auto ed = vcl::CreateForm<TAddRecordForm>();
    ed->dsRecords.SetDataSet(&records);
    ed->BuildEditors(TAddRecordForm::kModeNew, "db1", f->cdsSections, f->cdsFields);
    TEditFieldData* e = ed->EntryByName("Colour");
    ASSERT_NE(e, nullptr);
    auto* cb = qobject_cast<QComboBox*>(e->Editor);
    ASSERT_NE(cb, nullptr);
    // Three values and one item ahead of them, which puts "Blue" at index 1.
    ASSERT_EQ(cb->count(), 4);
    EXPECT_EQ(cb->itemText(1), "Blue");
    EXPECT_EQ(ed->Page->tabText(e->PageIndex), "Extra");
    ExpectAllDialogsAnswered();
}

TEST(FieldsSetup, CopyToFolderMakesNewRows)
{
    auto f = Open(Standard());
    f->CopyToFolder("folder2");
    // The cursor is set to the first section, so that its new id can be compared with that of the
    // title field below.
    f->cdsSections.First();
    EXPECT_EQ(f->cdsSections.RecordCount(), 2);
    const std::string firstSection = f->cdsSections.FieldByName("section_id").AsString();
    EXPECT_NE(firstSection, "s1");
    EXPECT_EQ(f->cdsSections.FieldByName("folder_id").AsString(), "folder2");
    EXPECT_EQ(f->cdsFields.RecordCount(), 5);
    for (f->cdsFields.First(); !f->cdsFields.Eof(); f->cdsFields.Next()) {
        // The copies share the placeholder "-" as their id, so a field can be told apart by
        // old_field_id, which keeps the id it was copied from.
        EXPECT_EQ(f->cdsFields.FieldByName("field_id").AsString(), "-");
        EXPECT_EQ(f->cdsFields.FieldByName("folder_id").AsString(), "folder2");
        EXPECT_FALSE(f->cdsFields.FieldByName("old_field_id").AsString().empty());
    }
    ASSERT_TRUE(f->cdsFields.Locate("old_field_id", Variant("t"), 0));
    // The title points to the new id of its section, no longer to "s1".
    EXPECT_EQ(f->cdsFields.FieldByName("section_id").AsString(), firstSection);
}

TEST(FieldsSetup, FillStringsTakesEveryRowAndKeepsThePosition)
{
    TClientDataSet ds;
    ds.FieldDefs().Add("name", TFieldType::ftString, 20);
    ds.FieldDefs().Add("code", TFieldType::ftInteger);
    ds.CreateDataSet();
    for (auto [n, c] : {std::pair{"alpha", 1}, std::pair{"beta", 2}, std::pair{"gamma", 3}}) {
        ds.Append();
        ds.FieldByName("name").SetAsString(n);
        ds.FieldByName("code").SetAsInteger(c);
        ds.Post();
    }
    // Row 2 is beta, neither the first nor the last, so a cursor left at either end would be
    // noticed below.
    ds.SetRecNo(2);
    TStringList list;
    list.Add("old");
    EXPECT_TRUE(FillStringsFromDataSet(
        ds, list, "name",
        [](TDataSet& d, std::string& Text, intptr_t& Object) {
            // The callback runs after text and object are filled in and may change both: gamma
            // becomes "gamma!" and its object goes from 3 to 30.
            if (d.FieldByName("code").AsInteger() == 3) {
                Text += "!";
                Object = 30;
            }
        },
        "code"));
    // The entry "old" is gone, so the list is replaced and not extended.
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[0], "alpha");
    EXPECT_EQ(list.Objects(1), 2);
    EXPECT_EQ(list[2], "gamma!");
    EXPECT_EQ(list.Objects(2), 30);
    EXPECT_EQ(ds.FieldByName("name").AsString(), "beta") << "the row position is restored";
    // Without fields: empty texts and zero objects.
    EXPECT_TRUE(FillStringsFromDataSet(ds, list, "", nullptr, ""));
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[1], "");
    EXPECT_EQ(list.Objects(1), 0);
}

} // namespace
} // namespace kastelo::test
