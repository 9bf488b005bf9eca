// The options dialog as a user meets it, offscreen against kastelo-peer --session --sample: the
// options changed in the dialog are in force at once and after a restart of the program (a new
// data module and main window over the same settings), locked options stay locked, damaged
// values fall back to their defaults, and a hot key that another program holds is reported.
#include "tests/client/main/CopyFieldFixture.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QTranslator>
#include <QTreeWidget>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "client/app/Hotkeys.h"
#include "client/app/Language.h"
#include "client/forms/SPINS.h"
#include "client/main/HotKeyForm.h"
#include "client/main/Options.h"
#include "core/settings/Policies.h"
#include "platform/vcl/GlobalHotKeys.h"
#include "platform/win/Registry.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/Screenshot.h"

namespace kastelo
{
namespace
{

using namespace test;
namespace fs = std::filesystem;

// Appends the value most significant byte first, whatever the byte order of the machine, since a
// translation file stores its numbers that way. 0x0407 becomes the bytes 00 00 04 07.
void PutBE32(std::string& Out, uint32_t V)
{
    // The shift counter must be signed: after 24, 16, 8 and 0 it becomes -8 and ends the loop,
    // while an unsigned one would wrap round and go on.
    for (int shift = 24; shift >= 0; shift -= 8)
        Out += char((V >> shift) & 0xFF);
}

// Hashes a source text the way QTranslator does when it looks a message up, so the two must agree
// bit for bit. For "Ask" the value goes 0x41, then 0x410 + 0x73 = 0x483, then 0x4830 + 0x6B =
// 0x489B.
uint32_t ElfHash(const std::string& S)
{
    uint32_t h = 0;
    // The bytes are taken as unsigned: where char is signed, a byte above 0x7F would be added as a
    // negative number and change the hash.
    for (unsigned char c : S) {
        h = (h << 4) + c;
        // The top four bits are folded into bits 4 to 7 before they are cleared below. The next
        // round's shift would push them out anyway, so the clearing matters for the last
        // character: the result fits in 28 bits.
        if (const uint32_t g = h & 0xF0000000u) h ^= g >> 24;
        h &= ~(h & 0xF0000000u);
    }
    // Zero is not used as a hash, and Qt's reader replaces it by 1 in the same way. An empty
    // source text is the simple case that gets here.
    return h ? h : 1;
}

// One message of the file. Context and Source must match the class name and the text given to the
// translation call exactly, including "&" and "%1"; Text is UTF-8.
struct TTranslation {
    std::string Context, Source, Text;
};

// A Qt translation file with these messages (hash table and messages; no contexts table).
std::string QmFile(const std::vector<TTranslation>& Messages)
{
    // The message block is built first because the hash table, which stands ahead of it in the
    // file, refers to positions inside it.
    std::string messages;
    std::vector<std::pair<uint32_t, uint32_t>> hashes;
    for (const TTranslation& m : Messages) {
        // The offset is the size of the block before this message is added, so the first message
        // gets 0 and the others start where the one before ended.
        hashes.emplace_back(ElfHash(m.Source), uint32_t(messages.size()));
        const std::u16string text = QString::fromStdString(m.Text).toStdU16String();
        messages += char(3); // translation, UTF-16 big-endian
        // The length counts bytes, not characters: "Aktion" has 6 UTF-16 units and is announced as
        // 12.
        PutBE32(messages, uint32_t(text.size() * 2));
        for (char16_t c : text) {
            messages += char(c >> 8);
            messages += char(c & 0xFF);
        }
        // The source text and the context are stored with the translation because different texts
        // can share a hash; the reader compares both before it accepts a message.
        messages += char(6); // source text
        PutBE32(messages, uint32_t(m.Source.size()));
        messages += m.Source;
        messages += char(7); // context
        PutBE32(messages, uint32_t(m.Context.size()));
        messages += m.Context;
        messages += char(1); // end
    }
    // The reader finds a hash by binary search, so the table must be in ascending order. Pairs
    // compare by hash first and by offset when the hashes are equal.
    std::sort(hashes.begin(), hashes.end());
    std::string table;
    for (const auto& [h, o] : hashes) {
        PutBE32(table, h);
        PutBE32(table, o);
    }
    // QTranslator checks these sixteen bytes at the start of the file and refuses to load it if
    // one differs.
    static const unsigned char magic[] = {0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
                                          0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD};
    std::string out(reinterpret_cast<const char*>(magic), sizeof magic);
    // A block is a tag byte, a four-byte length and then the content. An entry of the hash table
    // takes 8 bytes, so the 13 messages of this fixture give a length of 104.
    out += char(0x42);
    PutBE32(out, uint32_t(table.size()));
    out += table;
    out += char(0x69);
    PutBE32(out, uint32_t(messages.size()));
    out += messages;
    return out;
}

// The desktop's hot keys, some of them held by another program.
class TTakenHotKeys : public vcl::TGlobalHotKeys
{
public:
    // The hot-key test expects this reason word for word as the second line of the error message,
    // so the text is shared instead of being written twice.
    static constexpr const char* HeldElsewhere = "Another program holds this key combination.";
    bool Register(int Id, uint32_t Value, std::string& Reason) override
    {
        // Only the exact value counts as taken, modifiers and flags included. A refusal leaves
        // Held as it was, so the tests can see from Held what the program released by itself.
        if (Taken.count(Value)) {
            Reason = HeldElsewhere;
            return false;
        }
        // A second registration under the same id replaces the first, so Held has at most one
        // value for an id.
        Held[Id] = Value;
        return true;
    }
    // Erasing an id that is not held does nothing, so releasing a key twice or after a refusal
    // does no harm here.
    void Unregister(int Id) override { Held.erase(Id); }
    bool Available() const override { return true; }
    // Taken is filled in by the test, with the combinations to be refused. Held is filled in by
    // the program through Register and Unregister, and the test only reads it.
    std::set<uint32_t> Taken;
    std::map<int, uint32_t> Held;
};

// The Windows locale id of German (Germany); the program is expected to list the file DEU.qm under
// this number.
constexpr uint32_t kGerman = 0x0407;

// Adds to the copy fixture a German translation, a restart of the program and helpers that work
// the options dialog with mouse and keyboard. A restart replaces the data module and the window
// (dm and form) while the settings, the server and the test clock stay, so pointers taken from
// form or dm before a restart must not be used after it.
class OptionsTest : public CopyFieldFixture
{
protected:
    // Writes the German texts before the tests use the program. The list is left incomplete on
    // purpose of the tests: "Integration" and "Tray icon always visible" have no entry and must
    // keep their English text.
    void BeforeStart() override
    {
        const fs::path lang = env.Root() / "Lang";
        fs::create_directories(lang);
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete before anything can load it.
        std::ofstream(lang / "DEU.qm", std::ios::binary) << QmFile(
            {{"kastelo::TMainForm", "Options...", "Optionen..."},
             {"kastelo::TMainForm", "&Tools", "E&xtras"},
             {"kastelo::TCustomOptionsForm", "Options", "Optionen"},
             {"kastelo::TCustomOptionsForm", "Cancel", "Abbrechen"},
             {"kastelo::TOptionsForm", "Language:", "Sprache:"},
             {"kastelo::TOptionsForm", "Remember last used folder", "Zuletzt benutzten Ordner merken"},
             {"kastelo::TOptionsForm", "General", "Allgemein"},
             {"kastelo::TOptionsForm", "Hot keys", "Tastenkombinationen"},
             {"kastelo::TOptionsForm", "Action", "Aktion"},
             {"kastelo::TOptionsForm", "Save form data", "Formulardaten speichern"},
             {"kastelo::TOptionsForm", "Show %1", "%1 anzeigen"},
             {"kastelo::TOptionsForm", "Ask", "Fragen"},
             {"kastelo::TOptionsForm", "%1 Server:", "%1-Server:"}});
        TranslationFolder() = lang.string();
    }
    void TearDown() override
    {
        // The language is not part of the window or the data module and would outlast both, so it
        // is set back before the base class takes the rest down.
        SwitchLanguage(kNativeLocaleId);
        CopyFieldFixture::TearDown();
    }
    // The program ends and starts again over the same settings (the language is taken back
    // first, so the new start has to find it itself).
    void Restart()
    {
        // A fatal assertion returns only from the function it stands in. That is why Start() is
        // wrapped here and the tests wrap Restart() again.
        Stop();
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    // Takes the program down in the reverse order of Start(): the data module is shut down while
    // the window still exists, then the window goes, then the pointer to the settings, and last
    // the data module itself. Must be followed by Start() before form or dm is used again.
    void Stop()
    {
        SwitchLanguage(kNativeLocaleId);
        dm->Shutdown();
        form.reset();
        SetProgramSettings(nullptr);
        dm.reset();
    }
    // Builds a new program from the same parameters, so it reads what the previous one left in the
    // settings. Startup() has to succeed before AppSettings() is handed on and the window is
    // created.
    void Start()
    {
        dm = std::make_unique<TDM>(dmParams);
        ASSERT_TRUE(dm->Startup());
        MainClient().ReplyTimeout = replyTimeout;
        SetProgramSettings(&AppSettings());
        ASSERT_NO_FATAL_FAILURE(CreateWindow());
    }
    // Tools > Options...; Body runs on the open dialog and closes it.
    void WithOptions(const std::function<void(TOptionsForm&)>& Body)
    {
        // Set inside the answer and checked after the menu command; without it a command that
        // opens no dialog would let the test pass with its Body never run.
        bool ran = false;
        // The answer must be queued before the menu command, because the command does not return
        // until the modal dialog has closed. Body therefore runs inside the Choose() call below.
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto* f = qobject_cast<TOptionsForm*>(&d);
            ASSERT_NE(f, nullptr) << d.objectName().toStdString();
            ran = true;
            Body(*f);
            // Closes a dialog that Body left open, also when an assertion in Body returned early;
            // otherwise the modal call would wait on and the test would hang.
            if (f->isVisible()) f->reject();
        });
        ASSERT_NO_FATAL_FAILURE(Choose(form->miTools, form->acOptions));
        EXPECT_TRUE(ran) << "the options dialog opened";
    }
    // Clicks the page's node in the page tree.
    static void GoTo(TOptionsForm& F, const QString& Caption)
    {
        // The pages are nested, so the search is recursive. The caption must be the one shown in
        // the current language ("General" or "Allgemein") and must be unique in the tree.
        auto items = F.tvPages->findItems(Caption, Qt::MatchExactly | Qt::MatchRecursive);
        ASSERT_EQ(items.size(), 1) << Caption.toStdString();
        // An item scrolled out of view has its rectangle outside the viewport, and a click at its
        // centre would miss it.
        F.tvPages->scrollToItem(items.front());
        QTest::mouseClick(F.tvPages->viewport(), Qt::LeftButton, {},
                          F.tvPages->visualItemRect(items.front()).center());
        ASSERT_EQ(F.tvPages->currentItem(), items.front());
    }
    // Enters a number as a user would, by keys. Selecting the old text first makes the digits
    // replace it: 2 typed over 5 must give 2, not 52 or 25.
    static void Type(TXSpinEdit* Box, int Value)
    {
        Box->setFocus();
        Box->selectAll();
        QTest::keyClicks(Box, QString::number(Value));
    }
    // The click is handled before this returns, messages included, so the answer to an expected
    // message has to be queued first. Whether OK was accepted shows in isVisible() afterwards.
    static void Ok(TOptionsForm& F) { QTest::mouseClick(F.btOK, Qt::LeftButton); }
    // Logs alice on and makes the "Bank" entry current, which the copy helper needs. The program
    // must be at its log-on page. The wait at the end lets pending work finish, so the copy does
    // not run into it.
    void OpenBank()
    {
        ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
        Find("Main database")->setExpanded(true);
        ASSERT_NO_FATAL_FAILURE(Select(Find("Web accounts")));
        ASSERT_NO_FATAL_FAILURE(Current("Bank"));
        test::WaitForIdle(*form);
    }
    // Copies the password and lets another program paste twice.
    std::pair<std::string, std::string> CopyAndPasteTwice()
    {
        // With secure copy on, the result is the password and then the user name; with it off, the
        // password twice. The clock is moved past the monitor window before both reads, so that
        // they do not fall within it.
        PressCopy(1);
        PastMonitorWindow();
        std::string first = Paste();
        // The delay after a paste has to pass before the second read, as the clipboard gets its
        // next content only then.
        AfterPaste();
        PastMonitorWindow();
        std::string second = Paste();
        // Clears the clipboard so that a later call in the same test starts afresh instead of
        // reading what this one left.
        form->acClearClipboard->Action()->trigger();
        return {first, second};
    }
    // Stands for the other program: reads the ordinary clipboard, not the mouse selection that X11
    // keeps beside it.
    static std::string Paste()
    {
        return QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
    }
    // One millisecond more than the window, so the result does not depend on whether its last
    // moment still counts as inside.
    void PastMonitorWindow() { clock.Advance(TGuardedClipboard::MonitorWindowMs + 1); }
    void AfterPaste() { clock.Advance(TGuardedClipboard::RearmDelayMs); }
};

// Reads the hand-built file with Qt's own reader. If this test fails, failures of the German texts
// elsewhere come from the file and not from the dialog. It also expects the program's own language
// ahead of the one found on disk.
TEST_F(OptionsTest, TheTranslationFileOfTheTestTranslates)
{
    QTranslator t;
    ASSERT_TRUE(t.load(QString::fromStdString((env.Root() / "Lang" / "DEU.qm").string())));
    EXPECT_EQ(t.translate("kastelo::TMainForm", "Options..."), "Optionen...");
    EXPECT_EQ(AvailableLanguages(), (std::vector<uint32_t>{kNativeLocaleId, kGerman}));
}

// Changes the idle time, the copy mode and the language in one visit to the dialog and then checks
// all three twice: in the running program, and in a new one that has nothing but the stored
// settings.
TEST_F(OptionsTest, ChangedOptionsAreInForceAtOnceAndAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(OpenBank());
    EXPECT_EQ(CopyAndPasteTwice(), std::make_pair(std::string("b4nk-S3cret"), std::string("alice")))
        << "secure copy at first: one paste gets the password, the next one the user name";

    // Half a minute passes before the dialog opens, so the check of LastActivity below can only
    // succeed if it was set anew during the dialog, not if it kept the time of the log-on.
    clock.Advance(30000);
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Security"));
        EXPECT_EQ(f.edLogoffInactive->GetAsInteger(), 5);
        EXPECT_TRUE(f.edLogoffInactive->isEnabled());
        Type(f.edLogoffInactive, 2);
        ASSERT_TRUE(f.cbSecureClipboard->isChecked());
        ClickCheckBox(f.cbSecureClipboard);
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "General"));
        EXPECT_EQ(f.cbUILang->currentText(), "English");
        f.cbUILang->setFocus();
        // The list starts with the program's own language and German follows, so one step down
        // selects it.
        QTest::keyClick(f.cbUILang, Qt::Key_Down);
        EXPECT_EQ(f.cbUILang->currentText(), "German");
        Ok(f);
        EXPECT_FALSE(f.isVisible()) << "OK closed the dialog";
    });
    // In force at once: the language, the idle time counting from the OK, the plain copy.
    EXPECT_EQ(form->acOptions->Caption(), "Optionen...");
    EXPECT_EQ(form->miTools->title(), "E&xtras");
    EXPECT_EQ(form->LastActivity, clock.NowMs()) << "the log-off was re-armed";
    // Asks the server itself, over its test control channel, which language it now holds for
    // alice.
    EXPECT_EQ(VarToInt(peer->Control().Call("Peer.Model.Language", {Variant(std::string("alice"))})),
              int(kGerman))
        << "the server was told the language";
    EXPECT_EQ(CopyAndPasteTwice(), std::make_pair(std::string("b4nk-S3cret"), std::string("b4nk-S3cret")))
        << "without secure copy the password is ordinary text";

    // From here on the stored values alone count: Stop() switched the language back, so German can
    // only come from the settings.
    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_EQ(CurrentLocaleId(), kGerman);
    EXPECT_EQ(form->acOptions->Caption(), "Optionen...") << "the new start came up in German";
    ASSERT_NO_FATAL_FAILURE(OpenBank());
    EXPECT_EQ(CopyAndPasteTwice(), std::make_pair(std::string("b4nk-S3cret"), std::string("b4nk-S3cret")));
    WithOptions([&](TOptionsForm& f) {
        // While English was in use the same entry read "German"; the names in the list follow the
        // language of the program.
        EXPECT_EQ(f.cbUILang->currentText(), "Deutsch") << "the language in use, under its own name";
        EXPECT_EQ(f.edLogoffInactive->GetAsInteger(), 2);
        EXPECT_FALSE(f.cbSecureClipboard->isChecked());
        f.reject();
    });

    // The idle log-off after the new time on the UI clock.
    form->LastActivity = clock.NowMs();
    // The limit is 2 * 60000 = 120000 ms. This stops at 119000, where nothing may happen; the next
    // 1000 ms reach the limit exactly, and that already counts.
    clock.Advance(2 * 60000 - 1000);
    // The timer's handler is called directly, so the check does not have to wait for a real timer.
    form->TickTimerTimer();
    EXPECT_FALSE(form->LogOffPosted()) << "not before two minutes";
    clock.Advance(1000);
    form->TickTimerTimer();
    ASSERT_TRUE(form->LogOffPosted());
    // The tick only posts the log-off. It is carried out when the event loop runs, so the page and
    // the reason can be checked only after this wait.
    test::WaitForIdle(*form);
    EXPECT_EQ(form->pages->currentWidget(), form->pgLogon);
    EXPECT_EQ(form->txLogOffReason->text(), "You were logged off after 2 minutes without activity.");
}

TEST_F(OptionsTest, SwitchingSecureCopyBackOnGuardsTheNextCopy)
{
    // Set directly, without the dialog, to start from the state that the dialog then has to leave.
    AppOptions().SecureClipboard = false;
    ASSERT_NO_FATAL_FAILURE(OpenBank());
    EXPECT_EQ(CopyAndPasteTwice().second, "b4nk-S3cret");
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Security"));
        ClickCheckBox(f.cbSecureClipboard);
        Ok(f);
    });
    EXPECT_EQ(CopyAndPasteTwice(), std::make_pair(std::string("b4nk-S3cret"), std::string("alice")));
}

// The same fixture with policies of the machine and one damaged user value written ahead of the
// test, so that the program finds them there.
class OptionsPolicyTest : public OptionsTest
{
protected:
    // The base version must run too, as it writes the translation. LogoffInactive is forced on and
    // ShowReminders off, so the test can tell a forced value from one that is merely locked. The
    // forced server is the local address, so logging on still works.
    void BeforeStart() override
    {
        OptionsTest::BeforeStart();
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        // The second argument creates the key if it does not exist yet.
        ASSERT_TRUE(reg.OpenKey(kPolicyKey, true));
        reg.WriteInteger("LogoffInactive", 1);
        reg.WriteInteger("ShowReminders", 0);
        reg.WriteInteger("SearchHistory", 1);
        reg.WriteInteger("AutoFormFill", 1);
        reg.WriteInteger("AutoStart", 0);
        reg.WriteString("Server", "127.0.0.1");
        // A stored mode that is no number counts as "Ask".
        TRegistry user;
        user.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(user.OpenKey(TOptionsForm::kClientKey, true));
        user.WriteString("AutoFormUpdate", "x1");
    }
};

// Checks the three ways of locking: boxes and lists are disabled, text fields become read-only but
// can still be read, and the button for the default values disappears. OK is pressed at the end to
// see that forced values do not get into the user's own settings.
TEST_F(OptionsPolicyTest, WhatAnAdministratorFixedIsShownAndCannotBeChanged)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    WithOptions([&](TOptionsForm& f) {
        EXPECT_FALSE(f.cbShowReminders->isEnabled());
        EXPECT_FALSE(f.cbShowReminders->isChecked()) << "the forced value is shown";
        EXPECT_FALSE(f.cbAutoStart->isEnabled());
        EXPECT_TRUE(f.cbConfirmMoveDragDrop->isEnabled()) << "what no policy names stays free";
        EXPECT_TRUE(f.cbRememberLastFolder->isEnabled());
        EXPECT_FALSE(f.cbLogoffInactive->isEnabled());
        EXPECT_TRUE(f.cbLogoffInactive->isChecked());
        EXPECT_FALSE(f.edLogoffInactive->isEnabled()) << "the time follows its locked box";
        EXPECT_FALSE(f.cbSearchHistory->isEnabled());
        EXPECT_TRUE(f.cbSecureClipboard->isEnabled());
        EXPECT_TRUE(f.edServer->isReadOnly());
        // Only the server is named by a policy, yet the fingerprint is locked with it.
        EXPECT_TRUE(f.edFingerprint->isReadOnly());
        // The connection page is not the one on show, so isVisible() would be false in any case.
        // isVisibleTo() tells whether the button would show if its page did.
        EXPECT_FALSE(f.btConnDefaults->isVisibleTo(f.pgConnection));
        EXPECT_FALSE(f.cbAutoFormFill->isEnabled());
        EXPECT_EQ(f.cbAutoFormFill->currentText(), "Yes");
        EXPECT_TRUE(f.cbAutoFormSave->isEnabled());
        EXPECT_EQ(f.cbAutoFormSave->currentText(), "Ask");
        EXPECT_EQ(f.cbAutoFormUpdate->currentText(), "Ask");
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Security"));
        ClickCheckBox(f.cbLogoffInactive);
        EXPECT_TRUE(f.cbLogoffInactive->isChecked()) << "a click on a locked box changes nothing";
        Ok(f);
    });
    // The user's key is opened for reading only, so the check cannot create what it is looking
    // for.
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKeyReadOnly(TOptionsForm::kClientKey));
    EXPECT_FALSE(reg.ValueExists("AutoFormFill")) << "a forced mode is not stored";
    // The modes are stored as the text of their number, and "2" stands for "Ask". For
    // AutoFormUpdate the same value has replaced the damaged "x1", so OK also cleans up the stored
    // text.
    EXPECT_EQ(reg.ReadString("AutoFormSave"), "2");
    EXPECT_EQ(reg.ReadString("AutoFormUpdate"), "2");
}

// Puts damaged lines into the settings file between a stop and a start and checks the message, the
// values in force and the repaired file. Each round ends with a running program, which the next
// round and the teardown expect.
TEST_F(OptionsTest, DamagedStoredValuesFallBackToTheirDefaultsWithAMessageNamingThem)
{
    const fs::path ini = env.UserIniFile(fs::path(GetProgramFileName()).stem().string());
    const struct {
        const char* Lines;
        std::vector<std::string> Named;
    } cases[] = {
        {"LogoffInactiveTime=Iabc\n", {"LogoffInactiveTime"}},
        {"LogoffInactiveTime=I0\nSecureClipboard=Smaybe\n", {"SecureClipboard", "LogoffInactiveTime"}},
        {"LogoffInactiveTime=I99999999999\nLogoffInactive=S\n", {"LogoffInactive", "LogoffInactiveTime"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Lines);
        // The values are read at the start, so the damage has to be in place before the program
        // comes up again.
        Stop();
        {
            // Into section "Options", ahead of the sound values (the first of a name counts).
            std::ifstream in(ini);
            std::string contents((std::istreambuf_iterator<char>(in)), {});
            const size_t at = contents.find("[Options]\n");
            ASSERT_NE(at, std::string::npos) << contents;
            // 10 is the length of "[Options]\n", so the lines go directly below the heading of the
            // section.
            contents.insert(at + 10, c.Lines);
            std::ofstream(ini, std::ios::trunc) << contents;
        }
        std::string text;
        // Queued before Start() because the message appears during the start, and nobody could
        // answer it from here once it is open.
        AnswerMessage(text, "OK");
        ASSERT_NO_FATAL_FAILURE(Start());
        test::WaitForIdle(*form);
        EXPECT_EQ(vcl::TModalSeam::Pending(), 0) << "the message was shown";
        std::string expected;
        // One message per damaged value, joined by line breaks with none at the end.
        for (const std::string& n : c.Named)
            expected += (expected.empty() ? "" : "\n") + Format(TAppOptions::DamagedValueMessage, {n});
        EXPECT_EQ(text, expected);
        EXPECT_EQ(AppOptions().LogoffInactiveTime, 5);
        EXPECT_TRUE(AppOptions().SecureClipboard);
        EXPECT_TRUE(AppOptions().LogoffInactive);
        // Logging on and off shows that the program can be used normally after the message.
        ASSERT_NO_FATAL_FAILURE(LogOnAs());
        form->acLogOff->Execute();
        // The next start writes sound values over the damaged ones.
        Stop();
        // Read after the stop and before another start, so the sound values were written by the
        // very run that met the damage.
        std::ifstream in(ini);
        const std::string contents((std::istreambuf_iterator<char>(in)), {});
        // The repaired line is still the first of its section, where the damaged one was inserted,
        // so it was replaced in place and not added a second time further down.
        EXPECT_NE(contents.find("[Options]\nLogoffInactiveTime=I5"), std::string::npos) << contents;
        ASSERT_NO_FATAL_FAILURE(Start());
    }
}

// Feeds the dialog key presses, mouse clicks and held modifiers and checks after each case the
// text, the value and the OK button. The dialog learns of held modifiers by asking at intervals,
// so the test changes held and then moves the clock by one interval.
TEST_F(OptionsTest, TheCaptureDialogTakesOnlyCompleteCombinations)
{
    uint32_t held = 0;
    // Replaces the real keyboard state by a variable of the test. It is declared before the form,
    // so it still exists while the form is destroyed.
    THotKeyForm::ModifierSource() = [&held] { return held; };
    auto f = vcl::CreateForm<THotKeyForm>(form.get());
    f->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.get()));
    // The table shows the rule. F2 is complete by itself, while F1 and a mouse button need a
    // modifier. For a letter Shift is not enough: Shift+A is refused, Ctrl+A and Ctrl+Shift+A are
    // taken. A modifier key as such does not complete anything.
    const struct {
        uint32_t Modifiers;
        int Key; // a Qt key, or -1, -2, -4 for the left, right and middle mouse button
        bool Taken;
        const char* Text;
    } cases[] = {
        {0, Qt::Key_F2, true, "F2"},
        {0, Qt::Key_F1, false, ""},
        {hkShift, Qt::Key_F1, true, "Shift+F1"},
        {hkShift, Qt::Key_A, false, ""},
        {hkCtrl, Qt::Key_A, true, "Ctrl+A"},
        {hkCtrl | hkShift, Qt::Key_A, true, "Ctrl+Shift+A"},
        {0, -1, false, ""},
        {hkShift, -1, true, "Shift"},
        {hkCtrl, -4, true, "Ctrl"},
        {hkCtrl, Qt::Key_Control, false, ""},
        {hkWin, Qt::Key_Meta, false, ""},
        {hkAlt | hkWin, Qt::Key_S, true, "Alt+Win+S"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        // Every case starts from an empty dialog, otherwise a refused key would leave the
        // combination of the case before on show.
        f->HotKey = 0;
        f->edHotKey->clear();
        f->UpdateOkButton();
        held = c.Modifiers;
        // The sign tells keys from mouse buttons; the Qt key codes used here are positive.
        if (c.Key > 0) {
            QTest::keyClick(f->edHotKey, Qt::Key(c.Key));
        } else {
            const Qt::MouseButton b = c.Key == -1   ? Qt::LeftButton
                                      : c.Key == -2 ? Qt::RightButton
                                                    : Qt::MiddleButton;
            QTest::mouseClick(f->edHotKey, b);
        }
        EXPECT_EQ(f->edHotKey->text().toStdString(), c.Text);
        // The text cannot tell a taken mouse button from held modifiers: Shift with the left
        // button reads just "Shift". The key bits of the value decide, and the OK button has to
        // agree with them.
        EXPECT_EQ((f->HotKey & hkKeyMask) != 0, c.Taken);
        EXPECT_EQ(f->btOk->isEnabled(), c.Taken);
        // Lets go of the modifiers and gives the dialog one interval to notice, so the next case
        // does not begin with keys still held.
        held = 0;
        clock.Advance(THotKeyForm::UpdInterval);
    }
    // Held modifiers show until a key completes them; the taken combination stays.
    f->HotKey = 0;
    held = hkCtrl | hkAlt;
    clock.Advance(THotKeyForm::UpdInterval);
    EXPECT_EQ(f->edHotKey->text(), "Ctrl+Alt");
    EXPECT_FALSE(f->btOk->isEnabled());
    QTest::mouseClick(f->btOk, Qt::LeftButton);
    EXPECT_TRUE(f->isVisible()) << "OK with modifiers alone does nothing";
    QTest::keyClick(f->edHotKey, Qt::Key_K);
    EXPECT_EQ(f->edHotKey->text(), "Ctrl+Alt+K");
    EXPECT_TRUE(f->btOk->isEnabled());
    // Three states follow: releasing the modifiers keeps the taken combination, pressing the same
    // ones again keeps it too, and pressing different ones (Ctrl alone) drops it and disables OK.
    held = 0;
    clock.Advance(THotKeyForm::UpdInterval);
    held = hkCtrl | hkAlt;
    clock.Advance(THotKeyForm::UpdInterval);
    EXPECT_EQ(f->edHotKey->text(), "Ctrl+Alt+K") << "the same modifiers again keep it";
    held = 0;
    clock.Advance(THotKeyForm::UpdInterval);
    held = hkCtrl;
    clock.Advance(THotKeyForm::UpdInterval);
    EXPECT_EQ(f->edHotKey->text(), "Ctrl");
    EXPECT_FALSE(f->btOk->isEnabled());
    // Completes the combination so the picture shows a finished one. The prompt has to be set by
    // hand because no options dialog opened this form.
    QTest::keyClick(f->edHotKey, Qt::Key_K);
    f->txSetHotKey->setText(QString(THotKeyForm::SetHotKeyText).arg("'Fill out form'"));
    KeepScreenshot(f->grab(), "options-set-hot-key.png");
}

// Goes through the whole life of a refused hot key: edited in the list, refused at OK with
// everything rolled back, then switched off by its check box and accepted. The stored value and
// the desktop's own record are checked after both.
TEST_F(OptionsTest, AHotKeyThatAnotherProgramHoldsIsReportedAndNothingIsStored)
{
    TTakenHotKeys desktop;
    // A hot key is one number: the modifier bits combined with the code of the key.
    const uint32_t ctrlAltK = hkCtrl | hkAlt | 'K';
    desktop.Taken = {ctrlAltK};
    // Only a pointer to the local object is handed over, so it must be taken back before the end
    // of the test.
    vcl::TGlobalHotKeys::SetCurrent(&desktop);
    Hotkeys().Reload();                  // this user's stored values (none: the built-in ones)
    ASSERT_TRUE(RegisterHotkeys(false)); // as the program takes them at start
    ASSERT_EQ(desktop.Held.size(), 4u);
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    uint32_t held = 0;
    THotKeyForm::ModifierSource() = [&held] { return held; };
    // Gives 0 both when the key and when the value is missing, so 0 means that nothing was stored
    // for the first action.
    auto stored = [] {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_CURRENT_USER);
        return reg.OpenKeyReadOnly(kHotkeysKey) && reg.ValueExists("SaveForm")
                   ? uint32_t(reg.ReadInteger("SaveForm"))
                   : 0u;
    };
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Hot keys"));
        ASSERT_EQ(f.lvHotkeys->topLevelItemCount(), HotkeyCount);
        EXPECT_EQ(f.lvHotkeys->topLevelItem(0)->text(0), "Alt+Win+S");
        EXPECT_EQ(f.lvHotkeys->topLevelItem(3)->text(1), "Show Kastelo");
        f.lvHotkeys->setFocus();
        f.lvHotkeys->setCurrentItem(f.lvHotkeys->topLevelItem(0));
        // This answer is for the capture dialog, which opens from within the options dialog. It
        // has to be queued before the Return key below opens it.
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto* h = qobject_cast<THotKeyForm*>(&d);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->txSetHotKey->text(),
                      "Press a keys sequence to be used for 'Save form data' action:");
            EXPECT_EQ(h->edHotKey->text(), "Alt+Win+S");
            // The modifiers must be held before the key arrives, as the capture dialog reads them
            // to build the combination. They are released before Return, which is to come alone.
            held = hkCtrl | hkAlt;
            QTest::keyClick(h->edHotKey, Qt::Key_K);
            held = 0;
            QTest::keyClick(h->edHotKey, Qt::Key_Return); // refused as a key: it reaches OK
        });
        QTest::keyClick(f.lvHotkeys, Qt::Key_Return);
        EXPECT_TRUE(f.isVisible()) << "Enter in the list edits, it does not close the dialog";
        EXPECT_EQ(f.lvHotkeys->topLevelItem(0)->text(0), "Ctrl+Alt+K");
        std::string text;
        AnswerMessage(text, "OK");
        Ok(f);
        EXPECT_EQ(text,
                  "Unable to register hotkey \"Ctrl+Alt+K\".\n" + std::string(TTakenHotKeys::HeldElsewhere));
        EXPECT_TRUE(f.isVisible()) << "the dialog stays open";
        EXPECT_EQ(f.ActivePage(), f.pgHotkeys);
        // OK gave up the four keys held before and then failed on the first new one. The rule is
        // all or none, so the other three are not held at this point.
        EXPECT_TRUE(desktop.Held.empty()) << "none is left half registered";
        EXPECT_EQ(stored(), 0u) << "nothing was stored";

        // Switched off, the same key is kept and left alone.
        f.lvHotkeys->setFocus();
        // Space toggles the check box of the current row. The combination stays in the list, only
        // its use is switched off.
        QTest::keyClick(f.lvHotkeys, Qt::Key_Space);
        EXPECT_EQ(f.lvHotkeys->topLevelItem(0)->checkState(0), Qt::Unchecked);
        Ok(f);
        EXPECT_FALSE(f.isVisible());
    });
    // The flag for "switched off" is stored in the same number as the combination, so the user
    // gets the key back when switching it on again.
    EXPECT_EQ(stored(), ctrlAltK | hkDisabled);
    // The ids start at 1, so this is the first row of the list.
    EXPECT_EQ(desktop.Held.count(1), 0u);
    EXPECT_EQ(desktop.Held.size(), 3u) << "the other three are registered again";
    WithOptions([&](TOptionsForm& f) {
        EXPECT_EQ(f.lvHotkeys->topLevelItem(0)->text(0), "Ctrl+Alt+K");
        EXPECT_EQ(f.lvHotkeys->topLevelItem(0)->checkState(0), Qt::Unchecked);
        f.reject();
    });
    // Released while the test's desktop is still the current one; after the next line the calls
    // would go to another object, and this one is about to be destroyed.
    UnregisterHotkeys();
    vcl::TGlobalHotKeys::SetCurrent(nullptr);
}

TEST_F(OptionsTest, TheOpenDialogTakesANewLanguageAtOnce)
{
    // A hot key another program holds keeps the dialog open after OK switched the language.
    TTakenHotKeys desktop;
    const uint32_t ctrlAltK = hkCtrl | hkAlt | 'K';
    desktop.Taken = {ctrlAltK};
    vcl::TGlobalHotKeys::SetCurrent(&desktop);
    Hotkeys().Reload();
    ASSERT_TRUE(RegisterHotkeys(false));
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    uint32_t held = 0;
    THotKeyForm::ModifierSource() = [&held] { return held; };
    // Chooses a language in the list with the arrow keys, presses OK and answers the hot-key error.
    auto applyLanguage = [&](TOptionsForm& f, Qt::Key key, const QString& general) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, general));
        f.cbUILang->setFocus();
        QTest::keyClick(f.cbUILang, key);
        std::string text;
        AnswerMessage(text, "OK");
        Ok(f);
        EXPECT_NE(text.find("Unable to register hotkey"), std::string::npos) << text;
        ASSERT_TRUE(f.isVisible()) << "the dialog stays open";
    };
    WithOptions([&](TOptionsForm& f) {
        EXPECT_EQ(f.cbRememberLastFolder->text(), "Remember last used folder");
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Hot keys"));
        f.lvHotkeys->setFocus();
        f.lvHotkeys->setCurrentItem(f.lvHotkeys->topLevelItem(0));
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto* h = qobject_cast<THotKeyForm*>(&d);
            ASSERT_NE(h, nullptr);
            held = hkCtrl | hkAlt;
            QTest::keyClick(h->edHotKey, Qt::Key_K);
            held = 0;
            QTest::keyClick(h->edHotKey, Qt::Key_Return);
        });
        QTest::keyClick(f.lvHotkeys, Qt::Key_Return);
        ASSERT_EQ(f.lvHotkeys->topLevelItem(0)->text(0), "Ctrl+Alt+K");

        ASSERT_NO_FATAL_FAILURE(applyLanguage(f, Qt::Key_Down, "General"));
        EXPECT_EQ(CurrentLocaleId(), kGerman);
        // The open dialog gets its new texts through the event loop, not within the click, so the
        // test waits up to five seconds for one of them before it checks the others.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return f.cbRememberLastFolder->text() == "Zuletzt benutzten Ordner merken"; }, 5000))
            << f.cbRememberLastFolder->text().toStdString();
        EXPECT_EQ(f.txUILang->text(), "Sprache:");
        EXPECT_EQ(f.windowTitle(), "Optionen");
        EXPECT_EQ(f.btCancel->text(), "Abbrechen");
        EXPECT_EQ(f.tvPages->findItems("Allgemein", Qt::MatchExactly | Qt::MatchRecursive).size(), 1);
        // The refused hot key brought this page to the front, although the language was chosen on
        // the general one.
        EXPECT_EQ(f.ActivePage(), f.pgHotkeys);
        // The title is put together from two captions. The first has no German text in the test's
        // file and stays English, the second is translated.
        EXPECT_EQ(f.txPageTitle->text(), "Integration :: Tastenkombinationen");
        EXPECT_EQ(f.lvHotkeys->headerItem()->text(1), "Aktion");
        EXPECT_EQ(f.lvHotkeys->topLevelItem(0)->text(1), "Formulardaten speichern");
        // The program's name is filled in after the translation: "%1 anzeigen" puts it first,
        // where the English "Show %1" has it last.
        EXPECT_EQ(f.lvHotkeys->topLevelItem(3)->text(1), "Kastelo anzeigen");
        EXPECT_EQ(f.lvHotkeys->topLevelItem(0)->text(0), "Ctrl+Alt+K") << "the edit stays";
        EXPECT_EQ(f.cbAutoFormFill->itemText(2), "Fragen");
        EXPECT_EQ(f.txServer->text(), "Kastelo-Server:");
        EXPECT_EQ(f.cbUILang->currentText(), "Deutsch");
        EXPECT_EQ(f.cbTrayIconVisible->text(), "Tray icon always visible") << "untranslated texts stay";

        // And back, in the same dialog.
        ASSERT_NO_FATAL_FAILURE(applyLanguage(f, Qt::Key_Up, "Allgemein"));
        EXPECT_EQ(CurrentLocaleId(), kNativeLocaleId);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return f.cbRememberLastFolder->text() == "Remember last used folder"; }, 5000));
        EXPECT_EQ(f.windowTitle(), "Options");
        EXPECT_EQ(f.txPageTitle->text(), "Integration :: Hot keys");
        EXPECT_EQ(f.lvHotkeys->topLevelItem(3)->text(1), "Show Kastelo");
        EXPECT_EQ(f.cbUILang->currentText(), "English");
        f.reject();
    });
    UnregisterHotkeys();
    vcl::TGlobalHotKeys::SetCurrent(nullptr);
}

// The stored settings say that offline access is on, but the page shows it switched off and
// locked. Pressing OK must not take this for the user's wish to switch it off, because that would
// delete changes which exist nowhere else.
TEST_F(OptionsTest, WithoutThePortableRightTheOfflinePageDeletesNoOfflineCopies)
{
    // Offline copies from an earlier time, with changes not synchronised yet; bob has lost the
    // right to keep portable copies since.
    ASSERT_NO_FATAL_FAILURE(LogOnAs("bob", "bob-pass"));
    TCustomSettings& store = AppSettings();
    // The settings work on one open section at a time: open it, write the values, then save it.
    // The section belongs to one user.
    store.OpenSection("Offline\\bob");
    store.Section().WriteValue("Enabled", Variant(true));
    store.Section().WriteValue("Databases", Variant(std::string("main")));
    store.SaveCurrentSection();
    fs::create_directories(OfflineDataFolder());
    const fs::path copy = fs::path(OfflineDataFolder()) / "main.db";
    std::ofstream(copy) << "changed offline";
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Offline access"));
        EXPECT_FALSE(f.cbOfflineMode->isChecked());
        EXPECT_FALSE(f.cbOfflineMode->isEnabled());
        ASSERT_NE(f.panNoPortableRights, nullptr);
        EXPECT_EQ(f.panNoPortableRights->text(), TOptionsForm::NoPortableRightsText);
        EXPECT_TRUE(f.cbAutoSyncDBs->isChecked()) << "24 hours by default";
        EXPECT_EQ(f.edSyncInterval->GetAsInteger(), 24);
        EXPECT_FALSE(f.edSyncInterval->isEnabled());
        Ok(f);
        EXPECT_FALSE(f.isVisible());
    });
    EXPECT_TRUE(fs::exists(copy)) << "the copy with its changes is kept";
    EXPECT_TRUE(store.OpenSection("Offline\\bob"));
    // The stored switch is still on, although the page showed it as off when OK was pressed.
    EXPECT_TRUE(VarToBool(store.Section().ReadValueDef("Enabled", Variant(false))));
}

// Takes one set of offline copies through three visits to the dialog: a new interval changes
// nothing else, a change of the read-only switch resets the time of the last synchronisation, and
// switching off deletes the copies after a question.
TEST_F(OptionsTest, OfflineCopiesGoOnlyWhenTheUserSwitchesOfflineAccessOffAndSaysYes)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    std::string mainId;
    // The settings keep the id of a database, not its name, so the id is asked from the server
    // first.
    TClientDataSet& dbs = ServerRows("GetDatabases", {Variant(std::string())});
    ASSERT_TRUE(dbs.Locate("db_name", Variant(std::string("Main database"))));
    mainId = dbs.FieldByName("db_id").AsString();
    TCustomSettings& store = AppSettings();
    store.OpenSection("Offline\\alice");
    store.Section().WriteValue("Enabled", Variant(true));
    store.Section().WriteValue("Databases", Variant(mainId));
    store.Section().WriteValue("SyncInterval", Variant(int32_t(4)));
    // A date is counted in days with the time of day as the fraction. 46000.5 is held exactly in
    // binary, so it can be compared for equality below.
    store.Section().WriteValue("LastSync", Variant::FromDate(46000.5));
    store.SaveCurrentSection();
    const fs::path copy = fs::path(OfflineDataRoot()) / "alice" / "main.db";
    // A copy of another user beside alice's, to show that the deletion stops at her own folder.
    const fs::path others = fs::path(OfflineDataRoot()) / "bob" / "main.db";
    for (const fs::path& p : {copy, others}) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "changed offline";
    }
    // Opens the section anew at each call, since the dialog may have left another one open. -1
    // stands for a missing value and so differs from the 0 of a reset.
    auto lastSync = [&] {
        store.OpenSection("Offline\\alice");
        return VarToDateTime(store.Section().ReadValueDef("LastSync", Variant::FromDate(-1)));
    };

    // The interval alone keeps the time of the last synchronisation.
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Offline access"));
        EXPECT_TRUE(f.cbOfflineMode->isChecked());
        ASSERT_EQ(f.lvOfflineDBs->topLevelItemCount(), 2);
        EXPECT_EQ(f.lvOfflineDBs->topLevelItem(0)->checkState(0), Qt::Checked);
        EXPECT_EQ(f.lvOfflineDBs->topLevelItem(1)->checkState(0), Qt::Unchecked);
        EXPECT_FALSE(f.lvOfflineDBs->topLevelItem(0)->text(1).isEmpty()) << "the last synchronisation shows";
        EXPECT_EQ(f.edSyncInterval->GetAsInteger(), 4);
        Type(f.edSyncInterval, 8);
        Ok(f);
    });
    EXPECT_EQ(lastSync(), 46000.5);
    // The read-only switch makes the copies new.
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Offline access"));
        ClickCheckBox(f.cbReadOnlyOfflineDBs);
        Ok(f);
    });
    // Zero means that no synchronisation has taken place, so the copies will be fetched anew.
    EXPECT_EQ(lastSync(), 0.0);

    // Switched off: asked first, with the warning about changes not uploaded.
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Offline access"));
        // The question depends on this switch: with writable copies it has to warn about changes
        // that are not uploaded, so the box is cleared before offline access is switched off.
        ClickCheckBox(f.cbReadOnlyOfflineDBs); // writable again
        ClickCheckBox(f.cbOfflineMode);
        std::string text;
        AnswerMessage(text, "No");
        Ok(f);
        EXPECT_EQ(text, TOptionsForm::DeleteWritableOfflineQuestion);
        EXPECT_TRUE(f.isVisible()) << "No keeps the dialog open";
        EXPECT_TRUE(fs::exists(copy));
        // A queued answer serves one message only, so the second OK needs one of its own.
        AnswerMessage(text, "Yes");
        Ok(f);
        EXPECT_FALSE(f.isVisible());
    });
    // The user's whole folder is gone, not just the database file in it.
    EXPECT_FALSE(fs::exists(copy.parent_path()));
    EXPECT_TRUE(fs::exists(others)) << "another user's copies stay";
    EXPECT_FALSE(store.OpenSection("Offline\\alice"));
}

// Checks that a fingerprint of nothing but blanks is refused and that the dialog then leads the
// user to the field, from whatever page OK was pressed on.
TEST_F(OptionsTest, AnEmptyFingerprintKeepsTheDialogOpenOnTheConnectionPage)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    const std::string before = AppOptions().Fingerprint;
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Connection"));
        EXPECT_TRUE(f.txOptionsLogoff->isVisibleTo(f.pgConnection));
        f.edFingerprint->setFocus();
        f.edFingerprint->selectAll();
        QTest::keyClick(f.edFingerprint, Qt::Key_Delete);
        // Two blanks are typed so that the field is not really empty; they have to count as empty
        // all the same.
        QTest::keyClicks(f.edFingerprint, "  ");
        // Leaves the connection page before OK; otherwise the return to it could not be seen.
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "General"));
        std::string text;
        AnswerMessage(text, "OK");
        Ok(f);
        EXPECT_EQ(text, TOptionsForm::NoFingerprintMessage);
        EXPECT_TRUE(f.isVisible());
        EXPECT_EQ(f.ActivePage(), f.pgConnection);
        EXPECT_EQ(f.focusWidget(), f.edFingerprint);
        // Typed in lower case, kept in upper case.
        QTest::keyClicks(f.edFingerprint, "ab:cd");
        // The two blanks typed earlier are gone as well, so the new text does not start with them.
        EXPECT_EQ(f.edFingerprint->text(), "AB:CD");
        f.reject();
    });
    EXPECT_EQ(AppOptions().Fingerprint, before) << "Cancel stored nothing";
}

// The autostart entry is a file of the desktop and not a stored option. The box has to show after
// a restart whether the file is there, and clearing it has to remove the file.
TEST_F(OptionsTest, StartWithTheSessionWritesTheAutostartEntry)
{
    const fs::path entry = env.Root() / "config" / "autostart" / "kastelo.desktop";
    ASSERT_FALSE(fs::exists(entry));
    WithOptions([&](TOptionsForm& f) {
        ASSERT_TRUE(f.cbAutoStart->isEnabled());
        EXPECT_FALSE(f.cbAutoStart->isChecked());
        // Nothing stored, no policy: the built-in form-filling modes.
        EXPECT_EQ(f.cbAutoFormFill->currentText(), "Ask");
        EXPECT_EQ(f.cbAutoFormSave->currentText(), "Ask");
        EXPECT_EQ(f.cbAutoFormUpdate->currentText(), "No");
        ClickCheckBox(f.cbAutoStart);
        Ok(f);
    });
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The path is in quotes, so one with blanks still counts as a single word of the command line.
    EXPECT_NE(text.find("Exec=\"" + GetProgramFileName() + "\" /min\n"), std::string::npos) << text;
    ASSERT_NO_FATAL_FAILURE(Restart());
    WithOptions([&](TOptionsForm& f) {
        EXPECT_TRUE(f.cbAutoStart->isChecked());
        ClickCheckBox(f.cbAutoStart);
        Ok(f);
    });
    EXPECT_FALSE(fs::exists(entry));
}

// Shows that OK stores a new server address without touching the connection in use. Both servers
// have the same certificate, so the stored fingerprint fits the second one too and only the port
// has to change.
TEST_F(OptionsTest, AChangedServerIsUsedFromTheNextLogOnTheRunningSessionStays)
{
    // A second server with the same certificate.
    TSessionPeer second({"--sample", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile}, "127.0.0.1",
                        true);
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Connection"));
        // 70000 is above the highest port number, 65535, which is what has to be stored.
        Type(f.edPort, 70000);
        Ok(f);
    });
    EXPECT_EQ(AppOptions().Port, "65535") << "the port is kept within its bounds";
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Connection"));
        EXPECT_EQ(f.edPort->text(), "65535");
        Type(f.edPort, std::stoi(second.Port));
        Ok(f);
    });
    EXPECT_EQ(AppOptions().Port, second.Port);
    ASSERT_EQ(form->pages->currentWidget(), form->pgMain) << "the session goes on";
    // A call over the open session has to be answered with rows, which shows more than that the
    // main page is still visible.
    EXPECT_GT(ServerRows("GetDatabases", {Variant(std::string())}).RecordCount(), 0);
    form->acLogOff->Execute();
    // With the first server gone, the next log-on can only succeed on the port that was just
    // stored.
    peer->Kill(); // only the second server is left
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    EXPECT_EQ(form->pages->currentWidget(), form->pgMain) << "the next log-on reached the new server";
}

// Checks the page first with no browser and then with two. The browsers are looked for again each
// time the dialog opens, so no restart is needed in between.
TEST_F(OptionsTest, TheBrowsersFoundAreListedAndTheirChoiceKept)
{
    WithOptions([&](TOptionsForm& f) {
        EXPECT_FALSE(f.cbBrowser1->isVisibleTo(f.pgBrowsers));
        EXPECT_EQ(f.txBrowserIntegration->text(), TOptionsForm::NoBrowsersText);
        Ok(f);
        EXPECT_FALSE(f.isVisible()) << "OK works without a browser";
    });
    // Chromium and Firefox were used by this user.
    fs::create_directories(env.Root() / "config" / "chromium");
    // The folder alone marks a browser as used; both are empty here.
    fs::create_directories(env.Root() / "home" / ".mozilla");
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Browsers"));
        EXPECT_EQ(f.txBrowserIntegration->text(),
                  "Kastelo menu items will be added to the popup menu of the selected browsers:");
        ASSERT_EQ(f.Browsers, (std::vector<std::string>{"Chromium", "Firefox"}));
        // The second box is looked up by its object name, unlike the first, which is a member of
        // the form.
        auto* second = f.findChild<QCheckBox*>("cbBrowser2");
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(f.cbBrowser1->text(), "Chromium");
        EXPECT_EQ(second->text(), "Firefox");
        EXPECT_FALSE(f.cbBrowser1->isChecked());
        ClickCheckBox(f.cbBrowser1);
        Ok(f);
    });
    WithOptions([&](TOptionsForm& f) {
        EXPECT_TRUE(f.cbBrowser1->isChecked());
        EXPECT_FALSE(f.findChild<QCheckBox*>("cbBrowser2")->isChecked());
        f.reject();
    });
}

// The automatic log-on needs a remembered user, so clearing the one box has to clear and lock the
// other at once. OK must then also remove what was stored about that user, the path of the key
// file included.
TEST_F(OptionsTest, ForgettingTheLastUserDropsTheAutomaticLogonAndTheRememberedName)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    form->acLogOff->Execute();
    TCustomSettings& store = AppSettings();
    ASSERT_TRUE(store.OpenSection("Logon"));
    ASSERT_EQ(VarToStr(store.Section().ReadValueDef("LastUser", Variant(std::string()))), "alice");
    // Written by hand, so that there is a value for the dialog to remove.
    store.Section().WriteValue("KeyFile", Variant(std::string("/keys/alice.key")));
    store.SaveCurrentSection();
    AppOptions().AutoLogon = true;
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Security"));
        EXPECT_TRUE(f.cbAutoLogon->isEnabled());
        EXPECT_TRUE(f.cbAutoLogon->isChecked());
        ClickCheckBox(f.cbRememberLastUser);
        EXPECT_FALSE(f.cbAutoLogon->isEnabled());
        EXPECT_FALSE(f.cbAutoLogon->isChecked());
        Ok(f);
    });
    EXPECT_FALSE(AppOptions().RememberLastUser);
    EXPECT_FALSE(AppOptions().AutoLogon);
    ASSERT_TRUE(store.OpenSection("Logon"));
    for (const char* v : {"LastUser", "UseKeyFile", "KeyFile"})
        EXPECT_FALSE(store.Section().ValueExists(v)) << v;
    // The name must also be gone for a new program, not just in the window that is open now.
    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_EQ(form->frmLogon->edUserName->text(), "") << "no name is offered at the next start";
}

// The button fills the fields with the values set for the machine and leaves alone what the
// machine does not name. Cancel afterwards shows that the button changes only the fields and not
// the options in force.
TEST_F(OptionsTest, RestoreDefaultValuesTakesTheMachinesConnectionValues)
{
    {
        // The inner block closes the registry key before the dialog reads it.
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(kMachineKey, true));
        reg.WriteString("Server", "kastelo.example.org");
        reg.WriteString("ServerFingerprint", "ABCDE-FGHIJ");
    }
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Connection"));
        const QString port = f.edPort->text();
        QTest::mouseClick(f.btConnDefaults, Qt::LeftButton);
        EXPECT_EQ(f.edServer->text(), "kastelo.example.org");
        EXPECT_EQ(f.edFingerprint->text(), "ABCDE-FGHIJ");
        EXPECT_EQ(f.edPort->text(), port) << "no machine port: the port stays";
        f.reject();
    });
    EXPECT_EQ(AppOptions().Server, "127.0.0.1") << "nothing is stored until OK";
}

// Pictures of every page for the documentation.
TEST_F(OptionsTest, ScreenshotsOfThePages)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    WithOptions([&](TOptionsForm& f) {
        // The captions are the English ones, so the pictures need the program in its own language.
        const std::pair<const char*, const char*> pages[] = {
            {"General", "options-general.png"},           {"Appearance", "options-appearance.png"},
            {"Security", "options-security.png"},         {"Browsers", "options-browsers.png"},
            {"Form filling", "options-form-filling.png"}, {"Hot keys", "options-hot-keys.png"},
            {"Offline access", "options-offline.png"},    {"Connection", "options-connection.png"},
        };
        for (const auto& [page, file] : pages) {
            ASSERT_NO_FATAL_FAILURE(GoTo(f, page));
            // Lets the new page finish its layout and pending updates before the picture is taken.
            QCoreApplication::processEvents();
            KeepScreenshot(f.grab(), file);
        }
        f.reject();
    });
}

} // namespace
} // namespace kastelo

namespace kastelo
{
namespace
{

// Opens the page once without and once with support for global hot keys. The dialog asks the
// current desktop each time it opens, so replacing the object between two visits is enough.
TEST_F(OptionsTest, TheHotKeysPageSaysWhenTheDesktopOffersNoGlobalHotKeys)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    // This test's desktop (offscreen) has none.
    ASSERT_FALSE(vcl::TGlobalHotKeys::Current().Available());
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Hot keys"));
        EXPECT_TRUE(f.txNoHotkeys->isVisible());
        EXPECT_EQ(f.txNoHotkeys->text(), kNoGlobalHotkeys);
        EXPECT_EQ(f.lvHotkeys->topLevelItemCount(), HotkeyCount) << "the values are still kept";
    });
    TTakenHotKeys desktop;
    vcl::TGlobalHotKeys::SetCurrent(&desktop);
    WithOptions([&](TOptionsForm& f) {
        ASSERT_NO_FATAL_FAILURE(GoTo(f, "Hot keys"));
        EXPECT_FALSE(f.txNoHotkeys->isVisible());
    });
    // The test's desktop is a local object, so the pointer to it is taken back before it goes out
    // of scope.
    vcl::TGlobalHotKeys::SetCurrent(nullptr);
}

} // namespace
} // namespace kastelo
