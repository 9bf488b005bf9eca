// The LDAP server dialog and the directory account picker against the stand-in, which runs the
// directory searches from entries the test scripts.
#include <QComboBox>
#include <QSpinBox>

#include "admin/LdapBrowse.h"
#include "admin/LdapServer.h"
#include "core/rpc/ngVariantStream.h"
#include "core/settings/SettingsSection.h"
#include "core/ui/MsgForm.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

// The scripted entries are filed under this host and the dialogs are given the same one, so the
// searches find them.
constexpr const char* Host = "dc.example.test";
constexpr const char* Base = "DC=example,DC=test";

class LdapTest : public test::MainWindowFixture
{
protected:
    // Needs LogOnAs first, because the entries are sent over the main client's connection. Each
    // entry is a name and its attributes, one name=value pair to a line; a value may contain
    // further equals signs.
    void Script()
    {
        auto add = [](const std::string& dn, const std::string& attributes) {
            MainClient().Call("Peer.Ldap.AddEntry",
                              {Variant(std::string(Host)), Variant(dn), Variant(attributes)});
        };
        // The entry with the empty name is the directory's root entry. Its forestFunctionality is
        // what makes the connection test move to the global catalog.
        add("", "namingContexts=DC=example,DC=test\r\nforestFunctionality=7");
        add(Base, "cn=example");
        add("CN=Alice Admin,CN=Users,DC=example,DC=test",
            "objectClass=user\r\ncn=Alice Admin\r\nsAMAccountName=alice\r\ndisplayName=Alice Admin");
        // Alice has a display name, while Bob below has only a given name and a surname, so the
        // picker must put his name together itself.
        add("CN=Bob Builder,CN=Users,DC=example,DC=test",
            "objectClass=user\r\ncn=Bob Builder\r\nsAMAccountName=bob\r\ngivenName=Bob\r\nsn=Builder");
        add("CN=Admins,CN=Users,DC=example,DC=test", "objectClass=group\r\ncn=Admins");
    }
    // The search filters as the peer received them, oldest first, so the first element belongs to
    // the first search of the test.
    std::vector<std::string> Filters()
    {
        std::vector<std::string> out;
        for (const auto& v : ngArrayItems(MainClient().Call("Peer.Ldap.Filters", {})))
            out.push_back(ngVarToStr(v));
        return out;
    }
    // Runs Body in the LDAP server dialog (loaded from Stored when given).
    void InServerDialog(const std::string& host, const std::string& stored,
                        std::function<void(TAddLdapServerForm&)> body, int* result = nullptr)
    {
        // A fresh dialog for each call, so nothing typed in one run carries over into the next.
        auto f = vcl::CreateForm<TAddLdapServerForm>(MainClient(), form.get());
        // The host is set apart from the section, which in these tests holds the port, base, user
        // and password but no host.
        f->edHost->setText(QString::fromStdString(host));
        if (!stored.empty()) {
            TSettingsSection s;
            s.SetTextStr(stored);
            f->LoadFromSection(s);
        }
        // Queued before ShowModal, which returns only once the dialog has closed; Body therefore
        // runs inside that call, while the captured references are still alive.
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            body(static_cast<TAddLdapServerForm&>(d));
            // After a refused OK the dialog is still open and would keep ShowModal from returning,
            // so it is cancelled here.
            if (d.isVisible()) d.reject();
        });
        const int r = f->ShowModal();
        if (result) *result = r;
    }
};

TEST_F(LdapTest, ANewServerIsTestedThroughTheServerAndMovesToTheGlobalCatalogOfAForest)
{
    LogOnAs();
    Script();
    int result = 0;
    std::string tested;
    InServerDialog(
        "", "",
        [&](TAddLdapServerForm& f) {
            EXPECT_EQ(f.edPort->value(), 389);
            // The spaces around the host are there to show that it is trimmed before it is sent.
            QTest::keyClicks(f.edHost, QString(" ") + Host + " ");
            f.cbBase->setFocus();
            QTest::keyClicks(f.cbBase->lineEdit(), Base);
            QTest::keyClicks(f.edUserName, "reader");
            QTest::keyClicks(f.edPassword, "r3ader");
            // The message box opens inside the click on the test button, so its answer has to be
            // queued before the click.
            AnswerMessage(tested, "OK");
            QTest::mouseClick(f.btTest, Qt::LeftButton);
            // The click returns only after the whole test has run. It found a forest, so the port
            // has gone from 389 to the global catalog's 3268.
            EXPECT_EQ(f.edPort->value(), TAddLdapServerForm::GlobalCatalogPort);
            EXPECT_TRUE(f.Tested());
            QTest::mouseClick(f.btOk, Qt::LeftButton);
        },
        &result);
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(tested, TAddLdapServerForm::TestedMessage);
    // The parameters are read by position: 0 is the host, 1 the settings text, 3 the search base
    // and 5 the list of requested attributes.
    std::vector<std::vector<Variant>> calls;
    for (const auto& c : peer->CallsOf("LdapSearch"))
        calls.push_back(ngArrayItems(c.Params));
    // Ends the test here when there are fewer calls, since the checks below index the first three.
    ASSERT_GE(calls.size(), 3u);
    // The base, then the forest's root entry, then the base through the global catalog.
    EXPECT_EQ(ngVarToStr(calls[0][0]), Host) << "the host trimmed";
    EXPECT_EQ(ngVarToStr(calls[0][3]), Base);
    // An empty base asks for the root entry.
    EXPECT_EQ(ngVarToStr(calls[1][3]), "");
    EXPECT_EQ(ngVarToStr(ngArrayItems(calls[1][5]).at(0)), "forestFunctionality");
    const std::string settings = ngVarToStr(calls[2][1]);
    EXPECT_NE(settings.find("Port=I3268"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("r3ader"), std::string::npos) << "the password travels enciphered";
    // Proves that a password was sent at all; otherwise the check above would also pass if it had
    // simply been left out.
    EXPECT_NE(settings.find("Password="), std::string::npos);
}

TEST_F(LdapTest, TheDialogRefusesIncompleteSettingsWithTheFieldsMessage)
{
    LogOnAs();
    // Each row breaks one setting and names the message expected for it. The third lacks both user
    // name and password and expects the user name's message, so that field is checked first.
    // Blanks alone count as missing.
    struct TCase {
        const char* Host;
        const char* BaseDn;
        const char* User;
        const char* Password;
        bool Anonymous;
        const char* Message;
    } cases[] = {
        {"  ", Base, "reader", "x", false, TAddLdapServerForm::NoHostMessage},
        {Host, " ", "reader", "x", false, TAddLdapServerForm::NoBaseMessage},
        {Host, Base, "", "", false, TAddLdapServerForm::NoUserMessage},
        {Host, Base, "reader", "", false, TAddLdapServerForm::NoPasswordMessage},
    };
    for (const auto& c : cases) {
        std::string shown;
        InServerDialog("", "", [&](TAddLdapServerForm& f) {
            QTest::keyClicks(f.edHost, c.Host);
            f.cbBase->setEditText(c.BaseDn);
            QTest::keyClicks(f.edUserName, c.User);
            QTest::keyClicks(f.edPassword, c.Password);
            if (c.Anonymous) f.cbAnon->setChecked(true);
            AnswerMessage(shown, "OK");
            QTest::mouseClick(f.btOk, Qt::LeftButton);
            // A refused OK leaves the dialog open for correction; InServerDialog closes it
            // afterwards.
            EXPECT_TRUE(f.isVisible()) << c.Message;
        });
        EXPECT_EQ(shown, c.Message);
    }
    // Checked once after all the rows: every refusal came from the dialog itself, before any
    // search was sent.
    EXPECT_TRUE(peer->CallsOf("LdapSearch").empty()) << "nothing reached the server";
}

TEST_F(LdapTest, AStoredPasswordNeverFollowsTheSettingsToAnotherHost)
{
    LogOnAs();
    Script();
    // A stored server with a password, so that the dialog opens for editing and shows the mask in
    // the password's place.
    TSettingsSection stored;
    stored.WriteValue("Port", Variant(int32_t(389)));
    stored.WriteValue("Base", Variant(std::string(Base)));
    stored.WriteValue("User", Variant(std::string("reader")));
    stored.WriteValue("Password", Variant(std::string("enciphered")));
    std::string shown;
    InServerDialog(Host, stored.Text(), [&](TAddLdapServerForm& f) {
        EXPECT_EQ(f.windowTitle(), TAddLdapServerForm::EditCaption);
        EXPECT_EQ(f.edPassword->text(), TAddLdapServerForm::PasswordMask);
        // Only the host changes. The untouched mask no longer stands for the stored password then,
        // so OK asks for a new one as if the field were empty.
        f.edHost->setText("other.example.test");
        AnswerMessage(shown, "OK");
        QTest::mouseClick(f.btOk, Qt::LeftButton);
        EXPECT_EQ(f.edPassword->text(), "") << "the mask is emptied";
    });
    EXPECT_EQ(shown, TAddLdapServerForm::NoPasswordMessage);
    EXPECT_TRUE(peer->CallsOf("LdapSearch").empty());
}

TEST_F(LdapTest, TheAccountPickerSendsTheTypedTextWhichTheServerEscapes)
{
    LogOnAs();
    Script();
    std::string names, error;
    // No server configured yet.
    AnswerMessage(error, "OK");
    TryAndShow([&] { SelectLdapAccount(MainClient(), "Select", false, false, names, form.get()); });
    EXPECT_EQ(error, TLdapBrowseForm::NoServersMessage);

    // The server is added while logged on, and the next call to SelectLdapAccount already offers
    // it.
    MainClient().Call("Peer.Ldap.AddServer", {Variant(std::string(Host)), Variant(std::string(Base))});
    std::string empty;
    std::vector<std::string> rows;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = static_cast<TLdapBrowseForm&>(d);
        EXPECT_EQ(f.cbServer->currentText().toStdString(), std::string(Host) + ":" + Base);
        // Filter text typed into the search finds nothing: it is a value, not part of the query.
        QApplication::setActiveWindow(&f);
        f.edSearch->setFocus();
        // Focus changes arrive as events; they are processed here so that the search button has
        // become the default before Return is pressed.
        QCoreApplication::processEvents();
        ASSERT_TRUE(f.btSearch->isDefault()) << "Enter searches while the text has the focus";
        // Put into the filter as it stands, this text would close the name condition and add one
        // that matches any entry. Taken as a value it matches none.
        QTest::keyClicks(f.edSearch, "*)(objectClass=*");
        QTest::keyClick(f.edSearch, Qt::Key_Return);
        EXPECT_EQ(f.gResults->topLevelItemCount(), 0);
        AnswerMessage(empty, "OK");
        // With no account selected, OK shows a message and keeps the dialog open.
        QTest::mouseClick(f.btOk, Qt::LeftButton);
        EXPECT_TRUE(f.isVisible());
        f.edSearch->clear();
        // The text may stand anywhere in a name: "b" is found in Bob Builder but nowhere in
        // Alice's names, and the group is not of the class user.
        QTest::keyClicks(f.edSearch, "b");
        QTest::mouseClick(f.btSearch, Qt::LeftButton);
        for (int i = 0; i < f.gResults->topLevelItemCount(); ++i)
            rows.push_back(f.gResults->topLevelItem(i)->text(1).toStdString());
        f.edSearch->clear();
        QTest::keyClicks(f.edSearch, "ali");
        QTest::mouseClick(f.btSearch, Qt::LeftButton);
        ASSERT_EQ(f.gResults->topLevelItemCount(), 1);
        // The item's rectangle is in viewport coordinates, so the clicks below go to the viewport
        // and not to the tree widget.
        const QPoint at = f.gResults->visualItemRect(f.gResults->topLevelItem(0)).center();
        QTest::mouseClick(f.gResults->viewport(), Qt::LeftButton, {}, at);
        // The double click accepts the dialog like OK, so SelectLdapAccount returns true without a
        // further button.
        QTest::mouseDClick(f.gResults->viewport(), Qt::LeftButton, {}, at);
    });
    EXPECT_TRUE(SelectLdapAccount(MainClient(), "Select", false, false, names, form.get()));
    EXPECT_EQ(empty, TLdapBrowseForm::NoAccountMessage);
    EXPECT_EQ(rows, (std::vector<std::string>{"Bob Builder"}))
        << "given name and surname when no display name";
    // The caller gets the full directory name of the account, not the name shown in the list.
    EXPECT_EQ(names, "CN=Alice Admin,CN=Users,DC=example,DC=test");
    const auto filters = Filters();
    ASSERT_GE(filters.size(), 1u);
    // Each special character of the typed text has become a backslash and its two-digit hex code:
    // * is 2a, ) is 29 and ( is 28. The outer asterisks stay bare and act as wildcards. The same
    // text is looked for in three attributes.
    EXPECT_EQ(filters[0],
              "(&(objectClass=user)(|(cn=*\\2a\\29\\28objectClass=\\2a*)(sAMAccountName=*\\2a\\29\\28"
              "objectClass=\\2a*)(displayName=*\\2a\\29\\28objectClass=\\2a*)))");
    const auto calls = peer->CallsOf("LdapSearch");
    ASSERT_FALSE(calls.empty());
    const auto first = ngArrayItems(calls[0].Params);
    // The client passes the text on unchanged behind its prefix, so the escaping seen in the
    // filter above was done on the server's side.
    EXPECT_EQ(ngVarToStr(first.at(2)), "@u=*)(objectClass=*");
    EXPECT_EQ(ngVarToInt(first.at(4)), 2);
}

} // namespace
} // namespace kastelo
