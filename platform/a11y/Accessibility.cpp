#include "platform/a11y/Accessibility.h"

#include <unistd.h>

#ifdef KASTELO_ATSPI
#include <atspi/atspi.h>
#include <chrono>
#include <thread>
#endif

namespace kastelo
{

#ifdef KASTELO_ATSPI

namespace
{

constexpr const char* kNoBus = "The desktop's accessibility interface cannot be reached.";
constexpr const char* kNoWindow = "No window of another program is active.";

AtspiAccessible* Obj(const TAccessibleElement& E)
{
    return static_cast<AtspiAccessible*>(E.Object());
}

bool Init()
{
    static const bool ok = [] {
        if (atspi_init() > 1) return false; // 0 first time, 1 already done
        // A program that hangs does not hold this one for long.
        atspi_set_timeout(3000, 15000);
        return true;
    }();
    return ok;
}

struct TStates {
    AtspiStateSet* Set = nullptr;
    explicit TStates(AtspiAccessible* A) : Set(atspi_accessible_get_state_set(A)) {}
    ~TStates()
    {
        if (Set) g_object_unref(Set);
    }
    bool Has(AtspiStateType S) const { return Set && atspi_state_set_contains(Set, S); }
};

std::string TakeString(gchar* S)
{
    std::string out = S ? S : "";
    g_free(S);
    return out;
}

// Only bullet characters (what a GTK password field reports): no value known.
bool OnlyBullets(const std::string& S)
{
    if (S.empty()) return false;
    for (size_t i = 0; i < S.size();) {
        if (S.compare(i, 3, "\xE2\x97\x8F") == 0 || S.compare(i, 3, "\xE2\x80\xA2") == 0) {
            i += 3;
        } else if (S[i] == '*') {
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

std::string TextOf(AtspiAccessible* A)
{
    AtspiText* t = atspi_accessible_get_text_iface(A);
    if (!t) return {};
    std::string s = TakeString(atspi_text_get_text(t, 0, -1, nullptr));
    g_object_unref(t);
    return s;
}

a11y::TAccessibleRect Extents(AtspiAccessible* A, AtspiCoordType Type)
{
    a11y::TAccessibleRect r;
    AtspiComponent* c = atspi_accessible_get_component_iface(A);
    if (!c) return r;
    if (AtspiRect* e = atspi_component_get_extents(c, Type, nullptr)) {
        r = {e->x, e->y, e->width, e->height};
        g_free(e);
    }
    g_object_unref(c);
    return r;
}

bool IsTextRole(AtspiRole R)
{
    return R == ATSPI_ROLE_TEXT || R == ATSPI_ROLE_PASSWORD_TEXT || R == ATSPI_ROLE_ENTRY;
}

// The first element below A (A included) with a text role; a new reference, or nullptr.
AtspiAccessible* FindText(AtspiAccessible* A, int Depth = 0)
{
    if (Depth > 8) return nullptr;
    if (IsTextRole(atspi_accessible_get_role(A, nullptr)))
        return static_cast<AtspiAccessible*>(g_object_ref(A));
    const int n = atspi_accessible_get_child_count(A, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* c = atspi_accessible_get_child_at_index(A, i, nullptr);
        if (!c) continue;
        AtspiAccessible* found = FindText(c, Depth + 1);
        g_object_unref(c);
        if (found) return found;
    }
    return nullptr;
}

// Depth first through the visible part of the tree: text fields and combo boxes that take the
// focus become fields; a combo box's own children are not read.
void Walk(AtspiAccessible* A, std::vector<a11y::TAccessibleField>& Fields, int Depth)
{
    if (Depth > 64) return;
    TStates st(A);
    if (!st.Set || !st.Has(ATSPI_STATE_VISIBLE)) return;
    GError* err = nullptr;
    const AtspiRole role = atspi_accessible_get_role(A, &err);
    if (err) {
        g_error_free(err);
        return;
    }
    const bool combo = role == ATSPI_ROLE_COMBO_BOX;
    if ((IsTextRole(role) || combo) && st.Has(ATSPI_STATE_FOCUSABLE)) {
        a11y::TAccessibleField f;
        f.Name = TakeString(atspi_accessible_get_name(A, nullptr));
        f.RoleName = TakeString(atspi_accessible_get_role_name(A, nullptr));
        f.Bounds = Extents(A, ATSPI_COORD_TYPE_WINDOW);
        f.IsPassword = role == ATSPI_ROLE_PASSWORD_TEXT;
        f.IsReadOnly = st.Has(ATSPI_STATE_READ_ONLY) || (!combo && !st.Has(ATSPI_STATE_EDITABLE));
        f.IsCombo = combo;
        f.Focused = st.Has(ATSPI_STATE_FOCUSED);
        g_object_ref(A);
        f.Element = std::make_shared<TAccessibleElement>(A);
        if (combo) {
            if (AtspiAccessible* edit = FindText(A)) {
                TStates es(edit);
                if (es.Has(ATSPI_STATE_FOCUSED)) f.Focused = true;
                f.Text = TextOf(edit);
                f.IsReadOnly = !es.Has(ATSPI_STATE_EDITABLE);
                f.Element = std::make_shared<TAccessibleElement>(edit);
            } else {
                f.Text = TakeString(atspi_accessible_get_name(A, nullptr));
                f.IsReadOnly = true;
            }
        } else {
            f.Text = TextOf(A);
        }
        if (f.IsPassword && OnlyBullets(f.Text)) f.Text.clear();
        Fields.push_back(std::move(f));
        if (combo || IsTextRole(role)) return;
    }
    const int n = atspi_accessible_get_child_count(A, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* c = atspi_accessible_get_child_at_index(A, i, nullptr);
        if (!c) continue;
        Walk(c, Fields, Depth + 1);
        g_object_unref(c);
    }
}

void Fill(const std::shared_ptr<TAccessibleElement>& Window, a11y::TAccessibleWindow& Out)
{
    AtspiAccessible* w = Obj(*Window);
    Out = {};
    Out.Window = Window;
    Out.ProcessId = atspi_accessible_get_process_id(w, nullptr);
    Out.Title = TakeString(atspi_accessible_get_name(w, nullptr));
    if (Out.Title.size() > 1000) Out.Title.resize(1000);
    Out.Bounds = Extents(w, ATSPI_COORD_TYPE_SCREEN);
    Walk(w, Out.Fields, 0);
}

} // namespace

TAccessibleElement::TAccessibleElement(void* Object) : object_(Object) {}

TAccessibleElement::~TAccessibleElement()
{
    if (object_) g_object_unref(object_);
}

namespace a11y
{

bool ReadActiveWindow(TAccessibleWindow& Out, std::string& Error)
{
    if (!Init()) {
        Error = kNoBus;
        return false;
    }
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) {
        Error = kNoBus;
        return false;
    }
    const uint32_t self = static_cast<uint32_t>(getpid());
    std::shared_ptr<TAccessibleElement> found;
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < apps && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (atspi_accessible_get_process_id(app, nullptr) != self) {
            const int windows = atspi_accessible_get_child_count(app, nullptr);
            for (int j = 0; j < windows && !found; ++j) {
                AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, nullptr);
                if (!w) continue;
                if (TStates(w).Has(ATSPI_STATE_ACTIVE))
                    found = std::make_shared<TAccessibleElement>(w);
                else
                    g_object_unref(w);
            }
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    if (!found) {
        Error = kNoWindow;
        return false;
    }
    Fill(found, Out);
    return true;
}

bool ReadWindow(const std::shared_ptr<TAccessibleElement>& Window, TAccessibleWindow& Out)
{
    if (!Window || !Init()) return false;
    TStates st(Obj(*Window));
    if (!st.Set || st.Has(ATSPI_STATE_DEFUNCT)) return false;
    Fill(Window, Out);
    return true;
}

bool IsActiveWindow(const TAccessibleElement& Window)
{
    TStates st(Obj(Window));
    return st.Set && !st.Has(ATSPI_STATE_DEFUNCT) && st.Has(ATSPI_STATE_ACTIVE);
}

bool Focus(const TAccessibleElement& Element)
{
    if (TStates(Obj(Element)).Has(ATSPI_STATE_FOCUSED)) return true;
    AtspiComponent* c = atspi_accessible_get_component_iface(Obj(Element));
    if (!c) return false;
    const bool asked = atspi_component_grab_focus(c, nullptr);
    g_object_unref(c);
    if (!asked) return false;
    // The program moves its focus on its own loop; it is asked again until it reports it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) {
        if (TStates(Obj(Element)).Has(ATSPI_STATE_FOCUSED)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool SetText(const TAccessibleElement& Element, const std::string& Text, std::string& Error)
{
    AtspiEditableText* e = atspi_accessible_get_editable_text_iface(Obj(Element));
    if (!e) {
        Error = "The field cannot be written.";
        return false;
    }
    GError* err = nullptr;
    const bool ok = atspi_editable_text_set_text_contents(e, Text.c_str(), &err);
    g_object_unref(e);
    if (err) {
        Error = err->message ? err->message : "The field cannot be written.";
        g_error_free(err);
        return false;
    }
    if (!ok) Error = "The field refused the value.";
    return ok;
}

} // namespace a11y

#else // built without libatspi

TAccessibleElement::TAccessibleElement(void* Object) : object_(Object) {}
TAccessibleElement::~TAccessibleElement() = default;

namespace a11y
{
bool ReadActiveWindow(TAccessibleWindow&, std::string& Error)
{
    Error = "This program was built without the desktop's accessibility interface.";
    return false;
}
bool ReadWindow(const std::shared_ptr<TAccessibleElement>&, TAccessibleWindow&)
{
    return false;
}
bool IsActiveWindow(const TAccessibleElement&)
{
    return false;
}
bool Focus(const TAccessibleElement&)
{
    return false;
}
bool SetText(const TAccessibleElement&, const std::string&, std::string& Error)
{
    Error = "This program was built without the desktop's accessibility interface.";
    return false;
}
} // namespace a11y

#endif

} // namespace kastelo
