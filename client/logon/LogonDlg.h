#pragma once
#include "platform/vcl/Form.h"

class QPushButton;

namespace kastelo
{

class TServerInfo;
class TfrmLogon;

// The logon dialog for a server of the server list other than the main one.
class TLogonForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* CaptionPattern = "Connect to %s";
    static constexpr const char* IntegrationPrefix = "Kastelo: ";

    explicit TLogonForm(TServerInfo& Entry, QWidget* parent = nullptr);

    TfrmLogon* frmLogon;
    QPushButton* btOk;
    QPushButton* btCancel;

    // True while a browser-integration action is served (the caption says so).
    static bool IntegrationActionActive;

    void btOkClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    TServerInfo& entry_;
    bool shown_ = false;
};

// Shows the logon dialog for Entry until it logs on or the user cancels (TServerInfo's hook).
bool ShowLogonDialogFor(TServerInfo& Entry);

} // namespace kastelo
