/*
 * Carries script calls from variants to the browser's NPAPI function table and brings the results
 * back. A call turns its arguments into NPVariants, lets the browser run it, raises
 * EBrowserObjectError when the browser reports failure, and turns the result into a Variant.
 * Temporary NPVariants sit in small holders whose destructors release them, so an exception on the
 * way leaks nothing already converted. Objects that come back are wrapped in new TBrowserObjects,
 * which pass each of their own references on to the NPObject and delete themselves with the last
 * one.
 */
#include "connectors/npkastelo/BrowserObject.h"

#include <cstdio>
#include <cstring>

#include "connectors/npkastelo/NPPlugin.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{
// Releases the values of a temporary array, also when the call raised.
struct TVariantArray {
    std::vector<NPVariant> Items;
    // Only the first Converted items are released; slots after them were not filled completely.
    size_t Converted = 0;
    explicit TVariantArray(size_t N) : Items(N)
    {
        for (NPVariant& v : Items)
            v.type = NPVariantType_Void;
    }
    ~TVariantArray()
    {
        const NPNetscapeFuncs* b = BrowserFuncs();
        if (!b) return;
        for (size_t i = 0; i < Converted; ++i)
            b->releasevariantvalue(&Items[i]);
    }
};

// Starts as void, which owns nothing, so the release in the destructor also fits a call that
// failed before writing a result.
struct TVariantHolder {
    NPVariant Value;
    TVariantHolder() { Value.type = NPVariantType_Void; }
    ~TVariantHolder()
    {
        if (const NPNetscapeFuncs* b = BrowserFuncs()) b->releasevariantvalue(&Value);
    }
};
} // namespace

// --- TBrowserObject

HRESULT TBrowserObject::QueryInterface(const TOleGuid& Iid, void** Object)
{
    (void)Iid;
    // No interface is offered, whatever Iid asks for; the out pointer is cleared so a caller can't
    // use a stale one.
    if (Object) *Object = nullptr;
    return E_NOINTERFACE;
}

uint32_t TBrowserObject::AddRef()
{
    // Two counts move together: one reference on the NPObject for each one on the wrapper. Release
    // must undo both.
    Browser().retainobject(object_);
    return ++refs_;
}

uint32_t TBrowserObject::Release()
{
    // After NP_Shutdown the browser's objects are gone with its table: only the wrapper is freed.
    if (const NPNetscapeFuncs* b = BrowserFuncs()) b->releaseobject(object_);
    const uint32_t n = --refs_;
    // The count starts at 0, so a wrapper that nobody has referenced is not freed here; the first
    // AddRef and its matching Release bring it to this point.
    if (n == 0) delete this;
    return n;
}

NPP TBrowserObject::Instance() const
{
    return plugin_ ? plugin_->Instance : nullptr;
}

// Shared path of Invoke and InvokeDefault; Name is used only when Default is false.
Variant TBrowserObject::Call(bool Default, const std::string& Name, const std::vector<Variant>& Args)
{
    const NPNetscapeFuncs& b = Browser();
    TVariantArray args(Args.size());
    for (size_t i = 0; i < Args.size(); ++i) {
        VariantToNPVariant(Args[i], args.Items[i]);
        // Counted after the conversion: if the third argument raises, Converted is still 2 and the
        // destructor releases just the first two.
        args.Converted = i + 1;
    }
    TVariantHolder result;
    const uint32_t n = static_cast<uint32_t>(args.Items.size());
    const NPVariant* a = n != 0 ? args.Items.data() : nullptr;
    if (Default) {
        if (!b.invokeDefault(Instance(), object_, a, n, &result.Value))
            throw EBrowserObjectError("Call to default method failed.");
    } else {
        const NPIdentifier id = b.getstringidentifier(Name.c_str());
        if (!b.invoke(Instance(), object_, id, a, n, &result.Value))
            throw EBrowserObjectError(Format("Call to method '%s' failed.", {Name}));
    }
    // The variant is built while result still holds the browser's value. On return the holder
    // releases that value, and an object lives on through the references taken by its wrapper.
    Variant out;
    NPVariantToVariant(result.Value, plugin_, out);
    return out;
}

Variant TBrowserObject::Invoke(const std::string& Name, const std::vector<Variant>& Args)
{
    return Call(false, Name, Args);
}

Variant TBrowserObject::InvokeDefault(const std::vector<Variant>& Args)
{
    return Call(true, std::string(), Args);
}

Variant TBrowserObject::Evaluate(const std::string& Script)
{
    const NPNetscapeFuncs& b = Browser();
    // Borrows the characters of Script without copying, so the NPString must not outlive this
    // call.
    NPString script{Script.c_str(), static_cast<uint32_t>(Script.size())};
    TVariantHolder result;
    if (!b.evaluate(Instance(), object_, &script, &result.Value))
        throw EBrowserObjectError("Evaluate failed.");
    Variant out;
    NPVariantToVariant(result.Value, plugin_, out);
    return out;
}

Variant TBrowserObject::GetProperty(const std::string& Name)
{
    const NPNetscapeFuncs& b = Browser();
    TVariantHolder result;
    if (!b.getproperty(Instance(), object_, b.getstringidentifier(Name.c_str()), &result.Value))
        throw EBrowserObjectError(Format("Failed to get property '%s'.", {Name}));
    Variant out;
    NPVariantToVariant(result.Value, plugin_, out);
    return out;
}

void TBrowserObject::SetProperty(const std::string& Name, const Variant& Value)
{
    const NPNetscapeFuncs& b = Browser();
    TVariantArray value(1);
    VariantToNPVariant(Value, value.Items[0]);
    // Set only once the conversion succeeded, so the destructor frees the copied text or the
    // retained object after the browser has taken the value.
    value.Converted = 1;
    if (!b.setproperty(Instance(), object_, b.getstringidentifier(Name.c_str()), &value.Items[0]))
        throw EBrowserObjectError(Format("Failed to set property '%s'.", {Name}));
}

void TBrowserObject::RemoveProperty(const std::string& Name)
{
    const NPNetscapeFuncs& b = Browser();
    if (!b.removeproperty(Instance(), object_, b.getstringidentifier(Name.c_str())))
        throw EBrowserObjectError(Format("Failed to remove property '%s'.", {Name}));
}

bool TBrowserObject::HasProperty(const std::string& Name)
{
    const NPNetscapeFuncs& b = Browser();
    return b.hasproperty(Instance(), object_, b.getstringidentifier(Name.c_str()));
}

bool TBrowserObject::HasMethod(const std::string& Name)
{
    const NPNetscapeFuncs& b = Browser();
    return b.hasmethod(Instance(), object_, b.getstringidentifier(Name.c_str()));
}

// A missing or null property gives a null reference, while a number or a text raises, because
// VariantToObject accepts only objects and nulls.
TBrowserRef TBrowserObject::GetObject(const std::string& Name)
{
    return VariantToObject(GetProperty(Name), true);
}

// --- Conversions

NPObject* BrowserObjectOf(const Variant& Value)
{
    if (!Value.IsObject() || !Value.ObjectRef()) return nullptr;
    // An object of another class behind the variant fails this cast and gives null, which
    // VariantToNPVariant then reports as an unsupported type.
    auto* wrapper = dynamic_cast<TBrowserObject*>(Value.ObjectRef());
    return wrapper ? wrapper->BrowserObject() : nullptr;
}

// In the cases that can fail, the type is written after the value, so a Result that came in as
// void is still void when an exception leaves.
void VariantToNPVariant(const Variant& Value, NPVariant& Result)
{
    switch (Value.VarType()) {
    case varEmpty:
        Result.type = NPVariantType_Void;
        return;
    case varNull:
        Result.type = NPVariantType_Null;
        return;
    case varSmallint:
    case varInteger:
    case varByte:
        Result.value.intValue = Value.AsInteger();
        Result.type = NPVariantType_Int32;
        return;
    case varSingle:
    case varDouble:
        Result.value.doubleValue = Value.AsDouble();
        Result.type = NPVariantType_Double;
        return;
    case varOleStr:
    case varString: {
        const std::string text =
            Value.VarType() == varOleStr ? Value.AsString() : AnsiToUtf8(Value.AnsiView());
        // The limit counts UTF-8 bytes after the conversion: 1048576 pass, 1048577 raise. It also
        // keeps the casts to uint32_t below within range.
        if (text.size() > kMaxScriptText) throw EBrowserObjectError(kScriptTextTooLong);
        // The memory must come from the browser's allocator because releasing the NPVariant frees
        // it there. "abc" takes 4 bytes with the closing zero, but its stated length is 3.
        auto* buf = static_cast<char*>(Browser().memalloc(static_cast<uint32_t>(text.size() + 1)));
        if (!buf) throw EBrowserObjectError("Out of memory.");
        std::memcpy(buf, text.data(), text.size());
        buf[text.size()] = '\0';
        Result.value.stringValue.UTF8Characters = buf;
        Result.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
        Result.type = NPVariantType_String;
        return;
    }
    case varBoolean:
        Result.value.boolValue = Value.AsBoolean();
        Result.type = NPVariantType_Bool;
        return;
    case varDispatch:
    case varUnknown:
        if (!Value.ObjectRef()) {
            Result.type = NPVariantType_Null;
            return;
        }
        if (NPObject* o = BrowserObjectOf(Value)) {
            // This reference belongs to the NPVariant and is dropped when the value is released,
            // independently of the wrapper's own references.
            Result.value.objectValue = Browser().retainobject(o);
            Result.type = NPVariantType_Object;
            return;
        }
        break;
    default:
        break;
    }
    throw EBrowserObjectError(Format("Unsupported variant type: %d", {Value.VarType()}));
}

void NPVariantToVariant(const NPVariant& Value, TPlugin* Plugin, Variant& Result)
{
    // The browser's type field as a number: a value outside the known types is an error, not a
    // value of the enumeration.
    int type = 0;
    static_assert(sizeof type == sizeof Value.type);
    std::memcpy(&type, &Value.type, sizeof type);
    switch (type) {
    case NPVariantType_Void:
        Result = Variant();
        return;
    case NPVariantType_Null:
        Result = Variant::Null();
        return;
    case NPVariantType_Bool:
        Result = Variant(Value.value.boolValue);
        return;
    case NPVariantType_Int32:
        Result = Variant(static_cast<int32_t>(Value.value.intValue));
        return;
    case NPVariantType_Double:
        Result = Variant(Value.value.doubleValue);
        return;
    case NPVariantType_String: {
        const NPString& s = Value.value.stringValue;
        // Checked before the text is copied, so an oversized length costs no memory here.
        if (s.UTF8Length > kMaxScriptText) throw EBrowserObjectError(kScriptTextTooLong);
        if (s.UTF8Length != 0 && !s.UTF8Characters)
            throw EBrowserObjectError("The browser gave a text without characters.");
        // The bytes the browser gave, never beyond their length; what is no UTF-8 becomes U+FFFD.
        Result =
            Variant(SanitizeUtf8(std::string_view(s.UTF8Characters ? s.UTF8Characters : "", s.UTF8Length)));
        return;
    }
    case NPVariantType_Object:
        // An object value with a null pointer becomes a null variant instead of a wrapper around
        // nothing.
        if (!Value.value.objectValue) {
            Result = Variant::Null();
            return;
        }
        if (!Plugin)
            throw EBrowserObjectError(
                "Failed to create a browser object. Plugin parameter was not specified.");
        // Each conversion makes a new wrapper, even for an NPObject that already has one.
        // Comparing wrapper pointers therefore doesn't tell whether two objects are the same;
        // compare BrowserObject() instead.
        Result = Variant::FromUnknown(new TBrowserObject(Plugin, Value.value.objectValue));
        return;
    }
    throw EBrowserObjectError(Format("Unsupported NPvariant type: %d", {type}));
}

// Three outcomes: a reference, a null reference for empty or null values when AllowNull is set, or
// an exception. Without AllowNull the caller may use the result unchecked.
TBrowserRef VariantToObject(const Variant& Value, bool AllowNull)
{
    if (Value.IsObject()) {
        if (!Value.ObjectRef()) {
            if (AllowNull) return {};
            throw EBrowserObjectError("Can't create an object from a NULL variant.");
        }
        // Accepts any IBrowserObject, not just TBrowserObject, unlike BrowserObjectOf.
        auto* object = dynamic_cast<IBrowserObject*>(Value.ObjectRef());
        if (!object) throw EBrowserObjectError("Variant is not an object.");
        return TBrowserRef(object);
    }
    if (Value.IsEmpty() || Value.IsNull()) {
        if (AllowNull) return {};
        throw EBrowserObjectError("Can't create an object from a NULL variant.");
    }
    throw EBrowserObjectError("Variant is not an object.");
}

} // namespace kastelo
