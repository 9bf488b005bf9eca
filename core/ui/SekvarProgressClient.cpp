/*
 * Forwards a session client's progress event to the progress window, widening its uint8_t kind to
 * int, and sets the client's pump mode.
 */
#include "core/ui/SekvarProgressClient.h"

#include "core/session/SekvarClient.h"

namespace kastelo
{

void TSekvarProgressClient::SetProgressEvent(TProgressEvent event)
{
    if (!event) {
        // Ends this view's subscription first, then empties the client's event.
        progress_.Reset();
        client_.OnProgress = nullptr;
        return;
    }
    progress_ =
        client_.OnProgress.Subscribe([event = std::move(event)](const std::string& text, uint8_t kind,
                                                                int64_t value) { event(text, kind, value); });
}

void TSekvarProgressClient::SetPumpMode(int mode)
{
    client_.PumpMode = mode;
}

} // namespace kastelo
