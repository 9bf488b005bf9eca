/*
 * Reads the text fields, lists and text areas of a web page into TFormData and writes values back,
 * all through the browser's scripting objects. TNPIntegration finds the active document and passes
 * it to ReadPage or FillPage of its TFormFiller; both walk into frames. GetElementId writes the
 * identifiers that FindElement later takes apart, so the two must change together. A cache of each
 * document's elements lives for one read or fill only. Fillers share ActiveFiller, which says
 * whose window is in front, and a count that closes the integration objects with the last filler.
 */
#include "connectors/npkastelo/FormFiller.h"

#include <cmath>
#include <cstdio>

#include "iehelper/IntegrationLog.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Processes.h"
#include "platform/win/Registry.h"

namespace kastelo
{

// Not owned. SetActiveWindow sets it, and the destructor of the same filler clears it, so it
// doesn't point to a destroyed one. Null makes every filler count as active.
TFormFiller* TFormFiller::ActiveFiller = nullptr;

namespace
{
// Fillers fully constructed and not yet destroyed; the last destructor closes the shared
// integration objects.
int liveFillers = 0;

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay as they are.
std::string Lower(std::string S)
{
    for (char& c : S)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return S;
}

bool StartsWithNoCase(const std::string& S, const std::string& Prefix)
{
    return S.size() >= Prefix.size() && SameText(std::string_view(S).substr(0, Prefix.size()), Prefix);
}

// Spaces are not blank, and neither is the number 0; only empty, null and zero-length text are.
bool IsBlank(const Variant& V)
{
    return V.IsEmpty() || V.IsNull() || (VarIsStr(V) && VarToStr(V).empty());
}

std::string Text(const Variant& V)
{
    return V.IsEmpty() || V.IsNull() ? std::string() : VarToStr(V);
}

// The range is tested before the cast, since casting a double that doesn't fit an int32_t is
// undefined. Halves follow the current rounding mode, by default to the even neighbour: 2.5 gives
// 2 and 3.5 gives 4.
int32_t Round(double V)
{
    if (!std::isfinite(V) || V > 2147483647.0 || V < -2147483648.0)
        throw EBrowserObjectError("A number of the page is out of range.");
    return static_cast<int32_t>(std::nearbyint(V));
}

// A missing property counts as 0, while a value outside the 32-bit range raises through Round.
int32_t Int(const Variant& V)
{
    if (V.IsEmpty() || V.IsNull()) return 0;
    return Round(VarToDouble(V));
}

double Number(const Variant& V)
{
    if (V.IsEmpty() || V.IsNull()) return 0;
    const double d = VarToDouble(V);
    if (!std::isfinite(d)) throw EBrowserObjectError("A number of the page is out of range.");
    return d;
}

bool Flag(const Variant& V)
{
    return !V.IsEmpty() && !V.IsNull() && VarToBool(V);
}

// An attribute-like property: a form control named like the attribute hides it, and then the
// attribute itself is read.
Variant AttributeProperty(const TBrowserRef& El, const char* Name)
{
    Variant v = El->GetProperty(Name);
    // In a form that holds an input named "id", the form's id property is that input, an object;
    // getAttribute still gives the form's real id.
    if (v.IsObject()) v = El->Invoke("getAttribute", {Variant(Name)});
    return v;
}

// The elements of a collection, item by item, at most kMaxPageElements of them.
int CollectionLength(const TBrowserRef& Collection)
{
    const int32_t n = Int(Collection->GetProperty("length"));
    // A page can report any length, so a negative one becomes 0 and a huge one is cut, which
    // bounds the loops built on this.
    return n < 0 ? 0 : std::min(n, kMaxPageElements);
}

TBrowserRef CollectionItem(const TBrowserRef& Collection, int Index)
{
    // Null items are allowed and come back as a null reference; callers test for that before using
    // the item.
    return VariantToObject(Collection->Invoke("item", {Variant(static_cast<int32_t>(Index))}), true);
}

TBrowserRef ElementsByTag(const TBrowserRef& Doc, const std::string& Tag)
{
    return VariantToObject(Doc->Invoke("getElementsByTagName", {Variant(Tag)}), true);
}

std::string TagName(const TBrowserRef& El)
{
    // HTML documents report tag names in upper case and XHTML ones as written, so comparisons here
    // use lower case.
    return Lower(Text(El->GetProperty("tagName")));
}

// Clears the cache when a read or fill ends, however it ends.
struct TCacheScope {
    TElementsCache& Cache;
    // Cleared at the start as well, so that no element from an earlier pass can be found in this
    // one.
    explicit TCacheScope(TElementsCache& C) : Cache(C) { Cache.Clear(); }
    ~TCacheScope() { Cache.Clear(); }
};

// The host part of an address: after "://", before the path, without user and port, in lower case.
std::string HostOfURL(const std::string& URL)
{
    const size_t scheme = URL.find("://");
    if (scheme == std::string::npos) return {};
    std::string host = URL.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#\\"));
    // The last "@" counts, since everything before it belongs to the user part.
    const size_t at = host.rfind('@');
    if (at != std::string::npos) host.erase(0, at + 1);
    // An IPv6 host contains colons itself, so the port is cut after the bracket: "[::1]:8080"
    // becomes "[::1]".
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close != std::string::npos) host.erase(close + 1);
    } else {
        const size_t colon = host.find(':');
        if (colon != std::string::npos) host.erase(colon);
    }
    return Lower(host);
}

// Built once, on first use; later calls return the same object, so its address can serve for
// registration.
const TPluginClass& MakeClass()
{
    static const TPluginClass cls = [] {
        TPluginClass c;
        c.Name = "TFormFiller";
        c.Create = [](NPP Instance, const std::string& MimeType, uint16_t Mode,
                      const std::vector<std::string>& Names,
                      const std::vector<std::string>& Values) -> std::unique_ptr<TPlugin> {
            return std::make_unique<TFormFiller>(Instance, MimeType, Mode, Names, Values);
        };
        const auto method = [](const char* Name,
                               void (TFormFiller::*M)(std::vector<Variant>&, int, Variant&)) {
            TPublishedMember m;
            m.Name = Name;
            // The cast holds because Create makes nothing but TFormFiller objects for this class.
            // M is captured by value, as the factory lambda's argument is gone when the script
            // calls.
            m.Method = [M](TPlugin& Self, std::vector<Variant>& Args, int High, Variant& Result) {
                (static_cast<TFormFiller&>(Self).*M)(Args, High, Result);
            };
            return m;
        };
        c.Members.push_back(method("DoAction", &TFormFiller::DoAction));
        c.Members.push_back(method("SetActiveWindow", &TFormFiller::SetActiveWindow));
        c.Members.push_back(method("GetMenuCaption", &TFormFiller::GetMenuCaption));
        return c;
    }();
    return cls;
}

void LogPluginError(const std::string& Text)
{
    IntegrationLog(Text);
}
} // namespace

// Expects Type in lower case; callers pass it through Lower first.
bool IsTextInputType(const std::string& Type)
{
    return Type == "text" || Type == "password" || Type == "search" || Type == "email" || Type == "tel" ||
           Type == "url";
}

bool SameNode(const TBrowserRef& A, const TBrowserRef& B)
{
    if (!A || !B) return false;
    auto* a = dynamic_cast<TBrowserObject*>(A.Get());
    auto* b = dynamic_cast<TBrowserObject*>(B.Get());
    // Two wrappers can share one NPObject, so the objects behind them are compared, not the
    // wrappers. This also saves a script call.
    if (a && b && a->BrowserObject() == b->BrowserObject()) return true;
    try {
        // The browser may hand out different NPObjects for one node, so the page's own isSameNode
        // decides the rest. A failing call counts as a different node.
        return Flag(A->Invoke("isSameNode", {Variant::FromUnknown(B.Get())}));
    } catch (const std::exception&) {
        return false;
    }
}

// Returns an escaped part for an identifier. The id comes first and a blank one falls back to the
// name; with NameOnly the id is ignored. Neither present gives an empty text.
std::string GetIdOrName(const TBrowserRef& El, bool NameOnly)
{
    Variant v;
    if (!NameOnly) v = AttributeProperty(El, "id");
    if (NameOnly || IsBlank(v)) v = AttributeProperty(El, "name");
    return EscapePathPart(Text(v));
}

// Takes the plain, unescaped name. Id and name are both tried, so an element whose id differs can
// still match by name.
bool IsNamed(const TBrowserRef& El, const std::string& Name)
{
    const Variant id = AttributeProperty(El, "id");
    if (!IsBlank(id) && SameText(Text(id), Name)) return true;
    const Variant name = AttributeProperty(El, "name");
    return !IsBlank(name) && SameText(Text(name), Name);
}

// Key for a form without id or name: the sum of the bytes of its elements' names, in hexadecimal.
// Elements "a" (97) and "b" (98) give 195, so "#C3"; a form without named elements gives "#0".
// FindElement compares the key as text, so the sum and the format are both part of the identifier.
std::string GetFormKey(const TBrowserRef& Form)
{
    uint32_t sum = 0;
    const TBrowserRef elements = Form->GetObject("elements");
    if (elements) {
        const int n = CollectionLength(elements);
        for (int i = 0; i < n; ++i) {
            const TBrowserRef el = CollectionItem(elements, i);
            if (!el) continue;
            const std::string name = Text(AttributeProperty(el, "name"));
            // The bytes the name has in the code page the identifiers are made in.
            std::string bytes;
            try {
                bytes = Utf8ToAnsi(name);
            } catch (const std::exception&) {
                // A name the code page can't take is summed in its UTF-8 bytes, so the form still
                // gets a key.
                bytes = name;
            }
            for (unsigned char c : bytes)
                sum += c;
        }
    }
    // Room for "#", at most eight hexadecimal digits of a 32-bit sum and the closing zero.
    char text[16];
    std::snprintf(text, sizeof text, "#%X", sum);
    return text;
}

// Setting a value from script raises no change event by itself, so page handlers that check or
// copy input would miss it. The event bubbles and can't be cancelled.
void FireChangeEvent(const TBrowserRef& Doc, const TBrowserRef& El)
{
    const TBrowserRef ev = VariantToObject(Doc->Invoke("createEvent", {Variant("HTMLEvents")}), false);
    ev->Invoke("initEvent", {Variant("change"), Variant(true), Variant(false)});
    El->Invoke("dispatchEvent", {Variant::FromUnknown(ev.Get())});
}

// --- TNPIntegration

TNPIntegration::TNPIntegration(TFormFiller& Filler) : Filler(Filler)
{
    // The window and process are set before Start, so they are in place when the integration
    // begins.
    FindBrowserWindow();
    Start();
}

void TNPIntegration::FindBrowserWindow()
{
    // Departure: Linux has no tree of browser windows to climb to the top-level one. As for the
    // native-messaging host, any window of this process (the browser's) is accepted.
    BrowserWindow = static_cast<HWND>(-1);
    BrowserPid = GetCurrentProcessId();
}

void TNPIntegration::EnsureBrowserWindow()
{
    // Searches only when no window is set; a known one is kept.
    if (BrowserWindow == 0) FindBrowserWindow();
}

void TNPIntegration::FillForm(TFormData& FormData)
{
    const TBrowserRef doc = Filler.GetActiveDocument();
    if (!doc) throw EIntegrationError(kNoActiveDocument);
    // Departure: the values go only into the page whose form was read; after a navigation or a
    // tab switch during the client's dialog they would reach another site.
    if (!FormData.URL.empty() && Filler.PageURL(doc) != FormData.URL) throw EIntegrationError(kPageChanged);
    // Reached only when the address still matches. FormData.URL was made by the same PageURL, so
    // an exact comparison works; an empty URL skips the check.
    Filler.FillPage(doc, FormData);
}

void TNPIntegration::GetFormData(TFormData& FormData)
{
    const TBrowserRef doc = Filler.GetActiveDocument();
    if (!doc) throw EIntegrationError(kNoActiveDocument);
    Filler.ReadPage(doc, FormData);
}

// Until some filler has been told its window is active, each one answers true; afterwards only
// that one does.
bool TNPIntegration::IsActive()
{
    return TFormFiller::ActiveFiller == nullptr || TFormFiller::ActiveFiller == &Filler;
}

// --- TFormFiller

const TPluginClass& TFormFiller::PluginClass()
{
    return MakeClass();
}

TFormFiller::TFormFiller(NPP Instance, const std::string& MimeType, uint16_t Mode,
                         const std::vector<std::string>& ArgNames, const std::vector<std::string>& ArgValues)
    : TPlugin(PluginClass(), Instance, MimeType, Mode, ArgNames, ArgValues)
{
    // The integration is shared, so only the first filler sets it up, and this must happen before
    // the TNPIntegration below starts.
    if (!IntegrationInited()) InitIntegration(false);
    Integration = std::make_unique<TNPIntegration>(*this);
    // Counted last: if a step above raises, the destructor won't run and the count must not
    // include this filler.
    ++liveFillers;
}

TFormFiller::~TFormFiller()
{
    // The integration holds a reference to this filler, so it goes first, while the cache and the
    // plugin base still exist.
    Integration.reset();
    if (ActiveFiller == this) ActiveFiller = nullptr;
    Cache.Clear();
    if (--liveFillers == 0) CloseIntegrationObjects();
}

void TFormFiller::AttachWindow()
{
    Integration->FindBrowserWindow();
}

// High is the index of the last argument, so -1 means none. Without an action number the call does
// nothing and returns an empty value.
void TFormFiller::DoAction(std::vector<Variant>& Args, int High, Variant& Result)
{
    Result = Variant();
    if (High < 0) return;
    Integration->EnsureBrowserWindow();
    // Converted outside the try block: a bad action number raises even though failures of
    // automatic actions are swallowed.
    const int32_t action = VarToInt(Args[0]);
    try {
        Integration->DoAction(action);
    } catch (const std::exception&) {
        // The automatic fill and save fail silently; for the other actions the caller gets the
        // error.
        if (action != imAutoFill && action != imAutoSave) throw;
    }
}

void TFormFiller::SetActiveWindow(std::vector<Variant>&, int, Variant& Result)
{
    Result = Variant();
    Integration->EnsureBrowserWindow();
    ActiveFiller = this;
}

// Takes a menu index and a default caption. The default becomes the result at once, so each later
// early return leaves it standing; with any other number of arguments the result is empty.
void TFormFiller::GetMenuCaption(std::vector<Variant>& Args, int High, Variant& Result)
{
    Result = Variant();
    if (High != 1) return;
    Result = Args[1];
    const Variant& index = Args[0];
    // Only numbers and text go to the conversion; objects, nulls and the like keep the default.
    if (!VarIsOrdinal(index) && !VarIsFloat(index) && !VarIsStr(index)) return;
    int32_t i = 0;
    try {
        i = VarToInt(index);
    } catch (const std::exception&) {
        return;
    }
    // Indexes are 1-based: 2 picks names[1], "FillForm". The check must come before the array
    // access.
    if (i < 1 || i > 3) return;
    static const char* const names[] = {"SaveForm", "FillForm", "GenPwd"};
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_CURRENT_USER);
    if (!reg.OpenKeyReadOnly(kMenuCaptionKey)) return;
    if (reg.ValueExists(names[i - 1])) Result = Variant(reg.ReadString(names[i - 1]));
}

// Returns the document of the topmost window, or null if there is none. In Gecko it first goes
// from the browser's own window to the page in the selected tab.
TBrowserRef TFormFiller::GetActiveDocument()
{
    TBrowserRef win = GetWindowObject();
    if (GetBrowserKind() == bkGecko) {
        const Variant v = win->Evaluate("window.top.getBrowser().selectedBrowser.contentWindow;");
        if (!v.IsNull() && !v.IsEmpty()) {
            win = VariantToObject(v, false);
            const Variant wrapped = win->GetProperty("wrappedJSObject");
            // Gecko may show privileged code a wrapper around the page's window; wrappedJSObject
            // is the page's own object behind it and is used when present.
            if (wrapped.IsObject() && wrapped.ObjectRef()) win = VariantToObject(wrapped, false);
        }
    }
    // From a frame, this climbs to the outermost page; the frames below are then reached by the
    // walks from there.
    win = win->GetObject("top");
    if (!win) return {};
    return win->GetObject("document");
}

std::string TFormFiller::PageURL(const TBrowserRef& Doc)
{
    std::string url;
    if (const TBrowserRef location = Doc->GetObject("location")) url = Text(location->GetProperty("href"));
    if (url.size() >= 17 && StartsWithNoCase(url, "file://localhost/")) url = "file:///" + url.substr(17);
    return url;
}

// Sets zoom_ and the screen origin first, because AddPageField uses them for every field, then the
// address, title and focused element, and finally collects the fields.
void TFormFiller::ReadPage(const TBrowserRef& Doc, TFormData& FormData)
{
    TCacheScope cache(Cache);
    int32_t originX = 0, originY = 0;
    // Departure: there is no native window to map page coordinates to on Linux; fields are
    // reported in the page's screen coordinates where the browser tells them, else in the
    // page's own, and the form's window and rectangle stay empty (as for the native host).
    FormData.Window = 0;
    FormData.Bounds = {};
    // A percentage; 100 stays in force when the browser doesn't tell its zoom.
    zoom_ = 100;
    switch (GetBrowserKind()) {
    case bkGecko: {
        const TBrowserRef view = Doc->GetObject("defaultView");
        const TBrowserRef top = view ? view->GetObject("top") : TBrowserRef();
        if (top) {
            if (top->HasProperty("devicePixelRatio"))
                zoom_ = Round(Number(top->GetProperty("devicePixelRatio")) * 100);
            if (top->HasProperty("mozInnerScreenX")) {
                originX = Round(Number(top->GetProperty("mozInnerScreenX")) * zoom_ / 100);
                originY = Round(Number(top->GetProperty("mozInnerScreenY")) * zoom_ / 100);
            }
        }
        break;
    }
    case bkOpera: {
        const TBrowserRef view = Doc->GetObject("defaultView");
        const TBrowserRef top = view ? view->GetObject("top") : TBrowserRef();
        if (top) {
            originX = Int(top->GetProperty("screenLeft"));
            originY = Int(top->GetProperty("screenTop"));
            try {
                const double inner = Number(top->GetProperty("innerWidth"));
                // Estimates the zoom from the window widths: 1200 outside and 800 inside give 150.
                // If a reading fails, the zoom stays 100.
                if (inner > 0) zoom_ = Round(Number(top->GetProperty("outerWidth")) * 100 / inner);
            } catch (const std::exception&) {
            }
        }
        break;
    }
    default:
        // Chrome's zoom was measured against its native widget, which Linux does not give.
        break;
    }
    // Guards against a ratio that rounds to zero or is negative, which would collapse or mirror
    // the fields' rectangles.
    if (zoom_ <= 0) zoom_ = 100;

    FormData.URL = PageURL(Doc);
    std::string path = FormData.URL;
    const size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        std::string s = path.substr(scheme + 3);
        if (!s.empty() && s[0] == '/') {
            s.erase(0, 1);
            for (char& c : s)
                if (c == '/') c = '\\';
        }
        const size_t slash = s.find('/');
        if (slash != std::string::npos) s.erase(0, slash + 1);
        const size_t cut = s.find_first_of("#&?");
        if (cut != std::string::npos) s.erase(cut);
        path = s;
    }
    // Departure: the site comes from the page's address, which the page cannot forge; its
    // "domain" can be set by the page (shadowed, or relaxed to a parent domain) and would match
    // the page against another site's records.
    std::string domain = HostOfURL(FormData.URL);
    // For localhost the path stands without a host in front.
    if (SameText(domain, "localhost")) domain.clear();
    // A site's root page has an empty path and is stored as the host alone, without a trailing
    // slash.
    if (!domain.empty()) path = path.empty() ? domain : domain + "/" + path;
    FormData.Path = path;
    FormData.Title = Text(Doc->GetProperty("title"));
    if (FormData.Title.empty()) FormData.Title = FormData.URL;
    // Built by the same GetElementId as the fields' identifiers, so it can be matched against
    // them. It is empty when no input or text area has the focus.
    FormData.FocusedId = GetElementId(GetActiveElement(Doc));
    CollectPageDocument(Doc, originX, originY, FormData, 0);
}

// Adds fields in a fixed order: inputs, selects, text areas, then the documents in frames. OffsetX
// and OffsetY are the document's origin, already scaled by the zoom.
void TFormFiller::CollectPageDocument(const TBrowserRef& Doc, int32_t OffsetX, int32_t OffsetY,
                                      TFormData& FormData, int Depth)
{
    TBrowserRef inputs;
    // A document that refuses this call is skipped together with its frames, and the rest of the
    // page is still read.
    try {
        inputs = ElementsByTag(Doc, "input");
    } catch (const std::exception&) {
    }
    if (!inputs) return;
    // Shared by the three kinds of field within this document; each framed document starts with
    // its own allowance.
    int remaining = kMaxPageFields;
    const int n = CollectionLength(inputs);
    for (int i = 0; i < n && remaining > 0; ++i) {
        const TBrowserRef el = CollectionItem(inputs, i);
        if (!el) continue;
        const std::string type = Lower(Text(el->GetProperty("type")));
        if (!IsTextInputType(type) || !IsPageElementVisible(el, true)) continue;
        const bool readOnly = Flag(el->GetProperty("readOnly")) || Flag(el->GetProperty("disabled"));
        // The properties are read before the field is added, so a read that raises leaves no
        // half-filled entry. The same order is kept for lists and text areas.
        const std::string value = Text(el->GetProperty("value"));
        TFormFieldInfo* f = AddPageField(el, OffsetX, OffsetY, FormData);
        f->IsPassword = type == "password";
        f->IsReadOnly = readOnly;
        f->Text = value;
        --remaining;
    }
    if (remaining > 0) {
        if (const TBrowserRef selects = ElementsByTag(Doc, "select")) {
            const int count = CollectionLength(selects);
            for (int i = 0; i < count && remaining > 0; ++i) {
                const TBrowserRef el = CollectionItem(selects, i);
                if (!el || !IsPageElementVisible(el, true)) continue;
                std::string list, text;
                if (const TBrowserRef options = el->GetObject("options")) {
                    // With nothing selected the browser reports -1, which matches no option, and
                    // the text stays empty.
                    const int selected = Int(el->GetProperty("selectedIndex"));
                    const int k = CollectionLength(options);
                    for (int j = 0; j < k; ++j) {
                        const TBrowserRef option = CollectionItem(options, j);
                        const std::string t = option ? Text(option->GetProperty("text")) : std::string();
                        // Options "A" and "B" give "A", a line break, "B". Empty texts before the
                        // first non-empty one add no line, so line numbers need not equal option
                        // indexes.
                        if (!list.empty()) list += "\r\n";
                        list += t;
                        if (j == selected) text = t;
                    }
                }
                const bool disabled = Flag(el->GetProperty("disabled"));
                TFormFieldInfo* f = AddPageField(el, OffsetX, OffsetY, FormData);
                f->IsList = true;
                f->ListValues = list;
                f->Text = text;
                f->IsReadOnly = disabled;
                --remaining;
            }
        }
    }
    if (remaining > 0) {
        if (const TBrowserRef areas = ElementsByTag(Doc, "textarea")) {
            const int count = CollectionLength(areas);
            for (int i = 0; i < count && remaining > 0; ++i) {
                const TBrowserRef el = CollectionItem(areas, i);
                if (!el || !IsPageElementVisible(el, true)) continue;
                const bool readOnly = Flag(el->GetProperty("readOnly")) || Flag(el->GetProperty("disabled"));
                const std::string value = Text(el->GetProperty("value"));
                TFormFieldInfo* f = AddPageField(el, OffsetX, OffsetY, FormData);
                f->IsReadOnly = readOnly;
                f->Text = value;
                --remaining;
            }
        }
    }
    CollectPageFrames(Doc, "frame", OffsetX, OffsetY, FormData, Depth);
    CollectPageFrames(Doc, "iframe", OffsetX, OffsetY, FormData, Depth);
}

TFormFieldInfo* TFormFiller::AddPageField(const TBrowserRef& El, int32_t OffsetX, int32_t OffsetY,
                                          TFormData& FormData)
{
    // The identifier and rectangle are complete before AddField runs, so an element that raises
    // midway adds nothing to FormData.
    const std::string id = GetElementId(El);
    TFormRect r;
    AddPageOffset(El, r, true, 0);
    // Page units become zoomed pixels: at zoom 150 a left edge of 40 becomes 60, and a width of
    // 100 puts the right edge at 210.
    r.Left = Round(static_cast<double>(zoom_) * r.Left / 100);
    r.Top = Round(static_cast<double>(zoom_) * r.Top / 100);
    r.Right = r.Left + Round(Number(El->GetProperty("offsetWidth")) * zoom_ / 100);
    r.Bottom = r.Top + Round(Number(El->GetProperty("offsetHeight")) * zoom_ / 100);
    // The origin is added after the scaling because it is already in zoomed pixels; earlier, it
    // would be scaled twice.
    r.Left += OffsetX;
    r.Right += OffsetX;
    r.Top += OffsetY;
    r.Bottom += OffsetY;
    TFormFieldInfo* f = FormData.AddField();
    f->Id = id;
    f->Bounds = r;
    return f;
}

void TFormFiller::AddPageOffset(const TBrowserRef& El, TFormRect& R, bool First, int Depth)
{
    // A page whose parents lead round in a circle is followed only so far.
    if (Depth > kMaxParentDepth) return;
    // Added as doubles, so a page's huge offsets reach Round and raise there instead of
    // overflowing an integer.
    R.Left = Round(static_cast<double>(R.Left) + Number(El->GetProperty("offsetLeft")));
    R.Top = Round(static_cast<double>(R.Top) + Number(El->GetProperty("offsetTop")));
    // Scrolling an ancestor moves the element, so it is subtracted. The element's own scroll
    // position moves only its content, not its box.
    if (!First) {
        R.Top = Round(static_cast<double>(R.Top) - Number(El->GetProperty("scrollTop")));
        R.Left = Round(static_cast<double>(R.Left) - Number(El->GetProperty("scrollLeft")));
    }
    if (const TBrowserRef parent = El->GetObject("offsetParent")) {
        AddPageOffset(parent, R, false, Depth + 1);
    } else if (TagName(El) == "body") {
        if (const TBrowserRef node = El->GetObject("parentNode")) AddPageOffset(node, R, false, Depth + 1);
    }
}

void TFormFiller::CollectPageFrames(const TBrowserRef& Doc, const char* Tag, int32_t OffsetX, int32_t OffsetY,
                                    TFormData& FormData, int Depth)
{
    // The top document has depth 0. The limit also ends pages whose frames nest without end.
    if (Depth >= kMaxFrameDepth) return;
    const TBrowserRef frames = ElementsByTag(Doc, Tag);
    if (!frames) return;
    const int n = CollectionLength(frames);
    for (int i = 0; i < n; ++i) {
        const TBrowserRef e = CollectionItem(frames, i);
        if (!e) continue;
        TFormRect r;
        AddPageOffset(e, r, true, 0);
        // The frame's corner becomes the origin of its document: 20 at zoom 150 with an origin of
        // 10 gives 40.
        r.Left = Round(static_cast<double>(zoom_) * r.Left / 100) + OffsetX;
        r.Top = Round(static_cast<double>(zoom_) * r.Top / 100) + OffsetY;
        TBrowserRef sub;
        try {
            // The browser may refuse the document of a frame from another site; such a frame is
            // passed over.
            sub = e->GetObject("contentDocument");
        } catch (const std::exception&) {
        }
        if (sub) CollectPageDocument(sub, r.Left, r.Top, FormData, Depth + 1);
    }
}

// An element is visible if its own style and those of its ancestors show it. The field itself is
// called with CheckSize; the climb through the parents goes without it, as a parent of zero size
// can still show its children.
bool TFormFiller::IsPageElementVisible(const TBrowserRef& El, bool CheckSize, int Depth)
{
    // Running past the last parent means that nothing hid the element, so null counts as visible.
    if (!El || Depth > kMaxParentDepth) return true;
    if (CheckSize) {
        if (Number(El->GetProperty("offsetWidth")) <= 0 || Number(El->GetProperty("offsetHeight")) <= 0)
            return false;
    } else {
        try {
            // A parent's answer is kept on the node as a property, so fields under the same
            // parents don't climb the whole tree again.
            const Variant marker = El->GetProperty(kVisibleMarker);
            if (!marker.IsNull() && !marker.IsEmpty()) return VarToBool(marker);
        } catch (const std::exception&) {
        }
    }
    // Stands when there is no view to ask. The document node has no ownerDocument, so the climb
    // ends there as visible.
    bool result = true;
    const TBrowserRef doc = El->GetObject("ownerDocument");
    const TBrowserRef view = doc ? doc->GetObject("defaultView") : TBrowserRef();
    if (view) {
        const TBrowserRef style = VariantToObject(
            view->Invoke("getComputedStyle", {Variant::FromUnknown(El.Get()), Variant::Null()}), true);
        const std::string display = style ? Text(style->GetProperty("display")) : std::string();
        const std::string visibility = style ? Lower(Text(style->GetProperty("visibility"))) : std::string();
        if (SameText(display, "none"))
            result = false;
        else if (!visibility.empty() && visibility != "inherit" && visibility != "visible")
            result = false;
        else
            result = IsPageElementVisible(El->GetObject("parentNode"), false, Depth + 1);
    }
    if (!CheckSize) {
        try {
            // Failing to store the marker only costs a repeated climb, so the error is ignored.
            El->SetProperty(kVisibleMarker, Variant(result));
        } catch (const std::exception&) {
        }
    }
    return result;
}

// Looks in this document, then depth-first in its frames, and returns the first focused input or
// text area.
TBrowserRef TFormFiller::GetActiveElement(const TBrowserRef& Doc, int Depth)
{
    if (!Doc || Depth > kMaxFrameDepth) return {};
    if (Doc->HasProperty("activeElement")) {
        TBrowserRef el;
        try {
            el = Doc->GetObject("activeElement");
        } catch (const std::exception&) {
        }
        if (el) {
            const std::string tag = TagName(el);
            // When the focus is inside a frame, the outer document names the frame element as
            // active, so other tags lead on to the search below.
            if (tag == "input" || tag == "textarea") return el;
        }
    }
    for (const char* tag : {"frame", "iframe"}) {
        const TBrowserRef frames = ElementsByTag(Doc, tag);
        if (!frames) continue;
        const int n = CollectionLength(frames);
        for (int i = 0; i < n; ++i) {
            const TBrowserRef e = CollectionItem(frames, i);
            if (!e) continue;
            TBrowserRef sub;
            try {
                sub = e->GetObject("contentDocument");
            } catch (const std::exception&) {
            }
            if (TBrowserRef r = GetActiveElement(sub, Depth + 1)) return r;
        }
    }
    return {};
}

// Makes the shortest identifier that tells the element apart: its id or name, then "form.field" if
// that is ambiguous, then "@tag:index" if it has neither. The names of enclosing frames go in
// front.
std::string TFormFiller::GetElementId(const TBrowserRef& El)
{
    if (!El) return {};
    std::string id = GetIdOrName(El, false);
    TBrowserRef doc = El->GetObject("ownerDocument");
    if (!doc) return id;
    const TBrowserRef form = El->GetObject("form");
    // Index 1 asks for a second match; if there is none, the plain identifier is already unique
    // and stays.
    if (form && !id.empty() && FindElement(doc, id, 0, 1)) {
        std::string f = GetIdOrName(form, false);
        if (f.empty()) f = GetFormKey(form);
        const std::string q = f + "." + id;
        // If the form has two elements answering to this id, the element's own name is used
        // instead where it has one.
        if (FindElement(doc, q, 0, 1)) {
            const std::string n = GetIdOrName(El, true);
            id = f + "." + (n.empty() ? id : n);
        } else {
            id = q;
        }
    }
    if (id.empty()) {
        const std::string tag = Text(El->GetProperty("tagName"));
        if (const TBrowserRef all = ElementsByTag(doc, tag)) {
            const int n = CollectionLength(all);
            for (int i = 0; i < n; ++i) {
                // Departure: the element itself, not the first one that merely looks the same;
                // identical unnamed inputs would otherwise share one identifier.
                if (SameNode(El, CollectionItem(all, i))) {
                    char text[64];
                    std::snprintf(text, sizeof text, ":%d", i);
                    // The index counts from 0 over the document's elements with this tag: the
                    // fourth input becomes "@input:3".
                    id = "@" + Lower(tag) + text;
                    break;
                }
            }
        }
        // An element its own document does not list keeps the empty identifier.
    }
    // Works outward from the innermost frame: "user" becomes "main/user" and then
    // "outer/main/user". The top window has no frameElement, which ends the loop.
    for (int depth = 0; doc && depth < kMaxFrameDepth; ++depth) {
        const TBrowserRef view = doc->GetObject("defaultView");
        if (!view) break;
        const TBrowserRef frame = view->GetObject("frameElement");
        if (!frame) break;
        std::string name = Text(frame->GetProperty("name"));
        // FindElement accepts the same fallback, comparing a frame's src when its id and name
        // don't match.
        if (name.empty()) name = Text(frame->GetProperty("src"));
        id = EscapePathPart(name) + "/" + id;
        doc = frame->GetObject("ownerDocument");
    }
    return id;
}

// Resolves an identifier from left to right: frames up to each "/", then a form before ".", then
// the field. Nth picks among forms that match, Index among the matching fields; both count from 0.
// Null means there is no such match, which callers use to stop counting.
TBrowserRef TFormFiller::FindElement(const TBrowserRef& Doc, const std::string& Id, int Nth, int Index,
                                     int Depth)
{
    if (!Doc || Depth > kMaxFrameDepth) return {};
    // The separators are searched in the escaped text, and each part is unescaped only after the
    // split, so that separators within names don't split it.
    const size_t slash = Id.find('/');
    if (slash != std::string::npos) {
        const std::string name = UnescapePathPart(Id.substr(0, slash));
        TBrowserRef frame;
        for (const char* tag : {"frame", "iframe"}) {
            const TBrowserRef frames = ElementsByTag(Doc, tag);
            if (!frames) continue;
            const int n = CollectionLength(frames);
            for (int i = 0; i < n && !frame; ++i) {
                const TBrowserRef e = CollectionItem(frames, i);
                if (e && (IsNamed(e, name) || SameText(Text(e->GetProperty("src")), name))) frame = e;
            }
            if (frame) break;
        }
        if (!frame) return {};
        return FindElement(frame->GetObject("contentDocument"), Id.substr(slash + 1), Nth, Index, Depth + 1);
    }
    const size_t dot = Id.find('.');
    if (dot != std::string::npos) {
        std::string formPart = Id.substr(0, dot);
        // A leading "#" marks a key from GetFormKey, which was put in without escaping and is
        // therefore compared as it stands.
        const bool byKey = !formPart.empty() && formPart[0] == '#';
        if (!byKey) formPart = UnescapePathPart(formPart);
        TBrowserRef form;
        if (const TBrowserRef forms = Doc->GetObject("forms")) {
            const int n = CollectionLength(forms);
            for (int i = 0; i < n && !form; ++i) {
                const TBrowserRef f = CollectionItem(forms, i);
                if (!f) continue;
                const bool match = byKey ? GetFormKey(f) == formPart : IsNamed(f, formPart);
                if (!match) continue;
                // Each matching form uses up one step of Nth: with Nth 1 the first match is passed
                // and the second taken.
                if (Nth == 0)
                    form = f;
                else
                    --Nth;
            }
        }
        if (!form) return {};
        const std::string field = UnescapePathPart(Id.substr(dot + 1));
        const TBrowserRef elements = form->GetObject("elements");
        if (!elements) return {};
        const int n = CollectionLength(elements);
        for (int i = 0; i < n; ++i) {
            const TBrowserRef e = CollectionItem(elements, i);
            if (!e) continue;
            const std::string tag = TagName(e);
            // A form's elements also include buttons and fieldsets, which are not fields here and
            // must not use up an Index step.
            if (tag != "input" && tag != "select" && tag != "textarea") continue;
            if (!IsNamed(e, field)) continue;
            if (Index == 0) return e;
            --Index;
        }
        return {};
    }
    // Without a form part there is only one group of matches, so a second round finds nothing and
    // the loop in FillPage ends.
    if (Nth != 0) return {};
    const std::string name = UnescapePathPart(Id);
    const size_t colon = name.find(':');
    // For "@input:3" the colon is at position 6, so the tag is the five characters after "@" and k
    // is 3. Only Index 0 can match by position.
    if (Index == 0 && !name.empty() && name[0] == '@' && colon != std::string::npos) {
        int k = -1;
        const std::string digits = name.substr(colon + 1);
        // At most nine digits, so the number fits an int and stoi can't raise.
        if (!digits.empty() && digits.size() < 10 &&
            digits.find_first_not_of("0123456789") == std::string::npos)
            k = std::stoi(digits);
        if (k >= 0) {
            if (const TBrowserRef all = ElementsByTag(Doc, name.substr(1, colon - 1))) {
                if (k < Int(all->GetProperty("length"))) return CollectionItem(all, k);
            }
        }
    }
    // Also reached when a positional identifier doesn't resolve, as an element may really bear
    // such a name.
    return FindByName(Doc, name, Index);
}

TBrowserRef TFormFiller::FindByName(const TBrowserRef& Doc, const std::string& Name, int Index)
{
    if (Name.empty()) return {};
    // Matches come in the order of the cache: inputs, then selects, then text areas, each in
    // document order.
    for (const TCachedElement& e : GetCachedDoc(Doc).Elements) {
        if (!SameText(e.Id, Name) && !SameText(e.Name, Name)) continue;
        if (Index == 0) return e.Element;
        --Index;
    }
    return {};
}

// The returned reference stays valid while further documents are added, because each entry is held
// by its own pointer; clearing the cache ends it.
TCachedDoc& TFormFiller::GetCachedDoc(const TBrowserRef& Doc)
{
    // Departure: the same document, not one that merely looks the same (see SameNode).
    for (auto& d : Cache.Docs())
        if (SameNode(d->Document, Doc)) return *d;
    auto doc = std::make_unique<TCachedDoc>();
    doc->Document = Doc;
    for (const char* tag : {"input", "select", "textarea"}) {
        const TBrowserRef all = ElementsByTag(Doc, tag);
        if (!all) continue;
        const int n = CollectionLength(all);
        for (int i = 0; i < n; ++i) {
            TCachedElement e;
            e.Element = CollectionItem(all, i);
            if (!e.Element) continue;
            const Variant id = AttributeProperty(e.Element, "id");
            const Variant name = AttributeProperty(e.Element, "name");
            // An element without id and name is kept with empty texts; FindByName turns down an
            // empty name, so it can't match.
            e.Id = IsBlank(id) ? std::string() : Text(id);
            e.Name = IsBlank(name) ? std::string() : Text(name);
            doc->Elements.push_back(std::move(e));
        }
    }
    // Stored only when complete: if a read above raises, no partial list stays behind.
    Cache.Docs().push_back(std::move(doc));
    return *Cache.Docs().back();
}

// Fills every match of an identifier, not just the first. With two forms named "login", each with
// one "user", rounds 0 and 1 fill one field each, and round 2 finds nothing and stops.
void TFormFiller::FillPage(const TBrowserRef& Doc, TFormData& FormData)
{
    TCacheScope cache(Cache);
    for (int i = 0; i < FormData.Count(); ++i) {
        const TFormFieldInfo& field = *FormData.GetField(i);
        if (field.IsReadOnly) continue;
        for (int nth = 0; nth < kMaxPageElements; ++nth) {
            int index = 0;
            for (; index < kMaxPageElements; ++index) {
                const TBrowserRef el = FindElement(Doc, field.Id, nth, index);
                // Null says that this form has no further match, so the next round tries the next
                // form of that name.
                if (!el) break;
                ApplyField(Doc, el, field);
            }
            if (index == 0) break;
        }
    }
}

void TFormFiller::ApplyField(const TBrowserRef& Doc, const TBrowserRef& El, const TFormFieldInfo& Field)
{
    const std::string tag = TagName(El);
    if (tag == "input") {
        // Names can be shared with checkboxes or buttons, whose value must not be overwritten, so
        // the type is checked again when filling.
        if (!IsTextInputType(Lower(Text(El->GetProperty("type"))))) return;
        El->SetProperty("value", Variant(Field.Text));
        FireChangeEvent(Doc, El);
    } else if (tag == "select") {
        // Clears the old choice first; if no option has the wanted text, the list ends up with
        // nothing selected and no event is fired.
        El->SetProperty("selectedIndex", Variant(static_cast<int32_t>(-1)));
        const TBrowserRef options = El->GetObject("options");
        if (!options) return;
        const int n = CollectionLength(options);
        for (int i = 0; i < n; ++i) {
            const TBrowserRef option = CollectionItem(options, i);
            // The stored value is the option's visible text, as collected by CollectPageDocument;
            // the first option that matches wins.
            if (option && SameText(Text(option->GetProperty("text")), Field.Text)) {
                El->SetProperty("selectedIndex", Variant(static_cast<int32_t>(i)));
                FireChangeEvent(Doc, El);
                return;
            }
        }
    } else if (tag == "textarea") {
        El->SetProperty("value", Variant(Field.Text));
        FireChangeEvent(Doc, El);
    }
}

// The log prefix and the error reporter are set before the class is registered, so they are ready
// when the first filler is created.
void RegisterFormFiller()
{
    SetLogPrefix("PLG: ");
    SetPluginErrorReporter(LogPluginError);
    RegisterPlugin(&TFormFiller::PluginClass(), "");
}

} // namespace kastelo
