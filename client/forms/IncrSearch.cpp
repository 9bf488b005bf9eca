/*
 * Runs a small search box whose text is judged by a callback as it is typed. ShowQuickSearchPopup
 * builds the form and stores the callback before the first character is sent through textEdited.
 * From then on that signal leads to TextEdited, which either records the new text in LastAccepted
 * or puts the previous one back. The event filter on the edit closes the form on Enter, Esc, Up,
 * Down or loss of focus, and closing deletes it.
 */
#include "client/forms/IncrSearch.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>

namespace kastelo
{

TIncrementalSearchForm::TIncrementalSearchForm(QWidget* Parent)
    : QWidget(Parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName("IncrementalSearchForm");
    setWindowTitle(tr("Quick search"));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(1, 1, 1, 1);
    edSearchText = new QLineEdit(this);
    edSearchText->setObjectName("edSearchText");
    lay->addWidget(edSearchText);
    edSearchText->installEventFilter(this);
    connect(edSearchText, &QLineEdit::textEdited, this, [this](const QString& t) { TextEdited(t); });
}

void TIncrementalSearchForm::TextEdited(const QString& Text)
{
    // Empty text is accepted without asking the callback, so the user can delete back to nothing.
    if (Text.isEmpty()) {
        LastAccepted.clear();
        lastCursor_ = 0;
        return;
    }
    if (Callback && Callback(Text)) {
        LastAccepted = Text;
        lastCursor_ = edSearchText->cursorPosition();
        return;
    }
    // Refused: back to the accepted text, the cursor one place left when the text had grown.
    const int cursor = edSearchText->cursorPosition();
    // With "ab" accepted and "axb" refused, the cursor stands at 2 and goes back to 1, where the x
    // was typed. setText does not emit textEdited, so this method is not entered again.
    const bool grew = Text.size() > LastAccepted.size();
    edSearchText->setText(LastAccepted);
    edSearchText->setCursorPosition(
        std::max(0, std::min<int>(grew ? cursor - 1 : cursor, LastAccepted.size())));
}

bool TIncrementalSearchForm::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == edSearchText) {
        if (Event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(Event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape || key == Qt::Key_Up ||
                key == Qt::Key_Down) {
                close();
                // Enter and Esc are swallowed; the arrows go on to the edit.
                return key != Qt::Key_Up && key != Qt::Key_Down;
            }
        } else if (Event->type() == QEvent::FocusOut) {
            close();
        }
    }
    return QWidget::eventFilter(Watched, Event);
}

TIncrementalSearchForm* ShowQuickSearchPopup(const QPoint& ScreenPos, QChar FirstChar,
                                             std::function<bool(const QString& Text)> Callback,
                                             QWidget* Parent)
{
    auto* f = new TIncrementalSearchForm(Parent ? Parent : QApplication::activeWindow());
    f->Callback = std::move(Callback);
    f->move(ScreenPos);
    f->show();
    f->edSearchText->setFocus();
    if (!FirstChar.isNull()) {
        // setText raises no textEdited, so the signal is emitted by hand below. If the callback
        // refuses this character, the edit becomes empty again.
        f->edSearchText->setText(QString(FirstChar));
        f->edSearchText->setCursorPosition(1);
        // Typed text: the callback decides as for any other change.
        emit f->edSearchText->textEdited(f->edSearchText->text());
    }
    return f;
}

} // namespace kastelo
