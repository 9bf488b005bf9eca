// The options command: the dialog, and the options applied after OK.
#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/main/Main.h"
#include "client/main/Options.h"
#include "core/settings/Policies.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/UiClock.h"

#include <QMenu>

namespace kastelo
{

void TMainForm::CreateOptionsCommands()
{
    acOptions->OnExecute = [this](vcl::TAction&) { TryAndShow([this] { ShowOptions(); }); };
    acOptions->SetVisible(!GetPolicyBool("DisableOptions", false));
}

bool TMainForm::ShowOptions(const char* Page)
{
    auto f = vcl::CreateForm<TOptionsForm>(this);
    if (Page)
        if (auto* p = f->findChild<QWidget*>(Page)) f->SelectPage(p);
    if (f->ShowModal() != QDialog::Accepted) return false;
    f.reset(); // hot keys are registered again with what was stored
    ApplyOptions();
    // A synchronisation that is now due starts at the next tick, with its progress shown.
    ComputeNextSync();
    if (NextSyncTime != 0 && vcl::TUiClock::Current().Now() >= NextSyncTime) ShowSyncProgress = true;
    // A changed idle time counts from now.
    LastActivity = vcl::TUiClock::Current().NowMs();
    UpdateStatusBar();
    return true;
}

void TMainForm::RetranslateUi()
{
    const QString product = QString::fromLatin1(ProductName);
    for (const auto& a : Actions.Items()) {
        const QByteArray source = a->Action()->property(SourceCaptionProperty).toByteArray();
        if (source.isEmpty()) continue;
        QString caption = tr(source.constData());
        if (caption.contains("%1")) caption = caption.arg(product);
        a->SetCaption(caption);
    }
    for (QMenu* m : {miDatabase, miEdit, miTools}) {
        const QByteArray source = m->menuAction()->property(SourceCaptionProperty).toByteArray();
        if (!source.isEmpty()) m->setTitle(tr(source.constData()));
    }
}

void TMainForm::ShowDamagedOptions()
{
    std::vector<std::string>& damaged = AppOptions().DamagedValues;
    std::string text;
    for (const std::string& name : damaged) {
        if (!text.empty()) text += "\r\n";
        text += Format(TAppOptions::DamagedValueMessage, {name});
    }
    damaged.clear();
    if (!text.empty()) MsgBox(text, MB_ICONWARNING);
}

} // namespace kastelo
