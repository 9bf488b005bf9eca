// "Permissions..." on a database, folder or record, as an administrator uses it, against the
// stand-in, and what the rights then do for the user who got or lost them.
#include <QHeaderView>
#include <QSplitter>
#include <QTabWidget>
#include <QToolButton>
#include <fstream>
#include <sstream>

#include "admin/PermFrame.h"
#include "admin/Permissions.h"
#include "admin/SelectUser.h"
#include "core/rpc/ngClient.h"
#include "core/session/UserRights.h"
#include "core/ui/MsgForm.h"
#include "platform/db/FieldValues.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"

namespace kastelo
{
namespace
{

namespace fs = std::filesystem;

// Compared for equality with the text the user is shown and with the error of a refused call, so a
// change of wording, even of the full stop, fails the tests.
constexpr const char* NoPermission = "You have no permissions to perform this operation.";
constexpr const char* LastAdministrator =
    "The last system administrator cannot be deleted, disabled or lose the right \"System administrator\".";

using fields::Str;

class PermissionsTest : public test::MainWindowFixture
{
protected:
    // The sample, with the top-level folders of "Main database" keeping rows of their own (only
    // alice's), so that a user with database access sees none of them until given rights.
    void BeforeStart() override
    {
        // Without the flag peerArgs stays as it was and nothing is copied, so plain
        // PermissionsTest cases run on the unchanged sample.
        if (!ownTopFolders) return;
        // The edits below go to a copy under the test's own root, because the sample directory is
        // shared by the other tests and must stay as it is.
        const fs::path dir = env.Root() / "sample";
        fs::create_directories(dir);
        for (const auto& f : fs::directory_iterator(KASTELO_TEST_SAMPLE_DIR))
            fs::copy_file(f.path(), dir / f.path().filename(), fs::copy_options::overwrite_existing);
        std::ifstream in(dir / "folders.txt");
        std::stringstream out;
        for (std::string line; std::getline(in, line);) {
            // rfind with position 0 is a "starts with" test. The tab after the folder's key keeps
            // longer keys with the same beginning from matching. Only the text after the last tab
            // is replaced, so a line ending in "\t0" ends in "\t1" and its other columns stay.
            if (line.rfind("main\tweb\t", 0) == 0 || line.rfind("main\tservers\t", 0) == 0)
                line = line.substr(0, line.rfind('\t')) + "\t1";
            out << line << "\n";
        }
        in.close();
        std::ofstream(dir / "folders.txt") << out.str();
        // Bob's own rows on Mail go too: being listed on a folder gives access to it.
        std::ifstream rightsIn(dir / "rights.txt");
        std::stringstream rights;
        for (std::string line; std::getline(rightsIn, line);)
            if (line.rfind("bob\tmain\tmail\t", 0) != 0) rights << line << "\n";
        rightsIn.close();
        // Each of the two folders needs at least a row for alice now that the database's rows no
        // longer reach it, or she could not manage it in the tests.
        rights << "alice\tmain\tweb\t101\t1\nalice\tmain\tservers\t101\t1\n";
        std::ofstream(dir / "rights.txt") << rights.str();
        // And a private database nobody can open.
        if (withVault) std::ofstream(dir / "databases.txt", std::ios::app) << "vault\tVault\t1\n";
        peerArgs = {"--sample-dir", dir.string()};
    }

    // Chooses "Permissions..." from the tree's menu on the node and runs Body in the dialog.
    void OnFolder(const std::string& node, std::function<void(TPermissionsForm&)> body)
    {
        // The click makes the node current first, since the action's enabled state and the
        // dialog's subject both follow the current node.
        Click(Find(node));
        ASSERT_TRUE(form->acPermissions->Enabled());
        // The answer is set up before the menu command runs, because the command does not return
        // until the dialog has closed. For the same reason a body may capture the test's locals by
        // reference.
        vcl::TModalSeam::AnswerNext([body](QDialog& d) {
            auto* f = dynamic_cast<TPermissionsForm*>(&d);
            ASSERT_NE(f, nullptr);
            body(*f);
            // A body that pressed OK has already closed the dialog. One that only looked, or that
            // left early on a failed ASSERT, has not, and rejecting it here discards its changes
            // and keeps the test from hanging.
            if (f->isVisible()) f->reject();
        });
        ChooseFromTreeMenu(form->acPermissions);
    }
    // The same on the records grid, with the record of this title current.
    void OnRecord(const std::string& title, std::function<void(TPermissionsForm&)> body)
    {
        GoTo(title);
        Activate();
        // The grid must have the focus and the form must have gone idle before the action is read,
        // so that its state belongs to the record and not to the tree.
        Grid()->setFocus();
        test::WaitForIdle(*form);
        ASSERT_TRUE(form->acPermissions->Enabled());
        vcl::TModalSeam::AnswerNext([body](QDialog& d) {
            auto* f = dynamic_cast<TPermissionsForm*>(&d);
            ASSERT_NE(f, nullptr);
            body(*f);
            if (f->isVisible()) f->reject();
        });
        Choose(form->pmRecords, form->acPermissions);
    }
    // Clicks the account in the dialog's list.
    static void PickAccount(TPermissionsForm& f, const QString& name)
    {
        // Exactly one match is required, so a missing account and one listed twice both stop the
        // step before anything is clicked.
        auto items = f.gUsers->findItems(name, Qt::MatchExactly, 0);
        ASSERT_EQ(items.size(), 1) << name.toStdString();
        // Item views take mouse events in their viewport, and visualItemRect gives coordinates
        // relative to it, so the click is sent there and not to the tree widget itself.
        QTest::mouseClick(f.gUsers->viewport(), Qt::LeftButton, {},
                          f.gUsers->visualItemRect(items[0]).center());
        // Proves that the click landed. The rights read afterwards would otherwise belong to
        // whichever account was current before.
        ASSERT_EQ(f.gUsers->currentItem(), items[0]);
    }
    static std::vector<std::string> Listed(TPermissionsForm& f)
    {
        // The names stay in the order shown, without sorting, so tests that compare with {"alice",
        // "bob"} check the order of the list too.
        std::vector<std::string> out;
        for (int i = 0; i < f.gUsers->topLevelItemCount(); ++i)
            out.push_back(f.gUsers->topLevelItem(i)->text(0).toStdString());
        return out;
    }
    // Adds an account with "Add..." and the account picker.
    static void AddAccount(TPermissionsForm& f, const QString& name)
    {
        // The picker opens on top of the permissions dialog, while that dialog's own answer is
        // still running, so its answer has to be ready before "Add..." is pressed.
        vcl::TModalSeam::AnswerNext([name](QDialog& d) {
            auto* s = dynamic_cast<TSelectUserForm*>(&d);
            ASSERT_NE(s, nullptr);
            auto items = s->tvUsers->findItems(name, Qt::MatchExactly, 0);
            ASSERT_EQ(items.size(), 1) << name.toStdString() << " is offered";
            QTest::mouseClick(s->tvUsers->viewport(), Qt::LeftButton, {},
                              s->tvUsers->visualItemRect(items[0]).center());
            ASSERT_TRUE(s->btOk->isEnabled());
            QTest::mouseClick(s->btOk, Qt::LeftButton);
        });
        ASSERT_TRUE(f.btAdd->isEnabled());
        QTest::mouseClick(f.btAdd, Qt::LeftButton);
    }
    // Clicks the Allow (1) or Deny (2) box of the right with this caption.
    static void ClickRight(TfrmPerm& frame, const std::string& caption, int column)
    {
        TPermNode* n = frame.FindCaption(caption);
        ASSERT_NE(n, nullptr) << caption;
        // Scrolling comes before the rectangle is asked for: the box's position is relative to the
        // viewport, and a click on a row outside the visible part would hit nothing.
        frame.tvPerm->scrollToItem(n);
        QTest::mouseClick(frame.tvPerm->viewport(), Qt::LeftButton, {},
                          frame.CheckBoxRect(n, column).center());
    }
    static int StateOf(TfrmPerm& frame, const std::string& caption)
    {
        // Gives 0 for a right that is not set, 1 for allowed and 2 for denied. A caption the frame
        // does not list gives -1, so "not offered" is not mistaken for "not set".
        TPermNode* n = frame.FindCaption(caption);
        return n ? n->State : -1;
    }
    static void PressOk(TPermissionsForm& f)
    {
        // A disabled button ignores the click, which would leave the dialog open and let OnFolder
        // reject it without a word, so the state is asserted first.
        ASSERT_TRUE(f.btOk->isEnabled());
        QTest::mouseClick(f.btOk, Qt::LeftButton);
    }
    // The rows the stand-in keeps for a holder (Null: the database), as "user:permission:action"
    // with "*" before inherited ones.
    std::vector<std::string> StoredRows(const std::string& db, const std::string& holder)
    {
        std::vector<std::string> out;
        TClientDataSet& d =
            ServerRows("GetPermissions",
                       {Variant(db), holder.empty() ? Variant::Null() : Variant(holder), Variant::Null()});
        // Looking up an id that GetUsers did not return gives an empty name, so such a row still
        // appears, for example as ":100:1", and makes the comparison fail instead of vanishing.
        std::map<std::string, std::string> names;
        TClientDataSet users;
        users.SetData(MainClient().Call("GetUsers", {Variant(db), Variant(true)}));
        for (users.First(); !users.Eof(); users.Next())
            names[Str(users, "user_id")] = Str(users, "user_name");
        for (d.First(); !d.Eof(); d.Next())
            out.push_back(std::string(Str(d, "rec_id") == "*" ? "*" : "") + names[Str(d, "user_id")] + ":" +
                          Str(d, "permission_id") + ":" + Str(d, "action"));
        // Sorting makes the result independent of the order of the answer. "*" sorts before
        // letters, so inherited rows come first: "*alice:101:1", "*bob:110:1", "bob:111:1".
        std::sort(out.begin(), out.end());
        return out;
    }
    // The folders the user may open, read by a program of the user's own.
    std::vector<std::string> FoldersSeenBy(const char* user, const char* password, const std::string& db)
    {
        // A connection object of its own leaves the window's session alone, so a test can ask what
        // bob sees while alice is still logged on in the window.
        TServerInfo other;
        other.Client().SetHost("127.0.0.1");
        other.Client().SetPort(peer->Port);
        other.Client().SetServerFingerprint(peer->Fingerprint);
        other.UserName = user;
        other.SetPassword(password);
        // EXPECT is used because ASSERT can only return from functions without a result. A failed
        // logon is therefore reported, and the function still runs on to its end.
        EXPECT_TRUE(other.Connect());
        TClientDataSet folders;
        folders.SetData(other.Client().Call("GetFolders", {Variant(db), Variant(), Variant()}));
        std::vector<std::string> out;
        for (folders.First(); !folders.Eof(); folders.Next())
            out.push_back(Str(folders, "folder_name"));
        other.Client().SetConnected(false);
        std::sort(out.begin(), out.end());
        return out;
    }
    void Relogon(const char* user, const char* password)
    {
        // Logging off discards what the window showed for the previous user. Tests find their tree
        // nodes again afterwards and keep only copied ids across this call.
        form->acLogOff->Execute();
        ASSERT_NO_FATAL_FAILURE(LogOnAs(user, password));
    }
    std::vector<std::string> TreeFolders()
    {
        std::vector<std::string> out;
        // Sees only nodes the tree already holds, so call ExpandAll first when deeper folders
        // matter. Nodes with an empty FolderId, such as databases, and folders of other databases
        // are skipped.
        for (QTreeWidgetItemIterator it(Tree()); *it; ++it) {
            auto* n = TfrmFolders::Node(*it);
            if (n && !n->D.FolderId.empty() && n->D.DbId == Find("Main database")->D.DbId)
                out.push_back(n->D.Name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    void ExpandAll()
    {
        // Expanding a node can bring in children that were not there before, so the walk is
        // repeated. Four rounds reach the deepest path used here: Main database, Web accounts,
        // Mail, Work mail.
        for (int round = 0; round < 4; ++round)
            for (QTreeWidgetItemIterator it(Tree()); *it; ++it)
                (*it)->setExpanded(true);
        test::WaitForIdle(*form);
    }

    // The stand-in's audit entries, one "details" text after the other.
    std::string AuditText()
    {
        std::string out;
        const Variant a = MainClient().Call("Peer.Model.Audit", {});
        // VarArrayHighBound gives the last index, hence "<=". An answer that is no array ends the
        // loop at once and leaves the text empty.
        for (int i = 0; a.IsArray() && i <= VarArrayHighBound(a, 1); ++i) {
            // Only two elements of an entry are joined, one entry to a line, so tests search for a
            // part such as "Mail: bob 112 removed" and need not know the rest.
            const Variant e = a.GetElementAt(static_cast<size_t>(i));
            out += VarToStr(e.GetElementAt(5)) + ": " + VarToStr(e.GetElementAt(6)) + "\n";
        }
        return out;
    }

    // Whether the window offers bob "Delete" on the record "Team wiki" in Work mail.
    bool BobMayDeleteTeamWiki()
    {
        // Bob must be logged on already. Each parent is expanded before its child is looked up,
        // and the window is left on Work mail with the grid focused.
        Find("Main database")->setExpanded(true);
        Find("Web accounts")->setExpanded(true);
        Find("Mail")->setExpanded(true);
        Select(Find("Work mail"));
        GoTo("Team wiki");
        Activate();
        Grid()->setFocus();
        test::WaitForIdle(*form);
        // The enabled state read next is about the record only while the grid has the focus, so a
        // lost focus is reported here and not taken for a missing right.
        EXPECT_TRUE(RecordsFocusedForTest());
        return form->acDelete->Enabled();
    }
    bool RecordsFocusedForTest() { return QApplication::focusWidget() == Grid(); }

    bool ownTopFolders = false;
    // Has an effect only together with ownTopFolders, because BeforeStart returns early without
    // that flag.
    bool withVault = false;
};

// For tests that need a user who can open the database but sees no folder in it.
class PermissionsOwnFoldersTest : public PermissionsTest
{
protected:
    PermissionsOwnFoldersTest() { ownTopFolders = true; }
};

class PermissionsVaultTest : public PermissionsTest
{
protected:
    // Both flags are needed: the vault line is added to the copied sample, and that copy is made
    // only for ownTopFolders.
    PermissionsVaultTest()
    {
        ownTopFolders = true;
        withVault = true;
    }
};

// Checks one grant from four sides: the dialog, the rows stored, what a separate program of bob's
// receives, and the tree in his own window.
TEST_F(PermissionsOwnFoldersTest, RightsOnOneFolderShowThatFolderOnlyToTheUser)
{
    LogOnAs();
    const std::string db = Find("Main database")->D.DbId;
    EXPECT_EQ(FoldersSeenBy("bob", "bob-pass", db), std::vector<std::string>{}) << "before: nothing";

    std::vector<std::string> before, after;
    Find("Main database")->setExpanded(true);
    OnFolder("Servers", [&](TPermissionsForm& f) {
        before = Listed(f);
        EXPECT_FALSE(f.cbInherit->isChecked()) << "Servers keeps rows of its own";
        ASSERT_NO_FATAL_FAILURE(AddAccount(f, "bob"));
        after = Listed(f);
        // The account just added must become the current one. Locate also moves the dataset to
        // bob's row, so Str then reads his id; if he is not found, "?" makes the comparison fail.
        EXPECT_EQ(f.CurrentUser(), f.cdsUsersAll.Locate("user_name", Variant(std::string("bob")))
                                       ? Str(f.cdsUsersAll, "user_id")
                                       : "?");
        // A new account starts with access; the administrator gives it "Modify data" too.
        EXPECT_EQ(StateOf(*f.frmPermissions, "Access"), 1);
        EXPECT_EQ(StateOf(*f.frmPermissions, "Modify data"), 0);
        ClickRight(*f.frmPermissions, "Modify data", 1);
        EXPECT_EQ(StateOf(*f.frmPermissions, "Modify data"), 1);
        PressOk(f);
    });
    EXPECT_EQ(before, std::vector<std::string>{"alice"});
    EXPECT_EQ(after, (std::vector<std::string>{"alice", "bob"}));
    const std::string servers = Find("Servers")->D.FolderId;
    // 112 is the "Modify data" box just ticked. The dialog showed "Access" as set as well, yet
    // only one row for bob is kept.
    EXPECT_EQ(StoredRows(db, servers), (std::vector<std::string>{"alice:101:1", "bob:112:1"}))
        << "access is implied by bob's other row on the folder, so it is not stored";
    EXPECT_EQ(peer->CallsOf("ApplyPermissions").size(), 1u);

    // Bob's own program sees that folder and no other.
    EXPECT_EQ(FoldersSeenBy("bob", "bob-pass", db), std::vector<std::string>{"Servers"});
    // And so does his window.
    Relogon("bob", "bob-pass");
    // The tree is opened completely before it is listed, so a folder wrongly sent to bob could not
    // hide under a closed node.
    ExpandAll();
    EXPECT_EQ(TreeFolders(), std::vector<std::string>{"Servers"});
    Click(Find("Servers"));
    EXPECT_TRUE(form->acProperties->Enabled()) << "he may modify it";
}

TEST_F(PermissionsVaultTest, TakingOwnershipOfAnAbandonedDatabaseIsTheAdministratorsOnly)
{
    LogOnAs();
    Find(TfrmFolders::AbandonedGroupName)->setExpanded(true);
    TFolderNode* vault = Find("Vault");
    ASSERT_NE(vault, nullptr);
    // The id is copied because the node belongs to alice's tree, which does not outlive the logoff
    // below.
    const std::string db = vault->D.DbId;
    // Bob is offered no link; forced, the stand-in refuses, and he sees why.
    Relogon("bob", "bob-pass");
    std::string shown;
    // Prepares the answer to the next message box and stores its text in shown, so it must come
    // before the call that brings the message up.
    AnswerMessage(shown, "OK");
    form->TakeOwnership(db);
    EXPECT_EQ(shown, NoPermission);

    Relogon("alice", "alice-pass");
    Find(TfrmFolders::AbandonedGroupName)->setExpanded(true);
    vault = Find("Vault");
    Select(vault);
    // The caption is asserted before the click, since this link can stand for another command when
    // the database is not an abandoned one.
    ASSERT_EQ(form->lnkDbPermissions->text(), "Take ownership");
    QTest::mouseClick(form->lnkDbPermissions, Qt::LeftButton);
    TClientDataSet& rights = ServerRows("GetUserRights", {Variant(MainClient().UserId)});
    // Taking ownership leaves two traces, checked one after the other: a user right 100 on the
    // database, which lets alice open it, and a row in the database's own list.
    bool access = false;
    for (rights.First(); !rights.Eof(); rights.Next())
        if (Str(rights, "object_id") == db && Str(rights, "permission_id") == "100" &&
            Str(rights, "action") == "1")
            access = true;
    EXPECT_TRUE(access) << "alice may open Vault";
    EXPECT_EQ(StoredRows(db, ""), std::vector<std::string>{"alice:101:1"}) << "and owns it (basic model)";
    // The client's own copy of the rights must be up to date without a new logon.
    EXPECT_TRUE(MainClient().HasRight(db, urObjectOwner));
}

TEST_F(PermissionsTest, ARightTakenAwayDisablesTheCommandAndTheStandInRefusesIt)
{
    LogOnAs("bob", "bob-pass");
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    Click(Find("Mail"));
    EXPECT_TRUE(form->acProperties->Enabled()) << "bob may modify Mail";

    // Alice takes "Modify data" away from him.
    Relogon("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    OnFolder("Mail", [&](TPermissionsForm& f) {
        EXPECT_TRUE(f.cbInherit->isChecked()) << "Mail keeps its own rows and inherits too";
        EXPECT_FALSE(f.frmPermissions->ReadOnly());
        ASSERT_NO_FATAL_FAILURE(PickAccount(f, "bob"));
        EXPECT_EQ(StateOf(*f.frmPermissions, "Modify data"), 1);
        EXPECT_EQ(StateOf(*f.frmPermissions, "Insert data"), 1);
        ClickRight(*f.frmPermissions, "Modify data", 1); // clicking the set box clears it
        EXPECT_EQ(StateOf(*f.frmPermissions, "Modify data"), 0);
        PressOk(f);
    });
    const std::string db = Find("Main database")->D.DbId, mail = Find("Mail")->D.FolderId;
    // Of bob's two own rows on Mail only 111 is left; 112, "Modify data", is gone. The starred
    // rows come from the database and are not touched by the edit.
    EXPECT_EQ(StoredRows(db, mail), (std::vector<std::string>{"*alice:101:1", "*bob:110:1", "bob:111:1"}));
    EXPECT_NE(AuditText().find("Mail: bob 112 removed"), std::string::npos) << AuditText();

    Relogon("bob", "bob-pass");
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    Click(Find("Mail"));
    EXPECT_FALSE(form->acProperties->Enabled()) << "the command follows the right";
    // Forced past the window's check, the stand-in refuses and the user sees why.
    std::string shown;
    // Two answers are lined up in the order they are needed: first the folder's properties dialog,
    // where the name is changed and OK pressed, then the message with the refusal.
    vcl::TModalSeam::AnswerNext([](QDialog& d) {
        auto* name = d.findChild<QLineEdit*>("edFolderName");
        ASSERT_NE(name, nullptr);
        name->selectAll();
        QTest::keyClicks(name, "Mail 2");
        test::ClickButton(d, "OK");
    });
    AnswerMessage(shown, "OK");
    form->acProperties->OnExecute(*form->acProperties);
    EXPECT_EQ(shown, NoPermission);
    // Read through a new connection as alice: the folder is still called "Mail" and not "Mail 2",
    // so the refused change left nothing behind.
    EXPECT_EQ(FoldersSeenBy("alice", "alice-pass", db),
              (std::vector<std::string>{"Mail", "Servers", "Web accounts", "Work mail"}));
}

// Follows one new row down the chain database, Mail, Work mail, record. Mail has rows of its own
// and also inherits, so it must pass on both kinds.
TEST_F(PermissionsTest, RightsPassFromTheDatabaseToAFolderAndToARecord)
{
    LogOnAs("bob", "bob-pass");
    EXPECT_FALSE(BobMayDeleteTeamWiki()) << "before: bob deletes nothing";
    Relogon("alice", "alice-pass");
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    Find("Mail")->setExpanded(true);
    const std::string db = Find("Main database")->D.DbId;
    TFolderNode* web = Find("Web accounts");
    TFolderNode* mail = Find("Mail");
    TFolderNode* work = Find("Work mail");
    // Holders: Web accounts takes the database's rows, Work mail those of Mail.
    EXPECT_EQ(web->D.PermParentId, "");
    // PermParentId names the folder whose rows count: empty for the database, the folder's own id
    // when it keeps rows, or an ancestor's id as for Work mail.
    EXPECT_EQ(mail->D.PermParentId, mail->D.FolderId);
    EXPECT_EQ(work->D.PermParentId, mail->D.FolderId);
    EXPECT_NE(work->D.PermParentId, work->D.FolderId);

    // At the database level: bob gets "Delete data".
    OnFolder("Main database", [&](TPermissionsForm& f) {
        // Nothing lies above the database to inherit from, so the box is off and cannot be
        // changed.
        EXPECT_FALSE(f.cbInherit->isEnabled());
        EXPECT_FALSE(f.cbInherit->isChecked());
        EXPECT_EQ(Listed(f), (std::vector<std::string>{"alice", "bob"})) << "the accounts with access";
        ASSERT_NO_FATAL_FAILURE(PickAccount(f, "bob"));
        EXPECT_EQ(f.frmPermissions->FindCaption("Modify data") != nullptr, true);
        EXPECT_EQ(StateOf(*f.frmPermissions, "Print and export"), 1);
        ClickRight(*f.frmPermissions, "Delete data", 1);
        PressOk(f);
    });
    // 113 is the row that ticking "Delete data" added; bob's earlier 110 stays beside it.
    EXPECT_EQ(StoredRows(db, ""), (std::vector<std::string>{"alice:101:1", "bob:110:1", "bob:113:1"}));
    EXPECT_EQ(peer->CallsOf("ApplyUsers").size(), 0u) << "database access unchanged";

    // Work mail shows it as inherited, through Mail, which inherits from the database.
    OnFolder("Work mail", [&](TPermissionsForm& f) {
        EXPECT_TRUE(f.cbInherit->isChecked());
        // The rows shown are read from Mail, the holder, although the dialog was opened on Work
        // mail.
        EXPECT_EQ(f.SourceId, mail->D.FolderId);
        ASSERT_NO_FATAL_FAILURE(PickAccount(f, "bob"));
        TPermNode* del = f.frmPermissions->FindCaption("Delete data");
        ASSERT_NE(del, nullptr);
        EXPECT_EQ(del->State, 1);
        // From Work mail's point of view everything is inherited, both the database's row that
        // comes through Mail and the row Mail holds itself.
        EXPECT_TRUE(del->IsInherited);
        TPermNode* ins = f.frmPermissions->FindCaption("Insert data");
        ASSERT_NE(ins, nullptr);
        EXPECT_EQ(ins->State, 1) << "Mail's own row";
        EXPECT_TRUE(ins->IsInherited);
        f.resize(560, 560);
        // Lets the resize and the new layout take effect before the picture is taken.
        QCoreApplication::processEvents();
        test::KeepScreenshot(f.grab(), "permissions-dialog.png");
    });
    // And so does a record in it.
    Select(work);
    OnRecord("Team wiki", [&](TPermissionsForm& f) {
        EXPECT_FALSE(f.cbReset->isVisible());
        EXPECT_TRUE(f.cbInherit->isChecked());
        ASSERT_NO_FATAL_FAILURE(PickAccount(f, "bob"));
        TPermNode* del = f.frmPermissions->FindCaption("Delete data");
        ASSERT_NE(del, nullptr);
        EXPECT_EQ(del->State, 1);
        EXPECT_TRUE(del->IsInherited);
        EXPECT_EQ(f.frmPermissions->FindCaption("Insert data"), nullptr) << "no inserting on a record";
    });

    // Bob may now delete the record.
    Relogon("bob", "bob-pass");
    // Bob logged on after the change, so his window works with the rights as they are now. This is
    // the same question that gave false at the start.
    EXPECT_TRUE(BobMayDeleteTeamWiki());
}

TEST_F(PermissionsTest, UntickingInheritanceGivesTheFolderItsOwnRowsInOneCallAndTickingItTakesThemBack)
{
    LogOnAs();
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    const std::string db = Find("Main database")->D.DbId;
    TFolderNode* servers = Find("Servers");
    const std::string id = servers->D.FolderId;
    EXPECT_EQ(servers->D.PermParentId, "") << "Servers takes the database's rows";

    OnFolder("Servers", [&](TPermissionsForm& f) {
        EXPECT_TRUE(f.cbInherit->isChecked());
        EXPECT_EQ(Listed(f), (std::vector<std::string>{"alice", "bob"}));
        // Unticking copies the inherited rows into the folder's own set, which is why they become
        // editable and are no longer marked as inherited.
        test::ClickCheckBox(f.cbInherit);
        EXPECT_FALSE(f.frmPermissions->ReadOnly());
        // The rows shown become the folder's own; bob loses "Print and export" here.
        ASSERT_NO_FATAL_FAILURE(PickAccount(f, "bob"));
        EXPECT_EQ(StateOf(*f.frmPermissions, "Print and export"), 1);
        EXPECT_FALSE(f.frmPermissions->FindCaption("Print and export")->IsInherited);
        ClickRight(*f.frmPermissions, "Print and export", 1);
        PressOk(f);
    });
    const auto applied = peer->CallsOf("ApplyFolders");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_TRUE(peer->CallsOf("ApplyPermissions").empty()) << "the rows travel with the folder";
    EXPECT_EQ(servers->D.PermParentId, id);
    // Clearing "Print and export" removes 110. No other row of bob's implies access any longer, so
    // 100 is now stored by itself, and he goes on seeing the folder.
    EXPECT_EQ(StoredRows(db, id), (std::vector<std::string>{"alice:101:1", "bob:100:1"}));
    EXPECT_EQ(FoldersSeenBy("bob", "bob-pass", db),
              (std::vector<std::string>{"Mail", "Servers", "Web accounts", "Work mail"}));
    EXPECT_NE(AuditText().find("Servers: bob 100 allow"), std::string::npos) << AuditText();

    // Ticked again: the own rows go out of force and the database's apply once more.
    OnFolder("Servers", [&](TPermissionsForm& f) {
        EXPECT_FALSE(f.cbInherit->isChecked());
        test::ClickCheckBox(f.cbInherit);
        EXPECT_TRUE(f.frmPermissions->ReadOnly()) << "inherited rows are not edited here";
        // The reset box is ticked as well, so that its value can be looked for in the call sent on
        // OK.
        test::ClickCheckBox(f.cbReset);
        PressOk(f);
    });
    EXPECT_EQ(servers->D.PermParentId, "");
    const auto again = peer->CallsOf("ApplyFolders");
    // The call log counts from the start of the test, so the first change is still in it and the
    // second one is at index 1.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(VarToBool(ngArrayItems(again[1].Params).at(2))) << "the reset travels with the folder";
    TClientDataSet& row = ServerRows("GetFolders", {Variant(db), Variant(), Variant(id)});
    // Both bits of the mask must be clear. A holder that keeps its own rows without inheriting has
    // 0x01 here, as the records in the next test show.
    EXPECT_EQ(row.FieldByName("options").AsInteger() & 0x11, 0);
    EXPECT_TRUE(row.FieldByName("perm_parent_id").IsNull());
}

TEST_F(PermissionsTest, PermissionsOfSeveralRecordsFollowTheFirstRecordsResultingRows)
{
    LogOnAs();
    Find("Main database")->setExpanded(true);
    TFolderNode* web = Find("Web accounts");
    Select(web);
    const std::string db = web->D.DbId;
    GoTo("Bank");
    Activate();
    Grid()->setFocus();
    form->acSelectAll->Execute();
    ASSERT_EQ(Grid()->SelectedRows().Count(), 2);
    // Selecting all may move the current row, so Bank is made current again before its id is
    // remembered.
    GoTo("Bank");
    const std::string bank = Str(Records(), "record_id");
    OnRecord("Bank", [&](TPermissionsForm& f) {
        // The title names the current record and gives the number selected, which proves that the
        // selection survived opening the dialog.
        EXPECT_EQ(f.windowTitle().toStdString(), "Permissions: Bank, ... (2)");
        EXPECT_TRUE(f.cbInherit->isChecked());
        test::ClickCheckBox(f.cbInherit); // own rows for the records
        ASSERT_NO_FATAL_FAILURE(PickAccount(f, "bob"));
        // Column 2 is the Deny box, so the state becomes 2 and the row is stored as "bob:112:2".
        ClickRight(*f.frmPermissions, "Modify data", 2);
        EXPECT_EQ(StateOf(*f.frmPermissions, "Modify data"), 2);
        PressOk(f);
    });
    // Bank changes its state (with its rows in the same call); Alice's secret had rows of its own
    // already, so only its rows are sent.
    EXPECT_EQ(peer->CallsOf("ApplyRecords").size(), 1u);
    EXPECT_EQ(peer->CallsOf("ApplyPermissions").size(), 1u);
    // Both records hold the same rows now, each as its own holder.
    TClientDataSet& recs = ServerRows(
        "GetRecords", {Variant(db), Variant(web->D.FolderId), Variant(0), Variant(), Variant(std::string())});
    std::vector<std::string> ids;
    for (recs.First(); !recs.Eof(); recs.Next()) {
        // Under the mask 0x11 only the low bit may be set: each record keeps rows of its own and
        // inherits nothing, Bank as well as the one that already did.
        EXPECT_EQ(recs.FieldByName("options").AsInteger() & 0x11, 0x01) << Str(recs, "record_title");
        EXPECT_EQ(Str(recs, "perm_parent_id"), Str(recs, "record_id"));
        ids.push_back(Str(recs, "record_id"));
    }
    // Guards the indexing below, which would read past the end if a record were missing.
    ASSERT_EQ(ids.size(), 2u);
    const auto first = StoredRows(db, ids[0]);
    EXPECT_EQ(first, StoredRows(db, ids[1]));
    EXPECT_NE(std::find(first.begin(), first.end(), "bob:112:2"), first.end())
        << ::testing::PrintToString(first);
    EXPECT_EQ(Str(Records(), "record_id"), bank) << "the dialog's record is current again";
}

TEST_F(PermissionsTest, TheEffectivePageShowsWhatAnAccountMayDoAndWhoseEntryDecides)
{
    LogOnAs();
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    std::vector<std::string> mine, bobs;
    // Lists the frame's rights as text, leaving out nodes with Id 0. State 1 becomes "+" and every
    // other state "-", followed by the deciding account, as in "Access + bob, Bob Builder".
    auto shown = [](TfrmPerm& frame) {
        std::vector<std::string> out;
        for (QTreeWidgetItemIterator it(frame.tvPerm); *it; ++it) {
            auto* n = static_cast<TPermNode*>(*it);
            if (n->Id != 0) out.push_back(n->Caption + (n->State == 1 ? " +" : " -") + " " + n->AccountText);
        }
        return out;
    };
    OnFolder("Mail", [&](TPermissionsForm& f) {
        f.pages->setCurrentWidget(f.tabEffectivePerm);
        mine = shown(*f.frmEPerm);
        ASSERT_TRUE(f.btCurUser->isVisible()) << "alice may look at other accounts";
        // The picker opens over the dialog, so its answer is prepared before the button is
        // pressed. The cast is unchecked because that button is expected to open this form and no
        // other.
        vcl::TModalSeam::AnswerNext([](QDialog& d) {
            auto& s = static_cast<TSelectUserForm&>(d);
            auto items = s.tvUsers->findItems("bob", Qt::MatchExactly, 0);
            ASSERT_EQ(items.size(), 1);
            QTest::mouseClick(s.tvUsers->viewport(), Qt::LeftButton, {},
                              s.tvUsers->visualItemRect(items[0]).center());
            QTest::mouseClick(s.btOk, Qt::LeftButton);
        });
        QTest::mouseClick(f.btCurUser, Qt::LeftButton);
        EXPECT_EQ(f.edCurUser->text().toStdString(), "bob, Bob Builder");
        bobs = shown(*f.frmEPerm);
    });
    EXPECT_NE(std::find(mine.begin(), mine.end(), "System administrator + alice, Alice Admin"), mine.end())
        << ::testing::PrintToString(mine);
    // The whole list is compared, so an extra entry fails as well. It joins what bob inherits from
    // the database with Mail's own rows for him.
    EXPECT_EQ(bobs, (std::vector<std::string>{"Access + bob, Bob Builder", "Insert data + bob, Bob Builder",
                                              "Modify data + bob, Bob Builder",
                                              "Print and export + bob, Bob Builder"}))
        << "only what is set; no system rights";
    EXPECT_FALSE(peer->CallsOf("GetUserRightsPacketEx").empty());
}

TEST_F(PermissionsTest, TheDialogKeepsTheHeightOfItsAccountList)
{
    LogOnAs();
    Find("Main database")->setExpanded(true);
    int kept = 0;
    OnFolder("Servers", [&](TPermissionsForm& f) {
        f.splitter->setSizes({60, 300});
        // The size is read back because the splitter may adjust the requested 60 to fit its
        // contents. The body does not press OK, so the height must be remembered even when the
        // dialog is cancelled.
        kept = f.splitter->sizes().value(0);
    });
    // If both readings were 0 the comparison below would pass without proving anything.
    ASSERT_GT(kept, 0);
    OnFolder("Servers", [&](TPermissionsForm& f) { EXPECT_EQ(f.splitter->sizes().value(0), kept); });
}

// Tries the rule on the window's own session, on a user without the right, and again after the
// role has passed to bob.
TEST_F(PermissionsTest, TheLastAdministratorKeepsTheRightAndTheUserSeesWhy)
{
    LogOnAs();
    const std::string alice = MainClient().UserId;
    TClientDataSet users;
    users.SetData(MainClient().Call("GetUsers", {Variant::Null(), Variant(false)}));
    ASSERT_TRUE(users.Locate("user_name", Variant(std::string("bob"))));
    const std::string bobId = Str(users, "user_id");
    // Removes the account's System administrator row (read through Reader) through Client; the
    // error text, or "" when it went.
    auto dropAdministrator = [](TSekvarClient& reader, TSekvarClient& client, const std::string& account) {
        TClientDataSet rights;
        rights.SetData(reader.Call("GetUserRights", {Variant(account)}));
        // A missing row gives a text of its own, since "" means that the right was removed.
        if (!rights.Locate("permission_id", Variant(int32_t(urSysAdmin)))) return std::string("no such row");
        // Deleting the row in the local dataset puts just that deletion into Delta, so the call
        // asks for nothing else.
        rights.Delete();
        try {
            client.Call("ApplyUsers", {Variant::Null(), rights.Delta(), Variant::Null(), Variant()});
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    auto isAdministrator = [](TSekvarClient& reader, const std::string& account) {
        TClientDataSet rights;
        rights.SetData(reader.Call("GetUserRights", {Variant(account)}));
        return rights.Locate("permission_id", Variant(int32_t(urSysAdmin)));
    };

    // Alice, the only administrator, cannot drop her own right; the window shows the answer.
    std::string shown;
    AnswerMessage(shown, "OK");
    // The lambda returns the error as text, so it is thrown again here for TryAndShow to turn into
    // the message box that AnswerMessage is waiting for.
    TryAndShow([&] {
        const std::string error = dropAdministrator(MainClient(), MainClient(), alice);
        if (!error.empty()) throw Exception(error);
    });
    EXPECT_EQ(shown, LastAdministrator);
    EXPECT_TRUE(isAdministrator(MainClient(), alice)) << "nothing changed";

    // Bob, in a program of his own and without the right, may not take it from her.
    TServerInfo other;
    other.Client().SetHost("127.0.0.1");
    other.Client().SetPort(peer->Port);
    other.Client().SetServerFingerprint(peer->Fingerprint);
    other.UserName = "bob";
    other.SetPassword("bob-pass");
    ASSERT_TRUE(other.Connect());
    // Reads through alice's client and writes through bob's, so the refusal tested is that of the
    // change and not of reading her rights.
    EXPECT_EQ(dropAdministrator(MainClient(), other.Client(), alice), NoPermission);
    EXPECT_TRUE(isAdministrator(MainClient(), alice));

    // With a second administrator the first may step down; the second is then the last one.
    TClientDataSet bob;
    bob.SetData(MainClient().Call("GetUserRights", {Variant(bobId)}));
    // The new row is added to bob's existing rights, but Delta carries only the added one, so his
    // other rights are not sent again.
    bob.Append();
    bob.FieldByName("rec_id").SetAsString("-");
    bob.FieldByName("user_id").SetAsString(bobId);
    bob.FieldByName("permission_id").SetAsInteger(urSysAdmin);
    bob.FieldByName("action").SetAsInteger(paAllow);
    bob.Post();
    MainClient().Call("ApplyUsers", {Variant::Null(), bob.Delta(), Variant::Null(), Variant()});
    // The same call that was refused at the start now goes through, because bob holds the right
    // too.
    EXPECT_EQ(dropAdministrator(MainClient(), MainClient(), alice), "");
    // Reading an account's rights takes user management, which alice no longer has: bob reads.
    EXPECT_FALSE(isAdministrator(other.Client(), alice));
    // Bob is now in the position alice was in, so the refusal depends on how many administrators
    // are left and not on which account asks.
    EXPECT_EQ(dropAdministrator(other.Client(), other.Client(), bobId), LastAdministrator);
    EXPECT_TRUE(isAdministrator(other.Client(), bobId));
    other.Client().SetConnected(false);
}

} // namespace
} // namespace kastelo
