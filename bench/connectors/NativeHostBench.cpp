// A fill round trip as the browser sees it: the extension's fill request, the host's read of the
// page, the fake client's answer through the channel, the values sent back and the echo; against
// a bare framing echo of the same message by a process on the same kind of pipes.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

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
    const auto b = [](int t) { return json{{"Left", 10}, {"Top", t}, {"Right", 200}, {"Bottom", t + 20}}; };
    return {
        {"Path", "example.org/login"},
        {"URL", "https://example.org/login"},
        {"Title", "Sign in"},
        {"Bounds", b(0)},
        {"FocusedId", "user"},
        {"Items", json::array({{{"Id", "user"}, {"Text", ""}, {"Bounds", b(10)}},
                               {{"Id", "pass"}, {"Text", ""}, {"Bounds", b(40)}, {"IsPassword", true}}})}};
}

// Reads frames on standard input and writes each back.
const char* kEchoScript = "import sys\n"
                          "i, o = sys.stdin.buffer, sys.stdout.buffer\n"
                          "while True:\n"
                          "    h = i.read(4)\n"
                          "    if len(h) < 4: break\n"
                          "    n = int.from_bytes(h, 'little')\n"
                          "    o.write(h + i.read(n)); o.flush()\n";

void BM_FramingEcho(benchmark::State& State)
{
    const std::string script = "/tmp/kastelo-bench-echo.py";
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(kEchoScript, f);
    std::fclose(f);
    THostPipe echo("/usr/bin/python3", {script});
    const std::string request = json{{"act", 2}, {"TabId", 1}, {"FormData", Form()}}.dump();
    for (auto _ : State) {
        echo.Send(request);
        if (!echo.Receive()) {
            State.SkipWithError("echo ended");
            break;
        }
    }
    echo.CloseInput();
    echo.Wait();
    ::unlink(script.c_str());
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
