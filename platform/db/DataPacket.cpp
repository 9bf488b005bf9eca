/*
 * Turns a binary data packet into fields and rows and back. A packet holds a fixed header, field
 * descriptors, properties, then rows: a status byte, a bitmap of two bits per field, and the bytes
 * of values that are neither null nor unchanged. Reading goes from TReader through ReadField to
 * one TFieldPlan per field, by which the row loop decodes. Writing shares WriteText and WriteValue
 * between WriteTo, for a whole packet, and TPacketRowWriter, where Begin puts the header, rows
 * follow and Finish sets their count. Numbers are little-endian; TAnsiText converts single-byte
 * text.
 */
#include "platform/db/DataPacket.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/rtl/CodePage.h"
#include "platform/rtl/ShortCopy.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

using namespace packet;

// ---- value helpers -------------------------------------------------------------------------

const char* FieldTypeName(TFieldType T) noexcept
{
    switch (T) {
    case TFieldType::ftUnknown:
        return "Unknown";
    case TFieldType::ftString:
        return "String";
    case TFieldType::ftFixedChar:
        return "FixedChar";
    case TFieldType::ftWideString:
        return "WideString";
    case TFieldType::ftGuid:
        return "Guid";
    case TFieldType::ftMemo:
        return "Memo";
    case TFieldType::ftWideMemo:
        return "WideMemo";
    case TFieldType::ftBlob:
        return "Blob";
    case TFieldType::ftGraphic:
        return "Graphic";
    case TFieldType::ftBytes:
        return "Bytes";
    case TFieldType::ftVarBytes:
        return "VarBytes";
    case TFieldType::ftShortint:
        return "Shortint";
    case TFieldType::ftSmallint:
        return "Smallint";
    case TFieldType::ftInteger:
        return "Integer";
    case TFieldType::ftLargeint:
        return "Largeint";
    case TFieldType::ftByte:
        return "Byte";
    case TFieldType::ftWord:
        return "Word";
    case TFieldType::ftLongWord:
        return "LongWord";
    case TFieldType::ftBoolean:
        return "Boolean";
    case TFieldType::ftFloat:
        return "Float";
    case TFieldType::ftDate:
        return "Date";
    case TFieldType::ftTime:
        return "Time";
    case TFieldType::ftDateTime:
        return "DateTime";
    }
    // Reached for a value outside the enumerators, such as an integer cast to TFieldType; the
    // result is a string literal, so callers never free it.
    return "Unknown";
}

// The groups overlap: ftMemo and ftWideMemo are text here and blobs in IsBlobType, so the tests
// cannot be used as exclusive cases.
bool IsTextType(TFieldType T) noexcept
{
    return T == TFieldType::ftString || T == TFieldType::ftFixedChar || T == TFieldType::ftWideString ||
           T == TFieldType::ftGuid || T == TFieldType::ftMemo || T == TFieldType::ftWideMemo;
}
bool IsBlobType(TFieldType T) noexcept
{
    return T == TFieldType::ftMemo || T == TFieldType::ftWideMemo || T == TFieldType::ftBlob ||
           T == TFieldType::ftGraphic;
}
// ftBytes and ftVarBytes are binary but not blobs, while ftBlob and ftGraphic are both.
bool IsBinaryType(TFieldType T) noexcept
{
    return T == TFieldType::ftBlob || T == TFieldType::ftGraphic || T == TFieldType::ftBytes ||
           T == TFieldType::ftVarBytes;
}
// ftBoolean is not counted as an integer, although WriteValue takes a Bool for an integer field
// and an Int for a boolean one.
bool IsIntegerType(TFieldType T) noexcept
{
    switch (T) {
    case TFieldType::ftShortint:
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
    case TFieldType::ftByte:
    case TFieldType::ftWord:
    case TFieldType::ftLongWord:
        return true;
    default:
        return false;
    }
}
bool IsDateType(TFieldType T) noexcept
{
    return T == TFieldType::ftDate || T == TFieldType::ftTime || T == TFieldType::ftDateTime;
}

// Header and text share one allocation, so the block must be freed through Release, which knows
// the total size. The creator holds the first reference: SetText stores the new block without
// adding one.
TTextBlock* TTextBlock::Create(size_t Capacity)
{
    void* p = ::operator new(sizeof(TTextBlock) + Capacity);
    return new (p) TTextBlock(Capacity);
}

// The decrement that finds the count at 1 frees the block. Acquire-release order makes the writes
// of other threads that dropped their references visible before the memory is wiped.
void TTextBlock::Release() noexcept
{
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Taken before the destructor runs, because capacity_ may not be read afterwards.
        const size_t total = sizeof(TTextBlock) + capacity_;
        this->~TTextBlock();
        WipeAndFree(this, total);
    }
}

// Gives the value a block of its own. Empty text gets no block but still has kind Text, so it
// stays distinct from null.
void TDbValue::SetText(std::string_view S)
{
    TTextBlock* b = nullptr;
    if (!S.empty()) {
        // Length and offset are held in 32 bits.
        if (S.size() > UINT32_MAX) throw EDataPacketError("Value is too long.");
        b = TTextBlock::Create(S.size());
        std::memcpy(b->Data(), S.data(), S.size());
    }
    // The old block goes only after the copy is made: S may point into this value's own text, and
    // an exception above leaves the value as it was.
    Drop();
    kind_ = Kind::Text;
    t_.Off = 0;
    t_.Len = static_cast<uint32_t>(S.size());
    blk_ = b;
}

// Kinds must match first, so Int 1 and Bool true are unequal. Text is compared byte by byte,
// without the folding of a collation.
bool TDbValue::operator==(const TDbValue& O) const noexcept
{
    if (kind_ != O.kind_) return false;
    switch (kind_) {
    case Kind::Null:
    case Kind::NotChanged:
        return true;
    case Kind::Bool:
    case Kind::Int:
        return i_ == O.i_;
    case Kind::Float:
        // NaN counts as equal to NaN, unlike the built-in comparison, so that a value holding one
        // still equals its copy.
        return f_ == O.f_ || (std::isnan(f_) && std::isnan(O.f_));
    case Kind::Text:
        return Text() == O.Text();
    }
    return false;
}

namespace
{

std::string WideToUtf8(std::u16string_view S)
{
    // The conversion error is turned into EDataPacketError, so that a caller of the reader gets
    // one kind of error for bad packet content.
    try {
        return Utf16ToUtf8(S);
    } catch (const Exception&) {
        throw EDataPacketError("Invalid UTF-16 text in a wide string value.");
    }
}

std::u16string Utf8ToWide(std::string_view S)
{
    // The translation matters to ValueFitsField, which catches EDataPacketError alone and would
    // otherwise let a conversion error through.
    try {
        return Utf8ToUtf16(S);
    } catch (const Exception&) {
        throw EDataPacketError("Invalid UTF-8 text in a wide string value.");
    }
}

// Single-byte text on the wire: bytes in the program's code page, held as UTF-8 in memory.
bool IsAnsiText(TFieldType T) noexcept
{
    // Wide types are absent because they travel as UTF-16, and binary types because their bytes
    // pass unconverted.
    return T == TFieldType::ftString || T == TFieldType::ftFixedChar || T == TFieldType::ftGuid ||
           T == TFieldType::ftMemo;
}

// Converts single-byte text between the wire and memory for one read or write, in the code page
// that was in use when it began. A converted result lives in a buffer that is wiped when the
// next conversion replaces it and at the end.
class TAnsiText
{
public:
    // The code page is read once, so a change of it during a read or write cannot split one packet
    // between two encodings.
    TAnsiText() : cp_(CodePage()), ascii_(CodePageKeepsAscii(cp_)) {}
    ~TAnsiText() { WipeString(buf_); }
    TAnsiText(const TAnsiText&) = delete;
    TAnsiText& operator=(const TAnsiText&) = delete;

    // Bytes of a value of field FieldName, or of a field name when FieldName is null. Never fails
    // on bytes that the code page defines (under 1252: on any byte).
    std::string_view ToUtf8(std::string_view Bytes, const std::string* FieldName)
    {
        // The result is either the input itself or a view of buf_. It holds only while the input
        // lives and until the next conversion, so callers must use or copy it before then.
        if (ascii_ && IsAsciiText(Bytes)) return Bytes;
        // Wiped before the assignment, which may free or replace the old storage without clearing
        // it.
        WipeString(buf_);
        try {
            buf_ = AnsiToUtf8(Bytes, cp_);
        } catch (const ECodePageError&) {
            throw EDataPacketError("Data packet is inconsistent: " +
                                   (FieldName ? "a value of field \"" + *FieldName + "\"" : "a field name") +
                                   " is not valid text in code page " + std::to_string(cp_) + ".");
        }
        return buf_;
    }

    // Text of a value of field FieldName, or a field name when FieldName is null. Raises
    // EDataPacketError for text that is not UTF-8 or that the code page cannot represent; the
    // message does not quote a value, which may be a secret.
    std::string_view FromUtf8(std::string_view Text, const std::string* FieldName)
    {
        if (ascii_ && IsAsciiText(Text)) return Text;
        // Run only when an error is raised, so the message costs nothing on the normal path. A
        // field name may be quoted, a value may not.
        auto what = [&] {
            return FieldName ? "Value of field \"" + *FieldName + "\""
                             : "Field name \"" + std::string(Text) + "\"";
        };
        // Checked before the conversion, so that malformed input and a character the code page
        // lacks give different messages.
        if (!IsValidUtf8(Text)) throw EDataPacketError(what() + " is not valid UTF-8 text.");
        WipeString(buf_);
        try {
            buf_ = Utf8ToAnsi(Text, cp_);
        } catch (const ECodePageError&) {
            throw EDataPacketError(what() + " has a character that code page " + std::to_string(cp_) +
                                   " cannot represent.");
        }
        return buf_;
    }

    // Whether ASCII text is the same bytes on the wire.
    bool KeepsAscii() const noexcept { return ascii_; }

private:
    // Must stay declared before ascii_, whose initializer reads cp_; members are initialized in
    // the order of declaration.
    int cp_;
    bool ascii_;
    std::string buf_;
};

} // namespace

namespace
{

std::u16string Utf16FromLE(const uint8_t* p, size_t bytes)
{
    // An odd last byte would be dropped by the division, so the caller checks for an even length
    // first. Building units from bytes makes the result independent of the host's byte order and
    // of alignment: 41 00 gives U+0041.
    std::u16string s(bytes / 2, u'\0');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return s;
}

// ---- property helpers ----------------------------------------------------------------------

std::string LE(uint64_t v, size_t n)
{
    // The low n bytes of v, least significant first: v = 300 with n = 2 gives 2C 01. n may be at
    // most 8, since a shift by 64 or more is undefined.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

} // namespace

TPacketProperty TPacketProperty::UInt32(std::string_view Name, uint32_t V)
{
    // The members are name, size, type, value bytes and element count; the count stays 0 for
    // anything but an array.
    return {std::string(Name), 4, dsfldUINT, LE(V, 4), 0};
}
TPacketProperty TPacketProperty::UInt16(std::string_view Name, uint16_t V)
{
    return {std::string(Name), 2, dsfldUINT, LE(V, 2), 0};
}
// For a varying property Size is the width of the length prefix, not the length itself: 255 bytes
// of text take width 1, 256 take width 2. Text beyond 65535 bytes also gets width 2 here and is
// refused later by WriteProperty.
TPacketProperty TPacketProperty::Text(std::string_view Name, std::string_view V)
{
    return {std::string(Name), static_cast<uint16_t>(V.size() > 255 ? 2 : 1),
            static_cast<uint16_t>(dsfldZSTRING | kVarying), std::string(V), 0};
}
TPacketProperty TPacketProperty::UInt32Array(std::string_view Name, const std::vector<uint32_t>& V)
{
    // Size is the width of one element and Count the number of them, so Value must end up with
    // Count * 4 bytes; WriteProperty and AsUInt32Array check this.
    TPacketProperty p{
        std::string(Name), 4, static_cast<uint16_t>(dsfldUINT | kArray), {}, static_cast<uint32_t>(V.size())};
    for (uint32_t x : V)
        p.Value += LE(x, 4);
    return p;
}

uint32_t TPacketProperty::AsUInt32() const
{
    // Accepts a single fixed integer of 1, 2 or 4 bytes, signed or not. The bytes are
    // zero-extended: a one-byte FF gives 255 for either type.
    const uint16_t base = Type & kTypeMask;
    if ((Type & (kVarying | kArray)) || (base != dsfldUINT && base != dsfldINT) || Value.size() != Size ||
        (Size != 1 && Size != 2 && Size != 4))
        throw EDataPacketError("Packet property \"" + Name + "\" is not an integer.");
    uint32_t v = 0;
    for (size_t i = 0; i < Size; ++i)
        v |= static_cast<uint32_t>(static_cast<uint8_t>(Value[i])) << (8 * i);
    return v;
}

std::vector<uint32_t> TPacketProperty::AsUInt32Array() const
{
    // The product is taken in size_t, not in the 32 bits of Count, so that a large count does not
    // wrap into a matching length on a 64-bit build.
    if (!(Type & kArray) || Size != 4 || Value.size() != static_cast<size_t>(Count) * 4)
        throw EDataPacketError("Packet property \"" + Name + "\" is not an array of integers.");
    std::vector<uint32_t> out(Count);
    for (size_t k = 0; k < Count; ++k) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(static_cast<uint8_t>(Value[4 * k + i])) << (8 * i);
        out[k] = v;
    }
    return out;
}

// ---- type mapping --------------------------------------------------------------------------

void PacketTypeOf(TFieldType T, int Width, uint16_t& Type, int16_t& Size)
{
    // Size has two meanings: the width of the length prefix when Type has kVarying, the byte size
    // of the value otherwise. ReadField is the inverse, so a change to a case here needs the
    // matching one there.
    switch (T) {
    case TFieldType::ftString:
        Type = dsfldZSTRING | kVarying;
        // A width of 255 gets a one-byte length, 256 a two-byte one. The declared width itself
        // travels as a separate property.
        Size = Width > 255 ? 2 : 1;
        return;
    case TFieldType::ftWideString:
        Type = dsfldUNICODE | kVarying;
        Size = 2;
        return;
    case TFieldType::ftFixedChar:
        Type = dsfldZSTRING;
        Size = static_cast<int16_t>(Width);
        return;
    case TFieldType::ftGuid:
        Type = dsfldZSTRING;
        // A GUID field without a positive width is stored in 38 bytes.
        Size = static_cast<int16_t>(Width > 0 ? Width : 38);
        return;
    case TFieldType::ftMemo:
    case TFieldType::ftWideMemo:
    case TFieldType::ftBlob:
    case TFieldType::ftGraphic:
        // These four types look alike in the descriptor; WriteTo adds a subtype property by which
        // ReadField tells them apart.
        Type = dsfldBYTES | kVarying;
        Size = 4;
        return;
    case TFieldType::ftBytes:
        Type = dsfldBYTES;
        Size = static_cast<int16_t>(Width);
        return;
    case TFieldType::ftVarBytes:
        Type = dsfldBYTES | kVarying;
        Size = 2;
        return;
    case TFieldType::ftShortint:
        Type = dsfldINT;
        Size = 1;
        return;
    case TFieldType::ftSmallint:
        Type = dsfldINT;
        Size = 2;
        return;
    case TFieldType::ftInteger:
        Type = dsfldINT;
        Size = 4;
        return;
    case TFieldType::ftLargeint:
        Type = dsfldINT;
        Size = 8;
        return;
    case TFieldType::ftByte:
        Type = dsfldUINT;
        Size = 1;
        return;
    case TFieldType::ftWord:
        Type = dsfldUINT;
        Size = 2;
        return;
    case TFieldType::ftLongWord:
        Type = dsfldUINT;
        Size = 4;
        return;
    case TFieldType::ftBoolean:
        Type = dsfldBOOL;
        // A boolean takes two bytes on the wire, not one.
        Size = 2;
        return;
    case TFieldType::ftFloat:
        Type = dsfldFLOATIEEE;
        Size = 8;
        return;
    case TFieldType::ftDate:
        Type = dsfldDATE;
        Size = 4;
        return;
    case TFieldType::ftTime:
        Type = dsfldTIME;
        Size = 4;
        return;
    case TFieldType::ftDateTime:
        Type = dsfldTIMESTAMP;
        Size = 8;
        return;
    case TFieldType::ftUnknown:
        break;
    }
    // Reached for ftUnknown and for values outside the enumerators; the callers rely on the
    // exception, as Type and Size are then unset.
    throw EDataPacketError("Field type cannot be stored in a data packet.");
}

namespace
{

// How the reader and writer handle one field's values.
struct TFieldPlan {
    TFieldType Type;
    uint8_t Prefix; // length-prefix width of a varying value, 0 for fixed
    uint16_t Fixed; // byte size of a fixed value
};

// At most one of Prefix and Fixed is set. The reader and writer choose the path by Prefix, so a
// plan with both at 0 counts as a fixed value of no bytes. Raises EDataPacketError for a type that
// has no packet form.
TFieldPlan PlanOf(const TPacketField& F)
{
    uint16_t type;
    int16_t size;
    PacketTypeOf(F.DataType, F.Size, type, size);
    TFieldPlan p{F.DataType, 0, 0};
    if (type & kVarying)
        p.Prefix = static_cast<uint8_t>(size);
    else
        p.Fixed = static_cast<uint16_t>(size);
    return p;
}

// Checks the range before a value is cut to its wire size. The default case serves ftLargeint,
// which takes the whole int64_t range.
bool FitsInt(const TFieldType T, int64_t v)
{
    switch (T) {
    case TFieldType::ftShortint:
        return v >= INT8_MIN && v <= INT8_MAX;
    case TFieldType::ftSmallint:
        return v >= INT16_MIN && v <= INT16_MAX;
    case TFieldType::ftInteger:
        return v >= INT32_MIN && v <= INT32_MAX;
    case TFieldType::ftByte:
        return v >= 0 && v <= UINT8_MAX;
    case TFieldType::ftWord:
        return v >= 0 && v <= UINT16_MAX;
    case TFieldType::ftLongWord:
        return v >= 0 && v <= UINT32_MAX;
    default:
        return true;
    }
}

// ---- reader --------------------------------------------------------------------------------

class TReader
{
public:
    // A cursor over bytes that it does not own. Since Take alone moves pos_, and only after Need
    // agrees, pos_ never exceeds n_.
    TReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

    size_t Pos() const { return pos_; }
    size_t Left() const { return n_ - pos_; }
    void Need(size_t k, const char* what) const
    {
        // Compared with what is left instead of adding k to pos_: k can come from the packet, and
        // the sum could wrap. The subtraction cannot, as pos_ is at most n_.
        if (k > n_ - pos_)
            throw EDataPacketError(std::string("Data packet is truncated: ") + what + " runs past the end.");
    }
    const uint8_t* Take(size_t k, const char* what)
    {
        Need(k, what);
        const uint8_t* r = p_ + pos_;
        pos_ += k;
        return r;
    }
    // Reads k bytes, least significant first: E8 03 gives 1000. k must not exceed 8, or the shift
    // would be undefined.
    uint64_t UInt(size_t k, const char* what)
    {
        const uint8_t* q = Take(k, what);
        uint64_t v = 0;
        for (size_t i = 0; i < k; ++i)
            v |= static_cast<uint64_t>(q[i]) << (8 * i);
        return v;
    }
    uint8_t U8(const char* w) { return static_cast<uint8_t>(UInt(1, w)); }
    uint16_t U16(const char* w) { return static_cast<uint16_t>(UInt(2, w)); }
    int32_t I32(const char* w) { return static_cast<int32_t>(static_cast<uint32_t>(UInt(4, w))); }
    std::string Str(size_t k, const char* w)
    {
        const uint8_t* q = Take(k, w);
        return std::string(reinterpret_cast<const char*>(q), k);
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// Text of many values in shared blocks, so that reading a packet does not allocate per value.
class TTextArena
{
public:
    TTextArena() = default;
    TTextArena(const TTextArena&) = delete;
    TTextArena& operator=(const TTextArena&) = delete;
    // Runs before any value that it made can go (the arena lives inside the reader's scope).
    ~TTextArena() { Retire(); }

    // Remaining: bytes of input left, which bounds how much text can still come.
    TDbValue Put(const char* p, size_t n, size_t remaining)
    {
        // Empty text needs no shared block. Text above 64 KiB, a quarter of kChunk, goes by
        // FromText, so that starting a new block for a value leaves less than a quarter of a full
        // chunk unused.
        if (n == 0 || n > kChunk / 4) return TDbValue::FromText(std::string_view(p, n));
        if (!cur_ || used_ + n > cur_->Capacity()) NewBlock(n, remaining);
        std::memcpy(cur_->Data() + used_, p, n);
        const size_t at = used_;
        // Counts a value whose reference the block does not have yet. Adding them together in
        // Retire saves an atomic operation per value, but until then dropping such a value would
        // take away the arena's own reference.
        ++owed_;
        used_ += n;
        // The value takes over a reference without adding one; Retire adds it through owed_.
        return TDbValue::InBlockAdopted(cur_, at, n);
    }

private:
    [[gnu::noinline]] void NewBlock(size_t n, size_t remaining)
    {
        Retire();
        // A small packet gets a small block: with 1000 bytes left and a text of 20, the block has
        // 1020. Text can grow when converted to UTF-8, so this is an estimate, and Put starts
        // another block when it runs out.
        cur_ = TTextBlock::Create(std::max(n, std::min(kChunk, remaining + n)));
        used_ = 0;
    }
    // Hands the block its values' references at once, then drops the arena's own.
    void Retire()
    {
        if (!cur_) return;
        // Must come before Release: with only the arena's reference counted, the block would be
        // freed while values still point into it.
        cur_->AddRefs(owed_);
        owed_ = 0;
        cur_->Release();
        cur_ = nullptr;
    }

    // Values made in cur_ since it was created whose references are still to be added; 0 whenever
    // cur_ is null.
    uint32_t owed_ = 0;
    static constexpr size_t kChunk = 256 * 1024;
    TTextBlock* cur_ = nullptr;
    size_t used_ = 0;
};

// Name, Size and Type come first, then one of three layouts: an array has a four-byte count and
// Count * Size bytes, a varying property a length of Size bytes and that many bytes, a fixed one
// just Size bytes. The array flag is tested first, as in WriteProperty.
TPacketProperty ReadProperty(TReader& r)
{
    TPacketProperty p;
    const uint8_t nameLen = r.U8("a property name");
    p.Name = r.Str(nameLen, "a property name");
    p.Size = r.U16("a property");
    p.Type = r.U16("a property");
    if (p.Type & kArray) {
        p.Count = static_cast<uint32_t>(r.UInt(4, "a property"));
        // Widened before the multiplication: a count of 65536 with size 65535 would exceed 32
        // bits. The product is compared with the remaining input before any memory is taken for
        // it.
        const uint64_t bytes = static_cast<uint64_t>(p.Count) * p.Size;
        if (bytes > r.Left())
            throw EDataPacketError("Data packet is truncated: property \"" + p.Name +
                                   "\" runs past the end.");
        p.Value = r.Str(static_cast<size_t>(bytes), "a property");
    } else if (p.Type & kVarying) {
        // For a varying property Size is the width of the length, and these are the widths that
        // WriteProperty accepts too.
        if (p.Size != 1 && p.Size != 2 && p.Size != 4)
            throw EDataPacketError("Data packet is inconsistent: property \"" + p.Name +
                                   "\" has a bad length width.");
        const uint64_t len = r.UInt(p.Size, "a property");
        if (len > r.Left())
            throw EDataPacketError("Data packet is truncated: property \"" + p.Name +
                                   "\" runs past the end.");
        p.Value = r.Str(static_cast<size_t>(len), "a property");
    } else {
        p.Value = r.Str(p.Size, "a property");
    }
    return p;
}

// Names must match exactly, and the first of several duplicates wins. The pointer goes into v and
// is void once v is changed.
const TPacketProperty* FindIn(const std::vector<TPacketProperty>& v, std::string_view name)
{
    for (const auto& p : v)
        if (p.Name == name) return &p;
    return nullptr;
}

// Reads one descriptor and turns the wire type, the size and two known properties into a
// TFieldType and a width. Anything that has no counterpart in PacketTypeOf is refused, so PlanOf
// can later be applied to the result.
TPacketField ReadField(TReader& r, TAnsiText& text)
{
    TPacketField f;
    const uint8_t nameLen = r.U8("a field name");
    if (nameLen == 0) throw EDataPacketError("Data packet is inconsistent: a field has no name.");
    // Kept in a named variable because ToUtf8 may return a view of it; a temporary would be gone
    // before the name is copied.
    const std::string rawName = r.Str(nameLen, "a field name");
    f.Name = text.ToUtf8(rawName, nullptr);
    // Signed on the wire: a size above 32767 reads as negative and fails the size checks below.
    const auto size = static_cast<int16_t>(r.U16("a field descriptor"));
    const uint16_t type = r.U16("a field descriptor");
    f.Attributes = r.U16("a field descriptor");
    const uint16_t propCount = r.U16("a field descriptor");
    std::vector<TPacketProperty> props;
    for (uint16_t i = 0; i < propCount; ++i)
        props.push_back(ReadProperty(r));

    const TPacketProperty* width = FindIn(props, kPropWidth);
    const TPacketProperty* sub = FindIn(props, kPropSubType);
    const std::string subType = sub ? sub->Value : std::string();
    auto bad = [&](const char* why) {
        return EDataPacketError("Data packet has field \"" + f.Name + "\" of an unsupported type (" + why +
                                ").");
    };
    // Without a width property the field gets the fallback, which the callers set to the greatest
    // length that the prefix allows.
    auto declaredWidth = [&](int fallback) { return width ? static_cast<int>(width->AsUInt32()) : fallback; };
    if (type & kArray) throw bad("array");
    const uint16_t base = type & kTypeMask;
    const bool varying = (type & kVarying) != 0;
    // Only text, wide text and bytes have a length prefix; the flag on a number or a date is an
    // error.
    if (varying && base != dsfldZSTRING && base != dsfldUNICODE && base != dsfldBYTES) throw bad("varying");
    switch (base) {
    case dsfldINT:
        if (size == 1)
            f.DataType = TFieldType::ftShortint;
        else if (size == 2)
            f.DataType = TFieldType::ftSmallint;
        else if (size == 4)
            f.DataType = TFieldType::ftInteger;
        else if (size == 8)
            f.DataType = TFieldType::ftLargeint;
        else
            throw bad("integer size");
        break;
    case dsfldUINT:
        if (size == 1)
            f.DataType = TFieldType::ftByte;
        else if (size == 2)
            f.DataType = TFieldType::ftWord;
        else if (size == 4)
            f.DataType = TFieldType::ftLongWord;
        else
            throw bad("unsigned size");
        break;
    case dsfldBOOL:
        if (size != 2) throw bad("boolean size");
        f.DataType = TFieldType::ftBoolean;
        break;
    case dsfldFLOATIEEE:
        if (size != 8) throw bad("float size");
        f.DataType = TFieldType::ftFloat;
        break;
    case dsfldDATE:
        if (size != 4) throw bad("date size");
        f.DataType = TFieldType::ftDate;
        break;
    case dsfldTIME:
        if (size != 4) throw bad("time size");
        f.DataType = TFieldType::ftTime;
        break;
    case dsfldTIMESTAMP:
        if (size != 8) throw bad("date-time size");
        f.DataType = TFieldType::ftDateTime;
        break;
    case dsfldZSTRING:
        if (varying) {
            if (size != 1 && size != 2) throw bad("string length width");
            f.DataType = TFieldType::ftString;
            f.Size = declaredWidth(size == 1 ? 255 : 65535);
        } else {
            if (size <= 0) throw bad("string size");
            // A fixed GUID and a fixed string have the same wire type, so the subtype property
            // decides.
            f.DataType = subType == kSubTypeGuid ? TFieldType::ftGuid : TFieldType::ftFixedChar;
            f.Size = size;
        }
        break;
    case dsfldUNICODE:
        if (!varying || size != 2) throw bad("wide string layout");
        f.DataType = TFieldType::ftWideString;
        // The two-byte prefix counts bytes, at most 65535, and a UTF-16 unit takes two, which
        // leaves 32767 units.
        f.Size = declaredWidth(32767);
        break;
    case dsfldBYTES:
        if (!varying) {
            if (size <= 0) throw bad("bytes size");
            f.DataType = TFieldType::ftBytes;
            f.Size = size;
        } else if (size == 4) {
            // The four-byte length is common to the memo and blob types. A field with none of the
            // three subtypes tested here, or without the property, becomes ftBlob.
            if (subType == kSubTypeText)
                f.DataType = TFieldType::ftMemo;
            else if (subType == kSubTypeWideText)
                f.DataType = TFieldType::ftWideMemo;
            else if (subType == kSubTypeGraphics)
                f.DataType = TFieldType::ftGraphic;
            else
                f.DataType = TFieldType::ftBlob;
        } else if (size == 2) {
            f.DataType = TFieldType::ftVarBytes;
            f.Size = declaredWidth(65535);
        } else {
            throw bad("bytes length width");
        }
        break;
    default:
        throw bad(base == dsfldBCD ? "BCD" : "unknown type");
    }
    // A declared width above INT32_MAX turns negative in the cast to int: FFFFFFFF becomes -1 and
    // is refused here.
    if (f.Size < 0) throw bad("negative width");
    // Width and subtype now live in Size and DataType, and WriteTo makes the properties anew for
    // the types that need them. Keeping them here would write them twice.
    for (auto& p : props)
        if (p.Name != kPropWidth && p.Name != kPropSubType) f.Props.push_back(std::move(p));
    return f;
}

} // namespace

// Accepts a packet only when its bytes are used up exactly. An error raises EDataPacketError, and
// no partly read packet is returned.
TDataPacket TDataPacket::Read(const uint8_t* Data, size_t Size)
{
    if (Size > 0 && Data == nullptr) throw EDataPacketError("Data packet is empty.");
    TReader r(Data, Size);
    // Tested before the first Take, so the fixed header fields below are known to be present.
    if (Size < kFixedHeaderSize)
        throw EDataPacketError("Data packet is truncated: the header runs past the end.");
    const uint8_t* sig = r.Take(4, "the header");
    if (std::memcmp(sig, kSignature, 4) != 0)
        throw EDataPacketError("Data is not a data packet (bad signature).");
    if (r.I32("the header") != kVersion)
        throw EDataPacketError("Data packet has an unsupported format version.");
    if (r.I32("the header") != kHeaderWord2) throw EDataPacketError("Data packet header is inconsistent.");
    const uint16_t fieldCount = r.U16("the header");
    const int32_t rowCount = r.I32("the header");
    if (r.I32("the header") != kHeaderWord3) throw EDataPacketError("Data packet header is inconsistent.");
    const uint16_t headerSize = r.U16("the header");
    // Refused before the count is cast to an unsigned size, where a negative number would become a
    // huge one.
    if (rowCount < 0) throw EDataPacketError("Data packet is inconsistent: negative row count.");
    if (headerSize > Size)
        throw EDataPacketError("Data packet is truncated: the header size lies past the end.");

    TDataPacket pk;
    TAnsiText text;
    pk.Fields.reserve(fieldCount);
    for (uint16_t i = 0; i < fieldCount; ++i)
        pk.Fields.push_back(ReadField(r, text));
    const uint16_t propCount = r.U16("the packet properties");
    for (uint16_t i = 0; i < propCount; ++i)
        pk.Props.push_back(ReadProperty(r));
    // The stated size must end exactly after the packet properties, where the rows begin. This
    // also catches a descriptor that was misread but stayed within the data.
    if (r.Pos() != headerSize)
        throw EDataPacketError(
            "Data packet is inconsistent: the header size does not match the descriptors.");

    const size_t F = fieldCount;
    // Four fields share a byte, rounded up: 5 fields need (5 + 3) / 4 = 2 bytes.
    const size_t bitmapBytes = (F + 3) / 4;
    // A row whose values are all null still takes its status byte and its bitmap.
    const size_t minRow = 1 + bitmapBytes;
    // Bounds the count before memory is reserved for the rows: with 5 fields a row takes at least
    // 3 bytes, so 30 bytes left allow at most 10 rows. Dividing avoids a product that could
    // overflow.
    if (static_cast<uint64_t>(rowCount) > r.Left() / minRow)
        throw EDataPacketError("Data packet is truncated: the row count exceeds the data.");
    // A null takes two bits on the wire but a whole TDbValue in memory, so the length of the data
    // alone does not keep the memory use small. The 64-bit product cannot wrap, as the factors
    // have at most 31 and 16 bits.
    if (static_cast<uint64_t>(rowCount) * F > kMaxCells)
        throw EDataPacketError("Data packet is too large: more than " + std::to_string(kMaxCells) +
                               " values.");

    std::vector<TFieldPlan> plans;
    plans.reserve(F);
    for (const auto& f : pk.Fields)
        plans.push_back(PlanOf(f));

    // Declared after pk, so it is destroyed first, also when an exception leaves the function. The
    // values in pk.Rows then have their references counted before any of them is dropped.
    TTextArena arena;
    // Single-byte text of field i (the arena's values must live until it retires, so nothing it
    // made is dropped here).
    auto putAnsi = [&](const uint8_t* q, size_t n, size_t i) {
        // The view may lie in the buffer of text, so it has to reach the arena before the next
        // conversion.
        const std::string_view u =
            text.ToUtf8(std::string_view(reinterpret_cast<const char*>(q), n), &pk.Fields[i].Name);
        return arena.Put(u.data(), u.size(), r.Left());
    };
    pk.Rows.resize(static_cast<size_t>(rowCount));
    for (auto& row : pk.Rows) {
        row.Status = r.U8("a row");
        const uint8_t* bitmap = r.Take(bitmapBytes, "a row");
        row.Values.resize(F);
        for (size_t i = 0; i < F; ++i) {
            // Two bits per field, lowest first: field 5 is in byte 1, shifted right by 2.
            const uint8_t blank = (bitmap[i / 4] >> (2 * (i % 4))) & 3;
            TDbValue& v = row.Values[i];
            // A null has no bytes in the row and stays as resize made it.
            if (blank == kBlankNull) continue;
            if (blank == kBlankNotChanged) {
                // "Not changed" refers to another state of the row, so it is accepted only when
                // the status marks the row as modified. WriteTo keeps the same rule.
                if (!(row.Status & dsRecModified))
                    throw EDataPacketError(
                        "Data packet is inconsistent: an unchanged value outside a modified row.");
                v = TDbValue::NotChanged();
                continue;
            }
            // Two bits allow a fourth code, which has no meaning and is refused.
            if (blank != kBlankValue) throw EDataPacketError("Data packet is inconsistent: bad blank code.");
            const TFieldPlan& pl = plans[i];
            if (pl.Prefix) {
                const uint64_t len = r.UInt(pl.Prefix, "a value");
                // Compared while still 64 bits wide, before the length is cast to size_t.
                if (len > r.Left())
                    throw EDataPacketError("Data packet is truncated: a value runs past the end.");
                const uint8_t* q = r.Take(static_cast<size_t>(len), "a value");
                if (pl.Type == TFieldType::ftWideString || pl.Type == TFieldType::ftWideMemo) {
                    // Must precede Utf16FromLE, which would silently drop the odd byte.
                    if (len % 2)
                        throw EDataPacketError("Data packet is inconsistent: odd length of a wide string.");
                    const std::string u = WideToUtf8(Utf16FromLE(q, static_cast<size_t>(len)));
                    v = arena.Put(u.data(), u.size(), r.Left());
                } else if (IsAnsiText(pl.Type)) {
                    v = putAnsi(q, static_cast<size_t>(len), i);
                } else {
                    v = arena.Put(reinterpret_cast<const char*>(q), static_cast<size_t>(len), r.Left());
                }
                continue;
            }
            // From here on the value has the fixed size of its plan, and q covers exactly that
            // many bytes.
            const uint8_t* q = r.Take(pl.Fixed, "a value");
            auto le = [&](size_t k) {
                uint64_t x = 0;
                for (size_t b = 0; b < k; ++b)
                    x |= static_cast<uint64_t>(q[b]) << (8 * b);
                return x;
            };
            switch (pl.Type) {
            case TFieldType::ftShortint:
                // The cast through the signed type of the same width extends the sign: FF gives -1
                // here, but 255 for ftByte.
                v.SetInt(static_cast<int8_t>(q[0]));
                break;
            case TFieldType::ftSmallint:
                v.SetInt(static_cast<int16_t>(le(2)));
                break;
            case TFieldType::ftInteger:
                v.SetInt(static_cast<int32_t>(le(4)));
                break;
            case TFieldType::ftLargeint:
                v.SetInt(static_cast<int64_t>(le(8)));
                break;
            case TFieldType::ftByte:
                v.SetInt(q[0]);
                break;
            case TFieldType::ftWord:
                v.SetInt(static_cast<int64_t>(le(2)));
                break;
            case TFieldType::ftLongWord:
                v.SetInt(static_cast<int64_t>(le(4)));
                break;
            case TFieldType::ftBoolean:
                // Any non-zero pair of bytes reads as true; the writer puts 1.
                v.SetBool(le(2) != 0);
                break;
            case TFieldType::ftFloat: {
                const uint64_t bits = le(8);
                double d;
                // The bits are copied, not cast, since reading an integer through a double pointer
                // is undefined.
                std::memcpy(&d, &bits, 8);
                v.SetFloat(d);
                break;
            }
            case TFieldType::ftDate:
                // The wire holds whole days shifted by kDateDelta, which WriteValue adds; taking
                // it off restores the day number used in memory.
                v.SetFloat(static_cast<double>(static_cast<int32_t>(le(4))) - kDateDelta);
                break;
            case TFieldType::ftTime:
                // Milliseconds within the day become a fraction of it: half of kMsPerDay gives
                // 0.5.
                v.SetFloat(static_cast<double>(static_cast<int32_t>(le(4))) / kMsPerDay);
                break;
            case TFieldType::ftDateTime: {
                const uint64_t bits = le(8);
                double ms;
                std::memcpy(&ms, &bits, 8);
                // Undoes WriteValue: the epoch offset is in milliseconds, so it comes off before
                // the division into days.
                v.SetFloat((ms - kDateTimeEpochMs) / kMsPerDay);
                break;
            }
            default: { // fixed strings and bytes
                size_t n = pl.Fixed;
                // Zero bytes are data in a bytes field, so the value keeps its full width and is
                // not trimmed like the strings below.
                if (pl.Type == TFieldType::ftBytes) {
                    v = arena.Put(reinterpret_cast<const char*>(q), n, r.Left());
                    break;
                }
                // Removes the padding that WriteText adds: 41 42 00 00 00 in a field of 5 reads as
                // "AB". Zero bytes at the end of the original text cannot be told from padding and
                // go too.
                while (n > 0 && q[n - 1] == 0)
                    --n;
                v = putAnsi(q, n, i);
                break;
            }
            }
        }
    }
    // Left-over bytes mean that the row count or a length is wrong, so the packet is refused as a
    // whole.
    if (r.Left() != 0) throw EDataPacketError("Data packet is inconsistent: bytes follow the last row.");
    return pk;
}

// ---- writer --------------------------------------------------------------------------------

namespace
{

// N bytes at P at the end of O.
void AppendRaw(std::vector<uint8_t>& o, const void* p, size_t n)
{
    // An empty source may have a null pointer, which memcpy must not get even for zero bytes.
    if (!n) return;
    const size_t at = o.size();
    o.resize(at + n);
    std::memcpy(o.data() + at, p, n);
}

void PutLE(std::vector<uint8_t>& o, uint64_t v, size_t n)
{
    // Limits n to 8, the width of v.
    uint8_t b[8];
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
    AppendRaw(o, b, n);
}

// An output that keeps nothing: WriteValue over it checks a value without writing it.
struct TCheckOnly {
    int end() const { return 0; }
    template <class It> void insert(int, It, It) {}
    void insert(int, size_t, uint8_t) {}
};

// These overloads make the output type a compile-time choice, so a check runs through the same
// conversions and range tests as a real write.
void PutLE(TCheckOnly&, uint64_t, size_t) {}
void AppendRaw(TCheckOnly&, const void*, size_t) {}
void AppendZeros(TCheckOnly&, size_t) {}

// The overloads for std::vector must stay above WriteText and WriteValue: a vector argument does
// not lead the compiler to this namespace when it instantiates those templates.
void AppendZeros(std::vector<uint8_t>& o, size_t n)
{
    o.insert(o.end(), n, 0);
}

void AppendRaw(TPacketBytes& o, const void* p, size_t n)
{
    o.Append(p, n);
}

void AppendZeros(TPacketBytes& o, size_t n)
{
    if (n) std::memset(o.Extend(n), 0, n);
}

void PutLE(TPacketBytes& o, uint64_t v, size_t n)
{
    uint8_t* p = o.Extend(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

// Mirrors ReadProperty. The value must agree with Size and Count, since the reader finds the end
// of the property from these alone.
void WriteProperty(std::vector<uint8_t>& o, const TPacketProperty& p)
{
    if (p.Name.size() > 255) throw EDataPacketError("Packet property name is too long.");
    o.push_back(static_cast<uint8_t>(p.Name.size()));
    o.insert(o.end(), p.Name.begin(), p.Name.end());
    PutLE(o, p.Size, 2);
    PutLE(o, p.Type, 2);
    if (p.Type & kArray) {
        if (p.Value.size() != static_cast<uint64_t>(p.Count) * p.Size)
            throw EDataPacketError("Packet property \"" + p.Name + "\" has an inconsistent array.");
        PutLE(o, p.Count, 4);
    } else if (p.Type & kVarying) {
        // Width 1 allows up to 255 bytes, as 1 << 8 is the first length refused; width 4 is
        // limited by UINT32_MAX. Testing the width first keeps the shift within range.
        if ((p.Size != 1 && p.Size != 2 && p.Size != 4) ||
            (p.Size < 4 && p.Value.size() >= (1ull << (8 * p.Size))) || p.Value.size() > UINT32_MAX)
            throw EDataPacketError("Packet property \"" + p.Name + "\" is too long.");
        PutLE(o, p.Value.size(), p.Size);
    } else if (p.Value.size() != p.Size) {
        throw EDataPacketError("Packet property \"" + p.Name + "\" has an inconsistent size.");
    }
    o.insert(o.end(), p.Value.begin(), p.Value.end());
}

// Must never return: asInt and asFloat in WriteValue end in this call without returning a value.
// The message gives the field and its type but not the value.
[[noreturn]] void BadValue(const std::string& Name, TFieldType Type)
{
    throw EDataPacketError("Value of field \"" + Name + "\" does not fit its type " + FieldTypeName(Type) +
                           ".");
}

// A text value of a varying field (a length prefix, then the bytes), or of a fixed one (padded
// with zero bytes).
template <class Out>
void WriteText(Out& o, const TPacketField& f, const TFieldPlan& pl, std::string_view bytes, TAnsiText& text)
{
    if (pl.Prefix) {
        // Both buffers are declared outside the branches because bytes may end up as a view of
        // wideBytes, which has to live until it is appended.
        std::u16string wide;
        std::string wideBytes;
        if (IsAnsiText(pl.Type)) {
            bytes = text.FromUtf8(bytes, &f.Name);
        } else if (pl.Type == TFieldType::ftWideString || pl.Type == TFieldType::ftWideMemo) {
            wide = Utf8ToWide(bytes);
            wideBytes.resize(wide.size() * 2);
            for (size_t i = 0; i < wide.size(); ++i) {
                // Low byte first whatever the host's order: U+20AC is stored as AC 20.
                wideBytes[2 * i] = static_cast<char>(wide[i] & 0xFF);
                wideBytes[2 * i + 1] = static_cast<char>(wide[i] >> 8);
            }
            bytes = wideBytes;
        }
        // The limit applies to the converted bytes, not to characters, and comes from the prefix
        // rather than from the declared width. A four-byte prefix is held to INT32_MAX.
        if ((pl.Prefix < 4 && bytes.size() >= (1ull << (8 * pl.Prefix))) || bytes.size() > INT32_MAX)
            throw EDataPacketError("Value of field \"" + f.Name + "\" is too long.");
        PutLE(o, bytes.size(), pl.Prefix);
        AppendRaw(o, bytes.data(), bytes.size());
        // The temporaries hold copies of the value, so they are wiped before their memory is
        // released.
        WipeString(wideBytes);
        WipeString(wide);
        return;
    }
    const std::string_view s = pl.Type == TFieldType::ftBytes ? bytes : text.FromUtf8(bytes, &f.Name);
    // Measured after conversion, as the field's size counts wire bytes. The subtraction for the
    // padding below depends on this check.
    if (s.size() > pl.Fixed) throw EDataPacketError("Value of field \"" + f.Name + "\" is too long.");
    AppendRaw(o, s.data(), s.size());
    AppendZeros(o, pl.Fixed - s.size());
}

// Whether a field of the plan keeps text (a varying value, or a fixed string or bytes).
bool TakesText(const TFieldPlan& pl)
{
    if (pl.Prefix) return true;
    switch (pl.Type) {
    case TFieldType::ftShortint:
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
    case TFieldType::ftByte:
    case TFieldType::ftWord:
    case TFieldType::ftLongWord:
    case TFieldType::ftBoolean:
    case TFieldType::ftFloat:
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
        return false;
    // Besides varying fields, the fixed strings, GUIDs and bytes take text.
    default:
        return true;
    }
}

template <class Out>
void WriteValue(Out& o, const TPacketField& f, const TFieldPlan& pl, const TDbValue& v, TAnsiText& text)
{
    using K = TDbValue::Kind;
    // No conversion from numbers to text is made here. A null or unchanged value ends in BadValue
    // too, so callers must mark those in the bitmap and not pass them on.
    if (TakesText(pl)) {
        if (v.GetKind() != K::Text) BadValue(f.Name, pl.Type);
        WriteText(o, f, pl, v.Text(), text);
        return;
    }
    auto asInt = [&]() -> int64_t {
        if (v.GetKind() == K::Int) return v.Int();
        // An integer or boolean field takes a Bool as 0 or 1; a Float is refused even when it is
        // whole.
        if (v.GetKind() == K::Bool) return v.Bool() ? 1 : 0;
        BadValue(f.Name, pl.Type);
    };
    auto asFloat = [&]() -> double {
        if (v.GetKind() == K::Float) return v.Float();
        if (v.GetKind() == K::Int) return static_cast<double>(v.Int());
        BadValue(f.Name, pl.Type);
    };
    switch (pl.Type) {
    case TFieldType::ftShortint:
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
    case TFieldType::ftByte:
    case TFieldType::ftWord:
    case TFieldType::ftLongWord: {
        const int64_t x = asInt();
        // PutLE keeps just the low bytes, so the range is checked first and the cut loses nothing:
        // -2 in an ftSmallint becomes FE FF.
        if (!FitsInt(pl.Type, x))
            throw EDataPacketError("Value of field \"" + f.Name + "\" is out of range.");
        PutLE(o, static_cast<uint64_t>(x), pl.Fixed);
        return;
    }
    case TFieldType::ftBoolean:
        PutLE(o, asInt() ? 1 : 0, 2);
        return;
    case TFieldType::ftFloat: {
        const double d = asFloat();
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        PutLE(o, bits, 8);
        return;
    }
    case TFieldType::ftDate: {
        // A date field drops the time of day. floor goes down for negative numbers as well: -1.25
        // becomes day -2.
        const double d = std::floor(asFloat()) + kDateDelta;
        // Written as a negated test so that NaN fails it too. It must precede the cast, which is
        // undefined for a number outside the range.
        if (!(d >= INT32_MIN && d <= INT32_MAX))
            throw EDataPacketError("Value of field \"" + f.Name + "\" is out of range.");
        PutLE(o, static_cast<uint32_t>(static_cast<int32_t>(d)), 4);
        return;
    }
    case TFieldType::ftTime: {
        double t = asFloat();
        // Keeps the time of day and drops the day: 1.75 becomes 0.75.
        t = t - std::floor(t);
        auto ms = static_cast<int32_t>(std::llround(t * kMsPerDay));
        // Rounding can reach a full day for a time less than half a millisecond before midnight;
        // it is held at the last millisecond so that it stays within the day.
        if (ms >= static_cast<int32_t>(kMsPerDay)) ms = static_cast<int32_t>(kMsPerDay) - 1;
        PutLE(o, static_cast<uint32_t>(ms), 4);
        return;
    }
    case TFieldType::ftDateTime: {
        // Rounded to whole milliseconds before the epoch offset is added; the reader subtracts the
        // same offset.
        const double ms = std::round(asFloat() * kMsPerDay) + kDateTimeEpochMs;
        uint64_t bits;
        std::memcpy(&bits, &ms, 8);
        PutLE(o, bits, 8);
        return;
    }
    default:
        BadValue(f.Name, pl.Type);
    }
}

} // namespace

// Runs the real writer over an output that discards everything, so the answer follows the rules
// that a write applies. Why may be null and is set only on failure.
bool ValueFitsField(const TPacketField& F, const TDbValue& V, std::string* Why)
{
    // Null is answered here because WriteValue refuses it.
    if (V.IsNull()) return true;
    try {
        TAnsiText text;
        TCheckOnly none;
        WriteValue(none, F, PlanOf(F), V, text);
        return true;
    } catch (const EDataPacketError& e) {
        if (Why) *Why = e.Message();
        return false;
    }
}

std::vector<uint8_t> TDataPacket::Write() const
{
    std::vector<uint8_t> o;
    WriteTo(o);
    return o;
}

// Appends the packet to o and keeps what was there. If an exception is raised, the part already
// appended stays in o.
void TDataPacket::WriteTo(std::vector<uint8_t>& o) const
{
    // The limits follow from the header, where the field and property counts have two bytes and
    // the row count is a signed four-byte number.
    if (Fields.size() > UINT16_MAX) throw EDataPacketError("Data packet has too many fields.");
    if (Rows.size() > INT32_MAX) throw EDataPacketError("Data packet has too many rows.");
    if (Props.size() > UINT16_MAX) throw EDataPacketError("Data packet has too many properties.");
    // The header size is counted from here, not from the beginning of o, which may already hold
    // other data.
    const size_t start = o.size();
    o.insert(o.end(), kSignature, kSignature + 4);
    PutLE(o, kVersion, 4);
    PutLE(o, kHeaderWord2, 4);
    PutLE(o, Fields.size(), 2);
    PutLE(o, Rows.size(), 4);
    PutLE(o, kHeaderWord3, 4);
    const size_t headerSizeAt = o.size();
    // Holds the place of the header size, which is known only once the descriptors and properties
    // are written.
    PutLE(o, 0, 2);
    std::vector<TFieldPlan> plans;
    TAnsiText text;
    for (const auto& f : Fields) {
        const std::string_view name = f.Name.empty() ? std::string_view() : text.FromUtf8(f.Name, nullptr);
        // The limit of 255 applies to the name in the code page, which can be shorter than its
        // UTF-8 form. The name is appended before the next conversion, as it may be a view into
        // the buffer of text.
        if (name.empty() || name.size() > 255)
            throw EDataPacketError("Field name \"" + f.Name + "\" cannot be stored.");
        uint16_t type;
        int16_t size;
        PacketTypeOf(f.DataType, f.Size, type, size);
        // A fixed value gets its length from the descriptor alone, so a size of 0 or less cannot
        // be stored.
        if (!(type & kVarying) && size <= 0) throw EDataPacketError("Field \"" + f.Name + "\" has no size.");
        o.push_back(static_cast<uint8_t>(name.size()));
        o.insert(o.end(), name.begin(), name.end());
        PutLE(o, static_cast<uint16_t>(size), 2);
        PutLE(o, type, 2);
        PutLE(o, f.Attributes, 2);
        std::vector<TPacketProperty> props;
        // For these types the descriptor's size is just the prefix width, so the declared width
        // goes into a two-byte property, which explains the limit of UINT16_MAX.
        if ((f.DataType == TFieldType::ftString || f.DataType == TFieldType::ftWideString ||
             f.DataType == TFieldType::ftVarBytes)) {
            if (f.Size < 0 || f.Size > UINT16_MAX)
                throw EDataPacketError("Field \"" + f.Name + "\" is too wide.");
            props.push_back(TPacketProperty::UInt16(kPropWidth, static_cast<uint16_t>(f.Size)));
        }
        switch (f.DataType) {
        case TFieldType::ftMemo:
            props.push_back(TPacketProperty::Text(kPropSubType, kSubTypeText));
            break;
        case TFieldType::ftWideMemo:
            props.push_back(TPacketProperty::Text(kPropSubType, kSubTypeWideText));
            break;
        case TFieldType::ftBlob:
            props.push_back(TPacketProperty::Text(kPropSubType, kSubTypeBinary));
            break;
        case TFieldType::ftGraphic:
            props.push_back(TPacketProperty::Text(kPropSubType, kSubTypeGraphics));
            break;
        case TFieldType::ftGuid:
            props.push_back(TPacketProperty::Text(kPropSubType, kSubTypeGuid));
            break;
        default:
            break;
        }
        // The field's own properties follow the generated ones. As FindIn takes the first match,
        // the generated width and subtype win when the packet is read back.
        props.insert(props.end(), f.Props.begin(), f.Props.end());
        if (props.size() > UINT16_MAX)
            throw EDataPacketError("Field \"" + f.Name + "\" has too many properties.");
        PutLE(o, props.size(), 2);
        for (const auto& p : props)
            WriteProperty(o, p);
        plans.push_back(PlanOf(f));
    }
    PutLE(o, Props.size(), 2);
    for (const auto& p : Props)
        WriteProperty(o, p);
    const size_t headerSize = o.size() - start;
    if (headerSize > UINT16_MAX) throw EDataPacketError("Data packet header is too large.");
    // Set by index, as o may have moved its storage since the place was reserved.
    o[headerSizeAt] = static_cast<uint8_t>(headerSize & 0xFF);
    o[headerSizeAt + 1] = static_cast<uint8_t>(headerSize >> 8);

    const size_t F = Fields.size();
    const size_t bitmapBytes = (F + 3) / 4;
    for (const auto& row : Rows) {
        if (row.Values.size() != F) throw EDataPacketError("Data packet row does not match the fields.");
        o.push_back(row.Status);
        const size_t bm = o.size();
        // The bitmap precedes the values, so it is reserved as zeros and filled while they are
        // appended. bm is an index because the appends can move the storage.
        o.insert(o.end(), bitmapBytes, 0);
        for (size_t i = 0; i < F; ++i) {
            const TDbValue& v = row.Values[i];
            uint8_t code = kBlankValue;
            if (v.IsNull())
                code = kBlankNull;
            else if (v.IsNotChanged()) {
                if (!(row.Status & dsRecModified))
                    throw EDataPacketError("Unchanged value outside a modified row of a data packet.");
                code = kBlankNotChanged;
            }
            // Combining with OR works because the byte starts at zero and a field has its own two
            // bits: field 6 goes into byte 1, shifted left by 4.
            o[bm + i / 4] |= static_cast<uint8_t>(code << (2 * (i % 4)));
            if (code == kBlankValue) WriteValue(o, Fields[i], plans[i], v, text);
        }
    }
}

TPacketBytes::~TPacketBytes()
{
    // Only the bytes ever written are wiped: the rest never held data (and wiping it would
    // bring in pages the buffer never used).
    if (!data_) return;
    // used_ marks how far data has reached, which can be beyond size_ after the buffer was
    // shortened.
    WipeMemory(data_, used_);
    NotifyWipeRelease(data_, used_);
    ::operator delete(data_);
}

// Clears the current content and keeps the storage for reuse. used_ stays, so bytes beyond size_
// are still covered by WipeAll, Grow and the destructor.
void TPacketBytes::Wipe() noexcept
{
    WipeMemory(data_, size_);
    size_ = 0;
}

// Clears up to used_, including what lies beyond size_, so used_ can return to 0 as well.
void TPacketBytes::WipeAll() noexcept
{
    WipeMemory(data_, used_);
    size_ = used_ = 0;
}

// Makes room for N more bytes. Pointers into the old storage are void afterwards.
void TPacketBytes::Grow(size_t N)
{
    // Keeps size_ + N at no more than half of the address range, so the sum below cannot wrap.
    if (N > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    // Doubling keeps the number of copies low when many small pieces are added; a large request
    // gets just what it needs. With cap_ 256, size_ 250 and N 1000 the result is 1250.
    const size_t cap = std::max({cap_ * 2, size_ + N, size_t(256)});
    // Allocated before the old storage is touched, so the buffer is unchanged when memory runs
    // out.
    auto* grown = static_cast<uint8_t*>(::operator new(cap));
    if (size_) std::memcpy(grown, data_, size_);
    if (data_) {
        // The copy leaves the data behind in the old storage, which is therefore wiped before it
        // is freed.
        WipeMemory(data_, used_);
        NotifyWipeRelease(data_, used_);
        ::operator delete(data_);
    }
    data_ = grown;
    // Only the first size_ bytes were copied, so the new storage holds no data beyond them.
    used_ = size_;
    cap_ = cap;
}

struct TPacketRowWriter::TImpl {
    // Indexed like the fields of the shape, as is AsciiPrefix.
    std::vector<TFieldPlan> Plans;
    // Per field, the length prefix of a single-byte text that ASCII goes into as it stands; 0
    // where text takes the long way.
    std::vector<uint8_t> AsciiPrefix;
    // One converter for the writer's whole life, so the values it converts use the code page in
    // force at construction. Its buffer is shared by the calls, so they must not run at the same
    // time.
    TAnsiText Text;
    TPacketBytes Header; // the packet without rows, once written
};

TPacketRowWriter::TPacketRowWriter(const TDataPacket& Shape) : shape_(Shape), impl_(std::make_unique<TImpl>())
{
    impl_->Plans.reserve(Shape.Fields.size());
    for (const auto& f : Shape.Fields) {
        impl_->Plans.push_back(PlanOf(f));
        const TFieldPlan& pl = impl_->Plans.back();
        // Non-zero for varying single-byte text, for example 1 for a short ftString and 4 for
        // ftMemo. Wide, binary and fixed fields get 0, as does everything under a code page that
        // does not keep ASCII.
        impl_->AsciiPrefix.push_back(pl.Prefix && IsAnsiText(pl.Type) && impl_->Text.KeepsAscii() ? pl.Prefix
                                                                                                  : 0);
    }
}

// Defined here, where TImpl is a complete type, as the deletion by unique_ptr requires.
TPacketRowWriter::~TPacketRowWriter() = default;

// Appends the bytes of the value alone, without status or bitmap. A null cannot be passed, since
// WriteValue refuses it; AddRow takes it as a cell marked Null.
void TPacketRowWriter::AppendValue(TPacketBytes& Out, size_t Index, const TDbValue& V)
{
    WriteValue(Out, shape_.Fields.at(Index), impl_->Plans.at(Index), V, impl_->Text);
}

namespace
{

// The length prefix of a varying value: 1, 2 or 4 bytes, little-endian.
inline void PutPrefix(uint8_t* P, size_t Prefix, size_t N) noexcept
{
    // N must already fit the prefix, as higher bytes are cut off here. Any width other than 1 or 2
    // is written as four bytes.
    if (Prefix == 1) {
        P[0] = static_cast<uint8_t>(N);
    } else if (Prefix == 2) {
        const uint8_t b[2] = {static_cast<uint8_t>(N), static_cast<uint8_t>(N >> 8)};
        std::memcpy(P, b, 2);
    } else {
        const uint8_t b[4] = {static_cast<uint8_t>(N), static_cast<uint8_t>(N >> 8),
                              static_cast<uint8_t>(N >> 16), static_cast<uint8_t>(N >> 24)};
        std::memcpy(P, b, 4);
    }
}

} // namespace

size_t TPacketRowWriter::AsciiPrefix(size_t Index) const
{
    return impl_->AsciiPrefix.at(Index);
}

// ASCII text for a field with an AsciiPrefix is copied directly; other text goes through
// WriteText. Both ways must produce the same bytes, so a change in the format of varying text has
// to be made in both.
void TPacketRowWriter::AppendText(TPacketBytes& Out, size_t Index, std::string_view Text)
{
    // WriteText of a text the code page keeps as it is, in one step.
    if (const size_t prefix = impl_->AsciiPrefix.at(Index)) {
        const size_t n = Text.size();
        const auto* s = reinterpret_cast<const uint8_t*>(Text.data());
        // A length of at most 16 fits any prefix, so this branch needs no length check.
        if (n >= 8 && n <= 16) {
            // Checked and copied as two words that overlap.
            uint64_t a, b;
            std::memcpy(&a, s, 8);
            // The last eight bytes: for n = 11 the words cover bytes 0 to 7 and 3 to 10, and the
            // shared bytes are written twice with the same content.
            std::memcpy(&b, s + n - 8, 8);
            // The mask picks the top bit of each byte, which is clear in ASCII. Out is extended
            // only after this test, so text that fails it has left nothing behind when WriteText
            // takes over.
            if (!((a | b) & 0x8080808080808080u)) {
                uint8_t* p = Out.Extend(prefix + n);
                PutPrefix(p, prefix, n);
                std::memcpy(p + prefix, &a, 8);
                std::memcpy(p + prefix + n - 8, &b, 8);
                return;
            }
        } else if (IsAsciiText(Text)) {
            // Same limits as in WriteText; n is already the wire length because ASCII is stored
            // unchanged.
            if ((prefix < 4 && n >= (1ull << (8 * prefix))) || n > INT32_MAX)
                throw EDataPacketError("Value of field \"" + shape_.Fields[Index].Name + "\" is too long.");
            uint8_t* p = Out.Extend(prefix + n);
            PutPrefix(p, prefix, n);
            if (n) std::memcpy(p + prefix, s, n);
            return;
        }
    }
    const TFieldPlan& pl = impl_->Plans.at(Index);
    // WriteText does not check the type itself and would write text into a number or date field.
    if (!TakesText(pl)) BadValue(shape_.Fields[Index].Name, pl.Type);
    WriteText(Out, shape_.Fields[Index], pl, Text, impl_->Text);
}

// Replaces the content of Out with the header. The header is built on the first call and reused,
// so later calls repeat the fields and properties as they were then.
void TPacketRowWriter::Begin(TPacketBytes& Out)
{
    if (impl_->Header.Empty()) {
        // Takes over fields and properties but no rows, so the row count is 0 until Finish sets
        // it.
        TDataPacket header;
        header.Fields = shape_.Fields;
        header.Props = shape_.Props;
        std::vector<uint8_t> bytes;
        header.WriteTo(bytes);
        impl_->Header.Append(bytes.data(), bytes.size());
    }
    Out = impl_->Header;
}

// Appends a row from values encoded earlier. Cells are in field order and point into CellBytes;
// their bytes are not checked against the field types, so they must come from the same field
// index. CellBytes must not be Out, because extending Out can move the storage that base points
// to.
void TPacketRowWriter::AddRow(TPacketBytes& Out, uint8_t Status, const std::vector<TCell>& Cells,
                              const TPacketBytes& CellBytes) const
{
    const size_t F = shape_.Fields.size();
    if (Cells.size() != F) throw EDataPacketError("Data packet row does not match the fields.");
    const size_t bitmapBytes = (F + 3) / 4;
    const uint8_t* const base = CellBytes.Data();
    const uint64_t size = CellBytes.Size();
    // Writes the row at Row when its values take at most Room bytes; the bytes written, or
    // UINT64_MAX when they would take more. Cells that follow each other in CellBytes are copied
    // as one run.
    const auto fill = [&](uint8_t* Row, uint64_t Room) -> uint64_t {
        Row[0] = Status;
        uint8_t* const bm = Row + 1;
        std::memset(bm, 0, bitmapBytes);
        uint8_t* const values = bm + bitmapBytes;
        // The run not yet copied. Cells at 0 with length 5, at 5 with length 3 and at 20 with
        // length 2 give two copies, of 8 and 2 bytes. A null between neighbours does not break a
        // run.
        uint64_t written = 0, runOff = 0, runLen = 0;
        for (size_t i = 0; i < F; ++i) {
            const TCell& c = Cells[i];
            if (c.Null) {
                bm[i / 4] |= static_cast<uint8_t>(kBlankNull << (2 * (i % 4)));
                continue;
            }
            // Summed in 64 bits, and checked before the cell can join a run, so a run never
            // reaches beyond CellBytes.
            if (uint64_t(c.Off) + c.Len > size)
                throw EDataPacketError("Data packet row has a cell outside its bytes.");
            if (runLen && runOff + runLen == c.Off) {
                runLen += c.Len;
                continue;
            }
            // Checked before copying, so nothing is written past the space reserved for the row.
            if (written + runLen > Room) return UINT64_MAX;
            CopyShort(values + written, base + runOff, size_t(runLen));
            written += runLen;
            runOff = c.Off;
            runLen = c.Len;
        }
        // The last run has no following cell to trigger its copy, so it is written after the loop.
        if (written + runLen > Room) return UINT64_MAX;
        CopyShort(values + written, base + runOff, size_t(runLen));
        return 1 + bitmapBytes + written + runLen;
    };
    // Cells that do not overlap take at most all of CellBytes: room for that, one pass, and what
    // is not used given back; cells that share bytes take the room their sum needs.
    const size_t start = Out.Size();
    try {
        uint64_t n = fill(Out.Extend(1 + bitmapBytes + size_t(size)), size);
        // Happens when cells share bytes: two cells that both cover the same 10 bytes need 20, but
        // the first pass had room for 10.
        if (n == UINT64_MAX) {
            uint64_t total = 0;
            for (const TCell& c : Cells)
                total += c.Null ? 0 : c.Len;
            // Takes back the first attempt, so the second one starts at the same place.
            Out.Truncate(start);
            n = fill(Out.Extend(1 + bitmapBytes + size_t(total)), total);
        }
        Out.Truncate(start + size_t(n));
    } catch (...) {
        // A bad cell or a failed allocation leaves Out ending after the previous row, so the rows
        // already added remain intact.
        Out.Truncate(start);
        throw;
    }
}

// Starts a row in which every field is null and returns its offset in Out. An offset stays right
// when Out moves its storage, which a pointer would not.
size_t TPacketRowWriter::BeginRow(TPacketBytes& Out, uint8_t Status) const
{
    const size_t F = shape_.Fields.size(), start = Out.Size();
    uint8_t* const row = Out.Extend(RowHeaderBytes());
    row[0] = Status;
    // Every cell null: the null code in each two-bit place, and the unused places of the last
    // byte zero, as AddRow leaves them.
    uint8_t nulls = 0;
    for (size_t k = 0; k < 4; ++k)
        nulls |= static_cast<uint8_t>(kBlankNull << (2 * k));
    // Whole bytes of the bitmap, four fields in each; the rest is done below. With 6 fields one
    // byte is filled here, and the next gets two codes in its low four bits.
    std::memset(row + 1, nulls, F / 4);
    if (F % 4) {
        uint8_t last = 0;
        for (size_t k = 0; k < F % 4; ++k)
            last |= static_cast<uint8_t>(kBlankNull << (2 * k));
        row[1 + F / 4] = last;
    }
    return start;
}

// Sets the row count that Begin left at 0. Call it after the last row; Rows is taken as given and
// not compared with the rows in Out.
void TPacketRowWriter::Finish(TPacketBytes& Out, uint32_t Rows) const
{
    // The row count follows the signature, the version, the second header word and the field count.
    constexpr size_t at = 4 + 4 + 4 + 2;
    if (Rows > INT32_MAX) throw EDataPacketError("Data packet has too many rows.");
    // Guards the four bytes written below, for an Out that never went through Begin.
    if (Out.Size() < at + 4) throw EDataPacketError("Data packet has no header.");
    for (size_t i = 0; i < 4; ++i)
        Out.Data()[at + i] = static_cast<uint8_t>((Rows >> (8 * i)) & 0xFF);
}

const TPacketProperty* TDataPacket::FindProp(std::string_view Name) const
{
    return FindIn(Props, Name);
}

// Replaces the first property of that name in place and adds a new one only when there is none, so
// the order is kept and the call creates no duplicates.
void TDataPacket::SetProp(TPacketProperty P)
{
    for (auto& p : Props)
        if (p.Name == P.Name) {
            p = std::move(P);
            return;
        }
    Props.push_back(std::move(P));
}

// Without the property the packet is no delta. A property that is not an integer makes AsUInt32
// raise EDataPacketError instead of returning false.
bool TDataPacket::IsDelta() const
{
    const TPacketProperty* p = FindProp(kPropDelta);
    return p && p->AsUInt32() == 1;
}

int TDataPacket::FieldIndex(std::string_view Name) const
{
    // Field names are matched by SameText, unlike property names, which must be identical. The
    // first match wins, and -1 means that there is none.
    for (size_t i = 0; i < Fields.size(); ++i)
        if (SameText(Fields[i].Name, Name)) return static_cast<int>(i);
    return -1;
}

} // namespace kastelo
