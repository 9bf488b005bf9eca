#pragma once
#include <memory>
#include <string>

#include "core/ui/FormEx.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace kastelo
{

class TSekvarClient;
class TStream;
class TStringList;
class TfrmLogon;
class TDM;
class THandOverReceiver;
struct THandOverData;

// The program's main window: the logon page until logon, then the records page.
class TMainForm : public TFormEx
{
    Q_OBJECT
public:
    static constexpr const char* ProductName = "Kastelo";
    static constexpr int TickInterval = 1000;

    explicit TMainForm(TDM& DM, QWidget* parent = nullptr);
    ~TMainForm() override;

    QStackedWidget* pages;
    QWidget* pgLogon;
    QWidget* panLogon;
    QLabel* txAppName;
    QLabel* txVersion;
    TfrmLogon* frmLogon;
    QPushButton* btLogOn;
    QWidget* pgMain;
    QLabel* txLoggedOn;
    QTimer* TickTimer;

    bool LogOn(const std::string& UserName, const std::string& Password, const std::string& KeyFile);
    void LogOff();
    void ShowPage(QWidget* Page);
    void UpdateCaption();
    void btLogOnClick();

    // The multi-factor prompt of every client (the dialog answers into List).
    static bool MFAPrompt(TSekvarClient& Client, TStringList& List, TStream* Stream);
    void AssignClientEvents(TSekvarClient& Client);
    // A command line handed over by another instance (or by this one at start).
    void HandOverReceived(const THandOverData& Data);
    // The folder path ("\"-separated names) to select after the next tree load.
    std::string PendingFolder;

protected:
    void FormCreate() override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void TickTimerTimer();
    TDM& dm_;
    std::unique_ptr<THandOverReceiver> handOver_;
};

} // namespace kastelo
