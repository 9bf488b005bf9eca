#pragma once
#include <string>

#include "platform/vcl/Form.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace kastelo
{

// "Enter password": a message from the caller and a masked password.
class TEnterPasswordForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* Caption = "Enter password";

    explicit TEnterPasswordForm(QWidget* parent = nullptr);
    // Sets the message; the dialog grows by the height the wrapped text needs.
    void SetMessage(const std::string& Text);

    QLabel* txEnterPassword;
    QLineEdit* edPassword;
    QPushButton* btOk;
    QPushButton* btCancel;
};

// Shows the dialog with Message; true and the typed password on OK.
bool AskPassword(const std::string& Message, std::string& Password);

} // namespace kastelo
