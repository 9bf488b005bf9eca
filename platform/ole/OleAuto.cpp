/*
 * Lets objects be called by name at run time, driven by type information, and holds both ends of
 * such a call. On the object's side a name becomes a dispatch id by a search through the default
 * interface and its bases, Invoke coerces the arguments to the declared types and hands them to
 * DoInvoke, and exceptions leave as a result code with a filled TExcepInfo. On the caller's side
 * the Disp functions resolve the name, invoke, and turn a failed result back into EOleException,
 * so an error keeps its text, code and source across the call. Reference counting with a global
 * count of live objects and the text form of GUIDs complete it.
 */
#include "platform/ole/OleAuto.h"

#include <cctype>
#include <cstdio>

#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{
constexpr uint32_t kAutoObjectMarker = 0x4B415554; // identifies TAutoObject behind a pointer
// Atomic, so the total stays right even when objects are created and destroyed on different
// threads.
std::atomic<int64_t> liveObjects{0};

Variant CoerceArg(const Variant& V, TAutoType Type)
{
    switch (Type) {
    case TAutoType::Text:
        return VarAsType(V, varOleStr);
    case TAutoType::Boolean:
        return VarAsType(V, varBoolean);
    case TAutoType::Integer:
        return VarAsType(V, varInteger);
    case TAutoType::Date:
        return VarAsType(V, varDate);
    case TAutoType::Interface:
        // Nothing is converted here: empty and null pass unchanged and stand for "no object", so
        // an implementation has to expect them, while a text or a number is refused.
        if (V.VarType() != varDispatch && !V.IsEmpty() && !V.IsNull())
            throw EOleException("Type mismatch.", DISP_E_TYPEMISMATCH);
        return V;
    default:
        return V;
    }
}

void Fill(TExcepInfo* Excep, HRESULT Code, std::string Source, std::string Description)
{
    if (!Excep) return;
    Excep->Code = Code;
    Excep->Source = std::move(Source);
    Excep->Description = std::move(Description);
}
} // namespace

std::string GuidToRegString(const TOleGuid& G)
{
    char b[40];
    // The first two bytes of D4 form the fourth group and the other six the fifth. The text is
    // always 38 characters, which with the terminator fits the buffer of 40.
    std::snprintf(b, sizeof b, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", G.D1, G.D2, G.D3,
                  G.D4[0], G.D4[1], G.D4[2], G.D4[3], G.D4[4], G.D4[5], G.D4[6], G.D4[7]);
    return b;
}

// Accepts the form with or without braces and hex digits in either case. Guid is written only
// after all checks have passed, so it is unchanged when the result is false.
bool RegStringToGuid(const std::string& Text, TOleGuid& Guid)
{
    std::string t = Text;
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
    std::string hex;
    for (char c : t)
        if (c != '-') {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            hex += c;
        }
    // Dashes beyond the four required ones were skipped above and show up here as missing digits.
    // The check also keeps every substr and stoul below in range.
    if (hex.size() != 32) return false;
    auto part = [&](size_t at, size_t n) {
        return static_cast<uint32_t>(std::stoul(hex.substr(at, n), nullptr, 16));
    };
    Guid.D1 = part(0, 8);
    Guid.D2 = static_cast<uint16_t>(part(8, 4));
    Guid.D3 = static_cast<uint16_t>(part(12, 4));
    // The 16 digits before these went into D1 to D3, so byte 0 reads digits 16 and 17 and byte 7
    // reads digits 30 and 31.
    for (int i = 0; i < 8; ++i)
        Guid.D4[i] = static_cast<uint8_t>(part(16 + 2 * i, 2));
    return true;
}

// ---------------------------------------------------------------------------------------------
const TCoClassInfo* TTypeLibInfo::FindCoClass(std::string_view N) const
{
    for (auto* c : CoClasses)
        if (SameText(c->Name, N)) return c;
    return nullptr;
}

const TCoClassInfo* TTypeLibInfo::FindCoClass(const TOleGuid& Clsid) const
{
    for (auto* c : CoClasses)
        if (c->Clsid == Clsid) return c;
    return nullptr;
}

const TInterfaceInfo* TTypeLibInfo::FindInterface(std::string_view N) const
{
    for (auto* i : Interfaces)
        if (SameText(i->Name, N)) return i;
    return nullptr;
}

// The base chain counts as well, so an object whose default interface derives from another also
// answers for the inherited one.
bool InterfaceIs(const TInterfaceInfo& Info, const TOleGuid& Iid)
{
    for (const TInterfaceInfo* i = &Info; i; i = i->Base)
        if (i->Iid == Iid) return true;
    return false;
}

// Searches from the derived interface towards its bases, so a redeclared name hides the inherited
// one. The kind of member is not considered: of several members with one name, the first listed is
// returned.
const TTypeMember* FindMemberByName(const TInterfaceInfo& Info, std::string_view Name)
{
    for (const TInterfaceInfo* i = &Info; i; i = i->Base)
        for (const auto& m : i->Members)
            if (SameText(m.Name, Name)) return &m;
    return nullptr;
}

const TTypeMember* FindMemberByDispId(const TInterfaceInfo& Info, TDispId DispId, uint16_t Flags)
{
    // A put flag decides alone, whatever other flags are set: only a setter can match then, so
    // writing a property that has no setter ends in null.
    const bool put = (Flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    for (const TInterfaceInfo* i = &Info; i; i = i->Base)
        for (const auto& m : i->Members) {
            if (m.DispId != DispId) continue;
            if (put && m.Kind == TMemberKind::PropertyPut) return &m;
            if (!put && m.Kind == TMemberKind::PropertyGet && (Flags & DISPATCH_PROPERTYGET)) return &m;
            if (!put && m.Kind == TMemberKind::Method && (Flags & DISPATCH_METHOD)) return &m;
            // A method called as a property get and a property get called as a method are what
            // scripting hosts send for members without parentheses or with them.
            if (!put && m.Kind != TMemberKind::PropertyPut) return &m;
        }
    return nullptr;
}

// Lists inherited members first: for C derived from B derived from A the order is A, B, C. A
// redeclared member appears once per declaration. The pointers refer into the type information and
// are valid only as long as it is.
std::vector<const TTypeMember*> AllMembers(const TInterfaceInfo& Info)
{
    std::vector<const TInterfaceInfo*> chain;
    for (const TInterfaceInfo* i = &Info; i; i = i->Base)
        chain.insert(chain.begin(), i);
    std::vector<const TTypeMember*> out;
    for (auto* i : chain)
        for (const auto& m : i->Members)
            out.push_back(&m);
    return out;
}

// ---------------------------------------------------------------------------------------------
int64_t TCountedObject::LiveObjects() noexcept
{
    return liveObjects.load();
}

TCountedObject::TCountedObject()
{
    ++liveObjects;
}

TCountedObject::~TCountedObject()
{
    --liveObjects;
}

uint32_t TCountedObject::DoAddRef()
{
    const uint32_t n = ++refs_;
    RefAdded(n);
    return n;
}

// The hook RefReleased runs before the deletion, so it still sees a whole object even at count 0.
// The result comes from the local n because refs_ may no longer exist by then.
uint32_t TCountedObject::DoRelease()
{
    const uint32_t n = --refs_;
    RefReleased(n);
    if (n == 0) delete this;
    return n;
}

// ---------------------------------------------------------------------------------------------
TAutoObject::TAutoObject(const TCoClassInfo& CoClass, std::string LibraryName)
    : coClass_(CoClass), library_(std::move(LibraryName)), marker_(kAutoObjectMarker)
{
}

std::string TAutoObject::ProgId() const
{
    return library_ + "." + std::string(coClass_.Name);
}

TAutoObject* TAutoObject::FromDispatch(IUnknown* Unknown)
{
    if (!Unknown) return nullptr;
    // Every TAutoObject answers this query with itself; other objects answer E_NOINTERFACE.
    void* p = nullptr;
    if (Failed(Unknown->QueryInterface(IID_TAutoObject(), &p)) || !p) return nullptr;
    auto* o = static_cast<TAutoObject*>(p);
    // Gives back the reference that QueryInterface added. The returned pointer is therefore not
    // counted and is good only while the caller keeps the object alive.
    o->Release();
    return o->marker_ == kAutoObjectMarker ? o : nullptr;
}

HRESULT TAutoObject::QueryInterface(const TOleGuid& Iid, void** Object)
{
    if (!Object) return E_POINTER;
    *Object = nullptr;
    if (Iid == IID_TAutoObject()) {
        *Object = this; // read back as TAutoObject* by FromDispatch
        AddRef();
        return S_OK;
    }
    // The cast matters because a void pointer carries no type: callers read it back as an
    // interface pointer, whose address may differ from that of the whole object.
    if (Iid == IID_IUnknown || Iid == IID_IDispatch || InterfaceIs(*coClass_.DefaultInterface, Iid)) {
        *Object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// The first name is the member, the others are names of its parameters and yield their positions.
// For a member with parameters (Path, ReadOnly), the names {member, ReadOnly} give {its id, 1}. An
// unknown parameter name fails the call, but the remaining names are still resolved.
HRESULT TAutoObject::GetIDsOfNames(std::span<const std::string> Names, std::vector<TDispId>& DispIds)
{
    DispIds.assign(Names.size(), DISPID_UNKNOWN);
    if (Names.empty()) return DISP_E_UNKNOWNNAME;
    const TTypeMember* m = FindMemberByName(*coClass_.DefaultInterface, Names[0]);
    if (!m) return DISP_E_UNKNOWNNAME;
    DispIds[0] = m->DispId;
    HRESULT hr = S_OK;
    for (size_t i = 1; i < Names.size(); ++i) {
        for (size_t p = 0; p < m->Params.size(); ++p)
            if (SameText(m->Params[p].Name, Names[i])) DispIds[i] = static_cast<TDispId>(p);
        if (DispIds[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT TAutoObject::Invoke(TDispId DispId, uint16_t Flags, std::span<const Variant> Args, Variant* Result,
                            TExcepInfo* Excep)
{
    const TTypeMember* m = FindMemberByDispId(*coClass_.DefaultInterface, DispId, Flags);
    if (!m) return DISP_E_MEMBERNOTFOUND;
    // Arguments come in declaration order and none may be left out. DispPut appends the new value,
    // so a setter's Params must list that value last.
    if (Args.size() != m->Params.size()) return DISP_E_BADPARAMCOUNT;
    TComPtr<TAutoObject> self(this); // the call may release the script's last other reference
    try {
        std::vector<Variant> args;
        args.reserve(Args.size());
        // Runs inside the try block, so an argument that cannot be converted reaches the caller as
        // DISP_E_EXCEPTION with the details in Excep.
        for (size_t i = 0; i < Args.size(); ++i)
            args.push_back(CoerceArg(Args[i], m->Params[i].Type));
        Variant r = DoInvoke(*m, args);
        if (Result) *Result = std::move(r);
        return S_OK;
    } catch (const EOleException& e) {
        Fill(Excep, e.ErrorCode(), e.Source().empty() ? ProgId() : e.Source(), e.Message());
    } catch (const std::exception& e) {
        Fill(Excep, E_UNEXPECTED, ProgId(), e.what());
    }
    return DISP_E_EXCEPTION;
}

const TOleGuid& IID_TAutoObject()
{
    static constexpr TOleGuid id = {
        0x5A0B8E43, 0x7C21, 0x4F6E, {0x9D, 0x1A, 0x3B, 0x52, 0xC7, 0x08, 0xE4, 0x61}};
    return id;
}

// ---------------------------------------------------------------------------------------------
TDispId DispIdOfName(IDispatch& Object, const std::string& Name)
{
    std::vector<TDispId> ids;
    const std::string names[1] = {Name};
    if (Failed(Object.GetIDsOfNames(names, ids))) throw EOleException("Unknown name.", DISP_E_UNKNOWNNAME);
    return ids[0];
}

Variant DispInvoke(IDispatch& Object, const std::string& Name, uint16_t Flags, std::vector<Variant> Args)
{
    const TDispId id = DispIdOfName(Object, Name);
    Variant r;
    TExcepInfo e;
    const HRESULT hr = Object.Invoke(id, Flags, Args, &r, &e);
    // Must come before the general check, which would also catch this code and lose the object's
    // own text, code and source.
    if (hr == DISP_E_EXCEPTION) throw EOleException(e.Description, e.Code, e.Source);
    if (Failed(hr)) throw EOleException("Invoke failed.", hr);
    return r;
}

Variant DispGet(IDispatch& Object, const std::string& Name, std::vector<Variant> Args)
{
    // Both flags are given because the caller need not know whether the name is a property or a
    // method without side effects on the syntax.
    return DispInvoke(Object, Name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, std::move(Args));
}

void DispPut(IDispatch& Object, const std::string& Name, const Variant& Value, std::vector<Variant> Args)
{
    // The value goes after any index arguments: setting item 3 to "x" sends {3, "x"}.
    Args.push_back(Value);
    DispInvoke(Object, Name, DISPATCH_PROPERTYPUT, std::move(Args));
}

Variant DispCall(IDispatch& Object, const std::string& Name, std::vector<Variant> Args)
{
    return DispInvoke(Object, Name, DISPATCH_METHOD, std::move(Args));
}

IDispatch* VarToDispatch(const Variant& V)
{
    if (V.VarType() != varDispatch) throw EOleException("Type mismatch.", DISP_E_TYPEMISMATCH);
    // No reference is added here, so the pointer must not be used after the object has been
    // released.
    return static_cast<IDispatch*>(V.ObjectRef());
}

std::vector<Variant> DispEnumerate(IDispatch& Collection)
{
    Variant r;
    TExcepInfo e;
    HRESULT hr = Collection.Invoke(DISPID_NEWENUM, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &r, &e);
    if (hr == DISP_E_EXCEPTION) throw EOleException(e.Description, e.Code, e.Source);
    if (Failed(hr) || !r.ObjectRef()) throw EOleException("Invoke failed.", hr);
    void* p = nullptr;
    if (Failed(r.ObjectRef()->QueryInterface(IID_IEnumVARIANT, &p)) || !p)
        throw EOleException("No enumerator.", E_NOINTERFACE);
    // Adopt takes over the reference QueryInterface returned; counting it again would keep the
    // enumerator alive for good.
    auto en = TComPtr<IEnumVARIANT>::Adopt(static_cast<IEnumVARIANT*>(p));
    std::vector<Variant> out;
    for (;;) {
        Variant slot;
        uint32_t fetched = 0;
        hr = en->Next(1, &slot, &fetched);
        if (Failed(hr)) throw EOleException("Enumeration failed.", hr);
        // The end is recognised by the fetched count, since S_FALSE is not a failure code. Two
        // items take three calls of Next. If a call fails, the items read so far are dropped with
        // the exception.
        if (fetched == 0) break;
        out.push_back(std::move(slot));
    }
    return out;
}

} // namespace kastelo
