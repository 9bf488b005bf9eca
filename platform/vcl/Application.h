#pragma once
#include <QApplication>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace kastelo::vcl
{

// The application object of a desktop program and its one exception barrier: an exception that
// leaves an event handler, a timer, a slot or posted work (Qt's posted calls and the work queued
// for the main thread) is handed to the exception handler, and the event loop goes on.
class TApplication : public QApplication
{
    Q_OBJECT
public:
    using TExceptionHandler = std::function<void(std::exception_ptr)>;

    TApplication(int& argc, char** argv);
    ~TApplication() override;

    bool notify(QObject* Receiver, QEvent* Event) override;

    // Hands an exception to the installed handler (the program shows it in a message box);
    // without one, or when the handler itself fails, its text goes to standard error.
    static void HandleException(std::exception_ptr E);
    // The program's handler (null: standard error). Returns the one it replaces.
    static TExceptionHandler SetExceptionHandler(TExceptionHandler Handler);
    // Exceptions that reached the barrier since the process started.
    static int HandledCount();
};

// Wraps a slot for a signal of Qt's widgets: what it raises goes to the barrier at once. Qt's
// own frames between the signal and notify() are built without exception support and would skip
// their clean-up (leaking the event being delivered) if the exception had to cross them.
template <class F> auto Guarded(F Fn)
{
    return [Fn = std::move(Fn)](auto&&... Args) {
        try {
            if constexpr (std::is_invocable_v<F&, decltype(Args)...>)
                Fn(std::forward<decltype(Args)>(Args)...);
            else
                Fn();
        } catch (...) {
            TApplication::HandleException(std::current_exception());
        }
    };
}

// The text of an exception for the standard-error fallback.
std::string BarrierExceptionText(const std::exception_ptr& E);

} // namespace kastelo::vcl
