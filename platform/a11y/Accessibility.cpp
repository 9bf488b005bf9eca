/*
 * Finds the active window of another program over AT-SPI, reads its text fields, and later moves
 * the focus and writes values there; raising the window goes over X11. ReadActiveWindow picks the
 * window, Fill records it and Walk collects its fields, each with a TAccessibleElement that owns
 * one reference to the remote object. The later calls work on those elements. Only the two reading
 * functions call Init, so a successful read has to come first. Without KASTELO_ATSPI the same
 * functions exist and simply fail.
 */
#include "platform/a11y/Accessibility.h"

#include <cstring>
#include <unistd.h>

#ifdef KASTELO_ATSPI
#include <QGuiApplication>
#include <atspi/atspi.h>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <xcb/xcb.h>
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
    // Evaluated once per process; a failure is remembered too, and every later read then fails
    // without another try.
    static const bool ok = [] {
        if (atspi_init() > 1) return false; // 0 first time, 1 already done
        // A program that hangs does not hold this one for long.
        atspi_set_timeout(3000, 15000);
        return true;
    }();
    return ok;
}

// The states of A, released at the end of the scope. Set is null when they could not be read and
// Has then answers false, so callers that must tell the two apart look at Set. Not to be copied:
// both copies would release the same reference.
struct TStates {
    AtspiStateSet* Set = nullptr;
    explicit TStates(AtspiAccessible* A) : Set(atspi_accessible_get_state_set(A)) {}
    ~TStates()
    {
        if (Set) g_object_unref(Set);
    }
    bool Has(AtspiStateType S) const { return Set && atspi_state_set_contains(Set, S); }
};

// Takes over S and frees it; null gives an empty text.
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

// The end offset -1 stands for the end of the text. An element without the text interface gives an
// empty result, the same as an empty field.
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
        // found holds a reference of its own, also when it is c itself, so c can be released
        // first.
        g_object_unref(c);
        if (found) return found;
    }
    return nullptr;
}

// Depth first through the visible part of the tree: text fields and combo boxes that take the
// focus become fields; a combo box's own children are not read.
void Walk(AtspiAccessible* A, const a11y::TAccessibleRect& Window,
          std::vector<a11y::TAccessibleField>& Fields, int Depth)
{
    // The tree comes from another program, so its depth is bounded here rather than relied on to
    // end.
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
    // A text element that cannot take the focus is not recorded, but its children are still
    // visited.
    if ((IsTextRole(role) || combo) && st.Has(ATSPI_STATE_FOCUSABLE)) {
        a11y::TAccessibleField f;
        f.Name = TakeString(atspi_accessible_get_name(A, nullptr));
        f.RoleName = TakeString(atspi_accessible_get_role_name(A, nullptr));
        // From the screen positions: some programs report window coordinates as screen ones.
        f.Bounds = Extents(A, ATSPI_COORD_TYPE_SCREEN);
        // Relative to the window from here on, so an id that UnnamedFieldId builds from the
        // position survives moving the window: a field at 340 in a window at 300 gives 40, and so
        // does 540 in one at 500.
        f.Bounds.Left -= Window.Left;
        f.Bounds.Top -= Window.Top;
        f.IsPassword = role == ATSPI_ROLE_PASSWORD_TEXT;
        f.IsReadOnly = st.Has(ATSPI_STATE_READ_ONLY) || (!combo && !st.Has(ATSPI_STATE_EDITABLE));
        f.IsCombo = combo;
        f.Focused = st.Has(ATSPI_STATE_FOCUSED);
        // A belongs to the caller, while the element releases a reference when destroyed, so it
        // needs one of its own.
        g_object_ref(A);
        f.Element = std::make_shared<TAccessibleElement>(A);
        if (combo) {
            // The value of an editable combo box lives in a text element inside it. Text,
            // read-only state and Element all switch to that one, so that Focus and SetText later
            // reach the part that can be written.
            if (AtspiAccessible* edit = FindText(A)) {
                TStates es(edit);
                if (es.Has(ATSPI_STATE_FOCUSED)) f.Focused = true;
                f.Text = TextOf(edit);
                f.IsReadOnly = !es.Has(ATSPI_STATE_EDITABLE);
                // Hands over the reference that FindText returned; releasing it here as well would
                // be one too many.
                f.Element = std::make_shared<TAccessibleElement>(edit);
            } else {
                // With nothing to type into, the name is the only value at hand, and the field is
                // marked read-only so that FillWindowForm skips it.
                f.Text = TakeString(atspi_accessible_get_name(A, nullptr));
                f.IsReadOnly = true;
            }
        } else {
            f.Text = TextOf(A);
        }
        // Masking characters are not the password; passing them on would present them as its
        // value.
        if (f.IsPassword && OnlyBullets(f.Text)) f.Text.clear();
        Fields.push_back(std::move(f));
        if (combo || IsTextRole(role)) return;
    }
    const int n = atspi_accessible_get_child_count(A, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* c = atspi_accessible_get_child_at_index(A, i, nullptr);
        if (!c) continue;
        Walk(c, Window, Fields, Depth + 1);
        g_object_unref(c);
    }
}

// Window must not refer to Out.Window: Out is emptied before Window is stored, which would drop
// the handle being read.
void Fill(const std::shared_ptr<TAccessibleElement>& Window, a11y::TAccessibleWindow& Out)
{
    AtspiAccessible* w = Obj(*Window);
    Out = {};
    Out.Window = Window;
    Out.ProcessId = atspi_accessible_get_process_id(w, nullptr);
    Out.Title = TakeString(atspi_accessible_get_name(w, nullptr));
    if (Out.Title.size() > 1000) Out.Title.resize(1000);
    Out.Bounds = Extents(w, ATSPI_COORD_TYPE_SCREEN);
    Walk(w, Out.Bounds, Out.Fields, 0);
}

xcb_atom_t Atom(xcb_connection_t* C, const char* Name)
{
    auto* r = xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, uint16_t(strlen(Name)), Name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
}

// Gives 0 when the window does not carry the property. A Pid of 0 passed to FindXWindow would
// therefore match such windows; ReadWindowForm turns away windows without a process id.
uint32_t WindowPid(xcb_connection_t* C, xcb_window_t W, xcb_atom_t PidAtom)
{
    auto* r = xcb_get_property_reply(C, xcb_get_property(C, 0, W, PidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    uint32_t pid = 0;
    if (r && xcb_get_property_value_length(r) >= 4) pid = *static_cast<uint32_t*>(xcb_get_property_value(r));
    free(r);
    return pid;
}

// The X11 top-level window of the process whose position and size are these (the frames a window
// manager adds are looked through, one level down).
xcb_window_t FindXWindow(xcb_connection_t* C, xcb_window_t Root, uint32_t Pid, const a11y::TAccessibleRect& R,
                         int Depth = 0)
{
    const xcb_atom_t pidAtom = Atom(C, "_NET_WM_PID");
    auto* tree = xcb_query_tree_reply(C, xcb_query_tree(C, Root), nullptr);
    if (!tree) return XCB_NONE;
    xcb_window_t found = XCB_NONE, byPid = XCB_NONE;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_NONE; ++i) {
        if (WindowPid(C, kids[i], pidAtom) == Pid) {
            auto* g = xcb_get_geometry_reply(C, xcb_get_geometry(C, kids[i]), nullptr);
            auto* t = xcb_translate_coordinates_reply(C, xcb_translate_coordinates(C, kids[i], Root, 0, 0),
                                                      nullptr);
            // An exact match needs position and size to agree. Failing that, the first window of
            // the process whose geometry could be read is kept as second choice.
            if (g && t && t->dst_x == R.Left && t->dst_y == R.Top && g->width == R.Width &&
                g->height == R.Height)
                found = kids[i];
            else if (byPid == XCB_NONE && g)
                byPid = kids[i];
            free(g);
            free(t);
        } else if (Depth == 0) {
            found = FindXWindow(C, kids[i], Pid, R, 1);
        }
    }
    free(tree);
    return found != XCB_NONE ? found : byPid;
}

} // namespace

// Takes over one reference without adding to it; the destructor gives it back.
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
    // This program's own windows are passed over, even when one of them is active.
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
                // The reference to w either moves into found, which ends both loops, or is
                // released.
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
    // Closed or no longer answering. Whether the window is active does not matter here, and on
    // failure Out is left as it was.
    if (!st.Set || st.Has(ATSPI_STATE_DEFUNCT)) return false;
    Fill(Window, Out);
    return true;
}

bool IsActiveWindow(const TAccessibleElement& Window)
{
    TStates st(Obj(Window));
    return st.Set && !st.Has(ATSPI_STATE_DEFUNCT) && st.Has(ATSPI_STATE_ACTIVE);
}

bool ActivateWindow(const TAccessibleWindow& Window)
{
    if (!Window.Window) return false;
    if (IsActiveWindow(*Window.Window)) return true;
    // This program's own connection when it has one: the focus request then comes after what
    // its windows asked before (closing a dialog), not before.
    xcb_connection_t* own = nullptr;
    if (qGuiApp && QGuiApplication::platformName() == "xcb")
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
            own = x11->connection();
    xcb_connection_t* c = own ? own : xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even when it fails, and that one must be disconnected too.
    // Qt's connection is never closed here.
    if (xcb_connection_has_error(c)) {
        if (!own) xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // No X11 window number was recorded, so the process id, position and size from the time of
    // reading identify the window.
    const xcb_window_t w = FindXWindow(c, root, Window.ProcessId, Window.Bounds);
    if (w != XCB_NONE) {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
        // Waiting for this reply sends the buffered requests and makes sure the server has handled
        // them before a private connection is closed. The answer itself is not used.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    if (!own) xcb_disconnect(c);
    if (w == XCB_NONE) return false;
    // The program hears of its focus on its own loop; it is asked again until it reports it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < end) {
        if (IsActiveWindow(*Window.Window)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// False is not fatal to a fill: FillWindowForm ignores the result and writes the value anyway.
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

// Replaces the whole content of the field. Error is set exactly when the result is false.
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
// Releases nothing: without the library, this branch neither creates nor counts references.
TAccessibleElement::~TAccessibleElement() = default;

namespace a11y
{
// ReadWindowForm turns this into a plain false before it remembers a window, so FillWindowForm
// finds nothing to look up.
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
bool ActivateWindow(const TAccessibleWindow&)
{
    return false;
}
bool Focus(const TAccessibleElement&)
{
    return false;
}
// Error is set here too, because FillWindowForm raises with exactly this text.
bool SetText(const TAccessibleElement&, const std::string&, std::string& Error)
{
    Error = "This program was built without the desktop's accessibility interface.";
    return false;
}
} // namespace a11y

#endif

} // namespace kastelo
