#include "platform/vcl/Form.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QPushButton>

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
    // The window type is replaced as a whole: clearing Qt::Tool's bits would clear Qt::Window too
    // and turn a form with a parent into a child widget.
    Qt::WindowFlags flags = windowFlags() & ~(Qt::WindowType_Mask | Qt::FramelessWindowHint);
    flags |=
        (style == TBorderStyle::bsToolWindow || style == TBorderStyle::bsSizeToolWin) ? Qt::Tool : Qt::Dialog;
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

int TForm::ShowModal()
{
    return TModalSeam::Exec(*this);
}

TDialogButtons AddDialogButtons(QWidget& Dialog, QBoxLayout& Layout)
{
    auto* row = new QHBoxLayout();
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
