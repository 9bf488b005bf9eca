#pragma once
#include <QDialog>

class QBoxLayout;
class QPushButton;
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>

namespace kastelo::vcl
{

enum class TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum class TPosition { poDesigned, poDefault, poScreenCenter, poMainFormCenter };

// Base of the program's windows. A window builds its controls in its constructor; the creation
// step (DoCreate) then adapts it to the screen through the program's create hook, runs
// FormCreate and shows it when asked to. CreateForm does both, so no window skips the step.
class TForm : public QDialog
{
    Q_OBJECT
public:
    explicit TForm(QWidget* parent = nullptr);
    ~TForm() override;

    // The hook every window runs while it is created, before FormCreate (installed once at start).
    using TCreateHook = std::function<void(TForm&)>;
    static void SetCreateHook(TCreateHook hook);

    // Runs once: the create hook, FormCreate, and Show when VisibleOnCreate is set. An exception
    // from FormCreate passes on unless HandleCreateException accepts it.
    void DoCreate();
    bool Created() const { return created_; }

    TBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TBorderStyle style);
    bool IsSizeable() const
    {
        return borderStyle_ == TBorderStyle::bsSizeable || borderStyle_ == TBorderStyle::bsSizeToolWin;
    }
    TPosition Position() const { return position_; }
    void SetPosition(TPosition position) { position_ = position; }
    bool VisibleOnCreate() const { return visibleOnCreate_; }
    void SetVisibleOnCreate(bool visible) { visibleOnCreate_ = visible; }
    int HelpContext() const { return helpContext_; }
    void SetHelpContext(int helpContext) { helpContext_ = helpContext; }

    // Shows the window modally through the modal seam and returns its result: an application-modal
    // top-level dialog, centred on its owner when not placed yet and kept inside the work area.
    int ShowModal();
    // Fits the window into the work area of its owner's screen (centred on the owner when it was
    // not placed yet).
    void PlaceOnScreen();

protected:
    virtual void FormCreate() {}
    // Handles an exception raised by FormCreate: true when handled (the base shows it through the
    // error handler and accepts it), false to pass it on.
    virtual bool HandleCreateException();

private:
    bool created_ = false;
    TBorderStyle borderStyle_ = TBorderStyle::bsSizeable;
    TPosition position_ = TPosition::poDesigned;
    bool visibleOnCreate_ = false;
    int helpContext_ = 0;
};

// The OK and Cancel buttons of a dialog, right-aligned in a row added to Layout: OK is the default
// button ("btOk"), Cancel ("btCancel") is not. Leading buttons go left-aligned in the same row and
// are no default buttons. The caller connects them.
struct TDialogButtons {
    QPushButton* Ok;
    QPushButton* Cancel;
};
TDialogButtons AddDialogButtons(QWidget& Dialog, QBoxLayout& Layout,
                                std::initializer_list<QPushButton*> Leading = {});

// Shows the exception being handled; installed by the program (the base form uses it).
void SetCreateErrorHandler(std::function<void()> handler);

// Constructs a window and runs its creation step.
template <class F, class... A> std::unique_ptr<F> CreateForm(A&&... args)
{
    auto form = std::make_unique<F>(std::forward<A>(args)...);
    form->DoCreate();
    return form;
}

} // namespace kastelo::vcl
