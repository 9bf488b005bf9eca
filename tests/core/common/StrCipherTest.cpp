/*
 * Compares the string cipher with an independent reference built directly on OpenSSL, so a change
 * in key, mode or encoding shows up even if encrypting and decrypting still agree with each other.
 * Text and passphrase are UTF-8 outside and code-page bytes inside, which is why the reference
 * takes bytes that are already converted. Later tests cover damaged input, output lengths, digests
 * and the passphrases looked up by kind.
 */
#include "core/common/StrCipher.h"
#include "core/common/Passphrases.h"

#include "platform/rtl/CodePage.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <random>

namespace kastelo::test
{
namespace
{

std::string B64(const std::string& bytes)
{
    // EVP_EncodeBlock writes four characters for every three bytes or part of them, plus a
    // terminating zero. The extra byte makes room for that zero, and the resize below cuts it off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(std::size_t(n));
    return out;
}

// The construction rebuilt from OpenSSL primitives: AES-192-CFB8 under SHA-1(pass) + 4 zero bytes,
// IV = AES-192-ECB of a zero block, Base64 twice.
std::string Reference(const std::string& plainBytes, const std::string& pass)
{
    unsigned char key[24] = {};
    SHA1(reinterpret_cast<const unsigned char*>(pass.data()), pass.size(), key);
    unsigned char zero[16] = {}, iv[16];
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_192_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, iv, &n, zero, 16);
    // The context is set up again with the block just made as IV. CFB8 works byte by byte, so the
    // cipher text is as long as the plain text and needs no padding.
    EVP_EncryptInit_ex(ctx, EVP_aes_192_cfb8(), nullptr, key, iv);
    std::string ct(plainBytes.size(), '\0');
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &n,
                      reinterpret_cast<const unsigned char*>(plainBytes.data()), int(plainBytes.size()));
    EVP_CIPHER_CTX_free(ctx);
    return B64(B64(ct));
}

TEST(StrCipher, MatchesOpenSSLReference)
{
    // The fixed seed makes a failure repeatable. The lengths sit on both sides of the 16-byte
    // block size.
    std::mt19937 rng(7);
    const std::string pass = "Vistas\\Gadgetry%x";
    for (std::size_t len : {1u, 2u, 3u, 4u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 1000u}) {
        std::string plain(len, '\0');
        // Gives '!' to 'z', all ASCII, so the code page leaves the bytes unchanged and plain can
        // go to Reference directly.
        for (auto& c : plain)
            c = char('!' + rng() % 90);
        EXPECT_EQ(EncryptStr(plain, pass), Reference(plain, pass)) << len;
        EXPECT_EQ(DecryptStr(EncryptStr(plain, pass), pass).View(), plain);
    }
}

TEST(StrCipher, TextIsEncipheredInTheCodePage)
{
    // The expected bytes below hold only for this code page, so the test stops here under another
    // one.
    ASSERT_EQ(CodePage(), kDefaultCodePage);
    std::string utf8 = "Pässwörd €5"; // ä ö € are single bytes in 1252
    std::string ansi = "P\xE4ssw\xF6rd \x80"
                       "5";
    EXPECT_EQ(EncryptStr(utf8, "pw"), Reference(ansi, "pw"));
    EXPECT_EQ(DecryptStr(EncryptStr(utf8, "pw"), "pw").View(), utf8);
    // The passphrase is converted the same way.
    EXPECT_EQ(EncryptStr("x", "k\xC3\xA9y"), Reference("x", "k\xE9y"));
}

TEST(StrCipher, EveryCodePageCharacterRoundTrips)
{
    std::string ansi;
    for (int b = 1; b < 256; ++b)
        ansi += char(b);
    std::string utf8 = AnsiToUtf8(ansi);
    std::string ct = EncryptStr(utf8, "pw");
    EXPECT_EQ(ct, Reference(ansi, "pw"));
    EXPECT_EQ(DecryptStr(ct, "pw").View(), utf8);
}

TEST(StrCipher, MalformedCipherTextDoesNotCrash)
{
    const std::vector<std::string> inputs = {
        "!", "====", "A", "AB", "not base64 at all", std::string(1000, '\xFF'), std::string("\0\0", 2)};
    for (const auto& bad : inputs) {
        // Stored settings may be damaged: the result is some text or a clear error.
        try {
            SecureString plain = DecryptStr(bad, "pw");
            // Bounds the growth: 16 characters decode to 12 and then to 9 bytes, and a code-page
            // byte takes at most 3 in UTF-8, so 27 against a limit of 32.
            EXPECT_LE(plain.size(), 2 * bad.size());
        } catch (const Exception&) {
        } catch (...) {
            ADD_FAILURE() << "unexpected exception type";
        }
    }
}

// A character outside the code page raises an error, in the text and in the passphrase alike, and
// is not replaced by a substitute.
TEST(StrCipher, UnmappableCharactersRaise)
{
    EXPECT_THROW(EncryptStr("Пароль", "pw"), ECodePageError);
    EXPECT_THROW(EncryptStr("ok", "ключ"), ECodePageError);
}

TEST(StrCipher, LengthsAndEmptyText)
{
    EXPECT_EQ(EncryptStr("", "pw"), "");
    EXPECT_EQ(DecryptStr("", "pw").View(), "");
    EXPECT_EQ(EncryptStr("abc", "pw").size(), 8u);
    for (std::size_t n = 1; n < 40; ++n) {
        // Length after the first Base64 pass, which the second one encodes again: n = 4 gives m =
        // 8 and then 12 characters.
        std::size_t m = 4 * ((n + 2) / 3);
        EXPECT_EQ(EncryptStr(std::string(n, 'a'), "pw").size(), 4 * ((m + 2) / 3)) << n;
    }
}

// The cipher text carries no check value, so callers get different text, not an error, for a wrong
// passphrase.
TEST(StrCipher, WrongPassphraseIsNotDetected)
{
    std::string ct = EncryptStr("secret text", "right");
    std::string other(DecryptStr(ct, "wrong").View());
    EXPECT_EQ(other.size() > 0, true);
    EXPECT_NE(other, "secret text");
    EXPECT_NE(EncryptStr("secret text", "right"), EncryptStr("secret text", "Right"));
}

TEST(Sha1Base64, Digests)
{
    EXPECT_EQ(Sha1Base64(""), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
    EXPECT_EQ(Sha1Base64("abc"), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    unsigned char d[20];
    SHA1(reinterpret_cast<const unsigned char*>("\xC4"), 1, d);
    EXPECT_EQ(Sha1Base64("Ä"), B64(std::string(reinterpret_cast<char*>(d), 20))); // code-page byte
    // Here the UTF-8 bytes are hashed as they are, whereas EncryptStr raises for such a character.
    SHA1(reinterpret_cast<const unsigned char*>("Ж"), 2, d);
    EXPECT_EQ(Sha1Base64("Ж"), B64(std::string(reinterpret_cast<char*>(d), 20))); // not in 1252: UTF-8
}

TEST(Passphrases, DefaultsAreSettings)
{
    // Passphrases are shared state that outlives a call, so the defaults have to be read before
    // the overrides below.
    EXPECT_EQ(GetPassphrase(TPassphraseKind::Credentials).View(), "Vistas\\Gadgetry%x");
    EXPECT_EQ(GetPassphrase(TPassphraseKind::ScheduledTasks).View(), "BlueHorse");
    EXPECT_EQ(GetPassphrase(TPassphraseKind::HandOver).size(), 7u);

    // The loader is asked by setting name. Returning nullopt leaves a passphrase as it was, as the
    // Credentials check shows.
    LoadPassphraseSettings([](std::string_view name) -> std::optional<SecureString> {
        if (name == kTaskPassphraseSetting) return SecureString(std::string_view("Configured"));
        return std::nullopt;
    });
    EXPECT_EQ(GetPassphrase(TPassphraseKind::ScheduledTasks).View(), "Configured");
    EXPECT_EQ(GetPassphrase(TPassphraseKind::Credentials).View(), "Vistas\\Gadgetry%x");
    SetPassphrase(TPassphraseKind::ScheduledTasks, "");
    EXPECT_EQ(GetPassphrase(TPassphraseKind::ScheduledTasks).View(), "BlueHorse");
    SetPassphrase(TPassphraseKind::HandOver, "other");
    EXPECT_EQ(GetPassphrase(TPassphraseKind::HandOver).View(), "other");
    EXPECT_EQ(EncryptStr("text", TPassphraseKind::HandOver), Reference("text", "other"));
    EXPECT_EQ(DecryptStr(EncryptStr("text", TPassphraseKind::HandOver), TPassphraseKind::HandOver).View(),
              "text");
    EXPECT_EQ(EncryptStr("text", TPassphraseKind::Credentials), Reference("text", "Vistas\\Gadgetry%x"));
    SetPassphrase(TPassphraseKind::HandOver, "");
    EXPECT_EQ(PassphraseSettingName(TPassphraseKind::Credentials), kCredentialsPassphraseSetting);
}

} // namespace
} // namespace kastelo::test
