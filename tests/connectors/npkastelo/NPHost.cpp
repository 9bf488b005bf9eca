/*
 * Plays the browser's side of the plug-in interface inside the test process. The TNPHost
 * constructor fills a function table with the free functions below; these get no host argument, so
 * they reach the host through the static Current. Values cross as NPVariant on the plug-in's side
 * and TJsValue on the page's, with ToNPVariant and FromNPVariant between them. TPage builds the
 * object tree that the plug-in walks. A host is used in the order Load, Initialize, NewInstance,
 * script calls, DestroyInstance, ReleaseScriptable, Shutdown; Leaks then reports what is still
 * held.
 */
#include "tests/connectors/npkastelo/NPHost.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace kastelo::test
{

// Set by the constructor, so the host built last receives the calls of the table. It is null when
// no host exists.
TNPHost* TNPHost::Current = nullptr;

namespace
{
// The address of this object marks an object of the page: IsHostObject compares _class with it.
// Its callbacks are null, so the functions below must answer for page objects themselves before
// they follow a class pointer.
NPClass hostClass = {3,       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The type field as a number (a plug-in or a test may put any number there).
int TypeOf(const NPVariant& V)
{
    int t = 0;
    // The bytes are copied because the field may hold a number outside the enumerators, which
    // should not be loaded as the enum. A raw 42 comes out as 42 and matches no case of a switch.
    std::memcpy(&t, &V.type, sizeof t);
    return t;
}

TNPHost& H()
{
    // There is no check for null: the table may be called only while a host exists.
    return *TNPHost::Current;
}

std::string NameOf(NPIdentifier Id)
{
    // An identifier is a pointer to a string owned by Identifiers, as GetStringIdentifier hands it
    // out. Null reads as the empty name.
    return Id ? *static_cast<std::string*>(Id) : std::string();
}

const char* AgentOf(NPP)
{
    // Points into the host's own string, so it holds only until UserAgent is assigned again.
    return H().UserAgent.c_str();
}

void* MemAlloc(uint32_t Size)
{
    return H().Alloc(Size);
}

void MemFree(void* P)
{
    H().Free(P);
}

NPObject* RetainObject(NPObject* O)
{
    if (O) ++O->referenceCount;
    return O;
}

// Page objects and plug-in objects follow different rules. A page object starts at 1 for the page
// itself: GetValue raises it to 2, one release brings it back to 1, and a further release leaves
// it at 1 and is counted. A plug-in object is destroyed when its count reaches 0.
void ReleaseObject(NPObject* O)
{
    if (!O) return;
    TNPHost& h = H();
    if (h.IsHostObject(O)) {
        // The page's own reference is never given up by the plug-in.
        if (O->referenceCount <= 1)
            ++h.OverReleases;
        else
            --O->referenceCount;
        return;
    }
    // A count already at 0 must not go down again; the extra release is only counted.
    if (O->referenceCount == 0) {
        ++h.OverReleases;
        return;
    }
    if (--O->referenceCount == 0) {
        // Taken out of the set first, because the pointer is dead once the object has been
        // deallocated. The std::free below matches the calloc of CreateObject for a class without
        // allocate.
        h.PluginObjects.erase(O);
        if (O->_class && O->_class->deallocate)
            O->_class->deallocate(O);
        else
            std::free(O);
    }
}

NPError GetValue(NPP, NPNVariable Variable, void* Value)
{
    TNPHost& h = H();
    if (Variable == NPNVWindowNPObject) {
        // A missing window is an error the plug-in has to cope with. Otherwise the answer carries
        // a new reference, which the plug-in must release or Leaks names the window.
        if (!h.Window) return NPERR_GENERIC_ERROR;
        *static_cast<NPObject**>(Value) = RetainObject(&h.Window->Header);
        return NPERR_NO_ERROR;
    }
    if (Variable == NPNVnetscapeWindow) {
        *static_cast<unsigned long*>(Value) = 0x4200001;
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}

// Equal names give the same pointer, so identifiers can be compared by address. The strings live
// as long as the host and are not counted as blocks, so nobody has to free them. A null name is
// the same as the empty one.
NPIdentifier GetStringIdentifier(const NPUTF8* Name)
{
    auto& ids = H().Identifiers;
    const std::string key = Name ? Name : "";
    auto& slot = ids[key];
    if (!slot) slot = std::make_unique<std::string>(key);
    return slot.get();
}

// The plug-in gets its own copy, terminator included, and must hand it back through memfree; until
// then it counts as a block not freed.
NPUTF8* UTF8FromIdentifier(NPIdentifier Id)
{
    const std::string name = NameOf(Id);
    auto* text = static_cast<char*>(H().Alloc(name.size() + 1));
    std::memcpy(text, name.c_str(), name.size() + 1);
    return text;
}

// The class and the first reference are set here, after allocate, so a class need not do it. The
// one reference belongs to the caller, and the object stays in PluginObjects until ReleaseObject
// drops the last one.
NPObject* CreateObject(NPP Npp, NPClass* Class)
{
    NPObject* o = Class->allocate ? Class->allocate(Npp, Class)
                                  : static_cast<NPObject*>(std::calloc(1, sizeof(NPObject)));
    if (!o) return nullptr;
    o->_class = Class;
    o->referenceCount = 1;
    H().PluginObjects.insert(o);
    return o;
}

bool Invoke(NPP, NPObject* O, NPIdentifier Name, const NPVariant* Args, uint32_t Count, NPVariant* Result)
{
    TNPHost& h = H();
    // Set before anything can fail, so that a caller who gets false can still read and release the
    // result.
    Result->type = NPVariantType_Void;
    if (!h.IsHostObject(O)) return O->_class->invoke && O->_class->invoke(O, Name, Args, Count, Result);
    THostObject* object = THostObject::Of(O);
    // An unknown method is answered with false and no exception; what the page sees then is up to
    // the plug-in.
    const auto it = object->Methods.find(NameOf(Name));
    if (it == object->Methods.end()) return false;
    std::vector<TJsValue> args;
    for (uint32_t i = 0; i < Count; ++i)
        args.push_back(h.FromNPVariant(Args[i]));
    TJsValue result;
    if (!it->second(args, result)) return false;
    // The converted result may carry a fresh block or a new reference, and the caller has to
    // release it with releasevariantvalue.
    h.ToNPVariant(result, *Result);
    return true;
}

bool InvokeDefault(NPP, NPObject* O, const NPVariant* Args, uint32_t Count, NPVariant* Result)
{
    Result->type = NPVariantType_Void;
    // Page objects cannot be called like functions; only objects with a class of the plug-in can.
    if (H().IsHostObject(O)) return false;
    return O->_class->invokeDefault && O->_class->invokeDefault(O, Args, Count, Result);
}

bool Evaluate(NPP, NPObject*, NPString* Script, NPVariant* Result)
{
    TNPHost& h = H();
    Result->type = NPVariantType_Void;
    // Built from pointer and length, since an NPString need not end in a zero. The text is then a
    // key that must match an entry of Scripts exactly; nothing is interpreted.
    const std::string text(Script->UTF8Characters, Script->UTF8Length);
    const auto it = h.Scripts.find(text);
    if (it == h.Scripts.end()) return false;
    TJsValue v;
    if (!it->second(v)) return false;
    h.ToNPVariant(v, *Result);
    return true;
}

// For a page object the order of the checks matters: failing reads, raw types, unreadable texts,
// getters, then plain properties. A test can therefore spoil "value" after AddInput has stored it,
// or put a getter over "title", without removing the stored property.
bool GetProperty(NPP, NPObject* O, NPIdentifier Name, NPVariant* Result)
{
    TNPHost& h = H();
    Result->type = NPVariantType_Void;
    if (!h.IsHostObject(O)) return O->_class->getProperty && O->_class->getProperty(O, Name, Result);
    THostObject* object = THostObject::Of(O);
    const std::string name = NameOf(Name);
    if (object->FailingGets.count(name)) return false;
    if (const auto raw = object->RawTypes.find(name); raw != object->RawTypes.end()) {
        std::memcpy(&Result->type, &raw->second, sizeof(int));
        // The number is written as bytes, for the reason given at TypeOf; the value is set too, so
        // that a plug-in that looks at it finds something defined.
        Result->value.intValue = 0;
        return true;
    }
    if (object->BadTexts.count(name)) {
        Result->type = NPVariantType_String;
        // These characters did not come from Alloc, so releasing the value would be counted in
        // BadFrees.
        Result->value.stringValue = {reinterpret_cast<const NPUTF8*>(0x10), 5};
        return true;
    }
    if (const auto g = object->Getters.find(name); g != object->Getters.end()) {
        h.ToNPVariant(g->second(), *Result);
        return true;
    }
    // A missing property is not a failure: the answer is true with the void value set above, as a
    // script would read undefined.
    if (const auto p = object->Props.find(name); p != object->Props.end()) h.ToNPVariant(p->second, *Result);
    return true;
}

bool SetProperty(NPP, NPObject* O, NPIdentifier Name, const NPVariant* Value)
{
    TNPHost& h = H();
    if (!h.IsHostObject(O)) return O->_class->setProperty && O->_class->setProperty(O, Name, Value);
    // Texts are copied, so the plug-in may release its own afterwards. A getter of the same name
    // still wins on the next read.
    THostObject::Of(O)->Props[NameOf(Name)] = h.FromNPVariant(*Value);
    return true;
}

bool RemoveProperty(NPP, NPObject* O, NPIdentifier Name)
{
    if (!H().IsHostObject(O)) return false;
    THostObject::Of(O)->Props.erase(NameOf(Name));
    return true;
}

bool HasProperty(NPP, NPObject* O, NPIdentifier Name)
{
    if (!H().IsHostObject(O)) return O->_class->hasProperty && O->_class->hasProperty(O, Name);
    THostObject* object = THostObject::Of(O);
    const std::string name = NameOf(Name);
    // Methods count as properties too, as they do in script.
    return object->Props.count(name) || object->Getters.count(name) || object->Methods.count(name);
}

bool ObjectHasMethod(NPP, NPObject* O, NPIdentifier Name)
{
    if (!H().IsHostObject(O)) return O->_class->hasMethod && O->_class->hasMethod(O, Name);
    return THostObject::Of(O)->Methods.count(NameOf(Name)) != 0;
}

// Only texts and objects own anything; other types, unknown numbers included, just become void.
// Setting the type at the end makes a second release of the same variant harmless.
void ReleaseVariantValue(NPVariant* V)
{
    if (TypeOf(*V) == NPVariantType_String)
        H().Free(const_cast<NPUTF8*>(V->value.stringValue.UTF8Characters));
    else if (TypeOf(*V) == NPVariantType_Object)
        ReleaseObject(V->value.objectValue);
    V->type = NPVariantType_Void;
}

void SetException(NPObject*, const NPUTF8* Message)
{
    // Nothing is thrown. Messages gather in the order they come until a test clears them, and a
    // null message is stored as an empty one.
    H().Exceptions.push_back(Message ? Message : "");
}
} // namespace

// --- TNPHost

TNPHost::TNPHost()
{
    // Must hold before the plug-in can call anything in the table.
    Current = this;
    BrowserFuncs.size = sizeof BrowserFuncs;
    // The high byte is the major version and the low byte the minor one, so this is 0.27.
    BrowserFuncs.version = 27;
    BrowserFuncs.uagent = AgentOf;
    BrowserFuncs.memalloc = MemAlloc;
    BrowserFuncs.memfree = MemFree;
    BrowserFuncs.getvalue = GetValue;
    BrowserFuncs.getstringidentifier = GetStringIdentifier;
    BrowserFuncs.utf8fromidentifier = UTF8FromIdentifier;
    BrowserFuncs.createobject = CreateObject;
    BrowserFuncs.retainobject = RetainObject;
    BrowserFuncs.releaseobject = ReleaseObject;
    BrowserFuncs.invoke = Invoke;
    BrowserFuncs.invokeDefault = InvokeDefault;
    BrowserFuncs.evaluate = Evaluate;
    BrowserFuncs.getproperty = GetProperty;
    BrowserFuncs.setproperty = SetProperty;
    BrowserFuncs.removeproperty = RemoveProperty;
    BrowserFuncs.hasproperty = HasProperty;
    BrowserFuncs.hasmethod = ObjectHasMethod;
    BrowserFuncs.releasevariantvalue = ReleaseVariantValue;
    BrowserFuncs.setexception = SetException;
    PluginFuncs.size = sizeof PluginFuncs;
}

TNPHost::~TNPHost()
{
    // The plug-in's code runs in the first three steps and may still use or free blocks, so what
    // is left of them is freed only afterwards.
    if (InstanceLive) DestroyInstance();
    ReleaseScriptable();
    Shutdown();
    for (void* p : blocks_)
        std::free(p);
    // A newer host may have taken over already: assigning a new TNPHost to a unique_ptr builds the
    // new one before the old one is destroyed.
    if (Current == this) Current = nullptr;
}

bool TNPHost::Load(const std::string& Library)
{
    // Kept loaded for the process: a browser does not unload a plug-in it may use again.
    library_ = ::dlopen(Library.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW makes an unresolved symbol fail here, with the loader's message in Error, and not
    // later in the middle of a call.
    if (!library_) {
        Error = ::dlerror();
        return false;
    }
    GetEntryPoints = reinterpret_cast<TEntryPoints>(::dlsym(library_, "NP_GetEntryPoints"));
    InitializeFn = reinterpret_cast<TInitialize>(::dlsym(library_, "NP_Initialize"));
    ShutdownFn = reinterpret_cast<TShutdown>(::dlsym(library_, "NP_Shutdown"));
    if (!GetEntryPoints || !InitializeFn || !ShutdownFn) {
        Error = "an entry point is missing";
        return false;
    }
    return true;
}

// Needs a successful Load, since the entry points are called without a check. The plug-in's table
// comes first; if that fails, the plug-in never sees the browser's table. It may be called again,
// which makes PluginFuncs the table in use once more.
NPError TNPHost::Initialize()
{
    const NPError e = GetEntryPoints(&PluginFuncs);
    if (e != NPERR_NO_ERROR) return e;
    return InitializeFn(&BrowserFuncs);
}

void TNPHost::Shutdown()
{
    if (ShutdownFn) ShutdownFn();
    // Cleared so that the plug-in is shut down once, although both the tests and the destructor
    // call this.
    ShutdownFn = nullptr;
}

NPError TNPHost::NewInstance(const std::string& MimeType,
                             const std::vector<std::pair<std::string, std::string>>& Attrs)
{
    std::vector<std::string> names, values;
    for (const auto& [n, v] : Attrs) {
        names.push_back(n);
        values.push_back(v);
    }
    // The pointers are taken only when names and values are complete. Growing a vector moves its
    // strings, and a short string keeps its characters inside itself, so pointers taken earlier
    // could dangle. They are valid only during newp.
    std::vector<char*> argn, argv;
    for (size_t i = 0; i < names.size(); ++i) {
        argn.push_back(names[i].data());
        argv.push_back(values[i].data());
    }
    std::string type = MimeType;
    const NPError e = PluginFuncs.newp(type.data(), &Instance, 1, static_cast<int16_t>(names.size()),
                                       argn.data(), argv.data(), nullptr);
    // Set only on success; the destructor and TearDown use it to decide whether there is an
    // instance to destroy.
    InstanceLive = e == NPERR_NO_ERROR;
    return e;
}

NPError TNPHost::SetWindow(void* NativeWindow)
{
    // The structure lives on this stack frame, so the plug-in can read it only during the call.
    NPWindow w{};
    w.window = NativeWindow;
    w.width = 1;
    w.height = 1;
    w.type = NPWindowTypeWindow;
    return PluginFuncs.setwindow(&Instance, &w);
}

NPError TNPHost::DestroyInstance()
{
    // Cleared before the call and whatever it returns, so that the instance is not destroyed
    // twice.
    InstanceLive = false;
    return PluginFuncs.destroy(&Instance, nullptr);
}

// The plug-in is asked once and its reference is kept, so the object stays reachable after
// DestroyInstance. After a failure nothing is kept, and the next call asks again.
NPObject* TNPHost::Scriptable()
{
    if (!scriptable_) {
        NPObject* o = nullptr;
        if (PluginFuncs.getvalue(&Instance, NPPVpluginScriptableNPObject, &o) != NPERR_NO_ERROR)
            return nullptr;
        scriptable_ = o;
    }
    return scriptable_;
}

void TNPHost::ReleaseScriptable()
{
    if (scriptable_) ReleaseObject(scriptable_);
    scriptable_ = nullptr;
}

bool TNPHost::Call(const std::string& Method, const std::vector<TJsValue>& Args, TJsValue* Result)
{
    NPObject* o = Scriptable();
    if (!o) return false;
    std::vector<NPVariant> args(Args.size());
    for (size_t i = 0; i < Args.size(); ++i)
        ToNPVariant(Args[i], args[i]);
    NPVariant result;
    result.type = NPVariantType_Void;
    // The return value says whether the plug-in answered the call. An error it reports to the page
    // arrives in Exceptions instead, and the call can still be true.
    const bool ok = o->_class->invoke(o, GetStringIdentifier(Method.c_str()), args.data(),
                                      static_cast<uint32_t>(args.size()), &result);
    // Copied before the release below, which frees the characters of a text. The arguments are
    // released by the host too, because ToNPVariant gave each text a block and each object a
    // reference.
    if (Result) *Result = FromNPVariant(result);
    ReleaseVariantValue(&result);
    for (NPVariant& a : args)
        ReleaseVariantValue(&a);
    return ok;
}

bool TNPHost::HasMethod(const std::string& Method)
{
    NPObject* o = Scriptable();
    return o && o->_class->hasMethod(o, GetStringIdentifier(Method.c_str()));
}

THostObject* TNPHost::NewObject(const std::string& Kind)
{
    auto o = std::make_unique<THostObject>();
    o->Header._class = &hostClass;
    // This is the page's own reference, the one ReleaseObject never takes away. The host owns the
    // object to its end, so pages, properties and lambdas can keep plain pointers to it.
    o->Header.referenceCount = 1;
    o->Kind = Kind;
    objects_.push_back(std::move(o));
    return objects_.back().get();
}

THostObject* TNPHost::NewCollection(const std::vector<THostObject*>& Items)
{
    THostObject* c = NewObject("collection");
    c->Props["length"] = static_cast<int>(Items.size());
    // Items is copied into the lambda, so a collection is a snapshot. Lists that must follow the
    // page are rebuilt by a getter at each read.
    c->Methods["item"] = [Items](const std::vector<TJsValue>& Args, TJsValue& Result) {
        // Script numbers may arrive as doubles, so 2.0 asks for item 2. A call without arguments
        // becomes -1, which, like any index outside the list, answers null and still succeeds.
        const int i = Args.empty()                           ? -1
                      : Args[0].Type == NPVariantType_Double ? static_cast<int>(Args[0].Double)
                                                             : Args[0].Int;
        Result = i >= 0 && i < static_cast<int>(Items.size()) ? TJsValue(Items[static_cast<size_t>(i)])
                                                              : TJsValue::Null();
        return true;
    };
    return c;
}

// Meaningful only after ReleaseScriptable, as the scriptable object would otherwise count as not
// freed. A page object at 3 is reported with 2 references, the page's own being left out. An empty
// list means nothing was left behind.
std::vector<std::string> TNPHost::Leaks() const
{
    std::vector<std::string> out;
    for (const auto& o : objects_)
        if (o->Header.referenceCount != 1)
            out.push_back(o->Kind + " holds " + std::to_string(o->Header.referenceCount - 1) +
                          " references of the plug-in");
    if (OverReleases) out.push_back(std::to_string(OverReleases) + " references released too often");
    if (BadFrees) out.push_back(std::to_string(BadFrees) + " blocks freed that the browser did not give");
    if (!blocks_.empty())
        out.push_back(std::to_string(blocks_.size()) + " blocks of the browser's memory not freed");
    if (!PluginObjects.empty())
        out.push_back(std::to_string(PluginObjects.size()) + " plug-in objects not freed");
    return out;
}

void* TNPHost::Alloc(size_t N)
{
    // A request for 0 bytes takes 1, so that it too gets an address of its own to be tracked by.
    void* p = std::malloc(N ? N : 1);
    blocks_.insert(p);
    return p;
}

void TNPHost::Free(void* P)
{
    if (!P) return;
    // An address that is not in the set, or that was freed before, is counted and never passed to
    // std::free, so the test goes on and can report it.
    if (!blocks_.erase(P)) {
        ++BadFrees;
        return;
    }
    std::free(P);
}

void TNPHost::ToNPVariant(const TJsValue& V, NPVariant& Out)
{
    // For void and null the type is all there is; the value stays as it was.
    Out.type = V.Type;
    switch (V.Type) {
    case NPVariantType_Bool:
        Out.value.boolValue = V.Bool;
        break;
    case NPVariantType_Int32:
        Out.value.intValue = V.Int;
        break;
    case NPVariantType_Double:
        Out.value.doubleValue = V.Double;
        break;
    case NPVariantType_String: {
        // One byte more than the length, for a terminator the length does not include: "Save"
        // takes 5 bytes and is passed with length 4.
        auto* text = static_cast<char*>(Alloc(V.String.size() + 1));
        std::memcpy(text, V.String.data(), V.String.size());
        text[V.String.size()] = '\0';
        Out.value.stringValue = {text, static_cast<uint32_t>(V.String.size())};
        break;
    }
    case NPVariantType_Object:
        // The receiver gets a reference of its own and gives it back with releasevariantvalue.
        Out.value.objectValue = RetainObject(&V.Object->Header);
        break;
    default:
        break;
    }
}

// Copies and releases nothing, so the variant still belongs to the caller. An unknown type becomes
// void.
TJsValue TNPHost::FromNPVariant(const NPVariant& V) const
{
    switch (TypeOf(V)) {
    case NPVariantType_Bool:
        return TJsValue(V.value.boolValue);
    case NPVariantType_Int32:
        return TJsValue(static_cast<int>(V.value.intValue));
    case NPVariantType_Double:
        return TJsValue(V.value.doubleValue);
    case NPVariantType_String:
        return TJsValue(std::string(V.value.stringValue.UTF8Characters, V.value.stringValue.UTF8Length));
    case NPVariantType_Object:
        // An object of the plug-in has no THostObject around it, so it cannot be kept as a page
        // value and becomes null.
        return IsHostObject(V.value.objectValue) ? TJsValue(THostObject::Of(V.value.objectValue))
                                                 : TJsValue::Null();
    case NPVariantType_Null:
        return TJsValue::Null();
    default:
        return TJsValue();
    }
}

bool TNPHost::IsHostObject(NPObject* O) const
{
    return O && O->_class == &hostClass;
}

// --- TPage

namespace
{
std::string Upper(std::string S)
{
    for (char& c : S)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return S;
}

std::string HostOf(const std::string& URL)
{
    const size_t p = URL.find("://");
    if (p == std::string::npos) return {};
    std::string h = URL.substr(p + 3);
    return h.substr(0, h.find('/'));
}
} // namespace

TPage::TPage(TNPHost& Host, const std::string& URL, const std::string& Title, TPage* Parent,
             THostObject* FrameElement)
    : Host(Host)
{
    Window = Host.NewObject("window");
    Document = Host.NewObject("document");
    Location = Host.NewObject("location");
    Location->Props["href"] = URL;
    Window->Props["document"] = Document;
    // The parent's top is already the outermost window, so frames at any depth get the same one.
    // The parent must therefore be built before its frames.
    Window->Props["top"] = Parent ? Parent->Window->Props["top"].Object : Window;
    Window->Props["frameElement"] = FrameElement;
    Window->Methods["getComputedStyle"] = [&Host](const std::vector<TJsValue>& Args, TJsValue& Result) {
        if (Args.empty() || !Args[0].Object) return false;
        // A new object for each call, filled from the element's fields as they are at that moment,
        // so a test may change Display or Visibility after adding the element.
        THostObject* style = Host.NewObject("style");
        style->Props["display"] = Args[0].Object->Display;
        style->Props["visibility"] = Args[0].Object->Visibility;
        Result = style;
        return true;
    };
    Document->Props["location"] = Location;
    Document->Props["domain"] = HostOf(URL);
    Document->Props["title"] = Title;
    Document->Props["defaultView"] = Window;
    // Captures this, so the page has to stay alive and in place for as long as the plug-in may
    // read it.
    Document->Getters["forms"] = [this] { return TJsValue(this->Host.NewCollection(Forms)); };
    Document->Methods["getElementsByTagName"] = [this](const std::vector<TJsValue>& Args, TJsValue& Result) {
        if (Args.empty()) return false;
        // Tag names are stored in upper case, so "input" is compared as "INPUT". The body is not
        // in Elements and is not found this way.
        const std::string tag = Upper(Args[0].String);
        std::vector<THostObject*> items;
        for (THostObject* e : Elements)
            if (e->Props["tagName"].String == tag) items.push_back(e);
        Result = this->Host.NewCollection(items);
        return true;
    };
    Document->Methods["createEvent"] = [&Host](const std::vector<TJsValue>&, TJsValue& Result) {
        THostObject* ev = Host.NewObject("event");
        ev->Methods["initEvent"] = [ev](const std::vector<TJsValue>& Args, TJsValue&) {
            if (Args.empty()) return false;
            ev->Props["type"] = Args[0].String;
            return true;
        };
        Result = ev;
        return true;
    };
    // The body has no offsetParent, so it ends the chain along which an element's position is
    // added up.
    Body = Host.NewObject("body");
    Body->Props["tagName"] = "BODY";
    Body->Props["parentNode"] = Document;
    Body->Props["ownerDocument"] = Document;
    Body->Props["offsetLeft"] = 0;
    Body->Props["offsetTop"] = 0;
    Document->Props["activeElement"] = Body;
}

THostObject* TPage::AddElement(const std::string& Tag, THostObject* Form)
{
    THostObject* e = Host.NewObject(Tag);
    e->Props["tagName"] = Upper(Tag);
    e->Props["id"] = "";
    e->Props["name"] = "";
    e->Props["offsetWidth"] = 120;
    e->Props["offsetHeight"] = 20;
    e->Props["offsetLeft"] = 10;
    // Elements stand 30 apart in the order they are added: the first at 20, the second at 50, the
    // third at 80. Forms take a place of their own.
    e->Props["offsetTop"] = static_cast<int>(20 + 30 * Elements.size());
    e->Props["scrollTop"] = 0;
    e->Props["scrollLeft"] = 0;
    e->Props["offsetParent"] = Body;
    e->Props["parentNode"] = Form ? Form : Body;
    e->Props["ownerDocument"] = Document;
    e->Props["form"] = Form;
    e->Props["readOnly"] = false;
    e->Props["disabled"] = false;
    e->Methods["getAttribute"] = [e](const std::vector<TJsValue>& Args, TJsValue& Result) {
        const auto p = Args.empty() ? e->Props.end() : e->Props.find(Args[0].String);
        // Only properties that are texts count as attributes; numbers, flags and missing names
        // answer null.
        Result = p != e->Props.end() && p->second.Type == NPVariantType_String ? p->second : TJsValue::Null();
        return true;
    };
    e->Methods["isSameNode"] = [e](const std::vector<TJsValue>& Args, TJsValue& Result) {
        Result = !Args.empty() && Args[0].Object == e;
        return true;
    };
    e->Methods["dispatchEvent"] = [e](const std::vector<TJsValue>& Args, TJsValue& Result) {
        if (Args.empty() || !Args[0].Object) return false;
        // Only the type is recorded, as initEvent stored it; an event without one leaves an empty
        // text.
        e->Events.push_back(Args[0].Object->Props["type"].String);
        Result = true;
        return true;
    };
    Elements.push_back(e);
    if (Form) formElements_[Form].push_back(e);
    return e;
}

THostObject* TPage::AddForm(const std::string& Id, const std::string& Name)
{
    THostObject* f = AddElement("form", nullptr);
    f->Props["id"] = Id;
    f->Props["name"] = Name;
    // Read afresh each time, so elements added after the form are seen. For a form without any,
    // the map lookup creates an empty list.
    f->Getters["elements"] = [this, f] { return TJsValue(Host.NewCollection(formElements_[f])); };
    Forms.push_back(f);
    return f;
}

THostObject* TPage::AddInput(THostObject* Form, const std::string& Type, const std::string& Id,
                             const std::string& Name, const std::string& Value)
{
    THostObject* e = AddElement("input", Form);
    e->Props["type"] = Type;
    e->Props["id"] = Id;
    e->Props["name"] = Name;
    e->Props["value"] = Value;
    return e;
}

THostObject* TPage::AddSelect(THostObject* Form, const std::string& Id,
                              const std::vector<std::string>& Options, int Selected)
{
    THostObject* e = AddElement("select", Form);
    e->Props["id"] = Id;
    std::vector<THostObject*> options;
    for (const std::string& t : Options) {
        THostObject* o = Host.NewObject("option");
        o->Props["text"] = t;
        options.push_back(o);
    }
    e->Props["options"] = Host.NewCollection(options);
    // Not checked against the options, so a test may start from any index.
    e->Props["selectedIndex"] = Selected;
    return e;
}

THostObject* TPage::AddTextArea(THostObject* Form, const std::string& Id, const std::string& Value)
{
    THostObject* e = AddElement("textarea", Form);
    e->Props["id"] = Id;
    e->Props["value"] = Value;
    return e;
}

// The frame element comes first because the inner page needs it as its frameElement;
// contentDocument can be set only when that page exists. The inner page takes Name as its title.
// The reference returned stays valid when more frames are added, as each page is held by a
// unique_ptr.
TPage& TPage::AddFrame(const std::string& Tag, const std::string& Name, const std::string& URL)
{
    THostObject* e = AddElement(Tag, nullptr);
    e->Props["name"] = Name;
    e->Props["src"] = URL;
    Frames.push_back(std::make_unique<TPage>(Host, URL, Name, this, e));
    e->Props["contentDocument"] = Frames.back()->Document;
    return *Frames.back();
}

} // namespace kastelo::test
