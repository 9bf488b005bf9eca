#include "platform/db/Collation.h"

#include "platform/rtl/CharCase.h"
#include "platform/rtl/CodePage.h"

#include <algorithm>
#include <cstring>

namespace kastelo {

namespace {

// Decodes one code point at S[i]; invalid sequences yield the byte value + 0x110000 so that
// they sort after every character and stay distinct.
uint32_t Next(std::string_view S, size_t& i) noexcept
{
    const auto c = static_cast<unsigned char>(S[i]);
    if (c < 0x80) { ++i; return c; }
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    if (len == 0 || len > S.size() - i) { ++i; return 0x110000u + c; }
    for (size_t k = 1; k < len; ++k) {
        const auto d = static_cast<unsigned char>(S[i + k]);
        if ((d & 0xC0) != 0x80) { ++i; return 0x110000u + c; }
        cp = (cp << 6) | (d & 0x3F);
    }
    i += len;
    return cp;
}

void Put(std::string& o, uint32_t cp)
{
    if (cp >= 0x110000u) { o.push_back(static_cast<char>(cp - 0x110000u)); return; }
    AppendUtf8(o, cp);
}

template <class F>
std::string Map(std::string_view S, F f)
{
    std::string o;
    o.reserve(S.size());
    size_t i = 0;
    while (i < S.size()) Put(o, f(Next(S, i)));
    return o;
}

} // namespace

int CollateText(std::string_view A, std::string_view B, bool CaseInsensitive) noexcept
{
    // Equal leading bytes decide nothing: start at the first difference (at the start of its
    // character when it falls inside a multi-byte sequence).
    const size_t common = std::min(A.size(), B.size());
    size_t k = 0;
    while (k + 8 <= common) {
        uint64_t a8, b8;
        std::memcpy(&a8, A.data() + k, 8);
        std::memcpy(&b8, B.data() + k, 8);
        if (a8 != b8) break;
        k += 8;
    }
    while (k < common && A[k] == B[k]) ++k;
    if (k == common) return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
    while (k > 0 && (static_cast<unsigned char>(A[k]) & 0xC0) == 0x80) --k;
    {
        // Fast decision for two ASCII bytes that differ after folding.
        const auto a0 = static_cast<unsigned char>(A[k]), b0 = static_cast<unsigned char>(B[k]);
        if ((a0 | b0) < 0x80) {
            const unsigned fa = (a0 >= 'A' && a0 <= 'Z') ? a0 + 32u : a0;
            const unsigned fb = (b0 >= 'A' && b0 <= 'Z') ? b0 + 32u : b0;
            if (fa != fb) return fa < fb ? -1 : 1;
        }
    }
    size_t i = k, j = k;
    int tie = 0;
    while (i < A.size() && j < B.size()) {
        const auto a0 = static_cast<unsigned char>(A[i]);
        const auto b0 = static_cast<unsigned char>(B[j]);
        uint32_t a, b;
        if ((a0 | b0) < 0x80) { // ASCII fast path
            a = a0; b = b0; ++i; ++j;
        } else {
            a = Next(A, i);
            b = Next(B, j);
        }
        if (a == b) continue;
        const uint32_t fa = LowerCodePoint(a), fb = LowerCodePoint(b);
        if (fa != fb) return fa < fb ? -1 : 1;
        if (tie == 0) tie = a < b ? -1 : 1;
    }
    if (i < A.size()) return 1;
    if (j < B.size()) return -1;
    return CaseInsensitive ? 0 : tie;
}

std::string FoldText(std::string_view S) { return Map(S, LowerCodePoint); }
std::string UpperText(std::string_view S) { return Map(S, UpperCodePoint); }
std::string LowerText(std::string_view S) { return Map(S, LowerCodePoint); }

bool StartsWithFolded(std::string_view S, std::string_view Prefix, bool CaseInsensitive) noexcept
{
    size_t i = 0, j = 0;
    while (j < Prefix.size()) {
        if (i >= S.size()) return false;
        const uint32_t a = Next(S, i), b = Next(Prefix, j);
        if (a == b) continue;
        if (!CaseInsensitive || LowerCodePoint(a) != LowerCodePoint(b)) return false;
    }
    return true;
}

} // namespace kastelo
