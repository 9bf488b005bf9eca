#include "platform/win/CaseFold.h"

#include "platform/rtl/CharCase.h"
#include "platform/rtl/CodePage.h"

#include <cstdint>

namespace kastelo
{

std::string FoldCase(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<uint8_t>(text[i]);
        if (b0 < 0x80) {
            out += static_cast<char>(LowerCodePoint(b0));
            ++i;
            continue;
        }
        // Two- and three-byte sequences cover every range that folds; anything else is copied.
        if ((b0 & 0xE0) == 0xC0 && i + 1 < text.size() &&
            (static_cast<uint8_t>(text[i + 1]) & 0xC0) == 0x80) {
            const char32_t c = (char32_t(b0 & 0x1F) << 6) | (static_cast<uint8_t>(text[i + 1]) & 0x3F);
            if (c >= 0x80) {
                AppendUtf8(out, LowerCodePoint(c));
                i += 2;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

namespace
{

// The folded bytes of the character at Text[Pos] (one or two bytes); Pos moves past it.
int FoldedChunk(std::string_view Text, size_t& Pos, unsigned char Out[2])
{
    const auto b0 = static_cast<uint8_t>(Text[Pos]);
    if (b0 < 0x80) {
        Out[0] = static_cast<unsigned char>(b0 >= 'A' && b0 <= 'Z' ? b0 + 32 : b0);
        ++Pos;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0 && Pos + 1 < Text.size() &&
        (static_cast<uint8_t>(Text[Pos + 1]) & 0xC0) == 0x80) {
        const char32_t c = (char32_t(b0 & 0x1F) << 6) | (static_cast<uint8_t>(Text[Pos + 1]) & 0x3F);
        if (c >= 0x80) {
            const char32_t f = LowerCodePoint(c);
            Out[0] = static_cast<unsigned char>(0xC0 | (f >> 6));
            Out[1] = static_cast<unsigned char>(0x80 | (f & 0x3F));
            Pos += 2;
            return 2;
        }
    }
    Out[0] = b0;
    ++Pos;
    return 1;
}

} // namespace

int CompareFolded(std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    unsigned char ca[2], cb[2];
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
