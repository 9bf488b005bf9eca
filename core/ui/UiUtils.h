#pragma once
#include <QColor>
#include <QIcon>
#include <QRect>
#include <QVariant>
#include <cstdint>
#include <string>
#include <vector>

class QComboBox;
class QObject;
class QWidget;

namespace kastelo
{
namespace vcl
{
class TForm;
class TImageList;
} // namespace vcl

// Dots per inch that pixel sizes are designed for.
constexpr int kDesignDpi = 96;
// Above this the screen counts as of high resolution.
constexpr int kHighDpiLimit = 129;
// Class names holding this keep showing accelerator characters in their labels.
inline constexpr const char* kKeepAccelClassMark = "Tfr";

// Texts of FormatSize.
inline constexpr const char* kBytesText = "bytes";
inline constexpr const char* kKBText = "KB";
inline constexpr const char* kMBText = "MB";
inline constexpr const char* kGBText = "GB";
// "1023 bytes", "1.50 KB", ... up to GB (larger sizes stay in GB).
std::string FormatSize(int64_t Bytes);

bool IsScaledDpi();
bool IsHighDPI();
// Value * pixels per inch div 96.
int ScaleByDPI(int value);

// Adapts the child controls of Control to the screen, recursively.
void ScaleFormControls(QWidget* control, bool hideAccelChars);
// Redraws an icon at another size.
QIcon RescaleIcon(const QIcon& icon, int width, int height);
void RescaleImageList(vcl::TImageList& list, int width, int height);
// Rebuilds the image lists owned by a form or data module (only on a high-resolution screen).
void ScaleImageLists(QObject* owner);
// The adapt step every window runs while it is created: the main form's icon, image lists and
// control scaling. InstallDoCreateHook makes the form base run it (and show exceptions of a plain
// form's creation); the program calls it once at start.
void AdaptFormOnCreate(vcl::TForm& form);
void InstallDoCreateHook();

// Keeps a form inside its parent's client area or its monitor's work area.
void FitFormToWorkArea(QWidget* form);
void FitRectInto(QRect& r, const QRect& area, bool allowCut);
QRect CenterRectIn(const QRect& r, const QRect& area);
// Scales Width and Height by one factor so that they fit the box (enlarging small sizes).
void ScaleToFit(int boxWidth, int boxHeight, int& width, int& height);
// Moves the form onto the monitor of the active form (else of the main form) and makes it fully
// visible there; with Center it is then centred on that monitor's full bounds.
void PlaceOnActiveMonitor(QWidget* form, bool center);

void SetControlsEnabled(bool enable, const std::vector<QWidget*>& controls, const QColor& enabledColor,
                        const QColor& disabledColor);

// The data of the selected item, or an invalid QVariant when none is selected.
QVariant GetComboObject(const QComboBox* combo);
// Selects the item holding Object (no selection when absent).
void SelectComboObject(QComboBox* combo, const QVariant& object);

// The wide-text clipboard.
class TClipboardEx
{
public:
    TClipboardEx();
    void SetWideText(const std::u16string& text);
    void SetText(const std::string& utf8);
    std::string Text() const;
};

// Starts a process from a command line (split with the Windows quoting rules, never through a
// shell) in the program's folder. TimeoutMs 0 returns 0 at once; otherwise the exit code, or 1000
// when the process was still running at the timeout (it is then killed and reaped). ShowWindow has
// no meaning here. Raises "Unable to start process '%s' (%s)".
int RunProcess(const std::string& commandLine, int timeoutMs, int showWindow = 0);
int RunProcess(const std::vector<std::string>& argv, int timeoutMs);
inline constexpr const char* kUnableToStartProcess = "Unable to start process '%s' (%s)";
// The program part of a command line: up to the first blank outside double quotes.
std::string ExtractCommandProgram(const std::string& commandLine);
// The start-up adjustment of the application object (nothing is needed here).
void InitApplicationSettings();

} // namespace kastelo
