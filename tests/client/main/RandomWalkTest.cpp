// A seeded random walk over the logged-on main window, its dialogs and the record editor, against
// the stand-in's sample as a separate process: keys, clicks, pop-up menus and commands as a user
// could give them. It fails on any exception that reaches the form layer's barrier; a crash or a
// sanitizer report ends the process, and the printed seed replays the walk.
//   KASTELO_WALK_SEED=<n>     replays one seed in the free walk
//   KASTELO_WALK_FREE=1       runs the free walk with a new seed (it is skipped otherwise, so
//                             that a run of the suite walks the same seeds every time)
//   KASTELO_WALK_SECONDS=<n>  how long the free walk runs (default 60)
//   KASTELO_WALK_TRACE=1      prints every step
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <random>
#include <sstream>

#include "client/editor/AddRecord.h"
#include "client/forms/DBSpinEdit.h"
#include "client/grid/DBDataGrid.h"
#include "core/ui/MsgForm.h"
#include "platform/vcl/Application.h"
#include "platform/vcl/Desktop.h"
#include "tests/client/main/MainWindowFixture.h"
#include "tests/support/QtTestApp.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace kastelo::test
{
namespace
{

using vcl::TModalSeam;

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Commands the walk leaves out: they end the program, hide its window, or start other programs
// and printers outside the test's reach.
bool LeftOut(const std::string& name)
{
    static const char* const names[] = {
        "acExit",       "acHideApp",      "acShowApp",         "acPrint",
        "acPrintSetup", "acPrintPreview", "acPortableVersion", "acQuickPortableVersion"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

class RandomWalk;
RandomWalk* dying = nullptr;
void PrintLastSteps();

// A crash ends the process before the test can report: the last steps go to stderr first.
extern "C" void OnFatalSignal(int sig)
{
    std::fprintf(stderr, "random walk: fatal signal %d\n", sig);
    PrintLastSteps();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

class RandomWalk : public MainWindowFixture
{
    friend void PrintLastSteps();

protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        if (HasFatalFailure()) return;
        dying = this;
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_set_death_callback([] {
            std::fprintf(stderr, "random walk: fatal sanitizer report\n");
            PrintLastSteps();
        });
#endif
        for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE})
            std::signal(sig, OnFatalSignal);
        vcl::SetDesktopOpenHandler([this](const QUrl& u) {
            Note("opened " + u.toString().toStdString());
            return true;
        });
        vcl::SetProgramStartHandler([this](const std::vector<std::string>& a) {
            Note("started " + (a.empty() ? std::string() : a.front()));
        });
        // The program's own windows, as the program installs them (the record editor among them).
        TMainForm::InstallWindows();
        // An exception that reaches the top is a fault of the walked code.
        testHandler_ = vcl::TApplication::SetExceptionHandler([this](std::exception_ptr e) {
            reached_.push_back("step " + std::to_string(step_) + " (" + last_ + "): " + ExceptionMessage(e));
            std::fprintf(stderr, "random walk: exception reached the top at %s\n", reached_.back().c_str());
        });
        // Pop-up menus and dialogs nobody answers are closed by the walk's watchdog; it runs in
        // every nested loop, so nothing waits for a hand that never comes.
        watchdog_.setInterval(50);
        QObject::connect(&watchdog_, &QTimer::timeout, &watchdog_, [this] { Watch(); });
        watchdog_.start();
        ASSERT_NO_FATAL_FAILURE(LogOnAs("alice", "alice-pass"));
    }
    void TearDown() override
    {
        for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE})
            std::signal(sig, SIG_DFL);
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_set_death_callback(nullptr);
#endif
        dying = nullptr;
        watchdog_.stop();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
        vcl::TApplication::SetExceptionHandler(testHandler_);
        vcl::SetDesktopOpenHandler(nullptr);
        vcl::SetProgramStartHandler(nullptr);
        TfrmRecords::RecordEditor() = nullptr;
        TMainForm::ConnectionsFactory() = nullptr;
        TMainForm::ColumnsSetup() = nullptr;
        TMainForm::ExtractFilesDialog() = nullptr;
        // Dialogs closed by the walk's own hand or the watchdog are part of the walk.
        TModalSeam::Reset();
        MainWindowFixture::TearDown();
    }

    // Runs the walk from Seed for MaxSteps steps or Seconds, whichever ends first.
    void Walk(uint64_t Seed, int MaxSteps, int Seconds)
    {
        std::cout << "random walk seed " << Seed << " (replay: KASTELO_WALK_SEED=" << Seed << ")"
                  << std::endl;
        rng_.seed(Seed);
        seed_ = Seed;
        trace_ = !Env("KASTELO_WALK_TRACE").empty();
        QElapsedTimer clock;
        clock.start();
        for (step_ = 1; step_ <= MaxSteps && clock.elapsed() < Seconds * 1000LL; ++step_) {
            TopUpAnswers();
            Step();
            if (HasFatalFailure()) break;
        }
        std::cout << "random walk: " << step_ - 1 << " steps, " << dialogs_ << " dialogs" << std::endl;
        std::ostringstream tail;
        for (const auto& s : history_)
            tail << "  " << s << "\n";
        EXPECT_TRUE(reached_.empty())
            << "seed " << Seed << ": " << reached_.size()
            << " exception(s) reached the top, the first: " << reached_.front() << "\nlast steps:\n"
            << tail.str();
    }

    // The exceptions that reached the top, one a line.
    std::string Reached() const
    {
        std::string r;
        for (const auto& s : reached_)
            r += s + "\n";
        return r;
    }

private:
    int Pick(int n)
    {
        return std::uniform_int_distribution<int>(0, n - 1)(rng_);
    }
    bool Chance(int percent)
    {
        return Pick(100) < percent;
    }

    void Note(const std::string& s)
    {
        last_ = s;
        history_.push_back(std::to_string(step_) + ": " + s);
        if (history_.size() > 30) history_.pop_front();
        if (trace_) std::fprintf(stderr, "walk %d: %s\n", step_, s.c_str());
    }

    // Every dialog that opens gets the walk's hand; one more waits for a dialog opened inside.
    void TopUpAnswers()
    {
        while (TModalSeam::Pending() < 2)
            TModalSeam::AnswerNext([this](QDialog& d) { InDialog(d); });
    }

    void Watch()
    {
        if (QWidget* p = QApplication::activePopupWidget()) {
            // A pop-up menu: the walk takes one of its commands or closes it.
            if (auto* m = qobject_cast<QMenu*>(p); m && !inMenu_ && Chance(50)) {
                std::vector<QAction*> items;
                for (QAction* a : m->actions())
                    if (a->isEnabled() && a->isVisible() && !a->isSeparator() && !a->menu() &&
                        !LeftOut(a->objectName().toStdString()))
                        items.push_back(a);
                if (!items.empty()) {
                    QAction* a = items[static_cast<size_t>(Pick(static_cast<int>(items.size())))];
                    Note("menu item " + a->text().toStdString());
                    inMenu_ = true;
                    struct TOut {
                        bool& b;
                        ~TOut() { b = false; }
                    } out{inMenu_};
                    const QRect r = m->actionGeometry(a);
                    if (r.isValid()) {
                        QTest::mouseClick(m, Qt::LeftButton, {}, r.center());
                        return;
                    }
                }
            }
            p->close();
            return;
        }
        // A modal window the seam does not know (none should exist) or one left open too long.
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != watchedModal_) {
            watchedModal_ = modal;
            watchedTicks_ = 0;
        } else if (modal && ++watchedTicks_ > 200) {
            Note("watchdog closes " + modal->objectName().toStdString());
            if (auto* d = qobject_cast<QDialog*>(modal))
                d->reject();
            else
                modal->close();
        }
    }

    // The walk's hand in a dialog: a few keys, clicks and texts, then OK or Cancel.
    void InDialog(QDialog& d)
    {
        ++dialogs_;
        std::string text;
        if (auto* t = d.findChild<QPlainTextEdit*>("MsgText"))
            text = " " + t->toPlainText().left(120).toStdString();
        Note("dialog " + d.objectName().toStdString() + " '" + d.windowTitle().toStdString() + "'" + text);
        QPointer<QDialog> guard(&d);
        const int moves = Pick(7);
        for (int i = 0; i < moves && guard && guard->isVisible(); ++i) {
            TopUpAnswers();
            DialogMove(d);
            QCoreApplication::processEvents();
        }
        if (!guard || !guard->isVisible()) return;
        std::vector<QAbstractButton*> finish;
        for (auto* b : d.findChildren<QAbstractButton*>()) {
            const QString t = b->text().remove('&');
            if (b->isVisible() && b->isEnabled() &&
                (t == "OK" || t == "Yes" || t == "No" || t == "Cancel" || t == "Close" || t == "Save"))
                finish.push_back(b);
        }
        if (!finish.empty() && Chance(70)) {
            QAbstractButton* b = finish[static_cast<size_t>(Pick(static_cast<int>(finish.size())))];
            Note("dialog button " + b->text().toStdString() + " of " + d.objectName().toStdString());
            QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(b->width() / 2, b->height() / 2));
        } else {
            Note("dialog Escape");
            QTest::keyClick(&d, Qt::Key_Escape);
        }
        QCoreApplication::processEvents();
        if (guard && guard->isVisible()) {
            Note("dialog rejected");
            guard->reject();
        }
    }

    void DialogMove(QDialog& d)
    {
        std::vector<QWidget*> widgets;
        for (auto* w : d.findChildren<QWidget*>())
            if (w->isVisible() && w->isEnabled() && w->focusPolicy() != Qt::NoFocus) widgets.push_back(w);
        switch (Pick(4)) {
        case 0: { // a click on one of its controls (not the closing buttons: those end the dialog)
            if (widgets.empty()) return;
            QWidget* w = widgets[static_cast<size_t>(Pick(static_cast<int>(widgets.size())))];
            Note("dialog click " + std::string(w->metaObject()->className()) + " " +
                 w->objectName().toStdString());
            QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
            break;
        }
        case 1: { // text typed into an edit
            std::vector<QWidget*> edits;
            for (auto* w : widgets)
                if (qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
                    qobject_cast<QAbstractSpinBox*>(w))
                    edits.push_back(w);
            if (edits.empty()) return;
            QWidget* w = edits[static_cast<size_t>(Pick(static_cast<int>(edits.size())))];
            static const char* const texts[] = {
                "Team DB", "x",  "12", "-3",         "Alice's secret", "https://mine.example",
                "%s %d",   "  ", "0",  "99999999999"};
            const char* t = texts[Pick(static_cast<int>(std::size(texts)))];
            Note("dialog types '" + std::string(t) + "' into " + w->objectName().toStdString());
            w->setFocus();
            QTest::keyClicks(w, t);
            break;
        }
        default: { // a key to the focused control
            QWidget* f = QApplication::focusWidget();
            if (!f || !d.isAncestorOf(f)) f = &d;
            static const Qt::Key keys[] = {Qt::Key_Tab,       Qt::Key_Backtab, Qt::Key_Down, Qt::Key_Up,
                                           Qt::Key_Space,     Qt::Key_Home,    Qt::Key_End,  Qt::Key_Delete,
                                           Qt::Key_Backspace, Qt::Key_F2,      Qt::Key_A};
            const Qt::Key k = keys[Pick(static_cast<int>(std::size(keys)))];
            Note("dialog key " + QKeySequence(k).toString().toStdString());
            QTest::keyClick(f, k);
            break;
        }
        }
    }

    void Step()
    {
        if (form->pages->currentWidget() != form->pgMain) {
            // Logged off (by a command or by the server): the user logs on again.
            Note("log on again");
            auto* e = form->frmLogon->edUserName;
            if (!e->isVisible() || !e->isEnabled()) {
                QCoreApplication::processEvents();
                return;
            }
            e->setFocus();
            e->selectAll();
            QTest::keyClicks(e, "alice");
            form->frmLogon->edPassword->setFocus();
            form->frmLogon->edPassword->selectAll();
            QTest::keyClicks(form->frmLogon->edPassword, "alice-pass");
            QTest::keyClick(form->frmLogon->edPassword, Qt::Key_Return);
            return;
        }
        switch (Pick(10)) {
        case 0:
        case 1:
            ClickNode();
            break;
        case 2:
        case 3:
            ClickGrid();
            break;
        case 4:
        case 5:
            Key();
            break;
        case 6:
        case 7:
            Command();
            break;
        case 8:
            ContextMenu();
            break;
        default:
            Note("idle");
            WaitForIdle(*form, 1);
            break;
        }
        QCoreApplication::processEvents();
    }

    void ClickNode()
    {
        QTreeWidget* t = Tree();
        std::vector<QTreeWidgetItem*> shown;
        for (QTreeWidgetItemIterator it(t); *it; ++it)
            if (!(*it)->isHidden() && (!(*it)->parent() || (*it)->parent()->isExpanded()))
                shown.push_back(*it);
        if (shown.empty()) return;
        QTreeWidgetItem* n = shown[static_cast<size_t>(Pick(static_cast<int>(shown.size())))];
        Note("click node " + n->text(0).toStdString());
        QApplication::setActiveWindow(form.get());
        t->scrollToItem(n);
        const QRect r = t->visualItemRect(n);
        if (!r.isValid()) return;
        if (Chance(15))
            QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, r.center());
        else
            QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, r.center());
    }

    void ClickGrid()
    {
        TDBDataGrid* g = form->frmRecords->gRecords;
        if (!g->isVisible()) return;
        QWidget* v = g->viewport();
        const QPoint p(Pick(std::max(1, v->width())), Pick(std::max(1, std::min(v->height(), 200))));
        QApplication::setActiveWindow(form.get());
        if (Chance(25)) {
            Note("double click grid at " + std::to_string(p.x()) + "," + std::to_string(p.y()));
            QTest::mouseDClick(v, Qt::LeftButton, {}, p);
        } else {
            const Qt::KeyboardModifiers mods = Chance(20) ? Qt::ControlModifier : Qt::NoModifier;
            Note("click grid at " + std::to_string(p.x()) + "," + std::to_string(p.y()));
            QTest::mouseClick(v, Qt::LeftButton, mods, p);
        }
    }

    void Key()
    {
        static const Qt::Key keys[] = {Qt::Key_Down,   Qt::Key_Up,       Qt::Key_PageDown, Qt::Key_PageUp,
                                       Qt::Key_Home,   Qt::Key_End,      Qt::Key_Tab,      Qt::Key_Return,
                                       Qt::Key_Escape, Qt::Key_F5,       Qt::Key_Insert,   Qt::Key_F2,
                                       Qt::Key_Left,   Qt::Key_Right,    Qt::Key_Space,    Qt::Key_W,
                                       Qt::Key_Delete, Qt::Key_Backspace};
        const Qt::Key k = keys[Pick(static_cast<int>(std::size(keys)))];
        Qt::KeyboardModifiers mods;
        if (Chance(10)) mods |= Qt::ControlModifier;
        if (Chance(10)) mods |= Qt::ShiftModifier;
        QApplication::setActiveWindow(form.get());
        QWidget* f = QApplication::focusWidget();
        if (!f || f->window() != form.get())
            f = Chance(50) ? static_cast<QWidget*>(Tree()) : form->frmRecords->gRecords;
        Note("key " + QKeySequence(k | mods).toString().toStdString() + " to " +
             f->objectName().toStdString());
        QTest::keyClick(f, k, mods);
    }

    void Command()
    {
        form->Actions.UpdateAll();
        std::vector<vcl::TAction*> ready;
        for (const auto& a : form->Actions.Items())
            if (a->Enabled() && a->Visible() && !LeftOut(a->Name())) ready.push_back(a.get());
        if (ready.empty()) return;
        vcl::TAction* a = ready[static_cast<size_t>(Pick(static_cast<int>(ready.size())))];
        Note("command " + a->Name());
        // As the menu item does: the action is triggered from the event loop.
        QTimer::singleShot(0, a->Action(), [a] { a->Action()->trigger(); });
        QCoreApplication::processEvents();
    }

    void ContextMenu()
    {
        QWidget* w = Chance(50) ? static_cast<QWidget*>(Tree()) : form->frmRecords->gRecords;
        if (!w->isVisible()) return;
        Note("context menu on " + w->objectName().toStdString());
        QApplication::setActiveWindow(form.get());
        w->setFocus();
        QPoint p(w->width() / 3, 10 + Pick(std::max(1, std::min(w->height() - 10, 150))));
        if (auto* t = qobject_cast<QTreeWidget*>(w); t && t->currentItem())
            p = t->visualItemRect(t->currentItem()).center();
        emit w->customContextMenuRequested(p);
        QCoreApplication::processEvents();
    }

    vcl::TApplication::TExceptionHandler testHandler_;
    std::mt19937_64 rng_;
    QTimer watchdog_;
    QWidget* watchedModal_ = nullptr;
    int watchedTicks_ = 0;
    bool inMenu_ = false;
    bool trace_ = false;
    uint64_t seed_ = 0;
    int step_ = 0;
    int dialogs_ = 0;
    std::string last_;
    std::deque<std::string> history_;
    std::vector<std::string> reached_;
};

void PrintLastSteps()
{
    if (!dying) return;
    std::fprintf(stderr, "random walk: seed %llu, step %d, last steps:\n",
                 static_cast<unsigned long long>(dying->seed_), dying->step_);
    for (const auto& s : dying->history_)
        std::fprintf(stderr, "  %s\n", s.c_str());
}

// Seeds whose walks found faults. The walk's timers make a replay close to, not exactly, the
// walk that found the fault, so each runs for the time it took then.
//   23: heap-use-after-free of the record editor's fields after the folder selection timer
//       reloaded the records under the open editor (about 50 s); later, under load, the ids of
//       a tree node read after the editor closed, the node freed by "Delete database" given
//       while the editor was open.
//   122278925949086: a crash (the build without sanitizers) when Tab reached a folder name's
//       editor while the error box of a refused rename of it was open: the inner close freed
//       the editor that the outer close then used.
TEST_F(RandomWalk, SeedsThatFoundFaults)
{
    struct TSeed {
        uint64_t seed;
        int seconds;
    };
    const TSeed seeds[] = {{23, 60}, {122278925949086, 60}};
    for (const auto& s : seeds) {
        SCOPED_TRACE(s.seed);
        Walk(s.seed, 1 << 30, s.seconds);
    }
}

TEST_F(RandomWalk, FreeWalk)
{
    const std::string fixed = Env("KASTELO_WALK_SEED");
    if (fixed.empty() && Env("KASTELO_WALK_FREE").empty())
        GTEST_SKIP() << "a walk with a new seed runs with KASTELO_WALK_FREE=1";
    const uint64_t seed =
        fixed.empty() ? static_cast<uint64_t>(std::random_device{}()) << 16 ^
                            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())
                      : std::stoull(fixed);
    const std::string secs = Env("KASTELO_WALK_SECONDS");
    Walk(seed, 1 << 30, secs.empty() ? 60 : std::stoi(secs));
}

// The path of a reported crash: a new record with the generator button pressed, F5, then a new
// database "Team DB" confirmed with Enter. Nothing may reach the top, the database is there and
// the window still answers.
TEST_F(RandomWalk, ANewRecordThenRefreshThenANewDatabaseEndsWithoutAFault)
{
    ASSERT_NE(Find("Main database"), nullptr);
    Find("Main database")->setExpanded(true);
    ASSERT_NO_FATAL_FAILURE(Click(Find("Web accounts")));
    bool edited = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto& f = dynamic_cast<TAddRecordForm&>(d);
        auto* title = qobject_cast<QLineEdit*>(f.TitleEditor());
        QLineEdit* password = nullptr; // the protected field's edit
        for (auto* e : d.findChildren<QLineEdit*>())
            if (e->echoMode() != QLineEdit::Normal && !password) password = e;
        ASSERT_NE(title, nullptr);
        ASSERT_NE(password, nullptr);
        title->setFocus();
        QTest::keyClicks(title, "Mail at home");
        QPushButton* generate = nullptr;
        for (auto* b : d.findChildren<QPushButton*>())
            if (b->text() == "..." && b->isVisible()) generate = b;
        ASSERT_NE(generate, nullptr);
        // The generator dialog, where there is one, is left with Cancel.
        vcl::TModalSeam::AnswerNext([](QDialog& g) { g.reject(); });
        QTest::mouseClick(generate, Qt::LeftButton);
        password->setFocus();
        QTest::keyClicks(password, "Alice's secret");
        ClickButton(d, "OK");
        edited = true;
    });
    Activate();
    form->frmRecords->gRecords->setFocus();
    test::WaitForIdle(*form);
    QTest::keyClick(form->frmRecords->gRecords, Qt::Key_Insert);
    ASSERT_TRUE(edited);
    vcl::TModalSeam::Reset(); // the generator's answer stays unused while the button does nothing
    test::WaitForIdle(*form);
    Activate();
    QTest::keyClick(Tree(), Qt::Key_F5);
    test::WaitForIdle(*form);
    vcl::TModalSeam::AnswerNext([](QDialog& d) {
        auto* name = d.findChild<QLineEdit*>("edDbName");
        ASSERT_NE(name, nullptr);
        name->setFocus();
        QTest::keyClicks(name, "Team DB");
        QTest::keyClick(name, Qt::Key_Return);
    });
    Choose(form->miDatabase, form->acNewDatabase);
    test::WaitForIdle(*form);
    EXPECT_EQ(Reached(), "") << "an exception reached the top";
    EXPECT_NE(Find("Team DB"), nullptr);
    ASSERT_NO_FATAL_FAILURE(Click(Find("Web accounts")));
    EXPECT_EQ(form->frmRecords->CurrentFolderId, Find("Web accounts")->D.FolderId);
}

// The record editor stays open on a Web accounts record while the folder selection timer loads
// another folder, which frees the fields the editor's controls are linked to; typing into the
// number field afterwards must find no freed field.
TEST_F(RandomWalk, TheRecordEditorSurvivesAReloadOfItsFolder)
{
    Find("Main database")->setExpanded(true);
    ASSERT_NO_FATAL_FAILURE(Click(Find("Web accounts")));
    auto& ds = form->frmRecords->cdsRecords;
    ASSERT_GT(ds.RecordCount(), 0);
    TFolderNode* servers = Find("Servers");
    ASSERT_NE(servers, nullptr);
    const std::string web = Find("Web accounts")->D.FolderId;
    bool edited = false;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        auto* numberEdit = d.findChild<TDBSpinEdit*>();
        ASSERT_NE(numberEdit, nullptr) << "the PIN field has its number edit";
        // The selection moves to Servers and its timer fires while the editor is open: the
        // reload waits for the editor.
        Tree()->setCurrentItem(servers);
        QTimer* timer = form->frmFolders->FoldersSelectionTimer;
        timer->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !timer->isActive(); }));
        EXPECT_EQ(form->frmRecords->CurrentFolderId, web);
        QPointer<TDBSpinEdit> guard(numberEdit);
        ASSERT_TRUE(guard);
        numberEdit->setFocus();
        numberEdit->selectAll();
        QTest::keyClicks(numberEdit, "42");
        QTest::keyClick(numberEdit, Qt::Key_Up);
        EXPECT_EQ(numberEdit->text(), "43");
        ClickButton(d, "Cancel");
        edited = true;
    });
    form->acEditRecord->Execute();
    EXPECT_TRUE(edited);
    test::WaitForIdle(*form);
    EXPECT_EQ(Reached(), "");
    EXPECT_EQ(form->frmRecords->CurrentFolderId, servers->D.FolderId)
        << "the reload ran once the editor closed";
    ASSERT_NO_FATAL_FAILURE(Click(Find("Web accounts")));
    EXPECT_GT(ds.RecordCount(), 0);
}

// A command given right after a click on another folder, before the selection timer has loaded
// it, acts on the folder the user selected: the editor opens on its records with its fields.
TEST_F(RandomWalk, EditingRightAfterAFolderClickUsesTheClickedFolder)
{
    Find("Main database")->setExpanded(true);
    Find("Archive")->setExpanded(true);
    ASSERT_NO_FATAL_FAILURE(Click(Find("Old accounts")));
    ASSERT_GT(form->frmRecords->cdsRecords.RecordCount(), 0);
    TFolderNode* web = Find("Web accounts");
    Activate();
    Tree()->scrollToItem(web);
    QTest::mouseClick(Tree()->viewport(), Qt::LeftButton, {}, Tree()->visualItemRect(web).center());
    ASSERT_TRUE(form->frmFolders->FoldersSelectionTimer->isActive()) << "the folder is not loaded yet";
    std::string title, error;
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        if (auto* f = dynamic_cast<TAddRecordForm*>(&d)) {
            if (auto* t = qobject_cast<QLineEdit*>(f->TitleEditor())) title = t->text().toStdString();
            ClickButton(d, "Cancel");
        } else {
            error = MessageText(d);
            d.reject();
        }
    });
    form->acEditRecord->Execute();
    EXPECT_EQ(error, "");
    EXPECT_EQ(form->frmRecords->CurrentFolderId, web->D.FolderId);
    auto& ds = form->frmRecords->cdsRecords;
    ds.First();
    EXPECT_EQ(title, ds.FieldByName("record_title").AsString())
        << "the editor showed the Web accounts record";
    EXPECT_EQ(Reached(), "");
}

// "Delete database" given while the record editor is open (its shortcut reaches the main window)
// frees the tree node the editor was opened for; closing the editor afterwards must not read it.
TEST_F(RandomWalk, ADatabaseDeletedWhileTheRecordEditorIsOpenLeavesNoFreedNodeBehind)
{
    Find("Main database")->setExpanded(true);
    ASSERT_NO_FATAL_FAILURE(Click(Find("Main database")));
    std::string first, second;
    bool edited = false;
    std::vector<std::string> after; // what the boxes after OK said
    // The editor again (a failed save keeps it open) is left with Cancel; a message with OK.
    auto later = [&](QDialog& d) {
        if (dynamic_cast<TAddRecordForm*>(&d)) {
            after.push_back("editor");
            ClickButton(d, "Cancel");
        } else {
            after.push_back(MessageText(d));
            d.accept();
        }
    };
    vcl::TModalSeam::AnswerNext([&](QDialog& d) {
        AnswerMessage(first, "Yes");
        AnswerMessage(second, "Yes");
        form->acDeleteDatabase->Execute();
        for (int i = 0; i < 3; ++i)
            vcl::TModalSeam::AnswerNext(later);
        auto* title = qobject_cast<QLineEdit*>(dynamic_cast<TAddRecordForm&>(d).TitleEditor());
        if (title) QTest::keyClicks(title, "Orphan");
        ClickButton(d, "OK");
        edited = true;
    });
    form->acNewRecord->Execute();
    ASSERT_TRUE(edited);
    test::WaitForIdle(*form);
    vcl::TModalSeam::Reset(); // the answers the flow did not need
    EXPECT_NE(first.find("Main database"), std::string::npos) << first;
    EXPECT_EQ(Find("Main database"), nullptr) << "the database is gone";
    EXPECT_EQ(Reached(), "");
}

} // namespace
} // namespace kastelo::test
