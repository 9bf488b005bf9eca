#pragma once
#include <string>

#include "platform/vcl/Form.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace kastelo
{

class TSekvarClient;

// Searches a directory that the server has configured for users or groups; the server runs the
// search, the dialog sends the text the user typed.
class TLdapBrowseForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr const char* NoServersMessage = "No LDAP servers configured.";
    static constexpr const char* NoAccountMessage = "No account has been selected.";

    TLdapBrowseForm(TSekvarClient& Client, bool Groups, QWidget* Owner = nullptr);
    ~TLdapBrowseForm() override;

    void LoadServers();
    void SearchClick();
    // The chosen entries' distinguished names, joined by ";".
    std::string Names() const;

    QComboBox* cbServer;
    QLineEdit* edSearch;
    QPushButton* btSearch;
    QTreeWidget* gResults;
    QPushButton* btOk;
    QPushButton* btCancel;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void OkClick();
    TSekvarClient& client_;
    bool groups_;
};

// Lets the user pick directory accounts; false when cancelled.
bool SelectLdapAccount(TSekvarClient& Client, const std::string& Caption, bool Groups, bool MultiSelect,
                       std::string& Names, QWidget* Owner = nullptr);

} // namespace kastelo
