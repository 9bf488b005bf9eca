#include "platform/vcl/Form.h"

#include <QBoxLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>

#include "platform/vcl/ModalSeam.h"

namespace kastelo::vcl
{
namespace
{

TForm::TCreateHook& Hook()
{
    static TForm::TCreateHook hook;
    return hook;
}

std::function<void()>& ErrorHandler()
{
    static std::function<void()> handler;
    return handler;
}

} // namespace

TForm::TForm(QWidget* parent) : QDialog(parent) {}
TForm::~TForm() = default;

void TForm::SetCreateHook(TCreateHook hook)
{
    Hook() = std::move(hook);
}
void SetCreateErrorHandler(std::function<void()> handler)
{
    ErrorHandler() = std::move(handler);
}

void TForm::SetBorderStyle(TBorderStyle style)
{
    borderStyle_ = style;
    const bool sizeable = IsSizeable();
    setSizeGripEnabled(false);
    if (sizeable) {
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    }
    // The window type is one value, not a set of bits (Qt::Tool holds the bits of Qt::Window and
    // Qt::Dialog): only a tool window changes it, and leaving one makes the form a dialog again.
    const Qt::WindowFlags type = windowFlags() & Qt::WindowType_Mask;
    Qt::WindowFlags flags = windowFlags() & ~(Qt::WindowType_Mask | Qt::FramelessWindowHint);
    if (style == TBorderStyle::bsToolWindow || style == TBorderStyle::bsSizeToolWin)
        flags |= Qt::Tool;
    else if (type == Qt::Tool)
        flags |= Qt::Dialog;
    else
        flags |= type;
    if (style == TBorderStyle::bsNone) flags |= Qt::FramelessWindowHint;
    if (flags != windowFlags()) setWindowFlags(flags);
}

bool TForm::HandleCreateException()
{
    if (!ErrorHandler()) return false;
    ErrorHandler()();
    return true;
}

void TForm::DoCreate()
{
    if (created_) return;
    created_ = true;
    if (Hook()) Hook()(*this);
    try {
        FormCreate();
    } catch (...) {
        if (!HandleCreateException()) throw;
    }
    if (visibleOnCreate_) show();
}

void TForm::PlaceOnScreen()
{
    QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    QScreen* screen = owner && owner->screen() ? owner->screen() : this->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    if (!testAttribute(Qt::WA_Resized)) adjustSize();
    // Never larger than the work area, so that its buttons stay reachable.
    const QSize size = this->size().boundedTo(area.size()).expandedTo(minimumSize().boundedTo(area.size()));
    if (size != this->size()) resize(size);
    QRect r(geometry().topLeft(), size);
    if (!testAttribute(Qt::WA_Moved)) {
        // Not placed yet: centred on its owner, or on the screen without one.
        const QRect around = owner && owner->isVisible() ? owner->frameGeometry() : area;
        r.moveCenter(around.center());
    }
    if (r.right() > area.right()) r.moveRight(area.right());
    if (r.bottom() > area.bottom()) r.moveBottom(area.bottom());
    if (r.left() < area.left()) r.moveLeft(area.left());
    if (r.top() < area.top()) r.moveTop(area.top());
    move(r.topLeft());
}

int TForm::ShowModal()
{
    // A modal form is a window of its own, even when it was made as a child of another widget.
    if (!isWindow()) setWindowFlags((windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
    setWindowModality(Qt::ApplicationModal);
    PlaceOnScreen();
    return TModalSeam::Exec(*this);
}

TDialogButtons AddDialogButtons(QWidget& Dialog, QBoxLayout& Layout,
                                std::initializer_list<QPushButton*> Leading)
{
    auto* row = new QHBoxLayout();
    for (QPushButton* b : Leading) {
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    row->addStretch(1);
    auto* ok = new QPushButton(QObject::tr("OK"), &Dialog);
    ok->setObjectName("btOk");
    ok->setDefault(true);
    auto* cancel = new QPushButton(QObject::tr("Cancel"), &Dialog);
    cancel->setObjectName("btCancel");
    cancel->setAutoDefault(false);
    row->addWidget(ok);
    row->addWidget(cancel);
    Layout.addLayout(row);
    return {ok, cancel};
}

} // namespace kastelo::vcl
