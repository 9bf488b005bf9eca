#pragma once
#include <string>

#include "platform/vcl/Form.h"

class QLineEdit;
class QPushButton;

namespace kastelo
{

class TSekvarClient;

// "Change user password": the logged-on user's new password, twice, and the current one.
class TChangePwdForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* Caption = "Change user password";
    static constexpr const char* MismatchMessage = "Entered passwords do not match.";
    static constexpr const char* EmptyMessage = "The password must not be empty.";
    static constexpr const char* ChangedMessage = "The password has been changed successfully.";
    static constexpr int MaxAttempts = 3;

    explicit TChangePwdForm(QWidget* parent = nullptr);

    QLineEdit* edUser;
    QLineEdit* edCurPwd;
    QLineEdit* edNewPwd;
    QLineEdit* edNewPwd2;
    QPushButton* btOk;
    QPushButton* btCancel;

    void btOkClick();
};

// Lets the user change the own password on Client's server (command 21). Forced: the server
// demands it during logon, so the current password is not asked. True when the server accepted
// it; NewPassword then holds it.
bool ChangeUserPassword(TSekvarClient& Client, bool Forced, std::string* NewPassword = nullptr);

} // namespace kastelo
