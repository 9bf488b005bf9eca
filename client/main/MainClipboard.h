#pragma once
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/rtl/Wipe.h"
#include "platform/vcl/Clipboard.h"
#include "platform/vcl/UiClock.h"

namespace kastelo
{

// The guarded clipboard of the main window: a copied value is never on the clipboard as data.
// It is offered, handed out to the first program that pastes it, and then replaced by the
// companion value (if any), which the next paste gets; after that the clipboard is empty.
//
// Times come from the current UI clock. A request within MonitorWindowMs of the offer is taken
// for a clipboard monitor: it gets nothing and OnMonitor is posted once per copy. Values expire
// ExpiryMs after their offer (Tick).
class TGuardedClipboard : public QObject
{
    Q_OBJECT
public:
    static constexpr int64_t ExpiryMs = 60000;
    static constexpr int64_t MonitorWindowMs = 300;
    static constexpr int RearmDelayMs = 100;
    static constexpr int64_t RearmLimitMs = 3000;
    static constexpr const char* CannotOfferMessage = "Unable to place the data on the clipboard.";

    // Clipboard: the desktop clipboard unless a test passes another.
    explicit TGuardedClipboard(QObject* Parent = nullptr,
                               std::unique_ptr<vcl::TClipboard> Clipboard = nullptr);
    ~TGuardedClipboard() override;

    // Whether the guarded mode is on; asked at every request (a request while it is off gets
    // nothing).
    std::function<bool()> Enabled;
    // Posted (never called from within a request) when a request was taken for a monitor.
    std::function<void()> OnMonitor;

    // Offers Value, with Companion to follow; raises CannotOfferMessage (and forgets both) when
    // the clipboard cannot be taken over.
    void Arm(SecureString Value, SecureString Companion);
    // Forgets both values and takes back an offer that is still on the clipboard.
    void Forget();
    // The one-second duty: forgets the values once ExpiryMs passed since the offer.
    void Tick();
    // Ordinary text (with the password-manager hint when Secret).
    void SetText(const SecureString& Text, bool Secret);
    // Empties the clipboard whatever it holds.
    void Clear();

    bool Pending() const { return !PendingValue.empty() || !CompanionValue.empty(); }
    // The offer on the clipboard now, if it is this object's.
    vcl::TClipboardOffer* CurrentOffer() const { return clipboard_->CurrentOffer(); }

    SecureString PendingValue;
    SecureString CompanionValue;
    int64_t ArmTime = 0;
    bool MonitorWarned = false;

private:
    // A program asks for the text (Text is what it gets); false: it gets nothing now.
    bool RenderFormat(SecureString& Text);
    // After a paste: offer the next value, or leave the clipboard empty.
    void RearmClipboard();
    bool OfferPending();
    void ForgetValues();

    std::unique_ptr<vcl::TClipboard> clipboard_;
    QPointer<vcl::TClipboardOffer> offer_;
    std::unique_ptr<vcl::TUiTimer> rearm_;
    int64_t rearmStart_ = 0;
};

} // namespace kastelo
