// Browsing a large folder, offscreen, against the stand-in over TLS. Prints, from one run over one
// connection:
//   select ratio = selecting a folder of 10,000 records in the tree until the grid is painted
//                  (the selection timer's delay left out)
//                  / "GetRecords" for that folder alone
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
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
#include "core/session/SekvarClient.h"
#include "core/ssl/SslUtils.h"
#include "core/ui/SettingsLink.h"
#include "platform/rtl/MainThread.h"
#include "platform/vcl/QtMainThread.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"

namespace
{

using namespace kastelo;
namespace fs = std::filesystem;

// The sample writer creates this many records, and the grid's data set must hold exactly this many
// after each timed selection.
constexpr int kRecords = 10000;
constexpr const char* kBigFolder = "Large folder";

int g_argc = 1;
char g_name[] = "browseBench";
char* g_argv[] = {g_name, nullptr};

std::unique_ptr<test::TClientEnvironment> g_env;
std::unique_ptr<test::TSessionPeer> g_peer;
std::unique_ptr<QApplication> g_app;
std::unique_ptr<vcl::TQtMainThread> g_mainThread;
std::unique_ptr<TDM> g_dm;
std::unique_ptr<TMainForm> g_form;
// Plain pointers to nodes of the tree in g_form, usable only while the form exists. LogOn fails
// unless both are found, so the benchmarks use them unchecked.
TFolderNode* g_big = nullptr;
TFolderNode* g_small = nullptr;

// The stand-in's sample with a folder of kRecords records below "Web accounts" (its fields).
fs::path WriteSample()
{
    const fs::path dir = g_env->Root() / "sample";
    fs::create_directories(dir);
    // The sample is copied first, so the lines appended below never reach the source directory.
    for (const auto& e : fs::directory_iterator(KASTELO_SAMPLE_DIR))
        fs::copy_file(e.path(), dir / e.path().filename());
    // The folder's key is "big" and its parent is "web". The record lines below name the same key
    // to land in this folder.
    std::ofstream(dir / "folders.txt", std::ios::app) << "main\tbig\tweb\t" << kBigFolder << "\t-\t-\t0\n";
    std::ofstream records(dir / "records.txt", std::ios::app);
    std::ofstream values(dir / "values.txt", std::ios::app);
    // Each pass writes one record line and four value lines joined by the record's key: for i = 7,
    // record "r7" is titled "Account 7" and has the user "user7". The escaped backslash in the
    // notes puts a literal \n in the file, so a value stays on one line.
    for (int i = 0; i < kRecords; ++i) {
        records << "main\tbig\tr" << i << "\tAccount " << i << "\t-\t0\t2026-11-02 09:15\tAlice Admin\n";
        values << "r" << i << "\tuser\tuser" << i << "\n"
               << "r" << i << "\tpassword\tpw-" << i << "\n"
               << "r" << i << "\turl\thttps://site" << i << ".example/logon\n"
               << "r" << i << "\tnotes\tline one\\nline two of " << i << "\n";
    }
    return dir;
}

// Searches all levels of the tree for the exact text and takes the first match, or gives null if
// there is none.
TFolderNode* Find(const char* Name)
{
    auto items = g_form->frmFolders->tvFolders->findItems(Name, Qt::MatchExactly | Qt::MatchRecursive);
    return items.isEmpty() ? nullptr : TfrmFolders::Node(items.front());
}

// Focuses the node and runs the selection timer's work at once, then paints the grid.
void SelectAndPaint(TFolderNode* Node)
{
    g_form->frmFolders->FocusNode(Node);
    // Stopping the timer keeps a pending shot from doing the same work again later, after the
    // direct call below has already done it.
    g_form->frmFolders->FoldersSelectionTimer->stop();
    g_form->frmFoldersFoldersSelectionTimerTimer();
    g_form->frmRecords->gRecords->viewport()->repaint();
}

// Brings up everything the benchmarks need, in dependency order: options, main thread object, data
// module, settings, then the form. False means that a step failed or a folder was not found.
bool LogOn()
{
    // The options file is named after the running executable, without its extension. It needs the
    // port and fingerprint of a peer that is already started.
    g_env->WriteOptions(
        g_env->UserIniFile(fs::path(GetProgramFileName()).stem().string()),
        {{"Server", "127.0.0.1"}, {"Port", g_peer->Port}, {"Fingerprint", g_peer->Fingerprint}});
    g_mainThread = std::make_unique<vcl::TQtMainThread>();
    // Install receives a bare pointer while g_mainThread keeps ownership, so main installs null
    // again before the program ends.
    TMainThread::Install(g_mainThread.get());
    g_dm = std::make_unique<TDM>(std::vector<std::string>{});
    if (!g_dm->Startup()) return false;
    MainClient().ReplyTimeout = 60000;
    SetProgramSettings(&AppSettings());
    g_form = bench::ShownMainForm(*g_dm, "alice", "alice-pass");
    if (!g_form) return false;
    // The parents are expanded from the top down before the large folder is looked up. A missing
    // parent is not reported here but shows up in the final check of both nodes.
    if (TFolderNode* db = Find("Main database")) db->setExpanded(true);
    if (TFolderNode* web = Find("Web accounts")) web->setExpanded(true);
    g_big = Find(kBigFolder);
    g_small = Find("Web accounts");
    return g_big && g_small;
}

// The denominator: the bare call for the same folder the other benchmark selects, with its
// parameters built once outside the timing.
void BM_GetRecords(benchmark::State& state)
{
    const std::vector<Variant> params = {Variant(g_big->D.DbId), Variant(g_big->D.FolderId), Variant(0),
                                         Variant(), Variant(std::string())};
    for (auto _ : state) {
        const Variant packet = MainClient().Call("GetRecords", params);
        benchmark::DoNotOptimize(packet);
        if (packet.IsNull()) state.SkipWithError("no records");
    }
}
// The library raises the iteration count until a run lasts about three seconds, and may call the
// function several times on the way. The function must therefore be repeatable.
BENCHMARK(BM_GetRecords)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_SelectFolderToGridPainted(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        // Going back to the other folder, untimed, makes each timed selection a real change of
        // folder rather than a repeat of the current one.
        SelectAndPaint(g_small);
        state.ResumeTiming();
        SelectAndPaint(g_big);
        // The count is read straight after the selection, with no event loop in between, so the
        // records must have arrived by the time SelectAndPaint returns.
        if (g_form->frmRecords->cdsRecords.RecordCount() != kRecords) state.SkipWithError("records missing");
    }
}
BENCHMARK(BM_SelectFolderToGridPainted)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("KASTELO_TEST_BINARY_DIR", KASTELO_BENCH_BINARY_DIR, 0); // where kastelo-peer is
    // The environment comes first because its root directory holds the certificate, the sample and
    // the options used below.
    g_env = std::make_unique<test::TClientEnvironment>();
    if (!LoadOpenSSL()) return 1;
    const auto cert = test::MakeTestCertificate(g_env->Root().string());
    // The sample must be complete before the peer starts with its directory. The writer's streams
    // are closed when it returns.
    const fs::path sample = WriteSample();
    g_peer = std::make_unique<test::TSessionPeer>(
        std::vector<std::string>{"--sample", "--sample-dir", sample.string(), "--tls-cert", cert.CertFile,
                                 "--tls-key", cert.KeyFile},
        "127.0.0.1", true);
    g_app = std::make_unique<QApplication>(g_argc, g_argv);
    if (!LogOn()) {
        std::fprintf(stderr, "logon or the large folder failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    bench::TTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double call = reporter.Times["BM_GetRecords"];
    const double select = reporter.Times["BM_SelectFolderToGridPainted"];
    // Both times must be present, since a benchmark left out by a filter reads as 0. With 40 ms
    // for the call and 50 ms for the selection, the ratio is 1.25 x.
    if (call > 0 && select > 0) {
        std::printf("\n\"GetRecords\" of %d records: %.2f ms\n", kRecords, call);
        std::printf("select folder to grid painted: %.2f ms\n", select);
        std::printf("select ratio = %.2f x (goal: at most 1.5 x)\n", select / call);
    }
    // Users go before what they use: the form first, then the settings pointer, then the data
    // module. The application follows once no widget is left.
    g_form.reset();
    SetProgramSettings(nullptr);
    g_dm.reset();
    TMainThread::Install(nullptr);
    g_app.reset();
    g_peer.reset();
    return 0;
}
