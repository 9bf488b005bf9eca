#include "platform/db/Collation.h"

#include "platform/rtl/CharCase.h"
#include "platform/rtl/CodePage.h"

#include <algorithm>
#include <cstring>

namespace kastelo
{

namespace
{

// Decodes one code point at S[i]; a byte that starts no well-formed sequence yields its value
// + 0x110000, so that it sorts after every character and stays distinct.
uint32_t Next(std::string_view S, size_t& i) noexcept
{
    const int32_t cp = DecodeUtf8(S, i);
    if (cp >= 0) return static_cast<uint32_t>(cp);
    return 0x110000u + static_cast<unsigned char>(S[i++]);
}

void Put(std::string& o, uint32_t cp)
{
    if (cp >= 0x110000u) {
        o.push_back(static_cast<char>(cp - 0x110000u));
        return;
    }
    AppendUtf8(o, cp);
}

template <class F> std::string Map(std::string_view S, F f)
{
    std::string o;
    o.reserve(S.size());
    size_t i = 0;
    while (i < S.size())
        Put(o, f(Next(S, i)));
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
    while (k < common && A[k] == B[k])
        ++k;
    if (k == common) return A.size() == B.size() ? 0 : (A.size() < B.size() ? -1 : 1);
    while (k > 0 && (static_cast<unsigned char>(A[k]) & 0xC0) == 0x80)
        --k;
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
            a = a0;
            b = b0;
            ++i;
            ++j;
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

std::string FoldText(std::string_view S)
{
    return Map(S, LowerCodePoint);
}
std::string UpperText(std::string_view S)
{
    return Map(S, UpperCodePoint);
}
std::string LowerText(std::string_view S)
{
    return Map(S, LowerCodePoint);
}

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
