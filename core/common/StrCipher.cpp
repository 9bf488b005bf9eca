/*
 * Encrypts short texts under a passphrase into printable strings and back, and makes printable
 * SHA-1 digests. Encryption runs from UTF-8 to code-page bytes, through a cipher keyed for that
 * one call and out through two Base64 layers; decryption takes the same path backwards. Working
 * copies of the plaintext are wiped once the next form exists.
 */
#include "core/common/StrCipher.h"

#include "core/crypto/DCPbase64.h"
#include "core/crypto/DCPrijndael.h"
#include "core/crypto/DCPsha1.h"
#include "platform/rtl/CodePage.h"

namespace kastelo
{

namespace
{

// Code-page bytes in wiping storage.
SecureString AnsiBytes(std::string_view Utf8)
{
    std::string bytes = Utf8ToAnsi(Utf8);
    SecureString out{std::string_view(bytes)};
    WipeString(bytes);
    return out;
}

void InitCipher(TDCP_rijndael& Cipher, std::string_view Passphrase)
{
    SecureString pass = AnsiBytes(Passphrase);
    Cipher.InitStr(pass.View(), HashClassOf<TDCP_sha1>());
}

} // namespace

std::string EncryptStr(std::string_view Plain, std::string_view Passphrase)
{
    SecureString bytes = AnsiBytes(Plain);
    TDCP_rijndael cipher;
    InitCipher(cipher, Passphrase);
    // EncryptString already returns Base64 text, so the encoding on return is the second layer.
    // DecryptStr removes the outer layer itself and leaves the inner one to DecryptString.
    std::string once = cipher.EncryptString(bytes.View());
    cipher.Burn();
    return Base64EncodeStr(once);
}

SecureString DecryptStr(std::string_view CipherText, std::string_view Passphrase)
{
    if (CipherText.empty()) return {};
    TDCP_rijndael cipher;
    InitCipher(cipher, Passphrase);
    std::string once = Base64DecodeStr(CipherText);
    std::string bytes = cipher.DecryptString(once);
    cipher.Burn();
    std::string utf8 = AnsiToUtf8(bytes);
    WipeString(bytes);
    SecureString result{std::string_view(utf8)};
    WipeString(utf8);
    return result;
}

std::string EncryptStr(std::string_view Plain, TPassphraseKind Kind)
{
    // A passphrase returned by value lives until this full expression ends, so the view stays
    // valid throughout the call.
    return EncryptStr(Plain, GetPassphrase(Kind).View());
}

SecureString DecryptStr(std::string_view CipherText, TPassphraseKind Kind)
{
    return DecryptStr(CipherText, GetPassphrase(Kind).View());
}

std::string Sha1Base64(std::string_view S)
{
    std::string bytes;
    try {
        bytes = Utf8ToAnsi(S);
    } catch (const ECodePageError&) {
        bytes.assign(S);
    }
    TDCP_sha1 hash;
    hash.Init();
    hash.UpdateStr(bytes);
    unsigned char digest[20];
    hash.Final(digest);
    WipeString(bytes);
    return Base64EncodeStr(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

} // namespace kastelo
