// The main window's offline copies: when they are synchronised, the indicator in the status bar
// and what the outcome leaves in the user's offline settings.
#include "admin/PortableInstaller.h"
#include "admin/PortableWizard.h"
#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/main/Main.h"
#include "core/common/FileUtils.h"
#include "core/session/SekvarClient.h"
#include "core/settings/CustomSettings.h"
#include "core/settings/RunMode.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/UiClock.h"

#include <QApplication>
#include <QStatusBar>
#include <QStyle>
#include <QToolButton>
#include <QToolTip>

namespace kastelo
{

namespace
{
constexpr const char* kUpdatingText = "Updating offline data...";
// Must not be 0, which NextSyncTime uses for "nothing planned". As 1.0 lies below any present
// clock value, the next tick finds it due.
constexpr double kAtOnce = 1.0; // a date long past
// Times here count in days, and a day has 1440 minutes.
constexpr double kMinute = 1.0 / 1440.0;
} // namespace

// The result names both the settings section and the destination folder of the user's offline
// copy, so a change to this rule cuts existing copies off from their settings. The session's logon
// name stands in when the server entry has no user name.
std::string TMainForm::OfflineFolderName() const
{
    std::string user = MainServer().UserName;
    if (user.empty()) user = MainClient().SessionLogonName();
    std::string name = MakeValidFileName(user);
    // A name of dots alone would name the offline root's parent.
    if (name.find_first_not_of('.') == std::string::npos) name = std::string(name.size(), '_');
    // Only a name without any other character is replaced: ".." becomes "__", while "a.b" stays as
    // it is.
    return name;
}

namespace
{
// What the installer needs of this program.
TPortableEnvironment PortableEnvironment()
{
    TPortableEnvironment env;
    // The two sides order their arguments differently: the installer passes the folder first, the
    // data module takes the id first.
    env.StartLocalServer = [](const std::string& Folder, const std::string& Id) {
        TDM::StartPortableServer(Id, Folder);
    };
    env.StopLocalServer = [](const std::string& Id) { TDM::StopPortableServer(Id); };
    env.StagingFolder = LocalDataFolder() + "Portable/";
    env.ProgramFile = GetProgramFileName();
    env.TemplatesFolder = TemplatesFolder();
    env.Password = MainServer().GetPassword();
    // Left empty unless the user lets the program remember the last user. StartOfflineSync clears
    // it in any case.
    if (AppOptions().RememberLastUser) env.LastUser = MainServer().UserName;
    return env;
}
} // namespace

void TMainForm::ShowPortableWizard(bool Quick)
{
    TPortableEnvironment env = PortableEnvironment();
    // A program file set on the form takes precedence over the running executable.
    if (!PortableProgramFile.empty()) env.ProgramFile = PortableProgramFile;
    auto f = vcl::CreateForm<TPortableWizardForm>(this, MainClient(), AppSettings(), std::move(env),
                                                  GetCurrentDbId());
    f->Quick = Quick;
    f->ShowModal();
    if (!f->Failure.empty()) MsgBox(f->Failure, MB_ICONERROR);
}

void TMainForm::CreateOfflineCommands()
{
    acPortableVersion->OnExecute = [this](vcl::TAction&) {
        TryAndShow([this] { ShowPortableWizard(false); });
    };
    acQuickPortableVersion->OnExecute = [this](vcl::TAction&) {
        TryAndShow([this] { ShowPortableWizard(true); });
    };
    pbSync = new QToolButton(StatusBar);
    pbSync->setObjectName("pbSync");
    pbSync->setAutoRaise(true);
    pbSync->setToolButtonStyle(Qt::ToolButtonIconOnly);
    pbSync->hide();
    StatusBar->addWidget(pbSync);
    connect(pbSync, &QToolButton::clicked, this, [this] { TryAndShow([this] { pbSyncClick(); }); });
    acUpdatedOfflineData->OnExecute = [this](vcl::TAction&) {
        TryAndShow([this] { acUpdatedOfflineDataExecute(); });
    };
    OfflineScheduleTick = [this] { OfflineTick(); };
    // Closing and logging off wait for a running synchronisation (its progress shows meanwhile).
    OfflineSyncRunning = [this] { return !EndOfflineSync(); };
}

// Rebuilds the plan from the user's settings. Both members are reset first, so each early return
// means no automatic run. The database list may be filled while the time stays 0: the user can
// then still start a synchronisation by command.
void TMainForm::ComputeNextSync()
{
    OfflineDatabases.clear();
    NextSyncTime = 0;
    if (PortableMode || ServerList().empty() || !MainClient().IsLoggedOn()) return;
    TCustomSettings& store = AppSettings();
    if (!store.OpenSection("Offline\\" + OfflineFolderName())) return;
    const TSettingsSection& s = store.Section();
    if (!VarToBool(s.ReadValueDef("Enabled", Variant(false)))) return;
    OfflineDatabases = VarToStr(s.ReadValueDef("Databases", Variant(std::string())));
    if (OfflineDatabases.empty()) return;
    // Checked before the interval, so a forced run is due even when SyncInterval is 0.
    // OfflineSyncFinished deletes the flag once a run succeeded.
    if (VarToBool(s.ReadValueDef("ForceSync", Variant(false)))) {
        NextSyncTime = kAtOnce;
        return;
    }
    const int hours = VarToInt(s.ReadValueDef("SyncInterval", Variant(int32_t(0))));
    if (hours <= 0) return;
    const double last = VarToDateTime(s.ReadValueDef("LastSync", Variant::FromDate(0)));
    // Hours become a fraction of a day: a last run at 46000.5 with an interval of 6 hours gives
    // 46000.75. Without a last run it is due at once.
    NextSyncTime = last == 0 ? kAtOnce : last + hours / 24.0;
}

void TMainForm::OfflineTick()
{
    if (ServerList().empty() || !MainClient().IsLoggedOn()) return;
    const double now = vcl::TUiClock::Current().Now();
    if (Installer && Installer->Finished()) {
        const bool clean =
            Installer->FatalError.empty() && Installer->ErrorText.empty() && Installer->MessageText.empty();
        // A clean result keeps its indicator for one minute, one with errors or messages for
        // three, so that the user can still click it. Then the installer is released, which also
        // makes room for the next run.
        if (now - Installer->FinishTime >= (clean ? 1 : 3) * kMinute) EndOfflineSync();
    }
    // NextSyncTime is left alone, so a run that is due starts at a later tick, when the action has
    // ended.
    if (IntegrationActionRunning && IntegrationActionRunning()) return;
    // The test for 0 is needed because now >= 0 would hold at every tick.
    if (!OfflineDatabases.empty() && NextSyncTime != 0 && now >= NextSyncTime) StartOfflineSync();
}

void TMainForm::acUpdatedOfflineDataExecute()
{
    if (OfflineDatabases.empty()) {
        ShowOptions("pgOffline");
        return;
    }
    // A finished installer still held would make StartOfflineSync return at once, so it is
    // released first. One still running stays and has its progress shown.
    EndOfflineSync();
    ShowSyncProgress = true;
    StartOfflineSync();
}

void TMainForm::StartOfflineSync()
{
    // One installer at a time: it exists from here until EndOfflineSync, also after it has
    // finished, because its texts are the result shown to the user.
    if (Installer) return;
    // Keeps the ticks from starting another run. Only ComputeNextSync sets a new time, and after a
    // failed run OfflineSyncFinished does not call it.
    NextSyncTime = 0;
    try {
        TPortableEnvironment env = PortableEnvironment();
        env.LastUser.clear();
        Installer = std::make_unique<TPortableInstaller>(MainClient(), std::move(env));
        pbSync->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
        pbSync->setToolTip(tr(kUpdatingText));
        pbSync->show();
        TCustomSettings& store = AppSettings();
        bool readOnly = false;
        if (store.OpenSection("Offline\\" + OfflineFolderName()))
            readOnly = VarToBool(store.Section().ReadValueDef("ReadOnly", Variant(false)));
        Installer->CopyProgram = false;
        Installer->Databases = OfflineDatabases;
        // Built from the same folder name as the settings section, which keeps each user's data
        // and settings together.
        Installer->DestFolder = OfflineDataRoot() + "/" + OfflineFolderName() + "/";
        Installer->Synchronize = true;
        Installer->ReadOnly = readOnly;
        Installer->ProgressCaption = kUpdatingText;
        Installer->OnFinished = [this](TPortableInstaller&) { OfflineSyncFinished(); };
        Installer->AskSkipSync = [](const std::string& Question) {
            return MsgBox(Question, MB_YESNO | MB_ICONWARNING) == IDYES;
        };
        Installer->Execute(true);
        if (ShowSyncProgress) {
            ShowSyncProgress = false;
            Installer->ShowProgress();
        }
    } catch (const std::exception& e) {
        // Not shown: the indicator tells the outcome.
        if (Installer) {
            // An exception takes the same way out as a failure the installer reports itself, so
            // the indicator and a waiting log-off or exit are handled in one place.
            Installer->FatalError = e.what();
            OfflineSyncFinished();
        }
    }
}

void TMainForm::OfflineSyncFinished()
{
    if (!Installer) return;
    TPortableInstaller& in = *Installer;
    const bool noneLeft = in.Databases.empty();
    // An ordinary failure writes nothing: LastSync and ForceSync keep their values, so the next
    // computed plan still counts the run as due. An emptied database list is stored even when
    // there was an error.
    if (in.FatalError.empty() || noneLeft) {
        TCustomSettings& store = AppSettings();
        store.OpenSection("Offline\\" + OfflineFolderName());
        TSettingsSection& s = store.Section();
        if (!noneLeft) {
            s.WriteValue("LastSync", Variant::FromDate(in.FinishTime));
            s.WriteValue("User", Variant(in.User));
        } else {
            s.DeleteValue("Databases");
            // The copy in memory goes too, since with an error set ComputeNextSync is not called
            // below to reload it.
            OfflineDatabases.clear();
        }
        s.DeleteValue("ForceSync");
        store.SaveCurrentSection();
    }
    const bool failed = !in.FatalError.empty();
    // The two warning texts: the server's errors of the synchronisation and its message.
    const bool warnings = !in.ErrorText.empty() || !in.MessageText.empty();
    // Departure: the indicator shows the style's standard icons (running, error, warning,
    // information) in place of the data module's images 79 to 82.
    pbSync->setIcon(style()->standardIcon(failed     ? QStyle::SP_MessageBoxCritical
                                          : warnings ? QStyle::SP_MessageBoxWarning
                                                     : QStyle::SP_MessageBoxInformation));
    // A log-off or exit that waited for the run goes ahead now, without tooltip, new plan or
    // result box. Log-off is looked at first, and each flag is cleared before its action so that
    // it acts once.
    if (LogOffPending) {
        LogOffPending = false;
        PostLogOff();
        return;
    }
    if (ClosePending) {
        ClosePending = false;
        acExit->Execute();
        return;
    }
    if (failed) {
        const std::string heading = "An error has occurred while updating offline data.";
        pbSync->setToolTip(tr(heading.c_str()));
        // The bubble needs a visible button as its anchor. The error text is escaped because it is
        // placed inside HTML.
        if (pbSync->isVisible())
            QToolTip::showText(pbSync->mapToGlobal(QPoint(pbSync->width(), 0)),
                               QString::fromStdString("<b>" + heading + "</b><br>") +
                                   QString::fromStdString(in.FatalError).toHtmlEscaped(),
                               pbSync, {}, 10000);
    } else if (warnings) {
        pbSync->setToolTip(tr("Offline data has been updated with warnings."));
    } else {
        pbSync->setToolTip(tr("Offline data has been updated."));
    }
    // Has to follow the saving above: it reads back the new LastSync and the missing ForceSync,
    // and so lands one interval ahead instead of at once.
    if (!failed) ComputeNextSync();
    // Must stay last: pbSyncClick can end in EndOfflineSync, which destroys the installer that
    // "in" refers to.
    if (in.ProgressShown()) pbSyncClick();
}

void TMainForm::pbSyncClick()
{
    QToolTip::hideText();
    if (!Installer) return;
    // During a run a click only brings up the progress; the installer is released after its result
    // has been shown.
    if (!Installer->Finished()) {
        Installer->ShowProgress();
        return;
    }
    TPortableInstaller& in = *Installer;
    std::string text;
    int icon = MB_ICONINFORMATION;
    if (!in.FatalError.empty()) {
        text = "An error has occurred while updating offline data.\r\r" + in.FatalError;
        icon = MB_ICONERROR;
    } else if (!in.ErrorText.empty() || !in.MessageText.empty()) {
        // The nested trims drop the blank lines around an empty part, for instance when there is a
        // message but no error text.
        text = "Offline data has been updated with warnings.\r\r" +
               Trim(Trim(in.GetResultText()) + "\r\r" + Trim(in.ErrorText + "\r\r" + in.MessageText));
        icon = MB_ICONWARNING;
    } else {
        text = Trim("Offline data has been updated.\r\r" + in.GetResultText());
    }
    MsgBox(text, icon);
    EndOfflineSync();
}

// Returns true when no installer is left, releasing a finished one on the way. During a run it
// returns false and shows the progress, so asking through OfflineSyncRunning has these effects as
// well.
bool TMainForm::EndOfflineSync()
{
    if (!Installer) return true;
    if (!Installer->Finished()) {
        RestoreFromTray();
        Installer->ShowProgress();
        return false;
    }
    pbSync->hide();
    Installer.reset();
    return true;
}

} // namespace kastelo
