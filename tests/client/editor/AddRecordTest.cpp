/*
 * Opens the record editor on in-memory datasets, works its widgets with simulated keys and clicks,
 * and checks what ends up in the record. TStructure builds the section, field and record tables
 * from a list of TDef; OpenForm hands them to a TAddRecordForm and builds the editors, which the
 * tests then look up by object name. Input typed there reaches the current record through the
 * form, so a test must append or edit a record before opening the form for input, and posts it
 * itself where it needs to. Replies to modal boxes are queued before the click that raises them.
 * The last tests call the field macro and field description functions without a form.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>
#include <map>

#include "client/editor/AddRecord.h"
#include "client/editor/FieldsSetup.h"
#include "client/forms/DBSpinEdit.h"
#include "client/forms/SPINS.h"
#include "core/session/ClientUtils.h"
#include "platform/db/Field.h"
#include "platform/vcl/ModalSeam.h"
#include "tests/client/MessageText.h"
#include "tests/client/app/AnswerBox.h"
#include "tests/support/QtTestApp.h"

namespace kastelo::test
{
namespace
{

// One row of the Fields table in short form. Options is a bit word that mixes the kind of field
// with flags such as foProtected. Default and Dict may be left out of the braces, and an empty one
// leaves its column unset.
struct TDef {
    std::string Section, Id, Name;
    int DataType, Options;
    std::string Default = {}, Dict = {};
};

// Sections, field definitions and a records dataset with a column per field.
struct TStructure {
    // The form receives a pointer to Records, so a TStructure has to outlive the forms opened on
    // it. The tests declare it first for that reason.
    TClientDataSet Sections, Fields, Records;

    // The two default sections, s1 and s2, let most tests name just their fields. A definition may
    // name a section outside the list, and BuildErrors relies on that being accepted here.
    explicit TStructure(const std::vector<TDef>& defs,
                        const std::vector<std::string>& sections = {"s1", "s2"})
    {
        Sections.FieldDefs().Add("section_id", TFieldType::ftString, 26);
        Sections.FieldDefs().Add("section_name", TFieldType::ftString, 60);
        Sections.CreateDataSet();
        int n = 1;
        for (const auto& s : sections) {
            Sections.Append();
            Sections.FieldByName("section_id").SetAsString(s);
            // Names are numbered from 1 in list order, so s1 becomes "Section 1", the text
            // expected on the first tab.
            Sections.FieldByName("section_name").SetAsString("Section " + std::to_string(n++));
            Sections.Post();
        }
        Fields.FieldDefs().Add("section_id", TFieldType::ftString, 26);
        Fields.FieldDefs().Add("field_id", TFieldType::ftString, 26);
        Fields.FieldDefs().Add("field_name", TFieldType::ftString, 60);
        Fields.FieldDefs().Add("data_type", TFieldType::ftInteger);
        Fields.FieldDefs().Add("options", TFieldType::ftInteger);
        Fields.FieldDefs().Add("default_value", TFieldType::ftString, 200);
        Fields.FieldDefs().Add("dict", TFieldType::ftMemo);
        Fields.CreateDataSet();
        Records.FieldDefs().Add("record_id", TFieldType::ftString, 26);
        Records.FieldDefs().Add("folder_id", TFieldType::ftString, 26);
        Records.FieldDefs().Add("image_id", TFieldType::ftString, 26);
        Records.FieldDefs().Add("image_index", TFieldType::ftInteger);
        for (const auto& d : defs) {
            Fields.Append();
            Fields.FieldByName("section_id").SetAsString(d.Section);
            Fields.FieldByName("field_id").SetAsString(d.Id);
            Fields.FieldByName("field_name").SetAsString(d.Name);
            Fields.FieldByName("data_type").SetAsInteger(d.DataType);
            Fields.FieldByName("options").SetAsInteger(d.Options);
            // An empty default is skipped rather than stored, so the column stays null as it would
            // for a field without a default.
            if (!d.Default.empty()) Fields.FieldByName("default_value").SetAsString(d.Default);
            if (!d.Dict.empty()) Fields.FieldByName("dict").SetAsString(d.Dict);
            Fields.Post();
            // The column name depends on the options as well as the id, so a lookup has to pass
            // options that give the same name.
            const std::string col = GetRecordColumnName(d.Id, d.Options);
            // Two definitions may lead to the same column. The first one decides its type, and a
            // second Add under that name is avoided.
            if (Records.FieldDefs().IndexOf(col) >= 0) continue;
            TFieldType t = TFieldType::ftString;
            if (d.DataType == fdtInteger || d.DataType == fdtCheckBox) t = TFieldType::ftInteger;
            if (d.DataType == fdtFloat) t = TFieldType::ftFloat;
            if (d.DataType == fdtDate || d.DataType == fdtDateTime) t = TFieldType::ftDateTime;
            // The bits under 0xF0 hold the kind as one value, so they are masked and compared as a
            // whole instead of tested bit by bit. Multiline text gets a memo column; other strings
            // keep the 250 character one.
            if (d.DataType == fdtString && (d.Options & 0xF0) == foKindMultiline) t = TFieldType::ftMemo;
            Records.FieldDefs().Add(col, t, t == TFieldType::ftString ? 250 : 0);
        }
        // The columns must all be defined by now, because CreateDataSet builds the table from the
        // definitions gathered in the loop above.
        Records.CreateDataSet();
    }
    // Reads or writes the column of a field in the current record. Pass rcTitle for the title
    // field, as the tests do; with the wrong options the name built here may not be the one the
    // constructor added.
    TField& Col(const std::string& id, int options = 0)
    {
        return Records.FieldByName(GetRecordColumnName(id, options));
    }
};

// A TDateTime counts days, with the time as the fraction, so a whole number is midnight. kToday +
// 3 is three days later and kToday + 0.5 is noon.
const TDateTime kToday = 46000; // a fixed day

// Sets up a form the way the tests need it and shows it. The data source, the clock, the server
// call and the rights are in place before BuildEditors runs, since the editors are built from
// them. readOnly has no flag of its own: it is passed on by disabling the OK button beforehand.
std::unique_ptr<TAddRecordForm> OpenForm(TStructure& s, int mode, bool readOnly = false, bool canView = true,
                                         TServerCall call = {})
{
    auto f = vcl::CreateForm<TAddRecordForm>();
    f->dsRecords.SetDataSet(&s.Records);
    // A fixed clock keeps the reminder arithmetic repeatable: 30 days from now is 46030 on
    // whichever day the test runs.
    f->Today = [] { return kToday; };
    f->ServerCall = std::move(call);
    if (readOnly) f->btOk->setEnabled(false);
    f->FCanViewProtected = canView;
    f->BuildEditors(mode, "db000000000000000000000001", s.Sections, s.Fields);
    f->show();
    return f;
}

// Finds the editor by its object name, "ed_" plus the field id. The result is null when no child
// has both that name and class W. Companion widgets carry other prefixes, such as time_, days_ and
// show_, and are looked up directly.
template <class W> W* EditorOf(TAddRecordForm& f, const std::string& id)
{
    return f.findChild<W*>(QString::fromStdString("ed_" + id));
}

// Clicks a check box on its box (a wide box takes clicks only on its box and caption).
void ClickCheck(QWidget* w)
{
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(6, w->height() / 2));
}

void TypeInto(QWidget* w, const QString& text)
{
    w->setFocus();
    if (auto* le = qobject_cast<QLineEdit*>(w)) le->selectAll();
    if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) pe->selectAll();
    QTest::keyClicks(w, text);
}

// One field for each data type and kind the editor tests use, spread over both sections so that
// two field tabs are needed.
std::vector<TDef> AllTypes()
{
    return {
        {"s1", "title", "Title", fdtString, rcTitle},
        {"s1", "count", "Count", fdtInteger, 0},
        {"s1", "ratio", "Ratio", fdtFloat, 0},
        {"s1", "login", "Login", fdtString, 0},
        {"s1", "pwd", "Password", fdtString, foProtected},
        {"s1", "site", "Site", fdtString, foKindUrl},
        {"s2", "notes", "Notes", fdtString, foKindMultiline},
        {"s2", "color", "Color", fdtString, foKindDictionary, "", "red\ngreen\nblue"},
        {"s2", "day", "Day", fdtDate, 0},
        {"s2", "when", "When", fdtDateTime, 0},
        {"s2", "remind", "Remind", fdtDate, foKindReminder},
        {"s2", "active", "Active", fdtCheckBox, 0},
    };
}

// Fills in a new record field by field, then opens the stored result again in a second form. The
// first form lives in an inner block, so it is gone before the record is posted and read back.
TEST(AddRecord, RecordWithEveryFieldTypeIsCreatedAndReopened)
{
    TStructure s(AllTypes());
    s.Records.Append();
    s.Records.FieldByName("record_id").SetAsString("rec00000000000000000000001");
    {
        // The record is still in insert state at this point, which lets the editors write to it.
        auto f = OpenForm(s, TAddRecordForm::kModeNew);
        // One tab per section, then Files.
        ASSERT_EQ(f->Page->count(), 3);
        EXPECT_EQ(f->Page->tabText(0), "Section 1");
        EXPECT_EQ(f->Page->tabText(1), "Section 2");
        EXPECT_EQ(f->Page->widget(2), f->tabFiles);
        EXPECT_EQ(f->windowTitle(), "New record");
        // A new URL field starts with the bare web prefix.
        EXPECT_EQ(EditorOf<QLineEdit>(*f, "site")->text(), "http://");

        TypeInto(EditorOf<QLineEdit>(*f, "title"), "Mail server");
        // The caption follows the title while it is typed, before anything is accepted.
        EXPECT_EQ(f->windowTitle(), "Mail server");
        TypeInto(EditorOf<TDBSpinEdit>(*f, "count"), "42");
        TypeInto(EditorOf<TDBSpinEdit>(*f, "ratio"), "2.5");
        TypeInto(EditorOf<QLineEdit>(*f, "login"), "admin");
        TypeInto(EditorOf<QLineEdit>(*f, "pwd"), "s3cret");
        TypeInto(EditorOf<QLineEdit>(*f, "site"), "https://mail.example");
        // The remaining editors are on the second tab. It has to be the visible page before they
        // can take focus and clicks.
        f->Page->setCurrentIndex(1);
        auto* notes = EditorOf<QPlainTextEdit>(*f, "notes");
        TypeInto(notes, "line 1");
        QTest::keyClick(notes, Qt::Key_Return);
        QTest::keyClicks(notes, "line 2");
        auto* color = EditorOf<QComboBox>(*f, "color");
        color->setCurrentIndex(color->findText("green"));
        auto* day = EditorOf<TCheckedDateEdit>(*f, "day");
        ClickCheck(day->Check);
        day->SetDate(kToday + 3);
        auto* when = EditorOf<TCheckedDateEdit>(*f, "when");
        auto* time = f->findChild<QLineEdit*>("time_when");
        // The time box is tied to the check box of its date: disabled while the date is unticked,
        // enabled by the click below.
        EXPECT_FALSE(time->isEnabled());
        ClickCheck(when->Check);
        EXPECT_TRUE(time->isEnabled());
        when->SetDate(kToday);
        TypeInto(time, "13:30");
        auto* remind = EditorOf<TCheckedDateEdit>(*f, "remind");
        auto* days = f->findChild<TXSpinEdit*>("days_remind");
        ClickCheck(remind->Check);
        TypeInto(days, "30");
        // Typing the number of days moves the date: 46000 + 30 gives 46030.
        EXPECT_EQ(remind->Date(), kToday + 30);
        ClickCheck(EditorOf<QCheckBox>(*f, "active"));
        QTest::mouseClick(f->btOk, Qt::LeftButton);
        EXPECT_EQ(f->result(), QDialog::Accepted);
    }
    // Accepting the form leaves the record pending, so the caller posts it.
    s.Records.Post();
    EXPECT_EQ(s.Col("title", rcTitle).AsString(), "Mail server");
    EXPECT_EQ(s.Col("count").AsInteger(), 42);
    EXPECT_DOUBLE_EQ(s.Col("ratio").AsFloat(), 2.5);
    EXPECT_EQ(s.Col("login").AsString(), "admin");
    EXPECT_EQ(s.Col("pwd").AsString(), "s3cret");
    EXPECT_EQ(s.Col("site").AsString(), "https://mail.example");
    EXPECT_EQ(s.Col("notes").AsString(), "line 1\nline 2");
    EXPECT_EQ(s.Col("color").AsString(), "green");
    EXPECT_DOUBLE_EQ(s.Col("day").AsDateTime(), kToday + 3);
    // 13:30 is 13.5 hours, so the stored value should be 46000.5625. The tolerance of 1e-6 day is
    // a little under a tenth of a second and absorbs rounding.
    EXPECT_NEAR(s.Col("when").AsDateTime(), kToday + 13.5 / 24, 1e-6);
    EXPECT_DOUBLE_EQ(s.Col("remind").AsDateTime(), kToday + 30);
    EXPECT_EQ(s.Col("active").AsInteger(), 1);

    // Reopened for editing, every editor shows the stored value.
    s.Records.Edit();
    auto f = OpenForm(s, TAddRecordForm::kModeEdit);
    EXPECT_EQ(f->windowTitle(), "Mail server");
    EXPECT_EQ(EditorOf<QLineEdit>(*f, "title")->text(), "Mail server");
    EXPECT_EQ(EditorOf<TDBSpinEdit>(*f, "count")->text(), "42");
    EXPECT_EQ(EditorOf<QLineEdit>(*f, "login")->text(), "admin");
    // A stored protected value comes up masked when the record is reopened.
    EXPECT_EQ(EditorOf<QLineEdit>(*f, "pwd")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(EditorOf<QPlainTextEdit>(*f, "notes")->toPlainText(), "line 1\nline 2");
    EXPECT_EQ(EditorOf<QComboBox>(*f, "color")->currentText(), "green");
    EXPECT_TRUE(EditorOf<TCheckedDateEdit>(*f, "day")->Checked());
    // Just the hours and minutes are compared, so the check holds whether or not the box also
    // shows seconds.
    EXPECT_EQ(f->findChild<QLineEdit*>("time_when")->text().left(5), "13:30");
    // The record holds just the date 46030; the 30 is the distance from the fixed today.
    EXPECT_EQ(f->findChild<TXSpinEdit*>("days_remind")->Value(), 30);
    EXPECT_TRUE(EditorOf<QCheckBox>(*f, "active")->isChecked());
    ExpectAllDialogsAnswered();
}

// Defaults are stored as text and converted by field type: "7" becomes a number, "46000" a day
// number, "1" a ticked box, and the spaces around "hello" are trimmed. Text that is no date, such
// as "junk", leaves the column null and the date unticked instead of raising an error.
TEST(AddRecord, NewRecordTakesTheDefaults)
{
    TStructure s({{"s1", "n", "Count", fdtInteger, 0, "7"},
                  {"s1", "t", "Text", fdtString, 0, "  hello "},
                  {"s1", "d", "Day", fdtDate, 0, "46000"},
                  {"s1", "b", "Broken day", fdtDate, 0, "junk"},
                  {"s1", "c", "Check", fdtCheckBox, 0, "1"}});
    s.Records.Append();
    auto f = OpenForm(s, TAddRecordForm::kModeNew);
    // The record is read without pressing OK, so the defaults must already be written to it when
    // the form opens.
    EXPECT_EQ(s.Col("n").AsInteger(), 7);
    EXPECT_EQ(s.Col("t").AsString(), "hello");
    EXPECT_DOUBLE_EQ(s.Col("d").AsDateTime(), 46000);
    EXPECT_TRUE(s.Col("b").IsNull());
    EXPECT_TRUE(EditorOf<TCheckedDateEdit>(*f, "d")->Checked());
    EXPECT_FALSE(EditorOf<TCheckedDateEdit>(*f, "b")->Checked());
    EXPECT_TRUE(EditorOf<QCheckBox>(*f, "c")->isChecked());
    EXPECT_EQ(EditorOf<QLineEdit>(*f, "t")->text(), "hello");
    // An edited record keeps its values: defaults are for new records only.
    s.Records.Post();
    s.Records.Edit();
    // 1 differs from the default 7, so a default applied by mistake in edit mode would show up.
    s.Col("n").SetAsInteger(1);
    auto g = OpenForm(s, TAddRecordForm::kModeEdit);
    EXPECT_EQ(s.Col("n").AsInteger(), 1);
}

// The record is posted and not put into edit state before the form opens. The form must show it
// without starting an edit of its own, hence the dsBrowse check at the end.
TEST(AddRecord, ViewOnlyRefusesEdits)
{
    TStructure s(AllTypes());
    s.Records.Append();
    s.Col("title", rcTitle).SetAsString("Kept");
    s.Col("active").SetAsInteger(0);
    s.Records.Post();
    auto f = OpenForm(s, TAddRecordForm::kModeEdit, true);
    auto* title = EditorOf<QLineEdit>(*f, "title");
    EXPECT_TRUE(title->isReadOnly());
    // Line edits stay enabled but read-only, so the keys arrive and are dropped. The check box,
    // list and date editors are disabled instead.
    TypeInto(title, "Changed");
    EXPECT_EQ(title->text(), "Kept");
    EXPECT_FALSE(EditorOf<QCheckBox>(*f, "active")->isEnabled());
    EXPECT_FALSE(EditorOf<QComboBox>(*f, "color")->isEnabled());
    EXPECT_FALSE(EditorOf<TCheckedDateEdit>(*f, "day")->isEnabled());
    EXPECT_FALSE(f->btOk->isEnabled());
    // A null check box and an unknown list value stay as stored in a view.
    EXPECT_EQ(s.Records.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(s.Col("title", rcTitle).AsString(), "Kept");
}

TEST(AddRecord, RequiredFieldsAndTheBareWebPrefix)
{
    TStructure s({{"s1", "title", "Title", fdtString, rcTitle},
                  {"s1", "site", "Site", fdtString, foKindUrl},
                  {"s1", "home", "Home page", fdtString, foKindUrl | foRequired}});
    s.Records.Append();
    auto f = OpenForm(s, TAddRecordForm::kModeNew);
    std::string shown;
    // The reply has to be waiting before the click, because the message is modal and the click
    // does not return until the box is closed. The text of the box lands in shown.
    AnswerBox(shown, "Btn0");
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_EQ(shown, "Field 'Home page' must have a value.");
    EXPECT_NE(f->result(), QDialog::Accepted);
    TypeInto(EditorOf<QLineEdit>(*f, "home"), "https://home");
    // The same form is used again: a refused OK leaves it open with its input, so filling in the
    // missing field is enough.
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_EQ(f->result(), QDialog::Accepted);
    EXPECT_EQ(s.Col("site").AsString(), ""); // the unchanged prefix is not stored
    EXPECT_EQ(s.Col("home").AsString(), "https://home");
    ExpectAllDialogsAnswered();
}

// A time that cannot exist, with an hour above 23 and minutes above 59, keeps the form open and
// names the field in the message.
TEST(AddRecord, InvalidTimeIsRefused)
{
    TStructure s({{"s1", "when", "When", fdtDateTime, 0}});
    s.Records.Append();
    auto f = OpenForm(s, TAddRecordForm::kModeNew);
    // The date is ticked first because the time box is disabled until then and would not take the
    // keys.
    QTest::mouseClick(EditorOf<TCheckedDateEdit>(*f, "when")->Check, Qt::LeftButton);
    TypeInto(f->findChild<QLineEdit*>("time_when"), "25:99");
    std::string shown;
    AnswerBox(shown, "Btn0");
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_EQ(shown, "An invalid value has been specified for field 'When'.");
    EXPECT_NE(f->result(), QDialog::Accepted);
    ExpectAllDialogsAnswered();
}

// Covers the three cases of the left edge of the editors. Check boxes carry their own caption, so
// a tab with nothing else starts at 8. A short label gives the fixed column of 108. A label wider
// than 100 pixels pushes the column to its text width plus 16, so 300 pixels would give 316.
TEST(AddRecord, LabelColumnFollowsTheWidestLabel)
{
    {
        TStructure s({{"s1", "a", "A", fdtCheckBox, 0}, {"s1", "b", "B", fdtCheckBox, 0}});
        s.Records.Append();
        auto f = OpenForm(s, TAddRecordForm::kModeNew);
        EXPECT_EQ(f->LabelColumn(0), 8);
        EXPECT_EQ(EditorOf<QCheckBox>(*f, "a")->x(), 8);
    }
    {
        TStructure s({{"s1", "a", "Ab", fdtString, 0}});
        s.Records.Append();
        auto f = OpenForm(s, TAddRecordForm::kModeNew);
        EXPECT_EQ(f->LabelColumn(0), 108);
        EXPECT_EQ(EditorOf<QLineEdit>(*f, "a")->x(), 108);
    }
    {
        const std::string longName(40, 'W');
        TStructure s({{"s1", "a", longName, fdtString, 0}});
        s.Records.Append();
        auto f = OpenForm(s, TAddRecordForm::kModeNew);
        // The colon is part of the drawn label, so it has to be measured too.
        const int w = QFontMetrics(f->font()).horizontalAdvance(QString::fromStdString(longName + ":"));
        // If the font made this name 100 pixels or narrower, the fixed column would apply and the
        // next check would compare the wrong case, so the test stops here.
        ASSERT_GT(w, 100);
        EXPECT_EQ(f->LabelColumn(0), w + 16);
    }
}

// Definitions that do not fit together make BuildEditors throw instead of skipping the field:
// first a field whose section is not in the Sections table, then data type 9, which the form does
// not know. The calls are made without OpenForm so that the try block covers just the building.
TEST(AddRecord, BuildErrors)
{
    {
        TStructure s({{"missing", "a", "A", fdtString, 0}});
        s.Records.Append();
        auto f = vcl::CreateForm<TAddRecordForm>();
        f->dsRecords.SetDataSet(&s.Records);
        try {
            f->BuildEditors(0, "db", s.Sections, s.Fields);
            // Reached if nothing was thrown. FAIL ends the test at once.
            FAIL();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "section_id not found.");
        }
    }
    {
        TStructure s({{"s1", "a", "A", 9, 0}});
        s.Records.Append();
        auto f = vcl::CreateForm<TAddRecordForm>();
        f->dsRecords.SetDataSet(&s.Records);
        try {
            f->BuildEditors(0, "db", s.Sections, s.Fields);
            FAIL();
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Unknown field type.");
        }
    }
}

// A stored value missing from the list must survive opening and accepting the form, and is
// replaced when the user picks another entry.
TEST(AddRecord, DictionaryValueNotInTheListIsKeptUntilChanged)
{
    TStructure s({{"s1", "c", "Color", fdtString, foKindDictionary, "", "Red\nGreen"}});
    s.Records.Append();
    s.Col("c").SetAsString("purple");
    s.Records.Post();
    s.Records.Edit();
    {
        auto f = OpenForm(s, TAddRecordForm::kModeEdit);
        auto* cb = EditorOf<QComboBox>(*f, "c");
        EXPECT_EQ(cb->currentText(), "purple");
        QTest::mouseClick(f->btOk, Qt::LeftButton);
        EXPECT_EQ(f->result(), QDialog::Accepted);
        EXPECT_EQ(s.Col("c").AsString(), "purple");
        // The choice is written to the record as soon as the index changes, without another OK.
        cb->setCurrentIndex(cb->findText("Red"));
        EXPECT_EQ(s.Col("c").AsString(), "Red");
    }
    s.Col("c").SetAsString("green"); // found without regard to case
    auto g = OpenForm(s, TAddRecordForm::kModeEdit);
    // The list shows its own spelling, "Green", but opening the form must not rewrite the stored
    // "green".
    EXPECT_EQ(s.Col("c").AsString(), "green");
    EXPECT_EQ(EditorOf<QComboBox>(*g, "c")->currentText(), "Green");
    EXPECT_EQ(EditorOf<QComboBox>(*g, "c")->count(), 3);
}

// The day count and the date are two views of one value, and both depend on the check box.
// Unticking it resets the count to 0, disables it and makes the stored date null.
TEST(AddRecord, ReminderDaysAndDate)
{
    TStructure s({{"s1", "r", "Remind", fdtDate, foKindReminder}});
    s.Records.Append();
    auto f = OpenForm(s, TAddRecordForm::kModeNew);
    auto* dp = EditorOf<TCheckedDateEdit>(*f, "r");
    auto* days = f->findChild<TXSpinEdit*>("days_r");
    EXPECT_FALSE(days->isEnabled());
    ClickCheck(dp->Check);
    EXPECT_TRUE(days->isEnabled());
    TypeInto(days, "30");
    EXPECT_EQ(dp->Date(), kToday + 30);
    ClickCheck(dp->Check);
    EXPECT_EQ(days->Value(), 0);
    EXPECT_FALSE(days->isEnabled());
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_TRUE(s.Col("r").IsNull());
}

// A stand-in for the server's protected values.
struct TProtectedServer {
    // Keyed by field id, the third argument of the request. An id that was not put in makes at()
    // throw std::out_of_range, so a test must fill in the values it expects to be fetched.
    std::map<std::string, std::string> Values;
    int Calls = 0;
    bool Fail = false;
    std::string FailText = "Access denied.";
    // The returned function keeps a pointer to this object, so the server must outlive the form
    // that holds it. The tests declare the server before the form.
    TServerCall Call()
    {
        return [this](const std::string& method, const std::vector<Variant>& p) -> Variant {
            // Counted before the failure check, so refused requests count too.
            ++Calls;
            EXPECT_EQ(method, "GetProtectedField");
            EXPECT_EQ(p.size(), 3u);
            if (Fail) throw Exception(FailText);
            return Variant(Values.at(p[2].AsString()));
        };
    }
};

// The record holds asterisks in place of the protected value, and the real one comes from the
// server on request. Each block edits the same row and cancels at the end, so the next one starts
// from the asterisks again.
TEST(AddRecord, ProtectedValues)
{
    TStructure s({{"s1", "pwd", "Password", fdtString, foProtected}});
    s.Records.Append();
    s.Records.FieldByName("record_id").SetAsString("rec1");
    s.Col("pwd").SetAsString("********");
    s.Records.Post();
    // Makes the posted row the unchanged baseline, so that it no longer counts as a pending
    // insert.
    s.Records.MergeChangeLog();
    TProtectedServer server;
    server.Values["pwd"] = "real-secret";
    {
        // Revealed and left unchanged: nothing is sent back.
        s.Records.Edit();
        auto f = OpenForm(s, TAddRecordForm::kModeEdit, false, true, server.Call());
        auto* show = f->findChild<QCheckBox*>("show_pwd");
        ASSERT_TRUE(show->isEnabled());
        ClickCheck(show);
        EXPECT_EQ(server.Calls, 1);
        auto* ed = EditorOf<QLineEdit>(*f, "pwd");
        EXPECT_EQ(ed->echoMode(), QLineEdit::Normal);
        EXPECT_EQ(ed->text(), "real-secret");
        QTest::mouseClick(f->btOk, Qt::LeftButton);
        EXPECT_EQ(f->result(), QDialog::Accepted);
        // The editor showed the fetched text, yet the record still holds the asterisks, so looking
        // at a value does not count as changing it.
        EXPECT_EQ(s.Col("pwd").AsString(), "********");
        s.Records.Cancel();
    }
    {
        // One key typed into an unfetched value replaces it.
        s.Records.Edit();
        auto f = OpenForm(s, TAddRecordForm::kModeEdit, false, true, server.Call());
        auto* ed = EditorOf<QLineEdit>(*f, "pwd");
        ed->setFocus();
        // Puts the cursor at the end with nothing selected. A plain line edit would append the key
        // here, so the lone "x" shows that the form drops the placeholder itself.
        ed->end(false);
        QTest::keyClick(ed, Qt::Key_X);
        EXPECT_EQ(ed->text(), "x");
        QTest::mouseClick(f->btOk, Qt::LeftButton);
        EXPECT_EQ(s.Col("pwd").AsString(), "x");
        s.Records.Cancel();
    }
    {
        // Without the right to view protected values, a non-empty value cannot be edited or shown.
        s.Records.Edit();
        auto f = OpenForm(s, TAddRecordForm::kModeEdit, false, false, server.Call());
        EXPECT_FALSE(EditorOf<QLineEdit>(*f, "pwd")->isEnabled());
        EXPECT_FALSE(f->findChild<QCheckBox*>("show_pwd")->isEnabled());
        EXPECT_FALSE(f->findChild<QPushButton*>("btGenerate_pwd")->isEnabled());
        s.Records.Cancel();
    }
    ExpectAllDialogsAnswered();
}

// A copy cannot keep the asterisks, so pressing OK fetches the real value into the new record. If
// the fetch fails the user is asked whether to go on: No keeps the form open, Yes accepts the copy
// with the field null.
TEST(AddRecord, CopyFetchesProtectedValuesAndAsksOnFailure)
{
    TStructure s({{"s1", "pwd", "Password", fdtString, foProtected}});
    s.Records.Append();
    s.Records.FieldByName("record_id").SetAsString("rec1");
    s.Col("pwd").SetAsString("********");
    TProtectedServer server;
    server.Values["pwd"] = "copied";
    {
        auto f = OpenForm(s, TAddRecordForm::kModeCopy, false, true, server.Call());
        QTest::mouseClick(f->btOk, Qt::LeftButton);
        EXPECT_EQ(f->result(), QDialog::Accepted);
        EXPECT_EQ(s.Col("pwd").AsString(), "copied");
    }
    // The first form replaced the asterisks with "copied". They are put back so that the second
    // form has something to fetch.
    s.Col("pwd").SetAsString("********");
    server.Fail = true;
    auto f = OpenForm(s, TAddRecordForm::kModeCopy, false, true, server.Call());
    std::string shown;
    AnswerBox(shown, "Btn1"); // No
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_EQ(shown, "Unable to get data of protected field 'Password'.\nAccess denied.\nContinue?");
    EXPECT_NE(f->result(), QDialog::Accepted);
    AnswerBox(shown, "Btn0"); // Yes
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_EQ(f->result(), QDialog::Accepted);
    // Null, not the asterisks, which would otherwise be saved as if they were the value.
    EXPECT_TRUE(s.Col("pwd").IsNull());
    ExpectAllDialogsAnswered();
}

// The server's text and the field's name are inserted as they are, whatever "%s" they hold.
TEST(AddRecord, FetchFailureQuestionKeepsNameAndServerText)
{
    struct TCase {
        const char* Name;
        const char* ServerText;
        const char* Shown;
    };
    // Each case puts "%s" where a careless second substitution would pick it up. With the field
    // named "%s%s", filling in the server text after the name would put it inside the name.
    const TCase cases[] = {
        {"Pass %s word", "Access denied.",
         "Unable to get data of protected field 'Pass %s word'.\nAccess denied.\nContinue?"},
        {"%s%s", "Denied: %s", "Unable to get data of protected field '%s%s'.\nDenied: %s\nContinue?"},
        {"Password", "100% sure %s",
         "Unable to get data of protected field 'Password'.\n100% sure %s\nContinue?"},
    };
    for (const TCase& c : cases) {
        // Adds the field name to failure messages, as the same checks run for each case.
        SCOPED_TRACE(c.Name);
        TStructure s({{"s1", "pwd", c.Name, fdtString, foProtected}});
        s.Records.Append();
        s.Records.FieldByName("record_id").SetAsString("rec1");
        s.Col("pwd").SetAsString("********");
        TProtectedServer server;
        server.Fail = true;
        server.FailText = c.ServerText;
        auto f = OpenForm(s, TAddRecordForm::kModeCopy, false, true, server.Call());
        std::string shown;
        AnswerBox(shown, "Btn1"); // No
        QTest::mouseClick(f->btOk, Qt::LeftButton);
        EXPECT_EQ(shown, c.Shown);
        EXPECT_NE(f->result(), QDialog::Accepted);
    }
    ExpectAllDialogsAnswered();
}

// EditRecord does not return until its dialog closes, so the typing and the click on OK are queued
// first and run while the dialog is open.
TEST(AddRecord, EditRecordOpensModally)
{
    TStructure s({{"s1", "title", "Title", fdtString, rcTitle}});
    s.Records.Append();
    vcl::TModalSeam::AnswerNext([](QDialog& d) {
        auto* ed = d.findChild<QLineEdit*>("ed_title");
        // Inside the lambda a failed ASSERT leaves just the lambda, not the test.
        ASSERT_NE(ed, nullptr);
        TypeInto(ed, "From the frame");
        QTest::mouseClick(d.findChild<QPushButton*>("btOk"), Qt::LeftButton);
    });
    TEditRecordOptions o;
    o.Mode = TAddRecordForm::kModeNew;
    EXPECT_TRUE(EditRecord(s.Records, s.Sections, s.Fields, o));
    EXPECT_EQ(s.Col("title", rcTitle).AsString(), "From the frame");
    ExpectAllDialogsAnswered();
}

// Replaces names between pairs of %% with values of the current record. Names match without regard
// to case or surrounding spaces, so "%% user %%" finds User. An empty name, "%%%%", gives a
// literal "%%", and an opening mark without a closing one stays as it is. An unknown name throws.
TEST(FieldMacros, Expansion)
{
    TStructure s({{"s1", "title", "Title", fdtString, rcTitle},
                  {"s1", "user", "User", fdtString, 0},
                  {"s1", "pwd", "Password", fdtString, foProtected}});
    s.Records.Append();
    s.Records.FieldByName("record_id").SetAsString("rec1");
    // The title holds a macro itself, to show that inserted values are not scanned a second time.
    s.Col("title", rcTitle).SetAsString("host%%User%%");
    s.Col("user").SetAsString("bob");
    s.Records.Post();
    TProtectedServer server;
    // The pwd column of the record was left unset, so "pw" in the results can come only from this
    // server.
    server.Values["pwd"] = "pw";
    const struct {
        const char* Text;
        const char* Expected;
    } cases[] = {
        {"https://%%Title%%/", "https://host%%User%%/"}, // values are not expanded again
        {"%% user %%@x", "bob@x"},
        {"a%%%%b", "a%%b"},
        {"%%%%", "%%"},
        {"u=%%User%%&p=%%password%%", "u=bob&p=pw"},
        {"open %%User", "open %%User"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExpandFieldMacros(c.Text, s.Records, s.Fields, "db", server.Call()), c.Expected) << c.Text;
    try {
        ExpandFieldMacros("%%Nope%%", s.Records, s.Fields, "db", server.Call());
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Field 'Nope' has not been found in the current record.");
    }
}

// The option text lists the kind first and then the flags, separated by commas. A predefined field
// such as the title shows just "Predefined", even with foRequired set. A data type without a name
// gives "?".
TEST(FieldDefinitions, Texts)
{
    EXPECT_EQ(FieldDataTypeName(4), "Date and Time");
    EXPECT_EQ(FieldDataTypeName(7), "?");
    const struct {
        int Options;
        const char* Text;
    } cases[] = {
        {foKindUrl | foProtected | foRequired, "URL,Protected,Required"},
        {int(rcTitle) | foRequired, "Predefined"},
        {foKindReminder | foHidden, "Reminder,Hidden"},
        {0, ""},
        {foKindDictionary, "Predefined values"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FieldOptionsText(c.Options), c.Text);
    EXPECT_TRUE(IsHotkeyAllowed(fdtInteger, 0, false));
    EXPECT_FALSE(IsHotkeyAllowed(fdtInteger, 0, true));
    EXPECT_FALSE(IsHotkeyAllowed(fdtCheckBox, 0, false));
    EXPECT_FALSE(IsHotkeyAllowed(fdtString, rcTitle, false));
    EXPECT_FALSE(IsHotkeyAllowed(fdtString, foKindUrl, true));
    EXPECT_TRUE(IsHotkeyAllowed(fdtString, foProtected, true));
    // The hotkey number sits in the bits from 12 upwards: 0x3000 shifted right by 12 is 3. 0xC000
    // would give 12, which is not accepted as a hotkey and reads as 0.
    EXPECT_EQ(FieldHotkey(0xC000), 0);
    EXPECT_EQ(FieldHotkey(0x3000), 3);
}

} // namespace
} // namespace kastelo::test
