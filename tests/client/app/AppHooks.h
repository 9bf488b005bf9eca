#pragma once
// The globals of the program's data-module layer that tests replace, the scoped way to replace
// one, and the reset of all of them (the window layer's reset, ResetClientHooks in
// tests/client/ClientHooks.h, runs this one too).
#include <QClipboard>
#include <QGuiApplication>
#include <functional>
#include <string>
#include <utility>

#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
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
// The data module's own hooks, as they stand before the first reset (that is, before any test).
struct TAppProgramHooks {
    std::function<bool(TDM&)> ProcessCommandLine = TDM::ProcessCommandLine;
    std::function<bool(const std::string&)> DeliverHandOver = TDM::DeliverHandOver;
};
inline const TAppProgramHooks& AppProgramHooks()
{
    static const TAppProgramHooks hooks;
    return hooks;
}
} // namespace detail

// The server entries' hooks, the command-line and hand-over hooks, the desktop's opener and
// program starter, the modal seam's answers, the UI clock, the settings link, the portable and
// offline modes, the server list and the clipboard go back to what the program starts with.
// Meant for a moment without a data module (a fixture's is gone by its tear-down); with one,
// its settings link and its main entry stay.
inline void ResetAppHooks()
{
    const detail::TAppProgramHooks& program = detail::AppProgramHooks();
    TServerInfo::Hooks() = {};
    TDM::ProcessCommandLine = program.ProcessCommandLine;
    TDM::DeliverHandOver = program.DeliverHandOver;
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
    OfflineMode = false;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
        if (QGuiApplication::clipboard()->supportsSelection())
            QGuiApplication::clipboard()->clear(QClipboard::Selection);
    }
}

} // namespace kastelo::test
