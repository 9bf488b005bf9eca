/*
 * Checks small text helpers of the session client against fixed examples: column names, date
 * macros, default values of fields and fingerprints. The helpers take their input as arguments,
 * except that number and date formats come from the global FormatSettings.
 */
#include <gtest/gtest.h>

#include "core/session/ClientUtils.h"

namespace kastelo
{
namespace
{

TEST(ClientUtils, RecordColumnNames)
{
    EXPECT_EQ(GetRecordColumnName("ABC", 0), "f_ABC");
    EXPECT_EQ(GetRecordColumnName("ABC", 0x21), "record_title");
    EXPECT_EQ(GetRecordColumnName("", 2), "time_created");
    EXPECT_EQ(GetRecordColumnName("", 3), "time_modified");
    EXPECT_EQ(GetRecordColumnName("", 0x14), "user_name");
    EXPECT_EQ(GetRecordColumnName("ABC", 5), "");
    EXPECT_EQ(GetRecordColumnName("ABC", 0x0F), "");
}

TEST(ClientUtils, DateMacros)
{
    const TDateTime moment = EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 0);
    EXPECT_EQ(ExpandDateMacros("a %datetime% b", moment), "a " + DateTimeToStr(moment) + " b");
    EXPECT_EQ(ExpandDateMacros("%Date%/%TIME%", moment), DateToStr(moment) + "/" + TimeToStr(moment));
    // Without the closing percent sign the text isn't a macro and stays as it is.
    EXPECT_EQ(ExpandDateMacros("%DATE", moment), "%DATE");
}

TEST(ClientUtils, FieldDefaultValues)
{
    const TDateTime moment = EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 0);
    // FormatSettings is global, so the old value is put back at the end; other tests would
    // otherwise see the comma.
    const TFormatSettings saved = FormatSettings;
    FormatSettings.DecimalSeparator = ',';
    struct Case {
        Variant Value;
        int Type;
        std::string Expected;
    };
    // 45356 is the day number of 5 March 2024 and .5 is noon. Blank and null give empty text, and
    // text that is no date passes through unchanged.
    const Case cases[] = {
        {Variant("  "), fdtString, ""},
        {Variant::Null(), fdtFloat, ""},
        {Variant(" 1.5 "), fdtFloat, "1,5"},
        {Variant("45356.5"), fdtDateTime, DateTimeToStr(45356.5)},
        {Variant("45356"), fdtDate, DateToStr(45356)},
        {Variant("%DATE%"), fdtDate, DateToStr(moment)},
        {Variant("soon"), fdtDate, "soon"},
        {Variant("0"), fdtCheckBox, "0"},
        {Variant("yes"), fdtCheckBox, "1"},
        {Variant("x %TIME%"), fdtString, "x " + TimeToStr(moment)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetFieldDefaultValue(c.Value, c.Type, moment), c.Expected) << VarToStr(c.Value);
    FormatSettings = saved;
}

TEST(ClientUtils, Fingerprints)
{
    std::vector<uint8_t> digest(16);
    for (int i = 0; i < 16; ++i)
        digest[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 17);
    const std::string text = FingerprintText(digest);
    // Five groups of five characters and four dashes make 29.
    ASSERT_EQ(text.size(), 29u);
    for (size_t i : {5u, 11u, 17u, 23u})
        EXPECT_EQ(text[i], '-');
    std::vector<uint8_t> zero(16, 0);
    EXPECT_EQ(FingerprintText(zero), "AAAAA-AAAAA-AAAAA-AAAAA-AAAAA");
    std::vector<uint8_t> ones(16, 0xFF);
    EXPECT_EQ(FingerprintText(ones), "99999-99999-99999-99999-99999");
    // The lengths 20 and 0 give "?" where 16 bytes give a fingerprint.
    EXPECT_EQ(FingerprintText(std::vector<uint8_t>(20, 1)), "?");
    EXPECT_EQ(FingerprintText({}), "?");
}

} // namespace
} // namespace kastelo
