#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Wipe.h"

namespace kastelo {

// Field types of the client-dataset layer.
enum class TFieldType : uint8_t {
    ftUnknown,
    ftString,     // varying single-byte (UTF-8 in memory) string with a declared width
    ftFixedChar,  // fixed-width string
    ftWideString, // varying string, UTF-16 on the wire
    ftGuid,       // fixed 38-character text
    ftMemo,
    ftWideMemo,
    ftBlob,
    ftGraphic,
    ftBytes,      // fixed-size bytes
    ftVarBytes,   // varying bytes up to the declared size
    ftShortint,   // 8-bit signed
    ftSmallint,   // 16-bit signed
    ftInteger,    // 32-bit signed
    ftLargeint,   // 64-bit signed
    ftByte,       // 8-bit unsigned
    ftWord,       // 16-bit unsigned
    ftLongWord,   // 32-bit unsigned
    ftBoolean,
    ftFloat,
    ftDate,
    ftTime,
    ftDateTime,
};

const char* FieldTypeName(TFieldType T) noexcept;
bool IsTextType(TFieldType T) noexcept;    // string, fixed, wide, guid, memo, wide memo
bool IsBlobType(TFieldType T) noexcept;    // memo, wide memo, blob, graphic
bool IsBinaryType(TFieldType T) noexcept;  // blob, graphic, bytes, var bytes
bool IsIntegerType(TFieldType T) noexcept;
bool IsDateType(TFieldType T) noexcept;    // date, time, date-time

// Storage of cell text and bytes: wiped when released, so that protected values do not linger.
using TDbString = SecureString;

// One cell value. Dates and times are held as TDateTime (days since 1899-12-30, fraction =
// time of day); text as UTF-8; blobs and bytes as raw bytes.
class TDbValue {
public:
    enum class Kind : uint8_t { Null, NotChanged, Bool, Int, Float, Text };

    TDbValue() noexcept : kind_(Kind::Null), i_(0) {}
    static TDbValue NotChanged() { TDbValue v; v.kind_ = Kind::NotChanged; return v; }
    static TDbValue FromBool(bool B) { TDbValue v; v.kind_ = Kind::Bool; v.i_ = B ? 1 : 0; return v; }
    static TDbValue FromInt(int64_t I) { TDbValue v; v.kind_ = Kind::Int; v.i_ = I; return v; }
    static TDbValue FromFloat(double F) { TDbValue v; v.kind_ = Kind::Float; v.f_ = F; return v; }
    static TDbValue FromText(std::string_view S) { TDbValue v; v.kind_ = Kind::Text; v.s_.assign(S.data(), S.size()); return v; }

    Kind GetKind() const noexcept { return kind_; }
    bool IsNull() const noexcept { return kind_ == Kind::Null; }
    bool IsNotChanged() const noexcept { return kind_ == Kind::NotChanged; }
    bool Bool() const noexcept { return i_ != 0; }
    int64_t Int() const noexcept { return i_; }
    double Float() const noexcept { return f_; }
    std::string_view Text() const noexcept { return s_.View(); }
    TDbString& TextRef() noexcept { return s_; }

    void SetNull() { kind_ = Kind::Null; s_.WipeBuffer(); i_ = 0; }
    void SetInt(int64_t I) { kind_ = Kind::Int; i_ = I; }
    void SetFloat(double F) { kind_ = Kind::Float; f_ = F; }
    void SetBool(bool B) { kind_ = Kind::Bool; i_ = B ? 1 : 0; }
    void SetText(std::string_view S) { kind_ = Kind::Text; s_ = S; }

    // Equality of kind and content (floats compared exactly).
    bool operator==(const TDbValue& O) const noexcept;

private:
    Kind kind_;
    union {
        int64_t i_;
        double f_;
    };
    TDbString s_;
};

} // namespace kastelo
