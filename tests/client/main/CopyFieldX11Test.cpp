// The guarded clipboard on a real X11 display: the main window runs on a private Xvfb server
// and a second process reads the clipboard as another program pasting would. Skipped, with the
// reason, when Xvfb cannot start.
#include "tests/client/main/CopyFieldFixture.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <cstdlib>

#include "platform/vcl/Screen.h"
#include "tests/support/X11TestApp.h"

namespace kastelo
{
namespace
{

using namespace test;

::testing::Environment* const g_x11 = ::testing::AddGlobalTestEnvironment(new test::TX11Environment);

class CopyFieldX11Test : public CopyFieldFixture
{
protected:
    void SetUp() override
    {
        if (!test::TX11Environment::Reason().empty())
            GTEST_SKIP() << "no X11 display: " << test::TX11Environment::Reason();
        CopyFieldFixture::SetUp();
    }
    void TearDown() override
    {
        if (test::TX11Environment::Reason().empty()) CopyFieldFixture::TearDown();
    }
    // Another program reads the clipboard once (text, formats, hint or primary) while this
    // one serves the request from its event loop.
    std::string Read(const char* what)
    {
        QProcess reader;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("ASAN_OPTIONS", "detect_leaks=0");
        reader.setProcessEnvironment(e);
        reader.setProgram(KASTELO_CLIPBOARD_READER);
        reader.setArguments({what});
        QSignalSpy done(&reader, &QProcess::finished);
        reader.start();
        EXPECT_TRUE(done.wait(30000)) << "the reader did not finish";
        EXPECT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
        return reader.readAllStandardOutput().toStdString();
    }
    // Another program, as it stands, reads the clipboard; what it printed.
    std::string Run(const QString& program, const QStringList& args)
    {
        QProcess reader;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("ASAN_OPTIONS", "detect_leaks=0");
        e.insert("NO_AT_BRIDGE", "1");
        reader.setProcessEnvironment(e);
        reader.setProgram(program);
        reader.setArguments(args);
        QSignalSpy done(&reader, &QProcess::finished);
        reader.start();
        EXPECT_TRUE(done.wait(30000)) << program.toStdString() << " did not finish";
        return reader.readAllStandardOutput().toStdString();
    }
    void OpenWebAccounts(const char* record)
    {
        LogOnAs("alice", "alice-pass");
        Find("Main database")->setExpanded(true);
        Select(Find("Web accounts"));
        Current(record);
    }
    void PastMonitorWindow() { clock.Advance(TGuardedClipboard::MonitorWindowMs + 1); }
    void AfterPaste() { clock.Advance(TGuardedClipboard::RearmDelayMs); }
};

TEST_F(CopyFieldX11Test, APasswordCopiedWithCtrl1IsReadOnceByAnotherProgramThenNothing)
{
    OpenWebAccounts("Alice's secret");
    PressCopy(1);
    PastMonitorWindow();
    const std::string formats = Read("formats");
    EXPECT_NE(formats.find("text/plain\n"), std::string::npos) << formats;
    EXPECT_NE(formats.find("x-kde-passwordManagerHint\n"), std::string::npos) << formats;
    EXPECT_EQ(Read("hint"), "secret");
    EXPECT_EQ(Read("primary"), "") << "nothing goes to the PRIMARY selection";
    ASSERT_NE(Guard().CurrentOffer(), nullptr);
    EXPECT_FALSE(Guard().CurrentOffer()->Rendered()) << "listing the formats handed nothing out";

    EXPECT_EQ(Read("text"), "only-alice");
    AfterPaste();
    EXPECT_EQ(Read("text"), "");
    EXPECT_EQ(Read("formats"), "") << "the program no longer offers anything";
    EXPECT_EQ(Read("primary"), "");
}

TEST_F(CopyFieldX11Test, TheSecondProgramToPasteGetsTheCompanionAndTheThirdNothing)
{
    OpenWebAccounts("Bank");
    PressCopy(1);
    PastMonitorWindow();
    // Only the first request gets the text: a second one before the next value is offered
    // gets nothing.
    EXPECT_EQ(Read("twice"), "b4nk-S3cret\n\n");
    AfterPaste();
    PastMonitorWindow();
    EXPECT_EQ(Read("text"), "alice");
    AfterPaste();
    EXPECT_EQ(Read("text"), "");
}

// The readers desktop programs use, each run as a program of its own: xclip, xsel, a GTK
// program's paste and a Qt program's paste.
struct TReader {
    const char* Name;
    QString Program;
    QStringList Args;
};

std::vector<TReader> Readers()
{
    const QString python = QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const QString gtk = "import gi, sys\n"
                        "gi.require_version('Gtk', '3.0')\n"
                        "from gi.repository import Gtk, Gdk\n"
                        "t = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()\n"
                        "sys.stdout.write(t or '')\n";
    return {{"xclip", "xclip", {"-o", "-selection", "clipboard"}},
            {"xsel", "xsel", {"--output", "--clipboard"}},
            {"GTK", python, {"-c", gtk}},
            {"Qt", KASTELO_CLIPBOARD_READER, {"text"}}};
}

// Why a reader cannot run here; empty when it can.
std::string Missing(const TReader& r)
{
    if (QStandardPaths::findExecutable(r.Program).isEmpty() && !QFile::exists(r.Program))
        return r.Program.toStdString() + " is not installed (./setup.sh installs it)";
    if (std::string(r.Name) == "GTK") {
        QProcess probe;
        probe.start(r.Program, {"-c", "import gi; gi.require_version('Gtk', '3.0')"});
        if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
            return "GTK 3 for Python is not installed (./setup.sh installs it)";
    }
    return {};
}

TEST_F(CopyFieldX11Test, EveryReaderGetsThePasswordOnceThenTheUserNameOnceThenNothing)
{
    const auto readers = Readers();
    for (const auto& r : readers)
        if (const std::string why = Missing(r); !why.empty()) GTEST_SKIP() << why;
    OpenWebAccounts("Bank");
    for (const auto& r : readers) {
        SCOPED_TRACE(r.Name);
        PressCopy(1);
        PastMonitorWindow();
        // Three reads in a row, before the next value is offered: the first gets it.
        EXPECT_EQ(Run(r.Program, r.Args), "b4nk-S3cret");
        EXPECT_EQ(Run(r.Program, r.Args), "");
        EXPECT_EQ(Run(r.Program, r.Args), "");
        AfterPaste();
        PastMonitorWindow();
        EXPECT_EQ(Run(r.Program, r.Args), "alice");
        EXPECT_EQ(Run(r.Program, r.Args), "");
        AfterPaste();
        EXPECT_EQ(Run(r.Program, r.Args), "");
        EXPECT_FALSE(Guard().Pending());
    }
}

TEST_F(CopyFieldX11Test, AProgramThatReadsAtOnceGetsNothingAndTheUserIsWarned)
{
    OpenWebAccounts("Bank");
    PressCopy(1);
    // The warning is posted while the reader waits, so it may open before the read is over.
    std::string shown;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        shown = MessageText(d);
        d.accept();
    });
    EXPECT_EQ(Read("text"), "") << "a read within the monitor window";
    QCoreApplication::processEvents();
    EXPECT_NE(shown.find("monitors the clipboard"), std::string::npos) << shown;
    PastMonitorWindow();
    EXPECT_EQ(Read("text"), "b4nk-S3cret") << "the paste that follows still works";
}

TEST_F(CopyFieldX11Test, AValueLeftOnTheClipboardIsGoneAfterItsExpiry)
{
    OpenWebAccounts("Bank");
    PressCopy(1);
    clock.Advance(TGuardedClipboard::ExpiryMs);
    form->TickTimerTimer();
    EXPECT_EQ(Read("formats"), "");
    EXPECT_EQ(Read("text"), "");
}

TEST_F(CopyFieldX11Test, WhenTheWindowGoesNothingIsLeftToHandToAClipboardManager)
{
    OpenWebAccounts("Bank");
    PressCopy(1);
    ASSERT_NE(Read("formats"), "");
    form.reset();
    EXPECT_EQ(Read("formats"), "") << "the program owns no clipboard content when it ends";
}

} // namespace
} // namespace kastelo
