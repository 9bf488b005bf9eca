#pragma once
#include "platform/vcl/Form.h"

class QLabel;
class QPushButton;

namespace kastelo
{

class TSekvarClient;

// "About": the program's name and version (with the server's when connected), the legal notice
// and the maker's web and support addresses.
class TAboutForm : public vcl::TForm
{
    Q_OBJECT
public:
    static const char* HomePage();     // without a scheme
    static const char* SupportEmail(); // a plain address
    static const char* LegalNotice();

    // Client: the main session, or none.
    explicit TAboutForm(const TSekvarClient* Client, QWidget* Owner = nullptr);

    QLabel* imgLogo;
    QLabel* txAppName;
    QLabel* txVersion;
    QLabel* txLegal;
    QLabel* lnkWeb;
    QLabel* lnkSupport;
    QPushButton* btOk;

    // The addresses the two links open.
    static QString WebUrl();
    static QString SupportUrl();
    // Opens an address; the program's opener by default (tests watch it).
    static std::function<void(const QString&)>& OpenUrl();
};

} // namespace kastelo
