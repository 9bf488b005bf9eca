/*
 * Checks the Variant value type from construction through conversion and comparison to release.
 * Scalars are compared by their raw bits, arrays by bounds, storage bytes and elements, and
 * failures by the exact exception type. The wipe tests create a TWipeProbe, let variants give up
 * their storage, then count the released blocks by size and require that none was left unwiped.
 * The probe must exist before the release it observes, and Reset keeps the setup out of the count.
 * The expected sizes follow the storage layout, so a change of layout changes them too.
 */
#include "platform/ole/Variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/rtl/CodePage.h"
#include "tests/support/WipeProbe.h"

using namespace kastelo;
using kastelo::test::TWipeProbe;

namespace
{

// A text block is this header plus the characters, with no room counted for a terminator: u"bbbb"
// takes kTextHeader + 8 bytes.
constexpr std::size_t kTextHeader = sizeof(std::size_t);

TEST(Variant, ScalarTypesKeepTypeAndValue)
{
    // bits holds the value in its own width, filled up with zeros to 64 bits: int16_t(-2) is
    // 0xFFFE and not sign-extended. True is a 16-bit -1, hence 0xFFFF.
    struct Case {
        Variant v;
        TVarType type;
        uint64_t bits;
    };
    const Case cases[] = {
        {Variant(int16_t(-2)), varSmallint, 0xFFFE},
        {Variant(int32_t(-3)), varInteger, 0xFFFFFFFD},
        {Variant(1.5f), varSingle, 0x3FC00000},
        {Variant(2.5), varDouble, 0x4004000000000000},
        {Variant(Currency::FromScaled(12345)), varCurrency, 12345},
        {Variant::FromDate(1.0), varDate, 0x3FF0000000000000},
        {Variant::FromError(-2147352572), varError, 0x80020004},
        {Variant(true), varBoolean, 0xFFFF},
        {Variant(false), varBoolean, 0},
        {Variant(int8_t(-1)), varShortInt, 0xFF},
        {Variant(uint8_t(200)), varByte, 200},
        {Variant(uint16_t(65535)), varWord, 65535},
        {Variant(uint32_t(4000000000u)), varLongWord, 4000000000u},
        {Variant(int64_t(-5)), varInt64, 0xFFFFFFFFFFFFFFFB},
        {Variant(uint64_t(1) << 63), varUInt64, uint64_t(1) << 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(VarTypeAsText(c.type));
        EXPECT_EQ(c.v.VarType(), c.type);
        EXPECT_EQ(c.v.RawBits(), c.bits);
        // Type and bits alone must be enough to rebuild an equal scalar.
        Variant back = Variant::FromRaw(c.type, c.bits);
        EXPECT_EQ(back, c.v);
        Variant copy = c.v;
        EXPECT_EQ(copy, c.v);
    }
    EXPECT_EQ(Variant().VarType(), varEmpty);
    EXPECT_EQ(Variant::Null().VarType(), varNull);
    // A text lives in a block of its own, which bits cannot describe, so FromRaw refuses the type.
    EXPECT_THROW(Variant::FromRaw(varOleStr, 0), EVariantError);
}

TEST(Variant, TextTypes)
{
    Variant w("Grüße €");
    EXPECT_EQ(w.VarType(), varOleStr);
    EXPECT_EQ(w.OleStrView(), u"Grüße €");
    EXPECT_EQ(VarToStr(w), "Grüße €");
    Variant a = Variant::FromAnsi(std::string("\x80\xE9", 2));
    EXPECT_EQ(a.VarType(), varString);
    // The two bytes are kept as they came; they become Unicode only when read as text.
    EXPECT_EQ(a.AnsiView().size(), 2u);
    EXPECT_EQ(VarToStr(a), "€é"); // through code page 1252
    EXPECT_EQ(VarToWideStr(a), u"€é");
    // An empty text keeps its text type and does not turn into varEmpty.
    Variant e(u"");
    EXPECT_EQ(e.VarType(), varOleStr);
    EXPECT_TRUE(e.OleStrView().empty());
    // 0xC3 opens a two-byte UTF-8 sequence that ends too early, so the constructor has to refuse
    // it.
    EXPECT_THROW(Variant(std::string("\xC3", 1)), ECodePageError);
    // The view does not convert: a number is refused here although VarToStr would format it.
    EXPECT_THROW(Variant(5).OleStrView(), EVariantTypeCastError);
    // Filling a text of a given length in place.
    Variant f = Variant::OleStrOfLength(3);
    f.OleStrData()[0] = u'a';
    f.OleStrData()[1] = u'b';
    f.OleStrData()[2] = u'c';
    EXPECT_EQ(f, Variant(u"abc"));
}

TEST(Variant, CopyAndMoveAreDeep)
{
    // The byte array sits inside a variant array, so a copy has to go two levels down to be
    // independent.
    Variant inner = VarByteArrayOf(std::string_view("xyz"));
    Variant a = VarArrayOf({Variant("text"), inner, Variant(7)});
    Variant b = a;
    // Both edits go to the copy, one inside the nested block and one replacing a whole element.
    // Neither may show in a.
    b.VariantElementAt(1).ArrayData()[0] = 'Q';
    b.VariantElementAt(0) = Variant("changed");
    EXPECT_EQ(VarToStr(a.GetElement({0})), "text");
    EXPECT_EQ(a.VariantElementAt(1).ArrayData()[0], 'x');
    EXPECT_NE(a, b);

    Variant moved = std::move(b);
    // A moved-from variant is empty, not merely unspecified.
    EXPECT_TRUE(b.IsEmpty()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(VarToStr(moved.GetElement({0})), "changed");

    Variant s("abc");
    Variant t;
    t = s;
    s = Variant(1);
    EXPECT_EQ(VarToStr(t), "abc");
    // Assignment releases the old text. Doing that before copying would destroy the source when
    // both sides are the same.
    t = t; // self-assignment keeps the value
    EXPECT_EQ(VarToStr(t), "abc");
}

TEST(VariantArray, BoundsAndFirstDimensionFastest)
{
    // The arguments are pairs of low and high bound: -1..1 gives three elements and 10..11 gives
    // two.
    Variant a = VarArrayCreate({-1, 1, 10, 11}, varInteger); // 3 x 2
    EXPECT_EQ(a.VarType(), varArray | varInteger);
    EXPECT_EQ(VarArrayDimCount(a), 2);
    EXPECT_EQ(VarArrayLowBound(a, 1), -1);
    EXPECT_EQ(VarArrayHighBound(a, 1), 1);
    EXPECT_EQ(VarArrayLowBound(a, 2), 10);
    EXPECT_EQ(VarArrayHighBound(a, 2), 11);
    EXPECT_EQ(a.ElementCount(), 6u);
    // Each value tells its place: tens for the second index, ones for the first. (1, 11) gets 1 *
    // 10 + 2 = 12.
    for (int j = 10; j <= 11; ++j)
        for (int i = -1; i <= 1; ++i)
            VarArrayPut(a, Variant((j - 10) * 10 + (i + 1)), {i, j});
    // Storage order: (-1,10) (0,10) (1,10) (-1,11) (0,11) (1,11).
    const int expected[] = {0, 1, 2, 10, 11, 12};
    auto raw = a.ArrayData();
    ASSERT_EQ(raw.size(), 24u);
    for (int k = 0; k < 6; ++k) {
        int32_t v;
        // The storage is seen as bytes, so memcpy reads the integers without assuming alignment.
        std::memcpy(&v, raw.data() + 4 * k, 4);
        EXPECT_EQ(v, expected[k]);
        // GetElementAt takes the position in storage order and ignores the bounds.
        EXPECT_EQ(VarToInt(a.GetElementAt(static_cast<std::size_t>(k))), expected[k]);
    }
    // Refused in turn: an index above the high bound, one below the low bound, too few indices,
    // and a dimension that does not exist.
    EXPECT_THROW(VarArrayGet(a, {2, 10}), EVariantBadIndexError);
    EXPECT_THROW(VarArrayGet(a, {-2, 10}), EVariantBadIndexError);
    EXPECT_THROW(VarArrayGet(a, {0}), EVariantBadIndexError);
    EXPECT_THROW(VarArrayLowBound(a, 3), EVariantBadIndexError);
    EXPECT_THROW(VarArrayLowBound(Variant(1), 1), EVariantNotAnArrayError);
    // A scalar has zero dimensions, but asking it for a bound is an error.
    EXPECT_EQ(VarArrayDimCount(Variant(1)), 0);
}

TEST(VariantArray, CreateFromBlockCopiesStorageAndChecksItsSize)
{
    // A bound is a count followed by a low bound, unlike the low and high pairs of VarArrayCreate:
    // {3, -1} runs from -1 to 1.
    const std::vector<TVarArrayBound> bounds{{3, -1}, {2, 10}}; // 3 x 2 Smallint: 12 bytes
    std::vector<uint8_t> raw(12);
    for (std::size_t k = 0; k < raw.size(); ++k)
        raw[k] = static_cast<uint8_t>(0xA0 + k);
    Variant a = VarArrayCreateFromBlock(bounds, varSmallint, raw);
    raw.assign(raw.size(), 0); // the array holds its own copy
    EXPECT_EQ(a.VarType(), varArray | varSmallint);
    EXPECT_EQ(VarArrayLowBound(a, 1), -1);
    EXPECT_EQ(VarArrayHighBound(a, 2), 11);
    // (0, 10) is element 1 and covers bytes 2 and 3, A2 and A3. With the low byte first that reads
    // 0xA3A2.
    EXPECT_EQ(VarToInt(VarArrayGet(a, {0, 10})), int16_t(0xA3A2));
    // (1, 11) is element 2 + 3 * 1 = 5, at bytes 10 and 11.
    EXPECT_EQ(VarToInt(VarArrayGet(a, {1, 11})), int16_t(0xABAA));
    // An array built empty and filled with the same bytes must equal the one made from the block.
    Variant zeroed = VarArrayCreateBounds(bounds, varSmallint);
    std::memcpy(zeroed.ArrayData().data(), a.ArrayData().data(), 12);
    EXPECT_EQ(a, zeroed);

    const std::vector<uint8_t> empty;
    EXPECT_EQ(VarArrayCreateFromBlock({{0, 0}}, varDouble, empty).ElementCount(), 0u);
    // The block must fit exactly: 11 bytes are too few for six Smallints, and 12 are too many for
    // six bytes in the next check.
    EXPECT_THROW(VarArrayCreateFromBlock(bounds, varSmallint, std::span<const uint8_t>(raw.data(), 11)),
                 EVariantArrayCreateError);
    EXPECT_THROW(VarArrayCreateFromBlock(bounds, varByte, raw), EVariantArrayCreateError);
    // Variant elements can own storage, so they are not accepted as raw bytes.
    EXPECT_THROW(VarArrayCreateFromBlock({{1, 0}}, varVariant, std::span<const uint8_t>(raw.data(), 16)),
                 EVariantArrayCreateError);
    EXPECT_THROW(VarArrayCreateFromBlock({}, varByte, empty), EVariantArrayCreateError);
    // Two elements from the highest int32 on would put the high bound past the range, even though
    // the size matches.
    EXPECT_THROW(VarArrayCreateFromBlock({{2, 0x7FFFFFFF}}, varByte, std::span<const uint8_t>(raw.data(), 2)),
                 EVariantArrayCreateError);

    // zeroed stays alive, so the 12-byte block of a is the only one of that size released.
    TWipeProbe probe;
    a.Clear();
    EXPECT_EQ(probe.CountOfSize(12), 1u);
    EXPECT_EQ(probe.Unwiped(), 0u);
}

TEST(VariantArray, DimensionLimits)
{
    std::vector<TVarArrayBound> none;
    EXPECT_THROW(VarArrayCreateBounds(none, varVariant), EVariantArrayCreateError);
    // One element per dimension keeps the total at 1, so only the number of dimensions is put to
    // the test: 100 pass and 101 do not.
    std::vector<TVarArrayBound> hundred(100, TVarArrayBound{1, 0});
    Variant a = VarArrayCreateBounds(hundred, varVariant);
    EXPECT_EQ(a.DimCount(), 100);
    std::vector<int32_t> idx(100, 0);
    a.PutElement(idx, Variant("deep"));
    EXPECT_EQ(VarToStr(a.GetElement(idx)), "deep");
    std::vector<TVarArrayBound> tooMany(101, TVarArrayBound{1, 0});
    EXPECT_THROW(VarArrayCreateBounds(tooMany, varVariant), EVariantArrayCreateError);
    // Element counts whose product overflows 32 and 64 bits are refused, not wrapped.
    std::vector<TVarArrayBound> huge{{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
    EXPECT_THROW(VarArrayCreateBounds(huge, varByte), EVariantArrayCreateError);
    std::vector<TVarArrayBound> big{{0x10000, 0}, {0x10000, 0}};
    // 0x10000 * 0x10000 is 2^32, one more than 32 bits can hold.
    EXPECT_THROW(VarArrayCreateBounds(big, varByte), EVariantArrayCreateError);
    // A high bound past the int32 range.
    std::vector<TVarArrayBound> high{{2, std::numeric_limits<int32_t>::max()}};
    // The second element would have index 2^31.
    EXPECT_THROW(VarArrayCreateBounds(high, varByte), EVariantArrayCreateError);
    EXPECT_THROW(VarArrayCreate({0, 1}, varString), EVariantArrayCreateError);
    EXPECT_THROW(VarArrayCreate({0, 1}, varNull), EVariantArrayCreateError);
    // 5..3 would mean -1 elements. 0..-1 below means zero elements and is a valid empty array.
    EXPECT_THROW(VarArrayCreate({5, 3}, varByte), EVariantArrayCreateError);
    Variant empty = VarArrayCreate({0, -1}, varByte);
    EXPECT_EQ(empty.ElementCount(), 0u);
    EXPECT_EQ(VarArrayHighBound(empty, 1), -1);
}

TEST(VariantArray, NestedVariantArrays)
{
    Variant grid = VarArrayCreate({0, 1, 0, 1}, varVariant);
    // Null and Empty stand side by side so that a copy which mixed them up would be noticed.
    grid.PutElement({1, 1}, VarArrayOf({Variant::Null(), Variant(), Variant(3), Variant("x")}));
    Variant a = VarArrayOf({grid, VarByteArrayOf(std::string_view("ab"))});
    Variant c = a;
    EXPECT_EQ(c, a);
    // Goes down through the copy: element 0 is the grid, and its cell (1, 1) holds the inner
    // array.
    Variant inner = c.GetElement({0}).GetElement({1, 1});
    EXPECT_EQ(inner.VarType(), varArray | varVariant);
    EXPECT_TRUE(inner.GetElement({0}).IsNull());
    EXPECT_TRUE(inner.GetElement({1}).IsEmpty());
    EXPECT_EQ(VarToInt(inner.GetElement({2})), 3);
    EXPECT_EQ(VarToStr(inner.GetElement({3})), "x");
    EXPECT_EQ(VarToBytes(c.GetElement({1})).size(), 2u);
}

// In a typed array the stored value takes the element type, whatever type was put. A value that
// does not fit throws.
TEST(VariantArray, TypedPutConverts)
{
    Variant w = VarArrayCreate({0, 1}, varOleStr);
    EXPECT_EQ(w.GetElement({0}).VarType(), varOleStr); // new elements are empty texts
    w.PutElement({0}, Variant(42));
    EXPECT_EQ(w.GetElement({0}), Variant(u"42"));
    Variant b = VarArrayCreate({0, 0}, varByte);
    b.PutElement({0}, Variant("200"));
    EXPECT_EQ(b.ArrayData()[0], 200);
    // 256 is one past the byte range, so it is an overflow; "x" is no number at all and gives a
    // type cast error.
    EXPECT_THROW(b.PutElement({0}, Variant(256)), EVariantOverflowError);
    EXPECT_THROW(b.PutElement({0}, Variant("x")), EVariantTypeCastError);
    Variant flags = VarArrayCreate({0, 0}, varBoolean);
    flags.PutElement({0}, Variant(true));
    // A Boolean element takes two bytes, and true sets all their bits.
    EXPECT_EQ(flags.ArrayData()[0], 0xFF);
    EXPECT_EQ(flags.ArrayData()[1], 0xFF);
}

TEST(VariantArray, RedimLastDimension)
{
    Variant a = VarArrayCreate({0, 1, 5, 6}, varInteger);
    // Filled in storage order: (0, 5) = 1, (1, 5) = 2, (0, 6) = 3, (1, 6) = 4.
    for (std::size_t k = 0; k < 4; ++k)
        a.PutElementAt(k, Variant(static_cast<int32_t>(k + 1)));
    // The last dimension varies slowest, so a new high bound only adds or drops elements at the
    // end of the storage. (1, 6) keeps its 4 and the new (1, 7) starts as 0.
    VarArrayRedim(a, 7); // 2 x 3
    EXPECT_EQ(a.ElementCount(), 6u);
    EXPECT_EQ(VarArrayHighBound(a, 2), 7);
    EXPECT_EQ(VarToInt(a.GetElement({1, 6})), 4);
    EXPECT_EQ(VarToInt(a.GetElement({1, 7})), 0);
    VarArrayRedim(a, 5);
    EXPECT_EQ(a.ElementCount(), 2u);
    EXPECT_EQ(VarToInt(a.GetElement({1, 5})), 2);
    // The low bound is 5, so a high bound of 3 would mean a negative count.
    EXPECT_THROW(VarArrayRedim(a, 3), EVariantArrayCreateError);
    Variant v = VarArrayOf({Variant(1)});
    // Grows 0..0 to 0..2; new variant elements start as varEmpty.
    VarArrayRedim(v, 2);
    EXPECT_TRUE(v.GetElement({2}).IsEmpty());
}

TEST(VariantBytes, RoundTrip)
{
    // 300 elements cover every byte value, zero included, so nothing may treat a zero as the end.
    std::vector<uint8_t> bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    Variant v = VarByteArrayOf(bytes);
    // varArray is 0x2000 and varByte is 0x11.
    EXPECT_EQ(v.VarType(), 0x2011);
    EXPECT_EQ(VarArrayLowBound(v, 1), 0);
    EXPECT_EQ(VarArrayHighBound(v, 1), 299);
    SecureBytes back = VarToBytes(v);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin(), bytes.end()));
    // Only a one-dimensional array of bytes passes: text, two dimensions and word elements are
    // refused.
    EXPECT_THROW(VarToBytes(Variant("x")), EVariantTypeCastError);
    EXPECT_THROW(VarToBytes(VarArrayCreate({0, 1, 0, 1}, varByte)), EVariantTypeCastError);
    EXPECT_THROW(VarToBytes(VarArrayCreate({0, 1}, varWord)), EVariantTypeCastError);
}

TEST(VariantConvert, ToIntegerAndBack)
{
    // Empty counts as 0, while Null further down has no integer value and throws.
    EXPECT_EQ(VarToInt(Variant()), 0);
    EXPECT_EQ(VarToInt(Variant(" 17")), 17);
    EXPECT_EQ(VarToInt(Variant(true)), -1);
    EXPECT_EQ(VarToInt(Variant(2.5)), 2); // half to even
    EXPECT_EQ(VarToInt(Variant(3.5)), 4);
    EXPECT_EQ(VarToInt(Variant(-2.5)), -2);
    EXPECT_EQ(VarToInt(Variant("1.5")), 2);
    // Currency holds ten-thousandths, so 25000 is 2.5 and rounds to the even 2, while 35000 is 3.5
    // and gives 4.
    EXPECT_EQ(VarToInt(Variant(Currency::FromScaled(25000))), 2);
    EXPECT_EQ(VarToInt(Variant(Currency::FromScaled(35000))), 4);
    EXPECT_EQ(VarToInt64(Variant(uint32_t(4000000000u))), 4000000000LL);
    // 4000000000 fits into 64 bits but is above 2147483647.
    EXPECT_THROW(VarToInt(Variant(uint32_t(4000000000u))), EVariantOverflowError);
    EXPECT_THROW(VarToInt(Variant(3e9)), EVariantOverflowError);
    EXPECT_THROW(VarToInt64(Variant(1e19)), EVariantOverflowError);
    // NaN is reported as out of range, not as a wrong type.
    EXPECT_THROW(VarToInt64(Variant(std::nan(""))), EVariantOverflowError);
    // 2^63 is one more than the highest int64.
    EXPECT_THROW(VarToInt64(Variant(uint64_t(1) << 63)), EVariantOverflowError);
    EXPECT_THROW(VarToInt(Variant::Null()), EVariantTypeCastError);
    EXPECT_THROW(VarToInt(Variant("12a")), EVariantTypeCastError);
    EXPECT_THROW(VarToInt(VarArrayOf({Variant(1)})), EVariantTypeCastError);
    try {
        VarToInt(Variant::Null());
    } catch (const EVariantTypeCastError& e) {
        EXPECT_STREQ(e.what(), "Could not convert variant of type (Null) into type (Integer)");
    }
    EXPECT_EQ(VarAsType(Variant(300), varSmallint).VarType(), varSmallint);
    EXPECT_THROW(VarAsType(Variant(70000), varSmallint), EVariantOverflowError);
    EXPECT_THROW(VarAsType(Variant(-1), varByte), EVariantOverflowError);
    // The highest uint64 must be parsed as unsigned; a detour through int64 would overflow and one
    // through double would lose digits.
    EXPECT_EQ(VarAsType(Variant("18446744073709551615"), varUInt64).RawBits(), UINT64_MAX);
}

TEST(VariantConvert, ToTextDoubleBoolDate)
{
    struct Case {
        Variant v;
        const char* text;
    };
    // Doubles show 15 significant digits. A single is formatted in its own precision, since 0.1f
    // widened to double would print as 0.100000001490116. A date at midnight omits the time, and a
    // bare time omits the date.
    const Case cases[] = {
        {Variant(), ""},
        {Variant::Null(), ""},
        {Variant(-12), "-12"},
        {Variant(0.1), "0.1"},
        {Variant(1.0 / 3), "0.333333333333333"},
        {Variant(1e20), "1E20"},
        {Variant(0.1f), "0.1"},
        {Variant(true), "True"},
        {Variant(false), "False"},
        {Variant(Currency::FromScaled(-1)), "-0.0001"},
        {Variant(Currency::FromScaled(125000)), "12.5"},
        {Variant(uint64_t(18446744073709551615ull)), "18446744073709551615"},
        {Variant::FromDate(EncodeDate(2024, 2, 29)), "2024/02/29"},
        {Variant::FromDate(EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 9, 0)), "2024/02/29 13:05:09"},
        {Variant::FromDate(EncodeTime(6, 0, 0, 0)), "06:00:00"},
    };
    // FormatSettings is shared by the whole process, so the old value is put back after the loop.
    // EXPECT_EQ does not leave the function, so a mismatch cannot skip that.
    TFormatSettings saved = FormatSettings;
    FormatSettings.DateSeparator = '/';
    for (const Case& c : cases)
        EXPECT_EQ(VarToStr(c.v), c.text) << VarTypeAsText(c.v.VarType());
    FormatSettings = saved;

    EXPECT_DOUBLE_EQ(VarToDouble(Variant("2.25")), 2.25);
    EXPECT_DOUBLE_EQ(VarToDouble(Variant(Currency::FromScaled(15))), 0.0015);
    // The decimal separator is a point here; a comma is not accepted.
    EXPECT_THROW(VarToDouble(Variant("2,25")), EVariantTypeCastError);
    EXPECT_THROW(VarToDouble(Variant::Null()), EVariantTypeCastError);
    EXPECT_TRUE(VarToBool(Variant("true")));
    EXPECT_FALSE(VarToBool(Variant("0")));
    // Any non-zero number is true. Rounding to an integer first would turn 0.5 into false.
    EXPECT_TRUE(VarToBool(Variant(0.5)));
    EXPECT_THROW(VarToBool(Variant("yes")), EVariantTypeCastError);
    // Day 0 is 1899-12-30, so the next day is 1.0.
    EXPECT_DOUBLE_EQ(VarToDateTime(Variant("1899-12-31")), 1.0);
    EXPECT_THROW(VarToDateTime(Variant("someday")), EVariantTypeCastError);
    EXPECT_THROW(VarToDateTime(Variant(1e300)), EVariantOverflowError);
    // Digits beyond the fourth decimal are rounded, not cut off: 1.23456 becomes 12346
    // ten-thousandths.
    EXPECT_EQ(VarToCurrency(Variant("1.23456")).Scaled, 12346);
    EXPECT_EQ(VarToCurrency(Variant(12.34567)).Scaled, 123457);
    EXPECT_THROW(VarToCurrency(Variant(1e300)), EVariantOverflowError);
    EXPECT_THROW(VarToStr(VarArrayOf({})), EVariantTypeCastError);
}

TEST(VariantConvert, AnsiTextReportsUnmappable)
{
    Variant ok = VarAsType(Variant(u"café €"), varString);
    EXPECT_EQ(ok.AnsiView(), std::string_view("caf\xE9 \x80", 6));
    // This character has no place in the code page. It must raise an error instead of silently
    // becoming a substitute.
    EXPECT_THROW(VarAsType(Variant(u"\u4E2D"), varString), ECodePageError);
    EXPECT_EQ(VarAsType(ok, varOleStr), Variant(u"café €"));
}

// ---- wiping -----------------------------------------------------------------------------------

TEST(VariantWipe, ReleasedTextIsWiped)
{
    // The two texts take 56 and 29 bytes, so their blocks can be told apart by size alone.
    const std::u16string secret = u"correct horse battery staple";
    const std::string secretAnsi = "another secret of some length";
    TWipeProbe probe;
    {
        Variant w(secret);
        Variant a = Variant::FromAnsi(secretAnsi);
    }
    EXPECT_EQ(probe.CountOfSize(kTextHeader + secret.size() * 2), 1u);
    EXPECT_EQ(probe.CountOfSize(kTextHeader + secretAnsi.size()), 1u);
    EXPECT_EQ(probe.Unwiped(), 0u);

    probe.Reset();
    Variant v(secret);
    // The probe was reset while nothing was held, so the one block counted is the text released by
    // this assignment.
    v = Variant(5); // reassignment releases the old text
    EXPECT_EQ(probe.CountOfSize(kTextHeader + secret.size() * 2), 1u);
    probe.Reset();
    Variant c(secret);
    c.Clear();
    EXPECT_EQ(probe.CountOfSize(kTextHeader + secret.size() * 2), 1u);
    EXPECT_EQ(probe.Unwiped(), 0u);
}

TEST(VariantWipe, DestroyedArrayWipesEveryElement)
{
    TWipeProbe probe;
    {
        Variant a = VarArrayCreate({0, 2}, varOleStr);
        a.PutElement({0}, Variant(u"a"));
        a.PutElement({1}, Variant(u"bbbb"));
        a.PutElement({2}, Variant(u"cccccccc"));
        Variant nested = VarArrayOf({a, VarByteArrayOf(std::string_view("0123456789A"))});
        // Temporaries of the setup have been released by now; forgetting them leaves only what the
        // end of the scope frees.
        probe.Reset();
    }
    // Both copies of the three texts, the byte block and the element stores.
    EXPECT_EQ(probe.CountOfSize(kTextHeader + 2), 2u);
    EXPECT_EQ(probe.CountOfSize(kTextHeader + 8), 2u);
    EXPECT_EQ(probe.CountOfSize(kTextHeader + 16), 2u);
    EXPECT_EQ(probe.CountOfSize(11), 1u);
    // An array of texts stores its elements as Variants: a and its copy have three each, the outer
    // array two.
    EXPECT_EQ(probe.CountOfSize(3 * sizeof(Variant)), 2u);
    EXPECT_EQ(probe.CountOfSize(2 * sizeof(Variant)), 1u);
    EXPECT_EQ(probe.Unwiped(), 0u);
}

TEST(VariantWipe, ShrunkArrayWipesDroppedElements)
{
    Variant texts = VarArrayOf({Variant(u"keep"), Variant(u"drop-one"), Variant(u"drop-two-22")});
    {
        // The probe starts after the array is built and ends before the next part, so it sees only
        // the shrinking.
        TWipeProbe probe;
        VarArrayRedim(texts, 0);
        // The dropped texts have 8 and 11 UTF-16 units, which makes 16 and 22 bytes.
        EXPECT_EQ(probe.CountOfSize(kTextHeader + 16), 1u);
        EXPECT_EQ(probe.CountOfSize(kTextHeader + 22), 1u);
        EXPECT_EQ(probe.Unwiped(), 0u);
    }
    EXPECT_EQ(VarToStr(texts.GetElement({0})), "keep");

    Variant bytes = VarByteArrayOf(std::string_view("secret-bytes"));
    // This pointer is used again after the resize, which works only because shrinking keeps the
    // block where it is.
    const uint8_t* p = bytes.ArrayData().data();
    VarArrayRedim(bytes, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 6), "secret");
    // The dropped tail was overwritten in place (the block is still allocated).
    for (int i = 6; i < 12; ++i)
        EXPECT_EQ(p[i], kWipeByte) << i;
}

} // namespace

namespace
{

TEST(VariantCompare, LooseValueComparison)
{
    struct Case {
        Variant a, b;
        TVariantRelationship r;
    };
    // Numbers compare by value, so int64 -1 stays below uint64 1 instead of wrapping to a huge
    // one. Empty equals an empty text but not 0, and Null equals only Null among these cases.
    // Pairs without an order, such as NaN or differing arrays, give vrNotEqual.
    const Case cases[] = {
        {Variant(1), Variant(1.0), vrEqual},
        {Variant(int64_t(-1)), Variant(uint64_t(1)), vrLessThan},
        {Variant(uint64_t(UINT64_MAX)), Variant(int64_t(INT64_MAX)), vrGreaterThan},
        {Variant(true), Variant(-1), vrEqual},
        {Variant(Currency::FromScaled(15000)), Variant(1.5), vrEqual},
        {Variant("10"), Variant(9), vrGreaterThan},  // numeric text against a number
        {Variant("abc"), Variant(9), vrGreaterThan}, // "abc" > "9" as texts
        {Variant("abc"), Variant("abd"), vrLessThan},
        {Variant("abc"), Variant("ABC"), vrGreaterThan},
        {Variant::FromAnsi("x"), Variant(u"x"), vrEqual},
        {Variant::Null(), Variant::Null(), vrEqual},
        {Variant::Null(), Variant(0), vrNotEqual},
        {Variant(), Variant(""), vrEqual},
        {Variant(), Variant(0), vrNotEqual},
        {Variant(std::nan("")), Variant(1.0), vrNotEqual},
        {VarArrayOf({Variant(1)}), VarArrayOf({Variant(1)}), vrEqual},
        {VarArrayOf({Variant(1)}), VarArrayOf({Variant(2)}), vrNotEqual},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VarCompareValue(c.a, c.b), c.r)
            << VarTypeAsText(c.a.VarType()) << " vs " << VarTypeAsText(c.b.VarType());
    }
    EXPECT_TRUE(VarSameValue(Variant(2), Variant(uint8_t(2))));
    // The same value in another type is enough for VarSameValue but not here.
    EXPECT_FALSE(Variant(2) == Variant(uint8_t(2))); // operator== is exact
}

TEST(VariantWipe, ReplacedElementTextIsWiped)
{
    Variant a = VarArrayCreate({0, 0}, varOleStr);
    a.PutElement({0}, Variant(u"first secret value"));
    // Created after the first put, so the only block of that size it can see is the replaced text
    // of 18 units.
    TWipeProbe probe;
    a.PutElement({0}, Variant(u"x"));
    EXPECT_EQ(probe.CountOfSize(kTextHeader + 2 * 18), 1u);
    EXPECT_EQ(probe.Unwiped(), 0u);
}

} // namespace
