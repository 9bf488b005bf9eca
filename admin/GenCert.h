#pragma once
#include <string>

#include "platform/vcl/Form.h"

class QLineEdit;
class QPushButton;

namespace kastelo
{

// "Create Web server certificate": the domain and the company of a self-signed certificate that
// the server creates.
class TGenCertForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* Caption = "Create Web server certificate";
    static constexpr const char* NoDomainMessage = "No domain specified.";

    explicit TGenCertForm(QWidget* parent = nullptr);

    // Both trimmed; the dialog closes with OK only with a domain.
    void btOKClick();
    std::string Domain() const;
    std::string Company() const;

    QLineEdit* edDomain;
    QLineEdit* edCompany;
    QPushButton* btOk;
    QPushButton* btCancel;
};

} // namespace kastelo
