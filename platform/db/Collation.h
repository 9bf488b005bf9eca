#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kastelo
{

// The one fixed collation of the dataset layer, independent of the locale. Text is compared by
// Unicode code point after case folding (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic);
// a case-sensitive comparison breaks ties of the folded text by the original code points, so
// "a" < "B" < "b". Invalid UTF-8 bytes compare as their byte values.
int CollateText(std::string_view A, std::string_view B, bool CaseInsensitive) noexcept;
std::string FoldText(std::string_view S);  // lower-case folding used by CollateText
std::string UpperText(std::string_view S); // upper() of filters
std::string LowerText(std::string_view S); // lower() of filters
bool StartsWithFolded(std::string_view S, std::string_view Prefix, bool CaseInsensitive) noexcept;

} // namespace kastelo
