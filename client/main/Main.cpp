#include "client/main/Main.h"

#include "admin/ChangePwd.h"
#include "admin/EnterPassword.h"
#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/HandOver.h"
#include "client/app/ServerInfo.h"
#include "client/app/WatchedFiles.h"
#include "client/logon/LogonDlg.h"
#include "client/logon/LogonFrame.h"
#include "client/logon/Process2FA.h"
#include "core/session/MFAExchange.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace kastelo
{

TMainForm::TMainForm(TDM& DM, QWidget* parent) : TFormEx(parent), dm_(DM)
{
    setObjectName("MainForm");
    setWindowFlags(Qt::Window);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    pages = new QStackedWidget(this);
    layout->addWidget(pages);

    pgLogon = new QWidget(pages);
    pgLogon->setObjectName("pgLogon");
    auto* ll = new QVBoxLayout(pgLogon);
    ll->addStretch(1);
    txAppName = new QLabel(ProductName, pgLogon);
    txAppName->setObjectName("txAppName");
    QFont big = txAppName->font();
    if (big.pointSize() > 0)
        big.setPointSize(big.pointSize() * 2);
    else
        big.setPixelSize(big.pixelSize() * 2);
    big.setBold(true);
    txAppName->setFont(big);
    txAppName->setAlignment(Qt::AlignCenter);
    ll->addWidget(txAppName);
    txVersion = new QLabel(pgLogon);
    txVersion->setObjectName("txVersion");
    txVersion->setAlignment(Qt::AlignCenter);
    ll->addWidget(txVersion);
    panLogon = new QWidget(pgLogon);
    panLogon->setObjectName("panLogon");
    panLogon->setMaximumWidth(460);
    auto* pl = new QVBoxLayout(panLogon);
    frmLogon = new TfrmLogon(panLogon);
    pl->addWidget(frmLogon);
    btLogOn = new QPushButton(tr("Log on"), panLogon);
    btLogOn->setObjectName("btLogOn");
    btLogOn->setDefault(true);
    pl->addWidget(btLogOn, 0, Qt::AlignRight);
    ll->addWidget(panLogon, 0, Qt::AlignHCenter);
    ll->addStretch(2);
    pages->addWidget(pgLogon);

    pgMain = new QWidget(pages);
    pgMain->setObjectName("pgMain");
    auto* ml = new QVBoxLayout(pgMain);
    txLoggedOn = new QLabel(pgMain);
    txLoggedOn->setObjectName("txLoggedOn");
    ml->addWidget(txLoggedOn);
    ml->addStretch(1);
    pages->addWidget(pgMain);

    TickTimer = new QTimer(this);
    TickTimer->setObjectName("TickTimer");
    TickTimer->setInterval(TickInterval);
    connect(TickTimer, &QTimer::timeout, this, [this] { TickTimerTimer(); });
    connect(btLogOn, &QPushButton::clicked, this, [this] { btLogOnClick(); });
    frmLogon->OnMainLogOn = [this](const std::string& u, const std::string& p, const std::string& k) {
        return LogOn(u, p, k);
    };
}

TMainForm::~TMainForm()
{
    dm_.WindowSection = nullptr;
    handOver_.reset();
    try {
        SavePosition();
    } catch (...) {
    }
}

void TMainForm::FormCreate()
{
    UpdateCaption();
    for (auto& s : ServerList())
        AssignClientEvents(s->Client());
    txVersion->setText(QString::fromStdString("Version " + ProgramVersionText()));
    if (!LoadPosition(&ProgramSettings(), objectName().toStdString())) {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        resize(screen.width() * 3 / 4, screen.height() * 3 / 4);
        move(screen.center() - rect().center());
    }
    frmLogon->Loaded();
    dm_.WindowSection = [this] { return &Section(); };
    TServerInfo::Hooks().ShowLogonDialog = [](TServerInfo& e) { return ShowLogonDialogFor(e); };
    TServerInfo::Hooks().AskConnectionPassword = [](TServerInfo&, const std::string& message,
                                                    std::string& out) { return AskPassword(message, out); };
    TServerInfo::Hooks().ChangePassword = [](TServerInfo& e, std::string& fresh) {
        return ChangeUserPassword(e.Client(), true, &fresh);
    };
    TServerInfo::Hooks().ProcessMessages = [] {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    };
    TServerInfo::Hooks().LoggedOn = [this](TServerInfo&) { UpdateCaption(); };
    TServerInfo::Hooks().Disconnected = [this](TServerInfo& e) {
        QMetaObject::invokeMethod(
            this,
            [this, main = e.IsMain] {
                UpdateCaption();
                if (main && pages->currentWidget() == pgMain) LogOff();
            },
            Qt::QueuedConnection);
    };
    LogOff();
    TickTimer->start();
    try {
        handOver_ =
            std::make_unique<THandOverReceiver>([this](const THandOverData& d) { HandOverReceived(d); });
    } catch (const std::exception&) {
        // Without its endpoint the window still works; other instances just cannot reach it.
    }
    // The start-up message: this instance's own switches arrive the same way as handed-over ones.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (handOver_) dm_.SendCommandLine(handOver_->Handle());
        },
        Qt::QueuedConnection);
}

void TMainForm::AssignClientEvents(TSekvarClient& Client)
{
    Client.OnMFA = &TMainForm::MFAPrompt;
}

bool TMainForm::MFAPrompt(TSekvarClient&, TStringList& List, TStream* Stream)
{
    if (List.Values(kMFAStatus) == kMFAStatusError) {
        MsgBox(List.Values("msg"), MB_ICONERROR);
        return true;
    }
    auto form = vcl::CreateForm<TProcess2FAForm>();
    form->SetupFromReply(List, Stream);
    const int depth = ResetWaitCursor();
    const int result = form->ShowModal();
    for (int i = 0; i < depth; ++i)
        BeginWaitCursor();
    return result == QDialog::Accepted;
}

void TMainForm::UpdateCaption()
{
    std::string caption = ProductName;
    if (!ServerList().empty() && MainClient().IsLoggedOn()) {
        const std::string user = MainClient().UserDisplayName.empty() ? MainClient().SessionLogonName()
                                                                      : MainClient().UserDisplayName;
        caption += " - " + user;
    }
    setWindowTitle(QString::fromStdString(caption));
}

void TMainForm::ShowPage(QWidget* Page)
{
    pages->setCurrentWidget(Page);
}

void TMainForm::btLogOnClick()
{
    try {
        frmLogon->Logon(nullptr);
    } catch (const std::exception&) {
        ShowCurrentException();
    }
}

bool TMainForm::LogOn(const std::string& UserName, const std::string& Password, const std::string& KeyFile)
{
    SetActiveClient(MainClient());
    MainServer().UserName = UserName;
    MainServer().SetPassword(Password);
    MainClient().KeyFile = KeyFile;
    if (!MainServer().Connect()) return false;
    try {
        ShowPage(pgMain);
        txLoggedOn->setText(QString::fromStdString("Logged on as " + MainClient().SessionLogonName() + "."));
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        if (!MainClient().IsConnected()) return false;
    } catch (...) {
        MainClient().SetConnected(false);
        throw;
    }
    UpdateCaption();
    return true;
}

void TMainForm::LogOff()
{
    SetActiveClient(MainClient());
    for (auto& s : ServerList())
        s->RemoveDisconnectHandler();
    panLogon->setVisible(false);
    ShowPage(pgLogon);
    MainClient().SetConnected(false);
    auto& list = ServerList();
    while (list.size() > 1)
        list.pop_back();
    frmLogon->InitControls();
    panLogon->setVisible(true);
    if (frmLogon->edUserName->isEnabled() && frmLogon->edUserName->text().isEmpty())
        frmLogon->edUserName->setFocus();
    else if (frmLogon->edPassword->isVisible())
        frmLogon->edPassword->setFocus();
    UpdateCaption();
}

void TMainForm::HandOverReceived(const THandOverData& Data)
{
    PendingFolder = Data.Folder;
    if (Data.Running) {
        showNormal();
        raise();
        activateWindow();
    }
    if (!MainClient().IsConnected()) {
        if (Data.User.empty()) return;
        frmLogon->edUserName->setText(QString::fromStdString(Data.User));
        if (!Data.Password.empty()) {
            frmLogon->cbKeyFileAuth->setChecked(false);
            frmLogon->cbKeyFileAuthClick();
            frmLogon->edPassword->setText(QString::fromStdString(Data.Password));
            btLogOn->click();
        }
    }
}

void TMainForm::TickTimerTimer()
{
    dm_.WatchedFiles().CheckWatchedFiles();
    if (dm_.CloseRequested()) close();
}

void TMainForm::keyPressEvent(QKeyEvent* event)
{
    // Enter in the user name or password box clicks "Log on"; Escape never closes the window.
    if (event->key() == Qt::Key_Escape) return;
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        pages->currentWidget() == pgLogon) {
        btLogOn->click();
        return;
    }
    TFormEx::keyPressEvent(event);
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    TickTimer->stop();
    for (auto& s : ServerList())
        s->RemoveDisconnectHandler();
    TFormEx::closeEvent(event);
    QApplication::quit();
}

} // namespace kastelo
