#pragma once
// The browser's scripting objects (window, document, elements) as late-bound objects, and the
// conversions between script values of the browser and variants.
#include <atomic>
#include <string>
#include <vector>

#include "connectors/npkastelo/NPTypes.h"
#include "platform/ole/OleAuto.h"
#include "platform/ole/Unknown.h"
#include "platform/ole/Variant.h"
#include "platform/rtl/Exception.h"

namespace kastelo
{

class TPlugin;

// A scripting call of the browser failed, or a value could not be converted.
class EBrowserObjectError : public Exception
{
public:
    using Exception::Exception;
};

class IBrowserObject : public IUnknown
{
public:
    virtual Variant Invoke(const std::string& Name, const std::vector<Variant>& Args) = 0;
    virtual Variant InvokeDefault(const std::vector<Variant>& Args) = 0;
    virtual Variant Evaluate(const std::string& Script) = 0;
    virtual Variant GetProperty(const std::string& Name) = 0;
    virtual void SetProperty(const std::string& Name, const Variant& Value) = 0;
    virtual void RemoveProperty(const std::string& Name) = 0;
    virtual bool HasProperty(const std::string& Name) = 0;
    virtual bool HasMethod(const std::string& Name) = 0;
    // The property as an object; null when it is empty or null.
    virtual TComPtr<IBrowserObject> GetObject(const std::string& Name) = 0;

protected:
    ~IBrowserObject() = default;
};

using TBrowserRef = TComPtr<IBrowserObject>;

// Wraps one browser NPObject. Every reference of the wrapper is also a reference of the NPObject;
// the constructor takes none.
class TBrowserObject final : public IBrowserObject
{
public:
    TBrowserObject(TPlugin* Plugin, NPObject* Object) : plugin_(Plugin), object_(Object) {}
    TBrowserObject(const TBrowserObject&) = delete;
    TBrowserObject& operator=(const TBrowserObject&) = delete;

    HRESULT QueryInterface(const TOleGuid& Iid, void** Object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    Variant Invoke(const std::string& Name, const std::vector<Variant>& Args) override;
    Variant InvokeDefault(const std::vector<Variant>& Args) override;
    Variant Evaluate(const std::string& Script) override;
    Variant GetProperty(const std::string& Name) override;
    void SetProperty(const std::string& Name, const Variant& Value) override;
    void RemoveProperty(const std::string& Name) override;
    bool HasProperty(const std::string& Name) override;
    bool HasMethod(const std::string& Name) override;
    TBrowserRef GetObject(const std::string& Name) override;

    NPObject* BrowserObject() const { return object_; }
    TPlugin* Plugin() const { return plugin_; }

private:
    ~TBrowserObject() = default;
    NPP Instance() const;
    Variant Call(bool Default, const std::string& Name, const std::vector<Variant>& Args);

    TPlugin* plugin_;
    NPObject* object_;
    std::atomic<uint32_t> refs_{0};
};

// The NPObject behind an object variant; null when the value is no object of a TBrowserObject.
NPObject* BrowserObjectOf(const Variant& Value);

// Variant to script value. Text is copied into memory of the browser's allocator; an object
// value must come from a TBrowserObject and is retained for the receiver.
void VariantToNPVariant(const Variant& Value, NPVariant& Result);
// Script value to variant; an object becomes a new TBrowserObject of Plugin.
void NPVariantToVariant(const NPVariant& Value, TPlugin* Plugin, Variant& Result);
// The object of a variant: null for empty or null when AllowNull.
TBrowserRef VariantToObject(const Variant& Value, bool AllowNull);

// Departure: the longest text taken from or given to the browser in one value; longer ones are an
// error rather than memory the page decides.
inline constexpr size_t kMaxScriptText = 1024 * 1024;
inline constexpr const char* kScriptTextTooLong = "A text of the page is too long.";

} // namespace kastelo
