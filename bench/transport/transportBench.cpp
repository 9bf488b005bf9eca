// Transport benchmarks, with the ratios printed after the run:
//  (a) a small call's round trip over TLS on loopback / a bare OpenSSL TLS ping-pong of the same
//      bytes (goal <= 1.5);
//  (b) the same call over shared memory / over TLS.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/ssl.h>

#include "core/rpc/ngClient.h"
#include "core/rpc/ngVariantStream.h"
#include "core/transport/ngMemoryTransport.h"
#include "core/transport/ngTCPTransport.h"
#include "tests/core/transport/TestCertificate.h"
#include "tests/peer/PeerListeners.h"
#include "tests/peer/PeerServer.h"

using namespace kastelo;

namespace
{

// Scratch folder and certificate shared by the whole run; the folder also serves as
// XDG_RUNTIME_DIR, so it must outlive the listeners and clients.
struct TFixture {
    std::string Folder;
    test::TTestCertificate Cert;
    TFixture()
    {
        // mkdtemp overwrites the six X characters in place, hence a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kastelo-bench-XXXXXX";
        Folder = ::mkdtemp(tmpl);
        ::setenv("XDG_RUNTIME_DIR", Folder.c_str(), 1);
        Cert = test::MakeTestCertificate(Folder);
    }
    ~TFixture()
    {
        // With an error code a failed removal is ignored; the throwing overload would end the
        // program from inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(Folder, ec);
    }
};

// Built on the first call, which TServed makes while setting up its TLS listener, so the runtime
// folder is set before the memory listener starts. It is destroyed after main returns.
TFixture& Fixture()
{
    static TFixture f;
    return f;
}

// The same two values that BM_TransportRoundTrips passes to Call. TBareTls builds its bytes from
// these, so change both places together or the ratio compares different payloads.
const Variant& CallParams()
{
    static const Variant params = VarArrayOf({Variant(int32_t(1)), Variant(u"text")});
    return params;
}

// Returns the parameters as one array, the shape TBareTls gives its prepared reply.
Variant Echo(peer::TPeerConnection&, const std::vector<Variant>& p)
{
    return VarArrayOf(p);
}

// The stand-in serving "Echo" over TLS and shared memory, and a client of each kind.
struct TServed {
    // Members are destroyed in reverse order, so both clients go while their servers still exist.
    peer::TPeerServer Tls, Memory;
    std::unique_ptr<TngClient> TlsClient, MemoryClient;
    TServed()
    {
        // The stand-in's trace of received packets is for tests; a real server keeps none.
        Tls.KeepReceived = false;
        Memory.KeepReceived = false;
        Tls.AddMethod("Echo", Echo);
        Memory.AddMethod("Echo", Echo);
        // Port "0" lets the system choose a free port; the client takes the real one from
        // Tls.Port() below.
        Tls.Start(peer::MakeTlsListener("127.0.0.1", "0", Fixture().Cert.CertFile, Fixture().Cert.KeyFile));
        // The process id keeps two benchmark runs at the same time from using one name.
        const std::string memPort = "bench" + std::to_string(::getpid());
        Memory.Start(peer::MakeMemoryListener(memPort));
        auto* t = new TngTCPTransport();
        t->UseTLS = true;
        t->SetHost("127.0.0.1");
        t->SetPort(Tls.Port());
        TlsClient = std::make_unique<TngClient>(t, 1, 10000);
        // Connected here so that the timed calls do not pay for the connection setup.
        TlsClient->SetConnected(true);
        auto* m = new TngMemoryTransport();
        m->SetPort(memPort);
        MemoryClient = std::make_unique<TngClient>(m, 1, 10000);
        MemoryClient->SetConnected(true);
    }
};

// SSL_read may return less than was asked, so the loop goes on from where it stopped: with n = 100
// and a first read of 60, it asks for 40 more at p + 60. False means the peer closed or the read
// failed, and the buffer may then be partly filled.
bool SslReadExactly(SSL* ssl, uint8_t* p, int n)
{
    while (n > 0) {
        const int r = SSL_read(ssl, p, n);
        if (r <= 0) return false;
        p += r;
        n -= r;
    }
    return true;
}

// The call's request and reply bytes exchanged through OpenSSL directly over loopback TCP, with a
// thread answering.
struct TBareTls {
    // Request and Reply are complete before the thread starts and are only read afterwards, so
    // they need no lock. In belongs to the client side and has the size of Reply.
    std::vector<uint8_t> Request, Reply, In;
    int Listener = -1, Client = -1, Server = -1;
    SSL_CTX* ClientCtx = nullptr;
    SSL_CTX* ServerCtx = nullptr;
    SSL* ClientSsl = nullptr;
    std::thread ServerThread;
    TBareTls()
    {
        const TngVariantStreamOptions opts;
        Request = peer::PeerPacketBytes(
            ngKindVariant, ngCmdCall, 1, ngVariantLengthField,
            ngVariantToBytes(VarArrayOf({Variant("Echo"), CallParams(), Variant(true)}), opts));
        Reply = peer::PeerPacketBytes(ngKindVariant, ngCmdCall, 1, ngVariantLengthField,
                                      ngVariantToBytes(VarArrayOf(ngArrayItems(CallParams())), opts));
        In.resize(Reply.size());
        Listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(Listener, 1);
        // The address was bound with port 0; getsockname writes the port actually given into it,
        // and connect then uses it.
        socklen_t len = sizeof a;
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &len);
        Client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(Client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // One thread can connect and then accept, because the kernel completes the TCP connection
        // in the listen queue.
        Server = ::accept(Listener, nullptr, nullptr);
        ServerCtx = SSL_CTX_new(TLS_server_method());
        // Both ends take the transport's default cipher list. In OpenSSL this call governs TLS 1.2
        // and older; TLS 1.3 suites are set separately.
        SSL_CTX_set_cipher_list(ServerCtx, TngTlsSettings::DefaultCipherList);
        SSL_CTX_use_certificate_chain_file(ServerCtx, Fixture().Cert.CertFile.c_str());
        SSL_CTX_use_PrivateKey_file(ServerCtx, Fixture().Cert.KeyFile.c_str(), SSL_FILETYPE_PEM);
        ClientCtx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_cipher_list(ClientCtx, TngTlsSettings::DefaultCipherList);
        // The handshake needs both ends at work: SSL_accept waits here for the SSL_connect further
        // down, so the thread has to start first.
        ServerThread = std::thread([this] {
            SSL* s = SSL_new(ServerCtx);
            SSL_set_fd(s, Server);
            if (SSL_accept(s) == 1) {
                std::vector<uint8_t> buf(Request.size());
                // Messages have a fixed length known to both sides, so no header is parsed. The
                // loop ends when the client shuts the connection down.
                while (SslReadExactly(s, buf.data(), static_cast<int>(buf.size())))
                    SSL_write(s, Reply.data(), static_cast<int>(Reply.size()));
            }
            SSL_free(s);
        });
        ClientSsl = SSL_new(ClientCtx);
        SSL_set_fd(ClientSsl, Client);
        SSL_connect(ClientSsl);
    }
    ~TBareTls()
    {
        // The shutdown makes the thread's pending read fail, so that it leaves its loop; without
        // it join would wait forever. What the thread uses is freed and closed only after the
        // join.
        SSL_shutdown(ClientSsl);
        ::shutdown(Client, SHUT_RDWR);
        ServerThread.join();
        SSL_free(ClientSsl);
        SSL_CTX_free(ClientCtx);
        SSL_CTX_free(ServerCtx);
        ::close(Client);
        ::close(Server);
        ::close(Listener);
    }
    // The next request is written only after the whole reply was read, so at most one message is
    // under way.
    void RoundTrip()
    {
        SSL_write(ClientSsl, Request.data(), static_cast<int>(Request.size()));
        SslReadExactly(ClientSsl, In.data(), static_cast<int>(In.size()));
    }
};

// The round trips in turn within each iteration, so that a change in the machine's load affects
// all alike; the counters give each one's mean and the ratios.
void BM_TransportRoundTrips(benchmark::State& state)
{
    // Setup lies outside the timed loop, but the library may call this function several times
    // while it looks for an iteration count, and each call builds new servers and connections.
    TServed served;
    TBareTls bare;
    using Clock = std::chrono::steady_clock;
    Clock::duration tls{}, plain{}, memory{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Building the arguments and unpacking the result count towards the call, whereas the bare
        // exchange sends bytes prepared in advance.
        Variant r = served.TlsClient->Call("Echo", {Variant(int32_t(1)), Variant(u"text")});
        const auto t1 = Clock::now();
        bare.RoundTrip();
        const auto t2 = Clock::now();
        Variant m = served.MemoryClient->Call("Echo", {Variant(int32_t(1)), Variant(u"text")});
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(m);
        tls += t1 - t0;
        plain += t2 - t1;
        memory += t3 - t2;
    }
    const double n = static_cast<double>(state.iterations());
    // Total time to mean microseconds: 300 ms over 2000 iterations gives 150.
    auto us = [n](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
    state.counters["tls_call_us"] = us(tls);
    state.counters["bare_tls_us"] = us(plain);
    state.counters["memory_call_us"] = us(memory);
    // The iteration count cancels out, so totals serve as well as means: 150 us against 120 us
    // gives 1.25.
    state.counters["tls_ratio"] = static_cast<double>(tls.count()) / static_cast<double>(plain.count());
    state.counters["memory_ratio"] = static_cast<double>(memory.count()) / static_cast<double>(tls.count());
}
// Real time, because part of the work happens in the server threads and the CPU time of this
// thread would miss it.
BENCHMARK(BM_TransportRoundTrips)->UseRealTime()->MinTime(2.0);

class CounterReporter : public benchmark::ConsoleReporter
{
public:
    // Prints as usual, then keeps the counters of plain runs and passes over aggregates such as
    // means. With repetitions the last run's values remain.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration)
                for (const auto& [name, counter] : r.counters)
                    counters[name] = counter.value;
    }
    std::map<std::string, double> counters;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CounterReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& c = reporter.counters;
    // Absent when a filter on the command line left the benchmark out. The goal is only printed;
    // the exit code is 0 whatever the ratio.
    if (c.count("tls_ratio")) {
        std::cout << "\n(a) call round trip over TLS / bare OpenSSL TLS ping-pong: " << c["tls_ratio"]
                  << " (goal <= 1.5; " << c["tls_call_us"] << " us against " << c["bare_tls_us"] << " us)\n";
        std::cout << "(b) call round trip over shared memory / over TLS: " << c["memory_ratio"] << " ("
                  << c["memory_call_us"] << " us against " << c["tls_call_us"] << " us)\n";
    }
    benchmark::Shutdown();
    return 0;
}
