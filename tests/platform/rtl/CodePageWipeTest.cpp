// Conversions of secrets between UTF-8 and the code page leave no copy in freed memory.
#include "platform/rtl/CodePage.h"
#include "tests/support/LeftBehind.h"

#include <gtest/gtest.h>

namespace kastelo::test
{
namespace
{

// Longer than any short-string buffer, so that every copy lives on the heap; "é" makes the
// code-page form differ from the UTF-8 one.
constexpr std::string_view kUtf8 = "Marker-Secret-\xC3\xA9-8f3b2a91-c6d0";
constexpr std::string_view kAnsi = "Marker-Secret-\xE9-8f3b2a91-c6d0";
constexpr std::u16string_view kWide = u"Marker-Secret-\u00E9-8f3b2a91-c6d0";
const std::string_view kWideBytes(reinterpret_cast<const char*>(kWide.data()), kWide.size() * 2);

TEST(CodePageWipe, ScannerFindsAPlainConversion)
{
    TLeftBehindScan scan({kUtf8, kAnsi, kWideBytes});
    {
        std::string a = Utf8ToAnsi(kUtf8);
        std::string u = AnsiToUtf8(kAnsi);
    }
    EXPECT_GE(scan.Count(), 2);
}

TEST(CodePageWipe, SecureConversionsLeaveNoCopy)
{
    for (int cp : {1252, 28591, kCodePageUtf8}) {
        TLeftBehindScan scan({kUtf8, kAnsi, kWideBytes});
        {
            SecureString a = Utf8ToAnsiSecure(kUtf8, cp);
            SecureString u = AnsiToUtf8Secure(cp == kCodePageUtf8 ? kUtf8 : kAnsi, cp);
            EXPECT_EQ(u.View(), kUtf8);
        }
        scan.Stop();
        EXPECT_EQ(scan.Count(), 0) << cp;
    }
}

} // namespace
} // namespace kastelo::test
