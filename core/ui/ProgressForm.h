#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QPointer>

#include "platform/rtl/Exception.h"
#include "platform/vcl/Form.h"
#include "platform/vcl/UiClock.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kastelo
{

// The session client as the progress window uses it: its progress event and its pump mode.
class IProgressClient
{
public:
    // Kind 0 advances by Value, 1 sets the position to Value, 2 sets the total to Value.
    using TProgressEvent = std::function<void(const std::string& text, int kind, int64_t value)>;
    virtual ~IProgressClient() = default;
    // An empty event removes it.
    virtual void SetProgressEvent(TProgressEvent event) = 0;
    // 1: painting and synchronised work while a call waits; 2: every message.
    virtual void SetPumpMode(int mode) = 0;
};

// The client used when StartProgress is given none (the active server's client).
void SetActiveProgressClient(IProgressClient* client);
IProgressClient* ActiveProgressClient();

class ECanceledByUser : public Exception
{
public:
    ECanceledByUser();
};

inline constexpr const char* kCanceledByUser = "Canceled by the user.";
inline constexpr const char* kProgressNotInited = "Progress window is not inited.";

// The one progress window of the program. It appears only when an operation still runs after
// ShowDelay; Cancel makes the next report end the operation with "Canceled by the user.".
class TProgressForm : public vcl::TForm
{
    Q_OBJECT
public:
    static constexpr int kShowDelay = 3000;

    TProgressForm();
    ~TProgressForm() override;

    QLabel* txStep;
    QLabel* txPercent;
    QProgressBar* ProgressBar;
    QPushButton* btCancel;

    std::vector<QPointer<QWidget>> DisabledForms;
    int64_t Total = 0;
    int64_t Position = -1;
    int64_t StartTick = 0;
    bool FixedStepText = false;
    IProgressClient* Client = nullptr;
    int ShowDelay = kShowDelay;

    void SetPosition(int64_t value);
    void SetStepText(const std::string& text);
    void ShowBlocking();
    void Finish();
    void btCancelClick();
    // The client's progress event.
    void ClientProgress(const std::string& text, int kind, int64_t value);

private:
    void CheckCanceled();
};

// Prepares the progress window for a new operation; callers end it with Finish in every case.
TProgressForm& StartProgress(const std::string& caption, IProgressClient* client, int64_t total);
// The window, once created by StartProgress (else nullptr).
TProgressForm* ProgressWindow();

// A long operation that shows no progress window (the busy cursor only) and does not wait for the
// user: while one runs, and until its end, the program counts as in use (the log-off for
// inactivity counts from its end, whether or not timers ran meanwhile). On the main thread.
class TLongOperation
{
public:
    TLongOperation() noexcept { ++running_; }
    ~TLongOperation()
    {
        if (--running_ == 0) endedMs_ = vcl::TUiClock::Current().NowMs();
    }
    TLongOperation(const TLongOperation&) = delete;
    TLongOperation& operator=(const TLongOperation&) = delete;
    static bool Running() noexcept { return running_ > 0; }
    // The UI clock's milliseconds when the last one ended (0: none yet).
    static int64_t LastEndMs() noexcept { return endedMs_; }

private:
    static inline int running_ = 0;
    static inline int64_t endedMs_ = 0;
};
// Frees the window (program end, tests).
void FreeProgressWindow();

} // namespace kastelo
