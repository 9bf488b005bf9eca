/*
 * Shows a shared progress window whose updates themselves keep the event loop running.
 * StartProgress resets the window and hooks it to a client, whose callbacks pass through
 * ClientProgress to SetStepText and SetPosition. The window appears only after a delay and then
 * disables the other windows until Finish enables them again. A click on Cancel is only noted; the
 * next update ends the run and throws ECanceledByUser.
 */
#include "core/ui/ProgressForm.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/ui/MsgForm.h"
#include "platform/vcl/UiClock.h"

namespace kastelo
{
namespace
{

// Not owned; StartProgress falls back to it when it gets no client.
IProgressClient* g_activeClient = nullptr;
// Created by the first StartProgress and used again by later runs until FreeProgressWindow.
std::unique_ptr<TProgressForm> g_window;

} // namespace

void SetActiveProgressClient(IProgressClient* client)
{
    g_activeClient = client;
}
IProgressClient* ActiveProgressClient()
{
    return g_activeClient;
}

ECanceledByUser::ECanceledByUser()
    : Exception(QCoreApplication::translate("Progress", kCanceledByUser).toStdString())
{
}

TProgressForm::TProgressForm()
{
    setObjectName("ProgressForm");
    SetBorderStyle(vcl::TBorderStyle::bsToolWindow);
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(" ");
    auto* layout = new QVBoxLayout(this);
    auto* line = new QHBoxLayout();
    txStep = new QLabel(this);
    txStep->setObjectName("txStep");
    txStep->setMinimumWidth(260);
    txPercent = new QLabel(this);
    txPercent->setObjectName("txPercent");
    txPercent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(txStep, 1);
    line->addWidget(txPercent);
    layout->addLayout(line);
    ProgressBar = new QProgressBar(this);
    ProgressBar->setObjectName("ProgressBar");
    ProgressBar->setRange(0, 100);
    ProgressBar->setTextVisible(false);
    layout->addWidget(ProgressBar);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    btCancel = new QPushButton(tr("Cancel"), this);
    btCancel->setObjectName("btCancel");
    buttons->addWidget(btCancel);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(btCancel, &QPushButton::clicked, this, &TProgressForm::btCancelClick);
}

TProgressForm::~TProgressForm()
{
    // The client's callback holds a reference to this window and must be removed before the window
    // goes. The client must therefore still exist here.
    if (Client) Client->SetProgressEvent(nullptr);
}

void TProgressForm::CheckCanceled()
{
    // The disabled button is the cancel flag; StartProgress clears it by enabling the button.
    if (!btCancel->isEnabled()) {
        // Finishing before the throw gives the other windows back before a handler shows anything.
        Finish();
        throw ECanceledByUser();
    }
}

void TProgressForm::SetPosition(int64_t value)
{
    CheckCanceled();
    if (value != Position) {
        // Negative values become 0, which also keeps -1 free as the mark of a window not in
        // progress.
        Position = std::max<int64_t>(0, value);
        double percent = 0;
        int bar = 0;
        // A total of 0 means unknown and shows 0%. Position 1 of 3 sets the bar to 33 and the
        // label to "33.3%"; going past the total stays at 100.
        if (Total != 0) {
            bar = static_cast<int>(std::clamp<int64_t>(Position * 100 / Total, 0, 100));
            percent =
                std::clamp(static_cast<double>(Position) * 100.0 / static_cast<double>(Total), 0.0, 100.0);
        }
        ProgressBar->setValue(bar);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f%%", percent);
        txPercent->setText(QString::fromLatin1(buf));
    }
    if (isVisible()) {
        // A click on Cancel is handled here, but takes effect only at the next CheckCanceled.
        QCoreApplication::processEvents();
    } else if (ShowDelay >= 0 && vcl::TUiClock::Current().NowMs() - StartTick >= ShowDelay) {
        ShowBlocking();
        // The visible window replaces the busy cursor.
        ResetWaitCursor();
    }
}

void TProgressForm::SetStepText(const std::string& text)
{
    CheckCanceled();
    const QString full = QString::fromStdString(text);
    // The label may show a shortened text, so the full one is kept in the tooltip and the
    // property.
    txStep->setToolTip(full);
    txStep->setText(txStep->fontMetrics().elidedText(full, Qt::ElideMiddle, std::max(40, txStep->width())));
    txStep->setProperty("FullText", full);
}

void TProgressForm::ShowBlocking()
{
    if (!isVisible()) {
        show();
        raise();
        // Only windows that were visible and enabled are listed, so Finish does not enable one
        // that was already disabled.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != this && w->isVisible() && w->isEnabled()) {
                w->setEnabled(false);
                DisabledForms.emplace_back(w);
            }
        if (Client) Client->SetPumpMode(2);
    }
    QCoreApplication::processEvents();
}

// Undoes ShowBlocking and unhooks the client. The other windows are enabled before this one hides,
// so that one of them can become active.
void TProgressForm::Finish()
{
    if (Client) Client->SetPumpMode(1);
    for (auto& w : DisabledForms)
        if (w) w->setEnabled(true);
    DisabledForms.clear();
    hide();
    // From now on ClientProgress throws until StartProgress runs again.
    Position = -1;
    if (Client) Client->SetProgressEvent(nullptr);
    QCoreApplication::processEvents();
}

// Throwing from a click would send the exception through Qt's event loop, so this only sets the
// flag.
void TProgressForm::btCancelClick()
{
    btCancel->setEnabled(false);
}

// Kind 0 adds to the position, 1 sets it and 2 sets the total, which shows at the next change of
// position. At position 40, kind 0 with value 10 gives 50. Other kinds change only the step text.
void TProgressForm::ClientProgress(const std::string& text, int kind, int64_t value)
{
    if (Position == -1)
        throw Exception(QCoreApplication::translate("Progress", kProgressNotInited).toStdString());
    if (!FixedStepText) SetStepText(text);
    switch (kind) {
    case 0:
        SetPosition(Position + value);
        break;
    case 1:
        SetPosition(value);
        break;
    case 2:
        Total = value;
        break;
    default:
        break;
    }
}

TProgressForm* ProgressWindow()
{
    return g_window.get();
}
void FreeProgressWindow()
{
    g_window.reset();
}

TProgressForm& StartProgress(const std::string& caption, IProgressClient* client, int64_t total)
{
    if (!g_window) g_window = vcl::CreateForm<TProgressForm>();
    TProgressForm& w = *g_window;
    if (w.Client && w.Client != client) w.Client->SetProgressEvent(nullptr);
    // This may still be null; the window then works through direct calls to its methods.
    w.Client = client ? client : ActiveProgressClient();
    if (w.Client)
        w.Client->SetProgressEvent(
            [&w](const std::string& text, int kind, int64_t value) { w.ClientProgress(text, kind, value); });
    w.ShowDelay = TProgressForm::kShowDelay;
    w.StartTick = vcl::TUiClock::Current().NowMs();
    // Must come before SetPosition, which would otherwise throw for a cancel left from the
    // previous run.
    w.btCancel->setEnabled(true);
    w.setWindowTitle(QString::fromStdString(" " + caption));
    w.Total = total < 0 ? 0 : total;
    w.Position = -2; // so that SetPosition(0) below updates the display
    w.SetPosition(0);
    w.setWindowFlag(Qt::WindowStaysOnTopHint, false);
    w.SetStepText("");
    w.txStep->setVisible(true);
    w.FixedStepText = false;
    return w;
}

} // namespace kastelo
