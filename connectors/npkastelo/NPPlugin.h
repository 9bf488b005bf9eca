#pragma once
// A small framework that turns classes into browser plug-ins: the entry points, the list of
// registered classes, one TPlugin per instance, and the scriptable object that publishes a
// class's methods and properties to the page's scripts.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/npkastelo/BrowserObject.h"
#include "connectors/npkastelo/NPTypes.h"

namespace kastelo
{

class TPlugin;

// A script-visible method: the arguments with the index of the last one, and the result.
using TPublishedMethod =
    std::function<void(TPlugin& Self, std::vector<Variant>& Args, int High, Variant& Result)>;

struct TPublishedMember {
    std::string Name;
    TPublishedMethod Method;                                // set for a method
    std::function<Variant(TPlugin& Self)> Get;              // set for a property
    std::function<void(TPlugin& Self, const Variant&)> Set; // set for a writable property
};

// A plug-in class: its virtual constructor and its published members (names compared ignoring
// ASCII case).
struct TPluginClass {
    std::string Name;
    std::function<std::unique_ptr<TPlugin>(NPP Instance, const std::string& MimeType, uint16_t Mode,
                                           const std::vector<std::string>& ArgNames,
                                           const std::vector<std::string>& ArgValues)>
        Create;
    std::vector<TPublishedMember> Members;

    const TPublishedMember* FindMethod(std::string_view Name) const;
    const TPublishedMember* FindProperty(std::string_view Name) const;
};

// Owned extra data of a registration.
class TPluginExtra
{
public:
    virtual ~TPluginExtra() = default;
};

class TPluginClassInfo
{
public:
    std::vector<std::string> MimeTypes;
    const TPluginClass* PluginClass = nullptr;
    // Replacing it frees the old one.
    void SetExtra(std::unique_ptr<TPluginExtra> Value) { extra_ = std::move(Value); }
    TPluginExtra* Extra() const { return extra_.get(); }

private:
    std::unique_ptr<TPluginExtra> extra_;
};

class TPlugins
{
public:
    // From the last registered class to the first: the first whose list is empty or holds the
    // type (ASCII letters ignoring case); null when none.
    TPluginClassInfo* FindPlugin(std::string_view MimeType) const;
    void Add(std::unique_ptr<TPluginClassInfo> Info) { items_.push_back(std::move(Info)); }
    size_t Count() const { return items_.size(); }
    void Clear() { items_.clear(); }

private:
    std::vector<std::unique_ptr<TPluginClassInfo>> items_;
};

TPlugins& Plugins();
// The MIME text is split at ";" and "|"; empty pieces are skipped.
void RegisterPlugin(const TPluginClass* PluginClass, std::string_view MimeTypes,
                    std::unique_ptr<TPluginExtra> Extra = nullptr);

// How error texts of the framework are reported (default: the text and CR LF as debugger output).
using TPluginErrorReporter = void (*)(const std::string& Text);
void SetPluginErrorReporter(TPluginErrorReporter Reporter); // nullptr restores the default
void ReportPluginError(const std::string& Text);

// The browser's table saved by NP_Initialize; null before it and after NP_Shutdown.
const NPNetscapeFuncs* BrowserFuncs();
// The same, raising EBrowserObjectError when there is none.
const NPNetscapeFuncs& Browser();

// The library's entry points.
NPError PluginGetEntryPoints(NPPluginFuncs* PluginFuncs);
NPError PluginInitialize(NPNetscapeFuncs* BrowserFuncs);
NPError PluginShutdown();

// Browser kinds.
enum : uint8_t { bkUnknown = 0, bkGecko = 1, bkOpera = 2, bkChrome = 3, bkOther = 4 };

class TPlugin
{
public:
    TPlugin(const TPluginClass& Class, NPP Instance, const std::string& MimeType, uint16_t Mode,
            const std::vector<std::string>& ArgNames, const std::vector<std::string>& ArgValues);
    virtual ~TPlugin();
    TPlugin(const TPlugin&) = delete;
    TPlugin& operator=(const TPlugin&) = delete;

    virtual void DetachWindow() {}
    virtual void AttachWindow() {}
    virtual void WindowChanged() {}
    virtual NPError SetWindow(NPWindow* Window);
    virtual NPError NewStream(const std::string& MimeType, NPStream* Stream, bool Seekable,
                              uint16_t* StreamType);
    virtual NPError DestroyStream(NPStream* Stream, NPReason Reason);
    virtual int32_t WriteReady(NPStream* Stream);
    virtual int32_t Write(NPStream* Stream, int32_t Offset, int32_t Len, void* Buffer);
    virtual void StreamAsFile(NPStream* Stream, const std::string& FileName);
    virtual void Print(NPPrint* PlatformPrint);
    virtual void URLNotify(const std::string& URL, NPReason Reason, void* NotifyData);
    // A reference of the scriptable object for the caller.
    virtual NPObject* GetScriptableObject();
    virtual void Invalidate() {}
    virtual bool HasMethod(NPIdentifier Name);
    virtual bool Invoke(NPIdentifier Name, const NPVariant* Args, uint32_t ArgCount, NPVariant& Result);
    virtual bool InvokeDefault(const NPVariant* Args, uint32_t ArgCount, NPVariant& Result);
    virtual bool HasProperty(NPIdentifier Name);
    virtual bool GetProperty(NPIdentifier Name, NPVariant& Result);
    virtual bool SetProperty(NPIdentifier Name, const NPVariant& Value);
    virtual bool RemoveProperty(NPIdentifier Name);

    void SetException(const std::string& Message);
    TBrowserRef GetWindowObject();
    // The browser's window handle; 0 on failure.
    uint64_t GetNetscapeWindow();
    uint8_t GetBrowserKind();
    std::vector<Variant> ArgsToVariants(const NPVariant* Args, uint32_t Count);

    // Called by the scriptable object when it is freed.
    void ScriptableObjectFreed() { ScriptableObject = nullptr; }

    const TPluginClass& Class;
    NPP Instance;
    uint64_t Window = 0;
    uint16_t Mode;
    std::string MimeType;
    std::vector<std::string> ArgNames;
    std::vector<std::string> ArgValues;
    NPObject* ScriptableObject = nullptr;
    uint8_t BrowserKind = bkUnknown;

private:
    std::string IdentifierName(NPIdentifier Name);
};

// The browser kind of a user-agent text.
uint8_t BrowserKindOf(std::string_view UserAgent);

} // namespace kastelo
