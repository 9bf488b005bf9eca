/*
 * Runs a wizard whose pages sit in a stacked widget. Back, Next and SetActivePage lead to
 * Navigate, which asks CanLeavePage, picks the target and calls ShowPage until a page accepts.
 * currentPage_ is the navigation's target and can differ from the page shown while busy_ is set;
 * hooks redirect by changing it. The first and last step flags set the buttons and are cleared for
 * each page.
 */
#include "core/ui/WizardForm.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/ui/MsgForm.h"
#include "platform/vcl/XBevels.h"

namespace kastelo
{

TWizardForm::TWizardForm(QWidget* owner) : TFormEx(owner)
{
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    SetPosition(vcl::TPosition::poScreenCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    panTop = new QWidget(this);
    panTop->setObjectName("panTop");
    panTop->setAutoFillBackground(true);
    QPalette pal = panTop->palette();
    pal.setColor(QPalette::Window, Qt::white);
    panTop->setPalette(pal);
    auto* top = new QVBoxLayout(panTop);
    txPageName = new QLabel(panTop);
    txPageName->setObjectName("txPageName");
    QFont bold = txPageName->font();
    bold.setBold(true);
    txPageName->setFont(bold);
    top->addWidget(txPageName);
    layout->addWidget(panTop);
    BevelTop = new vcl::TXBevel(this, vcl::TXBevel::TShape::bsTopLine);
    BevelTop->setObjectName("BevelTop");
    BevelTop->setFixedHeight(2);
    layout->addWidget(BevelTop);

    Pages = new QStackedWidget(this);
    Pages->setObjectName("Pages");
    layout->addWidget(Pages, 1);

    BevelBottom = new vcl::TXBevel(this, vcl::TXBevel::TShape::bsTopLine);
    BevelBottom->setObjectName("BevelBottom");
    BevelBottom->setFixedHeight(2);
    layout->addWidget(BevelBottom);
    panButtons = new QWidget(this);
    panButtons->setObjectName("panButtons");
    auto* buttons = new QHBoxLayout(panButtons);
    buttons->addStretch(1);
    btBack = new QPushButton(tr("Back"), panButtons);
    btBack->setObjectName("btBack");
    btNext = new QPushButton(tr(kNextCaption), panButtons);
    btNext->setObjectName("btNext");
    btNext->setDefault(true);
    btCancel = new QPushButton(tr("Cancel"), panButtons);
    btCancel->setObjectName("btCancel");
    // Otherwise Cancel, and likewise Back, would take the Enter key from Next while it has the
    // focus.
    btCancel->setAutoDefault(false);
    btBack->setAutoDefault(false);
    buttons->addWidget(btBack);
    buttons->addWidget(btNext);
    buttons->addWidget(btCancel);
    layout->addWidget(panButtons);

    connect(btBack, &QPushButton::clicked, this, &TWizardForm::btBackClick);
    connect(btNext, &QPushButton::clicked, this, &TWizardForm::btNextClick);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TWizardForm::~TWizardForm() = default;

void TWizardForm::AddPage(QWidget* page, const QString& caption)
{
    // The page's window title stores the caption; FormCreate and ShowPage read it from there.
    page->setWindowTitle(caption);
    Pages->addWidget(page);
}

QWidget* TWizardForm::ShownPage() const
{
    return Pages->currentWidget();
}

void TWizardForm::FormCreate()
{
    // The first page is shown directly, without calling BeforeShowPage or AfterShowPage for it.
    if (Pages->count() > 0) {
        currentPage_ = Pages->widget(0);
        Pages->setCurrentIndex(0);
        txPageName->setText(currentPage_->windowTitle());
    }
    UpdateButtons();
}

bool TWizardForm::BeforeShowPage(QWidget*, int)
{
    return true;
}
void TWizardForm::AfterShowPage(QWidget*, int) {}
void TWizardForm::Finish() {}
bool TWizardForm::CanLeavePage(QWidget*, int)
{
    return true;
}

void TWizardForm::SetLastStep(bool value)
{
    lastStep_ = value;
    btNext->setText(value ? tr(kDoneCaption) : tr(kNextCaption));
}

void TWizardForm::SetFirstStep(bool value)
{
    firstStep_ = value;
    btBack->setVisible(!value);
}

bool TWizardForm::IsLastStep() const
{
    // A flag set by a hook outranks the page's position; without a current page the step counts as
    // last, and likewise as first.
    return lastStep_ || !currentPage_ || Pages->indexOf(currentPage_) == Pages->count() - 1;
}

bool TWizardForm::IsFirstStep() const
{
    return firstStep_ || !currentPage_ || Pages->indexOf(currentPage_) == 0;
}

void TWizardForm::UpdateButtons()
{
    SetLastStep(IsLastStep());
    SetFirstStep(IsFirstStep());
}

void TWizardForm::SetActivePage(QWidget* page)
{
    currentPage_ = page;
    // During a navigation only the target changes, and the running loop picks it up.
    if (!busy_) Navigate(0);
}

bool TWizardForm::ShowPage(bool force, int direction)
{
    QWidget* active = Pages->currentWidget();
    if (active) active->setUpdatesEnabled(false);
    // Turns painting of the old page on again on every way out, including a refusal or an
    // exception.
    struct TRealign {
        QWidget* w;
        ~TRealign()
        {
            if (w) w->setUpdatesEnabled(true);
        }
    } realign{active};
    // Cleared before the hook, so that BeforeShowPage can mark the new page as first or last and
    // the mark survives.
    lastStep_ = false;
    firstStep_ = false;
    const bool accepted = BeforeShowPage(currentPage_, direction);
    if (!accepted && !force) return false;
    // currentPage_ is read again after the hook, so a page set by BeforeShowPage is the one shown.
    Pages->setCurrentWidget(currentPage_);
    txPageName->setText(currentPage_ ? currentPage_->windowTitle() : QString());
    SetLastStep(IsLastStep());
    SetFirstStep(IsFirstStep());
    AfterShowPage(currentPage_, direction);
    return true;
}

void TWizardForm::Navigate(int direction)
{
    int d = direction > 0 ? 1 : direction < 0 ? -1 : 0;
    // A nested call leaves the flag set; only the outermost navigation clears it.
    const bool wasBusy = busy_;
    busy_ = true;
    QWidget* previous = currentPage_;
    try {
        for (;;) {
            // Remembered to notice a redirect: if CanLeavePage changed the target, the step by d
            // is skipped.
            QWidget* before = currentPage_;
            if (d != 0 && !CanLeavePage(currentPage_, d)) {
                currentPage_ = previous;
                if (currentPage_ != Pages->currentWidget()) ShowPage(true, d);
                break;
            }
            if (currentPage_ == before) {
                // Also reached when the last page refused to be shown, so skipping past the end
                // finishes the wizard.
                if (d > 0 && IsLastStep()) {
                    done(QDialog::Accepted);
                    Finish();
                    break;
                }
                if (d < 0 && IsFirstStep()) {
                    // A backward skip that reached the first page stays on the page shown.
                    currentPage_ = Pages->currentWidget();
                    UpdateButtons();
                    break;
                }
                const int index = Pages->indexOf(currentPage_) + d;
                if (index >= 0 && index < Pages->count()) currentPage_ = Pages->widget(index);
            }
            if (ShowPage(false, d)) break;
            // A refused page is skipped in the same direction, and a refusal of a direct jump goes
            // on forwards. With Next on page 0, if page 1 refuses, the loop asks CanLeavePage for
            // page 1 and tries page 2.
            if (d == 0) d = 1;
            // From here a failure returns to the skipped page, which is then shown by force.
            previous = currentPage_;
        }
    } catch (...) {
        currentPage_ = previous;
        if (currentPage_ && currentPage_ != Pages->currentWidget()) {
            try {
                ShowPage(true, d);
            } catch (...) {
            }
        }
        busy_ = wasBusy;
        throw;
    }
    busy_ = wasBusy;
}

void TWizardForm::btBackClick()
{
    // Shown here because an exception must not leave a slot called from Qt's event loop.
    try {
        Navigate(-1);
    } catch (...) {
        ShowCurrentException();
    }
}

void TWizardForm::btNextClick()
{
    try {
        Navigate(1);
    } catch (...) {
        ShowCurrentException();
    }
}

} // namespace kastelo
