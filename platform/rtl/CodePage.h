#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Wipe.h"

namespace kastelo
{

// Text that the target encoding cannot represent, or bytes that are not valid in the source
// encoding. Nothing is ever replaced by "?" silently.
// The message never quotes the offending text (it may be a credential); Character and Offset
// tell a caller that wants to show more.
class ECodePageError : public Exception
{
public:
    using Exception::Exception;
    ECodePageError(std::string Message, uint32_t Character, std::size_t Offset)
        : Exception(std::move(Message)), character_(Character), offset_(Offset)
    {
    }
    // The character (code point) or byte that failed, and its index in the input (code units or
    // bytes); 0 when not known.
    uint32_t Character() const { return character_; }
    std::size_t Offset() const { return offset_; }

private:
    uint32_t character_ = 0;
    std::size_t offset_ = 0;
};

// The single-byte "ANSI" code page of the program (wire type 256, files of other systems).
inline constexpr int kDefaultCodePage = 1252;
inline constexpr int kCodePageUtf8 = 65001;

// The code page in use, default 1252. SetCodePage fails with ECodePageError for a code page that
// cannot be converted (1252 and 65001 by our own tables, others through iconv as "CP<n>",
// 28591-28606 as ISO-8859-n, 20127 as ASCII). Set it at start, before other threads run.
int CodePage();
void SetCodePage(int CodePage);
bool IsCodePageSupported(int CodePage);

// UTF-8 <-> UTF-16. Malformed input (bad UTF-8 sequences, overlong forms, lone surrogates) fails
// with ECodePageError "Invalid UTF-8 text." / "Invalid UTF-16 text.".
std::u16string Utf8ToUtf16(std::string_view S);
std::string Utf16ToUtf8(std::u16string_view S);
bool IsValidUtf8(std::string_view S);
// Whether the code page reads and writes the characters 0-127 as the same bytes, so that ASCII
// text needs no conversion (the answer for the last code page asked is kept).
bool CodePageKeepsAscii(int CodePage);
// Whether S holds only bytes below 0x80 (read 16 or 8 bytes at a time).
bool IsAsciiText(std::string_view S) noexcept;
// Decodes the UTF-8 character at S[Pos] (Pos < S.size()) and moves Pos past it. A malformed
// sequence (bad or missing continuation byte, overlong form, surrogate, above U+10FFFF) gives -1
// and leaves Pos where it was.
int32_t DecodeUtf8(std::string_view S, std::size_t& Pos) noexcept;
// Appends the UTF-8 form (1 to 4 bytes) of one code point; the caller passes a valid one.
void AppendUtf8(std::string& Out, uint32_t CodePoint);
// S as valid UTF-8 for text that must be shown even when damaged: each maximal ill-formed
// subsequence (the bytes that start a character without completing it, or a byte that starts
// none) becomes U+FFFD; valid text comes back unchanged. The result is allocated once.
std::string SanitizeUtf8(std::string_view S);
// S when it holds at most MaxBytes bytes; otherwise its longest start of at most MaxBytes bytes
// that ends between two characters, followed by U+2026 (an ellipsis).
std::string TruncateUtf8(std::string_view S, std::size_t MaxBytes);

// UTF-16 <-> code-page bytes (held in std::string). A character the code page cannot represent
// fails with ECodePageError "The text contains a character that code page %d cannot represent.";
// bytes that are not valid in the code page with "The text is not valid in code page %d.".
std::string WideToAnsi(std::u16string_view S, int CodePage);
std::string WideToAnsi(std::u16string_view S);
std::u16string AnsiToWide(std::string_view Bytes, int CodePage);
std::u16string AnsiToWide(std::string_view Bytes);
// UTF-8 <-> code-page bytes.
std::string Utf8ToAnsi(std::string_view S, int CodePage);
std::string Utf8ToAnsi(std::string_view S);
std::string AnsiToUtf8(std::string_view Bytes, int CodePage);
std::string AnsiToUtf8(std::string_view Bytes);
// The same for secrets: the result and every intermediate copy live in wiping storage.
SecureString Utf8ToAnsiSecure(std::string_view S, int CodePage);
SecureString Utf8ToAnsiSecure(std::string_view S);
SecureString AnsiToUtf8Secure(std::string_view Bytes, int CodePage);
SecureString AnsiToUtf8Secure(std::string_view Bytes);

// Number of code-page bytes that S takes (raises like WideToAnsi).
std::size_t AnsiLength(std::u16string_view S, int CodePage);

} // namespace kastelo
