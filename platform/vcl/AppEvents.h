#pragma once
#include <QObject>
#include <functional>

class QEvent;

namespace kastelo::vcl
{

// The application's events as one object: idle (the event loop is about to wait for more
// events), every event before it is delivered, and the program being minimised or restored.
class TApplicationEvents : public QObject
{
    Q_OBJECT
public:
    explicit TApplicationEvents(QObject* Parent = nullptr);
    ~TApplicationEvents() override;

    // Runs once each time the queue runs empty; never re-entered.
    std::function<void()> OnIdle;
    // Sees every event first; true swallows it.
    std::function<bool(QObject* Receiver, QEvent* Event)> OnMessage;

    // Runs the idle handler now, as the event loop does when it is about to wait.
    void DoIdle();
    // Idle passes run so far.
    int IdleCount() const { return idleCount_; }

Q_SIGNALS:
    // After every idle pass.
    void Idled();

public:
protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    bool inIdle_ = false;
    int idleCount_ = 0;
};

// True for the events a user's hand causes: mouse, keyboard, wheel, menus and context menus.
bool IsUserActivityEvent(const QEvent* Event);

} // namespace kastelo::vcl
