// Start-up and logon of the desktop program, offscreen. Prints, from one run:
//   start ratio = application, data module and main window up to the logon page shown
//                 / a bare Qt start (an empty QApplication and window shown)
//   logon ratio = logon from the logon page to the main page, against the stand-in over TLS
//                 / the same bare Qt start
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/logon/LogonFrame.h"
#include "client/main/Main.h"
#include "core/common/FileUtils.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/SettingsLink.h"
#include "platform/vcl/ModalSeam.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"

namespace
{

using namespace kastelo;
namespace fs = std::filesystem;

// Each QApplication made in this program refers to these variables while it lives. Only the
// program name is passed, so Qt sees none of the benchmark's own flags.
int g_argc = 1;
char g_name[] = "clientBench";
char* g_argv[] = {g_name, nullptr};

std::unique_ptr<test::TClientEnvironment> g_env;
std::unique_ptr<test::TSessionPeer> g_peer;

// Must run after the peer has started, because the port and fingerprint are read from it.
void WriteOptions()
{
    g_env->WriteOptions(
        g_env->UserIniFile(fs::path(GetProgramFileName()).stem().string()),
        {{"Server", "127.0.0.1"}, {"Port", g_peer->Port}, {"Fingerprint", g_peer->Fingerprint}});
}

// The baseline of both ratios. It times creation, showing and destruction of the application and
// window, and uses the same window size as the start-up benchmark.
void BM_BareQtStart(benchmark::State& state)
{
    for (auto _ : state) {
        QApplication app(g_argc, g_argv);
        QWidget window;
        window.resize(1024, 768);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) state.SkipWithError("window not exposed");
    }
}
BENCHMARK(BM_BareQtStart)->Unit(benchmark::kMillisecond);

// Everything is built and torn down inside the timed pass, as in the baseline. Qt allows one
// application object at a time, so each pass must destroy its own before the next begins.
void BM_StartToLogonPage(benchmark::State& state)
{
    for (auto _ : state) {
        QApplication app(g_argc, g_argv);
        TDM dm({});
        if (!dm.Startup()) state.SkipWithError("start-up ended");
        SetProgramSettings(&AppSettings());
        auto form = vcl::CreateForm<TMainForm>(dm);
        form->resize(1024, 768);
        form->show();
        // An exposed window is not enough: the form must also have stopped at the logon page, or
        // the time would cover a different path.
        if (!QTest::qWaitForWindowExposed(form.get()) || form->pages->currentWidget() != form->pgLogon)
            state.SkipWithError("logon page not shown");
        // The form is destroyed by hand because it would otherwise live to the end of the scope,
        // past the clearing of the settings. The data module, declared earlier, goes after both.
        form.reset();
        SetProgramSettings(nullptr);
    }
}
BENCHMARK(BM_StartToLogonPage)->Unit(benchmark::kMillisecond);

// Start-up happens once, before the loop, so only the logon is timed.
void BM_LogonToMainPage(benchmark::State& state)
{
    QApplication app(g_argc, g_argv);
    TDM dm({});
    if (!dm.Startup()) state.SkipWithError("start-up ended");
    SetProgramSettings(&AppSettings());
    auto form = vcl::CreateForm<TMainForm>(dm);
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get())) state.SkipWithError("the main window was not shown");
    for (auto _ : state) {
        // These must match the user and password that main passes to the peer.
        form->frmLogon->edUserName->setText("alice");
        form->frmLogon->edPassword->setText("pw");
        form->btLogOnClick();
        if (form->pages->currentWidget() != form->pgMain) state.SkipWithError("not logged on");
        // Logging off is untimed and puts the form back to where the next pass can log on again.
        state.PauseTiming();
        form->LogOff();
        state.ResumeTiming();
    }
    form.reset();
    SetProgramSettings(nullptr);
}
BENCHMARK(BM_LogonToMainPage)->Unit(benchmark::kMillisecond);

// Collects one time per benchmark function for main's ratios while still printing the usual table.
// With repetitions, the library reports the single runs before their aggregates, so the median is
// stored last under the same name and is the value that remains.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> Times;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            const std::string& name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                Times[name] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Iteration && !Times.count(name + "#median"))
                Times[name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

// No application object is created here, because each benchmark makes its own.
int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    g_env = std::make_unique<test::TClientEnvironment>();
    if (!LoadOpenSSL()) return 1;
    const auto cert = test::MakeTestCertificate(g_env->Root().string());
    g_peer = std::make_unique<test::TSessionPeer>(std::vector<std::string>{"--user", "alice", "--password",
                                                                           "pw", "--tls-cert", cert.CertFile,
                                                                           "--tls-key", cert.KeyFile},
                                                  "127.0.0.1", true);
    WriteOptions();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double bare = reporter.Times["BM_BareQtStart"];
    // Guards the divisions, as a baseline that did not run reads as 0. For example, a 20 ms bare
    // start and 50 ms to the logon page print 2.50 x.
    if (bare > 0) {
        std::printf("\nbare Qt start: %.2f ms\n", bare);
        std::printf("start to logon page / bare Qt start = %.2f x\n",
                    reporter.Times["BM_StartToLogonPage"] / bare);
        std::printf("logon to main page / bare Qt start  = %.2f x  (logon %.2f ms)\n",
                    reporter.Times["BM_LogonToMainPage"] / bare, reporter.Times["BM_LogonToMainPage"]);
    }
    benchmark::Shutdown();
    // The peer stops before the environment goes, since its certificate files lie under the
    // environment's root.
    g_peer.reset();
    g_env.reset();
    return 0;
}
