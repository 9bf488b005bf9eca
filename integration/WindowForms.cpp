#include "integration/WindowForms.h"

#include <map>

#include "platform/a11y/Accessibility.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Processes.h"

namespace kastelo
{

namespace
{

// The windows read lately, by the number a form carries in Window.
struct TReadWindows {
    uint64_t Next = 1;
    std::map<uint64_t, a11y::TAccessibleWindow> Windows;
};

TReadWindows& Read()
{
    static TReadWindows r;
    return r;
}

uint64_t Remember(const a11y::TAccessibleWindow& W)
{
    TReadWindows& r = Read();
    // A few are kept: a form is filled soon after it was read, or not at all.
    while (r.Windows.size() >= 8)
        r.Windows.erase(r.Windows.begin());
    // High bit set: never a window number of the integration channel.
    const uint64_t id = 0x8000000000000000ull | r.Next++;
    r.Windows[id] = W;
    return id;
}

int ScreenDpi()
{
    return 96; // Xvfb and X servers without a physical size report 96; fields are kept at that.
}

std::string FieldId(const a11y::TAccessibleField& F)
{
    // A combo box may report its current text as its name (Qt does): a name that changes with the
    // value names no field, its position does.
    const bool named = !F.Name.empty() && !(F.IsCombo && F.Name == F.Text);
    return named ? F.Name : UnnamedFieldId(F.RoleName, F.Bounds.Left, F.Bounds.Top, ScreenDpi());
}

} // namespace

std::string UnnamedFieldId(const std::string& RoleName, int32_t Left, int32_t Top, int Dpi)
{
    if (Dpi <= 0) Dpi = 96;
    auto at96 = [Dpi](int32_t V) {
        const int32_t v = static_cast<int32_t>(int64_t(V) * 96 / Dpi);
        return v - v % 4; // toward zero
    };
    return RoleName + ":" + std::to_string(at96(Left)) + "." + std::to_string(at96(Top));
}

bool ReadWindowForm(TFormData& FormData, bool KeepElements)
{
    FormData.Clear();
    FormData.FocusedId.clear();
    a11y::TAccessibleWindow w;
    std::string error;
    if (!a11y::ReadActiveWindow(w, error)) return false;
    if (w.ProcessId == 0) return false;
    const std::string program = GetProcessExecutablePath(w.ProcessId);
    if (program.empty()) return false;
    FormData.Source = 1;
    FormData.Window = Remember(w);
    FormData.Title = w.Title;
    FormData.Bounds = {w.Bounds.Left, w.Bounds.Top, w.Bounds.Left + w.Bounds.Width,
                       w.Bounds.Top + w.Bounds.Height};
    FormData.ProgramPath = program;
    FormData.Path = program + "\\" + w.Title;
    for (const auto& f : w.Fields) {
        TFormFieldInfo* x = FormData.AddField();
        x->Id = FieldId(f);
        x->Text = f.Text;
        x->IsPassword = f.IsPassword;
        x->IsReadOnly = f.IsReadOnly;
        x->Bounds = {f.Bounds.Left, f.Bounds.Top, f.Bounds.Left + f.Bounds.Width,
                     f.Bounds.Top + f.Bounds.Height};
        if (KeepElements) x->AccessibleElement = f.Element;
        if (f.Focused) FormData.FocusedId = x->Id;
    }
    FormData.SortByPosition();
    FormData.ToPhysical();
    return true;
}

void FillWindowForm(const TFormData& FormData)
{
    auto it = Read().Windows.find(FormData.Window);
    if (it == Read().Windows.end()) throw EIntegrationError(kWindowGone);
    const a11y::TAccessibleWindow& target = it->second;
    a11y::TAccessibleWindow fresh;
    if (!a11y::ReadWindow(target.Window, fresh)) throw EIntegrationError(kWindowGone);
    // The user's own window again, when this program's dialogs took the focus meanwhile.
    if (!a11y::ActivateWindow(target)) throw EIntegrationError(kWindowLostFocus);
    for (int i = 0; i < FormData.Count(); ++i) {
        const TFormFieldInfo* f = FormData.GetField(i);
        if (f->IsReadOnly) continue;
        for (const auto& g : fresh.Fields) {
            if (!SameText(FieldId(g), f->Id) || g.IsReadOnly || !g.Element) continue;
            // Checked right before each value: the window may have closed or lost the focus.
            if (!a11y::IsActiveWindow(*target.Window)) throw EIntegrationError(kWindowLostFocus);
            a11y::Focus(*g.Element); // written even when the focus does not move
            std::string error;
            // Only the editable-text interface writes; a field without it is reported, nothing is
            // typed into it.
            if (!a11y::SetText(*g.Element, f->Text, error)) throw EIntegrationError(error);
        }
    }
}

} // namespace kastelo
