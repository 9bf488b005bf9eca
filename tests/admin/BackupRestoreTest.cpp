// Backup and restore of all data from the main window's administrative tools, and the browser of
// the server computer's files, against the stand-in's file area.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

#include <cstdlib>
#include <fstream>

#include "admin/Backup.h"
#include "admin/RemoteFileSelector.h"
#include "core/rpc/ngVariantStream.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/peer/PeerBackup.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TempDir.h"

namespace kastelo
{
namespace
{

using vcl::TModalSeam;

// Creates the parent folders first, because an ofstream does not create them. The stream is a
// temporary that closes at the end of the statement, so the bytes are in the file when this
// returns. An existing file is replaced.
void WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The names below a folder, recursively, relative to it.
std::vector<std::string> FilesBelow(const std::filesystem::path& folder)
{
    std::vector<std::string> out;
    // The iterator does not descend into links to folders, and relative() resolves links, so a
    // link is listed by where it points and not by its own name.
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        out.push_back(std::filesystem::relative(e.path(), folder).string());
    // Directory iteration has no defined order; sorting lets two listings of the same folder be
    // compared with ==.
    std::sort(out.begin(), out.end());
    return out;
}

// The texts of a node's children (column 0).
std::vector<std::string> Children(QTreeWidgetItem* n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n->childCount(); ++i)
        out.push_back(n->child(i)->text(0).toStdString());
    return out;
}

// Looks at direct children only and compares the text exactly, case included. The result is
// nullptr when nothing matches, and n itself must not be null, so nested lookups need each outer
// name to exist.
QTreeWidgetItem* Child(QTreeWidgetItem* n, const char* name)
{
    for (int i = 0; i < n->childCount(); ++i)
        if (n->child(i)->text(0) == name) return n->child(i);
    return nullptr;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own area. root() and
// outside() are siblings in it, which lets a test see both what the server may touch and what lies
// just beyond.
class BackupRestoreTest : public test::MainWindowFixture
{
protected:
    void BeforeStart() override
    {
        // The stand-in's server computer: its root holds the drives; "outside" is beside it.
        std::filesystem::create_directories(root());
        std::filesystem::create_directories(outside());
        setenv(peer::TPeerBackup::RootVariable, root().c_str(), 1);
    }
    void TearDown() override
    {
        // The base class shuts down while the variable is still set; only then is it removed, so
        // that a later test in this process does not inherit this test's path.
        test::MainWindowFixture::TearDown();
        unsetenv(peer::TPeerBackup::RootVariable);
    }
    std::filesystem::path root() const { return area / "server"; }
    std::filesystem::path outside() const { return area / "outside"; }
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE to stop there too.
    void OpenAdminTools()
    {
        LogOnAs();
        Choose(form->miTools, form->acAdminTools);
        ASSERT_TRUE(form->lnkBackup->isVisible());
        ASSERT_TRUE(form->lnkBackup->isEnabled());
    }
    // Types into a box as the user does.
    static void Type(QLineEdit* box, const std::string& text)
    {
        // Real key events run the box's key handling and its textEdited signal, which setText
        // would bypass. The old text is selected and deleted first, so the typed text replaces it
        // instead of being added to it.
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Delete);
        QTest::keyClicks(box, QString::fromStdString(text));
    }
    // The titles of the records of the database's top folder "Web accounts", on the stand-in.
    std::vector<std::string> Titles()
    {
        TFolderNode* n = Find("Web accounts");
        // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded
        // here and an empty list goes back to the caller.
        EXPECT_NE(n, nullptr);
        if (!n) return {};
        std::vector<std::string> out;
        auto& ds = ServerRows("GetRecords", {Variant(n->D.DbId), Variant(n->D.FolderId), Variant(0),
                                             Variant(), Variant::Null()});
        for (ds.First(); !ds.Eof(); ds.Next())
            out.push_back(ds.FieldByName("record_title").AsString());
        // Sorted so that comparisons do not depend on the row order. Equal titles are kept, so a
        // second record with the same title still makes the lists differ.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Backs up through the dialog to this file name, answering the messages that follow.
    void BackUpTo(const std::string& file, std::vector<std::string>& messages)
    {
        // The answer must be registered before the click that opens the dialog, because the click
        // returns only after the modal dialog is done. For the same reason the answer to the
        // message is registered inside the handler, just before OK is clicked. One message is
        // answered, and its text is appended to messages, which the caller clears between runs.
        TModalSeam::AnswerNext([this, file, &messages](QDialog& d) {
            auto& f = dynamic_cast<TBackupForm&>(d);
            Type(f.edBackupFile, file);
            TModalSeam::AnswerNext([&messages](QDialog& m) {
                messages.push_back(test::PlainLines(test::MessageText(m)));
                m.accept();
            });
            QTest::mouseClick(f.btOk, Qt::LeftButton);
        });
        QTest::mouseClick(form->lnkBackup, Qt::LeftButton);
    }

    test::TempDir area{"kastelo-server-files"};
};

// The steps build on each other: back up, add a record, decline to overwrite the file, then
// restore. The last path typed carries over from dialog to dialog, and the restore reads the file
// written by the first step.
TEST_F(BackupRestoreTest, ABackupBringsTheDataBackAfterItChanged)
{
    ASSERT_NO_FATAL_FAILURE(OpenAdminTools());
    // Titles() looks up "Web accounts" in the tree below this database, so the node is expanded
    // before the first lookup.
    Find("Main database")->setExpanded(true);
    const std::vector<std::string> before = Titles();
    // With an empty starting list, a restore that merely wiped the records would pass the final
    // comparison.
    ASSERT_FALSE(before.empty());

    // The first backup proposes the server's backup folder; the browser picks a name there.
    std::string done;
    TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TBackupForm&>(d);
        EXPECT_EQ(f.windowTitle(), "Backup all data");
        EXPECT_EQ(f.edBackupFile->text(), "C:\\Backup\\backup.bak");
        TModalSeam::AnswerNext([&](QDialog& b) {
            auto& s = dynamic_cast<TRemoteFileSelectorForm&>(b);
            EXPECT_EQ(s.windowTitle(), "Select backup file");
            EXPECT_EQ(s.tvFolders->topLevelItem(0)->text(0), "127.0.0.1") << "the root is the server";
            EXPECT_EQ(s.tvFolders->currentItem()->text(0), "Backup");
            EXPECT_EQ(s.edFileName->text(), "backup.bak");
            Type(s.edFileName, "monday");
            QTest::mouseClick(s.btOk, Qt::LeftButton);
        });
        // The browser has opened, been answered and closed by the time this click returns, so the
        // next line already reads its result: folder C:\Backup plus "monday" plus ".bak".
        QTest::mouseClick(f.btBrowse, Qt::LeftButton);
        EXPECT_EQ(f.edBackupFile->text(), "C:\\Backup\\monday.bak") << "the extension is added";
        // Registered only after the browser is finished; earlier, this answer would be waiting
        // while the browser was still to come.
        AnswerMessage(done, "OK");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    QTest::mouseClick(form->lnkBackup, Qt::LeftButton);
    EXPECT_EQ(done, "The backup is complete.");
    // A drive is an ordinary folder named "C:" under root(), so C:\Backup\monday.bak on the server
    // is root()/C:/Backup/monday.bak on disk.
    ASSERT_TRUE(std::filesystem::is_regular_file(root() / "C:" / "Backup" / "monday.bak"));
    const auto backups = peer->CallsOf("Backup");
    // Guards the index below, and gives the count of 1 that must still hold after the declined
    // overwrite.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(ngVarToStr(ngArrayItems(backups[0].Params).at(0)), "C:\\Backup\\monday.bak");

    // The data changes after the backup.
    TFolderNode* web = Find("Web accounts");
    ASSERT_NE(web, nullptr);
    MainClient().Call("Peer.Model.AddRecord", {Variant(web->D.DbId), Variant(web->D.FolderId),
                                               Variant(std::string("Added after the backup")),
                                               Variant(std::string("alice")), ngVarArray({})});
    // Proves that the added record is visible before the restore; otherwise equal titles at the
    // end would say nothing about the restore.
    ASSERT_NE(Titles(), before);

    // A backup onto the same file asks first; declining calls no backup.
    std::string question;
    TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TBackupForm&>(d);
        EXPECT_EQ(f.edBackupFile->text(), "C:\\Backup\\monday.bak") << "the last path used";
        AnswerMessage(question, "Cancel");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    QTest::mouseClick(form->lnkBackup, Qt::LeftButton);
    EXPECT_EQ(question, "File 'C:\\Backup\\monday.bak' already exists.\n\nWhat action should be performed?");
    EXPECT_EQ(peer->CallsOf("Backup").size(), 1u);

    // The restore asks, No first, then brings the backed-up data back.
    std::string warning;
    TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TBackupForm&>(d);
        EXPECT_EQ(f.windowTitle(), "Restore data from backup");
        EXPECT_EQ(f.edBackupFile->text(), "C:\\Backup\\monday.bak");
        TModalSeam::AnswerNext([&](QDialog& m) {
            warning = test::PlainLines(test::MessageText(m));
            // findChild returns nullptr when no such button exists, so the pointer is tested
            // before isDefault(). The default matters because Enter chooses it, and Yes here
            // discards all current data.
            auto* no = m.findChild<QPushButton*>("Btn1");
            EXPECT_TRUE(no && no->isDefault()) << "No is the default answer";
            test::ClickButton(m, "Yes");
        });
        AnswerMessage(done, "OK");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    QTest::mouseClick(form->lnkRestore, Qt::LeftButton);
    EXPECT_EQ(warning,
              "The data will be restored from backup file 'C:\\Backup\\monday.bak'.\nAll existing data "
              "WILL BE LOST!\n\nAre you sure you want to restore the data?");
    EXPECT_EQ(done, "The restore is complete.");
    EXPECT_EQ(Titles(), before) << "the record added after the backup is gone, the others are back";
}

TEST_F(BackupRestoreTest, TheBrowserShowsTheServersDrivesFoldersAndFiles)
{
    // The tree is chosen for the checks below: 2048 bytes must show as "2.00 KB", notes.txt must
    // fail the *.bak mask, names in mixed case show the sort order, and "not-a-drive" must stay
    // out of the list of drives.
    WriteFile(root() / "C:" / "Data" / "Deep" / "file.bak", std::string(2048, 'x'));
    WriteFile(root() / "C:" / "Data" / "zeta.bak", "z");
    WriteFile(root() / "C:" / "Data" / "notes.txt", "not a backup");
    std::filesystem::create_directories(root() / "C:" / "Data" / "Alpha");
    std::filesystem::create_directories(root() / "D:");
    std::filesystem::create_directories(root() / "not-a-drive");
    ASSERT_NO_FATAL_FAILURE(OpenAdminTools());

    struct TCase {
        const char* Initial;
        const char* Typed; // typed into the file name box, nullptr: keep
        const char* Selected;
        bool OkEnabled;
        const char* Result; // nullptr: cancelled
    };
    const TCase cases[] = {
        // An existing file two folders below a drive, in other letter case: expanded and selected.
        {"c:\\DATA\\deep\\FILE.BAK", nullptr, "file.bak", true, "C:\\Data\\Deep\\file.bak"},
        // A drive the server does not list: the root stays selected, OK disabled.
        {"Q:\\x.bak", nullptr, "127.0.0.1", false, nullptr},
        // A name without extension gets ".bak"; another extension stays.
        {"C:\\Data\\Deep\\", "weekly", "Deep", true, "C:\\Data\\Deep\\weekly.bak"},
        {"C:\\Data\\Deep\\", "archive.zip", "Deep", true, "C:\\Data\\Deep\\archive.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Initial);
        TModalSeam::AnswerNext([&](QDialog& d) {
            auto& f = dynamic_cast<TBackupForm&>(d);
            f.edBackupFile->setText(c.Initial);
            TModalSeam::AnswerNext([&](QDialog& b) {
                auto& s = dynamic_cast<TRemoteFileSelectorForm&>(b);
                QTreeWidgetItem* top = s.tvFolders->topLevelItem(0);
                EXPECT_EQ(Children(top), (std::vector<std::string>{"C:", "D:"})) << "the drives only";
                ASSERT_NE(s.tvFolders->currentItem(), nullptr);
                EXPECT_EQ(s.tvFolders->currentItem()->text(0).toStdString(), c.Selected);
                EXPECT_EQ(s.btOk->isEnabled(), c.OkEnabled);
                // c refers to the array element itself, so comparing addresses picks out the first
                // case and one screenshot is kept, showing the expanded tree.
                if (&c == &cases[0]) test::KeepScreenshot(s.grab(), "backup-file-browser.png");
                if (c.Typed) Type(s.edFileName, c.Typed);
                if (c.Result)
                    QTest::mouseClick(s.btOk, Qt::LeftButton);
                else
                    QTest::mouseClick(s.btCancel, Qt::LeftButton);
            });
            QTest::mouseClick(f.btBrowse, Qt::LeftButton);
            EXPECT_EQ(f.edBackupFile->text().toStdString(), c.Result ? c.Result : c.Initial);
            // The backup dialog is cancelled in each case, so the loop tests the browser alone and
            // adds no files to the listings checked later.
            QTest::mouseClick(f.btCancel, Qt::LeftButton);
        });
        QTest::mouseClick(form->lnkBackup, Qt::LeftButton);
    }

    // Folders first, then the files matching the mask, with their sizes; a file the server lists
    // without the archive bit sorts among the folders.
    WriteFile(root() / "C:" / "Data" / "cat.bak", "c");
    WriteFile(root() / "C:" / "Data" / "able.bak", "a");
    peer->Control().Call("Peer.Files.SetAttributes",
                         {Variant(std::string("C:\\Data\\cat.bak")), Variant(int32_t(0x01))});
    // This handler answers the direct SelectRemoteFile call further down, which opens the browser
    // without the backup dialog around it.
    TModalSeam::AnswerNext([&](QDialog& b) {
        auto& s = dynamic_cast<TRemoteFileSelectorForm&>(b);
        QTreeWidgetItem* data = Child(Child(s.tvFolders->topLevelItem(0), "C:"), "Data");
        ASSERT_NE(data, nullptr);
        // The order ignores case: by plain byte values "Deep" would come before "cat.bak".
        // "able.bak" sorts after "Deep" because it belongs to the second group, and notes.txt is
        // missing because of the mask.
        EXPECT_EQ(Children(data),
                  (std::vector<std::string>{"Alpha", "cat.bak", "Deep", "able.bak", "zeta.bak"}))
            << "folders and cat.bak by name, then the files with the archive bit";
        EXPECT_EQ(Child(data, "cat.bak")->text(1), "1 bytes") << "a file all the same";
        QTreeWidgetItem* deep = Child(data, "Deep");
        deep->setExpanded(true);
        ASSERT_EQ(deep->childCount(), 1);
        EXPECT_EQ(deep->child(0)->text(1), "2.00 KB");
        EXPECT_EQ(deep->text(1), "") << "no size for a folder";
        // Choosing a file fills the name box.
        s.tvFolders->setCurrentItem(Child(data, "zeta.bak"));
        EXPECT_EQ(s.edFileName->text(), "zeta.bak");
        // An empty name is refused.
        Type(s.edFileName, "  ");
        std::string error;
        AnswerMessage(error, "OK");
        QTest::mouseClick(s.btOk, Qt::LeftButton);
        EXPECT_EQ(error, TRemoteFileSelectorForm::NoFileMessage);
        // The refusal leaves the browser open with the two blanks still counted as no name, so it
        // takes the Cancel below to end the call.
        EXPECT_TRUE(s.isVisible());
        QTest::mouseClick(s.btCancel, Qt::LeftButton);
    });
    // A non-empty start value makes it visible that a cancelled SelectRemoteFile clears path.
    // SelectRemoteFolder, tested further down, leaves its argument alone instead.
    std::string path = "unchanged";
    EXPECT_FALSE(SelectRemoteFile(MainClient(), "Files", "C:\\Data\\", "*.bak", path, 0));
    EXPECT_EQ(path, "") << "cancelled";

    // In folder mode a selected file stands for the folder that holds it.
    TModalSeam::AnswerNext([&](QDialog& b) {
        auto& s = dynamic_cast<TRemoteFileSelectorForm&>(b);
        EXPECT_FALSE(s.edFileName->isVisible());
        EXPECT_EQ(s.tvFolders->currentItem()->text(0), "notes.txt") << "every file in folder mode";
        QTest::mouseClick(s.btOk, Qt::LeftButton);
    });
    EXPECT_TRUE(
        SelectRemoteFile(MainClient(), "Folder", "C:\\Data\\notes.txt", "*.bak", path, rfSelectFolder));
    EXPECT_EQ(path, "C:\\Data");

    // The folder browser of the task dialog: the path in, the chosen folder out; Cancel keeps it.
    std::string folder = "C:\\Data\\Deep";
    TModalSeam::AnswerNext([&](QDialog& b) {
        auto& s = dynamic_cast<TRemoteFileSelectorForm&>(b);
        EXPECT_EQ(s.windowTitle(), "Select backup path");
        EXPECT_EQ(s.tvFolders->currentItem()->text(0), "Deep");
        // Two steps up from Deep: first Data, then the drive. The expected result is therefore
        // "C:", again without a backslash.
        s.tvFolders->setCurrentItem(s.tvFolders->currentItem()->parent()->parent());
        QTest::mouseClick(s.btOk, Qt::LeftButton);
    });
    EXPECT_TRUE(SelectRemoteFolder(MainClient(), "Select backup path", folder));
    EXPECT_EQ(folder, "C:");
    TModalSeam::AnswerNext([](QDialog& b) { b.reject(); });
    // folder still holds "C:" from the call before, so that is the value a cancel must keep.
    EXPECT_FALSE(SelectRemoteFolder(MainClient(), "Select backup path", folder));
    EXPECT_EQ(folder, "C:");
}

// An error message alone would not show that nothing was written, so both folder trees are listed
// before the attempts and compared with a second listing afterwards.
TEST_F(BackupRestoreTest, NoServerFileNameLeavesTheServersFolder)
{
    // A real backup lies outside the server's folder, and a link inside points there.
    ASSERT_NO_FATAL_FAILURE(OpenAdminTools());
    std::vector<std::string> messages;
    BackUpTo("C:\\Backup\\good.bak", messages);
    ASSERT_EQ(messages, (std::vector<std::string>{"The backup is complete."}));
    // The file outside is a valid backup, so a restore that reached it could succeed; its refusal
    // below cannot be put down to damaged contents.
    std::filesystem::copy_file(root() / "C:" / "Backup" / "good.bak", outside() / "outside.bak");
    std::filesystem::create_directories(root() / "C:" / "Backup");
    std::filesystem::create_directory_symlink(outside(), root() / "C:" / "link");
    // Both listings are taken after the copy and the link are in place; taken earlier, the test's
    // own preparations would show up as differences.
    const auto outsideBefore = FilesBelow(outside());
    const auto rootBefore = FilesBelow(root());

    // Taken as plain path steps, the second name climbs from C:\Backup through C: and root() to
    // the area, then down into outside(). Names with "/" matter because that is the separator on
    // the server's real disk, while "\" is the one in its file names. The link name has no ".." at
    // all and leaves only through the link. The last three name a folder or a drive, not a file.
    const char* names[] = {
        "C:\\..\\outside\\evil.bak",
        "C:\\Backup\\..\\..\\..\\outside\\evil.bak",
        "C:\\Backup/../../../evil.bak",
        "C:\\Backup\\a/b.bak",
        "..\\evil.bak",
        "/tmp/evil.bak",
        "C:\\link\\evil.bak",
        "C:\\Backup\\.",
        "C:\\Backup\\",
        "C:",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        messages.clear();
        BackUpTo(name, messages);
        // Exactly one message must have come, which also makes messages[0] valid. Only success is
        // ruled out below, since the wording may differ from name to name.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0], "The backup is complete.");
    }
    // A failed backup keeps the path tried for the next one.
    TModalSeam::AnswerNext([&](QDialog& d) {
        EXPECT_EQ(dynamic_cast<TBackupForm&>(d).edBackupFile->text().toStdString(),
                  names[std::size(names) - 1]);
        d.reject();
    });
    QTest::mouseClick(form->lnkBackup, Qt::LeftButton);
    EXPECT_EQ(FilesBelow(outside()), outsideBefore) << "nothing written outside";
    EXPECT_EQ(FilesBelow(root()), rootBefore) << "nothing written inside either";

    // Nothing outside is read or listed either.
    for (const char* name : {"C:\\..\\outside\\outside.bak", "C:\\link\\outside.bak"}) {
        SCOPED_TRACE(name);
        // Called directly on the client, without the dialogs, so it is the server that has to
        // refuse.
        EXPECT_THROW(MainClient().Call("Restore", {Variant(std::string(name))}), std::exception);
        bool listed = false;
        try {
            // An error and an empty list are both accepted as a refusal; only a list with entries
            // fails the check.
            listed = !ngArrayItems(MainClient().Call("GetDirList", {Variant(std::string(name))})).empty();
        } catch (const std::exception&) {
        }
        EXPECT_FALSE(listed);
    }
    // Unlike the calls above, this one is outside any try block: a search through the link must
    // return normally with an empty list.
    EXPECT_TRUE(ngArrayItems(MainClient().Call("GetDirList", {Variant(std::string("C:\\link\\*"))})).empty());
    const auto listed = ngArrayItems(MainClient().Call("GetDirList", {Variant(std::string("C:\\*"))}));
    std::vector<std::string> names2;
    for (const auto& e : listed)
        names2.push_back(VarToStr(ngArrayItems(e).at(0)));
    EXPECT_EQ(names2, (std::vector<std::string>{"Backup"})) << "the link is not listed";
}

TEST_F(BackupRestoreTest, ADamagedBackupIsRefusedAndChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(OpenAdminTools());
    Find("Main database")->setExpanded(true);
    std::vector<std::string> messages;
    BackUpTo("C:\\Backup\\whole.bak", messages);
    ASSERT_EQ(messages, (std::vector<std::string>{"The backup is complete."}));
    std::string whole;
    {
        // The inner block closes the file before the damaged copies are written. Binary mode and
        // stream-buffer iterators keep every byte, including line ends and blanks.
        std::ifstream in(root() / "C:" / "Backup" / "whole.bak", std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(whole.size(), 100u);
    // A backup cut short, one whose lengths claim more than it holds, and a file of another kind.
    std::string inflated = whole;
    // After the first line and the number of tables: the first table's name (its length in 8 bytes, low byte
    // first), then its packet's length, whose sixth byte makes it claim far more than the file holds.
    const size_t nameAt = inflated.find('\n') + 1 + 8; // after the number of tables
    // Skips the 8 length bytes and the name. With a name 5 bytes long and nameAt at 18, packetAt
    // is 31. Only the lowest length byte is read, which is enough for names under 256 bytes; the
    // cast keeps a byte of 128 or more from turning negative.
    const size_t packetAt = nameAt + 8 + static_cast<unsigned char>(inflated[nameAt]);
    // The sixth byte of a low-byte-first number counts in units of 2^40, so 0x7f there claims at
    // least 127 TiB.
    inflated[packetAt + 5] = '\x7f';
    WriteFile(root() / "C:" / "Backup" / "cut.bak", whole.substr(0, whole.size() / 2));
    WriteFile(root() / "C:" / "Backup" / "longer.bak", whole + "more");
    WriteFile(root() / "C:" / "Backup" / "inflated.bak", inflated);
    WriteFile(root() / "C:" / "Backup" / "notes.bak", "just some text");
    TFolderNode* web = Find("Web accounts");
    ASSERT_NE(web, nullptr);
    // Added after whole.bak was made, so "Kept" is in none of the copies. Should a damaged file be
    // restored even in part, the older records would replace the current ones and Titles() would
    // differ from now.
    MainClient().Call("Peer.Model.AddRecord",
                      {Variant(web->D.DbId), Variant(web->D.FolderId), Variant(std::string("Kept")),
                       Variant(std::string("alice")), ngVarArray({})});
    const std::vector<std::string> now = Titles();
    for (const char* name : {"C:\\Backup\\cut.bak", "C:\\Backup\\inflated.bak", "C:\\Backup\\longer.bak",
                             "C:\\Backup\\notes.bak", "C:\\Backup\\missing.bak"}) {
        SCOPED_TRACE(name);
        std::string error;
        TModalSeam::AnswerNext([&](QDialog& d) {
            Type(dynamic_cast<TBackupForm&>(d).edBackupFile, name);
            TModalSeam::AnswerNext([](QDialog& m) { test::ClickButton(m, "Yes"); });
            // Answers are used in the order they are registered: Yes goes to the warning, then OK
            // to the error message whose text is kept. missing.bak was never written, so it covers
            // a file that does not exist.
            AnswerMessage(error, "OK");
            QTest::mouseClick(dynamic_cast<TBackupForm&>(d).btOk, Qt::LeftButton);
        });
        QTest::mouseClick(form->lnkRestore, Qt::LeftButton);
        EXPECT_NE(error, "The restore is complete.");
        EXPECT_NE(error.find(name), std::string::npos) << error;
        EXPECT_EQ(Titles(), now) << "the data stays as it was";
    }
}

// Uses bob's own client connection rather than the window, so the refusal has to come from the
// server and not from a hidden or disabled link.
TEST_F(BackupRestoreTest, OnlySystemAdministratorsReachTheServersFiles)
{
    auto bob = ConnectAs("bob", "bob-pass");
    ASSERT_TRUE(bob);
    for (const char* method : {"GetDirList", "Backup", "Restore"})
        EXPECT_THROW(bob->Client().Call(method, {Variant(std::string("C:\\Backup\\x.bak"))}), std::exception)
            << method;
    EXPECT_THROW(bob->Client().CallNoParams("GetBackupPath"), std::exception);
    // The Backup call must also leave no file behind. exists() simply returns false when the
    // Backup folder itself is absent.
    EXPECT_FALSE(std::filesystem::exists(root() / "C:" / "Backup" / "x.bak"));
}

} // namespace
} // namespace kastelo
