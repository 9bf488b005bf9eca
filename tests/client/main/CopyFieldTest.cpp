// Copy field and the guarded clipboard as a user meets them, offscreen against kastelo-peer
// --session --sample: the commands follow the folder's fields, Ctrl+digit offers a value that
// the first paste gets and the next paste the companion, and nothing stays behind.
#include "tests/client/main/CopyFieldFixture.h"

#include <QMenu>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

#include "core/common/Guids.h"
#include "tests/peer/PeerModel.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

using namespace test;

// A paste by another program (offscreen the clipboard is in process, so this is the request
// the program answers).
std::string Paste()
{
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
}

bool Offered()
{
    const QMimeData* m = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    return m && m->hasText();
}

class CopyFieldTest : public CopyFieldFixture
{
protected:
    void TearDown() override
    {
        AppOptions().SecureClipboard = true;
        AppOptions().WarnClipboardMonitors = true;
        CopyFieldFixture::TearDown();
    }
    void OpenWebAccounts(const char* record = "Bank")
    {
        LogOnAs("alice", "alice-pass");
        Find("Main database")->setExpanded(true);
        Select(Find("Web accounts"));
        Current(record);
        test::WaitForIdle(*form);
    }
    // Moves past the window in which a request is taken for a clipboard monitor.
    void PastMonitorWindow() { clock.Advance(TGuardedClipboard::MonitorWindowMs + 1); }
    // Lets the offer of the next value happen after a paste.
    void AfterPaste() { clock.Advance(TGuardedClipboard::RearmDelayMs); }
};

TEST_F(CopyFieldTest, CommandsFollowTheFieldsOfTheFolderProtectedFirstThenPlainText)
{
    OpenWebAccounts();
    EXPECT_EQ(VisibleCaptions(),
              (std::vector<std::string>{"Copy 'Password' to clipboard", "Copy 'User name' to clipboard",
                                        "Copy 'Account kind' to clipboard",
                                        "Copy 'Secret question' to clipboard", "", "", "", "", ""}))
        << "URL, multi-line, number, date, check-box and predefined fields get no command";
    EXPECT_EQ(form->acCopyField[0]->ShortCut(), QKeySequence(Qt::CTRL | Qt::Key_1));
    EXPECT_TRUE(form->miCopyField->menuAction()->isEnabled());
    EXPECT_TRUE(form->miEdit->actions().contains(form->miCopyField->menuAction()));
    EXPECT_TRUE(form->pmRecords->actions().contains(form->miCopyField->menuAction()));
    QStringList items;
    for (QAction* a : form->miCopyField->actions())
        if (a->isVisible()) items << a->text();
    EXPECT_EQ(items,
              QStringList({"Copy 'Password' to clipboard", "Copy 'User name' to clipboard",
                           "Copy 'Account kind' to clipboard", "Copy 'Secret question' to clipboard"}));

    // The split button on the main tool bar: the first command, and the list on its arrow.
    auto* bt = form->tbMain->findChild<QToolButton*>("btCopyField");
    ASSERT_EQ(bt, form->btCopyField);
    EXPECT_EQ(bt->popupMode(), QToolButton::MenuButtonPopup);
    EXPECT_EQ(bt->menu(), form->miCopyField);
    EXPECT_EQ(bt->text(), "Copy 'Password' to clipboard");
    EXPECT_TRUE(bt->isEnabled());

    // Another fields folder: its own commands.
    Find("Main database")->setExpanded(true);
    Select(Find("Servers"));
    EXPECT_EQ(VisibleCaptions(),
              (std::vector<std::string>{"Copy 'Password' to clipboard", "Copy 'Host' to clipboard", "", "",
                                        "", "", "", "", ""}));
    EXPECT_EQ(bt->text(), "Copy 'Password' to clipboard");
}

TEST_F(CopyFieldTest, APasswordIsFetchedOnlyWhenCopiedAndPastedOnceThenTheUserName)
{
    OpenWebAccounts();
    EXPECT_EQ(ProtectedReads(), 0) << "loading the folder fetched no protected value";
    QGuiApplication::clipboard()->setText("before", QClipboard::Clipboard);

    PressCopy(1);
    EXPECT_EQ(ProtectedReads(), 1) << "the copy fetched the password";
    const QMimeData* m = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->hasText());
    EXPECT_EQ(m->data("x-kde-passwordManagerHint"), QByteArray("secret"));
    ASSERT_NE(Guard().CurrentOffer(), nullptr);
    EXPECT_FALSE(Guard().CurrentOffer()->Rendered()) << "asking what is offered handed nothing out";

    PastMonitorWindow();
    EXPECT_EQ(Paste(), "b4nk-S3cret");
    EXPECT_EQ(Paste(), "") << "a second request before the next value is offered gets nothing";
    AfterPaste();
    EXPECT_TRUE(Offered()) << "the companion is offered next";
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "alice");
    AfterPaste();
    EXPECT_FALSE(Offered()) << "after the last value the clipboard is empty";
    EXPECT_EQ(Paste(), "");
    EXPECT_FALSE(Guard().Pending());
    EXPECT_EQ(ProtectedReads(), 1);
}

TEST_F(CopyFieldTest, AUserNameFromThePopUpIsFollowedByThePasswordThenNothing)
{
    OpenWebAccounts();
    // The record pop-up's copy sub-menu, second item.
    QAction* item = form->miCopyField->actions().at(1);
    ASSERT_TRUE(form->pmRecords->actions().contains(form->miCopyField->menuAction()));
    ASSERT_EQ(item->text(), "Copy 'User name' to clipboard");
    item->trigger();
    EXPECT_EQ(ProtectedReads(), 1) << "the companion password was fetched with the copy";
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "alice");
    AfterPaste();
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "b4nk-S3cret");
    AfterPaste();
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "");
    EXPECT_FALSE(Offered());

    // The split button's click runs the first command.
    form->btCopyField->click();
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "b4nk-S3cret");
}

TEST_F(CopyFieldTest, ARecordWithoutACompanionValueIsPastedOnceOnly)
{
    OpenWebAccounts("Alice's secret");
    PressCopy(1);
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "only-alice");
    AfterPaste();
    EXPECT_FALSE(Offered());
    EXPECT_EQ(Paste(), "");
}

TEST_F(CopyFieldTest, AnImmediateReaderGetsNothingAndTheUserIsWarnedOncePerCopy)
{
    OpenWebAccounts();
    PressCopy(1);
    EXPECT_EQ(Paste(), "") << "a read at once is taken for a clipboard monitor";
    clock.Advance(TGuardedClipboard::MonitorWindowMs);
    EXPECT_EQ(Paste(), "") << "still within the monitor window";
    std::vector<std::string> shown;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        shown.push_back(MessageText(d));
        d.accept();
    });
    QCoreApplication::processEvents(); // the posted warning
    EXPECT_EQ(shown, (std::vector<std::string>{"Some application monitors the clipboard.\nThis is a security "
                                               "risk for you."}));
    clock.Advance(1);
    EXPECT_EQ(Paste(), "b4nk-S3cret") << "a later paste still works";

    // With the warning switched off the reader still gets nothing, silently.
    AppOptions().WarnClipboardMonitors = false;
    PressCopy(2);
    EXPECT_EQ(Paste(), "");
    QCoreApplication::processEvents();
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "alice");
}

TEST_F(CopyFieldTest, AValueLeftOnTheClipboardExpiresAfterAMinute)
{
    OpenWebAccounts();
    PressCopy(1);
    clock.Advance(TGuardedClipboard::ExpiryMs - 1);
    form->TickTimerTimer();
    EXPECT_TRUE(Offered());
    clock.Advance(1);
    form->TickTimerTimer();
    EXPECT_FALSE(Offered()) << "the expired offer was taken back";
    EXPECT_FALSE(Guard().Pending());
    EXPECT_EQ(Paste(), "");

    // A paste after 61 seconds, before the tick noticed: an empty text, then an empty clipboard.
    PressCopy(1);
    clock.Advance(61000);
    EXPECT_EQ(Paste(), "");
    AfterPaste();
    EXPECT_FALSE(Offered());
    EXPECT_FALSE(Guard().Pending());
}

TEST_F(CopyFieldTest, WithTheGuardOffTheValueIsOrdinaryTextAndAPasswordStaysOutOfClipboardHistory)
{
    OpenWebAccounts();
    AppOptions().SecureClipboard = false;
    PressCopy(1);
    EXPECT_EQ(Paste(), "b4nk-S3cret");
    EXPECT_EQ(Paste(), "b4nk-S3cret") << "ordinary text stays until replaced";
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data("x-kde-passwordManagerHint"),
              QByteArray("secret"));
    EXPECT_FALSE(Guard().Pending());
    PressCopy(2);
    EXPECT_EQ(Paste(), "alice");
    EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasFormat("x-kde-passwordManagerHint"));
    clock.Advance(TGuardedClipboard::ExpiryMs);
    form->TickTimerTimer();
    EXPECT_EQ(Paste(), "alice");
    form->acLogOff->Execute();
    EXPECT_EQ(Paste(), "alice") << "ordinary text outlives the log-off";

    // A password left as text is taken back at log-off.
    OpenWebAccounts();
    PressCopy(1);
    EXPECT_EQ(Paste(), "b4nk-S3cret");
    form->acLogOff->Execute();
    EXPECT_EQ(Paste(), "");
}

TEST_F(CopyFieldTest, ClearClipboardEmptiesItAndForgetsTheValues)
{
    OpenWebAccounts();
    PressCopy(1);
    EXPECT_EQ(form->StatusBar->currentMessage(), "'Password' is on the clipboard for one paste.")
        << "a copy says what it did";
    ASSERT_TRUE(form->miTools->actions().contains(form->acClearClipboard->Action()));
    // The status bar says it; no box to answer (a dialog would fail the tear-down).
    form->acClearClipboard->Action()->trigger();
    EXPECT_EQ(form->StatusBar->currentMessage(), "The clipboard has been cleared.");
    EXPECT_EQ(vcl::TModalSeam::Pending(), 0);
    EXPECT_FALSE(Guard().Pending());
    EXPECT_FALSE(Offered());

    // Another program's text goes too.
    QGuiApplication::clipboard()->setText("foreign", QClipboard::Clipboard);
    test::WaitForIdle(*form);
    form->acClearClipboard->Action()->trigger();
    EXPECT_EQ(Paste(), "");

    // With the guard off the value is plain text, and the note says so.
    AppOptions().SecureClipboard = false;
    PressCopy(2);
    EXPECT_EQ(form->StatusBar->currentMessage(), "'User name' copied to the clipboard.");
    EXPECT_EQ(Paste(), "alice");
}

TEST_F(CopyFieldTest, WithoutTheRightToViewProtectedValuesThePasswordCommandIsDisabled)
{
    // Bob may read the mail folder's records but not their protected values.
    LogOnAs("bob", "bob-pass");
    Find("Main database")->setExpanded(true);
    Find("Web accounts")->setExpanded(true);
    Select(Find("Mail"));
    Current("Mailbox");
    test::WaitForIdle(*form);
    ASSERT_EQ(form->acCopyField[0]->Caption(), "Copy 'Password' to clipboard");
    ASSERT_EQ(form->acCopyField[1]->Caption(), "Copy 'User name' to clipboard");
    EXPECT_FALSE(form->acCopyField[0]->Enabled()) << "the server would refuse it";
    EXPECT_TRUE(form->acCopyField[1]->Enabled());
    EXPECT_TRUE(form->miCopyField->menuAction()->isEnabled());
    EXPECT_TRUE(form->btCopyField->isEnabled()) << "its list still holds a command that works";

    // The user name is copied although its companion, the password, cannot be fetched.
    PressCopy(2);
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "alice@mail.example");
    AfterPaste();
    EXPECT_FALSE(Offered()) << "no companion";

    // Ctrl+1 does nothing: no error box (the strict seam fails on one), no request, no offer.
    PressCopy(2);
    PressCopy(1);
    EXPECT_EQ(vcl::TModalSeam::Pending(), 0);
    EXPECT_EQ(ProtectedReads(), 0);
    EXPECT_TRUE(Guard().Pending()) << "the user name copied before is still offered";
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "alice@mail.example");
}

TEST_F(CopyFieldTest, AnEmptyFolderAndAFolderWithoutCopyFieldsDisableTheCopyMenusAndTheSplitButton)
{
    LogOnAs("alice", "alice-pass");
    TFolderNode* main = Find("Main database");
    ASSERT_NE(main, nullptr);
    const std::string db = main->D.DbId;
    const std::string web = peer::TPeerModel::SampleId("web");
    // A folder with the web accounts' fields and no records, and one with records whose only
    // field is a number.
    const std::string empty = GuidToCode(NewGuid()), counts = GuidToCode(NewGuid());
    peer->Control().Call("Peer.Model.AddFolder", {Variant(db), Variant(empty), Variant(std::string()),
                                                  Variant(std::string("Empty")), Variant(web)});
    peer->Control().Call("Peer.Model.AddFolder", {Variant(db), Variant(counts), Variant(std::string()),
                                                  Variant(std::string("Counts")), Variant(std::string())});
    peer->Control().Call("Peer.Model.AddField", {Variant(db), Variant(counts), Variant(std::string("Count")),
                                                 Variant(1), Variant(0)});
    peer->Control().Call("Peer.Model.AddRecords",
                         {Variant(db), Variant(counts), Variant(2), Variant(std::string("Row"))});
    form->RefreshViews(7);
    main = Find("Main database");
    ASSERT_NE(main, nullptr);
    main->setExpanded(true);

    struct TCase {
        const char* Folder;
        bool Bound; // the folder's fields give copy commands
        bool Works; // and there is a record to copy from
    };
    for (const TCase& c : {TCase{"Web accounts", true, true}, TCase{"Empty", true, false},
                           TCase{"Counts", false, false}, TCase{"Servers", true, true}}) {
        SCOPED_TRACE(c.Folder);
        Select(Find(c.Folder));
        form->frmRecords->gRecords->setFocus();
        test::WaitForIdle(*form); // the command states are set at idle
        EXPECT_EQ(form->acCopyField[0]->Visible(), c.Bound);
        EXPECT_EQ(form->acCopyField[0]->Enabled(), c.Works);
        EXPECT_EQ(form->miCopyField->menuAction()->isEnabled(), c.Works);
        EXPECT_EQ(form->btCopyField->isEnabled(), c.Works);
        for (auto* a : form->acCopyField)
            if (!a->Visible()) {
                EXPECT_FALSE(a->Enabled()) << "an unbound command";
            }
    }
    PressCopy(1);
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "g4teway") << "the last folder's command still works";
}

TEST_F(CopyFieldTest, LogOffAndClosingTheWindowTakeBackWhatIsOffered)
{
    OpenWebAccounts();
    PressCopy(1);
    ASSERT_TRUE(Offered());
    form->acLogOff->Execute();
    EXPECT_FALSE(Offered());
    EXPECT_FALSE(Guard().Pending());
    EXPECT_EQ(VisibleCaptions(), std::vector<std::string>(9)) << "no records, no commands";
    EXPECT_FALSE(form->btCopyField->isEnabled());

    OpenWebAccounts();
    PressCopy(1);
    ASSERT_TRUE(Offered());
    form.reset();
    EXPECT_FALSE(Offered()) << "nothing is left for a clipboard manager when the program ends";
}

TEST_F(CopyFieldTest, HotKeysComeFirstOnTheirOwnDigitAndOnlyNineFieldsGetCommands)
{
    LogOnAs("alice", "alice-pass");
    TFolderNode* db = Find("Main database");
    ASSERT_NE(db, nullptr);
    db->setExpanded(true);
    TFolderNode* servers = Find("Servers");
    ASSERT_NE(servers, nullptr);
    const std::string fieldsFolder = servers->D.FieldsFolderId;
    auto add = [&](const char* name, int type, int options) {
        peer->Control().Call("Peer.Model.AddField",
                             {Variant(servers->D.DbId), Variant(fieldsFolder), Variant(std::string(name)),
                              Variant(type), Variant(options)});
    };
    // After Title, Host and Password of the sample.
    add("Seven", 3, 0x7000);
    add("Also seven", 3, 0x7000);
    add("Count", 1, 0x2000);
    add("Twelve", 3, 0xC000);
    add("Second secret", 3, 0x100);
    add("Site", 3, 0x010);
    add("Memo", 3, 0x020);
    for (const char* n : {"Plain A", "Plain B", "Plain C", "Plain D"})
        add(n, 3, 0);
    peer->Control().Call("Peer.Model.AddRecords", {Variant(servers->D.DbId), Variant(servers->D.FolderId),
                                                   Variant(1), Variant(std::string("Extra"))});
    Select(servers);
    EXPECT_EQ(VisibleCaptions(),
              (std::vector<std::string>{"Copy 'Also seven' to clipboard", "Copy 'Count' to clipboard",
                                        "Copy 'Twelve' to clipboard", "Copy 'Password' to clipboard",
                                        "Copy 'Second secret' to clipboard", "Copy 'Host' to clipboard",
                                        "Copy 'Seven' to clipboard", "Copy 'Plain A' to clipboard",
                                        "Copy 'Plain B' to clipboard"}));

    Current("Extra 1");
    PressCopy(7);
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "Extra Seven 0");
    // A number with a hot key is copied as shown; its companion is the first protected value.
    PressCopy(2);
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "1");
    AfterPaste();
    PastMonitorWindow();
    EXPECT_EQ(Paste(), "Extra Password 0");
}

TEST_F(CopyFieldTest, AFolderWithoutTextFieldsHasNoCommandsAndItsCopyMenusAreDisabled)
{
    LogOnAs("alice", "alice-pass");
    TFolderNode* archive = Find("Archive");
    ASSERT_NE(archive, nullptr);
    const std::string db = archive->D.DbId;
    auto add = [&](const char* name, int type, int options) {
        peer->Control().Call("Peer.Model.AddField",
                             {Variant(db), Variant(std::string()), Variant(std::string(name)), Variant(type),
                              Variant(options)});
    };
    // The database's own fields: a link, a multi-line text, a number and a date.
    add("Site", 3, 0x010);
    add("Notes", 3, 0x020);
    add("Number", 1, 0);
    add("When", 5, 0);
    form->RefreshViews(7);
    Select(Find("Archive"));
    ASSERT_TRUE(form->frmRecords->cdsRecords.Active());
    ASSERT_EQ(form->frmRecords->gRecords->Columns().Count(), 4) << "the four fields are columns";
    EXPECT_EQ(VisibleCaptions(), std::vector<std::string>(9));
    EXPECT_FALSE(form->miCopyField->menuAction()->isEnabled());
    EXPECT_FALSE(form->btCopyField->isEnabled());
    PressCopy(1);
    EXPECT_FALSE(Offered()) << "Ctrl+1 does nothing";

    // A hot key makes even a number a command.
    add("Code", 1, 0x1000);
    form->RefreshViews(7);
    Select(Find("Archive"));
    EXPECT_EQ(form->acCopyField[0]->Caption(), "Copy 'Code' to clipboard");
    EXPECT_TRUE(form->miCopyField->menuAction()->isEnabled());
    EXPECT_TRUE(form->btCopyField->isEnabled());
}

} // namespace
} // namespace kastelo
