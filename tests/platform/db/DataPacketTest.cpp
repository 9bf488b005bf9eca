/*
 * Checks the binary packet form of a dataset from both directions: values built in memory must
 * survive Write and Read unchanged, and the bytes in between are compared with offsets and
 * constants worked out by hand. Small helpers build fields and sample packets, and ExpectSame
 * compares two packets part by part. Further tests damage a valid packet and expect
 * EDataPacketError instead of a result. The last two drive TPacketRowWriter, which takes Begin,
 * then the rows, then Finish with the row count, and must match Write byte for byte. Single-byte
 * text depends on the current code page, so tests that change it use TCodePageScope to put it
 * back.
 */
#include "platform/db/DataPacket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"
#include "tests/platform/db/DbTestUtil.h"

namespace kastelo
{
namespace
{

using packet::dsRecDeleted;
using packet::dsRecModified;
using packet::dsRecNew;
using packet::dsRecOrg;

// Builds a field descriptor in one expression so that the tests can list fields inline. Size stays
// 0 for types that need no declared length, such as integers and memos.
TPacketField F(std::string Name, TFieldType T, int Size = 0, uint16_t Attr = 0)
{
    TPacketField f;
    f.Name = std::move(Name);
    f.DataType = T;
    f.Size = Size;
    f.Attributes = Attr;
    return f;
}

// One field of every type the dataset layer stores, with attributes and a field property.
TDataPacket AllTypes()
{
    TDataPacket p;
    // The order matters: the rows below match their values to these fields by position, and the
    // indexes 0, 10, 13, 14, 16 and 17 used further down point into this list. A new field needs a
    // value at the same place in r1.
    p.Fields = {F("s_\xC3\xA9", TFieldType::ftString, 50, packet::fldAttrREQUIRED),
                F("long_s", TFieldType::ftString, 300),
                F("fixed", TFieldType::ftFixedChar, 8, packet::fldAttrREADONLY),
                F("wide", TFieldType::ftWideString, 40),
                F("guid", TFieldType::ftGuid, 38),
                F("memo", TFieldType::ftMemo),
                F("wmemo", TFieldType::ftWideMemo),
                F("blob", TFieldType::ftBlob, 0, packet::fldAttrHIDDEN),
                F("i8", TFieldType::ftShortint),
                F("i16", TFieldType::ftSmallint),
                F("i32", TFieldType::ftInteger),
                F("i64", TFieldType::ftLargeint),
                F("u16", TFieldType::ftWord),
                F("f", TFieldType::ftFloat),
                F("d", TFieldType::ftDate),
                F("t", TFieldType::ftTime),
                F("dt", TFieldType::ftDateTime, 0, packet::fldAttrLINK),
                F("b", TFieldType::ftBoolean),
                F("bytes", TFieldType::ftBytes, 4),
                F("vbytes", TFieldType::ftVarBytes, 16)};
    // Properties hang on single fields as well as on the packet, so one text and one integer
    // property go on fields, and an integer and an array go on the packet itself.
    p.Fields[0].Props.push_back(TPacketProperty::Text("ORIGIN", "users.user_name"));
    p.Fields[10].Props.push_back(TPacketProperty::UInt32("MAXVALUE", 77));
    p.Props.push_back(TPacketProperty::UInt32(packet::kPropLCID, 1033));
    p.Props.push_back(TPacketProperty::UInt32Array(packet::kPropPrimaryKey, {10, 11}));
    TPacketRow r1;
    // The literal is split before "e" because a hex escape takes every hex digit that follows:
    // "\xA9e" would be read as one oversized escape. The binary values further down pass an
    // explicit length of 4, since a plain C string would end at its first zero byte.
    r1.Values = {TDbValue::FromText("Ren\xC3\xA9"
                                    "e \xE2\x82\xAC"),
                 TDbValue::FromText(std::string(290, 'x')),
                 TDbValue::FromText("\xC3\x84\xE2\x82\xAC"), // 2 bytes of the fixed 8 in code page 1252
                 TDbValue::FromText("K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x94\x91"),
                 TDbValue::FromText("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"),
                 TDbValue::FromText("line1\r\nl\xC3\xAFne2"),
                 TDbValue::FromText("\xD0\x9F\xD1\x80\xD0\xB8"),
                 TDbValue::FromText(std::string("\x00\x01\xFF\x00", 4)),
                 TDbValue::FromInt(-128),
                 TDbValue::FromInt(-32768),
                 TDbValue::FromInt(2147483647),
                 TDbValue::FromInt(INT64_MIN),
                 TDbValue::FromInt(65535),
                 TDbValue::FromFloat(-1.5e-300),
                 TDbValue::FromFloat(45000),
                 TDbValue::FromFloat(0.5),
                 TDbValue::FromFloat(45000.25),
                 TDbValue::FromBool(true),
                 TDbValue::FromText(std::string("\x01\x00\x02\x03", 4)),
                 TDbValue::FromText("")};
    TPacketRow r2;
    r2.Values.resize(p.Fields.size()); // every value null
    // The third row reuses the first and replaces only values at an edge: empty text, which must
    // stay distinct from null, a zero float, dates before day zero, and false.
    TPacketRow r3 = r1;
    r3.Values[0] = TDbValue::FromText("");
    r3.Values[13] = TDbValue::FromFloat(0);
    // Dates are held as days from 1899-12-30, which is day 693594 on the wire, so this value is
    // written as 693594 - 693593 = 1, the first day the wire counts.
    r3.Values[14] = TDbValue::FromFloat(-693593); // 0001-01-01
    r3.Values[16] = TDbValue::FromFloat(-1.75);   // before 1899-12-30
    r3.Values[17] = TDbValue::FromBool(false);
    p.Rows = {r1, r2, r3};
    return p;
}

// Compares fields, packet properties and rows. The sizes are asserted before any indexing because
// the loops index both packets with the bounds of the first. A failed ASSERT returns from this
// helper only, so the calling test carries on after it.
void ExpectSame(const TDataPacket& a, const TDataPacket& b)
{
    ASSERT_EQ(a.Fields.size(), b.Fields.size());
    for (size_t i = 0; i < a.Fields.size(); ++i)
        EXPECT_EQ(a.Fields[i], b.Fields[i]) << a.Fields[i].Name;
    EXPECT_EQ(a.Props, b.Props);
    ASSERT_EQ(a.Rows.size(), b.Rows.size());
    for (size_t r = 0; r < a.Rows.size(); ++r) {
        EXPECT_EQ(a.Rows[r].Status, b.Rows[r].Status);
        ASSERT_EQ(a.Rows[r].Values.size(), b.Rows[r].Values.size());
        // Values are compared with == inside EXPECT_TRUE, which prints no operands, so the message
        // adds the row and field that differ.
        for (size_t i = 0; i < a.Rows[r].Values.size(); ++i)
            EXPECT_TRUE(a.Rows[r].Values[i] == b.Rows[r].Values[i])
                << "row " << r << " field " << a.Fields[i].Name;
    }
}

// Comparing the packets alone could miss a detail that Read drops and the comparison does not look
// at; writing the result again and comparing bytes catches it when it affects the output.
TEST(DataPacket, RoundTripKeepsEveryTypeAttributePropertyNullAndValue)
{
    const TDataPacket p = AllTypes();
    const std::vector<uint8_t> bytes = p.Write();
    const TDataPacket q = TDataPacket::Read(bytes.data(), bytes.size());
    ExpectSame(p, q);
    EXPECT_EQ(q.FindProp(packet::kPropLCID)->AsUInt32(), 1033u);
    EXPECT_EQ(q.FindProp(packet::kPropPrimaryKey)->AsUInt32Array(), (std::vector<uint32_t>{10, 11}));
    EXPECT_EQ(q.Write(), bytes); // byte-exact on a second pass
}

// Only A to Z fold: "nAME_Ä" is found but "name_ä" is not, because Ä and ä differ beyond ASCII.
// "I" and "IDX" show that the whole name must match, not a prefix in either direction. A name that
// is not found gives -1.
TEST(DataPacket, FieldIndexIgnoresAsciiCaseOnly)
{
    TDataPacket p;
    p.Fields.push_back(F("ID", TFieldType::ftInteger));
    p.Fields.push_back(F("Name_\xC3\x84", TFieldType::ftInteger));
    EXPECT_EQ(p.FieldIndex("ID"), 0);
    EXPECT_EQ(p.FieldIndex("id"), 0);
    EXPECT_EQ(p.FieldIndex("nAME_\xC3\x84"), 1);
    EXPECT_EQ(p.FieldIndex("name_\xC3\xA4"), -1);
    EXPECT_EQ(p.FieldIndex("I"), -1);
    EXPECT_EQ(p.FieldIndex("IDX"), -1);
}

TEST(DataPacket, HeaderAndDescriptorLayout)
{
    TDataPacket p;
    p.Fields = {F("id", TFieldType::ftInteger), F("name", TFieldType::ftString, 26)};
    TPacketRow r;
    r.Values = {TDbValue::FromInt(7), TDbValue()};
    p.Rows = {r};
    const auto b = p.Write();
    // In order: 4 signature bytes, the version as 32 bits at offset 4, the field count as 16 bits
    // at offset 12 and the row count as 32 bits at offset 14. The malformed-input tests patch
    // these same offsets.
    const uint8_t sig[] = {0x96, 0x19, 0xE0, 0xBD, 1, 0, 0, 0, 18, 0, 0, 0, 2, 0, 1, 0, 0, 0, 3, 0, 0, 0};
    // The two extra bytes are the header size at offsets 22 and 23, so this guards both the
    // comparison and the reads of b[22] and b[23].
    ASSERT_GT(b.size(), sizeof(sig) + 2);
    EXPECT_EQ(0, std::memcmp(b.data(), sig, sizeof(sig)));
    // The header size is a little-endian 16-bit number counted from the start of the packet, so it
    // is also the offset of the first row.
    const size_t h = b[22] | (b[23] << 8);
    // id: len 2, "id", size 4, type 1, attrs 0, 0 props.
    const uint8_t id[] = {2, 'i', 'd', 4, 0, 1, 0, 0, 0, 0, 0};
    // Descriptors start at offset 24. This one takes 1 + 2 + 2 + 2 + 2 + 2 = 11 bytes, which puts
    // the next one at 35.
    EXPECT_EQ(0, std::memcmp(b.data() + 24, id, sizeof(id)));
    // name: size 1 (length prefix), type 9|0x40, one property WIDTH = 26.
    const uint8_t name[] = {4, 'n', 'a', 'm', 'e', 1,   0, 0x49, 0, 0, 0,  1, 0,
                            5, 'W', 'I', 'D', 'T', 'H', 2, 0,    2, 0, 26, 0};
    EXPECT_EQ(0, std::memcmp(b.data() + 35, name, sizeof(name)));
    // Row: status 0, bitmap: field 0 value (0), field 1 null (1 << 2), then int32 7.
    ASSERT_EQ(b.size(), h + 1 + 1 + 4);
    EXPECT_EQ(b[h], 0);
    // The bitmap holds two bits per field, lowest bits first: 0 for a value, 1 for null, 2 for not
    // changed. A null has no bytes in the row, so the row ends right after the integer.
    EXPECT_EQ(b[h + 1], 0x04);
    EXPECT_EQ(b[h + 2], 7);
}

// Day 0 in memory is 1899-12-30. The wire counts days from 0001-01-01 as day 1, so a date of 0
// becomes 693594, and a date-time becomes the same day number times 86400000 ms. A time is only
// the milliseconds within its day: 0.25 gives 21600000.
TEST(DataPacket, DatesAndDateTimesCountFromTheSameDayOne)
{
    TDataPacket p;
    p.Fields = {F("d", TFieldType::ftDate), F("dt", TFieldType::ftDateTime), F("t", TFieldType::ftTime)};
    TPacketRow r;
    r.Values = {TDbValue::FromFloat(0), TDbValue::FromFloat(0), TDbValue::FromFloat(0.25)};
    p.Rows = {r};
    const auto b = p.Write();
    const size_t h = b[22] | (b[23] << 8);
    int32_t day;
    double ms;
    int32_t tms;
    // Three fields need one bitmap byte, so the values start at h + 2: the date takes 4 bytes, the
    // date-time 8 from h + 6 and the time 4 from h + 14. They are packed without alignment, which
    // is why they are copied out rather than read through a cast pointer.
    std::memcpy(&day, b.data() + h + 2, 4);
    std::memcpy(&ms, b.data() + h + 6, 8);
    std::memcpy(&tms, b.data() + h + 14, 4);
    EXPECT_EQ(day, 693594);
    EXPECT_EQ(ms, 693594 * 86400000.0); // 59926521600000
    EXPECT_EQ(tms, 6 * 3600 * 1000);
}

// ---- single-byte text and date-times as another writer lays them out ----

TEST(DataPacket, ReadsSingleByteTextAndDateTimesAsAnotherWriterLaysThemOut)
{
    // 2024-02-29 is day 738945 counted from 0001-01-01; 13:45 is 49500000 ms into it.
    const double ms = 738945.0 * 86400000.0 + 49500000.0;
    // Each row gives the id, the text as raw code page 1252 bytes, the date-time in milliseconds
    // and the date as a day number. The odd millisecond in the second row makes the final byte
    // comparison check that the conversion to days and back rounds to the same millisecond.
    const std::vector<uint8_t> b =
        test::HandPacket({{1, "Caf\xE9", ms, 738945}, {2, "\x80 \x8C\x9C \xC0\xFF", ms + 1, 738946}});
    const TDataPacket p = TDataPacket::Read(b.data(), b.size());
    ASSERT_EQ(p.Fields.size(), 4u);
    EXPECT_EQ(p.Fields[3].Name, "Stra\xC3\x9F"
                                "e");
    EXPECT_EQ(p.Fields[1].DataType, TFieldType::ftString);
    EXPECT_EQ(p.Fields[1].Size, 30);
    ASSERT_EQ(p.Rows.size(), 2u);
    EXPECT_EQ(p.Rows[0].Values[1].Text(), "Caf\xC3\xA9");
    EXPECT_EQ(p.Rows[1].Values[1].Text(), "\xE2\x82\xAC \xC5\x92\xC5\x93 \xC3\x80\xC3\xBF"); // € Œœ Àÿ
    int y, mo, d, h, mi, sec, msec;
    // Day 738945 on the wire is 738945 - 693594 = 45351 in memory, and 49500000 / 86400000 adds
    // about 0.5729 for 13:45.
    const double dt = p.Rows[0].Values[2].Float();
    DecodeDate(dt, y, mo, d);
    DecodeTime(dt, h, mi, sec, msec);
    EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, sec, msec}), (std::vector<int>{2024, 2, 29, 13, 45, 0, 0}));
    EXPECT_EQ(p.Rows[0].Values[3].Float(), EncodeDate(2024, 2, 29)); // the date agrees with the date-time
    // Dropping the time must leave exactly the date field's value. If the two types counted from
    // different first days, this would be off by a whole number.
    EXPECT_EQ(std::floor(dt), p.Rows[0].Values[3].Float());
    // Written again, byte for byte the same.
    EXPECT_EQ(p.Write(), b);
}

// Code page 1252 leaves a few bytes such as 0x81 without a character. They must still be read and
// written back as the same byte, or a packet from another writer would change just by passing
// through.
TEST(DataPacket, ReadingNeverFailsOnAnyByteOfCodePage1252)
{
    std::string all;
    for (int c = 0; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    // The text field is declared 30 long, so the 256 bytes go in pieces of 30: eight full ones and
    // a last one of 16, where substr stops at the end by itself.
    for (size_t at = 0; at < all.size(); at += 30) {
        const std::vector<uint8_t> b = test::HandPacket({{1, std::string_view(all).substr(at, 30), 0, 0}});
        const TDataPacket p = TDataPacket::Read(b.data(), b.size());
        EXPECT_EQ(p.Write(), b) << at;
    }
}

// Sets the code page for one test.
class TCodePageScope
{
public:
    // The old setting is saved in the initialiser, before the body changes it. Doing it the other
    // way round would save the new page and restore nothing.
    explicit TCodePageScope(int Cp) : saved_(CodePage()) { SetCodePage(Cp); }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT or
    // an exception, so later tests do not inherit the page. Copying is disabled because a copy
    // would restore the setting a second time, at its own end of life.
    ~TCodePageScope() { SetCodePage(saved_); }
    TCodePageScope(const TCodePageScope&) = delete;
    TCodePageScope& operator=(const TCodePageScope&) = delete;

private:
    int saved_;
};

// Text that cannot be converted must raise an error rather than be written with replacement
// characters. The fifth case has the problem in the field name instead of the value, and the last
// is cut in the middle of a character. The test sets no code page, so it expects 1252 to be the
// current one.
TEST(DataPacket, SingleByteTextACodePageCannotHoldIsRefusedOnWrite)
{
    struct Case {
        TFieldType Type;
        int Size;
        const char* Name;
        const char* Text;
    };
    const Case cases[] = {
        {TFieldType::ftString, 20, "s", "\xE4\xB8\xAD"},        // U+4E2D
        {TFieldType::ftString, 20, "s", "ok \xF0\x9F\x94\x91"}, // U+1F511
        {TFieldType::ftFixedChar, 8, "s", "\xE4\xB8\xAD"},
        {TFieldType::ftMemo, 0, "s", "line \xD0\x9F"}, // U+041F
        {TFieldType::ftString, 20, "\xE5\x90\x8D", "v1"},
        {TFieldType::ftString, 20, "s", "\xC3"}, // not UTF-8
    };
    for (const Case& c : cases) {
        TDataPacket p;
        p.Fields = {F(c.Name, c.Type, c.Size)};
        p.Rows = {{0, {TDbValue::FromText(c.Text)}}};
        try {
            p.Write();
            ADD_FAILURE() << c.Text << ": no error";
        } catch (const EDataPacketError& e) {
            const bool named = e.Message().find("code page 1252") != std::string::npos ||
                               e.Message().find("not valid UTF-8") != std::string::npos;
            EXPECT_TRUE(named) << e.Message();
            // The error must name the cause without repeating the data, so that row contents do
            // not end up in logs through an error message.
            EXPECT_EQ(e.Message().find(c.Text), std::string::npos) << "the value is quoted: " << e.Message();
        }
    }
    // Wide strings hold every character.
    TDataPacket p;
    p.Fields = {F("w", TFieldType::ftWideString, 20), F("wm", TFieldType::ftWideMemo)};
    p.Rows = {{0, {TDbValue::FromText("\xE4\xB8\xAD"), TDbValue::FromText("\xF0\x9F\x94\x91")}}};
    const auto b = p.Write();
    ExpectSame(p, TDataPacket::Read(b.data(), b.size()));
}

// Write and Read both use the code page in force when they are called, not one fixed at start-up,
// so the comparison after reading has to stay inside the same scope as the write.
TEST(DataPacket, SingleByteTextFollowsTheCodePageSetting)
{
    if (!IsCodePageSupported(1251) || !IsCodePageSupported(1253))
        GTEST_SKIP() << "no CP1251/CP1253 converter";
    {
        TCodePageScope scope(1251);
        TDataPacket p;
        p.Fields = {F("\xD0\x98\xD0\xBC\xD1\x8F", TFieldType::ftString, 20)};                     // Имя
        p.Rows = {{0, {TDbValue::FromText("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82")}}}; // Привет
        const auto b = p.Write();
        const std::string wire(b.begin(), b.end());
        // Both patterns begin with the length byte, and it counts converted bytes: the name is 6
        // bytes in UTF-8 but 3 in CP1251, and the value is 12 against 6.
        EXPECT_NE(wire.find("\x03\xC8\xEC\xFF"), std::string::npos); // the name in CP1251
        EXPECT_NE(wire.find("\x06\xCF\xF0\xE8\xE2\xE5\xF2"), std::string::npos);
        ExpectSame(p, TDataPacket::Read(b.data(), b.size()));
        // The field name still converts, so the error can only come from the new value.
        p.Rows[0].Values[0] = TDbValue::FromText("Caf\xC3\xA9"); // no é in CP1251
        EXPECT_THROW(p.Write(), EDataPacketError);
    }
    {
        // A byte that code page 1253 leaves undefined gives a clear error naming the field.
        TCodePageScope scope(1253);
        const std::vector<uint8_t> b = test::HandPacket({{1, "ab\xFF", 0, 0}});
        try {
            TDataPacket::Read(b.data(), b.size());
            ADD_FAILURE() << "no error";
        } catch (const EDataPacketError& e) {
            EXPECT_NE(e.Message().find("field \"name\" is not valid text in code page 1253"),
                      std::string::npos)
                << e.Message();
        }
    }
}

// A modified row stores only what changed. A value marked "not changed" takes two bits in the
// bitmap and no bytes in the row, and is kept apart from null, which would mean that the value was
// cleared.
TEST(DataPacket, DeltaRowsWithNotChangedValues)
{
    TDataPacket p;
    p.Fields = {F("id", TFieldType::ftInteger), F("name", TFieldType::ftString, 20)};
    p.SetProp(TPacketProperty::UInt32(packet::kPropDelta, 1));
    p.Rows = {{dsRecOrg, {TDbValue::FromInt(1), TDbValue::FromText("a")}},
              {dsRecModified, {TDbValue::NotChanged(), TDbValue::FromText("b")}},
              {dsRecNew, {TDbValue::FromInt(2), TDbValue()}},
              {dsRecDeleted, {TDbValue::FromInt(3), TDbValue::FromText("c")}}};
    const auto b = p.Write();
    const TDataPacket q = TDataPacket::Read(b.data(), b.size());
    EXPECT_TRUE(q.IsDelta());
    ExpectSame(p, q);
    const size_t h = b[22] | (b[23] << 8);
    // The first row takes 1 status byte, 1 bitmap byte, 4 for the integer and 2 for "a" with its
    // length, so the second row's status is at h + 8 and its bitmap at h + 9.
    EXPECT_EQ(b[h + 1 + 1 + 4 + 2], dsRecModified);
    EXPECT_EQ(b[h + 1 + 1 + 4 + 2 + 1], 0x02); // field 0 "not changed"

    TDataPacket bad = p;
    bad.Rows[2].Values[0] = TDbValue::NotChanged(); // only modified rows may say "not changed"
    EXPECT_THROW(bad.Write(), EDataPacketError);
}

// Covers integers out of range, values of the wrong kind for the field, and text too long for its
// field or length prefix. Each must raise an error, because a cut or wrapped value would be
// written without notice. The size of a fixed field is checked after conversion: three é are 6
// bytes in UTF-8 and 3 in code page 1252, still over 2.
TEST(DataPacket, WriterRefusesValuesThatDoNotFit)
{
    struct Case {
        TFieldType Type;
        int Size;
        TDbValue Value;
    };
    const Case cases[] = {
        {TFieldType::ftSmallint, 0, TDbValue::FromInt(40000)},
        {TFieldType::ftShortint, 0, TDbValue::FromInt(-129)},
        {TFieldType::ftWord, 0, TDbValue::FromInt(-1)},
        {TFieldType::ftInteger, 0, TDbValue::FromText("12")},
        {TFieldType::ftString, 0, TDbValue::FromInt(1)},
        {TFieldType::ftFixedChar, 3, TDbValue::FromText("abcd")},
        {TFieldType::ftString, 10, TDbValue::FromText(std::string(256, 'a'))},        // 1-byte prefix
        {TFieldType::ftWideString, 10, TDbValue::FromText("\xFF")},                   // not UTF-8
        {TFieldType::ftFixedChar, 2, TDbValue::FromText("\xC3\xA9\xC3\xA9\xC3\xA9")}, // 3 bytes in 1252
    };
    for (const Case& c : cases) {
        TDataPacket p;
        p.Fields = {F("x", c.Type, c.Size)};
        p.Rows = {{0, {c.Value}}};
        EXPECT_THROW(p.Write(), EDataPacketError) << FieldTypeName(c.Type);
    }
}

// ---- malformed input ----

std::vector<uint8_t> Sample()
{
    // The first row has no nulls, so its bitmap byte is 0 and tests can plant a code for one field
    // by setting that byte. The memo comes last so that its 32-bit length can be overwritten
    // without moving other values.
    TDataPacket p;
    p.Fields = {F("id", TFieldType::ftInteger), F("name", TFieldType::ftString, 20),
                F("memo", TFieldType::ftMemo)};
    p.Rows = {{0, {TDbValue::FromInt(1), TDbValue::FromText("abc"), TDbValue::FromText("hello")}},
              {0, {TDbValue::FromInt(2), TDbValue(), TDbValue::FromText("x")}}};
    return p.Write();
}

size_t HeaderSize(const std::vector<uint8_t>& b)
{
    return b[22] | (b[23] << 8);
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    // Copies the number in the machine's own byte order, which matches the packet on a
    // little-endian host. The four bytes must already exist, as the vector is not grown.
    std::memcpy(b.data() + at, &v, 4);
}

// Each case damages one fresh copy of the same valid packet, and the fragment expected in the
// message shows that the intended check fired and not some later one.
TEST(DataPacket, MalformedInputRaisesAClearError)
{
    const std::vector<uint8_t> good = Sample();
    ASSERT_NO_THROW(TDataPacket::Read(good.data(), good.size()));
    const size_t h = HeaderSize(good);
    // Row 1: status, bitmap (1 byte), int32, len8 + "abc", len32 + "hello".
    const size_t memoLen = h + 1 + 1 + 4 + 1 + 3;
    struct Case {
        const char* Name;
        std::function<void(std::vector<uint8_t>&)> Break;
        const char* Expect;
    };
    const Case cases[] = {
        {"empty", [](auto& b) { b.clear(); }, "truncated"},
        {"bad signature", [](auto& b) { b[0] = 0; }, "signature"},
        {"bad version", [](auto& b) { b[4] = 2; }, "version"},
        {"truncated header", [](auto& b) { b.resize(30); }, "truncated"},
        {"truncated last value", [](auto& b) { b.pop_back(); }, "truncated"},
        {"trailing bytes", [](auto& b) { b.push_back(0); }, "bytes follow"},
        {"row count beyond the data", [](auto& b) { Put32(b, 14, 1000000); }, "row count"},
        {"negative row count", [](auto& b) { Put32(b, 14, 0x80000000u); }, "negative"},
        {"memo length 2^31", [=](auto& b) { Put32(b, memoLen, 0x80000000u); }, "truncated"},
        {"memo length 2^32-1", [=](auto& b) { Put32(b, memoLen, 0xFFFFFFFFu); }, "truncated"},
        {"string length past the end",
         [=](auto& b) {
             // The cut leaves status, bitmap, integer, the length byte at h + 6 and one character.
             // The length then claims 200 bytes where 1 remains.
             b.resize(h + 1 + 1 + 4 + 1 + 1);
             b[h + 6] = 200;
         },
         "truncated"},
        {"header size too small",
         [](auto& b) {
             // The "id" descriptor alone ends at 24 + 11 = 35, so a header size of 30 would put
             // the first row inside the field list.
             b[22] = 30;
             b[23] = 0;
         },
         "header size"},
        {"header size past the end",
         [](auto& b) {
             b[22] = 0xFF;
             b[23] = 0xFF;
         },
         "header size"},
        {"unknown field type", [](auto& b) { b[24 + 1 + 2 + 2] = 0x1F; }, "unsupported type"},
        {"BCD field", [](auto& b) { b[24 + 1 + 2 + 2] = 5; }, "BCD"},
        {"array field", [](auto& b) { b[24 + 1 + 2 + 2] = 0x81; }, "array"},
        {"bad integer size", [](auto& b) { b[24 + 1 + 2] = 3; }, "integer size"},
        {"bad blank code", [=](auto& b) { b[h + 1] = 0x03; }, "blank"},
        {"not-changed in a plain row", [=](auto& b) { b[h + 1] = 0x02; }, "unchanged"},
        {"field count beyond descriptors", [](auto& b) { b[12] = 40; }, ""},
    };
    // An empty Expect is found in any message, so for the too-large field count any
    // EDataPacketError will do; which check trips there depends on how the following bytes read as
    // descriptors.
    for (const Case& c : cases) {
        std::vector<uint8_t> b = good;
        c.Break(b);
        try {
            TDataPacket::Read(b.data(), b.size());
            ADD_FAILURE() << c.Name << ": no error";
        } catch (const EDataPacketError& e) {
            EXPECT_NE(e.Message().find(c.Expect), std::string::npos) << c.Name << ": " << e.Message();
        }
    }
}

// The header states how many rows follow, so no shorter prefix can pass for a complete packet,
// wherever the cut falls: in the header, a descriptor, a bitmap or a value.
TEST(DataPacket, EveryTruncationOfAValidPacketFailsCleanly)
{
    const std::vector<uint8_t> good = AllTypes().Write();
    for (size_t n = 0; n < good.size(); ++n) {
        // Exact-size heap copy so that the sanitizer sees any read past the end.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
        // For n = 0 the buffer still has one byte, which gives a valid pointer while Read is told
        // the length is 0.
        std::memcpy(copy.get(), good.data(), n);
        EXPECT_THROW(TDataPacket::Read(copy.get(), n), EDataPacketError) << n;
    }
}

TEST(DataPacket, TooManyValuesAreRefusedBeforeAllocating)
{
    // 200 integer fields; rows of nothing but nulls cost 51 bytes each on the wire.
    TDataPacket p;
    for (int i = 0; i < 200; ++i)
        p.Fields.push_back(F("f" + std::to_string(i), TFieldType::ftInteger));
    std::vector<uint8_t> b = p.Write();
    // One row more than the limit allows, since (kMaxCells / 200 + 1) * 200 is above kMaxCells
    // whatever the remainder of the division.
    const uint32_t rows = static_cast<uint32_t>(packet::kMaxCells / 200 + 1);
    Put32(b, 14, rows);
    // 200 fields at two bits each need 50 bitmap bytes, plus 1 status byte. 0x55 is 01 01 01 01 in
    // binary, which is four nulls per byte.
    std::vector<uint8_t> row(51, 0x55);
    row[0] = 0;
    b.reserve(b.size() + rows * row.size());
    // The rows are really appended, so the row count agrees with the data and the check for too
    // many rows cannot fire first. The packet must be refused for the memory its cells would need,
    // not for being inconsistent.
    for (uint32_t i = 0; i < rows; ++i)
        b.insert(b.end(), row.begin(), row.end());
    try {
        TDataPacket::Read(b.data(), b.size());
        ADD_FAILURE() << "no error";
    } catch (const EDataPacketError& e) {
        EXPECT_NE(e.Message().find("too large"), std::string::npos) << e.Message();
    }
}

TEST(DataPacket, PropertyArrayCountIsChecked)
{
    TDataPacket p;
    p.Fields = {F("id", TFieldType::ftInteger)};
    p.Props = {TPacketProperty::UInt32Array(packet::kPropChangeLog, {1, 0, 4})};
    std::vector<uint8_t> b = p.Write();
    // Count field of the array: after the fixed header, the descriptor (11 bytes), the property
    // count (2), name length and name (11), size and type (4).
    const size_t at = 24 + 11 + 2 + 11 + 4;
    // 2^30 elements of 4 bytes are 2^32 bytes, which wraps to 0 in 32-bit arithmetic. A length
    // check done that way would let the count through.
    Put32(b, at, 0x40000000u); // 2^30 elements of 4 bytes
    EXPECT_THROW(TDataPacket::Read(b.data(), b.size()), EDataPacketError);
}

// Rows a row writer puts together from cells in any order, sharing bytes or not, give the bytes
// Write gives for the same values; text of every length, ASCII or not, goes as Write puts it; a
// cell outside its bytes is refused and leaves the packet as it was.
TEST(DataPacket, RowWriterGivesTheBytesWriteGives)
{
    // The é below must become a single byte, so the page is fixed here rather than taken from the
    // current setting.
    TCodePageScope scope(1252);
    TDataPacket shape;
    shape.Fields = {F("id", TFieldType::ftInteger),      F("name", TFieldType::ftString, 40),
                    F("memo", TFieldType::ftMemo),       F("wide", TFieldType::ftWideString, 40),
                    F("big", TFieldType::ftString, 300), F("nick", TFieldType::ftString, 20)};
    TPacketRowWriter w(shape);
    // A non-zero result is the width of the length prefix for a field whose ASCII text can be
    // copied as it stands: 1 byte for short strings, 2 for the string declared 300 long, 4 for a
    // memo. Integers and wide text give 0 because their wire form differs from the text.
    EXPECT_EQ(w.AsciiPrefix(0), 0u);
    EXPECT_EQ(w.AsciiPrefix(1), 1u);
    EXPECT_EQ(w.AsciiPrefix(2), 4u);
    EXPECT_EQ(w.AsciiPrefix(3), 0u) << "wide text is not copied as it stands";
    EXPECT_EQ(w.AsciiPrefix(4), 2u);
    TDataPacket want = shape;
    TPacketBytes out;
    w.Begin(out);
    int rows = 0;
    // Length 0 covers empty text, which must be written as a present value and not as null, and 40
    // is the declared size of "name" and "wide".
    for (std::size_t len = 0; len <= 40; ++len) {
        for (const bool ascii : {true, false}) {
            std::string text(len, char('a' + len % 26));
            if (!ascii && len) text.replace(len / 2, 1, "\xC3\xA9"); // é: a byte beyond ASCII in 1252
            TPacketBytes bytes;
            // Cells start out null, and only fields given a range of bytes become values. "nick"
            // is never filled in this loop, so it is expected as null in each of these rows.
            std::vector<TPacketRowWriter::TCell> cells(shape.Fields.size());
            const auto put = [&](std::size_t field, std::string_view t) {
                // A cell is an offset and a length into this row's own bytes, with the length
                // prefix included. AddRow puts the pieces in field order, so they can be produced
                // in any order.
                const std::size_t at = bytes.Size();
                w.AppendText(bytes, field, t);
                cells[field] = {uint32_t(at), uint32_t(bytes.Size() - at), false};
            };
            // Written out of field order; "wide" left null on every other row.
            put(2, text + "\r\n" + text);
            put(1, text);
            if (len % 2) put(3, text);
            // This text is at least 8 * len bytes long, so from len = 32 it passes 255 and needs
            // the second byte of the length prefix.
            put(4, std::string(len * 7, 'z') + text);
            const std::size_t at = bytes.Size();
            w.AppendValue(bytes, 0, TDbValue::FromInt(int64_t(len)));
            cells[0] = {uint32_t(at), uint32_t(bytes.Size() - at), false};
            w.AddRow(out, dsRecNew, cells, bytes);
            ++rows;
            TPacketRow r{dsRecNew,
                         {TDbValue::FromInt(int64_t(len)), TDbValue::FromText(text),
                          TDbValue::FromText(text + "\r\n" + text),
                          len % 2 ? TDbValue::FromText(text) : TDbValue(),
                          TDbValue::FromText(std::string(len * 7, 'z') + text), TDbValue()}};
            want.Rows.push_back(r);
        }
    }
    // Two cells of one row on the same bytes, and a row of nulls.
    {
        TPacketBytes bytes;
        // "name" and "nick" both use a 1-byte prefix, so one encoding of 1 + 4 = 5 bytes serves
        // both cells.
        w.AppendText(bytes, 1, "same");
        const uint32_t n = uint32_t(bytes.Size());
        std::vector<TPacketRowWriter::TCell> cells(shape.Fields.size());
        cells[1] = {0, n, false};
        cells[5] = {0, n, false};
        w.AddRow(out, dsRecNew, cells, bytes);
        w.AddRow(out, dsRecNew, std::vector<TPacketRowWriter::TCell>(shape.Fields.size()), TPacketBytes());
        rows += 2;
        want.Rows.push_back({dsRecNew,
                             {TDbValue(), TDbValue::FromText("same"), TDbValue(), TDbValue(), TDbValue(),
                              TDbValue::FromText("same")}});
        want.Rows.push_back({dsRecNew, std::vector<TDbValue>(shape.Fields.size())});
        // A cell past its bytes: refused, nothing added.
        const std::size_t before = out.Size();
        // With n = 5 this cell would end at 1 + 5 = 6, one byte past the data. The cells before it
        // are valid, so the unchanged size shows that nothing of the row is kept when a later cell
        // is refused.
        cells[2] = {1, n, false};
        EXPECT_THROW(w.AddRow(out, dsRecNew, cells, bytes), EDataPacketError);
        EXPECT_EQ(out.Size(), before);
    }
    // The writer is told the number of rows only now. It must count just the rows that were added,
    // so the refused one is left out.
    w.Finish(out, uint32_t(rows));
    const std::vector<uint8_t> expected = want.Write();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Size()),
              std::string(expected.begin(), expected.end()));
}

// Rows written in place, cell by cell in field order, give the bytes Write gives: for every
// number of fields from 1 to 9 (every way the null bitmap's last byte is filled) and every set
// of null cells.
TEST(DataPacket, RowsWrittenInPlaceGiveTheBytesWriteGives)
{
    for (std::size_t fields = 1; fields <= 9; ++fields) {
        TDataPacket shape;
        for (std::size_t i = 0; i < fields; ++i)
            shape.Fields.push_back(F(("f" + std::to_string(i)).c_str(), TFieldType::ftString, 20));
        TPacketRowWriter w(shape);
        TDataPacket want = shape;
        TPacketBytes out;
        w.Begin(out);
        // One status byte plus the bitmap rounded up to whole bytes at four fields each: 4 fields
        // give 1 + 1, 5 give 1 + 2 and 9 give 1 + 3.
        EXPECT_EQ(w.RowHeaderBytes(), 1 + (fields + 3) / 4);
        // Each bit of present stands for one field, so counting through the numbers visits every
        // mix of null and filled cells: 2 rows for one field, 512 for nine.
        for (uint32_t present = 0; present < (1u << fields); ++present) {
            // The row's position is kept because its bitmap is updated after later bytes have been
            // appended. A cell counts as null until Present marks it, so skipped fields need no
            // call.
            const std::size_t row = w.BeginRow(out, dsRecNew);
            TPacketRow r{dsRecNew, std::vector<TDbValue>(fields)};
            for (std::size_t i = 0; i < fields; ++i) {
                if (!(present & (1u << i))) continue;
                const std::string text = "v" + std::to_string(present) + "_" + std::to_string(i);
                // The text goes straight into the output, with no cells to reorder it, so fields
                // have to be appended in ascending order, and each value needs its Present call or
                // its bytes would be read as part of another field.
                w.AppendText(out, i, text);
                TPacketRowWriter::Present(out, row, i);
                r.Values[i] = TDbValue::FromText(text);
            }
            want.Rows.push_back(r);
        }
        w.Finish(out, uint32_t(want.Rows.size()));
        const std::vector<uint8_t> expected = want.Write();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), out.Size()),
                  std::string(expected.begin(), expected.end()))
            << fields << " fields";
    }
}

} // namespace
} // namespace kastelo
