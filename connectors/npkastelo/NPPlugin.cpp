/*
 * Connects a browser's plug-in interface to C++ plug-in objects. The exported entry points fill
 * the browser's table of plug-in calls and keep a checked copy of the browser's own functions,
 * which nearly everything else here needs. NppNew picks a registered class by MIME type and stores
 * the new TPlugin in the instance's pdata, where the later Npp calls find it until NppDestroy.
 * Page scripts come in through the Cls functions of a scriptable object, which holds a link back
 * to its TPlugin and looks up members by name. Errors are caught at this border, because the
 * callers are C code.
 */
#include "connectors/npkastelo/NPPlugin.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "iehelper/FaultMapping.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/DesktopSeams.h"

namespace kastelo
{

namespace
{
// Holds a meaningful value only while browserSaved is true. BrowserFuncs() and Browser() check
// that flag, so other code should go through them and not read the table directly.
NPNetscapeFuncs browserTable{};
bool browserSaved = false;
// The browser's own table, not a copy and not owned. It is remembered because PluginInitialize
// adds one more entry once the browser's version is known.
NPPluginFuncs* pluginTable = nullptr;
TPluginErrorReporter errorReporter = nullptr;

// The scriptable object: the NPObject header and the plug-in it serves (null once it is gone).
struct TScriptableObject {
    // Must stay the first member: the browser only knows the NPObject address, and the casts in
    // both directions rely on the two addresses being equal.
    NPObject Header;
    TPlugin* Plugin;
};

TPlugin* PluginOf(NPObject* Object)
{
    return Object ? reinterpret_cast<TScriptableObject*>(Object)->Plugin : nullptr;
}

// The void pointer is cast straight back to TPlugin, so pdata must have been stored from a TPlugin
// pointer and not from a pointer to a derived class. NppNew does this by releasing a unique_ptr of
// TPlugin.
TPlugin* PluginOf(NPP Instance)
{
    return Instance ? static_cast<TPlugin*>(Instance->pdata) : nullptr;
}

// Runs Body with the fault guard; every error stays here. False when Body raised.
template <class F> bool Guarded(F&& Body, std::string* Error = nullptr)
{
    try {
        RunFaultGuarded(std::forward<F>(Body));
        return true;
    } catch (const std::exception& e) {
        if (Error) *Error = e.what();
    } catch (...) {
        if (Error) *Error = "Unknown error.";
    }
    return false;
}

std::string CText(const char* S)
{
    return S ? std::string(S) : std::string();
}

// --- The scriptable object's class

NPObject* ClsAllocate(NPP Npp, NPClass*)
{
    TScriptableObject* object = nullptr;
    Guarded([&] {
        object = new TScriptableObject{};
        // The link is read from pdata at this moment. An object created while the plug-in's
        // constructor still runs would get a null link, since NppNew sets pdata only after Create
        // returns.
        object->Plugin = PluginOf(Npp);
    });
    return object ? &object->Header : nullptr;
}

void ClsDeallocate(NPObject* Object)
{
    Guarded([&] {
        auto* o = reinterpret_cast<TScriptableObject*>(Object);
        if (!o) return;
        // The plug-in hears of the loss before the memory goes. When the plug-in itself was
        // destroyed first, its destructor has already cleared this link and only the delete
        // remains.
        if (o->Plugin) o->Plugin->ScriptableObjectFreed();
        delete o;
    });
}

void ClsInvalidate(NPObject* Object)
{
    TPlugin* p = PluginOf(Object);
    if (p) Guarded([&] { p->Invalidate(); });
}

bool ClsHasMethod(NPObject* Object, NPIdentifier Name)
{
    TPlugin* p = PluginOf(Object);
    bool answer = false;
    if (p) Guarded([&] { answer = p->HasMethod(Name); });
    return answer;
}

bool ClsHasProperty(NPObject* Object, NPIdentifier Name)
{
    TPlugin* p = PluginOf(Object);
    bool answer = false;
    if (p) Guarded([&] { answer = p->HasProperty(Name); });
    return answer;
}

// A script-visible call: an error becomes the page's exception and the call counts as answered.
// Departure: no error goes on into the browser (C++ exceptions cannot cross its C calls); one that
// is not of the standard family answers false.
template <class F> bool ScriptCall(TPlugin* P, NPVariant* Result, F&& Body)
{
    if (!P) return false;
    // Set before the body runs, so the browser finds a valid, empty value even when the call fails
    // or raises before it has produced a result.
    if (Result) Result->type = NPVariantType_Void;
    bool answer = false;
    try {
        RunFaultGuarded([&] { answer = Body(); });
    } catch (const std::exception& e) {
        P->SetException(e.what());
        answer = true;
    } catch (...) {
        answer = false;
    }
    return answer;
}

bool ClsInvoke(NPObject* Object, NPIdentifier Name, const NPVariant* Args, uint32_t ArgCount,
               NPVariant* Result)
{
    TPlugin* p = PluginOf(Object);
    // Checked here because the body binds the result by reference, while ScriptCall itself accepts
    // a null result for the calls that return none.
    if (!Result) return false;
    return ScriptCall(p, Result, [&] { return p->Invoke(Name, Args, ArgCount, *Result); });
}

bool ClsInvokeDefault(NPObject* Object, const NPVariant* Args, uint32_t ArgCount, NPVariant* Result)
{
    TPlugin* p = PluginOf(Object);
    if (!Result) return false;
    return ScriptCall(p, Result, [&] { return p->InvokeDefault(Args, ArgCount, *Result); });
}

bool ClsGetProperty(NPObject* Object, NPIdentifier Name, NPVariant* Result)
{
    TPlugin* p = PluginOf(Object);
    if (!Result) return false;
    return ScriptCall(p, Result, [&] { return p->GetProperty(Name, *Result); });
}

bool ClsSetProperty(NPObject* Object, NPIdentifier Name, const NPVariant* Value)
{
    TPlugin* p = PluginOf(Object);
    if (!Value) return false;
    return ScriptCall(p, nullptr, [&] { return p->SetProperty(Name, *Value); });
}

bool ClsRemoveProperty(NPObject* Object, NPIdentifier Name)
{
    TPlugin* p = PluginOf(Object);
    return ScriptCall(p, nullptr, [&] { return p->RemoveProperty(Name); });
}

// The browser calls these by position, so their order must follow NPClass: the invoke pair stands
// between the method test and the property test. The two null entries at the end are enumeration
// and construction, which scripts cannot use on this object.
NPClass scriptableClass = {1,
                           ClsAllocate,
                           ClsDeallocate,
                           ClsInvalidate,
                           ClsHasMethod,
                           ClsInvoke,
                           ClsInvokeDefault,
                           ClsHasProperty,
                           ClsGetProperty,
                           ClsSetProperty,
                           ClsRemoveProperty,
                           nullptr,
                           nullptr};

// --- Plug-in entries

NPError NppNew(NPMIMEType PluginType, NPP Instance, uint16_t Mode, int16_t Argc, char* Argn[], char* Argv[],
               NPSavedData*)
{
    if (!Instance) return NPERR_INVALID_INSTANCE_ERROR;
    NPError result = NPERR_NO_ERROR;
    std::string error;
    if (!Guarded(
            [&] {
                std::vector<std::string> names, values;
                for (int i = 0; i < Argc; ++i) {
                    // A missing name or value becomes an empty string and is not skipped, so that
                    // names and values keep the same length and the same index belongs together.
                    names.push_back(CText(Argn ? Argn[i] : nullptr));
                    values.push_back(CText(Argv ? Argv[i] : nullptr));
                }
                const std::string type = CText(PluginType);
                TPluginClassInfo* info = Plugins().FindPlugin(type);
                // An unknown type is an ordinary refusal: the browser gets the error code, but
                // nothing is reported, unlike a creation that raises.
                if (!info || !info->PluginClass || !info->PluginClass->Create) {
                    result = NPERR_GENERIC_ERROR;
                    return;
                }
                std::unique_ptr<TPlugin> plugin =
                    info->PluginClass->Create(Instance, type, Mode, names, values);
                // Ownership passes to the instance only after creation has succeeded, so a failed
                // creation leaves pdata as it was. NppDestroy takes the object back and deletes
                // it.
                Instance->pdata = plugin.release();
            },
            &error)) {
        ReportPluginError("Error in NPP_New(): " + error);
        return NPERR_GENERIC_ERROR;
    }
    return result;
}

NPError NppDestroy(NPP Instance, NPSavedData**)
{
    TPlugin* p = PluginOf(Instance);
    // An instance without a plug-in, such as one already destroyed, counts as success.
    if (!p) return NPERR_NO_ERROR;
    // Cleared before the delete, so that a browser call arriving while the destructor runs finds
    // no plug-in instead of a half-destroyed one.
    Instance->pdata = nullptr;
    return Guarded([&] { delete p; }) ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
}

NPError NppSetWindow(NPP Instance, NPWindow* Window)
{
    TPlugin* p = PluginOf(Instance);
    NPError result = NPERR_GENERIC_ERROR;
    if (p && !Guarded([&] { result = p->SetWindow(Window); })) result = NPERR_GENERIC_ERROR;
    return result;
}

NPError NppNewStream(NPP Instance, NPMIMEType Type, NPStream* Stream, NPBool Seekable, uint16_t* StreamType)
{
    TPlugin* p = PluginOf(Instance);
    NPError result = NPERR_GENERIC_ERROR;
    if (p && !Guarded([&] { result = p->NewStream(CText(Type), Stream, Seekable != 0, StreamType); }))
        result = NPERR_GENERIC_ERROR;
    return result;
}

NPError NppDestroyStream(NPP Instance, NPStream* Stream, NPReason Reason)
{
    TPlugin* p = PluginOf(Instance);
    NPError result = NPERR_GENERIC_ERROR;
    if (p && !Guarded([&] { result = p->DestroyStream(Stream, Reason); })) result = NPERR_GENERIC_ERROR;
    return result;
}

void NppStreamAsFile(NPP Instance, NPStream* Stream, const char* FileName)
{
    if (TPlugin* p = PluginOf(Instance)) Guarded([&] { p->StreamAsFile(Stream, CText(FileName)); });
}

int32_t NppWriteReady(NPP Instance, NPStream* Stream)
{
    TPlugin* p = PluginOf(Instance);
    // The answer when there is no plug-in or it raises. It differs from the base class, which
    // answers 0.
    int32_t result = 1;
    if (p && !Guarded([&] { result = p->WriteReady(Stream); })) result = 1;
    return result;
}

int32_t NppWrite(NPP Instance, NPStream* Stream, int32_t Offset, int32_t Len, void* Buffer)
{
    TPlugin* p = PluginOf(Instance);
    int32_t result = 1;
    if (p && !Guarded([&] { result = p->Write(Stream, Offset, Len, Buffer); })) result = 1;
    return result;
}

void NppPrint(NPP Instance, NPPrint* PlatformPrint)
{
    if (TPlugin* p = PluginOf(Instance)) Guarded([&] { p->Print(PlatformPrint); });
}

void NppURLNotify(NPP Instance, const char* URL, NPReason Reason, void* NotifyData)
{
    if (TPlugin* p = PluginOf(Instance)) Guarded([&] { p->URLNotify(CText(URL), Reason, NotifyData); });
}

NPError NppGetValue(NPP Instance, NPPVariable Variable, void* Value)
{
    if (!Instance) return NPERR_INVALID_INSTANCE_ERROR;
    if (Variable != NPPVpluginScriptableNPObject) return NPERR_GENERIC_ERROR;
    TPlugin* p = PluginOf(Instance);
    if (!p) return NPERR_NO_ERROR;
    if (!Value) return NPERR_GENERIC_ERROR;
    // Receives a reference that now belongs to the browser, because GetScriptableObject retains
    // the object for each caller. If that call raises, the browser's variable is left untouched.
    NPObject* object = nullptr;
    if (!Guarded([&] { object = p->GetScriptableObject(); })) return NPERR_GENERIC_ERROR;
    *static_cast<NPObject**>(Value) = object;
    return NPERR_NO_ERROR;
}

NPError NppSetValue(NPP Instance, NPNVariable, void*)
{
    return Instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

// The last browser entry the library calls: a shorter table is refused.
constexpr size_t kUsedBrowserTableSize = offsetof(NPNetscapeFuncs, setexception) + sizeof(void*);

// Must list every browser entry the library calls, since the callers use them without a null test.
// A new call needs its entry added here, and if it lies behind setexception in the table, the size
// limit above has to grow too.
bool UsedEntriesPresent(const NPNetscapeFuncs& B)
{
    return B.uagent && B.memalloc && B.memfree && B.getvalue && B.getstringidentifier &&
           B.utf8fromidentifier && B.createobject && B.retainobject && B.releaseobject && B.invoke &&
           B.invokeDefault && B.evaluate && B.getproperty && B.setproperty && B.removeproperty &&
           B.hasproperty && B.hasmethod && B.releasevariantvalue && B.setexception;
}

// Case-insensitive for ASCII letters only.
bool SameAscii(std::string_view A, std::string_view B)
{
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i) {
        char a = A[i], b = B[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}
} // namespace

// --- Registration

const TPublishedMember* TPluginClass::FindMethod(std::string_view Name) const
{
    // Properties share this list but have no Method, so they are passed over. The first match in
    // list order wins, and case is ignored: a script calling doaction reaches a member named
    // DoAction.
    for (const TPublishedMember& m : Members)
        if (m.Method && SameAscii(m.Name, Name)) return &m;
    return nullptr;
}

const TPublishedMember* TPluginClass::FindProperty(std::string_view Name) const
{
    for (const TPublishedMember& m : Members)
        if (m.Get && SameAscii(m.Name, Name)) return &m;
    return nullptr;
}

TPluginClassInfo* TPlugins::FindPlugin(std::string_view MimeType) const
{
    // Searched from the newest registration back, so a later one overrides an earlier one for the
    // same type. A registration without types matches everything, and therefore hides all those
    // made before it.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        TPluginClassInfo* info = it->get();
        if (info->MimeTypes.empty()) return info;
        for (const std::string& t : info->MimeTypes)
            if (SameAscii(t, MimeType)) return info;
    }
    return nullptr;
}

TPlugins& Plugins()
{
    // Built on first use, so registrations made during static initialization work whatever order
    // the source files are initialized in.
    static TPlugins list;
    return list;
}

void RegisterPlugin(const TPluginClass* PluginClass, std::string_view MimeTypes,
                    std::unique_ptr<TPluginExtra> Extra)
{
    if (!PluginClass) throw Exception("NIL plugin class not allowed");
    auto info = std::make_unique<TPluginClassInfo>();
    info->PluginClass = PluginClass;
    info->SetExtra(std::move(Extra));
    size_t start = 0;
    // Runs one step past the end so that the end closes the last type like a separator. For
    // "a/b;c/d|", index 3 yields "a/b", index 7 yields "c/d", and index 8 adds nothing because
    // start is also 8. Spaces are not trimmed, and text without any type leaves the list empty,
    // which FindPlugin takes as every type.
    for (size_t i = 0; i <= MimeTypes.size(); ++i) {
        if (i < MimeTypes.size() && MimeTypes[i] != ';' && MimeTypes[i] != '|') continue;
        if (i > start) info->MimeTypes.emplace_back(MimeTypes.substr(start, i - start));
        start = i + 1;
    }
    Plugins().Add(std::move(info));
}

void SetPluginErrorReporter(TPluginErrorReporter Reporter)
{
    errorReporter = Reporter;
}

void ReportPluginError(const std::string& Text)
{
    // NppNew calls this outside its guard, so an error raised by the reporter has to end here or
    // it would travel into the browser.
    try {
        if (errorReporter)
            errorReporter(Text);
        else
            OutputDebugString((Text + "\r\n").c_str());
    } catch (...) {
    }
}

const NPNetscapeFuncs* BrowserFuncs()
{
    // Answers null where Browser() raises, which suits destructors and error handling, where a
    // further exception must not start.
    return browserSaved ? &browserTable : nullptr;
}

const NPNetscapeFuncs& Browser()
{
    if (!browserSaved) throw EBrowserObjectError("The browser's functions are not known.");
    return browserTable;
}

// --- Entry points

NPError PluginGetEntryPoints(NPPluginFuncs* PluginFuncs)
{
    if (!PluginFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
    PluginFuncs->version = kNPPluginTableVersion;
    PluginFuncs->newp = NppNew;
    PluginFuncs->destroy = NppDestroy;
    PluginFuncs->setwindow = NppSetWindow;
    PluginFuncs->newstream = NppNewStream;
    PluginFuncs->destroystream = NppDestroyStream;
    PluginFuncs->asfile = NppStreamAsFile;
    PluginFuncs->writeready = NppWriteReady;
    PluginFuncs->write = NppWrite;
    PluginFuncs->print = NppPrint;
    PluginFuncs->getvalue = NppGetValue;
    PluginFuncs->setvalue = NppSetValue;
    PluginFuncs->javaClass = nullptr;
    pluginTable = PluginFuncs;
    return NPERR_NO_ERROR;
}

NPError PluginInitialize(NPNetscapeFuncs* BrowserFuncs)
{
    if (!BrowserFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
    // The major version is in the high byte, so anything from 256 (1.0) up is another major
    // version, while 255 and below are 0.x.
    if (BrowserFuncs->version > 255) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // Departure: a table too short for the calls this library makes, or with one of them missing,
    // is refused; reading past its end or calling a null entry would crash the browser.
    if (BrowserFuncs->size < kUsedBrowserTableSize) return NPERR_INVALID_FUNCTABLE_ERROR;
    NPNetscapeFuncs copy{};
    // Copies the smaller of the two sizes: extra entries of a newer browser are dropped, and
    // entries an older one lacks stay null from the initialization above.
    std::memcpy(&copy, BrowserFuncs, std::min<size_t>(BrowserFuncs->size, sizeof copy));
    if (!UsedEntriesPresent(copy)) return NPERR_INVALID_FUNCTABLE_ERROR;
    // Stored only after all checks on the local copy, so a refused table leaves the previous state
    // unchanged.
    browserTable = copy;
    browserSaved = true;
    // URL notification exists from minor version 9 on. The entry can be added only if
    // PluginGetEntryPoints ran earlier and left its table here.
    if ((BrowserFuncs->version & 0xFF) >= 9 && pluginTable) {
        pluginTable->urlnotify = NppURLNotify;
        pluginTable->javaClass = nullptr;
    }
    return NPERR_NO_ERROR;
}

NPError PluginShutdown()
{
    // From here on BrowserFuncs() answers null, so a plug-in destroyed after shutdown skips
    // releasing its object and does not call into a cleared table.
    browserSaved = false;
    browserTable = NPNetscapeFuncs{};
    pluginTable = nullptr;
    return NPERR_NO_ERROR;
}

// --- TPlugin

uint8_t BrowserKindOf(std::string_view UserAgent)
{
    // The order matters because browsers name each other in their agent text. Chrome's contains
    // "like Gecko", so testing Gecko first would report Chrome as bkGecko.
    if (UserAgent.find("Opera") != std::string_view::npos) return bkOpera;
    if (UserAgent.find("Chrome") != std::string_view::npos) return bkChrome;
    if (UserAgent.find("Gecko") != std::string_view::npos) return bkGecko;
    return bkOther;
}

TPlugin::TPlugin(const TPluginClass& Class, NPP Instance, const std::string& MimeType, uint16_t Mode,
                 const std::vector<std::string>& ArgNames, const std::vector<std::string>& ArgValues)
    : Class(Class), Instance(Instance), Mode(Mode), MimeType(MimeType), ArgNames(ArgNames),
      ArgValues(ArgValues)
{
}

TPlugin::~TPlugin()
{
    // The link is cut before the release, because the release may free the object at once and
    // ClsDeallocate would then call back into a plug-in being destroyed. If the page still holds a
    // reference, the object outlives the plug-in.
    if (ScriptableObject) {
        NPObject* object = ScriptableObject;
        ScriptableObject = nullptr;
        // Later script calls on it do nothing.
        reinterpret_cast<TScriptableObject*>(object)->Plugin = nullptr;
        if (const NPNetscapeFuncs* b = BrowserFuncs()) b->releaseobject(object);
    }
}

NPError TPlugin::SetWindow(NPWindow* NewWindow)
{
    const uint64_t w = NewWindow ? reinterpret_cast<uint64_t>(NewWindow->window) : 0;
    if (w != Window) {
        // Detaching runs while Window still holds the old handle, and attaching runs once it holds
        // the new one; overrides may depend on this. A call with an unchanged handle skips both
        // and only reports the change. A null window counts as handle 0.
        DetachWindow();
        Window = w;
        AttachWindow();
    }
    WindowChanged();
    return NPERR_NO_ERROR;
}

// The stream defaults accept a stream but take no data from it: WriteReady and Write both answer
// 0. A plug-in that wants the data overrides them.
NPError TPlugin::NewStream(const std::string&, NPStream*, bool, uint16_t*)
{
    return NPERR_NO_ERROR;
}

NPError TPlugin::DestroyStream(NPStream*, NPReason)
{
    return NPERR_NO_ERROR;
}

int32_t TPlugin::WriteReady(NPStream*)
{
    return 0;
}

int32_t TPlugin::Write(NPStream*, int32_t, int32_t, void*)
{
    return 0;
}

void TPlugin::StreamAsFile(NPStream*, const std::string&) {}

void TPlugin::Print(NPPrint*) {}

void TPlugin::URLNotify(const std::string&, NPReason, void*) {}

NPObject* TPlugin::GetScriptableObject()
{
    const NPNetscapeFuncs& b = Browser();
    // Departure: the plug-in's own link keeps the reference of the creation, and every caller
    // gets one more; handing the creation reference out as well would release it once too often.
    if (!ScriptableObject) {
        ScriptableObject = b.createobject(Instance, &scriptableClass);
        if (!ScriptableObject) throw EBrowserObjectError("The scriptable object could not be created.");
    }
    return b.retainobject(ScriptableObject);
}

std::string TPlugin::IdentifierName(NPIdentifier Name)
{
    const NPNetscapeFuncs& b = Browser();
    NPUTF8* text = b.utf8fromidentifier(Name);
    // An identifier that is a number, as in object[0], has no text. It becomes an empty name,
    // which then matches no named member.
    if (!text) return {};
    std::string out(text, strnlen(text, kMaxScriptText));
    // Departure: the browser's copy is freed with its allocator (NPN_MemFree), or every name
    // looked up would leak.
    b.memfree(text);
    return out;
}

bool TPlugin::HasMethod(NPIdentifier Name)
{
    return Class.FindMethod(IdentifierName(Name)) != nullptr;
}

bool TPlugin::Invoke(NPIdentifier Name, const NPVariant* Args, uint32_t ArgCount, NPVariant& Result)
{
    const TPublishedMember* m = Class.FindMethod(IdentifierName(Name));
    if (!m) return false;
    std::vector<Variant> args = ArgsToVariants(Args, ArgCount);
    Variant result;
    // The third argument is the highest index, not the count: three arguments give 2, and a call
    // without arguments gives -1.
    m->Method(*this, args, static_cast<int>(args.size()) - 1, result);
    VariantToNPVariant(result, Result);
    return true;
}

bool TPlugin::InvokeDefault(const NPVariant*, uint32_t, NPVariant&)
{
    return false;
}

bool TPlugin::HasProperty(NPIdentifier Name)
{
    return Class.FindProperty(IdentifierName(Name)) != nullptr;
}

bool TPlugin::GetProperty(NPIdentifier Name, NPVariant& Result)
{
    const TPublishedMember* m = Class.FindProperty(IdentifierName(Name));
    if (!m) return false;
    Variant v = m->Get(*this);
    // Text preferred: values that read as text are handed over as text.
    if (!v.IsEmpty() && !v.IsNull() && !v.IsObject() && !VarIsStr(v)) v = Variant(VarToStr(v));
    VariantToNPVariant(v, Result);
    return true;
}

bool TPlugin::SetProperty(NPIdentifier Name, const NPVariant& Value)
{
    const TPublishedMember* m = Class.FindProperty(IdentifierName(Name));
    // A property without a setter is read-only: HasProperty still confirms it, but assigning to it
    // answers false.
    if (!m || !m->Set) return false;
    Variant v;
    NPVariantToVariant(Value, this, v);
    m->Set(*this, v);
    return true;
}

bool TPlugin::RemoveProperty(NPIdentifier)
{
    return false;
}

void TPlugin::SetException(const std::string& Message)
{
    // Called from ScriptCall's own error handler, where nothing would catch a second exception
    // before it reached the browser.
    try {
        const NPNetscapeFuncs* b = BrowserFuncs();
        if (b && ScriptableObject) b->setexception(ScriptableObject, Message.c_str());
    } catch (...) {
    }
}

TBrowserRef TPlugin::GetWindowObject()
{
    const NPNetscapeFuncs& b = Browser();
    NPObject* window = nullptr;
    const NPError e = b.getvalue(Instance, NPNVWindowNPObject, &window);
    if (e != NPERR_NO_ERROR || !window) {
        char text[96];
        std::snprintf(text, sizeof text, "Error getting a browser window object: %d", e);
        throw EBrowserObjectError(text);
    }
    // Departure: the browser's answer is already a reference of ours; it is dropped once the
    // wrapper holds its own, so no reference is left behind per call.
    TBrowserRef wrapper(new TBrowserObject(this, window));
    b.releaseobject(window);
    return wrapper;
}

uint64_t TPlugin::GetNetscapeWindow()
{
    try {
        const NPNetscapeFuncs& b = Browser();
        // An unsigned long because the browser writes a window number of that width through the
        // pointer. A failure of any kind handled here is reported as 0, so callers need no handler
        // for a missing window.
        unsigned long window = 0;
        if (b.getvalue(Instance, NPNVnetscapeWindow, &window) != NPERR_NO_ERROR) return 0;
        return window;
    } catch (const std::exception&) {
        return 0;
    }
}

uint8_t TPlugin::GetBrowserKind()
{
    // Asked once per plug-in and then remembered. A missing agent text is read as empty and gives
    // bkOther, which is remembered as well.
    if (BrowserKind == bkUnknown) {
        const char* agent = Browser().uagent(Instance);
        BrowserKind =
            BrowserKindOf(agent ? std::string_view(agent, strnlen(agent, 4096)) : std::string_view());
    }
    return BrowserKind;
}

std::vector<Variant> TPlugin::ArgsToVariants(const NPVariant* Args, uint32_t Count)
{
    // A null array gives an empty list whatever count came with it, and the loop follows the
    // list's size, so the array is not touched in that case.
    std::vector<Variant> out(Args ? Count : 0);
    for (size_t i = 0; i < out.size(); ++i)
        NPVariantToVariant(Args[i], this, out[i]);
    return out;
}

} // namespace kastelo
