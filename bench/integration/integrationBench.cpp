// One form of 50 fields from a plug-in to the host through the shared block and back, against a
// bare Unix-socket round trip of the same bytes; the stream's write and read against memcpy.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "integration/IntegrationBase.h"

using namespace kastelo;

namespace
{

// Builds the same form on every call. Every fifth field from 0 holds two lines, fields 9, 19, 29,
// 39 and 49 are lists, and field 3 is a password. Field 7, for example, has the text "value 55433"
// (7 x 7919) and its top at y = 210.
std::unique_ptr<TFormData> Form50()
{
    auto f = std::make_unique<TFormData>();
    f->Path = "accounts.example.com/signin/v2/identifier";
    f->URL = "https://accounts.example.com/signin/v2/identifier?flowName=GlifWebSignIn&hl=en";
    f->Title = "Sign in - Example Accounts";
    f->Window = 0x4400012;
    for (int i = 0; i < 50; ++i) {
        TFormFieldInfo* x = f->AddField();
        x->Id = "form1.field_" + std::to_string(i);
        x->Text = i % 5 == 0 ? "first line of a note\r\nsecond line " + std::to_string(i)
                             : "value " + std::to_string(i * 7919);
        x->IsPassword = i == 3;
        x->Bounds = {10, 30 * i, 310, 30 * i + 24};
        if (i % 10 == 9) {
            x->IsList = true;
            x->ListValues = "Norway\r\nSweden\r\nDenmark\r\nFinland";
        }
    }
    return f;
}

// Filled in by main before the benchmarks start; BM_BlockRoundTrip posts its requests to this
// window.
HWND hostWindow = 0;
pid_t hostPid = 0;
pid_t echoPid = 0;
int echoFd = -1;

// The host: serves fill requests by reading the block and writing the form back.
[[noreturn]] void RunHost(int ReadyFd)
{
    // The fork inherited the parent's integration objects; they are closed first so that the host
    // opens its own.
    CloseIntegrationObjects();
    InitIntegration(false);
    const uint32_t msg = IntegrationMessage();
    // Declared before it is assigned because the handler captures it by reference and asks it for
    // the handle when a message arrives.
    std::unique_ptr<TMessageEndpoint> ep;
    ep = TMessageEndpoint::Create("TKasteloMain", true, [&](const TMessage& m) -> int64_t {
        if (m.Msg != msg || m.WParam != imFillForm) return 0;
        TFormData f;
        if (!ReadFormDataFromBlock(f)) return 0;
        // The sender's window must be saved before the next line replaces it with the host's own,
        // or the reply would go to the host itself. The block is written before the message is
        // posted, so the receiver finds the form there.
        const HWND reply = f.SenderWindow;
        f.SenderWindow = ep->Handle();
        WriteFormDataToBlock(f);
        PostMessage(reply, msg, imFillForm, -1);
        return 1;
    });
    const HWND h = ep->Handle();
    // Tells the parent that the endpoint exists. The parent blocks on the other end of the pipe,
    // so no request is sent earlier.
    if (::write(ReadyFd, &h, sizeof h) != sizeof h) ::_exit(1);
    for (;;) {
        ep->WaitAndProcess(200);
        // A parent id of 1 means that the benchmark process has gone and init has adopted this
        // one. The 200 ms wait bounds how long an idle host takes to notice. _exit skips the exit
        // handlers copied from the parent.
        if (::getppid() == 1) ::_exit(0);
    }
}

[[noreturn]] void RunEcho(int Fd)
{
    std::vector<char> buf(1 << 20);
    for (;;) {
        // The socket keeps message boundaries, so one recv returns one whole message, up to the 1
        // MiB of the buffer. It returns 0 once the parent's end is closed, which ends the process.
        const ssize_t n = ::recv(Fd, buf.data(), buf.size(), 0);
        if (n <= 0) ::_exit(0);
        if (::send(Fd, buf.data(), static_cast<size_t>(n), 0) != n) ::_exit(1);
    }
}

void BM_BlockRoundTrip(benchmark::State& State)
{
    auto form = Form50();
    const uint32_t msg = IntegrationMessage();
    bool answered = false;
    TFormData back;
    auto ep = TMessageEndpoint::Create("IntMsgWindow", false, [&](const TMessage& m) -> int64_t {
        if (m.Msg == msg && m.WParam == imFillForm) answered = ReadFormDataFromBlock(back);
        return 1;
    });
    // Tells the host where to reply. The host changes only its own copy, so this stays valid for
    // every iteration.
    form->SenderWindow = ep->Handle();
    for (auto _ : State) {
        // Reset before sending; a value left from the previous round would end the wait at once.
        answered = false;
        if (!WriteFormDataToBlock(*form) || !PostMessage(hostWindow, msg, imFillForm, -1)) {
            State.SkipWithError("write refused");
            break;
        }
        while (!answered)
            ep->WaitAndProcess(1000);
        benchmark::DoNotOptimize(back.Count());
    }
    State.SetLabel(std::to_string(form->SaveToString().size()) + " bytes");
}
BENCHMARK(BM_BlockRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_UnixSocketRoundTrip(benchmark::State& State)
{
    // Serialised once, outside the loop, so only the transport is timed here, whereas the block
    // round trip also includes writing and reading the form.
    const std::string bytes = Form50()->SaveToString();
    // The 16 spare bytes let an overlong reply show up as a wrong length instead of being cut to
    // the expected one.
    std::vector<char> buf(bytes.size() + 16);
    for (auto _ : State) {
        if (::send(echoFd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
            ::recv(echoFd, buf.data(), buf.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            State.SkipWithError("echo failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    State.SetLabel(std::to_string(bytes.size()) + " bytes");
}
BENCHMARK(BM_UnixSocketRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_StreamWriteRead(benchmark::State& State)
{
    auto form = Form50();
    TFormData back;
    for (auto _ : State) {
        const std::string s = form->SaveToString();
        back.LoadFromString(s);
        benchmark::DoNotOptimize(back.Count());
    }
}
BENCHMARK(BM_StreamWriteRead)->Unit(benchmark::kMicrosecond);

void BM_MemcpyOfTheStream(benchmark::State& State)
{
    const std::string bytes = Form50()->SaveToString();
    std::vector<char> out(bytes.size());
    for (auto _ : State) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler assume that the copied bytes are read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_MemcpyOfTheStream);

} // namespace

int main(int argc, char** argv)
{
    // A writable array, since mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/kastelo-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    ::setenv("XDG_RUNTIME_DIR", folder, 1);
    // Comes after the environment variable is set and before the forks, so that all the processes
    // use the same private runtime folder.
    InitIntegration(false);

    int ready[2];
    if (::pipe(ready) != 0) return 1;
    // The host is forked before the socket pair exists, so it holds no copy of either end that
    // could keep the echo process from seeing the connection close.
    hostPid = ::fork();
    if (hostPid == 0) RunHost(ready[1]);
    if (::read(ready[0], &hostWindow, sizeof hostWindow) != sizeof hostWindow) return 1;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return 1;
    echoPid = ::fork();
    if (echoPid == 0) {
        ::close(pair[0]);
        RunEcho(pair[1]);
    }
    ::close(pair[1]);
    echoFd = pair[0];

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    ::kill(hostPid, SIGTERM);
    ::kill(echoPid, SIGTERM);
    ::waitpid(hostPid, nullptr, 0);
    ::waitpid(echoPid, nullptr, 0);
    // Both children have been ended and waited for by now, so neither still uses the folder
    // removed below. The error_code overload keeps a failed removal from throwing.
    CloseIntegrationObjects();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
