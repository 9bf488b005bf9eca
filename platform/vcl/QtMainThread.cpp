/*
 * Connects the work queue of the main thread with Qt's event loop. Enqueue and PostQuit put their
 * entry in the queue and post an event to this object, whose arrival leads to Dispatch. During a
 * pmPaint pump an application-wide filter stores user input, only synchronised work runs, and the
 * rest is put off to a later dispatch event. The counters holding_ and suspended_ decide which of
 * the two applies.
 */
#include "platform/vcl/QtMainThread.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include "platform/rtl/Clock.h"

namespace kastelo::vcl
{
namespace
{

const QEvent::Type kDispatchEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

} // namespace

TQtMainThread::TQtMainThread()
{
    // Events posted to this object are handled in the thread it belongs to, so it has to live in
    // the application's thread wherever it was constructed.
    if (QCoreApplication::instance()) moveToThread(QCoreApplication::instance()->thread());
}

TQtMainThread::~TQtMainThread()
{
    if (holding_ > 0 && QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
}

bool TQtMainThread::IsUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
        return true;
    default:
        return false;
    }
}

void TQtMainThread::Wake()
{
    // Called after the queue has the entry, so the dispatch event finds it. Without an application
    // the entry just stays in the queue.
    if (auto* app = QCoreApplication::instance()) {
        QCoreApplication::postEvent(this, new QEvent(kDispatchEvent));
        if (auto* d = QAbstractEventDispatcher::instance(app->thread())) d->wakeUp();
    }
}

void TQtMainThread::Enqueue(std::function<void()> Fn, bool Sync)
{
    queue_.Enqueue(std::move(Fn), Sync);
    Wake();
}

void TQtMainThread::PostQuit()
{
    queue_.PostQuit();
    Wake();
}

void TQtMainThread::RunSync()
{
    // While this is raised, a nested loop opened by the work, such as a dialog, gets its input and
    // posted work normally.
    ++suspended_;
    struct TResume {
        int& n;
        ~TResume() { --n; }
    } resume{suspended_};
    queue_.ProcessMessages(pmPaint);
}

void TQtMainThread::ReleaseHeld()
{
    // Delivered in the order they arrived; a receiver gone meanwhile loses its event.
    std::vector<THeld> held;
    // Emptied first, because a delivered event can run code that holds or releases input again.
    held.swap(held_);
    for (auto& h : held)
        if (h.receiver) QCoreApplication::sendEvent(h.receiver, h.event.get());
}

void TQtMainThread::Dispatch()
{
    // Inside a wait only synchronised work may run; the flag makes the pump ask for another
    // dispatch.
    if (holding_ > 0 && suspended_ == 0) {
        RunSync();
        redispatch_ = true;
        return;
    }
    ReleaseHeld();
    // False from the queue means quit, which ends the innermost Run loop.
    if (!queue_.ProcessMessages(pmAll) && loop_) loop_->exit(0);
}

bool TQtMainThread::event(QEvent* e)
{
    if (e->type() == kDispatchEvent) {
        Dispatch();
        return true;
    }
    return QObject::event(e);
}

bool TQtMainThread::eventFilter(QObject* watched, QEvent* e)
{
    if (holding_ > 0 && suspended_ == 0 && IsUserInput(e->type())) {
        // Qt keeps ownership of the original event, so a copy is stored; returning true stops its
        // delivery now.
        held_.push_back({watched, std::unique_ptr<QEvent>(e->clone())});
        redispatch_ = true;
        return true;
    }
    return QObject::eventFilter(watched, e);
}

bool TQtMainThread::ProcessMessages(TPumpMode Mode)
{
    if (Mode == pmNone) return !queue_.QuitPending();
    if (Mode == pmAll) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        ReleaseHeld();
        return queue_.ProcessMessages(pmAll);
    }
    // Painting and synchronised work only.
    auto* app = QCoreApplication::instance();
    // Only the outermost pump installs the filter, and TEnd removes it when that one ends, also on
    // an exception.
    if (app && holding_++ == 0) app->installEventFilter(this);
    struct TEnd {
        TQtMainThread& self;
        QCoreApplication* app;
        ~TEnd()
        {
            if (app && --self.holding_ == 0) app->removeEventFilter(&self);
        }
    } end{*this, app};
    if (app)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::X11ExcludeTimers);
    RunSync();
    // Only the outermost pump asks, and by a posted event, because input is still held at this
    // point. If the next pump picks that event up, Dispatch sets redispatch_ and it is posted
    // again, until the wait is over.
    if (holding_ == 1 && (redispatch_ || queue_.PendingCount() > 0 || !held_.empty())) {
        redispatch_ = false;
        // Runs once the wait is over: the held input and the posted work.
        QCoreApplication::postEvent(this, new QEvent(kDispatchEvent));
    }
    return !queue_.QuitPending();
}

TMsgWaitResult TQtMainThread::MsgWait(TEvent& Event, uint32_t TimeoutMs)
{
    const uint64_t deadline = DeadlineAfter(TimeoutMs);
    // A wait of 100 ms sleeps 15 ms at a time and returns Input after each slice until the
    // deadline has passed.
    const uint32_t slice = TimeoutMs == INFINITE ? kPaintSliceMs : std::min(TimeoutMs, kPaintSliceMs);
    const TMsgWaitResult r = queue_.MsgWait(Event, slice);
    if (r != TMsgWaitResult::Timeout) return r;
    if (TimeoutMs != INFINITE && GetTickCount64() >= deadline) return TMsgWaitResult::Timeout;
    // Window events may be waiting (painting): the caller pumps and waits again.
    return TMsgWaitResult::Input;
}

void TQtMainThread::Run()
{
    QEventLoop loop;
    QEventLoop* outer = loop_;
    loop_ = &loop;
    // Skips the loop when a quit is already found in the queue. The quit is cleared afterwards, so
    // it ends this Run and not the outer one.
    if (queue_.ProcessMessages(pmAll)) loop.exec();
    loop_ = outer;
    queue_.ClearQuit();
}

} // namespace kastelo::vcl
