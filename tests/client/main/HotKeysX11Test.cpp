// The hot keys and the forms of other programs on a real X11 display: the main window logged on
// to kastelo-peer --sample runs on a private Xvfb server with a private session bus and the
// accessibility bus; key presses come from XTest (xdotool) as from the keyboard, another X client
// holds a combination, and a separate Qt program with a user-name and a password field is the
// window the user works in. Skipped, with the reason, when the display or the buses cannot start.
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <xcb/xcb.h>

#include "client/app/Hotkeys.h"
#include "client/forms/PasswordGenerator.h"
#include "client/main/FieldBindingsForm.h"
#include "client/main/FormRequests.h"
#include "core/session/ClientUtils.h"
#include "integration/WindowForms.h"
#include "platform/db/ClientDataSet.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/GlobalHotKeys.h"
#include "platform/win/Registry.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/peer/PeerModel.h"
#include "tests/support/Screenshot.h"
#include "tests/support/X11TestApp.h"

namespace kastelo
{
namespace
{

::testing::Environment* const g_x11 = ::testing::AddGlobalTestEnvironment(new test::TX11Environment(true));

// Another X client grabbing a combination on the root window, as another program's hot key.
class TOtherProgram
{
public:
    TOtherProgram() : conn_(xcb_connect(nullptr, nullptr)) {}
    ~TOtherProgram() { xcb_disconnect(conn_); }
    bool Grab(uint32_t Keysym, uint16_t Mods)
    {
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
        auto cookie =
            xcb_get_keyboard_mapping(conn_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(conn_, cookie, nullptr);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        xcb_keycode_t code = 0;
        for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(reply) && !code; ++i)
            if (syms[i] == Keysym) code = xcb_keycode_t(setup->min_keycode + i / reply->keysyms_per_keycode);
        free(reply);
        xcb_generic_error_t* e =
            xcb_request_check(conn_, xcb_grab_key_checked(conn_, 1, root, Mods, code, XCB_GRAB_MODE_ASYNC,
                                                          XCB_GRAB_MODE_ASYNC));
        free(e);
        return e == nullptr;
    }

private:
    xcb_connection_t* conn_;
};

using test::WaitFor;

class HotKeysX11Test : public test::MainWindowFixture
{
protected:
    void SetUp() override
    {
        if (!test::TX11Environment::Reason().empty())
            GTEST_SKIP() << "no X11 display with the buses: " << test::TX11Environment::Reason();
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "xdotool is not installed";
        MainWindowFixture::SetUp();
    }
    void TearDown() override
    {
        if (target.state() != QProcess::NotRunning) {
            target.kill();
            target.waitForFinished(10000);
        }
        if (test::TX11Environment::Reason().empty() && !QStandardPaths::findExecutable("xdotool").isEmpty())
            MainWindowFixture::TearDown();
    }
    void BeforeStart() override
    {
        // This user's hot keys, read as the program reads them when it starts.
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kHotkeysKey, true));
        for (const auto& [name, value] : stored)
            reg.WriteInteger(name, int32_t(value));
        Hotkeys().Reload();
    }
    // Keys as the keyboard sends them (XTest), to whichever window has the focus.
    static void Press(const QString& Keys)
    {
        QProcess p;
        p.start("xdotool", {"key", Keys});
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    // A click of the mouse at a point of the screen.
    static void ClickAt(int X, int Y)
    {
        QProcess p;
        p.start("xdotool", {"mousemove", "--sync", QString::number(X), QString::number(Y), "click", "1"});
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    // Text typed at the keyboard into the focused field.
    static void Type(const QString& Text)
    {
        QProcess p;
        p.start("xdotool", {"type", "--delay", "20", Text});
        ASSERT_TRUE(p.waitForFinished(20000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    // The other program's logon window, shown and active; its reports are read with Saw.
    void StartTarget(const QStringList& Args = {})
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("ASAN_OPTIONS", "detect_leaks=0");
        e.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"); // Qt serves the accessibility bus
        target.setProcessEnvironment(e);
        target.start(KASTELO_FORM_TARGET, Args);
        ASSERT_TRUE(Saw("ready")) << target.readAllStandardError().toStdString();
        ASSERT_NO_FATAL_FAILURE(FocusTarget());
    }
    // The user clicks into the target's window (there is no window manager to give it the focus).
    static void FocusTarget()
    {
        QProcess focus;
        focus.start("xdotool", {"search", "--sync", "--name", "^Logon$", "windowfocus", "--sync"});
        ASSERT_TRUE(focus.waitForFinished(10000));
        ASSERT_EQ(focus.exitCode(), 0) << focus.readAllStandardError().toStdString();
        // The window's accessible state follows the focus on the accessibility bus a moment later.
        ASSERT_TRUE(WaitFor([] {
            TFormData active;
            return ReadWindowForm(active) && active.Title == "Logon";
        })) << "the target's window is the active one";
    }
    // Waits until the target reported Line (or had reported it before).
    bool Saw(const std::string& Line)
    {
        return WaitFor([&] {
            target.waitForReadyRead(10);
            reported += target.readAllStandardOutput().toStdString();
            return ("\n" + reported).find("\n" + Line + "\n") != std::string::npos;
        });
    }
    // The stored bindings of the sample record Bank for the target's window: its fields by their
    // accessible names, as the wizard stores them.
    void BindTargetToBank()
    {
        const std::string db = peer::TPeerModel::SampleId("main");
        TSekvarClient& c = MainClient();
        TClientDataSet fd, ff;
        fd.SetData(c.Call("GetFormFillData", {Variant(db), Variant(std::string("-"))}));
        ff.SetData(c.Call("GetFormFillFields", {Variant(db), Variant(std::string("-"))}));
        fd.Append();
        fd.FieldByName("ff_data_id").SetAsString("-");
        fd.FieldByName("record_id").SetAsString(peer::TPeerModel::SampleId("bank"));
        fd.FieldByName("form_path").SetAsString(std::string(KASTELO_FORM_TARGET) + "\\Logon");
        fd.Post();
        for (const auto& [formField, field] : {std::pair{"User name", "user"}, {"Password", "password"}}) {
            ff.Append();
            ff.FieldByName("ff_field_id").SetAsString("-");
            ff.FieldByName("ff_data_id").SetAsString("-");
            ff.FieldByName("field_id").SetAsString(peer::TPeerModel::SampleId(field));
            ff.FieldByName("form_field_id").SetAsString(formField);
            ff.Post();
        }
        c.Call("ApplyFormFillData", {Variant(db), fd.Delta(), ff.Delta()});
    }
    QProcess target;
    std::string reported;
    std::vector<std::pair<std::string, uint32_t>> stored = {{"OpenApp", hkCtrl | hkAlt | 'O'},
                                                            {"FillForm", hkCtrl | hkAlt | 'L'},
                                                            {"SaveForm", hkCtrl | hkAlt | 'S'},
                                                            {"GenPwd", hkCtrl | hkAlt | 'P'}};
};

TEST_F(HotKeysX11Test, TheOpenKeyBringsTheHiddenWindowBack)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    ASSERT_TRUE(vcl::TGlobalHotKeys::Current().Available());
    ASSERT_TRUE(HotkeysRegistered()) << "the window took its hot keys";
    EXPECT_FALSE(TOtherProgram().Grab('o', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)) << "held by the client";
    form->HideToTray();
    ASSERT_TRUE(WaitFor([&] { return !form->isVisible(); }));
    // With CapsLock on the key still acts (the lock-modifier variants are grabbed too).
    ASSERT_NO_FATAL_FAILURE(Press("Caps_Lock"));
    ASSERT_NO_FATAL_FAILURE(Press("ctrl+alt+o"));
    ASSERT_NO_FATAL_FAILURE(Press("Caps_Lock"));
    EXPECT_TRUE(WaitFor([&] { return form->isVisible(); })) << "the open key showed the window";
    // Once the window is gone, the keys are free for other programs.
    form.reset();
    EXPECT_TRUE(TOtherProgram().Grab('o', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
}

TEST_F(HotKeysX11Test, TheFillKeyFillsAnotherProgramsWindowFromTheBoundRecord)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    ASSERT_NO_FATAL_FAILURE(BindTargetToBank());
    form->HideToTray();
    ASSERT_NO_FATAL_FAILURE(StartTarget());
    // What the client reads of the window: both fields, the password one known as such.
    TFormData read;
    ASSERT_TRUE(ReadWindowForm(read)) << "the active window is the other program's";
    EXPECT_EQ(read.Source, 1);
    EXPECT_EQ(read.Title, "Logon");
    EXPECT_EQ(read.Path, std::string(KASTELO_FORM_TARGET) + "\\Logon");
    ASSERT_EQ(read.Count(), 2);
    EXPECT_EQ(read.GetField(0)->Id, "User name");
    EXPECT_FALSE(read.GetField(0)->IsPassword);
    EXPECT_EQ(read.GetField(1)->Id, "Password");
    EXPECT_TRUE(read.GetField(1)->IsPassword);
    EXPECT_EQ(read.FocusedId, "User name");

    ASSERT_NO_FATAL_FAILURE(Press("ctrl+alt+l"));
    EXPECT_TRUE(Saw("user=alice")) << reported;
    EXPECT_TRUE(Saw("pass=b4nk-S3cret")) << reported;
    // Checked through accessibility as well: the user name field holds the value (a Qt password
    // field never discloses its text).
    TFormData after;
    ASSERT_TRUE(ReadWindowForm(after));
    ASSERT_EQ(after.Count(), 2);
    EXPECT_EQ(after.GetField(0)->Text, "alice");
    EXPECT_EQ(after.GetField(1)->Text, "");
    EXPECT_FALSE(form->isVisible()) << "the client stayed in the tray";
}

TEST_F(HotKeysX11Test, TheSaveKeyStoresWhatTheOtherProgramsFieldsHold)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    ASSERT_NO_FATAL_FAILURE(BindTargetToBank());
    form->HideToTray();
    ASSERT_NO_FATAL_FAILURE(StartTarget());
    ASSERT_NO_FATAL_FAILURE(Type("bob.o'Brien"));
    ASSERT_TRUE(Saw("user=bob.o'Brien"));
    std::string question, done;
    AnswerMessage(question, "Yes");
    AnswerMessage(done, "OK");
    ASSERT_NO_FATAL_FAILURE(Press("ctrl+alt+s"));
    ASSERT_TRUE(WaitFor([&] { return vcl::TModalSeam::Pending() == 0 && !done.empty(); })) << question;
    EXPECT_NE(question.find("\"Bank\""), std::string::npos) << question;
    EXPECT_EQ(done, kFormSaved);
    // On the stand-in: the user name from the window; the password, which the window does not
    // disclose, stays as it was.
    const std::string user = kFieldColumnPrefix + peer::TPeerModel::SampleId("user");
    const std::string pass = kFieldColumnPrefix + peer::TPeerModel::SampleId("password");
    TClientDataSet& v = ServerRows("FormFill", {Variant(peer::TPeerModel::SampleId("main")),
                                                Variant(peer::TPeerModel::SampleId("bank")),
                                                Variant(user + "," + pass), Variant(std::string("check"))});
    v.First();
    EXPECT_EQ(v.FieldByName(user).AsString(), "bob.o'Brien");
    EXPECT_EQ(v.FieldByName(pass).AsString(), "b4nk-S3cret");
}

TEST_F(HotKeysX11Test, TheWizardBindsAWindowThatMatchesNoRecordAndTheNextFillUsesTheBindings)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    form->HideToTray();
    ASSERT_NO_FATAL_FAILURE(StartTarget());
    TFormData shown;
    ASSERT_TRUE(ReadWindowForm(shown));
    ASSERT_EQ(shown.Count(), 2);
    bool ran = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        ran = true;
        auto* w = dynamic_cast<TFieldBindingsForm*>(&d);
        ASSERT_NE(w, nullptr);
        // Nothing matches: the wizard starts at the folders, over the greyed window.
        EXPECT_EQ(w->pages->currentWidget(), w->pgSelectFolder);
        TLockForm& lock = *w->LockForm;
        ASSERT_TRUE(lock.isVisible());
        EXPECT_EQ(lock.geometry(), QRect(QPoint(shown.Bounds.Left, shown.Bounds.Top),
                                         QPoint(shown.Bounds.Right - 1, shown.Bounds.Bottom - 1)));
        ASSERT_EQ(lock.Combos.size(), 2u);
        EXPECT_FALSE(lock.Combos[0]->isVisible()) << "the lists show on the bindings page only";
        EXPECT_FALSE(lock.imgLock->pixmap().isNull()) << "the window's picture";
        // Next without a record is refused.
        std::string refusal;
        AnswerMessage(refusal, "OK");
        QTest::mouseClick(w->btNext, Qt::LeftButton);
        EXPECT_TRUE(refusal == kNoRecordSelected || refusal == kNoFolderSelected) << refusal;
        EXPECT_EQ(w->pages->currentWidget(), w->pgSelectFolder);

        QTreeWidget* tree = w->frmFolders->tvFolders;
        auto find = [tree](const char* Name) {
            const auto items = tree->findItems(Name, Qt::MatchExactly | Qt::MatchRecursive);
            return items.isEmpty() ? nullptr : items.front();
        };
        ASSERT_NE(find("Main database"), nullptr);
        find("Main database")->setExpanded(true);
        QTreeWidgetItem* web = find("Web accounts");
        ASSERT_NE(web, nullptr);
        tree->scrollToItem(web);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(web).center());
        ASSERT_EQ(tree->currentItem(), web);
        w->frmFolders->OnSelectionTimer();
        ASSERT_TRUE(w->frmRecords->cdsRecords.Locate("record_title", Variant(std::string("Bank"))));
        QTest::mouseClick(w->btNext, Qt::LeftButton);
        ASSERT_EQ(w->pages->currentWidget(), w->pgBind);
        EXPECT_EQ(w->btNext->text(), "Finish");

        // One list over each field; the password field's list offers the protected field first.
        for (size_t i = 0; i < 2; ++i) {
            const TFormRect& b = shown.GetField(int(i))->Bounds;
            EXPECT_TRUE(lock.Combos[i]->isVisible());
            EXPECT_EQ(lock.Combos[i]->geometry().topLeft(), QPoint(b.Left, b.Top)) << i;
        }
        EXPECT_EQ(lock.Combos[0]->currentText(), kDoNotFill);
        EXPECT_EQ(lock.Combos[1]->currentText(), "Password: ******");
        const int user = lock.Combos[0]->findText("User name: alice");
        ASSERT_GT(user, 0);
        lock.Combos[0]->setCurrentIndex(user);
        EXPECT_TRUE(w->cbSaveBindings->isChecked());
        QCoreApplication::processEvents();
        test::KeepScreenshot(QGuiApplication::primaryScreen()->grabWindow(0), "field-bindings-wizard.png");
        QTest::mouseClick(w->btNext, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Press("ctrl+alt+l"));
    EXPECT_TRUE(Saw("user=alice")) << reported;
    EXPECT_TRUE(Saw("pass=b4nk-S3cret")) << reported;
    EXPECT_TRUE(ran);

    // The next fill finds the stored bindings and asks nothing.
    const TFormRect& u = shown.GetField(0)->Bounds;
    ASSERT_NO_FATAL_FAILURE(FocusTarget());
    ASSERT_NO_FATAL_FAILURE(
        ClickAt(shown.Bounds.Left + (u.Left + u.Right) / 2, shown.Bounds.Top + (u.Top + u.Bottom) / 2));
    ASSERT_NO_FATAL_FAILURE(Press("ctrl+a"));
    ASSERT_NO_FATAL_FAILURE(Type("x"));
    ASSERT_TRUE(Saw("user=x"));
    ASSERT_NO_FATAL_FAILURE(Press("Tab"));
    ASSERT_NO_FATAL_FAILURE(Press("ctrl+a"));
    ASSERT_NO_FATAL_FAILURE(Type("y"));
    ASSERT_TRUE(Saw("pass=y"));
    reported.clear();
    ASSERT_NO_FATAL_FAILURE(Press("ctrl+alt+l"));
    EXPECT_TRUE(Saw("user=alice")) << reported;
    EXPECT_TRUE(Saw("pass=b4nk-S3cret")) << reported;
}

TEST_F(HotKeysX11Test, TheGenerateKeyPutsAGeneratedPasswordIntoTheFocusedFieldOnly)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    form->HideToTray();
    ASSERT_NO_FATAL_FAILURE(StartTarget());
    ASSERT_NO_FATAL_FAILURE(Press("Tab")); // into the password field
    std::string generated;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* g = dynamic_cast<TPasswordGeneratorForm*>(&d);
        ASSERT_NE(g, nullptr);
        generated = g->edGenPassword->text().toStdString();
        QTest::mouseClick(g->btOk, Qt::LeftButton);
    });
    ASSERT_NO_FATAL_FAILURE(Press("ctrl+alt+p"));
    ASSERT_TRUE(WaitFor([&] { return !generated.empty(); }));
    EXPECT_TRUE(Saw("pass=" + generated)) << reported;
    EXPECT_EQ(reported.find("user="), std::string::npos) << "the user name field was left alone";
}

TEST_F(HotKeysX11Test, TheWindowsVisibleTextFieldsAndComboBoxesAreItsForm)
{
    ASSERT_NO_FATAL_FAILURE(StartTarget({"--more"}));
    TFormData read;
    ASSERT_TRUE(ReadWindowForm(read));
    std::vector<std::string> ids;
    for (int i = 0; i < read.Count(); ++i)
        ids.push_back(read.GetField(i)->Id);
    // In position order; the field in the hidden panel is not read, the combo box is one field,
    // named by its place (its reported name is its value).
    ASSERT_EQ(read.Count(), 4) << ::testing::PrintToString(ids);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
              (std::vector<std::string>{"User name", "Password", "Customer number"}));
    const TFormRect& combo = read.GetField(3)->Bounds;
    EXPECT_EQ(ids[3], UnnamedFieldId("combo box", combo.Left, combo.Top, 96));
    EXPECT_TRUE(read.GetField(2)->IsReadOnly);
    EXPECT_EQ(read.GetField(2)->Text, "4711");
    EXPECT_FALSE(read.GetField(0)->IsReadOnly);
    EXPECT_EQ(read.GetField(3)->Text, "north");
    EXPECT_FALSE(read.GetField(3)->IsList);
    // A read-only field is not written, even when the form hands it a value.
    read.GetField(0)->Text = "dora";
    read.GetField(2)->Text = "0000";
    read.GetField(2)->IsReadOnly = false;
    read.GetField(1)->IsReadOnly = true;
    read.GetField(3)->IsReadOnly = true;
    FillWindowForm(read);
    EXPECT_TRUE(Saw("user=dora"));
    TFormData after;
    ASSERT_TRUE(ReadWindowForm(after));
    ASSERT_GE(after.Count(), 3);
    EXPECT_EQ(after.GetField(2)->Text, "4711") << "the program's read-only field kept its value";
}

TEST_F(HotKeysX11Test, AWindowThatClosedGetsNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartTarget());
    TFormData read;
    ASSERT_TRUE(ReadWindowForm(read));
    ASSERT_EQ(read.Count(), 2);
    read.GetField(0)->Text = "mallory";
    read.GetField(1)->IsReadOnly = true;
    // The program ended between the reading and the filling.
    target.kill();
    ASSERT_TRUE(target.waitForFinished(10000));
    try {
        FillWindowForm(read);
        ADD_FAILURE() << "a closed window was filled";
    } catch (const std::exception& e) {
        EXPECT_TRUE(std::string(e.what()) == kWindowGone || std::string(e.what()) == kWindowLostFocus)
            << e.what();
    }
    EXPECT_EQ(reported.find("user=mallory"), std::string::npos);
}

class TakenHotKeyTest : public HotKeysX11Test
{
protected:
    void BeforeStart() override
    {
        ASSERT_TRUE(other.Grab('k', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)) << "before the client starts";
        stored.emplace_back("GenPwd", hkCtrl | hkAlt | 'K');
        HotKeysX11Test::BeforeStart();
    }
    TOtherProgram other;
};

TEST_F(TakenHotKeyTest, AKeyAnotherProgramHoldsIsMarkedAndNamedWhenTakenAgain)
{
    // At the start the taken key is marked failed silently; the others act.
    EXPECT_EQ(Hotkeys().GetHotkey(3), hkCtrl | hkAlt | 'K' | hkDisabled);
    EXPECT_TRUE(HotkeysRegistered());
    EXPECT_FALSE(TOtherProgram().Grab('l', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)) << "the fill key is held";
    // Taken again (as the options dialog does on OK), the refusal names the key and the reason,
    // and no key stays held.
    Hotkeys().SetHotkey(3, hkCtrl | hkAlt | 'K');
    std::string error;
    try {
        RegisterHotkeys(true);
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, std::string("Unable to register hotkey \"Ctrl+Alt+K\".\r\n") +
                         vcl::TGlobalHotKeys::HeldByAnotherProgram);
    EXPECT_FALSE(HotkeysRegistered());
    EXPECT_TRUE(TOtherProgram().Grab('l', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)) << "released again";
    Hotkeys().Reload();
}

} // namespace
} // namespace kastelo
