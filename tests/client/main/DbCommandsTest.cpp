// The database and folder commands as a user runs them, against kastelo-peer --session --sample.
#include "client/app/DMImages.h"
#include "client/app/ImageSelector.h"
#include "client/editor/FieldsSetup.h"
#include "client/editor/FolderProps.h"
#include "client/forms/DBEdit.h"
#include "client/main/DbProps.h"
#include "core/common/Guids.h"
#include "core/rpc/ngVariantStream.h"
#include "platform/db/ApplyDelta.h"
#include "platform/vcl/ImageList.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/support/ErrorText.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

using test::PlainLines;

// The refusal text that the tests compare whole, both in message boxes and in exceptions.
constexpr const char* NoPermission = "You have no permissions to perform this operation.";

// The tests drive the real window through clicks, keys and menus, then check three things
// separately: the tree node, the row the server now holds, and the calls the peer recorded. The
// helpers here queue the dialog answers and read the server side.
class DbCommandsTest : public test::MainWindowFixture
{
protected:
    // Answers the next database dialog: the name typed over the old one (unless null) and the
    // private box set (unless -1); what the dialog showed is kept.
    struct TShown {
        // Stays false when no dialog came up, in which case the other members hold only their
        // start values.
        bool Opened = false;
        std::string Title, Name, BoxText;
        bool Ticked = false, BoxEnabled = false;
    };
    // Must be called before the command that opens the dialog, because that command does not
    // return until the modal dialog is closed. The answer writes through the reference later, so
    // shown has to outlive the dialog. With ok false the values are still entered, but Cancel is
    // pressed.
    void AnswerDbProps(TShown& shown, const char* name, int tick, bool ok = true)
    {
        vcl::TModalSeam::AnswerNext([&shown, name, tick, ok](QDialog& d) {
            // The cast to a reference throws if a different dialog comes up, so an unexpected
            // dialog cannot be answered by mistake.
            auto& f = dynamic_cast<TDbPropsForm&>(d);
            // What the dialog offers is copied before anything is typed or clicked, so the members
            // describe its opening state and not the user's answer.
            shown.Opened = true;
            shown.Title = f.windowTitle().toStdString();
            shown.Name = f.edDbName->text().toStdString();
            shown.BoxText = f.cbPrivateDb->text().toStdString();
            shown.Ticked = f.cbPrivateDb->isChecked();
            shown.BoxEnabled = f.cbPrivateDb->isEnabled();
            if (name) {
                f.edDbName->setFocus();
                f.edDbName->selectAll();
                // Backspace removes the selected old name. For an empty new name keyClicks sends
                // no key at all, so the old text would otherwise remain.
                QTest::keyClick(f.edDbName, Qt::Key_Backspace);
                QTest::keyClicks(f.edDbName, name);
            }
            // A click toggles the box, so it is sent only when the current state differs from the
            // wanted one: tick 1 on a box already ticked does nothing.
            if (tick >= 0 && f.cbPrivateDb->isChecked() != (tick == 1)) test::ClickCheckBox(f.cbPrivateDb);
            QTest::mouseClick(ok ? f.btOk : f.btCancel, Qt::LeftButton);
        });
    }
    // The server's row of a database by name (false when it has none).
    bool ServerDatabase(const std::string& name, int* options = nullptr, std::string* id = nullptr)
    {
        // The rows are fetched from the server on each call, so the answer does not depend on what
        // the tree shows.
        auto& d = ServerRows("GetDatabases", {Variant(std::string())});
        if (!d.Locate("db_name", Variant(name))) return false;
        // The outputs are filled only when the row exists. After a false result they keep their
        // former values, so callers assert the result before they use them.
        if (options) *options = d.FieldByName("options").AsInteger();
        if (id) *id = d.FieldByName("db_id").AsString();
        return true;
    }
    // Creates a database with these options through a call of its own (not through the window).
    std::string CreateDatabase(const std::string& name, int options)
    {
        // A dataset of its own takes the current rows and one appended row; its delta then carries
        // just that insert.
        TClientDataSet d;
        d.SetData(MainClient().Call("GetDatabases", {Variant(std::string())}));
        d.Append();
        d.FieldByName("db_id").SetAsString("-");
        d.FieldByName("db_name").SetAsString(name);
        d.FieldByName("options").SetAsInteger(options);
        // Post ends the editing of the new row and enters it in the change log from which Delta is
        // taken.
        d.Post();
        return VarToStr(MainClient().Call("ApplyDatabases", {d.Delta(), Variant(std::string())}));
    }
    // The changes of the delta that the n-th call of a method carried as parameter Index.
    std::vector<TUpdateKind> DeltaKinds(const std::string& method, size_t n, size_t index)
    {
        const auto calls = peer->CallsOf(method);
        // Both n and index count from 0. A call or parameter that does not exist gives an empty
        // list, so the comparison in the test fails instead of reading past the end.
        if (n >= calls.size()) return {};
        const auto params = ngArrayItems(calls[n].Params);
        if (index >= params.size()) return {};
        const TDeltaReader r(params[index]);
        std::vector<TUpdateKind> kinds;
        // One entry for each change in the delta. Comparing with a list of one kind therefore also
        // proves that no second change travelled with it.
        for (int i = 0; i < r.Count(); ++i)
            kinds.push_back(r.UpdateKind(i));
        return kinds;
    }
    std::string FolderName(const std::string& db, const std::string& id)
    {
        // The folder is asked for by its id in the third parameter, with the second left null. No
        // row gives an empty string, which is how the tests see that a folder is gone.
        auto& f = ServerRows("GetFolders", {Variant(db), Variant(), Variant(id)});
        return f.IsEmpty() ? std::string() : f.FieldByName("folder_name").AsString();
    }
};

// One database goes through its whole life here. The steps build on each other: the node found
// after the creation is used to the end, and the indexes 0, 1 and 2 into the ApplyDatabases calls
// stand for the insert, the rename and the delete.
TEST_F(DbCommandsTest, ADatabaseIsCreatedRenamedMadePrivateAndDeleted)
{
    LogOnAs("alice", "alice-pass");
    Click(Find("Main database"));

    // Database > Create database...
    TShown shown;
    AnswerDbProps(shown, "Team vault", 0);
    Choose(form->miDatabase, form->acNewDatabase);
    ASSERT_TRUE(shown.Opened);
    EXPECT_EQ(shown.Title, "New database");
    EXPECT_EQ(shown.Name, "");
    EXPECT_EQ(shown.BoxText, "Private database");
    EXPECT_TRUE(shown.BoxEnabled);
    TFolderNode* vault = Find("Team vault");
    ASSERT_NE(vault, nullptr) << "the node is added in place";
    EXPECT_EQ(vault->parent(), nullptr) << "a top-level database with one server, not among abandoned ones";
    EXPECT_EQ(Tree()->currentItem(), vault);
    EXPECT_TRUE(vault->isExpanded());
    EXPECT_EQ(vault->D.ImageIndex, TfrmFolders::ImgDb);
    EXPECT_EQ(form->panRight->currentWidget(), form->frmRecords) << "its records are loaded at once";
    // Starts at -1 so that the 0 expected below must have come from the server's row.
    int options = -1;
    std::string id;
    ASSERT_TRUE(ServerDatabase("Team vault", &options, &id));
    EXPECT_EQ(vault->D.DbId, id) << "the node carries the id the server gave";
    EXPECT_EQ(options, 0);
    ASSERT_EQ(peer->CallsOf("ApplyDatabases").size(), 1u);
    EXPECT_EQ(DeltaKinds("ApplyDatabases", 0, 0), std::vector<TUpdateKind>{TUpdateKind::ukInsert});
    EXPECT_EQ(VarToStr(ngArrayItems(peer->CallsOf("ApplyDatabases")[0].Params)[1]), "");

    // Properties... from the tree's pop-up menu: renamed and made private.
    AnswerDbProps(shown = {}, "Team safe", 1);
    // The general Properties command is used on a database node; the caption checked below shows
    // that it leads to the database dialog and not to the folder one.
    ChooseFromTreeMenu(form->acProperties);
    ASSERT_TRUE(shown.Opened);
    EXPECT_EQ(shown.Title, "Database properties");
    EXPECT_EQ(shown.Name, "Team vault");
    EXPECT_FALSE(shown.Ticked);
    EXPECT_EQ(Find("Team vault"), nullptr);
    // Comparing the pointers shows that the node was updated and not replaced, so vault stays
    // usable in the steps below.
    ASSERT_EQ(Find("Team safe"), vault) << "the same node, filled again";
    EXPECT_TRUE(vault->D.IsPrivate);
    EXPECT_EQ(vault->D.ImageIndex, TfrmFolders::ImgPrivateDb);
    ASSERT_TRUE(ServerDatabase("Team safe", &options));
    // Ticking the box turned the options from 0 into 1, which is bit 0.
    EXPECT_EQ(options, 1);
    EXPECT_EQ(DeltaKinds("ApplyDatabases", 1, 0), std::vector<TUpdateKind>{TUpdateKind::ukModify});

    // Cancel changes nothing and sends nothing.
    AnswerDbProps(shown = {}, "Other name", 0, false);
    // The answer types a new name and unticks the box before it presses Cancel, so there are real
    // edits to throw away.
    Choose(form->miDatabase, form->acDbProps);
    // The box opens ticked because the private state saved in the step before is read back.
    EXPECT_TRUE(shown.Ticked);
    EXPECT_EQ(vault->D.Name, "Team safe");
    // Still the two calls of the creation and the rename.
    EXPECT_EQ(peer->CallsOf("ApplyDatabases").size(), 2u);

    // Delete: a private database needs the box ticked; Yes alone does nothing.
    Click(vault);
    std::string question;
    // One answer is enough here: with the box unticked, Yes ends the command before the second
    // question is asked.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        question = PlainLines(test::MessageText(d));
        auto* box = d.findChild<QCheckBox*>("CheckBox");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(), "I am sure I want do delete this PRIVATE database");
        EXPECT_FALSE(box->isChecked());
        test::ClickButton(d, "Yes");
    });
    QTest::keyClick(Tree(), Qt::Key_Delete);
    EXPECT_EQ(question, "Are you sure you want to delete database 'Team safe'?");
    EXPECT_EQ(Find("Team safe"), vault);
    EXPECT_EQ(peer->CallsOf("ApplyDatabases").size(), 2u) << "nothing was sent";

    // Ticked and Yes, then the second question.
    std::string second;
    Click(vault);
    // Answers are used in the order they are queued, so the box with the tick comes first and the
    // plain question second.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* box = d.findChild<QCheckBox*>("CheckBox");
        test::ClickCheckBox(box);
        EXPECT_TRUE(box->isChecked());
        test::ClickButton(d, "Yes");
    });
    AnswerMessage(second, "Yes");
    QTest::keyClick(Tree(), Qt::Key_Delete);
    EXPECT_EQ(second, "ALL DATA IN THE DATABASE WILL BE LOST\nContinue the deletion?");
    EXPECT_EQ(Find("Team safe"), nullptr);
    // The tree and the server are checked separately, since a node could vanish while its database
    // remained.
    EXPECT_FALSE(ServerDatabase("Team safe"));
    EXPECT_EQ(DeltaKinds("ApplyDatabases", 2, 0), std::vector<TUpdateKind>{TUpdateKind::ukDelete});
    EXPECT_NE(Tree()->currentItem(), nullptr) << "a neighbour takes the focus";
}

TEST_F(DbCommandsTest, DeletingAnOrdinaryDatabaseAsksTwiceAndNoKeepsIt)
{
    LogOnAs("alice", "alice-pass");
    TFolderNode* archive = Find("Archive");
    // The folder below has to be visible before it can be clicked.
    archive->setExpanded(true);
    Click(Find("Old accounts"));
    // Database > Delete database acts on the database of the focused folder.
    std::string first, second;
    // Archive is not private, so its first question has no box to tick, and two plain answers
    // cover both questions.
    AnswerMessage(first, "Yes");
    AnswerMessage(second, "No");
    Choose(form->miDatabase, form->acDeleteDatabase);
    EXPECT_EQ(first, "Are you sure you want to delete database 'Archive'?");
    EXPECT_EQ(second, "ALL DATA IN THE DATABASE WILL BE LOST\nContinue the deletion?");
    EXPECT_NE(Find("Archive"), nullptr);
    // A No to the second question ends the command before anything goes to the server.
    EXPECT_TRUE(peer->CallsOf("ApplyDatabases").empty());

    AnswerMessage(first, "Yes");
    AnswerMessage(second, "Yes");
    // No click is needed before the second run: the No left the focus on "Old accounts", and the
    // command finds its database from there.
    Choose(form->miDatabase, form->acDeleteDatabase);
    EXPECT_EQ(Find("Archive"), nullptr);
    EXPECT_EQ(Find("Old accounts"), nullptr);
    EXPECT_FALSE(ServerDatabase("Archive"));
}

TEST_F(DbCommandsTest, ThePrivateBoxChangesOnlyBitZeroAndAHomeDatabaseStaysPrivate)
{
    LogOnAs("alice", "alice-pass");
    // Databases whose options carry a bit the window does not know (4), one of them a home database.
    CreateDatabase("Flags", 4);
    // 4 | 2 | 1 makes 7: the unknown bit 2, the home bit 1 and the private bit 0.
    CreateDatabase("Home", 4 | 2 | 1);
    // These databases were created without the window's knowledge, so the tree has to be loaded
    // again before their nodes can be found.
    form->RefreshViews(7);

    Click(Find("Flags"));
    TShown shown;
    // The null name leaves the edit box alone, so the tick is the one change: 4 | 1 gives 5.
    AnswerDbProps(shown, nullptr, 1);
    Choose(form->miDatabase, form->acDbProps);
    EXPECT_FALSE(shown.Ticked);
    int options = -1;
    ASSERT_TRUE(ServerDatabase("Flags", &options));
    EXPECT_EQ(options, 5) << "bit 0 set, bit 2 kept";
    // The box opens ticked because of the 5 stored above; unticking it takes 1 away again and
    // leaves 4.
    AnswerDbProps(shown = {}, nullptr, 0);
    Choose(form->miDatabase, form->acDbProps);
    EXPECT_TRUE(shown.Ticked);
    ASSERT_TRUE(ServerDatabase("Flags", &options));
    EXPECT_EQ(options, 4) << "bit 0 cleared, bit 2 kept";

    // A home database: the box reads "Home database", ticked and disabled; a rename keeps every bit.
    Click(Find("Home"));
    // The box is disabled for a home database, so -1 leaves it alone and only the name is changed.
    AnswerDbProps(shown = {}, "My home", -1);
    Choose(form->miDatabase, form->acDbProps);
    EXPECT_EQ(shown.BoxText, "Home database");
    EXPECT_TRUE(shown.Ticked);
    EXPECT_FALSE(shown.BoxEnabled);
    ASSERT_TRUE(ServerDatabase("My home", &options));
    // All three bits are still set after the rename: 4 + 2 + 1.
    EXPECT_EQ(options, 7);
    ASSERT_NE(Find("My home"), nullptr);
    EXPECT_TRUE(Find("My home")->D.IsHome);
    EXPECT_EQ(Find("My home")->D.ImageIndex, TfrmFolders::ImgHomeDb);
}

TEST_F(DbCommandsTest, AFailedApplyShowsTheErrorAndTheDialogAgainWithTheUsersValues)
{
    LogOnAs("alice", "alice-pass");
    Click(Find("Main database"));
    TShown first, again;
    std::string error;
    // The server refuses the first apply.
    peer->Control().Call("Peer.SetFault", {Variant("ApplyDatabases"), Variant("refuse:Database is busy.*1")});
    // Three answers are queued in the order the user meets them: the dialog, the error message,
    // and the dialog again.
    AnswerDbProps(first, "Projects", 1);
    AnswerMessage(error, "OK");
    // The second dialog gets a plain OK with nothing typed or ticked, so what reaches the server
    // comes from the values kept from the first attempt.
    AnswerDbProps(again, nullptr, -1);
    Choose(form->miDatabase, form->acNewDatabase);
    EXPECT_EQ(error, "Database is busy.");
    ASSERT_TRUE(again.Opened);
    EXPECT_EQ(again.Title, "New database");
    EXPECT_EQ(again.Name, "Projects") << "the dialog comes back with what the user typed";
    EXPECT_TRUE(again.Ticked);
    // The peer records the refused call as well, so the retry is the call at index 1.
    ASSERT_EQ(peer->CallsOf("ApplyDatabases").size(), 2u);
    EXPECT_EQ(DeltaKinds("ApplyDatabases", 1, 0), std::vector<TUpdateKind>{TUpdateKind::ukInsert})
        << "the second OK sends one change, not two";
    int options = -1;
    // The fault was set for one call, so the retry goes through and the row exists with the
    // private bit set.
    ASSERT_TRUE(ServerDatabase("Projects", &options));
    EXPECT_EQ(options, 1);
    ASSERT_NE(Find("Projects"), nullptr);
    EXPECT_TRUE(Find("Projects")->D.IsPrivate);
}

TEST_F(DbCommandsTest, CtrlWithDatabasePropertiesRepairsTheDatabase)
{
    LogOnAs("alice", "alice-pass");
    TFolderNode* db = Find("Main database");
    Click(db);
    std::string text;
    AnswerMessage(text, "OK");
    // The same command opens the properties dialog when Ctrl is not held; here the first thing to
    // appear is the message with the result.
    Choose(form->miDatabase, form->acDbProps, Qt::ControlModifier);
    EXPECT_EQ(text, "Database repair complete.\n\nNo problems have found.");
    ASSERT_EQ(peer->CallsOf("RepairDB").size(), 1u);
    EXPECT_EQ(VarToStr(ngArrayItems(peer->CallsOf("RepairDB")[0].Params)[0]), db->D.DbId);
    // The Ctrl path sends no database change of its own, only the repair call.
    EXPECT_TRUE(peer->CallsOf("ApplyDatabases").empty());

    // A folder whose parent is gone: the repair moves it to the top and the tree is refreshed.
    peer->Control().Call("Peer.Model.AddFolder",
                         {Variant(db->D.DbId), Variant(GuidToCode(NewGuid())), Variant(GuidToCode(NewGuid())),
                          Variant(std::string("Lost and found")), Variant()});
    db->setExpanded(true);
    // The folder was put straight into the server's data under a parent id made up on the spot, so
    // the expanded database shows no trace of it yet.
    EXPECT_EQ(Find("Lost and found"), nullptr);
    Click(Find("Main database"));
    AnswerMessage(text, "OK");
    Choose(form->miDatabase, form->acDbProps, Qt::ControlModifier);
    EXPECT_EQ(text,
              "Database repair complete.\n\nFolder 'Lost and found': the parent folder was missing; moved to "
              "the top level.");
    // The node is looked up by name after the refresh, which works whether or not the refresh kept
    // the former node objects.
    TFolderNode* lost = Find("Lost and found");
    ASSERT_NE(lost, nullptr) << "the refresh shows the repaired folder";
    EXPECT_EQ(TfrmFolders::Node(lost->parent())->D.Name, "Main database");

    // The next repair finds nothing.
    Click(Find("Main database"));
    AnswerMessage(text, "OK");
    Choose(form->miDatabase, form->acDbProps, Qt::ControlModifier);
    // The clean result shows that the first repair was stored on the server and not merely
    // displayed.
    EXPECT_EQ(text, "Database repair complete.\n\nNo problems have found.");
}

TEST_F(DbCommandsTest, AFolderIsCreatedRenamedAndDeleted)
{
    LogOnAs("alice", "alice-pass");
    TFolderNode* db = Find("Main database");
    Click(db);
    const std::string dbId = db->D.DbId;

    // Edit > New folder: the server's name, edited in place.
    Choose(form->miEdit, form->acNewFolder);
    ASSERT_EQ(peer->CallsOf("GetNewFolderName").size(), 1u);
    const auto p = ngArrayItems(peer->CallsOf("GetNewFolderName")[0].Params);
    // The parameters are the database, the parent folder and the name to start from; the server
    // answers with a name that is free at that place.
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(VarToStr(p[0]), dbId);
    EXPECT_EQ(VarToStr(p[1]), "") << "a top-level folder: no parent folder";
    EXPECT_EQ(VarToStr(p[2]), "New folder");
    // While a name is edited in place, Qt keeps the line edit as a descendant of the tree, so
    // findChild reaches it.
    auto* editor = Tree()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr) << "the new node's name is being edited";
    EXPECT_EQ(editor->text().toStdString(), "New folder");
    QTest::keyClick(editor, Qt::Key_Return);
    // Qt's item delegate commits the text after Return through a queued call. Without this the
    // checks below would run before the folder is saved.
    QCoreApplication::processEvents();
    TFolderNode* first = Find("New folder");
    ASSERT_NE(first, nullptr);
    // A new row starts with the id "-", as in CreateDatabase, so any other value shows that the
    // node took over an id from the server.
    EXPECT_NE(first->D.FolderId, "-");
    EXPECT_EQ(FolderName(dbId, first->D.FolderId), "New folder");
    // The closed editor is deleted later by an event that processEvents need not deliver here. It
    // is forced now, or the next findChild could return the old editor.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A second one below the database gets a name the server made unique.
    Click(db);
    Choose(form->miEdit, form->acNewFolder);
    editor = Tree()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    // "New folder" is taken by the first one, so the server's next free name is "New folder (2)".
    EXPECT_EQ(editor->text().toStdString(), "New folder (2)");
    editor->selectAll();
    QTest::keyClicks(editor, "Projects");
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    TFolderNode* projects = Find("Projects");
    ASSERT_NE(projects, nullptr);
    EXPECT_EQ(FolderName(dbId, projects->D.FolderId), "Projects");

    // Properties... (Alt+Enter) renames it and picks nothing else.
    Click(projects);
    bool opened = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TFolderPropsForm&>(d);
        opened = true;
        EXPECT_EQ(f.windowTitle().toStdString(), "Folder properties");
        EXPECT_EQ(f.edFolderName->text().toStdString(), "Projects");
        f.edFolderName->setFocus();
        f.edFolderName->selectAll();
        // Typing replaces the selected text, so no Backspace is needed for a name that is not
        // empty.
        QTest::keyClicks(f.edFolderName, "Projects 2026");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    QTest::keyClick(Tree(), Qt::Key_Return, Qt::AltModifier);
    ASSERT_TRUE(opened);
    EXPECT_EQ(projects->D.Name, "Projects 2026");
    // The node's own data and the text the tree draws are compared separately, since one could
    // change without the other.
    EXPECT_EQ(projects->data(0, Qt::DisplayRole).toString().toStdString(), "Projects 2026");
    EXPECT_EQ(FolderName(dbId, projects->D.FolderId), "Projects 2026");
    // Two creations and this rename make three. The typed name "Projects" therefore went out
    // together with its new folder and not as a rename of its own.
    ASSERT_EQ(peer->CallsOf("ApplyFolders").size(), 3u);
    // The folder changes travel as parameter 1, after the database id.
    EXPECT_EQ(DeltaKinds("ApplyFolders", 2, 1), std::vector<TUpdateKind>{TUpdateKind::ukModify});

    // Delete: No keeps it; Yes removes it on the server and in the tree.
    std::string question;
    Click(projects);
    AnswerMessage(question, "No");
    QTest::keyClick(Tree(), Qt::Key_Delete);
    EXPECT_EQ(question, "Are you sure you want to delete folder 'Projects 2026'?");
    EXPECT_EQ(Find("Projects 2026"), projects);
    EXPECT_EQ(peer->CallsOf("ApplyFolders").size(), 3u);
    // The id is copied first, because the node must not be used once the delete has removed it
    // from the tree.
    const std::string projectsId = projects->D.FolderId;
    Click(projects);
    AnswerMessage(question, "Yes");
    QTest::keyClick(Tree(), Qt::Key_Delete);
    EXPECT_EQ(Find("Projects 2026"), nullptr);
    // An empty name means that the server returned no row for this id.
    EXPECT_EQ(FolderName(dbId, projectsId), "");
    const auto call = ngArrayItems(peer->CallsOf("ApplyFolders").back().Params);
    ASSERT_EQ(call.size(), 4u);
    EXPECT_EQ(VarToStr(call[0]), dbId);
    EXPECT_EQ(DeltaKinds("ApplyFolders", 3, 1), std::vector<TUpdateKind>{TUpdateKind::ukDelete});
    EXPECT_FALSE(VarToBool(call[2]));
    EXPECT_TRUE(VarIsNull(call[3]));
    EXPECT_FALSE(form->frmFolders->cdsFolders.Active()) << "the scratch dataset is emptied";
}

TEST_F(DbCommandsTest, AFolderTakesTheImagePickedInItsProperties)
{
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    TFolderNode* servers = Find("Servers");
    Click(servers);
    // The folder has to start with the plain image, or the last checks could pass without a pick.
    ASSERT_EQ(servers->D.ImageIndex, TfrmFolders::ImgFolder);
    // The pop-up with the images belongs to this shared module and not to the dialog, so the test
    // reaches it from here.
    TDMImages& images = dm->Images();
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TFolderPropsForm&>(d);
        EXPECT_EQ(f.ImageSelector->ShownIndex(), TfrmFolders::ImgFolder);
        QTest::mouseClick(f.ImageSelector, Qt::LeftButton);
        ASSERT_TRUE(images.pmImages->isVisible());
        // The last cell: the database's last custom image (the first cell is the default image).
        const int last = images.ImagesSel->Count() - 1;
        ASSERT_GT(last, 0) << "the database has images of its own";
        // The cells run row by row. With 10 images in 4 columns, last is 9, which lies in row 9 /
        // 4 = 2 and column 9 % 4 = 1.
        const int columns = images.ImageSelector->Columns();
        QTest::mouseClick(images.ImageSelector, Qt::LeftButton, {},
                          images.ImageSelector->CellRect(last / columns, last % columns).center());
        // The pick must be held by the dialog's selector before OK, since it is what gets saved.
        EXPECT_FALSE(VarIsNull(f.ImageSelector->SelectedId));
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    });
    ChooseFromTreeMenu(form->acProperties);
    auto& row = ServerRows("GetFolders", {Variant(servers->D.DbId), Variant(), Variant(servers->D.FolderId)});
    ASSERT_FALSE(row.IsEmpty());
    const std::string image = row.FieldByName("image_id").AsString();
    EXPECT_FALSE(image.empty()) << "the picked image is stored";
    EXPECT_EQ(servers->D.ImageIndex, images.GetImageIndex(Variant(image), TfrmFolders::ImgFolder));
    // Needed besides the line above, which would also hold if both sides gave the plain folder
    // image.
    EXPECT_NE(servers->D.ImageIndex, TfrmFolders::ImgFolder);
    EXPECT_EQ(servers->D.Name, "Servers");
}

TEST_F(DbCommandsTest, ABlankFolderNameIsRefusedInTheDialogAndNothingIsSent)
{
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Click(Find("Servers"));
    std::string error;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TFolderPropsForm&>(d);
        f.edFolderName->setFocus();
        f.edFolderName->selectAll();
        // Two spaces make a name that is not empty but blank, so a test for an empty string alone
        // would let it through.
        QTest::keyClicks(f.edFolderName, "  ");
        // The message opens while the OK click below is still being handled, so its answer has to
        // be queued before that click.
        AnswerMessage(error, "OK");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
        EXPECT_TRUE(f.isVisible()) << "the dialog stays open";
        // The refused OK leaves the modal dialog running; without Cancel the command that opened
        // it would not return.
        QTest::mouseClick(f.btCancel, Qt::LeftButton);
    });
    ChooseFromTreeMenu(form->acProperties);
    EXPECT_EQ(error, "No folder name has been specified.");
    EXPECT_TRUE(peer->CallsOf("ApplyFolders").empty());
    EXPECT_EQ(Find("Servers")->D.Name, "Servers");
    // A dialog that was refused and then cancelled must leave no pending folder change behind.
    EXPECT_FALSE(form->frmFolders->cdsFolders.Active());
}

TEST_F(DbCommandsTest, AUserWithoutTheRightIsRefusedByTheServerAndSeesWhy)
{
    LogOnAs("bob", "bob-pass");
    TFolderNode* db = Find("Main database");
    Click(db);
    // The window offers none of these commands to him; each is run as it would be with a rights
    // cache that is out of date, so that the server's own check is what refuses it.
    auto force = [](vcl::TAction* a) {
        // The disabled state is checked first, as it is the window's own guard; the direct call
        // below then goes past it.
        EXPECT_FALSE(a->Enabled()) << a->Name() << " is offered to a user without the right";
        a->OnExecute(*a);
    };

    // Creating a database needs the general right 2: the dialog comes back after the refusal.
    TShown shown, again;
    std::string error;
    AnswerDbProps(shown, "Bob's own", 0);
    AnswerMessage(error, "OK");
    // The dialog returns with the user's values after the refusal. Cancel ends it here, since
    // another OK would send the same change again.
    AnswerDbProps(again, nullptr, -1, false);
    force(form->acNewDatabase);
    EXPECT_EQ(error, NoPermission);
    EXPECT_EQ(again.Name, "Bob's own");
    EXPECT_EQ(Find("Bob's own"), nullptr);
    EXPECT_FALSE(ServerDatabase("Bob's own"));

    // Renaming the database needs its owner.
    Click(db);
    AnswerDbProps(shown = {}, "Bob's main", -1);
    // The text is cleared before each new answer, so that an earlier refusal, which reads the
    // same, cannot satisfy the next check.
    AnswerMessage(error = {}, "OK");
    AnswerDbProps(again = {}, nullptr, -1, false);
    force(form->acDbProps);
    EXPECT_EQ(error, NoPermission);
    // The node must still show the stored name, although the user typed another one and pressed
    // OK.
    EXPECT_EQ(db->D.Name, "Main database");
    EXPECT_TRUE(ServerDatabase("Main database"));

    // Repair needs the owner too.
    EXPECT_FALSE(form->acDbProps->Enabled());
    // The method is called directly and its refusal is taken from the call, so no answer to a
    // message is queued.
    EXPECT_EQ(test::MessageOf([&] { form->RepairDatabase(); }), NoPermission);

    // Deleting a folder he may only read and change: refused, the node stays.
    db->setExpanded(true);
    // Mail lies two levels down, so both of its ancestors have to be open before it can be
    // clicked.
    Find("Web accounts")->setExpanded(true);
    TFolderNode* mail = Find("Mail");
    ASSERT_NE(mail, nullptr);
    Click(mail);
    std::string question;
    AnswerMessage(question, "Yes");
    AnswerMessage(error = {}, "OK");
    force(form->acDelete);
    EXPECT_EQ(question, "Are you sure you want to delete folder 'Mail'?");
    EXPECT_EQ(error, NoPermission);
    EXPECT_EQ(Find("Mail"), mail);
    EXPECT_FALSE(form->frmFolders->cdsFolders.Active()) << "the refused delete left no pending change";
    // The row is read from the server again, since the node that stayed proves nothing about the
    // stored folder.
    EXPECT_EQ(FolderName(mail->D.DbId, mail->D.FolderId), "Mail");

    // Deleting the database: refused after both questions.
    Click(db);
    // Both questions go into the same string, so the second overwrites the first; this test checks
    // neither and needs them only to get to the refusal.
    AnswerMessage(question, "Yes");
    AnswerMessage(question, "Yes");
    AnswerMessage(error = {}, "OK");
    force(form->acDeleteDatabase);
    EXPECT_EQ(error, NoPermission);
    EXPECT_EQ(Find("Main database"), db);
    EXPECT_TRUE(ServerDatabase("Main database"));
}

TEST_F(DbCommandsTest, CustomizeFieldsOfAnInheritingFolderAsksWhoseStructureToEdit)
{
    LogOnAs("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    TFolderNode* mail = Find("Mail");
    Click(mail);
    // A folder with a structure of its own has equal ids here. Different ids are what makes the
    // command ask whose structure is meant, so the test rests on this.
    ASSERT_NE(mail->D.FolderId, mail->D.FieldsFolderId) << "Mail inherits the structure of Web accounts";

    // Cancel: nothing is fetched.
    const size_t fieldsCalls = peer->CallsOf("GetFields").size();
    std::string question;
    AnswerMessage(question, "Cancel");
    ChooseFromTreeMenu(form->acCustomFields);
    EXPECT_EQ(question,
              "This folder inherits a fields structure from its parent (Web accounts).\nDo you wish "
              "to create an independent fields structure for this folder and all its "
              "children?\n\nPress Yes to create the independent fields structure for this folder and "
              "all its children.\nPress No to edit the parent folder structure.");
    // Compared with a count taken just before, because selecting folders can already have fetched
    // fields.
    EXPECT_EQ(peer->CallsOf("GetFields").size(), fieldsCalls);

    // No: the dialog edits the parent's structure, named in its caption; Cancel there sends nothing.
    AnswerMessage(question, "No");
    std::string caption;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TFieldsSetupForm&>(d);
        caption = f.windowTitle().toStdString();
        QTest::mouseClick(f.btCancel, Qt::LeftButton);
    });
    // The folder is still focused after the Cancel, so the same command is started from the Edit
    // menu without another click.
    Choose(form->miEdit, form->acCustomFields);
    EXPECT_NE(caption.find(" (Web accounts)"), std::string::npos) << caption;
    const auto calls = peer->CallsOf("GetFields");
    ASSERT_EQ(calls.size(), fieldsCalls + 1);
    // Parameter 1 names the folder whose structure is loaded: after No it is the one Mail inherits
    // from and not Mail itself.
    EXPECT_EQ(VarToStr(ngArrayItems(calls.back().Params)[1]), mail->D.FieldsFolderId);
    EXPECT_TRUE(peer->CallsOf("ApplyFields").empty());
}

TEST_F(DbCommandsTest, AFailedApplyOfTheFieldsIsShownAndTheViewsAreRefreshedAnyway)
{
    // Bob owns nothing: the server refuses the changed structure.
    LogOnAs("bob", "bob-pass");
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    TFolderNode* mail = Find("Mail");
    Click(mail);
    const std::string dbId = mail->D.DbId;
    // Counted before the command, so that any growth afterwards shows that the records were loaded
    // again.
    const size_t recordLoads = peer->CallsOf("GetRecords").size();
    std::string question, error;
    // Mail inherits its fields, so the question comes first; No leads to the structure of Web
    // accounts.
    AnswerMessage(question, "No");
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TFieldsSetupForm&>(d);
        QTreeWidgetItem* user = nullptr;
        // Nodes without data are passed over, and so are sections, so that a section of the same
        // name cannot be renamed instead of the field.
        for (auto* n : f.Nodes())
            if (f.NodeData(n) && !f.NodeData(n)->IsSection && f.NodeData(n)->Name == "User name") user = n;
        ASSERT_NE(user, nullptr);
        // Qt does not support exceptions that leave an event handler, so they are caught inside
        // the answer and reported as test failures.
        try {
            f.RenameNode(user, "Login");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        // Queued before the click on OK, because the refusal can be shown before that click
        // returns.
        AnswerMessage(error, "OK");
        try {
            QTest::mouseClick(f.btOk, Qt::LeftButton);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "OK raised: " << e.what();
            // After an exception the dialog could still be open; reject closes it so that the
            // command can return and the test can end.
            f.reject();
        }
    });
    // The window does not offer the command to him; run as with a rights cache that is out of date.
    EXPECT_FALSE(form->acCustomFields->Enabled());
    form->acCustomFields->OnExecute(*form->acCustomFields);
    EXPECT_FALSE(error.empty()) << "the refusal is shown";
    const auto calls = peer->CallsOf("ApplyFields");
    ASSERT_EQ(calls.size(), 1u);
    const auto params = ngArrayItems(calls[0].Params);
    // The three parameters are the database id, the changes of the fields and the changes of the
    // sections.
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(VarToStr(params[0]), dbId);
    EXPECT_EQ(DeltaKinds("ApplyFields", 0, 1), std::vector<TUpdateKind>{TUpdateKind::ukModify});
    EXPECT_TRUE(VarIsNull(params[2])) << "unchanged sections travel as Null";
    // The refresh must come even though the server refused the change. Only growth is required,
    // not a fixed number of loads.
    EXPECT_GT(peer->CallsOf("GetRecords").size(), recordLoads) << "the records were loaded again";
    ASSERT_NE(Find("Mail"), nullptr);
    // The node is looked up again by name instead of using mail, because the refresh may have
    // built the tree anew.
    EXPECT_EQ(form->frmFolders->CurrentNode(), Find("Mail")) << "the refreshed tree keeps the folder";
}

TEST_F(DbCommandsTest, TheAccessListOfADatabaseIsForAdministratorsOnly)
{
    LogOnAs("alice", "alice-pass");
    const std::string db = Find("Main database")->D.DbId;
    auto& list = ServerRows("GetDatabaseAccessList", {Variant(db)});
    std::vector<std::string> lines;
    // The lines keep the order in which the server sends the rows, so the comparison below checks
    // the order as well as the names.
    for (list.First(); !list.Eof(); list.Next())
        lines.push_back(list.FieldByName("user_name").AsString() + "/" +
                        list.FieldByName("full_name").AsString());
    EXPECT_EQ(lines, (std::vector<std::string>{"alice/Alice Admin", "bob/Bob Builder"}));
    // An unknown database must raise an error; an empty list would look like a database that
    // nobody can open.
    EXPECT_THROW(MainClient().Call("GetDatabaseAccessList", {Variant(std::string("no-such-db"))}),
                 std::exception);

    // A second connection is opened beside Alice's, so that Bob can ask for the same database id
    // that was read through hers.
    auto bob = ConnectAs("bob", "bob-pass");
    ASSERT_TRUE(bob->Client().IsConnected());
    TServerInfo& other = *bob;
    try {
        other.Client().Call("GetDatabaseAccessList", {Variant(db)});
        // Reached only when the call returned normally. ADD_FAILURE does not throw here by
        // default, so the handler below sees just the server's refusal, whose text it compares.
        ADD_FAILURE() << "bob is no administrator";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), NoPermission);
    }
    // Bob's connection is closed here, before the fixture and its peer are taken down.
    other.Client().SetConnected(false);
}

} // namespace
} // namespace kastelo
