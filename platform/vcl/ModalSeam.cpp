/*
 * Runs a dialog's modal loop and lets a queued handler act on the dialog from inside it. Exec
 * takes the first handler off the queue, schedules it with a zero timer that fires once exec runs
 * its event loop, and counts the nesting depth meanwhile. The queue, strict flag and list of
 * unanswered dialogs live in one shared state without a lock.
 */
#include "platform/vcl/ModalSeam.h"

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <deque>

namespace kastelo::vcl
{
namespace
{

struct TSeamState {
    std::deque<TModalHandler> handlers;
    bool strict = false;
    std::string unanswered;
    int depth = 0;
};

TSeamState& State()
{
    static TSeamState state;
    return state;
}

void NoteUnanswered(QDialog& dialog)
{
    auto& s = State();
    if (!s.unanswered.empty()) s.unanswered += ", ";
    const QString name = dialog.objectName().isEmpty() ? dialog.windowTitle() : dialog.objectName();
    s.unanswered += name.toStdString();
}

} // namespace

int TModalSeam::Exec(QDialog& dialog)
{
    auto& s = State();
    TModalHandler handler;
    if (!s.handlers.empty()) {
        // Taken off before the dialog opens, so a dialog opened by this handler gets the next one.
        handler = std::move(s.handlers.front());
        s.handlers.pop_front();
    }
    QPointer<QDialog> guard(&dialog);
    if (handler || s.strict) {
        // Runs inside the dialog's own modal loop, once it is open.
        QTimer::singleShot(0, &dialog, [guard, handler = std::move(handler)]() {
            if (!guard) return;
            if (handler)
                handler(*guard);
            else
                NoteUnanswered(*guard);
            // The handler may have deleted the dialog, which clears guard. Without a handler the
            // name was noted above, so it is added here only when one ran.
            if (guard && guard->isVisible() && State().strict) {
                if (handler) NoteUnanswered(*guard);
                guard->done(0);
            }
        });
    }
    ++s.depth;
    // Lowers the depth even when exec is left by an exception.
    struct TDepth {
        ~TDepth() { --State().depth; }
    } depthGuard;
    return dialog.exec();
}

void TModalSeam::AnswerNext(TModalHandler handler)
{
    State().handlers.push_back(std::move(handler));
}
void TModalSeam::SetStrict(bool strict)
{
    State().strict = strict;
}
bool TModalSeam::Strict()
{
    return State().strict;
}
int TModalSeam::Pending()
{
    return static_cast<int>(State().handlers.size());
}
const std::string& TModalSeam::Unanswered()
{
    return State().unanswered;
}
int TModalSeam::Depth()
{
    return State().depth;
}

void TModalSeam::Reset()
{
    // Strict mode and the depth stay as they are.
    State().handlers.clear();
    State().unanswered.clear();
}

} // namespace kastelo::vcl
