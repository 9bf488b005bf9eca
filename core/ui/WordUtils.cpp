/*
 * Byte-level string helpers that split text into words or fields and edit its ends. A delimiter
 * set built by MakeCharSet goes to the splitting functions, which look bytes up through IsDelim.
 * WordStartPos finds a word, GetWord cuts it out and ContainsWord compares words one by one,
 * whereas GetField and NextToken end at a single delimiter and so can return empty pieces. Nothing
 * is kept between calls; NextToken's place in the text lives in the caller's pos.
 */
#include "core/ui/WordUtils.h"

#include <algorithm>

namespace kastelo
{
namespace
{

bool IsDelim(char c, const TCharSet& delims)
{
    // The cast keeps bytes from 0x80 up within 0 to 255; a negative char would become a huge index
    // and make test throw.
    return delims.test(static_cast<unsigned char>(c));
}

} // namespace

TCharSet MakeCharSet(std::string_view chars)
{
    TCharSet set;
    for (char c : chars)
        set.set(static_cast<unsigned char>(c));
    return set;
}

std::string RightChars(const std::string& s, int count)
{
    if (count <= 0) return {};
    if (static_cast<size_t>(count) >= s.size()) return s;
    return s.substr(s.size() - static_cast<size_t>(count));
}

std::string AddSuffix(const std::string& s, const std::string& suffix)
{
    // The size test comes first because the subtraction would wrap for a suffix longer than s.
    if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        return s;
    return s + suffix;
}

std::string RemoveSuffix(const std::string& s, const std::string& suffix)
{
    // Only one copy is removed: "a.txt.txt" without ".txt" gives "a.txt".
    if (!suffix.empty() && s.size() >= suffix.size() &&
        s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        return s.substr(0, s.size() - suffix.size());
    return s;
}

std::string ReplaceAll(const std::string& s, const std::string& oldPattern, const std::string& newPattern)
{
    // find matches an empty pattern at pos itself, so pos would not advance and the loop would not
    // end.
    if (oldPattern.empty()) return s;
    std::string result;
    size_t pos = 0;
    for (;;) {
        const size_t hit = s.find(oldPattern, pos);
        if (hit == std::string::npos) break;
        result.append(s, pos, hit - pos);
        result += newPattern;
        pos = hit + oldPattern.size();
    }
    result.append(s, pos, std::string::npos);
    return result;
}

int CountWords(const std::string& s, const TCharSet& delims)
{
    int count = 0;
    bool inWord = false;
    for (char c : s) {
        if (IsDelim(c, delims)) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

int WordStartPos(int n, const std::string& s, const TCharSet& delims)
{
    if (n < 1) return 0;
    int count = 0;
    bool inWord = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (IsDelim(s[i], delims)) {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            if (++count == n) return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

std::string GetWord(int n, const std::string& s, const TCharSet& delims)
{
    const int start = WordStartPos(n, s, delims);
    if (start == 0) return {};
    size_t end = static_cast<size_t>(start) - 1;
    while (end < s.size() && !IsDelim(s[end], delims))
        ++end;
    return s.substr(static_cast<size_t>(start) - 1, end - (static_cast<size_t>(start) - 1));
}

bool ContainsWord(const std::string& w, const std::string& s, const TCharSet& delims)
{
    const int count = CountWords(s, delims);
    for (int i = 1; i <= count; ++i)
        if (GetWord(i, s, delims) == w) return true;
    return false;
}

// In "a,,b" field 2 is the empty text between the commas; a field past the last one also gives an
// empty string.
std::string GetField(int n, const std::string& s, const TCharSet& delims)
{
    if (n < 1) return {};
    int field = 1;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        // The end of the text closes the last field just as a delimiter would.
        if (i == s.size() || IsDelim(s[i], delims)) {
            if (field == n) return s.substr(start, i - start);
            ++field;
            start = i + 1;
        }
    }
    return {};
}

std::string NextToken(const std::string& s, int& pos, const TCharSet& delims)
{
    const int length = static_cast<int>(s.size());
    if (pos < 1) pos = 1;
    if (pos > length) {
        pos = length + 2;
        return {};
    }
    size_t i = static_cast<size_t>(pos) - 1;
    const size_t start = i;
    while (i < s.size() && !IsDelim(s[i], delims))
        ++i;
    std::string token = s.substr(start, i - start);
    // i is 0-based, so the delimiter sits at position i + 1 and the next token starts at i + 2:
    // "a,b" yields "a" and moves pos from 1 to 3.
    pos = i < s.size() ? static_cast<int>(i) + 2 : length + 2;
    return token;
}

int IntMax(int a, int b)
{
    return std::max(a, b);
}

} // namespace kastelo
