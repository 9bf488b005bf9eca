#pragma once
#include <exception>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "platform/vcl/Form.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace kastelo
{

// Button results.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDHELP = 15;

// Flags: button type (low four bits), icon row (bits 4-7), default button (bits 8-11) and the
// dialog's own bits.
constexpr int MB_OK = 0;
constexpr int MB_OKCANCEL = 1;
constexpr int MB_ABORTRETRYIGNORE = 2;
constexpr int MB_YESNOCANCEL = 3;
constexpr int MB_YESNO = 4;
constexpr int MB_RETRYCANCEL = 5;
constexpr int MB_ICONERROR = 0x10;
constexpr int MB_ICONQUESTION = 0x20;
constexpr int MB_ICONWARNING = 0x30;
constexpr int MB_ICONINFORMATION = 0x40;
constexpr int MB_DEFBUTTON2 = 0x100;
constexpr int MB_DEFBUTTON3 = 0x200;
constexpr int MB_HELP = 0x4000;
constexpr int MB_VERTICALBUTTONS = 0x10000;
constexpr int MB_CHECKED = 0x20000;
constexpr int MB_DETAILSOPEN = 0x40000;

// In a button description, this bit of a result marks the default button.
constexpr int kDefaultButtonBit = 0x40;
// Added to the result when the check box was shown and is checked.
constexpr int kCheckedResultBit = 0x80;
// Separates a message from its details: U+00A0 CR CR (UTF-8).
inline constexpr const char* kDetailsMarker = "\xC2\xA0\r\r";

enum class TMsgIcon { None, Error, Question, Warning, Information };

// A button description is a flat list of (caption, result) pairs.
using TMsgButtonArg = std::variant<std::string, int>;
using TMsgButtons = std::vector<TMsgButtonArg>;

inline constexpr const char* kInvalidButtonCount =
    "CustomMsgBox: Invalid number of buttons description parameters.";
inline constexpr const char* kInvalidButtonParam =
    "CustomMsgBox: Invalid button description parameter (#%d).";

// The most of a message (bytes of UTF-8) a box shows, and the most its details hold.
inline constexpr size_t kMsgTextLimit = 4096;
inline constexpr size_t kMsgDetailsLimit = 256 * 1024;

// The message dialog, built in code. Controls carry their names: MsgText, MsgIcon, DetailsText,
// CheckBox, the buttons Btn0, Btn1, ... and BtnDetails for "Details >".
class TMsgForm : public vcl::TForm
{
    Q_OBJECT
public:
    TMsgForm(const std::string& fullText, const std::string& caption, const std::string& fullDetails,
             int flags, int helpContext, const TMsgButtons& buttons, TMsgIcon icon,
             const std::string& checkText);

    QPlainTextEdit* MsgText = nullptr;
    QLabel* MsgIcon = nullptr;
    QPlainTextEdit* DetailsText = nullptr;
    QCheckBox* CheckBox = nullptr;
    std::vector<QPushButton*> Buttons;
    QPushButton* DetailsButton = nullptr;
    bool VerticalButtons() const { return vertical_; }
    // Opens the details pane under the message (the "Details >" button does this once).
    void ShowDetails();

    int HorzMargin() const { return horzMargin_; }
    int VertMargin() const { return vertMargin_; }
    int HorzGap() const { return horzGap_; }
    int VertGap() const { return vertGap_; }

protected:
    void reject() override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int helpContext_ = 0;
    int horzMargin_ = 10, vertMargin_ = 10, horzGap_ = 6, vertGap_ = 4;
    bool vertical_ = false;
    int clientWidth_ = 0, clientHeight_ = 0;
};

// (Re)loads the caption table from the current language.
void LoadMsgBoxCaptions();

int MsgBox(const std::string& text, int flags, int helpContext = 0);
int MsgBoxEx(const std::string& text, const std::string& caption, const std::string& details,
             const std::string& checkText, int helpContext, int flags);
int MsgBoxButtons(const std::string& text, const std::string& caption, const std::string& details,
                  const std::string& checkText, int helpContext, int flags, const TMsgButtons& buttons);
// Shows the check box; returns the result without the check bit and reports the box's state.
int MsgBoxCheck(const std::string& text, int flags, int helpContext, const std::string& checkText,
                bool& checked);
int CustomMsgBox(const std::string& text, const std::string& caption, const std::string& details, int flags,
                 int helpContext, const TMsgButtons& buttons, TMsgIcon icon, const std::string& checkText);

// Every lone CR and every lone LF becomes CR LF.
std::string NormalizeLineBreaks(const std::string& s);

// The nested busy cursor; each returns the counter after the call.
int BeginWaitCursor();
int EndWaitCursor();
int ResetWaitCursor();
bool IsWaitCursor();

// The busy cursor for a scope; End() ends it early. However the scope is left, an exception
// included, it ends its own level and leaves the nesting as it found it (the error display then
// resets the cursor before its box).
class TBusyCursor
{
public:
    TBusyCursor() { BeginWaitCursor(); }
    ~TBusyCursor()
    {
        if (active_) EndWaitCursor();
    }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
    void End()
    {
        if (active_) EndWaitCursor();
        active_ = false;
    }

private:
    bool active_ = true;
};

// Text before the first details marker, and everything after it.
void SplitErrorDetails(const std::string& msg, std::string& text, std::string& details);

// The text of an exception (kastelo::Exception, std::exception, or a fixed text otherwise).
std::string ExceptionMessage(const std::exception_ptr& e);
void ShowErrorText(const std::string& msg);
void ShowExceptionBox(const std::exception_ptr& e);
void ShowExceptionWithText(const std::exception_ptr& e, const std::string& text);
// In the handler of a user command: resets the busy cursor and shows the exception being handled.
void ShowCurrentException();
void ShowCurrentExceptionWithText(const std::string& text);
// Runs a user command's body: an exception out of it is shown as above, never passed on.
void TryAndShow(const std::function<void()>& Body);
// The application's exception handler: an exception that reaches the form layer's barrier resets
// the busy cursor and is shown with ShowExceptionBox; the event loop goes on.
void HandleApplicationException(const std::exception_ptr& e);
// Makes HandleApplicationException the barrier's handler (vcl::TApplication).
void InstallApplicationExceptionHandler();

// Logging writes nothing in this program.
void LogMessage(const std::string& msg, int level = 0);
void LogMessageFmt(const std::string& fmt, const std::vector<std::string>& args, int level = 0);
void LogCurrentException(const std::string& fmt = {});
void GetCurrentExceptionMessage(std::string& s);
int LogLevel();

} // namespace kastelo
