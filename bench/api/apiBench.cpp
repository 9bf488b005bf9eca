// Automation server benchmarks:
//   (a) a late-bound Invoke in process (by dispatch id, and by name as a script resolves it)
//       against the direct C++ call that does the same work;
//   (b) Server.version read through the session bus after logon (Properties.Get on the
//       KasteloAPI process) against a bare D-Bus method call to the same process
//       (org.freedesktop.DBus.Peer.Ping), on one private bus in the same run;
//   (c) the titles of 10,000 records of one folder: through the bus with plain method calls as
//       a script makes them (items(i) then title; one Enumerate then title, waiting for each
//       reply or with the calls sent ahead; one Enumerate then GetAll), through the object model in process,
//       and as one "GetRecords" of the same folder in process loaded into a dataset and walked, in the same
//       run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusVariant>
#include <deque>
#include <fstream>
#include <iostream>

#include "api/ApiMain.h"
#include "api/Connection.h"
#include "api/DbObjects.h"
#include "core/settings/MemorySettings.h"
#include "core/ssl/SslUtils.h"
#include "platform/db/ClientDataSet.h"
#include "tests/api/ApiProcess.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/support/TempDir.h"

using namespace kastelo;
using namespace kastelo::api;

namespace
{

// Each call builds a new connection on its own in-memory settings, so a benchmark neither reads
// stored configuration nor sees values another one has set. Callers keep the result in a local for
// as long as they use the object behind c.Get().
TComPtr<TConnection> NewConnection()
{
    return TComPtr<TConnection>(
        new TConnection(std::make_unique<TBaseAppConfig>(std::make_unique<TMemorySettings>())));
}

// The baseline for the two Invoke benchmarks: it puts the port in a Variant, as they receive it,
// so the cost of making that value is part of the figures being compared.
void BM_DirectGetPort(benchmark::State& state)
{
    auto c = NewConnection();
    for (auto _ : state) {
        Variant v(c->Client().GetPort());
        // Without this the compiler could drop the unused value and the work that makes it.
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DirectGetPort);

void BM_InvokeGetPortByDispId(benchmark::State& state)
{
    auto c = NewConnection();
    // The name is resolved once, before the timed loop, so the loop measures Invoke alone.
    const TDispId id = DispIdOfName(*c.Get(), "port");
    for (auto _ : state) {
        Variant v;
        c->Invoke(id, DISPATCH_PROPERTYGET, {}, &v, nullptr);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_InvokeGetPortByDispId);

// The name is passed on every iteration, so the gap between this and the run by dispatch id is the
// price of going by name.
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
    // Members are destroyed in reverse order, so the directory, declared first, outlasts the peer
    // and the certificate.
    test::TempDir dir;
    test::TScopedEnv env;
    test::TTestCertificate cert;
    std::unique_ptr<test::TSessionPeer> peer;
    // Stays -1 until the daemon has reported its pid; the destructor signals only a value above
    // zero.
    pid_t busPid = -1;
    std::unique_ptr<QDBusConnection> bus;
    // Bus paths of the two objects that the destructor releases. They stay empty when Start stops
    // early, and empty ones are passed over there.
    QString connection, server;

    // Runs the steps in order and returns false at the first checked one that fails. Whatever was
    // set up by then stays in the members, and the destructor clears it away, so a failed setup
    // needs no other cleanup.
    bool Start()
    {
        namespace fs = std::filesystem;
        if (!fs::exists("/usr/bin/dbus-daemon")) return false;
        // Every directory is open to its owner only, which the XDG base directory specification
        // demands of the runtime directory.
        for (const char* d : {"home", "data", "hkcu", "hklm", "runtime"}) {
            fs::create_directories(dir / d);
            fs::permissions(dir / d, fs::perms::owner_all);
        }
        // The environment has to be in place before the registration run and the daemon start,
        // because child processes take it over at their start, and a service started by activation
        // gets its environment through the daemon.
        env.Set("HOME", (dir / "home").string());
        env.Set("XDG_DATA_HOME", (dir / "data").string());
        env.Set("XDG_RUNTIME_DIR", (dir / "runtime").string());
        env.Set("KASTELO_HKCU_DIR", (dir / "hkcu").string());
        env.Set("KASTELO_HKLM_DIR", (dir / "hklm").string());
        // Registration runs while XDG_DATA_HOME points into dir. The bus configured below looks
        // for its service files in data/dbus-1/services under that same directory.
        if (test::Run({test::ApiProgram(), "-regserver"}).ExitCode != 0) return false;
        const std::string busPath = (dir / "bus").string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the daemon reads it. The policy must allow owning names, or KasteloAPI
        // could not claim its own on this bus.
        std::ofstream(dir / "bus.conf")
            << "<busconfig><type>session</type><listen>unix:path=" << busPath << "</listen><servicedir>"
            << (dir / "data/dbus-1/services").string()
            << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        // With --fork the daemon goes to the background and the command returns; --print-pid
        // writes the pid of the daemon that keeps running to the output.
        const auto r = test::Run({"/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(),
                                  "--fork", "--print-pid"});
        if (r.ExitCode != 0) return false;
        // stoi stops at the newline after the digits. From here on the destructor has a process to
        // end.
        busPid = std::stoi(r.Out);
        LoadOpenSSL();
        cert = test::MakeTestCertificate(dir.path().string());
        // The peer must be there before the connection is configured, since its Port and
        // Fingerprint are read from it below.
        peer = std::make_unique<test::TSessionPeer>(
            std::vector<std::string>{"--sample", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile},
            "127.0.0.1", true);
        // Connecting by address keeps the run off the user's own session bus. The name "bench" is
        // the key under which Qt holds the connection, and the destructor must pass the same one
        // to disconnectFromBus.
        bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString("unix:path=" + busPath), "bench"));
        QDBusInterface factory(kBusName, kBusRootPath, "org.kastelo.API.Factory", *bus);
        // The first call to the KasteloAPI name, so this is where the bus starts the process. An
        // error reply or one of another type makes the result invalid.
        QDBusReply<QDBusObjectPath> created = factory.call("CreateObject", "Kastelo_API.Connection");
        if (!created.isValid()) return false;
        connection = created.value().path();
        QDBusInterface props(kBusName, connection, "org.freedesktop.DBus.Properties", *bus);
        const QString iface = "org.kastelo.API.IConnection";
        // Properties.Set takes its value as a D-Bus variant, hence the QDBusVariant around each
        // one; a bare string would go out with a different signature. The port is sent as text.
        props.call("Set", iface, "host", QVariant::fromValue(QDBusVariant("127.0.0.1")));
        props.call("Set", iface, "port",
                   QVariant::fromValue(QDBusVariant(QString::fromStdString(peer->Port))));
        props.call("Set", iface, "fingerprint",
                   QVariant::fromValue(QDBusVariant(QString::fromStdString(peer->Fingerprint))));
        // Comes after host, port and fingerprint and before logon; the in-process benchmarks keep
        // the same order.
        props.call("Set", iface, "connected", QVariant::fromValue(QDBusVariant(true)));
        QDBusInterface conn(kBusName, connection, iface, *bus);
        if (conn.call("logon", "alice", "alice-pass").type() == QDBusMessage::ErrorMessage) return false;
        // Get wraps the object path in a variant. A reply without one unwraps to an empty path,
        // and "/" counts as no object as well, since D-Bus cannot send an empty path.
        QDBusMessage s = props.call("Get", iface, "Server");
        server = s.arguments().value(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
        if (server.isEmpty() || server == "/") return false;
        return AddRecords();
    }
    // Takes both reply shapes: a path sent directly, as a method may return it, and a path inside
    // a variant, as Properties.Get returns it. A reply with neither gives an empty string.
    static QString PathOf(const QDBusMessage& M)
    {
        const QVariant v = M.arguments().value(0);
        const QVariant inner =
            v.userType() == qMetaTypeId<QDBusVariant>() ? v.value<QDBusVariant>().variant() : v;
        return inner.value<QDBusObjectPath>().path();
    }
    // Reads a property whose value is an object and returns its path. Interface is the short name:
    // "IServer" becomes "org.kastelo.API.IServer".
    QString Get(const QString& Path, const char* Interface, const char* Name)
    {
        return PathOf(QDBusInterface(kBusName, Path, "org.freedesktop.DBus.Properties", *bus)
                          .call("Get", QString("org.kastelo.API.") + Interface, Name));
    }
    // 10,000 records in a folder of their own below "Servers", and the bus path of its list.
    bool AddRecords()
    {
        const QString dbs = Get(server, "IServer", "databases");
        // GetItems takes its index as a variant. Here it is the name of a database; the benchmark
        // by index passes a number to the record list in the same way.
        const QString db =
            PathOf(QDBusInterface(kBusName, dbs, "org.kastelo.API.IDatabaseList", *bus)
                       .call("GetItems", QVariant::fromValue(QDBusVariant(QString("Main database")))));
        QDBusInterface main(kBusName, db, "org.kastelo.API.IDatabase", *bus);
        const QString servers = PathOf(main.call("folderByPath", QString("Servers")));
        QDBusInterface folders(kBusName, Get(servers, "IFolder", "folders"), "org.kastelo.API.IFolderList",
                               *bus);
        // The new folder's own reply is not used: after applyChanges and refresh the folder is
        // looked up again by its path.
        folders.call("newItem", QString("Bench"));
        if (folders.call("applyChanges").type() == QDBusMessage::ErrorMessage) return false;
        folders.call("refresh");
        const QString benchFolder = PathOf(main.call("folderByPath", QString("Servers\\Bench")));
        auto id = [&](const QString& Path, const char* Interface) {
            QDBusMessage r = QDBusInterface(kBusName, Path, "org.freedesktop.DBus.Properties", *bus)
                                 .call("Get", QString("org.kastelo.API.") + Interface, "id");
            return r.arguments().value(0).value<QDBusVariant>().variant().toString().toStdString();
        };
        // Both ids are kept as text for the peer's control call below and for the in-process
        // GetRecords benchmark.
        dbId = id(db, "IDatabase");
        folderId = id(benchFolder, "IFolder");
        // The records are created in the peer by one control call, before the folder's list is
        // asked for, which spares 10,000 creations over the bus.
        peer->Control().Call("Peer.Model.AddRecords", {Variant(dbId), Variant(folderId),
                                                       Variant(int32_t(kRecords)), Variant("Bench ")});
        records = Get(benchFolder, "IFolder", "records");
        return !records.isEmpty() && records != "/";
    }
    // Shared by the creation call, the completeness checks and the item counts, so changing it
    // here keeps them in step. The benchmark names carry the number as text.
    static constexpr int kRecords = 10000;
    std::string dbId, folderId;
    QString records;
    // The order matters: the objects are released while the bus still works, then our
    // QDBusConnection goes, because Qt closes a connection only once the last object referring to
    // it is gone, and the daemon is ended last.
    ~TBusSetup()
    {
        if (bus) {
            // The server is released before the connection it was obtained from.
            for (const QString& p : {server, connection})
                if (!p.isEmpty()) QDBusInterface(kBusName, p, "org.kastelo.API.Object", *bus).call("Release");
            bus.reset();
            QDBusConnection::disconnectFromBus("bench");
        }
        // The check matters because kill with -1 would signal every process the user is allowed to
        // signal.
        if (busPid > 0) kill(busPid, SIGTERM);
    }
};

// Set by main only after Start has succeeded, and null otherwise. Each benchmark that needs the
// bus or the peer tests it first and skips itself.
TBusSetup* busSetup = nullptr;

void BM_BusServerVersion(benchmark::State& state)
{
    if (!busSetup) return state.SkipWithError("no bus");
    // The proxy is made outside the loop, so the introspection Qt does for it is not timed.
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
    // Same process, object path, connection and kind of proxy as in the version benchmark, so the
    // difference between the two is what the property read adds to a bare round trip.
    QDBusInterface peer(kBusName, busSetup->server, "org.freedesktop.DBus.Peer", *busSetup->bus);
    for (auto _ : state) {
        QDBusMessage r = peer.call("Ping");
        if (r.type() == QDBusMessage::ErrorMessage)
            return state.SkipWithError(r.errorMessage().toStdString().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_BusBarePing)->Unit(benchmark::kMicrosecond);

// A plain method call on the bus, as a script makes it (no proxy, no introspection).
QDBusMessage BusCall(const QString& Path, const char* Interface, const char* Member, const QVariantList& Args)
{
    QDBusMessage m = QDBusMessage::createMethodCall(kBusName, Path, Interface, Member);
    m.setArguments(Args);
    // Blocks until the reply comes. A failure is returned as a message of type ErrorMessage, not
    // thrown, so callers look at the type or the content. busSetup must not be null here.
    return busSetup->bus->call(m);
}

// A reply without a variant, such as an error, gives an empty string and so adds nothing to a byte
// count.
QString TitleOf(const QDBusMessage& M)
{
    return M.arguments().value(0).value<QDBusVariant>().variant().toString();
}

// Every title through the bus: items(i), then its title, one call each.
void BM_BusTitlesOf10000RecordsByIndex(benchmark::State& state)
{
    if (!busSetup) return state.SkipWithError("no bus");
    for (auto _ : state) {
        int64_t bytes = 0;
        // Two blocking calls per record make 20,000 round trips in one iteration.
        for (int i = 0; i < TBusSetup::kRecords; ++i) {
            QDBusMessage item = BusCall(busSetup->records, "org.kastelo.API.IRecordList", "GetItems",
                                        {QVariant::fromValue(QDBusVariant(i))});
            if (item.type() == QDBusMessage::ErrorMessage)
                return state.SkipWithError(item.errorMessage().toStdString().c_str());
            QDBusMessage title = BusCall(TBusSetup::PathOf(item), "org.freedesktop.DBus.Properties", "Get",
                                         {QString("org.kastelo.API.IDataRecord"), QString("title")});
            bytes += TitleOf(title).size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    // Gives a rate per title: one iteration counts as 10,000 items, three as 30,000.
    state.SetItemsProcessed(state.iterations() * TBusSetup::kRecords);
}
// The iteration count is fixed so that the library does not repeat such a long pass to settle its
// timing.
BENCHMARK(BM_BusTitlesOf10000RecordsByIndex)->Unit(benchmark::kMillisecond)->Iterations(1);

// The items' paths in one Enumerate, then every title with one Properties.Get.
void BM_BusTitlesOf10000RecordsEnumerated(benchmark::State& state)
{
    if (!busSetup) return state.SkipWithError("no bus");
    for (auto _ : state) {
        // Enumerate is inside the timed loop, so an iteration costs 10,001 round trips against
        // 20,000 by index.
        QDBusMessage all = BusCall(busSetup->records, "org.kastelo.API.IRecordList", "Enumerate", {});
        if (all.type() == QDBusMessage::ErrorMessage)
            return state.SkipWithError(all.errorMessage().toStdString().c_str());
        const auto paths = qdbus_cast<QList<QDBusObjectPath>>(all.arguments().value(0));
        // A short list would make the run look faster than it is, so it is reported as an error.
        if (paths.size() != TBusSetup::kRecords) return state.SkipWithError("not every record came");
        int64_t bytes = 0;
        for (const QDBusObjectPath& p : paths) {
            QDBusMessage title = BusCall(p.path(), "org.freedesktop.DBus.Properties", "Get",
                                         {QString("org.kastelo.API.IDataRecord"), QString("title")});
            if (title.type() == QDBusMessage::ErrorMessage)
                return state.SkipWithError(title.errorMessage().toStdString().c_str());
            bytes += TitleOf(title).size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * TBusSetup::kRecords);
}
BENCHMARK(BM_BusTitlesOf10000RecordsEnumerated)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same with the Get calls sent ahead of their replies (at most 64 outstanding), as a script
// with asynchronous calls (reply handlers) makes them.
void BM_BusTitlesOf10000RecordsEnumeratedPipelined(benchmark::State& state)
{
    if (!busSetup) return state.SkipWithError("no bus");
    // Limits how many calls wait for a reply at once; the deque never holds more than this.
    constexpr qsizetype kWindow = 64;
    for (auto _ : state) {
        QDBusMessage all = BusCall(busSetup->records, "org.kastelo.API.IRecordList", "Enumerate", {});
        // The reply type is not tested first: an error carries no list, the cast then yields an
        // empty one, and the count check below ends the run.
        const auto paths = qdbus_cast<QList<QDBusObjectPath>>(all.arguments().value(0));
        if (paths.size() != TBusSetup::kRecords) return state.SkipWithError("not every record came");
        int64_t bytes = 0;
        std::deque<QDBusPendingCall> pending;
        // Takes the oldest call, so replies are consumed in sending order. The wait has to come
        // before reply() is read, and it returns at once if that reply is already in.
        auto collect = [&] {
            QDBusPendingCall c = pending.front();
            pending.pop_front();
            c.waitForFinished();
            bytes += TitleOf(c.reply()).size();
        };
        for (const QDBusObjectPath& p : paths) {
            QDBusMessage m =
                QDBusMessage::createMethodCall(kBusName, p.path(), "org.freedesktop.DBus.Properties", "Get");
            m.setArguments({QString("org.kastelo.API.IDataRecord"), QString("title")});
            pending.push_back(busSetup->bus->asyncCall(m));
            // The first 63 calls go out without waiting. The 64th fills the window and waits for
            // the first, and from then on each new call waits for one old one. After 10,000 calls
            // 63 are still pending, and the loop below drains them.
            if (static_cast<qsizetype>(pending.size()) >= kWindow) collect();
        }
        while (!pending.empty())
            collect();
        // A failed Get adds zero bytes, so a total of zero means that not one title arrived.
        if (bytes == 0) return state.SkipWithError("no titles");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * TBusSetup::kRecords);
}
BENCHMARK(BM_BusTitlesOf10000RecordsEnumeratedPipelined)->Unit(benchmark::kMillisecond)->Iterations(3);

// One Enumerate, then every record's properties with one Properties.GetAll each.
void BM_BusGetAllOf10000RecordsEnumerated(benchmark::State& state)
{
    if (!busSetup) return state.SkipWithError("no bus");
    for (auto _ : state) {
        QDBusMessage all = BusCall(busSetup->records, "org.kastelo.API.IRecordList", "Enumerate", {});
        const auto paths = qdbus_cast<QList<QDBusObjectPath>>(all.arguments().value(0));
        if (paths.size() != TBusSetup::kRecords) return state.SkipWithError("not every record came");
        int64_t bytes = 0;
        for (const QDBusObjectPath& p : paths) {
            // One call per record as in the enumerated title run, but each reply carries all the
            // interface's properties, so the difference shows the cost of the larger reply.
            QDBusMessage props = BusCall(p.path(), "org.freedesktop.DBus.Properties", "GetAll",
                                         {QString("org.kastelo.API.IDataRecord")});
            if (props.type() == QDBusMessage::ErrorMessage)
                return state.SkipWithError(props.errorMessage().toStdString().c_str());
            // In a QVariantMap the values are already unwrapped, so the title is read directly and
            // not through TitleOf.
            bytes += qdbus_cast<QVariantMap>(props.arguments().value(0)).value("title").toString().size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * TBusSetup::kRecords);
}
BENCHMARK(BM_BusGetAllOf10000RecordsEnumerated)->Unit(benchmark::kMillisecond)->Iterations(1);

// In process: a connection of our own, the list loaded once, then every title late-bound.
void BM_InProcessObjectModelTitles(benchmark::State& state)
{
    // No bus call is made here, but the peer and the "Bench" folder exist only if the setup
    // succeeded.
    if (!busSetup) return state.SkipWithError("no bus");
    auto c = NewConnection();
    IDispatch& d = *c.Get();
    DispPut(d, "host", Variant("127.0.0.1"));
    DispPut(d, "port", Variant(busSetup->peer->Port));
    DispPut(d, "fingerprint", Variant(busSetup->peer->Fingerprint));
    DispPut(d, "connected", Variant(true));
    DispCall(d, "logon", {Variant("alice"), Variant("alice-pass")});
    // Walks Server, databases, items("Main database") by name. The intermediate values are
    // temporaries that live to the end of this statement, long enough for each step to use the one
    // before.
    Variant db = DispGet(*VarToDispatch(DispGet(*VarToDispatch(DispGet(d, "Server")), "databases")), "items",
                         {Variant("Main database")});
    Variant folder = DispCall(*VarToDispatch(db), "folderByPath", {Variant("Servers\\Bench")});
    Variant records = DispGet(*VarToDispatch(folder), "records");
    // Refers to the object held in records, so records must stay in scope for the whole loop.
    IDispatch& list = *VarToDispatch(records);
    for (auto _ : state) {
        size_t bytes = 0;
        // Two late-bound reads per title, items(i) and then title, matching the two calls of the
        // bus benchmark by index.
        for (int i = 0; i < TBusSetup::kRecords; ++i)
            bytes += VarToStr(DispGet(*VarToDispatch(DispGet(list, "items", {Variant(int32_t(i))})), "title"))
                         .size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * TBusSetup::kRecords);
}
BENCHMARK(BM_InProcessObjectModelTitles)->Unit(benchmark::kMillisecond);

// In process: one "GetRecords" of the same folder, loaded and walked for the titles.
void BM_InProcessGetRecordsTitles(benchmark::State& state)
{
    if (!busSetup) return state.SkipWithError("no bus");
    // Connecting and logging on happen before the loop, so they are not part of the figure.
    auto c = NewConnection();
    IDispatch& d = *c.Get();
    DispPut(d, "host", Variant("127.0.0.1"));
    DispPut(d, "port", Variant(busSetup->peer->Port));
    DispPut(d, "fingerprint", Variant(busSetup->peer->Fingerprint));
    DispPut(d, "connected", Variant(true));
    DispCall(d, "logon", {Variant("alice"), Variant("alice-pass")});
    for (auto _ : state) {
        // The dataset is new in every iteration, so the request, the loading and the walk are all
        // timed.
        TClientDataSet data;
        // The ids are the ones AddRecords stored, so this reads the same folder as the other title
        // benchmarks.
        data.SetData(c->Client().Call("GetRecords", {Variant(busSetup->dbId), Variant(busSetup->folderId),
                                                     Variant(int32_t(0)), Variant::Null(), Variant::Null()}));
        size_t bytes = 0;
        // The field is looked up once, after the data is loaded; its value follows the current
        // record as Next moves on.
        TField& title = data.FieldByName("record_title");
        for (data.First(); !data.Eof(); data.Next())
            bytes += title.AsString().size();
        if (data.RecordCount() != TBusSetup::kRecords) return state.SkipWithError("not every record came");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * TBusSetup::kRecords);
}
BENCHMARK(BM_InProcessGetRecordsTitles)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // A directory already given in the environment wins; the one built in is only a default. It
    // has to be set before Start asks for the path of the API program.
    if (!std::getenv("KASTELO_TEST_BINARY_DIR")) setenv("KASTELO_TEST_BINARY_DIR", KASTELO_BINARY_DIR, 1);
    // Qt's D-Bus classes need an application object. It is made before the setup and outlives it.
    QCoreApplication app(argc, argv);
    // Takes the library's own flags out of argc and argv.
    benchmark::Initialize(&argc, argv);
    {
        // The block ends the setup's life before Shutdown and while the application object still
        // exists, so the bus is taken down with Qt still usable.
        TBusSetup setup;
        // When Start fails the run goes on: the three port benchmarks need no setup and still give
        // figures, while the others report themselves as skipped.
        if (setup.Start())
            busSetup = &setup;
        else
            std::cerr << "The bus benchmarks are skipped: no private bus with KasteloAPI could be set up.\n";
        benchmark::RunSpecifiedBenchmarks();
        // Cleared before setup is destroyed at the end of the block, so the pointer does not
        // dangle.
        busSetup = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
