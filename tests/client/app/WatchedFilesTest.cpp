// Attachments opened in other programs: changed copies are offered for update, finished ones
// are wiped.
#include <gtest/gtest.h>

#include <QWidget>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "client/app/WatchedFiles.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/ProcessHandle.h"
#include "platform/vcl/Process.h"
#include "tests/client/app/AnswerBox.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;

// Drives the watcher by hand: a test extracts a copy, has it watched, changes it and calls
// CheckWatchedFiles where the program would use a timer. The hooks play the main window;
// editorOpen and currentRecord are what the watcher is told, while attached, located and
// broughtToFront record what it does. The question is modal, so its answer must be queued before
// the check that asks it. A copy that is done with leaves the list, and its folder is deleted with
// it.
class WatchedFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The hooks read the members at the time of the call, so a test can open or close the
        // editor between two checks.
        files.Hooks.RecordEditorOpen = [this] { return editorOpen; };
        files.Hooks.CurrentRecordId = [this] { return currentRecord; };
        files.Hooks.BringToFront = [this] { ++broughtToFront; };
        files.Hooks.AttachFile = [this](const std::string& f) { attached.push_back(f); };
        // One string holds all the parts, so a single comparison also catches swapped ids.
        // AddWatchedFile takes them in the opposite order: record, folder, database.
        files.Hooks.LocateAndEdit = [this](const TWatchFileRec& e) {
            located.push_back(e.DbId + "/" + e.FolderId + "/" + e.RecordId + ":" + e.FileName);
        };
    }
    void TearDown() override { test::ExpectAllDialogsAnswered(); }

    // An extracted copy in its own "exec-" folder.
    std::string Extract(const std::string& Name, const std::string& Text = "v1")
    {
        // Wiping removes the whole folder, so two copies must never share one. The serial number
        // keeps the folders apart even for equal file names.
        const fs::path folder = dir.path() / ("exec-" + std::to_string(++serial));
        fs::create_directories(folder);
        const std::string file = (folder / Name).string();
        std::ofstream(file) << Text;
        return file;
    }
    // The temporary stream is closed at the end of the statement, so the new text is in the file
    // before the next check.
    static void Save(const std::string& File, const std::string& Text) { std::ofstream(File) << Text; }
    static std::string Folder(const std::string& File) { return fs::path(File).parent_path().string(); }

    // Declared before files, so the watcher is destroyed first and the folder last.
    test::TempDir dir{"kastelo-watch"};
    int serial = 0;
    TWatchedFiles files;
    bool editorOpen = false;
    std::string currentRecord;
    int broughtToFront = 0;
    std::vector<std::string> attached, located;
    std::string shown;
};

TEST_F(WatchedFilesTest, AProgramThatHandsTheFileOverEndsAtOnceYetTheChangeIsOffered)
{
    const std::string file = Extract("report.txt");
    int pid = 0;
    // With the process already gone there is nothing to wait for; the change must be found by
    // looking at the file itself.
    vcl::SpawnProcess({"true"}, -1, {}, &pid); // ended and reaped before it is watched
    files.AddWatchedFile(file, pid, "REC", "FOLD", "DB");
    Save(file, "changed by the viewer");
    // Btn0 accepts the update and Btn1, used further down, declines it.
    test::AnswerBox(shown, "Btn0");
    files.CheckWatchedFiles();
    EXPECT_EQ(shown, "File 'report.txt' has been modified during execution.\n\n"
                     "Do you want to update this file in the database?");
    EXPECT_EQ(broughtToFront, 1);
    // No record editor is open, so the file goes to LocateAndEdit with the ids it was added with,
    // and AttachFile is not called.
    EXPECT_EQ(located, std::vector<std::string>{"DB/FOLD/REC:" + file});
    EXPECT_TRUE(attached.empty());
    EXPECT_EQ(files.Count(), 0);
    EXPECT_FALSE(fs::exists(Folder(file)));
}

TEST_F(WatchedFilesTest, ACopyStaysWatchedUntilTheProgramThatOpenedItEnds)
{
    const std::string file = Extract("sheet.ods");
    int pid = 0;
    vcl::SpawnProcess({"sleep", "600"}, 0, {}, &pid);
    auto running = TProcessHandle::Open(pid);
    ASSERT_NE(running, nullptr);
    files.AddWatchedFile(file, pid, "REC", "F", "DB");
    Save(file, "saved while open");
    files.CheckWatchedFiles(); // still running: not asked yet
    EXPECT_EQ(files.Count(), 1);
    ASSERT_TRUE(vcl::TerminateProcess(pid));
    // Waiting here makes sure the program has ended before the next check; otherwise the copy
    // could still count as in use.
    ASSERT_TRUE(running->Wait(-1));
    test::AnswerBox(shown, "Btn0");
    files.CheckWatchedFiles();
    EXPECT_EQ(located.size(), 1u);
    EXPECT_EQ(files.Count(), 0);
    EXPECT_FALSE(fs::exists(Folder(file)));
}

TEST_F(WatchedFilesTest, AnUnchangedFinishedCopyIsWipedWithoutAQuestion)
{
    const std::string file = Extract("a.txt");
    // Process id 0 means that no program is known. With no window and no one holding the file, the
    // copy counts as finished at the first check.
    files.AddWatchedFile(file, 0, "REC", "F", "DB");
    files.CheckWatchedFiles();
    EXPECT_EQ(files.Count(), 0);
    EXPECT_FALSE(fs::exists(Folder(file)));
}

TEST_F(WatchedFilesTest, WithoutAProcessTheCopyStaysWatchedWhileAnotherProgramHoldsItOpen)
{
    const std::string file = Extract("held.txt");
    files.AddWatchedFile(file, 0, "REC", "F", "DB");
    // The test's own descriptor plays the other program. The text is changed through it, so the
    // change is there at the first check, but the question waits until the descriptor is closed.
    const int held = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ::write(held, "edited", 6);
    files.CheckWatchedFiles();
    EXPECT_EQ(files.Count(), 1); // in use: no question yet
    EXPECT_TRUE(fs::exists(file));
    ::close(held);
    // Declining does not keep the copy: nothing is stored, yet the folder is wiped.
    test::AnswerBox(shown, "Btn1");
    files.CheckWatchedFiles();
    EXPECT_NE(shown.find("held.txt"), std::string::npos);
    EXPECT_TRUE(located.empty());
    EXPECT_EQ(files.Count(), 0);
    EXPECT_FALSE(fs::exists(Folder(file)));
}

TEST_F(WatchedFilesTest, WhileItsWindowIsOpenEverySaveIsOfferedUntilTheUserStoresItBack)
{
    auto window = std::make_unique<QWidget>();
    const std::string file = Extract("doc.odt");
    files.AddWatchedFile(file, 0, "REC", "F", "DB", window.get());
    files.CheckWatchedFiles();
    EXPECT_EQ(files.Count(), 1); // nobody holds it, but its window is open

    Save(file, "first save");
    // While the window is open, declining ends only this question. The copy stays watched, and the
    // declined state becomes the one that later saves are compared with.
    test::AnswerBox(shown, "Btn1");
    files.CheckWatchedFiles();
    EXPECT_FALSE(shown.empty());
    files.CheckWatchedFiles(); // the same save is not asked about twice
    EXPECT_EQ(files.Count(), 1);

    Save(file, "second save");
    test::AnswerBox(shown, "Btn0");
    files.CheckWatchedFiles();
    EXPECT_EQ(located.size(), 1u);
    // The open window keeps the copy through the check that stores it, and it is only marked
    // Updated. Without window or process, as in the first test, an accepted copy goes in the same
    // check.
    ASSERT_EQ(files.Count(), 1);
    EXPECT_TRUE(files.Item(0).Updated);
    // Stored back and no record editor open: the copy is done with.
    files.CheckWatchedFiles();
    EXPECT_EQ(files.Count(), 0);
    EXPECT_FALSE(fs::exists(Folder(file)));
}

TEST_F(WatchedFilesTest, TheCopyIsWipedOnceItsWindowClosed)
{
    auto window = std::make_unique<QWidget>();
    const std::string file = Extract("x.txt");
    files.AddWatchedFile(file, 0, "REC", "F", "DB", window.get());
    files.CheckWatchedFiles();
    EXPECT_TRUE(fs::exists(file));
    // The widget is destroyed without a word to the watcher, whose next check has to notice by
    // itself.
    window.reset();
    files.CheckWatchedFiles();
    EXPECT_EQ(files.Count(), 0);
    EXPECT_FALSE(fs::exists(Folder(file)));
}

TEST_F(WatchedFilesTest, TheOpenRecordEditorDecidesWhereTheFileGoes)
{
    editorOpen = true;
    currentRecord = "OTHER";
    const std::string file = Extract("y.txt");
    files.AddWatchedFile(file, 0, "REC", "F", "DB");
    Save(file, "changed");
    files.CheckWatchedFiles(); // another record is shown: left alone, no question
    EXPECT_EQ(files.Count(), 1);
    EXPECT_EQ(broughtToFront, 0);

    currentRecord = "REC";
    test::AnswerBox(shown, "Btn0");
    files.CheckWatchedFiles();
    // The open editor shows the copy's own record, so the file is attached there directly and
    // LocateAndEdit is not needed.
    EXPECT_EQ(attached, std::vector<std::string>{file});
    EXPECT_TRUE(located.empty());
    // Stored back while the editor is open: the copy stays for it.
    ASSERT_EQ(files.Count(), 1);
    EXPECT_TRUE(files.Item(0).Updated);
    EXPECT_TRUE(fs::exists(file));
    // Being Updated is not enough while the editor is open; closing it releases the copy.
    editorOpen = false;
    files.CheckWatchedFiles();
    EXPECT_EQ(files.Count(), 0);
    EXPECT_FALSE(fs::exists(Folder(file)));
}

TEST_F(WatchedFilesTest, ASaveWithinTheSameSecondAndSizeIsSeen)
{
    const std::string file = Extract("same.txt", "aaaa");
    // Element 0 is the access time, element 1 the modification time, each in seconds and
    // nanoseconds.
    timespec t[2] = {{1700000000, 100}, {1700000000, 100}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), t, 0), 0);
    files.AddWatchedFile(file, 0, "REC", "F", "DB");
    Save(file, "bbbb");
    // Saving set the time to now, so it is put back to the same second. Size stays 4 and seconds
    // stay 1700000000; only the nanoseconds differ, 100 against 900000000. Comparing whole seconds
    // and size would miss this save.
    t[1].tv_nsec = 900000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), t, 0), 0);
    test::AnswerBox(shown, "Btn1");
    files.CheckWatchedFiles();
    EXPECT_FALSE(shown.empty());
}

TEST_F(WatchedFilesTest, ACopyOfAnUnsavedRecordIsNeverOffered)
{
    const std::string file = Extract("new.txt");
    // An empty record id means there is no stored record to update, so the changed copy is dropped
    // and no answer is queued.
    files.AddWatchedFile(file, 0, "", "F", "DB");
    Save(file, "changed");
    files.CheckWatchedFiles();
    EXPECT_EQ(files.Count(), 0);
}

TEST_F(WatchedFilesTest, TheTimerDoesNotCheckAgainWhileTheQuestionIsOpen)
{
    const std::string file = Extract("z.txt");
    files.AddWatchedFile(file, 0, "REC", "F", "DB");
    Save(file, "changed");
    int questions = 0;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        ++questions;
        // The nested call must return without asking, which keeps the count at one. Rejecting the
        // dialog then counts as declining, so the outer check removes the copy.
        files.CheckWatchedFiles(); // the one-second timer fires meanwhile
        d.reject();
    });
    files.CheckWatchedFiles();
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(files.Count(), 0);
}

TEST_F(WatchedFilesTest, AtClosingTimeTheFoldersThatCannotBeRemovedAreNamed)
{
    const std::string a = Extract("a.txt"), b = Extract("b.txt");
    auto window = std::make_unique<QWidget>();
    files.AddWatchedFile(a, 0, "R", "F", "DB", window.get());
    // Placed between two removable copies, so the failure must not stop the loop before b is
    // reached.
    files.AddWatchedFile("/stuck.txt", 0, "R", "F", "DB"); // its folder is the root
    files.AddWatchedFile(b, 0, "R", "F", "DB");
    std::string names;
    // Closing time overrides the open window: a is wiped although its window still exists. Only
    // the entry whose folder could not be removed is named and stays in the list.
    files.ReleaseTempFiles(names);
    EXPECT_EQ(names, "/stuck.txt");
    ASSERT_EQ(files.Count(), 1);
    EXPECT_EQ(files.Item(0).FileName, "/stuck.txt");
    EXPECT_FALSE(fs::exists(Folder(a)));
    EXPECT_FALSE(fs::exists(Folder(b)));
}

} // namespace
} // namespace kastelo
