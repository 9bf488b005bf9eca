#pragma once
#include <QFrame>
#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QToolButton;

namespace kastelo
{

class TServerInfo;

// The logon frame: user name, password or key file. Embedded in the main window's logon page for
// the main server and in the logon dialog for other servers.
class TfrmLogon : public QFrame
{
    Q_OBJECT
public:
    static constexpr const char* LogonCaptionPattern =
        "Enter a user name and password to connect to %s Server:";
    static constexpr const char* PasswordCaption = "Password:";
    static constexpr const char* KeyFileCaption = "Key file:";
    static constexpr const char* NoKeyFileMessage = "No key file specified.";
    static constexpr const char* SelectKeyFileTitle = "Select key file";
    static constexpr const char* LogonSection = "Logon";

    // InDialog: the frame sits in the logon dialog (its tag is 1).
    explicit TfrmLogon(QWidget* parent = nullptr, bool InDialog = false);

    QLabel* txLogon;
    QLabel* txUserName;
    QLineEdit* edUserName;
    QLabel* txPassword;
    QStackedWidget* secretPlace; // the password edit and the key-file edit share one place
    QLineEdit* edPassword;
    QLineEdit* edKeyFile;
    QToolButton* btKeyFileBrowse;
    QCheckBox* cbKeyFileAuth;

    int Tag() const { return inDialog_ ? 1 : 0; }

    // Reads the remembered user and key file (see the implementation).
    void Loaded();
    void InitControls();
    bool Validate();
    // Logs on through the entry, or through the main window (OnMainLogOn) without one.
    bool Logon(TServerInfo* Entry);
    void cbKeyFileAuthClick();
    void edKeyFileButtonClick();

    // The main window's logon (user name, password, key file).
    std::function<bool(const std::string&, const std::string&, const std::string&)> OnMainLogOn;

private:
    void SetEnabledControls(bool Enabled);
    bool inDialog_;
    bool userReadOnly_ = false;
};

} // namespace kastelo
