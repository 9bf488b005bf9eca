#pragma once
#include <functional>
#include <string>

class QDialog;

namespace kastelo::vcl
{

// Runs code once a modal dialog is open. A test answers a dialog by clicking one of its controls
// (found by object name) or by calling QDialog::done.
using TModalHandler = std::function<void(QDialog&)>;

// Every modal dialog and message box of the program is shown through Exec, so a test can answer
// it: handlers queued with AnswerNext run, in order, once the next dialogs are open.
class TModalSeam
{
public:
    // Shows the dialog modally and returns its result code.
    static int Exec(QDialog& dialog);

    // Queues a handler for the next modal dialog that opens.
    static void AnswerNext(TModalHandler handler);
    // Strict mode (tests): a dialog opened without a queued handler is closed at once with
    // result 0 and noted; a handler that leaves its dialog open gets it closed the same way.
    static void SetStrict(bool strict);
    static bool Strict();
    // Number of queued handlers not used yet.
    static int Pending();
    // Object names (or titles) of the dialogs that strict mode had to close; cleared by Reset.
    static const std::string& Unanswered();
    // Drops every queued handler and the unanswered list.
    static void Reset();
    // Depth of nested modal dialogs currently shown through the seam.
    static int Depth();
};

} // namespace kastelo::vcl
