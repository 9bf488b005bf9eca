#pragma once
#include "platform/vcl/Form.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace kastelo
{

class TServerInfo;
class TXSpinEdit;

// Adds or edits a server entry: connection name, host, port and TLS fingerprint.
class TAddServerForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr int DefaultPort = 24780;
    static constexpr const char* NoServerMessage = "No server name specified.";
    static constexpr const char* NoFingerprintMessage = "The server TLS fingerprint is not set.";
    static constexpr const char* DuplicatePattern = "Connection \"%s\" already exists.";

    // Entry: the entry being edited, or none for a new one.
    explicit TAddServerForm(TServerInfo* Entry = nullptr, QWidget* parent = nullptr);

    QLineEdit* edConnName;
    QLineEdit* edServer;
    TXSpinEdit* edPort;
    QLineEdit* edFingerprint;
    QCheckBox* cbAskPassword;
    QPushButton* btOk;
    QPushButton* btCancel;

    void edServerChange();
    void btOkClick();

protected:
    void FormCreate() override;

private:
    TServerInfo* entry_;
    QString previousServer_;
};

} // namespace kastelo
