// An account's multi-factor method and enrolment state, edited in the frame against the
// stand-in's per-account settings.
#include <QComboBox>
#include <QRadioButton>

#include "admin/AddMFAProvider.h"
#include "admin/MFAOptionsPage.h"
#include "admin/UserMFA.h"
#include "core/common/StrCipher.h"
#include "core/rpc/ngVariantStream.h"
#include "core/settings/SettingsSection.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/support/QtTestApp.h"
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>

namespace kastelo
{
namespace
{

// Settings reach the server as the text of a section, so this builds that text with the same class
// that later reads it back through SetTextStr.
std::string Section(std::initializer_list<std::pair<const char*, Variant>> values)
{
    TSettingsSection s;
    for (const auto& [name, value] : values)
        s.WriteValue(name, value);
    return s.Text();
}

class MfaTest : public test::MainWindowFixture
{
protected:
    // Defines methods 3 and 5 and makes 3 the default. It goes through MainClient(), so the tests
    // that use it log on first.
    void Script()
    {
        MainClient().Call(
            "Peer.Mfa.AddMethod",
            {Variant(int32_t(3)), Variant(Section({{"Name", Variant(std::string("Phone app"))},
                                                   {"Provider", Variant(std::string("totp"))}}))});
        MainClient().Call(
            "Peer.Mfa.AddMethod",
            {Variant(int32_t(5)), Variant(Section({{"Name", Variant(std::string("Duo"))},
                                                   {"Provider", Variant(std::string("duo"))}}))});
        MainClient().Call(
            "Peer.Mfa.SetOptions",
            {Variant(Section({{"Enabled", Variant(true)}, {"Default", Variant(std::string("3"))}}))});
    }
    // Reads a section straight from the server, past the form under test; a section that was not
    // stored comes back as empty text. It is itself a GetSettingsEx call, so a test that counts
    // those must do its counting before using it.
    std::string Stored(const std::string& key, const std::string& section)
    {
        return VarToStr(MainClient().Call("GetSettingsEx", {Variant(key), Variant(section)}));
    }
    std::vector<std::string> Methods(TfrmUserMFA& f)
    {
        std::vector<std::string> out;
        for (int i = 0; i < f.cbMFAMethod->count(); ++i)
            out.push_back(f.cbMFAMethod->itemText(i).toStdString());
        return out;
    }
    // Chooses a method in the list as the user does.
    void Choose(TfrmUserMFA& f, int index)
    {
        // setCurrentIndex alone does not emit activated, which Qt reserves for a choice made by
        // the user, so the signal is emitted by hand after the index is in place.
        f.cbMFAMethod->setCurrentIndex(index);
        emit f.cbMFAMethod->activated(index);
    }
};

TEST_F(MfaTest, TheEnrolmentStateIsShownAndAskingForANewEnrolmentClearsIt)
{
    LogOnAs();
    Script();
    // Without a SID the settings key comes from the upper-case account name: "bob" is loaded below
    // and its values are found under the hash of "BOB".
    const std::string key = Sha1Base64("BOB");
    // "MFA" followed by the method's key holds the enrolment for that method, here 3; the plain
    // "MFA" section holds which method the account uses.
    MainClient().Call(
        "SetSettingsEx",
        {Variant(key), Variant(std::string("B")), Variant(std::string("MFA3")),
         Variant(Section({{"Enrolled", Variant(true)}, {"Secret", Variant(std::string("x"))}}))});
    TfrmUserMFA f(MainClient());
    f.show();
    f.LoadSettings("bob", "B", "");
    EXPECT_EQ(Methods(f), (std::vector<std::string>{"- none -", "Phone app (default)", "Duo"}));
    EXPECT_EQ(f.cbMFAMethod->currentIndex(), 1) << "no Method: the default";
    EXPECT_TRUE(f.rbEnrolled->isVisible());
    EXPECT_TRUE(f.rbEnrolled->isChecked());
    EXPECT_EQ(f.rbEnrolled->text().toStdString(),
              "User account 'bob' is already enrolled to use this method of multi-factor authentication");
    EXPECT_FALSE(f.rbEnrollNow->isChecked());

    // Unchanged: nothing is stored.
    const size_t before = peer->CallsOf("SetSettingsEx").size();
    // The setup above already made one SetSettingsEx call, so the count is compared with a
    // snapshot and not with zero.
    EXPECT_TRUE(f.SaveSettings("B", ""));
    EXPECT_EQ(peer->CallsOf("SetSettingsEx").size(), before);

    // "At next logon" ends the enrolment; the provider's data stays.
    QTest::mouseClick(f.rbNextLogon, Qt::LeftButton, {}, QPoint(6, f.rbNextLogon->height() / 2));
    EXPECT_TRUE(f.SaveSettings("B", ""));
    TSettingsSection method;
    method.SetTextStr(Stored(key, "MFA3"));
    // The fallback is true, so a missing value would fail here as well: Enrolled has to be stored
    // as false, not just removed.
    EXPECT_FALSE(VarToBool(method.ReadValueDef("Enrolled", Variant(true))));
    EXPECT_EQ(VarToStr(method.ReadValueDef("Secret", Variant(std::string()))), "x");
    EXPECT_EQ(Stored(key, "MFA"), "") << "the default method is no Method value";

    // Duo offers no enrolment choice; "none" with a default method is stored as 0.
    Choose(f, 2);
    EXPECT_FALSE(f.rbNextLogon->isVisible());
    EXPECT_FALSE(f.rbEnrolled->isVisible());
    Choose(f, 0);
    EXPECT_FALSE(f.pnEnrolment->isVisible());
    EXPECT_TRUE(f.SaveSettings("B", ""));
    TSettingsSection mfa;
    mfa.SetTextStr(Stored(key, "MFA"));
    // An absent Method means the default, as on the first load where index 1 was chosen. "None"
    // therefore needs a value of its own, and the empty fallback tells "0" apart from nothing
    // stored.
    EXPECT_EQ(VarToStr(mfa.ReadValueDef("Method", Variant(std::string()))), "0");
}

TEST_F(MfaTest, ANewAccountLoadsNoSettingsAndStoresThemOnceSaved)
{
    LogOnAs();
    Script();
    TfrmUserMFA f(MainClient());
    f.show();
    // The id "-" marks an account that does not exist yet; the methods are still listed, but no
    // per-account settings are requested.
    f.LoadSettings("carol", "-", "");
    EXPECT_TRUE(peer->CallsOf("GetSettingsEx").empty()) << "no key before the account exists";
    EXPECT_EQ(f.cbMFAMethod->count(), 3);
    Choose(f, 2);
    EXPECT_TRUE(peer->CallsOf("GetSettingsEx").empty());
    // Saved: the account has its id, and the key comes from its SID when it has one.
    EXPECT_TRUE(f.SaveSettings("C", "AQUAAAAAAAUVAAAA"));
    // With a SID the key is the hash of the SID text as given, and the account name plays no part.
    const std::string key = Sha1Base64("AQUAAAAAAAUVAAAA");
    TSettingsSection mfa;
    mfa.SetTextStr(Stored(key, "MFA"));
    EXPECT_EQ(VarToStr(mfa.ReadValueDef("Method", Variant(std::string()))), "5");
    const auto calls = peer->CallsOf("SetSettingsEx");
    ASSERT_FALSE(calls.empty());
    // Parameter 1 is the account id. It must be the "C" passed on saving, not the "-" the form was
    // loaded with.
    EXPECT_EQ(ngVarToStr(ngArrayItems(calls.back().Params).at(1)), "C");
}

TEST_F(MfaTest, TheOptionsPageAddsMethodsUnderNewKeysAndSendsOnlyWhatChanged)
{
    LogOnAs();
    TMFAOptionsPage page(MainClient());
    page.show();
    page.LoadMFAOptions();
    EXPECT_FALSE(page.cbUseMFA->isChecked());
    EXPECT_FALSE(page.cbMFATimeout->isChecked()) << "TimeOut -60: unchecked";
    EXPECT_EQ(page.edMFATimeout->value(), 60);
    // Only arms the answer for the next modal dialog, so it has to run before the click that opens
    // one; that click returns only after the dialog has closed. The cast relies on the next dialog
    // being the method form.
    auto addMethod = [](const char* name) {
        vcl::TModalSeam::AnswerNext([name](QDialog& d) {
            auto& f = static_cast<TAddMFAProviderForm&>(d);
            EXPECT_EQ(f.windowTitle().toStdString(), TAddMFAProviderForm::NewCaption);
            EXPECT_EQ(f.cbType->currentText().toStdString(), "TOTP");
            f.edName->setText(name);
            test::ClickButton(d, "OK");
        });
    };
    // Switching MFA on with no method opens the method dialog at once.
    addMethod("Phone app");
    test::ClickCheckBox(page.cbUseMFA);
    ASSERT_EQ(page.lvMFA->topLevelItemCount(), 1);
    EXPECT_EQ(page.lvMFA->topLevelItem(0)->text(1).toStdString(), "TOTP");
    EXPECT_EQ(page.cbDefMFAMethod->currentText().toStdString(), "Phone app")
        << "the first method is the default";
    // Differs from the first name only in case, which still counts as a duplicate and gets the
    // suffix " (2)".
    addMethod("phone APP");
    QTest::mouseClick(page.btAdd, Qt::LeftButton);
    ASSERT_EQ(page.lvMFA->topLevelItemCount(), 2);
    EXPECT_EQ(page.lvMFA->topLevelItem(1)->text(0).toStdString(), "phone APP (2)");
    // The sign of TimeOut carries the check box: -60 loads as unchecked with 60 in the field, and
    // ticking the box sends 60.
    test::ClickCheckBox(page.cbMFATimeout);
    page.SaveMFAOptions();

    const auto calls = peer->CallsOf("SetMFAOptions");
    ASSERT_EQ(calls.size(), 1u);
    const auto sent = ngArrayItems(ngArrayItems(calls[0].Params).at(0));
    // The options text comes first, then two items for each method, beginning with its key: 1 + 2
    // * 2 = 5, with the keys at 1 and 3.
    ASSERT_EQ(sent.size(), 5u);
    TSettingsSection options;
    options.SetTextStr(ngVarToStr(sent[0]));
    EXPECT_TRUE(VarToBool(options.ReadValueDef("Enabled", Variant(false))));
    EXPECT_EQ(VarToInt(options.ReadValueDef("TimeOut", Variant(int32_t(0)))), 60);
    // New methods get provisional keys that count down from 2147483646, so the second one has
    // 2147483645. Default refers to the first method by that same key.
    EXPECT_EQ(VarToStr(options.ReadValueDef("Default", Variant(std::string()))), "2147483646");
    EXPECT_EQ(ngVarToStr(sent[1]), "2147483646");
    EXPECT_EQ(ngVarToStr(sent[3]), "2147483645");
    // The server gave the methods keys of its own; unchanged, nothing is sent again.
    page.LoadMFAOptions();
    EXPECT_EQ(page.lvMFA->topLevelItemCount(), 2);
    page.SaveMFAOptions();
    // Still the one call from the first save, although the page was loaded and saved again.
    EXPECT_EQ(peer->CallsOf("SetMFAOptions").size(), 1u);
}

TEST_F(MfaTest, TheMethodDialogRequiresItsFieldsAndNeverSendsAStoredSecretAgain)
{
    LogOnAs();
    const std::string stored = "c2VjcmV0";
    auto f = vcl::CreateForm<TAddMFAProviderForm>(MainClient(), form.get());
    f->MethodKey = "5";
    f->Section.SetTextStr(Section({{"Provider", Variant(std::string("duo"))},
                                   {"Name", Variant(std::string("Duo"))},
                                   {"IntegrationKey", Variant(std::string("DIXYZ"))},
                                   {"SecretKey", Variant(stored)},
                                   {"ApiHost", Variant(std::string("api.example.test"))}}));
    // Filling the section marks it as modified; resetting the flag makes it look like one that has
    // just been loaded.
    f->Section.Modified = false;
    f->cbType->setEnabled(false);
    std::string shown;
    // The first OK is refused with a message that opens on top of this dialog, so its answer is
    // armed inside this handler, just before the click. The second OK closes the dialog.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& m = static_cast<TAddMFAProviderForm&>(d);
        EXPECT_EQ(m.windowTitle().toStdString(), TAddMFAProviderForm::EditCaption);
        EXPECT_EQ(m.edSecretKey->text().toStdString(), TAddMFAProviderForm::SecretMask);
        m.edIntegrationKey->clear();
        AnswerMessage(shown, "OK");
        test::ClickButton(d, "OK");
        EXPECT_TRUE(m.isVisible());
        QTest::keyClicks(m.edIntegrationKey, "DINEW");
        test::ClickButton(d, "OK");
    });
    EXPECT_EQ(f->ShowModal(), QDialog::Accepted);
    EXPECT_EQ(shown, "Field 'Integration key' must have a value.");
    // The field showed only the mask, and accepting the dialog must not write that mask over the
    // stored value.
    EXPECT_EQ(VarToStr(f->Section.ReadValueDef("SecretKey", Variant(std::string()))), stored) << "untouched";
    EXPECT_EQ(VarToStr(f->Section.ReadValueDef("IntegrationKey", Variant(std::string()))), "DINEW");
    const auto checks = peer->CallsOf("CheckMFA");
    // One check for two clicks on OK: the attempt with the empty field was stopped before anything
    // went to the server.
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(ngVarToStr(ngArrayItems(checks[0].Params).at(0)), "5");
}

} // namespace
} // namespace kastelo
