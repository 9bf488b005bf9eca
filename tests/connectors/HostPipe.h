#pragma once
// The browser's end of a native-messaging host: starts the host program with pipes and speaks the
// framing (4-byte little-endian length, then the JSON text).
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kastelo::test
{

class THostPipe
{
public:
    explicit THostPipe(const std::string& Program, std::vector<std::string> Args = {});
    ~THostPipe();
    THostPipe(const THostPipe&) = delete;
    THostPipe& operator=(const THostPipe&) = delete;

    void SendRaw(const std::string& Bytes);
    void Send(const std::string& Json);
    // The next message; nullopt at the end of the output or after TimeoutMs of real time.
    std::optional<std::string> Receive(int TimeoutMs = 20000);
    void CloseInput();
    void Signal(int Sig);
    // The exit code (or -signal) once the host has ended.
    int Wait();
    pid_t Pid() const { return pid_; }

private:
    bool ReadExact(char* Buf, size_t N, int TimeoutMs);
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

} // namespace kastelo::test
