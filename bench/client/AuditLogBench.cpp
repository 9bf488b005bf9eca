// Opening a large audit log, offscreen, against the stand-in over TLS. Prints, from one run over
// one connection:
//   open ratio = the viewer loading a database log of 100,000 entries until its tree is painted
//                (with the first entry's details)
//                / "GetActions" for the same log alone
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "admin/AuditLog.h"
#include "admin/AuditLogFilter.h"
#include "bench/client/TimesReporter.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ssl/SslUtils.h"
#include "platform/db/ClientDataSet.h"
#include "platform/rtl/SysUtils.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/peer/PeerModel.h"
#include "tests/support/TempDir.h"

#include <QCheckBox>

namespace
{

using namespace kastelo;

constexpr int kEntries = 100000;

// QApplication keeps references to argc and argv for as long as it lives, so these are globals.
// The name is a writable array because argv holds plain char pointers.
int g_argc = 1;
char g_name[] = "auditLogBench";
char* g_argv[] = {g_name, nullptr};

std::unique_ptr<test::TSessionPeer> g_peer;
std::unique_ptr<TSekvarClient> g_client;
std::unique_ptr<QApplication> g_app;
std::string g_db;

// The denominator of the ratio. Freeing the reply falls inside the timed loop, since it is
// destroyed at the end of each pass.
void BM_GetActionsAlone(benchmark::State& state)
{
    for (auto _ : state) {
        const Variant reply = g_client->Call(
            "GetActions",
            std::vector<Variant>{Variant(g_db), Variant::Null(), Variant(), Variant::Null(), Variant::Null(),
                                 Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null(),
                                 Variant(std::string()), Variant(false)});
        benchmark::DoNotOptimize(reply);
    }
}
// A fixed count stops the library from searching for one, so set-up is not repeated with growing
// counts. The reported time is the mean of the five passes.
BENCHMARK(BM_GetActionsAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

// The form is built and shown once, before the loop, so the cost of creating the window stays out
// of the ratio.
void BM_ViewerOpens(benchmark::State& state)
{
    TAuditLogForm log(*g_client);
    log.resize(1200, 700);
    log.show();
    if (!QTest::qWaitForWindowExposed(&log)) state.SkipWithError("window not exposed");
    log.DbId = Variant(g_db);
    for (auto _ : state) {
        // Resetting the form is untimed. The events it leaves behind are also processed before the
        // clock resumes, so they are not charged to the load.
        state.PauseTiming();
        log.ClearLog();
        log.SetLogObject(Variant(), "Main database", alkDatabase);
        log.Filter().cbDateFrom->setChecked(false);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        log.LoadActions(false);
        // Unlike update(), which only queues a paint event, repaint() paints before it returns, so
        // the painting is part of the measured time.
        log.tvLog->viewport()->repaint();
        if (log.tvLog->topLevelItemCount() < kEntries) state.SkipWithError("entries missing");
    }
}
BENCHMARK(BM_ViewerOpens)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!LoadOpenSSL()) return 1;
    // As a local of main, the directory with the certificate files outlives the peer, which is
    // reset before main returns.
    test::TempDir dir{"kastelo-auditlog-bench"};
    const auto cert = test::MakeTestCertificate(dir.path().string());
    g_peer = std::make_unique<test::TSessionPeer>(
        std::vector<std::string>{"--sample", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile},
        "127.0.0.1", true);
    g_db = peer::TPeerModel::SampleId("main");
    g_peer->Control().Call("Peer.Model.AddAuditEntries",
                           {Variant("alice"), Variant(int32_t(2)), Variant(int32_t(6)), Variant(g_db),
                            Variant(peer::TPeerModel::SampleId("bank")), Variant("Bank account entry"),
                            Variant(Now()), Variant(int32_t(0)), Variant(int32_t(kEntries))});
    g_app = std::make_unique<QApplication>(g_argc, g_argv);
    g_client = std::make_unique<TSekvarClient>(0);
    g_client->SetHost("127.0.0.1");
    g_client->SetPort(g_peer->Port);
    // The fingerprint comes from the same certificate file the peer was started with. Host, port
    // and fingerprint are set before the client connects.
    g_client->SetServerFingerprint(FingerprintText(CertificateFileFingerprint(cert.CertFile)));
    g_client->ReplyTimeout = 120000;
    g_client->SetConnected(true);
    if (g_client->Logon("alice", "alice-pass") != 0) return 1;
    benchmark::Initialize(&argc, argv);
    bench::TTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Times is keyed by the bare function name. A benchmark that did not run reads as 0, and the
    // check below then avoids dividing by it. For example, 400 ms alone and 500 ms in the viewer
    // print 1.25 x.
    const double query = reporter.Times["BM_GetActionsAlone"];
    const double open = reporter.Times["BM_ViewerOpens"];
    if (query > 0) {
        std::printf("\n\"GetActions\" of %d entries alone: %.1f ms\n", kEntries, query);
        std::printf("viewer opening them: %.1f ms\n", open);
        std::printf("open ratio = %.2f x (goal <= 1.5 x)\n", open / query);
    }
    // The client goes first, while the peer it is connected to is still running.
    g_client.reset();
    g_app.reset();
    g_peer.reset();
    return 0;
}
