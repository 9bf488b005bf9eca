/*
 * Builds modal message boxes from a text, flags and a list of buttons, and turns exceptions into
 * such boxes. The short entry points feed the longer ones: MsgBoxEx expands the box type into a
 * button list, MsgBoxButtons picks icon and title, and CustomMsgBox builds the form, runs it and
 * adds the check box state to the result. Error texts take the same path through ShowErrorText,
 * which first splits off the details. The calls share a table of translated captions, loaded on
 * first use, and a counter for the nested busy cursor.
 */
#include "core/ui/MsgForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <array>
#include <climits>

#include "core/ui/UiUtils.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/Exception.h"
#include "platform/vcl/Application.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/Screen.h"

namespace kastelo
{
namespace
{

QString Q(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Caption table, filled on the first message box.
enum TCaptionIndex {
    cOK,
    cCancel,
    cAbort,
    cRetry,
    cIgnore,
    cYes,
    cNo,
    cError,
    cConfirm,
    cWarning,
    cInformation,
    cCount
};
// Indexed by TCaptionIndex. The texts stay as loaded until LoadMsgBoxCaptions runs again, so a
// language change needs that call.
std::array<std::string, cCount> g_captions;
bool g_captionsLoaded = false;
// Nesting depth of the busy cursor. EndWaitCursor and ResetWaitCursor keep it from staying below
// zero.
int g_waitCounter = 0;

std::string Tr(const char* text)
{
    return QCoreApplication::translate("MsgBox", text).toStdString();
}

void EnsureCaptions()
{
    if (!g_captionsLoaded) LoadMsgBoxCaptions();
}

// Only the first count entries of both arrays are read; the rest of a row is filler.
struct TStdButtons {
    int count;
    TCaptionIndex caption[3];
    int result[3];
};

// Buttons by the low four bits of the flags.
constexpr TStdButtons kStdButtons[] = {
    {1, {cOK, cOK, cOK}, {IDOK, 0, 0}},
    {2, {cOK, cCancel, cOK}, {IDOK, IDCANCEL, 0}},
    {3, {cAbort, cRetry, cIgnore}, {IDABORT, IDRETRY, IDIGNORE}},
    {3, {cYes, cNo, cCancel}, {IDYES, IDNO, IDCANCEL}},
    {2, {cYes, cNo, cOK}, {IDYES, IDNO, 0}},
    {2, {cRetry, cCancel, cOK}, {IDRETRY, IDCANCEL, 0}},
};

// Icon row (5 to 8 count as 1 to 4).
int IconRow(int flags)
{
    // Flags 0x50 give row 5, which becomes row 1, the error icon.
    int row = (flags >> 4) & 15;
    if (row >= 5 && row <= 8) row -= 4;
    // Rows 9 to 15 give 0, so the result fits the five-entry icon and title tables in
    // MsgBoxButtons.
    return row > 4 ? 0 : row;
}

// The form asks for a pixmap only when the icon is not None, so the default case stands for
// Information.
QStyle::StandardPixmap IconPixmap(TMsgIcon icon)
{
    switch (icon) {
    case TMsgIcon::Error:
        return QStyle::SP_MessageBoxCritical;
    case TMsgIcon::Question:
        return QStyle::SP_MessageBoxQuestion;
    case TMsgIcon::Warning:
        return QStyle::SP_MessageBoxWarning;
    default:
        return QStyle::SP_MessageBoxInformation;
    }
}

QString ForMemo(const std::string& s)
{
    // The memo works with LF line ends.
    return Q(NormalizeLineBreaks(s)).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

struct TParsedButton {
    std::string caption;
    int result;
    bool isDefault;
};

// Turns the flat list into buttons, throwing on the first malformed pair. Positions in the error
// text count from 1: in {"OK", 1, "Help", "x"} the bad result sits at index 3 and is reported as
// #4.
std::vector<TParsedButton> ParseButtons(const TMsgButtons& buttons)
{
    if (buttons.size() < 2 || buttons.size() % 2 != 0) throw Exception(kInvalidButtonCount);
    std::vector<TParsedButton> out;
    for (size_t i = 0; i + 1 < buttons.size(); i += 2) {
        const auto* caption = std::get_if<std::string>(&buttons[i]);
        if (!caption) {
            std::string msg = kInvalidButtonParam;
            msg.replace(msg.find("%d"), 2, std::to_string(i + 1));
            throw Exception(msg);
        }
        // An empty caption ends the list: its result and the later pairs are neither used nor
        // checked. If it comes first, the box gets no answer buttons.
        if (caption->empty()) break;
        const auto* result = std::get_if<int>(&buttons[i + 1]);
        if (!result) {
            std::string msg = kInvalidButtonParam;
            msg.replace(msg.find("%d"), 2, std::to_string(i + 2));
            throw Exception(msg);
        }
        // The default mark travels inside the result and is taken out here: 0x47 becomes result 7
        // with isDefault set.
        out.push_back({*caption, *result & ~kDefaultButtonBit, (*result & kDefaultButtonBit) != 0});
    }
    return out;
}

} // namespace

void LoadMsgBoxCaptions()
{
    // The order must match TCaptionIndex, because the loop copies by position.
    static const char* const kTexts[cCount] = {"OK", "Cancel", "Abort",   "Retry",   "Ignore",     "Yes",
                                               "No", "Error",  "Confirm", "Warning", "Information"};
    for (int i = 0; i < cCount; ++i)
        g_captions[static_cast<size_t>(i)] = Tr(kTexts[i]);
    g_captionsLoaded = true;
}

// Lays out the box in one pass. cw and ch start from the message size and grow with icon, check
// box and buttons, so a position that depends on the final width or height has to wait until the
// buttons are placed.
TMsgForm::TMsgForm(const std::string& fullText, const std::string& caption, const std::string& fullDetails,
                   int flags, int helpContext, const TMsgButtons& buttons, TMsgIcon icon,
                   const std::string& checkText)
    : helpContext_(helpContext)
{
    // A message longer than a box can show is shown in part; the whole of it goes first into the
    // details, which hold at most kMsgDetailsLimit bytes. Laying out megabytes froze the program.
    const std::string text = TruncateUtf8(fullText, kMsgTextLimit);
    std::string details = fullDetails;
    // A difference in size shows that the message was cut. With a 5000-byte message and the
    // details "x", the details become 5000 + 4 + 1 = 5005 bytes, message first.
    if (text.size() != fullText.size())
        details = fullDetails.empty() ? fullText : fullText + "\r\n\r\n" + fullDetails;
    // Cutting after the join means that the caller's own details are the first to go when both do
    // not fit.
    details = TruncateUtf8(details, kMsgDetailsLimit);

    setObjectName(QStringLiteral("MsgForm"));
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    setWindowFlags((windowFlags() | Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) &
                   ~Qt::WindowContextHelpButtonHint & ~Qt::WindowMinMaxButtonsHint);
    setWindowTitle(Q(caption));
    horzMargin_ = ScaleByDPI(10);
    vertMargin_ = ScaleByDPI(10);
    horzGap_ = ScaleByDPI(6);
    vertGap_ = ScaleByDPI(4);
    const int M = horzMargin_, V = vertMargin_, G = horzGap_, VG = vertGap_;
    const QFontMetrics fm(font());
    const int lineHeight = fm.boundingRect(QStringLiteral("Hg")).height() + 1;
    const int scrollExtent = style()->pixelMetric(QStyle::PM_ScrollBarExtent);

    // Icon.
    int iconW = 0, iconH = 0;
    if (icon != TMsgIcon::None) {
        MsgIcon = new QLabel(this);
        MsgIcon->setObjectName(QStringLiteral("MsgIcon"));
        const int size = ScaleByDPI(32);
        MsgIcon->setPixmap(style()->standardIcon(IconPixmap(icon), nullptr, this).pixmap(size, size));
        MsgIcon->setFixedSize(size, size);
        MsgIcon->setProperty("IconKind", static_cast<int>(icon));
        iconW = iconH = size;
    }

    // Message memo.
    MsgText = new QPlainTextEdit(this);
    MsgText->setObjectName(QStringLiteral("MsgText"));
    MsgText->setReadOnly(true);
    MsgText->setFrameShape(QFrame::NoFrame);
    MsgText->setFocusPolicy(Qt::NoFocus);
    // The text was measured without a document margin, so the memo must not add one.
    MsgText->document()->setDocumentMargin(0);
    MsgText->viewport()->setAutoFillBackground(false);
    MsgText->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    MsgText->setPlainText(ForMemo(text));

    DetailsText = new QPlainTextEdit(this);
    DetailsText->setObjectName(QStringLiteral("DetailsText"));
    DetailsText->setReadOnly(true);
    DetailsText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    DetailsText->hide();
    // This height stays; ShowDetails replaces only the width, once the final width of the box is
    // known.
    DetailsText->resize(ScaleByDPI(185), lineHeight * 10 + 2 * DetailsText->frameWidth());

    CheckBox = new QCheckBox(this);
    CheckBox->setObjectName(QStringLiteral("CheckBox"));
    CheckBox->hide();

    // Text box size.
    const QRect monitor = vcl::TScreen::MonitorBounds(vcl::TScreen::ActiveForm());
    // On a monitor 1920 pixels wide the text may take 1280, or 1280 - 42 = 1238 beside a 32-pixel
    // icon with a 10-pixel margin.
    int maxWidth = monitor.width() * 2 / 3;
    if (MsgIcon) maxWidth -= iconW + M;
    const QString shown = ForMemo(text);
    // The height is practically unlimited, while the quarter of INT_MAX leaves room for rectangle
    // arithmetic without overflow. With word wrap on, the result is wider than maxWidth only if
    // something in the text cannot be broken.
    const QRect measured =
        fm.boundingRect(QRect(0, 0, maxWidth, INT_MAX / 4), Qt::TextWordWrap | Qt::TextExpandTabs, shown);
    int textW = measured.width();
    // An empty message still gets the height of one line.
    int textH = std::max(measured.height(), lineHeight);
    bool hScroll = false, vScroll = false;
    if (textW > maxWidth) {
        textW = maxWidth;
        hScroll = true;
    }
    textW += 8;
    if (textH > monitor.height() * 2 / 3) {
        textH = monitor.height() * 2 / 3;
        vScroll = true;
    }
    MsgText->setLineWrapMode(hScroll ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
    MsgText->setHorizontalScrollBarPolicy(hScroll ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    MsgText->setVerticalScrollBarPolicy(vScroll ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    // Scroll bars take their space from inside the memo, so their extent is added to keep the text
    // area at its measured size.
    const int memoW = textW + (vScroll ? scrollExtent : 0);
    const int memoH = textH + (hScroll ? scrollExtent : 0);
    MsgText->resize(memoW, memoH);

    // Window size.
    int cw = memoW + 4 * M;
    int ch = memoH;
    if (MsgIcon) {
        cw += iconW + M;
        ch = std::max(ch, iconH);
        MsgIcon->move(M, V);
    }
    if (!checkText.empty()) {
        CheckBox->resize(CheckBox->width(), std::max(lineHeight, CheckBox->sizeHint().height()));
        // Here ch is still the content height without outer margins. With ch 40, V 10 and a check
        // box 20 high, the box sits at 60 and ends at 80, and ch reaches 90 once the margins are
        // added below.
        CheckBox->move(0, ch + 2 * V);
        ch += CheckBox->height() + V;
    }
    ch += 2 * V;

    // Buttons.
    const auto parsed = ParseButtons(buttons);
    int widest = 0;
    for (const auto& b : parsed)
        widest = std::max(widest, fm.horizontalAdvance(Q(b.caption)));
    const QString detailsCaption = QCoreApplication::translate("MsgBox", "Details >");
    if (!details.empty()) widest = std::max(widest, fm.horizontalAdvance(detailsCaption));
    // All buttons share one width: the widest caption plus 3 * G, but at least the scaled 75. With
    // G 6, a caption of 40 gives 57 + 18 = 75 and one of 80 gives 98.
    const int btnW = std::max(widest, ScaleByDPI(75) - 3 * G) + 3 * G;
    const int btnH = ScaleByDPI(23);
    QPushButton* active = nullptr;
    for (size_t i = 0; i < parsed.size(); ++i) {
        auto* b = new QPushButton(Q(parsed[i].caption), this);
        b->setObjectName(QStringLiteral("Btn%1").arg(i));
        b->setAutoDefault(false);
        b->resize(btnW, btnH);
        const int result = parsed[i].result;
        // The result is captured by value, since parsed is gone by the time of a click. Help opens
        // its topic and then closes the box too, with IDHELP as the answer.
        connect(b, &QPushButton::clicked, this, [this, result]() {
            if (result == IDHELP) vcl::TScreen::ShowHelpContext(helpContext_);
            done(result);
        });
        // If several buttons carry the default mark, the first wins.
        if (parsed[i].isDefault && !active) active = b;
        Buttons.push_back(b);
    }
    // This covers a default number beyond the last button, such as MB_DEFBUTTON3 on a Yes/No box:
    // no button is marked, so the first one is used.
    if (!active && !Buttons.empty()) active = Buttons.front();
    // The layout list may gain the details button, while Buttons keeps only those that answer the
    // box.
    std::vector<QPushButton*> laid = Buttons;
    vertical_ = (flags & MB_VERTICALBUTTONS) != 0;
    if (!details.empty()) {
        DetailsText->setPlainText(ForMemo(details));
        // Details force the buttons into a column, whatever MB_VERTICALBUTTONS says.
        vertical_ = true;
        if (!(flags & MB_DETAILSOPEN)) {
            DetailsButton = new QPushButton(detailsCaption, this);
            DetailsButton->setObjectName(QStringLiteral("BtnDetails"));
            DetailsButton->setAutoDefault(false);
            DetailsButton->resize(btnW, btnH);
            connect(DetailsButton, &QPushButton::clicked, this, &TMsgForm::ShowDetails);
            laid.push_back(DetailsButton);
        }
    }
    const int n = static_cast<int>(laid.size());
    if (vertical_) {
        cw += btnW + M;
        // The column is centred in the height, and ch grows if it does not fit. Three buttons of
        // 23 with gaps of 4 make 77, so with ch 120 the first one starts at 21.
        const int stack = n * btnH + std::max(0, n - 1) * VG;
        ch = std::max(ch, stack + 2 * V);
        int top = (ch - stack) / 2;
        for (auto* b : laid) {
            b->move(cw - M - btnW, top);
            top += btnH + VG;
        }
    } else {
        ch += btnH + V;
        // The row is centred, and a row wider than the message widens the box. Three buttons of 75
        // with gaps of 6 make 237, so cw is at least 257 with M 10.
        const int row = n * btnW + std::max(0, n - 1) * G;
        cw = std::max(cw, row + 2 * M);
        int left = (cw - row) / 2;
        for (auto* b : laid) {
            b->move(left, ch - V - btnH);
            left += btnW + G;
        }
    }

    // Message and check box positions.
    int memoLeft = 2 * M, memoTop = V;
    if (MsgIcon) {
        memoLeft = iconW + 3 * M;
        // A message lower than the icon is centred on it: memo height 16, icon 32 and V 10 give a
        // top of 18.
        if (memoH < iconH) memoTop = V + (iconH - memoH) / 2;
    }
    MsgText->move(memoLeft, memoTop);
    if (!checkText.empty()) {
        CheckBox->setText(Q(checkText));
        // The vertical position was fixed earlier; the width had to wait for the buttons, which
        // may have widened the box.
        CheckBox->move(2 * M, CheckBox->y());
        CheckBox->resize(cw - 2 * M, CheckBox->height());
        CheckBox->setChecked((flags & MB_CHECKED) != 0);
        CheckBox->show();
    }
    clientWidth_ = cw;
    clientHeight_ = ch;
    setFixedSize(cw, ch);

    // Tab order: check box, details, message.
    if (active) {
        active->setDefault(true);
        active->setAutoDefault(true);
        active->setFocus();
    }
    // ShowDetails extends clientWidth_ and clientHeight_, so it can run only after they are set.
    if (!details.empty() && (flags & MB_DETAILSOPEN)) ShowDetails();
}

// Adds the pane below the present bottom edge and keeps the width. With a height of 120, a pane of
// 150 and V 10, the pane starts at 120 and the box becomes 280 high.
void TMsgForm::ShowDetails()
{
    if (DetailsText->isVisible()) return;
    const int M = horzMargin_, V = vertMargin_;
    DetailsText->move(M, clientHeight_);
    DetailsText->resize(clientWidth_ - 2 * M, DetailsText->height());
    DetailsText->show();
    clientHeight_ += DetailsText->height() + V;
    setFixedSize(clientWidth_, clientHeight_);
    if (DetailsButton) DetailsButton->setEnabled(false);
}

// Rejecting the form gives the same answer as Escape, so callers test for one cancel value, even
// on a box with only an OK button.
void TMsgForm::reject()
{
    done(IDCANCEL);
}

void TMsgForm::keyPressEvent(QKeyEvent* event)
{
    // Escape answers Cancel on every box, also where there is no Cancel button.
    if (event->key() == Qt::Key_Escape) {
        done(IDCANCEL);
        return;
    }
    vcl::TForm::keyPressEvent(event);
}

int CustomMsgBox(const std::string& text, const std::string& caption, const std::string& details, int flags,
                 int helpContext, const TMsgButtons& buttons, TMsgIcon icon, const std::string& checkText)
{
    auto form =
        vcl::CreateForm<TMsgForm>(text, caption, details, flags, helpContext, buttons, icon, checkText);
    PlaceOnActiveMonitor(form.get(), true);
    QCoreApplication::sendPostedEvents();
    // The posted events may change the form's size or place, so it is placed again after they have
    // run.
    PlaceOnActiveMonitor(form.get(), true);
    int result = form->ShowModal();
    // The check box must be read before the form is destroyed. Yes with a checked box returns 6 |
    // 0x80 = 134, so a button result must not use that bit itself.
    if (!checkText.empty() && form->CheckBox->isChecked()) result |= kCheckedResultBit;
    form.reset();
    return result;
}

int MsgBoxButtons(const std::string& text, const std::string& caption, const std::string& details,
                  const std::string& checkText, int helpContext, int flags, const TMsgButtons& buttons)
{
    EnsureCaptions();
    static const TMsgIcon kIcons[] = {TMsgIcon::None, TMsgIcon::Error, TMsgIcon::Question, TMsgIcon::Warning,
                                      TMsgIcon::Information};
    // Parallel to kIcons, by icon row. The -1 means that a box without an icon keeps an empty
    // title.
    static const int kTitles[] = {-1, cError, cConfirm, cWarning, cInformation};
    const int row = IconRow(flags);
    std::string title = caption;
    if (title.empty() && kTitles[row] >= 0) title = g_captions[static_cast<size_t>(kTitles[row])];
    return CustomMsgBox(text, title, details, flags, helpContext, buttons, kIcons[row], checkText);
}

int MsgBoxEx(const std::string& text, const std::string& caption, const std::string& details,
             const std::string& checkText, int helpContext, int flags)
{
    // The button list below copies texts from the table, so it must be loaded first.
    EnsureCaptions();
    int type = flags & 15;
    // Types 6 to 15 have no table row and show a plain OK box.
    if (type > 5) type = 0;
    const auto& std = kStdButtons[type];
    // Counts from 0. For MB_YESNO | MB_DEFBUTTON2, type is 4 and def is 1, so No goes out as 7 |
    // 0x40 and ParseButtons splits it again.
    const int def = (flags >> 8) & 15;
    TMsgButtons buttons;
    for (int i = 0; i < std.count; ++i) {
        buttons.emplace_back(g_captions[static_cast<size_t>(std.caption[i])]);
        buttons.emplace_back(std.result[i] | (i == def ? kDefaultButtonBit : 0));
    }
    // Help follows the real buttons, whatever the box type.
    if (flags & MB_HELP) {
        buttons.emplace_back(Tr("Help"));
        // Standard buttons have numbers 0 to 2, so 4 can mean Help for every box type.
        buttons.emplace_back(IDHELP | (def == 4 ? kDefaultButtonBit : 0));
    }
    return MsgBoxButtons(text, caption, details, checkText, helpContext, flags, buttons);
}

int MsgBox(const std::string& text, int flags, int helpContext)
{
    return MsgBoxEx(text, {}, {}, {}, helpContext, flags);
}

// The argument checked sets the initial state and overrides an MB_CHECKED in flags. With an empty
// check text no check box appears and checked comes back false.
int MsgBoxCheck(const std::string& text, int flags, int helpContext, const std::string& checkText,
                bool& checked)
{
    if (checked)
        flags |= MB_CHECKED;
    else
        flags &= ~MB_CHECKED;
    const int result = MsgBoxEx(text, {}, {}, checkText, helpContext, flags);
    checked = (result & kCheckedResultBit) != 0;
    return result & ~kCheckedResultBit;
}

std::string NormalizeLineBreaks(const std::string& s)
{
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\r') {
            out += "\r\n";
            // The LF of an existing pair is skipped, so pairs stay single and a second pass
            // changes nothing. "\r\r\n" becomes two pairs.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

int BeginWaitCursor()
{
    ++g_waitCounter;
    vcl::TScreen::SetBusyCursor(true);
    return g_waitCounter;
}

int EndWaitCursor()
{
    --g_waitCounter;
    if (g_waitCounter > 0) return g_waitCounter;
    // Surplus calls stop at zero, so the next BeginWaitCursor starts at 1 again.
    g_waitCounter = 0;
    vcl::TScreen::SetBusyCursor(false);
    return 0;
}

// Drops all levels at once. A TBusyCursor still open afterwards calls EndWaitCursor from zero,
// which is absorbed there.
int ResetWaitCursor()
{
    g_waitCounter = 0;
    vcl::TScreen::SetBusyCursor(false);
    return 0;
}

bool IsWaitCursor()
{
    return g_waitCounter > 0;
}

// Splits at the first marker; later ones remain in the details. text is written before the rest of
// msg is read, so the two must not be the same string.
void SplitErrorDetails(const std::string& msg, std::string& text, std::string& details)
{
    const size_t at = msg.find(kDetailsMarker);
    if (at == std::string::npos) {
        text = msg;
        details.clear();
        return;
    }
    text = msg.substr(0, at);
    details = msg.substr(at + std::char_traits<char>::length(kDetailsMarker));
}

// The exception is thrown again because only a handler can tell its type. A null pointer gives an
// empty string.
std::string ExceptionMessage(const std::exception_ptr& e)
{
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const Exception& ex) {
        return ex.Message();
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return Tr("Unknown error.");
    }
}

void ShowErrorText(const std::string& msg)
{
    std::string text, details;
    SplitErrorDetails(msg, text, details);
    // One OK button, error icon (row 5), title "Error".
    MsgBoxEx(text, {}, details, {}, 0, 0x50);
}

void ShowExceptionBox(const std::exception_ptr& e)
{
    ShowErrorText(ExceptionMessage(e));
}

void ShowExceptionWithText(const std::exception_ptr& e, const std::string& text)
{
    // ShowErrorText splits this at the first marker, so text becomes the message and the
    // exception's own text moves to the details, along with any marker inside it.
    ShowErrorText(text + kDetailsMarker + ExceptionMessage(e));
}

void ShowCurrentException()
{
    // The reset comes before the modal box opens, and happens even when no exception is being
    // handled.
    ResetWaitCursor();
    if (auto e = std::current_exception()) ShowExceptionBox(e);
}

void TryAndShow(const std::function<void()>& Body)
{
    try {
        Body();
    } catch (...) {
        ShowCurrentException();
    }
}

void ShowCurrentExceptionWithText(const std::string& text)
{
    if (auto e = std::current_exception()) ShowExceptionWithText(e, text);
}

void HandleApplicationException(const std::exception_ptr& e)
{
    ResetWaitCursor();
    ShowExceptionBox(e);
}

void InstallApplicationExceptionHandler()
{
    vcl::TApplication::SetExceptionHandler([](std::exception_ptr e) { HandleApplicationException(e); });
}

void LogMessage(const std::string&, int) {}
void LogMessageFmt(const std::string&, const std::vector<std::string>&, int) {}

void LogCurrentException(const std::string& fmt)
{
    std::string msg;
    GetCurrentExceptionMessage(msg);
    if (fmt.empty())
        LogMessage(msg);
    else
        LogMessageFmt(fmt, {msg});
}

// Leaves s unchanged when no exception is being handled, so LogCurrentException then works with an
// empty message.
void GetCurrentExceptionMessage(std::string& s)
{
    if (auto e = std::current_exception()) s = ExceptionMessage(e);
}

int LogLevel()
{
    return 0;
}

} // namespace kastelo
