// The record editor opened from the main window as a user works with it: new records with a
// generated password, clones, custom images, failed saves and the display of protected values,
// against kastelo-peer --session --sample as a separate process.
#include "client/forms/SPINS.h"
#include "platform/db/ApplyDelta.h"
#include "platform/rtl/Wipe.h"
#include "tests/client/editor/RecordEditorFixture.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

// Follows one password from the generator through the editor to the server. The answer to the
// editor is registered before the action runs, because the dialog is modal and has to be answered
// while it is open. The field id is taken from the open editor, as the protected value is later
// asked for by that id.
TEST_F(RecordEditorTest, AGeneratedPasswordLandsInTheFieldAndTheNewRecordIsStored)
{
    LogOn();
    Select("Web accounts");
    std::string generated, fieldId;
    OnEditor([&](TAddRecordForm& f) {
        Type(f.TitleEditor(), "Shop");
        TEditFieldData& pw = Entry(f, "Password");
        fieldId = pw.FieldId;
        auto* button = qobject_cast<QPushButton*>(pw.Button);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), "...");
        EXPECT_EQ(button->toolTip(), "Generate password");
        ASSERT_TRUE(button->isEnabled());
        // Set inside the nested answer, so the check after the click fails if no dialog opened at
        // all. Without it the expectations in that lambda could be passed over silently.
        bool generator = false;
        // Registered only now, with the editor already open, so that it answers the dialog behind
        // the "..." button and not the editor itself.
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto* g = dynamic_cast<TPasswordGeneratorForm*>(&d);
            ASSERT_NE(g, nullptr) << "the generator opens";
            generator = true;
            EXPECT_TRUE(g->isWindow()) << "a dialog of its own, not a child drawn inside the editor";
            EXPECT_TRUE(g->isModal());
            EXPECT_EQ(g->windowTitle(), "Password generator");
            generated = g->edGenPassword->text().toStdString();
            EXPECT_EQ(generated.size(), 12u) << "a password is generated at once";
            ASSERT_TRUE(g->btOk->isEnabled());
            QTest::mouseClick(g->btOk, Qt::LeftButton);
        });
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(generator);
        EXPECT_EQ(Edit(f, "Password")->text().toStdString(), generated);
        EXPECT_EQ(Edit(f, "Password")->echoMode(), QLineEdit::Password) << "generated, still hidden";
        auto* show = qobject_cast<QCheckBox*>(pw.Companion);
        ASSERT_NE(show, nullptr);
        EXPECT_TRUE(show->isEnabled());
        ClickOk(f);
    });
    form->acNewRecord->Execute();
    test::WaitForIdle(*form);
    EXPECT_EQ(editorShown, 1);
    ASSERT_FALSE(generated.empty());
    EXPECT_EQ(CallsOf("ApplyRecords").size(), 1u);
    const std::string id = StoredId("Web accounts", "Shop");
    ASSERT_FALSE(id.empty()) << "the stand-in stores the new record";
    // The protected value is fetched with a call of its own and compared with what the generator
    // displayed, so a value lost or changed between the dialog, the field and the save would show
    // here.
    EXPECT_EQ(StoredProtected(id, fieldId), generated);
    Refresh();
    EXPECT_TRUE(HasTitle("Shop")) << "F5 still shows it";
}

// The generator's section of the program's settings, as the dialog reads and writes it.
TSettingsSection& GeneratorSection()
{
    // The section has to be opened first, so that Section() gives the generator's values. Callers
    // that write to it must save it themselves.
    ProgramSettings().OpenSection(TPasswordGeneratorForm::kSection);
    return ProgramSettings().Section();
}

// Opens the generator with the record editor's "..." button and answers it with Use.
void RunGenerator(TAddRecordForm& f, const std::function<void(TPasswordGeneratorForm&)>& Use)
{
    // Tells a generator that was answered from one that never appeared: if the click opens
    // nothing, the lambda does not run and this stays false.
    bool opened = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* g = dynamic_cast<TPasswordGeneratorForm*>(&d);
        if (!g) {
            ADD_FAILURE() << "not the generator: " << test::MessageText(d);
            d.reject();
            return;
        }
        opened = true;
        g->activateWindow();
        QApplication::setActiveWindow(g);
        Use(*g);
        // Closes the dialog when Use left it open, for example after a failed assertion that
        // returned early, so that the modal call behind the button click can return.
        if (d.isVisible()) d.reject();
    });
    // Needs an editor with a "Password" entry, as the looked-up entry is used directly. An ASSERT
    // here leaves only this helper, and the calling test goes on.
    auto* button = qobject_cast<QPushButton*>(f.EntryByName("Password")->Button);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(opened) << "the generator opens";
}

// Clicks 6 pixels from the left edge, on the box itself. A checkbox can be wider than its label,
// and a click in the middle could then hit empty space and toggle nothing.
void ClickBox(QCheckBox* box)
{
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

TEST_F(RecordEditorTest, TheGeneratorKeepsItsSettingsAndHandsBackWhatTheUserLeftInIt)
{
    LogOn();
    Select("Web accounts");
    // Cannot come from the generator with the settings chosen below: it has 14 characters instead
    // of 16 and contains "o" and "1", which are excluded. A match therefore proves that the typed
    // text was handed back.
    const QString typed = "my own #pass 1";
    std::string fieldId;
    OnEditor([&](TAddRecordForm& f) {
        Type(f.TitleEditor(), "Forum");
        fieldId = Entry(f, "Password").FieldId;
        RunGenerator(f, [&](TPasswordGeneratorForm& g) {
            EXPECT_EQ(g.focusWidget(), g.edGenPassword) << "the password edit has the focus";
            // Length 16 typed over the 12, no symbols, custom characters, excluded letters.
            g.edPwdLen->setFocus();
            g.edPwdLen->selectAll();
            QTest::keyClicks(g.edPwdLen, "16");
            EXPECT_EQ(g.edGenPassword->text().size(), 16);
            ClickBox(g.cbSpecial);
            EXPECT_FALSE(g.cbSpecial->isChecked());
            QTest::keyClicks(g.edCustomChars, "#_");
            QTest::keyClicks(g.edExcludeChars, "0Oo1lI");
            const QString pw = g.edGenPassword->text();
            EXPECT_EQ(pw.size(), 16);
            // The list joins the excluded letters and the symbols of the switched-off group. "#"
            // and "_" are missing from it on purpose, because they are allowed again as custom
            // characters.
            for (QChar c : pw)
                EXPECT_FALSE(QString("0Oo1lI~!@$%^&*()-+|=/:;[]<>,.").contains(c)) << pw.toStdString();
            // The user types a password of his own: OK hands back that text.
            g.edGenPassword->setFocus();
            g.edGenPassword->selectAll();
            QTest::keyClick(g.edGenPassword, Qt::Key_Backspace);
            EXPECT_FALSE(g.btOk->isEnabled()) << "no password, no OK";
            QTest::keyClicks(g.edGenPassword, typed);
            ASSERT_TRUE(g.btOk->isEnabled());
            // Enter is pressed in the password edit, so this also covers the default button. The
            // visibility check after it runs before RunGenerator would close the dialog by itself.
            QTest::keyClick(g.edGenPassword, Qt::Key_Return);
            EXPECT_FALSE(g.isVisible()) << "Enter is OK";
        });
        EXPECT_EQ(Edit(f, "Password")->text(), typed);
        // The next opening comes back with those settings; Cancel leaves the field as it is.
        RunGenerator(f, [&](TPasswordGeneratorForm& g) {
            EXPECT_EQ(g.edPwdLen->text(), "16");
            EXPECT_FALSE(g.cbSpecial->isChecked());
            EXPECT_TRUE(g.cbLowCase->isChecked() && g.cbUpCase->isChecked() && g.cbDigits->isChecked());
            EXPECT_EQ(g.edCustomChars->text(), "#_");
            EXPECT_EQ(g.edExcludeChars->text(), "0Oo1lI");
            EXPECT_EQ(g.edGenPassword->text().size(), 16);
            // By now the dialog shows a fresh 16-character password. Cancel must throw it away, so
            // the field is compared with the typed text again afterwards.
            QTest::mouseClick(g.btCancel, Qt::LeftButton);
        });
        EXPECT_EQ(Edit(f, "Password")->text(), typed);
        ClickOk(f);
    });
    form->acNewRecord->Execute();
    test::WaitForIdle(*form);
    ASSERT_EQ(editorShown, 1);
    const std::string id = StoredId("Web accounts", "Forum");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(StoredProtected(id, fieldId), typed.toStdString());
}

// Settings that ask for no group at all (written by hand, or by another version): the dialog
// still opens with a group and a password, not with an error.
TEST_F(RecordEditorTest, TheGeneratorNeverOpensWithoutACharacterGroup)
{
    // Written before the generator first opens in this test, so the dialog meets these values as
    // stored settings and has to correct them itself: no group becomes lower case, and 5000
    // becomes 999.
    TSettingsSection& s = GeneratorSection();
    for (const char* key : {"LowerCase", "UpperCase", "Digits", "Special"})
        s.WriteValue(key, false);
    s.WriteValue("CustomChars", std::string());
    s.WriteValue("Length", int32_t(5000));
    ProgramSettings().SaveCurrentSection();
    LogOn();
    Select("Web accounts");
    OnEditor([&](TAddRecordForm& f) {
        RunGenerator(f, [&](TPasswordGeneratorForm& g) {
            EXPECT_TRUE(g.cbLowCase->isChecked());
            EXPECT_EQ(g.edPwdLen->text(), "999") << "the longest the dialog takes";
            const QString pw = g.edGenPassword->text();
            EXPECT_EQ(pw.size(), 999);
            // Lower case is the only group switched on and there are no custom characters, so the
            // other groups may not contribute a single letter.
            EXPECT_TRUE(std::all_of(pw.begin(), pw.end(), [](QChar c) { return c >= 'a' && c <= 'z'; }));
            // The last group still cannot be switched off.
            ClickBox(g.cbLowCase);
            EXPECT_TRUE(g.cbLowCase->isChecked());
            QTest::mouseClick(g.btOk, Qt::LeftButton);
        });
        EXPECT_EQ(Edit(f, "Password")->text().size(), 999);
        // The test is about the dialog only, so the new record is given up and nothing is stored.
        f.reject();
    });
    form->acNewRecord->Execute();
    test::WaitForIdle(*form);
    EXPECT_EQ(editorShown, 1);
}

// The editor is accepted without touching the password. The clone's value can then only come from
// the source record, though the grid's row and the editor do not show it in clear.
TEST_F(RecordEditorTest, ACloneCarriesTheSourcesProtectedValue)
{
    LogOn();
    Select("Web accounts");
    const std::string bankId = StoredId("Web accounts", "Bank");
    std::string fieldId;
    OnEditor([&](TAddRecordForm& f) {
        EXPECT_EQ(qobject_cast<QLineEdit*>(f.TitleEditor())->text(), "Bank (2)");
        fieldId = Entry(f, "Password").FieldId;
        ClickOk(f);
    });
    // The clone action works on the current record, so the cursor must be on Bank before it runs.
    GoTo("Bank");
    form->acCloneRecord->Execute();
    test::WaitForIdle(*form);
    ASSERT_EQ(editorShown, 1);
    const std::string cloneId = StoredId("Web accounts", "Bank (2)");
    ASSERT_FALSE(cloneId.empty()) << "the clone is stored";
    EXPECT_NE(cloneId, bankId);
    const std::string password = StoredProtected(bankId, fieldId);
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(StoredProtected(cloneId, fieldId), password);
    bool askedForSource = false;
    // The second argument of the call is the record id. An unsaved row has the id "-", for which
    // the server has no protected value, so a request with it would mean that the clone asked
    // about itself instead of its source.
    for (const auto& c : CallsOf("GetProtectedField")) {
        EXPECT_NE(VarToStr(c[1]), "-") << "asked for a record that does not exist";
        askedForSource = askedForSource || VarToStr(c[1]) == bankId;
    }
    EXPECT_TRUE(askedForSource);
}

TEST_F(RecordEditorTest, AFailedTitleRequestOfACloneLeavesNoRowForTheNextNewRecord)
{
    LogOn();
    Select("Web accounts");
    // Taken before the clone, so that both a row left by the failed clone and one left by the
    // rejected new record would show as a difference.
    const int rows = Records().RecordCount();
    // The refusal hits the request for the clone's title, which comes before the editor. That is
    // why a message box is expected and the editor count stays 0.
    peer->Control().Call("Peer.SetFault",
                         {Variant("GetAvailableRecordTitle"), Variant("refuse:No title today.*1")});
    std::string error;
    OnMessage(error, "OK");
    GoTo("Bank");
    form->acCloneRecord->Execute();
    test::WaitForIdle(*form);
    EXPECT_NE(error.find("No title today."), std::string::npos) << error;
    EXPECT_EQ(editorShown, 0);
    // A row still being inserted would leave the dataset in an insert state. Back in browse state
    // with the old row count, the started clone has been given up completely.
    EXPECT_EQ(Records().State(), TDataSetState::dsBrowse);
    EXPECT_EQ(Records().RecordCount(), rows);

    OnEditor([&](TAddRecordForm& f) {
        EXPECT_EQ(qobject_cast<QLineEdit*>(f.TitleEditor())->text(), "") << "a new record starts empty";
        EXPECT_EQ(f.windowTitle(), "New record");
        // "-" stands in for the record id until the record is saved. Together with the empty title
        // it shows that this is a fresh row and not the rest of the clone.
        EXPECT_EQ(Records().FieldByName("record_id").AsString(), "-");
        f.reject();
    });
    form->acNewRecord->Execute();
    test::WaitForIdle(*form);
    EXPECT_EQ(editorShown, 1);
    EXPECT_EQ(Records().RecordCount(), rows);
}

// The awkward selections of a delete: the rows are chosen so that a selected row comes before
// the selected row with the smallest record id.
struct TDeleteCase {
    const char* Name;
    bool SortByTitle;
    // Clicks the rows in the opposite order, so the result cannot depend on which row was selected
    // first or is current at the end.
    bool ReverseClicks;
    bool AddThird; // a third row that is not next to the others
};

class DeleteSelectedTest : public RecordEditorTest, public ::testing::WithParamInterface<TDeleteCase>
{
};

TEST_P(DeleteSelectedTest, EverySelectedRecordIsDeletedOnTheServer)
{
    const TDeleteCase c = GetParam();
    LogOn();
    const TFolderNode* servers = Find("Servers");
    // Seven records are added to the folder before it is selected, so its first load already
    // contains them. With the one it had, that makes the 8 rows expected below.
    peer->Control().Call("Peer.Model.AddRecords", {Variant(servers->D.DbId), Variant(servers->D.FolderId),
                                                   Variant(int32_t(7)), Variant(std::string("Item"))});
    Select("Servers");
    std::vector<std::string> ids, titles;
    // Takes ids and titles in the order the grid shows them, so that an index into either list is
    // also a row number. It has to run again after each sort, or the later clicks would hit other
    // rows.
    auto read = [&] {
        ids.clear();
        titles.clear();
        for (Records().First(); !Records().Eof(); Records().Next()) {
            ids.push_back(Records().FieldByName("record_id").AsString());
            titles.push_back(Records().FieldByName("record_title").AsString());
        }
    };
    read();
    // Clicks on the title column's heading until the grid is sorted by title, descending.
    for (int i = 0; c.SortByTitle && i < 3 && !std::is_sorted(titles.rbegin(), titles.rend()); ++i) {
        QTest::mouseClick(Grid()->viewport(), Qt::LeftButton, {},
                          Grid()->CellRect(Grid()->IndicatorOffset(), 0).center());
        test::WaitForIdle(*form);
        read();
    }
    ASSERT_EQ(ids.size(), 8u);
    if (c.SortByTitle) {
        ASSERT_TRUE(std::is_sorted(titles.rbegin(), titles.rend())) << "sorted by the clicks";
    }
    // a before b in the grid, with a's id greater than b's.
    int a = -1, b = -1;
    // Ids are compared as text, and j starts two rows below i so that the pair is not adjacent.
    // With ids 3, 7, 1 in the first rows, i = 0 and j = 2 match, as "3" is greater than "1".
    for (int i = 0; i < 8 && a < 0; ++i)
        for (int j = i + 2; j < 8; ++j)
            if (ids[static_cast<size_t>(i)] > ids[static_cast<size_t>(j)]) {
                a = i;
                b = j;
                break;
            }
    ASSERT_GE(a, 0) << "the ids follow the grid's order";
    std::vector<int> rows{a, b};
    // Takes the first row at least two away from both others: with a = 0 and b = 2 this is row 4,
    // as 1 and 3 touch one of them.
    if (c.AddThird)
        for (int k = 0; k < 8; ++k)
            if (std::abs(k - a) > 1 && std::abs(k - b) > 1) {
                rows.push_back(k);
                break;
            }
    ASSERT_EQ(rows.size(), c.AddThird ? 3u : 2u);
    // With three rows this also puts the third one first: 0, 2, 4 is clicked as 4, 2, 0.
    if (c.ReverseClicks) std::reverse(rows.begin(), rows.end());
    form->activateWindow();
    QApplication::setActiveWindow(form.get());
    Grid()->setFocus();
    // A click on the first row, Ctrl+clicks on the others (the first one adds the current row).
    for (size_t i = 0; i < rows.size(); ++i) {
        // Skips the indicator column and the fixed heading rows, so index 0 is the first data row.
        // The second data column is clicked.
        const QPoint p =
            Grid()->CellRect(Grid()->IndicatorOffset() + 1, Grid()->FixedRows() + rows[i]).center();
        QTest::mouseClick(Grid()->viewport(), Qt::LeftButton, i == 0 ? Qt::NoModifier : Qt::ControlModifier,
                          p);
    }
    test::WaitForIdle(*form);
    // Stops here if the clicks did not select what was meant. Otherwise a selection problem would
    // look like a failed delete.
    ASSERT_EQ(Grid()->SelectedRows().Count(), static_cast<int>(rows.size()));
    std::string question;
    // Must be in place before the key is pressed, because the question opens while the key is
    // being handled.
    OnMessage(question, "Yes");
    Key(Grid(), Qt::Key_Delete);
    EXPECT_EQ(question,
              "Are you sure you want to delete " + std::to_string(rows.size()) + " selected records?");
    // The rows come fresh from the server, while HasTitle and the last count look at the window's
    // own dataset. A delete that reached only one of the two is noticed. The reference is to the
    // fixture's shared dataset, so another call of Stored would replace these rows.
    TClientDataSet& left = Stored("Servers");
    EXPECT_EQ(left.RecordCount(), 8 - static_cast<int>(rows.size()));
    for (int r : rows) {
        EXPECT_FALSE(left.Locate("record_id", Variant(ids[static_cast<size_t>(r)])))
            << titles[static_cast<size_t>(r)] << " is still stored";
        EXPECT_FALSE(HasTitle(titles[static_cast<size_t>(r)]));
    }
    EXPECT_EQ(Records().RecordCount(), 8 - static_cast<int>(rows.size()));
}

INSTANTIATE_TEST_SUITE_P(Selections, DeleteSelectedTest,
                         ::testing::Values(TDeleteCase{"TwoRows", false, false, false},
                                           TDeleteCase{"ClickedInReverse", false, true, false},
                                           TDeleteCase{"NotNextToEachOther", false, false, true},
                                           TDeleteCase{"SortedGrid", true, true, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(RecordEditorTest, APasswordPassedWithTabKeepsShowingAndShowRevealsIt)
{
    LogOn();
    Select("Web accounts");
    GoTo("Bank");
    const std::string bankId = Records().FieldByName("record_id").AsString();
    OnEditor([&](TAddRecordForm& f) {
        TEditFieldData& pw = Entry(f, "Password");
        QLineEdit* ed = Edit(f, "Password");
        // displayText is what the user sees, so here the mask characters and not the value.
        // Comparing it before and after the Tab catches an editor that empties or refills the
        // field when it gets or loses the focus.
        const QString before = ed->displayText();
        ASSERT_FALSE(before.isEmpty()) << "a stored password shows as a mask";
        // Tab from the user name into the password field, and on.
        Edit(f, "User name")->setFocus();
        QTest::keyClick(Edit(f, "User name"), Qt::Key_Tab);
        // Without this check the second Tab might start somewhere else, and the unchanged mask
        // would prove nothing about passing through the field.
        ASSERT_EQ(QApplication::focusWidget(), ed) << QApplication::focusWidget()->objectName().toStdString();
        QTest::keyClick(ed, Qt::Key_Tab);
        EXPECT_NE(QApplication::focusWidget(), ed);
        EXPECT_EQ(ed->displayText(), before) << "passing the field changes nothing";

        auto* show = qobject_cast<QCheckBox*>(pw.Companion);
        auto* generate = qobject_cast<QPushButton*>(pw.Button);
        ASSERT_NE(show, nullptr);
        ASSERT_NE(generate, nullptr);
        QTest::mouseClick(show, Qt::LeftButton, {}, QPoint(6, show->height() / 2));
        ASSERT_TRUE(show->isChecked());
        // Read with a separate request, so the revealed text is compared with the server's value
        // and not with something the editor holds.
        const std::string stored = StoredProtected(bankId, pw.FieldId);
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(ed->text().toStdString(), stored) << "Show reveals the stored value";
        EXPECT_EQ(ed->echoMode(), QLineEdit::Normal);
        EXPECT_EQ(generate->toolTip(), "Generate password") << "the hint never shows the password";
        EXPECT_TRUE(generate->isEnabled());
        // The second click hides the value again. The text may stay in the edit, so the echo mode
        // is what has to change back.
        QTest::mouseClick(show, Qt::LeftButton, {}, QPoint(6, show->height() / 2));
        ASSERT_FALSE(show->isChecked());
        EXPECT_EQ(ed->echoMode(), QLineEdit::Password);
        EXPECT_EQ(generate->toolTip(), "Generate password");
        EXPECT_TRUE(generate->isEnabled()) << "the generator stays available";
        f.reject();
    });
    form->acEditRecord->Execute();
    test::WaitForIdle(*form);
    EXPECT_EQ(editorShown, 1);
    EXPECT_TRUE(CallsOf("ApplyRecords").empty());
}

// A save the stand-in refuses shows the editor again as the user left it.
struct TRefusedSaveCase {
    const char* Name;
    int Mode; // 0 new, 1 edit Bank, 2 clone Bank
};

class RefusedSaveTest : public RecordEditorTest, public ::testing::WithParamInterface<TRefusedSaveCase>
{
};

TEST_P(RefusedSaveTest, TheEditorComesBackWithTheUsersData)
{
    const TRefusedSaveCase c = GetParam();
    LogOn();
    Select("Web accounts");
    GoTo("Bank");
    const std::string bankId = Records().FieldByName("record_id").AsString();
    // The title each mode must show and store. A clone keeps the suggested "Bank (2)", so only a
    // new record has its title typed in.
    const std::string title = c.Mode == 0 ? "Shop" : c.Mode == 1 ? "Bank" : "Bank (2)";
    std::string addressId, passwordId, shown;
    OnEditor([&](TAddRecordForm& f) {
        if (c.Mode == 0) Type(f.TitleEditor(), "Shop");
        TEditFieldData& address = Entry(f, "Address");
        addressId = address.FieldId;
        QLineEdit* url = Edit(f, "Address");
        url->setFocus();
        // Selecting everything first makes the typed address replace the old one instead of being
        // inserted into it.
        url->selectAll();
        QTest::keyClicks(url, "https://mine.example");
        TEditFieldData& pw = Entry(f, "Password");
        passwordId = pw.FieldId;
        // A new record has no stored password to fetch, so one is typed. The other modes reveal
        // the existing value, which covers a fetched password surviving the refusal as well as a
        // typed one.
        if (c.Mode == 0) {
            Type(pw.Editor, "typed-secret-1");
        } else {
            auto* show = qobject_cast<QCheckBox*>(pw.Companion);
            QTest::mouseClick(show, Qt::LeftButton, {}, QPoint(6, show->height() / 2));
            ASSERT_TRUE(show->isChecked());
        }
        shown = Edit(f, "Password")->text().toStdString();
        ClickOk(f);
    });
    // The answers are used in the order they are registered: the first editor, the error box, then
    // the editor that comes back. The last one only looks and clicks OK, so whatever gets stored
    // was kept from the first round.
    std::string error;
    OnMessage(error, "OK");
    OnEditor([&](TAddRecordForm& f) {
        EXPECT_EQ(qobject_cast<QLineEdit*>(f.TitleEditor())->text().toStdString(), title);
        EXPECT_EQ(Edit(f, "Address")->text(), "https://mine.example") << "what the user typed stays";
        EXPECT_EQ(Edit(f, "Password")->text().toStdString(), shown) << "the typed or fetched password stays";
        ClickOk(f);
    });
    // Set after the log-on and just before the action, so it meets the first save. It refuses
    // once, and the second OK goes through.
    peer->Control().Call("Peer.SetFault", {Variant("ApplyRecords"), Variant("refuse:Database is busy.*1")});
    (c.Mode == 0 ? form->acNewRecord : c.Mode == 1 ? form->acEditRecord : form->acCloneRecord)->Execute();
    test::WaitForIdle(*form);
    EXPECT_EQ(editorShown, 2);
    EXPECT_NE(error.find("Database is busy."), std::string::npos) << error;
    ASSERT_FALSE(shown.empty());
    TClientDataSet& s = Stored("Web accounts");
    ASSERT_TRUE(s.Locate("record_title", Variant(title))) << "stored at the second OK";
    // A record's own fields are columns named "f_" followed by the field id, which is why the ids
    // were collected in the editor.
    EXPECT_EQ(s.FieldByName("f_" + addressId).AsString(), "https://mine.example");
    const std::string id = s.FieldByName("record_id").AsString();
    EXPECT_EQ(StoredProtected(id, passwordId), shown);
    if (c.Mode == 2) {
        EXPECT_NE(id, bankId) << "a new record";
        // The clone must not have written over its source, so Bank has to be found under its old
        // id and with an address other than the typed one.
        ASSERT_TRUE(s.Locate("record_id", Variant(bankId)));
        EXPECT_NE(s.FieldByName("f_" + addressId).AsString(), "https://mine.example")
            << "the source is untouched";
    }
    if (c.Mode == 1) {
        EXPECT_EQ(id, bankId);
        // The unchanged revealed password is not sent back.
        const auto calls = CallsOf("ApplyRecords");
        ASSERT_FALSE(calls.empty());
        // The last call is the save that was accepted, and its second argument holds the changes.
        // The earlier check shows that the stored password is still the same, so this one tells
        // apart "not sent" and "sent back unchanged".
        TDeltaReader d(calls.back()[1]);
        for (int i = 0; i < d.Count(); ++i)
            EXPECT_NE(std::string(d.NewValue(i, "f_" + passwordId).Text()), shown)
                << "the revealed password is not sent";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RefusedSaveTest,
                         ::testing::Values(TRefusedSaveCase{"NewRecord", 0},
                                           TRefusedSaveCase{"EditedRecord", 1},
                                           TRefusedSaveCase{"ClonedRecord", 2}),
                         [](const auto& info) { return std::string(info.param.Name); });

// An untouched OK keeps a record's custom image, also when the editor could not learn the
// database's images.
class ImageKeptTest : public RecordEditorTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ImageKeptTest, AnUntouchedOkKeepsTheCustomImage)
{
    // False leaves the images merely unloaded, true makes the request for them fail as well.
    const bool imagesRefused = GetParam();
    LogOn();
    Select("Web accounts");
    // Log off and on again: the last folder comes back without its database's images loaded.
    form->acLogOff->Execute();
    test::WaitForIdle(*form);
    ASSERT_NE(form->pages->currentWidget(), form->pgMain);
    LogOn();
    test::WaitForIdle(*form);
    // No Select follows the second log-on. Choosing the folder by hand could load the images and
    // remove the very state this test needs.
    ASSERT_NE(form->frmFolders->CurrentNode(), nullptr);
    ASSERT_EQ(form->frmFolders->CurrentNode()->D.Name, "Web accounts") << "the last folder is restored";
    ASSERT_TRUE(Records().Active());
    GoTo("Bank");
    const std::string image = Records().FieldByName("image_id").AsString();
    ASSERT_FALSE(image.empty()) << "Bank has a custom image";
    // Set only now, so that the refusal is not used up by a request during the log-on but is there
    // when the editor opens.
    if (imagesRefused)
        peer->Control().Call("Peer.SetFault", {Variant("GetImages"), Variant("refuse:No images.*1")});
    OnEditor([&](TAddRecordForm& f) {
        ASSERT_NE(f.ImageSelector(), nullptr);
        // With the request refused, the selector may know nothing about the image. In that case
        // only the record itself is checked after the OK.
        if (!imagesRefused) {
            EXPECT_EQ(VarToStr(f.ImageSelector()->SelectedId), image) << "the selector knows it";
        }
        ClickOk(f);
    });
    form->acEditRecord->Execute();
    test::WaitForIdle(*form);
    EXPECT_EQ(editorShown, 1);
    EXPECT_TRUE(CallsOf("ApplyRecords").empty()) << "nothing changed, nothing sent";
    // The image is compared on the server and in the window's dataset, since an editor that
    // cleared it could change the local row without sending anything.
    TClientDataSet& s = Stored("Web accounts");
    ASSERT_TRUE(s.Locate("record_title", Variant("Bank")));
    EXPECT_EQ(s.FieldByName("image_id").AsString(), image);
    EXPECT_EQ(Records().FieldByName("image_id").AsString(), image);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageKeptTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ImagesRefused" : "ImagesNotLoaded"; });

TEST_F(RecordEditorTest, ARevealedPasswordThatWasNotChangedIsNotSentBack)
{
    LogOn();
    Select("Web accounts");
    GoTo("Bank");
    std::string passwordId, addressId;
    OnEditor([&](TAddRecordForm& f) {
        // The address is changed so that there is something to save. An OK without a change sends
        // nothing, and a missing password in the changes would then mean little.
        QLineEdit* url = Edit(f, "Address");
        addressId = Entry(f, "Address").FieldId;
        url->setFocus();
        url->selectAll();
        QTest::keyClicks(url, "https://mine.example");
        TEditFieldData& pw = Entry(f, "Password");
        passwordId = pw.FieldId;
        auto* show = qobject_cast<QCheckBox*>(pw.Companion);
        QTest::mouseClick(show, Qt::LeftButton, {}, QPoint(6, show->height() / 2));
        EXPECT_FALSE(Edit(f, "Password")->text().isEmpty());
        ClickOk(f);
    });
    form->acEditRecord->Execute();
    test::WaitForIdle(*form);
    const auto calls = CallsOf("ApplyRecords");
    ASSERT_EQ(calls.size(), 1u);
    TDeltaReader d(calls[0][1]);
    // One changed row with the address marked proves that the save contains the edit, so the
    // password's absence is not just an empty set of changes.
    ASSERT_EQ(d.Count(), 1);
    EXPECT_TRUE(d.FieldChanged(0, "f_" + addressId));
    EXPECT_FALSE(d.FieldChanged(0, "f_" + passwordId)) << "the revealed password travels back";
}

// What a buffer holds once the control that shared it overwrote it: the wipe byte only.
bool Wiped(const QString& held)
{
    const auto* p = reinterpret_cast<const uint8_t*>(held.constData());
    const size_t n = static_cast<size_t>(held.size()) * sizeof(QChar);
    return n > 0 && std::all_of(p, p + n, [](uint8_t b) { return b == kWipeByte; });
}

TEST_F(RecordEditorTest, ShownAndGeneratedPasswordsAreOverwrittenInTheControlsWhenTheyClose)
{
    LogOn();
    Select("Web accounts");
    GoTo("Bank");
    QString shown; // shares the password editor's buffer
    OnEditor([&](TAddRecordForm& f) {
        auto* show = qobject_cast<QCheckBox*>(Entry(f, "Password").Companion);
        QTest::mouseClick(show, Qt::LeftButton, {}, QPoint(6, show->height() / 2));
        shown = Edit(f, "Password")->text();
        ASSERT_FALSE(shown.isEmpty());
        // Shows that the buffer was readable while the editor was open, so the same check after
        // closing really sees a change.
        EXPECT_FALSE(Wiped(shown));
        f.reject();
    });
    form->acEditRecord->Execute();
    test::WaitForIdle(*form);
    ASSERT_EQ(editorShown, 1);
    // The variable is declared outside the callback and keeps the buffer alive after the edit is
    // gone. Reading freed memory is thus avoided, and what the control left behind can be
    // examined.
    EXPECT_TRUE(Wiped(shown)) << "still readable: " << shown.toStdString();

    QString generated; // shares the generator's buffer
    OnEditor([&](TAddRecordForm& f) {
        vcl::TModalSeam::AnswerNext([&](QDialog& d) {
            auto* g = dynamic_cast<TPasswordGeneratorForm*>(&d);
            ASSERT_NE(g, nullptr);
            // A password replaced by the next one is overwritten at once.
            const QString first = g->edGenPassword->text();
            // Generating again replaces the text while the dialog stays open, so the wipe must
            // happen at the replacement and not only at closing.
            QTest::mouseClick(g->btGenerate, Qt::LeftButton);
            EXPECT_TRUE(Wiped(first)) << "the replaced password stays readable: " << first.toStdString();
            // Taken before the click on OK, because the edit is overwritten once the dialog
            // closes.
            generated = g->edGenPassword->text();
            QTest::mouseClick(g->btOk, Qt::LeftButton);
        });
        QTest::mouseClick(qobject_cast<QPushButton*>(Entry(f, "Password").Button), Qt::LeftButton);
        ASSERT_FALSE(generated.isEmpty());
        // Checked while the record editor is still open. The accepted password must already be in
        // the editor's own buffer at this point, since one shared with the generator would be
        // overwritten along with it.
        EXPECT_TRUE(Wiped(generated)) << "the closed generator keeps " << generated.toStdString();
        f.reject();
    });
    form->acNewRecord->Execute();
    test::WaitForIdle(*form);
    EXPECT_EQ(editorShown, 2);
}

} // namespace
} // namespace kastelo
