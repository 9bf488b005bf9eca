#pragma once
#include <QUrl>
#include <functional>
#include <string>
#include <vector>

namespace kastelo::vcl
{

// Hands an address or a local file to the desktop's handler for it (xdg-open semantics; no
// shell). False when the desktop has no handler or refused.
bool OpenWithDesktop(const QUrl& Url);
// Starts a program with an argument vector, without waiting; raises EProcessStartError.
void StartProgram(const std::vector<std::string>& Argv);

// Tests replace both (an empty function restores the real one).
void SetDesktopOpenHandler(std::function<bool(const QUrl&)> Handler);
void SetProgramStartHandler(std::function<void(const std::vector<std::string>&)> Handler);

} // namespace kastelo::vcl
