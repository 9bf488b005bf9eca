#pragma once
#include <string>

#include "platform/vcl/Form.h"

class QLineEdit;
class QPushButton;

namespace kastelo
{

// "Private key password": the password of a private key file.
class TKeyPasswordForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* Caption = "Private key password";
    explicit TKeyPasswordForm(QWidget* parent = nullptr);
    QLineEdit* edKeyPwd;
    QPushButton* btOk;
    QPushButton* btCancel;
};

// True and the password on OK; false tells the caller to stop.
bool AskKeyPassword(std::string& Password);

} // namespace kastelo
