// What the browser benchmarks share: a logon page as the extension describes it, and the bare
// framing echo a fill round trip is measured against.
#pragma once
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/connectors/HostPipe.h"

namespace kastelo::bench
{

// A page with a user name and a password field.
inline nlohmann::json LogonPage(const std::string& Path, const std::string& Title)
{
    using json = nlohmann::json;
    const auto b = [](int t) { return json{{"Left", 10}, {"Top", t}, {"Right", 200}, {"Bottom", t + 20}}; };
    return {
        {"Path", Path},
        {"URL", "https://" + Path},
        {"Title", Title},
        {"Bounds", b(0)},
        {"FocusedId", "user"},
        {"Items", json::array({{{"Id", "user"}, {"Text", ""}, {"Bounds", b(10)}},
                               {{"Id", "pass"}, {"Text", ""}, {"Bounds", b(40)}, {"IsPassword", true}}})}};
}

// Each Request framed to a process that reads frames on standard input and writes each back.
inline void FramingEcho(benchmark::State& State, const std::string& Request, const std::string& Script)
{
    static const char* const kEchoScript = "import sys\n"
                                           "i, o = sys.stdin.buffer, sys.stdout.buffer\n"
                                           "while True:\n"
                                           "    h = i.read(4)\n"
                                           "    if len(h) < 4: break\n"
                                           "    n = int.from_bytes(h, 'little')\n"
                                           "    o.write(h + i.read(n)); o.flush()\n";
    FILE* f = std::fopen(Script.c_str(), "w");
    std::fputs(kEchoScript, f);
    std::fclose(f);
    test::THostPipe echo("/usr/bin/python3", {Script});
    for (auto _ : State) {
        echo.Send(Request);
        if (!echo.Receive()) {
            State.SkipWithError("echo ended");
            break;
        }
    }
    echo.CloseInput();
    echo.Wait();
    ::unlink(Script.c_str());
}

} // namespace kastelo::bench
