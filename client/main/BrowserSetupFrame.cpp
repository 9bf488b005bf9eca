/*
 * Lists the detected browsers with a check box each and installs or removes the integration to
 * match the ticks. Refresh fills browsers_ and builds one row per browser in the same order, so a
 * row index is also the index into browsers_ and, after a self-test, into results_. Ticking a box
 * changes nothing by itself; Apply turns the ticks into requested states, hands them to
 * ApplyBrowsers and then detects everything again. ShowDetails follows the current row and
 * combines its path, self-test findings and user note. The dialog at the end only wraps the frame
 * and adds a Close button.
 */
#include "client/main/BrowserSetupFrame.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/ui/MsgForm.h"

namespace kastelo
{

namespace
{
// State 1 and any unknown value share the default text.
const char* StateText(uint8_t State)
{
    switch (State) {
    case 0:
        return "Installed";
    case 2:
        return "Outdated or foreign";
    default:
        return "Not installed";
    }
}
} // namespace

std::string BrowserSetupNote(const TBrowserInfo& Browser)
{
    if (Browser.Install.Host.Family == TBrowserFamily::Firefox)
        return "Firefox takes the extension from the user's extensions folder; enable it under Add-ons "
               "(an unsigned package runs only where signatures are not required).";
    return "The browser installs the extension at its next start; it shows that it cannot verify where the "
           "extension comes from. An extension the user removed is not installed again.";
}

// The order matters at the end: Refresh fills the list and, through the selection signal, the
// details box, so it runs only after all widgets and connections exist.
TfrmBrowserSetup::TfrmBrowserSetup(TIntegrationFiles Files, QWidget* Parent)
    : QWidget(Parent), files_(std::move(Files))
{
    setObjectName("frmBrowserSetup");
    auto* layout = new QVBoxLayout(this);
    txInfo = new QLabel(tr("Browsers found for this user. Tick a browser to install the integration, "
                           "untick it to remove it. Nothing here needs administrator rights."),
                        this);
    txInfo->setObjectName("txInfo");
    txInfo->setWordWrap(true);
    layout->addWidget(txInfo);
    lvBrowsers = new QTreeWidget(this);
    lvBrowsers->setObjectName("lvBrowsers");
    lvBrowsers->setRootIsDecorated(false);
    lvBrowsers->setHeaderLabels({tr("Browser"), tr("Version"), tr("Integration"), tr("Self-test")});
    lvBrowsers->header()->setStretchLastSection(true);
    layout->addWidget(lvBrowsers, 1);
    txDetails = new QPlainTextEdit(this);
    txDetails->setObjectName("txDetails");
    txDetails->setReadOnly(true);
    txDetails->setMaximumHeight(110);
    layout->addWidget(txDetails);
    auto* buttons = new QHBoxLayout;
    btRefresh = new QPushButton(tr("&Refresh"), this);
    btRefresh->setObjectName("btRefresh");
    btSelfTest = new QPushButton(tr("&Self-test"), this);
    btSelfTest->setObjectName("btSelfTest");
    btApply = new QPushButton(tr("&Apply"), this);
    btApply->setObjectName("btApply");
    buttons->addWidget(btRefresh);
    buttons->addWidget(btSelfTest);
    buttons->addStretch(1);
    buttons->addWidget(btApply);
    layout->addLayout(buttons);
    connect(btRefresh, &QPushButton::clicked, this, [this] { Refresh(); });
    connect(btSelfTest, &QPushButton::clicked, this, [this] { RunSelfTest(); });
    connect(btApply, &QPushButton::clicked, this, [this] { Apply(); });
    connect(lvBrowsers, &QTreeWidget::currentItemChanged, this, [this] { ShowDetails(); });
    Refresh();
}

// Rebuilds the rows and their ticks from the detected state, so ticks that were not applied are
// lost.
void TfrmBrowserSetup::Refresh()
{
    TBusyCursor busy;
    browsers_ = DetectBrowsers(files_);
    // Results are matched to rows by index alone, so old ones must go before a new detection can
    // change the order or number of browsers.
    results_.clear();
    lvBrowsers->clear();
    for (const auto& b : browsers_.Items) {
        auto* item = new QTreeWidgetItem(lvBrowsers);
        std::string name = b.Name;
        if (!b.Install.Host.Variant.empty()) name += " (" + b.Install.Host.Variant + ")";
        item->setText(0, QString::fromStdString(name));
        item->setText(1, QString::fromStdString(b.VersionText.empty() ? std::string("-") : b.VersionText));
        std::string state = StateText(b.State);
        // Missing files are mentioned only where some integration is registered; for state 1 there
        // is nothing that could lack them.
        if (b.State != 1 && !b.FilesPresent) state += ", files missing";
        item->setText(2, QString::fromStdString(state));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, b.State == 0 ? Qt::Checked : Qt::Unchecked);
    }
    for (int c = 0; c < 3; ++c)
        lvBrowsers->resizeColumnToContents(c);
    if (lvBrowsers->topLevelItemCount() > 0) lvBrowsers->setCurrentItem(lvBrowsers->topLevelItem(0));
    // The message for an empty list survives because ShowDetails returns early when no row is
    // current. When there are rows, the box is cleared here and filled again by the call below.
    txDetails->setPlainText(browsers_.Items.empty() ? tr("No supported browser was found for this user.")
                                                    : QString());
    ShowDetails();
}

// Only differences become requests: a ticked row in state 1 is set to 0, an unticked row in state
// 0 is set to 1, and a ticked row already in state 0 is left alone.
void TfrmBrowserSetup::Apply()
{
    // Bounded by both the rows and the browsers, since the index is used on each of them.
    for (int i = 0; i < lvBrowsers->topLevelItemCount() && i < browsers_.GetCount(); ++i) {
        TBrowserInfo& b = browsers_.Items[static_cast<size_t>(i)];
        const bool on = lvBrowsers->topLevelItem(i)->checkState(0) == Qt::Checked;
        // An outdated or foreign integration that stays ticked is installed anew.
        if (on && b.State != 0)
            b.SetState(0);
        else if (!on && b.State != 1)
            b.SetState(1);
    }
    std::string message, error;
    {
        // The inner block ends the busy cursor before a message box waits for the user.
        TBusyCursor busy;
        ApplyBrowsers(browsers_, files_, message, error);
    }
    // An error takes precedence; a message returned along with it is not shown.
    if (!error.empty())
        MsgBox(error, MB_ICONERROR);
    else if (!message.empty())
        MsgBox(message, MB_ICONINFORMATION);
    // Runs after a failure too, so the list shows what detection finds rather than what was
    // requested. It also discards the self-test results.
    Refresh();
}

// Tests the browsers as last detected; ticks not yet applied play no part.
void TfrmBrowserSetup::RunSelfTest()
{
    TBusyCursor busy;
    results_.clear();
    for (int i = 0; i < browsers_.GetCount(); ++i) {
        // Adds one result per browser without skipping any, which keeps results_ aligned with the
        // rows.
        results_.push_back(SelfTest(browsers_.Items[static_cast<size_t>(i)], files_));
        if (auto* item = lvBrowsers->topLevelItem(i))
            item->setText(3, results_.back().Ok ? tr("Reaches the host") : tr("Cannot reach the host"));
    }
    // The current row has not changed, so no signal would update the details; they are refreshed
    // explicitly.
    ShowDetails();
}

void TfrmBrowserSetup::ShowDetails()
{
    const int i = lvBrowsers->indexOfTopLevelItem(lvBrowsers->currentItem());
    // With no current row the index is -1, and the box keeps the text it has.
    if (i < 0 || i >= browsers_.GetCount()) return;
    const TBrowserInfo& b = browsers_.Items[static_cast<size_t>(i)];
    std::string text = b.GetDisplayName();
    if (!b.ExePath.empty()) text += " - " + b.ExePath;
    text += "\n";
    // Until a self-test has run, results_ is empty and this section is left out.
    if (static_cast<size_t>(i) < results_.size()) {
        for (const auto& r : results_[static_cast<size_t>(i)].Reasons)
            text += "- " + r + "\n";
        for (const auto& n : results_[static_cast<size_t>(i)].NotChecked)
            text += "Not checked: " + n + "\n";
    }
    text += BrowserSetupNote(b);
    txDetails->setPlainText(QString::fromStdString(text));
}

TBrowserSetupForm::TBrowserSetupForm(TIntegrationFiles Files, QWidget* Parent) : QDialog(Parent)
{
    setObjectName("BrowserSetupForm");
    setWindowTitle(tr("Browser integration"));
    auto* layout = new QVBoxLayout(this);
    frmBrowserSetup = new TfrmBrowserSetup(std::move(Files), this);
    layout->addWidget(frmBrowserSetup);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setObjectName("btClose");
    // The Close button has the reject role, so this signal closes the dialog. Apply is not called
    // on the way, and pending ticks are dropped.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(620, 420);
}

} // namespace kastelo
