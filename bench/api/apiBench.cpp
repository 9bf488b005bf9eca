// Automation server benchmarks:
//   (a) a late-bound Invoke in process (by dispatch id, and by name as a script resolves it)
//       against the direct C++ call that does the same work;
//   (b) Server.version read through the session bus after logon (Properties.Get on the
//       KasteloAPI process) against a bare D-Bus method call to the same process
//       (org.freedesktop.DBus.Peer.Ping), on one private bus in the same run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <fstream>
#include <iostream>

#include "api/ApiMain.h"
#include "api/Connection.h"
#include "core/settings/MemorySettings.h"
#include "core/ssl/SslUtils.h"
#include "tests/api/ApiProcess.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/TempDir.h"

using namespace kastelo;
using namespace kastelo::api;

namespace
{

TComPtr<TConnection> NewConnection()
{
    return TComPtr<TConnection>(
        new TConnection(std::make_unique<TBaseAppConfig>(std::make_unique<TMemorySettings>())));
}

void BM_DirectGetPort(benchmark::State& state)
{
    auto c = NewConnection();
    for (auto _ : state) {
        Variant v(c->Client().GetPort());
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DirectGetPort);

void BM_InvokeGetPortByDispId(benchmark::State& state)
{
    auto c = NewConnection();
    const TDispId id = DispIdOfName(*c.Get(), "port");
    for (auto _ : state) {
        Variant v;
        c->Invoke(id, DISPATCH_PROPERTYGET, {}, &v, nullptr);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_InvokeGetPortByDispId);

void BM_InvokeGetPortByName(benchmark::State& state)
{
    auto c = NewConnection();
    for (auto _ : state) {
        Variant v = DispGet(*c.Get(), "Port");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_InvokeGetPortByName);

// One private bus with KasteloAPI started by activation and logged on to the stand-in.
struct TBusSetup {
    test::TempDir dir;
    test::TScopedEnv env;
    test::TTestCertificate cert;
    std::unique_ptr<test::TSessionPeer> peer;
    pid_t busPid = -1;
    std::unique_ptr<QDBusConnection> bus;
    QString connection, server;

    bool Start()
    {
        namespace fs = std::filesystem;
        if (!fs::exists("/usr/bin/dbus-daemon")) return false;
        for (const char* d : {"home", "data", "hkcu", "hklm", "runtime"}) {
            fs::create_directories(dir / d);
            fs::permissions(dir / d, fs::perms::owner_all);
        }
        env.Set("HOME", (dir / "home").string());
        env.Set("XDG_DATA_HOME", (dir / "data").string());
        env.Set("XDG_RUNTIME_DIR", (dir / "runtime").string());
        env.Set("KASTELO_HKCU_DIR", (dir / "hkcu").string());
        env.Set("KASTELO_HKLM_DIR", (dir / "hklm").string());
        if (test::Run({test::ApiProgram(), "-regserver"}).ExitCode != 0) return false;
        const std::string busPath = (dir / "bus").string();
        std::ofstream(dir / "bus.conf")
            << "<busconfig><type>session</type><listen>unix:path=" << busPath << "</listen><servicedir>"
            << (dir / "data/dbus-1/services").string()
            << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        const auto r = test::Run({"/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(),
                                  "--fork", "--print-pid"});
        if (r.ExitCode != 0) return false;
        busPid = std::stoi(r.Out);
        LoadOpenSSL();
        cert = test::MakeTestCertificate(dir.path().string());
        peer = std::make_unique<test::TSessionPeer>(
            std::vector<std::string>{"--sample", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile},
            "127.0.0.1", true);
        bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString("unix:path=" + busPath), "bench"));
        QDBusInterface factory(kBusName, kBusRootPath, "org.kastelo.API.Factory", *bus);
        QDBusReply<QDBusObjectPath> created = factory.call("CreateObject", "Kastelo_API.Connection");
        if (!created.isValid()) return false;
        connection = created.value().path();
        QDBusInterface props(kBusName, connection, "org.freedesktop.DBus.Properties", *bus);
        const QString iface = "org.kastelo.API.IConnection";
        props.call("Set", iface, "host", QVariant::fromValue(QDBusVariant("127.0.0.1")));
        props.call("Set", iface, "port",
                   QVariant::fromValue(QDBusVariant(QString::fromStdString(peer->Port))));
        props.call("Set", iface, "fingerprint",
                   QVariant::fromValue(QDBusVariant(QString::fromStdString(peer->Fingerprint))));
        props.call("Set", iface, "connected", QVariant::fromValue(QDBusVariant(true)));
        QDBusInterface conn(kBusName, connection, iface, *bus);
        if (conn.call("logon", "alice", "alice-pass").type() == QDBusMessage::ErrorMessage) return false;
        QDBusMessage s = props.call("Get", iface, "Server");
        server = s.arguments().value(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
        return !server.isEmpty() && server != "/";
    }
    ~TBusSetup()
    {
        if (bus) {
            for (const QString& p : {server, connection})
                if (!p.isEmpty()) QDBusInterface(kBusName, p, "org.kastelo.API.Object", *bus).call("Release");
            bus.reset();
            QDBusConnection::disconnectFromBus("bench");
        }
        if (busPid > 0) kill(busPid, SIGTERM);
    }
};

TBusSetup* busSetup = nullptr;

void BM_BusServerVersion(benchmark::State& state)
{
    if (!busSetup) return state.SkipWithError("no bus");
    QDBusInterface props(kBusName, busSetup->server, "org.freedesktop.DBus.Properties", *busSetup->bus);
    for (auto _ : state) {
        QDBusMessage r = props.call("Get", "org.kastelo.API.IServer", "version");
        if (r.type() == QDBusMessage::ErrorMessage)
            return state.SkipWithError(r.errorMessage().toStdString().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_BusServerVersion)->Unit(benchmark::kMicrosecond);

void BM_BusBarePing(benchmark::State& state)
{
    if (!busSetup) return state.SkipWithError("no bus");
    QDBusInterface peer(kBusName, busSetup->server, "org.freedesktop.DBus.Peer", *busSetup->bus);
    for (auto _ : state) {
        QDBusMessage r = peer.call("Ping");
        if (r.type() == QDBusMessage::ErrorMessage)
            return state.SkipWithError(r.errorMessage().toStdString().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_BusBarePing)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("KASTELO_TEST_BINARY_DIR")) setenv("KASTELO_TEST_BINARY_DIR", KASTELO_BINARY_DIR, 1);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    {
        TBusSetup setup;
        if (setup.Start())
            busSetup = &setup;
        else
            std::cerr << "The bus benchmarks are skipped: no private bus with KasteloAPI could be set up.\n";
        benchmark::RunSpecifiedBenchmarks();
        busSetup = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
