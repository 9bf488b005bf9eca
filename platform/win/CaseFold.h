#pragma once
#include <string>
#include <string_view>

namespace kastelo
{

// Case folding for names that the registry and INI files compare without regard to case.
// Folds ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals in UTF-8 text; any other
// byte (including invalid UTF-8) is kept as it is, so the result never depends on the locale.
std::string FoldCase(std::string_view text);

// FoldCase(a) compared with FoldCase(b) by bytes (<0, 0, >0), without building either.
int CompareFolded(std::string_view a, std::string_view b);

// True when a and b are equal after FoldCase.
bool SameTextFolded(std::string_view a, std::string_view b);

} // namespace kastelo
