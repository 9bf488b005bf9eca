#pragma once
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <memory>
#include <vector>

#include "platform/rtl/MainThread.h"

class QEventLoop;

namespace kastelo::vcl
{

// The main thread of the desktop program: work handed to it runs in Qt's event loop.
// While a remote call waits with pmPaint, only painting, other non-input window events and
// synchronised work run: user input is held (also input that reaches the event queue as posted
// events) and delivered in order once the wait is over, Qt timers do not fire, and posted work
// stays queued. pmAll dispatches everything, as the main loop does.
class TQtMainThread : public QObject, public TMainThreadImpl
{
    Q_OBJECT
public:
    TQtMainThread();
    ~TQtMainThread() override;

    void Enqueue(std::function<void()> Fn, bool Sync) override;
    void PostQuit() override;
    bool ProcessMessages(TPumpMode Mode) override;
    TMsgWaitResult MsgWait(TEvent& Event, uint32_t TimeoutMs) override;
    void Run() override;

    // Input events held back by the current wait (tests).
    int HeldInputCount() const { return static_cast<int>(held_.size()); }
    // How long MsgWait sleeps at most before it lets the caller pump window events again.
    static constexpr uint32_t kPaintSliceMs = 15;

protected:
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    struct THeld {
        QPointer<QObject> receiver;
        std::unique_ptr<QEvent> event;
    };
    void Wake();
    void Dispatch();
    void ReleaseHeld();
    void RunSync();
    static bool IsUserInput(QEvent::Type type);

    TThreadQueue queue_;
    int holding_ = 0;         // depth of pmPaint pumps that hold input
    int suspended_ = 0;       // work running inside such a pump: nested loops are not held
    bool redispatch_ = false; // posted work or held input waits for the end of the wait
    std::vector<THeld> held_;
    QEventLoop* loop_ = nullptr;
};

} // namespace kastelo::vcl
