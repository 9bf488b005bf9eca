/*
 * Builds the dialog that shows the program's identity and two clickable addresses. The constructor
 * lays out the widgets and reads the session only at that moment, so a later connect or disconnect
 * does not change an open dialog. The static getters supply the texts, and WebUrl and SupportUrl
 * turn two of them into addresses when a link is clicked. Both links go through the function held
 * by OpenUrl, so replacing it redirects both.
 */
#include "admin/About.h"

#include "core/common/Versions.h"
#include "core/session/SekvarClient.h"
#include "core/ui/UiUtils.h"
#include "platform/rtl/SysUtils.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#ifndef KASTELO_HOME_PAGE
#define KASTELO_HOME_PAGE "www.kastelo.example"
#endif
#ifndef KASTELO_SUPPORT_EMAIL
#define KASTELO_SUPPORT_EMAIL "support@kastelo.example"
#endif
#ifndef KASTELO_LEGAL_NOTICE
#define KASTELO_LEGAL_NOTICE "Copyright (C) Kastelo. All rights reserved."
#endif

namespace kastelo
{

namespace
{

constexpr const char* Product = "Kastelo";
constexpr int LogoSize = 48;

std::string ProgramVersion()
{
    return VersionToStr(GetPackedFileVersion({}));
}

} // namespace

const char* TAboutForm::HomePage()
{
    return KASTELO_HOME_PAGE;
}

const char* TAboutForm::SupportEmail()
{
    return KASTELO_SUPPORT_EMAIL;
}

const char* TAboutForm::LegalNotice()
{
    return KASTELO_LEGAL_NOTICE;
}

QString TAboutForm::WebUrl()
{
    return QStringLiteral("https://") + QString::fromUtf8(HomePage());
}

QString TAboutForm::SupportUrl()
{
    // The subject is percent-encoded as one query value: the space between product and version
    // becomes %20, and a character such as & cannot start a second mailto field.
    const QString subject = QString::fromStdString(std::string(Product) + " " + ProgramVersion());
    return QStringLiteral("mailto:") + QString::fromUtf8(SupportEmail()) + QStringLiteral("?subject=") +
           QString::fromUtf8(QUrl::toPercentEncoding(subject));
}

// Returns a reference to one function shared by the whole program, so an assignment through it
// replaces the opener. The link handlers call OpenUrl() at click time and therefore also use a
// function set after the dialog was built.
std::function<void(const QString&)>& TAboutForm::OpenUrl()
{
    static std::function<void(const QString&)> open = [](const QString& u) {
        QDesktopServices::openUrl(QUrl(u, QUrl::StrictMode));
    };
    return open;
}

TAboutForm::TAboutForm(const TSekvarClient* Client, QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("AboutForm");
    setWindowTitle(tr("About"));
    auto* lay = new QVBoxLayout(this);
    auto* head = new QHBoxLayout();
    imgLogo = new QLabel(this);
    imgLogo->setObjectName("imgLogo");
    // Scaled on screens of more than 129 pixels per inch.
    int size = LogoSize;
    // At 144 dpi the 48-pixel size goes through ScaleByDPI, while at 120 dpi it stays 48. The
    // pointer test covers an application without a screen.
    if (QScreen* s = QApplication::primaryScreen(); s && s->logicalDotsPerInch() > 129)
        size = ScaleByDPI(LogoSize);
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_ComputerIcon);
    imgLogo->setPixmap(icon.pixmap(size, size));
    imgLogo->setFixedSize(size, size);
    head->addWidget(imgLogo, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    const QString title = QApplication::applicationName().isEmpty() ? QString::fromUtf8(Product)
                                                                    : QApplication::applicationName();
    txAppName = new QLabel(title, this);
    txAppName->setObjectName("txAppName");
    QFont bold = txAppName->font();
    bold.setBold(true);
    txAppName->setFont(bold);
    std::string version = tr("Version").toStdString() + " " + ProgramVersion();
    // ServerVersion is read only from a connected client; otherwise the label has the program's
    // version alone.
    if (Client && Client->IsConnected())
        version = Format("%s / %s %s", {version, Format("%s Server", {std::string(Product)}),
                                        VersionToStr(Client->ServerVersion)});
    txVersion = new QLabel(QString::fromStdString(version), this);
    txVersion->setObjectName("txVersion");
    txLegal = new QLabel(QString::fromUtf8(LegalNotice()), this);
    txLegal->setObjectName("txLegal");
    txLegal->setWordWrap(true);
    texts->addWidget(txAppName);
    texts->addWidget(txVersion);
    texts->addWidget(txLegal);
    auto* links = new QGridLayout();
    // The href is only a placeholder that makes the label emit linkActivated; the handlers ignore
    // it and build the real address. The text is escaped because the label renders it as rich
    // text.
    auto link = [this](const char* name, const QString& text) {
        auto* l = new QLabel(QStringLiteral("<a href=\"#\">%1</a>").arg(text.toHtmlEscaped()), this);
        l->setObjectName(name);
        l->setTextFormat(Qt::RichText);
        l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        return l;
    };
    lnkWeb = link("lnkWeb", QString::fromUtf8(HomePage()));
    lnkSupport = link("lnkSupport", QString::fromUtf8(SupportEmail()));
    links->addWidget(new QLabel(tr("Home page:"), this), 0, 0);
    links->addWidget(lnkWeb, 0, 1);
    links->addWidget(new QLabel(tr("Support:"), this), 1, 0);
    links->addWidget(lnkSupport, 1, 1);
    links->setColumnStretch(1, 1);
    texts->addLayout(links);
    head->addLayout(texts, 1);
    lay->addLayout(head);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    btOk = new QPushButton(tr("OK"), this);
    btOk->setObjectName("btOk");
    btOk->setDefault(true);
    row->addWidget(btOk);
    lay->addLayout(row);
    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(lnkWeb, &QLabel::linkActivated, this, [] { OpenUrl()(WebUrl()); });
    connect(lnkSupport, &QLabel::linkActivated, this, [] { OpenUrl()(SupportUrl()); });
}

} // namespace kastelo
