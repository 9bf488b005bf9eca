// The fill round trip with the real program: the extension's fill request to nmhost, the host's
// read of the page, the logged-on kastelo finding the record on the stand-in (over TLS) and handing
// the values back, until the values reach the extension; against a bare framing echo of the same
// request by a process on the same kind of pipes. Every process is a separate one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bench/connectors/FramingEcho.h"
#include "core/ssl/SslUtils.h"
#include "platform/win/Registry.h"
#include "tests/client/ClientEnvironment.h"
#include "tests/connectors/HostPipe.h"
#include "tests/core/session/SessionPeer.h"
#include "tests/core/transport/TestCertificate.h"

extern char** environ;

using namespace kastelo;
using namespace kastelo::test;
using json = nlohmann::json;

namespace
{

json Page()
{
    return bench::LogonPage("bank.example/logon", "Online banking");
}

void BM_FramingEcho(benchmark::State& State)
{
    bench::FramingEcho(State, json{{"act", 2}, {"TabId", 1}, {"FormData", Page()}}.dump(),
                       "/tmp/kastelo-bench-fill-echo.py");
}

void BM_ProgramFillRoundTrip(benchmark::State& State)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TClientEnvironment env;
    LoadOpenSSL();
    const auto cert = MakeTestCertificate(env.Root().string());
    TSessionPeer peer({"--sample", "--tls-cert", cert.CertFile, "--tls-key", cert.KeyFile}, "127.0.0.1",
                      true);
    env.WriteOptions(env.UserIniFile("kastelo"),
                     {{"Server", "127.0.0.1"}, {"Port", peer.Port}, {"Fingerprint", peer.Fingerprint}});
    const std::string exe = std::string(KASTELO_BENCH_BINARY_DIR) + "/client/kastelo";
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_CURRENT_USER);
        reg.OpenKey("Software\\Tolvik\\Kastelo\\Client", true);
        reg.WriteString("IntExe", exe);
    }
    std::string a0 = exe, a1 = "-user:alice", a2 = "-password:alice-pass";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t program = -1;
    posix_spawn(&program, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The program is logged on before the host is asked for anything.
    for (int i = 0; i < 500 && peer.ReceivedOf(5 /* logon */).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    THostPipe host(NMHOST_PROGRAM, {"chrome-extension://bench/"});
    const std::string request = json{{"act", 2}, {"TabId", 1}, {"FormData", Page()}}.dump();
    const std::string answer = json{{"act", 7}, {"TabId", 1}, {"FormData", Page()}}.dump();
    const std::string done = R"({"act":2,"TabId":1})";
    // The first fill waits for the program's logon and main page (not measured).
    bool ready = false;
    for (int attempt = 0; attempt < 100 && !ready; ++attempt) {
        host.Send(request);
        for (;;) {
            const auto m = host.Receive(5000);
            if (!m) break;
            const json j = json::parse(*m);
            if (j["act"] == 7) host.Send(answer);
            if (j["act"] == 2) {
                host.Send(done);
                ready = true;
                break;
            }
            if (j["act"] == -1) break;
        }
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!ready) State.SkipWithError("the program did not fill");
    for (auto _ : State) {
        if (!ready) break;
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
    ::kill(program, SIGTERM);
    ::waitpid(program, nullptr, 0);
}

} // namespace

BENCHMARK(BM_FramingEcho)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgramFillRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_MAIN();
