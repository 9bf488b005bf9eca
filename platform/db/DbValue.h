#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Wipe.h"

namespace kastelo
{

// Field types of the client-dataset layer.
enum class TFieldType : uint8_t {
    ftUnknown,
    ftString,     // varying string with a declared width: code-page bytes on the wire, UTF-8 in memory
    ftFixedChar,  // fixed-width string
    ftWideString, // varying string, UTF-16 on the wire
    ftGuid,       // fixed 38-character text
    ftMemo,
    ftWideMemo,
    ftBlob,
    ftGraphic,
    ftBytes,    // fixed-size bytes
    ftVarBytes, // varying bytes up to the declared size
    ftShortint, // 8-bit signed
    ftSmallint, // 16-bit signed
    ftInteger,  // 32-bit signed
    ftLargeint, // 64-bit signed
    ftByte,     // 8-bit unsigned
    ftWord,     // 16-bit unsigned
    ftLongWord, // 32-bit unsigned
    ftBoolean,
    ftFloat,
    ftDate,
    ftTime,
    ftDateTime,
};

const char* FieldTypeName(TFieldType T) noexcept;
bool IsTextType(TFieldType T) noexcept;   // string, fixed, wide, guid, memo, wide memo
bool IsBlobType(TFieldType T) noexcept;   // memo, wide memo, blob, graphic
bool IsBinaryType(TFieldType T) noexcept; // blob, graphic, bytes, var bytes
bool IsIntegerType(TFieldType T) noexcept;
bool IsDateType(TFieldType T) noexcept; // date, time, date-time

// Shared storage of cell text and bytes: a reference-counted block, wiped when the last value
// that uses it goes, so that protected values do not linger. The packet reader puts the text of
// many values into one block; a value set by the program gets a block of its own.
class TTextBlock
{
public:
    static TTextBlock* Create(size_t Capacity);
    void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void AddRefs(uint32_t N) noexcept { refs_.fetch_add(N, std::memory_order_relaxed); }
    void Release() noexcept;
    char* Data() noexcept { return reinterpret_cast<char*>(this + 1); }
    size_t Capacity() const noexcept { return capacity_; }

private:
    explicit TTextBlock(size_t Capacity) : refs_(1), capacity_(Capacity) {}
    std::atomic<uint32_t> refs_;
    size_t capacity_;
};

// One cell value. Dates and times are held as TDateTime (days since 1899-12-30, fraction =
// time of day); text as UTF-8; blobs and bytes as raw bytes.
class TDbValue
{
public:
    enum class Kind : uint8_t { Null, NotChanged, Bool, Int, Float, Text };

    TDbValue() noexcept : kind_(Kind::Null), i_(0) {}
    TDbValue(const TDbValue& O) noexcept : kind_(O.kind_), i_(O.i_), blk_(O.blk_)
    {
        if (blk_) blk_->AddRef();
    }
    TDbValue(TDbValue&& O) noexcept : kind_(O.kind_), i_(O.i_), blk_(O.blk_)
    {
        O.blk_ = nullptr;
        O.kind_ = Kind::Null;
    }
    TDbValue& operator=(const TDbValue& O) noexcept
    {
        if (this != &O) {
            if (O.blk_) O.blk_->AddRef();
            Drop();
            kind_ = O.kind_;
            i_ = O.i_;
            blk_ = O.blk_;
        }
        return *this;
    }
    TDbValue& operator=(TDbValue&& O) noexcept
    {
        if (this != &O) {
            Drop();
            kind_ = O.kind_;
            i_ = O.i_;
            blk_ = O.blk_;
            O.blk_ = nullptr;
            O.kind_ = Kind::Null;
        }
        return *this;
    }
    ~TDbValue() { Drop(); }

    static TDbValue NotChanged()
    {
        TDbValue v;
        v.kind_ = Kind::NotChanged;
        return v;
    }
    static TDbValue FromBool(bool B)
    {
        TDbValue v;
        v.kind_ = Kind::Bool;
        v.i_ = B ? 1 : 0;
        return v;
    }
    static TDbValue FromInt(int64_t I)
    {
        TDbValue v;
        v.kind_ = Kind::Int;
        v.i_ = I;
        return v;
    }
    static TDbValue FromFloat(double F)
    {
        TDbValue v;
        v.kind_ = Kind::Float;
        v.f_ = F;
        return v;
    }
    static TDbValue FromText(std::string_view S)
    {
        TDbValue v;
        v.SetText(S);
        return v;
    }
    // Text already in Block at Offset (the block gains a reference).
    static TDbValue InBlock(TTextBlock* Block, size_t Offset, size_t Length) noexcept
    {
        TDbValue v;
        v.kind_ = Kind::Text;
        v.t_.Off = static_cast<uint32_t>(Offset);
        v.t_.Len = static_cast<uint32_t>(Length);
        if (Length) {
            v.blk_ = Block;
            Block->AddRef();
        }
        return v;
    }

    // As InBlock, but the caller accounts for the reference (TTextBlock::AddRefs) itself.
    static TDbValue InBlockAdopted(TTextBlock* Block, size_t Offset, size_t Length) noexcept
    {
        TDbValue v;
        v.kind_ = Kind::Text;
        v.t_.Off = static_cast<uint32_t>(Offset);
        v.t_.Len = static_cast<uint32_t>(Length);
        v.blk_ = Block;
        return v;
    }

    Kind GetKind() const noexcept { return kind_; }
    bool IsNull() const noexcept { return kind_ == Kind::Null; }
    bool IsNotChanged() const noexcept { return kind_ == Kind::NotChanged; }
    bool Bool() const noexcept { return i_ != 0; }
    int64_t Int() const noexcept { return i_; }
    double Float() const noexcept { return f_; }
    std::string_view Text() const noexcept
    {
        return blk_ ? std::string_view(blk_->Data() + t_.Off, t_.Len) : std::string_view();
    }

    void SetNull() noexcept
    {
        Drop();
        kind_ = Kind::Null;
        i_ = 0;
    }
    void SetInt(int64_t I) noexcept
    {
        Drop();
        kind_ = Kind::Int;
        i_ = I;
    }
    void SetFloat(double F) noexcept
    {
        Drop();
        kind_ = Kind::Float;
        f_ = F;
    }
    void SetBool(bool B) noexcept
    {
        Drop();
        kind_ = Kind::Bool;
        i_ = B ? 1 : 0;
    }
    void SetText(std::string_view S);

    // Equality of kind and content (floats compared exactly, NaN equal to NaN).
    bool operator==(const TDbValue& O) const noexcept;

private:
    void Drop() noexcept
    {
        if (blk_) {
            blk_->Release();
            blk_ = nullptr;
        }
    }

    Kind kind_;
    union {
        int64_t i_;
        double f_;
        struct {
            uint32_t Off;
            uint32_t Len;
        } t_;
    };
    TTextBlock* blk_ = nullptr;
};

} // namespace kastelo
