#pragma once
#include <QRect>
#include <functional>

class QWidget;

namespace kastelo::vcl
{

// Screen metrics, the busy cursor and other program-wide interface state.
class TScreen
{
public:
    // Logical dots per inch of the primary screen, or the override a test set.
    static int PixelsPerInch();
    // 0 removes the override.
    static void SetPixelsPerInchOverride(int dpi);

    // The program's main window (registered by it), or nullptr.
    static QWidget* MainForm();
    static void SetMainForm(QWidget* form);
    // The active top-level window, else the main form, else nullptr.
    static QWidget* ActiveForm();

    // Full bounds and work area of the monitor that shows the widget (the primary one when the
    // widget is nullptr or not on any screen).
    static QRect MonitorBounds(const QWidget* widget);
    static QRect WorkArea(const QWidget* widget);

    // Switches the screen cursor between the hourglass and the default one at once.
    static void SetBusyCursor(bool busy);
    static bool BusyCursorShown();

    // Opens a help topic; the program installs the handler (nothing happens without one).
    static void ShowHelpContext(int helpContext);
    static void SetHelpHandler(std::function<void(int)> handler);

    // Tests: the Fusion style and a fixed font, so sizes come out the same on every machine.
    static void PinTestLook();
};

} // namespace kastelo::vcl
