#pragma once
// kastelo-peer as a separate process, with its standard output readable line by line.
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kastelo::test
{

class TPeerProcess
{
public:
    // Starts $KASTELO_TEST_BINARY_DIR/tests/peer/kastelo-peer with these arguments; with
    // ReadPort, its first output line (the bound port) becomes Port (empty when it printed none).
    explicit TPeerProcess(std::vector<std::string> args, bool readPort = true);
    ~TPeerProcess();
    TPeerProcess(const TPeerProcess&) = delete;
    TPeerProcess& operator=(const TPeerProcess&) = delete;

    // The next output line without its line end; empty at the end of the output.
    std::string ReadLine();
    // Reads lines until one equals `line`; false at the end of the output.
    bool WaitForLine(const std::string& line);
    // Sends the signal and returns the wait status; the process is gone afterwards.
    int Stop(int signal);
    // Kills the process if it still runs.
    void Kill();
    bool Running() const { return pid_ > 0; }

    std::string Port;

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

} // namespace kastelo::test
