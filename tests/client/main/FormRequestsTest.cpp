// The browser's form requests end to end: nmhost as a separate process driven with the extension's
// framed messages, the main window logged on to kastelo-peer --sample, and the records on the
// stand-in.
#include <QDeadlineTimer>
#include <QListWidget>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/main/FieldBindingsForm.h"
#include "client/main/FormRequests.h"
#include "core/settings/Policies.h"
#include "iehelper/IntegrationPlugin.h"
#include "platform/win/Registry.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/connectors/HostPipe.h"
#include "tests/peer/PeerModel.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

using json = nlohmann::json;
using test::THostPipe;

json Item(const std::string& Id, const std::string& Text, bool Password = false)
{
    json i = {
        {"Id", Id}, {"Text", Text}, {"Bounds", {{"Left", 10}, {"Top", 20}, {"Right", 200}, {"Bottom", 40}}}};
    if (Password) i["IsPassword"] = true;
    return i;
}

json Page(const std::string& Path, const std::string& Title, const std::string& User, const std::string& Pass)
{
    return {{"Path", Path},        {"URL", "https://" + Path},
            {"Title", Title},      {"Bounds", {{"Left", 0}, {"Top", 0}, {"Right", 800}, {"Bottom", 600}}},
            {"FocusedId", "pass"}, {"Items", json::array({Item("user", User), Item("pass", Pass, true)})}};
}

json Next(THostPipe& H)
{
    auto m = H.Receive();
    return m ? json::parse(*m) : json();
}

class FormRequestsTest : public test::MainWindowFixture
{
protected:
    void BeforeStart() override
    {
        // What the browser set-up writes: the client program that components start and reach.
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(kClientKey, true));
        reg.WriteString("IntExe", "/bin/true");
    }
    // Runs the browser's side on a thread of its own while this thread serves the window, as the
    // program's loop does.
    void Browser(const std::function<void(THostPipe&)>& Script)
    {
        THostPipe host(NMHOST_PROGRAM, {"chrome-extension://test/"});
        std::atomic<bool> done{false};
        std::thread t([&] {
            Script(host);
            done = true;
        });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        t.join();
        // The host gives up on a client after its action time-out and answers the browser; a
        // loaded machine can take longer than that, so the dialogs the test queued answers for
        // are waited for before the next step looks at what they did.
        QDeadlineTimer deadline(60000);
        while ((vcl::TModalSeam::Pending() > 0 || vcl::TModalSeam::Depth() > 0) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        host.Send(R"({"act":0})");
        EXPECT_EQ(host.Wait(), 0);
    }
    // The extension's part of a user action: the request, then the page's form when the host asks.
    static void Request(THostPipe& H, int Act, const json& Form)
    {
        H.Send(json{{"act", Act}, {"TabId", 7}, {"FormData", Form}}.dump());
        const json ask = Next(H);
        ASSERT_TRUE(ask.is_object());
        EXPECT_EQ(ask["act"], 7);
        H.Send(json{{"act", 7}, {"TabId", 7}, {"FormData", Form}}.dump());
    }
    // The values the host hands to the page, by field id; an empty object when none came before
    // the menu answer that follows them. The host answers the menu itself at once, so a fill that
    // is Expected is waited for first: a slow client would otherwise send it after that answer.
    static json FilledValues(THostPipe& H, bool Expected = false)
    {
        json out = json::object();
        const auto take = [&](json& m) {
            EXPECT_EQ(m["TabId"], 7) << "the values go to the tab that asked";
            for (const auto& i : m["FormData"]["Items"])
                out[i["Id"].get<std::string>()] = i["Text"];
            H.Send(R"({"act":2,"TabId":7})"); // the page was filled
        };
        if (Expected) {
            json m = Next(H);
            while (m.is_object() && m["act"] != 2)
                m = Next(H);
            EXPECT_TRUE(m.is_object()) << "no values came";
            if (m.is_object()) take(m);
        }
        H.Send(R"({"act":13})");
        for (json m = Next(H); m.is_object() && m["act"] != 13; m = Next(H))
            if (m["act"] == 2) take(m);
        return out;
    }
};

TEST_F(FormRequestsTest, FillFromTheRecordWhoseBindingsMatch)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    json got;
    Browser([&](THostPipe& h) {
        Request(h, 2, Page("bank.example/logon", "Online banking", "", ""));
        got = FilledValues(h, true);
    });
    EXPECT_EQ(got, json::parse(R"({"user":"alice","pass":"b4nk-S3cret"})"));
    // A page of another site matches no record: the field bindings wizard offers the folders to
    // choose a record from; cancelled, the page gets nothing. The page has no window of its own
    // here, so no lock window covers it.
    std::string page;
    bool locked = true;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* w = dynamic_cast<TFieldBindingsForm*>(&d);
        ASSERT_NE(w, nullptr);
        page = w->pages->currentWidget()->objectName().toStdString();
        locked = w->LockForm->isVisible();
        QTest::mouseClick(w->btCancel, Qt::LeftButton);
    });
    Browser([&](THostPipe& h) {
        Request(h, 2, Page("elsewhere.example/login", "Other", "", ""));
        got = FilledValues(h);
    });
    EXPECT_EQ(got, json::object());
    EXPECT_EQ(page, "pgSelectFolder");
    EXPECT_FALSE(locked);
}

TEST_F(FormRequestsTest, ASiteOnTheExclusionListGetsNothing)
{
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(std::string(kPolicyKey) + "\\ExclFormFill", true));
        reg.WriteString("Path1", "*.example/logon");
    }
    ASSERT_NO_FATAL_FAILURE(CreateWindow()); // the policies are read when the window starts
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    std::string text;
    AnswerMessage(text, "OK");
    json got;
    Browser([&](THostPipe& h) {
        Request(h, 2, Page("bank.example/logon", "Online banking", "", ""));
        got = FilledValues(h);
    });
    EXPECT_EQ(got, json::object());
    EXPECT_EQ(text, kFormFillRefused);
    // Nothing of the record was asked for: the lists apply before the server is.
    for (const char* method : {"GetFormFillRecords", "FormFill"})
        EXPECT_TRUE(peer->CallsOf(method).empty()) << method;
}

TEST_F(FormRequestsTest, ASubmittedFormBecomesARecordThatTheNextFillFinds)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    Find("Main database")->setExpanded(true);
    ASSERT_NO_FATAL_FAILURE(Click(Find("Web accounts")));
    // Nothing matches: the wizard asks for the folder of the new record and the fields that hold
    // the form's values.
    std::string pages;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* w = dynamic_cast<TFieldBindingsForm*>(&d);
        ASSERT_NE(w, nullptr);
        pages = w->pages->currentWidget()->objectName().toStdString();
        EXPECT_FALSE(w->cbUpdateExisting->isChecked()) << "a new record";
        QTreeWidget* tree = w->frmFolders->tvFolders;
        auto find = [tree](const char* Name) {
            const auto items = tree->findItems(Name, Qt::MatchExactly | Qt::MatchRecursive);
            return items.isEmpty() ? nullptr : items.front();
        };
        ASSERT_NE(find("Main database"), nullptr);
        find("Main database")->setExpanded(true);
        ASSERT_NE(find("Web accounts"), nullptr);
        tree->setCurrentItem(find("Web accounts"));
        QTest::mouseClick(w->btNext, Qt::LeftButton);
        pages += " " + w->pages->currentWidget()->objectName().toStdString();
        ASSERT_EQ(w->LockForm->Combos.size(), 2u);
        TFieldComboBox* user = w->LockForm->Combos[0];
        // The bindings of the sample's record for another page of the same fields are the pattern.
        EXPECT_EQ(user->currentText(), "User name");
        EXPECT_EQ(w->LockForm->Combos[1]->currentText(), "Password");
        user->setCurrentIndex(user->findText("User name"));
        QTest::mouseClick(w->btNext, Qt::LeftButton);
    });
    std::string text;
    AnswerMessage(text, "OK");
    Browser([&](THostPipe& h) {
        Request(h, 1, Page("shop.example/login", "Bank", "carol", "n3w P\xC3\xA4ss"));
        EXPECT_EQ(FilledValues(h), json::object()) << "a save hands nothing back";
    });
    EXPECT_EQ(pages, "pgSelectFolder pgBind");
    EXPECT_EQ(text, kFormSaved);
    // On the stand-in: a new record whose title the server made unique, with the page's values
    // and address.
    TClientDataSet& rows =
        ServerRows("GetRecords", {Variant(form->GetCurrentDbId()), Variant(form->GetCurrentFolderId()),
                                  Variant(int32_t(0)), Variant(), Variant(std::string())});
    ASSERT_TRUE(rows.Locate("record_title", Variant(std::string("Bank (2)"))));
    EXPECT_EQ(rows.FieldByName("f_" + peer::TPeerModel::SampleId("user")).AsString(), "carol");
    const std::string id = rows.FieldByName("record_id").AsString();
    EXPECT_EQ(
        VarToStr(MainClient().Call("GetProtectedField", {Variant(form->GetCurrentDbId()), Variant(id),
                                                         Variant(peer::TPeerModel::SampleId("password"))})),
        "n3w P\xC3\xA4ss");
    EXPECT_EQ(rows.FieldByName("f_" + peer::TPeerModel::SampleId("url")).AsString(),
              "https://shop.example/login");

    // The same page filled later takes the saved values.
    json got;
    Browser([&](THostPipe& h) {
        Request(h, 2, Page("shop.example/login", "Shop", "", ""));
        got = FilledValues(h, true);
    });
    EXPECT_EQ(got, json::parse(R"({"user":"carol","pass":"n3w P\u00e4ss"})"));
}

// A form that matches a record can still become a new one (the question's "No"); the next fill
// then asks which of the two fills the page, and the chosen one does. Cancel fills nothing.
TEST_F(FormRequestsTest, SeveralMatchingRecordsAreOfferedToChooseFrom)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    Find("Main database")->setExpanded(true);
    ASSERT_NO_FATAL_FAILURE(Click(Find("Web accounts")));
    std::string question, saved;
    AnswerMessage(question, "No");
    AnswerMessage(saved, "OK");
    Browser([&](THostPipe& h) {
        Request(h, 1, Page("bank.example/logon", "Bank", "bob", "second-pass"));
        FilledValues(h);
    });
    EXPECT_NE(question.find("This form matches the record \"Bank\"."), std::string::npos) << question;
    EXPECT_EQ(saved, kFormSaved);

    QStringList offered;
    const auto choose = [&](const QString& Title) {
        vcl::TModalSeam::AnswerNext([&offered, Title](QDialog& d) {
            auto* list = d.findChild<QListWidget*>("lbRecords");
            ASSERT_NE(list, nullptr);
            offered.clear();
            for (int i = 0; i < list->count(); ++i)
                offered << list->item(i)->text();
            const auto items = list->findItems(Title, Qt::MatchExactly);
            if (items.isEmpty()) return d.reject();
            list->setCurrentItem(items.front());
            // The matched record, bindings not reviewed: Next finishes the wizard.
            QTest::mouseClick(d.findChild<QPushButton*>("btNext"), Qt::LeftButton);
        });
    };
    json got;
    choose("Bank (2)");
    Browser([&](THostPipe& h) {
        Request(h, 2, Page("bank.example/logon", "Online banking", "", ""));
        got = FilledValues(h, true);
    });
    offered.sort();
    EXPECT_EQ(offered, (QStringList{"Bank", "Bank (2)"}));
    EXPECT_EQ(got, json::parse(R"({"user":"bob","pass":"second-pass"})"));
    choose("none");
    Browser([&](THostPipe& h) {
        Request(h, 2, Page("bank.example/logon", "Online banking", "", ""));
        got = FilledValues(h);
    });
    EXPECT_EQ(got, json::object());
}

// Whether an automatic action goes on: "AutoFormFill" 0 refuses and 1 agrees without a question;
// no value asks, and "Do not ask again" stores the answer.
TEST_F(FormRequestsTest, AnAutomaticActionAsksUnlessTheUserDecidedBefore)
{
    TRegistry reg;
    reg.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kClientKey, true));
    const std::string question = "Do you want to fill out the form data using %s?";
    reg.WriteString("AutoFormFill", "0");
    EXPECT_FALSE(AskAutoForm("Fill", question));
    reg.WriteString("AutoFormFill", "1");
    EXPECT_TRUE(AskAutoForm("Fill", question));
    reg.WriteString("AutoFormFill", "x1");
    EXPECT_FALSE(AskAutoForm("Fill", question)) << "an unreadable mode refuses";
    reg.DeleteValue("AutoFormFill");
    std::string asked;
    AnswerMessage(asked, "No");
    EXPECT_FALSE(AskAutoForm("Fill", question));
    EXPECT_EQ(asked, "Do you want to fill out the form data using Kastelo?");
    EXPECT_FALSE(reg.ValueExists("AutoFormFill")) << "asked only this time";
    vcl::TModalSeam::AnswerNext([](QDialog& d) {
        auto* never = d.findChild<QCheckBox*>();
        ASSERT_NE(never, nullptr);
        test::ClickCheckBox(never);
        test::ClickButton(d, "Yes");
    });
    EXPECT_TRUE(AskAutoForm("Fill", question));
    EXPECT_EQ(reg.ReadString("AutoFormFill"), "1");
    EXPECT_TRUE(AskAutoForm("Fill", question)) << "not asked again";
}

// A form submitted on a page whose bindings match a record updates that record at once: no
// question, no editor and no message.
TEST_F(FormRequestsTest, AnAutomaticSaveUpdatesTheMatchingRecordSilently)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    Browser([&](THostPipe& h) {
        Request(h, 6, Page("bank.example/logon", "Online banking", "alice", "n3w-b4nk"));
        EXPECT_EQ(FilledValues(h), json::object());
    });
    const std::string db = peer::TPeerModel::SampleId("main");
    EXPECT_EQ(VarToStr(MainClient().Call("GetProtectedField",
                                         {Variant(db), Variant(peer::TPeerModel::SampleId("bank")),
                                          Variant(peer::TPeerModel::SampleId("password"))})),
              "n3w-b4nk");
    EXPECT_EQ(peer->CallsOf("ApplyRecords").size(), 1u);
}

TEST_F(FormRequestsTest, AGeneratedPasswordGoesIntoTheFocusedFieldOnly)
{
    ASSERT_NO_FATAL_FAILURE(LogOnAs());
    std::string generated;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        EXPECT_EQ(d.windowTitle().toStdString(), "Password generator");
        generated = d.findChild<QLineEdit*>("edGenPassword")->text().toStdString();
        QTest::mouseClick(d.findChild<QPushButton*>("btOk"), Qt::LeftButton);
    });
    json got;
    Browser([&](THostPipe& h) {
        Request(h, 3, Page("bank.example/logon", "Online banking", "someone", ""));
        got = FilledValues(h, true);
    });
    ASSERT_FALSE(generated.empty());
    EXPECT_EQ(got, json({{"pass", generated}}));
    // Cancelled: nothing is handed back.
    vcl::TModalSeam::AnswerNext([](QDialog& d) { d.reject(); });
    Browser([&](THostPipe& h) {
        Request(h, 3, Page("bank.example/logon", "Online banking", "someone", ""));
        got = FilledValues(h);
    });
    EXPECT_EQ(got, json::object());
}

TEST_F(FormRequestsTest, AFillBeforeTheLogonIsServedAfterIt)
{
    json got;
    THostPipe host(NMHOST_PROGRAM, {"chrome-extension://test/"});
    // 1: the request is with the client, 3: the browser's part has ended.
    std::atomic<int> step{0};
    std::thread t([&] {
        struct TEnd {
            std::atomic<int>& S;
            ~TEnd() { S = 3; }
        } end{step};
        Request(host, 2, Page("bank.example/logon", "Online banking", "", ""));
        // The component is released at once (it is not left waiting for the logon).
        host.Send(R"({"act":13})");
        EXPECT_EQ(Next(host)["act"], 13);
        step = 1;
        // After the logon the client asks for the page's form again (the action that waited has
        // ended, so the request names no tab), and fills that page when it is still the same one.
        const json ask = Next(host);
        ASSERT_TRUE(ask.is_object());
        EXPECT_EQ(ask["act"], 7);
        host.Send(
            json{{"act", 7}, {"TabId", 7}, {"FormData", Page("bank.example/logon", "Online banking", "", "")}}
                .dump());
        const json fill = Next(host);
        ASSERT_TRUE(fill.is_object());
        EXPECT_EQ(fill["act"], 2) << fill.dump();
        got = json::object();
        for (const auto& i : fill["FormData"]["Items"])
            got[i["Id"].get<std::string>()] = i["Text"];
        host.Send(R"({"act":2,"TabId":7})");
    });
    while (step == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(form->pages->currentWidget(), form->pgLogon);
    EXPECT_TRUE(form->Integration()->HasPending());
    LogOnAs();
    while (step != 3)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    t.join();
    EXPECT_FALSE(form->Integration()->HasPending());
    host.Send(R"({"act":0})");
    EXPECT_EQ(host.Wait(), 0);
    EXPECT_EQ(got, json::parse(R"({"user":"alice","pass":"b4nk-S3cret"})"));
}

} // namespace
} // namespace kastelo

namespace kastelo
{
namespace
{

// The lock window's picture: brightness with less contrast, lifted, averaged with the button face.
TEST(LockPictureTest, PixelsAreGreyedTowardTheButtonFace)
{
    QImage page(4, 1, QImage::Format_RGB32);
    page.setPixel(0, 0, qRgb(0, 0, 0));
    page.setPixel(1, 0, qRgb(255, 255, 255));
    page.setPixel(2, 0, qRgb(127, 127, 127));
    page.setPixel(3, 0, qRgb(255, 0, 0)); // red weighs 30 of 100
    const QImage grey = GreyImage(page, QColor(240, 240, 240));
    const int expected[] = {156, 243, 199, 182};
    for (int x = 0; x < 4; ++x) {
        const QRgb p = grey.pixel(x, 0);
        EXPECT_EQ(qRed(p), expected[x]) << x;
        EXPECT_EQ(qGreen(p), expected[x]) << x;
        EXPECT_EQ(qBlue(p), expected[x]) << x;
    }
    // Another face colour shows in each channel of its own.
    const QRgb tinted = GreyImage(page, QColor(200, 100, 0)).pixel(0, 0);
    EXPECT_EQ(tinted, qRgb((72 + 200) / 2, (72 + 100) / 2, 72 / 2));
}

} // namespace
} // namespace kastelo
