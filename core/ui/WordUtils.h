#pragma once
#include <bitset>
#include <string>
#include <string_view>

namespace kastelo
{

// A set of 8-bit characters used as delimiters.
using TCharSet = std::bitset<256>;
TCharSet MakeCharSet(std::string_view chars);

// Text helpers over UTF-8 bytes; positions are 1-based, comparisons case-sensitive.
std::string RightChars(const std::string& s, int count);
std::string AddSuffix(const std::string& s, const std::string& suffix);
std::string RemoveSuffix(const std::string& s, const std::string& suffix);
// Replaces every occurrence from left to right; replaced text is not scanned again.
std::string ReplaceAll(const std::string& s, const std::string& oldPattern, const std::string& newPattern);

// Words are maximal runs of characters outside Delims.
int CountWords(const std::string& s, const TCharSet& delims);
// Position of the first character of word N (1-based), 0 when there are fewer words.
int WordStartPos(int n, const std::string& s, const TCharSet& delims);
std::string GetWord(int n, const std::string& s, const TCharSet& delims);
bool ContainsWord(const std::string& w, const std::string& s, const TCharSet& delims);
// Fields end at every single delimiter, so empty fields count.
std::string GetField(int n, const std::string& s, const TCharSet& delims);
// The text from Pos up to the next delimiter or the end. Pos moves past that delimiter; when the
// end is reached without one it moves to Length + 2, so a text ending in a delimiter still yields
// its empty last token at Length + 1 and both "Pos <= Length" and "Pos <= Length + 1" loops end.
std::string NextToken(const std::string& s, int& pos, const TCharSet& delims);

int IntMax(int a, int b);

} // namespace kastelo
