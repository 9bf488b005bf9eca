#pragma once
#include "core/ui/ProgressForm.h"
#include "platform/rtl/Subscription.h"

namespace kastelo
{

class TSekvarClient;

// The progress window's view of a session client: its progress event and its pump mode.
class TSekvarProgressClient : public IProgressClient
{
public:
    explicit TSekvarProgressClient(TSekvarClient& client) : client_(client) {}
    void SetProgressEvent(TProgressEvent event) override;
    void SetPumpMode(int mode) override;

private:
    TSekvarClient& client_;
    TSubscription progress_; // the event goes with this view
};

} // namespace kastelo
