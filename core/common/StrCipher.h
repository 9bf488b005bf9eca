#pragma once
#include "core/common/Passphrases.h"
#include "platform/rtl/Wipe.h"

#include <string>
#include <string_view>

namespace kastelo
{

// The string cipher of stored and transmitted secrets. The text is converted to the program's
// single-byte code page (a character it cannot represent raises ECodePageError, never "?"),
// enciphered with AES-192 in CFB mode with 8-bit feedback (key: SHA-1 of the passphrase's bytes
// and four zero bytes; IV: the key's encipherment of a zero block) and Base64-encoded twice.
// The passphrase normally comes from GetPassphrase (Passphrases.h).
std::string EncryptStr(std::string_view Plain, std::string_view Passphrase);

// Reverses EncryptStr; an empty text gives an empty result. A wrong passphrase is not detected:
// it yields other characters.
SecureString DecryptStr(std::string_view CipherText, std::string_view Passphrase);

// The same under the passphrase in force for Kind.
std::string EncryptStr(std::string_view Plain, TPassphraseKind Kind);
SecureString DecryptStr(std::string_view CipherText, TPassphraseKind Kind);

// Base64 text (28 characters) of the SHA-1 digest of S in the program's code page; a text that
// the code page cannot represent is digested as UTF-8.
std::string Sha1Base64(std::string_view S);

} // namespace kastelo
