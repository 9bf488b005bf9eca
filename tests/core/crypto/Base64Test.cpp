#include "core/crypto/DCPbase64.h"
#include "tests/core/crypto/CryptoTestUtil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace kastelo::test
{
namespace
{

TEST(Base64, Rfc4648Examples)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(Base64EncodeStr(plain), text);
        EXPECT_EQ(Base64DecodeStr(text), plain);
    }
    EXPECT_EQ(Base64EncodeStr(std::string(1, '\0')), "AA==");
    EXPECT_EQ(Base64EncodeStr(std::string("\xff\xfe", 2)), "//4=");
}

TEST(Base64, MatchesOpenSSLOnRandomData)
{
    for (std::size_t len = 0; len <= 200; ++len) {
        Bytes data = RandomBytes(len, uint32_t(len));
        std::string expected(((len + 2) / 3) * 4 + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data.data(), int(len));
        expected.resize(std::size_t(n));
        std::string text(((len + 2) / 3) * 4, '\0');
        EXPECT_EQ(Base64Encode(data.data(), text.data(), uint32_t(len)), text.size());
        ASSERT_EQ(text, expected) << len;
        std::string plain = Base64DecodeStr(text);
        ASSERT_EQ(Bytes(plain.begin(), plain.end()), data) << len;
    }
}

TEST(Base64, DecoderRules)
{
    // A trailing partial group is ignored; fewer than four characters give nothing.
    EXPECT_EQ(Base64DecodeStr("Zm9vY"), "foo");
    EXPECT_EQ(Base64DecodeStr("Zm9vYmF"), "foo");
    EXPECT_EQ(Base64DecodeStr("Zm9"), "");
    // "=" in the third place ends the group after one byte, even with a character after it.
    EXPECT_EQ(Base64DecodeStr("Zg=v"), "f");
    // "=" in the fourth place: two bytes.
    EXPECT_EQ(Base64DecodeStr("Zm8="), "fo");
    // "=" in the middle of the text is not checked: decoding goes on with the next group.
    EXPECT_EQ(Base64DecodeStr("Zg==Zm9v"), "ffoo");
    // Characters outside the alphabet count as 0 and never read outside the table.
    EXPECT_EQ(Base64DecodeStr(std::string("\x80\xff!*", 4)), std::string(3, '\0'));
    uint8_t out[3];
    EXPECT_EQ(Base64Decode("Zm9v", out, 4), 3u);
    EXPECT_EQ(Base64Decode("Zm9v", out, 3), 0u);
}

} // namespace
} // namespace kastelo::test
