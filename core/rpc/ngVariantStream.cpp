/*
 * Turns Variants into a little-endian byte stream and back, and can compute the encoded size
 * beforehand. Each value starts with a 16-bit type word; a fixed-size payload, a counted text or
 * an array header with its elements may follow. Writer and Sizer walk a value in the same way and
 * must change together, or size and output differ. Reader goes the other way and treats each
 * length as a claim: it checks it against the incoming limit and charges the decoded size to one
 * budget before taking memory.
 */
#include "core/rpc/ngVariantStream.h"

#include <bit>
#include <cstring>

#include "platform/rtl/CodePage.h"

namespace kastelo
{

// Put, Get and the block copies move values exactly as they lie in memory, so another byte order
// would need swapping in each of them.
static_assert(std::endian::native == std::endian::little, "the wire is little-endian");

namespace
{

constexpr int64_t MaxWireLength = 0x7FFFFFFF;
// Above this many bytes a text or array is read in steps, so that a claimed size must really
// arrive before memory for all of it is taken.
constexpr int64_t DirectReadLimit = 1 << 20;
// What each element of a Variant array counts for when its number is checked, not its wire size:
// an empty element is just a 2-byte type word. Under a limit of 1600, 100 elements pass and 101 do
// not.
constexpr int64_t VariantElementSize = 16;
// The least a text element takes on the wire: 2 bytes of type word and 4 of length.
constexpr int64_t OtherElementSize = 6;
// What a decoded value may take in memory, as a multiple of the incoming limit: wide text takes
// two bytes for each byte of ANSI text, and small nested values take their slots and headers.
// Without it nested arrays under the limit decoded into many times their size.
constexpr int64_t DecodedPerWireByte = 4;
// The bookkeeping a decoded array or text takes besides its elements or characters.
constexpr int64_t ArrayOverhead = 128;
constexpr int64_t TextOverhead = 32;

std::string Dec(int v)
{
    return std::to_string(v);
}

[[noreturn]] void Unsupported(uint16_t base)
{
    throw Exception(FormatMessage(ngUnsupportedTypePattern, {Dec(base)}));
}

// The types named here have cases of their own in Sizer::Value; any other needs a nonzero fixed
// payload size.
bool IsWireScalar(uint16_t base)
{
    return base == varEmpty || base == varNull || base == varOleStr || base == varString ||
           ngPayloadSize(base) > 0;
}

template <class T> void Put(TStream& s, T v)
{
    s.WriteBuffer(&v, sizeof v);
}

template <class T> T Get(TStream& s)
{
    T v;
    s.ReadBuffer(&v, sizeof v);
    return v;
}

struct Writer {
    TStream& s;
    const TngVariantStreamOptions& o;

    void Value(const Variant& v)
    {
        const uint16_t vt = v.VarType();
        if (vt & ngTypeByRef) throw Exception(ngByRefMessage);
        if (v.IsArray()) {
            Array(v);
            return;
        }
        const uint16_t base = vt & varTypeMask;
        switch (base) {
        case varEmpty:
        case varNull:
            Put<uint16_t>(s, base);
            return;
        case varOleStr: {
            const std::u16string_view text = v.OleStrView();
            if (o.AnsiText) {
                const std::string bytes = WideToAnsi(text);
                Put<uint16_t>(s, ngTypeAnsiText);
                Put<uint32_t>(s, static_cast<uint32_t>(bytes.size()));
                s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
            } else {
                Put<uint16_t>(s, varOleStr);
                // The length counts UTF-16 units, not bytes: "abc" writes 3 and then 6 bytes, 12
                // in all with the type word. As ANSI text the same value takes 9.
                Put<uint32_t>(s, static_cast<uint32_t>(text.size()));
                s.WriteBuffer(text.data(), static_cast<int64_t>(text.size() * 2));
            }
            return;
        }
        case varString: {
            const std::string_view bytes = v.AnsiView();
            Put<uint16_t>(s, ngTypeAnsiText);
            Put<uint32_t>(s, static_cast<uint32_t>(bytes.size()));
            s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
            return;
        }
        default:
            break;
        }
        const size_t size = ngPayloadSize(base);
        if (size == 0) Unsupported(base);
        const uint64_t bits = v.RawBits();
        Put<uint16_t>(s, base);
        // The value sits in the low bytes of bits, which come first in little-endian order, so a
        // varSmallint sends just the first two.
        s.WriteBuffer(&bits, static_cast<int64_t>(size));
    }

    void Array(const Variant& v)
    {
        const uint16_t elem = v.ElementType() & varTypeMask;
        uint16_t word = v.VarType() & ~ngTypeByRef;
        // The array's type word has to announce the form that Value then writes for each text
        // element.
        if (o.AnsiText && elem == varOleStr) word = ngTypeArray | ngTypeAnsiText;
        Put<uint16_t>(s, word);
        const auto& bounds = v.Bounds();
        Put<uint16_t>(s, static_cast<uint16_t>(bounds.size()));
        for (const auto& b : bounds) {
            Put<uint32_t>(s, b.ElementCount);
            Put<int32_t>(s, b.LowBound);
        }
        // Block elements go out as one piece without type words, while the others pass through
        // Value and carry one each.
        if (ngIsBlockType(elem)) {
            const auto data = v.ArrayData();
            s.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
            return;
        }
        const size_t n = v.ElementCount();
        if (elem == varVariant) {
            for (size_t i = 0; i < n; ++i)
                Value(v.VariantElementAt(i));
        } else {
            for (size_t i = 0; i < n; ++i)
                Value(v.GetElementAt(i));
        }
    }
};

struct Sizer {
    const TngVariantStreamOptions& o;

    int64_t Value(const Variant& v, int depth)
    {
        const uint16_t vt = v.VarType();
        if (vt & ngTypeByRef) throw Exception(ngByRefMessage);
        if (depth > ngMaxNesting) throw Exception(ngNestingMessage);
        if (v.IsArray()) return Array(v, depth);
        const uint16_t base = vt & varTypeMask;
        switch (base) {
        case varEmpty:
        case varNull:
            return 2;
        case varOleStr: {
            const std::u16string_view text = v.OleStrView();
            // AnsiLength has to agree with the size of what WideToAnsi gives Writer for the same
            // text.
            if (o.AnsiText) return 2 + 4 + static_cast<int64_t>(AnsiLength(text, CodePage()));
            return 2 + 4 + 2 * static_cast<int64_t>(text.size());
        }
        case varString:
            return 2 + 4 + static_cast<int64_t>(v.AnsiView().size());
        default:
            break;
        }
        const size_t size = ngPayloadSize(base);
        if (size == 0) Unsupported(base);
        return 2 + static_cast<int64_t>(size);
    }

    int64_t Array(const Variant& v, int depth)
    {
        const uint16_t elem = v.ElementType() & varTypeMask;
        // Checked here because an empty array has no element that would reach Value and be refused
        // there.
        if (!IsWireScalar(elem) && elem != varVariant) Unsupported(elem);
        // Type word, dimension count, then 8 bytes per dimension. Two varInteger elements in one
        // dimension make 12 + 2 * 4 = 20 bytes; as a Variant array they make 12 + 2 * 6 = 24.
        int64_t total = 2 + 2 + 8 * static_cast<int64_t>(v.Bounds().size());
        const int64_t n = static_cast<int64_t>(v.ElementCount());
        if (ngIsBlockType(elem)) return total + n * static_cast<int64_t>(ngPayloadSize(elem));
        if (elem == varVariant) {
            for (int64_t i = 0; i < n; ++i)
                total += Value(v.VariantElementAt(static_cast<size_t>(i)), depth + 1);
        } else {
            for (int64_t i = 0; i < n; ++i)
                total += Value(v.GetElementAt(static_cast<size_t>(i)), depth + 1);
        }
        return total;
    }
};

struct Reader {
    TStream& s;
    const TngVariantStreamOptions& o;
    // The whole decoded value counts against one budget, taken before memory is, so a packet's
    // memory stays in proportion to its limit however its values nest.
    int64_t budget = (o.IncomingLimit > 0 ? o.IncomingLimit : MaxWireLength) * DecodedPerWireByte;

    // Nothing is ever given back, so nested values add up across the whole decode. A wide text of
    // 10 units costs 32 + 20 = 52.
    void Spend(int64_t bytes)
    {
        budget -= bytes;
        if (budget < 0) throw Exception(ngTooBigMessage);
    }

    uint32_t Length()
    {
        const uint32_t n = Get<uint32_t>(s);
        ngCheckLength(n, o.IncomingLimit);
        return n;
    }

    Variant Text16(uint32_t units)
    {
        Spend(TextOverhead + static_cast<int64_t>(units) * 2);
        // Length keeps units at or below 0x7FFFFFFF, so doubling it still fits in 32 unsigned
        // bits.
        if (units * 2 <= DirectReadLimit) {
            Variant v = Variant::OleStrOfLength(units);
            if (units > 0) s.ReadBuffer(v.OleStrData(), static_cast<int64_t>(units) * 2);
            return v;
        }
        SecureBytes raw;
        ngReadInSteps(s, raw, static_cast<int64_t>(units) * 2);
        return Variant::FromWide(std::u16string_view(reinterpret_cast<const char16_t*>(raw.data()), units));
    }

    Variant Text8(uint32_t bytes)
    {
        // Text that will be widened is charged two bytes per incoming byte: 100 bytes cost 232, or
        // 132 when they stay ANSI.
        Spend(TextOverhead + static_cast<int64_t>(bytes) * (o.AnsiText ? 1 : 2));
        Variant v;
        if (bytes <= DirectReadLimit) {
            v = Variant::AnsiOfLength(bytes);
            if (bytes > 0) s.ReadBuffer(v.AnsiData(), bytes);
        } else {
            SecureBytes raw;
            ngReadInSteps(s, raw, bytes);
            v = Variant::FromAnsi(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
        }
        if (!o.AnsiText) return Variant::FromWide(AnsiToWide(v.AnsiView()));
        return v;
    }

    Variant Value(int depth)
    {
        // A by-reference flag is dropped here, whereas Writer and Sizer throw on it; the payload
        // is read as a plain value.
        const uint16_t word = Get<uint16_t>(s) & ~ngTypeByRef;
        const uint16_t base = word & varTypeMask;
        // Tested before the array branch, so it covers element types as well as single values.
        if (base > varInt64 && base != varString)
            throw Exception(FormatMessage(ngInvalidTypePattern, {Dec(base)}));
        if (word & ngTypeArray) return Array(base, depth);
        switch (base) {
        case varEmpty:
            return Variant();
        case varNull:
            return Variant::Null();
        case varOleStr:
            return Text16(Length());
        case varString:
            return Text8(Length());
        default:
            break;
        }
        const size_t size = ngPayloadSize(base);
        if (size == 0) Unsupported(base);
        // Zeroed because a payload shorter than 8 bytes fills only the low part.
        uint64_t bits = 0;
        s.ReadBuffer(&bits, static_cast<int64_t>(size));
        return Variant::FromRaw(base, bits);
    }

    Variant Array(uint16_t elem, int depth)
    {
        // Refused before the bounds are read, since the elements would lie one level deeper. The
        // top value has depth 0.
        if (depth >= ngMaxNesting) throw Exception(ngNestingMessage);
        // Text arrays are always created with wide elements; Element converts ANSI ones to match.
        if (elem == varString) elem = varOleStr;
        const uint16_t dims = Get<uint16_t>(s);
        if (dims > ngMaxDimensions) throw Exception(ngTooManyBoundsMessage);
        if (dims == 0) throw Exception(ngZeroBoundsMessage);
        std::vector<TVarArrayBound> bounds(dims);
        for (auto& b : bounds) {
            b.ElementCount = Get<uint32_t>(s);
            b.LowBound = Get<int32_t>(s);
        }
        const bool block = ngIsBlockType(elem);
        int64_t elemSize;
        if (block)
            elemSize = static_cast<int64_t>(ngPayloadSize(elem));
        else if (elem == varVariant)
            elemSize = VariantElementSize;
        else
            elemSize = OtherElementSize;
        if (elemSize == 0) throw Exception(FormatMessage(ngUnsupportedArrayTypePattern, {Dec(elem)}));
        // Checking after each factor keeps the product in range: both factors are at most
        // 0x7FFFFFFF, so it cannot overflow 64 bits. Bounds of 1000 and 1000 with 4-byte elements
        // need a limit of at least 4000000, or none. A zero bound makes the array empty, yet the
        // bounds after it are still checked.
        int64_t count = 1;
        for (const auto& b : bounds) {
            ngCheckLength(b.ElementCount, o.IncomingLimit);
            count *= b.ElementCount;
            ngCheckLength(count, o.IncomingLimit);
            ngCheckLength(count * elemSize, o.IncomingLimit);
        }
        // Block elements lie in the array's storage as they are; others each take a slot.
        Spend(ArrayOverhead + 8 * static_cast<int64_t>(dims) +
              count * (block ? elemSize : static_cast<int64_t>(sizeof(Variant))));
        if (block) {
            // Bytes that already lie in memory go straight into the array's storage in one pass.
            if (auto* m = dynamic_cast<TMemoryStream*>(&s)) {
                const int64_t pos = m->Position();
                const int64_t bytes = count * elemSize;
                // If fewer bytes are left than claimed, control falls through to the stream reads
                // below, so a short memory stream is handled like any other stream.
                if (pos >= 0 && bytes <= m->Size() - pos) {
                    Variant a =
                        CreateFrom(bounds, elem,
                                   std::span<const uint8_t>(m->Memory() + pos, static_cast<size_t>(bytes)));
                    // The bytes were taken from memory past the stream's back, so the position
                    // must be moved by hand or the next value would start inside this block.
                    m->SetPosition(pos + bytes);
                    return a;
                }
            }
        }
        if (block && count * elemSize > DirectReadLimit) {
            // Read first, then create: a claimed size must arrive before it is allocated.
            SecureBytes raw;
            ngReadInSteps(s, raw, count * elemSize);
            Variant a = Create(bounds, elem);
            std::memcpy(a.ArrayData().data(), raw.data(), raw.size());
            return a;
        }
        if (block) {
            Variant a = Create(bounds, elem);
            auto data = a.ArrayData();
            s.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
            return a;
        }
        // Elements are collected as they arrive and the array is created only when all are there.
        // At 16 bytes each, 65536 Variant elements still take the direct way below and 65537 come
        // through here.
        if (count * elemSize > DirectReadLimit) {
            std::vector<Variant> items;
            for (int64_t i = 0; i < count; ++i)
                items.push_back(Element(elem, depth));
            Variant a = Create(bounds, elem);
            for (size_t i = 0; i < items.size(); ++i)
                a.PutElementAt(i, std::move(items[i]));
            return a;
        }
        Variant a = Create(bounds, elem);
        for (int64_t i = 0; i < count; ++i)
            a.PutElementAt(static_cast<size_t>(i), Element(elem, depth));
        return a;
    }

    Variant Element(uint16_t elem, int depth)
    {
        Variant e = Value(depth + 1);
        // With AnsiText set, Value returns ANSI text, which does not fit an array created for wide
        // text.
        if (elem == varOleStr && e.VarType() == varString) return Variant::FromWide(AnsiToWide(e.AnsiView()));
        return e;
    }

    // Running out of memory and refused bounds both surface as one Exception message, so callers
    // need no handler for bad_alloc. Create does the same.
    static Variant CreateFrom(const std::vector<TVarArrayBound>& bounds, uint16_t elem,
                              std::span<const uint8_t> data)
    {
        try {
            return VarArrayCreateFromBlock(bounds, elem, data);
        } catch (const std::bad_alloc&) {
            throw Exception(ngArrayCreateMessage);
        } catch (const Exception&) {
            throw Exception(ngArrayCreateMessage);
        }
    }

    static Variant Create(const std::vector<TVarArrayBound>& bounds, uint16_t elem)
    {
        try {
            return VarArrayCreateBounds(bounds, elem);
        } catch (const std::bad_alloc&) {
            throw Exception(ngArrayCreateMessage);
        } catch (const Exception&) {
            throw Exception(ngArrayCreateMessage);
        }
    }
};

} // namespace

// Each step is at most as large as what has already arrived, or DirectReadLimit if that is more.
// For 5 MiB the steps are 1, 1, 2 and 1 MiB, so a false claim costs little memory before
// ReadBuffer fails. The count must not be negative; callers here pass checked lengths.
void ngReadInSteps(TStream& s, SecureBytes& out, int64_t bytes)
{
    out.clear();
    if (bytes <= DirectReadLimit) {
        out.resize(static_cast<size_t>(bytes));
        s.ReadBuffer(out.data(), bytes);
        return;
    }
    int64_t done = 0;
    while (done < bytes) {
        const int64_t step = std::min<int64_t>(bytes - done, std::max<int64_t>(DirectReadLimit, done));
        out.resize(static_cast<size_t>(done + step));
        s.ReadBuffer(out.data() + done, step);
        done += step;
    }
}

// The limit is tested first, so a length over it reports "too big" even if it is also beyond the
// wire range. With a limit of 100, 100 passes, 101 is too big and -1 is invalid. A limit of zero
// turns off only the first test.
void ngCheckLength(int64_t value, int64_t incomingLimit)
{
    if (incomingLimit > 0 && value > incomingLimit) throw Exception(ngTooBigMessage);
    if (value < 0 || value > MaxWireLength) throw Exception(ngInvalidLengthMessage);
}

// Zero means no fixed payload, which Writer, Sizer and Reader treat as an unsupported type.
size_t ngPayloadSize(uint16_t baseType)
{
    // The stream has no unsigned 64-bit form.
    return baseType == varUInt64 ? 0 : VarTypeSize(baseType);
}

// A type belongs here only if its array storage is byte for byte its wire form and ngPayloadSize
// gives its nonzero size, because all three walkers copy or count such arrays whole.
bool ngIsBlockType(uint16_t baseType)
{
    return (baseType >= varSmallint && baseType <= varDate) || baseType == varBoolean ||
           (baseType >= varShortInt && baseType <= varInt64);
}

// Matches the output of ngWriteVariant only for the same options, as AnsiText changes the size of
// texts.
int64_t ngSerialisedSize(const Variant& value, const TngVariantStreamOptions& opts)
{
    return Sizer{opts}.Value(value, 0);
}

// Writes as it walks, so an unsupported element deep in an array throws after earlier bytes have
// gone out. ngSerialisedSize finds such an element without writing.
void ngWriteVariant(TStream& stream, const Variant& value, const TngVariantStreamOptions& opts)
{
    Writer{stream, opts}.Value(value);
}

// Reads one value from the current position and leaves the stream just behind it; after an
// exception the position may lie inside the value.
Variant ngReadVariant(TStream& stream, const TngVariantStreamOptions& opts)
{
    return Reader{stream, opts}.Value(0);
}

std::vector<uint8_t> ngVariantToBytes(const Variant& value, const TngVariantStreamOptions& opts)
{
    TMemoryStream m;
    ngWriteVariant(m, value, opts);
    return std::vector<uint8_t>(m.Memory(), m.Memory() + m.Size());
}

Variant ngVariantFromBytes(const uint8_t* data, size_t size, const TngVariantStreamOptions& opts)
{
    TMemoryStream m;
    m.WriteBuffer(data, static_cast<int64_t>(size));
    // Writing left the position at the end, so it must go back before decoding.
    m.SetPosition(0);
    return ngReadVariant(m, opts);
}

bool ngIsVariantArray(const Variant& v)
{
    return v.IsArray() && (v.ElementType() & varTypeMask) == varVariant;
}

bool ngIsText(const Variant& v)
{
    return VarIsStr(v);
}

// Gives an empty list for anything but an array, which ngErrorFromReply relies on; several
// dimensions come out flat.
std::vector<Variant> ngArrayItems(const Variant& v)
{
    std::vector<Variant> items;
    if (!v.IsArray()) return items;
    const size_t n = v.ElementCount();
    items.reserve(n);
    for (size_t i = 0; i < n; ++i)
        items.push_back(v.GetElementAt(i));
    return items;
}

Variant ngVarArray(std::vector<Variant> items)
{
    return VarArrayOf(std::move(items));
}

std::string ngVarToStr(const Variant& v)
{
    return VarToStr(v);
}

int ngVarToInt(const Variant& v)
{
    return VarToInt(v);
}

bool ngVarToBool(const Variant& v)
{
    return VarToBool(v);
}

Variant ngByteArray(const uint8_t* data, size_t size)
{
    return VarByteArrayOf(std::span<const uint8_t>(data, size));
}

std::string ngToAnsi(const std::string& utf8)
{
    return Utf8ToAnsi(utf8);
}

// Returns the error instead of throwing it. Item 0 is the text, 1 the code, 3 the command and 4
// the sequence; missing numbers become 0, so a reply of a text and 5 gives code 5, command 0 and
// sequence 0. An item that cannot be converted yields the general invalid-reply error.
ECIOError ngErrorFromReply(const Variant& payload)
{
    const std::vector<Variant> items = ngArrayItems(payload);
    if (items.empty()) return ECIOError(ngInvalidErrorReplyMessage);
    try {
        const int code = items.size() > 1 ? ngVarToInt(items[1]) : 0;
        const int command = items.size() > 3 ? ngVarToInt(items[3]) : 0;
        const int sequence = items.size() > 4 ? ngVarToInt(items[4]) : 0;
        return ECIOError(TruncateUtf8(ngVarToStr(items[0]), ngMaxErrorText), code,
                         static_cast<uint16_t>(command), static_cast<uint8_t>(sequence));
    } catch (const std::exception&) {
        return ECIOError(ngInvalidErrorReplyMessage);
    }
}

} // namespace kastelo
