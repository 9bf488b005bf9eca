// The administrative tools of the main window, the users page and the account dialog, driven as
// an administrator drives them against kastelo-peer --session --sample as a separate process;
// a second session logs on as the accounts made there.
#include <gtest/gtest.h>

#include <set>

#include <QComboBox>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>

#include "admin/AddUser.h"
#include "admin/ChangePwd.h"
#include "admin/DomainAccounts.h"
#include "admin/PermFrame.h"
#include "admin/UserMFA.h"
#include "admin/Users.h"
#include "core/common/StrCipher.h"
#include "core/crypto/DCPbase64.h"
#include "core/rpc/ngMultiIO.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "core/settings/CustomSettings.h"
#include "core/settings/SettingsSection.h"
#include "platform/db/ApplyDelta.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/peer/PeerAccounts.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerSession.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"
#include "tests/support/SlapdServer.h"

namespace kastelo
{
namespace
{

using peer::TPeerAccounts;
using peer::TPeerModel;
using peer::TPeerSession;
using test::ClickButton;
using test::ClickCheckBox;
using test::MainWindowFixture;

// Drives the administrative tools with mouse and key events, then checks each outcome in up to
// three places: the widgets, the calls the peer recorded, and what a second logged-on session may
// do. A typical test opens the users page, selects a row, queues an answer with
// vcl::TModalSeam::AnswerNext and then chooses a command. The answer must be queued first, because
// the command returns after its dialog has closed. A failed ASSERT in a helper or handler leaves
// just that function, so calls are wrapped in ASSERT_NO_FATAL_FAILURE to stop the test too.
class AccountsTest : public MainWindowFixture
{
protected:
    // Set in the constructor so that it already holds when the fixture's SetUp and the test body
    // run.
    AccountsTest() { realWindows = true; } // the real connections page
    TfrmUsers& Users() { return *form->frmUsers; }
    QTreeWidget* UsersTree() { return form->frmUsers->tvUsers; }

    // Logged on as alice (the sample's administrator), on the users page of the administrative tools.
    void OpenUsersPage()
    {
        // The order matters: the link to the users page sits on the administrative tools, which
        // are opened from the Tools menu after logon. The closing wait lets idle-time work, such
        // as the status bar and the enabling of commands, settle before a test looks at it.
        ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
        ASSERT_NO_FATAL_FAILURE(Choose(form->miTools, form->acAdminTools));
        ASSERT_TRUE(form->tbAdminTools->isVisible());
        QTest::mouseClick(form->lnkUsers, Qt::LeftButton);
        ASSERT_EQ(form->pages->currentWidget(), form->pgUsers);
        test::WaitForIdle(*form);
    }
    // Searches column 0 at every depth, so an account is found whether it stands at the top level
    // or inside a unit. The result is null when no row has exactly this text. Tests ask again
    // after a command or a sort instead of keeping the pointer.
    TUserNode* Node(const std::string& name)
    {
        auto items =
            UsersTree()->findItems(QString::fromStdString(name), Qt::MatchExactly | Qt::MatchRecursive);
        return items.isEmpty() ? nullptr : static_cast<TUserNode*>(items.front());
    }
    // Clicks an account's row.
    void ClickAccount(const std::string& name)
    {
        TUserNode* n = Node(name);
        ASSERT_NE(n, nullptr) << name;
        // Scrolling comes first because visualItemRect gives viewport coordinates, and a row
        // outside the visible part would put the click where no row is. The final check on the
        // current item matters since the commands that follow act on the selected or focused row.
        UsersTree()->scrollToItem(n);
        QTest::mouseClick(UsersTree()->viewport(), Qt::LeftButton, {},
                          UsersTree()->visualItemRect(n).center());
        ASSERT_EQ(UsersTree()->currentItem(), n);
    }
    // Chooses a command of the users frame from the "Action" menu.
    void Act(vcl::TAction* a) { ASSERT_NO_FATAL_FAILURE(Choose(form->miAdminAction, a)); }
    // The same from the "View" sub-menu.
    void View(vcl::TAction* a)
    {
        auto* view = form->miAdminAction->findChild<QMenu*>("miAdminView");
        ASSERT_NE(view, nullptr);
        ASSERT_NO_FATAL_FAILURE(Choose(view, a));
    }
    // Goes through the tab bar as a user would. indexOf gives -1 for a widget that is not a page
    // of this dialog, which is stopped before tabRect is asked for a meaningless tab.
    static void ShowPage(TAddUserForm& f, QWidget* page)
    {
        QTabBar* bar = f.pcPages->tabBar();
        const int i = f.pcPages->indexOf(page);
        ASSERT_GE(i, 0);
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(i).center());
        ASSERT_EQ(f.pcPages->currentWidget(), page);
    }
    // A node of the permission frame by caption, below Parent when given.
    static TPermNode* PermNode(TfrmPerm& frame, const std::string& caption, TPermNode* parent = nullptr)
    {
        for (QTreeWidgetItemIterator it(frame.tvPerm); *it; ++it) {
            auto* n = static_cast<TPermNode*>(*it);
            if (n->Caption != caption) continue;
            for (QTreeWidgetItem* p = n->parent(); p; p = p->parent())
                if (p == parent) return n;
            if (!parent) return n;
        }
        return nullptr;
    }
    // Clicks the Allow (1) or Deny (2) box of a node of the permission frame.
    static void ClickRight(TfrmPerm& frame, TPermNode* n, int column)
    {
        ASSERT_NE(n, nullptr);
        frame.tvPerm->scrollToItem(n);
        QTest::mouseClick(frame.tvPerm->viewport(), Qt::LeftButton, {},
                          frame.CheckBoxRect(n, column).center());
    }
    // Opens a database node of the permission frame with the keyboard.
    static void Expand(TfrmPerm& frame, TPermNode* n)
    {
        ASSERT_NE(n, nullptr);
        frame.tvPerm->setFocus();
        frame.tvPerm->setCurrentItem(n, 0);
        QTest::keyClick(frame.tvPerm, Qt::Key_Right);
        ASSERT_TRUE(n->isExpanded()) << n->Caption;
    }
    // Allows or clears a system right with its Allow box.
    static void SetRight(TAddUserForm& f, const char* caption, bool on)
    {
        ASSERT_NO_FATAL_FAILURE(ShowPage(f, f.tabPermissions));
        TPermNode* n = PermNode(*f.frmPerm, caption);
        ASSERT_NE(n, nullptr) << caption;
        if ((n->State == 1) == on) return;
        ASSERT_NO_FATAL_FAILURE(ClickRight(*f.frmPerm, n, 1));
        ASSERT_EQ(n->State == 1, on) << caption;
    }
    // Chooses an entry of a list with the arrow keys, as the user does.
    static void ChooseEntry(QComboBox* list, const QString& text)
    {
        const int target = list->findText(text);
        ASSERT_GE(target, 0) << text.toStdString();
        list->setFocus();
        while (list->currentIndex() != target) {
            const int before = list->currentIndex();
            QTest::keyClick(list, target > before ? Qt::Key_Down : Qt::Key_Up);
            ASSERT_NE(list->currentIndex(), before);
        }
    }
    // The multi-factor methods of the stand-in: 3 "Phone app" (the default) and 5 "Key fob".
    void OfferMfa()
    {
        // Packs name and value pairs into the text form of a settings section, which is how the
        // peer's control calls below take a method or the options. The default is written as the
        // string "3", the number of the method registered first.
        auto section = [](std::initializer_list<std::pair<const char*, Variant>> values) {
            TSettingsSection s;
            for (const auto& [name, value] : values)
                s.WriteValue(name, value);
            return Variant(s.Text());
        };
        peer->Control().Call("Peer.Mfa.AddMethod",
                             {Variant(int32_t(3)), section({{"Name", Variant(std::string("Phone app"))},
                                                            {"Provider", Variant(std::string("totp"))}})});
        peer->Control().Call("Peer.Mfa.AddMethod",
                             {Variant(int32_t(5)), section({{"Name", Variant(std::string("Key fob"))},
                                                            {"Provider", Variant(std::string("hotp"))}})});
        peer->Control().Call("Peer.Mfa.SetOptions",
                             {section({{"Enabled", Variant(true)}, {"Default", Variant(std::string("3"))}})});
    }
    // A value of an account's settings section on the stand-in ("absent" when not there).
    std::string StoredSetting(const std::string& key, const char* section, const char* value)
    {
        TSettingsSection s;
        s.SetTextStr(
            VarToStr(MainClient().Call("GetSettingsEx", {Variant(key), Variant(std::string(section))})));
        return VarToStr(s.ReadValueDef(value, Variant(std::string("absent"))));
    }
    // The id of a database by its name.
    std::string DatabaseId(const std::string& name)
    {
        TClientDataSet dbs;
        dbs.SetData(MainClient().Call("GetDatabases", {Variant(std::string())}));
        for (dbs.First(); !dbs.Eof(); dbs.Next())
            if (dbs.FieldByName("db_name").AsString() == name) return dbs.FieldByName("db_id").AsString();
        ADD_FAILURE() << name;
        return {};
    }
    // The changes of a delta as "kind user object permission action" (kind i, m or d; the old
    // values for a deletion).
    static std::set<std::string> DeltaRows(const Variant& delta)
    {
        std::set<std::string> out;
        if (delta.IsNull() || delta.IsEmpty()) return out;
        const TDeltaReader d(delta);
        // Brings the three kinds of field to text: text stays as it is, null becomes the word
        // "null", and the rest is read as an integer, so permission 100 becomes "100".
        auto text = [](const TDbValue& v) {
            return v.GetKind() == TDbValue::Kind::Text ? std::string(v.Text())
                   : v.IsNull()                        ? std::string("null")
                                                       : std::to_string(v.Int());
        };
        for (int i = 0; i < d.Count(); ++i) {
            const TUpdateKind k = d.UpdateKind(i);
            // A deleted row has no new values, so its fields come from the old ones. That is what
            // lets a removal read "d user object 100 1", naming the very row that was taken away.
            auto value = [&](const char* f) {
                return text(k == TUpdateKind::ukDelete ? d.OldValue(i, f) : d.NewValue(i, f));
            };
            out.insert(std::string(k == TUpdateKind::ukInsert   ? "i"
                                   : k == TUpdateKind::ukDelete ? "d"
                                                                : "m") +
                       " " + value("user_id") + " " + value("object_id") + " " + value("permission_id") +
                       " " + value("action"));
        }
        return out;
    }
    // Replaces the whole content: selecting all and pressing Delete clears what stood there, such
    // as the password placeholder. The comparison at the end catches a field that is disabled or
    // that alters or rejects characters while they are typed, before the test blames a later step
    // for it.
    static void Type(QLineEdit* e, const QString& text)
    {
        e->setFocus();
        e->selectAll();
        QTest::keyClick(e, Qt::Key_Delete);
        // Characters without a key of their own arrive as key events carrying their text.
        for (const QChar c : text)
            if (c.unicode() < 0x80)
                QTest::keyClicks(e, QString(c));
            else
                QTest::sendKeyEvent(QTest::Click, e, Qt::Key_unknown, QString(c), Qt::NoModifier);
        ASSERT_EQ(e->text(), text);
    }
    // A session of its own on the stand-in (a second client).
    std::unique_ptr<TSekvarClient> Session(const std::string& user, const std::string& password)
    {
        auto c = std::make_unique<TSekvarClient>(0);
        c->SetHost("127.0.0.1");
        c->SetPort(peer->Port);
        c->SetServerFingerprint(peer->Fingerprint);
        c->ReplyTimeout = 20000;
        c->SetConnected(true);
        c->LogonOrRaise(user, password);
        return c;
    }
    // The error text of a call, empty when it succeeded.
    static std::string Refusal(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
    // The stand-in's accounts: name -> (id, options, path).
    std::map<std::string, std::tuple<std::string, int, std::string>> ServerAccounts()
    {
        std::map<std::string, std::tuple<std::string, int, std::string>> out;
        for (const auto& a : ngArrayItems(peer->Control().CallNoParams("Peer.Accounts.List"))) {
            const auto f = ngArrayItems(a);
            out[VarToStr(f[1])] = {VarToStr(f[0]), VarToInt(f[2]), VarToStr(f[3])};
        }
        return out;
    }
};

// Checks both directions of the switch: which menus and tool bars change places, and that the
// users list is dropped on closing and fetched once on reopening.
TEST_F(AccountsTest, AdministrativeToolsSwitchTheWindowAndBack)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
    EXPECT_FALSE(form->miAdminAction->menuAction()->isVisible());
    ASSERT_NO_FATAL_FAILURE(Choose(form->miTools, form->acAdminTools));
    EXPECT_TRUE(form->tbAdminTools->isVisible());
    EXPECT_TRUE(form->tbAdmin->isVisible());
    EXPECT_TRUE(form->miAdminAction->menuAction()->isVisible());
    for (QMenu* m : {form->miDatabase, form->miEdit, form->miTools})
        EXPECT_FALSE(m->menuAction()->isVisible()) << m->title().toStdString();
    EXPECT_FALSE(form->tbMain->isVisible());
    // An administrator starts on the connections page.
    ASSERT_NE(form->ConnectionsForm, nullptr);
    EXPECT_EQ(form->pages->currentWidget(), form->ConnectionsForm);
    EXPECT_EQ(form->windowTitle().toStdString(), "Kastelo - Connections");

    QTest::mouseClick(form->lnkUsers, Qt::LeftButton);
    ASSERT_EQ(form->pages->currentWidget(), form->pgUsers);
    EXPECT_EQ(form->windowTitle().toStdString(), "Kastelo - User management");
    EXPECT_TRUE(form->lnkUsers->font().bold());
    EXPECT_FALSE(form->lnkConnections->font().bold());
    EXPECT_NE(Node("alice"), nullptr);
    EXPECT_NE(Node("bob"), nullptr);
    EXPECT_EQ(Node("alice")->text(TfrmUsers::ColType).toStdString(), "Internal");
    EXPECT_EQ(Node("bob")->text(TfrmUsers::ColFullName).toStdString(), "Bob Builder");
    // The status text is refreshed at idle time, so reading it straight after the click could
    // still show the previous page's text.
    test::WaitForIdle(*form);
    EXPECT_EQ(form->StatusPanel0->text().toStdString(), "Users: 2; Groups: 0; Organizational units: 0.");
    // The tool bar's commands follow the selection at idle moments.
    QWidget* deleteButton = form->tbAdmin->widgetForAction(Users().acDelUser->Action());
    ASSERT_NE(deleteButton, nullptr);
    UsersTree()->clearSelection();
    test::WaitForIdle(*form);
    EXPECT_FALSE(deleteButton->isEnabled());
    ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
    test::WaitForIdle(*form);
    EXPECT_TRUE(deleteButton->isEnabled());

    // Closing empties the list, so that reopening loads it again.
    ASSERT_NO_FATAL_FAILURE(Choose(form->miAdminAction, form->acCloseAdminTools));
    EXPECT_FALSE(form->tbAdminTools->isVisible());
    EXPECT_FALSE(form->miAdminAction->menuAction()->isVisible());
    EXPECT_TRUE(form->tbMain->isVisible());
    EXPECT_EQ(form->pages->currentWidget(), form->pgMain);
    EXPECT_FALSE(Users().cdsUsers.Active());
    EXPECT_EQ(UsersTree()->topLevelItemCount(), 0);
    // Counted just before reopening, so the comparison below proves exactly one new load, whatever
    // number of loads came before. Zero would mean that a stale list was shown, two that the page
    // fetched the same rows twice.
    const size_t loads = peer->CallsOf("GetAllUsers").size();
    ASSERT_NO_FATAL_FAILURE(Choose(form->miTools, form->acAdminTools));
    QTest::mouseClick(form->lnkUsers, Qt::LeftButton);
    EXPECT_EQ(peer->CallsOf("GetAllUsers").size(), loads + 1);
    EXPECT_NE(Node("bob"), nullptr);
}

// Follows one new account along its whole way: typed into the dialog, sent in a single call, shown
// in the tree, then used from a second client to prove which rights arrived and which did not.
TEST_F(AccountsTest, ANewUserLogsOnInASecondClientWithTheRightsGivenInTheDialog)
{
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    // The password holds two letters outside ASCII, a blank and a semicolon, to show that it
    // survives typing, enciphering and logon unchanged. The first of the letters is written as its
    // two UTF-8 bytes; the hexadecimal escape ends there because the following s is no hexadecimal
    // digit.
    const QString password = QString::fromUtf8("p\xC3\xA4ss wörd;1");
    // Set inside the handler after its fatal checks. Without it, a command that opened no dialog
    // would leave the handler unused, and the test would go on without having looked at anything.
    bool checked = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->windowTitle().toStdString(), "New user");
        // The blanks around the name are deliberate: the account is later looked up as "carol.d"
        // in the tree and on the peer, so they have to be gone by the time the name is sent.
        Type(f->edUserName, "  carol.d  ");
        Type(f->edPassword1, password);
        Type(f->edPassword2, password);
        Type(f->edFullName, QString::fromUtf8("Carol Dürer"));
        Type(f->edDescr, "Accounts (new)");
        ASSERT_NO_FATAL_FAILURE(SetRight(*f, "Create databases", true));
        // The archive to open and print, through its node: a right below allows the database.
        TPermNode* archive = PermNode(*f->frmPerm, "Archive");
        ASSERT_NE(archive, nullptr);
        ASSERT_NO_FATAL_FAILURE(Expand(*f->frmPerm, archive));
        // The click goes to the right below the database, not to the database itself. The next
        // check shows that allowing something inside a database also allows opening it, which
        // later accounts for the row with permission 100.
        ASSERT_NO_FATAL_FAILURE(ClickRight(*f->frmPerm, PermNode(*f->frmPerm, "Manage images", archive), 1));
        EXPECT_EQ(archive->State, 1);
        checked = true;
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acAddUser));
    ASSERT_TRUE(checked);
    const std::string archiveId = DatabaseId("Archive");

    // One call with the account, its rights and the enciphered password.
    const auto calls = peer->CallsOf("ApplyUsersEx");
    ASSERT_EQ(calls.size(), 1u);
    const auto params = ngArrayItems(calls[0].Params);
    ASSERT_EQ(params.size(), 5u);
    EXPECT_FALSE(params[0].IsNull());
    EXPECT_FALSE(params[1].IsNull()) << "the rights delta";
    EXPECT_TRUE(params[2].IsNull()) << "no memberships changed";
    ASSERT_TRUE(ngIsText(params[3]));
    const std::string sent = ngVarToStr(params[3]);
    EXPECT_EQ(sent.find(password.toStdString()), std::string::npos) << "never in plain text";
    // Deciphering with the same passphrase kind must give back the UTF-8 bytes that were typed.
    // Together with the search above, this shows that the value is both hidden and correct.
    const SecureString plain = DecryptStr(sent, TPassphraseKind::Credentials);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), password.toStdString());
    EXPECT_TRUE(params[4].IsEmpty()) << "no unit";
    // Two rows are expected. The first is the system right "Create databases", permission 2 with
    // no object. The second is the right to open the archive, permission 100 with the database as
    // its object. "Manage images" is not among them, because rights inside a database travel in a
    // call of their own.
    EXPECT_EQ(DeltaRows(params[1]), (std::set<std::string>{"i - null 2 1", "i - " + archiveId + " 100 1"}))
        << "the rows of a new account name it \"-\"";

    // The tree shows it at once, with the server's id; the status bar counts it.
    TUserNode* n = Node("carol.d");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->text(TfrmUsers::ColFullName).toStdString(), "Carol Dürer");
    const auto accounts = ServerAccounts();
    ASSERT_TRUE(accounts.count("carol.d"));
    // The dialog sent the account as "-". Comparing the node's id with the peer's list proves that
    // the id from the answer replaced it, which later commands on this row depend on.
    EXPECT_EQ(n->Id, std::get<0>(accounts.at("carol.d")));
    EXPECT_EQ(UsersTree()->currentItem(), n);
    test::WaitForIdle(*form);
    EXPECT_EQ(form->StatusPanel0->text().toStdString(), "Users: 3; Groups: 0; Organizational units: 0.");

    // The second client: the new user may create databases, nothing of administration.
    auto carol = Session("carol.d", password.toStdString());
    EXPECT_TRUE(carol->HasRight({}, urCreateDatabases));
    EXPECT_FALSE(carol->HasRight({}, urUserManagement));
    // The archive's own right went after the account, under the id the server gave it.
    const auto dbRights = peer->CallsOf("ApplyPermissions");
    ASSERT_EQ(dbRights.size(), 1u);
    // The first parameter names the database, so the rows themselves carry a null object: "i", the
    // new id, null, permission 103, action 1. The real account id in it shows that this call could
    // be built only after the account had been created.
    EXPECT_EQ(VarToStr(ngArrayItems(dbRights[0].Params).at(0)), archiveId);
    EXPECT_EQ(DeltaRows(ngArrayItems(dbRights[0].Params).at(1)),
              (std::set<std::string>{"i " + n->Id + " null 103 1"}));
    EXPECT_TRUE(carol->HasRight(archiveId, urAccess));
    EXPECT_TRUE(carol->HasRight(archiveId, urManageImages));
    EXPECT_FALSE(carol->HasRight(DatabaseId("Main database"), urAccess));
    EXPECT_NO_THROW(carol->Call("GetFolders", {Variant(archiveId), Variant(std::string()), Variant()}));
    // The id asked about is the new user's own, so even one's own rights are not readable here
    // without user management. The call after it carries three null deltas and is refused all the
    // same: the check is made even when there is nothing to change.
    EXPECT_EQ(Refusal([&] { carol->Call("GetUserRights", {Variant(n->Id)}); }),
              TPeerModel::NoPermissionMessage);
    EXPECT_EQ(Refusal([&] {
                  carol->Call("ApplyUsers", {Variant::Null(), Variant::Null(), Variant::Null(), Variant()});
              }),
              TPeerModel::NoPermissionMessage);
    // Nor may it set another user's password.
    EXPECT_EQ(Refusal([&] {
                  // The same command serves for one's own password and another's; the third value
                  // names the other account, here bob. The logon as bob that follows proves that
                  // the refused command left his password alone.
                  carol->RequestVariant(
                      ngCmdChangePassword,
                      ngVarArray({Variant(EncryptStr("x", TPassphraseKind::Credentials)), Variant::Null(),
                                  Variant(std::get<0>(accounts.at("bob")))}));
              }),
              TPeerModel::NoPermissionMessage);
    EXPECT_NO_THROW(Session("bob", "bob-pass"));

    // The stand-in audited the account and its right, by alice.
    std::set<std::pair<int, int>> audited;
    for (const auto& e : ngArrayItems(peer->Control().CallNoParams("Peer.Model.Audit"))) {
        const auto f = ngArrayItems(e);
        // Field 0 is the acting user and field 4 the affected account, so entries from the logon
        // or about other accounts are skipped. The pair kept is the action, 1 for an insertion,
        // and the kind of thing changed.
        if (VarToStr(f[0]) == "alice" && VarToStr(f[4]) == n->Id)
            audited.insert({VarToInt(f[1]), VarToInt(f[2])});
    }
    EXPECT_TRUE(audited.count({1, TPeerAccounts::auditAccount})) << "account inserted";
    EXPECT_TRUE(audited.count({1, TPeerAccounts::auditPermission})) << "right inserted";
}

// Gives bob a right, takes it away again and watches a session of his that stays connected
// throughout. The direct calls bypass the window, so they show that the peer itself decides and
// not merely a disabled command.
TEST_F(AccountsTest, SystemRightsChangeWhatTheUserMayDoAndTheStandInRefusesForcedCalls)
{
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    auto bob = Session("bob", "bob-pass");
    const std::string bobId = Node("bob")->Id;
    EXPECT_FALSE(bob->HasRight({}, urUserManagement));
    EXPECT_EQ(Refusal([&] {
                  bob->Call("GetUserGroups", {Variant(bobId), Variant::Null()});
              }),
              TPeerModel::NoPermissionMessage);

    // Opens bob's dialog, sets the one right and confirms. The handler refers to the parameter and
    // not to a copy, which works because it runs inside Act, before this lambda returns.
    auto edit = [&](bool on) {
        ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto* f = qobject_cast<TAddUserForm*>(&d);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->windowTitle().toStdString(), "User properties");
            // The password field shows a fixed placeholder instead of anything real. Leaving it
            // untouched must count as no change, which the check on the fourth parameter and bob's
            // logon with his old password confirm.
            EXPECT_EQ(f->edPassword1->text().toStdString(), TAddUserForm::PasswordPlaceholder);
            EXPECT_FALSE(f->MfaPageVisible()) << "the server offers no multi-factor logon";
            ASSERT_NO_FATAL_FAILURE(SetRight(*f, "User management", on));
            QTest::mouseClick(f->btOk, Qt::LeftButton);
        });
        ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));
    };
    ASSERT_NO_FATAL_FAILURE(edit(true));
    // The stand-in tells bob's session that its rights changed; the next question asks again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bob->HasRight({}, urUserManagement); }, 10000));
    EXPECT_NO_THROW(bob->Call("GetUserGroups", {Variant(bobId), Variant::Null()}));
    const auto last = ngArrayItems(peer->CallsOf("ApplyUsersEx").back().Params);
    EXPECT_TRUE(last[3].IsEmpty()) << "\"******\" sends no password";
    EXPECT_NO_THROW(Session("bob", "bob-pass"));

    ASSERT_NO_FATAL_FAILURE(edit(false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bob->HasRight({}, urUserManagement); }, 10000));
    EXPECT_EQ(Refusal([&] {
                  bob->Call("GetUserGroups", {Variant(bobId), Variant::Null()});
              }),
              TPeerModel::NoPermissionMessage);

    // In the window, bob without the right finds the administrative tools disabled.
    ASSERT_NO_FATAL_FAILURE(Choose(form->miAdminAction, form->acCloseAdminTools));
    form->LogOff();
    ASSERT_NO_FATAL_FAILURE(LogOnAs("bob", "bob-pass"));
    form->UpdateControls();
    form->UpdateControls(); // the first run fetches the rights it misses
    EXPECT_FALSE(form->acAdminTools->Enabled());
}

// Takes a database right through its whole life: absent, given, used, removed. It also pins down
// when rights are loaded and how they are split: opening a database belongs to the account's
// rights, what is allowed inside it goes to the database.
TEST_F(AccountsTest, ADatabaseGivenInThePermissionFrameIsReadableAndTakenAwayAgain)
{
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    const std::string bobId = Node("bob")->Id;
    // Serves as the base for two later comparisons: the number must be unchanged when the page has
    // been shown, and exactly two higher once the main database and the archive have each been
    // opened.
    const size_t loadsBefore = peer->CallsOf("GetPermissions").size();
    auto bob = Session("bob", "bob-pass");
    const std::string archiveId = DatabaseId("Archive"), mainId = DatabaseId("Main database");
    const std::vector<Variant> archiveFolders{Variant(archiveId), Variant(std::string()), Variant()};
    // Proves the starting point. Without this refusal, the successful call after the change would
    // not show that the dialog made the difference.
    EXPECT_EQ(Refusal([&] { bob->Call("GetFolders", archiveFolders); }), TPeerModel::NoPermissionMessage);

    // bob gets the archive to open, and to audit it; the main database he has keeps its rights.
    ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        ASSERT_NO_FATAL_FAILURE(ShowPage(*f, f->tabPermissions));
        TfrmPerm& perm = *f->frmPerm;
        // The system rights first, then the databases.
        std::vector<std::string> top;
        for (int i = 0; i < perm.tvPerm->topLevelItemCount(); ++i)
            top.push_back(static_cast<TPermNode*>(perm.tvPerm->topLevelItem(i))->Caption);
        EXPECT_EQ(top, (std::vector<std::string>{"System administrator", "User management", "System audit",
                                                 "Create databases", "Access via API", "Archive",
                                                 "Main database"}));
        TPermNode* archive = PermNode(perm, "Archive");
        TPermNode* main = PermNode(perm, "Main database");
        ASSERT_TRUE(archive && main);
        EXPECT_EQ(archive->State, 0);
        EXPECT_EQ(main->State, 1);
        EXPECT_EQ(peer->CallsOf("GetPermissions").size(), loadsBefore)
            << "a database's rights load when it opens";
        ASSERT_NO_FATAL_FAILURE(Expand(perm, main));
        // The load returns the rows of all accounts for the database, so the frame has to pick out
        // bob's. The check on "Owner" would fail if a row belonging to alice were taken for his.
        EXPECT_EQ(PermNode(perm, "Print and export", main)->State, 1) << "bob's stored right";
        EXPECT_EQ(PermNode(perm, "Owner", main)->State, 0) << "alice's row is not bob's";
        // Opening a database is expressed by the database node itself and must not be offered a
        // second time as a right below it.
        EXPECT_EQ(PermNode(perm, "Access", main), nullptr);

        // Ticked before the node is opened, so the click has to work while the rights below are
        // not yet loaded. The load that follows must leave the tick in place, since the row for
        // permission 100 is expected further down.
        ASSERT_NO_FATAL_FAILURE(ClickRight(perm, archive, 1));
        EXPECT_EQ(archive->State, 1);
        ASSERT_NO_FATAL_FAILURE(Expand(perm, archive));
        const auto loads = peer->CallsOf("GetPermissions");
        ASSERT_EQ(loads.size(), loadsBefore + 2);
        const auto load = ngArrayItems(loads.back().Params);
        EXPECT_EQ(VarToStr(load.at(0)), archiveId);
        EXPECT_TRUE(load.at(1).IsNull() && load.at(2).IsNull());
        TPermNode* audit = PermNode(perm, "Audit", archive);
        ASSERT_NE(audit, nullptr);
        ASSERT_NO_FATAL_FAILURE(ClickRight(perm, audit, 1));
        EXPECT_EQ(audit->State, 1);
        // Deny is refused on the database's Owner.
        TPermNode* owner = PermNode(perm, "Owner", archive);
        // Column 2 is the Deny box. State has to stay 0, and the peer must later receive no row
        // for this right: the expected delta holds the audit right alone.
        ASSERT_NO_FATAL_FAILURE(ClickRight(perm, owner, 2));
        EXPECT_EQ(owner->State, 0);
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));

    // What the stand-in received: the access in the account's rights, the audit right per database.
    const auto applied = ngArrayItems(peer->CallsOf("ApplyUsersEx").back().Params);
    // A single row is expected although the main database is allowed too: what bob already had is
    // not sent again.
    EXPECT_EQ(DeltaRows(applied.at(1)), (std::set<std::string>{"i " + bobId + " " + archiveId + " 100 1"}));
    // Not const, because the list is fetched again after the removal; its second entry is then the
    // call that takes the audit right away.
    auto dbRights = peer->CallsOf("ApplyPermissions");
    ASSERT_EQ(dbRights.size(), 1u) << "the main database did not change";
    EXPECT_EQ(VarToStr(ngArrayItems(dbRights[0].Params).at(0)), archiveId);
    EXPECT_EQ(DeltaRows(ngArrayItems(dbRights[0].Params).at(1)),
              (std::set<std::string>{"i " + bobId + " null 102 1"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bob->HasRight(archiveId, urAccess); }, 10000));
    EXPECT_TRUE(bob->HasRight(archiveId, urAudit));
    EXPECT_NO_THROW(bob->Call("GetFolders", archiveFolders));

    // Taken away again: the second click on Allow clears the database and what is below it.
    ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        ASSERT_NO_FATAL_FAILURE(ShowPage(*f, f->tabPermissions));
        TfrmPerm& perm = *f->frmPerm;
        TPermNode* archive = PermNode(perm, "Archive");
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(archive->State, 1);
        ASSERT_NO_FATAL_FAILURE(Expand(perm, archive));
        EXPECT_EQ(PermNode(perm, "Audit", archive)->State, 1) << "as stored";
        // Clicking the database's ticked Allow box clears more than the one node: the audit right
        // below goes to 0 as well. The two expected deletions, permission 100 in the account's
        // call and 102 in the database's call, come from this one click.
        ASSERT_NO_FATAL_FAILURE(ClickRight(perm, archive, 1));
        EXPECT_EQ(archive->State, 0);
        EXPECT_EQ(PermNode(perm, "Audit", archive)->State, 0);
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));
    const auto removed = ngArrayItems(peer->CallsOf("ApplyUsersEx").back().Params);
    EXPECT_EQ(DeltaRows(removed.at(1)), (std::set<std::string>{"d " + bobId + " " + archiveId + " 100 1"}));
    dbRights = peer->CallsOf("ApplyPermissions");
    ASSERT_EQ(dbRights.size(), 2u);
    EXPECT_EQ(DeltaRows(ngArrayItems(dbRights[1].Params).at(1)),
              (std::set<std::string>{"d " + bobId + " null 102 1"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bob->HasRight(archiveId, urAccess); }, 10000));
    EXPECT_EQ(Refusal([&] { bob->Call("GetFolders", archiveFolders); }), TPeerModel::NoPermissionMessage);
    TClientDataSet rows;
    // Reads the stored rows themselves. The refusal above could also be explained by the lost
    // access alone, whereas this shows that no single right of bob's stayed behind for the
    // database.
    rows.SetData(MainClient().Call("GetPermissions", {Variant(archiveId), Variant::Null(), Variant::Null()}));
    for (rows.First(); !rows.Eof(); rows.Next())
        EXPECT_NE(rows.FieldByName("user_id").AsString(), bobId) << "no row of bob is left";
    EXPECT_TRUE(bob->HasRight(mainId, urAccess)) << "the other database is untouched";
}

// Makes one of two database updates fail and checks that the failure is named in a message while
// the other update still arrives. The archive is the first to be sent, so its failure comes before
// the main database has its turn.
TEST_F(AccountsTest, ADatabaseWhoseRightsCannotBeStoredIsReportedAndTheNextOneGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    const std::string bobId = Node("bob")->Id;
    const std::string archiveId = DatabaseId("Archive"), mainId = DatabaseId("Main database");
    // bob may audit the archive, without opening it.
    auto alice = Session("alice", "alice-pass");
    // Loads a fresh dataset on each call, so its delta holds just the changes made since. It uses
    // alice's second session, which leaves the main window unaware of what is altered behind it.
    auto rowsOf = [&](const std::string& db) {
        auto d = std::make_unique<TClientDataSet>();
        d->SetData(alice->Call("GetPermissions", {Variant(db), Variant::Null(), Variant::Null()}));
        return d;
    };
    {
        auto d = rowsOf(archiveId);
        // The id "-" marks the row as new, as it does for accounts. The database is not a field of
        // the row; it is the first parameter of the call.
        d->Append();
        d->FieldByName("rec_id").SetAsString("-");
        d->FieldByName("user_id").SetAsString(bobId);
        d->FieldByName("permission_id").SetAsInteger(urAudit);
        d->FieldByName("action").SetAsInteger(1);
        d->Post();
        alice->Call("ApplyPermissions", {Variant(archiveId), d->Delta()});
    }
    ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
    std::string error, details;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        ASSERT_NO_FATAL_FAILURE(ShowPage(*f, f->tabPermissions));
        TfrmPerm& perm = *f->frmPerm;
        TPermNode* archive = PermNode(perm, "Archive");
        TPermNode* main = PermNode(perm, "Main database");
        ASSERT_NO_FATAL_FAILURE(Expand(perm, archive));
        TPermNode* archiveAudit = PermNode(perm, "Audit", archive);
        ASSERT_EQ(archiveAudit->State, 1);
        // The box was ticked, so this click clears the stored right and the dialog now holds a
        // deletion of that row. The second change, to the main database, is the one that must
        // survive the failure.
        ASSERT_NO_FATAL_FAILURE(ClickRight(perm, archiveAudit, 1));
        EXPECT_EQ(archiveAudit->State, 0);
        EXPECT_EQ(archive->State, 0) << "clearing a right leaves the database as it was";
        ASSERT_NO_FATAL_FAILURE(Expand(perm, main));
        ASSERT_NO_FATAL_FAILURE(ClickRight(perm, PermNode(perm, "Audit", main), 1));
        // Meanwhile another administrator removes the row the dialog is about to remove.
        auto rows = rowsOf(archiveId);
        // Delete makes the following row the current one, so Next is called only when nothing was
        // deleted. Calling it in both cases would skip the row after each deletion, and two
        // neighbouring rows of bob would not both go.
        for (rows->First(); !rows->Eof();)
            if (rows->FieldByName("user_id").AsString() == bobId)
                rows->Delete();
            else
                rows->Next();
        alice->Call("ApplyPermissions", {Variant(archiveId), rows->Delta()});
        // Registered from within the first handler, because the message opens while the click on
        // OK is still being processed. Registered after that click, it would come too late.
        vcl::TModalSeam::AnswerNext([&](QDialog& box) {
            error = test::MessageText(box);
            if (auto* more = box.findChild<QPlainTextEdit*>("DetailsText"))
                details = more->toPlainText().toStdString();
            ClickButton(box, "OK");
            // The box opens from inside the synthetic click on the dialog's OK; now and then the
            // offscreen platform then delivers no further synthetic input to it (the box is open,
            // enabled and the top modal window, with no grab). What the user would answer is given
            // directly in that case; the texts above are what this test checks.
            if (box.isVisible()) box.done(1);
        });
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));
    EXPECT_NE(error.find("An error occured while updating user permissions for database 'Archive'."),
              std::string::npos)
        << error;
    EXPECT_NE(details.find("Record not found or changed by another user."), std::string::npos) << details;
    // The main database was sent after the archive failed.
    const auto dbRights = peer->CallsOf("ApplyPermissions");
    // Only a lower limit is checked, since alice's second session sends the same kind of call.
    // What counts is the last one: it is for the main database, so the dialog went on after the
    // failure.
    ASSERT_GE(dbRights.size(), 2u);
    EXPECT_EQ(VarToStr(ngArrayItems(dbRights.back().Params).at(0)), mainId);
    auto bob = Session("bob", "bob-pass");
    EXPECT_TRUE(bob->HasRight(mainId, urAudit));
    EXPECT_FALSE(bob->HasRight(archiveId, urAccess));
}

// Builds a database that the administrator may list but not open, and checks that access to it can
// still be given and taken although its own rights cannot be read.
TEST_F(AccountsTest, PrivateDatabasesTheAdministratorCannotOpenAreListedApart)
{
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    const std::string bobId = Node("bob")->Id;
    // A private database, made by another session of alice that then gives up opening it.
    auto alice = Session("alice", "alice-pass");
    TClientDataSet dbs;
    dbs.SetData(alice->Call("GetDatabases", {Variant(std::string())}));
    dbs.Append();
    dbs.FieldByName("db_id").SetAsString("-");
    dbs.FieldByName("db_name").SetAsString("Diary");
    // The value 1 makes the database a private one, which the separate group in the dialog depends
    // on.
    dbs.FieldByName("options").SetAsInteger(1);
    dbs.Post();
    alice->Call("ApplyDatabases", {dbs.Delta(), Variant(std::string())});
    const std::string diaryId = DatabaseId("Diary");
    TClientDataSet own;
    own.SetData(alice->Call("GetUserRights", {Variant(alice->UserId)}));
    // The peer gave the creator the right to open the new database. Finding that row also makes it
    // the current one, so the Delete that follows removes exactly this right and no other.
    ASSERT_TRUE(own.Locate("object_id", Variant(diaryId)));
    own.Delete();
    alice->Call("ApplyUsers", {Variant::Null(), own.Delta(), Variant::Null(), Variant()});
    // The window's own session must have learnt of the loss before the dialog opens. Otherwise the
    // dialog would still count the database among those that can be opened and list it with the
    // ordinary ones.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !MainClient().HasRight(diaryId, urAccess); }, 10000));

    ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        ASSERT_NO_FATAL_FAILURE(ShowPage(*f, f->tabPermissions));
        TfrmPerm& perm = *f->frmPerm;
        const int count = perm.tvPerm->topLevelItemCount();
        auto* group = static_cast<TPermNode*>(perm.tvPerm->topLevelItem(count - 1));
        EXPECT_EQ(group->Caption, TAddUserForm::PrivateDatabasesCaption) << "the group comes last";
        EXPECT_EQ(group->Id, 0);
        ASSERT_EQ(group->childCount(), 1);
        TPermNode* diary = static_cast<TPermNode*>(group->child(0));
        EXPECT_EQ(diary->Caption, "Diary");
        // PermNode returns the first match in tree order and the group stands last, so a second
        // "Diary" among the ordinary databases would be found first and differ from this node.
        EXPECT_EQ(PermNode(perm, "Diary", nullptr), diary) << "listed nowhere else";
        // Its own rights are not the administrator's to read: the server's refusal is shown.
        std::string refusal;
        // Queued before the node is opened, because the key press asks for the rights and the
        // refusal is shown while that key is being handled. The node counts as open afterwards but
        // has no children.
        AnswerMessage(refusal, "OK");
        ASSERT_NO_FATAL_FAILURE(Expand(perm, diary));
        EXPECT_EQ(refusal, TPeerModel::NoPermissionMessage);
        EXPECT_EQ(diary->childCount(), 0);
        // Opening it may still be given.
        ASSERT_NO_FATAL_FAILURE(ClickRight(perm, diary, 1));
        EXPECT_EQ(diary->State, 1);
        EXPECT_EQ(group->State, 0) << "the group is no right";
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    // Taken before the dialog runs, so that the comparison below shows that no call for database
    // rights was sent: rights that were never loaded cannot have changed.
    const size_t dbCalls = peer->CallsOf("ApplyPermissions").size();
    ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));
    const auto applied = ngArrayItems(peer->CallsOf("ApplyUsersEx").back().Params);
    EXPECT_EQ(DeltaRows(applied.at(1)), (std::set<std::string>{"i " + bobId + " " + diaryId + " 100 1"}));
    EXPECT_EQ(peer->CallsOf("ApplyPermissions").size(), dbCalls) << "no rights of its own were loaded";
    auto bob = Session("bob", "bob-pass");
    EXPECT_TRUE(bob->HasRight(diaryId, urAccess));
    EXPECT_NO_THROW(bob->Call("GetFolders", {Variant(diaryId), Variant(std::string()), Variant()}));

    // And taken away: the rights below cannot be read, the access goes all the same.
    ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        ASSERT_NO_FATAL_FAILURE(ShowPage(*f, f->tabPermissions));
        TPermNode* diary = PermNode(*f->frmPerm, "Diary");
        ASSERT_NE(diary, nullptr);
        ASSERT_EQ(diary->State, 1);
        std::string refusal;
        AnswerMessage(refusal, "OK");
        // The node was not opened this time, yet the refusal appears again: clearing a database
        // also concerns the rights below it, which the frame tries to read first. The access is
        // cleared in spite of the failed load.
        ASSERT_NO_FATAL_FAILURE(ClickRight(*f->frmPerm, diary, 1));
        EXPECT_EQ(refusal, TPeerModel::NoPermissionMessage);
        EXPECT_EQ(diary->State, 0);
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));
    const auto removed = ngArrayItems(peer->CallsOf("ApplyUsersEx").back().Params);
    EXPECT_EQ(DeltaRows(removed.at(1)), (std::set<std::string>{"d " + bobId + " " + diaryId + " 100 1"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bob->HasRight(diaryId, urAccess); }, 10000));
}

// Covers the three forms of the stored choice: a method number, no value at all for the default,
// and "0" for none. Enrolment is kept apart from the choice, in one section for each method.
TEST_F(AccountsTest, TheMfaPageShowsAndChangesTheAccountsMethod)
{
    // The server offers multi-factor logon with two methods; the phone app is the default.
    OfferMfa();
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    // The settings key is the hash of the name in capitals, so it is the same however the name was
    // typed.
    const std::string bobId = Node("bob")->Id, bobKey = Sha1Base64("BOB");
    TSettingsSection enrolment;
    enrolment.WriteValue("Enrolled", Variant(true));
    // Prepares bob as enrolled for method 3. The section name is "MFA" with the method's number
    // behind it, while the chosen method is kept in the section "MFA" itself.
    MainClient().Call("SetSettingsEx", {Variant(bobKey), Variant(bobId), Variant(std::string("MFA3")),
                                        Variant(enrolment.Text())});
    auto stored = [&](const std::string& key, const char* name, const char* value) {
        return StoredSetting(key, name, value);
    };
    // A section without the value counts as not enrolled, so the result is false and not an error
    // for a method that was not used before.
    auto enrolled = [&](const std::string& key, const char* name) {
        TSettingsSection s;
        s.SetTextStr(
            VarToStr(MainClient().Call("GetSettingsEx", {Variant(key), Variant(std::string(name))})));
        return VarToBool(s.ReadValueDef("Enrolled", Variant(false)));
    };

    // bob uses the default and is enrolled; he moves to the key fob, to enrol at next logon.
    ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(f->MfaPageVisible());
        ASSERT_NO_FATAL_FAILURE(ShowPage(*f, f->tabMFA));
        TfrmUserMFA& mfa = *f->frmUserMFA;
        // Nothing is stored for bob yet, so the list has to show the server's default with its
        // suffix. Method 3 is that default, which is why the enrolment prepared above applies at
        // once.
        EXPECT_EQ(mfa.cbMFAMethod->currentText(), "Phone app (default)");
        EXPECT_TRUE(mfa.rbEnrolled->isVisible());
        EXPECT_TRUE(mfa.rbEnrolled->isChecked());
        EXPECT_EQ(mfa.rbEnrolled->text().toStdString(),
                  "User account 'bob' is already enrolled to use this method of multi-factor authentication");
        ASSERT_NO_FATAL_FAILURE(ChooseEntry(mfa.cbMFAMethod, "Key fob"));
        EXPECT_FALSE(mfa.rbEnrolled->isVisible()) << "not enrolled for this one";
        EXPECT_TRUE(mfa.rbNextLogon->isChecked());
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));
    EXPECT_EQ(stored(bobKey, "MFA", "Method"), "5");
    EXPECT_TRUE(enrolled(bobKey, "MFA3")) << "the other method's state stays";
    const auto sets = peer->CallsOf("SetSettingsEx");
    ASSERT_FALSE(sets.empty());
    // The settings are stored under the hashed key, but the call also carries the account's id,
    // which must belong to the edited account and not to the administrator.
    EXPECT_EQ(VarToStr(ngArrayItems(sets.back().Params).at(1)), bobId);

    // Back on the default: no Method value.
    ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        ASSERT_NO_FATAL_FAILURE(ShowPage(*f, f->tabMFA));
        EXPECT_EQ(f->frmUserMFA->cbMFAMethod->currentText(), "Key fob") << "as stored";
        ASSERT_NO_FATAL_FAILURE(ChooseEntry(f->frmUserMFA->cbMFAMethod, "Phone app (default)"));
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));
    // Choosing the default removes the value instead of storing "3". The account is then told
    // apart from one on which the phone app was chosen explicitly.
    EXPECT_EQ(stored(bobKey, "MFA", "Method"), "absent");

    // A new user's method is stored once the account has its id; a group has no MFA page.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        ASSERT_NO_FATAL_FAILURE(ShowPage(*f, f->tabMFA));
        Type(f->edUserName, "dave");
        Type(f->edPassword1, "dave-pass");
        Type(f->edPassword2, "dave-pass");
        ASSERT_NO_FATAL_FAILURE(ChooseEntry(f->frmUserMFA->cbMFAMethod, "- none -"));
        EXPECT_FALSE(f->frmUserMFA->pnEnrolment->isVisible());
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acAddUser));
    ASSERT_NE(Node("dave"), nullptr);
    // The number 0 is stored for "- none -". It must differ from "absent", which stands for the
    // default, or the new user would be asked for the phone app.
    EXPECT_EQ(stored(Sha1Base64("DAVE"), "MFA", "Method"), "0");
    // While the dialog was open the account had no id of its own. The id in the last settings call
    // matches the new node, so the method was stored after the account had been created.
    EXPECT_EQ(VarToStr(ngArrayItems(peer->CallsOf("SetSettingsEx").back().Params).at(1)), Node("dave")->Id);
    bool groupShown = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        groupShown = true;
        EXPECT_FALSE(f->MfaPageVisible());
        ClickButton(d, "Cancel");
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acAddGroup));
    EXPECT_TRUE(groupShown);
}

// Tries the two ways to lose the last administrator, clearing the right and deleting the account,
// and checks that the peer refuses both and the window shows its reason.
TEST_F(AccountsTest, TheLastAdministratorKeepsTheRight)
{
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    ASSERT_NO_FATAL_FAILURE(ClickAccount("alice"));
    std::string error;
    int shown = 0;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        ++shown;
        ASSERT_NO_FATAL_FAILURE(SetRight(*f, "System administrator", false));
        // Answers are used up in the order they are queued: first the server's message, then the
        // dialog that opens again. Both are placed before the click on OK, because that click sets
        // off the whole sequence.
        AnswerMessage(error, "OK");
        // The dialog comes back with the user's input after the server's refusal.
        vcl::TModalSeam::AnswerNext([&](QDialog& again) {
            ++shown;
            auto* g = qobject_cast<TAddUserForm*>(&again);
            ASSERT_NE(g, nullptr);
            TPermNode* admin = PermNode(*g->frmPerm, "System administrator");
            ASSERT_NE(admin, nullptr);
            // The right stays cleared in the reopened dialog although the peer still has it: the
            // dialog keeps what the user entered and does not load the account again.
            EXPECT_EQ(admin->State, 0);
            ClickButton(again, "Cancel");
        });
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));
    // Counts both openings. With 1 the dialog would have closed for good after the refusal, and
    // the input would have been lost.
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(error, TPeerAccounts::LastAdministratorMessage);
    EXPECT_TRUE(MainClient().HasRight({}, urSysAdmin));
    auto alice = Session("alice", "alice-pass");
    EXPECT_TRUE(alice->HasRight({}, urSysAdmin));

    // Deleting the last administrator is refused the same way, and the account stays listed.
    ASSERT_NO_FATAL_FAILURE(ClickAccount("alice"));
    std::string question;
    AnswerMessage(question, "Yes");
    AnswerMessage(error, "OK");
    // The handler queued above holds a reference and fills the string later, during the command.
    // Clearing it now removes the text from the first refusal, so the comparison below can succeed
    // only with a new message.
    error.clear();
    ASSERT_NO_FATAL_FAILURE(Act(Users().acDelUser));
    EXPECT_EQ(question, "Are you sure you want to delete user 'alice'?");
    EXPECT_EQ(error, TPeerAccounts::LastAdministratorMessage);
    EXPECT_NE(Node("alice"), nullptr);
    EXPECT_TRUE(ServerAccounts().count("alice"));
}

// Changes one membership from both ends, from the user's "Member of" page and the group's
// "Members" page, then places a user inside a unit and follows that placement through sorting and
// the deletion of the unit.
TEST_F(AccountsTest, GroupsAndUnitsWithMembershipBothWays)
{
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    // A group with the right "System audit".
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->windowTitle().toStdString(), "New group");
        EXPECT_FALSE(f->edPassword1->isVisible());
        EXPECT_EQ(f->pcPages->tabText(f->pcPages->indexOf(f->tabMembers)).toStdString(), "Members");
        Type(f->edUserName, "Auditors");
        ASSERT_NO_FATAL_FAILURE(SetRight(*f, "System audit", true));
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acAddGroup));
    ASSERT_NE(Node("Auditors"), nullptr);
    EXPECT_EQ(Node("Auditors")->Options & uoGroup, uoGroup);

    // bob joins it from his own dialog ("Member of").
    ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        ASSERT_NO_FATAL_FAILURE(ShowPage(*f, f->tabMembers));
        EXPECT_EQ(f->gMembers->topLevelItemCount(), 0);
        // The picker opens from a button inside the account dialog, so its answer is queued within
        // that dialog's handler, right before the click that needs it.
        vcl::TModalSeam::AnswerNext([&](QDialog& pick) {
            auto* tree = pick.findChild<QTreeWidget*>("tvUsers");
            ASSERT_NE(tree, nullptr);
            // Only groups are offered to a user.
            ASSERT_EQ(tree->topLevelItemCount(), 1);
            EXPECT_EQ(tree->topLevelItem(0)->text(0).toStdString(), "Auditors");
            EXPECT_EQ(tree->headerItem()->text(0).toStdString(), "Group name");
            tree->setCurrentItem(tree->topLevelItem(0));
            ClickButton(pick, "OK");
        });
        QTest::mouseClick(f->btAddMember, Qt::LeftButton);
        ASSERT_EQ(f->gMembers->topLevelItemCount(), 1);
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));
    const std::string bobId = Node("bob")->Id, groupId = Node("Auditors")->Id;
    // Given a user's id, the peer answers with the ids of the groups it belongs to. One entry
    // shows that the membership was stored once and in the intended direction.
    const auto members = ngArrayItems(peer->Control().Call("Peer.Accounts.Members", {Variant(bobId)}));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(VarToStr(members[0]), groupId);
    // The group's right is bob's now.
    auto bob = Session("bob", "bob-pass");
    // The right was granted to the group alone. A new session sees it for bob, so membership
    // passes rights on, and the wait after his removal shows that it stops doing so.
    EXPECT_TRUE(bob->HasRight({}, urSystemAudit));

    // The group's own dialog lists bob ("Members"); removing him there takes the right away.
    ASSERT_NO_FATAL_FAILURE(ClickAccount("Auditors"));
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->windowTitle().toStdString(), "Group properties");
        ASSERT_NO_FATAL_FAILURE(ShowPage(*f, f->tabMembers));
        ASSERT_EQ(f->gMembers->topLevelItemCount(), 1);
        EXPECT_EQ(f->gMembers->topLevelItem(0)->text(0).toStdString(), "bob");
        f->gMembers->setCurrentItem(f->gMembers->topLevelItem(0));
        QTest::mouseClick(f->btRemoveMember, Qt::LeftButton);
        EXPECT_EQ(f->gMembers->topLevelItemCount(), 0);
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bob->HasRight({}, urSystemAudit); }, 10000));

    // A unit; a user made while it is focused is placed inside it.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->windowTitle().toStdString(), "New organizational unit");
        EXPECT_FALSE(f->cbAccount->isVisible());
        Type(f->edUserName, "Sales");
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acAddOrgUnit));
    ASSERT_NO_FATAL_FAILURE(ClickAccount("Sales"));
    const std::string unitId = Node("Sales")->Id;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->edOrgUnit->text().toStdString(), "Sales");
        Type(f->edUserName, "dave");
        Type(f->edPassword1, "dave-pass");
        Type(f->edPassword2, "dave-pass");
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acAddUser));
    // The placement is a pair of account and unit. The account is "-" because the new user has no
    // id at that moment, and the unit is the one whose row was focused.
    const auto placement = ngArrayItems(ngArrayItems(peer->CallsOf("ApplyUsersEx").back().Params)[4]);
    ASSERT_EQ(placement.size(), 2u);
    EXPECT_EQ(VarToStr(placement[0]), "-");
    EXPECT_EQ(VarToStr(placement[1]), unitId);
    ASSERT_NE(Node("dave"), nullptr);
    EXPECT_EQ(Node("dave")->parent(), Node("Sales"));
    const auto accounts = ServerAccounts();
    // The path lists ids from the outermost unit inwards, so it reads as the unit's id, one
    // backslash and dave's id.
    EXPECT_EQ(std::get<2>(accounts.at("dave")), unitId + "\\" + std::get<0>(accounts.at("dave")));
    test::WaitForIdle(*form);
    EXPECT_EQ(form->StatusPanel0->text().toStdString(), "Users: 3; Groups: 1; Organizational units: 1.");

    // Sorting by "Full name" flattens the tree; sorting by "Account" nests it again, keeping
    // the selection.
    ASSERT_NO_FATAL_FAILURE(ClickAccount("dave"));
    QHeaderView* header = UsersTree()->header();
    // Aims 10 pixels to the right of the column's left edge, since a press on the border itself
    // would start resizing the column and not sort by it.
    auto clickHeader = [&](int column) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 10, header->height() / 2));
    };
    clickHeader(TfrmUsers::ColFullName);
    EXPECT_FALSE(Users().TreeMode());
    ASSERT_NE(Node("dave"), nullptr);
    // In the flat list dave has no parent although he is still stored inside the unit. Only the
    // display changes; the next click on "Account" brings the nesting back.
    EXPECT_EQ(Node("dave")->parent(), nullptr);
    clickHeader(TfrmUsers::ColAccount);
    EXPECT_TRUE(Users().TreeMode());
    ASSERT_NE(Node("dave"), nullptr);
    EXPECT_EQ(Node("dave")->parent(), Node("Sales"));
    EXPECT_TRUE(Node("dave")->isSelected());
    EXPECT_EQ(UsersTree()->currentItem(), Node("dave"));
    // In tree mode the units come first.
    EXPECT_EQ(UsersTree()->topLevelItem(0), Node("Sales"));

    // Deleting the unit leaves dave at the top level.
    ASSERT_NO_FATAL_FAILURE(ClickAccount("Sales"));
    std::string question;
    AnswerMessage(question, "Yes");
    ASSERT_NO_FATAL_FAILURE(Act(Users().acDelUser));
    // The expected question calls a unit a group; the text must match exactly as it is shown.
    EXPECT_EQ(question, "Are you sure you want to delete group 'Sales'?");
    EXPECT_EQ(Node("Sales"), nullptr);
    ASSERT_NE(Node("dave"), nullptr);
    EXPECT_EQ(Node("dave")->parent(), nullptr);
    // The path has lost the unit's part and consists of dave's id alone, so the peer moved him up
    // too and not just the tree.
    EXPECT_EQ(std::get<2>(ServerAccounts().at("dave")), std::get<0>(ServerAccounts().at("dave")));
}

// Follows the account dialog through its checks, first those it makes itself and then those the
// peer makes, and ends with a changed password and a disabled account tried out from further
// sessions.
TEST_F(AccountsTest, DialogChecksAndAnotherUsersPassword)
{
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    // An empty name and differing passwords keep the dialog open with the message.
    std::string empty, mismatch;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        AnswerMessage(empty, "OK");
        QTest::mouseClick(f->btOk, Qt::LeftButton);
        // Runs after the message has been answered but still inside the handler, so it can see
        // that the account dialog stayed open and accepts further input.
        EXPECT_TRUE(f->isVisible());
        Type(f->edUserName, "erin");
        Type(f->edPassword1, "one");
        Type(f->edPassword2, "two");
        AnswerMessage(mismatch, "OK");
        QTest::mouseClick(f->btOk, Qt::LeftButton);
        EXPECT_TRUE(f->isVisible());
        ClickButton(d, "Cancel");
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acAddUser));
    EXPECT_EQ(empty, TAddUserForm::NoUserNameMessage);
    EXPECT_EQ(mismatch, TAddUserForm::MismatchMessage);
    EXPECT_TRUE(peer->CallsOf("ApplyUsersEx").empty()) << "a cancelled dialog sends nothing";
    EXPECT_EQ(Node("erin"), nullptr);

    // A duplicate name: the server's answer is shown and the dialog comes back.
    std::string duplicate;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        // The capitals are the point: the existing account is "bob", so the names have to be
        // compared without regard to case for this to count as a duplicate.
        Type(f->edUserName, "BOB");
        Type(f->edPassword1, "x");
        Type(f->edPassword2, "x");
        AnswerMessage(duplicate, "OK");
        vcl::TModalSeam::AnswerNext([&](QDialog& again) {
            auto* g = qobject_cast<TAddUserForm*>(&again);
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(g->edUserName->text().toStdString(), "BOB");
            ClickButton(again, "Cancel");
        });
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acAddUser));
    EXPECT_EQ(duplicate, "An account named 'BOB' already exists.");
    EXPECT_EQ(UsersTree()->topLevelItemCount(), 2);

    // The administrator sets bob's password: it travels enciphered, bob logs on with it.
    ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        Type(f->edPassword1, "bob-new");
        Type(f->edPassword2, "bob-new");
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    // Counted before the command, so that the comparison afterwards proves that the account call
    // was left out altogether when no account data changed.
    const size_t applied = peer->CallsOf("ApplyUsersEx").size();
    ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));
    // Nothing but the password changed: command 21 with the account's id in its third place.
    EXPECT_EQ(peer->CallsOf("ApplyUsersEx").size(), applied);
    const auto changes = peer->ReceivedOf(ngCmdChangePassword);
    ASSERT_EQ(changes.size(), 1u);
    const auto values = ngArrayItems(changes[0].Params);
    ASSERT_EQ(values.size(), 3u);
    const SecureString sent = DecryptStr(ngVarToStr(values[0]), TPassphraseKind::Credentials);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "bob-new");
    // The second value is null here. The first carries the new password and the third the account
    // concerned, the same form that was refused to a user without the right.
    EXPECT_TRUE(values[1].IsNull());
    EXPECT_EQ(VarToStr(values[2]), Node("bob")->Id);
    EXPECT_NO_THROW(Session("bob", "bob-new"));
    // The other half of the proof: the old password must have stopped working, or the new one
    // would merely have been added.
    EXPECT_FALSE(Refusal([&] { Session("bob", "bob-pass"); }).empty());

    // Disabled, bob can no longer log on.
    ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        ClickCheckBox(f->cbUserDisabled);
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));
    // The password is the right one, so the refusal comes from the disabled option. The message is
    // the general one for a refused logon and does not tell the reason.
    EXPECT_EQ(Refusal([&] { Session("bob", "bob-new"); }), TPeerSession::LogonRefusedMessage);
    EXPECT_EQ(Node("bob")->Options & uoDisabled, uoDisabled);
}

// Runs against a real LDAP server on this machine holding two accounts, and is skipped when slapd
// is not available. It covers names typed as a list, the identifiers taken from the directory, and
// the view of accounts that no longer resolve.
TEST_F(AccountsTest, DomainAccountsAreCheckedAgainstThePrivateDirectory)
{
    if (!test::TSlapdServer::Available()) GTEST_SKIP() << "slapd is not installed (setup.sh installs it)";
    // The length is given explicitly because the value contains zero bytes. Built from the literal
    // alone, the string would end at the first of them, after two of its 16 characters.
    const std::string smithSid("\x01\x05\0\0\0\0\0\x05\x15\0\0\0\x28\x2A\0\0", 16);
    const std::string doeSid("\x01\x05\0\0\0\0\0\x05\x15\0\0\0\x51\x04\0\0", 16);
    // The entries are in LDIF, where an empty line ends an entry and a double colon after the
    // attribute name marks a Base64 value. The binary SIDs need that form.
    test::TSlapdServer slapd("dn: cn=Bob Smith,dc=example,dc=test\nobjectClass: user\ncn: Bob Smith\n"
                             "sAMAccountName: bsmith\nuserPrincipalName: bsmith@example.test\nobjectSid:: " +
                             Base64EncodeStr(smithSid) +
                             "\n\ndn: cn=John Doe,dc=example,dc=test\nobjectClass: user\ncn: John Doe\n"
                             "sAMAccountName: jdoe\nuserPrincipalName: jdoe@example.test\nobjectSid:: " +
                             Base64EncodeStr(doeSid) + "\n\n");
    TCustomSettings& s = ProgramSettings();
    s.OpenSection("Directory");
    // The address is known only once slapd is running, so the settings are written after it has
    // started and before the window needs them. The bind password is stored enciphered, with the
    // same passphrase kind as the account passwords.
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
             {"Domain", "EXAMPLE"},
             {"DnsDomain", "example.test"},
             {"Server", slapd.Uri()},
             {"BindDN", test::TSlapdServer::AdminDn},
             {"BindPassword", EncryptStr(test::TSlapdServer::AdminPassword, TPassphraseKind::Credentials)}})
        s.Section().WriteValue(name, Variant(value));
    s.SaveCurrentSection();
    OfferMfa();
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());

    // Four entries, one empty and one unknown: the unknown one is dropped when asked.
    std::string notFound, single;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(f->IsNT);
        f->cbAccount->setFocus();
        // The limit on the index ends the loop even if the wanted type is not in the list; the
        // ASSERT after it then reports that. At most two key presses are needed.
        while (f->cbAccount->currentData().toInt() != TAddUserForm::atWindows &&
               f->cbAccount->currentIndex() < 2)
            QTest::keyClick(f->cbAccount, Qt::Key_Down);
        ASSERT_EQ(f->cbAccount->currentData().toInt(), TAddUserForm::atWindows);
        EXPECT_FALSE(f->edPassword1->isEnabled()) << "the domain checks the password";
        // The list mixes forms on purpose. The blank between two semicolons is ignored without a
        // message, "EXAMPLE\nobody" is reported, and "jdoe" is found without its domain.
        Type(f->edUserName, "EXAMPLE\\bsmith; ;EXAMPLE\\nobody;jdoe");
        // Every account made from the names gets the archive with its audit right, and the key fob.
        ASSERT_NO_FATAL_FAILURE(ShowPage(*f, f->tabPermissions));
        TPermNode* archive = PermNode(*f->frmPerm, "Archive");
        ASSERT_NO_FATAL_FAILURE(Expand(*f->frmPerm, archive));
        ASSERT_NO_FATAL_FAILURE(ClickRight(*f->frmPerm, PermNode(*f->frmPerm, "Audit", archive), 1));
        ASSERT_NO_FATAL_FAILURE(ShowPage(*f, f->tabMFA));
        ASSERT_NO_FATAL_FAILURE(ChooseEntry(f->frmUserMFA->cbMFAMethod, "Key fob"));
        // "Yes" agrees to drop the unknown name and go on with the others, so this one question
        // stands between the click on OK and the two accounts.
        AnswerMessage(notFound, "Yes");
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acAddUser));
    EXPECT_EQ(notFound, "Cannot check account 'EXAMPLE\\nobody' in the Windows domain.\n" +
                            std::string(TAddUserForm::RemoveQuestion));
    const auto calls = peer->CallsOf("ApplyUsersEx");
    // Of the four typed entries two remain, and each is sent in a call of its own with its own
    // copy of the rights.
    ASSERT_EQ(calls.size(), 2u) << "one account per accepted name";
    const auto accounts = ServerAccounts();
    // The accounts are stored under the directory's userPrincipalName, not under the short names
    // that were typed. The first pair fixes the element type that the second follows.
    for (const auto& [name, sid] :
         {std::pair{"bsmith@example.test", smithSid}, {"jdoe@example.test", doeSid}}) {
        ASSERT_TRUE(accounts.count(name)) << name;
        EXPECT_EQ(std::get<1>(accounts.at(name)) & uoTypeMask, uoWindows) << name;
        TUserNode* n = Node(name);
        ASSERT_NE(n, nullptr) << name;
        EXPECT_EQ(n->text(TfrmUsers::ColType).toStdString(), "Windows domain");
        // FieldByName reads the current row, so the account's row has to be located first;
        // otherwise the SID of some other account would be compared.
        ASSERT_TRUE(Users().cdsUsers.Locate("user_id", Variant(n->Id)));
        EXPECT_EQ(Users().cdsUsers.FieldByName("sid").AsString(), Base64EncodeStr(sid)) << name;
        // For a domain account the settings key is made from the Base64 text of its SID and not
        // from its name, so the choice of the key fob is looked up that way.
        EXPECT_EQ(StoredSetting(Sha1Base64(Base64EncodeStr(sid)), "MFA", "Method"), "5") << name;
    }
    // The same rights for both: the access in each account's call, the audit right per database.
    const std::string archiveId = DatabaseId("Archive");
    for (const auto& call : calls)
        EXPECT_EQ(DeltaRows(ngArrayItems(call.Params).at(1)),
                  (std::set<std::string>{"i - " + archiveId + " 100 1"}));
    const auto dbRights = peer->CallsOf("ApplyPermissions");
    ASSERT_EQ(dbRights.size(), 2u);
    // The calls come in the order of the typed names, bsmith before jdoe. Each names the id its
    // own account was given, so neither account's rights went to the other.
    EXPECT_EQ(DeltaRows(ngArrayItems(dbRights[0].Params).at(1)),
              (std::set<std::string>{"i " + Node("bsmith@example.test")->Id + " null 102 1"}));
    EXPECT_EQ(DeltaRows(ngArrayItems(dbRights[1].Params).at(1)),
              (std::set<std::string>{"i " + Node("jdoe@example.test")->Id + " null 102 1"}));

    // "Invalid accounts": the server's list of accounts that no longer resolve.
    std::string none;
    AnswerMessage(none, "OK");
    ASSERT_NO_FATAL_FAILURE(View(Users().acViewInvalid));
    EXPECT_EQ(none, TfrmUsers::NoInvalidMessage);
    EXPECT_TRUE(Users().acViewAll->Checked());
    EXPECT_FALSE(Users().panFilter->isVisible());
    // With nothing to show, the view falls back to all accounts: alice, bob and the two from the
    // domain.
    EXPECT_EQ(UsersTree()->topLevelItemCount(), 4);
    // bob is reported as invalid along with jdoe to check that the window filters the answer. Only
    // jdoe may appear, because an internal account has no directory entry that could fail to
    // resolve.
    peer->Control().Call("Peer.Accounts.SetInvalid",
                         {Variant(std::string("jdoe@example.test")), Variant(std::string("bob"))});
    ASSERT_NO_FATAL_FAILURE(View(Users().acViewInvalid));
    EXPECT_TRUE(Users().panFilter->isVisible());
    EXPECT_EQ(Users().txFilter->text().toStdString(), "Displaying: Invalid accounts");
    EXPECT_TRUE(Users().acViewInvalid->Checked());
    ASSERT_EQ(UsersTree()->topLevelItemCount(), 1) << "internal accounts never count as invalid";
    EXPECT_EQ(UsersTree()->topLevelItem(0)->text(0).toStdString(), "jdoe@example.test");
    QTest::mouseClick(Users().lnkShowAll, Qt::LeftButton);
    EXPECT_FALSE(Users().panFilter->isVisible());
    EXPECT_EQ(UsersTree()->topLevelItemCount(), 4);

    // A single unknown name cannot be dropped: the error stays and so does the dialog.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        while (f->cbAccount->currentData().toInt() != TAddUserForm::atWindows &&
               f->cbAccount->currentIndex() < 2)
            QTest::keyClick(f->cbAccount, Qt::Key_Down);
        // The directory does hold bsmith, so a star treated as a wildcard in the search would find
        // that account. The expected message shows that it is taken as an ordinary character of
        // the name.
        Type(f->edUserName, "EXAMPLE\\b*");
        AnswerMessage(single, "OK");
        QTest::mouseClick(f->btOk, Qt::LeftButton);
        EXPECT_TRUE(f->isVisible());
        ClickButton(d, "Cancel");
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acAddUser));
    EXPECT_EQ(single, "Cannot check account 'EXAMPLE\\b*' in the Windows domain.");
    EXPECT_EQ(peer->CallsOf("ApplyUsersEx").size(), 2u);
}

// Creates a user whose key file replaces the password, logs on with that file, then replaces it
// and checks that the old one is refused.
TEST_F(AccountsTest, ANewKeyFileUserGetsAKeyFileAndLogsOnWithIt)
{
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    const std::string file = (env.Root() / "frank_x.bin").string();
    std::string title;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        // The slash is allowed in an account name but would separate directories in a path. The
        // save dialog must therefore propose "frank_x.bin", while the account keeps its name.
        Type(f->edUserName, "frank/x");
        ClickCheckBox(f->cbKeyFile);
        EXPECT_FALSE(f->edPassword1->isEnabled()) << "a key file takes the password's place";
        // The save dialog follows the account dialog at once.
        vcl::TModalSeam::AnswerNext([&](QDialog& save) {
            auto* dialog = qobject_cast<QFileDialog*>(&save);
            ASSERT_NE(dialog, nullptr);
            title = dialog->windowTitle().toStdString();
            const std::string proposed = dialog->selectedFiles().value(0).toStdString();
            // Takes what follows the last slash, so a path such as "/tmp/a/frank_x.bin" gives
            // "frank_x.bin". Had the name kept its slash, only "x.bin" would be left here and the
            // check would fail.
            EXPECT_EQ(proposed.substr(proposed.rfind('/') + 1), "frank_x.bin")
                << "the name made safe as a file name";
            dialog->selectFile(QString::fromStdString(file));
            save.accept();
        });
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acAddUser));
    EXPECT_EQ(title, "Save key file for user 'frank/x'");
    ASSERT_TRUE(std::filesystem::exists(file));
    const auto size = std::filesystem::file_size(file);
    EXPECT_GE(size, 32u);
    EXPECT_LE(size, 1055u);
    // The comparison is exact: the owner may read and write, and group and others have no
    // permission at all, since whoever can read the file could log on with it.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto calls = peer->CallsOf("UserUseKey");
    ASSERT_EQ(calls.size(), 1u);
    const auto params = ngArrayItems(calls[0].Params);
    ASSERT_EQ(params.size(), 3u);
    EXPECT_EQ(VarToStr(params[0]), Node("frank/x")->Id);
    // The peer receives a digest computed from the file and its path, not the file's content, and
    // the id shows that the account existed before its key was registered.
    EXPECT_EQ(VarToStr(params[1]), TSekvarClient::KeyFileDigest(file));
    EXPECT_EQ(VarToStr(params[2]), file);
    EXPECT_EQ(Node("frank/x")->Options & uoKeyFile, uoKeyFile);

    // The second client logs on with the file.
    auto c = std::make_unique<TSekvarClient>(0);
    c->SetHost("127.0.0.1");
    c->SetPort(peer->Port);
    c->SetServerFingerprint(peer->Fingerprint);
    // Set before connecting and logging on, with an empty password. The Session helper has no
    // place for a key file, so the client is built by hand here.
    c->KeyFile = file;
    c->SetConnected(true);
    EXPECT_NO_THROW(c->LogonOrRaise("frank/x", ""));
    EXPECT_TRUE(c->IsLoggedOn());
    // "Create new key file..." replaces it: the old file no longer opens the account.
    ASSERT_NO_FATAL_FAILURE(ClickAccount("frank/x"));
    const std::string second = (env.Root() / "frank-2.bin").string();
    vcl::TModalSeam::AnswerNext([&](QDialog& save) {
        auto* dialog = qobject_cast<QFileDialog*>(&save);
        ASSERT_NE(dialog, nullptr);
        dialog->selectFile(QString::fromStdString(second));
        save.accept();
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acCreateKeyFile));
    // Two files with the same digest would mean that the command saved the existing key again; the
    // refusal below could then not be expected.
    EXPECT_NE(TSekvarClient::KeyFileDigest(second), TSekvarClient::KeyFileDigest(file));
    auto d = std::make_unique<TSekvarClient>(0);
    d->SetHost("127.0.0.1");
    d->SetPort(peer->Port);
    d->SetServerFingerprint(peer->Fingerprint);
    d->KeyFile = file;
    d->SetConnected(true);
    EXPECT_FALSE(Refusal([&] { d->LogonOrRaise("frank/x", ""); }).empty());
}

// Sends calls that the dialogs would not produce, to check the peer's own rules: units form no
// circles, and an edit cannot turn an account into another kind.
TEST_F(AccountsTest, TheStandInKeepsAccountsWholeUnderForcedCalls)
{
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    TClientDataSet& ds = Users().cdsUsers;
    // Adds a row to the window's dataset and sends it at once. The result of the call is the new
    // id. MergeChangeLog then empties the log of changes, without which the next delta would
    // contain this insertion again.
    auto insert = [&](const std::string& name, int options, const Variant& placement) {
        ds.Append();
        ds.FieldByName("user_id").SetAsString("-");
        ds.FieldByName("user_name").SetAsString(name);
        ds.FieldByName("options").SetAsInteger(options);
        ds.FieldByName("deleted").SetAsInteger(0);
        ds.Post();
        const std::string id = VarToStr(MainClient().Call(
            "ApplyUsersEx", {ds.Delta(), Variant::Null(), Variant::Null(), Variant(), placement}));
        ds.MergeChangeLog();
        return id;
    };
    const std::string outer = insert("Outer", uoOrgUnitOptions, Variant());
    const std::string inner =
        insert("Inner", uoOrgUnitOptions, ngVarArray({Variant(std::string("-")), Variant(outer)}));
    EXPECT_EQ(std::get<2>(ServerAccounts().at("Inner")), outer + "\\" + inner);
    // A unit below itself, directly or through a unit it holds, is refused.
    for (const auto& [id, unit] : {std::pair{outer, outer}, {outer, inner}})
        EXPECT_EQ(Refusal([&] {
                      MainClient().Call("ApplyUsersEx",
                                        {Variant::Null(), Variant::Null(), Variant::Null(), Variant(),
                                         ngVarArray({Variant(id), Variant(unit)})});
                  }),
                  "An organizational unit cannot be placed inside itself.");
    EXPECT_EQ(std::get<2>(ServerAccounts().at("Outer")), outer);
    // An edit cannot make a user a group or a built-in account.
    ASSERT_TRUE(ds.Locate("user_name", Variant(std::string("bob"))));
    ds.Edit();
    ds.FieldByName("options").SetAsInteger(uoBuiltIn | uoGroup | uoDisabled);
    ds.Post();
    MainClient().Call("ApplyUsersEx", {ds.Delta(), Variant::Null(), Variant::Null(), Variant(), Variant()});
    ds.MergeChangeLog();
    // Of the three options sent, only the disabled one is kept. The call is not refused, so the
    // other two are dropped silently, and the logon below shows that the remaining one takes
    // effect.
    EXPECT_EQ(std::get<1>(ServerAccounts().at("bob")), uoDisabled);
    EXPECT_EQ(Refusal([&] { Session("bob", "bob-pass"); }), TPeerSession::LogonRefusedMessage);
}

// Moves one account into a unit, onto the same unit again and back to the top level, and checks
// the question, the call and the tree each time.
TEST_F(AccountsTest, DragAndDropMovesAccountsBetweenUnits)
{
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        Type(f->edUserName, "Ops");
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acAddOrgUnit));
    const std::string opsId = Node("Ops")->Id, bobId = Node("bob")->Id;
    // Drags bob's row onto a point of the tree and drops it there.
    auto dragBobTo = [&](const QPoint& at) {
        ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
        std::unique_ptr<QMimeData> data = Users().DragData();
        ASSERT_NE(data, nullptr);
        QWidget* vp = UsersTree()->viewport();
        QDragEnterEvent enter(at, Qt::MoveAction, data.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(vp, &enter);
        ASSERT_TRUE(enter.isAccepted());
        QDragMoveEvent move(at, Qt::MoveAction, data.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(vp, &move);
        QDropEvent drop(QPointF(at), Qt::MoveAction, data.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(vp, &drop);
    };
    std::string question;
    AnswerMessage(question, "Yes");
    ASSERT_NO_FATAL_FAILURE(dragBobTo(UsersTree()->visualItemRect(Node("Ops")).center()));
    EXPECT_EQ(question, "Are you sure you want to move selected accounts to 'Ops'?");
    auto placement = ngArrayItems(ngArrayItems(peer->CallsOf("ApplyUsersEx").back().Params)[4]);
    ASSERT_EQ(placement.size(), 2u);
    // For an existing account the placement carries its real id, in contrast to the "-" of an
    // account that is being created.
    EXPECT_EQ(VarToStr(placement[0]), bobId);
    EXPECT_EQ(VarToStr(placement[1]), opsId);
    EXPECT_EQ(Node("bob")->parent(), Node("Ops"));
    EXPECT_EQ(std::get<2>(ServerAccounts().at("bob")), opsId + "\\" + bobId);

    // Onto the unit that already holds it: asked, but nothing is sent.
    const size_t sent = peer->CallsOf("ApplyUsersEx").size();
    AnswerMessage(question, "Yes");
    ASSERT_NO_FATAL_FAILURE(dragBobTo(UsersTree()->visualItemRect(Node("Ops")).center()));
    EXPECT_EQ(peer->CallsOf("ApplyUsersEx").size(), sent);

    // Onto an ordinary account: no drop. Onto empty space: the top level.
    ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
    std::unique_ptr<QMimeData> data = Users().DragData();
    EXPECT_FALSE(Users().CanDrop(*data, Node("alice")));
    AnswerMessage(question, "Yes");
    // The point lies 5 pixels above the lower edge of the viewport, well below the few rows of
    // this tree, so no account is under it.
    ASSERT_NO_FATAL_FAILURE(dragBobTo(QPoint(20, UsersTree()->viewport()->height() - 5)));
    EXPECT_EQ(question, "Are you sure you want to move selected accounts to '<Root node>'?");
    placement = ngArrayItems(ngArrayItems(peer->CallsOf("ApplyUsersEx").back().Params)[4]);
    ASSERT_EQ(placement.size(), 2u);
    // A null unit means the top level. The pair itself must still be there, since an Empty
    // placement stands for no move at all.
    EXPECT_TRUE(placement[1].IsNull());
    EXPECT_EQ(Node("bob")->parent(), nullptr);
    EXPECT_EQ(std::get<2>(ServerAccounts().at("bob")), bobId);
    // Outside tree mode nothing may be dragged.
    QHeaderView* header = UsersTree()->header();
    QTest::mouseClick(
        header->viewport(), Qt::LeftButton, {},
        QPoint(header->sectionViewportPosition(TfrmUsers::ColFullName) + 10, header->height() / 2));
    // Sorting by full name shows a flat list, where a position says nothing about units. DragData
    // returns null there, so no drag can begin.
    EXPECT_EQ(Users().DragData(), nullptr);
}

// Goes through the answers to the question about a deleted user's home database, for one account
// and for several, and checks what each answer removes and what it leaves.
TEST_F(AccountsTest, DeletingUsersAsksAboutTheirHomeDatabases)
{
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    TClientDataSet& dbs = ServerRows("GetDatabases", {Variant(std::string())});
    std::map<std::string, std::string> dbId;
    for (dbs.First(); !dbs.Eof(); dbs.Next())
        dbId[dbs.FieldByName("db_name").AsString()] = dbs.FieldByName("db_id").AsString();
    ASSERT_TRUE(dbId.count("Archive") && dbId.count("Main database"));
    // Three users with home databases (set by forced calls; the server makes them).
    TClientDataSet& ds = Users().cdsUsers;
    // Edits the row when the user exists, as for bob, and otherwise appends a new account, as for
    // erin and frank. The log is emptied after each call, so each delta describes one user.
    auto setHome = [&](const std::string& user, const std::string& db) {
        if (!ds.Locate("user_name", Variant(user))) {
            ds.Append();
            ds.FieldByName("user_id").SetAsString("-");
            ds.FieldByName("user_name").SetAsString(user);
            ds.FieldByName("options").SetAsInteger(0);
            ds.FieldByName("deleted").SetAsInteger(0);
        } else {
            ds.Edit();
        }
        ds.FieldByName("home_db_id").SetAsString(db);
        ds.Post();
        MainClient().Call("ApplyUsersEx",
                          {ds.Delta(), Variant::Null(), Variant::Null(), Variant(), Variant()});
        ds.MergeChangeLog();
    };
    setHome("bob", dbId["Archive"]);
    setHome("erin", dbId["Main database"]);
    setHome("frank", dbId["Archive"]);
    // The rows for erin and frank were appended with the id "-" and without a command of the
    // window. Loading the list anew brings in the peer's ids and gives both a row to click.
    Users().LoadUsers(true);
    auto selectBoth = [&] {
        ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
        // The Control key adds erin to the selection; a plain click would replace bob, and the
        // command would ask about one account instead of two.
        QTest::mouseClick(UsersTree()->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          UsersTree()->visualItemRect(Node("erin")).center());
        ASSERT_EQ(UsersTree()->selectedItems().size(), 2);
    };
    auto answerHome = [&](std::string& text, const QString& button, bool all) {
        // The button and the flag are captured by value because the handler runs later, during the
        // command, when the parameters of this lambda are gone. The text is captured by reference,
        // since the caller reads it afterwards from its own variable.
        vcl::TModalSeam::AnswerNext([&text, button, all](QDialog& d) {
            text = test::PlainLines(test::MessageText(d));
            if (all) ClickCheckBox(d.findChild<QCheckBox*>("CheckBox"));
            ClickButton(d, button);
        });
    };
    // Cancel stops at the first account: nothing is deleted.
    std::string question, home;
    ASSERT_NO_FATAL_FAILURE(selectBoth());
    // The general question comes first and the one about the home database second, so the answers
    // are queued in that order.
    AnswerMessage(question, "Yes");
    answerHome(home, "Cancel", false);
    ASSERT_NO_FATAL_FAILURE(Act(Users().acDelUser));
    EXPECT_EQ(question, "Are you sure you want to delete 2 selected accounts?");
    EXPECT_EQ(home, "User account 'bob' is about to be deleted.\n\nDo you wish to also delete its home "
                    "database 'Archive'?");
    EXPECT_NE(Node("bob"), nullptr);
    EXPECT_NE(Node("erin"), nullptr);
    // "No" for all: one question, both accounts go, both databases stay.
    ASSERT_NO_FATAL_FAILURE(selectBoth());
    AnswerMessage(question, "Yes");
    // One answer is queued for two accounts: the ticked box has to carry the "No" over to erin,
    // whose home is the other database.
    answerHome(home, "No", true);
    ASSERT_NO_FATAL_FAILURE(Act(Users().acDelUser));
    EXPECT_EQ(Node("bob"), nullptr);
    EXPECT_EQ(Node("erin"), nullptr);
    EXPECT_FALSE(ServerAccounts().count("bob"));
    EXPECT_EQ(ServerRows("GetDatabases", {Variant(std::string())}).RecordCount(), 2);
    // "Yes": the database goes with the account, also from the folder tree.
    ASSERT_NE(Find("Archive"), nullptr);
    ASSERT_NO_FATAL_FAILURE(ClickAccount("frank"));
    AnswerMessage(question, "Yes");
    answerHome(home, "Yes", false);
    ASSERT_NO_FATAL_FAILURE(Act(Users().acDelUser));
    EXPECT_EQ(question, "Are you sure you want to delete user 'frank'?");
    TClientDataSet& left = ServerRows("GetDatabases", {Variant(std::string())});
    EXPECT_EQ(left.RecordCount(), 1);
    EXPECT_FALSE(left.Locate("db_id", Variant(dbId["Archive"])));
    EXPECT_EQ(Find("Archive"), nullptr);
}

// Uses bob, who has no right to manage users, so it shows that changing one's own password does
// not need one. Unlike the administrator's way, this dialog asks for the current password.
TEST_F(AccountsTest, OwnPasswordFromTheMenu)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs("bob", "bob-pass"));
    std::string done;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TChangePwdForm*>(&d);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->edUser->text().toStdString(), "bob");
        Type(f->edCurPwd, "bob-pass");
        Type(f->edNewPwd, "bob-2");
        Type(f->edNewPwd2, "bob-2");
        // The confirmation appears while the click on OK is being handled, so it is queued before
        // that click.
        AnswerMessage(done, "OK");
        QTest::mouseClick(f->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Choose(form->miTools, form->acChangePassword));
    EXPECT_EQ(done, TChangePwdForm::ChangedMessage);
    EXPECT_EQ(peer->ReceivedOf(ngCmdChangePassword).size(), 1u);
    EXPECT_NO_THROW(Session("bob", "bob-2"));
}

TEST_F(AccountsTest, Screenshots)
{
    ASSERT_NO_FATAL_FAILURE(OpenUsersPage());
    // A fixed size keeps the pictures comparable from run to run, and the wait lets layout and
    // status bar settle before the window is drawn.
    form->resize(900, 520);
    test::WaitForIdle(*form);
    ASSERT_NO_FATAL_FAILURE(test::KeepScreenshot(form->grab(), "users-page.png"));
    ASSERT_NO_FATAL_FAILURE(ClickAccount("bob"));
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* f = qobject_cast<TAddUserForm*>(&d);
        ASSERT_NE(f, nullptr);
        // The handler may run before the dialog has been drawn for the first time. Waiting until
        // the window is exposed keeps the picture from showing an unfinished layout.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(f));
        ASSERT_NO_FATAL_FAILURE(test::KeepScreenshot(f->grab(), "account-dialog.png"));
        ASSERT_NO_FATAL_FAILURE(ShowPage(*f, f->tabPermissions));
        ASSERT_NO_FATAL_FAILURE(test::KeepScreenshot(f->grab(), "account-dialog-rights.png"));
        ClickButton(d, "Cancel");
    });
    ASSERT_NO_FATAL_FAILURE(Act(Users().acProperties));
}

} // namespace
} // namespace kastelo
