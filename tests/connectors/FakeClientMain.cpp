// kastelo-fake-client LOGFILE [ID=VALUE...]: plays the client on the channel until SIGTERM, or for
// at most 300 s. Prints "ready" once the client window is in the block.
#include <csignal>
#include <cstdio>
#include <exception>

#include "platform/rtl/Clock.h"
#include "tests/connectors/FakeClient.h"

namespace
{
volatile std::sig_atomic_t stop = 0;
void OnSignal(int)
{
    stop = 1;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LOGFILE [ID=VALUE...]\n", argv[0]);
        return 1;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::map<std::string, std::string> values;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t eq = a.find('=');
        if (eq != std::string::npos) values[a.substr(0, eq)] = a.substr(eq + 1);
    }
    try {
        kastelo::InitIntegration(false);
        kastelo::test::TFakeClient client(values, argv[1]);
        std::printf("ready\n");
        std::fflush(stdout);
        const uint64_t start = kastelo::GetTickCount64();
        while (!stop && kastelo::GetTickCount64() - start < 300000)
            client.Serve(50);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake client: %s\n", e.what());
        return 2;
    }
    kastelo::CloseIntegrationObjects();
    return 0;
}
