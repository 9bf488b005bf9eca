/*
 * Checks the text exchange behind the multi-factor prompts: reading devices from a page of
 * name=value lines, writing the answer into the same list, and deciding which addresses may be
 * opened.
 */
#include <gtest/gtest.h>

#include "core/session/MFAExchange.h"

namespace kastelo
{
namespace
{

TStringList Page(const std::string& text)
{
    TStringList l;
    l.SetTextStr(text);
    return l;
}

TEST(MFAExchange, DevicesWithNameFallbacks)
{
    const auto page =
        Page("status=auth\r\ndevice_count=4\r\ndev1_id=A\r\ndev1_display_name=Phone\r\ndev1_name=x\r\n"
             "dev1_caps=push, sms\r\ndev2_id=B\r\ndev2_name=Tablet\r\ndev2_caps=passcode\r\n"
             "dev3_id=C\r\ndev3_number=+41 79\r\ndev4_id=D\r\ndev4_sms_nextcode=7\r\nlast_device=C");
    // The name comes from display_name, then name, then number, and finally from the position, as
    // in "Device 4". The first device has both names, which shows their order.
    const auto d = MFADevices(page);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].DisplayName, "Phone");
    EXPECT_EQ(d[1].DisplayName, "Tablet");
    EXPECT_EQ(d[2].DisplayName, "+41 79");
    EXPECT_EQ(d[3].DisplayName, "Device 4");
    EXPECT_TRUE(d[0].Can("push"));
    EXPECT_TRUE(d[0].Can("sms"));
    EXPECT_FALSE(d[0].Can("passcode"));
    EXPECT_FALSE(d[0].PasscodeOnly());
    EXPECT_TRUE(d[1].PasscodeOnly());
    EXPECT_EQ(d[3].SmsNextCode, "7");
    // last_device=C is the third device, so index 2. A page without that line selects index 0.
    EXPECT_EQ(MFAPreselectedDevice(page, d), 2);
    EXPECT_EQ(MFAPreselectedDevice(Page("device_count=1"), d), 0);
    EXPECT_TRUE(MFADevices(Page("device_count=x")).empty());
    EXPECT_TRUE(MFADevices(Page("device_count=-3")).empty());
    EXPECT_EQ(MFADevices(Page("device_count=2000000000")).size(), 1u) << "bounded by the page's lines";
}

TEST(MFAExchange, Answers)
{
    TStringList l = Page("status=auth\r\nmsg=hello");
    MFAAnswerAuth(l, "D1", "passcode", "123");
    // The answer replaces the page: status stays, while msg is gone. The second answer likewise
    // drops the passcode of the first.
    EXPECT_EQ(l.Text(), "status=auth\r\ndevice=D1\r\nmethod=passcode\r\npasscode=123\r\n");
    MFAAnswerAuth(l, "D1", "push");
    EXPECT_EQ(l.Text(), "status=auth\r\ndevice=D1\r\nmethod=push\r\n");
    MFAAnswerEnroll(l, "  ABC  ");
    EXPECT_EQ(l.Values("secret"), "ABC");
    MFAAnswerPortalDone(l);
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(MFALogoName("totp"), "otpLogo");
    EXPECT_EQ(MFALogoName("HOTP"), "otpLogo");
    EXPECT_EQ(MFALogoName("duo"), "duoLogo");
}

TEST(MFAExchange, OnlyWebAddressesAreOpened)
{
    for (const char* ok : {"https://portal.example/enroll?x=1", "http://10.0.0.1:8080/", "HTTPS://host"})
        EXPECT_TRUE(IsOpenableWebAddress(ok)) << ok;
    // A host is required after the scheme, and blanks or line breaks are refused even at the
    // start. The upper-case scheme above is accepted.
    for (const char* bad : {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "https://",
                            "http:///path", "https://host/a b", "https://host/\n", "mailto:a@b",
                            "C:\\Windows\\calc.exe", "  https://host", "https://:80/", ""})
        EXPECT_FALSE(IsOpenableWebAddress(bad)) << bad;
}

} // namespace
} // namespace kastelo
