/*
 * Routes desktop opens and program starts through replaceable process-wide handlers, falling back
 * to QDesktopServices and SpawnProcess while the matching handler is empty.
 */
#include "platform/vcl/Desktop.h"

#include <QDesktopServices>

#include "platform/vcl/Process.h"

namespace kastelo::vcl
{

namespace
{
// Built on first call and returned by reference, so setter and caller share one object, even
// during static initialisation.
std::function<bool(const QUrl&)>& OpenHandler()
{
    static std::function<bool(const QUrl&)> h;
    return h;
}
std::function<void(const std::vector<std::string>&)>& StartHandler()
{
    static std::function<void(const std::vector<std::string>&)> h;
    return h;
}
} // namespace

bool OpenWithDesktop(const QUrl& Url)
{
    if (OpenHandler()) return OpenHandler()(Url);
    return QDesktopServices::openUrl(Url);
}

void StartProgram(const std::vector<std::string>& Argv)
{
    if (StartHandler()) {
        StartHandler()(Argv);
        return;
    }
    SpawnProcess(Argv, 0);
}

void SetDesktopOpenHandler(std::function<bool(const QUrl&)> Handler)
{
    OpenHandler() = std::move(Handler);
}

void SetProgramStartHandler(std::function<void(const std::vector<std::string>&)> Handler)
{
    StartHandler() = std::move(Handler);
}

} // namespace kastelo::vcl
