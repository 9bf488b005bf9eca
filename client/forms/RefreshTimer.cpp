/*
 * Wraps a UI clock timer so that its tick stops the timer before running OnRefresh and then
 * OnTimer, which lets either callback call Restart for another round.
 */
#include "client/forms/RefreshTimer.h"

#include "platform/vcl/UiClock.h"

namespace kastelo
{

TRefreshTimer::TRefreshTimer() : timer_(vcl::TUiClock::Current().CreateTimer())
{
    timer_->SetInterval(kDefaultInterval);
    timer_->OnTimer = [this]() {
        timer_->Stop();
        if (OnRefresh) OnRefresh();
        if (OnTimer) OnTimer();
    };
}

TRefreshTimer::~TRefreshTimer() = default;
int TRefreshTimer::Interval() const
{
    return timer_->Interval();
}
void TRefreshTimer::SetInterval(int ms)
{
    timer_->SetInterval(ms);
}
bool TRefreshTimer::Enabled() const
{
    return timer_->Active();
}

void TRefreshTimer::Restart()
{
    // Stopping first makes the interval count anew from this request.
    timer_->Stop();
    if (!OnTimer) OnTimer = []() {};
    timer_->Start();
}

void TRefreshTimer::Stop()
{
    timer_->Stop();
}

} // namespace kastelo
