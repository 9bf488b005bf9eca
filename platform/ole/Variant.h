#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/rtl/Exception.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Wipe.h"

namespace kastelo
{

class IUnknown;

// Variant type codes (OLE VARTYPE values) plus varString for single-byte code-page text.
using TVarType = uint16_t;
inline constexpr TVarType varEmpty = 0x0000;
inline constexpr TVarType varNull = 0x0001;
inline constexpr TVarType varSmallint = 0x0002; // int16
inline constexpr TVarType varInteger = 0x0003;  // int32
inline constexpr TVarType varSingle = 0x0004;   // float
inline constexpr TVarType varDouble = 0x0005;   // double
inline constexpr TVarType varCurrency = 0x0006; // int64 / 10000
inline constexpr TVarType varDate = 0x0007;     // days since 1899-12-30 (double)
inline constexpr TVarType varOleStr = 0x0008;   // UTF-16 text
inline constexpr TVarType varDispatch = 0x0009; // counted object reference (IDispatch)
inline constexpr TVarType varError = 0x000A;    // 32-bit error code
inline constexpr TVarType varBoolean = 0x000B;  // 0 or 0xFFFF
inline constexpr TVarType varVariant = 0x000C;  // element type of Variant arrays only
inline constexpr TVarType varUnknown = 0x000D;  // counted object reference (IUnknown)
inline constexpr TVarType varShortInt = 0x0010; // int8
inline constexpr TVarType varByte = 0x0011;     // uint8
inline constexpr TVarType varWord = 0x0012;     // uint16
inline constexpr TVarType varLongWord = 0x0013; // uint32
inline constexpr TVarType varInt64 = 0x0014;    // int64
inline constexpr TVarType varUInt64 = 0x0015;   // uint64 (not a wire type)
inline constexpr TVarType varString = 0x0100;   // single-byte text in the code page
inline constexpr TVarType varTypeMask = 0x0FFF;
inline constexpr TVarType varArray = 0x2000;
inline constexpr TVarType varByRef = 0x4000; // never set on a Variant of ours

inline constexpr int kVarArrayMaxDims = 100;
// Largest array storage: element count times element size (16 for Variant and text elements).
inline constexpr uint64_t kVarArrayMaxBytes = 0x7FFFFFFF;
// Longest text, in code units (UTF-16) or bytes (varString).
inline constexpr uint64_t kVarMaxTextLength = 0x7FFFFFFF;

class EVariantError : public Exception
{
public:
    using Exception::Exception;
};
// "Could not convert variant of type (%s) into type (%s)"
class EVariantTypeCastError : public EVariantError
{
public:
    using EVariantError::EVariantError;
};
// "Overflow while converting variant of type (%s) into type (%s)"
class EVariantOverflowError : public EVariantError
{
public:
    using EVariantError::EVariantError;
};
// "Variant or safe array index out of bounds"
class EVariantBadIndexError : public EVariantError
{
public:
    using EVariantError::EVariantError;
};
// "Error creating variant or safe array"
class EVariantArrayCreateError : public EVariantError
{
public:
    using EVariantError::EVariantError;
};
// "Variant is not an array"
class EVariantNotAnArrayError : public EVariantError
{
public:
    using EVariantError::EVariantError;
};

// One dimension of an array: element count and lower bound (high bound = low + count - 1).
struct TVarArrayBound {
    uint32_t ElementCount = 0;
    int32_t LowBound = 0;
    friend bool operator==(const TVarArrayBound&, const TVarArrayBound&) = default;
};

template <class T>
concept VariantInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// A tagged value with OLE Variant semantics, by value only. Copies are deep. Text, byte and
// array storage is overwritten with 0x55 before it is released (destruction, assignment, Clear,
// array shrink), every element of a destroyed or shrunk array included.
//
// Arrays have 1 to 100 dimensions, each with an element count and a lower bound; elements are
// stored with the first dimension varying fastest. Block element types (varSmallint..varDate,
// varError, varBoolean, varShortInt..varUInt64) keep their values in one raw little-endian
// block (ArrayData); varVariant and varOleStr arrays hold Variants.
class Variant
{
public:
    Variant() noexcept : vt_(varEmpty), bits_(0) {}
    Variant(const Variant& Other);
    Variant(Variant&& Other) noexcept : vt_(Other.vt_), bits_(Other.bits_)
    {
        Other.vt_ = varEmpty;
        Other.bits_ = 0;
    }
    Variant& operator=(const Variant& Other);
    Variant& operator=(Variant&& Other) noexcept;
    ~Variant() { Release(); }

    // Integers take the type of their size and signedness (int32_t -> varInteger,
    // uint8_t -> varByte, int64_t -> varInt64, ...).
    template <VariantInteger T> Variant(T Value) noexcept : vt_(IntegerType<T>()), bits_(0)
    {
        SetBits(Value);
    }
    Variant(bool Value) noexcept : vt_(varBoolean), bits_(Value ? 0xFFFF : 0) {}
    Variant(float Value) noexcept : vt_(varSingle), bits_(0) { SetBits(Value); }
    Variant(double Value) noexcept : vt_(varDouble), bits_(0) { SetBits(Value); }
    Variant(Currency Value) noexcept : vt_(varCurrency), bits_(0) { SetBits(Value.Scaled); }
    // UTF-8 text becomes varOleStr (malformed UTF-8 fails with ECodePageError).
    Variant(const char* Utf8);
    Variant(const std::string& Utf8);
    Variant(std::string_view Utf8);
    // UTF-16 text: varOleStr.
    Variant(const char16_t* Text);
    Variant(const std::u16string& Text);
    Variant(std::u16string_view Text);

    static Variant Null() noexcept;
    // Object references (varDispatch / varUnknown): the Variant holds a counted reference, copies
    // add one; a null pointer gives varDispatch / varUnknown holding none.
    static Variant FromDispatch(IUnknown* Dispatch);
    static Variant FromUnknown(IUnknown* Unknown);
    // The held object (no new reference); null for other types and for none.
    IUnknown* ObjectRef() const noexcept { return IsObject() ? unk_ : nullptr; }
    bool IsObject() const noexcept { return vt_ == varDispatch || vt_ == varUnknown; }
    static Variant Unassigned() noexcept { return Variant(); }
    static Variant FromDate(TDateTime Value) noexcept;
    static Variant FromCurrency(Currency Value) noexcept { return Variant(Value); }
    static Variant FromError(int32_t Code) noexcept;
    // varOleStr from UTF-16 code units.
    static Variant FromWide(std::u16string_view Text);
    // varString from code-page bytes (kept as they are).
    static Variant FromAnsi(std::string_view Bytes);
    // Text of a given length to be filled through OleStrData / AnsiData (e.g. by a reader).
    static Variant OleStrOfLength(std::size_t Length);
    static Variant AnsiOfLength(std::size_t Length);
    // A scalar of a block type (VarTypeSize > 0) from its little-endian value bytes in Bits.
    static Variant FromRaw(TVarType Type, uint64_t Bits);

    TVarType VarType() const noexcept { return vt_; }
    TVarType BaseType() const noexcept { return vt_ & varTypeMask; }
    bool IsArray() const noexcept { return (vt_ & varArray) != 0; }
    bool IsEmpty() const noexcept { return vt_ == varEmpty; }
    bool IsNull() const noexcept { return vt_ == varNull; }
    // Wipes and releases the contents; the value becomes Empty.
    void Clear() noexcept;

    // Value bytes of a block-type scalar (the first VarTypeSize bytes, little-endian).
    uint64_t RawBits() const;

    // Conversions (see the free functions VarToStr etc.).
    std::string AsString() const;
    std::u16string AsWideString() const;
    int32_t AsInteger() const;
    int64_t AsInt64() const;
    double AsDouble() const;
    bool AsBoolean() const;
    TDateTime AsDate() const;
    Currency AsCurrency() const;

    // Text views: varOleStr / varString only (else EVariantTypeCastError).
    std::u16string_view OleStrView() const;
    std::string_view AnsiView() const;
    char16_t* OleStrData();
    char* AnsiData();

    // Arrays (EVariantNotAnArrayError on a non-array). Dimensions are numbered from 1.
    int DimCount() const;
    const std::vector<TVarArrayBound>& Bounds() const;
    int32_t LowBound(int Dim) const;
    int32_t HighBound(int Dim) const;
    TVarType ElementType() const;
    std::size_t ElementCount() const; // all dimensions
    // By index tuple, one index per dimension (EVariantBadIndexError when out of range).
    Variant GetElement(std::span<const int32_t> Indices) const;
    void PutElement(std::span<const int32_t> Indices, const Variant& Value);
    Variant GetElement(std::initializer_list<int32_t> Indices) const
    {
        return GetElement(std::span<const int32_t>(Indices.begin(), Indices.size()));
    }
    void PutElement(std::initializer_list<int32_t> Indices, const Variant& Value)
    {
        PutElement(std::span<const int32_t>(Indices.begin(), Indices.size()), Value);
    }
    // By position in storage order (0 .. ElementCount-1).
    Variant GetElementAt(std::size_t Linear) const;
    // The value is converted to the element type (varVariant arrays keep it as it is).
    void PutElementAt(std::size_t Linear, const Variant& Value);
    void PutElementAt(std::size_t Linear, Variant&& Value);
    // Direct access to an element of a varVariant array.
    Variant& VariantElementAt(std::size_t Linear);
    const Variant& VariantElementAt(std::size_t Linear) const;
    // Raw element block of a block-type array (ElementCount * VarTypeSize bytes).
    std::span<uint8_t> ArrayData();
    std::span<const uint8_t> ArrayData() const;
    // Changes the element count of the last dimension (high bound = low + count - 1; count may
    // become 0). Dropped elements are wiped; new ones are zero, Empty or empty text.
    void Redim(int32_t NewHighBound);

    // Deep, exact comparison: same type, same value bits, same text, same bounds and elements.
    friend bool operator==(const Variant& A, const Variant& B);

private:
    struct ArrayStore;
    friend Variant VarArrayCreateBounds(const std::vector<TVarArrayBound>& Bounds, TVarType ElementType);
    friend Variant VarArrayCreateFromBlock(const std::vector<TVarArrayBound>& Bounds, TVarType ElementType,
                                           std::span<const uint8_t> Data);

    template <class T> static constexpr TVarType IntegerType()
    {
        if constexpr (std::is_signed_v<T>) {
            if constexpr (sizeof(T) == 1)
                return varShortInt;
            else if constexpr (sizeof(T) == 2)
                return varSmallint;
            else if constexpr (sizeof(T) == 4)
                return varInteger;
            else
                return varInt64;
        } else {
            if constexpr (sizeof(T) == 1)
                return varByte;
            else if constexpr (sizeof(T) == 2)
                return varWord;
            else if constexpr (sizeof(T) == 4)
                return varLongWord;
            else
                return varUInt64;
        }
    }
    template <class T> void SetBits(T Value) noexcept
    {
        static_assert(sizeof(T) <= 8);
        bits_ = 0;
        __builtin_memcpy(&bits_, &Value, sizeof(T));
    }
    void Release() noexcept;
    void CopyFrom(const Variant& Other);
    void SetText16(std::u16string_view Text);
    void SetText8(std::string_view Bytes);
    ArrayStore& Store();
    const ArrayStore& Store() const;
    std::size_t LinearIndex(std::span<const int32_t> Indices) const;

    TVarType vt_;
    union {
        uint64_t bits_;     // block-type scalars
        char16_t* text16_;  // varOleStr: units after a size_t length header (null: empty)
        char* text8_;       // varString: bytes after a size_t length header (null: empty)
        ArrayStore* array_; // arrays
        IUnknown* unk_;     // varDispatch, varUnknown (may be null)
    };
};

// Element size of a block type (raw storage), else 0.
std::size_t VarTypeSize(TVarType Type) noexcept;
// "Integer", "OleStr", "Array Byte", ... as conversion messages show them.
std::string VarTypeAsText(TVarType Type);

inline TVarType VarType(const Variant& V)
{
    return V.VarType();
}
inline bool VarIsArray(const Variant& V)
{
    return V.IsArray();
}
inline bool VarIsNull(const Variant& V)
{
    return V.IsNull();
}
inline bool VarIsEmpty(const Variant& V)
{
    return V.IsEmpty();
}
inline bool VarIsClear(const Variant& V)
{
    return V.IsEmpty();
}
bool VarIsStr(const Variant& V);     // varOleStr, varString
bool VarIsOrdinal(const Variant& V); // integers and booleans
bool VarIsFloat(const Variant& V);   // single, double, currency, date
bool VarIsNumeric(const Variant& V); // ordinal or float
inline int VarArrayDimCount(const Variant& V)
{
    return V.IsArray() ? V.DimCount() : 0;
}
inline int32_t VarArrayLowBound(const Variant& V, int Dim)
{
    return V.LowBound(Dim);
}
inline int32_t VarArrayHighBound(const Variant& V, int Dim)
{
    return V.HighBound(Dim);
}

// Arrays. Bounds as low/high pairs, one pair per dimension (VarArrayCreate({0, 9}, varByte)).
// Failures (0 or more than 100 dimensions, a high bound below low - 1, a type that cannot be an
// element type, storage above kVarArrayMaxBytes) raise EVariantArrayCreateError.
Variant VarArrayCreate(std::initializer_list<int32_t> LowHighPairs, TVarType ElementType);
Variant VarArrayCreate(std::span<const int32_t> LowHighPairs, TVarType ElementType);
Variant VarArrayCreateBounds(const std::vector<TVarArrayBound>& Bounds, TVarType ElementType);
// A block-type array whose storage is filled from Data in one pass (no zero fill first). Data must
// hold exactly ElementCount * VarTypeSize bytes; failures as VarArrayCreateBounds, and a size that
// does not match or an element type that is not a block type raise EVariantArrayCreateError too.
Variant VarArrayCreateFromBlock(const std::vector<TVarArrayBound>& Bounds, TVarType ElementType,
                                std::span<const uint8_t> Data);
// A one-dimensional varVariant array with bounds 0 .. count - 1.
Variant VarArrayOf(std::initializer_list<Variant> Values);
Variant VarArrayOf(std::vector<Variant> Values);
inline Variant VarArrayGet(const Variant& A, std::initializer_list<int32_t> Indices)
{
    return A.GetElement(Indices);
}
inline void VarArrayPut(Variant& A, const Variant& Value, std::initializer_list<int32_t> Indices)
{
    A.PutElement(Indices, Value);
}
inline void VarArrayRedim(Variant& A, int32_t HighBound)
{
    A.Redim(HighBound);
}

// Byte arrays (varArray | varByte, one dimension, bounds 0 .. n - 1).
Variant VarByteArrayOf(std::span<const uint8_t> Bytes);
Variant VarByteArrayOf(std::string_view Bytes);
// The bytes of a one-dimensional byte array (any lower bound); anything else fails with
// EVariantTypeCastError.
SecureBytes VarToBytes(const Variant& V);
std::span<const uint8_t> VarArrayBytes(const Variant& V);

// Conversions in OLE style. Empty converts to 0 / "" / false; Null converts to "" only in
// VarToStr / VarToWideStr and fails elsewhere; text is parsed with FormatSettings; floats round
// half to even when they become integers. Failures: EVariantTypeCastError, or
// EVariantOverflowError when the value does not fit the target.
std::string VarToStr(const Variant& V); // UTF-8
std::u16string VarToWideStr(const Variant& V);
int32_t VarToInt(const Variant& V);
int64_t VarToInt64(const Variant& V);
double VarToDouble(const Variant& V);
bool VarToBool(const Variant& V);
TDateTime VarToDateTime(const Variant& V);
Currency VarToCurrency(const Variant& V);
// Loose comparison as the program's views and datasets use it: Empty and Null are equal only to
// themselves (Null to Null, Empty to Empty or ""); numbers (integers, floats, currency, dates,
// booleans) compare by value; texts compare by code units (case-sensitive); a text against a
// number compares numerically when the text is a number, else as texts; arrays are equal when
// deeply equal and otherwise vrNotEqual.
enum TVariantRelationship { vrEqual, vrLessThan, vrGreaterThan, vrNotEqual };
TVariantRelationship VarCompareValue(const Variant& A, const Variant& B);
bool VarSameValue(const Variant& A, const Variant& B);

// Converts to any scalar type (varOleStr, varString through the code page, ...), or returns a
// copy for varVariant or the same type.
Variant VarAsType(const Variant& V, TVarType Type);

} // namespace kastelo
