/*
 * Checks how a settings section keeps typed values as text items of the form name=letter+text, and
 * how it turns them back into variants. Values go in through WriteValue, WriteList or raw
 * SetTextStr, the stored text is compared literally, and the read side is checked for type as well
 * as content. Much of the rest concerns state beside the text: the Modified, Pending and State
 * flags, and the nested list that ReadList ties to one item. Modified is reset by hand between
 * steps, so that a later check sees only the call before it.
 */
#include "core/settings/SettingsSection.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kastelo::test
{
namespace
{

// The type read back can differ from the type written, because the letter records a kind of value
// and not the exact variant type; hence value and readBack are separate.
struct TypedCase {
    const char* what;
    Variant value;
    const char* stored; // the item text after "="
    Variant readBack;
};

// Every item letter, written from each variant type and read back.
TEST(SettingsSectionTest, TypedValuesRoundTrip)
{
    // An "I" item reads back as int32 when the number fits and as int64 otherwise: 200 written as
    // uint8 returns as int32, while 3000000000 is above 2147483647 and returns as int64. Int16 has
    // no number item here and comes back as the string "-3". Dates keep 15 significant digits:
    // 45000.123456789012 is cut to 45000.1234567890, and the final zero is dropped. CR and LF
    // become \x06 and \x07, so a value cannot break its line.
    const TypedCase cases[] = {
        {"int32", Variant(int32_t(-42)), "I-42", Variant(int32_t(-42))},
        {"int8", Variant(int8_t(-5)), "I-5", Variant(int32_t(-5))},
        {"uint8", Variant(uint8_t(200)), "I200", Variant(int32_t(200))},
        {"uint16", Variant(uint16_t(60000)), "I60000", Variant(int32_t(60000))},
        {"uint32 above 2^31-1", Variant(uint32_t(3000000000u)), "I3000000000",
         Variant(int64_t(3000000000LL))},
        {"int64 big", Variant(int64_t(1) << 40), "I1099511627776", Variant(int64_t(1) << 40)},
        {"int64 small", Variant(int64_t(7)), "I7", Variant(int32_t(7))},
        {"int64 min", Variant(INT64_MIN), "I-9223372036854775808", Variant(INT64_MIN)},
        {"double", Variant(2.5), "F2.5", Variant(2.5)},
        {"single", Variant(0.25f), "F0.25", Variant(0.25)},
        {"currency", Variant(Currency::FromScaled(12345)), "F1.2345", Variant(1.2345)},
        {"date", Variant::FromDate(45000.5), "D45000.5", Variant::FromDate(45000.5)},
        {"date 15 digits", Variant::FromDate(45000.123456789012), "D45000.123456789",
         Variant::FromDate(45000.123456789)},
        {"true", Variant(true), "B1", Variant(true)},
        {"false", Variant(false), "B0", Variant(false)},
        {"string", Variant("plain"), "Splain", Variant("plain")},
        {"CR LF", Variant("a\r\nb"),
         "Sa\x06\x07"
         "b",
         Variant("a\r\nb")},
        {"char 127", Variant("x\x7fy"), "Sx\x7fy", Variant("x\x7fy")},
        {"int16 as string", Variant(int16_t(-3)), "S-3", Variant("-3")},
        {"Null as string", Variant::Null(), "S", Variant("")},
        {"Empty as string", Variant(), "S", Variant("")},
    };
    for (const TypedCase& c : cases) {
        TSettingsSection s;
        s.WriteValue("Item", c.value);
        ASSERT_EQ(s.Count(), 1) << c.what;
        EXPECT_EQ(s[0], std::string("Item=") + c.stored) << c.what;
        // Written as "Item" and read as "ITEM": names are found without regard to case.
        const Variant back = s.ReadValue("ITEM");
        EXPECT_EQ(back.VarType(), c.readBack.VarType()) << c.what;
        // Floating values have passed through decimal text, so they are compared with a tolerance;
        // the other types must match exactly.
        if (back.VarType() == varDouble || back.VarType() == varDate)
            EXPECT_NEAR(back.AsDouble(), c.readBack.AsDouble(), 1e-9) << c.what;
        else
            EXPECT_EQ(back, c.readBack) << c.what;
    }
}

TEST(SettingsSectionTest, LocaleDecimalSeparatorIsStoredAsDot)
{
    // FormatSettings is shared by the whole process, so the old separator must be put back for
    // later tests. The checks are EXPECT and not ASSERT, so a failed one still reaches the
    // restore.
    const char saved = FormatSettings.DecimalSeparator;
    FormatSettings.DecimalSeparator = ',';
    TSettingsSection s;
    s.WriteValue("F", Variant(1.5));
    s.WriteValue("D", Variant::FromDate(100.25));
    EXPECT_EQ(s[0], "F=F1.5");
    EXPECT_EQ(s[1], "D=D100.25");
    EXPECT_DOUBLE_EQ(s.ReadValue("F").AsDouble(), 1.5);
    EXPECT_DOUBLE_EQ(s.ReadValue("D").AsDate(), 100.25);
    FormatSettings.DecimalSeparator = saved;
}

TEST(SettingsSectionTest, ReadingOtherTexts)
{
    TSettingsSection s;
    s.SetTextStr("b1=Bx\nb0=B0\nbe=B\nodd=Qtext\nlst=L\x04raw\nempty=\nbad=I12x\nwide="
                 "I99999999999999999999\nsp=Sa\x06");
    // Only the text "0" gives false among these: "x" and even an empty text after the letter count
    // as true.
    EXPECT_EQ(s.ReadValue("b1"), Variant(true));
    EXPECT_EQ(s.ReadValue("b0"), Variant(false));
    EXPECT_EQ(s.ReadValue("be"), Variant(true));
    // An unknown letter is dropped and the remainder is read as a string.
    EXPECT_EQ(s.ReadValue("odd"), Variant("text"));
    EXPECT_EQ(s.ReadValue("lst"), Variant("\x04raw"));
    EXPECT_EQ(s.ReadValue("empty"), Variant(""));
    // A missing item gives Null, unlike the item "empty", which exists and gives an empty string.
    EXPECT_TRUE(s.ReadValue("missing").IsNull());
    EXPECT_EQ(s.ReadValueDef("missing", Variant(5)), Variant(5));
    EXPECT_EQ(s.ReadValueDef("b0", Variant(true)), Variant(false));
    EXPECT_EQ(s.ReadValue("sp"), Variant("a\r"));
    // Numbers are strict: trailing characters raise, and so does a value beyond the 64-bit range.
    EXPECT_THROW(s.ReadValue("bad"), EConvertError);
    EXPECT_THROW(s.ReadValue("wide"), EConvertError);
    // The name must be followed directly by "=".
    EXPECT_TRUE(s.ReadValue("b").IsNull());
    // The name sought here is "b1=", which would need a second "=" in the text.
    EXPECT_TRUE(s.ReadValue("b1=").IsNull());
}

TEST(SettingsSectionTest, WritingTheSameValueLeavesTheSectionUnmodified)
{
    TSettingsSection s;
    EXPECT_FALSE(s.Modified);
    EXPECT_EQ(s.State, kSectionNew);
    s.WriteValue("Width", Variant(100));
    EXPECT_TRUE(s.Modified);
    s.Modified = false;
    s.WriteValue("WIDTH", Variant(100));
    EXPECT_FALSE(s.Modified);
    EXPECT_EQ(s[0], "Width=I100") << "an unchanged value keeps its item";
    s.WriteValue("width", Variant("100")); // same text, other type letter
    EXPECT_TRUE(s.Modified);
    EXPECT_EQ(s[0], "width=S100") << "a replaced item takes the latest writer's name";
    s.Modified = false;
    // EnsureValue answers whether the item was already there. An existing one keeps its value of
    // 100; a missing one is added with the given value, which sets Modified.
    EXPECT_TRUE(s.EnsureValue("Width", Variant(5)));
    EXPECT_FALSE(s.Modified);
    EXPECT_FALSE(s.EnsureValue("Height", Variant(5)));
    EXPECT_TRUE(s.Modified);
    s.Modified = false;
    s.DeleteValue("nothing");
    EXPECT_FALSE(s.Modified);
    s.DeleteValue("HEIGHT");
    EXPECT_TRUE(s.Modified);
    EXPECT_FALSE(s.ValueExists("Height"));
    s.Modified = false;
    s.SetTextStr(s.Text());
    EXPECT_FALSE(s.Modified) << "the same text is no change";
    s.SetTextStr("a=S1");
    EXPECT_TRUE(s.Modified);
    s.Modified = false;
    s.Clear();
    EXPECT_TRUE(s.Modified);
    s.Modified = false;
    s.Clear();
    EXPECT_FALSE(s.Modified) << "clearing an empty section is no change";
}

TEST(SettingsSectionTest, RenameValue)
{
    TSettingsSection s;
    s.SetTextStr("a=I1\nb=S2\nc=B1");
    s.Modified = false;
    // The result is 1 when the old name is missing and 0 on success.
    EXPECT_EQ(s.RenameValue("x", "y"), 1);
    EXPECT_FALSE(s.Modified);
    // The item "a=I1" is removed, and "c" keeps its place and its value under the new name, which
    // leaves b and then A.
    EXPECT_EQ(s.RenameValue("c", "A"), 0); // an existing "a" goes first
    EXPECT_TRUE(s.Modified);
    EXPECT_EQ(s.Text(), "b=S2\r\nA=B1\r\n");
    EXPECT_EQ(s.RenameValue("b", "B"), 0); // only the case changes: the value stays
    EXPECT_EQ(s.ReadValue("b"), Variant("2"));
    EXPECT_EQ(s.Text(), "B=S2\r\nA=B1\r\n");
}

TEST(SettingsSectionTest, AssignCopiesFlagsFromSectionsOnly)
{
    TSettingsSection a, b;
    a.SetTextStr("x=S1");
    a.Modified = false;
    a.Pending = true;
    a.State = kSectionExists;
    // Gives b an attached list and a set Modified flag, so that the checks below show Assign
    // replacing both.
    b.ReadList("l").Add("e");
    b.Assign(a);
    EXPECT_EQ(b.Text(), a.Text());
    EXPECT_FALSE(b.Modified);
    EXPECT_TRUE(b.Pending);
    EXPECT_EQ(b.State, kSectionExists);
    EXPECT_EQ(b.ListItemName(), "");
    EXPECT_EQ(b.GetList("none").Count(), 0);
    TStringList plain;
    plain.Add("y=S2");
    // A plain string list has no flags to copy, so the section falls back to those of a new,
    // changed one.
    b.Assign(plain);
    EXPECT_EQ(b.Text(), "y=S2\r\n");
    EXPECT_TRUE(b.Modified);
    EXPECT_FALSE(b.Pending);
    EXPECT_EQ(b.State, kSectionNew);
}

TEST(SettingsSectionTest, ListsRoundTripAndWriteBack)
{
    TSettingsSection s;
    TStringList inner;
    inner.AddObject("in1", 5);
    TStringList list;
    list.AddObject("first", 1);
    list.AddObject("with list " + TSettingsSection::ListText(inner), -7);
    list.AddObject("", 1LL << 40);
    s.WriteList("Cols", list);
    // A list is \x04, then text, \x01, number, \x01 for each entry, then \x05. The inner list's
    // own \x05 must not end the outer one. The literal is split after some escapes because a
    // following "f" or digit would be taken as part of the hex number.
    EXPECT_EQ(s[0], std::string("Cols=L\x04"
                                "first\x01"
                                "1\x01"
                                "with list \x04in1\x01"
                                "5\x01\x05\x01-7\x01\x01"
                                "1099511627776\x01\x05"));
    s.Modified = false;

    TStringList& back = s.ReadList("cols");
    ASSERT_EQ(back.Count(), 3);
    EXPECT_EQ(back[0], "first");
    EXPECT_EQ(back.Objects(0), 1);
    EXPECT_EQ(back[1], "with list " + TSettingsSection::ListText(inner))
        << "a nested list stays in the entry text";
    EXPECT_EQ(back.Objects(1), -7);
    EXPECT_EQ(back[2], "");
    EXPECT_EQ(back.Objects(2), intptr_t(1) << 40);
    EXPECT_FALSE(s.Modified) << "reading a list writes nothing";

    // Every change of the nested list is written back at once.
    back.AddObject("added", 9);
    EXPECT_TRUE(s.Modified);
    // A second section fed only with the text proves that the added entry reached the item itself,
    // not just the list in memory.
    TSettingsSection check;
    check.SetTextStr(s.Text());
    EXPECT_EQ(check.ReadList("Cols").Count(), 4);
    EXPECT_EQ(check.GetList("Cols")[3], "added");

    // Until another list item is read.
    s.WriteList("Other", TStringList());
    s.ReadList("Other").Add("o");
    // Still four entries after the switch to "Other" and back, as the list is rebuilt from the
    // stored text.
    EXPECT_EQ(s.ReadList("Cols").Count(), 4);
    EXPECT_EQ(s.ReadList("Other").Count(), 1);

    // A section's clear forgets the list item: later changes go nowhere.
    TStringList& l = s.ReadList("Other");
    s.Clear();
    l.Add("lost");
    EXPECT_EQ(s.Count(), 0);

    TSettingsSection bad;
    bad.SetTextStr("L=L\x04text\x01notanumber\x01\x05");
    EXPECT_THROW(bad.ReadList("L"), EConvertError);
    // An item of another type gives an empty list, whereas a malformed number inside a real list
    // raises.
    bad.SetTextStr("L=Snot a list");
    EXPECT_EQ(bad.ReadList("L").Count(), 0);
}

} // namespace
} // namespace kastelo::test
