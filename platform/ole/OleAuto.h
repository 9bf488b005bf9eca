#pragma once
// Late-bound automation: dispatch interfaces described by type information held as data, objects
// with counted references that answer GetIDsOfNames / Invoke from it, enumerators and automation
// errors (result code, description, source).
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ole/Unknown.h"
#include "platform/ole/Variant.h"
#include "platform/rtl/Exception.h"

namespace kastelo
{

using TDispId = int32_t;
inline constexpr TDispId DISPID_VALUE = 0;
inline constexpr TDispId DISPID_UNKNOWN = -1;
inline constexpr TDispId DISPID_PROPERTYPUT = -3;
inline constexpr TDispId DISPID_NEWENUM = -4;

// Invoke flags; a script may send method and property get together.
inline constexpr uint16_t DISPATCH_METHOD = 0x1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 0x2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 0x4;
inline constexpr uint16_t DISPATCH_PROPERTYPUTREF = 0x8;

// Value types of parameters and results in the type information.
enum class TAutoType : uint8_t {
    None,     // no result
    Text,     // BSTR
    Boolean,  // VARIANT_BOOL
    Integer,  // 32-bit signed
    Date,     // OLE date
    Variant,  // any value
    Unknown,  // IUnknown (the enumerator)
    Interface // a dispatch interface (TTypeMember::ResultInterface names it)
};

enum class TMemberKind : uint8_t { Method, PropertyGet, PropertyPut };

inline constexpr uint8_t kFuncRestricted = 0x1;
inline constexpr uint8_t kFuncHidden = 0x40;

struct TTypeParam {
    std::string_view Name;
    TAutoType Type;
};

struct TTypeMember {
    std::string_view Name;
    TMemberKind Kind;
    TDispId DispId;
    std::vector<TTypeParam> Params; // a put's value is its last parameter
    TAutoType Result = TAutoType::None;
    std::string_view ResultInterface; // interface name when Result is Interface
    uint8_t Flags = 0;
};

struct TInterfaceInfo {
    std::string_view Name;
    TOleGuid Iid;
    const TInterfaceInfo* Base; // null: derives from IDispatch
    std::string_view HelpString;
    std::vector<TTypeMember> Members; // slot order; a read and a write of one name are two entries
};

struct TCoClassInfo {
    std::string_view Name;
    TOleGuid Clsid;
    const TInterfaceInfo* DefaultInterface;
    std::string_view HelpString;
    bool Creatable;
};

struct TTypeLibInfo {
    std::string_view Name;
    TOleGuid LibId;
    std::string_view HelpString;
    uint16_t MajorVersion, MinorVersion;
    uint32_t Lcid;
    std::vector<const TInterfaceInfo*> Interfaces;
    std::vector<const TCoClassInfo*> CoClasses;

    const TCoClassInfo* FindCoClass(std::string_view Name) const;
    const TCoClassInfo* FindCoClass(const TOleGuid& Clsid) const;
    const TInterfaceInfo* FindInterface(std::string_view Name) const;
};

// True when Info is Iid or derives from it.
bool InterfaceIs(const TInterfaceInfo& Info, const TOleGuid& Iid);
// Members of the interface and its bases, most derived first, by name ignoring case.
const TTypeMember* FindMemberByName(const TInterfaceInfo& Info, std::string_view Name);
// The member of that dispatch id answering these flags (put for DISPATCH_PROPERTYPUT, else a get
// or a method).
const TTypeMember* FindMemberByDispId(const TInterfaceInfo& Info, TDispId DispId, uint16_t Flags);
// Every member of the interface and its bases, bases first.
std::vector<const TTypeMember*> AllMembers(const TInterfaceInfo& Info);

// An automation error: result code, description (the message) and source.
class EOleException : public Exception
{
public:
    explicit EOleException(std::string Message, HRESULT Code = E_UNEXPECTED, std::string Source = {})
        : Exception(std::move(Message)), code_(Code), source_(std::move(Source))
    {
    }
    HRESULT ErrorCode() const noexcept { return code_; }
    const std::string& Source() const noexcept { return source_; }

private:
    HRESULT code_;
    std::string source_;
};

struct TExcepInfo {
    HRESULT Code = S_OK;
    std::string Source;
    std::string Description;
};

class IDispatch : public IUnknown
{
public:
    // Type information of the object's own default interface.
    virtual const TInterfaceInfo* GetTypeInfo() = 0;
    // Names[0] is the member, the rest its parameter names (DISP_E_UNKNOWNNAME when unknown).
    virtual HRESULT GetIDsOfNames(std::span<const std::string> Names, std::vector<TDispId>& DispIds) = 0;
    // Args in call order (left to right); for a put the value is the last one. On DISP_E_EXCEPTION
    // Excep (when given) holds the error.
    virtual HRESULT Invoke(TDispId DispId, uint16_t Flags, std::span<const Variant> Args, Variant* Result,
                           TExcepInfo* Excep) = 0;

protected:
    ~IDispatch() = default;
};

class IEnumVARIANT : public IUnknown
{
public:
    // Fills up to Count slots; S_FALSE when fewer were filled; E_INVALIDARG without slots.
    virtual HRESULT Next(uint32_t Count, Variant* Slots, uint32_t* Fetched) = 0;
    virtual HRESULT Skip(uint32_t Count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumVARIANT** Enum) = 0;

protected:
    ~IEnumVARIANT() = default;
};

// Base of counted objects. The count starts at 0; the first AddRef makes it 1; Release to 0 deletes.
// RefAdded / RefReleased see every transition (the new count).
class TCountedObject
{
public:
    TCountedObject();
    TCountedObject(const TCountedObject&) = delete;
    TCountedObject& operator=(const TCountedObject&) = delete;
    uint32_t RefCount() const noexcept { return refs_; }
    // Live counted objects of the process (for leak checks in tests and the program's end).
    static int64_t LiveObjects() noexcept;

protected:
    virtual ~TCountedObject();
    uint32_t DoAddRef();
    uint32_t DoRelease();
    virtual void RefAdded(uint32_t NewCount) { (void)NewCount; }
    virtual void RefReleased(uint32_t NewCount) { (void)NewCount; }

private:
    uint32_t refs_ = 0;
    friend struct TCountedObjectCounter;
};

// An IDispatch implementation driven by the type information of one coclass. Subclasses answer
// DoInvoke for their members; failures become automation errors with the description of the
// exception, the source ProgId() and E_UNEXPECTED unless an EOleException carries a code.
class TAutoObject : public IDispatch, public TCountedObject
{
public:
    explicit TAutoObject(const TCoClassInfo& CoClass, std::string LibraryName);

    HRESULT QueryInterface(const TOleGuid& Iid, void** Object) override;
    uint32_t AddRef() override { return DoAddRef(); }
    uint32_t Release() override { return DoRelease(); }
    const TInterfaceInfo* GetTypeInfo() override { return coClass_.DefaultInterface; }
    HRESULT GetIDsOfNames(std::span<const std::string> Names, std::vector<TDispId>& DispIds) override;
    HRESULT Invoke(TDispId DispId, uint16_t Flags, std::span<const Variant> Args, Variant* Result,
                   TExcepInfo* Excep) override;

    const TCoClassInfo& CoClass() const noexcept { return coClass_; }
    // Library name, a point, coclass name.
    std::string ProgId() const;
    // Identifies objects of this family behind an interface pointer (ObjectOfInterface).
    static TAutoObject* FromDispatch(IUnknown* Unknown);

protected:
    // One member call; Args have been checked against the member's parameter count.
    virtual Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) = 0;

private:
    const TCoClassInfo& coClass_;
    std::string library_;
    uint32_t marker_;
};

// Private interface id by which TAutoObject::FromDispatch recognises objects of this family.
const TOleGuid& IID_TAutoObject();

// Holder of one counted reference.
template <class T> class TComPtr
{
public:
    TComPtr() = default;
    TComPtr(T* P) : p_(P)
    {
        if (p_) p_->AddRef();
    }
    TComPtr(const TComPtr& O) : TComPtr(O.p_) {}
    TComPtr(TComPtr&& O) noexcept : p_(O.p_) { O.p_ = nullptr; }
    ~TComPtr() { Reset(); }
    TComPtr& operator=(TComPtr O) noexcept
    {
        std::swap(p_, O.p_);
        return *this;
    }
    void Reset()
    {
        if (T* p = p_) {
            p_ = nullptr;
            p->Release();
        }
    }
    // Takes over a reference the caller owns.
    static TComPtr Adopt(T* P)
    {
        TComPtr r;
        r.p_ = P;
        return r;
    }
    T* Get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Late-bound call helpers as a script makes them: by name (any case), raising EOleException with
// the object's error. Put takes the value as the last argument.
TDispId DispIdOfName(IDispatch& Object, const std::string& Name);
Variant DispInvoke(IDispatch& Object, const std::string& Name, uint16_t Flags,
                   std::vector<Variant> Args = {});
Variant DispGet(IDispatch& Object, const std::string& Name, std::vector<Variant> Args = {});
void DispPut(IDispatch& Object, const std::string& Name, const Variant& Value,
             std::vector<Variant> Args = {});
Variant DispCall(IDispatch& Object, const std::string& Name, std::vector<Variant> Args = {});
// The IDispatch of a varDispatch value (null for none; EOleException for other types).
IDispatch* VarToDispatch(const Variant& V);
// Walks an enumerator from _NewEnum of a collection.
std::vector<Variant> DispEnumerate(IDispatch& Collection);

} // namespace kastelo
