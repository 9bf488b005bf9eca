// A fill round trip as the browser sees it: the extension's fill request, the host's read of the
// page, the fake client's answer through the channel, the values sent back and the echo; against
// a bare framing echo of the same message by a process on the same kind of pipes.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "bench/connectors/FramingEcho.h"
#include "platform/win/Registry.h"
#include "tests/connectors/FakeClient.h"
#include "tests/connectors/HostPipe.h"
#include "tests/integration/IntegrationTestUtil.h"
#include "tests/support/TempHives.h"

using namespace kastelo;
using namespace kastelo::test;
using json = nlohmann::json;

namespace
{

json Form()
{
    return bench::LogonPage("example.org/login", "Sign in");
}

void BM_FramingEcho(benchmark::State& State)
{
    bench::FramingEcho(State, json{{"act", 2}, {"TabId", 1}, {"FormData", Form()}}.dump(),
                       "/tmp/kastelo-bench-echo.py");
}

void BM_FillRoundTrip(benchmark::State& State)
{
    TIntegrationEnv env;
    TempHives hives;
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        reg.OpenKey("Software\\Tolvik\\Kastelo\\Client", true);
        reg.WriteString("IntExe", "/bin/true");
    }
    TSignalPipe ready, stop;
    const std::string log = (env.Path() / "client.log").string();
    const pid_t client = StartChild([&] {
        TFakeClient c({{"user", "alice"}, {"pass", "s3cret"}}, "/dev/null");
        ready.Send();
        while (!stop.Ready())
            c.Serve(20);
        return 0;
    });
    ready.Receive();
    THostPipe host(NMHOST_PROGRAM);
    const std::string request = json{{"act", 2}, {"TabId", 1}, {"FormData", Form()}}.dump();
    const std::string answer = json{{"act", 7}, {"TabId", 1}, {"FormData", Form()}}.dump();
    const std::string done = R"({"act":2,"TabId":1})";
    for (auto _ : State) {
        host.Send(request);
        const auto ask = host.Receive();
        host.Send(answer);
        const auto fill = host.Receive();
        if (!ask || !fill || json::parse(*fill)["act"] != 2) {
            State.SkipWithError("no fill came back");
            break;
        }
        host.Send(done);
    }
    host.Send(R"({"act":0})");
    host.Wait();
    stop.Send();
    WaitChild(client);
}

} // namespace

BENCHMARK(BM_FramingEcho)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
