// The data module's small services: sizes, filters, opening addresses and files, control
// heights and tree-column layouts.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QStandardItemModel>
#include <QTreeView>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "client/app/DMServices.h"
#include "core/settings/MemorySettings.h"
#include "core/ui/MsgForm.h"
#include "platform/vcl/Desktop.h"
#include "tests/client/app/AnswerBox.h"
#include "tests/client/app/AppHooks.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;

TEST(FormatSizeTest, UnitsFollowThePowersOf1024)
{
    // Each unit starts exactly at its power of 1024, and the unit is chosen before rounding:
    // 1048575 bytes is 1023.999 KB, which two decimals turn into 1024.00 KB, not 1.00 MB. GB is
    // the last unit, so 5 * 1024^4 bytes stays 5120.00 GB. The int64_t casts keep the products
    // from overflowing int.
    const struct {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1024 * 1024 - 1, "1024.00 KB"},
        {1024 * 1024, "1.00 MB"},
        {int64_t(3) * 1024 * 1024 * 1024, "3.00 GB"},
        {int64_t(5) * 1024 * 1024 * 1024 * 1024, "5120.00 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

TEST(BuildFileFilterTest, PairsAreAppendedWithTheAllFilesEntry)
{
    // The filter is extended, not replaced, so an entry the caller already has stays in front. The
    // mask goes in twice: with commas inside the label, and unchanged with semicolons as the
    // pattern.
    std::string filter = "Keep|*.k|";
    BuildFileFilter({"Icons", "*.ico;*.png"}, filter);
    EXPECT_EQ(filter, "Keep|*.k|Icons (*.ico, *.png)|*.ico;*.png|All files (*.*)|*.*|");
    std::string none;
    BuildFileFilter({}, none);
    EXPECT_EQ(none, "All files (*.*)|*.*|");
}

class OpenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Records each URL instead of opening it. The answer is read from the field at call time,
        // so a test can still switch it to failure after SetUp.
        vcl::SetDesktopOpenHandler([this](const QUrl& u) {
            opened.push_back(u.toString().toStdString());
            return desktopAnswers;
        });
        // A start is only recorded, so no process runs. A handler reports failure by throwing, as
        // it has no return value.
        vcl::SetProgramStartHandler([this](const std::vector<std::string>& a) { started.push_back(a); });
        // The space in the name is deliberate: without quotes the path could not be told from its
        // parameters.
        program = (dir.path() / "my tool").string();
        // The temporary stream closes at the end of the statement, so the file exists before it
        // gets its execute bit.
        std::ofstream(program) << "#!/bin/sh\n";
        ::chmod(program.c_str(), 0700);
    }
    void TearDown() override
    {
        test::ExpectAllDialogsAnswered();
        test::ResetAppHooks();
    }
    test::TempDir dir{"kastelo-open"};
    std::string program;
    bool desktopAnswers = true;
    std::vector<std::string> opened;
    std::vector<std::vector<std::string>> started;
    std::string shown;
};

TEST_F(OpenTest, TheTextIsSplitIntoProgramAndParameters)
{
    const struct {
        std::string text, program, params;
        bool isProgram;
    } cases[] = {
        {"  example.org  ", "http://example.org", "", false},
        {"example.org/a b", "http://example.org/a b", "", false},
        {"https://example.org/x?y", "https://example.org/x?y", "", false},
        {"mailto:a@b.c", "mailto:a@b.c", "", false},
        {"\\\\host\\share", "\\\\host\\share", "", false},
        {"/home/u/file.txt", "/home/u/file.txt", "", false},
        {"\"" + program + "\" -a \"b c\"", program, "-a \"b c\"", true},
        {"\"/no/such/tool\" -a", "/no/such/tool -a", "", false},
    };
    for (const auto& c : cases) {
        const TOpenTarget t = ParseOpenTarget(c.text);
        EXPECT_EQ(t.Program, c.program) << c.text;
        EXPECT_EQ(t.Params, c.params) << c.text;
        EXPECT_EQ(t.IsProgram, c.isProgram) << c.text;
    }
}

TEST_F(OpenTest, ABareHostOpensInTheBrowserWithoutAQuestion)
{
    // No answer is prepared here, since a web address must open without any box.
    EXPECT_TRUE(OpenURLOrFile("www.example.org"));
    EXPECT_EQ(opened, std::vector<std::string>{"http://www.example.org"});
    EXPECT_FALSE(IsWaitCursor());
}

TEST_F(OpenTest, AProgramRunsWithItsParametersOnlyAfterTheUserAgrees)
{
    // The box runs inside the call, so its answer has to be set up beforehand. Btn1 refuses: the
    // result is false and nothing starts.
    test::AnswerBox(shown, "Btn1");
    EXPECT_FALSE(OpenURLOrFile("\"" + program + "\" -x \"two words\""));
    EXPECT_TRUE(started.empty());
    // The question must name the program, so that the user sees what would run.
    EXPECT_NE(shown.find(program), std::string::npos);

    test::AnswerBox(shown, "Btn0");
    EXPECT_TRUE(OpenURLOrFile("\"" + program + "\" -x \"two words\""));
    ASSERT_EQ(started.size(), 1u);
    // The parameter text is split into arguments only for the start. Quotes keep "two words"
    // together, and the program's own path stays one element despite its space.
    EXPECT_EQ(started[0], (std::vector<std::string>{program, "-x", "two words"}));
    EXPECT_TRUE(opened.empty());
}

TEST_F(OpenTest, ALocalFileIsConfirmedAndHandedToTheDesktop)
{
    const std::string file = (dir.path() / "notes.txt").string();
    std::ofstream(file) << "x";
    test::AnswerBox(shown, "Btn0");
    EXPECT_TRUE(OpenURLOrFile(file));
    EXPECT_EQ(opened, std::vector<std::string>{"file://" + file});
    EXPECT_TRUE(started.empty());
}

TEST_F(OpenTest, FailuresAreShownAndReportedAsFalse)
{
    desktopAnswers = false;
    test::AnswerBox(shown, "Btn0");
    EXPECT_FALSE(OpenURLOrFile("https://nowhere.example"));
    EXPECT_EQ(shown, "No program is registered to open 'https://nowhere.example'.");

    test::AnswerBox(shown, "Btn0");
    // The desktop handler still answers false, yet the message differs: a path that does not exist
    // gets its own text.
    EXPECT_FALSE(OpenURLOrFile("C:\\Windows\\notepad.txt"));
    EXPECT_EQ(shown, "The path 'C:\\Windows\\notepad.txt' does not exist on this system.");

    // Two boxes follow, first the question and then the error, so two answers are queued in that
    // order, each with its own string.
    vcl::SetProgramStartHandler([](const std::vector<std::string>&) { throw Exception("cannot start"); });
    test::AnswerBox(shown, "Btn0"); // run it?
    std::string error;
    test::AnswerBox(error, "Btn0");
    EXPECT_FALSE(OpenURLOrFile("\"" + program + "\""));
    EXPECT_EQ(error, "cannot start");
    // The wait cursor must also be restored when the start throws.
    EXPECT_FALSE(IsWaitCursor());
}

TEST(FitControlHeightTest, TheControlTakesTheHeightOfItsWrappedText)
{
    QWidget form;
    auto* label = new QLabel(&form);
    label->setWordWrap(true);
    label->setGeometry(10, 20, 60, 5);
    label->setText("one two three four five six seven eight nine ten");
    const QFontMetrics fm(label->font());
    // Measured with the same width of 60 and the same wrapping that the control has; the 4 is the
    // extra height passed to the call.
    const int expected =
        fm.boundingRect(QRect(0, 0, 60, 0), Qt::TextWordWrap | Qt::TextExpandTabs, label->text()).height() +
        4;
    EXPECT_GT(expected, fm.height() + 4); // it wraps
    // The result is the change in height, not the height itself: the label was 5 high, hence
    // expected - 5. A caller can move the controls below by this amount.
    EXPECT_EQ(FitControlHeight(label, 4), expected - 5);
    EXPECT_EQ(label->height(), expected);
    EXPECT_EQ(label->y(), 20);

    // A check box is at least 17 scaled pixels high and its text is narrowed by the box.
    auto* check = new QCheckBox("x", &form);
    check->setGeometry(0, 0, 200, 40);
    // The box starts 40 high and shrinks to fit one line, so the result can be negative.
    EXPECT_EQ(FitControlHeight(check, 0), std::max(DpiScale(17), fm.height()) - 40);
}

TEST(TreeColumnsTest, TheLayoutIsKeptInAListItemNamedAfterTheTree)
{
    QStandardItemModel model(0, 3);
    QTreeView tree;
    tree.setObjectName("tvRecords");
    tree.setModel(&model);
    tree.header()->resizeSection(0, 120);
    tree.header()->resizeSection(2, 33);
    // The arguments are visual positions. The order becomes 2, 0, 1, so the stored positions are
    // p2 = 0, p0 = 1 and p1 = 2.
    tree.header()->moveSection(2, 0); // column 2 is shown first
    TMemorySettings settings;
    SaveTreeColumns(tree, "Layout", settings);

    ASSERT_TRUE(settings.OpenSection("Layout"));
    TSettingsSection values;
    // The layout is one list value inside the section, so it is copied into a section of its own
    // to read the items by name.
    values.Assign(settings.Section().ReadList("tvRecords"));
    EXPECT_EQ(VarToInt(values.ReadValue("Count")), 3);
    EXPECT_EQ(VarToInt(values.ReadValue("w0")), 120);
    EXPECT_EQ(VarToInt(values.ReadValue("p2")), 0);
    EXPECT_EQ(VarToInt(values.ReadValue("p0")), 1);

    QTreeView other;
    // The object name is the key of the stored layout, so a second tree with the same name finds
    // it.
    other.setObjectName("tvRecords");
    QStandardItemModel model2(0, 2); // fewer columns than stored
    other.setModel(&model2);
    // A width set beforehand, to show that loading replaces it.
    other.header()->resizeSection(1, 77);
    LoadTreeColumns(other, "Layout", settings);
    EXPECT_EQ(other.header()->sectionSize(0), 120);
    EXPECT_EQ(other.header()->sectionSize(1), VarToInt(values.ReadValue("w1")));
    EXPECT_EQ(other.header()->visualIndex(0), 1);
    // The stored position 2 of column 1 lies outside a tree of two columns. Column 0 takes
    // position 1, which leaves 0 for column 1.
    EXPECT_EQ(other.header()->visualIndex(1), 0);
}

} // namespace
} // namespace kastelo
