/*
 * Pins down the byte format of variants by writing values, checking sizes and single bytes,
 * reading the bytes back, and feeding hand-made byte sequences to the reader. Good values mostly
 * go through RoundTrip, which also holds the predicted size against the bytes written. Bad input
 * is put together with ArrayHeader and TextHeader and passed to ErrorOf, so a case is judged by
 * its exact exception text. Writer and reader normally get the same options from Ansi, because
 * text takes another type word when ANSI mode is on. One test writes several values to a single
 * TMemoryStream and checks the position after reading each.
 */
#include "core/rpc/ngVariantStream.h"

#include <gtest/gtest.h>

#include "platform/rtl/CodePage.h"

namespace kastelo
{
namespace
{

// A limit of 0 leaves the size unbounded: the tests below claim close to 2^31 bytes with it and
// still don't get "Packet is too big.".
TngVariantStreamOptions Ansi(bool on, int64_t limit = 0)
{
    TngVariantStreamOptions o;
    o.AnsiText = on;
    o.IncomingLimit = limit;
    return o;
}

// The size check is an EXPECT, so a wrong prediction is reported and decoding still goes on. Tests
// that come through here therefore cover ngSerialisedSize without asking for it.
Variant RoundTrip(const Variant& v, const TngVariantStreamOptions& o)
{
    const auto bytes = ngVariantToBytes(v, o);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), ngSerialisedSize(v, o));
    return ngVariantFromBytes(bytes.data(), bytes.size(), o);
}

// Turns the outcome into text, so that a missing exception shows up as the mismatch "no error"
// next to the expected message.
std::string ErrorOf(const std::vector<uint8_t>& bytes, const TngVariantStreamOptions& o)
{
    try {
        ngVariantFromBytes(bytes.data(), bytes.size(), o);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Low byte first: 0x2011 becomes 0x11, 0x20. The cast drops the upper bits.
void Put16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Low byte first as well: 0x10000 becomes 00 00 01 00.
void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One element for each path through the format: no value, null, number, text, raw byte block and
// nested array. The tests address the elements by index, so a new one belongs at the end. The
// accented letter has a one-byte ANSI form, which lets the same value pass in both modes.
Variant MixedArray()
{
    const uint8_t raw[] = {0, 1, 2, 0xFF};
    Variant inner = VarArrayOf({Variant(int16_t(-2)), Variant(u"x\u00e9")});
    return VarArrayOf({Variant(), Variant::Null(), Variant(int32_t(-123456)), Variant(u"caf\u00e9"),
                       VarByteArrayOf(std::span<const uint8_t>(raw, 4)), inner});
}

class ngVariantMixed : public ::testing::TestWithParam<bool>
{
};

TEST_P(ngVariantMixed, NestedArrayRoundTrip)
{
    const bool ansi = GetParam();
    const Variant in = MixedArray();
    const Variant out = RoundTrip(in, Ansi(ansi));
    ASSERT_TRUE(out.IsArray());
    EXPECT_EQ(out.ElementType(), varVariant);
    ASSERT_EQ(out.ElementCount(), 6u);
    EXPECT_TRUE(out.GetElementAt(0).IsEmpty());
    EXPECT_TRUE(out.GetElementAt(1).IsNull());
    EXPECT_EQ(out.GetElementAt(2).VarType(), varInteger);
    EXPECT_EQ(VarToInt(out.GetElementAt(2)), -123456);
    const Variant text = out.GetElementAt(3);
    // An element of a variant array keeps the text type it had on the wire. In ANSI mode the wide
    // input therefore comes back as varString holding the single byte E9, not as the varOleStr
    // that went in.
    if (ansi) {
        EXPECT_EQ(text.VarType(), varString);
        EXPECT_EQ(text.AnsiView(), std::string("caf\xE9"));
    } else {
        EXPECT_EQ(text.VarType(), varOleStr);
        EXPECT_EQ(text.OleStrView(), u"caf\u00e9");
    }
    EXPECT_EQ(out.GetElementAt(4), in.GetElementAt(4));
    const Variant inner = out.GetElementAt(5);
    ASSERT_TRUE(inner.IsArray());
    EXPECT_EQ(inner.GetElementAt(0).VarType(), varSmallint);
    // VarToStr gives UTF-8 for both text types, so this check needs no branch on the mode.
    EXPECT_EQ(VarToStr(inner.GetElementAt(1)), "x\xC3\xA9");
}

INSTANTIATE_TEST_SUITE_P(AnsiMode, ngVariantMixed, ::testing::Values(true, false));

TEST(ngVariantStream, TwoDimensionalBoundsAndStorageOrder)
{
    // The bounds are pairs of low and high: -1..1 gives 3 elements, 5..6 gives 2, together 6.
    Variant a = VarArrayCreate({-1, 1, 5, 6}, varInteger);
    int n = 0;
    // The first dimension runs in the inner loop, so the values 0 to 5 are assigned in storage
    // order and the raw block must read 0, 1, 2 and so on.
    for (int32_t j = 5; j <= 6; ++j)
        for (int32_t i = -1; i <= 1; ++i)
            a.PutElement({i, j}, Variant(int32_t(n++)));
    const auto bytes = ngVariantToBytes(a, Ansi(true));
    // type word, dims, two bounds, then 6 raw integers, first dimension fastest.
    ASSERT_EQ(bytes.size(), 2u + 2 + 16 + 24);
    // The type word is 0x2003, the array bit 0x2000 plus varInteger 3, stored low byte first.
    EXPECT_EQ(bytes[0], 0x03);
    EXPECT_EQ(bytes[1], 0x20);
    EXPECT_EQ(bytes[2], 2);
    EXPECT_EQ(bytes[4], 3);    // count of dimension 1
    EXPECT_EQ(bytes[8], 0xFF); // low bound -1
    // The second bound starts at 4 + 8 = 12: its count 2 at 12, its low bound 5 at 16.
    EXPECT_EQ(bytes[12], 2);
    EXPECT_EQ(bytes[16], 5);
    // The integers start at 4 + 2 * 8 = 20 and take 4 bytes each, so the second begins at 24.
    EXPECT_EQ(bytes[20 + 4], 1); // second element
    const Variant out = RoundTrip(a, Ansi(true));
    EXPECT_EQ(out, a);
    // Index {1, 6} lies at (1 + 1) + 3 * (6 - 5) = 5, the last value written.
    EXPECT_EQ(VarToInt(out.GetElement({1, 6})), 5);
}

// The array is announced as 0x2100, array of ANSI text, yet reading turns it back into an array of
// wide text. Text inside a variant array behaves differently and stays varString.
TEST(ngVariantStream, WideTextArrayAnnouncedAsAnsi)
{
    Variant a = VarArrayCreate({0, 1}, varOleStr);
    a.PutElementAt(0, Variant(u"ab"));
    a.PutElementAt(1, Variant(u""));
    const auto bytes = ngVariantToBytes(a, Ansi(true));
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x21);
    // Element 0 is type 256 with two bytes.
    EXPECT_EQ(bytes[12], 0x00);
    EXPECT_EQ(bytes[13], 0x01);
    EXPECT_EQ(bytes[14], 2);
    const Variant out = ngVariantFromBytes(bytes.data(), bytes.size(), Ansi(true));
    EXPECT_EQ(out.VarType(), varArray | varOleStr);
    EXPECT_EQ(out.GetElementAt(0).VarType(), varOleStr);
    EXPECT_EQ(VarToStr(out.GetElementAt(0)), "ab");
}

// Empty text still carries its length field: the type word, 8 for wide or 0x0100 for ANSI,
// followed by a 32-bit zero.
TEST(ngVariantStream, EmptyWideTextIsTypeAndFourZeroBytes)
{
    EXPECT_EQ(ngVariantToBytes(Variant(u""), Ansi(false)), (std::vector<uint8_t>{8, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ngVariantToBytes(Variant(u""), Ansi(true)), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0}));
}

// The size counts the two bytes of the type word, so a 16-bit value takes 4 bytes and a double 10.
// Empty and null consist of the type word alone.
struct ScalarCase {
    Variant value;
    size_t size;
};

TEST(ngVariantStream, ScalarsKeepTypeAndValue)
{
    const std::vector<ScalarCase> cases = {
        {Variant(int16_t(-5)), 4},
        {Variant(int32_t(7)), 6},
        {Variant(1.5f), 6},
        {Variant(2.25), 10},
        {Variant::FromCurrency(Currency{123456}), 10},
        {Variant::FromDate(TDateTime{45000.5}), 10},
        {Variant::FromError(-2147467259), 6},
        {Variant(true), 4},
        {Variant(false), 4},
        {Variant(int8_t(-1)), 3},
        {Variant(uint8_t(200)), 3},
        {Variant(uint16_t(60000)), 4},
        {Variant(uint32_t(4000000000u)), 6},
        {Variant(int64_t(-1) << 40), 10},
        {Variant::Null(), 2},
        {Variant(), 2},
    };
    for (const auto& c : cases) {
        // Names the variant type in a failure message, since the cases have no names of their own.
        SCOPED_TRACE(VarTypeAsText(c.value.VarType()));
        const auto bytes = ngVariantToBytes(c.value, Ansi(true));
        EXPECT_EQ(bytes.size(), c.size);
        EXPECT_EQ(ngVariantFromBytes(bytes.data(), bytes.size(), Ansi(true)), c.value);
    }
    // Booleans travel as 0 / 0xFFFF.
    const auto t = ngVariantToBytes(Variant(true), Ansi(true));
    EXPECT_EQ(t[2], 0xFF);
    EXPECT_EQ(t[3], 0xFF);
}

TEST(ngVariantStream, SerialisedSizeOfWideTextWithoutAnsi)
{
    // One character outside the Basic Multilingual Plane: two code units.
    const Variant v(u"a\U0001F600");
    // Type word 2, length field 4, then three UTF-16 units of 2 bytes: "a" is one unit and the
    // second character a surrogate pair. That makes 12.
    EXPECT_EQ(ngSerialisedSize(v, Ansi(false)), 2 + 4 + 2 * 3);
    EXPECT_EQ(ngVariantToBytes(v, Ansi(false)).size(), 12u);
}

TEST(ngVariantStream, UnmappableTextFailsInsteadOfTurningIntoQuestionMarks)
{
    // The first element converts without trouble, so the failure has to come from the second, a
    // Cyrillic letter that the ANSI code page lacks.
    const Variant v = VarArrayOf({Variant(u"ok"), Variant(u"\u0416")});
    EXPECT_THROW(ngSerialisedSize(v, Ansi(true)), ECodePageError);
    EXPECT_THROW(ngVariantToBytes(v, Ansi(true)), ECodePageError);
    // Without ANSI mode it travels as wide text.
    EXPECT_EQ(RoundTrip(v, Ansi(false)), v);
}

TEST(ngVariantStream, UnsupportedTypesAreRefusedOnWriting)
{
    // The constructor accepts an unsigned 64-bit value, type 21; the refusal comes from the
    // writer. Reading type 21 fails as well, but with another message, as the table of bad input
    // shows.
    Variant u64(uint64_t(1));
    try {
        ngVariantToBytes(u64, Ansi(true));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "SendVariant: Unsupported variant type: 21.");
    }
}

struct BadInput {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t limit;
    const char* message;
};

// Builds the header alone, with no element data. All dimensions share one count and have low bound
// 0, so the length is 4 + 8 * dims bytes; with dims 0 just the two words remain.
std::vector<uint8_t> ArrayHeader(uint16_t type, uint16_t dims, uint32_t count)
{
    std::vector<uint8_t> b;
    Put16(b, type);
    Put16(b, dims);
    for (int i = 0; i < dims; ++i) {
        Put32(b, count);
        Put32(b, 0);
    }
    return b;
}

// Also used with type words that aren't text, where the reader is expected to fail on the type
// itself.
std::vector<uint8_t> TextHeader(uint16_t type, uint32_t length)
{
    std::vector<uint8_t> b;
    Put16(b, type);
    Put32(b, length);
    return b;
}

TEST(ngVariantStream, BadInputFailsWithItsMessage)
{
    // The entries hold little or no payload, so a check made too late would show up as "Stream
    // read error". Three dimensions of 0x10000 multiply to 2^48 elements. For type 0x2014,
    // 0x10000000 elements of 8 bytes make 2^31, one more than the largest length that passes. The
    // limit cases exceed their limit by exactly one: 11 against 10 and 101 against 100.
    const std::vector<BadInput> cases = {
        {"101 dimensions", ArrayHeader(0x2011, 101, 1), 0, "Too many array bounds."},
        {"0 dimensions", ArrayHeader(0x2011, 0, 0), 0, "Zero array bounds."},
        {"text length 2^31", TextHeader(8, 0x80000000u), 0, "Invalid length."},
        {"ansi length 2^31", TextHeader(0x100, 0x80000000u), 0, "Invalid length."},
        {"text above the limit", TextHeader(0x100, 11), 10, "Packet is too big."},
        {"count product overflows", ArrayHeader(0x200C, 3, 0x10000), 0, "Invalid length."},
        {"count times size", ArrayHeader(0x2014, 1, 0x10000000), 0, "Invalid length."},
        {"array above the limit", ArrayHeader(0x2011, 1, 101), 100, "Packet is too big."},
        {"type 9", TextHeader(9, 0), 0, "SendVariant: Unsupported variant type: 9."},
        {"type 21", TextHeader(21, 0), 0, "Invalid variant type: 21"},
        {"type 300", TextHeader(300, 0), 0, "Invalid variant type: 300"},
        {"array of empties", ArrayHeader(0x2000, 1, 1), 0, "Unable to create variant array."},
        {"short data", TextHeader(8, 4), 0, "Stream read error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorOf(c.bytes, Ansi(true, c.limit)), c.message);
    }
}

TEST(ngVariantStream, ByRefBitIsClearedOnReading)
{
    std::vector<uint8_t> b;
    // 0x4003 is the by-reference bit 0x4000 on top of varInteger. The value follows directly in
    // the stream, so the result is a plain integer.
    Put16(b, 0x4003);
    Put32(b, 42);
    const Variant v = ngVariantFromBytes(b.data(), b.size(), Ansi(true));
    EXPECT_EQ(v.VarType(), varInteger);
    EXPECT_EQ(VarToInt(v), 42);
}

TEST(ngVariantStream, ClaimedSizeMustArriveBeforeItIsAllocated)
{
    // 2^31 - 1 bytes claimed, 3 sent: fails quickly with a read error, no 2 GiB allocation.
    auto b = ArrayHeader(0x2011, 1, 0x7FFFFFFF);
    b.insert(b.end(), {1, 2, 3});
    EXPECT_EQ(ErrorOf(b, Ansi(true)), "Stream read error");
    // 0x7FFFFFFF is the largest length that isn't refused as "Invalid length.", so this text must
    // fail while its bytes are being read.
    auto t = TextHeader(8, 0x7FFFFFFF);
    EXPECT_EQ(ErrorOf(t, Ansi(true)), "Stream read error");
}

// The limit holds for the decoded value as a whole: small arrays nested in arrays stay under every
// per-array check but would take many times their wire size in memory. Large byte arrays and texts
// that keep within the limit still arrive.
TEST(ngVariantStream, DecodedSizeOfTheWholePacketIsBounded)
{
    constexpr int64_t limit = 1000000;
    auto nested = [](uint32_t outer, uint32_t middle) {
        // Type 0x200C is an array of variants, whose elements each bring their own type word. This
        // is what lets arrays nest.
        std::vector<uint8_t> b = ArrayHeader(0x200C, 1, outer);
        for (uint32_t i = 0; i < outer; ++i) {
            const auto m = ArrayHeader(0x200C, 1, middle);
            b.insert(b.end(), m.begin(), m.end());
            for (uint32_t j = 0; j < middle; ++j) {
                const auto inner = ArrayHeader(0x200C, 1, 1);
                b.insert(b.end(), inner.begin(), inner.end());
                Put16(b, 0); // one empty value
            }
        }
        return b;
    };
    const auto big = nested(250, 250);
    // An innermost array takes 12 + 2 = 14 bytes. 250 * 250 of them make 875000, plus 250 * 12 for
    // the middle headers and 12 for the outer one: 878012. The input itself is thus below the
    // limit, and the refusal must come from the decoded size.
    ASSERT_LT(static_cast<int64_t>(big.size()), limit);
    EXPECT_EQ(ErrorOf(big, Ansi(true, limit)), "Packet is too big.");
    EXPECT_EQ(ErrorOf(big, Ansi(false, limit)), "Packet is too big.");

    const auto small = nested(20, 20);
    const Variant v = ngVariantFromBytes(small.data(), small.size(), Ansi(true, limit));
    EXPECT_EQ(v.ElementCount(), 20u);

    // The 100 bytes left over make room for the header and whatever the reader adds to its count.
    // A limit that charged byte arrays far beyond their length would fail here.
    std::vector<uint8_t> bytes = ArrayHeader(0x2011, 1, limit - 100);
    bytes.resize(bytes.size() + limit - 100, 0xA5);
    EXPECT_EQ(ngVariantFromBytes(bytes.data(), bytes.size(), Ansi(true, limit)).ElementCount(),
              static_cast<size_t>(limit - 100));

    std::vector<uint8_t> text = TextHeader(0x100, limit - 100);
    text.resize(text.size() + limit - 100, 'a');
    // With ANSI mode off, text marked as ANSI on the wire is delivered as varOleStr.
    EXPECT_EQ(ngVariantFromBytes(text.data(), text.size(), Ansi(false, limit)).VarType(), varOleStr);
}

// An error reply keeps at most ngMaxErrorText bytes of the server's text, cut between characters.
TEST(ngVariantStream, ErrorReplyTextIsBounded)
{
    // The piece has 6 UTF-16 units but 7 bytes in UTF-8, because the accented letter takes two. A
    // cut at a fixed byte could split that letter, which IsValidUtf8 would report.
    std::u16string text;
    while (text.size() < 300000)
        text += u"\u00e9rror ";
    const ECIOError e = ngErrorFromReply(VarArrayOf({Variant(text), Variant(int32_t(7))}));
    const std::string m = e.Message();
    // The 3 extra bytes are the ellipsis U+2026 appended after the cut, checked again below by its
    // bytes. The lower bound keeps the cut from dropping more than a few bytes.
    EXPECT_LE(m.size(), ngMaxErrorText + 3);
    EXPECT_GT(m.size(), ngMaxErrorText - 8);
    EXPECT_TRUE(IsValidUtf8(m));
    EXPECT_EQ(m.rfind("\xC3\xA9rror \xC3\xA9rror", 0), 0u);
    EXPECT_EQ(m.substr(m.size() - 3), "\xE2\x80\xA6");
    EXPECT_EQ(e.ErrorCode, 7);

    const ECIOError small =
        ngErrorFromReply(VarArrayOf({Variant(u"Record not found."), Variant(int32_t(1))}));
    EXPECT_EQ(small.Message(), "Record not found.");
}

TEST(ngVariantStream, DeepNestingIsRefused)
{
    // Each header promises one element, which is the next header. A reader without a depth bound
    // would go down 100000 levels and then meet the end of the data, so the nesting message proves
    // that it stopped earlier.
    std::vector<uint8_t> b;
    for (int i = 0; i < 100000; ++i) {
        auto h = ArrayHeader(0x200C, 1, 1);
        b.insert(b.end(), h.begin(), h.end());
    }
    EXPECT_EQ(ErrorOf(b, Ansi(true)), "Variant nesting is too deep.");
}

// Block arrays are taken from a memory stream's storage in place: values one after another,
// starting anywhere in the stream, each leaving the position just past itself.
TEST(ngVariantStream, BlockArraysInSequenceFromMemoryStream)
{
    Variant ints = VarArrayCreate({-2, 0, 5, 6}, varInteger);
    for (size_t i = 0; i < ints.ElementCount(); ++i)
        ints.PutElementAt(i, Variant(int32_t(-1000 * static_cast<int>(i) - 7)));
    Variant doubles = VarArrayCreate({0, 2}, varDouble);
    doubles.PutElementAt(2, Variant(2.5));
    std::vector<uint8_t> data((1 << 20) + 3);
    // The values repeat after 256 bytes, and the odd total length of 2^20 + 3 keeps the end off a
    // round block size.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    const Variant bytes = VarByteArrayOf(std::span<const uint8_t>(data));
    const Variant values[] = {ints, Variant(int16_t(9)), doubles, bytes, VarArrayCreate({0, -1}, varByte)};

    const auto o = Ansi(true);
    TMemoryStream m;
    // Three leading bytes make the first value start at offset 3, so the blocks can't rely on
    // alignment.
    m.WriteBuffer("xyz", 3);
    std::vector<int64_t> ends;
    for (const auto& v : values) {
        // The writer's end positions serve as the expected positions of the reader.
        ngWriteVariant(m, v, o);
        ends.push_back(m.Position());
    }
    m.SetPosition(3);
    for (size_t k = 0; k < std::size(values); ++k) {
        EXPECT_EQ(ngReadVariant(m, o), values[k]) << k;
        EXPECT_EQ(m.Position(), ends[k]) << k;
    }
    // At the end of the stream there is no type word left, and that is a read error, not an empty
    // variant.
    EXPECT_THROW(ngReadVariant(m, o), EReadError);
}

// A block cut short in a memory stream fails like any short read.
TEST(ngVariantStream, ShortBlockInMemoryStreamFails)
{
    auto b = ArrayHeader(0x2005, 1, 4); // four doubles, 31 of their 32 bytes present
    b.insert(b.end(), 31, 0x11);
    EXPECT_EQ(ErrorOf(b, Ansi(true)), "Stream read error");
    auto big = ArrayHeader(0x2011, 1, (1 << 20) + 1); // above the direct-read size
    big.insert(big.end(), 1 << 20, 0x22);
    EXPECT_EQ(ErrorOf(big, Ansi(true)), "Stream read error");
    // The 64 bytes aren't there at all, so the message shows that the limit of 63 is checked
    // before the data is read.
    EXPECT_EQ(ErrorOf(ArrayHeader(0x2011, 1, 64), Ansi(true, 63)), "Packet is too big.");
}

TEST(ngVariantStream, LargeByteArrayRoundTrip)
{
    std::vector<uint8_t> data(3 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    const Variant v = VarByteArrayOf(std::span<const uint8_t>(data));
    EXPECT_EQ(RoundTrip(v, Ansi(true)), v);
}

} // namespace
} // namespace kastelo
