#pragma once
// The browser set-up page: every browser of this user with its version and the state of its
// integration, a check box per browser to switch it on or off, the self-test with its reasons, and
// what the user still has to do in each browser. The frame can sit on the options dialog's
// "Browser integration" page; TBrowserSetupForm shows it on its own.
#include <QDialog>
#include <QWidget>

#include "integration/BrowserSetup.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace kastelo
{

class TfrmBrowserSetup : public QWidget
{
    Q_OBJECT
public:
    explicit TfrmBrowserSetup(TIntegrationFiles Files, QWidget* Parent = nullptr);

    // Detects the browsers again and shows them.
    void Refresh();
    // Installs or removes the integration of every browser whose check box changed.
    void Apply();
    // Runs the self-test of every browser and shows its result.
    void RunSelfTest();
    const TBrowsers& Browsers() const { return browsers_; }

    QTreeWidget* lvBrowsers;
    QPushButton* btApply;
    QPushButton* btSelfTest;
    QPushButton* btRefresh;
    QPlainTextEdit* txDetails;
    QLabel* txInfo;

private:
    void ShowDetails();
    TIntegrationFiles files_;
    TBrowsers browsers_;
    std::vector<TSelfTestResult> results_;
};

class TBrowserSetupForm : public QDialog
{
    Q_OBJECT
public:
    explicit TBrowserSetupForm(TIntegrationFiles Files, QWidget* Parent = nullptr);
    TfrmBrowserSetup* frmBrowserSetup;
};

// What each kind of browser needs from the user after an install.
std::string BrowserSetupNote(const TBrowserInfo& Browser);

} // namespace kastelo
