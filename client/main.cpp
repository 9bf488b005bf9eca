// The desktop program: start-up, the main window and shut-down.
#include "client/main/Main.h"
#include "client/app/DM.h"
#include "client/app/HandOver.h"
#include "client/main/FormRequests.h"
#include "core/common/Passphrases.h"
#include "core/common/StrUtils.h"
#include "core/memory/WipeMem.h"
#include "core/settings/BaseAppConfig.h"
#include "core/ui/MsgForm.h"
#include "core/ui/SettingsLink.h"
#include "core/ui/UiUtils.h"
#include "platform/rtl/Debugger.h"
#include "platform/rtl/MainThread.h"
#include "platform/vcl/Application.h"
#include "platform/vcl/Form.h"
#include "platform/vcl/Process.h"
#include "platform/vcl/QtMainThread.h"
#include "platform/vcl/TerminationSignals.h"
#include "platform/win/Registry.h"

#include <QApplication>
#include <cstring>
#include <memory>

namespace
{

using namespace kastelo;

std::optional<SecureString> ReadMachinePassphrase(std::string_view Name)
{
    try {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        if (!reg.OpenKeyReadOnly(kMachineKey) || !reg.ValueExists(std::string(Name))) return std::nullopt;
        std::string value = reg.ReadString(std::string(Name));
        SecureString result(value.begin(), value.end());
        WipeString(value);
        return result;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A password given on the command line is overwritten in the process's arguments here, once
// main runs: until then (while the program loads) any user can read it from the process list.
// The switch is for scripts on a machine of one user; a password typed into the logon page is safer.
std::vector<std::string> TakeParams(int argc, char** argv)
{
    std::vector<std::string> params;
    for (int i = 1; i < argc; ++i) {
        params.emplace_back(argv[i]);
        const std::string_view a(argv[i]);
        if (a.size() > 9 && (a[0] == '-' || a[0] == '/') && strncasecmp(a.data() + 1, "password", 8) == 0)
            std::memset(argv[i] + 9, '*', a.size() - 9);
    }
    return params;
}

int ProgramMain(int argc, char** argv)
{
    InstallWipeHooks();
    DisableCoreDumps();
    std::vector<std::string> params = TakeParams(argc, argv);
    LoadPassphraseSettings(ReadMachinePassphrase);

    vcl::TApplication app(argc, argv);
    QApplication::setApplicationName("Kastelo");
    QApplication::setQuitOnLastWindowClosed(false);
    vcl::TQtMainThread mainThread;
    TMainThread::Install(&mainThread);
    InstallApplicationExceptionHandler();
    InstallDoCreateHook();
    vcl::SetCreateErrorHandler([] { ShowCurrentException(); });

    // SIGTERM, SIGINT and SIGHUP end the program as its Exit does (the window's close and the
    // data module's Shutdown), not on the spot.
    TMainForm* window = nullptr;
    bool signalled = false;
    vcl::TTerminationSignals termination([&](int) {
        signalled = true;
        if (window)
            window->CloseBySignal();
        else if (QWidget* modal = QApplication::activeModalWidget())
            modal->close();
    });

    // "-integration:..." does the browser set-up and ends the program without its window.
    int32_t action = 0;
    {
        std::vector<std::string> args{argv[0]};
        args.insert(args.end(), params.begin(), params.end());
        std::string text;
        const bool setup = FindIntegrationSwitch(args, text);
        action = GetCommandLineAction(args);
        for (auto& a : args)
            WipeString(a);
        if (setup) return RunIntegrationSwitch(text);
    }

    // A second start with "-intaction:N" (a browser-side component started the program) passes the
    // action to the running instance and ends; any other second start brings that one to the front.
    TDM::ProcessCommandLine = [action](TDM& Dm) {
        if (!Dm.AppMutexExisted()) return true;
        const HWND running = FindRunningInstance();
        if (running != 0 && action != 0 && action != imOpenApp) {
            // Sent, not posted: the running instance checks that the action comes from this
            // program while this process still exists.
            int64_t result = 0;
            if (!SendMessageTimeout(running, RegisterWindowMessage(kIntMessageName), action, -1, 5000,
                                    result))
                PostMessage(running, RegisterWindowMessage(kIntMessageName), action, -1);
            return false;
        }
        return !ActivateRunningInstance(running);
    };

    int exitCode = 0;
    {
        std::unique_ptr<TDM> dm;
        try {
            dm = std::make_unique<TDM>(params);
            for (auto& p : params)
                WipeString(p);
            if (dm->Startup()) {
                SetProgramSettings(&AppSettings());
                TMainForm::InstallWindows();
                auto form = vcl::CreateForm<TMainForm>(*dm);
                form->ShowAtStart();
                window = form.get();
                if (signalled)
                    window->CloseBySignal(); // arrived during the start
                else
                    app.exec();
                window = nullptr;
                form.reset();
            }
            exitCode = dm->ExitCode();
            dm->KeepApplicationMutexes();
        } catch (const std::exception&) {
            exitCode = 1;
            ShowCurrentException();
        }
        dm.reset();
        SetProgramSettings(nullptr);
    }
    TMainThread::Install(nullptr);
    return exitCode;
}

} // namespace

int main(int argc, char** argv)
{
    return ProgramMain(argc, argv);
}
