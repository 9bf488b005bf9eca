#include "platform/win/CaseFold.h"

#include "platform/rtl/CharCase.h"
#include "platform/rtl/CodePage.h"

#include <cstdint>

namespace kastelo
{

namespace
{

// The folded bytes of the character at Text[Pos] (1 to 4 bytes, as many as the character has);
// Pos moves past it. A byte that starts no well-formed sequence is kept as it is.
int FoldedChunk(std::string_view Text, size_t& Pos, unsigned char Out[4])
{
    const auto b0 = static_cast<uint8_t>(Text[Pos]);
    if (b0 < 0x80) {
        Out[0] = static_cast<unsigned char>(b0 >= 'A' && b0 <= 'Z' ? b0 + 32 : b0);
        ++Pos;
        return 1;
    }
    const size_t start = Pos;
    const int32_t c = DecodeUtf8(Text, Pos);
    if (c < 0) {
        Out[0] = b0;
        ++Pos;
        return 1;
    }
    const int n = static_cast<int>(Pos - start);
    std::string folded;
    AppendUtf8(folded, LowerCodePoint(static_cast<uint32_t>(c)));
    // Folding keeps the byte length of every character.
    const std::string_view use = folded.size() == static_cast<size_t>(n)
                                     ? std::string_view(folded)
                                     : Text.substr(start, static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        Out[k] = static_cast<unsigned char>(use[static_cast<size_t>(k)]);
    return n;
}

} // namespace

std::string FoldCase(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    unsigned char chunk[4];
    while (i < text.size()) {
        const int n = FoldedChunk(text, i, chunk);
        out.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
    }
    return out;
}

int CompareFolded(std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    unsigned char ca[4], cb[4];
    int na = 0, nb = 0, ia = 0, ib = 0;
    while (true) {
        if (ia == na) {
            if (i >= a.size())
                na = 0;
            else
                na = FoldedChunk(a, i, ca);
            ia = 0;
        }
        if (ib == nb) {
            if (j >= b.size())
                nb = 0;
            else
                nb = FoldedChunk(b, j, cb);
            ib = 0;
        }
        if (na == 0 || nb == 0) return (na == 0 ? 0 : 1) - (nb == 0 ? 0 : 1);
        if (ca[ia] != cb[ib]) return ca[ia] < cb[ib] ? -1 : 1;
        ++ia;
        ++ib;
    }
}

bool SameTextFolded(std::string_view a, std::string_view b)
{
    // Folding keeps the byte length of every character.
    return a.size() == b.size() && CompareFolded(a, b) == 0;
}

} // namespace kastelo
