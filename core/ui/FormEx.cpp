/*
 * Moves a window's placement between the screen, the form's own section and a settings store.
 * LoadPosition copies the stored section in, applies it and remembers the store and section name,
 * so that a later SavePosition without arguments writes back to the same place.
 */
#include "core/ui/FormEx.h"

#include "core/settings/CustomSettings.h"
#include "core/ui/UiUtils.h"
#include "platform/vcl/Screen.h"

namespace kastelo
{

TFormEx::TFormEx(QWidget* parent) : vcl::TForm(parent)
{
    // LoadPosition works out a centred default only while the position is still poDefault.
    SetPosition(vcl::TPosition::poDefault);
}
TFormEx::~TFormEx() = default;

bool TFormEx::LoadPosition(TCustomSettings* settings, const std::string& sectionName)
{
    settings_ = settings;
    if (settings) {
        sectionName_ = sectionName.empty() ? objectName().toStdString() : sectionName;
        // An empty path would be the store's current section, whatever that is.
        if (sectionName_.empty() || !settings->OpenSection(sectionName_)) return false;
        section_.Assign(settings->Section());
    }
    const bool normalForm = isWindow() && !(windowFlags() & Qt::WindowStaysOnTopHint);
    // Fills in only missing values, which the reads below then pick up: a 420 by 300 form on a
    // 1920 by 1080 screen gets Top 390 and Left 750.
    if (normalForm && Position() == vcl::TPosition::poDefault) {
        const QRect screen = vcl::TScreen::MonitorBounds(this);
        if (!section_.ValueExists("Top")) section_.WriteValue("Top", (screen.height() - height()) / 2);
        if (!section_.ValueExists("Left")) section_.WriteValue("Left", (screen.width() - width()) / 2);
    }
    const int current = windowState() & Qt::WindowMaximized ? kStateMaximized : kStateNormal;
    const auto read = [this](const char* name, int def) {
        return static_cast<int>(ReadSectionInteger(section_, name, def));
    };
    // A maximised form returns before the stored coordinates are applied; they stay in the
    // section.
    if (read("State", current) == kStateMaximized) {
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
        return true;
    }
    setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowMinimized));
    // Positions are those of the client area, which do not depend on the window frame.
    const QRect now = geometry();
    const int top = read("Top", now.y());
    const int left = read("Left", now.x());
    int w = width(), h = height();
    if (IsSizeable()) {
        w = read("Width", w);
        h = read("Height", h);
    }
    setGeometry(left, top, w, h);
    FitFormToWorkArea(this);
    return true;
}

void TFormEx::SavePosition(TCustomSettings* settings, const std::string& sectionName)
{
    const auto state = windowState();
    const bool normal = !(state & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen));
    // In any other state the section keeps the last normal placement, so a maximised window's
    // bounds never replace it.
    if (normal) {
        section_.WriteValue("Top", geometry().y());
        section_.WriteValue("Left", geometry().x());
        if (IsSizeable()) {
            section_.WriteValue("Width", width());
            section_.WriteValue("Height", height());
        }
    }
    // A minimised window is stored as normal.
    section_.WriteValue("State", state & Qt::WindowMaximized ? kStateMaximized : kStateNormal);
    // With no store given or remembered, only the form's section is updated.
    TCustomSettings* store = settings ? settings : settings_;
    if (!store) return;
    std::string name = sectionName;
    if (name.empty()) name = !sectionName_.empty() ? sectionName_ : objectName().toStdString();
    if (name.empty()) return;
    store->StoreSection(section_, name);
    // What the store now holds is the base of the next save.
    section_.CopyBase(store->Section());
}

void TFormEx::ChangeBorderStyle(vcl::TBorderStyle value)
{
    const QSize client = size();
    const bool wasVisible = isVisible();
    SetBorderStyle(value);
    resize(client);
    // Qt hides a window when its flags change, so a form that was visible before is shown again.
    if (wasVisible && !isVisible()) show();
}

} // namespace kastelo
