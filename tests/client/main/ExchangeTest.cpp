// Export and import as a user runs them: the Database menu's commands on the main window, the
// export dialog and the import wizard, against kastelo-peer --session --sample as a separate
// process (what arrived is read back from the stand-in).
#include "client/app/DM.h"
#include "client/main/ExportForm.h"
#include "client/main/ImportForm.h"
#include "client/main/PrintForms.h"
#include "client/main/PrintTemplatesForm.h"
#include "core/common/Guids.h"
#include "exchange/report/PrintTemplates.h"
#include "exchange/transfer/RecordExport.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/exchange/pwdbase/PwdTestUtil.h"
#include "tests/peer/PeerModel.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"
#include "tests/support/TempDir.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QListWidget>
#include <QMenu>
#include <QPrintPreviewWidget>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTreeWidget>
#include <QXmlStreamReader>

#include <cctype>
#include <cstring>

#include <array>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace kastelo
{
namespace
{

// The id is computed from the label by the same model class the peer is built on, so no lookup
// call is needed. Labels are short keys, not captions: "web" is the folder shown as "Web
// accounts".
std::string Id(const std::string& label)
{
    return peer::TPeerModel::SampleId(label);
}

// Binary mode keeps line ends and byte values as they are on disk. A file that cannot be opened
// gives an empty string, which is why the tests check for that before they look at the contents.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces an existing file and leaves the bytes unchanged, line ends included. The stream closes
// on return, so the file is complete before a wizard reads it. The directory must already exist.
void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

// Replaces the text of a line edit as the user types it.
void TypeInto(QLineEdit* e, const std::string& text)
{
    // Real key presses make the dialog react as it does to a user, which setText would not do in
    // full: textEdited is sent for typing alone. The dialog therefore also sees the intermediate
    // texts, one for each character.
    e->setFocus();
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Backspace);
    QTest::keyClicks(e, QString::fromStdString(text));
}

// The tests queue a handler for a dialog, then open that dialog from the Database menu. Dialogs
// that open on top of it get their own handler, queued inside the outer one just before the click
// that opens them. When the menu command returns, the work is done, and the test checks the file
// or asks the peer for its rows.
class ExchangeTest : public test::MainWindowFixture
{
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it is tested here
        // before logging on to a window that may not be ready.
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(LogOnAs());
        // Folders below a collapsed database cannot be clicked, and the tests go straight to them
        // by name.
        for (const char* db : {"Main database", "Archive"})
            if (TFolderNode* n = Find(db)) n->setExpanded(true);
    }
    // Gives the exporter the main connection in the function form it takes. MainClient() is looked
    // up at the time of the call, not when the lambda is made.
    TTransferCall Call()
    {
        return [](const std::string& m, const std::vector<Variant>& p) { return MainClient().Call(m, p); };
    }
    // Adds a record to a sample folder: its title and values by field label.
    void AddRecord(const std::string& folder, const std::string& title,
                   const std::vector<std::pair<std::string, std::string>>& values)
    {
        // Fetches the folder's rows to obtain its column layout, adds one row to that local copy
        // and sends back just the change. This bypasses the window, so the tests add their records
        // first and click the folder afterwards.
        TClientDataSet ds;
        ds.SetData(MainClient().Call("GetRecords", {Variant(Id("main")), Variant(Id(folder)), Variant(0),
                                                    Variant(), Variant::Null()}));
        ds.Append();
        ds.FieldByName("record_id").SetAsString("-");
        ds.FieldByName("folder_id").SetAsString(Id(folder));
        ds.FieldByName("record_title").SetAsString(title);
        for (const auto& [field, value] : values)
            ds.FieldByName("f_" + Id(field)).SetAsString(value);
        // Posting ends the edit of the new row, so that the row is part of Delta() on the next
        // line.
        ds.Post();
        MainClient().Call("ApplyRecords", {Variant(Id("main")), ds.Delta(), Variant::Null()});
    }
    // The export dialog from the Database menu, answered with a file, CSV and the nested folders.
    void ExportFromMenu(const std::string& file, bool nested, std::string* error = nullptr)
    {
        // The parameters are captured by value. The error pointer is copied too and must stay
        // valid until Choose() returns, since the message text is written through it.
        vcl::TModalSeam::AnswerNext([=, this](QDialog& d) {
            auto& f = dynamic_cast<TExportForm&>(d);
            EXPECT_TRUE(f.cbCurFolder->isChecked());
            // A click toggles the box, so this counts on the dialog opening with nested folders
            // switched off.
            if (nested) test::ClickCheckBox(f.cbSubFolders);
            f.cbFormat->setCurrentIndex(1);
            TypeInto(f.edExportTo, file);
            // The answer must be waiting before OK is clicked, as the message comes up during that
            // click. After a failed export the dialog stays open, and reject() lets the menu
            // command return.
            if (error) AnswerMessage(*error, "OK");
            QTest::mouseClick(f.btOK, Qt::LeftButton);
            if (error) f.reject();
        });
        Choose(form->miDatabase, form->acExport);
    }
    // The import wizard from the Database menu: the text source, the file, the new-database box;
    // Check runs on the file page before Done.
    void ImportFromMenu(const std::string& file, bool newDb, std::string& message,
                        std::function<void(TImportForm&)> check = {})
    {
        // The message is captured by reference because it is filled in while the import runs, and
        // the caller reads it after Choose() returns.
        vcl::TModalSeam::AnswerNext([=, this, &message](QDialog& d) {
            auto& f = dynamic_cast<TImportForm&>(d);
            EXPECT_TRUE(f.rbImpTextFile->isChecked());
            QTest::mouseClick(f.btNext, Qt::LeftButton);
            EXPECT_EQ(f.Pages->currentWidget(), f.pgImportFile);
            // Clicks only when the box differs from what the test wants, so the helper works with
            // either initial state.
            if (newDb != f.cbNewDatabase->isChecked()) test::ClickCheckBox(f.cbNewDatabase);
            TypeInto(f.edImportFile, file);
            // Runs once the file name has been typed, so the preview the callback looks at belongs
            // to this file.
            if (check) check(f);
            // The click on Done runs the whole import and ends with a message, in success and in
            // failure, so one queued answer serves both.
            AnswerMessage(message, "OK");
            QTest::mouseClick(f.btNext, Qt::LeftButton);
        });
        Choose(form->miDatabase, form->acImport);
    }
    // Titles and values of a folder's records on the stand-in, "title: a | b | ..." per record.
    std::vector<std::string> RecordLines(const std::string& db, const std::string& folder)
    {
        std::vector<std::string> out;
        auto& ds =
            ServerRows("GetRecords", {Variant(db), Variant(folder), Variant(0), Variant(), Variant::Null()});
        for (ds.First(); !ds.Eof(); ds.Next())
            out.push_back(ds.FieldByName("record_title").AsString());
        // Sorted so that a comparison does not depend on the order in which the server returns the
        // rows. Each entry is a record's title.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string DatabaseId(const std::string& name)
    {
        auto& d = ServerRows("GetDatabases", {Variant(std::string())});
        // An empty string means there is no database of that name, and the tests assert on it
        // before using the id.
        return d.Locate("db_name", Variant(name)) ? d.FieldByName("db_id").AsString() : std::string();
    }
    // A sister database in dir/vaults: the standard one and a second top-level folder.
    void WriteSisterDb(std::function<void(test::WDb&)> adjust = {})
    {
        test::WDb w = test::StandardDb(330, 0);
        // The adjustment sees the standard database, before "Personal" is added below. The
        // accounts test uses it to add users.
        if (adjust) adjust(w);
        test::WFolder personal;
        personal.Id = test::G(0x40);
        personal.Name = "Personal";
        test::WRecord diary;
        diary.Id = test::G(0x41);
        diary.Values = test::PredefinedValues("diary", "d1ary");
        // push_back stores a copy, so the record has to be complete before it goes into the
        // folder, and the folder before it goes into the root.
        personal.Items.push_back(diary);
        w.Root.Items.push_back(personal);
        std::filesystem::create_directories(dir / "vaults");
        test::WriteFile(dir, "vaults/KSBase1.dat", test::WriteDb(w));
        // A second file with the same extension that is no database. The listing must show it with
        // a reason and carry on.
        WriteFile((dir / "vaults" / "other.dat").string(), "not a database");
    }
    // The wizard's sister source up to the password page, then the options page (Options runs on
    // it) and Done.
    void ImportSister(const std::string& password, std::string& message,
                      std::function<void(TImportForm&)> options = {})
    {
        vcl::TModalSeam::AnswerNext([=, this, &message](QDialog& d) {
            auto& f = dynamic_cast<TImportForm&>(d);
            // A radio button reacts to clicks on its indicator and text, not on the empty space
            // beside them. The click goes near the left edge, because the middle of a wide button
            // could miss.
            QTest::mouseClick(f.rbImpSekvar, Qt::LeftButton, {}, QPoint(6, f.rbImpSekvar->height() / 2));
            QTest::mouseClick(f.btNext, Qt::LeftButton);
            TypeInto(f.edSekvarDbPath, (dir / "vaults").string());
            QTest::mouseClick(f.btNext, Qt::LeftButton);
            TypeInto(f.edDbPassword, password);
            // From the password page, Next leads on to the options page when the password opens
            // the database. The options callback then runs there, before Done.
            if (f.Pages->currentWidget() == f.pgOpenDB) {
                QTest::mouseClick(f.btNext, Qt::LeftButton);
                if (f.Pages->currentWidget() != f.pgSekvarOptions) return; // the password failed
            }
            if (options) options(f);
            AnswerMessage(message, "OK");
            QTest::mouseClick(f.btNext, Qt::LeftButton);
        });
        Choose(form->miDatabase, form->acImport);
    }
    // gtest builds a new fixture for each test, so each has its own directory and names such as
    // "hosts.csv" can be used again.
    test::TempDir dir{"kastelo-exchange"};
};

TEST_F(ExchangeTest, FolderExportedToCsvComesBackInANewDatabase)
{
    // These values test the file format: a line break and quotes inside a value, the separator ";"
    // in two of them, and "\n" and "\t" in a path, which must stay a backslash and a letter.
    AddRecord("web", "Caf\xC3\xA9",
              {{"user", "Zo\xC3\xAB"},
               {"notes", "line one\r\nline \"two\"; C:\\new\\temp"},
               {"url", "https://caf\xC3\xA9.example/a;b"}});
    // The title looks like the line that opens a folder in the exported file, such as "[Web
    // accounts\Mail\Work mail]". It must return as a record and not turn into a folder.
    AddRecord("work", "[Not a folder]", {{"user", ">>>"}});
    Click(Find("Web accounts"));
    const std::string file = (dir / "roundtrip.csv").string();
    ASSERT_NO_FATAL_FAILURE(ExportFromMenu(file, true));
    const std::string bytes = ReadFile(file);
    ASSERT_FALSE(bytes.empty());
    // In UTF-8 the last letter takes the two bytes C3 A9, in code page 1252 the single byte E9, so
    // this finds the text in the second form only.
    EXPECT_NE(bytes.find("Caf\xE9"), std::string::npos) << "written in code page 1252";
    EXPECT_EQ(bytes.find("\xEF\xBB\xBF"), std::string::npos) << "no byte-order mark";
    EXPECT_NE(bytes.find("\r\n[Web accounts\\Mail\\Work mail]\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("b4nk-S3cret"), std::string::npos) << "protected values are exported in clear";

    std::string message;
    ASSERT_NO_FATAL_FAILURE(ImportFromMenu(file, true, message, [](TImportForm& f) {
        // The field-name line names the preview's columns.
        EXPECT_EQ(f.tvPreview->headerItem()->text(0).toStdString(), "Title");
        EXPECT_GE(f.tvPreview->topLevelItemCount(), 3);
    }));
    // Six records are the four sample ones in "Web accounts" and the folders below it, plus the
    // two added above. The three folders are "Web accounts", "Mail" and "Work mail".
    EXPECT_EQ(message, "The import is complete.\n\nRecords: 6\nFolders: 3");
    const std::string db = DatabaseId("roundtrip");
    ASSERT_FALSE(db.empty()) << "the new database is named after the file";

    // The new database's folders exported the same way give the same text: every value, every
    // field name and every folder came back.
    auto& folders = ServerRows("GetFolders", {Variant(db), Variant(), Variant(std::string())});
    std::string top;
    for (folders.First(); !folders.Eof(); folders.Next())
        if (folders.FieldByName("folder_name").AsString() == "Web accounts")
            top = folders.FieldByName("folder_id").AsString();
    ASSERT_FALSE(top.empty());
    TExportOptions o;
    o.DbId = db;
    o.FolderId = top;
    // The flags must select what the dialog selected in the first export, the current folder with
    // those nested in it. Otherwise the two files would differ even after a perfect import.
    o.Scope = esCurrentFolder | esExportMode | esNestedFolders;
    const std::string again = (dir / "again.csv").string();
    ExportRecords(Call(), o, again);
    EXPECT_EQ(ReadFile(again), bytes);
    // The record itself, read from the stand-in.
    auto& recs =
        ServerRows("GetRecords", {Variant(db), Variant(top), Variant(0), Variant(), Variant::Null()});
    ASSERT_TRUE(recs.Locate("record_title", Variant(std::string("Caf\xC3\xA9"))));
    std::vector<std::string> values;
    // The new database has its own field ids, so the columns are recognised by their "f_" prefix.
    // rfind with position 0 is a test for "starts with".
    for (int i = 0; i < recs.FieldCount(); ++i)
        if (recs.Fields(i).FieldName().rfind("f_", 0) == 0 && !recs.Fields(i).IsNull())
            values.push_back(recs.Fields(i).AsString());
    std::sort(values.begin(), values.end());
    // In byte order, as std::sort leaves them: "Z" comes before "h", and "h" before "l".
    EXPECT_EQ(values, (std::vector<std::string>{"Zo\xC3\xAB", "https://caf\xC3\xA9.example/a;b",
                                                "line one\r\nline \"two\"; C:\\new\\temp"}));
}

TEST_F(ExchangeTest, ImportIntoTheFocusedFolderAssignsColumnsAndReportsWhatAFaultyFileStored)
{
    Click(Find("Servers"));
    // Taken before the import, so the later comparison shows exactly which titles were added.
    const auto before = RecordLines(Id("main"), Id("servers"));
    // A header that names the folder's fields, two good lines, then a byte that is not UTF-8.
    const std::string file = (dir / "hosts.csv").string();
    // The file starts with a UTF-8 byte-order mark, which must not become part of the first field
    // name. It also mixes line ends: CR LF after most lines, a lone LF after "Router".
    WriteFile(
        file,
        "\xEF\xBB\xBFTitle;Host;Password\r\nRouter;10.0.0.1;r0ut\nSwitch;10.0.0.2;sw\r\nBad;\xFF;x\r\n");
    std::string message;
    ASSERT_NO_FATAL_FAILURE(ImportFromMenu(file, false, message, [](TImportForm& f) {
        EXPECT_EQ(f.edImpLine->value(), 2) << "the first line is taken for the field names";
        EXPECT_EQ(f.tvPreview->headerItem()->text(1).toStdString(), "Host");
        // The third column goes nowhere: the user picks "< skip >" from the header's menu.
        QTest::mouseClick(f.tvPreview->header()->viewport(), Qt::LeftButton, {},
                          QPoint(f.tvPreview->header()->sectionViewportPosition(2) + 10, 5));
        // The menu is a window of its own. It has to be on the screen before its entries have
        // positions that can be clicked.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(f.pmFields));
        // value(0) returns null for an empty list where at(0) would stop the program, so the
        // assertion below can report a missing entry.
        QAction* skip = f.pmFields->actions().value(0);
        ASSERT_NE(skip, nullptr);
        EXPECT_EQ(skip->text().toStdString(), TImportForm::SkipCaption);
        QTest::mouseClick(f.pmFields, Qt::LeftButton, {}, f.pmFields->actionGeometry(skip).center());
        // An empty tag marks a column that is not imported. The password column is checked again
        // on the server at the end.
        EXPECT_EQ(f.ColumnTag(2), "");
        // The preview keeps the two good lines and stops at the faulty one, with the error shown
        // beside them.
        EXPECT_EQ(f.tvPreview->topLevelItemCount(), 2);
        EXPECT_FALSE(f.txPreviewError->isHidden());
    }));
    // The byte is counted from 1 within the line: "Bad;" takes four, so FF is the fifth. The lines
    // before the fault stay stored, and the message says how many.
    EXPECT_EQ(message,
              "Line 4 is not valid UTF-8 text (byte 5).\n\nThe import stopped at line 4. Stored before it "
              "stopped: records: 2; folders: 0.");
    auto after = RecordLines(Id("main"), Id("servers"));
    auto want = before;
    want.push_back("Router");
    want.push_back("Switch");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(after, want);
    auto& ds = ServerRows(
        "GetRecords", {Variant(Id("main")), Variant(Id("servers")), Variant(0), Variant(), Variant::Null()});
    ASSERT_TRUE(ds.Locate("record_title", Variant(std::string("Router"))));
    EXPECT_EQ(ds.FieldByName("f_" + Id("host")).AsString(), "10.0.0.1");
    EXPECT_TRUE(ds.FieldByName("f_" + Id("spassword")).IsNull()) << "the skipped column";
}

TEST_F(ExchangeTest, HostileFilesGiveMessagesNamingTheLine)
{
    Click(Find("Servers"));
    struct Case {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"Title;Host\r\nA;\"open\r\nB;x\r\n", "Line 2: the quoted value that starts on this line is not "
                                              "closed.\n\nThe import stopped at line 2. Stored "
                                              "before it stopped: records: 1; folders: 0."},
        {"Title;Host\r\n" + std::string(kMaxDelimitedRecordBytes + 10, 'y') + "\r\n",
         "Line 2 is longer than 33554432 bytes.\n\nThe import stopped at line 2. Stored before it stopped: "
         "records: "
         "1; folders: 0."},
    };
    for (const auto& c : cases) {
        const std::string file = (dir / "hostile.txt").string();
        // Both cases write the same name. The second write replaces the first file completely.
        WriteFile(file, c.bytes);
        std::string message;
        ASSERT_NO_FATAL_FAILURE(ImportFromMenu(file, false, message));
        EXPECT_EQ(message, c.message);
    }
}

// A file of more lines than the import reads ahead while it stores the records: the server
// refuses the first delta while the reading is ahead, the import says what was stored, and the
// same file then imports whole.
TEST_F(ExchangeTest, LargeImportWhoseServerCallFailsSaysWhatWasStoredAndThenGoesThrough)
{
    Click(Find("Servers"));
    const auto before = RecordLines(Id("main"), Id("servers"));
    std::string bytes = "Title;Host;Password\r\n";
    for (int i = 0; i < 3500; ++i)
        bytes += "Host " + std::to_string(i) + ";10.0." + std::to_string(i / 250) + "." +
                 std::to_string(i % 250) + ";pw" + std::to_string(i) + "\r\n";
    const std::string file = (dir / "many hosts.csv").string();
    WriteFile(file, bytes);
    // The peer refuses one ApplyRecords call with this text. The fault is then used up, so the
    // second import below runs with no further setting.
    peer->Control().Call("Peer.SetFault", {Variant("ApplyRecords"), Variant("refuse:Database is busy.*1")});
    std::string message;
    ASSERT_NO_FATAL_FAILURE(ImportFromMenu(file, false, message));
    EXPECT_EQ(message,
              "Database is busy.\n\nThe import stopped at line 101. Stored before it stopped: records: "
              "0; folders: 0.");
    // A refused delta leaves nothing behind, so importing the same file again cannot produce
    // duplicates.
    EXPECT_EQ(RecordLines(Id("main"), Id("servers")), before);

    ASSERT_NO_FATAL_FAILURE(ImportFromMenu(file, false, message));
    // The message has no line for folders here, since the file holds none.
    EXPECT_EQ(message, "The import is complete.\n\nRecords: 3500");
    auto& ds = ServerRows(
        "GetRecords", {Variant(Id("main")), Variant(Id("servers")), Variant(0), Variant(), Variant::Null()});
    EXPECT_EQ(ds.RecordCount(), int(before.size()) + 3500);
    ASSERT_TRUE(ds.Locate("record_title", Variant(std::string("Host 3499"))));
    EXPECT_EQ(ds.FieldByName("f_" + Id("host")).AsString(), "10.0.13.249");
}

// The user leaves "The import is complete" up until the inactivity log-off closes it: the window's
// refresh after the wizard still reads the server, and the log-off follows it without an error.
TEST_F(ExchangeTest, AnIdleLogOffThatClosesTheImportMessageWaitsForTheRefreshAfterTheWizard)
{
    Click(Find("Servers"));
    const std::string file = (dir / "late.csv").string();
    // No line of field names this time: both lines are records, which matches the count of 2 in
    // the message.
    WriteFile(file, "Late one;10.0.0.9\r\nLate two;10.0.0.10\r\n");
    const std::string reason = "You were logged off after 5 minutes without activity.";
    std::string message;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TImportForm&>(d);
        QTest::mouseClick(f.btNext, Qt::LeftButton);
        TypeInto(f.edImportFile, file);
        // Queued before the click on Done, since the message appears while that click is still
        // being handled.
        vcl::TModalSeam::AnswerNext([&](QDialog& m) {
            message = test::PlainLines(test::MessageText(m));
            // The log-off is posted, so it runs from the event loop that the next line turns.
            // Nobody presses OK: the wait ends when the log-off itself has closed the message.
            form->PostLogOff(reason);
            EXPECT_TRUE(QTest::qWaitFor([&m] { return !m.isVisible(); }, 5000));
        });
        QTest::mouseClick(f.btNext, Qt::LeftButton);
    });
    // Counted before the wizard opens. A higher count at the end shows that the window read its
    // records again after the import.
    const size_t callsBefore = peer->CallsOf("GetRecords").size();
    Choose(form->miDatabase, form->acImport);
    // Choose() can return before the log-off has finished, so the logon page is waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->pages->currentWidget() == form->pgLogon; }, 5000));
    EXPECT_EQ(message, "The import is complete.\n\nRecords: 2");
    // Holds what appeared without a queued answer. An error from a refresh on a closed connection
    // would show up here.
    EXPECT_EQ(vcl::TModalSeam::Unanswered(), "") << "no error message after the log-off";
    EXPECT_EQ(form->txLogOffReason->text().toStdString(), reason);
    EXPECT_GT(peer->CallsOf("GetRecords").size(), callsBefore) << "the refresh after the wizard ran";

    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    const auto lines = RecordLines(Id("main"), Id("servers"));
    // Exactly one of each: the log-off neither lost the records nor caused them to be stored
    // twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Late one"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Late two"), 1);
}

TEST_F(ExchangeTest, ExportThatCannotCreateItsFileSaysSoAndLeavesNothing)
{
    Click(Find("Servers"));
    // The directory "missing" is not created by the test, so opening the output file has to fail.
    const std::string file = (dir / "missing" / "servers.txt").string();
    std::string error;
    // The file chosen in the save dialog takes the format's extension.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TExportForm&>(d);
        // The save dialog opens from the export dialog, so its handler is queued inside the outer
        // one, ahead of the click on Browse.
        vcl::TModalSeam::AnswerNext([&](QDialog& s) {
            auto& fd = dynamic_cast<QFileDialog&>(s);
            fd.selectFile(QString::fromStdString((dir / "servers").string()));
            s.accept(); // QFileDialog::accept is protected; through QDialog it is not
        });
        QTest::mouseClick(f.btBrowse, Qt::LeftButton);
        EXPECT_EQ(f.edExportTo->text().toStdString(), (dir / "servers.txt").string());
        // Replaces the valid path the save dialog delivered. The first part of the handler tests
        // the extension, the rest the failure.
        TypeInto(f.edExportTo, file);
        AnswerMessage(error, "OK");
        QTest::mouseClick(f.btOK, Qt::LeftButton);
        // The failed export leaves the dialog open. Without this the menu command would not
        // return.
        f.reject();
    });
    Choose(form->miDatabase, form->acExport);
    // The message names the file with ".part" added, because the export writes under that name
    // first. Other tests here check that no such file remains after a successful export.
    EXPECT_EQ(error, "Cannot create file " + file + ".part\nNo such file or directory");
    EXPECT_FALSE(std::filesystem::exists(file + ".part"));
}

// The cells of each table row of an XML document (HTML's td/th, spreadsheet XML's Data), a line
// break element as "\n"; QXmlStreamReader refuses a document that is not well-formed.
std::vector<std::vector<std::string>> XmlRows(const std::string& bytes, const QString& rowTag,
                                              const QString& cellTag, std::string& error)
{
    std::vector<std::vector<std::string>> rows;
    QXmlStreamReader x(QByteArray::fromStdString(bytes));
    QString cell;
    bool inCell = false;
    while (!x.atEnd()) {
        x.readNext();
        const QString name = x.name().toString();
        // HTML heading cells count as cells too, so the captions come back as a row like the
        // records. name() leaves out a namespace prefix.
        const bool isCell = name == cellTag || (cellTag == "td" && name == "th");
        if (x.isStartElement() && name == rowTag) rows.emplace_back();
        if (x.isStartElement() && isCell) {
            inCell = true;
            cell.clear();
        }
        if (x.isStartElement() && name == "br" && inCell) cell += '\n';
        // The reader may deliver a cell's text in several pieces, for example around a line break
        // element, so the pieces are added up until the cell ends.
        if (x.isCharacters() && inCell) cell += x.text();
        if (x.isEndElement() && inCell && isCell) {
            inCell = false;
            if (!rows.empty()) rows.back().push_back(cell.toStdString());
        }
    }
    // `error` is left unchanged for a well-formed document, so the caller passes an empty string
    // and checks that it is still empty. Rows read before an error are returned as well.
    if (x.hasError()) error = x.errorString().toStdString();
    return rows;
}

// The cells of each table row of an RTF file: groups, control words and \uN escapes decoded as a
// reader does ("\line" a line break, "\tab" a tab, "\cell" and "\row" end a cell and a row).
std::vector<std::vector<std::string>> RtfRows(const std::string& r)
{
    // Starts with one open row, and each "\row" opens the next. The last "\row" therefore leaves
    // an empty row at the end, which the caller's search skips.
    std::vector<std::vector<std::string>> rows(1);
    std::u16string cell;
    for (std::size_t i = 0; i < r.size();) {
        const char c = r[i];
        // Bare braces only group and raw line ends carry no meaning in RTF, so neither belongs to
        // the text.
        if (c == '{' || c == '}' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c != '\\') {
            cell += char16_t(static_cast<unsigned char>(c));
            ++i;
            continue;
        }
        // A backslash before a backslash or a brace stands for that character itself. This has to
        // be tested before the control words, which start with a backslash too.
        if (i + 1 < r.size() && std::strchr("\\{}", r[i + 1])) {
            cell += char16_t(r[i + 1]);
            i += 2;
            continue;
        }
        std::size_t j = i + 1;
        while (j < r.size() && std::isalpha(static_cast<unsigned char>(r[j])))
            ++j;
        const std::string word = r.substr(i + 1, j - i - 1);
        std::size_t k = j;
        if (k < r.size() && (r[k] == '-' || std::isdigit(static_cast<unsigned char>(r[k])))) ++k;
        while (k < r.size() && std::isdigit(static_cast<unsigned char>(r[k])))
            ++k;
        const std::string number = r.substr(j, k - j);
        if (k < r.size() && r[k] == ' ') ++k;
        i = k;
        if (word == "u") {
            // RTF writes a UTF-16 unit as a signed 16-bit number. 8364 is U+20AC, and -3 becomes
            // 65533, which is U+FFFD.
            cell += char16_t(uint16_t(int16_t(std::stoi(number))));
            ++i; // the fallback character
        } else if (word == "line") {
            cell += u'\n';
        } else if (word == "tab") {
            cell += u'\t';
        } else if (word == "cell") {
            rows.back().push_back(QString::fromStdU16String(cell).toStdString());
            cell.clear();
        } else if (word == "row") {
            rows.emplace_back();
        } else if (word == "par" || word == "trowd") {
            // Drops text gathered outside cells, such as headings and names in the file's header
            // groups, so the first cell of a row starts empty.
            cell.clear();
        }
    }
    return rows;
}

TEST_F(ExchangeTest, FolderExportedToHtmlSpreadsheetXmlAndRtfReadsBackEveryValue)
{
    // Markup, RTF's own characters, a formula and a number that must stay text, a line break, a
    // tab, a control character, and non-ASCII (the euro sign: beyond Latin-1, within code page 1252).
    const std::string awkward = "<b>&amp; \"q\" 'a' {x} \\par C:\\new\\temp \xE2\x82\xAC Caf\xC3\xA9";
    const std::string multi = "line one\r\nline\ttwo\x01";
    const std::string multiRead = "line one\nline\ttwo\xEF\xBF\xBD"; // U+FFFD for the control
    // The formula-like text must arrive as these four characters and not as the number 2.
    AddRecord("web", "Caf\xC3\xA9 <&>", {{"user", awkward}, {"notes", multi}, {"url", "=1+1"}});
    // The title would come back as 12 if a format treated it as a number, and unescaped braces
    // would upset the groups of an RTF file.
    AddRecord("web", "0012", {{"user", "}{"}});
    Click(Find("Web accounts"));
    struct TCase {
        int format;
        const char* ext;
    };
    // The numbers are positions in the dialog's format list. They also choose the reader for the
    // file further down.
    for (const TCase c : {TCase{2, ".htm"}, TCase{3, ".xml"}, TCase{4, ".rtf"}}) {
        SCOPED_TRACE(c.ext);
        const std::string file = (dir / (std::string("web") + c.ext)).string();
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto& f = dynamic_cast<TExportForm&>(d);
            f.cbFormat->setCurrentIndex(c.format);
            EXPECT_FALSE(f.cbDelimiter->isEnabled()) << "the delimiter belongs to the text formats";
            TypeInto(f.edExportTo, file);
            QTest::mouseClick(f.btOK, Qt::LeftButton);
        });
        Choose(form->miDatabase, form->acExport);
        const std::string bytes = ReadFile(file);
        ASSERT_FALSE(bytes.empty());
        EXPECT_FALSE(std::filesystem::exists(file + ".part"));
        std::string error;
        const auto rows = c.format == 2   ? XmlRows(bytes, "tr", "td", error)
                          : c.format == 3 ? XmlRows(bytes, "Row", "Data", error)
                                          : RtfRows(bytes);
        EXPECT_EQ(error, "");
        // The record's row: its title first, then the columns in field order.
        auto find = [&](const std::string& title) -> std::vector<std::string> {
            for (const auto& r : rows)
                if (!r.empty() && r[0] == title) return r;
            return {};
        };
        const auto captions = find("Title");
        ASSERT_FALSE(captions.empty()) << bytes;
        const auto row = find("Caf\xC3\xA9 <&>");
        // Must hold before value() is used, because that lambda takes a position found in
        // `captions` and indexes `row` with it.
        ASSERT_EQ(row.size(), captions.size()) << bytes;
        auto value = [&](const std::string& caption) {
            for (std::size_t i = 0; i < captions.size(); ++i)
                if (captions[i] == caption) return row[i];
            // Returned in place of a value, so that a missing column is named in the failure
            // output.
            return std::string("(no column " + caption + ")");
        };
        EXPECT_EQ(value("User name"), awkward);
        EXPECT_EQ(value("Notes"), multiRead);
        EXPECT_EQ(value("Address"), "=1+1");
        EXPECT_EQ(find("0012").size(), captions.size());
        EXPECT_EQ(find("0012").at(1), "}{");
        if (c.format == 3) {
            EXPECT_EQ(bytes.find("ss:Type=\"Number\""), std::string::npos) << "every cell is text";
            EXPECT_EQ(bytes.find("Formula"), std::string::npos);
        }
        if (c.format == 4) {
            // 8364 is the euro sign's code in decimal, and the "?" after it is the fallback
            // character that RtfRows skips.
            EXPECT_NE(bytes.find("\\{x\\} \\\\par C:\\\\new\\\\temp \\u8364?"), std::string::npos)
                << "braces and backslashes escaped, the euro sign as \\u";
        }
        EXPECT_NE(bytes.find("Records count:"), std::string::npos);
    }
}

// The text of a PDF file as pdftotext reads it.
std::string PdfText(const std::string& pdf)
{
    const std::string txt = pdf + ".txt";
    // The tool has to be installed where the tests run. When it fails, the bracketed text is
    // returned and the searches in the callers fail on it, and -layout keeps the columns side by
    // side as on the page.
    const std::string cmd = "pdftotext -layout '" + pdf + "' '" + txt + "'";
    if (std::system(cmd.c_str()) != 0) return "(pdftotext failed)";
    return ReadFile(txt);
}

TEST_F(ExchangeTest, RecordsReportPrintedToPdfHoldsTheTitles)
{
    AddRecord("web", "Caf\xC3\xA9", {{"user", "Zo\xC3\xAB"}});
    Click(Find("Web accounts"));
    const std::string pdf = (dir / "records.pdf").string();
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TPrintParamsForm&>(d);
        EXPECT_TRUE(f.ToPdf()) << "no printer here: the report goes to a PDF file";
        // Brings in the nested folders, which is why records such as "Team wiki" and the path "Web
        // accounts\Mail" are looked for below.
        test::ClickCheckBox(f.cbSubFolders);
        TypeInto(f.edFileName, pdf);
        QTest::mouseClick(f.btOK, Qt::LeftButton);
    });
    Choose(form->miDatabase, form->acPrint);
    ASSERT_TRUE(std::filesystem::exists(pdf));
    EXPECT_FALSE(std::filesystem::exists(pdf + ".part"));
    const std::string text = PdfText(pdf);
    for (const char* title :
         {"Bank", "Alice's", "secret", "Caf\xC3\xA9", "Mailbox", "Team wiki", "Web accounts\\Mail"})
        EXPECT_NE(text.find(title), std::string::npos) << title << " in:\n" << text;
    // Four sample records in the folder and those below it, plus the one added at the start.
    EXPECT_NE(text.find("Records count: 5"), std::string::npos) << text;
    EXPECT_NE(text.find("Page 1 of 1"), std::string::npos) << text;
    EXPECT_NE(text.find("Printed using Kastelo"), std::string::npos) << text;
    EXPECT_EQ(text.find("b4nk-S3cret"), std::string::npos) << "protected values print as the list shows them";
}

TEST_F(ExchangeTest, TemplatesAreMadeRenamedAndDeletedFromThePrintDialogAndTheSetUpShowsWhatFits)
{
    // TemplatesFolder() returns a reference to a global, so the old value is kept and put back at
    // the end.
    const std::string saved = TemplatesFolder();
    // The trailing slash is needed because template names are appended to this text directly.
    TemplatesFolder() = (dir / "templates").string() + "/";
    std::filesystem::create_directories(TemplatesFolder());
    auto tpl = [](const std::string& name) { return TemplatesFolder() + name + kTemplateExt; };
    Click(Find("Web accounts"));
    const std::string pdf = (dir / "templated.pdf").string();
    std::string question;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& p = dynamic_cast<TPrintParamsForm&>(d);
        EXPECT_EQ(p.cbTemplate->count(), 1) << "no template files: the built-in list only";
        // Three dialogs are open at the deepest point: print, templates and set-up. Each inner
        // handler is queued just before the click that opens its dialog, so that the right one
        // answers.
        vcl::TModalSeam::AnswerNext([&](QDialog& dm) {
            auto& m = dynamic_cast<TPrintTemplatesForm&>(dm);
            EXPECT_EQ(m.lstTemplates->count(), 0);
            EXPECT_FALSE(m.btEdit->isEnabled());
            EXPECT_FALSE(m.btDelete->isEnabled());
            // New: the set-up of "New template", over the records; a name with characters a file
            // name cannot hold gets "_" for them.
            vcl::TModalSeam::AnswerNext([&](QDialog& ds) {
                auto& s = dynamic_cast<TRecordsPrintSetupForm&>(ds);
                EXPECT_EQ(s.windowTitle().toStdString(), "Print setup - New template");
                EXPECT_EQ(s.edReportTitle->text().toStdString(), "New template");
                ASSERT_GE(s.PrnGrid->rowCount(), 1);
                EXPECT_EQ(s.PrnGrid->horizontalHeaderItem(0)->text().toStdString(), "Title");
                // A first column wider than the page: the columns after it start beyond the
                // printable width and show in silver; the first still prints.
                ASSERT_GE(s.PrnGrid->columnCount(), 2);
                // Ten more than the printable width pushes the start of column 1 off the page.
                // Column 0 itself starts inside and is still printable.
                s.PrnGrid->setColumnWidth(0, s.PrintWidth() + 10);
                EXPECT_TRUE(s.ColumnPrintable(0));
                EXPECT_FALSE(s.ColumnPrintable(1));
                EXPECT_EQ(s.PrnGrid->item(0, 1)->background().color(), QColor(192, 192, 192));
                EXPECT_EQ(s.PrnGrid->item(0, 0)->background().color(), QColor(Qt::white));
                // Narrowing the first column makes the second printable again, which shows that
                // the result follows the current widths.
                s.PrnGrid->setColumnWidth(0, 100);
                EXPECT_TRUE(s.ColumnPrintable(1));
                // The option is on in a new template, so one click turns it off. The stored
                // template is checked for that below.
                test::ClickCheckBox(s.cbAlterColors);
                // The colon and both quotation marks each become "_", which makes the file name
                // "Web_ _all_". The space stays.
                TypeInto(s.edTemplateName, "Web: \"all\"");
                QTest::keyClick(s.edTemplateName, Qt::Key_Return); // Return closes the set-up
            });
            QTest::mouseClick(m.btNew, Qt::LeftButton);
            EXPECT_TRUE(std::filesystem::exists(tpl("Web_ _all_")));
            EXPECT_FALSE(std::filesystem::exists(tpl("New template")));
            // Read back from disk, so the check does not depend on what the dialogs hold in
            // memory.
            const TPrintTemplate t = LoadTemplate(TemplatesFolder(), "Web_ _all_");
            EXPECT_FALSE(t.AlternateColors);
            EXPECT_EQ(t.Title, "") << "a title equal to the name is not stored";
            ASSERT_EQ(m.lstTemplates->currentItem()->text().toStdString(), "Web_ _all_");

            // Two new templates left as they are: the second name is numbered.
            for (const char* expected : {"New template", "New template (2)"}) {
                vcl::TModalSeam::AnswerNext([&](QDialog& ds) {
                    auto& s = dynamic_cast<TRecordsPrintSetupForm&>(ds);
                    EXPECT_EQ(s.edTemplateName->text().toStdString(), expected);
                    QTest::mouseClick(s.btClose, Qt::LeftButton);
                });
                QTest::mouseClick(m.btNew, Qt::LeftButton);
                EXPECT_TRUE(std::filesystem::exists(tpl(expected))) << expected;
            }
            // Edit renames: the file moves, the title still follows.
            m.lstTemplates->setCurrentItem(m.lstTemplates->findItems("Web_ _all_", Qt::MatchExactly).first());
            vcl::TModalSeam::AnswerNext([&](QDialog& ds) {
                auto& s = dynamic_cast<TRecordsPrintSetupForm&>(ds);
                EXPECT_FALSE(s.cbAlterColors->isChecked());
                EXPECT_EQ(s.edReportTitle->text().toStdString(), "Web_ _all_")
                    << "the title follows the name";
                TypeInto(s.edTemplateName, "Web list");
                QTest::keyClick(s.edTemplateName, Qt::Key_Return); // Return closes the set-up
            });
            QTest::mouseClick(m.btEdit, Qt::LeftButton);
            // After the rename the old file must be gone, or the template would be listed under
            // both names.
            EXPECT_FALSE(std::filesystem::exists(tpl("Web_ _all_")));
            EXPECT_TRUE(std::filesystem::exists(tpl("Web list")));
            // A title of its own is stored.
            vcl::TModalSeam::AnswerNext([&](QDialog& ds) {
                auto& s = dynamic_cast<TRecordsPrintSetupForm&>(ds);
                // No title has been stored so far, so the field has followed the second rename
                // too. Typing another one ends that.
                EXPECT_EQ(s.edReportTitle->text().toStdString(), "Web list");
                TypeInto(s.edReportTitle, "Web printout");
                QTest::mouseClick(s.btClose, Qt::LeftButton);
            });
            QTest::mouseClick(m.btEdit, Qt::LeftButton);
            EXPECT_EQ(LoadTemplate(TemplatesFolder(), "Web list").Title, "Web printout");
            // Delete asks; No keeps the file, Yes removes it and its entry.
            m.lstTemplates->setCurrentItem(
                m.lstTemplates->findItems("New template", Qt::MatchExactly).first());
            // One queued answer serves one question, so No and Yes are queued separately, each
            // ahead of its click.
            AnswerMessage(question, "No");
            QTest::mouseClick(m.btDelete, Qt::LeftButton);
            EXPECT_EQ(question, "Delete template 'New template'?");
            EXPECT_TRUE(std::filesystem::exists(tpl("New template")));
            AnswerMessage(question, "Yes");
            QTest::mouseClick(m.btDelete, Qt::LeftButton);
            EXPECT_FALSE(std::filesystem::exists(tpl("New template")));
            EXPECT_TRUE(m.lstTemplates->findItems("New template", Qt::MatchExactly).isEmpty());
            // Three templates were made and one was deleted: "Web list" and "New template (2)"
            // remain.
            EXPECT_EQ(m.lstTemplates->count(), 2);
            QTest::mouseClick(m.btClose, Qt::LeftButton);
        });
        QTest::mouseClick(p.btTemplates, Qt::LeftButton);
        // The print dialog lists the templates again; the renamed one prints with its title.
        const int at = p.cbTemplate->findText("Web list");
        // findText returns -1 for a missing entry, and selecting that would clear the choice.
        ASSERT_GE(at, 0);
        p.cbTemplate->setCurrentIndex(at);
        TypeInto(p.edFileName, pdf);
        QTest::mouseClick(p.btOK, Qt::LeftButton);
    });
    Choose(form->miDatabase, form->acPrint);
    // Restored before the assertions that follow, because a fatal one returns at once and would
    // leave the global changed.
    TemplatesFolder() = saved;
    ASSERT_TRUE(std::filesystem::exists(pdf));
    EXPECT_NE(PdfText(pdf).find("Web printout"), std::string::npos) << "printed with the chosen template";
}

TEST_F(ExchangeTest, PreviewShowsTheReportAndATemplateOfANewerVersionIsRefused)
{
    Click(Find("Web accounts"));
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TPrintParamsForm&>(d);
        EXPECT_FALSE(f.cbPrinter->isEnabled());
        QTest::mouseClick(f.btOK, Qt::LeftButton);
    });
    int pages = 0;
    // Queued after the handler above, so it answers the second dialog: the preview opens once the
    // parameters dialog has been confirmed.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& p = dynamic_cast<TPrintPreviewForm&>(d);
        pages = p.PageCount();
        test::KeepScreenshot(p.grab(), "print-preview.png");
        QTest::mouseClick(p.btClose, Qt::LeftButton);
    });
    Choose(form->miDatabase, form->acPrintPreview);
    EXPECT_EQ(pages, 1);

    // Templates of a newer version, and files that are no templates, are refused by name.
    const std::string folder = TemplatesFolder();
    std::filesystem::create_directories(folder);
    WriteFile(folder + "/Newer.tpl", "[Options]\r\nFormatVersion=2\r\nTitle=From the future\r\n");
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end: two control bytes, six letters and FF make 9.
    WriteFile(folder + "/Foreign.tpl", std::string("\x00\x01report\xFF", 9));
    // The section and the key are as expected but the value is no number, so the file counts as
    // damaged and not as foreign.
    WriteFile(folder + "/Damaged.tpl", "[Options]\r\n[Options\\PageSetup]\r\nLeftMargin=wide\r\n");
    struct Case {
        const char* name;
        std::string message;
    } cases[] = {
        {"Newer",
         "The template 'Newer' was written by a newer version of Kastelo (format 2); this version reads "
         "format 1 and does not open it."},
        {"Foreign", "The file of template 'Foreign' is not a print template."},
        {"Damaged",
         "The template 'Damaged' is damaged: The page set-up value 'LeftMargin' is not a number: wide"},
    };
    for (const auto& c : cases) {
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto& f = dynamic_cast<TPrintParamsForm&>(d);
            f.cbTemplate->setCurrentIndex(f.cbTemplate->findText(c.name));
            // Position 0 is the built-in list and -1 means not found, so a template from a file
            // has to be above 0. Faulty files are thus still offered, and the refusal comes on
            // opening.
            EXPECT_GT(f.cbTemplate->currentIndex(), 0) << c.name;
            QTest::mouseClick(f.btOK, Qt::LeftButton);
        });
        std::string message;
        // Answers the message that comes up in place of the preview after OK.
        AnswerMessage(message, "OK");
        Choose(form->miDatabase, form->acPrintPreview);
        EXPECT_EQ(message, c.message);
    }
    // The page set-up round trip of a template.
    TPrintTemplate t = LoadTemplate(folder, "Mine");
    t.Page.Orientation = 1;
    t.Page.LeftMargin = CmToMarginUnits(1.5);
    SaveTemplate(folder, t);
    const TPrintTemplate back = LoadTemplate(folder, "Mine");
    EXPECT_EQ(back.Page, t.Page);
    // 1.5 cm gives 54 units, or 36 to the centimetre.
    EXPECT_EQ(back.Page.LeftMargin, 54);
    // The conversion to a page layout and back must lose nothing, or a template would change by
    // being opened and saved.
    EXPECT_EQ(FromPageLayout(ToPageLayout(back.Page)), back.Page);
}

TEST_F(ExchangeTest, SisterDatabaseArrivesAsANewDatabaseWithItsFoldersFieldsAndRecords)
{
    WriteSisterDb();
    std::string wrong, message;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TImportForm&>(d);
        ASSERT_TRUE(f.rbImpSekvar->isEnabled());
        // Clicked at the left edge, on the indicator, as in ImportSister.
        QTest::mouseClick(f.rbImpSekvar, Qt::LeftButton, {}, QPoint(6, f.rbImpSekvar->height() / 2));
        QTest::mouseClick(f.btNext, Qt::LeftButton);
        ASSERT_EQ(f.Pages->currentWidget(), f.pgChooseSekvarDB);
        TypeInto(f.edSekvarDbPath, (dir / "vaults").string());
        // Without a password the reader gives every file a name; one that is no database carries
        // the reason.
        ASSERT_EQ(f.lstDatabases->count(), 2);
        EXPECT_EQ(f.lstDatabases->item(0)->text().toStdString(), "Family vault");
        EXPECT_EQ(f.lstDatabases->item(1)->text().toStdString(), "other.dat (Stream read error)");
        QTest::mouseClick(f.btNext, Qt::LeftButton);
        ASSERT_EQ(f.Pages->currentWidget(), f.pgOpenDB);
        EXPECT_EQ(f.txOpenDb->text().toStdString(),
                  "Please enter a password to open database 'Family vault':");
        TypeInto(f.edDbPassword, "wrong");
        // Queued for the error that the wrong password raises during the next click. The result
        // message of the import gets its own answer further down.
        AnswerMessage(wrong, "OK");
        QTest::mouseClick(f.btNext, Qt::LeftButton);
        EXPECT_EQ(f.Pages->currentWidget(), f.pgOpenDB) << "a wrong password keeps the page";
        // The failed attempt empties the field, and the page stays open for another try.
        EXPECT_TRUE(f.edDbPassword->text().isEmpty());
        TypeInto(f.edDbPassword, "correct horse");
        QTest::mouseClick(f.btNext, Qt::LeftButton);
        ASSERT_EQ(f.Pages->currentWidget(), f.pgSekvarOptions);
        EXPECT_TRUE(f.cbImportFiles->isEnabled() && f.cbImportFiles->isChecked()) << "the source has a file";
        EXPECT_TRUE(f.cbImportFormFill->isChecked());
        EXPECT_EQ(f.btNext->text().toStdString(), "Done");
        // The accounts and their permissions are another test's.
        EXPECT_TRUE(f.cbImportUsers->isChecked());
        // The box is ticked by default, so this click leaves the accounts out.
        test::ClickCheckBox(f.cbImportUsers);
        AnswerMessage(message, "OK");
        QTest::mouseClick(f.btNext, Qt::LeftButton);
    });
    Choose(form->miDatabase, form->acImport);
    EXPECT_EQ(wrong, "The password is incorrect.");
    // The records are "mail" at the database level, "server" in the folder with its own fields and
    // "diary" in "Personal". The folders are those two and "Deeper".
    EXPECT_EQ(message, "The import is complete.\n\nRecords: 3\nFolders: 3\nFiles: 1");
    const std::string db = DatabaseId("Family vault");
    ASSERT_FALSE(db.empty());
    std::map<std::string, std::string> folderIds;
    auto& folders = ServerRows("GetFolders", {Variant(db), Variant(), Variant(std::string())});
    for (folders.First(); !folders.Eof(); folders.Next())
        folderIds[folders.FieldByName("folder_name").AsString()] =
            folders.FieldByName("folder_id").AsString();
    EXPECT_EQ(folderIds.size(), 3u);
    ASSERT_TRUE(folderIds.count("Work \xC3\xA9") && folderIds.count("Deeper") && folderIds.count("Personal"));
    // An empty folder id stands for the database level itself.
    EXPECT_EQ(RecordLines(db, ""), std::vector<std::string>{"mail"});
    EXPECT_EQ(RecordLines(db, folderIds["Personal"]), std::vector<std::string>{"diary"});
    // The folder with fields of its own: its definitions and the typed values.
    auto& defs = ServerRows("GetFields", {Variant(db), Variant(folderIds["Work \xC3\xA9"])});
    std::map<std::string, std::pair<int, int>> def; // name -> type, options
    std::map<std::string, std::string> idOf;
    for (defs.First(); !defs.Eof(); defs.Next()) {
        const std::string name = defs.FieldByName("field_name").AsString();
        def[name] = {defs.FieldByName("data_type").AsInteger(), defs.FieldByName("options").AsInteger()};
        idOf[name] = defs.FieldByName("field_id").AsString();
    }
    // The title and the password field have the same data type, 3, and differ in their options: 1
    // against 0x100.
    EXPECT_EQ(def["Name"], std::make_pair(3, 1)) << "the title";
    EXPECT_EQ(def["Count"], std::make_pair(1, 0));
    EXPECT_EQ(def["Flag"], std::make_pair(6, 0));
    EXPECT_EQ(def["Ratio"], std::make_pair(2, 0));
    EXPECT_EQ(def["PIN"], std::make_pair(3, 0x100)) << "a password field is protected";
    auto& recs = ServerRows("GetRecords", {Variant(db), Variant(folderIds["Work \xC3\xA9"]), Variant(0),
                                           Variant(), Variant::Null()});
    ASSERT_TRUE(recs.Locate("record_title", Variant(std::string("server"))));
    EXPECT_EQ(recs.FieldByName("f_" + idOf["Count"]).AsInteger(), 42);
    EXPECT_EQ(recs.FieldByName("f_" + idOf["Flag"]).AsInteger(), 1);
    EXPECT_DOUBLE_EQ(recs.FieldByName("f_" + idOf["Ratio"]).AsFloat(), 2.5);
    // A protected value is fetched with a call of its own, for one record and one field, so it is
    // checked apart from the typed values above.
    const std::string pin = VarToStr(MainClient().Call(
        "GetProtectedField",
        {Variant(db), Variant(recs.FieldByName("record_id").AsString()), Variant(idOf["PIN"])}));
    EXPECT_EQ(pin, "1234");
    // The attachment of the record at the database level, with its name, note and content.
    auto& top0 = ServerRows("GetRecords",
                            {Variant(db), Variant(std::string()), Variant(0), Variant(), Variant::Null()});
    ASSERT_TRUE(top0.Locate("record_title", Variant(std::string("mail"))));
    const std::string mailId = top0.FieldByName("record_id").AsString();
    auto& files = ServerRows("GetFiles", {Variant(db), Variant(mailId)});
    ASSERT_EQ(files.RecordCount(), 1);
    EXPECT_EQ(files.FieldByName("file_name").AsString(), "note.txt");
    EXPECT_EQ(files.FieldByName("file_descr").AsString(), "a note");
    // "attached text" has 8 + 1 + 4 characters, which makes 13.
    EXPECT_EQ(files.FieldByName("file_size").AsLargeInt(), 13);
    const std::string fileId = files.FieldByName("file_id").AsString();
    const std::string out = (dir / "out").string();
    std::filesystem::create_directories(out);
    const std::string got = MainClient().ExtractFile(db, fileId, out, "note.txt");
    // An empty result is taken to mean that the file lies under the requested name. Otherwise the
    // returned path is used.
    EXPECT_EQ(ReadFile(got.empty() ? out + "/note.txt" : got), "attached text");
    EXPECT_TRUE(std::filesystem::is_empty(TempFolder())) << "the extracted copies are wiped";
    // The database level keeps the predefined fields' values.
    auto& top = ServerRows("GetRecords",
                           {Variant(db), Variant(std::string()), Variant(0), Variant(), Variant::Null()});
    ASSERT_TRUE(top.Locate("record_title", Variant(std::string("mail"))));
    std::vector<std::string> texts;
    for (int i = 0; i < top.FieldCount(); ++i)
        if (top.Fields(i).FieldName().rfind("f_", 0) == 0 && !top.Fields(i).IsNull())
            texts.push_back(top.Fields(i).AsString());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "notes \xC3\xA9 mail"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "jdoe"), texts.end());
    // The record's form-filling binding: its form and the two fields it fills, bound to the
    // server's definitions of the database level.
    auto& forms = ServerRows("GetFormFillData", {Variant(db), Variant(mailId)});
    ASSERT_EQ(forms.RecordCount(), 1);
    EXPECT_EQ(forms.FieldByName("form_path").AsString(), "https://mail.example/login");
    const std::string ffData = forms.FieldByName("ff_data_id").AsString();
    // The ids the server gave to the fields at the database level. The bindings checked below must
    // refer to these, so ids carried over unchanged from elsewhere would be noticed.
    std::set<std::string> dbFields;
    auto& dbDefs = ServerRows("GetFields", {Variant(db), Variant(std::string())});
    for (dbDefs.First(); !dbDefs.Eof(); dbDefs.Next())
        dbFields.insert(dbDefs.FieldByName("field_id").AsString());
    auto& bound = ServerRows("GetFormFillFields", {Variant(db), Variant(ffData)});
    std::set<std::string> elements;
    for (bound.First(); !bound.Eof(); bound.Next()) {
        elements.insert(bound.FieldByName("form_field_id").AsString());
        EXPECT_EQ(bound.FieldByName("ff_data_id").AsString(), ffData);
        EXPECT_TRUE(dbFields.count(bound.FieldByName("field_id").AsString()))
            << bound.FieldByName("field_id").AsString();
    }
    EXPECT_EQ(elements, (std::set<std::string>{"pass", "user"}));
    // The custom icon is the database's first image, as an icon file; the folder that showed it
    // shows it, and the record its built-in image 5 (an id of zero bytes, the last 4).
    auto code = [](const std::array<std::uint8_t, 16>& g) {
        return GuidToCode(std::span<const std::uint8_t, 16>(g.data(), 16));
    };
    const test::Guid icon = test::G(0x51);
    auto& images = ServerRows("GetImages", {Variant(db), Variant(2)});
    ASSERT_TRUE(images.Locate("image_id", Variant(code(icon))));
    EXPECT_EQ(images.FieldByName("image_position").AsInteger(), 1);
    // An icon file starts with two zero bytes and then the type 1, low byte first. The length is
    // given because the text begins with a zero byte. Both columns, "image" and "image32", must
    // hold such a file.
    for (const char* column : {"image", "image32"})
        EXPECT_EQ(images.FieldByName(column).AsString().substr(0, 4), std::string("\0\0\1\0", 4)) << column;
    auto& folder = ServerRows("GetFolders", {Variant(db), Variant(), Variant(folderIds["Work \xC3\xA9"])});
    EXPECT_EQ(folder.FieldByName("image_id").AsString(), code(icon));
    std::array<std::uint8_t, 16> builtIn{};
    builtIn[15] = 4;
    auto& mailRow = ServerRows(
        "GetRecords", {Variant(db), Variant(std::string()), Variant(0), Variant(mailId), Variant::Null()});
    EXPECT_EQ(mailRow.FieldByName("image_id").AsString(), code(builtIn));
    // The earlier check covered extracted attachments. At the end of the test the folder must
    // still be empty.
    EXPECT_TRUE(std::filesystem::is_empty(TempFolder())) << "the icon files are wiped";
}

TEST_F(ExchangeTest, SisterCopyWithoutTheOptionsTakesNoBindingsAndNoFiles)
{
    WriteSisterDb();
    std::string message;
    // The three boxes are ticked when the options page opens, so one click on each turns it off.
    ASSERT_NO_FATAL_FAILURE(ImportSister("correct horse", message, [](TImportForm& f) {
        test::ClickCheckBox(f.cbImportFormFill);
        test::ClickCheckBox(f.cbImportFiles);
        test::ClickCheckBox(f.cbImportUsers);
    }));
    // The same source as in the previous test, but without the line for files.
    EXPECT_EQ(message, "The import is complete.\n\nRecords: 3\nFolders: 3");
    const std::string db = DatabaseId("Family vault");
    ASSERT_FALSE(db.empty());
    auto& top = ServerRows("GetRecords",
                           {Variant(db), Variant(std::string()), Variant(0), Variant(), Variant::Null()});
    ASSERT_TRUE(top.Locate("record_title", Variant(std::string("mail"))));
    const std::string mailId = top.FieldByName("record_id").AsString();
    // The attachment and the binding exist in the source, as the previous test shows, so zero rows
    // here come from the options.
    EXPECT_EQ(ServerRows("GetFormFillData", {Variant(db), Variant(mailId)}).RecordCount(), 0);
    EXPECT_EQ(ServerRows("GetFiles", {Variant(db), Variant(mailId)}).RecordCount(), 0);
}

TEST_F(ExchangeTest, SisterAccountsArriveWithAccessMembershipsAndTheirPermissions)
{
    // Besides the default account and the reader: a group the reader belongs to, a Windows user
    // whose SID is no SID, and a Windows user known to the server by name only.
    WriteSisterDb([](test::WDb& w) {
        test::WUser team;
        team.Id = test::G(3);
        team.Name = "Team";
        team.Kind = 3;
        team.Description = "The team";
        team.Related = {test::G(2)}; // the reader, read before it
        w.Users.push_back(team);
        test::WUser bogus;
        bogus.Id = test::G(4);
        bogus.Name = "DOMAIN\\bogus";
        bogus.Kind = 1;
        // The length is given because the value holds a zero byte, at which a plain C string would
        // stop.
        bogus.Ref = std::string("\x01\x05\x00", 3); // claims five sub-authorities, holds none
        w.Users.push_back(bogus);
        test::WUser known;
        known.Id = test::G(5);
        known.Name = "alice";
        known.Kind = 1;
        // Eight bytes of header and one sub-authority of four make 12, so this SID holds what it
        // claims, unlike the one above.
        known.Ref = std::string("\x01\x01\x00\x00\x00\x00\x00\x05\x15\x00\x00\x00", 12);
        w.Users.push_back(known);
    });
    std::string message;
    ASSERT_NO_FATAL_FAILURE(ImportSister("correct horse", message, [](TImportForm& f) {
        EXPECT_TRUE(f.cbImportUsers->isEnabled()) << "a system administrator, and more than one account";
        EXPECT_TRUE(f.cbImportUsers->isChecked());
    }));
    // Only the beginning is compared, so further lines of the message do not matter to this test.
    EXPECT_EQ(message.rfind("The import is complete.", 0), 0u) << message;
    const std::string db = DatabaseId("Family vault");
    ASSERT_FALSE(db.empty());
    // The accounts: the default account and the skipped Windows users are not created; the new
    // password account is disabled.
    std::map<std::string, std::pair<std::string, int>> accounts; // name -> id, options
    // Collected by name because the server assigns its own ids, which the checks on rights and
    // memberships need later.
    auto& all = ServerRows("GetAllUsers", {});
    for (all.First(); !all.Eof(); all.Next())
        accounts[all.FieldByName("user_name").AsString()] = {all.FieldByName("user_id").AsString(),
                                                             all.FieldByName("options").AsInteger()};
    EXPECT_FALSE(accounts.count("Admin"));
    EXPECT_FALSE(accounts.count("DOMAIN\\bogus"));
    ASSERT_TRUE(accounts.count("Reader") && accounts.count("Team"));
    EXPECT_EQ(accounts["Reader"].second, 2);
    EXPECT_EQ(accounts["Team"].second, 1);
    const std::string reader = accounts["Reader"].first, team = accounts["Team"].first;
    // Each may open the new database.
    for (const std::string& id : {reader, team}) {
        // An account can have several rights, so the rows are searched for one that grants 100
        // with action 1 on this very database.
        bool access = false;
        auto& rights = ServerRows("GetUserRights", {Variant(id)});
        for (rights.First(); !rights.Eof(); rights.Next())
            access |= rights.FieldByName("object_id").AsString() == db &&
                      rights.FieldByName("permission_id").AsInteger() == 100 &&
                      rights.FieldByName("action").AsInteger() == 1;
        EXPECT_TRUE(access) << id;
    }
    // The reader is a member of the team.
    auto& members = ServerRows("GetUserGroups", {Variant::Null(), Variant(team)});
    ASSERT_EQ(members.RecordCount(), 1);
    EXPECT_EQ(members.FieldByName("user_id").AsString(), reader);
    // The record's own permissions: the reader's "V" is "View protected fields", allowed.
    const test::Guid g = test::G(0x31);
    // The server is asked with the code of the id the record had in the source, so this check
    // relies on the copy keeping record ids.
    const std::string mail = GuidToCode(std::span<const std::uint8_t, 16>(g.data(), 16));
    std::set<std::pair<int, int>> granted;
    auto& perms = ServerRows("GetPermissions", {Variant(db), Variant(mail), Variant::Null()});
    for (perms.First(); !perms.Eof(); perms.Next())
        if (perms.FieldByName("user_id").AsString() == reader &&
            perms.FieldByName("rec_id").AsString() != "*")
            granted.insert(
                {perms.FieldByName("permission_id").AsInteger(), perms.FieldByName("action").AsInteger()});
    EXPECT_EQ(granted, (std::set<std::pair<int, int>>{{114, 1}}));
}

TEST_F(ExchangeTest, SisterCopyThatFailsHalfWaySaysWhatWasStored)
{
    WriteSisterDb();
    // Refuses one call that stores folders, which leaves the steps before it untouched.
    peer->Control().Call("Peer.SetFault", {Variant("ApplyFolders"), Variant("refuse:Database is busy.*1")});
    std::string message;
    ASSERT_NO_FATAL_FAILURE(ImportSister("correct horse", message));
    // The one stored record is "mail" at the database level, which goes to the server before the
    // first folder. The message names the folder at which the copy stopped.
    EXPECT_EQ(message,
              "Database is busy.\n\nThe import stopped at folder 'Work \xC3\xA9'. Stored before it stopped: "
              "records: 1; folders: 0.");
    const std::string db = DatabaseId("Family vault");
    ASSERT_FALSE(db.empty()) << "the new database stays with what was stored";
    EXPECT_EQ(RecordLines(db, ""), std::vector<std::string>{"mail"});
}

TEST_F(ExchangeTest, FreeEditionDatabaseArrivesWithoutItsFiles)
{
    test::WDb w = test::StandardDb(330, 0);
    // The signature is all that separates this file from the standard database. "Personal" is not
    // added here, so the expected result is two records and two folders.
    w.Signature = kLumaraSignature;
    std::filesystem::create_directories(dir / "lum");
    test::WriteFile(dir, "lum/LUMBase.dat", test::WriteDb(w));
    std::string message;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TImportForm&>(d);
        QTest::mouseClick(f.rbImpLUM, Qt::LeftButton, {}, QPoint(6, f.rbImpLUM->height() / 2));
        QTest::mouseClick(f.btNext, Qt::LeftButton);
        EXPECT_EQ(f.pgChooseSekvarDB->windowTitle().toStdString(), "Choose a Lumara database");
        TypeInto(f.edSekvarDbPath, (dir / "lum").string());
        ASSERT_EQ(f.lstDatabases->count(), 1);
        EXPECT_EQ(f.lstDatabases->item(0)->text().toStdString(), "Family vault");
        // The password page follows directly, and from there Next runs the import with no options
        // page in between. That is why the message is queued right after the password.
        QTest::mouseClick(f.btNext, Qt::LeftButton);
        EXPECT_EQ(f.pgOpenDB->windowTitle().toStdString(), "Open Lumara database");
        TypeInto(f.edDbPassword, "correct horse");
        AnswerMessage(message, "OK");
        QTest::mouseClick(f.btNext, Qt::LeftButton);
    });
    Choose(form->miDatabase, form->acImport);
    EXPECT_EQ(message, "The import is complete.\n\nRecords: 2\nFolders: 2");
    const std::string db = DatabaseId("Family vault");
    ASSERT_FALSE(db.empty());
    auto& top = ServerRows("GetRecords",
                           {Variant(db), Variant(std::string()), Variant(0), Variant(), Variant::Null()});
    ASSERT_TRUE(top.Locate("record_title", Variant(std::string("mail"))));
    // The same standard database brings one file when it is copied from the sister program, so no
    // file here shows the difference between the two sources.
    EXPECT_EQ(
        ServerRows("GetFiles", {Variant(db), Variant(top.FieldByName("record_id").AsString())}).RecordCount(),
        0);
}

TEST_F(ExchangeTest, WizardPagesScreenshot)
{
    Click(Find("Servers"));
    const std::string file = (dir / "hosts.csv").string();
    WriteFile(file, "Title;Host;Password\r\nRouter;10.0.0.1;r0ut\r\nSwitch;10.0.0.2;sw\r\n");
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TImportForm&>(d);
        // Keeps pictures of both pages for viewing and compares nothing. The test passes as long
        // as the wizard opens, moves on and closes.
        test::KeepScreenshot(f.grab(), "import-wizard-source.png");
        QTest::mouseClick(f.btNext, Qt::LeftButton);
        TypeInto(f.edImportFile, file);
        test::KeepScreenshot(f.grab(), "import-wizard-file.png");
        // Cancelled before Done, so nothing is sent to the server and no message has to be
        // answered.
        QTest::mouseClick(f.btCancel, Qt::LeftButton);
    });
    Choose(form->miDatabase, form->acImport);
}

} // namespace
} // namespace kastelo
