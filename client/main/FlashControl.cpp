/*
 * Moves the keyboard focus on and off a control, waiting in a small nested event loop between the
 * steps, so a call blocks its caller for about 150 ms: three pauses with the focus and two without
 * it.
 */
#include "client/main/FlashControl.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace kastelo
{

namespace
{

constexpr int FlashTimes = 3;
constexpr int FlashStepMs = 30;

// The pause between two steps; the window keeps painting meanwhile, input waits.
void Pause()
{
    QEventLoop loop;
    QTimer::singleShot(FlashStepMs, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

} // namespace

void FlashControl(QWidget* Control)
{
    if (!Control || !Control->isVisible()) return;
    // Guarded pointers, because the nested loop can run code that deletes either widget.
    QPointer<QWidget> control(Control);
    QPointer<QWidget> previous(QApplication::focusWidget());
    for (int i = 0; i < FlashTimes && control; ++i) {
        control->setFocus(Qt::OtherFocusReason);
        control->repaint();
        Pause();
        if (!control) break;
        if (QWidget* w = QApplication::focusWidget()) w->clearFocus();
        if (i < FlashTimes - 1) {
            control->repaint();
            Pause();
        }
    }
    if (previous) previous->setFocus(Qt::OtherFocusReason);
}

} // namespace kastelo
