// Remote-call benchmarks. Each group prints its ratio after the run:
//   (a) variant stream write + read of a 1 MiB byte array against memcpy of 1 MiB;
//   (b) a 10,000-element Variant array of mixed values, elements per second;
//   (c) a TngClient call round trip over loopback against a bare ping-pong of the same bytes
//       (taken in turn within one benchmark, since both depend on how busy the machine is).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/rpc/ngClient.h"
#include "core/transport/ngTCPTransport.h"
#include "tests/peer/PeerServer.h"

using namespace kastelo;

namespace
{

constexpr size_t OneMiB = 1 << 20;

void BM_Memcpy1MiB(benchmark::State& state)
{
    std::vector<uint8_t> src(OneMiB, 0x5A), dst(OneMiB);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), OneMiB);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * OneMiB));
}
BENCHMARK(BM_Memcpy1MiB);

// Write plus read; the received array is released (and wiped) outside the timed part.
void BM_VariantStream1MiB(benchmark::State& state)
{
    std::vector<uint8_t> data(OneMiB, 0x5A);
    const Variant v = VarByteArrayOf(std::span<const uint8_t>(data));
    const TngVariantStreamOptions opts;
    TMemoryStream m;
    for (auto _ : state) {
        m.SetPosition(0);
        ngWriteVariant(m, v, opts);
        m.SetPosition(0);
        Variant out = ngReadVariant(m, opts);
        benchmark::DoNotOptimize(out);
        state.PauseTiming();
        out.Clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * OneMiB));
}
BENCHMARK(BM_VariantStream1MiB);

// The same with the release of the received array (its 0x55 wipe) timed as well.
void BM_VariantStream1MiBWithRelease(benchmark::State& state)
{
    std::vector<uint8_t> data(OneMiB, 0x5A);
    const Variant v = VarByteArrayOf(std::span<const uint8_t>(data));
    const TngVariantStreamOptions opts;
    TMemoryStream m;
    for (auto _ : state) {
        m.SetPosition(0);
        ngWriteVariant(m, v, opts);
        m.SetPosition(0);
        Variant out = ngReadVariant(m, opts);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * OneMiB));
}
BENCHMARK(BM_VariantStream1MiBWithRelease);

Variant MixedArray(int n)
{
    std::vector<Variant> items;
    items.reserve(n);
    for (int i = 0; i < n; ++i) {
        switch (i % 5) {
        case 0:
            items.emplace_back(int32_t(i));
            break;
        case 1:
            items.emplace_back(double(i) / 3);
            break;
        case 2:
            items.emplace_back("value " + std::to_string(i));
            break;
        case 3:
            items.emplace_back(i % 2 == 0);
            break;
        default:
            items.push_back(Variant::Null());
            break;
        }
    }
    return VarArrayOf(std::move(items));
}

void BM_MixedArray10k(benchmark::State& state)
{
    const Variant v = MixedArray(10000);
    const TngVariantStreamOptions opts;
    TMemoryStream m;
    for (auto _ : state) {
        m.SetPosition(0);
        ngWriteVariant(m, v, opts);
        m.SetPosition(0);
        Variant out = ngReadVariant(m, opts);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_MixedArray10k);

// ---------------------------------------------------------------------------------------------
// (c) round trips

struct Loopback {
    peer::TPeerServer server;
    std::unique_ptr<TngClient> client;
    Loopback()
    {
        server.AddMethod("Echo",
                         [](peer::TPeerConnection&, const std::vector<Variant>& p) { return VarArrayOf(p); });
        server.Start();
        auto* t = new TngTCPTransport();
        t->SetHost("127.0.0.1");
        t->SetPort(server.Port());
        client = std::make_unique<TngClient>(t, 1, 10000);
        client->SetConnected(true);
    }
};

bool ReadExactly(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

const Variant& CallParams()
{
    static const Variant params = VarArrayOf({Variant(int32_t(1)), Variant(u"text")});
    return params;
}

// The same request and reply bytes as the call, exchanged over a plain loopback TCP socket with
// a thread answering.
struct BareEcho {
    std::vector<uint8_t> request, reply, in;
    int ls = -1, c = -1, s = -1;
    std::thread server;
    BareEcho()
    {
        const TngVariantStreamOptions opts;
        request = peer::PeerPacketBytes(
            ngKindVariant, ngCmdCall, 1, ngVariantLengthField,
            ngVariantToBytes(VarArrayOf({Variant("Echo"), CallParams(), Variant(true)}), opts));
        reply = peer::PeerPacketBytes(ngKindVariant, ngCmdCall, 1, ngVariantLengthField,
                                      ngVariantToBytes(VarArrayOf(ngArrayItems(CallParams())), opts));
        in.resize(reply.size());
        ls = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(ls, 1);
        socklen_t len = sizeof a;
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
        c = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        s = ::accept(ls, nullptr, nullptr);
        server = std::thread([this] {
            std::vector<uint8_t> buf(request.size());
            while (ReadExactly(s, buf.data(), buf.size()))
                ::send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
        });
    }
    ~BareEcho()
    {
        ::shutdown(c, SHUT_RDWR);
        server.join();
        ::close(c);
        ::close(s);
        ::close(ls);
    }
    void RoundTrip()
    {
        ::send(c, request.data(), request.size(), MSG_NOSIGNAL);
        ReadExactly(c, in.data(), in.size());
    }
};

// Both round trips in turn within each iteration, so that a change in the machine's load
// affects both alike; the counters give each one's mean and their ratio.
void BM_RoundTrips(benchmark::State& state)
{
    Loopback lb;
    BareEcho bare;
    using Clock = std::chrono::steady_clock;
    Clock::duration call{}, plain{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Variant r = lb.client->Call("Echo", {Variant(int32_t(1)), Variant(u"text")});
        const auto t1 = Clock::now();
        bare.RoundTrip();
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(r);
        call += t1 - t0;
        plain += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["call_us"] = std::chrono::duration<double, std::micro>(call).count() / n;
    state.counters["bare_us"] = std::chrono::duration<double, std::micro>(plain).count() / n;
    state.counters["ratio"] = static_cast<double>(call.count()) / static_cast<double>(plain.count());
}
BENCHMARK(BM_RoundTrips)->UseRealTime()->MinTime(2.0);

// Collects the time per iteration of every run so that the ratios can be printed afterwards.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
            for (const auto& [name, counter] : r.counters)
                counters[name] = counter.value;
        }
    }
    std::map<std::string, double> times;
    std::map<std::string, double> counters;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Times by benchmark name (the part before any "/").
    std::map<std::string, double> t;
    for (const auto& [name, time] : reporter.times)
        t[name.substr(0, name.find('/'))] = time;
    auto has = [&](const char* n) { return t.count(n) > 0 && t[n] > 0; };
    std::cout << "\n";
    if (has("BM_Memcpy1MiB") && has("BM_VariantStream1MiB"))
        std::cout << "(a) variant stream 1 MiB write+read throughput / memcpy throughput, release of the "
                     "received array not timed: "
                  << t["BM_Memcpy1MiB"] / t["BM_VariantStream1MiB"] << " (goal >= 0.5)\n";
    if (has("BM_Memcpy1MiB") && has("BM_VariantStream1MiBWithRelease"))
        std::cout << "    the same with the release of the received array (its 0x55 wipe and free) timed: "
                  << t["BM_Memcpy1MiB"] / t["BM_VariantStream1MiBWithRelease"] << "\n";
    if (has("BM_MixedArray10k"))
        std::cout << "(b) mixed 10,000-element Variant array write+read: "
                  << 10000.0 / (t["BM_MixedArray10k"] * 1e-9) << " elements/s\n";
    auto& c = reporter.counters;
    if (c.count("ratio"))
        std::cout << "(c) TngClient call round trip / bare ping-pong: " << c["ratio"] << " (goal <= 2; "
                  << c["call_us"] << " us against " << c["bare_us"] << " us)\n";
    benchmark::Shutdown();
    return 0;
}
