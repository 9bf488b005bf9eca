// The record editor's Files tab and "Customize fields" as a user works with them, against
// kastelo-peer --session --sample as a separate process.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "client/app/DM.h"
#include "client/app/DMImages.h"
#include "client/app/ImageSelector.h"
#include "client/app/ServerInfo.h"
#include "client/app/WatchedFiles.h"
#include "client/editor/AddField.h"
#include "client/editor/AddRecord.h"
#include "client/editor/CustomImagesForm.h"
#include "client/editor/DicValues.h"
#include "client/editor/FieldsSetup.h"
#include "client/editor/FilesFrame.h"
#include "client/grid/DBDataGrid.h"
#include "client/logon/LogonFrame.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/common/FileUtils.h"
#include "core/session/SekvarClient.h"
#include "core/settings/SettingsSection.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/MsgForm.h"
#include "core/ui/SettingsLink.h"
#include "platform/db/Field.h"
#include "platform/rtl/MainThread.h"
#include "platform/vcl/Desktop.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/QtMainThread.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/client/MessageText.h"
#include "tests/client/editor/IconFiles.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/client/main/ProgramSession.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/FakeClock.h"
#include "tests/support/QtTestApp.h"
#include <QCheckBox>
#include <QListWidget>
#include <QMouseEvent>

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;
using test::TSessionPeer;

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string, because
// the stream iterators then meet at once, so a comparison with non-empty content also fails for a
// file that is not there.
std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Logs on as alice and selects "Web accounts", so that each test starts from the same folder.
// Tests work on a modal dialog from inside a handler: TModalSeam::AnswerNext takes the handler
// first, then the action that opens the dialog runs and returns when the dialog has closed. What
// was stored is checked afterwards, through a second editor or by calling the server directly.
class RecordFilesTest : public test::MainWindowFixture
{
protected:
    // These inherited settings are made in the constructor because gtest calls SetUp after
    // construction, and the base SetUp must already find them.
    RecordFilesTest()
    {
        replyTimeout = 60000;
        realWindows = true;
        activateWindow = false;
    }
    void SetUp() override
    {
        // A fatal failure inside a called function returns from that function alone.
        // ASSERT_NO_FATAL_FAILURE ends this SetUp as well, so no later step works on a window that
        // was not created or a session that was not logged on.
        ASSERT_NO_FATAL_FAILURE(MainWindowFixture::SetUp());
        ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
        Find("Main database")->setExpanded(true);
        web = Find("Web accounts");
        ASSERT_NE(web, nullptr);
        Select(web);
    }
    // Opens the record editor on the current record and runs Use on it.
    void Edit(std::function<void(TAddRecordForm&)> Use)
    {
        // Proves that the handler ran. Without it a test whose checks all sit inside Use would
        // pass when no editor opened.
        bool shown = false;
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            shown = true;
            Use(dynamic_cast<TAddRecordForm&>(d));
            // Use may have closed the form itself with a click on btOk, and that result must
            // stand; a form still visible is rejected and its changes are dropped. An ASSERT in
            // Use returns from Use alone, so this line still closes the form after a failed check.
            if (d.isVisible()) d.reject();
        });
        form->acEditRecord->Execute();
        EXPECT_TRUE(shown);
    }
    // Goes first in a Use handler, before the list of files is read. A failed ASSERT here returns
    // from this helper and not from the handler that called it.
    void ShowFiles(TAddRecordForm& f)
    {
        f.Page->setCurrentWidget(f.tabFiles);
        ASSERT_TRUE(f.frmFiles->Files().Active());
    }
    // Also moves the dataset to the found row, which the later FieldByName calls and the file
    // actions work on. The match depends on case: with "statement.txt" in the list,
    // "STATEMENT.TXT" is not found.
    bool LocateFile(TAddRecordForm& f, const std::string& name)
    {
        return f.frmFiles->Files().Locate("file_name", Variant(name));
    }

    // Points into the folder tree, so it is stale once the tree is loaded anew and must then be
    // looked up again. Its D holds the database and folder ids that the server calls need.
    TFolderNode* web = nullptr;
};

TEST_F(RecordFilesTest, AFiveMebibyteAttachmentIsStoredAndExtractedByteForByte)
{
    const fs::path local = env.Root() / "big.bin";
    std::string content(5u * 1024 * 1024, '\0');
    // The fixed seed gives the same 5 * 1024 * 1024 = 5242880 bytes in every run. Masking with
    // 0xFF lets all byte values occur, zero and line ends included, so a transfer that treats the
    // content as text would show up.
    std::mt19937 gen(17);
    for (char& c : content)
        c = static_cast<char>(gen() & 0xFF);
    // The stream is a temporary that is destroyed at the end of this statement. That flushes and
    // closes the file before the editor reads it.
    std::ofstream(local, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));

    GoTo("Bank");
    Edit([&](TAddRecordForm& f) {
        ShowFiles(f);
        EXPECT_TRUE(LocateFile(f, "statement.txt")) << "the stored attachment is listed";
        EXPECT_TRUE(f.acAttachFile->isEnabled());
        // acAttachFile takes its paths from this hook, so no file chooser has to be answered.
        f.ChooseFilesToAttach = [&] { return std::vector<std::string>{local.string()}; };
        f.acAttachFile->trigger();
        ASSERT_TRUE(LocateFile(f, "big.bin"));
        EXPECT_EQ(f.frmFiles->Files().FieldByName("file_size").AsLargeInt(), 5 * 1024 * 1024);
        EXPECT_FALSE(f.acExtractFile->isEnabled()) << "not stored yet";
        EXPECT_FALSE(f.acExecuteFile->isEnabled());
        // The attachment goes to the server only when the editor is accepted. Edit then finds the
        // form hidden and does not reject it.
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });

    const fs::path out = env.Root() / "out";
    fs::create_directories(out);
    GoTo("Bank");
    Edit([&](TAddRecordForm& f) {
        ShowFiles(f);
        ASSERT_TRUE(LocateFile(f, "big.bin")) << "stored with the record";
        EXPECT_EQ(f.frmFiles->Files().FieldByName("file_size").AsLargeInt(), 5 * 1024 * 1024);
        // The state of the actions depends on the current row, so it is refreshed after
        // LocateFile. Triggering a disabled QAction does nothing, which is why the state is
        // asserted before the trigger below.
        f.UpdateControls();
        ASSERT_TRUE(f.acExtractFile->isEnabled());
        // The hook fills in the folder through its reference parameter and returns true for
        // "chosen".
        f.ChooseExtractFolder = [&](std::string& Folder) {
            Folder = out.string();
            return true;
        };
        f.acExtractFile->trigger();
    });
    ASSERT_TRUE(fs::exists(out / "big.bin"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 5 MiB each.
    EXPECT_TRUE(ReadAll(out / "big.bin") == content) << "the extracted copy equals the attached file";
}

TEST_F(RecordFilesTest, AServerFileNameWithFolderPartsLandsInsideTheTargetFolder)
{
    // A stored attachment named "../../x", stored through the server's own method.
    GoTo("Bank");
    const std::string bank = form->frmRecords->cdsRecords.FieldByName("record_id").AsString();
    const fs::path local = env.Root() / "payload.txt";
    std::ofstream(local) << "payload";
    // The row is built by hand on top of the list the server returns, so the name reaches the
    // server with its folder parts. Only the change, files.Delta(), is sent back.
    TClientDataSet files;
    files.SetData(MainClient().Call("GetFiles", {Variant(web->D.DbId), Variant(bank)}));
    files.Append();
    files.FieldByName("file_id").SetAsString("-");
    files.FieldByName("record_id").SetAsString(bank);
    files.FieldByName("file_name").SetAsString("../../x");
    files.FieldByName("file_size").SetAsLargeInt(7);
    // file_data carries what AddOutgoingFile returns for the local file, not the content itself.
    // The offer must therefore last until ApplyFiles has run, and only then is the transfer reset.
    files.FieldByName("file_data").SetAsString(MainClient().AddOutgoingFile(local.string()));
    files.Post();
    MainClient().Call("ApplyFiles", {Variant(web->D.DbId), files.Delta()});
    MainClient().ResetFileTransfer();

    // Three levels deep so that a wrong path still lands inside the test's own root. Joined to
    // root/a/b/target, "../../x" would give root/a/x; joined to root/a/b, it would give root/x.
    // Both places are checked below, and the file has to be at target/x.
    const fs::path target = env.Root() / "a" / "b" / "target";
    fs::create_directories(target);
    Edit([&](TAddRecordForm& f) {
        ShowFiles(f);
        ASSERT_TRUE(LocateFile(f, "../../x"));
        f.ChooseExtractFolder = [&](std::string& Folder) {
            Folder = target.string();
            return true;
        };
        f.acExtractFile->trigger();
    });
    EXPECT_EQ(ReadAll(target / "x"), "payload");
    EXPECT_FALSE(fs::exists(env.Root() / "a" / "x"));
    EXPECT_FALSE(fs::exists(env.Root() / "x"));
}

TEST_F(RecordFilesTest, AttachingAnEqualNameAsksAndSkipKeepsTheEarlierFiles)
{
    const fs::path dir = env.Root() / "local";
    fs::create_directories(dir);
    std::ofstream(dir / "one.txt") << "1";
    // Differs from the stored "statement.txt" in case alone, and the editor still treats it as the
    // same name. It stands between two files without a clash, to show that Skip drops this one and
    // the call goes on with "three.txt".
    std::ofstream(dir / "STATEMENT.TXT") << "new statement";
    std::ofstream(dir / "three.txt") << "3";
    GoTo("Bank");
    Edit([&](TAddRecordForm& f) {
        ShowFiles(f);
        std::string asked;
        vcl::TModalSeam::AnswerNext([&](QDialog& box) {
            asked = test::MessageText(box);
            box.done(12); // Skip
        });
        f.AttachFiles(
            {(dir / "one.txt").string(), (dir / "STATEMENT.TXT").string(), (dir / "three.txt").string()},
            false);
        EXPECT_NE(asked.find("File 'STATEMENT.TXT' already exists."), std::string::npos) << asked;
        EXPECT_TRUE(LocateFile(f, "one.txt"));
        EXPECT_TRUE(LocateFile(f, "three.txt"));
        EXPECT_FALSE(LocateFile(f, "STATEMENT.TXT"));
        ASSERT_TRUE(LocateFile(f, "statement.txt"));
        // A listed file that is already stored has no file_data, while an attached one has it set.
        // Null here means the row was not replaced by the new file.
        EXPECT_TRUE(f.frmFiles->Files().FieldByName("file_data").IsNull()) << "the stored file is untouched";

        // A missing file ends the call with the system's error; nothing is added for it.
        const int before = f.frmFiles->Files().RecordCount();
        // The count is taken just before the call, so a row appended ahead of the failed read
        // would be noticed.
        EXPECT_THROW(f.AttachFiles({(dir / "missing.txt").string()}, false), std::exception);
        EXPECT_EQ(f.frmFiles->Files().RecordCount(), before);
    });
}

TEST_F(RecordFilesTest, RemovingAnAttachmentAsksAndTheServerForgetsIt)
{
    GoTo("Bank");
    Edit([&](TAddRecordForm& f) {
        ShowFiles(f);
        ASSERT_TRUE(LocateFile(f, "statement.txt"));
        f.UpdateControls();
        ASSERT_TRUE(f.acRemoveFile->isEnabled());
        std::string asked;
        // Each AnswerNext serves one dialog, so the No and the Yes are registered separately, each
        // right before its trigger.
        vcl::TModalSeam::AnswerNext([&](QDialog& box) {
            asked = test::MessageText(box);
            box.done(IDNO);
        });
        f.acRemoveFile->trigger();
        EXPECT_EQ(asked, "Are you sure you want to remove file 'statement.txt'?");
        EXPECT_TRUE(LocateFile(f, "statement.txt")) << "No keeps it";
        vcl::TModalSeam::AnswerNext([](QDialog& box) { box.done(IDYES); });
        f.acRemoveFile->trigger();
        EXPECT_FALSE(LocateFile(f, "statement.txt"));
        // The row has left only the editor's own list so far. Accepting the form is what makes the
        // server drop the file.
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    // record_id is read from the current row of cdsRecords, so the grid is put on "Bank" again
    // first.
    GoTo("Bank");
    const std::string bank = form->frmRecords->cdsRecords.FieldByName("record_id").AsString();
    TClientDataSet files;
    files.SetData(MainClient().Call("GetFiles", {Variant(web->D.DbId), Variant(bank)}));
    // "statement.txt" was the record's one attachment, so the server's list is now empty.
    EXPECT_TRUE(files.IsEmpty());
}

TEST_F(RecordFilesTest, ACopyStartsWithoutAttachmentsAndAViewOnlyEditorCannotChangeThem)
{
    GoTo("Bank");
    bool shown = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAddRecordForm&>(d);
        shown = true;
        EXPECT_EQ(f.Mode(), TAddRecordForm::kModeCopy);
        f.Page->setCurrentWidget(f.tabFiles);
        EXPECT_TRUE(f.frmFiles->Files().Active());
        EXPECT_TRUE(f.frmFiles->Files().IsEmpty());
        d.reject();
    });
    // The mode is passed as 2, which the handler checks to be kModeCopy. The result is false
    // because the handler rejects the form.
    EXPECT_FALSE(form->frmRecords->EditRecord(web->D.DbId, web->D.FolderId, false, nullptr, 2,
                                              web->D.PermParentId, web->D.FieldsFolderId));
    EXPECT_TRUE(shown);

    // Without the right to save, the file commands that change the list stay off.
    TClientDataSet sections, fields;
    // The editor is opened below through the free function EditRecord, so that its options can be
    // chosen freely. That function needs the sections and fields as datasets, and both are loaded
    // by FieldsFolderId.
    sections.SetData(
        MainClient().Call("GetSections", {Variant(web->D.DbId), Variant(web->D.FieldsFolderId)}));
    fields.SetData(MainClient().Call("GetFields", {Variant(web->D.DbId), Variant(web->D.FieldsFolderId)}));
    GoTo("Bank");
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAddRecordForm&>(d);
        f.Page->setCurrentWidget(f.tabFiles);
        f.UpdateControls();
        EXPECT_FALSE(f.btOk->isEnabled());
        EXPECT_FALSE(f.acAttachFile->isEnabled());
        EXPECT_FALSE(f.acRemoveFile->isEnabled());
        EXPECT_FALSE(f.acEditDescription->isEnabled());
        EXPECT_TRUE(f.acExtractFile->isEnabled());
        d.reject();
    });
    // ReadOnly outweighs CanManageFiles: attaching, removing and editing the description stay
    // disabled although managing is granted. Extracting changes nothing in the record and follows
    // CanExtractFiles, so it stays enabled.
    TEditRecordOptions o;
    o.Mode = TAddRecordForm::kModeEdit;
    o.DbId = web->D.DbId;
    o.ReadOnly = true;
    o.CanManageFiles = true; // not given to a view
    o.CanExtractFiles = true;
    o.Client = &MainClient();
    EXPECT_FALSE(EditRecord(form->frmRecords->cdsRecords, sections, fields, o));
}

TEST_F(RecordFilesTest, AFieldAddedAndAValueListEditedAreSeenInANewRecord)
{
    auto setup = vcl::CreateForm<TFieldsSetupForm>();
    // The form reaches the server only through this callable.
    setup->LoadFields(
        web->D.DbId, web->D.FieldsFolderId,
        [](const std::string& m, const std::vector<Variant>& p) { return MainClient().Call(m, p); });
    // Searches the current nodes at every call, because adding a field changes them. Gives null
    // when no node has that text.
    auto node = [&](const char* name) -> QTreeWidgetItem* {
        for (QTreeWidgetItem* n : setup->Nodes())
            if (n->text(0) == name) return n;
        return nullptr;
    };
    ASSERT_NE(node("Account kind"), nullptr);
    // A new field after "Notes" in the second section.
    setup->tvFields->setCurrentItem(node("Notes"));
    // Registered before the click, as the click does not return until the dialog it opens has
    // closed.
    vcl::TModalSeam::AnswerNext([](QDialog& d) {
        auto& a = dynamic_cast<TAddFieldForm&>(d);
        QTest::keyClicks(a.edFieldName, "Room");
        QTest::mouseClick(a.btOk, Qt::LeftButton);
    });
    QTest::mouseClick(setup->btNewField, Qt::LeftButton);
    ASSERT_NE(node("Room"), nullptr);
    // The value list of "Account kind" gets one more value.
    setup->tvFields->setCurrentItem(node("Account kind"));
    vcl::TModalSeam::AnswerNext([](QDialog& d) {
        auto& a = dynamic_cast<TAddFieldForm&>(d);
        // The value list opens from within the field dialog, so its handler is registered inside
        // the outer one, just before btDictionary is clicked. By then the outer answer has been
        // used up, and this one goes to the inner dialog.
        vcl::TModalSeam::AnswerNext([](QDialog& v) {
            auto& dv = dynamic_cast<TDicValuesForm&>(v);
            // The editor holds one value per line. The cursor goes to the end and Return starts a
            // new line, so "Family" becomes a value of its own and is not joined to the last one.
            dv.edDicValues->moveCursor(QTextCursor::End);
            QTest::keyClick(dv.edDicValues, Qt::Key_Return);
            QTest::keyClicks(dv.edDicValues, "Family");
            QTest::mouseClick(dv.btOk, Qt::LeftButton);
        });
        QTest::mouseClick(a.btDictionary, Qt::LeftButton);
        QTest::mouseClick(a.btOk, Qt::LeftButton);
    });
    QTest::mouseClick(setup->btEdit, Qt::LeftButton);
    QTest::mouseClick(setup->btOk, Qt::LeftButton);
    ASSERT_EQ(setup->result(), QDialog::Accepted);
    // OK in the form has sent nothing yet. ApplyFieldChanges takes the changes from the form and
    // sends them, so the form must live until here; an empty result means there was no error.
    EXPECT_EQ(ApplyFieldChanges(*setup, web->D.DbId, MainClient()), "");
    setup.reset();

    // A new record in the folder shows both.
    form->frmRecords->ClearCaches();
    // Comes after ClearCaches, so that the new editor is built from the fields now on the server
    // and not from those read earlier.
    form->RefreshViews(3);
    web = Find("Web accounts"); // the tree was loaded anew
    ASSERT_NE(web, nullptr);
    bool shown = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAddRecordForm&>(d);
        shown = true;
        TEditFieldData* room = f.EntryByName("Room");
        TEditFieldData* notes = f.EntryByName("Notes");
        ASSERT_NE(room, nullptr);
        ASSERT_NE(notes, nullptr);
        EXPECT_EQ(room->PageIndex, notes->PageIndex) << "in the section it was added to";
        // "Notes" was the current node when the field was added, and the new field takes the place
        // right behind it: if "Notes" has Index 4, "Room" has 5.
        EXPECT_EQ(room->Index, notes->Index + 1) << "right after the focused field";
        TEditFieldData* kind = f.EntryByName("Account kind");
        ASSERT_NE(kind, nullptr);
        auto* list = qobject_cast<QComboBox*>(kind->Editor);
        ASSERT_NE(list, nullptr);
        EXPECT_GE(list->findText("Family"), 0);
        // The earlier values must survive the edit, not just the new one appear.
        EXPECT_GE(list->findText("Shared"), 0);
        d.reject();
    });
    form->frmRecords->EditRecord(web->D.DbId, web->D.FolderId, false, nullptr, 0, web->D.PermParentId,
                                 web->D.FieldsFolderId);
    EXPECT_TRUE(shown);
}

TEST_F(RecordFilesTest, CustomizeImagesFromTheRecordsPickerStoresANewImage)
{
    const fs::path ico = env.Root() / "lock.ico";
    // An icon file with a single picture of 16 by 16 pixels at 24 bits. Its colour, 0x3366CC, is
    // looked for again in what the server returns.
    const auto bytes = test::IconFile({{16, 16, 24, test::DibImage(16, 16, 24, 0x3366CC)}});
    std::ofstream(ico, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    TDMImages& images = dm->Images();
    std::string added;
    GoTo("Bank");
    Edit([&](TAddRecordForm& f) {
        ASSERT_NE(f.ImageSelector(), nullptr);
        // The picker is opened for this editor's own selector, and its "customize" command opens
        // the dialog answered below.
        images.Popup(*f.ImageSelector());
        ASSERT_TRUE(images.btCustomize->isEnabled());
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto& c = dynamic_cast<TCustomImagesForm&>(d);
            EXPECT_EQ(c.windowTitle(), "Customize images");
            EXPECT_EQ(c.lvImages->count(), 4) << "the database's images";
            c.LoadImageFiles({ico.string()});
            // A loaded image is added at the end, so the last shown id is the new one. It is kept
            // outside the handler to find the row on the server afterwards.
            added = c.ShownIds().back();
            QTest::mouseClick(c.btOk, Qt::LeftButton);
        });
        images.btCustomize->trigger();
        // The picker's menu is still open after the dialog has closed and has to be hidden before
        // the editor goes away.
        images.pmImages->hide();
    });
    ASSERT_FALSE(added.empty());
    TClientDataSet stored;
    stored.SetData(MainClient().Call("GetImages", {Variant(web->D.DbId), Variant(int32_t(1))}));
    ASSERT_TRUE(stored.Locate("image_id", Variant(added)));
    // The database had four images, so the new one gets position 5.
    EXPECT_EQ(stored.FieldByName("image_position").AsInteger(), 5);
    const std::string icon = stored.FieldByName("image").AsString();
    const TIconImage back = ReadIconFile(reinterpret_cast<const uint8_t*>(icon.data()), icon.size(), 32, "x");
    // The source has 24 bits and no alpha. Read back, the colour 0x3366CC has 0xFF in the top
    // byte, which makes the pixel opaque.
    EXPECT_EQ(back.Pixel(3, 3), 0xFF3366CCu) << "the server holds the offered icon";
    EXPECT_TRUE(MainClient().OfferedFileNames().empty()) << "the dialog withdrew its offers";
}

TEST_F(RecordFilesTest, CopyingImagesFromAnotherDatabaseKeepsTheirIds)
{
    TClientDataSet dbs;
    dbs.SetData(MainClient().Call("GetDatabases", {Variant(std::string())}));
    ASSERT_TRUE(dbs.Locate("db_name", Variant("Archive")));
    const std::string archive = dbs.FieldByName("db_id").AsString();
    TDMImages& images = dm->Images();
    images.UpdateCustomImages(web->D.DbId, MainClient());
    // cdsImages belongs to the data module and is what the form edits. It is loaded with the
    // images of the target database, "Archive", while CopyFromDatabase below is given the source.
    images.cdsImages.SetData(MainClient().Call("GetImages", {Variant(archive), Variant(int32_t(4))}));
    auto c = vcl::CreateForm<TCustomImagesForm>(images, &MainClient(), archive);
    std::string said;
    vcl::TModalSeam::AnswerNext([&](QDialog& box) {
        said = test::MessageText(box);
        box.accept();
    });
    const int copied = c->CopyFromDatabase(web->D.DbId);
    EXPECT_EQ(said, "Images copied: " + std::to_string(copied) + ".");
    EXPECT_GE(copied, 2);
    QTest::mouseClick(c->btOk, Qt::LeftButton);
    // The form was created directly here, so the test sends the changes itself. OK has to come
    // first, and the delta must be read before cdsImages is emptied.
    MainClient().Call("ApplyImages", {Variant(archive), images.cdsImages.Delta()});
    c.reset();
    // The shared dataset outlives the form. It is emptied after the form is gone, so that the
    // Archive rows do not stay behind in the data module.
    images.cdsImages.SetData(Variant::Null());

    TClientDataSet main, copy;
    main.SetData(MainClient().Call("GetImages", {Variant(web->D.DbId), Variant(int32_t(1))}));
    copy.SetData(MainClient().Call("GetImages", {Variant(archive), Variant(int32_t(1))}));
    int withPictures = 0;
    for (main.First(); !main.Eof(); main.Next()) {
        // Rows without a picture are passed over; the others must be in the Archive under the same
        // image_id and with a picture of their own.
        if (main.FieldByName("image").IsNull()) continue;
        ++withPictures;
        ASSERT_TRUE(copy.Locate("image_id", Variant(main.FieldByName("image_id").AsString())));
        EXPECT_FALSE(copy.FieldByName("image").IsNull());
    }
    // Keeps the loop from passing without having compared anything.
    EXPECT_EQ(withPictures, 2);
}

TEST_F(RecordFilesTest, DraggingOutHandsOverCopiesThatAreWipedAfterwards)
{
    const fs::path local = env.Root() / "pending.txt";
    std::ofstream(local) << "not stored yet";
    const fs::path drag = env.Root() / "drag";
    // A second stored attachment of the same name ("../statement.txt" reduces to it).
    GoTo("Bank");
    const std::string bank = form->frmRecords->cdsRecords.FieldByName("record_id").AsString();
    const fs::path older = env.Root() / "older.txt";
    std::ofstream(older) << "Balance: 1000.00";
    TClientDataSet files;
    files.SetData(MainClient().Call("GetFiles", {Variant(web->D.DbId), Variant(bank)}));
    files.Append();
    files.FieldByName("file_id").SetAsString("-");
    files.FieldByName("record_id").SetAsString(bank);
    files.FieldByName("file_name").SetAsString("../statement.txt");
    // "Balance: 1000.00" is 16 characters long: 8 for "Balance:", one space and 7 for the number.
    files.FieldByName("file_size").SetAsLargeInt(16);
    files.FieldByName("file_data").SetAsString(MainClient().AddOutgoingFile(older.string()));
    files.Post();
    MainClient().Call("ApplyFiles", {Variant(web->D.DbId), files.Delta()});
    MainClient().ResetFileTransfer();
    Edit([&](TAddRecordForm& f) {
        ShowFiles(f);
        ASSERT_TRUE(LocateFile(f, "statement.txt"));
        f.acSelectAll->trigger();
        f.frmFiles->DragFolder = drag.string() + "/";
        std::vector<std::string> names, contents;
        int drags = 0;
        // Takes the place of the real drag. The copies exist only while this callback runs, so
        // their names and contents are collected here and not after StartDragOut.
        f.frmFiles->RunDrag = [&](const QList<QUrl>& urls) {
            ++drags;
            for (const QUrl& u : urls) {
                const fs::path p = u.toLocalFile().toStdString();
                EXPECT_EQ(p.parent_path(), drag) << p;
                names.push_back(p.filename().string());
                contents.push_back(ReadAll(p));
            }
            return Qt::MoveAction;
        };
        f.frmFiles->StartDragOut();
        ASSERT_EQ(drags, 1);
        // Names and contents are sorted separately, since the order of the files is not part of
        // the test. Which of the two contents gets the name with "(2)" is left open as well.
        std::sort(names.begin(), names.end());
        std::sort(contents.begin(), contents.end());
        EXPECT_EQ(contents, (std::vector<std::string>{"Balance: 1000.00", "Balance: 1234.56"}));
        EXPECT_EQ(names, (std::vector<std::string>{"statement (2).txt", "statement.txt"}))
            << "equal names get unique names, none lands outside the folder";
        EXPECT_FALSE(fs::exists(drag)) << "nothing remains in the temporary folder";

        // A file attached in this editor is not stored yet: no drag starts from it.
        f.AttachFiles({local.string()}, false);
        ASSERT_TRUE(LocateFile(f, "pending.txt"));
        f.frmFiles->StartDragOut();
        // The counter still stands at 1, so the callback was not run a second time.
        EXPECT_EQ(drags, 1);
    });
}

TEST_F(RecordFilesTest, ExecuteAsksFirstThenOpensAWatchedCopy)
{
    GoTo("Bank");
    const std::string bank = form->frmRecords->cdsRecords.FieldByName("record_id").AsString();
    std::vector<std::string> opened;
    // The handler is global and refers to the local vector, so it has to be removed before the
    // test returns. An ASSERT in the lambda given to Edit leaves that lambda alone, and the
    // removal at the end is still reached.
    vcl::SetDesktopOpenHandler([&](const QUrl& u) {
        opened.push_back(u.toLocalFile().toStdString());
        return true;
    });
    // Declared outside the editor's handler, as the editor gets a pointer to it through
    // MainSection. The choice not to be asked again is written here.
    TSettingsSection section;
    Edit([&](TAddRecordForm& f) {
        ShowFiles(f);
        f.MainSection = [&section] { return &section; };
        ASSERT_TRUE(LocateFile(f, "statement.txt"));
        f.UpdateControls();
        ASSERT_TRUE(f.acExecuteFile->isEnabled());
        std::string asked;
        vcl::TModalSeam::AnswerNext([&](QDialog& box) {
            asked = test::MessageText(box);
            box.done(IDNO);
        });
        f.acExecuteFile->trigger();
        EXPECT_NE(asked.find("wiped out by Kastelo automatically"), std::string::npos) << asked;
        EXPECT_NE(asked.find("execute the file 'statement.txt'?"), std::string::npos) << asked;
        EXPECT_TRUE(opened.empty()) << "No opens nothing";

        vcl::TModalSeam::AnswerNext([](QDialog& box) {
            auto* check = box.findChild<QCheckBox*>("CheckBox");
            ASSERT_NE(check, nullptr);
            check->setChecked(true);
            box.done(IDYES);
        });
        f.acExecuteFile->trigger();
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(ReadAll(opened[0]), "Balance: 1234.56");
        EXPECT_NE(opened[0].find("exec-"), std::string::npos);
        // The copy's folders, exec-* and temp/<pid> above it, are this user's alone.
        for (const fs::path& folder :
             {fs::path(opened[0]).parent_path(), fs::path(opened[0]).parent_path().parent_path()})
            EXPECT_EQ(fs::status(folder).permissions() & (fs::perms::group_all | fs::perms::others_all),
                      fs::perms::none)
                << folder;
        ASSERT_EQ(dm->WatchedFiles().Count(), 1);
        EXPECT_EQ(dm->WatchedFiles().Item(0).FileName, opened[0]);
        EXPECT_EQ(dm->WatchedFiles().Item(0).RecordId, bank) << "stored back to this record when changed";
        // The default passed in is true, so a value that was not written would read as true and
        // fail the check.
        EXPECT_FALSE(VarToBool(section.ReadValueDef("FileExecuteWarning", Variant(true))));

        // Not asked again; a second run gets a folder of its own.
        f.acExecuteFile->trigger();
        ASSERT_EQ(opened.size(), 2u);
        // Both copies have the same file name, so a shared folder would make the second run write
        // over the first copy, which may still be open.
        EXPECT_NE(fs::path(opened[0]).parent_path(), fs::path(opened[1]).parent_path());
    });
    vcl::SetDesktopOpenHandler(nullptr);
}

TEST_F(RecordFilesTest, AChangedWatchedFileIsAttachedSilentlyWithTheHint)
{
    const fs::path local = env.Root() / "statement.txt";
    std::ofstream(local) << "Balance: 99.00";
    GoTo("Bank");
    Edit([&](TAddRecordForm& f) {
        ShowFiles(f);
        ASSERT_TRUE(dm->WatchedFiles().Hooks.AttachFile) << "the open editor takes changed copies";
        // The hint's delay is measured with TClock, so a clock moved by hand replaces waiting.
        test::TFakeClock clock;
        TClock::SetCurrent(&clock);
        // Removes the fake clock even when an ASSERT leaves the handler early. It is declared
        // after the clock and is therefore destroyed before it, so TClock does not keep a pointer
        // to a dead object.
        struct TRestoreClock {
            ~TRestoreClock() { TClock::SetCurrent(nullptr); }
        } restoreClock;
        dm->WatchedFiles().Hooks.AttachFile(local.string());
        // The record had one file, so a count of 1 means the row was replaced and not added. No
        // answer is registered, as no question is expected.
        EXPECT_EQ(f.frmFiles->Files().RecordCount(), 1) << "the same name is overwritten without asking";
        ASSERT_TRUE(LocateFile(f, "statement.txt"));
        EXPECT_FALSE(f.frmFiles->Files().FieldByName("file_data").IsNull()) << "to be sent with the record";
        EXPECT_TRUE(f.AttachHintShown());
        // A mouse move over the list hides the hint once a second has passed.
        QWidget* list = f.frmFiles->gFiles->viewport();
        // sendEvent delivers the event before it returns, so the hint can be checked right after
        // each call.
        auto move = [list] {
            QMouseEvent e(QEvent::MouseMove, QPointF(20, 20), list->mapToGlobal(QPointF(20, 20)),
                          Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(list, &e);
        };
        // The first move comes 600 ms after the hint appeared, which is under a second, and the
        // hint stays. The second comes at 600 + 600 = 1200 ms and hides it.
        clock.Advance(600);
        move();
        EXPECT_TRUE(f.AttachHintShown());
        clock.Advance(600);
        move();
        EXPECT_FALSE(f.AttachHintShown());
    });
    EXPECT_FALSE(dm->WatchedFiles().Hooks.AttachFile) << "the closed editor unhooks itself";
}

TEST_F(RecordFilesTest, ExtractingOverAnExistingFileAsksAndOtherNameAddsANumber)
{
    const fs::path out = env.Root() / "clash";
    fs::create_directories(out);
    std::ofstream(out / "statement.txt") << "mine";
    GoTo("Bank");
    Edit([&](TAddRecordForm& f) {
        ShowFiles(f);
        ASSERT_TRUE(LocateFile(f, "statement.txt"));
        f.ChooseExtractFolder = [&](std::string& Folder) {
            Folder = out.string();
            return true;
        };
        std::string asked;
        vcl::TModalSeam::AnswerNext([&](QDialog& box) {
            asked = test::MessageText(box);
            auto* all = box.findChild<QCheckBox*>("CheckBox");
            // The box may lack the check box or merely hide it; both count as not offering it.
            EXPECT_TRUE(!all || all->isHidden()) << "no other file follows";
            box.done(11); // Use other name
        });
        f.acExtractFile->trigger();
        EXPECT_EQ(asked, "File 'statement.txt' already exists.\n\nWhat action should be performed?");
        // "statement.txt" is still there, so the second run asks again. As "statement (2).txt" now
        // exists too, a further copy would be named "statement (3).txt", which is why that name is
        // checked below.
        vcl::TModalSeam::AnswerNext([](QDialog& box) { box.done(IDCANCEL); });
        f.acExtractFile->trigger();
    });
    EXPECT_EQ(ReadAll(out / "statement.txt"), "mine");
    EXPECT_EQ(ReadAll(out / "statement (2).txt"), "Balance: 1234.56");
    EXPECT_FALSE(fs::exists(out / "statement (3).txt")) << "Cancel extracted nothing";
}

TEST_F(RecordFilesTest, ADescriptionEditedInTheListIsStoredWithTheRecord)
{
    GoTo("Bank");
    const std::string bank = form->frmRecords->cdsRecords.FieldByName("record_id").AsString();
    Edit([&](TAddRecordForm& f) {
        // A widget counts as visible only when its parents are shown, so the check of the in-place
        // editor below needs the form on screen.
        f.show();
        ShowFiles(f);
        ASSERT_TRUE(LocateFile(f, "statement.txt"));
        f.UpdateControls();
        ASSERT_TRUE(f.acEditDescription->isEnabled());
        f.acEditDescription->trigger();
        QWidget* editor = f.frmFiles->gFiles->InplaceEditor();
        ASSERT_NE(editor, nullptr);
        ASSERT_TRUE(editor->isVisible());
        auto* line = qobject_cast<QLineEdit*>(editor);
        ASSERT_NE(line, nullptr);
        // Selects the present description so that the typed text replaces it and is not added to
        // it.
        line->selectAll();
        QTest::keyClicks(line, "Statement of May");
        // Return ends the editing: the text goes into file_descr and the grid goes back to
        // selecting whole rows. The server gets it later, when the form is accepted.
        QTest::keyClick(line, Qt::Key_Return);
        EXPECT_EQ(f.frmFiles->Files().FieldByName("file_descr").AsString(), "Statement of May");
        EXPECT_TRUE(f.frmFiles->gFiles->HasOption(dgRowSelect)) << "back to row selection";
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    TClientDataSet files;
    files.SetData(MainClient().Call("GetFiles", {Variant(web->D.DbId), Variant(bank)}));
    ASSERT_TRUE(files.Locate("file_name", Variant("statement.txt")));
    EXPECT_EQ(files.FieldByName("file_descr").AsString(), "Statement of May");
}

} // namespace
} // namespace kastelo
