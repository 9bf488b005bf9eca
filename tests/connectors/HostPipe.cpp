/*
 * Starts a program with its standard input and output on pipes and exchanges messages with it,
 * each a four-byte little-endian length followed by the text. Send frames and SendRaw writes bytes
 * as given, while Receive builds on ReadExact. The destructor kills and reaps a child that Wait
 * has not collected.
 */
#include "tests/connectors/HostPipe.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kastelo::test
{

THostPipe::THostPipe(const std::string& Program, std::vector<std::string> Args)
{
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    // With SIGPIPE ignored, writing to an ended child fails in SendRaw with an exception instead
    // of killing the test process.
    std::signal(SIGPIPE, SIG_IGN);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        // If the child kept its copy of in[1], it would never see end of input after CloseInput.
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(Program.c_str()));
        for (auto& a : Args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(Program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
}

THostPipe::~THostPipe()
{
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void THostPipe::SendRaw(const std::string& Bytes)
{
    size_t done = 0;
    while (done < Bytes.size()) {
        // A pipe may take only part of the bytes, so the loop continues from done.
        const ssize_t w = ::write(to_, Bytes.data() + done, Bytes.size() - done);
        if (w <= 0) throw std::runtime_error("write to host");
        done += static_cast<size_t>(w);
    }
}

void THostPipe::Send(const std::string& Json)
{
    const uint32_t n = static_cast<uint32_t>(Json.size());
    std::string frame(4, '\0');
    // Lowest byte first: a length of 300 is sent as 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        frame[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    SendRaw(frame + Json);
}

bool THostPipe::ReadExact(char* Buf, size_t N, int TimeoutMs)
{
    size_t got = 0;
    while (got < N) {
        pollfd p{from_, POLLIN, 0};
        // The timeout restarts with each wait, so a slow sender can stretch the total beyond
        // TimeoutMs.
        if (::poll(&p, 1, TimeoutMs) <= 0) return false;
        const ssize_t r = ::read(from_, Buf + got, N - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

std::optional<std::string> THostPipe::Receive(int TimeoutMs)
{
    unsigned char len[4];
    if (!ReadExact(reinterpret_cast<char*>(len), 4, TimeoutMs)) return std::nullopt;
    const uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<uint32_t>(len[3]) << 24);
    // Checked before allocating, so a garbled length cannot request gigabytes; the body stays
    // unread.
    if (n > 64u * 1024 * 1024) return std::nullopt;
    std::string text(n, '\0');
    if (!ReadExact(text.data(), n, TimeoutMs)) return std::nullopt;
    return text;
}

void THostPipe::CloseInput()
{
    ::close(to_);
    // Keeps the destructor from closing the descriptor again.
    to_ = -1;
}

void THostPipe::Signal(int Sig)
{
    ::kill(pid_, Sig);
}

int THostPipe::Wait()
{
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // An exit code is returned as is, a signal as its negative: SIGKILL gives -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

} // namespace kastelo::test
