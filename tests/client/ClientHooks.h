#pragma once
// The program's global hooks and per-process state that tests replace, and the one routine that
// puts all of them back. Fixtures call ResetClientHooks in their set-up and, once the window and
// the data module are gone, in their tear-down, so nothing a test installed (a lambda capturing
// its stack above all) outlives the test.
#include <QClipboard>
#include <QGuiApplication>
#include <functional>
#include <string>
#include <utility>

#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/editor/AddRecord.h"
#include "client/editor/ExtractFiles.h"
#include "client/logon/Process2FA.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/settings/RunMode.h"
#include "core/ui/SettingsLink.h"
#include "platform/vcl/Desktop.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/UiClock.h"

namespace kastelo::test
{

// Sets a hook for one scope and gives the previous one back when the scope ends, also when an
// assertion leaves the test early.
template <class F> class TScopedHook
{
public:
    TScopedHook(F& Hook, F Value) : hook_(Hook), saved_(std::exchange(Hook, std::move(Value))) {}
    ~TScopedHook() { hook_ = std::move(saved_); }
    TScopedHook(const TScopedHook&) = delete;
    TScopedHook& operator=(const TScopedHook&) = delete;

private:
    F& hook_;
    F saved_;
};
template <class F, class V> TScopedHook(F&, V) -> TScopedHook<F>;

namespace detail
{
// The program's own hooks, as they stand before the first reset (that is, before any test).
struct TProgramHooks {
    std::function<bool(TDM&)> ProcessCommandLine = TDM::ProcessCommandLine;
    std::function<bool(const std::string&)> DeliverHandOver = TDM::DeliverHandOver;
    std::function<void(const std::string&)> OpenAddress = TProcess2FAForm::OpenAddress;
};
inline const TProgramHooks& ProgramHooks()
{
    static const TProgramHooks hooks;
    return hooks;
}
} // namespace detail

// Every global a test may replace goes back to what the program starts with: the window seams
// (record editor, connections page, columns and extraction dialogs), the server entries' hooks,
// the command line and hand-over hooks, the address opener of the second-factor dialog, the
// desktop's opener and program starter, the modal seam's answers, the UI clock, the settings link, the
// portable mode, the remembered record and extraction folder, the clipboard and the server list. Runs while
// no data module exists (a fixture's data module is gone by its tear-down); with one, the main entry stays.
inline void ResetClientHooks()
{
    const detail::TProgramHooks& program = detail::ProgramHooks();
    TfrmRecords::RecordEditor() = nullptr;
    TMainForm::ConnectionsFactory() = nullptr;
    TMainForm::ColumnsSetup() = nullptr;
    TMainForm::ExtractFilesDialog() = nullptr;
    TServerInfo::Hooks() = {};
    TDM::ProcessCommandLine = program.ProcessCommandLine;
    TDM::DeliverHandOver = program.DeliverHandOver;
    TProcess2FAForm::OpenAddress = program.OpenAddress;
    vcl::SetDesktopOpenHandler({});
    vcl::SetProgramStartHandler({});
    vcl::TModalSeam::Reset();
    vcl::TUiClock::SetCurrent(nullptr);
    if (!TDM::Instance()) {
        SetProgramSettings(nullptr);
        ServerList().clear();
    } else if (ServerList().size() > 1) {
        ServerList().resize(1);
    }
    PortableMode = false;
    LastOpenedRecordId().clear();
    LastExtractFolder().clear();
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
        if (QGuiApplication::clipboard()->supportsSelection())
            QGuiApplication::clipboard()->clear(QClipboard::Selection);
    }
}

} // namespace kastelo::test
