#include "platform/vcl/Application.h"

#include <cstdio>

#include "platform/rtl/Exception.h"
#include "platform/rtl/MainThread.h"

namespace kastelo::vcl
{
namespace
{

TApplication::TExceptionHandler g_handler;
int g_handled = 0;
int g_depth = 0;
// Nested barriers (an exception while the handler's own message box runs) are shown up to this
// depth; deeper ones go to standard error so that a failing paint cannot stack boxes forever.
constexpr int kMaxShownDepth = 3;

void WriteToStdErr(const std::exception_ptr& E)
{
    std::fprintf(stderr, "kastelo: unhandled exception: %s\n", BarrierExceptionText(E).c_str());
}

} // namespace

std::string BarrierExceptionText(const std::exception_ptr& E)
{
    if (!E) return {};
    try {
        std::rethrow_exception(E);
    } catch (const Exception& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    TMainThread::SetExceptionHandler(&TApplication::HandleException);
}

TApplication::~TApplication()
{
    TMainThread::SetExceptionHandler(nullptr);
}

bool TApplication::notify(QObject* Receiver, QEvent* Event)
{
    try {
        return QApplication::notify(Receiver, Event);
    } catch (...) {
        HandleException(std::current_exception());
        return true;
    }
}

void TApplication::HandleException(std::exception_ptr E)
{
    if (!E) return;
    if (!TMainThread::IsMainThread()) {
        // Work that failed on another thread's queue is shown by the main thread.
        TMainThread::Post([E] { HandleException(E); });
        return;
    }
    ++g_handled;
    if (!g_handler || g_depth >= kMaxShownDepth) {
        WriteToStdErr(E);
        return;
    }
    ++g_depth;
    struct TLeave {
        ~TLeave() { --g_depth; }
    } leave;
    try {
        TExceptionHandler handler = g_handler; // a handler may replace itself
        handler(E);
    } catch (...) {
        WriteToStdErr(E);
        WriteToStdErr(std::current_exception());
    }
}

TApplication::TExceptionHandler TApplication::SetExceptionHandler(TExceptionHandler Handler)
{
    TExceptionHandler old = std::move(g_handler);
    g_handler = std::move(Handler);
    return old;
}

int TApplication::HandledCount()
{
    return g_handled;
}

} // namespace kastelo::vcl
