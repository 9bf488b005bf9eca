/*
 * Holds and converts tagged values as automation passes them: a type tag in vt_ and a 64-bit
 * payload that is either the scalar's bits or a pointer to text, an interface or an ArrayStore.
 * Release, CopyFrom and the moving assignment keep ownership of that payload right, so the other
 * methods build on them. Numeric conversions take one path: ToNum reduces a value to a Num, then
 * ToRangedInt, ToUInt64 or NumToDouble checks and casts it. VarAsType picks the conversion for a
 * target tag, and PutElementAt uses it to fit values to an array's element type.
 */
#include "platform/ole/Variant.h"
#include "platform/ole/Unknown.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "platform/rtl/CodePage.h"

namespace kastelo
{

// ---------------------------------------------------------------------------------------------
// Array storage: raw block for block types, Variants for varVariant and varOleStr.
struct Variant::ArrayStore {
    // Element tag without the varArray flag. VarTypeSize of it decides which store is in use:
    // non-zero means Raw, zero means Items.
    TVarType ElemType = varVariant;
    // Dimension 1 comes first. The product of the counts equals the number of stored elements, so
    // bounds and storage have to change together, as Redim does.
    std::vector<TVarArrayBound> Bounds;
    // Packed elements of VarTypeSize(ElemType) bytes with no gaps; element n starts at byte n *
    // size.
    SecureBytes Raw;
    // One Variant per element; in a varOleStr array they keep the tag varOleStr, which the
    // PutElementAt overloads ensure by converting.
    std::vector<Variant, WipeAllocator<Variant>> Items;
};

namespace
{

constexpr const char* kBadIndex = "Variant or safe array index out of bounds";
constexpr const char* kArrayCreate = "Error creating variant or safe array";
constexpr const char* kNotArray = "Variant is not an array";

// Text blocks: a size_t length followed by the units.
template <class C> C* AllocText(std::size_t Length)
{
    // Empty text is stored as a null pointer, so TextLength, FreeText and the views have to accept
    // null.
    if (Length == 0) return nullptr;
    if (Length > kVarMaxTextLength) throw EVariantError("Text too long for a variant");
    // No terminating zero is stored; the length prefix alone marks the end. With an 8-byte size_t,
    // three char16_t take 8 + 6 = 14 bytes.
    void* block = ::operator new(sizeof(std::size_t) + Length * sizeof(C));
    *static_cast<std::size_t*>(block) = Length;
    // The caller gets the address of the first unit, just past the prefix. Such a pointer must go
    // back through FreeText, which steps back to the real start of the block.
    return reinterpret_cast<C*>(static_cast<std::size_t*>(block) + 1);
}

template <class C> std::size_t TextLength(const C* Text)
{
    // Valid just for pointers from AllocText, since it reads the size_t stored right before the
    // text.
    return Text ? *(reinterpret_cast<const std::size_t*>(Text) - 1) : 0;
}

template <class C> void FreeText(C* Text) noexcept
{
    if (!Text) return;
    std::size_t* block = reinterpret_cast<std::size_t*>(Text) - 1;
    // The size is rebuilt from the prefix with the same formula as in AllocText; if one changes,
    // the other must follow, or the wrong number of bytes is wiped.
    WipeAndFree(block, sizeof(std::size_t) + *block * sizeof(C));
}

bool IsBlockType(TVarType t)
{
    // Tags carrying the varArray flag have size 0 as well, so an array is not a block type.
    return VarTypeSize(t) > 0;
}

bool IsValidElementType(TVarType t)
{
    // Interfaces, varString, varEmpty and varNull are refused as element types; a varVariant array
    // can still hold such values.
    return IsBlockType(t) || t == varVariant || t == varOleStr;
}

[[noreturn]] void RaiseCast(TVarType From, TVarType To)
{
    throw EVariantTypeCastError("Could not convert variant of type (" + VarTypeAsText(From) +
                                ") into type (" + VarTypeAsText(To) + ")");
}
[[noreturn]] void RaiseOverflow(TVarType From, TVarType To)
{
    throw EVariantOverflowError("Overflow while converting variant of type (" + VarTypeAsText(From) +
                                ") into type (" + VarTypeAsText(To) + ")");
}

template <class T> T Bits(uint64_t b)
{
    T v;
    // Takes the first sizeof(T) bytes of the payload, which are its low bits on a little-endian
    // machine. The copy avoids reading the integer through a pointer of another type.
    std::memcpy(&v, &b, sizeof(T));
    return v;
}

// Round half to even, as OLE does when a float becomes an integer.
double BankersRound(double v)
{
    // Relies on the default floating-point rounding mode: 2.5 gives 2 and 3.5 gives 4.
    return std::nearbyint(v);
}

// Intermediate numeric form of a scalar.
struct Num {
    // The kind tells which field counts: i for kSigned, u for kUnsigned, d for kFloat. kCurrency
    // also uses i, counted in ten-thousandths, so 1.5 is held as 15000.
    enum Kind { kSigned, kUnsigned, kFloat, kCurrency } kind;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
};

// Handles scalars alone and returns false for text, Null, errors, interfaces and arrays, leaving
// the caller to parse or raise. Empty counts as 0.
bool NumericOf(const Variant& V, Num& n)
{
    // RawBits throws for arrays and for tags without a block size, so those get 0 here and are
    // sorted out by the switch.
    uint64_t b = V.IsArray() ? 0 : (VarTypeSize(V.VarType()) ? V.RawBits() : 0);
    switch (V.VarType()) {
    case varEmpty:
        n = {Num::kSigned, 0, 0, 0};
        return true;
    case varSmallint:
        n = {Num::kSigned, Bits<int16_t>(b), 0, 0};
        return true;
    case varInteger:
        n = {Num::kSigned, Bits<int32_t>(b), 0, 0};
        return true;
    case varShortInt:
        n = {Num::kSigned, Bits<int8_t>(b), 0, 0};
        return true;
    case varInt64:
        n = {Num::kSigned, Bits<int64_t>(b), 0, 0};
        return true;
    case varByte:
        n = {Num::kSigned, Bits<uint8_t>(b), 0, 0};
        return true;
    case varWord:
        n = {Num::kSigned, Bits<uint16_t>(b), 0, 0};
        return true;
    case varLongWord:
        n = {Num::kSigned, Bits<uint32_t>(b), 0, 0};
        return true;
    case varUInt64:
        // Kept unsigned because values above the int64_t maximum would turn negative in i. The
        // narrower unsigned types fit into i without loss.
        n = {Num::kUnsigned, 0, Bits<uint64_t>(b), 0};
        return true;
    case varBoolean:
        // True becomes -1, the automation convention, whatever non-zero bits are stored.
        // Converting a true Boolean to varInteger therefore gives -1, and to varByte it overflows.
        n = {Num::kSigned, Bits<int16_t>(b) != 0 ? -1 : 0, 0, 0};
        return true;
    case varSingle:
        n = {Num::kFloat, 0, 0, Bits<float>(b)};
        return true;
    case varDouble:
    case varDate:
        n = {Num::kFloat, 0, 0, Bits<double>(b)};
        return true;
    case varCurrency:
        n = {Num::kCurrency, Bits<int64_t>(b), 0, 0};
        return true;
    default:
        return false;
    }
}

// Text parsed as a number: integer if it is one, else a float.
bool NumericOfText(const std::string& s, Num& n)
{
    int64_t i;
    // Integers are tried before floats so that large whole numbers keep all their digits; a double
    // is exact for whole numbers just up to 2^53.
    if (TryStrToInt64(s, i)) {
        n = {Num::kSigned, i, 0, 0};
        return true;
    }
    uint64_t u;
    // Reached by whole numbers beyond int64_t, such as 18446744073709551615.
    if (TryStrToUInt64(s, u)) {
        n = {Num::kUnsigned, 0, u, 0};
        return true;
    }
    double d;
    if (TryStrToFloat(s, d)) {
        n = {Num::kFloat, 0, 0, d};
        return true;
    }
    std::string t = Trim(s);
    // The words take the same numbers as a varBoolean, -1 and 0, so the text True compares equal
    // to a true Boolean.
    if (SameText(t, "True")) {
        n = {Num::kSigned, -1, 0, 0};
        return true;
    }
    if (SameText(t, "False")) {
        n = {Num::kSigned, 0, 0, 0};
        return true;
    }
    return false;
}

// Common entry of the numeric conversions: scalars first, then text by parsing. Null, interfaces,
// errors and unparsable text end in a cast error naming the source type and Target.
Num ToNum(const Variant& V, TVarType Target)
{
    Num n{};
    if (V.IsArray()) RaiseCast(V.VarType(), Target);
    if (NumericOf(V, n)) return n;
    if (V.VarType() == varOleStr || V.VarType() == varString) {
        if (NumericOfText(V.AsString(), n)) return n;
    }
    RaiseCast(V.VarType(), Target);
}

// Integer in [Min, Max] from any numeric form.
int64_t ToRangedInt(const Variant& V, TVarType Target, int64_t Min, int64_t Max)
{
    Num n = ToNum(V, Target);
    switch (n.kind) {
    case Num::kSigned:
        // Target serves just for the error message; the range comes from Min and Max, which the
        // caller must match to the type it casts to.
        if (n.i < Min || n.i > Max) RaiseOverflow(V.VarType(), Target);
        return n.i;
    case Num::kUnsigned:
        // The comparison is made unsigned, so Max must not be negative; the callers here pass the
        // maximum of an integer type.
        if (n.u > static_cast<uint64_t>(Max)) RaiseOverflow(V.VarType(), Target);
        return static_cast<int64_t>(n.u);
    case Num::kFloat: {
        double r = BankersRound(n.d);
        // Max + 1 is excluded rather than Max included because the int64_t maximum has no exact
        // double: it rounds to 2^63, which must be refused before the cast. Rounding comes first,
        // so 255.4 fits a byte as 255 while 255.5 becomes 256 and overflows. NaN and infinities
        // fail isfinite.
        if (!std::isfinite(r) || r < static_cast<double>(Min) || r >= static_cast<double>(Max) + 1.0)
            RaiseOverflow(V.VarType(), Target);
        return static_cast<int64_t>(r);
    }
    case Num::kCurrency: {
        // Round half to even at the decimal point.
        int64_t q = n.i / 10000, r = n.i % 10000;
        // The remainder carries the sign of the amount, hence the two branches. 2.5 is 25000: q =
        // 2, r = 5000, q is even and stays 2. 3.5 gives q = 3, odd, so 4. -3.5 gives q = -3, r =
        // -5000 and ends at -4.
        if (r > 5000 || (r == 5000 && (q & 1)))
            ++q;
        else if (r < -5000 || (r == -5000 && (q & 1)))
            --q;
        if (q < Min || q > Max) RaiseOverflow(V.VarType(), Target);
        return q;
    }
    }
    RaiseCast(V.VarType(), Target);
}

// Separate from ToRangedInt because the upper half of the uint64_t range cannot be returned as
// int64_t.
uint64_t ToUInt64(const Variant& V)
{
    Num n = ToNum(V, varUInt64);
    switch (n.kind) {
    case Num::kSigned:
        if (n.i < 0) RaiseOverflow(V.VarType(), varUInt64);
        return static_cast<uint64_t>(n.i);
    case Num::kUnsigned:
        return n.u;
    case Num::kFloat: {
        double r = BankersRound(n.d);
        // The limit is 2^64, the first double too large for uint64_t; casting it or a negative
        // value would be undefined.
        if (!std::isfinite(r) || r < 0 || r >= 1.8446744073709552e19) RaiseOverflow(V.VarType(), varUInt64);
        return static_cast<uint64_t>(r);
    }
    case Num::kCurrency:
        if (n.i < 0) RaiseOverflow(V.VarType(), varUInt64);
        // A currency amount is at most the int64_t maximum divided by 10000, so the signed path
        // loses nothing and supplies the half-to-even rounding.
        return static_cast<uint64_t>(ToRangedInt(V, varUInt64, 0, std::numeric_limits<int64_t>::max()));
    }
    RaiseCast(V.VarType(), varUInt64);
}

double NumToDouble(const Num& n)
{
    switch (n.kind) {
    case Num::kSigned:
        return static_cast<double>(n.i);
    case Num::kUnsigned:
        return static_cast<double>(n.u);
    case Num::kFloat:
        return n.d;
    case Num::kCurrency:
        // Undoes the scaling by 10000: 15000 becomes 1.5.
        return static_cast<double>(n.i) / 10000.0;
    }
    return 0;
}

std::string DateText(TDateTime d)
{
    double day = std::trunc(d);
    // A value with no whole day but a fraction is shown as a time alone: 0.25 prints six o'clock
    // without a date. Exactly 0 goes to DateTimeToStr.
    if (day == 0 && d != 0) return TimeToStr(d);
    return DateTimeToStr(d);
}

} // namespace

// ---------------------------------------------------------------------------------------------
std::size_t VarTypeSize(TVarType Type) noexcept
{
    // Size 0 doubles as the mark for values without a raw form: Empty, Null, text, interfaces,
    // varVariant and arrays. Adding a tag here also makes it valid for FromRaw, RawBits and raw
    // array storage.
    switch (Type) {
    case varSmallint:
    case varBoolean:
    case varWord:
        return 2;
    case varInteger:
    case varSingle:
    case varError:
    case varLongWord:
        return 4;
    case varDouble:
    case varCurrency:
    case varDate:
    case varInt64:
    case varUInt64:
        return 8;
    case varShortInt:
    case varByte:
        return 1;
    default:
        return 0;
    }
}

std::string VarTypeAsText(TVarType Type)
{
    // The flag and the base tag are named apart, so varArray with varByte reads as Array Byte.
    std::string prefix = (Type & varArray) ? "Array " : "";
    TVarType base = Type & varTypeMask;
    const char* name = nullptr;
    switch (base) {
    case varEmpty:
        name = "Empty";
        break;
    case varNull:
        name = "Null";
        break;
    case varSmallint:
        name = "Smallint";
        break;
    case varInteger:
        name = "Integer";
        break;
    case varSingle:
        name = "Single";
        break;
    case varDouble:
        name = "Double";
        break;
    case varCurrency:
        name = "Currency";
        break;
    case varDate:
        name = "Date";
        break;
    case varOleStr:
        name = "OleStr";
        break;
    case varDispatch:
        name = "Dispatch";
        break;
    case varError:
        name = "Error";
        break;
    case varBoolean:
        name = "Boolean";
        break;
    case varVariant:
        name = "Variant";
        break;
    case varUnknown:
        name = "Unknown";
        break;
    case varShortInt:
        name = "ShortInt";
        break;
    case varByte:
        name = "Byte";
        break;
    case varWord:
        name = "Word";
        break;
    case varLongWord:
        name = "LongWord";
        break;
    case varInt64:
        name = "Int64";
        break;
    case varUInt64:
        name = "UInt64";
        break;
    case varString:
        name = "String";
        break;
    default:
        // Tags without a name appear as a dollar sign and four hex digits, which keeps error
        // messages usable for them.
        return prefix + "$" + IntToHex(base, 4);
    }
    return prefix + name;
}

// ---------------------------------------------------------------------------------------------
Variant::Variant(const Variant& Other) : vt_(varEmpty), bits_(0)
{
    CopyFrom(Other);
}

Variant& Variant::operator=(const Variant& Other)
{
    if (this != &Other) {
        // The copy is made before the old content is released. This lets a value be replaced by an
        // element of its own array, and leaves it unchanged if copying throws.
        Variant copy(Other);
        *this = std::move(copy);
    }
    return *this;
}

Variant& Variant::operator=(Variant&& Other) noexcept
{
    if (this != &Other) {
        Release();
        vt_ = Other.vt_;
        // Copying bits_ alone carries over pointers too, as they share its storage. Other is then
        // set to Empty so that the payload has one owner and is freed once.
        bits_ = Other.bits_;
        Other.vt_ = varEmpty;
        Other.bits_ = 0;
    }
    return *this;
}

// Frees what the tag says is owned and leaves the value Empty. Code that overwrites the payload of
// a non-empty Variant has to call this first, or text, arrays and references leak.
void Variant::Release() noexcept
{
    if (vt_ & varArray) {
        delete array_; // its storage wipes itself: raw bytes and every element
    } else if (vt_ == varOleStr) {
        FreeText(text16_);
    } else if (vt_ == varString) {
        FreeText(text8_);
    } else if ((vt_ == varDispatch || vt_ == varUnknown) && unk_) {
        IUnknown* u = unk_;
        // The value is made Empty before the call so that a re-entrant use sees no pointer to an
        // object that may be gone.
        vt_ = varEmpty;
        bits_ = 0;
        u->Release(); // last: the object's release may reach this Variant again
    }
    vt_ = varEmpty;
    bits_ = 0;
}

void Variant::Clear() noexcept
{
    Release();
}

// Expects this value to be Empty, as in the copy constructor: the array, interface and scalar
// branches overwrite the payload without releasing it. Arrays and texts are duplicated, interfaces
// share the object.
void Variant::CopyFrom(const Variant& Other)
{
    if (Other.vt_ & varArray) {
        // Nothing is changed until the copy exists, so an exception leaves this value Empty.
        auto* a = new ArrayStore(*Other.array_);
        array_ = a;
        vt_ = Other.vt_;
    } else if (Other.vt_ == varOleStr) {
        SetText16(Other.OleStrView());
    } else if (Other.vt_ == varString) {
        SetText8(Other.AnsiView());
    } else if (Other.vt_ == varDispatch || Other.vt_ == varUnknown) {
        // Counts the reference that Release gives back later; a null interface is a legal value
        // and keeps its tag.
        if (Other.unk_) Other.unk_->AddRef();
        vt_ = Other.vt_;
        unk_ = Other.unk_;
    } else {
        vt_ = Other.vt_;
        bits_ = Other.bits_;
    }
}

void Variant::SetText16(std::u16string_view Text)
{
    // The new block is filled before Release, so Text may point into this value's own text, and a
    // failed allocation leaves the old content in place.
    char16_t* p = AllocText<char16_t>(Text.size());
    if (p) std::memcpy(p, Text.data(), Text.size() * sizeof(char16_t));
    Release();
    vt_ = varOleStr;
    text16_ = p;
}

void Variant::SetText8(std::string_view Bytes)
{
    char* p = AllocText<char>(Bytes.size());
    if (p) std::memcpy(p, Bytes.data(), Bytes.size());
    Release();
    vt_ = varString;
    text8_ = p;
}

Variant::Variant(const char* Utf8) : vt_(varEmpty), bits_(0)
{
    // A null pointer is taken as empty text. The wide form is a temporary beside the stored text,
    // so it is wiped once SetText16 has copied it.
    std::u16string w = Utf8ToUtf16(Utf8 ? std::string_view(Utf8) : std::string_view());
    SetText16(w);
    WipeString(w);
}
Variant::Variant(const std::string& Utf8) : Variant(std::string_view(Utf8)) {}
Variant::Variant(std::string_view Utf8) : vt_(varEmpty), bits_(0)
{
    std::u16string w = Utf8ToUtf16(Utf8);
    SetText16(w);
    WipeString(w);
}
Variant::Variant(const char16_t* Text) : vt_(varEmpty), bits_(0)
{
    SetText16(Text ? std::u16string_view(Text) : std::u16string_view());
}
Variant::Variant(const std::u16string& Text) : vt_(varEmpty), bits_(0)
{
    SetText16(Text);
}
Variant::Variant(std::u16string_view Text) : vt_(varEmpty), bits_(0)
{
    SetText16(Text);
}

// Adds a reference of its own; the caller keeps the one it had and still has to release it. Null
// gives a varDispatch value without an object.
Variant Variant::FromDispatch(IUnknown* Dispatch)
{
    Variant v;
    if (Dispatch) Dispatch->AddRef();
    v.vt_ = varDispatch;
    v.unk_ = Dispatch;
    return v;
}

Variant Variant::FromUnknown(IUnknown* Unknown)
{
    Variant v;
    if (Unknown) Unknown->AddRef();
    v.vt_ = varUnknown;
    v.unk_ = Unknown;
    return v;
}

Variant Variant::Null() noexcept
{
    Variant v;
    v.vt_ = varNull;
    return v;
}

Variant Variant::FromDate(TDateTime Value) noexcept
{
    Variant v(Value);
    // The constructor stores the number's bits and just the tag is changed, which works because a
    // date is held as a double.
    v.vt_ = varDate;
    return v;
}

Variant Variant::FromError(int32_t Code) noexcept
{
    Variant v(Code);
    v.vt_ = varError;
    return v;
}

Variant Variant::FromWide(std::u16string_view Text)
{
    return Variant(Text);
}

Variant Variant::FromAnsi(std::string_view Bytes)
{
    Variant v;
    v.SetText8(Bytes);
    return v;
}

Variant Variant::OleStrOfLength(std::size_t Length)
{
    Variant v;
    // The text is zero-filled for the caller to write through OleStrData. With length 0 the
    // pointer stays null and the value is a valid empty text.
    v.text16_ = AllocText<char16_t>(Length);
    v.vt_ = varOleStr;
    if (Length) std::memset(v.text16_, 0, Length * sizeof(char16_t));
    return v;
}

Variant Variant::AnsiOfLength(std::size_t Length)
{
    Variant v;
    v.text8_ = AllocText<char>(Length);
    v.vt_ = varString;
    if (Length) std::memset(v.text8_, 0, Length);
    return v;
}

Variant Variant::FromRaw(TVarType Type, uint64_t Bits)
{
    std::size_t size = VarTypeSize(Type);
    if (size == 0) throw EVariantError("Not a block variant type: " + VarTypeAsText(Type));
    Variant v;
    v.vt_ = Type;
    // Bits beyond the type's size are cleared because operator== compares the whole payload:
    // varByte with 0x1FF is stored as 0xFF. Size 8 is kept apart since a shift by 64 is undefined.
    v.bits_ = size == 8 ? Bits : (Bits & ((uint64_t{1} << (size * 8)) - 1));
    return v;
}

uint64_t Variant::RawBits() const
{
    if (IsArray() || VarTypeSize(vt_) == 0)
        throw EVariantTypeCastError("Variant of type (" + VarTypeAsText(vt_) + ") has no raw value");
    return bits_;
}

std::u16string_view Variant::OleStrView() const
{
    if (vt_ != varOleStr) RaiseCast(vt_, varOleStr);
    // The view points into this Variant and ends when its content is replaced, moved or released.
    // Null text yields an empty view with a non-null pointer.
    return std::u16string_view(text16_ ? text16_ : u"", TextLength(text16_));
}

std::string_view Variant::AnsiView() const
{
    if (vt_ != varString) RaiseCast(vt_, varString);
    return std::string_view(text8_ ? text8_ : "", TextLength(text8_));
}

char16_t* Variant::OleStrData()
{
    if (vt_ != varOleStr) RaiseCast(vt_, varOleStr);
    // Null for empty text, unlike OleStrView. Writing must stay within the length of the view, as
    // there is no terminator behind it.
    return text16_;
}

char* Variant::AnsiData()
{
    if (vt_ != varString) RaiseCast(vt_, varString);
    return text8_;
}

std::string Variant::AsString() const
{
    return VarToStr(*this);
}
std::u16string Variant::AsWideString() const
{
    return VarToWideStr(*this);
}
int32_t Variant::AsInteger() const
{
    return VarToInt(*this);
}
int64_t Variant::AsInt64() const
{
    return VarToInt64(*this);
}
double Variant::AsDouble() const
{
    return VarToDouble(*this);
}
bool Variant::AsBoolean() const
{
    return VarToBool(*this);
}
TDateTime Variant::AsDate() const
{
    return VarToDateTime(*this);
}
Currency Variant::AsCurrency() const
{
    return VarToCurrency(*this);
}

// ---------------------------------------------------------------------------------------------
Variant::ArrayStore& Variant::Store()
{
    // Guards the array methods: past this check array_ may be followed, because the tag gets the
    // varArray flag only where a store has been attached.
    if (!IsArray()) throw EVariantNotAnArrayError(kNotArray);
    return *array_;
}
const Variant::ArrayStore& Variant::Store() const
{
    if (!IsArray()) throw EVariantNotAnArrayError(kNotArray);
    return *array_;
}

int Variant::DimCount() const
{
    return static_cast<int>(Store().Bounds.size());
}
const std::vector<TVarArrayBound>& Variant::Bounds() const
{
    return Store().Bounds;
}

int32_t Variant::LowBound(int Dim) const
{
    const ArrayStore& s = Store();
    // Dimensions are counted from 1, the Bounds vector from 0.
    if (Dim < 1 || Dim > static_cast<int>(s.Bounds.size())) throw EVariantBadIndexError(kBadIndex);
    return s.Bounds[static_cast<std::size_t>(Dim - 1)].LowBound;
}

int32_t Variant::HighBound(int Dim) const
{
    const ArrayStore& s = Store();
    if (Dim < 1 || Dim > static_cast<int>(s.Bounds.size())) throw EVariantBadIndexError(kBadIndex);
    const TVarArrayBound& b = s.Bounds[static_cast<std::size_t>(Dim - 1)];
    // Computed in 64 bits because adding the signed low bound and the unsigned count in 32 bits
    // would wrap. A dimension with low bound 0 and no elements has the high bound -1.
    return static_cast<int32_t>(static_cast<int64_t>(b.LowBound) + b.ElementCount - 1);
}

TVarType Variant::ElementType() const
{
    return Store().ElemType;
}

std::size_t Variant::ElementCount() const
{
    const ArrayStore& s = Store();
    std::size_t size = VarTypeSize(s.ElemType);
    // Derived from the storage, not from the bounds, so the checks in GetElementAt and
    // PutElementAt match the memory that is really there.
    return size ? s.Raw.size() / size : s.Items.size();
}

// Maps one index per dimension to a position with the first index running fastest. With zero-based
// counts 3 and 4, the indices (2, 1) give 2 * 1 + 1 * 3 = 5.
std::size_t Variant::LinearIndex(std::span<const int32_t> Indices) const
{
    const ArrayStore& s = Store();
    if (Indices.size() != s.Bounds.size()) throw EVariantBadIndexError(kBadIndex);
    std::size_t linear = 0, stride = 1;
    for (std::size_t k = 0; k < Indices.size(); ++k) {
        const TVarArrayBound& b = s.Bounds[k];
        // The difference needs 64 bits: a large index minus a negative low bound does not fit into
        // 32.
        int64_t off = static_cast<int64_t>(Indices[k]) - b.LowBound;
        if (off < 0 || off >= static_cast<int64_t>(b.ElementCount)) throw EVariantBadIndexError(kBadIndex);
        linear += static_cast<std::size_t>(off) * stride;
        stride *= b.ElementCount;
    }
    return linear;
}

Variant Variant::GetElement(std::span<const int32_t> Indices) const
{
    return GetElementAt(LinearIndex(Indices));
}

void Variant::PutElement(std::span<const int32_t> Indices, const Variant& Value)
{
    PutElementAt(LinearIndex(Indices), Value);
}

Variant Variant::GetElementAt(std::size_t Linear) const
{
    const ArrayStore& s = Store();
    if (Linear >= ElementCount()) throw EVariantBadIndexError(kBadIndex);
    std::size_t size = VarTypeSize(s.ElemType);
    if (size == 0) return s.Items[Linear];
    uint64_t b = 0;
    // Puts the element's bytes at the start of b, its low bits on a little-endian machine, where
    // FromRaw expects them. PutElementAt relies on the same layout in reverse.
    std::memcpy(&b, s.Raw.data() + Linear * size, size);
    return FromRaw(s.ElemType, b);
}

void Variant::PutElementAt(std::size_t Linear, const Variant& Value)
{
    ArrayStore& s = Store();
    if (Linear >= ElementCount()) throw EVariantBadIndexError(kBadIndex);
    std::size_t size = VarTypeSize(s.ElemType);
    if (size) {
        // Conversion happens before the storage is touched, so a cast or overflow error leaves the
        // element as it was. Storing 300 in a varByte array raises the overflow error.
        Variant c = Value.VarType() == s.ElemType ? Value : VarAsType(Value, s.ElemType);
        std::memcpy(s.Raw.data() + Linear * size, &c.bits_, size);
        return;
    }
    if (s.ElemType == varOleStr && Value.VarType() != varOleStr) {
        s.Items[Linear] = VarAsType(Value, varOleStr);
        return;
    }
    // Elements of a varVariant array take the value with its own tag, nested arrays included.
    s.Items[Linear] = Value;
}

void Variant::PutElementAt(std::size_t Linear, Variant&& Value)
{
    ArrayStore& s = Store();
    // Moves the value when no conversion is needed, which spares a copy of text or arrays. Block
    // elements and values to be converted go through the copying overload, and then Value stays
    // intact.
    if (VarTypeSize(s.ElemType) == 0 && (s.ElemType == varVariant || Value.VarType() == varOleStr)) {
        if (Linear >= s.Items.size()) throw EVariantBadIndexError(kBadIndex);
        s.Items[Linear] = std::move(Value);
        return;
    }
    PutElementAt(Linear, static_cast<const Variant&>(Value));
}

// Gives direct access to the stored element, so it can be changed in place without copying. The
// reference lasts until Redim resizes the array or its Variant is released.
Variant& Variant::VariantElementAt(std::size_t Linear)
{
    ArrayStore& s = Store();
    if (s.ElemType != varVariant) RaiseCast(vt_, varArray | varVariant);
    if (Linear >= s.Items.size()) throw EVariantBadIndexError(kBadIndex);
    return s.Items[Linear];
}

const Variant& Variant::VariantElementAt(std::size_t Linear) const
{
    const ArrayStore& s = Store();
    if (s.ElemType != varVariant) RaiseCast(vt_, varArray | varVariant);
    if (Linear >= s.Items.size()) throw EVariantBadIndexError(kBadIndex);
    return s.Items[Linear];
}

std::span<uint8_t> Variant::ArrayData()
{
    ArrayStore& s = Store();
    // Text and Variant elements have no flat byte form, so they are refused here; the bytes of the
    // other types come in LinearIndex order.
    if (VarTypeSize(s.ElemType) == 0) RaiseCast(vt_, varArray | varByte);
    return std::span<uint8_t>(s.Raw.data(), s.Raw.size());
}

std::span<const uint8_t> Variant::ArrayData() const
{
    const ArrayStore& s = Store();
    if (VarTypeSize(s.ElemType) == 0) RaiseCast(vt_, varArray | varByte);
    return std::span<const uint8_t>(s.Raw.data(), s.Raw.size());
}

// Changes the last dimension alone. Since that index runs slowest, the position of a remaining
// element does not depend on its count: growing 3 by 4 to 3 by 6 adds positions 12 to 17 behind
// the old ones.
void Variant::Redim(int32_t NewHighBound)
{
    ArrayStore& s = Store();
    TVarArrayBound& last = s.Bounds.back();
    int64_t count = static_cast<int64_t>(NewHighBound) - last.LowBound + 1;
    // A high bound one below the low bound is allowed and empties the array; anything lower is an
    // error.
    if (count < 0) throw EVariantArrayCreateError(kArrayCreate);
    uint64_t others = 1;
    for (std::size_t k = 0; k + 1 < s.Bounds.size(); ++k)
        others *= s.Bounds[k].ElementCount;
    std::size_t size = VarTypeSize(s.ElemType);
    uint64_t elemSize = size ? size : 16;
    // Dividing the limit instead of multiplying the counts keeps the test itself from overflowing;
    // count is checked for zero first because it is a divisor. Items are charged 16 bytes each, as
    // at creation.
    if (count != 0 && others > kVarArrayMaxBytes / elemSize / static_cast<uint64_t>(count))
        throw EVariantArrayCreateError(kArrayCreate);
    std::size_t total = static_cast<std::size_t>(others * static_cast<uint64_t>(count));
    if (size) {
        SecureResize(s.Raw, total * size);
    } else if (total < s.Items.size()) {
        s.Items.erase(s.Items.begin() + static_cast<std::ptrdiff_t>(total), s.Items.end());
    } else {
        // New string elements need the varOleStr tag, which a default Variant lacks.
        s.Items.resize(total, s.ElemType == varOleStr ? Variant(u"") : Variant());
    }
    // Updated last, so that a failed allocation above leaves the bounds describing the old
    // storage.
    last.ElementCount = static_cast<uint32_t>(count);
}

bool operator==(const Variant& A, const Variant& B)
{
    if (A.vt_ != B.vt_) return false;
    if (A.IsArray()) {
        const Variant::ArrayStore& a = *A.array_;
        const Variant::ArrayStore& b = *B.array_;
        return a.ElemType == b.ElemType && a.Bounds == b.Bounds && a.Raw == b.Raw && a.Items == b.Items;
    }
    if (A.vt_ == varOleStr) return A.OleStrView() == B.OleStrView();
    if (A.vt_ == varString) return A.AnsiView() == B.AnsiView();
    return A.bits_ == B.bits_;
}

// ---------------------------------------------------------------------------------------------
Variant VarArrayCreateBounds(const std::vector<TVarArrayBound>& Bounds, TVarType ElementType)
{
    if (Bounds.empty() || Bounds.size() > static_cast<std::size_t>(kVarArrayMaxDims) ||
        !IsValidElementType(ElementType))
        throw EVariantArrayCreateError(kArrayCreate);
    std::size_t size = VarTypeSize(ElementType);
    uint64_t elemSize = size ? size : 16;
    uint64_t total = 1;
    for (const TVarArrayBound& b : Bounds) {
        // The highest index has to fit into int32_t because the index methods work with that type.
        // A count of 0 is allowed.
        if (static_cast<int64_t>(b.LowBound) + b.ElementCount - 1 > std::numeric_limits<int32_t>::max())
            throw EVariantArrayCreateError(kArrayCreate);
        // Tested before the multiplication so that the product cannot wrap to a small number and
        // pass. A dimension of 0 makes the total 0 and the array empty.
        if (b.ElementCount != 0 && total > kVarArrayMaxBytes / b.ElementCount)
            throw EVariantArrayCreateError(kArrayCreate);
        total *= b.ElementCount;
    }
    if (total > kVarArrayMaxBytes / elemSize) throw EVariantArrayCreateError(kArrayCreate);
    // The unique_ptr frees the store if filling it throws; ownership passes to the Variant after
    // that.
    auto store = std::make_unique<Variant::ArrayStore>();
    store->ElemType = ElementType;
    store->Bounds = Bounds;
    if (size)
        store->Raw.assign(static_cast<std::size_t>(total * size), 0);
    else
        store->Items.resize(static_cast<std::size_t>(total),
                            ElementType == varOleStr ? Variant(u"") : Variant());
    Variant v;
    v.array_ = store.release();
    v.vt_ = varArray | ElementType;
    return v;
}

// Builds the array from existing bytes, which must be packed in LinearIndex order. Just block
// types are accepted, as text and Variants cannot be taken over as bytes.
Variant VarArrayCreateFromBlock(const std::vector<TVarArrayBound>& Bounds, TVarType ElementType,
                                std::span<const uint8_t> Data)
{
    const std::size_t size = VarTypeSize(ElementType);
    if (Bounds.empty() || Bounds.size() > static_cast<std::size_t>(kVarArrayMaxDims) || size == 0)
        throw EVariantArrayCreateError(kArrayCreate);
    uint64_t total = 1;
    for (const TVarArrayBound& b : Bounds) {
        if (static_cast<int64_t>(b.LowBound) + b.ElementCount - 1 > std::numeric_limits<int32_t>::max())
            throw EVariantArrayCreateError(kArrayCreate);
        if (b.ElementCount != 0 && total > kVarArrayMaxBytes / b.ElementCount)
            throw EVariantArrayCreateError(kArrayCreate);
        total *= b.ElementCount;
    }
    // The data must match the bounds exactly: 2 by 3 elements of varInteger need 24 bytes, no more
    // and no fewer.
    if (total > kVarArrayMaxBytes / size || total * size != Data.size())
        throw EVariantArrayCreateError(kArrayCreate);
    auto store = std::make_unique<Variant::ArrayStore>();
    store->ElemType = ElementType;
    store->Bounds = Bounds;
    store->Raw.assign(Data.data(), Data.data() + Data.size());
    Variant v;
    v.array_ = store.release();
    v.vt_ = varArray | ElementType;
    return v;
}

Variant VarArrayCreate(std::span<const int32_t> LowHighPairs, TVarType ElementType)
{
    if (LowHighPairs.empty() || LowHighPairs.size() % 2 != 0) throw EVariantArrayCreateError(kArrayCreate);
    std::vector<TVarArrayBound> bounds;
    for (std::size_t i = 0; i < LowHighPairs.size(); i += 2) {
        // Both bounds are inclusive: the pair 0, 9 makes ten elements, 0, -1 makes none, and 5, 3
        // gives -1 and is refused.
        int64_t count = static_cast<int64_t>(LowHighPairs[i + 1]) - LowHighPairs[i] + 1;
        if (count < 0) throw EVariantArrayCreateError(kArrayCreate);
        bounds.push_back(TVarArrayBound{static_cast<uint32_t>(count), LowHighPairs[i]});
    }
    return VarArrayCreateBounds(bounds, ElementType);
}

Variant VarArrayCreate(std::initializer_list<int32_t> LowHighPairs, TVarType ElementType)
{
    return VarArrayCreate(std::span<const int32_t>(LowHighPairs.begin(), LowHighPairs.size()), ElementType);
}

Variant VarArrayOf(std::vector<Variant> Values)
{
    // Checked before the size is narrowed to uint32_t, with the same 16 bytes per element that
    // VarArrayCreateBounds charges.
    if (Values.size() > kVarArrayMaxBytes / 16) throw EVariantArrayCreateError(kArrayCreate);
    Variant a = VarArrayCreateBounds({TVarArrayBound{static_cast<uint32_t>(Values.size()), 0}}, varVariant);
    for (std::size_t i = 0; i < Values.size(); ++i)
        a.VariantElementAt(i) = std::move(Values[i]);
    for (Variant& v : Values)
        v.Clear();
    return a;
}

Variant VarArrayOf(std::initializer_list<Variant> Values)
{
    Variant a = VarArrayCreateBounds({TVarArrayBound{static_cast<uint32_t>(Values.size()), 0}}, varVariant);
    std::size_t i = 0;
    // Elements of an initializer list are const, so they are copied here, while the vector
    // overload can move them.
    for (const Variant& v : Values)
        a.VariantElementAt(i++) = v;
    return a;
}

Variant VarByteArrayOf(std::span<const uint8_t> Bytes)
{
    if (Bytes.size() > kVarArrayMaxBytes) throw EVariantArrayCreateError(kArrayCreate);
    // The storage made from the bytes (not set to zero first).
    return VarArrayCreateFromBlock({TVarArrayBound{static_cast<uint32_t>(Bytes.size()), 0}}, varByte, Bytes);
}

Variant VarByteArrayOf(std::string_view Bytes)
{
    return VarByteArrayOf(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size()));
}

// Accepts a one-dimensional varByte array and nothing else. The span points into V, so V must
// outlive it and not be resized meanwhile; VarToBytes makes an independent copy.
std::span<const uint8_t> VarArrayBytes(const Variant& V)
{
    if (V.VarType() != (varArray | varByte) || V.DimCount() != 1) RaiseCast(V.VarType(), varArray | varByte);
    return V.ArrayData();
}

SecureBytes VarToBytes(const Variant& V)
{
    std::span<const uint8_t> b = VarArrayBytes(V);
    return SecureBytes(b.begin(), b.end());
}

bool VarIsStr(const Variant& V)
{
    return V.VarType() == varOleStr || V.VarType() == varString;
}

// Booleans count as ordinal. Array tags carry an extra flag and match none of the cases, so an
// array of integers is not ordinal.
bool VarIsOrdinal(const Variant& V)
{
    switch (V.VarType()) {
    case varSmallint:
    case varInteger:
    case varBoolean:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
        return true;
    default:
        return false;
    }
}

bool VarIsFloat(const Variant& V)
{
    TVarType t = V.VarType();
    return t == varSingle || t == varDouble || t == varCurrency || t == varDate;
}

bool VarIsNumeric(const Variant& V)
{
    return VarIsOrdinal(V) || VarIsFloat(V);
}

// ---------------------------------------------------------------------------------------------
std::u16string VarToWideStr(const Variant& V)
{
    // Wide text is returned as stored, without the detour through UTF-8 that numbers and dates
    // take.
    if (V.VarType() == varOleStr) return std::u16string(V.OleStrView());
    if (V.VarType() == varString) return AnsiToWide(V.AnsiView());
    return Utf8ToUtf16(VarToStr(V));
}

// The result is UTF-8. Empty and Null give an empty string, while arrays and interfaces raise the
// cast error.
std::string VarToStr(const Variant& V)
{
    TVarType t = V.VarType();
    if (V.IsArray()) RaiseCast(t, varOleStr);
    switch (t) {
    case varEmpty:
    case varNull:
        return std::string();
    case varOleStr:
        return Utf16ToUtf8(V.OleStrView());
    case varString:
        return AnsiToUtf8(V.AnsiView());
    case varBoolean:
        return Bits<int16_t>(V.RawBits()) != 0 ? "True" : "False";
    case varSingle:
        return FloatToStrF(Bits<float>(V.RawBits()), ffGeneral, 7, 0);
    case varDouble:
        return FloatToStr(Bits<double>(V.RawBits()));
    case varDate:
        return DateText(Bits<double>(V.RawBits()));
    case varCurrency:
        return CurrToStr(Currency{Bits<int64_t>(V.RawBits())});
    case varError:
        return IntToStr(Bits<int32_t>(V.RawBits()));
    case varUInt64:
        // Has its own case because the general path below prints signed numbers.
        return UIntToStr(V.RawBits());
    default:
        break;
    }
    Num n{};
    if (NumericOf(V, n) && n.kind == Num::kSigned) return IntToStr(n.i);
    RaiseCast(t, varOleStr);
}

int32_t VarToInt(const Variant& V)
{
    return static_cast<int32_t>(
        ToRangedInt(V, varInteger, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t VarToInt64(const Variant& V)
{
    return ToRangedInt(V, varInt64, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

double VarToDouble(const Variant& V)
{
    // Text is read as a float directly, so the words True and False raise here although VarToInt
    // accepts them.
    if (V.VarType() == varOleStr || V.VarType() == varString) {
        double d;
        if (TryStrToFloat(V.AsString(), d)) return d;
        RaiseCast(V.VarType(), varDouble);
    }
    return NumToDouble(ToNum(V, varDouble));
}

bool VarToBool(const Variant& V)
{
    if (V.VarType() == varOleStr || V.VarType() == varString) {
        // The words are tried first, then a number: the texts 2 and -1 are true, 0 is false, and
        // other text raises the cast error.
        std::string s = Trim(V.AsString());
        if (SameText(s, "True")) return true;
        if (SameText(s, "False")) return false;
        double d;
        if (TryStrToFloat(s, d)) return d != 0;
        RaiseCast(V.VarType(), varBoolean);
    }
    Num n = ToNum(V, varBoolean);
    switch (n.kind) {
    case Num::kSigned:
        return n.i != 0;
    case Num::kUnsigned:
        return n.u != 0;
    case Num::kFloat:
        return n.d != 0;
    case Num::kCurrency:
        return n.i != 0;
    }
    return false;
}

TDateTime VarToDateTime(const Variant& V)
{
    if (V.VarType() == varOleStr || V.VarType() == varString) {
        TDateTime d;
        std::string s = V.AsString();
        // A date form takes precedence; text that is none may still be a plain day number.
        if (TryStrToDateTime(s, d)) return d;
        if (TryStrToFloat(s, d)) return d;
        RaiseCast(V.VarType(), varDate);
    }
    double d = NumToDouble(ToNum(V, varDate));
    // Applies to numeric sources; NaN and infinities are reported as overflow too.
    if (!std::isfinite(d) || std::fabs(d) > 2958466.0) RaiseOverflow(V.VarType(), varDate);
    return d;
}

Currency VarToCurrency(const Variant& V)
{
    if (V.VarType() == varCurrency) return Currency{Bits<int64_t>(V.RawBits())};
    if (V.VarType() == varOleStr || V.VarType() == varString) {
        try {
            // Text is parsed straight to currency, not through a double, and a parse failure is
            // turned into the cast error that the other conversions raise.
            return StrToCurr(V.AsString());
        } catch (const EConvertError&) {
            RaiseCast(V.VarType(), varCurrency);
        }
    }
    Num n = ToNum(V, varCurrency);
    switch (n.kind) {
    case Num::kSigned:
        // The limit is divided so that the multiplication below cannot overflow: 922337203685477
        // still fits, one more does not.
        if (n.i > std::numeric_limits<int64_t>::max() / 10000 ||
            n.i < std::numeric_limits<int64_t>::min() / 10000)
            RaiseOverflow(V.VarType(), varCurrency);
        return Currency{n.i * 10000};
    case Num::kUnsigned:
        if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 10000))
            RaiseOverflow(V.VarType(), varCurrency);
        return Currency{static_cast<int64_t>(n.u) * 10000};
    case Num::kFloat: {
        // Scaled first and rounded after, so four decimals survive: 1.23456 becomes 12345.6 and
        // then 12346, which is 1.2346.
        double s = std::nearbyint(n.d * 10000.0);
        if (!std::isfinite(s) || s >= 9.2233720368547758e18 || s < -9.2233720368547758e18)
            RaiseOverflow(V.VarType(), varCurrency);
        return Currency{static_cast<int64_t>(s)};
    }
    case Num::kCurrency:
        return Currency{n.i};
    }
    RaiseCast(V.VarType(), varCurrency);
}

namespace
{

TVariantRelationship Relation(int c)
{
    return c < 0 ? vrLessThan : (c > 0 ? vrGreaterThan : vrEqual);
}

TVariantRelationship CompareNum(const Num& a, const Num& b)
{
    bool aExactInt = a.kind == Num::kSigned || a.kind == Num::kUnsigned;
    bool bExactInt = b.kind == Num::kSigned || b.kind == Num::kUnsigned;
    if (aExactInt && bExactInt) {
        if (a.kind == Num::kUnsigned || b.kind == Num::kUnsigned) {
            // Signs are settled before the cast to uint64_t; otherwise -1 would become the largest
            // unsigned value and compare as greater than 5.
            if (a.kind == Num::kSigned && a.i < 0) return vrLessThan;
            if (b.kind == Num::kSigned && b.i < 0) return vrGreaterThan;
            uint64_t x = a.kind == Num::kUnsigned ? a.u : static_cast<uint64_t>(a.i);
            uint64_t y = b.kind == Num::kUnsigned ? b.u : static_cast<uint64_t>(b.i);
            return x < y ? vrLessThan : (x > y ? vrGreaterThan : vrEqual);
        }
        return a.i < b.i ? vrLessThan : (a.i > b.i ? vrGreaterThan : vrEqual);
    }
    if (a.kind == Num::kCurrency && b.kind == Num::kCurrency)
        return a.i < b.i ? vrLessThan : (a.i > b.i ? vrGreaterThan : vrEqual);
    // Mixed kinds meet as doubles, which may lose digits of very large integers; the integer and
    // currency pairs above avoid that.
    double x = NumToDouble(a), y = NumToDouble(b);
    // NaN has no order, so the answer is not equal, even against another NaN.
    if (std::isnan(x) || std::isnan(y)) return vrNotEqual;
    return x < y ? vrLessThan : (x > y ? vrGreaterThan : vrEqual);
}

} // namespace

// The order of the tests matters: arrays, Null and Empty are settled before numbers are tried. Two
// texts compare by code units, case included; a text against a number is parsed, so the text 10 is
// greater than 9.
TVariantRelationship VarCompareValue(const Variant& A, const Variant& B)
{
    if (A.IsArray() || B.IsArray()) return A == B ? vrEqual : vrNotEqual;
    bool aStr = VarIsStr(A), bStr = VarIsStr(B);
    if (A.IsNull() || B.IsNull()) return A.IsNull() && B.IsNull() ? vrEqual : vrNotEqual;
    // Empty equals an empty text and sorts before other text. It does not equal the number 0,
    // although NumericOf would read it as 0.
    if (A.IsEmpty() || B.IsEmpty()) {
        if (A.IsEmpty() && B.IsEmpty()) return vrEqual;
        const Variant& other = A.IsEmpty() ? B : A;
        if (VarIsStr(other))
            return VarToWideStr(other).empty() ? vrEqual : (A.IsEmpty() ? vrLessThan : vrGreaterThan);
        return vrNotEqual;
    }
    if (aStr && bStr) return Relation(VarToWideStr(A).compare(VarToWideStr(B)));
    Num a{}, b{};
    bool aNum = NumericOf(A, a), bNum = NumericOf(B, b);
    if (aStr && bNum) aNum = NumericOfText(VarToStr(A), a);
    if (bStr && aNum) bNum = NumericOfText(VarToStr(B), b);
    if (aNum && bNum) return CompareNum(a, b);
    if (aStr || bStr) {
        try {
            // Text that is no number is compared with the other value's text form. Values without
            // one, such as interfaces, make VarToWideStr throw and count as not equal.
            return Relation(VarToWideStr(A).compare(VarToWideStr(B)));
        } catch (const Exception&) {
            return vrNotEqual;
        }
    }
    return A == B ? vrEqual : vrNotEqual;
}

bool VarSameValue(const Variant& A, const Variant& B)
{
    return VarCompareValue(A, B) == vrEqual;
}

Variant VarAsType(const Variant& V, TVarType Type)
{
    // A varVariant target accepts whatever is given, so the value comes back with its tag
    // unchanged, arrays and Null included.
    if (Type == V.VarType() || Type == varVariant) return V;
    if (V.IsArray() || (Type & varArray)) RaiseCast(V.VarType(), Type);
    switch (Type) {
    case varEmpty:
        return Variant();
    case varNull:
        return Variant::Null();
    default:
        break;
    }
    // Null converts to Empty or Null above but to no other type, whereas Empty becomes 0 or an
    // empty text below.
    if (V.IsNull()) RaiseCast(V.VarType(), Type);
    switch (Type) {
    case varSmallint:
        return Variant(static_cast<int16_t>(ToRangedInt(V, Type, INT16_MIN, INT16_MAX)));
    case varInteger:
        return Variant(VarToInt(V));
    case varShortInt:
        return Variant(static_cast<int8_t>(ToRangedInt(V, Type, INT8_MIN, INT8_MAX)));
    case varByte:
        return Variant(static_cast<uint8_t>(ToRangedInt(V, Type, 0, UINT8_MAX)));
    case varWord:
        return Variant(static_cast<uint16_t>(ToRangedInt(V, Type, 0, UINT16_MAX)));
    case varLongWord:
        return Variant(static_cast<uint32_t>(ToRangedInt(V, Type, 0, UINT32_MAX)));
    case varInt64:
        return Variant(VarToInt64(V));
    case varUInt64:
        return Variant(ToUInt64(V));
    case varSingle: {
        double d = VarToDouble(V);
        // Just finite values can overflow; infinities and NaN have a float form and pass through.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
            RaiseOverflow(V.VarType(), Type);
        return Variant(static_cast<float>(d));
    }
    case varDouble:
        return Variant(VarToDouble(V));
    case varDate:
        return Variant::FromDate(VarToDateTime(V));
    case varCurrency:
        return Variant(VarToCurrency(V));
    case varBoolean:
        return Variant(VarToBool(V));
    case varError:
        if (V.VarType() == varError) return V;
        return Variant::FromError(static_cast<int32_t>(ToRangedInt(V, Type, INT32_MIN, INT32_MAX)));
    case varOleStr: {
        std::u16string w = VarToWideStr(V);
        Variant r = Variant::FromWide(w);
        WipeString(w);
        return r;
    }
    case varString: {
        // Wide text goes to the ANSI form in one step; other values are first written as UTF-8 by
        // VarToStr. The temporary is wiped once r holds its own copy.
        std::string a = V.VarType() == varOleStr ? WideToAnsi(V.OleStrView()) : Utf8ToAnsi(VarToStr(V));
        Variant r = Variant::FromAnsi(a);
        WipeString(a);
        return r;
    }
    default:
        // Interface types and unknown tags end here; such a value is returned just when it already
        // has the requested type.
        RaiseCast(V.VarType(), Type);
    }
}

} // namespace kastelo
