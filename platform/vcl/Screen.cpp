/*
 * Keeps program-wide interface state in file-scope variables that the static methods share: a DPI
 * override, the main form, the busy flag and the help handler. Screen measures come from Qt, with
 * fixed values for the case that it has no screen. The variables carry no lock, so calls belong on
 * the GUI thread.
 */
#include "platform/vcl/Screen.h"

#include <QApplication>
#include <QCursor>
#include <QFont>
#include <QPointer>
#include <QScreen>
#include <QStyleFactory>
#include <QWidget>
#include <cmath>

namespace kastelo::vcl
{
namespace
{

int g_dpiOverride = 0;
// QPointer turns null by itself when the form is destroyed, so MainForm then answers nullptr.
QPointer<QWidget> g_mainForm;
bool g_busyShown = false;
std::function<void(int)> g_helpHandler;

QScreen* ScreenOf(const QWidget* widget)
{
    QScreen* screen = nullptr;
    if (widget) screen = widget->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen;
}

} // namespace

int TScreen::PixelsPerInch()
{
    if (g_dpiOverride > 0) return g_dpiOverride;
    // Rounds to the nearest whole number: 95.6 becomes 96, where a plain cast would give 95.
    if (auto* screen = QGuiApplication::primaryScreen())
        return static_cast<int>(std::lround(screen->logicalDotsPerInch()));
    return 96;
}

void TScreen::SetPixelsPerInchOverride(int dpi)
{
    g_dpiOverride = dpi > 0 ? dpi : 0;
}

QWidget* TScreen::MainForm()
{
    return g_mainForm.data();
}
void TScreen::SetMainForm(QWidget* form)
{
    g_mainForm = form;
}

QWidget* TScreen::ActiveForm()
{
    if (auto* active = QApplication::activeWindow()) return active;
    return MainForm();
}

QRect TScreen::MonitorBounds(const QWidget* widget)
{
    auto* screen = ScreenOf(widget);
    return screen ? screen->geometry() : QRect(0, 0, 1024, 768);
}

QRect TScreen::WorkArea(const QWidget* widget)
{
    auto* screen = ScreenOf(widget);
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

void TScreen::SetBusyCursor(bool busy)
{
    // Qt stacks override cursors and each one needs its own restore. Letting only changes through
    // keeps at most one entry from here on the stack, so two calls with true are undone by a
    // single false.
    if (busy == g_busyShown) return;
    g_busyShown = busy;
    if (busy)
        QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    else
        QApplication::restoreOverrideCursor();
}

bool TScreen::BusyCursorShown()
{
    return g_busyShown;
}

void TScreen::ShowHelpContext(int helpContext)
{
    if (g_helpHandler) g_helpHandler(helpContext);
}

void TScreen::SetHelpHandler(std::function<void(int)> handler)
{
    g_helpHandler = std::move(handler);
}

void TScreen::PinTestLook()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QFont font(QStringLiteral("DejaVu Sans"));
    // Pixels, not points: a point size would scale with the screen's DPI.
    font.setPixelSize(12);
    font.setStyleHint(QFont::SansSerif);
    QApplication::setFont(font);
}

} // namespace kastelo::vcl
