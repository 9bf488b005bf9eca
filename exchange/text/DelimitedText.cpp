#include "exchange/text/DelimitedText.h"

#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Wipe.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace kastelo
{

namespace
{

constexpr std::size_t kChunk = 64 * 1024;

std::string LineText(int64_t Line)
{
    return "Line " + std::to_string(Line);
}

// The offset of the first byte of S that does not start a valid UTF-8 character.
std::size_t BadUtf8Offset(std::string_view S)
{
    std::size_t pos = 0;
    while (pos < S.size()) {
        std::size_t at = pos;
        if (DecodeUtf8(S, pos) < 0) return at;
    }
    return S.size();
}

// The first byte in [P, E) that is one of Chars; E when there is none. Sixteen bytes at a time;
// the last bytes are read as the sixteen that end at E when the text from Lo holds that many.
template <class... C>
inline const char* FindAny(const char* Lo, const char* P, const char* E, C... Chars) noexcept
{
#if defined(__SSE2__)
    auto matches = [&](const char* Q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Q));
        __m128i m = _mm_setzero_si128();
        ((m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(Chars)))), ...);
        return unsigned(_mm_movemask_epi8(m));
    };
    for (; E - P >= 16; P += 16)
        if (const unsigned m = matches(P)) return P + __builtin_ctz(m);
    if (P < E && E - Lo >= 16) {
        const unsigned m = matches(E - 16) >> (16 - (E - P));
        return m ? P + __builtin_ctz(m) : E;
    }
#else
    (void)Lo;
#endif
    for (; P < E; ++P)
        if (((*P == Chars) || ...)) return P;
    return E;
}

// Appends the value text T as it reads: a doubled quote (when Doubled) as one, a line feed as
// CR LF, and the escapes "\\", "\n" and "\r" as the characters they stand for.
void AppendDecoded(std::string_view T, bool Doubled, std::string& Out)
{
    const char* p = T.data();
    const char* const e = p + T.size();
    while (p < e) {
        const char* q = FindAny(T.data(), p, e, '\n', '\\', Doubled ? '"' : '\n');
        Out.append(p, q);
        if (q == e) break;
        if (*q == '\n') {
            Out += "\r\n";
            p = q + 1;
        } else if (*q == '\\') {
            if (q + 1 < e && (q[1] == '\\' || q[1] == 'n' || q[1] == 'r')) {
                Out += q[1] == '\\' ? '\\' : q[1] == 'n' ? '\n' : '\r';
                p = q + 2;
            } else {
                Out += '\\';
                p = q + 1;
            }
        } else {
            Out += '"';
            p = q + 1 < e && q[1] == '"' ? q + 2 : q + 1;
        }
    }
}

// Writes the raw text of a value taken from the file's bytes at W as it reads: a line break
// (CR LF, LF or CR alone) as CR LF, a pair of quotes as one, and the escapes of AppendDecoded
// (W has room for twice the text). Returns the end; counts the line breaks in Breaks and sets
// FirstBreak, when null, to the first.
char* WriteRawValue(std::string_view T, char* W, std::size_t& Breaks, const char*& FirstBreak)
{
    const char* p = T.data();
    const char* const e = p + T.size();
    while (p < e) {
        const char* q = FindAny(T.data(), p, e, '\\', '"', '\r', '\n');
        std::memcpy(W, p, std::size_t(q - p));
        W += q - p;
        if (q == e) break;
        switch (*q) {
        case '\r':
        case '\n':
            *W++ = '\r';
            *W++ = '\n';
            ++Breaks;
            if (!FirstBreak) FirstBreak = q;
            p = *q == '\r' && q + 1 < e && q[1] == '\n' ? q + 2 : q + 1;
            break;
        case '"':
            *W++ = '"';
            p = q + 1 < e && q[1] == '"' ? q + 2 : q + 1;
            break;
        default:
            if (q + 1 < e && (q[1] == '\\' || q[1] == 'n' || q[1] == 'r')) {
                *W++ = q[1] == '\\' ? '\\' : q[1] == 'n' ? '\n' : '\r';
                p = q + 2;
            } else {
                *W++ = '\\';
                p = q + 1;
            }
        }
    }
    return W;
}

// The block scan. The bytes are classified 64 at a time into bit masks (bit i: byte i of the
// block). A quote toggles "inside a quoted value" (a pair of quotes toggles twice), so the
// inside mask is the prefix XOR of the quote mask. That reading is right when every opening quote
// starts a value (a delimiter, a line end or the start before it, or the closing quote of a pair)
// and every closing quote is followed by a quote or a value's end; the other quotes are marked
// bad and their record is read line by line.
struct TScanCarry {
    uint64_t inside = 0; // all ones when the previous block ended inside a quoted value
    uint64_t end = 1;    // the previous byte ended a value (the scan starts at a record)
    uint64_t close = 0;  // the previous byte closed a quoted value
    uint64_t cr = 0;     // the previous byte was a CR
};

struct TBlockMasks {
    uint64_t ends;  // delimiters and line ends outside quoted values (of a CR LF, the CR)
    uint64_t dirty; // bytes that make the value need decoding: backslashes, line breaks inside
                    // quotes, the second quote of a pair
    uint64_t bad;   // quotes the prefix reading gets wrong, and the byte after a closing quote
                    // that is neither a quote nor a value's end
    uint64_t high;  // not 0 when a byte is above 0x7F
};

constexpr std::size_t kBatchBlocks = 64; // blocks indexed at a time
constexpr std::size_t kBatchBytes = kBatchBlocks * 64;
constexpr std::size_t kBlockRecordBytes = 256u * 1024; // longer records are read by lines
constexpr std::size_t kNoOffset = std::size_t(-1);

// The index of a batch of blocks: the offsets (from the batch's start) of the value ends and of
// the bytes to decode, each list written from its start on (the ends list has room for eight more
// than the batch's bytes, the list to decode for two more), and whether a byte is above 0x7F.
struct TBatchIndex {
    uint32_t* ends;
    uint32_t* dirty;
    std::size_t firstBad = kNoOffset; // the offset of the first bad byte
    uint64_t high = 0;                // not 0 when a byte is above 0x7F
};

using TIndexBlocks = void (*)(const char* P, std::size_t Blocks, uint32_t Base, char Delim, TScanCarry& C,
                              TBatchIndex& Out);

inline TBlockMasks CombineMasks(uint64_t Quote, uint64_t Delim, uint64_t Cr, uint64_t Lf, uint64_t Backslash,
                                uint64_t High, uint64_t QuotePrefix, TScanCarry& C) noexcept
{
    const uint64_t inside = QuotePrefix ^ C.inside;
    C.inside = uint64_t(int64_t(inside) >> 63);
    const uint64_t open = Quote & inside, close = Quote & ~inside;
    const uint64_t breaks = Cr | Lf;
    const uint64_t ends = (Delim | breaks) & ~inside;
    const uint64_t afterEnd = (ends << 1) | C.end, afterClose = (close << 1) | C.close;
    const uint64_t lfOfCrLf = Lf & ((Cr << 1) | C.cr);
    C.end = ends >> 63;
    C.close = close >> 63;
    C.cr = Cr >> 63;
    return {ends & ~lfOfCrLf, Backslash | (breaks & inside) | (open & afterClose),
            (open & ~(afterEnd | afterClose)) | (afterClose & ~(Quote | ends)), High};
}

inline uint64_t PrefixXor(uint64_t X) noexcept
{
    X ^= X << 1;
    X ^= X << 2;
    X ^= X << 4;
    X ^= X << 8;
    X ^= X << 16;
    X ^= X << 32;
    return X;
}

inline int CountBits(uint64_t X) noexcept
{
#if defined(__POPCNT__)
    return __builtin_popcountll(X);
#else
    X -= (X >> 1) & 0x5555555555555555u;
    X = (X & 0x3333333333333333u) + ((X >> 2) & 0x3333333333333333u);
    X = (X + (X >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return int((X * 0x0101010101010101u) >> 56);
#endif
}

// Writes Base + the offsets of the two lowest set bits of Bits at At in one store and clears
// them; bit 63 keeps the count of trailing zeros defined once Bits runs out (little-endian only).
inline void ListTwoBits(uint64_t& Bits, uint32_t Base, uint32_t* At) noexcept
{
    constexpr uint64_t top = uint64_t(1) << 63;
    const uint64_t lo = Base + uint32_t(__builtin_ctzll(Bits | top));
    Bits &= Bits - 1;
    const uint64_t hi = Base + uint32_t(__builtin_ctzll(Bits | top));
    Bits &= Bits - 1;
    const uint64_t pair = lo | (hi << 32);
    std::memcpy(At, &pair, sizeof pair);
}

// Appends Base + the offset of each set bit of Bits at Out, one at a time.
inline void ListRestBits(uint64_t Bits, uint32_t Base, uint32_t* Out) noexcept
{
    for (; Bits; Bits &= Bits - 1)
        *Out++ = Base + uint32_t(__builtin_ctzll(Bits));
}

// Appends Base + the offset of each set bit of Bits at Out. Four are written whatever the count,
// eight when there are more than four (Out has room), so that most blocks take one branch.
template <bool HardwareCount> inline uint32_t* ListBits(uint64_t Bits, uint32_t Base, uint32_t* Out) noexcept
{
    const int count = HardwareCount ? __builtin_popcountll(Bits) : CountBits(Bits);
    uint32_t* const end = Out + count;
    if constexpr (std::endian::native != std::endian::little) {
        ListRestBits(Bits, Base, Out);
        return end;
    }
    ListTwoBits(Bits, Base, Out);
    ListTwoBits(Bits, Base, Out + 2);
    if (count > 4) {
        ListTwoBits(Bits, Base, Out + 4);
        ListTwoBits(Bits, Base, Out + 6);
        ListRestBits(Bits, Base, Out + 8);
    }
    return end;
}

// As ListBits for lists that are mostly empty: two are written whatever the count.
template <bool HardwareCount>
inline uint32_t* ListSparseBits(uint64_t Bits, uint32_t Base, uint32_t* Out) noexcept
{
    const int count = HardwareCount ? __builtin_popcountll(Bits) : CountBits(Bits);
    uint32_t* const end = Out + count;
    if constexpr (std::endian::native != std::endian::little) {
        ListRestBits(Bits, Base, Out);
        return end;
    }
    ListTwoBits(Bits, Base, Out);
    if (count > 2) ListRestBits(Bits, Base, Out + 2);
    return end;
}

template <bool HardwareCount>
__attribute__((always_inline)) inline void IndexBlock(const TBlockMasks& M, uint32_t Base,
                                                      TBatchIndex& Out) noexcept
{
    Out.ends = ListBits<HardwareCount>(M.ends, Base, Out.ends);
    Out.dirty = ListSparseBits<HardwareCount>(M.dirty, Base, Out.dirty);
    Out.high |= M.high;
    if (M.bad && Out.firstBad == kNoOffset) Out.firstBad = Base + std::size_t(__builtin_ctzll(M.bad));
}

// Sixteen bytes at a time (every x86-64 processor), or a byte at a time elsewhere.
void IndexPortable(const char* P, std::size_t Blocks, uint32_t Base, char Delim, TScanCarry& Carry,
                   TBatchIndex& Index)
{
    TScanCarry C = Carry;
    TBatchIndex Out = Index;
    TBlockMasks masks[kBatchBlocks]; // as IndexAvx2
    for (std::size_t i = 0; i < Blocks; ++i, P += 64) {
        uint64_t quote = 0, delim = 0, cr = 0, lf = 0, bs = 0, high = 0;
#if defined(__SSE2__)
        const __m128i q = _mm_set1_epi8('"'), d = _mm_set1_epi8(Delim), r = _mm_set1_epi8('\r'),
                      l = _mm_set1_epi8('\n'), s = _mm_set1_epi8('\\');
        for (int j = 0; j < 4; ++j) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P + 16 * j));
            auto eq = [&](__m128i c) {
                return uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)))) << (16 * j);
            };
            quote |= eq(q);
            delim |= eq(d);
            cr |= eq(r);
            lf |= eq(l);
            bs |= eq(s);
            high |= uint64_t(unsigned(_mm_movemask_epi8(v))) << (16 * j);
        }
#else
        for (int j = 0; j < 64; ++j) {
            const unsigned char c = static_cast<unsigned char>(P[j]);
            const uint64_t bit = uint64_t(1) << j;
            quote |= c == '"' ? bit : 0;
            delim |= c == static_cast<unsigned char>(Delim) ? bit : 0;
            cr |= c == '\r' ? bit : 0;
            lf |= c == '\n' ? bit : 0;
            bs |= c == '\\' ? bit : 0;
            high |= c >= 0x80 ? bit : 0;
        }
#endif
        masks[i] = CombineMasks(quote, delim, cr, lf, bs, high, PrefixXor(quote), C);
    }
    for (std::size_t i = 0; i < Blocks; ++i, Base += 64)
        IndexBlock<false>(masks[i], Base, Out);
    Carry = C;
    Index = Out;
}

#if defined(__x86_64__)
__attribute__((target("avx2"), always_inline)) inline uint64_t Equal64(__m256i Lo, __m256i Hi,
                                                                       __m256i C) noexcept
{
    return uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(Lo, C)))) |
           (uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(Hi, C)))) << 32);
}

// Thirty-two bytes at a time; the prefix XOR as a carry-less multiply by all ones.
__attribute__((target("avx2,pclmul,popcnt,bmi"))) void
IndexAvx2(const char* P, std::size_t Blocks, uint32_t Base, char Delim, TScanCarry& Carry, TBatchIndex& Index)
{
    TScanCarry C = Carry;
    TBatchIndex Out = Index;
    const __m256i q = _mm256_set1_epi8('"'), d = _mm256_set1_epi8(Delim), r = _mm256_set1_epi8('\r'),
                  l = _mm256_set1_epi8('\n'), s = _mm256_set1_epi8('\\');
    const __m128i ones = _mm_set1_epi8(char(0xFF));
    // The masks of all blocks first (Blocks is at most a batch), then their lists: two lighter loops.
    TBlockMasks masks[kBatchBlocks];
    for (std::size_t i = 0; i < Blocks; ++i, P += 64) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(P));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(P + 32));
        const uint64_t quote = Equal64(lo, hi, q);
        // Only whether a byte is above 0x7F counts, not where.
        const uint64_t high = uint32_t(_mm256_movemask_epi8(_mm256_or_si256(lo, hi)));
        const uint64_t prefix =
            uint64_t(_mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_set_epi64x(0, int64_t(quote)), ones, 0)));
        masks[i] = CombineMasks(quote, Equal64(lo, hi, d), Equal64(lo, hi, r), Equal64(lo, hi, l),
                                Equal64(lo, hi, s), high, prefix, C);
    }
    for (std::size_t i = 0; i < Blocks; ++i, Base += 64)
        IndexBlock<true>(masks[i], Base, Out);
    Carry = C;
    Index = Out;
}
#endif

// The indexer of the processor, chosen once.
TIndexBlocks BestIndexBlocks() noexcept
{
#if defined(__x86_64__)
    static const TIndexBlocks chosen = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
                                               __builtin_cpu_supports("popcnt") &&
                                               __builtin_cpu_supports("bmi")
                                           ? IndexAvx2
                                           : IndexPortable;
    return chosen;
#else
    return IndexPortable;
#endif
}

// Code pages of one byte a character whose bytes above 0x7F are never ASCII characters: a line of
// them decodes as its values decoded one by one.
bool SingleByteCodePage(int CodePage) noexcept
{
    return (CodePage >= 1250 && CodePage <= 1258) || (CodePage >= 28591 && CodePage <= 28606);
}

std::atomic<TDelimitedScan> gScan{TDelimitedScan::Best};

// Room for More bytes after the text of S; the buffer it outgrows held file text and is wiped
// before it goes.
void RoomFor(std::string& S, std::size_t More)
{
    if (S.capacity() - S.size() >= More) return;
    std::string grown;
    grown.reserve(std::max(S.capacity() * 2, S.size() + More));
    grown.append(S);
    WipeString(S);
    S.swap(grown);
}

} // namespace

// Delimiters the block scan reads: one byte of ASCII that no other rule uses.
bool TDelimitedReader::ScansInBlocks(std::string_view Delim) noexcept
{
    if (Delim.size() != 1) return false;
    const unsigned char c = static_cast<unsigned char>(Delim[0]);
    return c > 0 && c < 0x80 && c != '"' && c != '\\' && c != '\r' && c != '\n';
}

void SetDelimitedScan(TDelimitedScan Scan) noexcept
{
    gScan.store(Scan, std::memory_order_relaxed);
}

TDelimitedScan DelimitedScan() noexcept
{
    return gScan.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------

TTextLineSource::TTextLineSource(TStream& Stream, int CodePage, std::size_t MaxLineBytes)
    : stream_(Stream), codePage_(CodePage ? CodePage : kastelo::CodePage()), maxLine_(MaxLineBytes)
{
}

TTextLineSource::~TTextLineSource()
{
    WipeMemory(buf_.get(), used_);
    WipeString(decoded_);
}

bool TTextLineSource::Fill()
{
    if (eof_) return false;
    char* b = buf_.get();
    if (pos_ > 0) {
        std::memmove(b, b + pos_, size_ - pos_);
        size_ -= pos_;
        pos_ = 0;
    }
    if (cap_ - size_ < kChunk) {
        GrowWiped(buf_, cap_, size_, size_ + kChunk);
        used_ = size_;
        b = buf_.get();
    }
    const int64_t n = stream_.Read(b + size_, int64_t(kChunk));
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    size_ += std::size_t(n);
    used_ = std::max(used_, size_);
    return true;
}

std::string_view TTextLineSource::Decode(std::string_view Raw)
{
    if (encoding_ == TTextEncoding::Utf16LE || encoding_ == TTextEncoding::Utf16BE) {
        if (Raw.size() % 2) throw EDelimitedError(LineText(line_) + " is not valid UTF-16 text.", line_);
        std::u16string w(Raw.size() / 2, u'\0');
        const bool le = encoding_ == TTextEncoding::Utf16LE;
        for (std::size_t i = 0; i < w.size(); ++i) {
            const auto a = static_cast<unsigned char>(Raw[2 * i]),
                       b = static_cast<unsigned char>(Raw[2 * i + 1]);
            w[i] = char16_t(le ? (a | (b << 8)) : ((a << 8) | b));
        }
        try {
            WipeString(decoded_);
            decoded_ = Utf16ToUtf8(w);
        } catch (const ECodePageError&) {
            WipeString(w);
            throw EDelimitedError(LineText(line_) + " is not valid UTF-16 text.", line_);
        }
        WipeString(w);
        return decoded_;
    }
    // ASCII is the same text in every code page this program converts.
    if (IsAsciiText(Raw)) return Raw;
    if (encoding_ == TTextEncoding::Utf8 || codePage_ == kCodePageUtf8) {
        if (!IsValidUtf8(Raw)) {
            throw EDelimitedError(LineText(line_) + " is not valid UTF-8 text (byte " +
                                      std::to_string(BadUtf8Offset(Raw) + 1) + ").",
                                  line_);
        }
        return Raw;
    }
    try {
        WipeString(decoded_);
        decoded_ = AnsiToUtf8(Raw, codePage_);
    } catch (const ECodePageError& e) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", unsigned(e.Character() & 0xFF));
        throw EDelimitedError(LineText(line_) + ": the byte " + hex + " at position " +
                                  std::to_string(e.Offset() + 1) + " has no character in code page " +
                                  std::to_string(codePage_) + ".",
                              line_);
    }
    return decoded_;
}

bool TTextLineSource::Next(std::string& Line)
{
    std::string_view v;
    if (!Next(v)) return false;
    Line.assign(v);
    return true;
}

void TTextLineSource::Begin()
{
    if (!started_) {
        started_ = true;
        while (size_ < 3 && Fill()) {
        }
        auto at = [&](std::size_t i) { return i < size_ ? static_cast<unsigned char>(buf_[i]) : 0u; };
        if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
            encoding_ = TTextEncoding::Utf8;
            pos_ = 3;
        } else if (at(0) == 0xFF && at(1) == 0xFE) {
            encoding_ = TTextEncoding::Utf16LE;
            pos_ = 2;
        } else if (at(0) == 0xFE && at(1) == 0xFF) {
            encoding_ = TTextEncoding::Utf16BE;
            pos_ = 2;
        }
        consumed_ = int64_t(pos_);
    }
}

bool TTextLineSource::Next(std::string_view& Line)
{
    Begin();
    const bool wide = encoding_ == TTextEncoding::Utf16LE || encoding_ == TTextEncoding::Utf16BE;
    const std::size_t unit = wide ? 2 : 1;
    // Code unit i (from pos_) as a character, for the line-end search.
    auto unitAt = [&](std::size_t i) -> unsigned {
        if (!wide) return static_cast<unsigned char>(buf_[i]);
        const auto a = static_cast<unsigned char>(buf_[i]), b = static_cast<unsigned char>(buf_[i + 1]);
        return encoding_ == TTextEncoding::Utf16LE ? (a | (b << 8)) : ((a << 8) | b);
    };
    // The first line break at or after From, npos when the buffer holds none.
    auto lineEnd = [&](std::size_t From) -> std::size_t {
        if (!wide) {
            const char* b = buf_.get();
            const char* q = FindAny(b, b + From, b + size_, '\n', '\r', '\n');
            return q == b + size_ ? std::string::npos : std::size_t(q - b);
        }
        for (std::size_t i = From; i + unit <= size_; i += unit) {
            const unsigned c = unitAt(i);
            if (c == '\n' || c == '\r') return i;
        }
        return std::string::npos;
    };
    std::size_t scan = pos_;
    for (;;) {
        const std::size_t end = lineEnd(scan);
        if (end != std::string::npos) {
            std::size_t next = end + unit;
            if (unitAt(end) == '\r') {
                if (next + unit > size_ && !eof_) {
                    scan = end; // the LF of a CR LF may be in the next chunk
                    const std::size_t keep = scan - pos_;
                    Fill();
                    scan = pos_ + keep;
                    continue;
                }
                if (next + unit <= size_ && unitAt(next) == '\n') next += unit;
            }
            ++line_;
            if (end - pos_ > maxLine_) {
                throw EDelimitedError(
                    LineText(line_) + " is longer than " + std::to_string(maxLine_) + " bytes.", line_);
            }
            const std::string_view raw(buf_.get() + pos_, end - pos_);
            consumed_ += int64_t(next - pos_);
            pos_ = next;
            Line = Decode(raw);
            return true;
        }
        const std::size_t pending = size_ - pos_;
        if (pending > maxLine_) {
            throw EDelimitedError(
                LineText(line_ + 1) + " is longer than " + std::to_string(maxLine_) + " bytes.", line_ + 1);
        }
        scan = size_ - (pending % unit); // whole code units already searched
        const std::size_t keep = scan - pos_;
        if (!Fill()) {
            if (size_ == pos_) return false;
            ++line_;
            const std::string_view raw(buf_.get() + pos_, size_ - pos_);
            consumed_ += int64_t(raw.size());
            pos_ = size_;
            Line = Decode(raw);
            return true;
        }
        scan = pos_ + keep;
    }
}

// ---------------------------------------------------------------------------------------------

bool ExtractCsvField(std::string_view Line, std::size_t& Pos, std::string_view Delimiter, std::string& Value,
                     bool& Last, bool* Quoted)
{
    const std::size_t start = std::min(Pos, Line.size());
    const std::string_view delim = Delimiter.empty() ? std::string_view(";") : Delimiter;
    bool doubled = false;
    std::size_t from = start;
    const bool quoted = start < Line.size() && Line[start] == '"' && delim != "\"";
    if (Quoted) *Quoted = quoted;
    if (quoted) {
        std::size_t closing = std::string_view::npos;
        for (std::size_t i = start + 1; i < Line.size(); ++i) {
            if (Line[i] != '"') continue;
            if (i + 1 < Line.size() && Line[i + 1] == '"') {
                doubled = true;
                ++i;
                continue;
            }
            closing = i;
            break;
        }
        if (closing == std::string_view::npos) {
            Value.assign(Line.substr(start));
            Pos = Line.size();
            Last = true;
            return false;
        }
        from = closing;
    }
    const std::size_t d = Line.find(delim, from);
    std::string_view text;
    if (d == std::string_view::npos) {
        text = Line.substr(start);
        Pos = Line.size();
        Last = true;
    } else {
        text = Line.substr(start, d - start);
        Pos = d + delim.size();
        Last = false;
    }
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    Value.clear();
    Value.reserve(text.size());
    AppendDecoded(text, doubled, Value);
    return true;
}

// ---------------------------------------------------------------------------------------------

TDelimitedReader::TDelimitedReader(TTextLineSource& Source, std::string Delimiter, int StartLine)
    : source_(Source), delim_(Delimiter.empty() ? std::string(";") : std::move(Delimiter)),
      startLine_(std::max(StartLine, 1))
{
}

TDelimitedReader::~TDelimitedReader()
{
    for (std::string* s : {&cont_, &joined_, &value_, &pending_.text, &header_.text, &work_.text})
        WipeString(*s);
}

std::string TDelimitedReader::DelimiterFromText(std::string_view Text)
{
    if (Text.size() == 3 && std::toupper(static_cast<unsigned char>(Text[0])) == 'T' &&
        std::toupper(static_cast<unsigned char>(Text[1])) == 'A' &&
        std::toupper(static_cast<unsigned char>(Text[2])) == 'B')
        return "\t";
    return std::string(Text);
}

// Keeps the raw text of a quoted value that the line does not close; false.
bool TDelimitedReader::Unclosed(std::string_view Raw)
{
    cont_.clear();
    RoomFor(cont_, Raw.size() + 1);
    cont_.append(Raw);
    cont_ += '\n';
    if (cont_.size() > kMaxDelimitedRecordBytes) {
        throw EDelimitedError(LineText(contLine_) +
                                  ": the quoted value that starts on this line is not closed "
                                  "within " +
                                  std::to_string(kMaxDelimitedRecordBytes) + " bytes.",
                              contLine_);
    }
    return false;
}

// The values of a line with a delimiter of one character other than the quote, by the rules of
// ExtractCsvField, in one pass that copies each value once.
bool TDelimitedReader::SplitOneCharacter(std::string_view Line, Record& Rec)
{
    const char delim = delim_[0];
    const char* const b = Line.data();
    const char* const e = b + Line.size();
    const char* s = b;
    for (;;) {
        const bool quoted = s < e && *s == '"';
        bool doubled = false, escapes = false; // escapes: a line feed or a backslash
        const char* from = s;
        if (quoted) {
            const char* closing = nullptr;
            for (const char* q = s + 1;;) {
                q = FindAny(b, q, e, '"', '\\', '\n');
                if (q == e) break;
                if (*q != '"') {
                    escapes = true;
                    ++q;
                } else if (q + 1 < e && q[1] == '"') {
                    doubled = true;
                    q += 2;
                } else {
                    closing = q;
                    break;
                }
            }
            if (!closing) return Unclosed(std::string_view(s, std::size_t(e - s)));
            from = closing;
        }
        const char* d = from;
        for (;;) {
            d = FindAny(b, d, e, delim, '\\', '\n');
            if (d == e || *d == delim) break;
            escapes = true;
            ++d;
        }
        std::string_view text(s, std::size_t(d - s));
        if (text.size() > 1 && text.front() == '"' && text.back() == '"')
            text = text.substr(1, text.size() - 2);
        const std::size_t off = Rec.text.size();
        RoomFor(Rec.text, text.size());
        if (escapes || doubled)
            AppendDecoded(text, doubled, Rec.text);
        else
            Rec.text.append(text);
        Rec.cells.push_back({off, Rec.text.size() - off, quoted});
        if (d == e) break;
        s = d + 1;
    }
    return true;
}

bool TDelimitedReader::Split(std::string_view Line, Record& Rec)
{
    if (delim_.size() == 1 && delim_[0] != '"') {
        if (!SplitOneCharacter(Line, Rec)) return false;
    } else {
        // A value takes at most the line (so that value_ does not outgrow a buffer that held one).
        value_.clear();
        RoomFor(value_, Line.size());
        std::size_t pos = 0;
        for (;;) {
            bool last = false, quoted = false;
            if (!ExtractCsvField(Line, pos, delim_, value_, last, &quoted)) return Unclosed(value_);
            Rec.cells.push_back({Rec.text.size(), value_.size(), quoted});
            RoomFor(Rec.text, value_.size());
            Rec.text += value_;
            if (last) break;
        }
    }
    cont_.clear();
    // Trailing delimiters carry no value: empty unquoted values at the end are dropped. Departure:
    // the delimiters are not stripped from the line's text, which would also strip them inside a
    // quoted value that goes on on the next line.
    while (!Rec.cells.empty() && Rec.cells.back().len == 0 && !Rec.cells.back().quoted)
        Rec.cells.pop_back();
    maxFields_ = std::max(maxFields_, int(Rec.cells.size()));
    return true;
}

bool TDelimitedReader::Deliver(Record& Rec, TDelimitedMode Mode, const TLineCallback& Callback)
{
    current_ = Rec.line;
    const char* text = Rec.text.data();
    views_.clear();
    for (const Record::Cell& c : Rec.cells)
        views_.emplace_back(text + c.off, c.len);
    return Callback(views_, Mode);
}

void TDelimitedReader::Read(const TCallback& Callback)
{
    std::string value;
    struct TWipe {
        std::string& S;
        ~TWipe() { WipeString(S); }
    } wipe{value};
    ReadViews([&](std::string_view v, int i, TDelimitedMode m) {
        value.assign(v);
        return Callback(value, i, m);
    });
}

void TDelimitedReader::ReadViews(const TViewCallback& Callback)
{
    ReadLines([&](const std::vector<std::string_view>& Values, TDelimitedMode Mode) {
        if (Mode == TDelimitedMode::Folder) return Callback(Values.at(0), -1, Mode);
        for (std::size_t i = 0; i < Values.size(); ++i)
            if (!Callback(Values[i], int(i), Mode)) return false;
        return Callback(std::string_view(), -1, Mode);
    });
}

bool TDelimitedReader::FlushHeaderAndFolder(const TLineCallback& Callback)
{
    if (hasHeader_) {
        hasHeader_ = false;
        if (!Deliver(header_, TDelimitedMode::FieldName, Callback)) return false;
    }
    if (hasFolder_) {
        hasFolder_ = false;
        current_ = folderLine_;
        views_.assign(1, folder_);
        if (!Callback(views_, TDelimitedMode::Folder)) return false;
    }
    return true;
}

bool TDelimitedReader::FlushPending(const TLineCallback& Callback)
{
    if (!hasPending_) return true;
    hasPending_ = false;
    if (pending_.cells.empty() || pending_.line < startLine_) return true;
    if (!FlushHeaderAndFolder(Callback)) return false;
    return Deliver(pending_, TDelimitedMode::Value, Callback);
}

char* TDelimitedReader::BufferRecord::Grow(std::size_t More)
{
    GrowWiped(text, cap, size, size + More);
    return text.get() + size;
}

void TDelimitedReader::KeepBufferRecord()
{
    if (!hasBufPending_) return;
    hasBufPending_ = false;
    const BufferRecord& r = bufRecords_[bufNext_ ^ 1];
    pending_.Clear();
    pending_.line = r.line;
    for (const std::string_view v : r.values) {
        pending_.cells.push_back({pending_.text.size(), v.size(), false});
        RoomFor(pending_.text, v.size());
        pending_.text.append(v);
    }
    hasPending_ = true;
}

namespace
{

// Copies N bytes from S to W sixteen at a time, when S has the bytes up to SEnd for that: it reads
// and writes up to 64 bytes (W has that room), pieces of up to 64 without a branch.
inline char* CopyPiece(char* W, const char* S, std::size_t N, const char* SEnd) noexcept
{
    const std::size_t have = std::size_t(SEnd - S);
    if (N <= 64 && have >= 64) {
        std::memcpy(W, S, 16);
        std::memcpy(W + 16, S + 16, 16);
        std::memcpy(W + 32, S + 32, 16);
        std::memcpy(W + 48, S + 48, 16);
    } else if (N <= 256 && have >= N + 15) {
        for (std::size_t i = 0; i < N; i += 16)
            std::memcpy(W + i, S + i, 16);
    } else {
        std::memcpy(W, S, N);
    }
    return W + N;
}

// Writes the value B[From, To) at W as it reads (W has room for twice its bytes and 64), the bytes to
// decode being those at At + *Q for the offsets from Q on (sorted; those before From were passed,
// the first at or past To ends it). Returns the end; counts the line breaks in Breaks and sets
// FirstBreak, when null, to the first.
inline char* WriteMarkedValue(const char* B, std::size_t From, std::size_t To, const uint32_t* Q,
                              const uint32_t* QEnd, std::size_t At, char* W, std::size_t& Breaks,
                              const char*& FirstBreak, const char* BEnd)
{
    std::size_t pos = From;
    for (; Q < QEnd; ++Q) {
        const std::size_t x = At + *Q;
        if (x >= To) break;
        if (x < pos) continue; // the LF of a CR LF, or the second byte of an escape
        W = CopyPiece(W, B + pos, x - pos, BEnd);
        const char c = B[x];
        if (c == '\r' || c == '\n') {
            *W++ = '\r';
            *W++ = '\n';
            ++Breaks;
            if (!FirstBreak) FirstBreak = B + x;
            pos = c == '\r' && x + 1 < To && B[x + 1] == '\n' ? x + 2 : x + 1;
        } else if (c == '"') {
            pos = x + 1; // the second quote of a pair: the first is in the text before
        } else if (x + 1 < To && (B[x + 1] == '\\' || B[x + 1] == 'n' || B[x + 1] == 'r')) {
            *W++ = B[x + 1] == '\\' ? '\\' : B[x + 1] == 'n' ? '\n' : '\r';
            pos = x + 2;
        } else {
            *W++ = '\\';
            pos = x + 1;
        }
    }
    return CopyPiece(W, B + pos, To - pos, BEnd);
}

} // namespace

bool TDelimitedReader::DecodeCodePageValues(BufferRecord& Rec, std::size_t Values)
{
    const std::size_t decoded = Rec.decoded.size();
    std::size_t d = 0;
    for (std::size_t i = 0; i < Values; ++i) {
        std::string_view v = cells_[i];
        if (d < decoded && Rec.decoded[d].index == i) {
            v = std::string_view(Rec.text.get() + Rec.decoded[d].off, Rec.decoded[d].len);
            ++d;
        }
        if (IsAsciiText(v)) continue;
        SecureString text;
        try {
            text = AnsiToUtf8Secure(v, source_.codePage_);
        } catch (const ECodePageError&) {
            return false; // the line by line reading names the byte
        }
        std::memcpy(Rec.Room(text.size()), text.data(), text.size());
        Rec.decoded.push_back({i, Rec.size, text.size()}); // after any earlier entry of the value
        Rec.size += text.size();
    }
    return true;
}

TDelimitedReader::TBlockStop TDelimitedReader::ReadBlocks(const TLineCallback& Callback, bool Portable)
{
    TTextLineSource& src = source_;
    const char* const b = src.buf_.get();
    const std::size_t n = src.size_;
    const char delim = delim_[0];
    const bool utf8 = src.encoding_ == TTextEncoding::Utf8 || src.codePage_ == kCodePageUtf8;
    const bool singleByte = !utf8 && SingleByteCodePage(src.codePage_);
    const std::size_t limit = std::min(src.maxLine_, kBlockRecordBytes);
    const TIndexBlocks index = Portable ? IndexPortable : BestIndexBlocks();
    std::size_t rec = src.pos_, field = rec;
    if (rec == n) return TBlockStop::More;
    if (!TDelimitedReader::StartsDataLine(b[rec], delim)) return TBlockStop::Lines;
    if (endsAt_.empty()) {
        endsAt_.resize(kBatchBytes + 8);
        dirtyAt_.resize(kBatchBytes + 2);
    }
    constexpr std::size_t far = std::size_t(-1);
    std::size_t firstBad = far;
    std::size_t dirtyEnd = 0; // past the last byte to decode of the batches before
    bool highSeen = false;    // a byte above 0x7F in this batch or one before: records are checked
    TScanCarry carry;
    BufferRecord* cur = &bufRecords_[bufNext_];
    cur->values.clear();
    cur->decoded.clear();
    cur->size = 0;
    std::size_t breaks = 0;
    // The values go to cells_ (room for one more per value end of the batch), then to the record.
    std::string_view* cell = cells_.data();
    std::string_view* keep = cell; // past the last value that is not an empty one at the end
    const char* firstBreak = nullptr;
    for (std::size_t at = rec; at < n; at += kBatchBytes) {
        const std::size_t bytes = std::min(kBatchBytes, n - at);
        const std::size_t whole = bytes / 64;
        TBatchIndex batch{endsAt_.data(), dirtyAt_.data()};
        if (whole) index(b + at, whole, 0, delim, carry, batch);
        if (whole * 64 < bytes) {
            char tail[64] = {};
            std::memcpy(tail, b + at + whole * 64, bytes - whole * 64);
            index(tail, 1, uint32_t(whole * 64), delim, carry, batch);
            WipeMemory(tail, sizeof tail);
        }
        if (batch.firstBad != kNoOffset && firstBad == far) firstBad = at + batch.firstBad;
        const std::size_t count = std::size_t(cell - cells_.data());
        if (cells_.size() < count + std::size_t(batch.ends - endsAt_.data()) + 1) {
            const std::size_t kept = std::size_t(keep - cells_.data());
            cells_.resize(2 * (count + std::size_t(batch.ends - endsAt_.data()) + 1));
            cell = cells_.data() + count;
            keep = cells_.data() + kept;
        }
        const uint32_t* dp = dirtyAt_.data();
        const uint32_t* const dEnd = batch.dirty;
        highSeen = highSeen || batch.high;
        // The next byte to decode; 0 when the open value has such bytes in the batches before.
        std::size_t nextDirty = dirtyEnd > field ? 0 : dp < dEnd ? at + *dp : far;
        for (const uint32_t* ep = endsAt_.data(); ep < batch.ends; ++ep) {
            const std::size_t p = at + *ep;
            // The value [field, p); a quoted one holds only pairs of quotes between its quotes.
            const std::size_t len = p - field;
            if (nextDirty < p) [[unlikely]] {
                const bool quoted = len >= 2 && b[field] == '"';
                const std::size_t from = quoted ? field + 1 : field, to = quoted ? p - 1 : p;
                char* const w = cur->Room(2 * (to - from) + 64);
                const char* const end =
                    field >= at ? WriteMarkedValue(b, from, to, dp, dEnd, at, w, breaks, firstBreak, b + n)
                                : WriteRawValue(std::string_view(b + from, to - from), w, breaks,
                                                firstBreak); // begun in a batch before
                const std::size_t off = cur->size;
                cur->size += std::size_t(end - w);
                while (dp < dEnd && at + *dp < p)
                    ++dp;
                nextDirty = dp < dEnd ? at + *dp : far;
                cur->decoded.push_back({std::size_t(cell - cells_.data()), off, cur->size - off});
                keep = ++cell;
            } else if (len) {
                const std::size_t quoted = (len >= 2) & (b[field] == '"');
                *cell = std::string_view(b + field + quoted, len - 2 * quoted);
                keep = ++cell;
            } else {
                *cell++ = std::string_view(b + field, 0);
            }
            if (b[p] == delim) {
                field = p + 1;
                continue;
            }
            // The record [rec, p) ends with the line.
            std::size_t next = p + 1;
            if (b[p] == '\r') {
                if (next < n) {
                    if (b[next] == '\n') ++next;
                } else if (!src.eof_) {
                    return TBlockStop::More; // its LF may follow
                }
            }
            if (firstBad < p || p - rec > limit) return TBlockStop::Lines;
            if (highSeen && !IsAsciiText(std::string_view(b + rec, p - rec))) {
                // A line to decode, or to name in the error, unless its values can be decoded
                // one by one.
                if (utf8 ? !IsValidUtf8(std::string_view(b + rec, p - rec))
                         : !singleByte || !DecodeCodePageValues(*cur, std::size_t(keep - cells_.data())))
                    return TBlockStop::Lines;
            }
            // Trailing delimiters carry no value, as in Split.
            cur->values.assign(cells_.data(), keep);
            for (const BufferRecord::Decoded& v : cur->decoded)
                cur->values[v.index] = std::string_view(cur->text.get() + v.off, v.len);
            cur->line = src.line_ + 1;
            // The record before goes once the first line of this one is read, as line by line.
            const std::size_t first = firstBreak ? std::size_t(firstBreak - b) +
                                                       (*firstBreak == '\r' && firstBreak[1] == '\n' ? 2 : 1)
                                                 : next;
            src.consumed_ += int64_t(first - rec);
            src.pos_ = first;
            ++src.line_;
            bool more = true;
            if (hasBufPending_) {
                hasBufPending_ = false;
                BufferRecord& r = bufRecords_[bufNext_ ^ 1];
                if (!r.values.empty() && r.line >= startLine_) {
                    if ((hasHeader_ || hasFolder_) && !FlushHeaderAndFolder(Callback)) {
                        more = false;
                    } else {
                        current_ = r.line;
                        more = Callback(r.values, TDelimitedMode::Value);
                    }
                }
            } else if (hasPending_) {
                more = FlushPending(Callback);
            }
            if (!more) return TBlockStop::Stopped; // the rest of this record stays unread
            maxFields_ = std::max(maxFields_, int(keep - cells_.data()));
            src.consumed_ += int64_t(next - first);
            src.pos_ = next;
            src.line_ += int64_t(breaks);
            hasBufPending_ = true;
            bufNext_ ^= 1;
            cur = &bufRecords_[bufNext_];
            cur->values.clear();
            cur->decoded.clear();
            cur->size = 0;
            rec = field = next;
            cell = keep = cells_.data();
            breaks = 0;
            firstBreak = nullptr;
            if (rec < n && !TDelimitedReader::StartsDataLine(b[rec], delim)) return TBlockStop::Lines;
        }
        if (dEnd != dirtyAt_.data()) dirtyEnd = at + dEnd[-1] + 1;
    }
    return n - rec > limit ? TBlockStop::Lines : TBlockStop::More;
}

bool TDelimitedReader::ReadBuffered(const TLineCallback& Callback, bool Portable)
{
    for (;;) {
        const TBlockStop stop = ReadBlocks(Callback, Portable);
        if (stop == TBlockStop::Stopped) return false;
        KeepBufferRecord(); // the buffer moves
        if (stop == TBlockStop::Lines || !source_.Fill()) return true;
    }
}

void TDelimitedReader::ReadLines(const TLineCallback& Callback)
{
    Record &pending = pending_, &header = header_, &work = work_;
    pending.Clear();
    header.Clear();
    work.Clear();
    hasPending_ = hasHeader_ = hasFolder_ = hasBufPending_ = ending_ = false;
    bool inValue = false;
    std::string_view line;
    const TDelimitedScan scan = DelimitedScan();
    bool blocks = false;
    if (scan != TDelimitedScan::Lines && ScansInBlocks(delim_)) {
        source_.Begin();
        blocks = source_.encoding_ == TTextEncoding::CodePage || source_.encoding_ == TTextEncoding::Utf8;
    }
    for (;;) {
        if (blocks && !inValue && !ReadBuffered(Callback, scan == TDelimitedScan::Portable)) return;
        try {
            if (!source_.Next(line)) break;
        } catch (const EDelimitedError&) {
            // The record before the line that cannot be read is whole.
            if (!inValue) FlushPending(Callback);
            throw;
        }
        const int64_t n = source_.LineNumber();
        if (inValue) {
            // The line continues a quoted value. Until a line closes it, the line is only appended
            // (quotes inside the value come in pairs, which never span a line break).
            bool closes = false;
            const char* const e = line.data() + line.size();
            for (const char* q = line.data(); q < e;) {
                q = static_cast<const char*>(std::memchr(q, '"', std::size_t(e - q)));
                if (!q) break;
                if (q + 1 < e && q[1] == '"') {
                    q += 2;
                } else {
                    closes = true;
                    break;
                }
            }
            if (!closes) {
                RoomFor(cont_, line.size() + 1);
                cont_ += line;
                cont_ += '\n';
                if (cont_.size() > kMaxDelimitedRecordBytes) {
                    throw EDelimitedError(
                        LineText(contLine_) +
                            ": the quoted value that starts on this line is not closed within " +
                            std::to_string(kMaxDelimitedRecordBytes) + " bytes.",
                        contLine_);
                }
                continue;
            }
            joined_.clear();
            RoomFor(joined_, cont_.size() + line.size());
            joined_.append(cont_);
            joined_ += line;
            if (Split(joined_, work)) {
                inValue = false;
                pending.Swap(work);
                hasPending_ = true;
            }
            continue;
        }
        std::string_view view(line);
        while (view.size() >= delim_.size() && view.substr(view.size() - delim_.size()) == delim_)
            view.remove_suffix(delim_.size());
        if (view.empty()) {
            if (!FlushPending(Callback)) return;
            continue;
        }
        if (view == ">>>" && hasPending_) {
            hasPending_ = false;
            if (pending.line < startLine_) {
                header.Swap(pending);
                hasHeader_ = true;
            } else {
                hasHeader_ = false;
                if (!Deliver(pending, TDelimitedMode::FieldName, Callback)) return;
            }
            continue;
        }
        if (view.size() >= 2 && view.front() == '[' && view.back() == ']') {
            // A data line right before a folder line belongs to the folder before it.
            if (!FlushPending(Callback)) return;
            folder_.assign(view.substr(1, view.size() - 2));
            folderLine_ = n;
            hasFolder_ = true;
            if (n >= startLine_ && !FlushHeaderAndFolder(Callback)) return;
            continue;
        }
        if (!FlushPending(Callback)) return;
        work.Clear();
        work.line = n;
        contLine_ = n;
        if (Split(line, work)) {
            pending.Swap(work);
            hasPending_ = true;
        } else {
            inValue = true;
        }
    }
    if (inValue) {
        throw EDelimitedError(
            LineText(contLine_) + ": the quoted value that starts on this line is not closed.", contLine_);
    }
    ending_ = true;
    FlushPending(Callback);
    ending_ = false;
}

// ---------------------------------------------------------------------------------------------

namespace
{

// Marks the bytes a value may not hold as they are: those that are escaped or make it quoted.
void MarkSpecialBytes(bool (&Special)[256], std::string_view Delimiter)
{
    std::fill(std::begin(Special), std::end(Special), false);
    for (unsigned char c : std::string_view("\r\n\\\""))
        Special[c] = true;
    for (unsigned char c : Delimiter)
        Special[c] = true;
}

// Appends "\"" + S + "\"" with each quote doubled.
template <class Str> void AppendQuoted(Str& Out, std::string_view S)
{
    Out += '"';
    for (std::size_t at = 0;;) {
        const std::size_t q = S.find('"', at);
        if (q == std::string_view::npos) {
            Out.append(S.substr(at));
            break;
        }
        Out.append(S.substr(at, q + 1 - at));
        Out += '"';
        at = q + 1;
    }
    Out += '"';
}

// Appends Value as the writer puts it on a line; Scratch holds the escaped text of a value that
// needs escaping or quotes.
template <class Str>
void AppendDelimitedValue(Str& Out, std::string_view Value, std::string_view Delimiter,
                          const bool (&Special)[256], Str& Scratch)
{
    std::size_t first = 0;
    while (first < Value.size() && !Special[static_cast<unsigned char>(Value[first])])
        ++first;
    if (first == Value.size()) {
        Out.append(Value); // nothing to escape, no quote, no delimiter
        return;
    }
    Scratch.clear();
    Scratch.append(Value.substr(0, first));
    bool lf = false;
    for (std::size_t i = first; i < Value.size(); ++i) {
        const char c = Value[i];
        if (c == '\r' && i + 1 < Value.size() && Value[i + 1] == '\n') {
            Scratch += '\n'; // a line break of the value: LF inside quotes
            lf = true;
            ++i;
        } else if (c == '\r') {
            Scratch += "\\r";
        } else if (c == '\n') {
            Scratch += "\\n";
        } else if (c == '\\') {
            Scratch += "\\\\";
        } else {
            Scratch += c;
        }
    }
    // With a delimiter of several characters, a value holding any of them is quoted: "a|" before
    // "||" would otherwise be split inside the value.
    const std::string_view out(Scratch.data(), Scratch.size());
    const bool quote = lf || out.find('"') != std::string_view::npos ||
                       (Delimiter.size() == 1 ? out.find(Delimiter) != std::string_view::npos
                                              : out.find_first_of(Delimiter) != std::string_view::npos);
    if (quote)
        AppendQuoted(Out, out);
    else
        Out.append(out);
}

} // namespace

// Departures, so that every value reads back as it was: a backslash is written doubled (the
// reader decodes "\\", "\n" and "\r", which a path such as C:\new would otherwise lose); a line
// feed or a carriage return alone is written as "\n" or "\r" (only CR LF is a line break of the
// value); a line that would read as a folder line or as ">>>" gets its first value quoted.
std::string EncodeDelimitedValue(std::string_view Value, std::string_view Delimiter)
{
    bool special[256];
    MarkSpecialBytes(special, Delimiter);
    std::string out, scratch;
    out.reserve(Value.size() + 2);
    AppendDelimitedValue(out, Value, Delimiter, special, scratch);
    return out;
}

TDelimitedWriter::TDelimitedWriter(TStream& Stream, std::string Delimiter, TTextEncoding Encoding,
                                   int CodePage)
    : stream_(Stream), delim_(Delimiter.empty() ? std::string(";") : std::move(Delimiter)),
      encoding_(Encoding), codePage_(CodePage ? CodePage : kastelo::CodePage()),
      utf8_(encoding_ == TTextEncoding::Utf8 || codePage_ == kCodePageUtf8),
      asciiAsIs_(utf8_ || CodePageKeepsAscii(codePage_))
{
    MarkSpecialBytes(special_, delim_);
    out_.reserve(kFlushAt + 4096);
}

void TDelimitedWriter::WriteValues(const std::vector<std::string>& Values)
{
    line_.clear();
    std::size_t firstEnd = 0;
    for (std::size_t i = 0; i < Values.size(); ++i) {
        if (i) line_ += delim_;
        AppendDelimitedValue(line_, Values[i], delim_, special_, scratch_);
        if (i == 0) firstEnd = line_.size();
    }
    // A line the reader would take for a folder line or the field-name mark is quoted.
    std::string_view view(line_.data(), line_.size());
    while (view.size() >= delim_.size() && view.substr(view.size() - delim_.size()) == delim_)
        view.remove_suffix(delim_.size());
    if (!Values.empty() && !view.empty() &&
        (view == ">>>" || (view.size() >= 2 && view.front() == '[' && view.back() == ']'))) {
        scratch_.clear();
        AppendQuoted(scratch_, std::string_view(line_.data(), firstEnd));
        scratch_.append(line_.data() + firstEnd, line_.size() - firstEnd);
        line_.swap(scratch_);
    }
    WriteLine(std::string_view(line_.data(), line_.size()));
}

void TDelimitedWriter::WriteFieldNames(const std::vector<std::string>& Names)
{
    WriteValues(Names);
    WriteLine(">>>");
}

void TDelimitedWriter::WriteFolder(std::string_view Path)
{
    WriteLine("");
    WriteLine("[" + std::string(Path) + "]");
}

void TDelimitedWriter::WriteLine(std::string_view Utf8Text)
{
    if (!started_) {
        started_ = true;
        if (encoding_ == TTextEncoding::Utf8) out_ += "\xEF\xBB\xBF";
    }
    if (asciiAsIs_ && IsAsciiText(Utf8Text)) {
        out_.append(Utf8Text);
    } else if (utf8_) {
        if (!IsValidUtf8(Utf8Text)) throw ECodePageError("Invalid UTF-8 text.");
        out_.append(Utf8Text);
    } else {
        const SecureString bytes = Utf8ToAnsiSecure(Utf8Text, codePage_);
        out_.append(bytes.View());
    }
    out_ += "\r\n";
    if (out_.size() >= kFlushAt) Flush();
}

void TDelimitedWriter::Flush()
{
    if (!started_ && encoding_ == TTextEncoding::Utf8) {
        started_ = true;
        out_ += "\xEF\xBB\xBF";
    }
    if (out_.empty()) return;
    stream_.WriteBuffer(out_.data(), int64_t(out_.size()));
    written_ += int64_t(out_.size());
    out_.clear();
}

} // namespace kastelo
