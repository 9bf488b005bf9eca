// One idle pass of the main window's command states, offscreen, with the records of a folder
// shown and a database of 1,000 folders in the tree, against an idle pass that runs nothing, in
// the same run. Prints both and their difference (the goal: the rules take under 1 ms).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "bench/client/ShownMainForm.h"
#include "bench/client/TimesReporter.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/grid/DBDataGrid.h"
#include "client/logon/LogonFrame.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/common/FileUtils.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/SettingsLink.h"
#include "platform/vcl/AppEvents.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"

namespace
{

using namespace kastelo;
namespace fs = std::filesystem;

// These stay valid for the whole life of g_app, which refers to them instead of copying them.
int g_argc = 1;
char g_name[] = "mainStateBench";
char* g_argv[] = {g_name, nullptr};

std::unique_ptr<test::TClientEnvironment> g_env;
std::unique_ptr<test::TSessionPeer> g_peer;
std::unique_ptr<QApplication> g_app;
std::unique_ptr<TDM> g_dm;
std::unique_ptr<TMainForm> g_form;

// Used for the lines written to the sample, for the check on the expanded tree and in the printed
// result, so the three cannot drift apart.
constexpr int FolderCount = 1000;

// Builds a private copy of the sample and extends it there. Existing files are overwritten, so old
// copies do not collect appended folders.
fs::path MakeSample()
{
    const fs::path dir = g_env->Root() / "sample";
    fs::create_directories(dir);
    for (const auto& f : fs::directory_iterator(KASTELO_BENCH_SAMPLE_DIR))
        fs::copy_file(f.path(), dir / f.path().filename(), fs::copy_options::overwrite_existing);
    std::ofstream folders(dir / "folders.txt", std::ios::app);
    // For i = 3 this adds the key "bench3" with the title "Folder 3". The "-" in the parent field
    // puts the folder directly below the database, where SetUp counts it.
    for (int i = 0; i < FolderCount; ++i)
        folders << "main\tbench" << i << "\t-\tFolder " << i << "\t-\t-\t0\n";
    return dir;
}

// Brings the window into the state to be measured and proves it before any timing starts. False
// means that a step did not give the expected result.
bool SetUp()
{
    g_app = std::make_unique<QApplication>(g_argc, g_argv);
    g_dm = std::make_unique<TDM>(std::vector<std::string>{});
    if (!g_dm->Startup()) return false;
    SetProgramSettings(&AppSettings());
    g_form = bench::ShownMainForm(*g_dm, "alice", "alice-pass");
    if (!g_form) return false;
    auto* tv = g_form->frmFolders->tvFolders;
    auto items = tv->findItems("Main database", Qt::MatchExactly | Qt::MatchRecursive);
    if (items.isEmpty()) return false;
    items.front()->setExpanded(true);
    // A lower bound, because the sample has folders of its own, such as "Web accounts", beside the
    // added ones.
    if (items.front()->childCount() < FolderCount) return false;
    auto web = tv->findItems("Web accounts", Qt::MatchExactly | Qt::MatchRecursive);
    if (web.isEmpty()) return false;
    tv->setCurrentItem(web.front());
    // Calling the timer's handler directly loads the selected folder's records without waiting for
    // the timer to fire.
    g_form->frmFoldersFoldersSelectionTimerTimer();
    g_form->frmRecords->gRecords->setFocus();
    // Every right the rules ask for is in the cache after one pass and its fetch.
    g_form->UpdateControls();
    // Lets work queued by the pass above finish now, so that it does not fall into the first timed
    // passes.
    QCoreApplication::processEvents();
    // Without records and an enabled edit command, the rules would be measured in a state with
    // little to decide.
    return g_form->frmRecords->cdsRecords.RecordCount() > 0 && g_form->acEditRecord->Enabled();
}

// The cost of DoIdle itself with a handler that does nothing. Main subtracts it from the other
// benchmark's time.
void BM_EmptyIdlePass(benchmark::State& state)
{
    vcl::TApplicationEvents events;
    events.OnIdle = [] {};
    for (auto _ : state)
        events.DoIdle();
}
BENCHMARK(BM_EmptyIdlePass)->Unit(benchmark::kMicrosecond);

// Goes through the same DoIdle call as the baseline but on the form's own events object, so the
// difference is the work of the form's handler.
void BM_IdlePassWithEveryRule(benchmark::State& state)
{
    for (auto _ : state)
        g_form->AppEvents->DoIdle();
    // Checked once after the loop, so that the check adds nothing to a time measured in
    // microseconds.
    if (!g_form->acEditRecord->Enabled()) state.SkipWithError("the rules did not see the record");
}
BENCHMARK(BM_IdlePassWithEveryRule)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    g_env = std::make_unique<test::TClientEnvironment>();
    if (!LoadOpenSSL()) return 1;
    const auto cert = test::MakeTestCertificate(g_env->Root().string());
    const fs::path sample = MakeSample();
    g_peer = std::make_unique<test::TSessionPeer>(
        std::vector<std::string>{"--sample", "--sample-dir", sample.string(), "--tls-cert", cert.CertFile,
                                 "--tls-key", cert.KeyFile},
        "127.0.0.1", true);
    // The options must be on disk before SetUp starts the data module and logs on, and they need
    // the running peer's port.
    g_env->WriteOptions(
        g_env->UserIniFile(fs::path(GetProgramFileName()).stem().string()),
        {{"Server", "127.0.0.1"}, {"Port", g_peer->Port}, {"Fingerprint", g_peer->Fingerprint}});
    if (!SetUp()) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    bench::TTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double empty = reporter.Times["BM_EmptyIdlePass"];
    const double rules = reporter.Times["BM_IdlePassWithEveryRule"];
    // A difference is printed instead of a ratio: 0.050 us empty and 120.050 us with the rules
    // give 120.000 us. Both benchmarks report in microseconds, so the goal of 1 ms reads as 1000
    // us.
    std::printf("\nempty idle pass: %.3f us\nidle pass with every rule (%d folders): %.3f us\n"
                "the rules: %.3f us (goal under 1000 us)\n",
                empty, FolderCount, rules, rules - empty);
    benchmark::Shutdown();
    // The form and data module go before the application, and the peer stops before the
    // environment whose root holds its sample and certificate.
    g_form.reset();
    SetProgramSettings(nullptr);
    g_dm.reset();
    g_app.reset();
    g_peer.reset();
    g_env.reset();
    return 0;
}
