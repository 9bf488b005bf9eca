#pragma once
// Finds copies of secrets left in freed heap memory: while a scan lives, every block given back
// through the global operator delete is searched for the needles. LeftBehind.cpp replaces the
// global operator new and delete, so it is linked only into the test programs that use it
// (target kastelo_left_behind).
#include <string_view>
#include <vector>

namespace kastelo::test
{

class TLeftBehindScan
{
public:
    // Needles must stay valid while the scan lives (string literals); one scan at a time.
    explicit TLeftBehindScan(std::vector<std::string_view> Needles);
    ~TLeftBehindScan();
    TLeftBehindScan(const TLeftBehindScan&) = delete;
    TLeftBehindScan& operator=(const TLeftBehindScan&) = delete;

    // Freed blocks so far that held a needle.
    int Count() const;
    // Ends the scan early (so that the caller's own checks and messages are not scanned).
    void Stop();
};

} // namespace kastelo::test
