// The form layer's exception barrier with the program's handler: whatever a slot, a timer or a
// posted call raises is shown in the error box, and the event loop goes on.
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/ui/MsgForm.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/MainThread.h"
#include "platform/vcl/ActionList.h"
#include "platform/vcl/Application.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/QtMainThread.h"
#include "tests/support/QtTestApp.h"

namespace kastelo
{
namespace
{

using vcl::TModalSeam;

// Runs each test with the program's own exception handler in place of the test application's. The
// answer queued by ExpectErrorBox runs later, inside the box's modal loop, and leaves what it saw
// in title and text for the test to compare.
class ExceptionBarrier : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(dynamic_cast<vcl::TApplication*>(QCoreApplication::instance()), nullptr);
        TMainThread::Install(&mainThread);
        // SetExceptionHandler returns the handler it replaces. That one is kept here for TearDown,
        // before the program's handler goes in.
        testHandler = vcl::TApplication::SetExceptionHandler(nullptr);
        InstallApplicationExceptionHandler();
    }
    void TearDown() override
    {
        vcl::TApplication::SetExceptionHandler(testHandler);
        TMainThread::Install(nullptr);
        test::ExpectAllDialogsAnswered();
    }
    // Answers the next box with its OK button and keeps the box's text and title.
    void ExpectErrorBox()
    {
        // The answer must be queued before the failing code runs, since the box is modal and the
        // test regains control only once it is closed.
        TModalSeam::AnswerNext([this](QDialog& d) {
            title = d.windowTitle().toStdString();
            if (auto* t = d.findChild<QPlainTextEdit*>("MsgText")) text = t->toPlainText().toStdString();
            // Qt keeps the mnemonic mark in a button's text, so "&OK" must lose its ampersand
            // before it is compared.
            for (auto* b : d.findChildren<QPushButton*>())
                if (b->text().remove('&') == "OK") {
                    QTest::mouseClick(b, Qt::LeftButton);
                    return;
                }
            ADD_FAILURE() << "the error box has no OK button";
            // Closing the box anyway lets the test end with a failure instead of hanging in the
            // modal loop.
            d.reject();
        });
    }

    vcl::TQtMainThread mainThread;
    vcl::TApplication::TExceptionHandler testHandler;
    std::string title, text;
};

// One way for an exception to reach the event loop, with the name that SCOPED_TRACE prints when it
// fails.
struct TRaise {
    const char* name;
    // Makes the event loop run code that raises Raise.
    std::function<void(QWidget& Window, std::function<void()> Raise)> arrange;
};

TEST_F(ExceptionBarrier, ShowsWhatLeavesASlotATimerOrAPostedCallAndTheLoopGoesOn)
{
    // Declared outside the loop because the menu command runs from the event loop after arrange
    // has returned, and its action must still exist then.
    std::unique_ptr<vcl::TActionList> actions;
    const TRaise ways[] = {
        {"guarded slot of a clicked button",
         [](QWidget& w, std::function<void()> raise) {
             auto* b = new QPushButton("Go", &w);
             b->resize(80, 24);
             b->show();
             QObject::connect(b, &QPushButton::clicked, b, vcl::Guarded([raise] { raise(); }));
             // The click is put off to the event loop, so the exception is raised there and not
             // inside arrange.
             QTimer::singleShot(0, &w, [b] { QTest::mouseClick(b, Qt::LeftButton); });
         }},
        {"command chosen from a menu",
         [&actions](QWidget& w, std::function<void()> raise) {
             actions = std::make_unique<vcl::TActionList>(&w);
             auto& a = actions->Add("acFail", "Fail");
             a.OnExecute = [raise](vcl::TAction&) { raise(); };
             auto* menu = new QMenu(&w);
             menu->addAction(a.Action());
             menu->popup(w.mapToGlobal(QPoint(10, 10)));
             // popup returns at once, so the timer can click the middle of the item while the menu
             // is open.
             QTimer::singleShot(0, menu, [menu, &a] {
                 QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a.Action()).center());
             });
         }},
        {"slot of a timer's signal",
         [](QWidget& w, std::function<void()> raise) {
             auto* t = new QTimer(&w);
             t->setSingleShot(true);
             QObject::connect(t, &QTimer::timeout, &w, [raise] { raise(); });
             t->start(0);
         }},
        {"timer", [](QWidget& w, std::function<void()> raise) { QTimer::singleShot(0, &w, raise); }},
        {"queued call",
         [](QWidget& w, std::function<void()> raise) {
             QMetaObject::invokeMethod(&w, raise, Qt::QueuedConnection);
         }},
        {"work posted to the main thread",
         [](QWidget&, std::function<void()> raise) { TMainThread::Post(raise); }},
        {"work queued from another thread",
         [](QWidget&, std::function<void()> raise) {
             // The main thread is blocked in join until Queue returns, so Queue must not wait for
             // the work to run.
             std::thread t([raise] { TMainThread::Queue(raise); });
             t.join();
         }},
    };
    // The program's own exception type and a standard one carry the same text, so one expectation
    // covers both.
    const std::function<void()> raisers[] = {
        [] { throw Exception("'Alice's secret' is not a valid integer value."); },
        [] { throw std::runtime_error("'Alice's secret' is not a valid integer value."); },
    };
    // Seven ways with two exceptions each give 14 runs, each with a new window.
    for (const auto& way : ways)
        for (const auto& raise : raisers) {
            SCOPED_TRACE(way.name);
            // Whatever the last run left is dropped, so a box that never opens cannot pass on old
            // text.
            actions.reset();
            title.clear();
            text.clear();
            QWidget window;
            window.resize(200, 100);
            window.show();
            // The count belongs to the application and goes on from run to run, so only the
            // difference is checked.
            const int before = vcl::TApplication::HandledCount();
            ExpectErrorBox();
            bool after = false;
            way.arrange(window, raise);
            // Work queued behind the failing one still runs: the loop went on.
            QTimer::singleShot(0, &window, [&] { after = true; });
            // Both must hold: the later timer has run and the queued answer has been used. Either
            // may come first.
            ASSERT_TRUE(QTest::qWaitFor([&] { return after && TModalSeam::Pending() == 0; }));
            EXPECT_EQ(title, "Error");
            EXPECT_EQ(text, "'Alice's secret' is not a valid integer value.");
            EXPECT_EQ(vcl::TApplication::HandledCount(), before + 1);
            test::ExpectAllDialogsAnswered();
        }
}

// An exception out of the handler's own box (raised by a timer that fires while the box is open)
// is shown too, and the first box is still answered.
TEST_F(ExceptionBarrier, AnExceptionWhileTheBoxIsOpenIsShownInTurn)
{
    QWidget window;
    window.show();
    std::vector<std::string> texts;
    // Used for both boxes. It records the text at the moment a box is answered, so the order in
    // texts is the order of closing.
    auto answer = [&texts](QDialog& d) {
        if (auto* t = d.findChild<QPlainTextEdit*>("MsgText"))
            texts.push_back(t->toPlainText().toStdString());
        d.accept();
    };
    // The first box stays open while this answer runs a nested event loop. The second box opens
    // and closes inside it, and only then is the first one recorded, which gives "second" before
    // "first".
    TModalSeam::AnswerNext([&](QDialog& d) {
        // The second failure arrives while this box is open.
        TModalSeam::AnswerNext(answer);
        QTimer::singleShot(0, &window, [] { throw Exception("second"); });
        // The answer now running no longer counts as pending, so zero means that the second box
        // has taken its own.
        ASSERT_TRUE(QTest::qWaitFor([] { return TModalSeam::Pending() == 0; }));
        answer(d);
    });
    QTimer::singleShot(0, &window, [] { throw Exception("first"); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return texts.size() == 2; }));
    EXPECT_EQ(texts, (std::vector<std::string>{"second", "first"}));
}

} // namespace
} // namespace kastelo
