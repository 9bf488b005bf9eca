/*
 * Exercises the shared form classes through their real widgets: moving through wizard pages, the
 * page tree of the options form, the progress window and the text editor. Buttons are clicked as a
 * user would, while scripted hooks and a fake client stand in for the program's side. Modal boxes
 * are answered by callbacks that must be queued before the box opens, and the fixtures check at
 * the end that none is left over. The progress tests run on a manual clock, so the delay before
 * the window shows is stepped through without waiting.
 */
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <set>

#include "core/settings/MemorySettings.h"
#include "core/ui/CustomOptionsForm.h"
#include "core/ui/EditTextForm.h"
#include "core/ui/MsgForm.h"
#include "core/ui/ProgressForm.h"
#include "core/ui/WizardForm.h"
#include "platform/rtl/Exception.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/UiClock.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

// A wizard of five pages whose hooks a test scripts.
class TTestWizard : public TWizardForm
{
public:
    // Pages count from 0 and their titles from 1: Page0 is "Step 1" and Page4 is "Step 5".
    TTestWizard()
    {
        for (int i = 0; i < 5; ++i) {
            auto* page = new QWidget;
            page->setObjectName(QStringLiteral("Page%1").arg(i));
            AddPage(page, QStringLiteral("Step %1").arg(i + 1));
            pages.push_back(page);
        }
    }
    std::vector<QWidget*> pages;
    // Indexes of the pages that BeforeShowPage turns down, which makes the wizard look for another
    // one.
    std::set<int> skipped;
    // Left empty, it lets every page be left. The second argument is the direction, positive for
    // Next.
    std::function<bool(int page, int d)> canLeave;
    std::function<void(int page)> beforeShow;
    std::vector<std::string> calls;
    int finished = 0;

    int Index(QWidget* p) const { return Pages->indexOf(p); }
    // The page on screen and the page the wizard counts as current are read separately, so tests
    // can check that a refused or failed move leaves the two in step.
    int Shown() const { return Index(ShownPage()); }
    int Current() const { return Index(CurrentPage()); }

protected:
    bool BeforeShowPage(QWidget* page, int d) override
    {
        calls.push_back("before" + std::to_string(Index(page)) + "/" + std::to_string(d));
        // The hook runs before the skip is looked up, so it may throw, declare the last step or
        // change skipped for this very call.
        if (beforeShow) beforeShow(Index(page));
        return skipped.count(Index(page)) == 0;
    }
    void AfterShowPage(QWidget* page, int) override
    {
        calls.push_back("after" + std::to_string(Index(page)));
    }
    void Finish() override
    {
        // By the time Finish is called the wizard must already be hidden and its result set to
        // Accepted.
        EXPECT_FALSE(isVisible()) << "the wizard hides before Finish";
        EXPECT_EQ(result(), QDialog::Accepted);
        ++finished;
    }
    bool CanLeavePage(QWidget* page, int d) override { return canLeave ? canLeave(Index(page), d) : true; }
};

// The wizard is shown before each test because the tests click its real buttons and check what is
// visible.
struct Wizard : ::testing::Test {
    std::unique_ptr<TTestWizard> w = vcl::CreateForm<TTestWizard>();
    void Next() { QTest::mouseClick(w->btNext, Qt::LeftButton); }
    void Back() { QTest::mouseClick(w->btBack, Qt::LeftButton); }
    void SetUp() override { w->show(); }
    void TearDown() override { test::ExpectAllDialogsAnswered(); }
};

TEST_F(Wizard, StartsOnTheFirstPageWithoutBack)
{
    EXPECT_EQ(w->Shown(), 0);
    EXPECT_EQ(w->Current(), 0);
    EXPECT_FALSE(w->btBack->isVisible());
    EXPECT_EQ(w->btNext->text(), "Next");
    EXPECT_EQ(w->txPageName->text(), "Step 1");
    Next();
    EXPECT_EQ(w->Shown(), 1);
    EXPECT_TRUE(w->btBack->isVisible());
    EXPECT_EQ(w->txPageName->text(), "Step 2");
}

TEST_F(Wizard, SkippedPagesArePassedBothWays)
{
    // The second Next starts at page 1, passes 2 and 3 and lands on 4, the last page, hence
    // "Done". Back passes 3 and 2 and returns to 1.
    w->skipped = {2, 3};
    Next();
    Next();
    EXPECT_EQ(w->Shown(), 4);
    EXPECT_EQ(w->btNext->text(), "Done");
    Back();
    EXPECT_EQ(w->Shown(), 1);
    EXPECT_EQ(w->Current(), 1);
}

TEST_F(Wizard, ABackwardSkipToTheFirstPageStaysOnThePageShown)
{
    // Back from page 1 finds only page 0, which is skipped, and nothing lies before it, so the
    // move is dropped.
    w->skipped = {0};
    w->SetActivePage(w->pages[1]);
    ASSERT_EQ(w->Shown(), 1);
    Back();
    EXPECT_EQ(w->Shown(), 1);
    EXPECT_EQ(w->Current(), 1) << "the current page is the page shown";
    // Next goes on from the page shown.
    Next();
    EXPECT_EQ(w->Shown(), 2);
}

TEST_F(Wizard, APageSetFromCodeThatIsSkippedGoesForward)
{
    // With no direction given by a button, a skipped target is passed forward: asking for page 2
    // shows page 3.
    w->skipped = {2};
    w->SetActivePage(w->pages[2]);
    EXPECT_EQ(w->Shown(), 3);
    EXPECT_EQ(w->Current(), 3);
}

TEST_F(Wizard, CanLeavePageRefusesAndRedirects)
{
    // The first Next leaves page 0 freely. The second is refused by page 1, so the wizard stays
    // there.
    w->canLeave = [](int page, int) { return page != 1; };
    Next();
    Next();
    EXPECT_EQ(w->Shown(), 1);
    EXPECT_EQ(w->Current(), 1);
    // A hook that picks the page itself redirects the navigation.
    w->canLeave = [this](int page, int d) {
        // The hook moves to page 4 itself and still returns true. The wizard must notice that the
        // page has changed and not go on to page 2 as well.
        if (page == 1 && d > 0) w->SetActivePage(w->pages[4]);
        return true;
    };
    Next();
    EXPECT_EQ(w->Shown(), 4);
}

TEST_F(Wizard, NextOnTheLastStepHidesAcceptsThenFinishes)
{
    w->SetActivePage(w->pages[4]);
    EXPECT_EQ(w->btNext->text(), "Done");
    Next();
    EXPECT_EQ(w->finished, 1);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->result(), QDialog::Accepted);
}

TEST_F(Wizard, HooksMayDeclareTheFirstOrLastStep)
{
    w->beforeShow = [this](int page) {
        // Declaring page 2 the last step turns its button into "Done", and the next click finishes
        // although pages 3 and 4 remain.
        if (page == 2) w->SetLastStep(true);
    };
    Next();
    Next();
    EXPECT_EQ(w->btNext->text(), "Done");
    Next();
    EXPECT_EQ(w->finished, 1);
}

TEST_F(Wizard, AnExceptionInAHookReturnsToThePageItCameFrom)
{
    Next();
    w->beforeShow = [](int page) {
        if (page == 2) throw Exception("Page cannot be prepared.");
    };
    std::string shown;
    // The error is shown in a modal box during the click, so its answer has to be queued first.
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        shown = d.findChild<QPlainTextEdit*>("MsgText")->toPlainText().toStdString();
        d.done(IDOK);
    });
    Next();
    EXPECT_EQ(shown, "Page cannot be prepared.");
    EXPECT_EQ(w->Shown(), 1);
    EXPECT_EQ(w->Current(), 1);
    // A wizard left busy would be stuck. The Next below, with the hook removed, shows that it
    // moves on again.
    EXPECT_FALSE(w->Busy());
    w->beforeShow = nullptr;
    Next();
    EXPECT_EQ(w->Shown(), 2);
}

TEST_F(Wizard, CancelClosesWithCancel)
{
    // The fixture's wizard is already shown by SetUp, so a second one is opened with ShowModal,
    // which returns once the queued answer has clicked Cancel.
    auto wizard = vcl::CreateForm<TTestWizard>();
    vcl::TModalSeam::AnswerNext(
        [](QDialog& d) { QTest::mouseClick(d.findChild<QPushButton*>("btCancel"), Qt::LeftButton); });
    EXPECT_EQ(wizard->ShowModal(), QDialog::Rejected);
    EXPECT_EQ(wizard->finished, 0);
}

// ---------------------------------------------------------------------------------------------

TEST(OptionsForm, GroupsSelectTheirFirstPageOrTheNodeAbove)
{
    auto f = vcl::CreateForm<TCustomOptionsForm>();
    // The form's own help context gives way to that of the selected page, even when the page's is
    // 0, as General shows below.
    f->SetHelpContext(10);
    auto* general = new QWidget;
    auto* colors = new QWidget;
    auto* fonts = new QWidget;
    auto* nodeGeneral = f->AddNode(nullptr, "General", general, 0);
    // A group has no page of its own, so selecting it has to move the selection to another node.
    auto* group = f->AddNode(nullptr, "Appearance", nullptr);
    auto* nodeColors = f->AddNode(group, "Colors", colors, 55);
    f->AddNode(group, "Fonts", fonts, 0);
    f = std::unique_ptr<TCustomOptionsForm>(f.release());
    f->show();
    EXPECT_EQ(f->tvPages->currentItem(), nodeGeneral) << "the first node is selected when shown";
    EXPECT_EQ(f->txPageTitle->text(), "General");
    // Tag is 1 on a page once it has been selected.
    EXPECT_EQ(general->property("Tag").toInt(), 1);
    EXPECT_EQ(f->HelpContext(), 0);
    // Coming from above onto the group: its first page.
    f->tvPages->setCurrentItem(group);
    EXPECT_EQ(f->tvPages->currentItem(), nodeColors);
    EXPECT_EQ(f->ActivePage(), colors);
    EXPECT_EQ(f->txPageTitle->text(), "Appearance :: Colors");
    EXPECT_EQ(f->HelpContext(), 55);
    // Moving up from the first page onto the group: the node above the group.
    f->tvPages->setCurrentItem(group);
    // The same call as before now goes the other way, because the selection came from Colors, the
    // group's first page, and not from above the group.
    EXPECT_EQ(f->tvPages->currentItem(), nodeGeneral);
    f->SelectPage(fonts);
    EXPECT_EQ(f->ActivePage(), fonts);
    EXPECT_EQ(fonts->property("Tag").toInt(), 1);
    // The tree never collapses.
    group->setExpanded(false);
    EXPECT_TRUE(group->isExpanded());
    EXPECT_EQ(f->windowTitle(), "Options");
    EXPECT_EQ(f->minimumSize(), QSize(500, 300));
}

// ---------------------------------------------------------------------------------------------

class TFakeClient : public IProgressClient
{
public:
    // Keeps the callback so that a test can report progress as a client would. It is empty again
    // once the event has been removed.
    void SetProgressEvent(TProgressEvent event) override { progress = std::move(event); }
    // Records each mode in order: 2 comes with showing the window, while a run that is never shown
    // leaves only 1.
    void SetPumpMode(int mode) override { modes.push_back(mode); }
    TProgressEvent progress;
    std::vector<int> modes;
};

struct Progress : ::testing::Test {
    // The clock is declared before the scope that refers to it, so it is destroyed after that
    // scope.
    vcl::TManualUiClock clock;
    vcl::TScopedUiClock scoped{clock};
    TFakeClient client;
    void TearDown() override
    {
        // The window is freed here while the client and the clock, members of this fixture, still
        // exist.
        FreeProgressWindow();
        test::ExpectAllDialogsAnswered();
    }
};

TEST_F(Progress, AShortOperationIsNeverShown)
{
    QWidget main;
    main.show();
    auto& p = StartProgress("Uploading", &client, 1000);
    ASSERT_TRUE(client.progress);
    // The second argument tells how the number is used: 0 adds it to the position, 1 sets the
    // position and 2 sets the total. Here 500 is set, then 100 added, and 600 of 1000 gives 60.0%.
    client.progress("file.txt", 1, 500);
    // One millisecond short of the 3000 after which the window shows.
    clock.Advance(2999);
    client.progress("file.txt", 0, 100);
    EXPECT_FALSE(p.isVisible());
    EXPECT_EQ(p.txPercent->text(), "60.0%");
    p.Finish();
    EXPECT_FALSE(p.isVisible());
    EXPECT_TRUE(main.isEnabled());
    EXPECT_FALSE(client.progress) << "the progress event is removed";
    EXPECT_EQ(client.modes, std::vector<int>{1});
}

TEST_F(Progress, ShownAfterTheDelayBlockingTheOtherWindows)
{
    QWidget main;
    main.show();
    auto& p = StartProgress("Downloading", &client, 200);
    EXPECT_EQ(p.windowTitle(), " Downloading");
    clock.Advance(3000);
    p.SetPosition(50);
    EXPECT_TRUE(p.isVisible());
    EXPECT_FALSE(main.isEnabled());
    EXPECT_EQ(client.modes, std::vector<int>{2}) << "Cancel must work while a call runs";
    // 50 of 200 is 25 percent.
    EXPECT_EQ(p.ProgressBar->value(), 25);
    p.Finish();
    EXPECT_TRUE(main.isEnabled());
    // A position of -1 marks a window with no operation running.
    EXPECT_EQ(p.Position, -1);
    // A negative delay never shows it by itself.
    auto& q = StartProgress("Quiet", &client, 10);
    q.ShowDelay = -1;
    clock.Advance(100000);
    q.SetPosition(5);
    EXPECT_FALSE(q.isVisible());
    q.Finish();
}

TEST_F(Progress, PercentagesAtZeroTotalAndBeyondTheEnd)
{
    // A total of 0 must not be divided by; it reads as 0.0% whatever the position.
    auto& p = StartProgress("Zero", &client, 0);
    p.SetPosition(10);
    EXPECT_EQ(p.txPercent->text(), "0.0%");
    EXPECT_EQ(p.ProgressBar->value(), 0);
    p.Finish();
    auto& q = StartProgress("Over", &client, -5);
    EXPECT_EQ(q.Total, 0) << "a negative total counts as 0";
    client.progress("", 2, 100);
    // 250 of 100 is cut to 100.0% on display. The next report sets the position to 1, which reads
    // 1.0%, so passing the end does not stick.
    client.progress("", 1, 250);
    EXPECT_EQ(q.txPercent->text(), "100.0%");
    EXPECT_EQ(q.ProgressBar->value(), 100);
    client.progress("", 1, 1);
    EXPECT_EQ(q.txPercent->text(), "1.0%");
    q.Finish();
}

TEST_F(Progress, CancelEndsTheOperationAtTheNextReport)
{
    auto& p = StartProgress("Long", &client, 100);
    clock.Advance(3000);
    client.progress("step 1", 0, 10);
    ASSERT_TRUE(p.isVisible());
    EXPECT_EQ(p.txStep->property("FullText").toString(), "step 1");
    // The click only disables the button. The operation ends at the client's next report, which
    // finishes the window and then throws out of the client's callback.
    QTest::mouseClick(p.btCancel, Qt::LeftButton);
    EXPECT_FALSE(p.btCancel->isEnabled());
    try {
        client.progress("step 2", 0, 10);
        FAIL() << "no cancel";
    } catch (const ECanceledByUser& e) {
        EXPECT_EQ(e.Message(), "Canceled by the user.");
    }
    EXPECT_FALSE(p.isVisible()) << "finished before the exception";
    EXPECT_EQ(p.Position, -1);
    // Reports outside StartProgress .. Finish.
    try {
        p.ClientProgress("late", 0, 1);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Progress window is not inited.");
    }
}

TEST_F(Progress, FixedStepTextAndTheActiveClient)
{
    SetActiveProgressClient(&client);
    // With no client given, the window takes the active one.
    auto& p = StartProgress("Active", nullptr, 10);
    EXPECT_EQ(p.Client, &client);
    p.SetStepText("Fixed");
    p.FixedStepText = true;
    // With the text fixed, a report's step name no longer replaces it.
    client.progress("ignored", 0, 1);
    EXPECT_EQ(p.txStep->property("FullText").toString(), "Fixed");
    p.Finish();
    // The active client is global and would otherwise still point to this fixture's client after
    // the test.
    SetActiveProgressClient(nullptr);
}

// ---------------------------------------------------------------------------------------------

TEST(EditTextForm, RemembersItsPositionAndReturnsTheText)
{
    // The store outlives both forms, so the second can read what the first has saved.
    TMemorySettings store;
    {
        auto f = vcl::CreateForm<TEditTextForm>(nullptr, &store);
        EXPECT_EQ(f->HelpContext(), 90);
        EXPECT_TRUE(f->IsSizeable());
        f->setGeometry(40, 50, 500, 350);
        f->edText->setPlainText("line 1\nline 2");
        vcl::TModalSeam::AnswerNext(
            [](QDialog& d) { QTest::mouseClick(d.findChild<QPushButton*>("btOk"), Qt::LeftButton); });
        EXPECT_EQ(f->ShowModal(), QDialog::Accepted);
        EXPECT_EQ(f->edText->toPlainText(), "line 1\nline 2");
        f->setGeometry(40, 50, 500, 350);
    }
    store.OpenSection("EditTextForm");
    EXPECT_EQ(ReadSectionInteger(store.Section(), "Width", 0), 500);
    auto g = vcl::CreateForm<TEditTextForm>(nullptr, &store);
    // The geometry is restored when the form is created, before it is shown.
    EXPECT_EQ(g->geometry(), QRect(40, 50, 500, 350));
    test::ExpectAllDialogsAnswered();
}

} // namespace
} // namespace kastelo
