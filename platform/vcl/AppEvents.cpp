/*
 * Turns two Qt hooks into plain callbacks: the event dispatcher's aboutToBlock signal leads to
 * DoIdle(), and an event filter on the application object feeds OnMessage. The constructor sets up
 * both and skips a hook whose dispatcher or application does not exist yet, so the object has to
 * be created after the application object.
 */
#include "platform/vcl/AppEvents.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>

namespace kastelo::vcl
{

TApplicationEvents::TApplicationEvents(QObject* Parent) : QObject(Parent)
{
    if (auto* d = QAbstractEventDispatcher::instance())
        connect(d, &QAbstractEventDispatcher::aboutToBlock, this, [this] { DoIdle(); });
    if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

TApplicationEvents::~TApplicationEvents()
{
    if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

void TApplicationEvents::DoIdle()
{
    // A handler that runs a nested event loop brings aboutToBlock back here, and the flag turns
    // that call away.
    if (inIdle_ || !OnIdle) return;
    inIdle_ = true;
    // Clears the flag even when OnIdle throws; otherwise no later idle pass would run.
    struct TLeave {
        bool& Flag;
        ~TLeave() { Flag = false; }
    } leave{inIdle_};
    ++idleCount_;
    OnIdle();
    Q_EMIT Idled();
}

bool TApplicationEvents::eventFilter(QObject* Watched, QEvent* Event)
{
    if (OnMessage && OnMessage(Watched, Event)) return true;
    return QObject::eventFilter(Watched, Event);
}

bool IsUserActivityEvent(const QEvent* Event)
{
    switch (Event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
        return true;
    default:
        return false;
    }
}

} // namespace kastelo::vcl
