#pragma once
#include <cstdint>

namespace kastelo
{

// Simple one-to-one case mapping of single code points, independent of the locale: ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic letters. Every other code point (and a letter
// without a counterpart in the other case, such as U+0130 or U+00DF) maps to itself.
uint32_t LowerCodePoint(uint32_t C) noexcept;
uint32_t UpperCodePoint(uint32_t C) noexcept;

} // namespace kastelo
