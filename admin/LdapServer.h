#pragma once
#include <string>

#include "platform/vcl/Form.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace kastelo
{

class TSekvarClient;
class TSettingsSection;

// One LDAP server of the server options: host, port, SSL/TLS, authentication, base DN and the
// account the server searches the directory as. The server runs every directory query; the
// dialog only asks it to run test searches.
class TAddLdapServerForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* NewCaption = "New LDAP server";
    static constexpr const char* EditCaption = "LDAP server properties";
    static constexpr const char* NoHostMessage = "No host name has been specified.";
    static constexpr const char* NoBaseMessage = "No base DN has been specified.";
    static constexpr const char* NoUserMessage = "No user name has been specified.";
    static constexpr const char* NoPasswordMessage = "No password has been specified.";
    static constexpr const char* TestedMessage =
        "The connection to the LDAP server has been tested successfully.";
    static constexpr const char* PasswordMask = "******";
    static constexpr int GlobalCatalogPort = 3268;

    explicit TAddLdapServerForm(TSekvarClient& Client, QWidget* Owner = nullptr);
    ~TAddLdapServerForm() override;

    // Fills the dialog from a stored server (the caller sets edHost first).
    void LoadFromSection(TSettingsSection& Section);
    void SaveToSection(TSettingsSection& Section);
    bool Validate(bool Full);
    // The dialog's settings as text ("" when not valid).
    std::string ServerText();
    bool TestConnection();
    bool Tested() const { return tested_; }
    bool IsNew() const { return isNew_; }

    QLineEdit* edHost;
    QSpinBox* edPort;
    QCheckBox* cbSSL;
    QCheckBox* cbTLS;
    QComboBox* cbAuth;
    QComboBox* cbBase;
    QLabel* lbUserName;
    QLineEdit* edUserName;
    QLabel* lbPassword;
    QLineEdit* edPassword;
    QCheckBox* cbAnon;
    QCheckBox* cbNestedGroups;
    QPushButton* btTest;
    QPushButton* btOk;
    QPushButton* btCancel;

private:
    void OkClick();
    void FillBaseList();
    bool Search(const std::string& Text, const std::string& Base, const char* Attribute, size_t& Count,
                std::string& Value);
    bool Fail(QWidget* Field, const char* Message);

    TSekvarClient& client_;
    std::string loadedHost_, loadedText_;
    bool isNew_ = true;
    bool tested_ = false;
};

// The value of Name among the "name=value" lines of one entry of a directory search reply; ""
// when it has none.
std::string EntryValue(const std::string& Entry, const std::string& Name);

} // namespace kastelo
