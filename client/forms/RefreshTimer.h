#pragma once
#include <functional>
#include <memory>

namespace kastelo
{
namespace vcl
{
class TUiTimer;
}

// A one-shot timer restarted on every request: a burst of requests gives one tick one interval
// after the last of them.
class TRefreshTimer
{
public:
    static constexpr int kDefaultInterval = 300;
    TRefreshTimer();
    ~TRefreshTimer();
    int Interval() const;
    void SetInterval(int ms);
    bool Enabled() const;
    void Restart();
    void Stop();

    std::function<void()> OnRefresh;
    std::function<void()> OnTimer;

private:
    std::unique_ptr<vcl::TUiTimer> timer_;
};

} // namespace kastelo
