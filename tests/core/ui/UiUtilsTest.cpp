/*
 * Covers the helpers for dpi scaling, form creation, geometry, controls, the clipboard and child
 * processes. The form tests install a create hook that adapts a form when vcl::CreateForm builds
 * it, then compare its widgets with the values set in the constructor. That hook and the dpi
 * override are global, so the hook is removed at the end of a test and the override by the
 * TDpiOverride destructor.
 */
#include "core/ui/UiUtils.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/rtl/Exception.h"
#include "platform/vcl/Form.h"
#include "platform/vcl/ImageList.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/Screen.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

// Restores the real dpi on leaving the scope, also when an ASSERT returns early.
struct TDpiOverride {
    explicit TDpiOverride(int dpi) { vcl::TScreen::SetPixelsPerInchOverride(dpi); }
    ~TDpiOverride() { vcl::TScreen::SetPixelsPerInchOverride(0); }
};

// Scaling starts just above 96 and "high" at 130. Fractions are dropped, not rounded: 10 at 130
// dpi is 13.54 and gives 13.
TEST(Dpi, ThresholdsAndScaling)
{
    struct {
        int dpi;
        bool scaled, high;
        int scaled10;
    } cases[] = {{96, false, false, 10}, {120, true, false, 12}, {129, true, false, 13},
                 {130, true, true, 13},  {144, true, true, 15},  {97, true, false, 10}};
    for (const auto& c : cases) {
        TDpiOverride dpi(c.dpi);
        EXPECT_EQ(IsScaledDpi(), c.scaled) << c.dpi;
        EXPECT_EQ(IsHighDPI(), c.high) << c.dpi;
        EXPECT_EQ(ScaleByDPI(10), c.scaled10) << c.dpi;
    }
}

// A form of our own, and one whose class name keeps accelerators.
class TSampleForm : public vcl::TForm
{
    Q_OBJECT
public:
    TSampleForm()
    {
        label = new QLabel(QStringLiteral("&Name"), this);
        edit = new QLineEdit(this);
        // With a buddy set, QLabel treats "&" as an accelerator mark, which is what the label
        // checks need.
        label->setBuddy(edit);
        tree = new QTreeWidget(this);
        tree->setColumnCount(2);
        tree->header()->resizeSection(0, 100);
        tree->header()->resizeSection(1, 40);
        tree->setIndentation(20);
        images = new vcl::TImageList(this, 16, 16);
        QPixmap pm(16, 16);
        pm.fill(Qt::red);
        images->Add(pm);
        images->Add(pm);
    }
    // Counts its calls so that a test can see whether creation ran twice.
    void FormCreate() override { ++created; }
    QLabel* label;
    QLineEdit* edit;
    QTreeWidget* tree;
    vcl::TImageList* images;
    int created = 0;
};

class TfrSampleFrameForm : public TSampleForm
{
    Q_OBJECT
};

class TFailingForm : public vcl::TForm
{
    Q_OBJECT
public:
    void FormCreate() override { throw Exception("broken"); }

protected:
    // Returning false hands the exception on to the caller of CreateForm.
    bool HandleCreateException() override { return false; }
};

TEST(FormAdapt, At96NothingIsScaledButLabelsStopShowingAccelerators)
{
    InstallDoCreateHook();
    TDpiOverride dpi(96);
    auto form = vcl::CreateForm<TSampleForm>();
    EXPECT_EQ(form->created, 1);
    EXPECT_EQ(form->tree->indentation(), 20);
    EXPECT_EQ(form->tree->header()->sectionSize(0), 100);
    EXPECT_EQ(form->images->Width(), 16);
    EXPECT_EQ(form->label->property("ShowAccelChar").toBool(), false);
    // A doubled "&" makes QLabel draw a plain ampersand instead of underlining the N.
    EXPECT_EQ(form->label->text(), "&&Name");
    // A second DoCreate must not run FormCreate again.
    form->DoCreate();
    EXPECT_EQ(form->created, 1);

    auto frame = vcl::CreateForm<TfrSampleFrameForm>();
    EXPECT_EQ(frame->label->text(), "&Name");
    vcl::TForm::SetCreateHook(nullptr);
}

// Lengths grow by 120/96 = 1.25, so 20 becomes 25 and 40 becomes 50, while the icons keep their 16
// pixels.
TEST(FormAdapt, At120TreesScaleButImageListsKeepTheirSize)
{
    InstallDoCreateHook();
    TDpiOverride dpi(120);
    auto form = vcl::CreateForm<TSampleForm>();
    EXPECT_EQ(form->tree->indentation(), 25);
    EXPECT_EQ(form->tree->header()->sectionSize(0), 125);
    EXPECT_EQ(form->tree->header()->sectionSize(1), 50);
    EXPECT_EQ(form->images->Width(), 16);
    EXPECT_EQ(form->images->Count(), 2);
    vcl::TForm::SetCreateHook(nullptr);
}

// 16 pixels become 24. The second image and its centre pixel are checked to show that the pictures
// were carried over, not just the count and size.
TEST(FormAdapt, At144ImageListsAreRebuiltAtOneAndAHalfTimes)
{
    InstallDoCreateHook();
    TDpiOverride dpi(144);
    auto form = vcl::CreateForm<TSampleForm>();
    EXPECT_EQ(form->images->Width(), 24);
    EXPECT_EQ(form->images->Height(), 24);
    ASSERT_EQ(form->images->Count(), 2);
    EXPECT_EQ(form->images->Image(1).size(), QSize(24, 24));
    EXPECT_EQ(form->images->Image(1).toImage().pixelColor(12, 12), QColor(Qt::red));
    vcl::TForm::SetCreateHook(nullptr);
}

class TPlainFailingForm : public vcl::TForm
{
    Q_OBJECT
public:
    void FormCreate() override { throw Exception("Cannot prepare the window."); }
};

// Compares the two outcomes: TFailingForm declines to handle the error, so it is thrown on;
// TPlainFailingForm keeps the default, so the message is shown and the form still counts as
// created.
TEST(FormAdapt, CreateExceptionReachesTheCallerOrIsShownByAPlainForm)
{
    InstallDoCreateHook();
    EXPECT_THROW(vcl::CreateForm<TFailingForm>(), Exception);
    std::string shown;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        shown = d.findChild<QPlainTextEdit*>("MsgText")->toPlainText().toStdString();
        d.done(1);
    });
    auto form = vcl::CreateForm<TPlainFailingForm>();
    EXPECT_TRUE(form->Created());
    EXPECT_EQ(shown, "Cannot prepare the window.");
    test::ExpectAllDialogsAnswered();
    vcl::TForm::SetCreateHook(nullptr);
    vcl::SetCreateErrorHandler(nullptr);
}

TEST(Geometry, FitRectInto)
{
    const QRect area(0, 0, 800, 600);
    QRect r(700, 550, 200, 100);
    FitRectInto(r, area, false);
    // The right edge would be at 900 and the bottom at 650, so the rectangle moves 100 left and 50
    // up and keeps its size.
    EXPECT_EQ(r, QRect(600, 500, 200, 100));
    r = QRect(-50, -20, 100, 100);
    FitRectInto(r, area, false);
    EXPECT_EQ(r, QRect(0, 0, 100, 100));
    // Wider than the area: moved to the left edge, or cut keeping the right edge.
    r = QRect(100, 0, 1000, 100);
    FitRectInto(r, area, false);
    EXPECT_EQ(r, QRect(0, 0, 1000, 100));
    r = QRect(100, 0, 1000, 700);
    FitRectInto(r, area, true);
    EXPECT_EQ(r, QRect(0, 0, 800, 600));
}

TEST(Geometry, CenterRectInAndScaleToFit)
{
    // Half of 301 - 100 is 100.5 and becomes 100. The rectangle's own position plays no part, only
    // its size: in the next case -100 + (50 - 20) / 2 = -85.
    EXPECT_EQ(CenterRectIn(QRect(0, 0, 100, 50), QRect(0, 0, 301, 200)), QRect(100, 75, 100, 50));
    EXPECT_EQ(CenterRectIn(QRect(10, 10, 20, 20), QRect(-100, -100, 50, 50)), QRect(-85, -85, 20, 20));
    int w = 50, h = 50;
    // The smaller of the two ratios counts, and it may enlarge: min(200/50, 100/50) = 2 turns 50 x
    // 50 into 100 x 100.
    ScaleToFit(200, 100, w, h);
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 100);
    w = 400, h = 100;
    ScaleToFit(200, 100, w, h);
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 50);
    // Halves round to even: 5 * 0.5 = 2.5 -> 2, 7 * 0.5 = 3.5 -> 4.
    w = 5, h = 10;
    ScaleToFit(100, 5, w, h);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 5);
    w = 7, h = 10;
    ScaleToFit(100, 5, w, h);
    EXPECT_EQ(w, 4);
}

TEST(Controls, ComboObjectsAndEnabling)
{
    QComboBox combo;
    EXPECT_FALSE(GetComboObject(&combo).isValid());
    combo.addItem("One", 1);
    combo.addItem("Two", 2);
    SelectComboObject(&combo, 2);
    EXPECT_EQ(combo.currentIndex(), 1);
    EXPECT_EQ(GetComboObject(&combo).toInt(), 2);
    // A value that isn't in the list clears the selection instead of keeping the old one.
    SelectComboObject(&combo, 5);
    EXPECT_EQ(combo.currentIndex(), -1);
    EXPECT_FALSE(GetComboObject(&combo).isValid());

    QLabel label;
    QLineEdit edit;
    QPushButton button;
    SetControlsEnabled(false, {&label, &edit, &button}, Qt::white, Qt::gray);
    EXPECT_FALSE(label.isEnabled());
    EXPECT_FALSE(edit.isEnabled());
    EXPECT_FALSE(button.isEnabled());
    EXPECT_EQ(edit.palette().color(QPalette::Base), QColor(Qt::gray));
    // Only the edit takes the given background; the button is disabled but keeps its own colours.
    EXPECT_NE(button.palette().color(QPalette::Base), QColor(Qt::gray));
    SetControlsEnabled(true, {&edit}, Qt::white, Qt::gray);
    EXPECT_EQ(edit.palette().color(QPalette::Base), QColor(Qt::white));
}

TEST(Clipboard, WideText)
{
    TClipboardEx clip;
    clip.SetWideText(u"P\u00e4ssw\u00f6rd");
    // The text goes in as UTF-16 and comes back as UTF-8, so ä turns into the two bytes C3 A4.
    EXPECT_EQ(clip.Text(), "P\xC3\xA4ssw\xC3\xB6rd");
}

// Quotes around the program are kept, as they protect the space in its path; outer blanks and
// arguments are dropped, and a blank command gives an empty string.
TEST(Process, ExtractCommandProgram)
{
    EXPECT_EQ(ExtractCommandProgram("  \"/opt/my app/server\" -a -p  "), "\"/opt/my app/server\"");
    EXPECT_EQ(ExtractCommandProgram("server -a"), "server");
    EXPECT_EQ(ExtractCommandProgram("server"), "server");
    EXPECT_EQ(ExtractCommandProgram("   "), "");
}

TEST(Process, ExitCodesAndNoShell)
{
    EXPECT_EQ(RunProcess("/bin/true", 10000), 0);
    EXPECT_EQ(RunProcess(std::vector<std::string>{"/bin/sh", "-c", "exit 3"}, 10000), 3);
    // Arguments are never seen by a shell: the text reaches the program as one argument.
    test::TempDir dir;
    const auto marker = dir / "marker";
    // A shell would run the part after the semicolon and create the marker file.
    EXPECT_EQ(RunProcess("/bin/echo \"x; touch " + marker.string() + "\"", 10000), 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The process starts in the program's folder.
    const auto out = dir / "cwd.txt";
    // After -c and its script, sh takes the next argument as $0, so the output path needs no
    // quoting inside the script.
    EXPECT_EQ(RunProcess(std::vector<std::string>{"/bin/sh", "-c", "pwd > \"$0\"", out.string()}, 10000), 0);
    std::ifstream in(out);
    std::string cwd;
    std::getline(in, cwd);
    // The folder meant is that of the running test program, not that of /bin/sh.
    EXPECT_EQ(std::filesystem::path(cwd), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

// The name appears as it stood in the command, including its double quotes, but without the
// arguments.
TEST(Process, StartFailureNamesTheProgram)
{
    try {
        RunProcess("\"/nonexistent/prog\" -x", 1000);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Unable to start process '\"/nonexistent/prog\"' (No such file or directory)");
    }
}

TEST(Process, TimeoutKillsAndReapsTheChild)
{
    test::TempDir dir;
    const auto pidFile = dir / "pid";
    const auto start = std::chrono::steady_clock::now();
    // exec replaces the shell by sleep under the same process id, so the number in the file is
    // that of the process that has to be killed.
    const int r = RunProcess(
        std::vector<std::string>{"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pidFile.string()}, 300);
    // An exit status never exceeds 255, so 1000 can't be mistaken for one.
    EXPECT_EQ(r, 1000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    std::ifstream in(pidFile);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // Reaped: no child of ours is left, not even a zombie.
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // Signal 0 sends nothing and only asks whether the process exists.
    EXPECT_EQ(kill(pid, 0), -1);
}

// A timeout of 0 means not waiting at all: the result is 0 although the child exits with 5.
TEST(Process, NoWaitReturnsZeroAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunProcess(std::vector<std::string>{"/bin/sh", "-c", "exit 5"}, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
} // namespace kastelo

#include "UiUtilsTest.moc"
