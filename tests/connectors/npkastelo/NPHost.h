#pragma once
// A small browser for plug-ins: loads a plug-in library, hands it a browser function table and a
// page of scripting objects (window, document, forms, elements), and counts every reference and
// every block of memory that crosses the interface, so that a leak or an over-release is seen.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connectors/npkastelo/NPTypes.h"

namespace kastelo::test
{

class THostObject;

// A script value as the page keeps it.
struct TJsValue {
    NPVariantType Type = NPVariantType_Void;
    bool Bool = false;
    int32_t Int = 0;
    double Double = 0;
    std::string String;
    THostObject* Object = nullptr;

    static TJsValue Null() { return Of(NPVariantType_Null); }
    static TJsValue Of(NPVariantType T)
    {
        TJsValue v;
        v.Type = T;
        return v;
    }
    TJsValue() = default;
    TJsValue(bool B) : Type(NPVariantType_Bool), Bool(B) {}
    TJsValue(int I) : Type(NPVariantType_Int32), Int(I) {}
    TJsValue(double D) : Type(NPVariantType_Double), Double(D) {}
    TJsValue(const char* S) : Type(NPVariantType_String), String(S) {}
    TJsValue(std::string S) : Type(NPVariantType_String), String(std::move(S)) {}
    TJsValue(THostObject* O) : Type(O ? NPVariantType_Object : NPVariantType_Null), Object(O) {}
};

using THostMethod = std::function<bool(const std::vector<TJsValue>& Args, TJsValue& Result)>;

// An object of the page. The page holds one reference of each of its objects for its whole life;
// the plug-in's references come on top.
class THostObject
{
public:
    NPObject Header{};
    std::map<std::string, TJsValue> Props;
    // Properties computed at each read (live collections).
    std::map<std::string, std::function<TJsValue()>> Getters;
    std::map<std::string, THostMethod> Methods;
    // Property reads that fail (the browser answers false).
    std::set<std::string> FailingGets;
    // A property read answers this raw variant type instead (a browser that misbehaves).
    std::map<std::string, int> RawTypes;
    // A property read answers a text whose characters lie at an address nobody may read.
    std::set<std::string> BadTexts;
    // "change" events dispatched to it, and the values of "value" when they came.
    std::vector<std::string> Events;
    // What it is: "window", "document", "input", "collection", ...
    std::string Kind;
    // The element's computed style.
    std::string Display = "inline";
    std::string Visibility = "visible";

    static THostObject* Of(NPObject* O) { return reinterpret_cast<THostObject*>(O); }
};

class TNPHost
{
public:
    TNPHost();
    ~TNPHost();
    TNPHost(const TNPHost&) = delete;
    TNPHost& operator=(const TNPHost&) = delete;

    // Loads the library, fills the tables (GetEntryPoints, then Initialize); false with Error set.
    bool Load(const std::string& Library);
    NPError Initialize();
    void Shutdown();

    // A new instance for the embedding element's attributes.
    NPError NewInstance(const std::string& MimeType,
                        const std::vector<std::pair<std::string, std::string>>& Attrs);
    NPError SetWindow(void* Window);
    NPError DestroyInstance();
    // The plug-in's scriptable object (a reference the host holds until ReleaseScriptable).
    NPObject* Scriptable();
    void ReleaseScriptable();
    // A script call on the scriptable object; the result's value is released by the host.
    bool Call(const std::string& Method, const std::vector<TJsValue>& Args, TJsValue* Result = nullptr);
    bool HasMethod(const std::string& Method);

    // Objects of the page.
    THostObject* NewObject(const std::string& Kind);
    THostObject* NewCollection(const std::vector<THostObject*>& Items);

    // What the plug-in left behind: references of the page's objects it still holds, references
    // it dropped too often, memory it did not give back, objects of its own not freed.
    std::vector<std::string> Leaks() const;

    NPP_t Instance{};
    NPPluginFuncs PluginFuncs{};
    NPNetscapeFuncs BrowserFuncs{};
    std::string UserAgent = "Mozilla/5.0 (X11; Linux x86_64) TestHost/1.0";
    THostObject* Window = nullptr;                                 // the answer to NPNVWindowNPObject
    std::map<std::string, std::function<bool(TJsValue&)>> Scripts; // NPN_Evaluate by exact text
    std::vector<std::string> Exceptions;                           // NPN_SetException
    std::string Error;
    bool InstanceLive = false;
    int OverReleases = 0;
    int BadFrees = 0;

    using TEntryPoints = NPError (*)(NPPluginFuncs*);
    using TInitialize = NPError (*)(NPNetscapeFuncs*);
    using TShutdown = NPError (*)();
    TEntryPoints GetEntryPoints = nullptr;
    TInitialize InitializeFn = nullptr;
    TShutdown ShutdownFn = nullptr;

    static TNPHost* Current;

    // Used by the table's routines.
    void* Alloc(size_t N);
    void Free(void* P);
    void ToNPVariant(const TJsValue& V, NPVariant& Out);
    TJsValue FromNPVariant(const NPVariant& V) const;
    bool IsHostObject(NPObject* O) const;
    std::set<NPObject*> PluginObjects; // made by NPN_CreateObject, not yet freed
    std::map<std::string, std::unique_ptr<std::string>> Identifiers;

private:
    void* library_ = nullptr;
    NPObject* scriptable_ = nullptr;
    std::vector<std::unique_ptr<THostObject>> objects_;
    std::set<void*> blocks_;
};

// A page: a window with its document, a body, forms and their elements.
class TPage
{
public:
    TPage(TNPHost& Host, const std::string& URL, const std::string& Title = "Sign in",
          TPage* Parent = nullptr, THostObject* FrameElement = nullptr);
    THostObject* AddForm(const std::string& Id, const std::string& Name = {});
    // An input of the form (null: outside any form) with its type, id, name and value.
    THostObject* AddInput(THostObject* Form, const std::string& Type, const std::string& Id,
                          const std::string& Name = {}, const std::string& Value = {});
    THostObject* AddSelect(THostObject* Form, const std::string& Id, const std::vector<std::string>& Options,
                           int Selected);
    THostObject* AddTextArea(THostObject* Form, const std::string& Id, const std::string& Value);
    // An iframe with a page of its own inside.
    TPage& AddFrame(const std::string& Tag, const std::string& Name, const std::string& URL);

    TNPHost& Host;
    THostObject* Window;
    THostObject* Document;
    THostObject* Body;
    THostObject* Location;
    std::vector<THostObject*> Elements; // in document order
    std::vector<THostObject*> Forms;
    std::vector<std::unique_ptr<TPage>> Frames;

private:
    THostObject* AddElement(const std::string& Tag, THostObject* Form);
    std::map<THostObject*, std::vector<THostObject*>> formElements_;
};

} // namespace kastelo::test
