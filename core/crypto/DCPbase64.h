#pragma once
// Base64 text encoding: standard alphabet, "=" padding, no line breaks.
#include <cstdint>
#include <string>
#include <string_view>

namespace kastelo
{

// Encodes Size bytes; writes and returns ((Size + 2) / 3) * 4 characters (no terminator).
uint32_t Base64Encode(const void* Input, void* Output, uint32_t Size);
std::string Base64EncodeStr(std::string_view S);

// Decodes Size characters in groups of four; a trailing group of fewer than four characters is
// ignored. "=" marks an absent sextet; a group whose third character is "=" yields one byte, one
// whose fourth is "=" two. A character outside the alphabet counts as the sextet 0. Output needs
// (Size / 4) * 3 bytes; returns the number of bytes written.
uint32_t Base64Decode(const void* Input, void* Output, uint32_t Size);
std::string Base64DecodeStr(std::string_view S);

} // namespace kastelo
