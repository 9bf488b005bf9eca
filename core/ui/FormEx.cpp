#include "core/ui/FormEx.h"

#include "core/ui/UiUtils.h"
#include "platform/vcl/Screen.h"

namespace kastelo
{

TFormEx::TFormEx(QWidget* parent) : vcl::TForm(parent)
{
    SetPosition(vcl::TPosition::poDefault);
}
TFormEx::~TFormEx() = default;

bool TFormEx::LoadPosition(ISettingsStore* settings, const std::string& sectionName)
{
    settings_ = settings;
    if (settings) {
        sectionName_ = sectionName.empty() ? objectName().toStdString() : sectionName;
        TSectionValues stored;
        if (!settings->LoadSection(sectionName_, stored)) return false;
        section_ = stored;
    }
    const bool normalForm = isWindow() && !(windowFlags() & Qt::WindowStaysOnTopHint);
    if (normalForm && Position() == vcl::TPosition::poDefault) {
        const QRect screen = vcl::TScreen::MonitorBounds(this);
        if (!section_.ValueExists("Top")) section_.WriteInteger("Top", (screen.height() - height()) / 2);
        if (!section_.ValueExists("Left")) section_.WriteInteger("Left", (screen.width() - width()) / 2);
    }
    const int current = windowState() & Qt::WindowMaximized ? kStateMaximized : kStateNormal;
    const int state = static_cast<int>(section_.ReadInteger("State", current));
    if (state == kStateMaximized) {
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
        return true;
    }
    setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowMinimized));
    // Positions are those of the client area, which do not depend on the window frame.
    const QRect now = geometry();
    const int top = static_cast<int>(section_.ReadInteger("Top", now.y()));
    const int left = static_cast<int>(section_.ReadInteger("Left", now.x()));
    int w = width(), h = height();
    if (IsSizeable()) {
        w = static_cast<int>(section_.ReadInteger("Width", w));
        h = static_cast<int>(section_.ReadInteger("Height", h));
    }
    setGeometry(left, top, w, h);
    FitFormToWorkArea(this);
    return true;
}

void TFormEx::SavePosition(ISettingsStore* settings, const std::string& sectionName)
{
    const auto state = windowState();
    const bool normal = !(state & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen));
    if (normal) {
        section_.WriteInteger("Top", geometry().y());
        section_.WriteInteger("Left", geometry().x());
        if (IsSizeable()) {
            section_.WriteInteger("Width", width());
            section_.WriteInteger("Height", height());
        }
    }
    // A minimised window is stored as normal.
    section_.WriteInteger("State", state & Qt::WindowMaximized ? kStateMaximized : kStateNormal);
    ISettingsStore* store = settings ? settings : settings_;
    if (!store) return;
    std::string name = sectionName;
    if (name.empty()) name = !sectionName_.empty() ? sectionName_ : objectName().toStdString();
    store->StoreSection(name, section_);
}

void TFormEx::ChangeBorderStyle(vcl::TBorderStyle value)
{
    const QSize client = size();
    const bool wasVisible = isVisible();
    SetBorderStyle(value);
    resize(client);
    if (wasVisible && !isVisible()) show();
}

} // namespace kastelo
